#include "rt/runtime.hpp"

#include "rt/park.hpp"
#include "base/cpus.hpp"
#include "base/thread_name.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace qvn::rt {

namespace asio = boost::asio;

namespace {

// An io_context whose handlers can be destroyed apart from its services: every context of the
// runtime drops its queued work before any is destroyed, since a handler of one may hold an I/O
// object of another.
class WorkerContext : public asio::io_context {
public:
    WorkerContext() : asio::io_context(1) {}
    using asio::io_context::shutdown;
};

// Workers of every runtime in the process, and those of them out of work (polling or asleep).
std::atomic<int> workers_running{0};
std::atomic<int> workers_idle{0};

// Counts the worker running while it lives, and idle between idle() and busy().
class WorkerPresence {
public:
    WorkerPresence() { workers_running.fetch_add(1, std::memory_order_relaxed); }
    ~WorkerPresence() {
        busy();
        workers_running.fetch_sub(1, std::memory_order_relaxed);
    }
    WorkerPresence(const WorkerPresence&) = delete;
    WorkerPresence& operator=(const WorkerPresence&) = delete;
    void idle() {
        if (idle_) return;
        idle_ = true;
        workers_idle.fetch_add(1, std::memory_order_relaxed);
    }
    void busy() {
        if (!idle_) return;
        idle_ = false;
        workers_idle.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    bool idle_ = false;
};

// Runs the context until it stops. After the last ready handler the thread keeps polling for
// `spin` (`handed_off_spin` while a task awaits a hand-off) before it blocks in the reactor.
void run_worker(WorkerContext& context, park::Inbox& inbox, std::chrono::microseconds spin,
                std::chrono::microseconds handed_off_spin) {
    using Clock = std::chrono::steady_clock;
    inbox.attach();
    WorkerPresence presence;
    for (;;) {
        inbox.drain();
        if (context.poll() > 0) {
            presence.busy();
            continue;
        }
        if (context.stopped()) return;
        presence.idle();
        const auto limit = inbox.handed_off() > 0 ? handed_off_spin : spin;
        if (limit.count() > 0) {
            const auto until = Clock::now() + limit;
            bool ran = false;
            while (!ran && Clock::now() < until) {
                inbox.drain();
                // One handler at a time while counted idle: the steps it posts run after busy(),
                // so a long step is not counted as a worker out of work.
                ran = context.poll_one() > 0;
                if (context.stopped()) return;
                // A pause, not sched_yield: on a busy machine a yielding thread gives its CPU to
                // another process for a whole time slice (milliseconds), while the data it waits
                // for arrives within microseconds.
                if (!ran) cpus::relax();
            }
            if (ran) {
                presence.busy();
                continue;
            }
        }
        if (!inbox.sleep_begins()) continue;
        context.run_one();
        inbox.sleep_ends();
        presence.busy();
        if (context.stopped()) return;
    }
}

}  // namespace

bool every_worker_busy() {
    return workers_running.load(std::memory_order_relaxed) > 0 && workers_idle.load(std::memory_order_relaxed) == 0;
}

struct Runtime::Impl {
    struct Worker {
        std::optional<WorkerContext> context;
        std::optional<park::Inbox> inbox;  // wakes from other threads for this worker's waits
        std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
        std::thread thread;
    };
    std::vector<std::unique_ptr<Worker>> workers;
    std::optional<BlockingPool> blocking;
    std::atomic<std::size_t> next{0};
    bool stopped = false;

    Worker& take_turn() { return *workers[next.fetch_add(1, std::memory_order_relaxed) % workers.size()]; }
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads, std::chrono::microseconds spin,
                 std::chrono::microseconds handed_off_spin)
    : impl_(std::make_unique<Impl>()) {
    if (workers == 0) workers = cpus::available();
    for (std::size_t i = 0; i < workers; ++i) {
        auto worker = std::make_unique<Impl::Worker>();
        worker->context.emplace();
        worker->inbox.emplace(*worker->context);
        worker->guard.emplace(worker->context->get_executor());
        impl_->workers.push_back(std::move(worker));
    }
    impl_->blocking.emplace(blocking_threads);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            Impl::Worker* worker = impl_->workers[i].get();
            worker->thread = std::thread([worker, i, spin, handed_off_spin] {
                thread_name::set("qvn-worker-" + std::to_string(i));
                run_worker(*worker->context, *worker->inbox, spin, handed_off_spin);
            });
        }
    } catch (...) {
        // A thread that could not start: the started ones end before the error leaves (a
        // joinable thread destroyed with its runtime would end the process).
        shutdown();
        throw;
    }
}

Runtime::~Runtime() {
    shutdown();
}

asio::io_context& Runtime::context() {
    return *impl_->take_turn().context;
}

asio::any_io_executor Runtime::executor() {
    return impl_->take_turn().context->get_executor();
}

std::vector<asio::any_io_executor> Runtime::executors() {
    std::vector<asio::any_io_executor> out;
    out.reserve(impl_->workers.size());
    for (auto& worker : impl_->workers) out.emplace_back(worker->context->get_executor());
    return out;
}

BlockingPool& Runtime::blocking() {
    return *impl_->blocking;
}

std::size_t Runtime::worker_count() const {
    return impl_->workers.size();
}

std::optional<std::string> Runtime::block_on_erased(asio::awaitable<void> task) {
    std::promise<std::exception_ptr> done;
    auto finished = done.get_future();
    asio::co_spawn(asio::make_strand(context()), std::move(task),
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
    if (impl_->stopped) return;
    impl_->stopped = true;
    for (auto& worker : impl_->workers) {
        worker->guard.reset();
        worker->context->stop();
    }
    for (auto& worker : impl_->workers)
        if (worker->thread.joinable()) worker->thread.join();
    impl_->blocking->stop_and_join();
    // Parked tasks are not in the contexts' queues: destroy them first, then every context's
    // queued handlers and pending operations, and only then the contexts themselves.
    // Woken waits still in an inbox are neither: they go with the parked ones.
    for (auto& worker : impl_->workers) {
        park::abandon_parked(*worker->context);
        worker->inbox->discard();
    }
    for (auto& worker : impl_->workers) worker->context->shutdown();
    for (auto& worker : impl_->workers) {
        park::abandon_parked(*worker->context);
        worker->inbox->discard();
    }
    for (auto& worker : impl_->workers) {
        worker->inbox.reset();
        worker->context.reset();
    }
}

}  // namespace qvn::rt
