// Bounded multi-producer channel to one consumer. The receiver sees the end once every sender is
// gone and the buffer is empty; senders see "closed" once the receiver is gone. Thread-safe.
#pragma once
#include "base/fifo.hpp"
#include "rt/event.hpp"
#include "rt/park.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qvn::rt::channel {

enum class TrySend : unsigned char { sent, full, closed };

namespace detail {
template <class T>
struct State {
    explicit State(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
    struct SendWaiter {
        std::shared_ptr<park::Ticket> ticket;
        T value;
    };
    enum : int { kDelivered = 0, kClosed = 1 };

    std::mutex mutex;
    const std::size_t capacity;
    // Queues that hold no storage while empty: a held stream's channel sits empty most of its life.
    fifo::Queue<T> buffer;
    fifo::Queue<SendWaiter> send_waiters;  // FIFO; each holds the value it waits to put
    std::size_t senders = 0;
    bool receiver_alive = true;
    bool receiver_closed = false;  // the receiver refused further values
    std::shared_ptr<park::Ticket> receive_waiter;
    Event closed;  // set once the receiver is gone or closed the channel

    bool closed_locked() const { return !receiver_alive || receiver_closed; }

    // Moves waiting senders' values into free slots, skipping cancelled ones.
    void admit_waiting_senders_locked() {
        while (!send_waiters.empty() && buffer.size() < capacity) {
            auto& front = send_waiters.front();
            if (front.ticket->wake(kDelivered)) buffer.push_back(std::move(front.value));
            send_waiters.pop_front();
        }
    }
    void wake_receiver_locked() {
        if (receive_waiter) {
            receive_waiter->wake();
            receive_waiter.reset();
        }
    }
    // The receiver is gone or closed: every waiting sender fails, every closed-waiter wakes.
    // Returns the values to destroy outside the lock.
    fifo::Queue<SendWaiter> close_locked() {
        for (auto& w : send_waiters) w.ticket->wake(kClosed);
        if (!closed.is_set()) closed.set();  // once: a closed receiver may still be dropped
        return std::move(send_waiters);
    }
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            *this = std::move(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~Sender() { drop(); }

    // Waits for room, FIFO among senders, then puts the value: true. False, the value dropped,
    // when the receiver is gone (before or while waiting). A cancelled send drops the value.
    boost::asio::awaitable<bool> send(T value) {
        auto ticket = park::new_ticket();
        {
            std::lock_guard lock(state_->mutex);
            if (state_->closed_locked()) co_return false;
            if (state_->send_waiters.empty() && state_->buffer.size() < state_->capacity) {
                state_->buffer.push_back(std::move(value));
                state_->wake_receiver_locked();
                co_return true;
            }
            state_->send_waiters.push_back({ticket, std::move(value)});
        }
        auto outcome = co_await park::wait(ticket);
        if (!outcome) {
            std::optional<T> dropped;
            {
                std::lock_guard lock(state_->mutex);
                auto it = std::find_if(state_->send_waiters.begin(), state_->send_waiters.end(),
                                       [&](const auto& w) { return w.ticket == ticket; });
                if (it != state_->send_waiters.end()) {
                    dropped.emplace(std::move(it->value));
                    state_->send_waiters.erase(it);
                }
            }
            park::throw_cancelled();
        }
        co_return *outcome == detail::State<T>::kDelivered;
    }

    // Puts the value when there is room now; never waits.
    TrySend try_send(T value) { return try_send_keep(value); }

    // As try_send, but the value is moved out only when it was sent: on full or closed the
    // caller still holds it (a bounded send tries this before it arms its timer).
    TrySend try_send_keep(T& value) {
        std::lock_guard lock(state_->mutex);
        if (state_->closed_locked()) return TrySend::closed;
        if (!state_->send_waiters.empty() || state_->buffer.size() >= state_->capacity) return TrySend::full;
        state_->buffer.push_back(std::move(value));
        state_->wake_receiver_locked();
        return TrySend::sent;
    }

    // True once the receiver is gone (or closed the channel).
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed_locked();
    }

    // Calls `wake` as the receiver goes or closes the channel (at once when it already has), on
    // the closing thread: it must not touch the channel. Yields the id forget_closed takes.
    std::uint64_t on_closed(std::function<void()> wake) {
        if (!state_) return 0;  // moved from
        return state_->closed.on_set(std::move(wake));
    }
    void forget_closed(std::uint64_t id) {
        if (state_) state_->closed.forget(id);
    }

    // Completes when the receiver is gone (or closed the channel). Cancel-safe.
    boost::asio::awaitable<void> closed() { return state_->closed.wait(); }

private:
    void drop() {
        if (!state_) return;
        {
            std::lock_guard lock(state_->mutex);
            if (--state_->senders == 0) state_->wake_receiver_locked();
        }
        state_.reset();
    }
    std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::State<T>> state) : state_(std::move(state)) {}
    Receiver(Receiver&& other) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            drop();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { drop(); }

    // The next value in order; nullopt once every sender is gone and nothing is buffered.
    // Cancel-safe: a cancelled receive takes nothing.
    boost::asio::awaitable<std::optional<T>> receive() {
        for (;;) {
            auto ticket = park::new_ticket();
            {
                std::lock_guard lock(state_->mutex);
                if (auto value = take_locked()) co_return value;
                if (state_->senders == 0) co_return std::nullopt;
                state_->receive_waiter = ticket;
            }
            if (!co_await park::wait(ticket)) {
                std::lock_guard lock(state_->mutex);
                if (state_->receive_waiter == ticket) state_->receive_waiter.reset();
                park::throw_cancelled();
            }
        }
    }
    std::optional<T> try_receive() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }
    // True when receive would give the end at once: every sender gone and nothing buffered.
    bool ended() const {
        std::lock_guard lock(state_->mutex);
        return state_->senders == 0 && state_->buffer.empty() && state_->send_waiters.empty();
    }
    // Refuses further values; those already buffered can still be received.
    void close() {
        fifo::Queue<typename detail::State<T>::SendWaiter> dropped;
        std::lock_guard lock(state_->mutex);
        state_->receiver_closed = true;
        dropped = state_->close_locked();
    }
    std::size_t buffered() const {
        std::lock_guard lock(state_->mutex);
        return state_->buffer.size();
    }

private:
    std::optional<T> take_locked() {
        if (state_->buffer.empty()) return std::nullopt;
        std::optional<T> out(state_->buffer.pop_front());
        if (!state_->receiver_closed) state_->admit_waiting_senders_locked();
        return out;
    }
    void drop() {
        if (!state_) return;
        fifo::Queue<T> buffered;
        fifo::Queue<typename detail::State<T>::SendWaiter> waiting;
        {
            std::lock_guard lock(state_->mutex);
            state_->receiver_alive = false;
            waiting = state_->close_locked();
            buffered = std::move(state_->buffer);
        }
        state_.reset();
    }
    std::shared_ptr<detail::State<T>> state_;
};

// A channel with room for `capacity` values (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::State<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace qvn::rt::channel
