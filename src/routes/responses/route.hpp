// The Responses route family, POST /v1/responses and its WebSocket mode on GET: the shared
// text-route steps with the surface "responses", then the answer the winning attempt calls for:
// an incremental stream fed by its own task, a collected Responses object, or a collected answer
// (JSON or one event-stream body) the buffered output guardrail inspects first. Every answer that
// ends normally hands its continuation to the control plane's `remember` before it settles.
#pragma once
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "routes/attempt.hpp"
#include "routes/route_state.hpp"
#include "routes/text_pipeline.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <string_view>

namespace qvn::route_responses {

inline constexpr std::string_view kResponsesPath = "/v1/responses";
inline constexpr std::string_view kSurfaceName = "responses";

// The Responses surface: "surface": "responses", idempotency keys, no token-probability check.
text_route::Surface responses_surface();

// The route's attempt settings: the ladder remembers an answer without output with the argument
// of an empty retention, builds its output-inspection prelude in the Responses shape, and leaves
// the Chat "logprobs" member alone.
text_route::AttemptSettings attempt_settings(std::string_view request_id);

// Always an HTTP response; never fails otherwise.
boost::asio::awaitable<http::Response> responses(text_route::TextRouteState state, http::Request request);

// Registers POST /v1/responses with the state (the WebSocket mode registers on its own).
void register_responses(http::Router& router, text_route::TextRouteState state);

}  // namespace qvn::route_responses
