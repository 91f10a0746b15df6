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
constexpr std::string_view kBoundaryParameter = "boundary";
constexpr std::size_t kBoundaryMaxLength = 70;

// One parameter of a media type: "name=value", the value a token or a quoted string.
struct Parameter {
    std::string_view name;
    std::string value;
    bool valid = false;
};

// Reads the parameter at `at` (just past a ';') up to the next ';' outside quotes; `at` moves
// past it.
Parameter next_parameter(std::string_view text, std::size_t& at) {
    Parameter parameter;
    std::size_t equals = text.find_first_of("=;", at);
    if (equals == std::string_view::npos || text[equals] == ';') {
        at = equals == std::string_view::npos ? text.size() : equals + 1;
        return parameter;
    }
    parameter.name = ascii::trim_blanks(text.substr(at, equals - at));
    std::size_t i = equals + 1;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    if (i < text.size() && text[i] == '"') {
        bool closed = false;
        for (++i; i < text.size(); ++i) {
            if (text[i] == '\\' && i + 1 < text.size()) {
                parameter.value += text[++i];
            } else if (text[i] == '"') {
                closed = true;
                ++i;
                break;
            } else {
                parameter.value += text[i];
            }
        }
        parameter.valid = closed;
        std::size_t end = text.find(';', i);
        // Nothing but blanks may follow the closing quote.
        if (!ascii::trim_blanks(text.substr(i, end == std::string_view::npos ? end : end - i)).empty())
            parameter.valid = false;
        at = end == std::string_view::npos ? text.size() : end + 1;
        return parameter;
    }
    std::size_t end = text.find(';', i);
    if (end == std::string_view::npos) end = text.size();
    parameter.value = std::string(ascii::trim_blanks(text.substr(i, end - i)));
    parameter.valid = true;
    at = end == text.size() ? end : end + 1;
    return parameter;
}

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
    if (!is_multipart(content_type)) return std::nullopt;
    std::string_view rest = content_type.substr(kMultipartType.size());
    std::size_t at = rest.find(';');
    // Only parameters may follow the media type.
    if (!ascii::trim_blanks(rest.substr(0, at)).empty() || at == std::string_view::npos) return std::nullopt;
    ++at;
    while (at < rest.size()) {
        Parameter parameter = next_parameter(rest, at);
        if (!ascii::iequals(parameter.name, kBoundaryParameter)) continue;
        if (!parameter.valid || parameter.value.empty() || parameter.value.size() > kBoundaryMaxLength)
            return std::nullopt;
        return std::move(parameter.value);
    }
    return std::nullopt;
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
    if (!bytes) co_return std::unexpected(incoming::request_too_large());
    if (rule.form == BodyForm::text_json && !utf8::valid(*bytes)) co_return std::unexpected(invalid_body_error());
    body.bytes = std::move(*bytes);
    co_return body;
}

}  // namespace qvn::route_steps
