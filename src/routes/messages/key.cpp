/*
 * Finds the caller's key, shapes errors for the Messages surface and serves token counting. The
 * counting route authenticates from the headers, reads the body, wraps key, body and beta header
 * into one JSON argument and sends it over the bridge. Each step that fails ends the route with
 * messages_error_response.
 */
#include "routes/messages/key.hpp"

#include "base/utf8.hpp"
#include "routes/admission_steps.hpp"
#include "routes/body_rule.hpp"
#include "routes/text_pipeline.hpp"
#include "encoders/encode_messages/terminal.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"
#include "json/fault.hpp"

#include <boost/json/object.hpp>

#include <atomic>
#include <utility>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;

// Empty text passes, so the caller has to test for emptiness itself; a byte such as 0xE9 or a line
// feed fails.
bool visible_ascii_or_tab(std::string_view text) {
    for (unsigned char c : text) {
        if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
    }
    return true;
}

errors::PublicError missing_key() {
    return errors::PublicError::make(401, "invalid_key", kMissingKeyMessage, "authentication_error");
}

}  // namespace

std::expected<std::string, errors::PublicError> messages_api_key(const http::Headers& headers) {
    // An unusable value does not end the lookup: a blank x-api-key beside a good Bearer header
    // falls through to the Bearer key.
    if (auto value = headers.first(kApiKeyHeader); value && visible_ascii_or_tab(*value)) {
        std::string_view key = utf8::trim_white_space(*value);
        if (!key.empty()) return std::string(key);
    }
    auto bearer = incoming::bearer_key(headers);
    if (!bearer) return std::unexpected(missing_key());
    return std::move(*bearer);
}

http::Response messages_error_response(const errors::PublicError& error) {
    http::Response response;
    // Only the HTTP status is replaced, for example 1000 becomes 500; the body is still built from
    // the unchanged error.
    response.status = http::valid_status(error.status_code) ? error.status_code : 500;
    response.headers.append("content-type", std::string(text_route::kJsonContentType));
    if (error.retry_after_seconds) response.headers.append("retry-after", std::to_string(*error.retry_after_seconds));
    response.body = encode::compact_json(encode_messages::errors::anthropic_error_body(error));
    return response;
}

std::string count_tokens_argument(std::string_view raw_key, std::string_view body,
                                  const std::optional<std::string>& anthropic_beta) {
    boost::json::object argument;
    argument["raw_key"] = raw_key;
    argument["body"] = body;
    if (anthropic_beta) {
        argument["anthropic_beta"] = *anthropic_beta;
    } else {
        // The member is written even without the header, as null, so the argument has the same
        // three members on each call.
        argument["anthropic_beta"] = nullptr;
    }
    return encode::compact_json(argument);
}

asio::awaitable<http::Response> messages_count_tokens(server::AppState state, http::Request request) {
    // Set before the first wait, so time spent authenticating counts against the body's deadline.
    request.set_body_deadline(route_steps::arrive(state).deadline);
    const http::Headers& headers = request.headers();
    // Authenticated from the headers before any of the body is read.
    auto key = co_await route_steps::authenticate(state, headers, messages_api_key);
    if (!key) co_return messages_error_response(key.error());
    auto body = co_await route_steps::read_body(request, route_steps::kTextJsonBody);
    if (!body) co_return messages_error_response(body.error());

    auto argument =
        count_tokens_argument(*key, body->bytes, incoming::latin1_header_list(headers, kAnthropicBetaHeader));
    auto reply = co_await state.bridge->call(std::string(kCountTokensMethod), std::move(argument));
    if (!reply) co_return messages_error_response(reply.error());
    // The reply is parsed before it is passed on, so unreadable text becomes an internal error;
    // the parser's message goes to write_refused_reply, not to the client.
    auto parsed = json::parse_lenient(*reply);
    if (!parsed) {
        json::write_refused_reply(kCountTokensMethod, json::unreadable(std::move(parsed.error().message)));
        co_return messages_error_response(errors::PublicError::internal());
    }
    co_return respond::json_response(200, *parsed);
}

}  // namespace qvn::route_messages
