// The model-serving text routes of one serve: their shared state (the replay store among it),
// made once, and their place in the route table.
#pragma once
#include "http/router.hpp"
#include "routes/text_pipeline.hpp"
#include "server/app_state.hpp"

namespace qvn::text_route {

// The state of the routes on the server: a fresh replay store at its fixed bounds (its
// background give-ups counted as in-flight work), no capture, the guarded attempt ladder.
TextRouteState make_state(const server::AppState& app);

// Registers POST /v1/chat/completions, /v1/responses, /v1/messages and /v1/messages/count_tokens,
// and the WebSocket mode of the Responses route on GET /v1/responses, with the state.
void register_routes(http::Router& router, TextRouteState state);

// `make_state` then `register_routes`: the hook `server::run` calls.
void add_text_routes(http::Router& router, const server::AppState& app);

}  // namespace qvn::text_route
