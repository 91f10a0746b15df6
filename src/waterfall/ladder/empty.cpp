/*
 * Ends attempts that produced no client-visible output. empty_completion_failure builds the
 * failure for an empty turn. settle_output_less handles an accepted one: it assembles the answer,
 * has the guardrail inspect it, and only then settles, with "remember" placed ahead of the
 * settlement when there is text for it. Because the inspection comes first, a refused answer is
 * settled as failed and never remembered.
 */
#include "waterfall/ladder/empty.hpp"

#include "admission/settlement.hpp"
#include "waterfall/ladder/output_guardrails.hpp"
#include "waterfall/relay/collect.hpp"

#include <utility>

namespace qvn::waterfall::empty {

errors::Failure empty_completion_failure(bool image_output) {
    errors::Failure failure = errors::Failure::empty_completion();
    // An image rung that ended empty will not draw differently on a second try.
    if (image_output) {
        failure.retryable_same_deployment = false;
        failure.failover_eligible = false;
    }
    return failure;
}

// The context and guard are references used after suspension, so both must outlive the await; the
// other arguments are owned by the frame.
boost::asio::awaitable<attempt::AttemptOutcome> settle_output_less(
    std::optional<events::Usage> usage, std::vector<events::Event> events, std::vector<std::string> tool_names,
    events::Event terminal, const AttemptContext& context, settlement::AttemptGuard& guard,
    std::vector<tool_search::ToolSearchRound> rounds, std::size_t depth, bool repaired) {
    std::vector<events::Event> answer = std::move(events);
    // Usage is copied here because the original is moved into the settlement later.
    if (usage) answer.emplace_back(events::Event::Usage{*usage});
    answer.push_back(terminal);

    // The local answer is still needed after the inspection, as it becomes the events of the
    // settled attempt.
    auto inspection = output_guardrails::inspect_outward(context, rounds, answer);
    std::optional<errors::Failure> verdict = co_await std::move(inspection);
    if (verdict) {
        std::string outcome(settlement::kOutcomeFailed);
        // A copy goes to the settlement, since the verdict is read again afterwards for the
        // client's error.
        errors::Failure settled = *verdict;
        const bool accepted = co_await guard.settle(std::move(outcome), std::move(tool_names), std::move(usage),
                                                    std::move(settled), true);
        if (!accepted) co_return attempt::Internal{};
        attempt::Rejected rejected{relay::collection_public_error(verdict->boundary())};
        co_return std::move(rejected);
    }

    // "remember" goes just before the settlement, in its bridge job (one hand-off for both). A
    // failed "remember" does not hold back the settlement; the client gets its error after.
    std::optional<errors::PublicError> remember_error;
    // Stays empty when there is no text or no bridge. Without a bridge the internal error is
    // already noted, yet the settlement below is still attempted.
    std::optional<bridge::Call> remember;
    if (context.remember_text) {
        if (!context.bridge) {
            remember_error = errors::PublicError::internal();
        } else {
            remember = bridge::Call{std::string(kRememberMethod), *context.remember_text};
        }
    }

    // Only an Incomplete terminal is recorded as incomplete; any other kind passed in counts as
    // completed.
    std::string outcome(terminal.is<events::Event::Incomplete>() ? settlement::kOutcomeIncomplete
                                                                    : settlement::kOutcomeCompleted);
    auto joint = co_await guard.settle_after(std::move(remember), std::move(outcome), std::move(tool_names),
                                             std::move(usage), std::nullopt, true);
    // The settlement is checked before "remember": if it was not accepted the result is Internal,
    // even when "remember" failed too.
    if (!joint.settled) co_return attempt::Internal{};
    // An absent preceding result means no call was reported, which is no error; only a present,
    // failed one replaces remember_error.
    if (joint.preceding && !*joint.preceding) remember_error = std::move(joint.preceding->error());
    if (remember_error) {
        attempt::Rejected rejected{std::move(*remember_error)};
        co_return std::move(rejected);
    }
    SettledAttempt settled;
    settled.events = std::move(answer);
    settled.depth = depth;
    settled.repaired = repaired;
    co_return std::move(settled);
}

}  // namespace qvn::waterfall::empty
