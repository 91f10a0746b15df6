// The Chat Completions route family, POST /v1/chat/completions: the shared text-route steps,
// then the answer the winning attempt calls for: an incremental stream fed by its own task, a
// collected answer, or a collected answer the buffered output guardrail inspects first.
#pragma once
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "routes/route_state.hpp"
#include "routes/text_pipeline.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace qvn::route_chat {

inline constexpr std::string_view kChatPath = "/v1/chat/completions";

// The Chat surface: no "surface" member, idempotency keys, the token-probability check.
text_route::Surface chat_surface();

// Always an HTTP response; never fails otherwise.
boost::asio::awaitable<http::Response> chat(text_route::TextRouteState state, http::Request request);

// Registers POST /v1/chat/completions with the state.
void register_chat(http::Router& router, text_route::TextRouteState state);

}  // namespace qvn::route_chat
