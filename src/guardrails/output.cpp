/*
 * Decides whether a collected list of output events may go out, by two separate routes.
 * enforce_collected_output sends a JSON view of the events over the bridge and follows the action
 * in the reply, while enforce_output_plan runs the local detectors over the same view, check by
 * check, within time budgets. Both flatten the events with projection and, when the text has to
 * change, rebuild the list with apply_text_replacement. The projection carries no images, so the
 * bridge route refuses them outright and the plan route refuses them once the plan has a check.
 */
#include "guardrails/output.hpp"

#include "guardrails/detector.hpp"
#include "guardrails/input.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <array>

namespace qvn::guardrails {

namespace asio = boost::asio;

namespace {

using events::Event;

constexpr std::string_view kActionAllow = "allow";
constexpr std::string_view kActionBlock = "block";
constexpr std::string_view kActionError = "error";
constexpr std::string_view kActionModify = "modify";
constexpr std::string_view kUnknownAction = "not one of allow, block, modify, error";
constexpr std::string_view kNoReplacement = "missing for the action modify";

// The order matters: read_output_decision_located addresses these fields by position, 0 for the
// action, 1 for the text and 2 for the failure.
constexpr std::array<std::string_view, 3> kDecisionNames = {"action", "replacement_text", "failure"};
constexpr json::RecordShape kDecisionShape{"an output decision", kDecisionNames, 1};

// An empty path means the top level of the reply. Only a repeat of one of the three known names
// there is refused by this test; repeats of unknown keys, or of keys inside `failure`, are not.
bool refuse_repeated_decision_key(std::span<const json::PathStep> path, std::string_view key) {
    return path.empty() && std::find(kDecisionNames.begin(), kDecisionNames.end(), key) != kDecisionNames.end();
}

bool has_image(const Events& events) {
    return std::any_of(events.begin(), events.end(), [](const Event& e) { return e.is<Event::Image>(); });
}

// The inspection view's members after "request_id": "text", "refusal", "tool_calls", "context".
void append_completion_members(std::string& out, const Completion& completion) {
    // Writes neither the braces nor a leading comma, because the callers differ: output_argument
    // puts the request id in front, inspection_view_bytes puts nothing.
    out += R"("text":)";
    encode::append_json_string(out, completion.text);
    out += R"(,"refusal":)";
    out += completion.refusal ? "true" : "false";
    out += R"(,"tool_calls":[)";
    for (std::size_t i = 0; i < completion.tool_calls.size(); ++i) {
        const ToolCall& call = completion.tool_calls[i];
        if (i > 0) out += ',';
        out += R"({"call_id":)";
        encode::append_json_string(out, call.call_id);
        out += R"(,"name":)";
        encode::append_json_string(out, call.name);
        out += R"(,"arguments":)";
        encode::append_json_string(out, call.arguments);
        out += '}';
    }
    out += R"(],"context":[)";
    for (std::size_t i = 0; i < completion.context.size(); ++i) {
        if (i > 0) out += ',';
        encode::append_json_string(out, completion.context[i]);
    }
    out += ']';
}

// The size in bytes of {"text","refusal","tool_calls","context"} in compact JSON.
std::size_t inspection_view_bytes(const Completion& completion) {
    // The view is really built in order to be measured, so escaping and punctuation count towards
    // the limit. An empty completion already takes 56 bytes:
    // {"text":"","refusal":false,"tool_calls":[],"context":[]}.
    std::string view = "{";
    append_completion_members(view, completion);
    view += '}';
    return view.size();
}

// Events that end an answer. apply_text_replacement makes sure the new text stands before them; of
// these, only a Failed carrying a refusal is itself exchanged.
bool is_replaced_terminal(const Event& event) {
    return event.is<Event::Completed>() || event.is<Event::Incomplete>() || event.is<Event::CompletedAtStopSequence>() ||
           event.is<Event::PausedTurn>() || event.is<Event::Failed>();
}

// A list of what survives a text replacement. An event kind named neither here nor in the text and
// terminal cases is dropped, so a new kind has to be added here to be kept.
bool is_kept_unchanged(const Event& event) {
    return event.is<Event::GeminiThoughtPart>() || event.is<Event::Image>() || event.is<Event::ToolCallStarted>() ||
           event.is<Event::ToolArgumentsDelta>() || event.is<Event::ToolCallCompleted>() ||
           event.is<Event::SafeguardResults>() || event.is<Event::Usage>();
}

// One check's outcome; `redacted` is the new answer text when the redaction changed it.
struct CheckOutcome {
    // Outranks `matched`: enforce_output_plan tests it first, so a check that both matched and
    // failed counts as failed.
    bool errored = false;
    bool matched = false;
    std::optional<std::string> redacted;
    rt::Duration elapsed{};
};

// Runs one rule over the text as earlier checks left it, and over the context and arguments as
// first projected. The time is taken from the caller's clock and covers all the scans together.
CheckOutcome run_check(const detector::Detector& rule, const std::string& current, const Completion& completion,
                       const Now& now) {
    CheckOutcome outcome;
    const rt::Instant start = now();
    auto redaction = rule.redact(current);
    // When the text itself cannot be scanned the check has already failed, so the other entries
    // are not looked at.
    if (!redaction) {
        outcome.errored = true;
    } else {
        outcome.redacted = std::move(*redaction);
        outcome.matched = outcome.redacted.has_value();
        // Context entries and arguments are only looked at, never rewritten; a failed scan
        // spoils the check but the other entries are still scanned.
        auto scan = [&](const std::string& subject) {
            auto spans = rule.spans(subject);
            if (!spans) {
                outcome.errored = true;
            } else if (!spans->empty()) {
                outcome.matched = true;
            }
        };
        for (const std::string& entry : completion.context) scan(entry);
        for (const ToolCall& call : completion.tool_calls) scan(call.arguments);
    }
    outcome.elapsed = now() - start;
    return outcome;
}

}  // namespace

std::expected<OutputDecision, json::Fault> read_output_decision_located(std::string_view text) {
    json::ReadOptions options;
    // Repeated keys are put to refuse_repeated_decision_key instead of being refused wholesale.
    options.duplicates = json::Duplicates::decide;
    options.refuse_repeated = refuse_repeated_decision_key;
    auto value = json::parse(text, options);
    if (!value) return std::unexpected(json::unreadable(std::move(value.error().message)));
    auto record = json::Record::open(*value, kDecisionShape);
    if (!record) return std::unexpected(json::fault_of(std::move(record.error())));
    OutputDecision decision;
    json::Assign assign;
    assign(decision.action, record->text(0))(decision.replacement_text, record->optional_text(1));
    // The failure is only looked at once the action and the text have been read without a fault.
    if (const json::Value* failure = assign.ok() ? record->optional(2) : nullptr)
        assign(record->name(2), decision.failure, errors::read_required_failure(*failure));
    if (!assign.ok()) return std::unexpected(std::move(assign.fault()));
    return decision;
}

std::expected<OutputDecision, std::string> read_output_decision(std::string_view text) {
    auto decision = read_output_decision_located(text);
    if (!decision) return std::unexpected(std::move(decision.error().text));
    return std::move(*decision);
}

// Deltas are joined without a separator, so a match split over two events is still found: "sec"
// followed by "ret" is inspected as "secret". Events with no branch here add nothing to the view.
Completion projection(std::span<const Event> events) {
    Completion completion;
    // Refusal and reasoning pieces are gathered apart and become one context entry each at the
    // end, so that they too are scanned as whole texts and not piece by piece.
    std::string refusal;
    std::string reasoning;
    for (const Event& event : events) {
        if (const auto* e = event.get_if<Event::TextDelta>()) {
            completion.text += e->text;
        } else if (const auto* e = event.get_if<Event::ProviderTextDelta>()) {
            completion.text += e->text;
        } else if (const auto* e = event.get_if<Event::RefusalDelta>()) {
            // The flag is set even by an empty delta, in which case no context entry follows from
            // it.
            completion.refusal = true;
            refusal += e->text;
        } else if (const auto* e = event.get_if<Event::ProviderRefusalDelta>()) {
            completion.refusal = true;
            refusal += e->text;
        } else if (const auto* e = event.get_if<Event::ReasoningSummaryDelta>()) {
            reasoning += e->text;
        } else if (const auto* e = event.get_if<Event::ThinkingDelta>()) {
            reasoning += e->text;
        } else if (const auto* e = event.get_if<Event::ReasoningTextDelta>()) {
            reasoning += e->text;
        } else if (const auto* e = event.get_if<Event::ReasoningContentDelta>()) {
            reasoning += e->text;
        } else if (const auto* e = event.get_if<Event::ToolCallCompleted>()) {
            completion.tool_calls.push_back(ToolCall{e->call.call_id, e->call.name, e->call.raw_arguments});
        } else if (const auto* e = event.get_if<Event::ServerToolUseCompleted>()) {
            // Server tool uses join the same list as ordinary tool calls, so their arguments are
            // scanned and they count as tool calls when a plan check wants to modify.
            completion.tool_calls.push_back(ToolCall{e->call.call_id, e->call.name, e->call.raw_arguments});
        } else if (const auto* e = event.get_if<Event::ServerToolResult>()) {
            completion.context.push_back(e->block);
        } else if (const auto* e = event.get_if<Event::HostedToolItemStarted>()) {
            completion.context.push_back(e->item);
        } else if (const auto* e = event.get_if<Event::HostedToolItemCompleted>()) {
            completion.context.push_back(e->item);
        } else if (const auto* e = event.get_if<Event::HostedToolItemProgress>()) {
            completion.context.push_back(e->payload);
        } else if (const auto* e = event.get_if<Event::ProviderTextAnnotation>()) {
            completion.context.push_back(e->annotation);
        } else if (const auto* e = event.get_if<Event::CitationDelta>()) {
            completion.context.push_back(e->citation);
        }
    }
    if (!refusal.empty()) completion.context.push_back(std::move(refusal));
    if (!reasoning.empty()) completion.context.push_back(std::move(reasoning));
    return completion;
}

std::string output_argument(std::string_view request_id, std::span<const Event> events) {
    const Completion completion = projection(events);
    std::string out = R"({"request_id":)";
    encode::append_json_string(out, request_id);
    out += ',';
    append_completion_members(out, completion);
    out += '}';
    return out;
}

errors::Failure closed_failure() { return plan::error_failure(); }

// A failure sent with the decision wins whatever the action was. Without one, `block` gives the
// block failure and anything else the closed failure.
errors::Failure decision_failure(const OutputDecision& decision) {
    if (decision.failure) return *decision.failure;
    return decision.action == kActionBlock ? plan::block_failure() : closed_failure();
}

// The replacement goes out once, at the place of the first text event, and later text events
// vanish. With "x", the list text "a", usage, text "b", completed becomes text "x", usage,
// completed.
Events apply_text_replacement(const Events& events, std::string_view replacement) {
    Events out;
    // One more than the input, because an answer without text events gains the replacement and may
    // lose nothing.
    out.reserve(events.size() + 1);
    bool emitted = false;
    auto emit_replacement = [&] {
        if (emitted) return;
        out.emplace_back(Event::TextDelta{std::string(replacement)});
        emitted = true;
    };
    for (const Event& event : events) {
        if (event.is<Event::TextDelta>() || event.is<Event::ProviderTextDelta>()) {
            emit_replacement();
        } else if (is_replaced_terminal(event)) {
            // Covers an answer that had no text before its end; if the replacement is already out
            // this does nothing.
            emit_replacement();
            const auto* failed = event.get_if<Event::Failed>();
            // The refusal's own deltas are dropped by this loop and the replacement is now the
            // answer, so the ending becomes an ordinary completion. Other failures keep their
            // event.
            if (failed && failed->failure.failure_class == errors::FailureClass::refusal) {
                out.emplace_back(Event::Completed{});
            } else {
                out.push_back(event);
            }
        } else if (is_kept_unchanged(event)) {
            // Reasoning, refusal, citation and server tool events match no branch and are left
            // out, so their unreplaced content does not travel beside the new text.
            out.push_back(event);
        }
    }
    return out;
}

// Events come back only for `allow` or a workable `modify`; each other outcome, including a
// missing bridge, a failed call and an unreadable reply, ends in a failure. No time limit is set
// here, unlike in the plan route.
asio::awaitable<std::expected<Events, errors::Failure>> enforce_collected_output(Events events,
                                                                                  std::shared_ptr<bridge::Bridge> bridge,
                                                                                  std::string request_id) {
    if (has_image(events) || !bridge) co_return std::unexpected(closed_failure());
    auto call = bridge->call(std::string(kEnforceOutputMethod), output_argument(request_id, events));
    auto answer = co_await std::move(call);
    if (!answer) co_return std::unexpected(closed_failure());
    auto decision = read_output_decision_located(*answer);
    if (!decision) {
        json::write_refused_reply(kEnforceOutputMethod, decision.error());
        co_return std::unexpected(closed_failure());
    }
    const std::string& action = decision->action;
    if (action == kActionAllow) co_return std::move(events);
    if (action == kActionBlock || action == kActionError) co_return std::unexpected(decision_failure(*decision));
    if (action == kActionModify) {
        // A replacement changes only text and would pass the tool call on untouched, so `modify`
        // is turned into a block when a completed tool call is present.
        const bool tool_call = std::any_of(events.begin(), events.end(),
                                           [](const Event& e) { return e.is<Event::ToolCallCompleted>(); });
        if (tool_call) co_return std::unexpected(plan::block_failure());
        // Only an absent text is refused; an empty string is a valid replacement and blanks the
        // answer.
        if (!decision->replacement_text) {
            json::write_refused_reply(kEnforceOutputMethod, json::fault_at("replacement_text", kNoReplacement));
            co_return std::unexpected(closed_failure());
        }
        co_return apply_text_replacement(events, *decision->replacement_text);
    }
    json::write_refused_reply(kEnforceOutputMethod, json::fault_at("action", kUnknownAction));
    co_return std::unexpected(closed_failure());
}

// Checks run in plan order, and the first one that blocks ends the loop. Modifications add up in
// `current`, and the event list is rebuilt once at the end.
std::expected<Events, errors::Failure> enforce_output_plan(Events inspected, const plan::OutputPlan& plan,
                                                           const DetectorMap& detectors,
                                                           rt::Instant deadline, const Now& now) {
    constexpr rt::Duration kNoTime = rt::Duration::zero();
    if (!plan.checks.empty() && has_image(inspected)) {
        plan::record(plan, nullptr, kActionError, kNoTime);
        return std::unexpected(closed_failure());
    }
    const Completion completion = projection(inspected);
    // The limit holds even for a plan without checks, which is why the early return comes after
    // it. It applies to the JSON view, not to the events themselves.
    if (inspection_view_bytes(completion) > plan.max_response_bytes) {
        plan::record(plan, nullptr, kActionError, kNoTime);
        return std::unexpected(closed_failure());
    }
    if (plan.checks.empty()) return inspected;

    // Each check sees the text as redacted by those before it, so a later rule can also match text
    // that an earlier replacement brought in. Context and arguments stay as projected.
    std::string current = completion.text;
    bool replacement_pending = false;
    for (const plan::PlanCheck& check : plan.checks) {
        // The tighter limit wins: a timeout of 50 ms with 20 ms left before the deadline gives a
        // budget of 20 ms.
        const rt::Duration budget = std::min(rt::millis_saturating(check.timeout_ms), rt::remaining(deadline, now()));
        const auto found = detectors.find(check.adapter_id);
        // An unknown adapter id and an entry holding a null detector are treated alike: there is
        // no rule, and the check counts as failed below.
        const detector::Detector* rule =
            found != detectors.end() && found->second ? found->second.get() : nullptr;
        std::optional<CheckOutcome> outcome;
        if (budget > kNoTime && rule) outcome = run_check(*rule, current, completion, now);
        // A running scan is not interrupted, so the budget is enforced afterwards: a late result
        // is thrown away even if it matched, while one that took exactly the budget still counts.
        if (!outcome || outcome->errored || outcome->elapsed > budget) {
            plan::record(plan, &check, kActionError, kNoTime);
            // A protected plan stops at a check that could not be completed; any other plan
            // records the error and goes on without that check.
            if (plan.protected_) return std::unexpected(input::inspection_unavailable().failure);
            continue;
        }
        if (!outcome->matched) {
            plan::record(plan, &check, kActionAllow, outcome->elapsed);
            continue;
        }
        // Records the action the plan asks for before it is carried out, so a `modify` that ends
        // as a block because of tool calls is still recorded as `modify`.
        plan::record(plan, &check, check.action, outcome->elapsed);
        if (check.action == kActionModify) {
            if (!completion.tool_calls.empty()) return std::unexpected(plan::block_failure());
            // Set even when only a context entry matched. The text then stays as it is, but the
            // rebuild drops the events that context entries come from, and the match goes with
            // them.
            replacement_pending = true;
            if (outcome->redacted) current = std::move(*outcome->redacted);
        } else if (check.action == kActionBlock) {
            // `allow` falls through to the next check, so such a match is only recorded; an action
            // outside the three handled here ends in the error failure.
            return std::unexpected(plan::block_failure());
        } else if (check.action != kActionAllow) {
            return std::unexpected(plan::error_failure());
        }
    }
    if (replacement_pending) return apply_text_replacement(inspected, current);
    return inspected;
}

}  // namespace qvn::guardrails
