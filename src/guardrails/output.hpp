// Collected output enforcement: the inspected view of a whole answer, the control plane's
// "enforce_output" decision and its application, and the native evaluation of an output plan
// with the compiled detectors.
#pragma once
#include "bridge/bridge.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "guardrails/plan.hpp"
#include "json/fault.hpp"
#include "rt/time.hpp"
#include "guardrails/detector.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::guardrails {

using Events = std::vector<events::Event>;

inline constexpr std::string_view kEnforceOutputMethod = "enforce_output";

struct ToolCall {
    std::string call_id;
    std::string name;
    std::string arguments;  // the raw argument text of the completed call
};

// What a guardrail sees of a list of events.
struct Completion {
    std::string text;
    bool refusal = false;  // any refusal event, an empty one included
    std::vector<ToolCall> tool_calls;
    // Tool results, hosted items, annotations and citations in event order, then the whole
    // refusal text and the whole reasoning text (each only when not empty).
    std::vector<std::string> context;
};

// The reply of "enforce_output": an object, or the array [action, replacement_text, failure].
struct OutputDecision {
    std::string action;
    std::optional<std::string> replacement_text;
    std::optional<errors::Failure> failure;
};

// Unknown keys are ignored; a record key given twice, a missing `action`, a wrong type or text
// after the value makes the reply unreadable. The error never quotes the reply.
std::expected<OutputDecision, std::string> read_output_decision(std::string_view text);
// The same reader with the refusal placed, for the diagnostic line the enforcement writes.
std::expected<OutputDecision, json::Fault> read_output_decision_located(std::string_view text);

Completion projection(std::span<const events::Event> events);

// {"request_id","text","refusal","tool_calls":[{"call_id","name","arguments"}],"context"}
std::string output_argument(std::string_view request_id, std::span<const events::Event> events);

// The could-not-complete failure (the same as plan::error_failure).
errors::Failure closed_failure();

// The decision's own failure as sent; else blocked for "block", could-not-complete otherwise.
errors::Failure decision_failure(const OutputDecision& decision);

// The answer text collapsed into one text delta carrying `replacement`, put where the first text
// delta was (or before the terminal); tool calls, images, usage and safeguard results stay, a
// refusal terminal becomes Completed, and every other kind is dropped.
Events apply_text_replacement(const Events& events, std::string_view replacement);

// Asks the control plane for its decision on the whole answer and applies it. Every way of not
// getting a usable decision ends in the could-not-complete failure.
boost::asio::awaitable<std::expected<Events, errors::Failure>> enforce_collected_output(
    Events events, std::shared_ptr<bridge::Bridge> bridge, std::string request_id);

// The monotonic clock the native evaluation reads its budgets from (replaced in tests).
using Now = std::function<rt::Instant()>;

// Evaluates every check of the plan with the server's detectors, writing one decision line per
// decision; a check that cannot complete stops the request only when the plan is protected.
std::expected<Events, errors::Failure> enforce_output_plan(Events inspected, const plan::OutputPlan& plan,
                                                           const DetectorMap& detectors,
                                                           rt::Instant deadline, const Now& now = rt::Clock::now);

}  // namespace qvn::guardrails
