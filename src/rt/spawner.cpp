#include "rt/spawner.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>

#include <mutex>

namespace qvn::rt {

namespace asio = boost::asio;

// Shared by the context's service and every spawner of that context. The service marks it dead
// as the context is destroyed; a spawn holds the lock across its check and its post, so the
// context cannot go away in between.
struct Spawner::Life {
    std::mutex mutex;
    bool alive = true;
};

namespace {

// Lives inside the execution context; services are shut down newest first when the context is
// destroyed, so this one is told before the scheduler drops its queued work.
class LifeService final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;

    explicit LifeService(asio::execution_context& context)
        : asio::execution_context::service(context), life(std::make_shared<Spawner::Life>()) {}

    void shutdown() override {
        std::lock_guard lock(life->mutex);
        life->alive = false;
    }

    const std::shared_ptr<Spawner::Life> life;
};

asio::execution_context::id LifeService::id;

// The io_context under the executor, when it is one (directly or through a strand): a stopped
// io_context runs nothing more in this program, so its work is refused before it is destroyed.
asio::io_context* io_context_of(const asio::any_io_executor& executor) {
    using Plain = asio::io_context::executor_type;
    if (const auto* plain = executor.target<Plain>()) return &plain->context();
    if (const auto* strand = executor.target<asio::strand<Plain>>()) return &strand->get_inner_executor().context();
    return nullptr;
}

}  // namespace

Spawner::Spawner(asio::any_io_executor executor) : executor_(std::move(executor)) {
    if (!executor_) return;
    auto& context = asio::query(executor_, asio::execution::context);
    life_ = asio::use_service<LifeService>(context).life;
    io_context_ = io_context_of(executor_);
}

// Under the life lock, so the context has not been destroyed.
bool Spawner::accepting() const noexcept {
    return life_->alive && (io_context_ == nullptr || !io_context_->stopped());
}

bool Spawner::spawn(std::shared_ptr<TaskCounter> counter, asio::awaitable<void> task) const noexcept {
    if (!life_) return false;
    try {
        std::lock_guard lock(life_->mutex);
        if (!accepting()) return false;
        spawn_tracked(executor_, std::move(counter), std::move(task));
        return true;
    } catch (...) {
        return false;
    }
}

bool Spawner::post(std::function<void()> work) const noexcept {
    if (!life_ || !work) return false;
    try {
        std::lock_guard lock(life_->mutex);
        if (!accepting()) return false;
        asio::post(executor_, [work = std::move(work)] {
            try {
                work();
            } catch (...) {
                report_detached_failure(std::current_exception());
            }
        });
        return true;
    } catch (...) {
        return false;
    }
}

bool Spawner::running() const noexcept {
    if (!life_) return false;
    std::lock_guard lock(life_->mutex);
    return accepting();
}

}  // namespace qvn::rt
