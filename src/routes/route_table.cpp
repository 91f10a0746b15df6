/*
 * Builds the state the text routes share and attaches each route family's handlers to the router.
 * Control starts in the closure `routes_hook` returns: given a router and the application state,
 * it makes the state, puts in the capture hooks, prepares the audio helpers and hands all of it to
 * `register_routes`. Chat, Messages, Responses and the WebSocket mode receive the whole state,
 * replay store included, while the other families receive only the application state.
 */
#include "routes/route_table.hpp"

#include "routes/audio/route_audio.hpp"
#include "routes/batch/batch_routes.hpp"
#include "routes/chat/route.hpp"
#include "routes/decision/decision_routes.hpp"
#include "routes/messages/route.hpp"
#include "routes/responses/route.hpp"
#include "routes/responses/websocket.hpp"
#include "routes/single/route_embeddings.hpp"
#include "routes/single/route_images.hpp"
#include "waterfall/ladder/guarded.hpp"

namespace qvn::route_table {
namespace {

// A plain function (not a capturing lambda) behind the handler's std::function: the coroutine
// frame keeps its own copies of the state and the request.
boost::asio::awaitable<waterfall::LadderResult> guarded_ladder(const waterfall::AttemptContext& context,
                                                               settlement::AttemptGuard& guard, bool input_pending) {
    return guardrails::input::acquire_guarded_attempt(context, guard, input_pending);
}

}  // namespace

text_route::TextRouteState make_state(const server::AppState& app,
                                      std::shared_ptr<const guardrails::DetectorMap> detectors) {
    text_route::TextRouteState state;
    state.app = app;
    // A null pointer must not overwrite the member: the state then keeps the detectors it was
    // constructed with.
    if (detectors) state.detectors = std::move(detectors);
    state.replay = replay::ReplayStore::create(replay::ReplayLimits{}, {}, app.in_flight);
    state.capture = capture_hooks::pass_through();
    state.acquire = guarded_ladder;
    return state;
}

void register_routes(http::Router& router, text_route::TextRouteState state,
                     std::shared_ptr<audio_measure::Helpers> audio_helpers) {
    route_chat::register_chat(router, state);
    route_messages::register_messages(router, state);
    route_images::register_images(router, state.app);
    route_embeddings::register_embeddings(router, state.app);
    route_audio::register_audio(router, state.app, std::move(audio_helpers));
    route_decisions::register_decisions(router, state.app);
    route_batches::register_batches(router, state.app);
    route_responses::register_responses(router, state);
    // The last use of `state`, so it can be moved here. A registration added below this line would
    // see a moved-from state; add it above.
    route_responses_ws::register_responses_ws(router, std::move(state));
}

server::RouteHook routes_hook(std::shared_ptr<const guardrails::DetectorMap> detectors, CaptureHooksFactory capture,
                              std::string audio_helper) {
    return [detectors = std::move(detectors), capture = std::move(capture),
            audio_helper = std::move(audio_helper)](http::Router& router, const server::AppState& app) {
        // The closure is not mutable, so `detectors` is copied here and the captured pointer stays
        // valid if the hook is called again.
        text_route::TextRouteState state = make_state(app, detectors);
        // An empty factory leaves the pass-through hooks from `make_state` in place.
        if (capture) state.capture = capture(app);
        std::shared_ptr<audio_measure::Helpers> helpers;
        if (!audio_helper.empty()) {
            helpers = std::make_shared<audio_measure::Helpers>(audio_helper);
            // The stop ends measurements still under way and lets the spares go, while the
            // blocking pool that waits for them still runs.
            if (app.in_flight) {
                // The stop callback holds only a weak pointer, so it does not keep the helpers
                // alive by itself. If their last owner is already gone, `lock` gives null and the
                // stop has nothing to do.
                std::weak_ptr<audio_measure::Helpers> weak = helpers;
                app.in_flight->on_stop([weak] {
                    if (auto alive = weak.lock()) alive->stop();
                });
            }
        }
        register_routes(router, std::move(state), std::move(helpers));
    };
}

}  // namespace qvn::route_table
