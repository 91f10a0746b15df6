/*
 * Latches a one-way stop flag and runs callbacks when it flips. Receivers register them through
 * on_requested, and request() runs them on its own thread. One mutex guards flag, version,
 * receiver count and waiters.
 */
#include "server/shutdown_channel.hpp"

namespace qvn::server {

void ShutdownChannel::request() {
    std::vector<std::function<void()>> wake;
    {
        std::lock_guard lock(mutex_);
        // Without a receiver the request is lost: one made later still sees false. Repeats change
        // nothing, so version_ only goes from 0 to 1.
        if (receivers_ == 0 || value_) return;
        value_ = true;
        ++version_;
        wake.swap(waiters_);
    }
    // Run unlocked, so a callback may use this channel without deadlock.
    for (auto& fn : wake) fn();
}

bool ShutdownChannel::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

std::uint64_t ShutdownChannel::version() const {
    std::lock_guard lock(mutex_);
    return version_;
}

ShutdownChannel::Receiver::Receiver(std::shared_ptr<ShutdownChannel> channel) : channel_(std::move(channel)) {
    std::lock_guard lock(channel_->mutex_);
    ++channel_->receivers_;
}

ShutdownChannel::Receiver::Receiver(const Receiver& other) : Receiver(other.channel_) {}

ShutdownChannel::Receiver::~Receiver() {
    // Declared before the lock, so the callbacks' captures are destroyed after unlocking.
    std::vector<std::function<void()>> dropped;
    std::lock_guard lock(channel_->mutex_);
    // With no receiver left nobody waits: drop the waiters (and what they hold).
    if (--channel_->receivers_ == 0) dropped.swap(channel_->waiters_);
}

void ShutdownChannel::Receiver::on_requested(std::function<void()> fn) const {
    {
        std::lock_guard lock(channel_->mutex_);
        if (!channel_->value_) {
            channel_->waiters_.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

}  // namespace qvn::server
