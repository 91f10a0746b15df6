/*
 * Handles output items the provider describes itself: hosted tool items, the starts and
 * completions of messages, reasoning and tool calls, and probability records. A start is
 * remembered in provider_starts_ under the provider's index and takes the next position in slots_,
 * which becomes the index clients see. Completion checks kind and id against that record, then
 * closes a message or reasoning item; for a tool call it just updates the status, as the call's
 * frames come from the tool methods. Probability records may arrive before the start of their
 * message, so they leave an inferred record that a later start confirms. Hosted items live apart
 * in hosted_ but share slots_.
 */
#include "encoders/encode_responses/provider.hpp"

#include "json/writer.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "dialects/responses_logprobs.hpp"
#include "encoders/encode_responses/event_frame.hpp"
#include "encoders/encode_responses/output.hpp"
#include "json/reader.hpp"

#include <boost/json/object.hpp>

namespace qvn::encode_responses {

namespace {

namespace bj = boost::json;
using encode::protocol_violation;
using events::ProviderOutputItemKind;
using state::MessageKey;

// Hosted items are checked at three points, start, progress and completion; kHostedNotJson serves
// both the first and the last.
constexpr std::string_view kHostedStartedTwice = "Responses hosted tool item was started twice.";
constexpr std::string_view kHostedNotJson = "Responses hosted tool item is not valid JSON.";
constexpr std::string_view kHostedNoId = "Responses hosted tool item omitted its item ID.";
constexpr std::string_view kHostedEventBeforeItem = "Responses hosted tool event arrived before its item.";
constexpr std::string_view kHostedEventAfterCompletion = "Responses hosted tool event arrived after item completion.";
constexpr std::string_view kHostedPayloadNotObject = "Responses hosted tool progress payload is not a JSON object.";
constexpr std::string_view kHostedEventName = "Responses hosted tool progress event type is not a valid event name.";
constexpr std::string_view kHostedCompletedBeforeStart = "Responses hosted tool item completed before its start.";
constexpr std::string_view kHostedCompletedTwice = "Responses hosted tool item completed twice.";
constexpr std::string_view kHostedIdentityChanged = "Responses hosted tool item changed provider identity.";

constexpr std::string_view kInferredMessageMissing = "Responses inferred message is missing";
// Also returned when content has already opened an item under the index, even though no start was
// recorded for it.
constexpr std::string_view kOutputStartedTwice = "Responses provider output-item index was started twice.";
constexpr std::string_view kOutputItemNoId = "Responses provider output item omitted its required item ID.";
constexpr std::string_view kPhaseOnNonMessage = "Responses provider attached a message phase to a non-message item.";
constexpr std::string_view kCompletedBeforeStart = "Responses output item completed before its start.";
constexpr std::string_view kIdentityAtCompletion = "Responses output item changed provider identity at completion.";
constexpr std::string_view kPhaseChanged = "Responses assistant message changed phase at completion.";
constexpr std::string_view kReasoningCompletedBeforeStart = "Responses reasoning completed before its start.";
constexpr std::string_view kReasoningCompletedTwice = "Responses reasoning item completed twice.";
constexpr std::string_view kMessageCompletedBeforeStart = "Responses message completed before its start.";
constexpr std::string_view kMessageCompletedTwice = "Responses message item completed twice.";

// The two size texts differ in scope: kRecordsTooLarge is for a single batch,
// kRecordsOutputTooLarge for the sum kept by one message.
constexpr std::string_view kMultipartRecords = "Responses probability records for multipart content are unsupported.";
constexpr std::string_view kRecordsBeforeMessage = "Responses probabilities arrived before message";
constexpr std::string_view kRecordsIdentityChanged = "Responses message identity changed";
constexpr std::string_view kRecordsAfterCompletion = "Responses probabilities arrived after item completion";
constexpr std::string_view kRecordsTooLarge = "Responses probability records exceed the size limit.";
constexpr std::string_view kRecordsOutputTooLarge = "Responses probability output exceeds the size limit.";


// The item's "id" when it is an object with a string "id".
const bj::string* item_id_of(const bj::value& item) {
    // Null covers three cases: not an object, no id, or an id that is not a string. A non-null
    // result therefore proves that the value is an object, which the get_object calls in
    // hosted_started and hosted_completed rely on.
    const auto* object = item.if_object();
    if (!object) return nullptr;
    const auto* id = object->if_contains("id");
    return id ? id->if_string() : nullptr;
}

bool is_tool_kind(ProviderOutputItemKind kind) {
    return kind == ProviderOutputItemKind::function_call || kind == ProviderOutputItemKind::custom_tool_call;
}

}  // namespace

// ---- hosted tool items ----

ResponsesSseEncoder::Result ResponsesSseEncoder::hosted_started(std::uint32_t index, std::string_view item,
                                                                FrameBuffer& out) {
    if (hosted_.contains(index)) return std::unexpected(protocol_violation(kHostedStartedTwice));
    auto value = json::parse_lenient(item);
    if (!value) return std::unexpected(protocol_violation(kHostedNotJson));
    const auto* id = item_id_of(*value);
    if (!id) return std::unexpected(protocol_violation(kHostedNoId));
    state::HostedToolState hosted;
    // The id is copied first, since the pointer refers into the value whose object is moved out
    // two lines below.
    hosted.id = std::string(id->data(), id->size());
    // Position of the slot appended below: with three items listed, the new one gets 3. The
    // provider's own index stays the key in hosted_.
    hosted.output_index = slots_.size();
    hosted.item = std::move(value->get_object());
    auto output_index = hosted.output_index;
    auto& stored = hosted_.emplace(index, std::move(hosted)).first->second;
    slots_.push_back(state::OutputSlot::for_hosted(index));
    // The frame is built from the stored item because the local one has been moved from; bj::value
    // copies the object, so the map keeps its own.
    begin_event(out, "response.output_item.added")
        .number("output_index", output_index)
        .json("item", bj::value(stored.item))
        .end();
    return {};
}

// Passes a provider progress event on under its own name, with the numbering members replaced by
// the gateway's. It changes nothing in the stored item, and it is accepted just between the item's
// start and its completion.
ResponsesSseEncoder::Result ResponsesSseEncoder::hosted_progress(std::uint32_t index, std::string_view event_type,
                                                                 std::string_view payload, FrameBuffer& out) {
    auto found = hosted_.find(index);
    if (found == hosted_.end()) return std::unexpected(protocol_violation(kHostedEventBeforeItem));
    if (found->second.done) return std::unexpected(protocol_violation(kHostedEventAfterCompletion));
    auto value = json::parse_lenient(payload);
    // An array or a plain value is refused because the members are edited in place below.
    if (!value || !value->is_object()) return std::unexpected(protocol_violation(kHostedPayloadNotObject));
    // The name becomes an SSE "event:" line: a line break in it would forge frames.
    if (event_type.find_first_of("\r\n") != std::string_view::npos)
        return std::unexpected(protocol_violation(kHostedEventName));
    auto& members = value->get_object();
    // Each erase moves the last member into the hole; the gateway's own head replaces them.
    members.erase("type");
    members.erase("sequence_number");
    // Overwrites the provider's index, or adds one if it was absent. An item the provider numbers
    // 0 goes out as 3 if it took position 3 in slots_.
    members["output_index"] = found->second.output_index;
    event(event_type, *value, out);
    return {};
}

// Replaces the stored item with the final one, provided its id equals the id kept from the start.
// The checks run before any change, so a refused completion leaves the item open and as it was.
ResponsesSseEncoder::Result ResponsesSseEncoder::hosted_completed(std::uint32_t index, std::string_view item,
                                                                  FrameBuffer& out) {
    auto value = json::parse_lenient(item);
    if (!value) return std::unexpected(protocol_violation(kHostedNotJson));
    auto found = hosted_.find(index);
    if (found == hosted_.end()) return std::unexpected(protocol_violation(kHostedCompletedBeforeStart));
    auto& hosted = found->second;
    if (hosted.done) return std::unexpected(protocol_violation(kHostedCompletedTwice));
    const auto* id = item_id_of(*value);
    if (!id || *id != hosted.id) return std::unexpected(protocol_violation(kHostedIdentityChanged));
    hosted.item = std::move(value->get_object());
    hosted.done = true;
    // Uses the output index from the start, whatever index the final item was sent with.
    begin_event(out, "response.output_item.done")
        .number("output_index", hosted.output_index)
        .json("item", bj::value(hosted.item))
        .end();
    return {};
}

// ---- provider output items ----

ResponsesSseEncoder::Result ResponsesSseEncoder::provider_output_item_started(
    std::uint32_t output_index, const std::optional<std::string>& item_id, ProviderOutputItemKind kind,
    std::optional<events::ProviderOutputItemStatus> status, std::optional<events::MessagePhase> phase,
    FrameBuffer& out) {
    // Stays empty when the provider gave no status, which the code below treats differently from a
    // given one.
    std::optional<state::StatusCode> code;
    if (status) code = state::status_code(*status);

    // The index is already known. That is accepted once, for a record probability_records
    // inferred, and just when kind and id agree. The message was announced when the records
    // arrived, so this start fills in status and phase without writing a frame or taking a slot.
    if (auto found = provider_starts_.find(output_index); found != provider_starts_.end()) {
        auto& record = found->second;
        if (!(record.inferred && record.kind == kind && record.item_id == item_id))
            return std::unexpected(protocol_violation(kOutputStartedTwice));
        auto message = messages_.find(MessageKey::provider(output_index));
        if (message == messages_.end()) return std::unexpected(protocol_violation(kInferredMessageMissing));
        if (message->second.done) return std::unexpected(protocol_violation(kOutputStartedTwice));
        // Clearing the flag turns the record into an ordinary one, so a further start for the same
        // index is refused.
        record.inferred = false;
        if (code) {
            record.status = code;
            message->second.status = code;
        }
        if (phase) {
            record.phase = phase;
            message->second.phase = phase;
        }
        return {};
    }

    // Messages and reasoning items must have an id, which the code further down dereferences
    // unchecked. A tool call may come without one; its argument frames are then left out.
    if (kind == ProviderOutputItemKind::message && !item_id)
        return std::unexpected(protocol_violation(kOutputItemNoId));
    if (kind != ProviderOutputItemKind::message && phase) return std::unexpected(protocol_violation(kPhaseOnNonMessage));
    if (kind == ProviderOutputItemKind::reasoning && !item_id)
        return std::unexpected(protocol_violation(kOutputItemNoId));
    // An item already opened under this index by its content (no announcement recorded) would
    // otherwise be replaced and listed twice.
    bool already_open = is_tool_kind(kind)                           ? tools_.contains(output_index)
                        : kind == ProviderOutputItemKind::reasoning ? reasoning_.contains(output_index)
                                                                     : messages_.contains(MessageKey::provider(output_index));
    if (already_open) return std::unexpected(protocol_violation(kOutputStartedTwice));

    state::ProviderOutputStart record;
    record.item_id = item_id;
    // Fixes the position clients will see. Each of the three paths below must append exactly one
    // slot, or later items would be numbered wrongly.
    record.output_index = slots_.size();
    record.phase = phase;
    record.kind = kind;
    record.status = code;
    // Stored as a copy, because the local record is still read below for the output index.
    provider_starts_.emplace(output_index, record);

    // A tool call just reserves its place here; tool_started writes the added frame once the
    // call's name and id are known. If the call takes position 1, an item opened in the meantime
    // gets 2, so the order of announcement holds.
    if (is_tool_kind(kind)) {
        slots_.push_back(state::OutputSlot::for_tool(output_index));
        return {};
    }
    if (kind == ProviderOutputItemKind::message) {
        auto key = MessageKey::provider(output_index);
        state::MessageState message;
        message.item_id = *item_id;
        message.output_index = record.output_index;
        message.status = code;
        message.phase = phase;
        // Built while the local message still has its content, before it is moved into messages_.
        const bj::value item(message.item_at_phase(false, state::kInProgress, "terminal"));
        messages_.emplace(key, std::move(message));
        slots_.push_back(state::OutputSlot::for_message(key));
        begin_event(out, "response.output_item.added")
            .number("output_index", record.output_index)
            .json("item", item)
            .end();
        return {};
    }
    // Reached for reasoning items, the kind left after the tool and message branches.
    state::ReasoningState reasoning;
    reasoning.item_id = *item_id;
    reasoning.output_index = record.output_index;
    reasoning.status = code;
    // Taken before the move into reasoning_, for the same reason as the message item above.
    const bj::value item(reasoning.item(false, state::kInProgress, false));
    reasoning_.emplace(output_index, std::move(reasoning));
    slots_.push_back(state::OutputSlot::for_reasoning(output_index));
    begin_event(out, "response.output_item.added").number("output_index", record.output_index).json("item", item).end();
    return {};
}

ResponsesSseEncoder::Result ResponsesSseEncoder::provider_output_item_completed(
    std::uint32_t output_index, const std::optional<std::string>& item_id, ProviderOutputItemKind kind,
    std::optional<events::ProviderOutputItemStatus> status, std::optional<events::MessagePhase> phase,
    FrameBuffer& out) {
    // The record is not removed on completion, so a repeated completion still finds it and is
    // caught by the done flag of the message or reasoning item.
    auto found = provider_starts_.find(output_index);
    if (found == provider_starts_.end()) return std::unexpected(protocol_violation(kCompletedBeforeStart));
    const auto& record = found->second;
    // The ids are compared as optionals: an item started without an id must also complete without
    // one.
    if (record.kind != kind || record.item_id != item_id)
        return std::unexpected(protocol_violation(kIdentityAtCompletion));
    if (phase && kind != ProviderOutputItemKind::message) return std::unexpected(protocol_violation(kPhaseOnNonMessage));
    // A conflict needs two different phases. If either side gave none, the completion passes, and
    // a phase given here is stored on the message below.
    if (phase && record.phase && *record.phase != *phase) return std::unexpected(protocol_violation(kPhaseChanged));
    std::optional<state::StatusCode> code;
    if (status) code = state::status_code(*status);

    if (is_tool_kind(kind)) {
        // No frame is written for a tool call here. The status is stored for tool_completed, which
        // compares it with its own, and a call that has not started yet is passed over.
        auto tool = tools_.find(output_index);
        if (tool != tools_.end() && code) tool->second.status = code;
        return {};
    }
    if (kind == ProviderOutputItemKind::reasoning) {
        auto reasoning = reasoning_.find(output_index);
        if (reasoning == reasoning_.end()) return std::unexpected(protocol_violation(kReasoningCompletedBeforeStart));
        if (reasoning->second.done) return std::unexpected(protocol_violation(kReasoningCompletedTwice));
        // Without a status the one from the start stays in place, and close_reasoning is told
        // completed.
        if (code) reasoning->second.status = code;
        close_reasoning(output_index, code.value_or(state::kCompleted), out);
        return {};
    }
    auto key = MessageKey::provider(output_index);
    auto message = messages_.find(key);
    if (message == messages_.end()) return std::unexpected(protocol_violation(kMessageCompletedBeforeStart));
    if (message->second.done) return std::unexpected(protocol_violation(kMessageCompletedTwice));
    // Set before close_message runs, because that method keeps a final status it finds and writes
    // the item from the stored state. The phase must be in place by then for the same reason.
    if (code) message->second.status = code;
    if (phase) message->second.phase = phase;
    close_message(key, code.value_or(state::kCompleted), out);
    return {};
}

// ---- probability records ----

ResponsesSseEncoder::Result ResponsesSseEncoder::probability_records(
    const events::Event::ProviderResponsesLogprobs& event, FrameBuffer& out) {
    // The text frames of this encoder use content index 0, so records for another part have
    // nowhere to go.
    if (event.content_index != 0) return std::unexpected(protocol_violation(kMultipartRecords));
    auto key = MessageKey::provider(event.output_index);
    auto ensured = ensure_message(key, &event.item_id, out);
    if (!ensured) return ensured;
    auto message = messages_.find(key);
    // Leaves an inferred start so that the provider's real announcement, if it comes later, is
    // matched with this message and not taken for a duplicate. It also lets a completion for this
    // index find a record.
    if (!provider_starts_.contains(event.output_index)) {
        state::ProviderOutputStart record;
        record.item_id = event.item_id;
        record.output_index = message != messages_.end() ? message->second.output_index : slots_.size();
        record.inferred = true;
        record.kind = ProviderOutputItemKind::message;
        provider_starts_.emplace(event.output_index, std::move(record));
    }
    if (message == messages_.end()) return std::unexpected(protocol_violation(kRecordsBeforeMessage));
    auto& state = message->second;
    if (state.item_id != event.item_id) return std::unexpected(protocol_violation(kRecordsIdentityChanged));
    // Records of the terminal phase may still be stored after the message is closed; the other
    // phases are too late by then.
    if (state.done && event.phase != "terminal") return std::unexpected(protocol_violation(kRecordsAfterCompletion));
    const auto retained = dialects::responses_logprobs::records_retained_bytes(event.records);
    const std::uint64_t bytes = retained.bytes;
    // Limits this batch on its own, before it is added to the running total.
    if (!retained.within_limit || bytes > provider::kProbabilityByteLimit)
        return std::unexpected(protocol_violation(kRecordsTooLarge));
    // Limits the sum for the message. If the limit were 100 with 60 bytes already stored, a batch
    // of 50 would pass the check above and fail here. The total is raised after both checks, so a
    // refused batch does not count.
    if (state.probability_bytes + bytes > provider::kProbabilityByteLimit)
        return std::unexpected(protocol_violation(kRecordsOutputTooLarge));
    state.probability_bytes += bytes;
    // Filed under the phase of the event; close_message later asks for those of text_done and
    // content_part_done, so these must arrive before the message closes to appear in its frames.
    state.store_records(event.phase, event.records);
    // Records can come before any text. They then open the text part, and has_text keeps
    // content_delta from announcing it a second time.
    if (!state.has_text) {
        state.has_text = true;
        begin_event(out, "response.content_part.added")
            .text("item_id", state.item_id)
            .number("output_index", state.output_index)
            .number("content_index", 0)
            .raw("part", output::kEmptyTextPart)
            .end();
    }
    // The text itself is streamed by content_delta with an empty logprobs array, so the records
    // follow in a delta frame whose text is empty. Clients joining the deltas get the same text as
    // before. Records of other phases are stored without a delta frame.
    if (event.phase == "delta") {
        begin_event(out, "response.output_text.delta")
            .text("item_id", state.item_id)
            .number("output_index", state.output_index)
            .number("content_index", 0)
            .text("delta", "")
            .json("logprobs", event.records)
            .end();
    }
    return {};
}

}  // namespace qvn::encode_responses
