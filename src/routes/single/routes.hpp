// The single-answer route family's place in the route table.
#pragma once
#include "http/router.hpp"
#include "server/app_state.hpp"

namespace qvn::single_route {

// POST /v1/images/generations, /v1/embeddings, /v1/audio/transcriptions, /v1/audio/speech,
// /v1/orbitalis and /v1/decisions.
void register_single(http::Router& router, const server::AppState& state);

}  // namespace qvn::single_route
