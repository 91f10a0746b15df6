// The route table: the model-serving routes of one serve, their shared state (the replay store
// among it) made once, and one registration call per route family, in the order the router
// takes them.
#pragma once
#include "http/router.hpp"
#include "routes/route_state.hpp"
#include "guardrails/detector.hpp"
#include "routes/audio/audio_measure.hpp"
#include "server/app_state.hpp"
#include "server/run.hpp"

#include <memory>
#include <string>

namespace qvn::route_table {

// The state of the routes on the server: a fresh replay store at its fixed bounds (its
// background give-ups counted as in-flight work), no capture, the guarded attempt ladder and the
// host's detectors (none when null).
text_route::TextRouteState make_state(const server::AppState& app,
                                      std::shared_ptr<const guardrails::DetectorMap> detectors = nullptr);

// Registers every route family with the state: Chat (POST /v1/chat/completions), Messages
// (POST /v1/messages and /v1/messages/count_tokens), the single-answer routes (POST
// /v1/images/generations and /v1/embeddings), audio (POST /v1/audio/transcriptions and
// /v1/audio/speech), decisions (POST /v1/orbitalis and /v1/decisions), batches and files, and
// Responses (POST /v1/responses and its WebSocket mode on GET /v1/responses).
// Uploaded audio is measured by `audio_helpers` (none: every transcription is answered 503).
void register_routes(http::Router& router, text_route::TextRouteState state,
                     std::shared_ptr<audio_measure::Helpers> audio_helpers = nullptr);

// Makes the capture hooks of one serve from its application state (capture sits above the
// routes); without it the routes capture nothing.
using CaptureHooksFactory =
    std::function<std::shared_ptr<const capture_hooks::CaptureHooks>(const server::AppState& app)>;

// The hook `server::run` calls: `make_state` with the detectors (and the capture hooks the
// factory makes), the measuring helpers of the executable `audio_helper` (stopped with the
// server's in-flight work), then `register_routes`.
server::RouteHook routes_hook(std::shared_ptr<const guardrails::DetectorMap> detectors,
                              CaptureHooksFactory capture = {}, std::string audio_helper = {});

}  // namespace qvn::route_table
