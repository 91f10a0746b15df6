// The Chat Completions route, POST /v1/chat/completions: the shared text-route sequence, then the
// answer the winning attempt calls for: an incremental stream fed by its own task, a collected
// answer, or a collected answer the buffered output guardrail inspects first.
#pragma once
#include "http/request.hpp"
#include "http/response.hpp"
#include "routes/text_pipeline.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace qvn::route_chat {

inline constexpr std::string_view kChatPath = "/v1/chat/completions";

// The Chat surface: no "surface" member, idempotency keys, the token-probability check.
text_route::Surface chat_surface();

// Always an HTTP response; never fails otherwise.
boost::asio::awaitable<http::Response> chat(text_route::TextRouteState state, http::Request request);

}  // namespace qvn::route_chat
