// The single-answer route family's place in the route table.
#pragma once
#include "http/router.hpp"
#include "server/app_state.hpp"

namespace qvn::single_route {

// POST /v1/images/generations, POST /v1/embeddings, POST /v1/orbitalis and POST /v1/decisions.
void register_single(http::Router& router, const server::AppState& state);

}  // namespace qvn::single_route
