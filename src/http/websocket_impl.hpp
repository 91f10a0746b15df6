// The WebSocket side of an upgraded HTTP/1.1 connection: the state behind http::WebSocket and the
// handshake that starts it.
#pragma once
#include "http/connection.hpp"
#include "http/response.hpp"
#include "http/websocket.hpp"
#include "rt/channel.hpp"
#include "rt/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qvn::http {

struct WebSocket::Impl final : connection::Connection, std::enable_shared_from_this<WebSocket::Impl> {
    using Item = std::expected<WebSocket::Message, std::string>;

    explicit Impl(boost::asio::ip::tcp::socket socket);

    void graceful_stop() override {}  // a WebSocket is one long request: it ends on its own
    void abort() override { close(); }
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
    bool broken = false;
    connection::Registry::Guard guard;

private:
    Impl(boost::asio::ip::tcp::socket socket, std::pair<rt::channel::Sender<Item>, rt::channel::Receiver<Item>> channel);
};

namespace websocket_impl {

// Completes the handshake for the request and runs the session on the socket's strand. The guard
// keeps the connection counted until the WebSocket is gone. A failed handshake ends silently.
boost::asio::awaitable<void> upgrade(boost::asio::ip::tcp::socket socket,
                                     const boost::beast::http::request<boost::beast::http::buffer_body>& request,
                                     WebSocketSession session, connection::Registry::Guard guard);

}  // namespace websocket_impl
}  // namespace qvn::http
