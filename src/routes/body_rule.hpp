// What a route family reads of the request body once its caller is authenticated: text JSON that
// must be UTF-8, under the route's own limit; the route reads the JSON itself. The multipart
// routes stream their parts with http::multipart's reader; the media-type check and the error of
// an upload without a usable boundary are here for them.
#pragma once
#include "failures/errors.hpp"
#include "http/request.hpp"
#include "server/incoming.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qvn::route_steps {

// The whole body, which must be UTF-8 (400 "invalid_json" otherwise).
struct BodyRule {
    std::size_t limit = incoming::kBodyLimit;  // the route's limit (413 "request_too_large" beyond)
};

// The rule of the text routes: UTF-8 JSON text within the server's 64 MiB.
inline constexpr BodyRule kTextJsonBody{};

struct RequestBody {
    std::string bytes;  // as sent
};

// 400 "invalid_json" for a body that is not UTF-8.
errors::PublicError invalid_body_error();
// 400 "invalid_request" for an upload whose Content-Type names no usable multipart boundary.
errors::PublicError malformed_multipart_error();

// Whether the Content-Type, lower-cased, begins with "multipart/form-data".
bool is_multipart(std::string_view content_type);

// The body under the rule's limit: 413 "request_too_large" beyond it (also when the client breaks
// off), 400 "invalid_request" for invalid framing, the execution deadline's 503
// "deadline_exceeded" when it had not arrived by the request's body deadline, the
// incoming::body_memory_full 503 when no room came for it before then; a body that is not UTF-8
// is 400 "invalid_json". The request must outlive the wait.
boost::asio::awaitable<std::expected<RequestBody, errors::PublicError>> read_body(http::Request& request,
                                                                                BodyRule rule);

}  // namespace qvn::route_steps
