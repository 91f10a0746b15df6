/*
 * Runs the provider attempt for an admitted request and settles how its result is delivered.
 * acquire_attempt builds a context from the admission, the app state and the route's settings,
 * awaits the state's acquire with it, stores the tool-search rounds back into the admission, and
 * passes the outcome through capture, checkpoint before observation. The other functions read
 * facts from the admission or the committed attempt and keep no state of their own. unguarded() is
 * the shared test behind log-probability capture, the reasoning flags and the delivery mode, so a
 * change to it moves all three.
 */
#include "routes/attempt.hpp"

#include "hosted/tool_search.hpp"
#include "server/app_state.hpp"

#include <utility>
#include <variant>

namespace qvn::text_route {

namespace asio = boost::asio;

waterfall::AttemptContext attempt_context(const TextRouteState& state, const Admitted& admitted,
                                          const AttemptSettings& settings) {
    const admission::Admission& admission = admitted.admission;
    const server::AppState& app = state.app;
    waterfall::AttemptContext context;
    context.throttle_redial = admission.throttle_redial;
    context.backoff = admission.backoff;
    context.physical_route_cap = admission.physical_route_cap;
    context.maximum_total_attempts = admission.maximum_total_attempts;
    context.maximum_same_deployment_attempts = admission.maximum_same_deployment_attempts;
    context.request_deadline = admitted.deadline;
    context.first_byte_timeout = app.time_to_first_byte;
    context.first_token_timeout = app.time_to_first_token;
    context.pre_first_byte_deadline = server::pre_first_byte_deadline(app, admitted.deadline);
    context.bridge = app.bridge;
    context.request_id = admission.request_id;
    context.raw_key = admitted.raw_key;
    context.route = admission.route;
    context.first_byte_seconds_per_million_input_tokens = app.time_to_first_byte_per_million_input_tokens;
    // An estimate from the body's size, without tokenizing: 4,000 bytes count as 4,000 * 0.25 =
    // 1,000 input tokens.
    context.estimated_input_tokens = static_cast<double>(admitted.body.size()) * kInputTokensPerBodyByte;
    // Points at the value inside the admission's optional, so that optional must not be reset
    // while the context is in use; null means the request has no tool search.
    context.tool_search = admission.tool_search ? &*admission.tool_search : nullptr;
    context.refusal_failover = admission.refusal_failover;
    context.remember_text = settings.remember_text;
    // Only the guardrail mode decides here. An output plan with the mode off sets no guardrail
    // context, though it still makes unguarded() false.
    if (admission.output_guardrail != admission::OutputGuardrailMode::off) {
        waterfall::output_guardrails::OutputGuardrailContext guardrail;
        guardrail.web_search = admission.web_search ? &*admission.web_search : nullptr;
        guardrail.responses_surface = settings.responses_prelude;
        context.output_guardrail = guardrail;
    }
    context.upstream_client = app.provider;
    context.repair_scope = admission.caller_scope;
    context.chat_probabilities = settings.chat_surface;
    // Capture is asked only about unguarded answers; for a guarded one the && stops before the
    // call.
    context.logprob_capture = unguarded(admission) && state.capture->wants_logprobs(admission);
    context.streamed = admission.stream;
    return context;
}

asio::awaitable<waterfall::LadderResult> acquire_attempt(const TextRouteState& state, Admitted& admitted,
                                                         AttemptSettings settings) {
    admission::Admission& admission = admitted.admission;
    waterfall::AttemptContext context = attempt_context(state, admitted, settings);
    waterfall::LadderResult outcome =
        co_await state.acquire(context, *admitted.guard, admission.guardrail_input_pending);
    if (outcome) {
        // Either kind of success carries tool-search rounds, which are moved into the admission
        // and must be read from there afterwards. A failed outcome leaves the admission's rounds
        // as they were.
        if (auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&*outcome)) {
            admission.tool_search_rounds = std::move((*committed)->rounds);
            disclose_dropped_search(admission, **committed);
        } else {
            admission.tool_search_rounds = std::move(std::get<waterfall::SettledAttempt>(*outcome).rounds);
        }
    }
    // The checkpoint takes the outcome over and returns the one that counts from here on: both the
    // observation below and the caller see its result, not the ladder's.
    outcome = co_await state.capture->checkpoint_winner(admission, admitted.deadline, *admitted.guard,
                                                        std::move(outcome));
    state.capture->observe_winner(admission, admitted.guard->observation(), outcome, settings.messages_route);
    co_return outcome;
}

void disclose_dropped_search(admission::Admission& admission, const waterfall::CommittedAttempt& committed) {
    // Calls can be held in two places, the attempt itself or its relay's withholder; the relay may
    // be null and is tested first.
    bool holds = committed.search_pending ||
                 (committed.relay && committed.relay->guard().tool_search_withholder.holds_calls());
    if (holds) tool_search::disclose_dropped(admission.ignored_parameters);
}

rt::Duration idle_timeout(const admission::Admission& admission, std::uint64_t depth) {
    const auto* rung = admission.rung_at(depth);
    return rung ? rung->idle_timeout() : kOutOfRouteIdleTimeout;
}

bool unguarded(const admission::Admission& admission) {
    return admission.output_guardrail == admission::OutputGuardrailMode::off && !admission.guardrail_output_plan;
}

ReasoningFlags reasoning_flags(const admission::Admission& admission, std::uint64_t depth) {
    const auto* rung = admission.rung_at(depth);
    if (!rung) return {};
    // Guarding affects only the second flag: a guarded admission on a rung that exposes and does
    // not hide reasoning gives {true, false}.
    return {rung->reasoning_output_exposed, unguarded(admission) && !rung->reasoning_output_hidden};
}

Delivery delivery_mode(const admission::Admission& admission, std::uint64_t depth) {
    // A guarded admission can still stream if its rung allows incremental streaming. When neither
    // condition holds, the answer is guarded even if the client asked for a stream.
    if (admission.stream_incremental(depth) || unguarded(admission))
        return admission.stream ? Delivery::stream : Delivery::collect;
    return Delivery::guarded;
}

void take_first_token(settlement::AttemptGuard& guard, const waterfall::CommittedAttempt& committed) {
    // A time already in the guard wins, and without a relay or a first output the guard stays
    // unset.
    if (guard.first_token_at() || !committed.relay) return;
    if (const auto& first = committed.relay->first_output_at()) guard.first_token_at() = *first;
}

}  // namespace qvn::text_route
