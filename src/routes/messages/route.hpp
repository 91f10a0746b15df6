// The Anthropic Messages route family, POST /v1/messages and its token counting: the shared
// text-route steps with the Messages key, no idempotency and every error of its own in the
// Anthropic shape; then the answer the winning attempt calls for: an incremental stream fed by
// its own task, a collected answer, or a collected answer the buffered output guardrail
// inspects first.
#pragma once
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "routes/messages/key.hpp"
#include "routes/route_state.hpp"
#include "routes/text_pipeline.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <string_view>

namespace qvn::route_messages {

inline constexpr std::string_view kMessagesSurface = "messages";

// The Messages surface: "surface" "messages", unkeyed, the Messages key, the Anthropic error
// shape, the joined anthropic-beta values and the Anthropic wire-drift answer.
text_route::Surface messages_surface();

// "anthropic_beta": every anthropic-beta value joined with ",", or null.
void anthropic_beta_member(encode::ObjectText& argument, const http::Headers& headers);

// 500 "internal_error" in the Anthropic shape for an admit reply that is JSON but not an
// admission, after abandoning the request the reply names (an object with a non-empty
// "request_id" text).
boost::asio::awaitable<http::Response> messages_wire_drift_response(rt::Instant start, server::AppState state,
                                                                    boost::json::value reply);

// Always an HTTP response; never fails otherwise.
boost::asio::awaitable<http::Response> messages(text_route::TextRouteState state, http::Request request);

// Registers POST /v1/messages and /v1/messages/count_tokens with the state.
void register_messages(http::Router& router, text_route::TextRouteState state);

}  // namespace qvn::route_messages
