/*
 * Turns message and tool-call activity into Responses event frames and keeps the state of each
 * item, so the closing frames can repeat its full content. Message deltas and annotations first
 * pass through ensure_message, which opens a message not yet known; close_message later writes its
 * done frames. A tool call runs through tool_started, tool_arguments and tool_completed in that
 * order, and close_tool writes its closing frames. Both paths share slots_: an item's output index
 * is its position there, so the index is taken just before the slot is appended. An event that
 * breaks the order or changes an identity returns a protocol violation.
 */
#include "encoders/encode_responses/output.hpp"

#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/event_frame.hpp"
#include "json/reader.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qvn::encode_responses {

namespace {

namespace bj = boost::json;
using encode::protocol_violation;
using state::MessageKey;
using state::StatusCode;

// The checks below hand one of these fixed texts to protocol_violation, so the text passed on
// carries no provider content.
constexpr std::string_view kMessageIdentityChanged = "Responses message item changed provider identity.";
constexpr std::string_view kContentAfterCompletion = "Responses content arrived after message completion.";
constexpr std::string_view kMixedContent = "Responses output cannot mix text and refusal deltas.";
constexpr std::string_view kAnnotationNotJson = "Responses text annotation is not valid JSON.";
constexpr std::string_view kAnnotationAfterCompletion = "Responses annotation arrived after message completion.";
constexpr std::string_view kAnnotationOnRefusal = "Responses annotation cannot attach to a refusal part.";

// The first two are returned by open_tool, so tool_arguments and tool_completed report an unknown
// or closed call in the same words.
constexpr std::string_view kToolBeforeStart = "Responses tool event arrived before tool-call start.";
constexpr std::string_view kToolAfterCompletion = "Responses tool event arrived after item completion.";
constexpr std::string_view kToolStartedTwice = "A Responses tool-call index was started twice.";
constexpr std::string_view kToolReusedNonTool = "Responses tool call reused a non-tool provider output item.";
constexpr std::string_view kToolIdentityOrBytes = "Responses tool completion changed streamed identity or bytes.";
constexpr std::string_view kToolStatusChanged = "Responses tool completion changed provider status.";

// Built on first use and then reused, since the part of the frame before the sequence number is
// the same for each delta of this event.
const std::string& text_delta_head() {
    static const std::string head = output::event_head("response.output_text.delta");
    return head;
}
const std::string& function_delta_head() {
    static const std::string head = output::event_head("response.function_call_arguments.delta");
    return head;
}
const std::string& custom_delta_head() {
    static const std::string head = output::event_head("response.custom_tool_call_input.delta");
    return head;
}

// ,"item_id":ID,"output_index":N[,"content_index":0],"delta":
std::string delta_members(std::string_view item_id, std::uint64_t output_index, bool content_index) {
    // Starts with a comma because it follows the sequence number, and stops after the colon so the
    // delta string can be appended directly. Item msg_1 at index 2 with content_index true gives
    // ,"item_id":"msg_1","output_index":2,"content_index":0,"delta": and nothing more.
    std::string members = ",\"item_id\":";
    encode::append_json_string(members, item_id);
    members += ",\"output_index\":";
    members += std::to_string(output_index);
    if (content_index) members += ",\"content_index\":0";
    members += ",\"delta\":";
    return members;
}

bool is_tool_kind(events::ProviderOutputItemKind kind) {
    return kind == events::ProviderOutputItemKind::function_call ||
           kind == events::ProviderOutputItemKind::custom_tool_call;
}

}  // namespace

// ---- message items ----

ResponsesSseEncoder::Result ResponsesSseEncoder::ensure_message(MessageKey key, const std::string* item_id,
                                                                FrameBuffer& out) {
    // A message that is already open gets no second frame. A given id must equal the stored one; a
    // null item_id skips the comparison.
    if (auto found = messages_.find(key); found != messages_.end()) {
        if (item_id && *item_id != found->second.item_id)
            return std::unexpected(protocol_violation(kMessageIdentityChanged));
        return {};
    }
    state::MessageState message;
    // An inferred key, or a call without an id, falls back to the encoder's own message_id_.
    message.item_id = key.is_inferred() || !item_id ? message_id_ : *item_id;
    // The index is the slot count before this message is listed: with two items present it is 2,
    // and the push_back below fills position 2. Appending another slot in between would break that
    // match.
    message.output_index = slots_.size();
    auto added = begin_event(out, "response.output_item.added");
    added.number("output_index", message.output_index);
    // The item is written into the frame before the message is moved into messages_; after the
    // move the local copy no longer holds its content.
    message.append_item_at_phase(added.member("item"), false, state::kInProgress, "terminal");
    added.end();
    messages_.emplace(key, std::move(message));
    slots_.push_back(state::OutputSlot::for_message(key));
    return {};
}

// Applies one text or refusal delta: opens the message if needed, adds the delta to the stored
// content, announces the content part the first time, then writes the delta frame. A message holds
// one kind of content here, so a delta of the other kind is refused.
ResponsesSseEncoder::Result ResponsesSseEncoder::content_delta(MessageKey key, const std::string* item_id,
                                                               bool is_text, std::string_view delta,
                                                               FrameBuffer& out) {
    auto ensured = ensure_message(key, item_id, out);
    if (!ensured) return ensured;
    // The lookup cannot miss, because a successful ensure_message leaves an entry under this key.
    auto& message = messages_.find(key)->second;
    // A provider that declares its refusal only at the end (an empty refusal delta after the
    // text) mixes nothing: the message keeps the text it has.
    if (!is_text && delta.empty() && message.has_text) return {};
    // Tested after the empty-refusal case, so an empty refusal delta that trails a finished text
    // message is still accepted.
    if (message.done) return std::unexpected(protocol_violation(kContentAfterCompletion));
    bool announced;
    if (is_text) {
        if (message.has_refusal) return std::unexpected(protocol_violation(kMixedContent));
        // The old flag is read before it is set, so the part is announced once. It depends on the
        // flag and not on the text length: an empty first delta also announces the part.
        announced = message.has_text;
        message.has_text = true;
        // The whole text is kept because close_message repeats it in the done frames.
        message.text += delta;
    } else {
        if (message.has_text) return std::unexpected(protocol_violation(kMixedContent));
        announced = message.has_refusal;
        message.has_refusal = true;
        message.refusal += delta;
    }
    if (!announced) {
        begin_event(out, "response.content_part.added")
            .text("item_id", message.item_id)
            .number("output_index", message.output_index)
            .number("content_index", 0)
            .raw("part", is_text ? output::kEmptyTextPart : output::kEmptyRefusalPart)
            .end();
    }
    if (is_text) {
        // The members are built at the first delta and reused, so the item id and output index
        // must not change once a delta has been sent.
        if (message.delta_members.empty())
            message.delta_members = delta_members(message.item_id, message.output_index, true);
        // This path does not go through begin_event, so the sequence number is advanced here. The
        // tail supplies the empty logprobs and closes both the object and the frame.
        output::delta_frame(out, text_delta_head(), sequence_number_++, message.delta_members, delta,
                            ",\"logprobs\":[]}\n\n");
    } else {
        begin_event(out, "response.refusal.delta")
            .text("item_id", message.item_id)
            .number("output_index", message.output_index)
            .number("content_index", 0)
            .text("delta", delta)
            .end();
    }
    return {};
}

// The output_index parameter is the provider's number and serves as the lookup key; the frames
// carry message.output_index, the item's position in slots_. The two can differ.
ResponsesSseEncoder::Result ResponsesSseEncoder::text_annotation(std::uint32_t output_index,
                                                                 const std::string& item_id,
                                                                 std::string_view annotation, FrameBuffer& out) {
    auto key = MessageKey::provider(output_index);
    auto ensured = ensure_message(key, &item_id, out);
    if (!ensured) return ensured;
    auto value = json::parse_lenient(annotation);
    if (!value) return std::unexpected(protocol_violation(kAnnotationNotJson));
    auto& message = messages_.find(key)->second;
    if (message.done) return std::unexpected(protocol_violation(kAnnotationAfterCompletion));
    if (message.has_refusal) return std::unexpected(protocol_violation(kAnnotationOnRefusal));
    // Taken before the push, so it is the zero-based position of the new annotation: with two
    // already stored, this one gets 2.
    std::uint64_t annotation_index = message.annotations.size();
    message.annotations.push_back(*value);
    // An annotation can arrive before any text. It then opens the text part itself, so that
    // clients see the part before something attached to it, and a later text delta does not
    // announce it again.
    bool announced = message.has_text;
    message.has_text = true;
    if (!announced) {
        begin_event(out, "response.content_part.added")
            .text("item_id", message.item_id)
            .number("output_index", message.output_index)
            .number("content_index", 0)
            .raw("part", output::kEmptyTextPart)
            .end();
    }
    begin_event(out, "response.output_text.annotation.added")
        .text("item_id", message.item_id)
        .number("output_index", message.output_index)
        .number("content_index", 0)
        .number("annotation_index", annotation_index)
        .json("annotation", *value)
        .end();
    return {};
}

// Writes the closing frames of a message from its stored content, parts first and the item last.
// An unknown or already closed message is ignored, so a second call writes nothing.
void ResponsesSseEncoder::close_message(MessageKey key, StatusCode code, FrameBuffer& out) {
    auto found = messages_.find(key);
    if (found == messages_.end() || found->second.done) return;
    auto& message = found->second;
    message.done = true;
    // A final status set earlier is kept; the caller's code fills in only when there is none or it
    // is still in progress.
    if (!message.status || *message.status == state::kInProgress) message.status = code;

    // Marks where the citations found below begin. Annotations before this point were already
    // announced when they arrived. With two of those and three citations added, the loop further
    // down announces indexes 2, 3 and 4.
    std::size_t citations_from = message.annotations.size();
    // Citations are searched for once the text is complete, and just for messages under an
    // inferred key.
    if (web_search && key.is_inferred() && web_search->url_citations) {
        for (auto& citation : web_search->url_citations(message.text, web_search->results))
            message.annotations.push_back(std::move(citation));
    }
    const bj::value* text_done = message.records_at("text_done");
    const bj::value* part_done = message.records_at("content_part_done");

    std::uint64_t refusal_index = 0;
    if (message.has_text) {
        for (std::size_t i = citations_from; i < message.annotations.size(); ++i) {
            begin_event(out, "response.output_text.annotation.added")
                .text("item_id", message.item_id)
                .number("output_index", message.output_index)
                .number("content_index", 0)
                .number("annotation_index", i)
                .json("annotation", message.annotations[i])
                .end();
        }
        auto done = begin_event(out, "response.output_text.done");
        done.text("item_id", message.item_id)
            .number("output_index", message.output_index)
            .number("content_index", 0)
            .text("text", message.text);
        // Stored records for this phase go out as they are; without them the member is still
        // written, as an empty array.
        if (text_done) {
            done.json("logprobs", *text_done);
        } else {
            done.raw("logprobs", "[]");
        }
        done.end();
        auto part = begin_event(out, "response.content_part.done");
        part.text("item_id", message.item_id).number("output_index", message.output_index).number("content_index", 0);
        message.append_text_part(part.member("part"), part_done);
        part.end();
        refusal_index = 1;
    }
    if (message.has_refusal) {
        begin_event(out, "response.refusal.done")
            .text("item_id", message.item_id)
            .number("output_index", message.output_index)
            .number("content_index", refusal_index)
            .text("refusal", message.refusal)
            .end();
        auto part = begin_event(out, "response.content_part.done");
        part.text("item_id", message.item_id)
            .number("output_index", message.output_index)
            .number("content_index", refusal_index);
        message.append_refusal_part(part.member("part"));
        part.end();
    }
    // Written last, after the parts are closed. A message with neither text nor refusal gets this
    // frame alone.
    auto done = begin_event(out, "response.output_item.done");
    done.number("output_index", message.output_index);
    message.append_item_at_phase(done.member("item"), true, code, "item_done");
    done.end();
}

// ---- tool-call items ----

std::expected<state::ToolState*, errors::PublicError> ResponsesSseEncoder::open_tool(std::uint32_t index) {
    // Gives the stored entry itself, so callers change the live state through the pointer. An
    // index that was not started or is already closed is an error.
    auto found = tools_.find(index);
    if (found == tools_.end()) return std::unexpected(protocol_violation(kToolBeforeStart));
    if (found->second.closed) return std::unexpected(protocol_violation(kToolAfterCompletion));
    return &found->second;
}

ResponsesSseEncoder::Result ResponsesSseEncoder::tool_started(const events::Event::ToolCallStarted& started,
                                                              FrameBuffer& out) {
    // A closed call stays in tools_, so its index cannot be started again either.
    if (tools_.contains(started.index)) return std::unexpected(protocol_violation(kToolStartedTwice));
    state::ToolState tool;
    bool append_slot = false;
    tool.custom = started.custom;
    // When the provider announced this item earlier, provider_output_item_started has already
    // reserved its slot, so the id, index and status come from that record and no second slot is
    // appended.
    if (auto record = provider_starts_.find(started.index); record != provider_starts_.end()) {
        if (!is_tool_kind(record->second.kind)) return std::unexpected(protocol_violation(kToolReusedNonTool));
        tool.item_id = record->second.item_id;
        tool.output_index = record->second.output_index;
        tool.status = record->second.status;
        // The record can turn custom on but does not turn it off.
        if (record->second.kind == events::ProviderOutputItemKind::custom_tool_call) tool.custom = true;
    } else {
        // Without a record the id is derived from the response id and call id joined by a colon,
        // so one call in one response yields one input, such as resp_1:call_9.
        tool.item_id = encode::stable_public_id("fc", response_id_ + ":" + started.call_id);
        tool.output_index = slots_.size();
        append_slot = true;
    }
    tool.call_id = started.call_id;
    tool.name = started.name;
    tool.namespace_ = started.namespace_;
    tool.caller = started.caller;
    // The item and the index are taken out before the tool is moved into tools_, as the frame
    // below still needs both.
    const bj::value item(tool.item(state::kInProgress));
    auto output_index = tool.output_index;
    tools_.emplace(started.index, std::move(tool));
    if (append_slot) slots_.push_back(state::OutputSlot::for_tool(started.index));
    begin_event(out, "response.output_item.added").number("output_index", output_index).json("item", item).end();
    return {};
}

ResponsesSseEncoder::Result ResponsesSseEncoder::tool_arguments(std::uint32_t index, std::string_view fragment,
                                                                FrameBuffer& out) {
    auto opened = open_tool(index);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto& tool = **opened;
    // Kept even when no frame follows, because tool_completed compares the full bytes with the
    // provider's final arguments.
    tool.arguments += fragment;
    // A provider record may lack an item id. Delta frames need one, so such a call streams no
    // argument deltas.
    if (!tool.item_id) return {};
    if (tool.delta_members.empty()) tool.delta_members = delta_members(*tool.item_id, tool.output_index, false);
    output::delta_frame(out, tool.custom ? custom_delta_head() : function_delta_head(), sequence_number_++,
                        tool.delta_members, fragment, "}\n\n");
    return {};
}

ResponsesSseEncoder::Result ResponsesSseEncoder::tool_completed(std::uint32_t index,
                                                                const events::CompletedToolCall& call,
                                                                FrameBuffer& out) {
    // Without a provider record the item id was made up in tool_started, so the one in the
    // completed call is not compared with it.
    bool has_record = provider_starts_.contains(index);
    auto opened = open_tool(index);
    if (!opened) return std::unexpected(std::move(opened.error()));
    auto& tool = **opened;
    // Arguments are compared byte for byte: fragments {"a" and :1} must complete as {"a":1}, and
    // an added space already counts as a change.
    bool same = call.call_id == tool.call_id && call.name == tool.name && call.namespace_ == tool.namespace_ &&
                call.caller == tool.caller && call.custom == tool.custom && call.raw_arguments == tool.arguments &&
                (!has_record || call.item_id == tool.item_id);
    if (!same) return std::unexpected(protocol_violation(kToolIdentityOrBytes));
    if (call.status) {
        StatusCode given = state::status_code(*call.status);
        // A status the tool already has, from its start record or from
        // provider_output_item_completed, must equal the one given here.
        if (tool.status && *tool.status != given) return std::unexpected(protocol_violation(kToolStatusChanged));
        tool.status = given;
    }
    tool.closed = true;
    close_tool(index, state::kCompleted, out);
    return {};
}

// Marks the call closed and writes its last frames. It does not test closed first, so a caller
// must not pass a call that was closed before, or the done frames go out twice.
void ResponsesSseEncoder::close_tool(std::uint32_t index, StatusCode closing, FrameBuffer& out) {
    auto found = tools_.find(index);
    if (found == tools_.end()) return;
    auto& tool = found->second;
    tool.closed = true;
    if (!tool.status || *tool.status == state::kInProgress) tool.status = closing;
    // Built after the status is settled, so the item reflects the final state.
    const bj::value item(tool.item(closing));
    // As with the deltas, the frame for the finished input needs an item id; the item's own done
    // frame is written either way.
    if (tool.item_id) {
        auto done = begin_event(out, tool.custom ? "response.custom_tool_call_input.done"
                                                 : "response.function_call_arguments.done");
        done.text("item_id", *tool.item_id).number("output_index", tool.output_index);
        done.text(tool.custom ? "input" : "arguments", tool.arguments);
        done.end();
    }
    begin_event(out, "response.output_item.done").number("output_index", tool.output_index).json("item", item).end();
}

}  // namespace qvn::encode_responses
