/*
 * Joins the prelude and the answer into one list, has one of two engines inspect it, and returns
 * only the answer part. A fingerprint of the prelude is taken beforehand and compared with the
 * same number of events at the head of the result; a mismatch ends in the block failure. When the
 * mode is off and there is no plan, the events come back uninspected and the prelude is dropped.
 */
#include "admission/output_guardrail.hpp"

#include "guardrails/output.hpp"

#include <iterator>
#include <span>

namespace qvn::admission {

boost::asio::awaitable<std::expected<std::vector<events::Event>, errors::Failure>> apply_output_guardrail(
    const Admission& admission, server::AppState state, std::shared_ptr<const guardrails::DetectorMap> detectors,
    std::vector<events::Event> events, rt::Instant deadline, std::vector<events::Event> prelude) {
    const auto& plan = admission.guardrail_output_plan;
    // A plan forces the inspection even when the mode is off.
    if (admission.output_guardrail == OutputGuardrailMode::off && !plan) co_return std::move(events);

    const std::size_t prelude_length = prelude.size();
    std::optional<std::string> fingerprint;
    // Has to run before `prelude` is moved from below. An empty prelude leaves no fingerprint,
    // which skips the comparison and the erase.
    if (prelude_length > 0) fingerprint = guardrails::output_argument(admission.request_id, prelude);

    std::vector<events::Event> inspected = std::move(prelude);
    inspected.reserve(inspected.size() + events.size());
    std::move(events.begin(), events.end(), std::back_inserter(inspected));
    events.clear();

    std::expected<std::vector<events::Event>, errors::Failure> result;
    if (plan) {
        static const guardrails::DetectorMap kNoDetectors;
        result = guardrails::enforce_output_plan(std::move(inspected), *plan,
                                                 detectors ? *detectors : kNoDetectors, deadline);
    } else {
        auto enforce = guardrails::enforce_collected_output(std::move(inspected), state.bridge, admission.request_id);
        result = co_await std::move(enforce);
    }
    if (!result) co_return std::unexpected(std::move(result.error()));

    if (fingerprint) {
        // The inspection may rewrite the answer, never the prelude in front of it.
        std::vector<events::Event>& out = *result;
        // Checked before the span is formed, which would otherwise reach past the end of a
        // shortened list.
        if (out.size() < prelude_length) co_return std::unexpected(guardrails::plan::block_failure());
        const std::span<const events::Event> head(out.data(), prelude_length);
        if (guardrails::output_argument(admission.request_id, head) != *fingerprint)
            co_return std::unexpected(guardrails::plan::block_failure());
        // With a prelude of 2 events and a result of 5, the last 3 are returned.
        out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(prelude_length));
    }
    co_return std::move(result);
}

}  // namespace qvn::admission
