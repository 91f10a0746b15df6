// What a route family reads of the request body once its caller is authenticated: text JSON
// that must be UTF-8, a multipart/form-data upload, or nothing. Each rule reads under the
// route's own limit; the route reads the JSON (or the parts) itself.
#pragma once
#include "failures/errors.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "server/incoming.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::route_steps {

enum class BodyForm : std::uint8_t {
    text_json,  // the whole body, which must be UTF-8 (400 "invalid_json" otherwise)
    multipart,  // a multipart/form-data upload: its boundary, then the whole body as sent
    none,       // nothing is read
};

struct BodyRule {
    BodyForm form = BodyForm::text_json;
    std::size_t limit = incoming::kBodyLimit;  // the route's limit (413 "request_too_large" beyond)
};

// The rule of the text routes: UTF-8 JSON text within the server's 64 MiB.
inline constexpr BodyRule kTextJsonBody{};

struct RequestBody {
    std::string bytes;     // as sent; empty under BodyForm::none
    std::string boundary;  // the multipart boundary; empty for the other forms
};

// 400 "invalid_json" for a body that is not UTF-8.
errors::PublicError invalid_body_error();
// 400 "invalid_request" for an upload whose Content-Type names no usable multipart boundary.
errors::PublicError malformed_multipart_error();

// Whether the Content-Type, lower-cased, begins with "multipart/form-data".
bool is_multipart(std::string_view content_type);
// The boundary of a multipart/form-data Content-Type: the "boundary" parameter (its name in
// any case) as a token or a quoted string, 1 to 70 characters; none for any other media type,
// without that parameter, or when it is empty, too long or unterminated.
std::optional<std::string> multipart_boundary(std::string_view content_type);

// What the rule asks of the head alone, before any byte is read: a multipart rule needs the
// Content-Type's boundary (400 "invalid_request" without it); the others ask nothing.
std::expected<std::string, errors::PublicError> check_head(const http::Headers& headers, BodyRule rule);

// The head check, then the body under the rule's limit: 413 "request_too_large" beyond it (also
// when the client breaks off), 400 "invalid_request" for invalid framing, the execution deadline's
// 503 "deadline_exceeded" when it had not arrived by the request's body deadline, the
// incoming::body_memory_full 503 when no room came for it before then; a text JSON body
// that is not UTF-8 is 400 "invalid_json". The request must outlive the wait.
boost::asio::awaitable<std::expected<RequestBody, errors::PublicError>> read_body(http::Request& request,
                                                                                BodyRule rule);

}  // namespace qvn::route_steps
