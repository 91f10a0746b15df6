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

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace qvn::encode {

namespace {

namespace bj = boost::json;
using E = events::Event;

bj::object tool_call_object(const events::CompletedToolCall& call) {
    bj::object object;
    object.reserve(3);
    object["id"] = call.call_id;
    if (call.custom) {
        object["type"] = "custom";
        object["custom"] = bj::object{{"name", call.name}, {"input", call.raw_arguments}};
    } else {
        object["type"] = "function";
        object["function"] = bj::object{{"name", call.name}, {"arguments", call.raw_arguments}};
    }
    return object;
}

bj::value text_or_null(const std::string& text) {
    if (text.empty()) return nullptr;
    return bj::value(text);
}

}  // namespace

errors::PublicError missing_terminal_error() {
    return errors::PublicError::make(502, "all_routes_failed", "Provider stream ended without a terminal result.",
                                     "api_error");
}

const events::Event* last_terminal(const std::vector<events::Event>& events) {
    for (auto it = events.rbegin(); it != events.rend(); ++it)
        if (it->is_terminal()) return &*it;
    return nullptr;
}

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
    result.usage = last_complete_usage(events);
    for (const auto& event : events) {
        const auto* completed = event.get_if<E::ToolCallCompleted>();
        if (completed && std::find(result.tool_names.begin(), result.tool_names.end(), completed->call.name) ==
                             result.tool_names.end())
            result.tool_names.push_back(completed->call.name);
    }
    if (const auto* failed = terminal->get_if<E::Failed>()) {
        result.failure = failed->failure;
        return result;
    }

    std::string answer;
    std::string refusal;
    std::string route_reasoning;
    bj::array tool_calls;
    bj::array images;
    for (const auto& event : events) {
        encode::visit(
            event, [&](const OneOf<E::TextDelta, E::ProviderTextDelta> auto& e) { answer += e.text; },
            [&](const OneOf<E::RefusalDelta, E::ProviderRefusalDelta> auto& e) { refusal += e.text; },
            [&](const E::ToolCallCompleted& e) { tool_calls.emplace_back(tool_call_object(e.call)); },
            [&](const E::Image& e) { images.emplace_back(image_output::chat_image_value(e.url)); },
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
    if (!candidate) return std::unexpected(std::move(candidate.error()));

    bool incomplete = terminal->is<E::Incomplete>();
    std::string_view finish = incomplete ? "length" : !tool_calls.empty() ? "tool_calls" : "stop";

    bj::object message;
    message["role"] = "assistant";
    message["content"] = text_or_null(answer);
    message["refusal"] = text_or_null(refusal);
    if (!images.empty()) message["images"] = std::move(images);
    if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);
    bool completion = terminal->is<E::Completed>() || terminal->is<E::CompletedAtStopSequence>();
    if (completion && *candidate && !pass_route_reasoning) {
        if (!sealed_carrier) return std::unexpected(protocol_violation(kChatReasoningNotSealed));
        message["reasoning_content"] = *sealed_carrier;
    } else if (pass_route_reasoning && !route_reasoning.empty()) {
        message["reasoning_content"] = route_reasoning;
    }
    if (display_reasoning) {
        reasoning_display::DisplayJoiner joiner;
        std::string displayed;
        for (const auto& event : events)
            if (auto piece = joiner.delta(event, pass_route_reasoning)) displayed += *piece;
        if (!displayed.empty()) message["reasoning"] = std::move(displayed);
    }

    bj::object choice;
    choice.reserve(4);
    choice["index"] = 0;
    choice["message"] = std::move(message);
    choice["finish_reason"] = finish;
    if (logprobs) {
        choice["logprobs"] = logprobs::to_json(*logprobs);
    } else {
        choice["logprobs"] = nullptr;
    }

    bj::object body;
    body.reserve(7);
    body["id"] = stable_public_id("chatcmpl", request_id);
    body["object"] = "chat.completion";
    body["created"] = created;
    body["model"] = model;
    bj::array choices;
    choices.emplace_back(std::move(choice));
    body["choices"] = std::move(choices);
    body["usage"] = completed_chat_usage(result.usage ? &*result.usage : nullptr);
    if (!ignored_parameters.empty()) {
        bj::array names;
        names.reserve(ignored_parameters.size());
        for (const auto& name : ignored_parameters) names.emplace_back(name);
        body[kIgnoredParametersKey] = std::move(names);
    }
    result.body = std::move(body);
    result.incomplete = incomplete;
    return result;
}

}  // namespace qvn::encode
