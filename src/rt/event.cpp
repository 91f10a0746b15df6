/*
 * Keeps a flag, parked tickets and registered calls under one mutex. Setting takes the tickets
 * out, since each serves one wait, but leaves the calls in place for the next set.
 */
#include "rt/event.hpp"

#include <algorithm>

namespace qvn::rt {

void Event::set() {
    std::vector<std::shared_ptr<park::Ticket>> wake;
    {
        std::lock_guard lock(mutex_);
        set_ = true;
        wake.swap(waiters_);
        for (auto& [id, call] : callbacks_) {
            if (call) call();
        }
    }
    // Woken after the lock is released, from a list no other thread can reach.
    for (auto& t : wake) t->wake();
}

std::uint64_t Event::on_set(std::function<void()> call) {
    std::unique_lock lock(mutex_);
    // Ids start at 1, so the 0 a moved-from channel sender yields matches no entry in forget.
    const std::uint64_t id = ++next_callback_;
    if (set_) {
        lock.unlock();
        call();
        lock.lock();
    }
    callbacks_.emplace_back(id, std::move(call));
    return id;
}

void Event::forget(std::uint64_t id) {
    std::function<void()> dropped;  // destroyed outside the lock
    std::lock_guard lock(mutex_);
    auto it = std::lower_bound(callbacks_.begin(), callbacks_.end(), id,
                               [](const auto& entry, std::uint64_t key) { return entry.first < key; });
    if (it == callbacks_.end() || it->first != id || !it->second) return;
    dropped = std::move(it->second);
    it->second = nullptr;
    // With four entries the third forget sweeps (6 > 4); until then emptied entries keep their ids
    // for the binary search.
    if (++forgotten_ * 2 > callbacks_.size()) {
        std::erase_if(callbacks_, [](const auto& entry) { return !entry.second; });
        forgotten_ = 0;
    }
}

void Event::reset() {
    std::lock_guard lock(mutex_);
    set_ = false;
}

bool Event::is_set() const {
    std::lock_guard lock(mutex_);
    return set_;
}

boost::asio::awaitable<void> Event::wait() {
    auto ticket = park::new_ticket();
    {
        std::lock_guard lock(mutex_);
        if (set_) co_return;
        // Queued under the same lock as the flag check, so a set in between cannot be missed.
        waiters_.push_back(ticket);
    }
    if (!co_await park::wait(ticket)) {
        std::lock_guard lock(mutex_);
        std::erase(waiters_, ticket);
        park::throw_cancelled();
    }
}

}  // namespace qvn::rt
