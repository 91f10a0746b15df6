// The HTTP server: one listening socket serving HTTP/1.1 and cleartext HTTP/2 (by prior
// knowledge), every connection with TCP_NODELAY and the accept hook, and a graceful stop. Its
// sockets are close-on-exec: a child of the host keeps neither the port nor a connection.
#pragma once
#include "http/router.hpp"
#include "rt/time.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvn::http {

struct ServerOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port (see Server::port)
    // Largest request head: HTTP/1.1 request line and headers, or an HTTP/2 header list.
    std::size_t header_limit = 64 * 1024;
    std::uint32_t h2_max_concurrent_streams = 256;
    // A connection whose request head (or HTTP/2 preface) has not arrived within this is closed;
    // counted from the accept, or on a kept-alive connection from the end of its idle wait.
    rt::Duration header_timeout = std::chrono::seconds(30);
    // A kept-alive connection without a new request, or an HTTP/2 connection without an open
    // stream, is closed (HTTP/2 with GOAWAY) after this.
    rt::Duration idle_timeout = std::chrono::seconds(75);
    // A request body that sends nothing for this long while its handler waits for it closes
    // the connection without an answer. A response being written is never timed.
    rt::Duration body_timeout = std::chrono::seconds(60);
    // Open connections at most; 0: derived from the descriptor limit (RLIMIT_NOFILE), leaving
    // room for provider sockets and files, which also caps a larger value. At the bound a new
    // connection evicts the connection waiting longest for a request (an HTTP/1.1 connection
    // holding part of a request head counts as waiting, from when it began to; an HTTP/2 one
    // when none of its streams carries a complete request), or is closed at once when none is
    // waiting. It is served once the evicted one has closed, or after eviction_wait at most;
    // meanwhile no other connection is accepted (they wait in the listener's backlog).
    std::size_t max_connections = 0;
    rt::Duration eviction_wait = std::chrono::seconds(1);
    // Called with the native socket of every accepted connection, after TCP_NODELAY was set.
    std::function<void(int native_socket)> on_accept;
    // Executors the accepted connections are handed to in turn, each run by one thread (a
    // runtime's workers): a connection then lives on one thread and needs no strand. Empty:
    // every connection gets a strand of the server's executor.
    std::vector<boost::asio::any_io_executor> workers;
    // Descriptor states made at start, shared out among the reactors of the workers (or of the
    // server's executor). Asio keeps the state of every descriptor it has watched for the next one
    // and never frees it: states first made under a burst sit among the burst's own allocations
    // and keep those pages resident after it, however much of them is free. Made together at
    // start, they sit together. Limited by the descriptors the process may still open.
    std::size_t reserved_descriptors = 0;
};

class Server {
public:
    struct Impl;

    // Resolves host (names through the system resolver) and binds the first resolved address that
    // can be bound; the socket is listening when this returns. The error is the resolver's or the
    // last binder's text, or "could not resolve to any address". `executor` is an io_context's
    // (not a strand); connections go to `options.workers`, or each to a strand of `executor`.
    static std::expected<std::shared_ptr<Server>, std::string> bind(boost::asio::any_io_executor executor,
                                                                    std::shared_ptr<const Router> router,
                                                                    ServerOptions options);
    // Closes the listener. Destroy the server before its io_context goes away.
    ~Server();

    std::uint16_t port() const;
    // The bound address, e.g. "127.0.0.1" or "::1".
    std::string address() const;

    // Accepts and serves until stop_trigger completes (or shutdown() is called), then stops
    // gracefully: the listener closes, idle keep-alive connections close at once, connections in
    // the middle of a request close after it, HTTP/2 connections get GOAWAY and close when their
    // streams are done. Completes once every connection has closed; the error is a fatal accept
    // failure. A bound on the wait is the caller's: stop waiting (cancel) and call
    // abort_connections(). Run once.
    boost::asio::awaitable<std::expected<void, std::string>> run(boost::asio::awaitable<void> stop_trigger);

    // Starts the graceful stop now; from any thread.
    void shutdown();
    // Closes every connection still open, cancelling their handlers and streams; from any thread.
    void abort_connections();
    // Closes the requests not yet answered: their handlers are cancelled and they get no bytes;
    // answers already being written (a stream, say) go on. From any thread.
    void cut_unanswered();
    std::size_t open_connections() const;
    // Connections evicted at the bound so far (see ServerOptions::max_connections).
    std::size_t evicted_connections() const;
    // The bound in force (see ServerOptions::max_connections).
    std::size_t max_connections() const;

    explicit Server(std::unique_ptr<Impl> impl);

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qvn::http
