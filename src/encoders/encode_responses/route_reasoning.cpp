/*
 * Opens, extends and closes the reasoning output items of a Responses stream and writes their
 * events. Keyed items live in reasoning_: a delta first passes ensure_reasoning, which opens the
 * item on first use, then summary_deltas, which stores the text and writes the frame. The single
 * route item sits in route_reasoning_ but shares summary_deltas. An item's output_index is the
 * size of slots_ at opening, so each opening must push exactly one slot. close_reasoning ends a
 * keyed item by repeating the accumulated text.
 */
#include "encoders/encode_responses/route_reasoning.hpp"

#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/event_frame.hpp"

#include <string>

namespace qvn::encode_responses {

namespace route_reasoning {

// The block index is part of the seed, so two thinking blocks of one response have different
// seeds, such as "r1:thinking:0" and "r1:thinking:1".
std::string thinking_item_id(std::string_view response_id, std::uint32_t block_index) {
    return encode::stable_public_id("rs", std::string(response_id) + ":thinking:" + std::to_string(block_index));
}

// The seed needs no index because the encoder holds at most one route item.
std::string route_item_id(std::string_view response_id) {
    return encode::stable_public_id("rs", std::string(response_id) + ":fireworks");
}

std::string displayed_item_id(std::string_view response_id, std::uint32_t key) {
    return encode::stable_public_id("item", std::string(response_id) + ":reasoning:" + std::to_string(key));
}

}  // namespace route_reasoning

namespace {

namespace bj = boost::json;
using encode::protocol_violation;

constexpr std::string_view kReasoningIdentityChanged = "Responses reasoning item changed provider identity.";
constexpr std::string_view kEncryptedAfterCompletion = "Responses encrypted reasoning arrived after item completion.";
constexpr std::string_view kRouteChanged = "Responses Fireworks reasoning changed provider route.";

// Passed to the frame verbatim by summary_deltas, so it must stay valid JSON.
constexpr std::string_view kEmptySummaryPart = R"({"type":"summary_text","text":""})";

}  // namespace

// A known key only has its item id compared; a different id returns a violation and writes
// nothing.
ResponsesSseEncoder::Result ResponsesSseEncoder::ensure_reasoning(std::uint32_t key, std::string_view item_id,
                                                                  FrameBuffer& out) {
    if (auto found = reasoning_.find(key); found != reasoning_.end()) {
        if (found->second.item_id != item_id) return std::unexpected(protocol_violation(kReasoningIdentityChanged));
        return {};
    }
    state::ReasoningState reasoning;
    reasoning.item_id = item_id;
    // Must be read before the push below: with two slots taken, the item gets index 2 and its slot
    // lands at position 2.
    reasoning.output_index = slots_.size();
    // The item and its index are taken before `reasoning` is moved into the map.
    const bj::value item(reasoning.item(false, state::kInProgress, false));
    auto output_index = reasoning.output_index;
    reasoning_.emplace(key, std::move(reasoning));
    slots_.push_back(state::OutputSlot::for_reasoning(key));
    begin_event(out, "response.output_item.added").number("output_index", output_index).json("item", item).end();
    return {};
}

// Stores the delta as well as sending it, because summary_done_events later repeats the full text
// of each part. The first delta of a summary index is preceded by its part.added event.
void ResponsesSseEncoder::summary_deltas(state::ReasoningState& reasoning, std::uint32_t summary_index,
                                         std::string_view delta, FrameBuffer& out) {
    auto [part, added] = reasoning.summary.try_emplace(summary_index);
    part->second += delta;
    if (added) {
        begin_event(out, "response.reasoning_summary_part.added")
            .text("item_id", reasoning.item_id)
            .number("output_index", reasoning.output_index)
            .number("summary_index", summary_index)
            .raw("part", kEmptySummaryPart)
            .end();
    }
    // The members are rebuilt only when the part changes: deltas for parts 0, 0, 1, 0 build them
    // three times. An unset index differs from any number, so the first delta builds them too.
    if (reasoning.delta_summary_index != summary_index) {
        reasoning.delta_summary_index = summary_index;
        auto& members = reasoning.delta_members;
        // Starts with a comma and ends at "delta":, so it is only valid JSON between the frame
        // head and the delta text.
        members = ",\"item_id\":";
        encode::append_json_string(members, reasoning.item_id);
        members += ",\"output_index\":" + std::to_string(reasoning.output_index);
        members += ",\"summary_index\":" + std::to_string(summary_index) + ",\"delta\":";
    }
    // Built once and shared by all encoders.
    static const std::string head = output::event_head("response.reasoning_summary_text.delta");
    // This frame does not go through begin_event, so it takes and advances the sequence number
    // here. The tail closes the JSON object, and its blank line ends the SSE event.
    output::delta_frame(out, head, sequence_number_++, reasoning.delta_members, delta, "}\n\n");
}

ResponsesSseEncoder::Result ResponsesSseEncoder::reasoning_summary_delta(std::uint32_t key,
                                                                         std::uint32_t summary_index,
                                                                         std::string_view item_id,
                                                                         std::string_view delta, FrameBuffer& out) {
    auto ensured = ensure_reasoning(key, item_id, out);
    if (!ensured) return ensured;
    // The find cannot miss, since a successful ensure_reasoning leaves an entry for the key.
    summary_deltas(reasoning_.find(key)->second, summary_index, delta, out);
    return {};
}

// Writes no event beyond a possible item opening. The content replaces earlier content, and
// close_reasoning puts it in the done item if the envelope asks for it.
ResponsesSseEncoder::Result ResponsesSseEncoder::encrypted_reasoning(std::uint32_t key, std::string_view item_id,
                                                                     std::string_view content, FrameBuffer& out) {
    auto ensured = ensure_reasoning(key, item_id, out);
    if (!ensured) return ensured;
    auto& reasoning = reasoning_.find(key)->second;
    // By now the done event has gone out, so the content could no longer appear in it.
    if (reasoning.done) return std::unexpected(protocol_violation(kEncryptedAfterCompletion));
    reasoning.encrypted_content = std::string(content);
    return {};
}

// A provider thinking block streams as the summary of its own reasoning item.
ResponsesSseEncoder::Result ResponsesSseEncoder::thinking_delta(std::uint32_t block_index, std::string_view delta,
                                                                FrameBuffer& out) {
    // The block index is also the reasoning_ key, so later deltas of a block reach the same item.
    return reasoning_summary_delta(block_index, 0, route_reasoning::thinking_item_id(response_id_, block_index), delta,
                                   out);
}

// Extends the current displayed item while it is the newest output item, otherwise starts another.
// With a message opened between two texts, the first uses key 4294967294 and the second
// 4294967293.
ResponsesSseEncoder::Result ResponsesSseEncoder::displayed_reasoning(std::string_view text, FrameBuffer& out) {
    if (text.empty() || !envelope_.reasoning_shown) return {};
    std::uint32_t key = route_reasoning::kFirstDisplayedReasoningKey;
    if (displayed_reasoning_index_) {
        key = *displayed_reasoning_index_;
        bool current_is_last = !slots_.empty() && slots_.back().kind == state::OutputSlot::Kind::reasoning &&
                               slots_.back().index == key;
        if (!current_is_last) key -= 1;
    }
    displayed_reasoning_index_ = key;
    return reasoning_summary_delta(key, 0, route_reasoning::displayed_item_id(response_id_, key), text, out);
}

// The first call fixes the route identity and opens the item, even when the text is empty or
// hidden by the envelope.
ResponsesSseEncoder::Result ResponsesSseEncoder::route_reasoning(std::string_view route_identity,
                                                                 std::string_view text, FrameBuffer& out) {
    if (route_identity_ && *route_identity_ != route_identity) return std::unexpected(protocol_violation(kRouteChanged));
    if (!route_identity_) route_identity_ = std::string(route_identity);
    if (!route_reasoning_) {
        state::ReasoningState reasoning;
        reasoning.item_id = route_reasoning::route_item_id(response_id_);
        reasoning.output_index = slots_.size();
        reasoning.status = state::kInProgress;
        const bj::value item(reasoning.item(false, state::kInProgress, false));
        auto output_index = reasoning.output_index;
        route_reasoning_ = std::move(reasoning);
        slots_.push_back(state::OutputSlot::for_route_reasoning());
        begin_event(out, "response.output_item.added").number("output_index", output_index).json("item", item).end();
    }
    // With both flags off the text is neither sent nor stored.
    if (!text.empty() && (envelope_.reasoning_exposed || envelope_.reasoning_shown))
        summary_deltas(*route_reasoning_, 0, text, out);
    return {};
}

// Goes through the parts in ascending summary index; an item without parts yields no events.
void ResponsesSseEncoder::summary_done_events(const state::ReasoningState& reasoning, FrameBuffer& out) {
    for (const auto& [summary_index, text] : reasoning.summary) {
        begin_event(out, "response.reasoning_summary_text.done")
            .text("item_id", reasoning.item_id)
            .number("output_index", reasoning.output_index)
            .number("summary_index", summary_index)
            .text("text", text)
            .end();
        begin_event(out, "response.reasoning_summary_part.done")
            .text("item_id", reasoning.item_id)
            .number("output_index", reasoning.output_index)
            .number("summary_index", summary_index)
            .json("part", bj::value(state::summary_part(text)))
            .end();
    }
}

// An unknown key or an item already done is ignored, so repeated calls write the done events once.
// The route item is not in reasoning_ and is not closed here.
void ResponsesSseEncoder::close_reasoning(std::uint32_t key, state::StatusCode code, FrameBuffer& out) {
    auto found = reasoning_.find(key);
    if (found == reasoning_.end() || found->second.done) return;
    auto& reasoning = found->second;
    reasoning.done = true;
    // A final status set earlier wins: an item marked incomplete stays so when closed with
    // kCompleted.
    if (!reasoning.status || *reasoning.status == state::kInProgress) reasoning.status = code;
    const bj::value item(reasoning.item(true, code, envelope_.include_encrypted_reasoning));
    summary_done_events(reasoning, out);
    begin_event(out, "response.output_item.done")
        .number("output_index", reasoning.output_index)
        .json("item", item)
        .end();
}

}  // namespace qvn::encode_responses
