#include "rt/lazy_timer.hpp"

#include <utility>

namespace qvn::rt {

void LazyTimer::on_expiry(std::weak_ptr<void> owner, std::function<void()> expired) {
    owner_ = std::move(owner);
    expired_ = std::move(expired);
}

void LazyTimer::arm(Instant deadline) {
    armed_ = true;
    deadline_ = deadline;
    if (!waiting_) {
        timer_.expires_at(deadline_);
        wait();
    } else if (deadline_ < timer_.expiry()) {
        timer_.expires_at(deadline_);  // the cancelled wait waits again, for the new deadline
    }
}

void LazyTimer::cancel() {
    armed_ = false;
    timer_.cancel();
}

void LazyTimer::wait() {
    waiting_ = true;
    // The owner holds this timer: while it lives, so does `this`.
    timer_.async_wait([this, owner = owner_](const boost::system::error_code&) {
        if (auto alive = owner.lock()) woke();
    });
}

void LazyTimer::woke() {
    waiting_ = false;
    if (!armed_) return;
    if (Clock::now() < deadline_) {
        timer_.expires_at(deadline_);
        wait();
        return;
    }
    armed_ = false;
    if (expired_) expired_();
}

}  // namespace qvn::rt
