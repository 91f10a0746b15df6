/*
 * Puts the single-answer routes into the router by calling each route's own register function with
 * the same router and state; nothing is kept here.
 */
#include "routes/single/routes.hpp"

#include "routes/audio/route_audio.hpp"
#include "routes/decision/decision_routes.hpp"
#include "routes/single/route_embeddings.hpp"
#include "routes/single/route_images.hpp"

namespace qvn::single_route {

void register_single(http::Router& router, const server::AppState& state) {
    route_images::register_images(router, state);
    route_embeddings::register_embeddings(router, state);
    route_audio::register_audio(router, state);
    route_decisions::register_decisions(router, state);
}

}  // namespace qvn::single_route
