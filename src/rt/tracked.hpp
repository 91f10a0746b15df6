// Detached tasks that outlive their spawner, counted while they run (the in-flight counter that
// the shutdown drain and the idle memory release read), and the server's request that the tasks
// it counts end now.
#pragma once
#include "rt/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

namespace qvn::rt {

class TaskCounter {
public:
    // Holds one count from construction to destruction (movable).
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<TaskCounter> counter);
        Guard(Guard&& other) noexcept = default;
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        std::shared_ptr<TaskCounter> counter_;
    };

    std::uint64_t value() const { return count_.load(std::memory_order_acquire); }
    void add() { count_.fetch_add(1, std::memory_order_acq_rel); }
    void sub() { count_.fetch_sub(1, std::memory_order_acq_rel); }

    // The server stops: tasks that would otherwise run past the drain end now, each in its own
    // orderly way (a stream settles and tells its client). Safe from any thread; never cleared.
    void request_stop() {
        stopping_.store(true, std::memory_order_release);
        stop_.set();
    }
    bool stop_requested() const { return stopping_.load(std::memory_order_acquire); }
    // Completes once the stop is requested (at once when it already was). Cancel-safe.
    boost::asio::awaitable<void> stop_requested_wait() { return stop_.wait(); }
    // Calls `call` as the stop is requested (at once when it already was), under a lock the
    // counter holds: it must not touch the counter. Until forgotten.
    std::uint64_t on_stop(std::function<void()> call) { return stop_.on_set(std::move(call)); }
    void forget_stop(std::uint64_t id) { stop_.forget(id); }

private:
    std::atomic<std::uint64_t> count_{0};
    std::atomic<bool> stopping_{false};  // read per stream event, without the event's lock
    Event stop_;
};

// A new strand on the io_context under `executor` (seen through any strands wrapping it), or on
// `executor` itself when it is some other kind. A strand of the io_context's own executor fits
// inside an any_io_executor; a strand of an any_io_executor does not, and asio then allocates on
// every conversion of it (each co_spawn, race and work-tracking `prefer` of a task).
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

// Starts task on a new strand of executor without waiting for it. The counter goes up now and down
// when the task ends: returns, fails, or is destroyed unfinished (runtime shutdown). An exception
// other than cancellation ending the task is written as a "detached_task_failed" diagnostic line.
void spawn_tracked(boost::asio::any_io_executor executor, std::shared_ptr<TaskCounter> counter,
                   boost::asio::awaitable<void> task);

// The same without a counter.
void spawn_detached(boost::asio::any_io_executor executor, boost::asio::awaitable<void> task);

// How a detached task's ending exception is reported: nothing for none or a cancellation, else a
// "detached_task_failed" diagnostic line with its text.
void report_detached_failure(std::exception_ptr error);

}  // namespace qvn::rt
