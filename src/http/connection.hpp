// What the listener shares with its connections: the router and limits, and the registry of open
// connections through which a graceful stop or an abort reaches each of them.
#pragma once
#include "http/router.hpp"
#include "rt/event.hpp"
#include "rt/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qvn::http::connection {

// An open connection as the registry sees it; its calls may come from any thread.
//
// An eviction at the bound is a binding claim: the registry moves the connection's idle stamp to
// "evicted" only from the exact stamp it read, and the connection, wherever it begins to serve
// something that must not be cut, claims itself busy with an operation that fails once the stamp
// is "evicted". Exactly one of the two wins; an evicted connection closes without serving.
class Connection {
public:
    virtual ~Connection() = default;
    // Finish the current work, take no new request, close idle keep-alive connections at once.
    virtual void graceful_stop() = 0;
    // Close now, cancelling what runs for the connection.
    virtual void abort() = 0;
    // Close the requests that have not begun to be answered (their handlers are cancelled and
    // they get no bytes); answers already being written go on.
    virtual void cut_unanswered() = 0;
    // The registry has claimed the connection (see above): close it, it serves nothing more.
    virtual void evict() = 0;
    // When the connection began to wait for its request (an HTTP/1.1 connection holding part of a
    // head still counts as waiting) or, on HTTP/2, last had no complete request open; nullopt
    // while it is busy or once evicted. From any thread.
    std::optional<rt::Instant> idle_since() const;
    bool evicted() const;

protected:
    // On the connection's own executor. Idle: stamps now unless already stamped; busy: clears the
    // stamp. Neither undoes an eviction.
    void set_idle(bool idle);
    // On the connection's own executor, before it begins to serve: false when an eviction claimed
    // the connection first, which is then to close without serving.
    [[nodiscard]] bool claim_busy();

private:
    friend class Registry;
    using Ticks = rt::Instant::rep;
    static constexpr Ticks kBusy = 0;
    // A reading of the clock is never this (nor 0: the clock's epoch is far behind any reading).
    static constexpr Ticks kEvicted = std::numeric_limits<Ticks>::min();
    std::atomic<Ticks> idle_since_{kBusy};
};

class Registry : public std::enable_shared_from_this<Registry> {
public:
    // Counts one open connection from accept to close; moves with the socket between protocols.
    class Guard {
    public:
        Guard() = default;
        Guard(std::shared_ptr<Registry> registry, std::uint64_t id) : registry_(std::move(registry)), id_(id) {}
        Guard(Guard&& other) noexcept : registry_(std::move(other.registry_)), id_(other.id_) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();
        // Names the object that stop and abort requests reach from now on.
        void attach(std::weak_ptr<Connection> connection);

    private:
        std::shared_ptr<Registry> registry_;
        std::uint64_t id_ = 0;
    };

    // A guard for a newly accepted connection; nullopt once stopping (the caller closes it).
    std::optional<Guard> enter();
    void stop_all();
    void abort_all();
    void cut_unanswered_all();
    // Claims the connection idle for longest (the oldest stamp) and asks it to close; false when
    // none is idle, or when each one chosen turned busy before it could be claimed. A connection
    // claimed once is never chosen again: one closing connection makes room once.
    bool evict_oldest_idle();
    // Completes once fewer than `bound` connections are open, or at `until`. One waiter at a time
    // (the accept loop, waiting for an evicted connection to leave).
    boost::asio::awaitable<void> wait_below(std::size_t bound, rt::Instant until);
    // Connections claimed for an eviction so far.
    std::size_t evictions() const { return evictions_.load(std::memory_order_relaxed); }
    std::size_t count() const;
    bool stopping() const;
    // Completes once stopping and no connection is left.
    boost::asio::awaitable<void> all_closed();

private:
    void leave(std::uint64_t id);
    // Nothing that may be a connection's last owner is released under mutex_: its destruction
    // leaves the registry (Guard), which takes the lock again. Under the lock: appends what is
    // open to `out`, which its caller releases after unlocking.
    void take_live(std::vector<std::shared_ptr<Connection>>& out) const;
    std::vector<std::shared_ptr<Connection>> live() const;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    rt::Event empty_;
    // Set whenever a connection leaves.
    rt::Event left_;
    std::atomic<std::size_t> evictions_{0};
};

struct ServerContext {
    std::shared_ptr<const Router> router;
    boost::asio::any_io_executor io;  // the io_context's executor; strands are made from it
    // Single-threaded executors connections are handed to in turn; empty: strands of `io`.
    std::vector<boost::asio::any_io_executor> workers;
    std::size_t header_limit = 64 * 1024;
    std::uint32_t h2_max_concurrent_streams = 256;
    // Until the request head (or the HTTP/2 preface) has arrived, counted from the connection's
    // accept or, on a kept-alive connection, from the end of the idle wait.
    rt::Duration header_timeout = std::chrono::seconds(30);
    // Between requests on a kept-alive connection; an HTTP/2 connection without open streams.
    rt::Duration idle_timeout = std::chrono::seconds(75);
    // Longest gap between request body bytes while a handler awaits them.
    rt::Duration body_timeout = std::chrono::seconds(60);
    // Open connections at most (0: no bound).
    std::size_t max_connections = 0;
    // How long a new connection at the bound waits for the one it evicted to leave.
    rt::Duration eviction_wait = std::chrono::seconds(1);
    std::shared_ptr<Registry> registry;
};

}  // namespace qvn::http::connection
