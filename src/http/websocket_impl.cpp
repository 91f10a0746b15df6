/*
 * Carries an upgraded connection as two coroutines on the socket's executor: one reads frames into
 * a bounded queue, the other runs the session that owns the WebSocket. upgrade() configures the
 * stream, accepts the handshake and only then spawns both, each holding a shared_ptr that keeps
 * the Impl alive. Writes skip the queue and take turns on write_lock under a deadline. close()
 * sets broken, then closes the socket and the queue, which ends a pending read or write with an
 * error.
 */
#include "http/websocket_impl.hpp"

#include "rt/race.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>

namespace qvn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {
const auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for ping/pong notices and one message ahead of the session.
constexpr std::size_t kQueued = 8;
}  // namespace

WebSocket::Impl::Impl(asio::ip::tcp::socket socket) : Impl(std::move(socket), rt::channel::make<Item>(kQueued)) {}

WebSocket::Impl::Impl(asio::ip::tcp::socket socket, std::pair<rt::channel::Sender<Item>, rt::channel::Receiver<Item>> channel)
    : ws(std::move(socket)),
      strand(ws.get_executor()),
      sender(std::move(channel.first)),
      receiver(std::move(channel.second)) {}

void WebSocket::Impl::close() {
    // Runs at once when already on the executor and is queued there otherwise, so the members
    // below are not changed on a foreign caller's thread. The captured shared_ptr keeps the Impl
    // alive until then, so a shared_ptr must already own it.
    asio::dispatch(strand, [self = shared_from_this()] {
        self->broken = true;
        error_code ignored;
        self->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        self->ws.next_layer().close(ignored);
        self->receiver.close();
    });
}

// The self parameter lives in the coroutine frame and keeps this object alive while the loop runs.
// Run it once per Impl: it takes the sender for good.
asio::awaitable<void> WebSocket::Impl::read_loop(std::shared_ptr<Impl> self) {
    (void)self;
    auto tx = std::move(*sender);
    sender.reset();
    // Ping and pong are answered by the stream; the session hears of them when there is room.
    ws.control_callback([&tx](websocket::frame_type kind, beast::string_view payload) {
        // A close frame is reported by async_read below as error::closed, with its code and
        // reason.
        if (kind == websocket::frame_type::close) return;
        WebSocket::Message m;
        m.kind = kind == websocket::frame_type::ping ? WebSocket::Kind::ping : WebSocket::Kind::pong;
        m.payload = std::string(payload);
        (void)tx.try_send(Item(std::move(m)));
    });
    for (;;) {
        // async_read appends one whole message, so each turn starts with an empty buffer.
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, kTuple);
        if (ec == websocket::error::closed) {
            WebSocket::Message m;
            m.kind = WebSocket::Kind::close;
            if (ws.reason().code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(ws.reason().code);
            m.payload = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            // Arguments of coroutine calls are named first: g++ 12 may relocate a temporary
            // argument bitwise, which breaks strings held in place.
            Item closing(std::move(m));
            co_await tx.send(std::move(closing));
            Item end(std::unexpected(std::string("connection closed")));
            co_await tx.send(std::move(end));
            break;
        }
        if (ec) {
            Item failure(std::unexpected(ec.message()));
            co_await tx.send(std::move(failure));
            break;
        }
        WebSocket::Message m;
        m.kind = ws.got_text() ? WebSocket::Kind::text : WebSocket::Kind::binary;
        auto data = buffer.data();
        m.payload.assign(static_cast<const char*>(data.data()), data.size());
        Item item(std::move(m));
        if (!co_await tx.send(std::move(item))) break;
    }
    // The callback refers to the local tx while ws outlives this coroutine, so it is removed
    // before tx is destroyed.
    ws.control_callback();
}

asio::awaitable<bool> WebSocket::Impl::write(WebSocket::Kind kind, std::string payload, std::optional<std::uint16_t> code,
                                             rt::Instant deadline) {
    if (broken) co_return false;
    // One write at a time; the wait for a turn counts against the deadline too.
    auto turn = co_await write_lock->acquire_until(deadline);
    // close() may have run during the wait, so broken is tested again. The turn stays held until
    // return.
    if (!turn || broken) co_return false;
    // A write that outlives its deadline is ended by closing the connection under it.
    asio::steady_timer watchdog(strand);
    watchdog.expires_at(deadline);
    // The weak pointer keeps a waiting timer from extending the Impl's life; cancelling the timer
    // arrives as an error and closes nothing.
    watchdog.async_wait([weak = weak_from_this()](error_code ec) {
        if (ec) return;
        if (auto s = weak.lock()) s->close();
    });
    error_code ec;
    if (kind == WebSocket::Kind::close) {
        websocket::close_reason reason;
        reason.code = code.value_or(1000);
        // The close frame holds at most 123 bytes of reason.
        reason.reason = beast::string_view(payload).substr(0, 123);
        auto [e] = co_await ws.async_close(reason, kTuple);
        ec = e;
    } else {
        // Text or binary is a setting of the stream, so it is changed only while holding the turn.
        ws.text(kind == WebSocket::Kind::text);
        auto [e, n] = co_await ws.async_write(asio::buffer(payload), kTuple);
        ec = e;
    }
    watchdog.cancel();
    if (ec) {
        // A failed data write may have stopped mid-frame, so the connection is given up; a failed
        // close only returns false.
        if (kind != WebSocket::Kind::close) close();
        co_return false;
    }
    co_return !broken || kind == WebSocket::Kind::close;
}

namespace websocket_impl {

namespace {
// The session callable stays in this frame until its coroutine ends, so state captured in it
// remains valid.
asio::awaitable<void> run_session(WebSocketSession session, std::shared_ptr<WebSocket::Impl> impl) {
    WebSocket socket(std::move(impl));
    co_await session(std::move(socket));
}
}  // namespace

asio::awaitable<void> upgrade(asio::ip::tcp::socket socket,
                              const beast::http::request<beast::http::buffer_body>& request, WebSocketSession session,
                              connection::Registry::Guard guard) {
    auto impl = std::make_shared<WebSocket::Impl>(std::move(socket));
    impl->guard = std::move(guard);
    impl->guard.attach(impl);
    // A handshake limit, and no idle limit: a client may stay silent between messages.
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    impl->ws.set_option(timeouts);
    impl->ws.read_message_max(kWebSocketMessageLimit);
    impl->ws.auto_fragment(false);
    auto [ec] = co_await impl->ws.async_accept(request, kTuple);
    if (ec) co_return;
    asio::co_spawn(impl->strand, impl->read_loop(impl), asio::detached);
    asio::co_spawn(impl->strand, run_session(std::move(session), impl), asio::detached);
}

}  // namespace websocket_impl
}  // namespace qvn::http
