/*
 * Serves one Responses request through the shared text-route steps: admission, attempt, dispatch,
 * capture. `ResponsesRoute` supplies the answers for a settled, streamed or collected attempt, all
 * carrying the same creation time. Its attempt settings need the admitted request's id, so they
 * can only be made after admission succeeds.
 */
#include "routes/route_responses.hpp"

#include "replay/retention.hpp"
#include "routes/responses_collected.hpp"
#include "routes/responses_stream.hpp"
#include "routes/stream_task.hpp"
#include "routes/text_dispatch.hpp"
#include "server/respond.hpp"

#include <utility>
#include <variant>

namespace qvn::route_responses {
namespace {

namespace asio = boost::asio;

// How the Responses route answers each of the ladder's outcomes.
struct ResponsesRoute : text_route::OpenAiRoute {
    static bool responses_surface() { return true; }

    asio::awaitable<http::Response> settled(waterfall::SettledAttempt settled) {
        co_return co_await settled_responses_response(admitted.admission, admitted.lease, std::move(settled),
                                                      admitted.client_request_id, created);
    }

    asio::awaitable<http::Response> stream(std::unique_ptr<waterfall::CommittedAttempt> committed,
                                           rt::Duration idle_timeout) {
        co_return co_await text_route::spawn_stream<StreamInputs>(
            state, admitted, std::move(committed), idle_timeout, created, true,
            [](StreamInputs& inputs, const admission::Admission& admission,
               const waterfall::CommittedAttempt& committed) {
                // The envelope depends on the depth at which the attempt committed. The attempt
                // comes in as the lambda's own parameter because the outer pointer is given away
                // in the same call.
                inputs.envelope = admission.responses_envelope_at(committed.depth);
            },
            stream_responses);
    }

    // A guarded answer to a streamed request is one event-stream body.
    asio::awaitable<http::Response> answer(text_route::Admitted& held, waterfall::CommittedAttempt& committed,
                                           std::vector<events::Event> events, bool guarded) {
        auto answer = text_route::collected_answer<CollectedAnswer>(committed, std::move(events));
        answer.client_request_id = held.client_request_id;
        answer.created = created;
        // Both conditions are needed: guarded with `stream` set gives an event-stream body, while
        // guarded without it, or not guarded at all, does not.
        answer.sse_body = guarded && held.admission.stream;
        co_return co_await respond_from_responses_events(held.admission, *held.guard, held.lease, state.app,
                                                         std::move(answer));
    }
};

}  // namespace

text_route::Surface responses_surface() { return text_route::openai_surface(kSurfaceName, false); }

text_route::AttemptSettings attempt_settings(std::string_view request_id) {
    text_route::AttemptSettings settings;
    settings.chat_surface = false;
    settings.responses_prelude = true;
    // The argument is made from the request id with default retention and no further value, so it
    // does not vary with the request's other members.
    settings.remember_text =
        responses_retention::remember_argument(request_id, responses_retention::ResponsesRetention{}, std::nullopt);
    return settings;
}

asio::awaitable<http::Response> responses(text_route::TextRouteState state, http::Request request) {
    auto admitted = co_await text_route::admit(state, request, responses_surface());
    // Nothing has been acquired yet at this point, so the refusal is returned as it is, without
    // capture.
    if (!admitted) co_return std::move(admitted.error());
    text_route::Admitted& held = **admitted;
    auto outcome = co_await text_route::acquire_attempt(state, held, attempt_settings(held.admission.request_id));
    // The time is read after the ladder has finished, then shared by whichever answer the dispatch
    // picks.
    ResponsesRoute route{{state, held, text_route::unix_now()}};
    // Kept as a separate copy, since the dispatch may hand the admitted request's parts to a
    // stream task before capture needs the id.
    std::string request_id = held.admission.request_id;
    http::Response response = co_await text_route::dispatch(state, held, std::move(outcome), route);
    co_return state.capture->capture_response(std::move(response), request_id);
}

}  // namespace qvn::route_responses
