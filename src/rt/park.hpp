// Parking a coroutine until something, on any thread, wakes it: the one wait under the
// semaphore, one-shot, watch and channel. A parked wait is cancellable per operation.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace boost::asio {
class execution_context;
class io_context;
}

namespace qvn::rt::park {

struct Pending;

// One wait. Created by the waiter before it registers with a primitive; woken at most once.
class Ticket : public std::enable_shared_from_this<Ticket> {
public:
    Ticket();
    ~Ticket();
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;

    // Wakes the waiter with code (any value the primitive defines). False when the wait was already
    // woken or cancelled: the waker then keeps whatever it meant to hand over.
    bool wake(int code = 0);
    // True once the wait was cancelled (the waiter then cleans up after itself).
    bool cancelled() const;

private:
    friend struct Access;
    enum class State : unsigned char { waiting, woken, cancelled };
    mutable std::mutex mutex_;
    State state_ = State::waiting;
    int code_ = 0;
    std::unique_ptr<Pending> pending_;
    // Links among the tickets parked on one context (under that context's registry lock).
    Ticket* prev_ = nullptr;
    Ticket* next_ = nullptr;
};

// A ticket for one wait, from the calling worker's cache of recycled blocks (a plain allocation
// on any other thread); freed wherever its last owner lets it go.
std::shared_ptr<Ticket> new_ticket();

// A worker thread's mailbox for wakes from other threads. A wait parked by a coroutine of the
// worker's context is resumed through it when another thread wakes it: the waker pushes it here
// without taking the context's lock (which the polling worker takes all the time), and the worker
// posts it to its own queue between polls. Only a worker that sleeps is signalled.
class Inbox {
public:
    explicit Inbox(boost::asio::io_context& context);
    ~Inbox();
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // On the worker thread, before it runs the context: waits parked from this thread on this
    // context are woken through this inbox (until it is destroyed).
    void attach();
    // On the worker thread: queues every wake received on the context. True when there was one.
    bool drain();
    // On the worker thread, before it blocks: false when a wake arrived (drain instead).
    bool sleep_begins();
    void sleep_ends();
    // Calls this worker has handed to threads outside the runtime and still awaits (HandOff).
    std::size_t handed_off() const { return handed_off_.load(std::memory_order_relaxed); }
    // Once the worker has stopped: destroys the wakes still queued, without resuming them.
    void discard();

private:
    friend struct Access;
    friend class HandOff;
    friend bool on_own_worker(const boost::asio::io_context& context);
    void push(std::unique_ptr<Pending> pending);
    boost::asio::io_context& context_;
    std::atomic<Pending*> head_{nullptr};
    std::atomic<bool> sleeping_{false};
    std::atomic<bool> signalled_{false};
    std::atomic<std::size_t> handed_off_{0};
};

// Held by a task on a worker for as long as it awaits a call it handed to a thread outside the
// runtime (a control-plane call): the worker then keeps its polling short, since that thread
// may be queued on the worker's own CPU. Off a worker it counts nothing.
class HandOff {
public:
    HandOff();
    ~HandOff();
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;

private:
    Inbox* inbox_;
};

// Whether the calling thread is the worker thread running `context`, which no other thread runs:
// state kept for that context's handlers may then be touched from here without a hand-off.
bool on_own_worker(const boost::asio::io_context& context);

// Suspends until the ticket is woken (yields its code) or the wait is cancelled (yields nullopt;
// the ticket is then marked cancelled, unless a wake won the race, whose code is yielded).
// Await from a coroutine that runs on a strand: cancellation and completion share its executor.
boost::asio::awaitable<std::optional<int>> wait(std::shared_ptr<Ticket> ticket);

// Ends the awaiting coroutine the way a cancelled Asio operation does.
[[noreturn]] void throw_cancelled();

// Destroys, without resuming, every coroutine parked on a ticket whose executor belongs to the
// context. Used when a runtime shuts down after its threads stopped, so that parked tasks release
// what they hold, as tasks do when their runtime goes away.
void abandon_parked(boost::asio::execution_context& context);

// Checked builds: the state shared by two ends is never destroyed while one end still holds its
// lock (unlocking a freed mutex corrupts the heap far from the cause).
inline void expect_unlocked([[maybe_unused]] std::mutex& mutex) {
#ifndef NDEBUG
    if (!mutex.try_lock()) std::abort();
    mutex.unlock();
#endif
}

}  // namespace qvn::rt::park
