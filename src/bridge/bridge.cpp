#include "bridge/bridge.hpp"

#include "base/thread_name.hpp"

#include "bridge/metrics.hpp"

#include <pthread.h>

#include <chrono>
#include <system_error>

namespace qvn::bridge {

errors::PublicError internal_bridge_error() { return errors::PublicError::internal(); }

std::expected<std::shared_ptr<Bridge>, std::string> Bridge::make(std::shared_ptr<ControlPlane> control_plane,
                                                                 std::size_t threads) {
    std::shared_ptr<Bridge> bridge(new Bridge());
    std::size_t n = std::max<std::size_t>(threads, 1);
    bridge->queue_ = std::make_shared<Queue>();
    bridge->thread_count_ = n;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            bridge->workers_.emplace_back([queue = bridge->queue_, control_plane, i] {
                // Linux keeps 15 bytes of a thread name: every bridge thread shows "gateway-bridge-".
                thread_name::set("gateway-bridge-" + std::to_string(i));
                worker_loop(queue, control_plane);
            });
        } catch (const std::system_error& error) {
            // The started threads find the queue closed and leave on their own.
            for (auto& worker : bridge->workers_) worker.detach();
            bridge->workers_.clear();
            bridge->close_queue();
            return std::unexpected("failed to start bridge worker " + std::to_string(i) + ": " +
                                   error.code().message());
        }
    }
    bridge->permits_ = rt::Semaphore::create(n);
    return bridge;
}

Bridge::~Bridge() {
    close_queue();
    std::lock_guard lock(workers_mutex_);
    for (auto& worker : workers_) {
        if (worker.joinable()) worker.join();
    }
}

void Bridge::close_queue() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
    }
    queue_->ready.notify_all();
}

bool Bridge::push(Job&& job) {
    {
        std::lock_guard lock(queue_->mutex);
        if (queue_->closed) return false;
        queue_->jobs.push_back(std::move(job));
    }
    queue_->ready.notify_one();
    return true;
}

boost::asio::awaitable<Answer> Bridge::call(std::string method, std::string argument) {
    rt::Permit permit = co_await permits_->acquire();
    if (!permit) co_return std::unexpected(internal_bridge_error());
    auto start = std::chrono::steady_clock::now();
    auto [sender, receiver] = rt::oneshot::make<Answer>();
    Job job{std::move(argument), std::move(method), std::move(permit), std::move(sender)};
    if (!push(std::move(job))) co_return std::unexpected(internal_bridge_error());
    std::optional<Answer> answer = co_await receiver.receive();
    metrics::METRICS.bridge_call_ms.observe_since(start);
    if (!answer) co_return std::unexpected(internal_bridge_error());
    co_return std::move(*answer);
}

void Bridge::worker_loop(std::shared_ptr<Queue> queue, std::shared_ptr<ControlPlane> control_plane) {
    control_plane->thread_started();
    while (true) {
        std::optional<Job> job;
        {
            std::lock_guard receiver(queue->receiver);
            std::unique_lock lock(queue->mutex);
            queue->ready.wait(lock, [&] { return !queue->jobs.empty() || queue->closed; });
            if (queue->jobs.empty()) break;  // closed and empty
            job.emplace(std::move(queue->jobs.front()));
            queue->jobs.pop_front();
        }
        Answer answer = control_plane->invoke(job->method, std::move(job->argument));
        job->reply.send(std::move(answer));
        job.reset();  // returns the permit
    }
    control_plane->thread_exiting();
}

}  // namespace qvn::bridge
