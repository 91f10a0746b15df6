// One HTTP response as a handler returns it: status, headers in the order given (duplicates
// allowed), and a body that is whole bytes, a pull stream, or a WebSocket session.
#pragma once
#include "http/body.hpp"
#include "http/headers.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qvn::http {

class WebSocket;
using WebSocketSession = std::function<boost::asio::awaitable<void>(WebSocket)>;

struct Response {
    // Written as 500 when outside 100..999.
    std::uint16_t status = 200;
    // Written in order. Pairs whose name or value is invalid are skipped on output, and the
    // server writes its own framing (content-length, transfer-encoding, connection).
    Headers headers;
    // The whole body, used when `stream` is empty.
    std::string body;
    // A streamed body (chunked on HTTP/1.1, or framed by its length when it reports one; DATA
    // frames under flow control on HTTP/2). The
    // server destroys it as soon as the client is gone (see `BodyStream`), and unread for HEAD
    // and bodiless statuses.
    std::unique_ptr<BodyStream> stream;
    // Set: answer an upgrade request with 101 and run the session on the WebSocket. Only valid
    // when the request's is_websocket_upgrade() is true; otherwise the server answers 500.
    WebSocketSession websocket;

    // Status, no headers, empty body.
    static Response empty(std::uint16_t status);
    static Response with_body(std::uint16_t status, std::string_view content_type, std::string body);
    static Response streamed(std::uint16_t status, Headers headers, std::unique_ptr<BodyStream> stream);
    static Response websocket_upgrade(WebSocketSession session);
};

}  // namespace qvn::http
