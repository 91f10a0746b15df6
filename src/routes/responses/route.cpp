/*
 * Connects the Responses route to the shared text-route pipeline. A registered request goes
 * through `responses` into `serve`, which works with ResponsesRoute: its static functions give the
 * surface and settings, and its three coroutines answer an attempt that is already settled, one to
 * be streamed, and one collected in full. They share the admission, lease and guard held in
 * `admitted`.
 */
#include "routes/responses/route.hpp"

#include "replay/retention.hpp"
#include "routes/responses/collected.hpp"
#include "routes/responses/stream.hpp"
#include "routes/route_contract.hpp"
#include "routes/stream_task.hpp"

#include <utility>

namespace qvn::route_responses {
namespace {

namespace asio = boost::asio;

// How the Responses route answers each of the ladder's outcomes.
struct ResponsesRoute : text_route::OpenAiRoute {
    using OpenAiRoute::OpenAiRoute;

    static text_route::Surface surface() { return responses_surface(); }

    static text_route::AttemptSettings attempt_settings(const admission::Admission& admission) {
        // The qualification is needed: inside the struct the plain name finds this member, which
        // hides the free function.
        return route_responses::attempt_settings(admission.request_id);
    }

    asio::awaitable<http::Response> settled(waterfall::SettledAttempt settled) {
        co_return co_await settled_responses_response(admitted.admission, admitted.lease, std::move(settled),
                                                      admitted.client_request_id, created);
    }

    asio::awaitable<http::Response> stream(std::unique_ptr<waterfall::CommittedAttempt> committed,
                                           rt::Duration idle_timeout) {
        // The rest of the answer is produced by stream_responses in a task of its own, with
        // StreamInputs carrying what it needs.
        co_return co_await text_route::spawn_stream<StreamInputs>(state, admitted, std::move(committed), idle_timeout,
                                                                  created, true, stream_responses);
    }

    // A guarded answer to a streamed request is one event-stream body.
    asio::awaitable<http::Response> answer(waterfall::CommittedAttempt& committed, std::vector<events::Event> events,
                                           bool guarded) {
        auto answer = text_route::collected_answer<CollectedAnswer>(committed, std::move(events));
        answer.client_request_id = admitted.client_request_id;
        answer.created = created;
        // Guarded and streamed gives one event-stream body; guarded but not streamed, or not
        // guarded at all, gives JSON.
        answer.sse_body = guarded && admitted.admission.stream;
        // The guard is dereferenced, so it must still be held when this runs.
        co_return co_await respond_from_responses_events(admitted.admission, *admitted.guard, admitted.lease,
                                                         std::move(answer));
    }
};

}  // namespace

text_route::Surface responses_surface() { return text_route::openai_surface(kSurfaceName, false); }

text_route::AttemptSettings attempt_settings(std::string_view request_id) {
    text_route::AttemptSettings settings;
    settings.chat_surface = false;
    settings.responses_prelude = true;
    // The argument is prepared before any event exists, hence the empty retention and no carrier.
    settings.remember_text =
        responses_retention::remember_argument(request_id, responses_retention::ResponsesRetention{}, std::nullopt);
    return settings;
}

asio::awaitable<http::Response> responses(text_route::TextRouteState state, http::Request request) {
    return text_route::serve<ResponsesRoute>(std::move(state), std::move(request));
}

void register_responses(http::Router& router, text_route::TextRouteState state) {
    // The handler keeps its own copy of the state and copies it again for each request, so a
    // request can move its copy away without affecting the next.
    router.post(kResponsesPath, [state](http::Request request) { return responses(state, std::move(request)); });
}

}  // namespace qvn::route_responses
