// What the text routes do with the ladder's outcome, once for all three: its error, a settled
// attempt, a stream handed to the route's task, or a collected answer (inspected first by the
// buffered output guardrail where the admission asks for it).
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "http/response.hpp"
#include "replay/replay.hpp"
#include "routes/text_pipeline.hpp"
#include "rt/time.hpp"
#include "waterfall/ladder/outcome.hpp"
#include "waterfall/relay/collect.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::text_route {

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

// Collection (and the buffered guardrail when `guarded`), then the route's answer from the
// events; a failure on the way is settled before its error is answered.
template <class Route>
boost::asio::awaitable<http::Response> collected(TextRouteState& state, Admitted& admitted,
                                                 waterfall::CommittedAttempt& committed, rt::Duration idle_timeout,
                                                 bool guarded, Route& route) {
    auto events = co_await collect(admitted, committed, idle_timeout);
    if (!events) {
        errors::Failure bounded = events.error().boundary();
        auto error = relay::collection_public_error(bounded);
        co_await settle_failed(admitted, committed, std::move(bounded));
        co_return route.error(error);
    }
    disclose_dropped_search(admitted.admission, committed);
    if (guarded) {
        events = co_await inspect_collected(state, admitted, std::move(*events), route.responses_surface());
        if (!events) {
            // The guardrail's own failure is answered as it stands (no boundary step).
            auto error = events.error().public_error();
            co_await settle_failed(admitted, committed, std::move(events.error()));
            co_return route.error(error);
        }
    }
    auto response = co_await route.answer(admitted, committed, std::move(*events), guarded);
    admitted.permit.release();
    co_return response;
}

// What the OpenAI-shaped routes (Chat, Responses) hold while they answer: errors in the OpenAI
// shape, and the creation time their answers carry.
struct OpenAiRoute {
    TextRouteState& state;
    Admitted& admitted;
    std::int64_t created;

    static http::Response error(const errors::PublicError& error);
};

// The ladder's outcome answered. `Route` gives: error(PublicError) → Response; settled(
// SettledAttempt) and stream(unique_ptr<CommittedAttempt>, idle timeout) → awaitable Response;
// answer(Admitted&, CommittedAttempt&, events, guarded) → awaitable Response; responses_surface().
template <class Route>
boost::asio::awaitable<http::Response> dispatch(TextRouteState& state, Admitted& admitted,
                                                waterfall::LadderResult outcome, Route& route) {
    admission::Admission& admission = admitted.admission;
    if (!outcome) {
        co_await replay::abandon_held(admitted.lease);
        co_return route.error(outcome.error());
    }
    if (auto* settled = std::get_if<waterfall::SettledAttempt>(&*outcome)) {
        co_return co_await route.settled(std::move(*settled));
    }
    auto committed = std::move(std::get<std::unique_ptr<waterfall::CommittedAttempt>>(*outcome));
    rt::Duration idle = idle_timeout(admission, committed->depth);
    const Delivery mode = delivery_mode(admission, committed->depth);
    if (mode == Delivery::stream) co_return co_await route.stream(std::move(committed), idle);
    co_return co_await collected(state, admitted, *committed, idle, mode == Delivery::guarded, route);
}

}  // namespace qvn::text_route
