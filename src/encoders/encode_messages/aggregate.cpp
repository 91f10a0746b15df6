/*
 * Folds a finished list of events into one Messages response body, or into a failure or a protocol
 * error. A first pass collects what bears on the outcome: tool names, refusal, answer text and
 * safeguard results. A second pass places content blocks in a list of slots, where a tool call
 * reserves its position on start and fills it on completion. The maps from event index to slot
 * position let later events reach earlier blocks. After both passes the sealed reasoning carrier
 * is appended when one is due, unfilled slots are dropped, and the message is assembled around the
 * remaining blocks.
 */
#include "encoders/encode_messages/aggregate.hpp"

#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode/contract.hpp"
#include "encoders/encode/event_visit.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "encoders/encode_messages/terminal.hpp"
#include "json/reader.hpp"
#include "events/reasoning_display.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace qvn::encode_messages::aggregate {

namespace {

namespace bj = boost::json;
using E = events::Event;
using encode::OneOf;

bj::object thinking_block(std::string_view thinking) {
    bj::object block;
    block.reserve(3);
    block["type"] = "thinking";
    block["thinking"] = thinking;
    // Stays empty unless ThinkingSignature events append to it; displayed reasoning blocks keep it
    // empty.
    block["signature"] = "";
    return block;
}

bj::object text_block(std::string_view text) {
    bj::object block;
    block.reserve(2);
    block["type"] = "text";
    block["text"] = text;
    return block;
}

bool is_text_block(const std::optional<bj::value>& slot) {
    // An empty slot is a tool call that has started but not completed, so it counts as no text
    // block and text after it opens a new one.
    if (!slot || !slot->is_object()) return false;
    const auto* type = slot->get_object().if_contains("type");
    return type && type->is_string() && type->get_string() == "text";
}

void append_member(bj::value& block, std::string_view key, std::string_view text) {
    // The block must be an object, or get_object throws. A missing key is inserted as null and
    // then takes the text, as does a member of another type; only a string is extended.
    auto& member = block.get_object()[key];
    if (auto* string = member.if_string()) {
        string->append(text);
    } else {
        member = text;
    }
}

bj::object tool_block(std::string_view type, const events::CompletedToolCall& call, bj::value input) {
    bj::object block;
    block.reserve(4);
    block["type"] = type;
    block["id"] = call.call_id;
    block["name"] = call.name;
    block["input"] = std::move(input);
    return block;
}

}  // namespace

// Finds the thinking block of an event index, or appends an empty one. Text and signature events
// both come through here, so either may arrive first and they still share a block. Positions are
// stored instead of pointers because slots may reallocate as it grows.
std::size_t thinking_slot(ContentSlots& slots, ThinkingSlots& thinking_slots, std::uint32_t index) {
    auto found = thinking_slots.find(index);
    if (found != thinking_slots.end()) return found->second;
    slots.emplace_back(thinking_block(""));
    thinking_slots.emplace(index, slots.size() - 1);
    return slots.size() - 1;
}

// Reports trouble in two ways. A failed turn, or a refusal without text, is a normal result with
// failure set and no body, while a missing terminal, a broken tool-call or reasoning sequence,
// unparsable JSON or an absent carrier returns an error.
std::expected<encode::AggregatedCompletion, qvn::errors::PublicError> completed_messages_body_with_reasoning(
    std::string_view request_id, std::string_view model, const std::vector<events::Event>& events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& sealed_carrier,
    bool pass_route_reasoning, bool display_reasoning) {
    const events::Event* terminal = encode::last_terminal(events);
    if (!terminal) return std::unexpected(encode::missing_terminal_error());

    encode::AggregatedCompletion result;
    result.usage = encode::last_complete_usage(events);
    result.incomplete = terminal->is<E::Incomplete>();
    bool refused = false;
    bool answered = false;  // some answer text, refusal text included
    // Points into events, which outlives this call, so the value is copied only when the message
    // is built. If several arrive, the last one is used.
    const bj::value* safeguard_results = nullptr;
    auto add_tool_name = [&](const events::CompletedToolCall& call) {
        // Names are listed once each, in order of first completion, with client and server tools
        // in the same list.
        if (std::find(result.tool_names.begin(), result.tool_names.end(), call.name) == result.tool_names.end())
            result.tool_names.push_back(call.name);
    };
    for (const auto& event : events) {
        encode::visit(
            event, [&](const OneOf<E::ToolCallCompleted, E::ServerToolUseCompleted> auto& e) { add_tool_name(e.call); },
            [&](const OneOf<E::RefusalDelta, E::ProviderRefusalDelta> auto& e) {
                refused = true;
                answered = answered || !e.text.empty();
            },
            [&](const OneOf<E::TextDelta, E::ProviderTextDelta> auto& e) { answered = answered || !e.text.empty(); },
            [&](const E::SafeguardResults& e) { safeguard_results = &e.results; },
            // Placed by the content pass below, or without a bearing on the outcome.
            [](const OneOf<E::GeminiThoughtPart, E::Image, E::ChoiceLogprobsDelta, E::ProviderResponsesLogprobs,
                           E::ProviderOutputItemStarted, E::ProviderOutputItemCompleted,
                           E::ReasoningSummaryDelta, E::ThinkingDelta, E::ThinkingSignature, E::RedactedThinking,
                           E::EncryptedReasoning, E::ReasoningTextDelta, E::ReasoningContentDelta, E::ToolCallStarted,
                           E::ToolArgumentsDelta, E::ServerToolUseStarted, E::ServerToolArgumentsDelta,
                           E::ServerToolResult, E::HostedToolItemStarted, E::HostedToolItemProgress,
                           E::HostedToolItemCompleted, E::ProviderTextAnnotation, E::TextBlockStarted,
                           E::CitationDelta, E::Usage, E::Completed, E::Incomplete, E::CompletedAtStopSequence,
                           E::PausedTurn, E::Failed> auto&) {});
    }
    if (const auto* failed = terminal->get_if<E::Failed>()) {
        // Usage and tool names gathered so far stay in the result; only the body is left out.
        result.failure = failed->failure;
        result.incomplete = false;
        return result;
    }
    // A refusal that came with text is answered as the message it wrote; one without any is not.
    if (refused && !answered) {
        result.failure = refused_answer_failure();
        return result;
    }
    // Run for its checks as well as its value: a duplicate tool-call start or a change of
    // reasoning route ends the build here, even if no carrier would be appended. It also
    // guarantees that each client completion seen below has a matching start.
    auto candidate = encode::reasoning_carrier_candidate(events);
    if (!candidate) return std::unexpected(std::move(candidate.error()));

    ContentSlots slots;
    ThinkingSlots thinking_slots;
    std::unordered_map<std::uint32_t, std::size_t> tool_slots;
    std::unordered_map<std::uint32_t, std::size_t> server_tool_slots;
    // Position of the latest displayed reasoning block. It is still the last block exactly when
    // this plus one equals slots.size(): position 2 with three slots is last, with four it is not.
    std::optional<std::size_t> displayed_slot;
    reasoning_display::DisplayJoiner joiner;
    // Set by completed client tool calls only; server tool calls leave it false. It decides both
    // the stop reason and whether a carrier is needed.
    bool tool_use = false;

    auto parse = [](std::string_view text) -> std::expected<bj::value, qvn::errors::PublicError> {
        auto parsed = json::parse_lenient(text);
        if (!parsed) return std::unexpected(qvn::errors::PublicError::internal());
        return std::move(*parsed);
    };

    using Placed = std::expected<void, qvn::errors::PublicError>;
    for (const auto& event : events) {
        auto placed = encode::visit(
            event,
            [&](const OneOf<E::TextDelta, E::ProviderTextDelta, E::RefusalDelta, E::ProviderRefusalDelta> auto& e)
                -> Placed {
                // Skipping empty text keeps it from opening a block with nothing in it.
                if (e.text.empty()) return {};
                // Text joins only the block directly before it. "Hel" and "lo" in a row give one
                // block "Hello", but a tool call starting between them gives two blocks around the
                // tool's slot.
                if (!slots.empty() && is_text_block(slots.back()) &&
                    slots.back()->get_object().at("text").is_string()) {
                    slots.back()->get_object().at("text").get_string().append(e.text);
                } else {
                    slots.emplace_back(text_block(e.text));
                }
                return {};
            },
            [&](const E::TextBlockStarted&) -> Placed {
                // Opens a block even when the last one is text, so the deltas that follow go here
                // instead of extending the earlier block.
                slots.emplace_back(text_block(""));
                return {};
            },
            [&](const OneOf<E::ReasoningSummaryDelta, E::ReasoningTextDelta, E::ReasoningContentDelta> auto&)
                -> Placed {
                // Something was placed after the last displayed reasoning, so the next piece
                // starts a new block and must not be joined to the old one. This has to happen
                // before joiner.delta sees the event.
                if (displayed_slot && *displayed_slot + 1 != slots.size()) joiner = {};
                // Route reasoning is shown under either flag, while summaries and reasoning text
                // need display_reasoning.
                bool shown = event.is<E::ReasoningContentDelta>() ? pass_route_reasoning || display_reasoning
                                                                  : display_reasoning;
                if (!shown) return {};
                auto text = joiner.delta(event, false);
                // The joiner may have nothing to show for an event, in which case no block is
                // opened.
                if (!text) return {};
                if (displayed_slot && *displayed_slot + 1 == slots.size()) {
                    append_member(*slots.back(), "thinking", *text);
                } else {
                    slots.emplace_back(thinking_block(*text));
                    displayed_slot = slots.size() - 1;
                }
                return {};
            },
            [&](const E::ThinkingDelta& e) -> Placed {
                if (e.text.empty()) return {};
                // Keyed by event index and not by position, so interleaved deltas of two indexes
                // each reach their own block, even when other content lies between.
                auto slot = thinking_slot(slots, thinking_slots, e.index);
                append_member(*slots[slot], "thinking", e.text);
                return {};
            },
            [&](const E::ThinkingSignature& e) -> Placed {
                // A signature with no preceding text still creates a block, with empty thinking.
                auto slot = thinking_slot(slots, thinking_slots, e.index);
                append_member(*slots[slot], "signature", e.signature);
                return {};
            },
            [&](const E::RedactedThinking& e) -> Placed {
                bj::object block;
                block["type"] = "redacted_thinking";
                block["data"] = e.data;
                slots.emplace_back(std::move(block));
                return {};
            },
            [&](const E::ToolCallStarted& e) -> Placed {
                // The empty slot holds the call's place, so blocks follow start order. If a call
                // starts, text arrives and the call then completes, the tool block is in slot 0
                // and the text in slot 1.
                tool_slots[e.index] = slots.size();
                slots.emplace_back();
                return {};
            },
            [&](const E::ToolCallCompleted& e) -> Placed {
                auto found = tool_slots.find(e.index);
                if (found == tool_slots.end()) return {};
                auto input = parse(e.call.raw_arguments);
                // Arguments that cannot be parsed fail the whole body; no partial message is
                // returned.
                if (!input) return std::unexpected(std::move(input.error()));
                slots[found->second] = tool_block("tool_use", e.call, std::move(*input));
                tool_use = true;
                return {};
            },
            [&](const E::ServerToolUseStarted& e) -> Placed {
                // Server tools have a map of their own, so a client call and a server call with
                // the same index do not overwrite each other's slot.
                server_tool_slots[e.index] = slots.size();
                slots.emplace_back();
                return {};
            },
            [&](const E::ServerToolUseCompleted& e) -> Placed {
                auto found = server_tool_slots.find(e.index);
                // The carrier check does not cover server calls, so a completion without a start
                // can get here. It adds no block, though the first pass has already listed its
                // name.
                if (found == server_tool_slots.end()) return {};
                auto input = parse(e.call.raw_arguments);
                if (!input) return std::unexpected(std::move(input.error()));
                slots[found->second] = tool_block("server_tool_use", e.call, std::move(*input));
                return {};
            },
            [&](const E::ServerToolResult& e) -> Placed {
                auto block = parse(e.block);
                if (!block) return std::unexpected(std::move(block.error()));
                // The result is a separate block placed where it arrives, not merged into the slot
                // of the call it answers.
                slots.emplace_back(std::move(*block));
                return {};
            },
            [&](const E::CitationDelta& e) -> Placed {
                auto citation = parse(e.citation);
                if (!citation) return std::unexpected(std::move(citation.error()));
                std::size_t target = slots.size();
                // Walks back to the nearest text block, passing over tools, thinking and unfilled
                // slots, so a citation arriving after another block still attaches to the text
                // before it. target stays at slots.size() when there is none.
                for (std::size_t i = slots.size(); i-- > 0;) {
                    if (is_text_block(slots[i])) {
                        target = i;
                        break;
                    }
                }
                // With no text yet, an empty block is created to hold the citation; text that
                // follows directly is appended to it.
                if (target == slots.size()) slots.emplace_back(text_block(""));
                // Taken after the possible emplace_back, since growing slots could invalidate an
                // earlier reference.
                auto& block = slots[target]->get_object();
                if (auto* citations = block.if_contains("citations"); citations && citations->is_array()) {
                    citations->get_array().emplace_back(std::move(*citation));
                } else {
                    bj::array list;
                    list.emplace_back(std::move(*citation));
                    // The list is created with the first citation, so text blocks without one have
                    // no citations member. Later citations are appended in arrival order.
                    block.insert_or_assign("citations", std::move(list));
                }
                return {};
            },
            // Read by the scan above (safeguard results, usage, the terminal), joined
            // from their started and completed events (arguments), or without a Messages form.
            [](const OneOf<E::GeminiThoughtPart, E::Image, E::ChoiceLogprobsDelta,
                           E::ProviderResponsesLogprobs, E::ProviderOutputItemStarted,
                           E::ProviderOutputItemCompleted, E::EncryptedReasoning, E::ToolArgumentsDelta,
                           E::ServerToolArgumentsDelta, E::HostedToolItemStarted, E::HostedToolItemProgress,
                           E::HostedToolItemCompleted, E::ProviderTextAnnotation, E::SafeguardResults, E::Usage,
                           E::Completed, E::Incomplete, E::CompletedAtStopSequence, E::PausedTurn,
                           E::Failed> auto&) -> Placed { return {}; });
        if (!placed) return std::unexpected(std::move(placed.error()));
    }

    // Incomplete and paused turns do not count as completions, so they get no carrier even if a
    // client tool call finished.
    bool completion = terminal->is<E::Completed>() || terminal->is<E::CompletedAtStopSequence>();
    // A refused answer carries no reasoning continuation: nothing is sealed for it.
    if (!refused && completion && tool_use && *candidate) {
        // A candidate exists, so the caller had to have it sealed before this call and pass the
        // result in. Going on without it would silently lose the reasoning, so the body is refused
        // instead.
        if (!sealed_carrier) return std::unexpected(encode::protocol_violation(kMessagesReasoningNotSealed));
        bj::object block;
        block["type"] = "redacted_thinking";
        block["data"] = *sealed_carrier;
        // Appended after the second pass, which makes the carrier the last content block.
        slots.emplace_back(std::move(block));
    }

    bj::array content;
    content.reserve(slots.size());
    // Slots still empty belong to server calls that never completed, or to client calls left open
    // in a turn without route reasoning; they vanish without disturbing the order of the rest.
    for (auto& slot : slots)
        if (slot) content.emplace_back(std::move(*slot));

    bj::object message;
    message.reserve(10);
    message["id"] = encode::stable_public_id("msg", request_id);
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = model;
    message["content"] = std::move(content);
    // tool_use is final only after the second pass, so the stop reason is computed here and not
    // with the terminal's other properties above.
    message["stop_reason"] = terminal::stop_reason(*terminal, tool_use);
    if (const auto* stopped = terminal->get_if<E::CompletedAtStopSequence>()) {
        message["stop_sequence"] = stopped->stop_sequence;
    } else {
        // Written as null for the other terminals, so the member is present in every message.
        message["stop_sequence"] = nullptr;
    }
    // A null pointer tells messages_usage that the events held no complete usage.
    message["usage"] = usage::messages_usage(result.usage ? &*result.usage : nullptr);
    if (safeguard_results) message["safeguard_results"] = *safeguard_results;
    disclose_ignored_parameters(message, ignored_parameters);
    result.body = std::move(message);
    return result;
}

}  // namespace qvn::encode_messages::aggregate
