/*
 * Builds the whole non-streamed Chat body from a finished event list. The small scanners first
 * find the terminal event and the usage; a missing terminal is an error, while a failed one gives
 * a result without text. Otherwise one pass over the events fills separate strings for answer,
 * refusal, tool calls, images and route reasoning, and later passes gather probabilities, the
 * reasoning carrier and displayed reasoning. Only when every refusal is behind it is the JSON
 * written, piece by piece, into the result's text.
 */
#include "encoders/encode/chat_body.hpp"

#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode/contract.hpp"
#include "encoders/encode/event_visit.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "events/image_output.hpp"
#include "events/logprobs.hpp"
#include "events/reasoning_display.hpp"

#include <algorithm>
#include <string>

namespace qvn::encode {

namespace {

using E = events::Event;

// Arguments go out as a JSON string, so raw text such as {"a":1} is escaped and not nested as an
// object. A custom call carries the same text under "input". The final two braces close the inner
// object and the call.
void append_tool_call(std::string& out, const events::CompletedToolCall& call) {
    out += "{\"id\":";
    append_json_string(out, call.call_id);
    out += call.custom ? std::string_view(",\"type\":\"custom\",\"custom\":{\"name\":")
                       : std::string_view(",\"type\":\"function\",\"function\":{\"name\":");
    append_json_string(out, call.name);
    out += call.custom ? std::string_view(",\"input\":") : std::string_view(",\"arguments\":");
    append_json_string(out, call.raw_arguments);
    out += "}}";
}

// No text at all and deltas that were all empty look the same here: both give null, not "".
void append_text_or_null(std::string& out, const std::string& text) {
    if (text.empty()) {
        out += "null";
    } else {
        append_json_string(out, text);
    }
}

}  // namespace

errors::PublicError missing_terminal_error() {
    return errors::PublicError::make(502, "all_routes_failed", "Provider stream ended without a terminal result.",
                                     "api_error");
}

// The pointer refers into the given vector, so it holds only while that vector lives unchanged.
const events::Event* last_terminal(const std::vector<events::Event>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->is_terminal()) return &*it;
    return nullptr;
}

// Partial reports are skipped, not merged: if the last usage event has only output tokens, an
// earlier one with both counts is returned whole.
std::optional<events::Usage> last_complete_usage(const std::vector<events::Event>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const auto* usage = it->get_if<E::Usage>();
        if (usage && usage->usage.input_tokens && usage->usage.output_tokens) return usage->usage;
    }
    return std::nullopt;
}

std::expected<AggregatedCompletion, errors::PublicError> completed_chat_body_with_carrier(
    std::string_view request_id, std::string_view model, std::int64_t created,
    const std::vector<events::Event>& events, const std::vector<std::string>& ignored_parameters,
    const std::optional<std::string>& sealed_carrier, bool pass_route_reasoning, bool display_reasoning) {
    const events::Event* terminal = last_terminal(events);
    if (!terminal) return std::unexpected(missing_terminal_error());

    AggregatedCompletion result;
    // Usage and tool names are gathered before the failure check, so a failed result still carries
    // them.
    result.usage = last_complete_usage(events);
    for (const auto& event : events) {
        const auto* completed = event.get_if<E::ToolCallCompleted>();
        // The linear search keeps first-seen order: completed calls a, b, a give the names a, b.
        if (completed && std::find(result.tool_names.begin(), result.tool_names.end(), completed->call.name) ==
                             result.tool_names.end())
            result.tool_names.push_back(completed->call.name);
    }
    // A provider failure is returned as a value with failure set; the error side is kept for event
    // lists that cannot be turned into a body.
    if (const auto* failed = terminal->get_if<E::Failed>()) {
        result.failure = failed->failure;
        return result;
    }

    std::string answer;
    std::string refusal;
    std::string route_reasoning;
    std::string tool_calls;  // the members of the array, comma-separated
    std::string images;
    for (const auto& event : events) {
        encode::visit(
            event, [&](const OneOf<E::TextDelta, E::ProviderTextDelta> auto& e) { answer += e.text; },
            [&](const OneOf<E::RefusalDelta, E::ProviderRefusalDelta> auto& e) { refusal += e.text; },
            [&](const E::ToolCallCompleted& e) {
                // The comma precedes each member but the first, so the string stays empty without
                // calls, which the finish reason and the "tool_calls" key test below.
                if (!tool_calls.empty()) tool_calls += ',';
                append_tool_call(tool_calls, e.call);
            },
            [&](const E::Image& e) {
                if (!images.empty()) images += ',';
                append_json(images, image_output::chat_image_value(e.url));
            },
            [&](const E::ReasoningContentDelta& e) { route_reasoning += e.text; },
            // Read by their own passes below (probabilities, carrier, displayed reasoning), or
            // without a place in the Chat body.
            [](const OneOf<E::GeminiThoughtPart, E::ChoiceLogprobsDelta, E::ProviderResponsesLogprobs,
                           E::ProviderOutputItemStarted, E::ProviderOutputItemCompleted, E::ReasoningSummaryDelta,
                           E::ThinkingDelta, E::ThinkingSignature, E::RedactedThinking, E::EncryptedReasoning,
                           E::ReasoningTextDelta, E::ToolCallStarted, E::ToolArgumentsDelta, E::ServerToolUseStarted,
                           E::ServerToolArgumentsDelta, E::ServerToolUseCompleted, E::ServerToolResult,
                           E::HostedToolItemStarted, E::HostedToolItemProgress, E::HostedToolItemCompleted,
                           E::ProviderTextAnnotation, E::TextBlockStarted, E::CitationDelta, E::SafeguardResults,
                           E::Usage, E::Completed, E::Incomplete, E::CompletedAtStopSequence, E::PausedTurn,
                           E::Failed> auto&) {});
    }
    auto logprobs = logprobs::aggregate(events);
    auto candidate = reasoning_carrier_candidate(events);
    // A carrier error refuses the body even when route reasoning is passed through and the
    // candidate would go unused.
    if (!candidate) return std::unexpected(std::move(candidate.error()));

    bool incomplete = terminal->is<E::Incomplete>();
    // The incomplete terminal outranks tool calls: one completed call followed by Incomplete gives
    // "length", though the call is still written to the message.
    std::string_view finish = incomplete ? "length" : !tool_calls.empty() ? "tool_calls" : "stop";

    const std::string* reasoning_content = nullptr;
    bool completion = terminal->is<E::Completed>() || terminal->is<E::CompletedAtStopSequence>();
    // A completed answer with a carrier candidate needs the sealed text, and is refused without
    // it. After other terminals, such as Incomplete, the carrier is left out with no error. In
    // pass-through mode the route's own text is used, if there is any.
    if (completion && *candidate && !pass_route_reasoning) {
        if (!sealed_carrier) return std::unexpected(protocol_violation(kChatReasoningNotSealed));
        reasoning_content = &*sealed_carrier;
    } else if (pass_route_reasoning && !route_reasoning.empty()) {
        reasoning_content = &route_reasoning;
    }
    std::string displayed;
    if (display_reasoning) {
        // One joiner sees all events in order, since it may keep state between pieces; a new one
        // per body keeps answers apart.
        reasoning_display::DisplayJoiner joiner;
        for (const auto& event : events)
            if (auto piece = joiner.delta(event, pass_route_reasoning)) displayed += *piece;
    }

    // Written as text in the member order of the "chat.completion" object.
    std::string& body = result.text;
    // Only a size estimate: 256 bytes stand for keys and short values, and escaping can still make
    // the string grow.
    body.reserve(256 + answer.size() + refusal.size() + tool_calls.size() + images.size() + displayed.size() +
                 (reasoning_content ? reasoning_content->size() : 0));
    body += "{\"id\":";
    append_json_string(body, stable_public_id("chatcmpl", request_id));
    body += ",\"object\":\"chat.completion\",\"created\":";
    body += std::to_string(created);
    body += ",\"model\":";
    append_json_string(body, model);
    body += ",\"choices\":[{\"index\":0,\"message\":{\"role\":\"assistant\",\"content\":";
    append_text_or_null(body, answer);
    body += ",\"refusal\":";
    append_text_or_null(body, refusal);
    // Unlike "content" and "refusal", which are always present and may be null, the optional
    // members below are left out when empty.
    if (!images.empty()) {
        body += ",\"images\":[";
        body += images;
        body += ']';
    }
    if (!tool_calls.empty()) {
        body += ",\"tool_calls\":[";
        body += tool_calls;
        body += ']';
    }
    if (reasoning_content) {
        body += ",\"reasoning_content\":";
        append_json_string(body, *reasoning_content);
    }
    if (!displayed.empty()) {
        body += ",\"reasoning\":";
        append_json_string(body, displayed);
    }
    body += "},\"finish_reason\":";
    append_json_string(body, finish);
    body += ",\"logprobs\":";
    if (logprobs) {
        append_json(body, logprobs::to_json(*logprobs));
    } else {
        body += "null";
    }
    body += "}],\"usage\":";
    // Without a complete usage the null pointer makes this member null, so the key is always
    // there.
    body += completed_chat_usage(result.usage ? &*result.usage : nullptr);
    // The comma is written here because the key follows "usage" at the top level, and an empty
    // list adds nothing.
    if (!ignored_parameters.empty()) {
        body += ',';
        append_json_string(body, kIgnoredParametersKey);
        body += ':';
        append_json_string_array(body, ignored_parameters);
    }
    body += '}';
    result.incomplete = incomplete;
    return result;
}

}  // namespace qvn::encode
