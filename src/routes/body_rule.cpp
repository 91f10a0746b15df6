#include "routes/body_rule.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http/multipart.hpp"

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

bool is_multipart(std::string_view content_type) {
    return content_type.size() >= kMultipartType.size() &&
           ascii::iequals(content_type.substr(0, kMultipartType.size()), kMultipartType);
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
    // One reading of the boundary for the whole-body rule and the streaming reader.
    return http::multipart::boundary_of(content_type);
}

std::expected<std::string, errors::PublicError> check_head(const http::Headers& headers, BodyRule rule) {
    if (rule.form != BodyForm::multipart) return std::string();
    auto content_type = headers.first("content-type");
    auto boundary = content_type ? multipart_boundary(*content_type) : std::nullopt;
    if (!boundary) return std::unexpected(malformed_multipart_error());
    return std::move(*boundary);
}

asio::awaitable<std::expected<RequestBody, errors::PublicError>> read_body(http::Request& request, BodyRule rule) {
    RequestBody body;
    auto boundary = check_head(request.headers(), rule);
    if (!boundary) co_return std::unexpected(std::move(boundary.error()));
    body.boundary = std::move(*boundary);
    if (rule.form == BodyForm::none) co_return body;
    auto bytes = co_await request.read_body(rule.limit);
    if (!bytes && bytes.error() == http::BodyError::invalid)
        co_return std::unexpected(incoming::invalid_body_framing());
    if (!bytes && bytes.error() == http::BodyError::timed_out)
        co_return std::unexpected(errors::Failure::execution_deadline().public_error());
    if (!bytes && bytes.error() == http::BodyError::no_room) co_return std::unexpected(incoming::body_memory_full());
    if (!bytes) co_return std::unexpected(incoming::request_too_large());
    if (rule.form == BodyForm::text_json && !utf8::valid(*bytes)) co_return std::unexpected(invalid_body_error());
    body.bytes = std::move(*bytes);
    co_return body;
}

}  // namespace qvn::route_steps
