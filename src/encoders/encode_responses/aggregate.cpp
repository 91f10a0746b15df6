/*
 * Turns a collected event list into one Responses body by driving the stream encoder and keeping
 * its response object instead of its frames. The terminal event is looked up first: a list without
 * one is an error, and a failed one returns early with the failure, usage and tool names but no
 * body. Otherwise the optional extras are set on the encoder, start runs once, and events are fed
 * in order until the encoder has finished. An error from start or feed ends the call and is passed
 * on unchanged.
 */
#include "encoders/encode_responses/aggregate.hpp"

#include "encoders/encode/event_visit.hpp"

#include <algorithm>

namespace qvn::encode_responses::aggregate {

namespace {

using E = events::Event;
using encode::OneOf;

// The linear search keeps the names in order of first use without a second container: "a", "b",
// "a" gives "a", "b".
void add_name(std::vector<std::string>& names, std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
}

}  // namespace

errors::PublicError no_terminal_result_error() {
    return errors::PublicError::make(502, "all_routes_failed", "Responses encoding produced no terminal result.",
                                     "api_error");
}

std::vector<std::string> responses_tool_names(const std::vector<events::Event>& events) {
    std::vector<std::string> names;
    for (const auto& event : events) {
        encode::visit(
            event, [&](const E::ToolCallCompleted& e) { add_name(names, e.call.name); },
            [&](const E::HostedToolItemCompleted& e) {
                // The suffix separates calls from other hosted items: "web_search_call" is listed
                // under its item type, while a type without "_call" adds nothing.
                if (std::string_view(e.item_type).ends_with("_call")) add_name(names, e.item_type);
            },
            // No completion of a call the Responses output lists (it refuses server tools).
            [](const OneOf<E::GeminiThoughtPart, E::TextDelta, E::Image, E::RefusalDelta, E::ChoiceLogprobsDelta,
                           E::ProviderTextDelta, E::ProviderResponsesLogprobs, E::ProviderRefusalDelta,
                           E::ProviderOutputItemStarted, E::ProviderOutputItemCompleted, E::ReasoningSummaryDelta,
                           E::ThinkingDelta, E::ThinkingSignature, E::RedactedThinking, E::EncryptedReasoning,
                           E::ReasoningTextDelta, E::ReasoningContentDelta, E::ToolCallStarted, E::ToolArgumentsDelta,
                           E::ServerToolUseStarted, E::ServerToolArgumentsDelta, E::ServerToolUseCompleted,
                           E::ServerToolResult, E::HostedToolItemStarted, E::HostedToolItemProgress,
                           E::ProviderTextAnnotation, E::TextBlockStarted, E::CitationDelta, E::SafeguardResults,
                           E::Usage, E::Completed, E::Incomplete, E::CompletedAtStopSequence, E::PausedTurn,
                           E::Failed> auto&) {});
    }
    return names;
}

std::expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_with_gateway_tools(
    std::string_view request_id, std::string_view model, std::int64_t created_at,
    envelope::ResponsesEnvelope envelope, const std::vector<events::Event>& events,
    const std::optional<std::string>& sealed_carrier, const WebSearch* web_search,
    const ToolSearchPrelude* prelude) {
    const E* terminal = encode::last_terminal(events);
    if (!terminal) return std::unexpected(encode::missing_terminal_error());

    encode::AggregatedCompletion result;
    // Usage and tool names are collected before the failure check, so a failed result carries them
    // too.
    result.usage = encode::last_complete_usage(events);
    result.tool_names = responses_tool_names(events);
    if (const auto* failed = terminal->get_if<E::Failed>()) {
        result.failure = failed->failure;
        return result;
    }

    auto encoder = ResponsesSseEncoder::make(request_id, model, created_at, std::move(envelope));
    // The extras must be set before start, which writes the web search item and dispatches the
    // prelude events itself. The sealed reasoning is read later, when the terminal event is
    // handled.
    if (web_search) encoder.web_search = *web_search;
    if (prelude) encoder.prelude = *prelude;
    if (sealed_carrier) encoder.sealed_reasoning = *sealed_carrier;

    // One buffer, cleared per call: only the frames of the terminal event are kept.
    encode::FrameBuffer frames;
    auto started = encoder.start(frames);
    if (!started) return std::unexpected(std::move(started.error()));
    bool kept = false;
    for (const auto& event : events) {
        frames.clear();
        auto fed = encoder.feed(event, frames);
        if (!fed) return std::unexpected(std::move(fed.error()));
        // Records whether the terminal event itself wrote any frame; frames from earlier events
        // don't count, as the buffer was cleared before this feed.
        if (event.is_terminal()) kept = !frames.empty();
        // Feeding has to stop here, because feed returns a protocol violation once the encoder has
        // finished.
        if (encoder.finished()) break;
    }
    if (!kept) return std::unexpected(no_terminal_result_error());
    // The last kept frame carries exactly this object (written from it), so it is taken as
    // built rather than read back from the frame text.
    if (!encoder.terminal_response()) return std::unexpected(errors::PublicError::internal());
    result.body = *encoder.terminal_response();
    // An incomplete answer is still a success with a body; this flag lets the caller tell it from
    // a completed one.
    result.incomplete = terminal->is<E::Incomplete>();
    return result;
}

}  // namespace qvn::encode_responses::aggregate
