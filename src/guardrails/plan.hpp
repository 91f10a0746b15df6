// The output plan an admission may carry for the gateway's own output guardrail, the two
// guardrail failures native enforcement ends with, and its "guardrail_decision" lines.
#pragma once
#include "failures/errors.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::guardrails::plan {

struct PlanCheck {
    std::string action;      // stored as sent: enforcement decides what it means
    std::string adapter_id;  // key of the detector registered with `serve`
    std::string check_id;
    std::string capability;
    std::uint64_t timeout_ms = 0;
};

struct OutputPlan {
    bool protected_ = false;  // `protected`: a check that cannot complete stops the request
    std::uint64_t max_response_bytes = 0;
    std::string policy_id;
    std::string organization_id;
    std::string identity_id;
    std::vector<PlanCheck> checks;  // in the order they run
};

// An object, or an array holding every field in declaration order. Null is a wrong type for
// every field; a missing required key is named in the error, the first in declaration order.
std::expected<PlanCheck, std::string> read_check(const boost::json::value& value);
std::expected<OutputPlan, std::string> read_plan(const boost::json::value& value);

inline constexpr std::string_view kBlockedMessage = "The request was blocked by a gateway guardrail.";

// Class `guardrail`, kBlockedMessage, nothing else set.
errors::Failure block_failure();
// Class `guardrail`, "A gateway guardrail could not complete this request.", nothing else set.
errors::Failure error_failure();

// Writes one "guardrail_decision" line: the plan's ids, the check's ids (null without a
// check), the action and the latency in milliseconds as a floating-point number.
void record(const OutputPlan& plan, const PlanCheck* check, std::string_view action, std::chrono::nanoseconds latency);

}  // namespace qvn::guardrails::plan
