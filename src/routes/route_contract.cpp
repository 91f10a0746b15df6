/*
 * Holds the non-template steps behind a collected answer: reading the attempt to its end, settling
 * a failure, and running the buffered guardrail. `collected` calls them in that order of need, and
 * both `collect` and `inspect_collected` report failure as a value, leaving the settlement to
 * `settle_failed`.
 */
#include "routes/route_contract.hpp"

#include "admission/output_guardrail.hpp"
#include "admission/settlement.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <string>

namespace qvn::text_route {

namespace asio = boost::asio;

asio::awaitable<CollectResult> collect(Admitted& admitted, waterfall::CommittedAttempt& committed,
                                       rt::Duration idle_timeout) {
    settlement::AttemptGuard& guard = *admitted.guard;
    auto collected = co_await relay::collect_committed(*committed.relay, std::move(committed.prefix), committed.usage,
                                                       committed.tool_names, admitted.deadline, idle_timeout,
                                                       guard.started());
    // The prefix was moved into the collector, which leaves its content unspecified; clearing
    // makes it definitely empty for later readers of the attempt.
    committed.prefix.clear();
    // Runs before the result is looked at, so a failed collection still records its first token.
    take_first_token(guard, committed);
    co_return collected;
}

asio::awaitable<void> settle_failed(Admitted& admitted, const waterfall::CommittedAttempt& committed,
                                    errors::Failure failure) {
    co_await settlement::settle_guarded_failure(*admitted.guard, committed.tool_names, committed.usage, admitted.lease,
                                                std::move(failure));
}

asio::awaitable<CollectResult> inspect_collected(TextRouteState& state, Admitted& admitted,
                                                 std::vector<events::Event> events, bool responses_surface) {
    admission::Admission& admission = admitted.admission;
    waterfall::output_guardrails::OutputGuardrailContext prelude_context;
    // Points into the admission instead of copying, so the context must not outlive it; null means
    // the request has no web search.
    prelude_context.web_search = admission.web_search ? &*admission.web_search : nullptr;
    prelude_context.responses_surface = responses_surface;
    auto prelude = prelude_context.events(admission.request_id, admission.tool_search_rounds);
    co_return co_await admission::apply_output_guardrail(admission, state.app, state.detectors, std::move(events), admitted.deadline,
                                                         std::move(prelude));
}

http::Response OpenAiRoute::error(const errors::PublicError& error) { return respond::error_response(error); }

}  // namespace qvn::text_route
