#include "http/server.hpp"

#include "http/connection.hpp"
#include "http/h1_connection.hpp"
#include "rt/event.hpp"
#include "rt/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>

namespace qvn::http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    Impl(tcp::acceptor a, tcp protocol) : acceptor(std::move(a)), protocol(protocol) {}

    tcp::acceptor acceptor;
    tcp protocol;
    std::shared_ptr<connection::ServerContext> context;
    std::function<void(int)> on_accept;
    rt::Event stop_requested;
    // Cleared once a stop begins: the accept loop takes no connection after it sees this, even
    // while the listener's close still waits behind it on the strand.
    std::atomic<bool> accepting{true};
    rt::Event listener_closing;
    rt::Event accept_done;
    std::optional<std::string> failure;
    std::size_t next_worker = 0;  // on the acceptor's strand

    asio::any_io_executor connection_executor() {
        if (context->workers.empty()) return asio::make_strand(context->io);
        return context->workers[next_worker++ % context->workers.size()];
    }

    asio::awaitable<void> accept_loop(std::shared_ptr<Impl> self);
    // On the acceptor's strand, for a connection taken at the bound: whether it may be served.
    asio::awaitable<bool> make_room();
    void serve_accepted(tcp::socket socket);
    bool stopped() const { return !accepting.load(std::memory_order_acquire) || !acceptor.is_open(); }
    // From any thread: no connection is accepted from now on, and the listener closes.
    void stop_accepting() {
        accepting.store(false, std::memory_order_release);
        close_listener();
    }
    void close_listener() {
        // Ends a wait for room at once (the connection waiting closes).
        listener_closing.set();
        asio::post(acceptor.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor.close(ignored);
        });
    }
};

namespace {
// An accept error that the next try may not have (descriptors, buffers or memory short, a
// connection reset or refused by a filter before it was taken): the loop waits a moment and goes
// on. Any other ends it.
bool transient_accept_error(int error) {
    switch (error) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNRESET:
        case EPERM:
            return true;
        default:
            return false;
    }
}

// The soft descriptor limit less a quarter of it, and less at least 256 (half of a limit below
// 512): those stay for provider sockets, files and the host's own use.
std::size_t connection_bound(std::size_t configured) {
    rlimit limit{};
    std::size_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0)
        soft = limit.rlim_cur == RLIM_INFINITY ? std::size_t(1) << 20 : static_cast<std::size_t>(limit.rlim_cur);
    std::size_t headroom = std::max(soft / 4, std::min<std::size_t>(256, soft / 2));
    std::size_t derived = std::max<std::size_t>(soft - headroom, 1);
    return configured == 0 ? derived : std::min(configured, derived);
}

}  // namespace

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    if (impl_) impl_->close_listener();
}

namespace {

// See ServerOptions::reserved_descriptors. A state is made by watching an eventfd; a reactor's
// are all held at once (one watched and dropped in turn would be the same state each time), then
// dropped together, which leaves them for the sockets to come.
void reserve_descriptor_states(const std::vector<asio::any_io_executor>& reactors, std::size_t count) {
    if (count == 0 || reactors.empty()) return;
    const std::size_t each = (count + reactors.size() - 1) / reactors.size();
    for (const auto& reactor : reactors) {
        std::vector<asio::posix::stream_descriptor> held;
        held.reserve(each);
        for (std::size_t i = 0; i < each; ++i) {
            int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (fd < 0) return;  // as many as there was room for
            asio::posix::stream_descriptor descriptor(reactor);
            error_code ec;
            descriptor.assign(fd, ec);
            if (ec) {
                ::close(fd);
                return;
            }
            held.push_back(std::move(descriptor));
        }
    }
}

}  // namespace

std::expected<std::shared_ptr<Server>, std::string> Server::bind(asio::any_io_executor executor,
                                                                 std::shared_ptr<const Router> router,
                                                                 ServerOptions options) {
    reserve_descriptor_states(options.workers.empty() ? std::vector<asio::any_io_executor>{executor} : options.workers,
                              options.reserved_descriptors);
    error_code ec;
    tcp::resolver resolver(executor);
    auto results = resolver.resolve(options.host, std::to_string(options.port), ec);
    if (ec) return std::unexpected(ec.message());
    constexpr std::string_view kNoAddress = "could not resolve to any address";
    if (results.empty()) return std::unexpected(std::string(kNoAddress));
    std::string last_error(kNoAddress);
    for (const auto& entry : results) {
        tcp::acceptor acceptor(asio::make_strand(executor));
        auto endpoint = entry.endpoint();
        // Close-on-exec from the start (Asio's open makes a plain socket): a child the host
        // starts must not keep the port.
        const int listener = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (listener < 0) {
            last_error = error_code(errno, asio::error::get_system_category()).message();
            continue;
        }
        acceptor.assign(endpoint.protocol(), listener, ec);
        if (ec) {
            ::close(listener);
            last_error = ec.message();
            continue;
        }
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        // The accept loop takes connections until the listener has none left to give.
        if (!ec) acceptor.native_non_blocking(true, ec);
        if (ec) {
            last_error = ec.message();
            continue;
        }
        auto impl = std::make_unique<Impl>(std::move(acceptor), endpoint.protocol());
        impl->context = std::make_shared<connection::ServerContext>();
        impl->context->router = std::move(router);
        impl->context->io = executor;
        impl->context->header_limit = options.header_limit;
        impl->context->h2_max_concurrent_streams = options.h2_max_concurrent_streams;
        impl->context->header_timeout = options.header_timeout;
        impl->context->idle_timeout = options.idle_timeout;
        impl->context->body_timeout = options.body_timeout;
        impl->context->max_connections = connection_bound(options.max_connections);
        impl->context->eviction_wait = options.eviction_wait;
        impl->context->registry = std::make_shared<connection::Registry>();
        impl->context->workers = std::move(options.workers);
        impl->on_accept = std::move(options.on_accept);
        return std::make_shared<Server>(std::move(impl));
    }
    return std::unexpected(last_error);
}

std::uint16_t Server::port() const {
    error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? 0 : endpoint.port();
}

std::string Server::address() const {
    error_code ec;
    auto endpoint = impl_->acceptor.local_endpoint(ec);
    return ec ? std::string() : endpoint.address().to_string();
}

namespace {
// Connections taken (or accept calls made) before the loop lets the strand's and the worker's
// other work run: a flood that keeps the backlog full never starves the listener's close, the
// worker's connections or the stop.
constexpr int kAcceptBatch = 64;
}  // namespace

// Asio's accept makes plain (inheritable) sockets, so connections are taken with accept4 and
// SOCK_CLOEXEC once the listener is readable, in batches, until it has none left. Otherwise it is
// Asio's accept: a blocking socket (Asio makes it non-blocking at its first operation),
// interrupted calls retried, connections aborted before they were taken skipped.
asio::awaitable<void> Server::Impl::accept_loop(std::shared_ptr<Impl> self) {
    (void)self;
    // The listener closes only on this strand, so it stays open between two suspensions.
    bool readable = false;  // a whole batch was taken: more may wait without a new wake-up
    while (!stopped()) {
        int error = 0;
        if (!readable) {
            auto [waited] =
                co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
            error = waited ? waited.value() : 0;
        }
        readable = false;
        for (int attempts = 0; error == 0 && !stopped(); ++attempts) {
            if (attempts == kAcceptBatch) {
                readable = true;
                break;
            }
            const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) {
                tcp::socket socket(connection_executor());
                error_code assigned;
                socket.assign(protocol, fd, assigned);
                if (assigned) {
                    ::close(fd);
                    error = assigned.value();
                    break;
                }
                if (context->registry->count() >= context->max_connections) {
                    // Awaited into a name: g++ 12 mishandles the temporaries of a co_await in a
                    // condition.
                    const bool room = co_await make_room();
                    if (!room) {
                        error_code ignored;
                        socket.close(ignored);
                        continue;
                    }
                }
                serve_accepted(std::move(socket));
                continue;
            }
            error = errno;
            if (error == EINTR || error == ECONNABORTED || error == EPROTO) error = 0;
        }
        // ECANCELED: the wait's operation_aborted, the listener closed under it.
        if (stopped() || error == ECANCELED) break;
        if (readable) {
            // Other work of the strand (the listener's close) and of the worker runs first.
            co_await asio::post(acceptor.get_executor(), asio::use_awaitable);
            continue;
        }
        if (error == EAGAIN || error == EWOULDBLOCK) continue;
        if (transient_accept_error(error)) {
            // Out of descriptors or memory: give the system a moment instead of spinning.
            co_await rt::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        failure = error_code(error, asio::error::get_system_category()).message();
        stop_requested.set();
        break;
    }
    // Closed before the loop is known to have ended: a stopped server refuses new clients.
    error_code ignored;
    acceptor.close(ignored);
    accept_done.set();
}

// At the bound, a connection waiting for a request (or holding part of its head) makes room; a
// connection being served is never cut for a new one, which is refused instead. The one evicted
// is committed to close, and the new one waits for it to leave: the bound is passed by one at
// most, and only for that moment. Meanwhile no other connection is taken (they wait in the
// backlog); past the wait the new one is served all the same. A stop ends the wait at once, and
// the new one is refused.
asio::awaitable<bool> Server::Impl::make_room() {
    auto& registry = *context->registry;
    if (!registry.evict_oldest_idle()) co_return false;
    auto left = registry.wait_below(context->max_connections, rt::deadline_after(context->eviction_wait));
    co_await rt::race(std::move(left), listener_closing.wait());
    co_return !stopped();
}

void Server::Impl::serve_accepted(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);  // a failure to set it is ignored
    if (on_accept) on_accept(socket.native_handle());
    auto guard = context->registry->enter();
    if (!guard) {
        socket.close(ignored);
        return;
    }
    h1_connection::start(std::move(socket), context, std::move(*guard));
}

asio::awaitable<std::expected<void, std::string>> Server::run(asio::awaitable<void> stop_trigger) {
    auto impl = impl_;
    asio::co_spawn(impl->acceptor.get_executor(), impl->accept_loop(impl), asio::detached);
    std::exception_ptr cancelled;
    try {
        co_await rt::race(std::move(stop_trigger), impl->stop_requested.wait());
    } catch (const boost::system::system_error& e) {
        // run() itself was cancelled: stop accepting, leave the connections to their owner.
        if (e.code() == asio::error::operation_aborted) cancelled = std::current_exception();
    } catch (const std::exception&) {
        // A failing trigger counts as a trigger.
    }
    impl->context->registry->stop_all();
    impl->stop_accepting();
    // Whatever the caller does, run does not end while the accept loop runs: it stops within a
    // batch of the stop, and what it still starts (a connection it took) must not outlive the
    // caller's executors. The wait is a task of its own, out of the caller's cancellation.
    const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    co_await asio::co_spawn(impl->acceptor.get_executor(), impl->accept_done.wait(),
                            asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
    // A cancellation that came meanwhile reached no operation: it is taken up here.
    auto state = co_await asio::this_coro::cancellation_state;
    if (!cancelled && state.cancelled() != asio::cancellation_type::none)
        cancelled = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    if (cancelled) std::rethrow_exception(cancelled);
    co_await impl->context->registry->all_closed();
    if (impl->failure) co_return std::unexpected(*impl->failure);
    co_return std::expected<void, std::string>();
}

void Server::shutdown() {
    impl_->stop_accepting();
    impl_->stop_requested.set();
}

void Server::abort_connections() {
    impl_->context->registry->abort_all();
}

void Server::cut_unanswered() {
    impl_->context->registry->cut_unanswered_all();
}

std::size_t Server::open_connections() const {
    return impl_->context->registry->count();
}

std::size_t Server::evicted_connections() const {
    return impl_->context->registry->evictions();
}

std::size_t Server::max_connections() const {
    return impl_->context->max_connections;
}

}  // namespace qvn::http
