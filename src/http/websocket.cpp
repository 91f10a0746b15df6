#include "http/websocket.hpp"

#include "rt/channel.hpp"
#include "rt/race.hpp"
#include "rt/semaphore.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <algorithm>
#include <string>

namespace qvn::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;

namespace {
const auto kTuple = asio::as_tuple(asio::use_awaitable);
// Room for ping/pong notices and one message ahead of the session.
constexpr std::size_t kQueued = 8;
// Bytes of received messages the queue may hold: a client that sends faster than the session
// takes its messages then waits, holding at most this and the message being read (the count
// alone would let 8 messages of 64 MiB pile up per connection).
constexpr std::size_t kQueuedBytes = kWebSocketMessageLimit;
}  // namespace

// The state behind a WebSocket: the stream, its strand, the queue of received messages and the
// write turn.
struct WebSocket::Impl final : connection::Connection, std::enable_shared_from_this<WebSocket::Impl> {
    // A received message (or the end) and the queue room its bytes take until it is received.
    struct Item {
        std::expected<WebSocket::Message, std::string> value;
        rt::Permit room;
    };

    explicit Impl(boost::asio::ip::tcp::socket socket);

    void graceful_stop() override {}  // a WebSocket is one long request: it ends on its own
    void abort() override { close(); }
    void cut_unanswered() override {}  // its route ends its responses when the stop reaches it
    void evict() override {}  // never idle, so never claimed
    // Closes the TCP connection and the message queue; from any thread.
    void close();

    boost::asio::awaitable<bool> write(WebSocket::Kind kind, std::string payload, std::optional<std::uint16_t> code,
                                       rt::Instant deadline);
    boost::asio::awaitable<void> read_loop(std::shared_ptr<Impl> self);

    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws;
    boost::asio::any_io_executor strand;
    std::optional<rt::channel::Sender<Item>> sender;  // owned by the read loop
    rt::channel::Receiver<Item> receiver;
    std::optional<std::string> ended;  // the error that ended the connection, once received
    std::shared_ptr<rt::Semaphore> write_lock = rt::Semaphore::create(1);
    std::shared_ptr<rt::Semaphore> queued_bytes = rt::Semaphore::create(kQueuedBytes);
    bool broken = false;
    connection::Registry::Guard guard;

private:
    Impl(boost::asio::ip::tcp::socket socket, std::pair<rt::channel::Sender<Item>, rt::channel::Receiver<Item>> channel);
};

WebSocket::Impl::Impl(asio::ip::tcp::socket socket) : Impl(std::move(socket), rt::channel::make<Item>(kQueued)) {}

WebSocket::Impl::Impl(asio::ip::tcp::socket socket, std::pair<rt::channel::Sender<Item>, rt::channel::Receiver<Item>> channel)
    : ws(std::move(socket)),
      strand(ws.get_executor()),
      sender(std::move(channel.first)),
      receiver(std::move(channel.second)) {}

void WebSocket::Impl::close() {
    asio::dispatch(strand, [self = shared_from_this()] {
        self->broken = true;
        error_code ignored;
        self->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        self->ws.next_layer().close(ignored);
        self->receiver.close();
        self->queued_bytes->close();
    });
}

asio::awaitable<void> WebSocket::Impl::read_loop(std::shared_ptr<Impl> self) {
    (void)self;
    auto tx = std::move(*sender);
    sender.reset();
    // Ping and pong are answered by the stream; the session hears of them when there is room.
    ws.control_callback([&tx](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close) return;
        WebSocket::Message m;
        m.kind = kind == websocket::frame_type::ping ? WebSocket::Kind::ping : WebSocket::Kind::pong;
        m.payload = std::string(payload);
        (void)tx.try_send(Item{std::move(m), {}});
    });
    for (;;) {
        beast::flat_buffer buffer;
        auto [ec, n] = co_await ws.async_read(buffer, kTuple);
        if (ec == websocket::error::closed) {
            WebSocket::Message m;
            m.kind = WebSocket::Kind::close;
            if (ws.reason().code != websocket::close_code::none) m.close_code = static_cast<std::uint16_t>(ws.reason().code);
            m.payload = std::string(ws.reason().reason.data(), ws.reason().reason.size());
            // Arguments of coroutine calls are named first: g++ 12 may relocate a temporary
            // argument bitwise, which breaks strings held in place.
            Item closing{std::move(m), {}};
            co_await tx.send(std::move(closing));
            Item end{std::unexpected(std::string("connection closed")), {}};
            co_await tx.send(std::move(end));
            break;
        }
        if (ec) {
            Item failure{std::unexpected(ec.message()), {}};
            co_await tx.send(std::move(failure));
            break;
        }
        WebSocket::Message m;
        m.kind = ws.got_text() ? WebSocket::Kind::text : WebSocket::Kind::binary;
        auto data = buffer.data();
        // Room for the bytes first; a close ends the wait without it.
        const std::size_t charge = std::clamp<std::size_t>(data.size(), 1, kQueuedBytes);
        auto room = co_await queued_bytes->acquire_before(rt::Instant::max(), charge);
        if (!room) break;
        m.payload.assign(static_cast<const char*>(data.data()), data.size());
        buffer.clear();
        buffer.shrink_to_fit();
        Item item{std::move(m), std::move(*room)};
        const bool queued = co_await tx.send(std::move(item));
        if (!queued) break;
    }
    ws.control_callback();
}

asio::awaitable<bool> WebSocket::Impl::write(WebSocket::Kind kind, std::string payload, std::optional<std::uint16_t> code,
                                             rt::Instant deadline) {
    if (broken) co_return false;
    // One write at a time; the wait for a turn counts against the deadline too.
    auto turn = co_await write_lock->acquire_until(deadline);
    if (!turn || broken) co_return false;
    // A write that outlives its deadline is ended by closing the connection under it.
    asio::steady_timer watchdog(strand);
    watchdog.expires_at(deadline);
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
        ws.text(kind == WebSocket::Kind::text);
        auto [e, n] = co_await ws.async_write(asio::buffer(payload), kTuple);
        ec = e;
    }
    watchdog.cancel();
    if (ec) {
        if (kind != WebSocket::Kind::close) close();
        co_return false;
    }
    co_return !broken || kind == WebSocket::Kind::close;
}

// ---- The WebSocket ----

WebSocket::WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebSocket::WebSocket(WebSocket&&) noexcept = default;

WebSocket& WebSocket::operator=(WebSocket&& other) noexcept {
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

WebSocket::~WebSocket() {
    if (impl_) impl_->close();
}

void WebSocket::close() {
    if (impl_) impl_->close();
}

asio::awaitable<std::expected<WebSocket::Message, std::string>> WebSocket::receive() {
    if (impl_->ended) co_return std::unexpected(*impl_->ended);
    auto item = co_await impl_->receiver.receive();
    if (!item) {
        impl_->ended = "connection closed";
        co_return std::unexpected(*impl_->ended);
    }
    if (!item->value) impl_->ended = item->value.error();
    co_return std::move(item->value);
}

asio::awaitable<bool> WebSocket::send_text(std::string payload, rt::Instant deadline) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(Kind::text, std::move(payload), std::nullopt, deadline),
                                      asio::use_awaitable);
}

asio::awaitable<bool> WebSocket::send_binary(std::string payload, rt::Instant deadline) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(Kind::binary, std::move(payload), std::nullopt, deadline),
                                      asio::use_awaitable);
}

asio::awaitable<bool> WebSocket::send_close(std::uint16_t code, std::string reason, rt::Instant deadline) {
    co_return co_await asio::co_spawn(impl_->strand, impl_->write(Kind::close, std::move(reason), code, deadline),
                                      asio::use_awaitable);
}

asio::awaitable<bool> WebSocket::flush(rt::Instant deadline) {
    auto turn = co_await impl_->write_lock->acquire_until(deadline);
    co_return turn.has_value() && !impl_->broken;
}

namespace websocket_impl {

namespace {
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
