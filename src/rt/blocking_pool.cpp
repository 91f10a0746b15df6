/*
 * Runs blocking jobs on a fixed set of threads that all serve one private io_context. A job is
 * posted to that context, runs there, and then posts the waiter's completion back to the waiter's
 * own executor. Stopping joins the threads before the context goes, so no thread is left inside
 * it.
 */
#include "rt/blocking_pool.hpp"

#include "base/cpus.hpp"
#include "base/thread_name.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <thread>
#include <vector>

namespace qvn::rt {

namespace asio = boost::asio;

struct BlockingPool::Impl {
    std::optional<asio::io_context> context{std::in_place, 1};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::thread> threads;
};

BlockingPool::BlockingPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
    // With one CPU available this gives 2 threads, with eight it gives 8.
    if (threads == 0) threads = std::max<std::size_t>(2, cpus::available());
    // Without this guard run() would return as soon as the queue was empty, and the threads would
    // end before the first job.
    impl_->guard.emplace(impl_->context->get_executor());
    try {
        for (std::size_t i = 0; i < threads; ++i) {
            impl_->threads.emplace_back([this, i] {
                thread_name::set("qvn-blocking-" + std::to_string(i));
                impl_->context->run();
            });
        }
    } catch (...) {
        // The threads started end before the error leaves: a joinable thread destroyed with
        // the pool would end the process.
        stop_and_join();
        throw;
    }
}

BlockingPool::~BlockingPool() {
    stop_and_join();
}

std::size_t BlockingPool::thread_count() const {
    return impl_->threads.size();
}

void BlockingPool::stop_and_join() {
    // An empty context marks a pool already stopped, so the destructor may follow an explicit
    // stop.
    if (!impl_->context) return;
    impl_->guard.reset();
    impl_->context->stop();
    for (auto& t : impl_->threads) t.join();
    impl_->threads.clear();
    // Destroying the context drops the jobs that never ran; their waiters go with them.
    impl_->context.reset();
}

asio::awaitable<void> BlockingPool::run_erased(std::function<void()> job) {
    auto& context = *impl_->context;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&context](auto handler, std::function<void()> job) {
            // Tracked work keeps the waiter's context from running out of work while the job is
            // still on a pool thread.
            asio::any_io_executor home = asio::prefer(asio::get_associated_executor(handler),
                                                      asio::execution::outstanding_work.tracked);
            asio::post(context, [job = std::move(job), handler = std::move(handler), home]() mutable {
                // The job finishes before the resume is posted, so the result it wrote into the
                // waiting frame is complete when run reads it.
                job();
                asio::post(home, std::move(handler));
            });
        },
        asio::use_awaitable, std::move(job));
}

}  // namespace qvn::rt
