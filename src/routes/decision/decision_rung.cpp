/*
 * Supplies the decision-specific steps of the single-answer attempt loop: building the provider
 * request, reading its answer and deciding what a failure permits next. `run_ladder` creates one
 * `DecisionRung` per admitted request and gives it to the loop, which takes the steps from it and
 * from `rules`. In `read` an answer goes from text to strict JSON, has its usage recorded through
 * the shared guard, is checked by its wire's rules and only then becomes a client body. The
 * recording must come before the checks, since they move parts out of the parsed value.
 */
#include "routes/decision/decision_rung.hpp"

#include "failures/stream_errors.hpp"
#include "json/strict_json.hpp"
#include "routes/decision/decision_checks.hpp"
#include "routes/decision/openai_answers.hpp"

#include <boost/json/object.hpp>

#include <utility>

namespace qvn::route_decisions {

namespace {

namespace bj = boost::json;
using errors::Failure;
using errors::FailureClass;

// The usage the answer reports, read as the wire reads it.
std::expected<events::Usage, Failure> reported_usage(const bj::value& answer, DecisionWire wire) {
    // The OpenAI-format reader starts from `decision_usage` and adds the cache counts, so a bad
    // cache count makes the whole usage unreadable on that wire.
    return wire == DecisionWire::openai ? openai::openai_decision_usage(answer) : decision_usage(answer);
}

// Moves the member out and leaves a moved-from value under its key, so each key can be taken once
// and only after its last check. The answer must already be known to be an object; an absent key
// gives null.
bj::value take(bj::value& answer, std::string_view key) {
    auto* found = answer.get_object().if_contains(key);
    return found ? std::move(*found) : bj::value();
}

}  // namespace

Failure late_failure() { return Failure::make(FailureClass::timeout, std::string(kLateMessage)); }

std::expected<void, Failure> check_wire(const waterfall::wire::DeploymentWire& rung, DecisionWire wire) {
    if (rung.dialect != required_dialect(wire)) return std::unexpected(wire_failure());
    return {};
}

// The credential rewording runs first, so the flag tests see the failure it returns, not the one
// passed in. For example, a rejected failure with both flags set on a spent rung leaves with
// failover still allowed and the same-rung retry cleared; without the rejection both are cleared,
// spent or not.
Failure gate_failure(Failure failure, const waterfall::wire::DeploymentWire& rung, bool same_rung_spent) {
    if (rung.billing_customer_managed) failure = stream_errors::customer_credential_failure(std::move(failure), rung.provider);
    if (!failure.decision_provider_rejected) {
        failure.retryable_same_deployment = false;
        failure.failover_eligible = false;
    } else if (same_rung_spent) {
        failure.retryable_same_deployment = false;
    }
    return failure;
}

std::expected<bj::value, Failure> parse_answer(std::string_view body) {
    auto parsed = strict_json::read_whole(body, kNestingBudget);
    if (!parsed) return std::unexpected(malformed(kNotStrictJson));
    return std::move(parsed->value);
}

upstream::OpenRequest DecisionRung::request(const waterfall::wire::DeploymentWire& rung) const {
    // The shared builder fills the request from the rung, and the dialect is then set from the
    // admitted wire, so it must be assigned after this call.
    upstream::OpenRequest request = waterfall::single::json_request(rung);
    request.dialect = admission_.wire == DecisionWire::openai ? dialects::Dialect::openai_compatible
                                                              : dialects::Dialect::veltrane_orbitalis;
    return request;
}

waterfall::single::BodyTexts DecisionRung::body_texts() const {
    return waterfall::single::BodyTexts{kChunkErrorMessage, kLateMessage, false};
}

std::expected<Answer, Failure> DecisionRung::read(waterfall::single::ProviderAnswer answer) const {
    auto parsed = parse_answer(answer.body);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    bj::value value = std::move(*parsed);
    // Settled after a failed check, the attempt still reports what the provider said it used.
    if (auto usage = reported_usage(value, admission_.wire)) {
        guard_.observation().record(events::Event(events::kinds::Usage{*usage}));
    }

    // Only a starting value, since the result type has to hold something; both branches below
    // replace it or return.
    std::expected<Answer, Failure> checked = std::unexpected(wire_failure());
    if (admission_.wire == DecisionWire::orbitalis) {
        checked = public_decisions(std::move(value), admission_);
    } else {
        // Has to succeed before the two `take` calls: it reads the members they empty, and its
        // success proves that the value is an object holding an `answers` array.
        auto usage = openai::check_answers(value, admission_.openai_questions);
        if (!usage) return std::unexpected(std::move(usage.error()));
        bj::object body;
        body["model"] = admission_.alias;
        body["answers"] = take(value, "answers");
        body["usage"] = take(value, "usage");
        checked = Answer{std::move(*usage), bj::value(std::move(body))};
    }
    if (!checked) return checked;
    // A failed check is returned before this point, so it is reported as itself even when the
    // deadline has also passed. A good answer finished exactly at the deadline already counts as
    // late.
    if (rt::Clock::now() >= deadline_) return std::unexpected(late_failure());
    return checked;
}

waterfall::single::MemberRules DecisionRung::rules() const {
    waterfall::single::MemberRules rules;
    rules.wire_contract_message = kWireFailureMessage;
    rules.failure_keys = waterfall::StartFailureKeys::decision;
    rules.budget_check = true;
    rules.late_start = late_failure();
    rules.harvest_rate_limits = true;
    // Captures the wire by value, so the stored check stays usable without the rung object.
    rules.check_rung = [wire = admission_.wire](const waterfall::wire::DeploymentWire& rung) {
        return check_wire(rung, wire);
    };
    rules.gate = gate_failure;
    return rules;
}

boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(rt::Instant deadline,
                                                                             const server::AppState& state,
                                                                             const DecisionsAdmission& admission,
                                                                             std::string_view raw_key,
                                                                             settlement::AttemptGuard& guard) {
    // The request and the rung are locals of this coroutine and are handed to the loop, so the
    // wait has to finish inside this frame; returning the inner awaitable unawaited would leave it
    // with dead objects.
    const auto request = admission.loop_request(deadline, state.provider, raw_key);
    const DecisionRung rung(admission, guard, deadline);
    static_assert(waterfall::single::RungWithRules<DecisionRung>);
    auto running = waterfall::single::run_ladder(request, guard, rung);
    co_return co_await std::move(running);
}

}  // namespace qvn::route_decisions
