/*
 * Serves one Messages request: `messages` admits it, acquires an attempt and passes the outcome to
 * `dispatch`, which answers an error, a settled attempt, a stream or a collected answer. Collected
 * answers are read to the end by `collect` and, in guarded mode, inspected before they are sent; a
 * failure on either step is settled on the attempt guard first. A stream instead moves the guard,
 * admission, permit and attempt into a spawned task, so the handler must not use them afterwards.
 */
#include "routes/route_messages.hpp"

#include "admission/output_guardrail.hpp"
#include "admission/permit.hpp"
#include "admission/settlement.hpp"
#include "routes/messages_collected.hpp"
#include "routes/messages_stream.hpp"
#include "routes/stream_delivery.hpp"
#include "rt/tracked.hpp"
#include "server/respond.hpp"
#include "waterfall/relay_collect.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;

using CollectResult = std::expected<std::vector<events::Event>, errors::Failure>;

// Reads the committed attempt to its terminal event; the guard takes the relay's first output
// as its first-token time whatever the result.
asio::awaitable<CollectResult> collect(text_route::Admitted& admitted, waterfall::CommittedAttempt& committed,
                                       rt::Duration idle_timeout) {
    settlement::AttemptGuard& guard = *admitted.guard;
    // The usage and tool names are passed from the attempt itself, and callers read them from
    // there again when they settle or build the answer.
    auto collected = co_await relay::collect_committed(*committed.relay, std::move(committed.prefix), committed.usage,
                                                       committed.tool_names, admitted.deadline, idle_timeout,
                                                       guard.started());
    // A moved-from prefix has unspecified content, so it is cleared to leave the attempt in a
    // known state.
    committed.prefix.clear();
    text_route::take_first_token(guard, committed);
    co_return collected;
}

// A failed collection is settled before it is answered; the answer does not depend on the
// settlement.
asio::awaitable<http::Response> collection_failed(settlement::AttemptGuard& guard,
                                                  waterfall::CommittedAttempt& committed, errors::Failure failure) {
    errors::Failure bounded = failure.boundary();
    // The public error is derived before `bounded` is moved into the settlement; swapping the two
    // steps would read a moved-from failure.
    auto error = relay::collection_public_error(bounded);
    const bool settled = co_await guard.settle(std::string(settlement::kOutcomeFailed), committed.tool_names,
                                               committed.usage, std::move(bounded), true);
    (void)settled;
    co_return messages_error_response(error);
}

// Only the events are moved. Usage and tool names are copied, so the attempt stays usable after
// the answer is built.
CollectedMessages collected_answer(waterfall::CommittedAttempt& committed, std::vector<events::Event> events) {
    CollectedMessages answer;
    answer.events = std::move(events);
    answer.usage = committed.usage;
    answer.tool_names = committed.tool_names;
    answer.depth = committed.depth;
    answer.repaired = committed.repaired;
    return answer;
}

// The handler's stream: the head goes out at once, its body is the channel the task fills.
asio::awaitable<http::Response> spawn_stream(text_route::TextRouteState& state, text_route::Admitted& admitted,
                                             std::unique_ptr<waterfall::CommittedAttempt> committed,
                                             rt::Duration idle_timeout) {
    admission::Admission& admission = admitted.admission;
    auto channel = http::channel_stream(respond::kBodyChannelChunks);
    admission::ServedFacts facts{committed->depth, committed->repaired, false};
    // The headers are computed while the admission is still whole; further down it is moved into
    // the task's inputs.
    auto served = admission::served_headers(admission, std::nullopt, facts);

    // From here the task owns the guard and the sending end of the channel, so settling the
    // attempt is no longer the handler's job.
    auto inputs = std::make_unique<StreamInputs>(std::move(*admitted.guard), std::move(channel.sender));
    // These four reads must come before the admission is moved, and the depth must be read before
    // `committed` is handed over.
    inputs->guarded = admission.stream_incremental(committed->depth);
    inputs->request_id = admission.request_id;
    inputs->model = admission.alias;
    inputs->ignored_parameters = admission.ignored_parameters;
    inputs->admission = std::move(admission);
    // The permit travels with the task, so it is not given back when the handler returns the head;
    // the collected paths release it themselves.
    inputs->permit = std::move(admitted.permit);
    inputs->committed = std::move(committed);
    inputs->deadline = admitted.deadline;
    inputs->idle_timeout = idle_timeout;

    auto executor = co_await asio::this_coro::executor;
    // The inputs are owned by the coroutine, so the task does not rely on the handler's frame,
    // which ends as soon as the head is returned.
    rt::spawn_tracked(executor, state.app.in_flight, stream_messages(std::move(inputs)));
    co_return text_route::stream_head(served, std::move(channel.body));
}

asio::awaitable<http::Response> dispatch(text_route::TextRouteState& state, text_route::Admitted& admitted,
                                         waterfall::LadderResult outcome) {
    admission::Admission& admission = admitted.admission;
    if (!outcome) co_return messages_error_response(outcome.error());
    if (auto* settled = std::get_if<waterfall::SettledAttempt>(&*outcome))
        co_return settled_messages_response(admission, std::move(*settled));
    auto committed = std::move(std::get<std::unique_ptr<waterfall::CommittedAttempt>>(*outcome));
    // Read from the attempt's depth now, because the stream branch gives `committed` away.
    rt::Duration idle = text_route::idle_timeout(admission, committed->depth);
    switch (text_route::delivery_mode(admission, committed->depth)) {
        case text_route::Delivery::stream:
            co_return co_await spawn_stream(state, admitted, std::move(committed), idle);
        case text_route::Delivery::collect:
            // Awaited here rather than returned as an awaitable: the attempt is passed by
            // reference and this frame owns it.
            co_return co_await completed_messages(admitted, *committed, idle);
        case text_route::Delivery::guarded:
            // Leaves the switch for the guarded call below, which keeps a return on the path out
            // of the function.
            break;
    }
    co_return co_await guarded_messages(state, admitted, *committed, idle);
}

}  // namespace

// The member is written in both cases: the joined header value if there is one, otherwise an
// explicit null rather than a missing key.
void anthropic_beta_member(boost::json::object& argument, const http::Headers& headers) {
    if (auto joined = respond::latin1_header_list(headers, kAnthropicBetaHeader)) {
        argument["anthropic_beta"] = *joined;
    } else {
        argument["anthropic_beta"] = nullptr;
    }
}

// Unlike the OpenAI-shaped surfaces, this one fills in its own hooks for the key, the error shape,
// the extra admission member and wire drift. It is not keyed, and the steps here accordingly pass
// no replay lease along.
text_route::Surface messages_surface() {
    text_route::Surface surface;
    surface.name = kMessagesSurface;
    surface.keyed = false;
    surface.chat_probabilities = false;
    surface.api_key = messages_api_key;
    surface.error_response = messages_error_response;
    surface.admit_members = anthropic_beta_member;
    surface.wire_drift = messages_wire_drift_response;
    return surface;
}

asio::awaitable<http::Response> messages_wire_drift_response(rt::Instant start, server::AppState state,
                                                             boost::json::value reply) {
    const auto* object = reply.if_object();
    // Null when the reply is not an object or has no such member. For example,
    // `{"request_id":"r1"}` leads to an abandon for r1, while `[]` or `{"request_id":""}` skips
    // it; the client gets the same internal error either way.
    const auto* id = object ? object->if_contains("request_id") : nullptr;
    if (id && id->is_string() && !id->get_string().empty()) {
        auto executor = co_await asio::this_coro::executor;
        // A fresh guard is made from the id alone, since no admitted request exists to take one
        // from, and is then abandoned with an internal failure.
        auto guard =
            admission::new_guard(executor, state.bridge, state.in_flight, std::string(id->get_string()), start);
        auto failure =
            errors::Failure::make(errors::FailureClass::internal, std::string(admission::kWireContractMessage));
        co_await guard.abandon(std::move(failure));
    }
    co_return messages_error_response(errors::PublicError::internal());
}

asio::awaitable<http::Response> completed_messages(text_route::Admitted& admitted,
                                                   waterfall::CommittedAttempt& committed, rt::Duration idle_timeout) {
    settlement::AttemptGuard& guard = *admitted.guard;
    auto collected = co_await collect(admitted, committed, idle_timeout);
    if (!collected) co_return co_await collection_failed(guard, committed, std::move(collected.error()));
    // Done only after a successful collection and before the response is built from the same
    // admission.
    text_route::disclose_dropped_search(admitted.admission, committed);
    CollectedMessages answer = collected_answer(committed, std::move(*collected));
    auto response = co_await respond_from_messages_events(admitted.admission, guard, std::move(answer));
    // Released only once the response has been built, so the permit covers the whole collection
    // and settlement work.
    admitted.permit.release();
    co_return response;
}

asio::awaitable<http::Response> guarded_messages(text_route::TextRouteState state, text_route::Admitted& admitted,
                                                 waterfall::CommittedAttempt& committed, rt::Duration idle_timeout) {
    settlement::AttemptGuard& guard = *admitted.guard;
    admission::Admission& admission = admitted.admission;
    auto collected = co_await collect(admitted, committed, idle_timeout);
    if (!collected) co_return co_await collection_failed(guard, committed, std::move(collected.error()));
    text_route::disclose_dropped_search(admission, committed);
    waterfall::output_guardrails::OutputGuardrailContext prelude_context;
    prelude_context.web_search = admission.web_search ? &*admission.web_search : nullptr;
    // Keeps the hosted tools' prelude out of the Responses shape, since this route answers in the
    // Messages one.
    prelude_context.responses_surface = false;
    auto prelude = prelude_context.events(admission.request_id, admission.tool_search_rounds);
    auto inspected = co_await admission::apply_output_guardrail(admission, state.app, std::move(*collected),
                                                                admitted.deadline, std::move(prelude));
    if (!inspected) {
        // Taken before the failure is moved into the settlement. Unlike a collection failure, it
        // is answered as it stands, without the `boundary` step.
        auto error = inspected.error().public_error();
        const bool settled = co_await guard.settle(std::string(settlement::kOutcomeFailed), committed.tool_names,
                                                   committed.usage, std::move(inspected.error()), true);
        (void)settled;
        co_return messages_error_response(error);
    }
    // Built from the inspected events, not the collected ones, which were moved into the
    // guardrail.
    CollectedMessages answer = collected_answer(committed, std::move(*inspected));
    auto response = co_await respond_from_messages_events(admission, guard, std::move(answer));
    admitted.permit.release();
    co_return response;
}

asio::awaitable<http::Response> messages(text_route::TextRouteState state, http::Request request) {
    auto admitted = co_await text_route::admit(state, request, messages_surface());
    if (!admitted) co_return std::move(admitted.error());
    text_route::Admitted& held = **admitted;
    text_route::AttemptSettings settings;
    settings.chat_surface = false;
    auto outcome = co_await text_route::acquire_attempt(state, held, std::move(settings));
    // Must be copied before the dispatch: on the stream path the admission is moved into the task,
    // and its id could no longer be read for capture.
    std::string request_id = held.admission.request_id;
    http::Response response = co_await dispatch(state, held, std::move(outcome));
    co_return state.capture->capture_response(std::move(response), request_id);
}

}  // namespace qvn::route_messages
