// One-shot reply: one value sent from any thread to one awaiting coroutine.
#pragma once
#include "rt/park.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/recycling_allocator.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace qvn::rt::oneshot {

namespace detail {
template <class T>
struct State {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
    std::shared_ptr<park::Ticket> waiter;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { park::expect_unlocked(mutex); }

    void wake_locked() {
        if (waiter) {
            waiter->wake();
            waiter.reset();
        }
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

    // Sends the value, once; safe from any thread. False (value dropped) when the receiver is gone
    // or a value was already sent.
    bool send(T value) { return !send_or_return(std::move(value)); }
    // Sends the value, once, as `send` does; when it is not taken (the receiver is gone or a
    // value was already sent) the value comes back to the sender.
    std::optional<T> send_or_return(T value) {
        if (!state_) return value;
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || !state_->sender_alive) return value;
        state_->value.emplace(std::move(value));
        state_->sender_alive = false;
        state_->wake_locked();
        return std::nullopt;
    }
    // True when the receiver is gone (nobody will read a value).
    bool is_closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mutex);
        return !state_->receiver_alive;
    }

private:
    void drop() {
        if (!state_) return;
        // The last owner may be this end: the state must outlive the lock held on its mutex.
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
        state->wake_locked();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Receiver() { drop(); }

    // The value, or nullopt when the sender went away without sending (or the value was already
    // taken). Cancel-safe: a cancelled receive loses nothing and may be awaited again.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            std::shared_ptr<park::Ticket> ticket;
            {
                std::lock_guard lock(state_->mutex);
                if (state_->value) {
                    std::optional<T> out = std::move(state_->value);
                    state_->value.reset();
                    co_return out;
                }
                if (!state_->sender_alive) co_return std::nullopt;
                // Made only when the wait is due: a value already sent needs none.
                ticket = park::new_ticket();
                state_->waiter = ticket;
            }
            if (!co_await park::wait(ticket)) {
                std::lock_guard lock(state_->mutex);
                if (state_->waiter == ticket) state_->waiter.reset();
                park::throw_cancelled();
            }
        }
    }
    // The value when it has arrived, without waiting.
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        std::optional<T> out = std::move(state_->value);
        state_->value.reset();
        return out;
    }

    // Stops receiving: a later send is refused. Yields the value that was sent and never taken,
    // so that exactly one side (this one, or the sender whose send is refused) is left with it.
    std::optional<T> close() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mutex);
        state_->receiver_alive = false;
        std::optional<T> out = std::move(state_->value);
        state_->value.reset();
        return out;
    }

private:
    void drop() {
        if (!state_) return;
        // The last owner may be this end: the state must outlive the lock held on its mutex.
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        state->value.reset();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make() {
    // One per call of the bridge, say: from the worker's cache of recycled blocks.
    auto state = std::allocate_shared<detail::State<T>>(boost::asio::recycling_allocator<detail::State<T>>());
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qvn::rt::oneshot
