#include "rt/runtime.hpp"

#include "rt/park.hpp"
#include "base/cpus.hpp"
#include "base/thread_name.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <future>
#include <thread>
#include <vector>

namespace qvn::rt {

namespace asio = boost::asio;

struct Runtime::Impl {
    std::optional<asio::io_context> context;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> workers;
    std::optional<BlockingPool> blocking;
    std::size_t worker_count = 0;
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads) : impl_(std::make_unique<Impl>()) {
    if (workers == 0) workers = cpus::available();
    impl_->worker_count = workers;
    impl_->context.emplace(static_cast<int>(workers));
    impl_->guard.emplace(impl_->context->get_executor());
    impl_->blocking.emplace(blocking_threads);
    for (std::size_t i = 0; i < workers; ++i) {
        impl_->workers.emplace_back([this, i] {
            thread_name::set("qvn-worker-" + std::to_string(i));
            impl_->context->run();
        });
    }
}

Runtime::~Runtime() {
    shutdown();
}

asio::io_context& Runtime::context() {
    return *impl_->context;
}

asio::any_io_executor Runtime::executor() {
    return impl_->context->get_executor();
}

BlockingPool& Runtime::blocking() {
    return *impl_->blocking;
}

std::size_t Runtime::worker_count() const {
    return impl_->worker_count;
}

std::optional<std::string> Runtime::block_on_erased(asio::awaitable<void> task) {
    std::promise<std::exception_ptr> done;
    auto finished = done.get_future();
    asio::co_spawn(asio::make_strand(*impl_->context), std::move(task),
                   [&done](std::exception_ptr error) { done.set_value(error); });
    auto error = finished.get();
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (...) {
        return std::string("task failed");
    }
}

void Runtime::shutdown() {
    if (!impl_->context) return;
    impl_->guard.reset();
    impl_->context->stop();
    for (auto& t : impl_->workers) t.join();
    impl_->workers.clear();
    impl_->blocking->stop_and_join();
    // Parked tasks are not in the context's queues: destroy them first, then the context, which
    // destroys every queued handler and pending operation.
    park::abandon_parked(*impl_->context);
    impl_->context.reset();
}

}  // namespace qvn::rt
