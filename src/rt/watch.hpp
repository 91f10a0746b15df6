// Watch cell: one current value with a change counter and a count of receiving ends. Receivers
// await changes; each remembers the counter value it last saw.
#pragma once
#include "rt/park.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qvn::rt::watch {

namespace detail {
template <class T>
struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { park::expect_unlocked(mutex); }
    mutable std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    std::size_t receivers = 0;
    bool sender_alive = true;
    std::vector<std::shared_ptr<park::Ticket>> waiters;

    void wake_all_locked() {
        for (auto& w : waiters) w->wake();
        waiters.clear();
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Replaces the value, advances the counter and wakes every waiter; safe from any thread.
    // With no receiver alive nothing changes and the answer is false.
    bool send(T value) {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) return false;
        state_->value = std::move(value);
        ++state_->version;
        state_->wake_all_locked();
        return true;
    }
    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }
    T value() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    std::uint64_t version() const {
        std::lock_guard lock(state_->mutex);
        return state_->version;
    }

private:
    void drop() {
        if (!state_) return;
        // The last owner may be this end: the state must outlive the lock held on its mutex.
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        state->wake_all_locked();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        seen_ = state_->version;
    }
    // A clone counts as another receiving end and starts from the original's last seen counter.
    Receiver(const Receiver& other) : state_(other.state_), seen_(other.seen_) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
    }
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), seen_(other.seen_) {}
    Receiver& operator=(const Receiver&) = delete;
    Receiver& operator=(Receiver&&) = delete;
    ~Receiver() {
        if (!state_) return;
        std::lock_guard lock(state_->mutex);
        --state_->receivers;
    }

    // A copy of the current value (does not mark it seen).
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }
    // A copy of the current value, marked seen.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }
    bool has_changed() const {
        std::lock_guard lock(state_->mutex);
        return state_->version != seen_;
    }
    bool sender_alive() const {
        std::lock_guard lock(state_->mutex);
        return state_->sender_alive;
    }

    // Waits until the counter moves past the last seen value and marks it seen: true. False when
    // the sender is gone and nothing new will come. Cancel-safe.
    boost::asio::awaitable<bool> changed() {
        for (;;) {
            auto ticket = park::new_ticket();
            {
                std::lock_guard lock(state_->mutex);
                if (state_->version != seen_) {
                    seen_ = state_->version;
                    co_return true;
                }
                if (!state_->sender_alive) co_return false;
                state_->waiters.push_back(ticket);
            }
            if (!co_await park::wait(ticket)) {
                std::lock_guard lock(state_->mutex);
                std::erase(state_->waiters, ticket);
                park::throw_cancelled();
            }
        }
    }

    // Examines the value at once and after every change; yields the first value that satisfies
    // the predicate, or nullopt once the sender is gone without one.
    template <class Pred>
    boost::asio::awaitable<std::optional<T>> wait_for(Pred pred) {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                seen_ = state_->version;
                if (pred(state_->value)) co_return state_->value;
            }
            if (!co_await changed()) {
                std::lock_guard lock(state_->mutex);
                if (pred(state_->value)) co_return state_->value;
                co_return std::nullopt;
            }
        }
    }

private:
    std::shared_ptr<detail::State<T>> state_;
    std::uint64_t seen_ = 0;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make(T initial) {
    auto state = std::make_shared<detail::State<T>>(std::move(initial));
    Receiver<T> receiver(state);
    return {Sender<T>(state), std::move(receiver)};
}

}  // namespace qvn::rt::watch
