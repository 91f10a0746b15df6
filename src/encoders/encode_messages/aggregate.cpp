#include "encoders/encode_messages/aggregate.hpp"

#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode/contract.hpp"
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

bj::object thinking_block(std::string_view thinking) {
    bj::object block;
    block.reserve(3);
    block["type"] = "thinking";
    block["thinking"] = thinking;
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
    if (!slot || !slot->is_object()) return false;
    const auto* type = slot->get_object().if_contains("type");
    return type && type->is_string() && type->get_string() == "text";
}

void append_member(bj::value& block, std::string_view key, std::string_view text) {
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

std::size_t thinking_slot(ContentSlots& slots, ThinkingSlots& thinking_slots, std::uint32_t index) {
    auto found = thinking_slots.find(index);
    if (found != thinking_slots.end()) return found->second;
    slots.emplace_back(thinking_block(""));
    thinking_slots.emplace(index, slots.size() - 1);
    return slots.size() - 1;
}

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
    const bj::value* safeguard_results = nullptr;
    for (const auto& event : events) {
        const events::CompletedToolCall* call = nullptr;
        if (const auto* completed = event.get_if<E::ToolCallCompleted>()) call = &completed->call;
        if (const auto* completed = event.get_if<E::ServerToolUseCompleted>()) call = &completed->call;
        if (call && std::find(result.tool_names.begin(), result.tool_names.end(), call->name) == result.tool_names.end())
            result.tool_names.push_back(call->name);
        if (event.is<E::RefusalDelta>() || event.is<E::ProviderRefusalDelta>()) refused = true;
        if (const auto* safeguard = event.get_if<E::SafeguardResults>()) safeguard_results = &safeguard->results;
    }
    if (const auto* failed = terminal->get_if<E::Failed>()) {
        result.failure = failed->failure;
        result.incomplete = false;
        return result;
    }
    if (refused) {
        result.failure = refused_answer_failure();
        return result;
    }
    auto candidate = encode::reasoning_carrier_candidate(events);
    if (!candidate) return std::unexpected(std::move(candidate.error()));

    ContentSlots slots;
    ThinkingSlots thinking_slots;
    std::unordered_map<std::uint32_t, std::size_t> tool_slots;
    std::unordered_map<std::uint32_t, std::size_t> server_tool_slots;
    std::optional<std::size_t> displayed_slot;
    reasoning_display::DisplayJoiner joiner;
    bool tool_use = false;

    auto parse = [](std::string_view text) -> std::expected<bj::value, qvn::errors::PublicError> {
        auto parsed = json::parse_lenient(text);
        if (!parsed) return std::unexpected(qvn::errors::PublicError::internal());
        return std::move(*parsed);
    };

    for (const auto& event : events) {
        switch (event.kind()) {
            case events::kind_index<E::TextDelta>:
            case events::kind_index<E::ProviderTextDelta>: {
                const auto& text = event.is<E::TextDelta>() ? event.get_if<E::TextDelta>()->text
                                                            : event.get_if<E::ProviderTextDelta>()->text;
                if (text.empty()) break;
                if (!slots.empty() && is_text_block(slots.back()) &&
                    slots.back()->get_object().at("text").is_string()) {
                    slots.back()->get_object().at("text").get_string().append(text);
                } else {
                    slots.emplace_back(text_block(text));
                }
                break;
            }
            case events::kind_index<E::TextBlockStarted>:
                slots.emplace_back(text_block(""));
                break;
            case events::kind_index<E::ReasoningSummaryDelta>:
            case events::kind_index<E::ReasoningTextDelta>:
            case events::kind_index<E::ReasoningContentDelta>: {
                if (displayed_slot && *displayed_slot + 1 != slots.size()) joiner = {};
                bool shown = event.is<E::ReasoningContentDelta>() ? pass_route_reasoning || display_reasoning
                                                                  : display_reasoning;
                if (!shown) break;
                auto text = joiner.delta(event, false);
                if (!text) break;
                if (displayed_slot && *displayed_slot + 1 == slots.size()) {
                    append_member(*slots.back(), "thinking", *text);
                } else {
                    slots.emplace_back(thinking_block(*text));
                    displayed_slot = slots.size() - 1;
                }
                break;
            }
            case events::kind_index<E::ThinkingDelta>: {
                const auto& thinking = *event.get_if<E::ThinkingDelta>();
                if (thinking.text.empty()) break;
                auto slot = thinking_slot(slots, thinking_slots, thinking.index);
                append_member(*slots[slot], "thinking", thinking.text);
                break;
            }
            case events::kind_index<E::ThinkingSignature>: {
                const auto& signature = *event.get_if<E::ThinkingSignature>();
                auto slot = thinking_slot(slots, thinking_slots, signature.index);
                append_member(*slots[slot], "signature", signature.signature);
                break;
            }
            case events::kind_index<E::RedactedThinking>: {
                bj::object block;
                block["type"] = "redacted_thinking";
                block["data"] = event.get_if<E::RedactedThinking>()->data;
                slots.emplace_back(std::move(block));
                break;
            }
            case events::kind_index<E::ToolCallStarted>:
                tool_slots[event.get_if<E::ToolCallStarted>()->index] = slots.size();
                slots.emplace_back();
                break;
            case events::kind_index<E::ToolCallCompleted>: {
                const auto& completed = *event.get_if<E::ToolCallCompleted>();
                auto found = tool_slots.find(completed.index);
                if (found == tool_slots.end()) break;
                auto input = parse(completed.call.raw_arguments);
                if (!input) return std::unexpected(std::move(input.error()));
                slots[found->second] = tool_block("tool_use", completed.call, std::move(*input));
                tool_use = true;
                break;
            }
            case events::kind_index<E::ServerToolUseStarted>:
                server_tool_slots[event.get_if<E::ServerToolUseStarted>()->index] = slots.size();
                slots.emplace_back();
                break;
            case events::kind_index<E::ServerToolUseCompleted>: {
                const auto& completed = *event.get_if<E::ServerToolUseCompleted>();
                auto found = server_tool_slots.find(completed.index);
                if (found == server_tool_slots.end()) break;
                auto input = parse(completed.call.raw_arguments);
                if (!input) return std::unexpected(std::move(input.error()));
                slots[found->second] = tool_block("server_tool_use", completed.call, std::move(*input));
                break;
            }
            case events::kind_index<E::ServerToolResult>: {
                auto block = parse(event.get_if<E::ServerToolResult>()->block);
                if (!block) return std::unexpected(std::move(block.error()));
                slots.emplace_back(std::move(*block));
                break;
            }
            case events::kind_index<E::CitationDelta>: {
                auto citation = parse(event.get_if<E::CitationDelta>()->citation);
                if (!citation) return std::unexpected(std::move(citation.error()));
                std::size_t target = slots.size();
                for (std::size_t i = slots.size(); i-- > 0;) {
                    if (is_text_block(slots[i])) {
                        target = i;
                        break;
                    }
                }
                if (target == slots.size()) slots.emplace_back(text_block(""));
                auto& block = slots[target]->get_object();
                if (auto* citations = block.if_contains("citations"); citations && citations->is_array()) {
                    citations->get_array().emplace_back(std::move(*citation));
                } else {
                    bj::array list;
                    list.emplace_back(std::move(*citation));
                    block.insert_or_assign("citations", std::move(list));
                }
                break;
            }
            default:
                break;
        }
    }

    bool completion = terminal->is<E::Completed>() || terminal->is<E::CompletedAtStopSequence>();
    if (completion && tool_use && *candidate) {
        if (!sealed_carrier) return std::unexpected(encode::protocol_violation(kMessagesReasoningNotSealed));
        bj::object block;
        block["type"] = "redacted_thinking";
        block["data"] = *sealed_carrier;
        slots.emplace_back(std::move(block));
    }

    bj::array content;
    content.reserve(slots.size());
    for (auto& slot : slots)
        if (slot) content.emplace_back(std::move(*slot));

    bj::object message;
    message.reserve(10);
    message["id"] = encode::stable_public_id("msg", request_id);
    message["type"] = "message";
    message["role"] = "assistant";
    message["model"] = model;
    message["content"] = std::move(content);
    message["stop_reason"] = terminal::stop_reason(*terminal, tool_use);
    if (const auto* stopped = terminal->get_if<E::CompletedAtStopSequence>()) {
        message["stop_sequence"] = stopped->stop_sequence;
    } else {
        message["stop_sequence"] = nullptr;
    }
    message["usage"] = usage::messages_usage(result.usage ? &*result.usage : nullptr);
    if (safeguard_results) message["safeguard_results"] = *safeguard_results;
    disclose_ignored_parameters(message, ignored_parameters);
    result.body = std::move(message);
    return result;
}

}  // namespace qvn::encode_messages::aggregate
