// The contract of a text route family: what it gives (`AnswerSteps`) and what the shared steps
// do with it, once for every family: the admission with the family's surface, the guarded
// attempt, then the ladder's outcome answered: its error, a settled attempt, a stream handed to
// the family's task, or a collected answer (inspected first by the buffered output guardrail
// where the admission asks for it); capture wraps whatever is answered.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "replay/replay.hpp"
#include "routes/attempt.hpp"
#include "routes/route_state.hpp"
#include "routes/text_pipeline.hpp"
#include "rt/time.hpp"
#include "rt/wall_clock.hpp"
#include "waterfall/ladder/outcome.hpp"
#include "waterfall/relay/collect.hpp"

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::text_route {

// What a route family gives the shared steps. Made for one admitted request after its attempt
// was acquired (`Route(state, admitted)`), it answers each outcome of the ladder:
//   surface()                   its admission surface (key, error shape, body rule, idempotency);
//   attempt_settings(admission) its settings of the attempt context (and of the buffered
//                               guardrail's prelude);
//   error(public error)         an error answered in its wire shape;
//   settled(attempt)            an attempt the ladder already settled;
//   stream(committed, idle)     the head of a stream whose task it spawns;
//   answer(committed, events, guarded)  the collected events answered (settled first).
template <class Route>
concept AnswerSteps = requires(Route& route, TextRouteState& state, Admitted& admitted,
                               const errors::PublicError& error, waterfall::SettledAttempt settled,
                               std::unique_ptr<waterfall::CommittedAttempt> committed, rt::Duration idle,
                               waterfall::CommittedAttempt& attempt, std::vector<events::Event> events, bool guarded) {
    { Route::surface() } -> std::same_as<Surface>;
    { Route::attempt_settings(admitted.admission) } -> std::same_as<AttemptSettings>;
    { Route(state, admitted) };
    { route.error(error) } -> std::same_as<http::Response>;
    { route.settled(std::move(settled)) } -> std::same_as<boost::asio::awaitable<http::Response>>;
    { route.stream(std::move(committed), idle) } -> std::same_as<boost::asio::awaitable<http::Response>>;
    { route.answer(attempt, std::move(events), guarded) } -> std::same_as<boost::asio::awaitable<http::Response>>;
};

using CollectResult = std::expected<std::vector<events::Event>, errors::Failure>;

// Reads the committed attempt to its terminal event; the guard takes the relay's first output
// as its first-token time whatever the result.
boost::asio::awaitable<CollectResult> collect(Admitted& admitted, waterfall::CommittedAttempt& committed,
                                              rt::Duration idle_timeout);

// A collected answer that failed: settled "failed" (final) with the attempt's tool names and
// usage, then the request's replay lease, if it holds one, given up.
boost::asio::awaitable<void> settle_failed(Admitted& admitted, const waterfall::CommittedAttempt& committed,
                                           errors::Failure failure);

// The buffered output guardrail over the collected events, after the hosted tools' prelude.
boost::asio::awaitable<CollectResult> inspect_collected(TextRouteState& state, Admitted& admitted,
                                                        std::vector<events::Event> events, bool responses_surface);

// A collected answer's common members from the committed attempt.
template <class Answer>
Answer collected_answer(const waterfall::CommittedAttempt& committed, std::vector<events::Event> events) {
    Answer answer;
    answer.events = std::move(events);
    answer.usage = committed.usage;
    answer.tool_names = committed.tool_names;
    answer.depth = committed.depth;
    answer.repaired = committed.repaired;
    return answer;
}

// Collection (and the buffered guardrail when `guarded`, its prelude in the Responses shape when
// `responses_prelude`), then the route's answer from the events; a failure on the way is
// settled before its error is answered.
template <AnswerSteps Route>
boost::asio::awaitable<http::Response> collected(TextRouteState& state, Admitted& admitted,
                                                 std::unique_ptr<waterfall::CommittedAttempt> owned,
                                                 rt::Duration idle_timeout, bool guarded, bool responses_prelude,
                                                 Route& route) {
    waterfall::CommittedAttempt& committed = *owned;
    auto events = co_await collect(admitted, committed, idle_timeout);
    if (!events) {
        errors::Failure bounded = events.error().boundary();
        auto error = relay::collection_public_error(bounded);
        co_await settle_failed(admitted, committed, std::move(bounded));
        co_return route.error(error);
    }
    disclose_dropped_search(admitted.admission, committed);
    if (guarded) {
        events = co_await inspect_collected(state, admitted, std::move(*events), responses_prelude);
        if (!events) {
            // The guardrail's own failure is answered as it stands (no boundary step).
            auto error = events.error().public_error();
            co_await settle_failed(admitted, committed, std::move(events.error()));
            co_return route.error(error);
        }
    }
    auto response = co_await route.answer(committed, std::move(*events), guarded);
    admitted.permit.release();
    co_return response;
}

// The key given up, then the ladder's error answered.
template <AnswerSteps Route>
boost::asio::awaitable<http::Response> refused(Admitted& admitted, Route& route, errors::PublicError error) {
    co_await replay::abandon_held(admitted.lease);
    co_return route.error(error);
}

// The ladder's outcome answered by the route. Not a coroutine: the step it picks is awaited
// where its answer is, without a frame of its own in between.
template <AnswerSteps Route>
boost::asio::awaitable<http::Response> dispatch(TextRouteState& state, Admitted& admitted,
                                                waterfall::LadderResult outcome, const AttemptSettings& settings,
                                                Route& route) {
    if (!outcome) return refused(admitted, route, std::move(outcome.error()));
    if (auto* settled = std::get_if<waterfall::SettledAttempt>(&*outcome)) return route.settled(std::move(*settled));
    auto committed = std::move(std::get<std::unique_ptr<waterfall::CommittedAttempt>>(*outcome));
    rt::Duration idle = idle_timeout(admitted.admission, committed->depth);
    const Delivery mode = delivery_mode(admitted.admission, committed->depth);
    if (mode == Delivery::stream) return route.stream(std::move(committed), idle);
    return collected(state, admitted, std::move(committed), idle, mode == Delivery::guarded,
                     settings.responses_prelude, route);
}

// A request of the route from start to end: admitted, its attempt acquired, the outcome
// answered; capture wraps the answer (not the refusals before the admission).
template <AnswerSteps Route>
boost::asio::awaitable<http::Response> serve(TextRouteState state, http::Request request) {
    auto admitted = co_await admit(state, request, Route::surface());
    if (!admitted) co_return std::move(admitted.error());
    Admitted& held = **admitted;
    const AttemptSettings settings = Route::attempt_settings(held.admission);
    auto outcome = co_await acquire_attempt(state, held, settings);
    Route route(state, held);
    std::string request_id = held.admission.request_id;
    http::Response response = co_await dispatch(state, held, std::move(outcome), settings, route);
    co_return state.capture->capture_response(std::move(response), request_id, held.deadline);
}

// What the OpenAI-shaped routes (Chat, Responses) hold while they answer: errors in the OpenAI
// shape, and the creation time their answers carry (taken once the attempt is acquired).
struct OpenAiRoute {
    TextRouteState& state;
    Admitted& admitted;
    std::int64_t created = wall_clock::unix_seconds();

    OpenAiRoute(TextRouteState& s, Admitted& a) : state(s), admitted(a) {}
    static http::Response error(const errors::PublicError& error);
};

}  // namespace qvn::text_route
