// FIFO asynchronous counting semaphore with owned permits: a permit returns its count to the
// semaphore when it is destroyed. Waiters are served strictly in arrival order.
#pragma once
#include "rt/park.hpp"
#include "rt/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

namespace qvn::rt {

class Semaphore;

// Why a bounded acquire ended without permits.
enum class AcquireRefusal { deadline, closed };

// Holds n permits of a semaphore until destroyed (or released early).
class Permit {
public:
    Permit() = default;
    Permit(Permit&& other) noexcept;
    Permit& operator=(Permit&& other) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit();

    std::size_t count() const { return count_; }
    explicit operator bool() const { return semaphore_ != nullptr; }
    // Returns the permits now instead of at destruction.
    void release();

private:
    friend class Semaphore;
    Permit(std::shared_ptr<Semaphore> semaphore, std::size_t count) : semaphore_(std::move(semaphore)), count_(count) {}
    std::shared_ptr<Semaphore> semaphore_;
    std::size_t count_ = 0;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
public:
    static std::shared_ptr<Semaphore> create(std::size_t permits);

    // Total number of permits the semaphore was created with.
    std::size_t capacity() const { return capacity_; }
    std::size_t available() const;
    // True when no permit is held by anyone.
    bool all_free() const { return available() == capacity_; }
    // Number of waiters queued (for tests and metrics).
    std::size_t waiting() const;

    // Waits, in FIFO order, until n permits are free and takes them. n larger than the capacity
    // never completes. Cancellation (per operation) leaves the queue and takes nothing; so does a
    // close, which ends the wait the way a cancellation does.
    boost::asio::awaitable<Permit> acquire(std::size_t n = 1);
    // As acquire, giving up at the deadline. Permits that are free at once (with nobody queued)
    // are taken even when the deadline has already passed. Nothing once closed.
    boost::asio::awaitable<std::optional<Permit>> acquire_until(Instant deadline, std::size_t n = 1);
    // acquire_until telling a passed deadline from a closed semaphore.
    boost::asio::awaitable<std::expected<Permit, AcquireRefusal>> acquire_before(Instant deadline, std::size_t n = 1);
    // Takes n permits when they are free at once, nobody is queued and the semaphore is open.
    std::optional<Permit> try_acquire(std::size_t n = 1);

    // Refuses every later acquire and ends the queued waits without permits. Permits already
    // held still return when released. Idempotent.
    void close();
    bool closed() const;

    explicit Semaphore(std::size_t permits) : capacity_(permits), available_(permits) {}

private:
    friend class Permit;
    struct Waiter {
        std::size_t count;
        std::shared_ptr<park::Ticket> ticket;
    };
    void give_back(std::size_t n);
    void serve_queue_locked();
    // The wait of acquire; nothing when the semaphore is (or becomes) closed.
    boost::asio::awaitable<std::optional<Permit>> acquire_open(std::size_t n);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::size_t available_;
    bool closed_ = false;
    std::deque<Waiter> queue_;
};

}  // namespace qvn::rt
