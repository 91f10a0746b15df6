// A deadline that moves far more often than it passes (a connection's head, idle or body bound):
// one pending timer wait serves every move and waits again when it wakes before the deadline,
// instead of a cancel and a new wait at every move.
#pragma once
#include "rt/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>

namespace qvn::rt {

// Used on its executor only.
class LazyTimer {
public:
    explicit LazyTimer(const boost::asio::any_io_executor& executor) : timer_(executor) {}

    // What runs, on the executor, once an armed deadline has passed (the timer is then disarmed
    // and may be armed again from it). `owner` holds this timer: nothing runs once it is gone.
    // Set before the first arm.
    void on_expiry(std::weak_ptr<void> owner, std::function<void()> expired);
    // Arms the timer, or moves its deadline.
    void arm(Instant deadline);
    void disarm() { armed_ = false; }
    bool armed() const { return armed_; }
    // Disarms and drops the pending wait (the owner closes).
    void cancel();

private:
    void wait();
    void woke();

    boost::asio::steady_timer timer_;
    std::weak_ptr<void> owner_;
    std::function<void()> expired_;
    Instant deadline_{};
    bool armed_ = false;
    bool waiting_ = false;
};

}  // namespace qvn::rt
