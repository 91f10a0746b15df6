/*
 * Builds the four kinds of answer, each from a default Response with just the fields of its kind
 * set, so body, stream and websocket are never filled together.
 */
#include "http/response.hpp"

namespace qvn::http {

Response Response::empty(std::uint16_t status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::with_body(std::uint16_t status, std::string_view content_type, std::string body) {
    Response r;
    r.status = status;
    r.headers.append("content-type", std::string(content_type));
    r.body = std::move(body);
    return r;
}

Response Response::streamed(std::uint16_t status, Headers headers, std::unique_ptr<BodyStream> stream) {
    Response r;
    r.status = status;
    r.headers = std::move(headers);
    r.stream = std::move(stream);
    return r;
}

Response Response::websocket_upgrade(WebSocketSession session) {
    Response r;
    // 101 is Switching Protocols, the status that accepts a WebSocket upgrade.
    r.status = 101;
    r.websocket = std::move(session);
    return r;
}

}  // namespace qvn::http
