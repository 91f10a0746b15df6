#include "http/connection.hpp"

#include "rt/race.hpp"

#include <vector>

namespace qvn::http::connection {

std::optional<rt::Instant> Connection::idle_since() const {
    auto ticks = idle_since_.load(std::memory_order_acquire);
    if (ticks == kBusy || ticks == kEvicted) return std::nullopt;
    return rt::Instant(rt::Instant::duration(ticks));
}

bool Connection::evicted() const {
    return idle_since_.load(std::memory_order_acquire) == kEvicted;
}

void Connection::set_idle(bool idle) {
    if (!idle) {
        (void)claim_busy();
        return;
    }
    // Only the connection itself moves its stamp away from busy.
    Ticks busy = kBusy;
    idle_since_.compare_exchange_strong(busy, rt::Clock::now().time_since_epoch().count(), std::memory_order_acq_rel);
}

bool Connection::claim_busy() {
    Ticks ticks = idle_since_.load(std::memory_order_acquire);
    // Fails only on a stamp the registry moved to evicted meanwhile; then the loop ends.
    while (ticks != kBusy && ticks != kEvicted &&
           !idle_since_.compare_exchange_weak(ticks, kBusy, std::memory_order_acq_rel))
        ;
    return ticks != kEvicted;
}

Registry::Guard& Registry::Guard::operator=(Guard&& other) noexcept {
    if (this != &other) {
        if (registry_) registry_->leave(id_);
        registry_ = std::move(other.registry_);
        id_ = other.id_;
    }
    return *this;
}

Registry::Guard::~Guard() {
    if (registry_) registry_->leave(id_);
}

void Registry::Guard::attach(std::weak_ptr<Connection> connection) {
    if (!registry_) return;
    bool stop = false;
    {
        std::lock_guard lock(registry_->mutex_);
        registry_->live_[id_] = connection;
        stop = registry_->stopping_;
    }
    // A connection that changes hands during the stop still hears about it.
    if (stop)
        if (auto c = connection.lock()) c->graceful_stop();
}

std::optional<Registry::Guard> Registry::enter() {
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return std::nullopt;
        id = next_id_++;
        live_.emplace(id, std::weak_ptr<Connection>());
    }
    return Guard(shared_from_this(), id);
}

void Registry::leave(std::uint64_t id) {
    bool now_empty = false;
    {
        std::lock_guard lock(mutex_);
        live_.erase(id);
        now_empty = stopping_ && live_.empty();
    }
    left_.set();
    if (now_empty) empty_.set();
}

void Registry::stop_all() {
    std::vector<std::shared_ptr<Connection>> targets;
    bool now_empty = false;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        take_live(targets);
        now_empty = live_.empty();
    }
    if (now_empty) empty_.set();
    for (auto& c : targets) c->graceful_stop();
}

void Registry::take_live(std::vector<std::shared_ptr<Connection>>& out) const {
    // Room first: a push that failed would destroy its connection here, under the lock.
    out.reserve(live_.size());
    for (auto& [id, weak] : live_)
        if (auto c = weak.lock()) out.push_back(std::move(c));
}

std::vector<std::shared_ptr<Connection>> Registry::live() const {
    std::vector<std::shared_ptr<Connection>> targets;
    {
        std::lock_guard lock(mutex_);
        take_live(targets);
    }
    return targets;
}

void Registry::abort_all() {
    for (auto& c : live()) c->abort();
}

void Registry::cut_unanswered_all() {
    for (auto& c : live()) c->cut_unanswered();
}

bool Registry::evict_oldest_idle() {
    // The connections are held past the lock and released after it: a connection whose other
    // owners let go meanwhile (it ended on its own thread) is destroyed by the last of them, and
    // its guard leaves the registry, which takes the lock again.
    auto held = live();
    // A failed claim means the one chosen turned busy (or was stamped anew) since it was read:
    // look again, a few times, rather than make room that will not be freed.
    constexpr int kScans = 8;
    for (int scan = 0; scan < kScans; ++scan) {
        Connection* oldest = nullptr;
        Connection::Ticks oldest_ticks = 0;
        for (auto& c : held) {
            auto ticks = c->idle_since_.load(std::memory_order_acquire);
            if (ticks == Connection::kBusy || ticks == Connection::kEvicted) continue;
            if (oldest == nullptr || ticks < oldest_ticks) {
                oldest_ticks = ticks;
                oldest = c.get();
            }
        }
        if (oldest == nullptr) return false;
        if (oldest->idle_since_.compare_exchange_strong(oldest_ticks, Connection::kEvicted, std::memory_order_acq_rel)) {
            evictions_.fetch_add(1, std::memory_order_relaxed);
            oldest->evict();
            return true;
        }
    }
    return false;
}

boost::asio::awaitable<void> Registry::wait_below(std::size_t bound, rt::Instant until) {
    for (;;) {
        // Reset before the count is read: a leave after the reading sets it again.
        left_.reset();
        if (count() < bound) co_return;
        // Awaited into a name: g++ 12 mishandles the temporaries of a co_await in a condition.
        auto left = co_await rt::with_deadline(left_.wait(), until);
        if (!left) co_return;
    }
}

std::size_t Registry::count() const {
    std::lock_guard lock(mutex_);
    return live_.size();
}

bool Registry::stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
}

boost::asio::awaitable<void> Registry::all_closed() {
    co_await empty_.wait();
}

}  // namespace qvn::http::connection
