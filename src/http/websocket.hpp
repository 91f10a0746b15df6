// A server-side WebSocket after an HTTP/1.1 upgrade: message receive (cancel-safe), text, binary
// and close sends under deadlines, and the handshake that starts it. Pings are answered by the
// layer itself; the largest message accepted is 64 MiB.
#pragma once
#include "http/connection.hpp"
#include "http/response.hpp"
#include "rt/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace qvn::http {

inline constexpr std::size_t kWebSocketMessageLimit = 64 * 1024 * 1024;

class WebSocket {
public:
    enum class Kind : unsigned char { text, binary, ping, pong, close };
    struct Message {
        Kind kind = Kind::text;
        std::string payload;  // text, binary, ping or pong payload; close reason for close
        std::optional<std::uint16_t> close_code;
    };
    struct Impl;

    explicit WebSocket(std::shared_ptr<Impl> impl);
    WebSocket(WebSocket&&) noexcept;
    WebSocket& operator=(WebSocket&&) noexcept;
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;
    // Closes the TCP connection (without a close message of its own).
    ~WebSocket();

    // The next message in arrival order. Ping and pong are reported after the layer answered
    // them; a close message is reported once (the layer answers it) and is followed by an error.
    // An error (the text names it) means the connection is over. Cancel-safe: a cancelled receive
    // loses no message.
    boost::asio::awaitable<std::expected<Message, std::string>> receive();

    // Writes one message; true when it was written before the deadline. After a failed or
    // timed-out write the connection is closed.
    boost::asio::awaitable<bool> send_text(std::string payload, rt::Instant deadline);
    boost::asio::awaitable<bool> send_binary(std::string payload, rt::Instant deadline);
    boost::asio::awaitable<bool> send_close(std::uint16_t code, std::string reason, rt::Instant deadline);
    // Completes when no write is in progress (messages are written through, so this is the
    // "flush" of the socket); true unless the deadline passed first or the connection failed.
    boost::asio::awaitable<bool> flush(rt::Instant deadline);

    // Closes the TCP connection now.
    void close();

private:
    std::shared_ptr<Impl> impl_;
};

namespace websocket_impl {

// Completes the handshake for the request and runs the session on the socket's strand. The guard
// keeps the connection counted until the WebSocket is gone. A failed handshake ends silently.
boost::asio::awaitable<void> upgrade(boost::asio::ip::tcp::socket socket,
                                     const boost::beast::http::request<boost::beast::http::buffer_body>& request,
                                     WebSocketSession session, connection::Registry::Guard guard);

}  // namespace websocket_impl
}  // namespace qvn::http
