// What the listener shares with its connections: the router and limits, and the registry of open
// connections through which a graceful stop or an abort reaches each of them.
#pragma once
#include "http/router.hpp"
#include "rt/event.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace qvn::http::connection {

// An open connection as the registry sees it; both calls may come from any thread.
class Connection {
public:
    virtual ~Connection() = default;
    // Finish the current work, take no new request, close idle keep-alive connections at once.
    virtual void graceful_stop() = 0;
    // Close now, cancelling what runs for the connection.
    virtual void abort() = 0;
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
    std::size_t count() const;
    bool stopping() const;
    // Completes once stopping and no connection is left.
    boost::asio::awaitable<void> all_closed();

private:
    void leave(std::uint64_t id);
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, std::weak_ptr<Connection>> live_;
    std::uint64_t next_id_ = 1;
    bool stopping_ = false;
    rt::Event empty_;
};

struct ServerContext {
    std::shared_ptr<const Router> router;
    boost::asio::any_io_executor io;  // the io_context's executor; strands are made from it
    // Single-threaded executors connections are handed to in turn; empty: strands of `io`.
    std::vector<boost::asio::any_io_executor> workers;
    std::size_t header_limit = 64 * 1024;
    std::uint32_t h2_max_concurrent_streams = 256;
    std::shared_ptr<Registry> registry;
};

}  // namespace qvn::http::connection
