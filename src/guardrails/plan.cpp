/*
 * Turns the JSON of an output plan into typed structs, builds the two fixed guardrail failures and
 * writes decision lines. read_plan reads the scalar fields first and hands the checks array to
 * read_checks, which runs read_check on each element. Both readers work by position: the name
 * tables give each key its index, and the numbers passed to the record refer to that index. An
 * error at any level travels up unchanged as the error of the whole plan. Nothing is kept between
 * calls.
 */
#include "guardrails/plan.hpp"

#include "json/diag.hpp"
#include "json/record.hpp"

#include <array>

namespace qvn::guardrails::plan {
namespace {

// The order is part of the contract: read_plan fetches fields by these positions, and an
// array-shaped plan is matched in the same order. Moving a name means renumbering the reads.
constexpr std::array<std::string_view, 6> kPlanNames = {"protected",       "max_response_bytes", "policy_id",
                                                         "organization_id", "identity_id",        "checks"};
constexpr json::RecordShape kPlanShape{"an output plan", kPlanNames, kPlanNames.size()};

constexpr std::array<std::string_view, 5> kCheckNames = {"action", "adapter_id", "check_id", "capability",
                                                          "timeout_ms"};
constexpr json::RecordShape kCheckShape{"a plan check", kCheckNames, kCheckNames.size()};

constexpr std::string_view kNotCompleted = "A gateway guardrail could not complete this request.";
constexpr std::string_view kDecisionEvent = "guardrail_decision";

std::expected<std::vector<PlanCheck>, std::string> read_checks(const json::Value& value) {
    // Null is not an array, so it is refused here, while an empty array gives a plan with no
    // checks.
    if (!value.is_array()) return std::unexpected(json::invalid_type(kPlanNames[5], "an array of checks", value));
    std::vector<PlanCheck> checks;
    checks.reserve(value.get_array().size());
    for (const json::Value& element : value.get_array()) {
        auto check = read_check(element);
        // The first bad check discards the ones already read, so a plan is never returned with
        // part of its checks.
        if (!check) return std::unexpected(std::move(check.error()));
        checks.push_back(std::move(*check));
    }
    return checks;
}

}  // namespace

std::expected<PlanCheck, std::string> read_check(const boost::json::value& value) {
    auto record = json::Record::open(value, kCheckShape);
    if (!record) return std::unexpected(std::move(record.error()));
    PlanCheck check;
    json::Assign assign;
    assign(check.action, record->text(0))
        (check.adapter_id, record->text(1))
        (check.check_id, record->text_or(2))
        (check.capability, record->text_or(3))
        (check.timeout_ms, record->u64(4));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return check;
}

std::expected<OutputPlan, std::string> read_plan(const boost::json::value& value) {
    auto record = json::Record::open(value, kPlanShape);
    if (!record) return std::unexpected(std::move(record.error()));
    OutputPlan plan;
    json::Assign assign;
    assign(plan.protected_, record->flag_or(0))
        (plan.max_response_bytes, record->u64(1))
        (plan.policy_id, record->text_or(2))
        (plan.organization_id, record->text_or(3))
        (plan.identity_id, record->text_or(4));
    // The checks are read only once the scalar fields have succeeded, so an error in an earlier
    // field is the one reported.
    if (assign.ok()) {
        auto checks = record->required(5);
        if (!checks) {
            assign.fail(std::move(checks.error()));
        } else {
            assign(plan.checks, read_checks(**checks));
        }
    }
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return plan;
}

errors::Failure block_failure() {
    return errors::Failure::make(errors::FailureClass::guardrail, std::string(kBlockedMessage));
}

// Also the stream redactor's fallback: a null bridge, a failed call, an unreadable reply, a
// refusal without its own failure and an event kind it cannot inspect all end here.
errors::Failure error_failure() {
    return errors::Failure::make(errors::FailureClass::guardrail, std::string(kNotCompleted));
}

void record(const OutputPlan& plan, const PlanCheck* check, std::string_view action,
            std::chrono::nanoseconds latency) {
    // Whole seconds plus the nanosecond remainder, as a duration of seconds and nanoseconds reads.
    auto nanos = latency.count();
    auto whole_seconds = nanos / 1'000'000'000;
    auto remainder = nanos % 1'000'000'000;
    // For 1,500,000,000 ns this is 1 second plus a remainder of 500,000,000, so 1.5 * 1000 gives
    // 1500.0.
    double milliseconds =
        (static_cast<double>(whole_seconds) + static_cast<double>(remainder) / 1'000'000'000.0) * 1000.0;
    boost::json::object line = diag::event(kDecisionEvent);
    line["policy_id"] = plan.policy_id;
    line["organization_id"] = plan.organization_id;
    line["identity_id"] = plan.identity_id;
    // Both keys are written in either case, so a line about the whole plan has the same keys as a
    // line about one check.
    if (check) {
        line["check_id"] = check->check_id;
        line["capability"] = check->capability;
    } else {
        line["check_id"] = nullptr;
        line["capability"] = nullptr;
    }
    line["action"] = action;
    line["latency_ms"] = milliseconds;
    diag::write(line);
}

}  // namespace qvn::guardrails::plan
