// The small pieces of the Anthropic Messages surface: the caller's key (x-api-key before the
// Bearer header), the Anthropic-shaped error answer every Messages error goes out as, and the
// token-counting route, which relays the request to the control plane.
#pragma once
#include "failures/errors.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::route_messages {

inline constexpr std::string_view kMessagesPath = "/v1/messages";
inline constexpr std::string_view kCountTokensPath = "/v1/messages/count_tokens";
inline constexpr std::string_view kApiKeyHeader = "x-api-key";
inline constexpr std::string_view kAnthropicBetaHeader = "anthropic-beta";
inline constexpr std::string_view kCountTokensMethod = "count_tokens";
inline constexpr std::string_view kMissingKeyMessage =
    "A valid API key is required: send x-api-key or Authorization: Bearer.";

// The first x-api-key value when it is visible ASCII (or TAB) and not blank once trimmed; else
// the Bearer key; else 401 "invalid_key" naming both ways.
std::expected<std::string, errors::PublicError> messages_api_key(const http::Headers& headers);

// The error's status (500 outside 100 to 999), "application/json", "retry-after" when the error
// carries a delay, and the Anthropic error body. Nothing else, whatever the status.
http::Response messages_error_response(const errors::PublicError& error);

// The count_tokens argument: {"raw_key","body","anthropic_beta"} in that order.
std::string count_tokens_argument(std::string_view raw_key, std::string_view body,
                                  const std::optional<std::string>& anthropic_beta);

// POST /v1/messages/count_tokens: body, key, authenticate, UTF-8, then the control plane's
// count_tokens reply passed on as 200 JSON, whatever its shape. Always an HTTP response.
boost::asio::awaitable<http::Response> messages_count_tokens(server::AppState state, http::Request request);

}  // namespace qvn::route_messages
