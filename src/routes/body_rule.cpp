/*
 * Reads a text route's request body whole and turns each way the read can fail into the public
 * error for it. The bytes are handed on only after the read has succeeded and the UTF-8 check has
 * passed; no JSON is parsed here.
 */
#include "routes/body_rule.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <utility>

namespace qvn::route_steps {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kInvalidBodyMessage =
    "Request body must contain valid JSON. Re-encode the payload and resend.";
constexpr std::string_view kMalformedMultipartMessage = "The multipart upload is malformed.";
constexpr std::string_view kMultipartType = "multipart/form-data";

}  // namespace

errors::PublicError invalid_body_error() {
    return errors::PublicError::make(400, "invalid_json", kInvalidBodyMessage, "invalid_request_error");
}

errors::PublicError malformed_multipart_error() {
    return errors::PublicError::make(400, "invalid_request", kMalformedMultipartMessage, "invalid_request_error");
}

// Compares the prefix only, so parameters do not matter: "Multipart/Form-Data; boundary=x"
// matches. The size test rejects values shorter than the type itself.
bool is_multipart(std::string_view content_type) {
    return content_type.size() >= kMultipartType.size() &&
           ascii::iequals(content_type.substr(0, kMultipartType.size()), kMultipartType);
}

asio::awaitable<std::expected<RequestBody, errors::PublicError>> read_body(http::Request& request, BodyRule rule) {
    RequestBody body;
    auto bytes = co_await request.read_body(rule.limit);
    if (!bytes && bytes.error() == http::BodyError::invalid)
        co_return std::unexpected(incoming::invalid_body_framing());
    if (!bytes && bytes.error() == http::BodyError::timed_out)
        co_return std::unexpected(errors::Failure::execution_deadline().public_error());
    if (!bytes && bytes.error() == http::BodyError::no_room) co_return std::unexpected(incoming::body_memory_full());
    // Catches each error not named above, so a new BodyError kind would be answered as 413 until
    // it gets its own branch before this line.
    if (!bytes) co_return std::unexpected(incoming::request_too_large());
    if (!utf8::valid(*bytes)) co_return std::unexpected(invalid_body_error());
    body.bytes = std::move(*bytes);
    co_return body;
}

}  // namespace qvn::route_steps
