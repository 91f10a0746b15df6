#include "routes/route_responses.hpp"

#include "admission/output_guardrail.hpp"
#include "admission/settlement.hpp"
#include "replay/retention.hpp"
#include "routes/responses_collected.hpp"
#include "routes/responses_stream.hpp"
#include "routes/stream_delivery.hpp"
#include "rt/tracked.hpp"
#include "server/respond.hpp"
#include "waterfall/relay_collect.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>
#include <variant>

namespace qvn::route_responses {
namespace {

namespace asio = boost::asio;

using CollectResult = std::expected<std::vector<events::Event>, errors::Failure>;

// Reads the committed attempt to its terminal event; the guard takes the relay's first output
// as its first-token time whatever the result.
asio::awaitable<CollectResult> collect(text_route::Admitted& admitted, waterfall::CommittedAttempt& committed,
                                       rt::Duration idle_timeout) {
    settlement::AttemptGuard& guard = *admitted.guard;
    auto collected = co_await relay::collect_committed(*committed.relay, std::move(committed.prefix), committed.usage,
                                                       committed.tool_names, admitted.deadline, idle_timeout,
                                                       guard.started());
    committed.prefix.clear();
    text_route::take_first_token(guard, committed);
    co_return collected;
}

// A collection that failed: settled "failed" with the attempt's usage and the bounded failure,
// the key given up, then its error answered (the response limit has its own).
asio::awaitable<http::Response> collection_failed(text_route::Admitted& admitted,
                                                  waterfall::CommittedAttempt& committed, errors::Failure failure) {
    errors::Failure bounded = failure.boundary();
    auto error = relay::collection_public_error(bounded);
    const bool settled = co_await admitted.guard->settle(std::string(settlement::kOutcomeFailed),
                                                         committed.tool_names, committed.usage, std::move(bounded),
                                                         true);
    (void)settled;  // the client gets the failure either way
    co_await replay::abandon_held(admitted.lease);
    co_return respond::error_response(error);
}

CollectedAnswer collected_answer(const text_route::Admitted& admitted, waterfall::CommittedAttempt& committed,
                                 std::vector<events::Event> events, std::int64_t created, bool sse_body) {
    CollectedAnswer answer;
    answer.events = std::move(events);
    answer.usage = committed.usage;
    answer.tool_names = committed.tool_names;
    answer.client_request_id = admitted.client_request_id;
    answer.depth = committed.depth;
    answer.repaired = committed.repaired;
    answer.created = created;
    answer.sse_body = sse_body;
    return answer;
}

// The handler's stream: the head goes out at once, its body is the channel the task fills.
asio::awaitable<http::Response> spawn_stream(text_route::TextRouteState& state, text_route::Admitted& admitted,
                                             std::unique_ptr<waterfall::CommittedAttempt> committed,
                                             rt::Duration idle_timeout, std::int64_t created) {
    admission::Admission& admission = admitted.admission;
    auto channel = http::channel_stream(respond::kBodyChannelChunks);
    admission::ServedFacts facts{committed->depth, committed->repaired, false};
    auto served = admission::served_headers(admission, admitted.client_request_id, facts);

    auto inputs = std::make_unique<StreamInputs>(std::move(*admitted.guard), std::move(channel.sender));
    inputs->served_sorted = text_route::sorted_headers(served);
    inputs->guarded = admission.stream_incremental(committed->depth);
    inputs->request_id = admission.request_id;
    inputs->model = admission.alias;
    inputs->envelope = admission.responses_envelope_at(committed->depth);
    inputs->admission = std::move(admission);
    inputs->app = state.app;
    inputs->permit = std::move(admitted.permit);
    if (admitted.lease) {
        inputs->lease.emplace(std::move(*admitted.lease));
        admitted.lease.reset();
    }
    inputs->committed = std::move(committed);
    inputs->deadline = admitted.deadline;
    inputs->idle_timeout = idle_timeout;
    inputs->created = created;

    auto executor = co_await asio::this_coro::executor;
    rt::spawn_tracked(executor, state.app.in_flight, stream_responses(std::move(inputs)));
    co_return text_route::stream_head(served, std::move(channel.body));
}

asio::awaitable<http::Response> dispatch(text_route::TextRouteState& state, text_route::Admitted& admitted,
                                         waterfall::LadderResult outcome, std::int64_t created) {
    admission::Admission& admission = admitted.admission;
    if (!outcome) {
        co_await replay::abandon_held(admitted.lease);
        co_return respond::error_response(outcome.error());
    }
    if (auto* settled = std::get_if<waterfall::SettledAttempt>(&*outcome)) {
        co_return co_await settled_responses_response(admission, admitted.lease, std::move(*settled),
                                                      admitted.client_request_id, created);
    }
    auto committed = std::move(std::get<std::unique_ptr<waterfall::CommittedAttempt>>(*outcome));
    rt::Duration idle = text_route::idle_timeout(admission, committed->depth);
    switch (text_route::delivery_mode(admission, committed->depth)) {
        case text_route::Delivery::stream:
            co_return co_await spawn_stream(state, admitted, std::move(committed), idle, created);
        case text_route::Delivery::collect:
            co_return co_await completed_responses(state, admitted, *committed, idle, created);
        case text_route::Delivery::guarded:
            break;
    }
    co_return co_await guarded_responses(state, admitted, *committed, idle, created);
}

}  // namespace

text_route::Surface responses_surface() { return text_route::openai_surface(kSurfaceName, false); }

text_route::AttemptSettings attempt_settings(std::string_view request_id) {
    text_route::AttemptSettings settings;
    settings.chat_surface = false;
    settings.responses_prelude = true;
    settings.remember_text =
        responses_retention::remember_argument(request_id, responses_retention::ResponsesRetention{}, std::nullopt);
    return settings;
}

asio::awaitable<http::Response> completed_responses(text_route::TextRouteState state, text_route::Admitted& admitted,
                                                    waterfall::CommittedAttempt& committed, rt::Duration idle_timeout,
                                                    std::int64_t created) {
    auto collected = co_await collect(admitted, committed, idle_timeout);
    if (!collected) co_return co_await collection_failed(admitted, committed, std::move(collected.error()));
    text_route::disclose_dropped_search(admitted.admission, committed);
    auto answer = collected_answer(admitted, committed, std::move(*collected), created, false);
    auto response = co_await respond_from_responses_events(admitted.admission, *admitted.guard, admitted.lease,
                                                           state.app, std::move(answer));
    admitted.permit.release();
    co_return response;
}

asio::awaitable<http::Response> guarded_responses(text_route::TextRouteState state, text_route::Admitted& admitted,
                                                  waterfall::CommittedAttempt& committed, rt::Duration idle_timeout,
                                                  std::int64_t created) {
    admission::Admission& admission = admitted.admission;
    auto collected = co_await collect(admitted, committed, idle_timeout);
    if (!collected) co_return co_await collection_failed(admitted, committed, std::move(collected.error()));
    text_route::disclose_dropped_search(admission, committed);
    waterfall::output_guardrails::OutputGuardrailContext prelude_context;
    prelude_context.web_search = admission.web_search ? &*admission.web_search : nullptr;
    prelude_context.responses_surface = true;
    auto prelude = prelude_context.events(admission.request_id, admission.tool_search_rounds);
    auto inspected = co_await admission::apply_output_guardrail(admission, state.app, std::move(*collected),
                                                                admitted.deadline, std::move(prelude));
    if (!inspected) {
        // The guardrail's own failure is answered as it stands (no boundary step).
        auto error = inspected.error().public_error();
        const bool settled =
            co_await admitted.guard->settle(std::string(settlement::kOutcomeFailed), committed.tool_names,
                                            committed.usage, std::move(inspected.error()), true);
        (void)settled;
        co_await replay::abandon_held(admitted.lease);
        co_return respond::error_response(error);
    }
    auto answer = collected_answer(admitted, committed, std::move(*inspected), created, admission.stream);
    auto response = co_await respond_from_responses_events(admission, *admitted.guard, admitted.lease, state.app,
                                                           std::move(answer));
    admitted.permit.release();
    co_return response;
}

asio::awaitable<http::Response> responses(text_route::TextRouteState state, http::Request request) {
    auto admitted = co_await text_route::admit(state, request, responses_surface());
    if (!admitted) co_return std::move(admitted.error());
    text_route::Admitted& held = **admitted;
    auto outcome = co_await text_route::acquire_attempt(state, held, attempt_settings(held.admission.request_id));
    std::int64_t created = text_route::unix_now();
    std::string request_id = held.admission.request_id;
    http::Response response = co_await dispatch(state, held, std::move(outcome), created);
    co_return state.capture->capture_response(std::move(response), request_id);
}

}  // namespace qvn::route_responses
