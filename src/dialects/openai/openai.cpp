/*
 * Turns the frames of an OpenAI Responses stream into gateway events. feed parses a frame, picks a
 * handler by its type, and the handler validates fields, updates the item tables shared through
 * ResponsesItems and returns events. An output index is bound to one kind and id when first seen
 * and marked completed by item_done; a terminal frame closes what is still open before the final
 * event. Broken protocol returns as std::unexpected, while failures the provider declares become
 * Failed events. end covers a stream that stops after output without a terminal frame.
 */
#include "dialects/openai/openai.hpp"

#include "dialects/openai/fields.hpp"
#include "dialects/openai/hosted.hpp"
#include "dialects/openai/responses_tools.hpp"
#include "dialects/relay_finish.hpp"
#include "dialects/responses_logprobs.hpp"
#include "dialects/tool_completion.hpp"
#include "json/diag.hpp"
#include "events/tool_arguments.hpp"
#include "events/usage.hpp"
#include "failures/error_envelope.hpp"
#include "failures/rejection_shapes.hpp"
#include "failures/stream_errors.hpp"

namespace qvn::dialects {

// ---- The Responses step ----

namespace {

namespace bj = boost::json;
using events::Event;
using events::ProviderOutputItemKind;
using events::ProviderOutputItemStatus;

constexpr std::string_view kMessageItemIdLabel = "OpenAI message item ID";
constexpr std::string_view kReasoningItemIdLabel = "OpenAI reasoning item ID";
constexpr std::string_view kHostedItemIdLabel = "OpenAI hosted tool item ID";

// Several frame types can share one handler; those handlers receive the type as well when they
// must tell them apart, as terminal and part_done do.
enum class Handler : std::uint8_t {
    ignored,
    error,
    terminal,
    failed,
    item_added,
    item_done,
    text_delta,
    part_done,
    refusal_delta,
    annotation,
    summary_delta,
    summary_done,
    arguments_delta,
    arguments_done,
    input_delta,
    input_done,
    hosted_progress,
};

// Exact matches; the most frequent frames first.
Handler handler_of(std::string_view type) noexcept {
    if (type == "response.output_text.delta") return Handler::text_delta;
    if (type == "response.function_call_arguments.delta") return Handler::arguments_delta;
    if (type == "response.reasoning_summary_text.delta") return Handler::summary_delta;
    if (type == "response.custom_tool_call_input.delta") return Handler::input_delta;
    if (type == "response.refusal.delta") return Handler::refusal_delta;
    if (type == "response.output_item.added") return Handler::item_added;
    if (type == "response.output_item.done") return Handler::item_done;
    if (type == "response.output_text.done" || type == "response.content_part.done") return Handler::part_done;
    if (type == "response.output_text.annotation.added") return Handler::annotation;
    if (type == "response.reasoning_summary_text.done") return Handler::summary_done;
    if (type == "response.function_call_arguments.done") return Handler::arguments_done;
    if (type == "response.custom_tool_call_input.done") return Handler::input_done;
    if (type == "response.completed" || type == "response.incomplete") return Handler::terminal;
    if (type == "response.failed") return Handler::failed;
    if (type == "error") return Handler::error;
    // The hosted table is scanned after the direct comparisons, so frequent text and argument
    // deltas never pay for it. A type that matches nothing is ignored, which lets unknown frame
    // types pass without breaking the stream.
    if (openai::hosted::is_openai_hosted_progress_type(type)) return Handler::hosted_progress;
    return Handler::ignored;
}

// Absent, null and non-text values all become the empty view, so use it where these need no
// distinction from "". The view points into the parsed JSON and is valid only as long as that
// lives.
std::string_view text_of(const bj::value* value) noexcept {
    const bj::string* text = value ? value->if_string() : nullptr;
    return text ? std::string_view(text->data(), text->size()) : std::string_view();
}

// Unlike text_of, keeps empty text apart from no text, so a fallback is tried only when the field
// is really missing or not text.
std::optional<std::string_view> optional_text_of(const bj::value* value) noexcept {
    const bj::string* text = value ? value->if_string() : nullptr;
    if (!text) return std::nullopt;
    return std::string_view(text->data(), text->size());
}

// Status and phase stay empty when the item is first seen through a delta, because such a frame
// carries only an index and an id.
Event item_started(std::uint32_t index, ProviderOutputItemKind kind, const std::string& item_id,
                   std::optional<ProviderOutputItemStatus> status = std::nullopt,
                   std::optional<events::MessagePhase> phase = std::nullopt) {
    return Event::ProviderOutputItemStarted{index, kind, item_id, status, phase};
}

errors::Failure unsupported(std::string_view message, std::string_view type) {
    std::string text(message);
    text += " (type ";
    text += bounded_wire_token(type);
    text += ')';
    return malformed(text);
}

// A frame's output index and item id, in that order, with the item kind's label.
struct ContentAddress {
    std::uint32_t index = 0;
    std::string item_id;
};

std::expected<ContentAddress, errors::Failure> content_address(const bj::object& frame, std::string_view index_label,
                                                               std::string_view item_id_label) {
    // The index is checked before the id, so a frame with both fields broken reports the index.
    auto index = openai::openai_index(frame, "output_index", index_label);
    if (!index) return std::unexpected(std::move(index.error()));
    auto item_id = openai::openai_identity(frame, "item_id", item_id_label);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    return ContentAddress{*index, std::move(*item_id)};
}

// Binds the address as the kind; a new binding announces the item first.
std::expected<void, errors::Failure> bind_announcing(openai::ResponsesStep& step, const NormalizerFrame& n,
                                                     const ContentAddress& at, ProviderOutputItemKind kind,
                                                     Events& out) {
    // Binding returns true only the first time. Three deltas for index 0 with the same id
    // therefore give one started event, ahead of the first delta, and a different id or kind on
    // that index fails.
    auto bound = step.bind_output_item(n, at.index, kind, at.item_id);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (*bound) out.push_back(item_started(at.index, kind, at.item_id));
    return {};
}

// The content index of a records frame: 0 when the key is absent.
std::expected<std::uint32_t, errors::Failure> content_index_of(const boost::json::object& frame) {
    // Only a missing key means 0. An explicit null is present, goes through openai_index and
    // fails.
    if (!frame.contains("content_index")) return 0u;
    return openai::openai_index(frame, "content_index", openai::kContentIndexLabel);
}

Event records_event(std::uint32_t output_index, std::string item_id, std::uint32_t content_index,
                    std::string_view phase, const boost::json::value& records) {
    return Event::ProviderResponsesLogprobs{output_index, std::move(item_id), content_index, std::string(phase),
                                            records};
}

// The provider refused encrypted reasoning content it could not verify (the code or the
// sentence, also when an intermediary relays them inside its own decode failure).
bool rejects_encrypted_content(std::optional<std::string_view> code, std::optional<std::string_view> text) {
    std::optional<rejection_shapes::DecodeFailure> relayed;
    // When the text is a relayed decode failure, the inner message replaces the outer one. The
    // inner code does so only if there is one; otherwise the outer code stays. The relayed value
    // is declared outside the branch because text and code may refer to it until the return.
    if (text) relayed = rejection_shapes::relayed_decode_failure(*text);
    if (relayed) {
        text = relayed->message;
        if (relayed->code) code = *relayed->code;
    }
    return rejection_shapes::encrypted_content_refused(code, text);
}

// A failure the provider declared inside its stream, with the encrypted-content verdict.
errors::Failure declared_failure(const NormalizerFrame& n, std::optional<std::string_view> code,
                                 std::optional<std::string_view> message) {
    errors::Failure failure = n.provider_stream_failure(code, message, std::nullopt);
    // The verdict is made from the raw code and message given by the provider and is set on the
    // failure after it is built.
    failure.encrypted_content_rejected = rejects_encrypted_content(code, message);
    return failure;
}

// The "error" frame: the provider declared a failure inside its stream.
StepResult error_frame(const NormalizerFrame& n, const bj::object& frame) {
    // The details may sit on the frame itself or inside a nested "error" object. A nested value
    // that is not an object counts as missing, so even a bare error frame still yields a failure.
    const bj::value* nested = frame.if_contains("error");
    const bj::object* error = nested ? nested->if_object() : nullptr;
    std::optional<std::string> code = openai::error_code_text(frame.if_contains("code"));
    if (!code && error) code = openai::error_code_text(error->if_contains("code"));
    // The nested type is the last resort for a code: {"error":{"type":"server_error"}} gives the
    // code "server_error". The frame's own type is not used for this.
    if (!code && error) {
        if (auto type = optional_text_of(error->if_contains("type"))) code = std::string(*type);
    }
    std::optional<std::string_view> message = optional_text_of(frame.if_contains("message"));
    if (!message && error) message = optional_text_of(error->if_contains("message"));
    Events out;
    // A declared failure is a valid frame, so it is returned as an event and not as
    // std::unexpected, which stands for a stream that breaks the protocol.
    out.emplace_back(Event::Failed{declared_failure(n, code, message)});
    return out;
}

// The terminal event of an incomplete answer, from its "incomplete_details".
std::expected<Event, errors::Failure> incomplete_terminal(const NormalizerFrame& n, const bj::object& response) {
    // An incomplete answer must say why. Missing details or a missing reason fail as malformed
    // instead of being taken for a token limit.
    const bj::value* details_value = response.if_contains("incomplete_details");
    const bj::object* details = details_value ? details_value->if_object() : nullptr;
    if (!details) return std::unexpected(malformed("OpenAI incomplete details must be an object"));
    auto reason = optional_text_of(details->if_contains("reason"));
    if (!reason) return std::unexpected(malformed("OpenAI incomplete reason must be text"));
    // Running out of output tokens is the one reason reported as a plain Incomplete event; the
    // others become failures.
    if (*reason == "max_output_tokens") return Event{Event::Incomplete{}};
    if (*reason == "content_filter" || *reason == "safety") {
        return Event{Event::Failed{errors::Failure::refusal(stream_errors::refusal_reason(*reason, std::nullopt))}};
    }
    // Any other reason counts as a provider fault that may be retried on the same deployment or
    // moved to another. The reason itself is kept in the provider detail, built with the frame's
    // mask keep list.
    auto failure =
        errors::Failure::make(errors::FailureClass::provider_internal, "provider ended the stream incompletely");
    failure.retryable_same_deployment = true;
    failure.failover_eligible = true;
    failure.provider_detail = provider_error_detail(*reason, std::nullopt, n.mask_keep_list());
    return Event{Event::Failed{std::move(failure)}};
}

// The item of an added or done frame and its type ("" when not text).
struct FrameItem {
    // Points into the parsed frame and does not own the item. Null means the frame had no item
    // object, and callers must check it before using the type.
    const bj::object* item = nullptr;
    std::string_view type;
};

FrameItem frame_item(const bj::object& frame) {
    const bj::value* value = frame.if_contains("item");
    const bj::object* item = value ? value->if_object() : nullptr;
    if (!item) return {};
    return FrameItem{item, text_of(item->if_contains("type"))};
}

// The address of a reasoning summary frame: output index, summary index, item id.
struct SummaryAddress {
    ContentAddress at;
    std::uint32_t summary_index = 0;
};

std::expected<SummaryAddress, errors::Failure> summary_address(const bj::object& frame) {
    // These labels say "reasoning", so a bad index here can be told from one in a message frame.
    // The order of checks is output index, summary index, then item id.
    auto index = openai::openai_index(frame, "output_index", "OpenAI reasoning output_index");
    if (!index) return std::unexpected(std::move(index.error()));
    auto summary_index = openai::openai_index(frame, "summary_index", "OpenAI reasoning summary_index");
    if (!summary_index) return std::unexpected(std::move(summary_index.error()));
    auto item_id = openai::openai_identity(frame, "item_id", kReasoningItemIdLabel);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    return SummaryAddress{ContentAddress{*index, std::move(*item_id)}, *summary_index};
}

}  // namespace

namespace openai {

StepResult ResponsesStep::feed(NormalizerFrame& n, const Frame& frame) {
    // Tested before parsing because the marker is not JSON. Responses streams finish with a typed
    // terminal event, so the marker does not count as an ending here.
    if (frame.data == "[DONE]") {
        return std::unexpected(malformed("OpenAI Responses stream ended before a terminal event"));
    }
    auto parsed = parse_object(frame.data);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const bj::object& object = *parsed;

    // The JSON type wins over the SSE event name. The event name is used only when the member is
    // missing or not text; an empty text type is kept and ends up ignored. With neither present
    // the frame produces nothing.
    std::string_view type;
    if (const bj::value* member = object.if_contains("type"); member && member->is_string()) {
        type = text_of(member);
    } else if (frame.event && !frame.event->empty()) {
        type = *frame.event;
    } else {
        return Events{};
    }

    // For the tool handlers the last argument tells custom tool input (true) from function-call
    // arguments (false). The type view may point into the parsed object, which lives until this
    // function returns.
    switch (handler_of(type)) {
        case Handler::ignored: return Events{};
        case Handler::error: return error_frame(n, object);
        case Handler::terminal: return terminal_frame(n, object, type);
        case Handler::failed: return failed_frame(n, object);
        case Handler::item_added: return item_added(n, object);
        case Handler::item_done: return item_done(n, object);
        case Handler::text_delta: return probability_text_delta(n, object);
        case Handler::part_done: return probability_part_done(n, object, type);
        case Handler::refusal_delta: return refusal_delta(n, object);
        case Handler::annotation: return text_annotation(n, object);
        case Handler::summary_delta: return summary_delta(n, object);
        case Handler::summary_done: return summary_done(n, object);
        case Handler::arguments_delta: return responses_tools::fragment(n, object, false);
        case Handler::arguments_done: return responses_tools::final_text(n, object, false);
        case Handler::input_delta: return responses_tools::fragment(n, object, true);
        case Handler::input_done: return responses_tools::final_text(n, object, true);
        case Handler::hosted_progress: return hosted::progress(n, *this, object, type);
    }
    return Events{};
}

StepResult ResponsesStep::end(NormalizerFrame& n) {
    // Without any output there is nothing to close and no event is sent. After output, items still
    // open are closed as incomplete first and their events are handed on to the frame's incomplete
    // end.
    if (!n.output_seen()) return Events{};
    return n.end_incomplete(close_unfinished_items(n, ProviderOutputItemStatus::incomplete), nullptr);
}

// ---- Frames ----

std::expected<std::optional<events::Usage>, errors::Failure> ResponsesStep::response_usage(
    const bj::object& response) {
    // The accumulator belongs to the step, so it carries over from one response object to the
    // next. The optional result may be empty, and callers then skip both the report and the Usage
    // event.
    auto usage = usage_.update_responses(response.if_contains("usage"));
    if (!usage) return std::unexpected(malformed(usage.error()));
    return std::move(*usage);
}

void ResponsesStep::observe_service_tier(const bj::value* response) {
    const bj::object* object = response ? response->if_object() : nullptr;
    // The observation is also told when no tier is found: it receives a null pointer if the
    // response is not an object or lacks the field.
    service_tier_.observe(object ? object->if_contains("service_tier") : nullptr);
}

// "response.completed" and "response.incomplete".
StepResult ResponsesStep::terminal_frame(NormalizerFrame& n, const bj::object& frame, std::string_view type) {
    const bj::value* response_value = frame.if_contains("response");
    observe_service_tier(response_value);
    const bj::object* response = response_value ? response_value->if_object() : nullptr;
    if (!response) return std::unexpected(malformed("OpenAI terminal response must be an object"));
    auto usage = response_usage(*response);
    if (!usage) return std::unexpected(std::move(usage.error()));
    // Usage is reported to the frame right away, so it is recorded even if a later step here
    // fails. The matching event is added further down, after the items and tools have closed.
    if (*usage) n.report_usage(**usage);

    // The status inside the response counts as well as the frame type: "response.completed" with
    // status "incomplete" takes the incomplete path and so needs incomplete_details.
    const bool incomplete =
        type == "response.incomplete" || text_of(response->if_contains("status")) == "incomplete";
    const ProviderOutputItemStatus closing =
        incomplete ? ProviderOutputItemStatus::incomplete : ProviderOutputItemStatus::completed;

    Events out;
    // Probability records found in the terminal response go ahead of the events that close the
    // items.
    if (keep_logprobs_) {
        auto records = responses_logprobs::terminal_events(*response);
        if (!records) return std::unexpected(std::move(records.error()));
        out = std::move(*records);
    }
    // Items must close before the tools are finished below: closing sets the status on the tool
    // record of each function call still open, and the finishing functions work on those same
    // records.
    for (Event& event : close_unfinished_items(n, closing)) out.push_back(std::move(event));

    if (incomplete) {
        // In an incomplete answer the open calls may have been cut anywhere, so they are finished
        // as truncated rather than through the relay path used for a completed answer.
        auto finished = finish_open_tools_truncated(n.tools());
        if (!finished) return std::unexpected(std::move(finished.error()));
        for (Event& event : *finished) out.push_back(std::move(event));
    } else {
        auto finished = relay_finish::finish_open_tools_relay(n.tools(), "completed");
        if (!finished) return std::unexpected(std::move(finished.error()));
        // Recorded on the frame because the choice of final event below asks cut_call_dropped.
        if (finished->cut) n.note_cut_call();
        for (Event& event : finished->events) out.push_back(std::move(event));
    }
    // Moves the usage out, so nothing after this point may read it. The event has to stand before
    // the terminal one, which is the last event of the list.
    if (*usage) out.emplace_back(Event::Usage{std::move(**usage)});

    // The order sets the precedence: incomplete wins over a refusal, a refusal over a dropped cut
    // call, and Completed is sent only when none applies. A refusal seen in an incomplete answer
    // is therefore reported through the incomplete reason.
    if (incomplete) {
        auto terminal = incomplete_terminal(n, *response);
        if (!terminal) return std::unexpected(std::move(terminal.error()));
        out.push_back(std::move(*terminal));
    } else if (refusal_seen_) {
        out.emplace_back(Event::Failed{refusal_failure()});
    } else if (n.cut_call_dropped()) {
        out.emplace_back(Event::Incomplete{});
    } else {
        out.emplace_back(Event::Completed{});
    }
    return out;
}

// "response.failed": usage first, then the declared failure. Open items stay as they are.
StepResult ResponsesStep::failed_frame(NormalizerFrame& n, const bj::object& frame) {
    // A missing response object is accepted here, unlike in terminal_frame: the stream has failed
    // either way, so a Failed event without code and message is sent.
    const bj::value* response_value = frame.if_contains("response");
    observe_service_tier(response_value);
    const bj::object* response = response_value ? response_value->if_object() : nullptr;
    Events out;
    std::optional<std::string> code;
    std::optional<std::string_view> message;
    if (response) {
        auto usage = response_usage(*response);
        if (!usage) return std::unexpected(std::move(usage.error()));
        if (*usage) {
            // The report has to come before the next line, which moves the usage into its event.
            n.report_usage(**usage);
            out.emplace_back(Event::Usage{std::move(**usage)});
        }
        const bj::value* error_value = response->if_contains("error");
        if (const bj::object* error = error_value ? error_value->if_object() : nullptr) {
            // A numeric code is turned into text that this function owns, while the message only
            // views the frame. Both last until the failure is built below.
            code = error_code_text(error->if_contains("code"));
            message = optional_text_of(error->if_contains("message"));
        }
    }
    out.emplace_back(Event::Failed{declared_failure(n, code, message)});
    return out;
}

// "response.output_item.added".
StepResult ResponsesStep::item_added(NormalizerFrame& n, const bj::object& frame) {
    FrameItem found = frame_item(frame);
    if (!found.item) return std::unexpected(malformed("OpenAI output item must be an object"));
    const bj::object& item = *found.item;
    auto index = openai_index(frame, "output_index", kOutputIndexLabel);
    if (!index) return std::unexpected(std::move(index.error()));
    // Hosted items branch off before the status is read. openai_status accepts three words only,
    // so a hosted item with some other status would fail there, although it is meant to be relayed
    // as it is.
    if (hosted::is_openai_hosted_item_type(found.type)) return hosted_item_added(n, *index, found.type, item);
    auto status = openai_status(item);
    if (!status) return std::unexpected(std::move(status.error()));

    Events out;
    if (found.type == "message") {
        auto id = openai_identity(item, "id", kMessageItemIdLabel);
        if (!id) return std::unexpected(std::move(id.error()));
        auto phase = openai_message_phase(item);
        if (!phase) return std::unexpected(std::move(phase.error()));
        auto bound = bind_output_item(n, *index, ProviderOutputItemKind::message, *id);
        if (!bound) return std::unexpected(std::move(bound.error()));
        // False means the index already holds this very message, so the start came twice. That
        // includes a message first announced by a text delta. A different id or kind has already
        // failed inside bind_output_item.
        if (!*bound) return std::unexpected(malformed(kRepeatedStart));
        out.push_back(item_started(*index, ProviderOutputItemKind::message, *id, *status, *phase));
        return out;
    }
    if (found.type == "reasoning") {
        auto id = openai_identity(item, "id", kReasoningItemIdLabel);
        if (!id) return std::unexpected(std::move(id.error()));
        auto bound = bind_output_item(n, *index, ProviderOutputItemKind::reasoning, *id);
        if (!bound) return std::unexpected(std::move(bound.error()));
        // Same rule as for messages: a reasoning item may be started once, and an earlier summary
        // delta with text counts as its start.
        if (!*bound) return std::unexpected(malformed(kRepeatedStart));
        out.push_back(item_started(*index, ProviderOutputItemKind::reasoning, *id, *status));
        return out;
    }
    if (found.type == "function_call" || found.type == "custom_tool_call") {
        // The step is passed along so that the tool code can bind the index in the same tables and
        // keep one identity per index across all item kinds.
        return responses_tools::item_added(n, *this, *index, found.type == "custom_tool_call", *status, item);
    }
    return std::unexpected(unsupported("OpenAI stream emitted an unsupported output item", found.type));
}

// "response.output_item.done".
StepResult ResponsesStep::item_done(NormalizerFrame& n, const bj::object& frame) {
    auto index = openai_index(frame, "output_index", kOutputIndexLabel);
    if (!index) return std::unexpected(std::move(index.error()));
    // The index is marked before the item is looked at, so a second done frame fails whatever it
    // contains. The mark also makes later hosted progress for the index drop out and keeps
    // close_unfinished_items from completing the item again.
    if (!completed_outputs_.insert(*index).second) {
        return std::unexpected(malformed("OpenAI stream repeated an output-item completion"));
    }
    FrameItem found = frame_item(frame);
    if (!found.item) return std::unexpected(malformed("OpenAI completed output item must be an object"));
    const bj::object& item = *found.item;
    if (hosted::is_openai_hosted_item_type(found.type)) return hosted_item_done(n, *index, found.type, item);
    auto status = openai_status(item);
    if (!status) return std::unexpected(std::move(status.error()));

    Events out;
    if (found.type == "message") {
        auto id = openai_identity(item, "id", kMessageItemIdLabel);
        if (!id) return std::unexpected(std::move(id.error()));
        auto phase = openai_message_phase(item);
        if (!phase) return std::unexpected(std::move(phase.error()));
        // A done frame may be the first sign of an item. If index 2 was never started, it is bound
        // here and a started event without status goes out before the completed one, so consumers
        // see both in order.
        auto bound = bind_output_item(n, *index, ProviderOutputItemKind::message, *id);
        if (!bound) return std::unexpected(std::move(bound.error()));
        if (*bound) out.push_back(item_started(*index, ProviderOutputItemKind::message, *id, std::nullopt, *phase));
        // The records are placed between the started and completed events of their item.
        if (keep_logprobs_) {
            auto records = responses_logprobs::item_done_events(*index, item);
            if (!records) return std::unexpected(std::move(records.error()));
            for (Event& event : *records) out.push_back(std::move(event));
        }
        out.emplace_back(
            Event::ProviderOutputItemCompleted{*index, ProviderOutputItemKind::message, std::move(*id), *status, *phase});
        return out;
    }
    if (found.type == "reasoning") {
        auto id = openai_identity(item, "id", kReasoningItemIdLabel);
        if (!id) return std::unexpected(std::move(id.error()));
        auto bound = bind_output_item(n, *index, ProviderOutputItemKind::reasoning, *id);
        if (!bound) return std::unexpected(std::move(bound.error()));
        if (*bound) out.push_back(item_started(*index, ProviderOutputItemKind::reasoning, *id));
        // Absent, null and empty content all mean there is nothing to relay; a value of another
        // type is malformed.
        if (const bj::value* encrypted = item.if_contains("encrypted_content"); encrypted && !encrypted->is_null()) {
            const bj::string* text = encrypted->if_string();
            if (!text) return std::unexpected(malformed("OpenAI encrypted reasoning content must be text"));
            if (!text->empty()) {
                // Encrypted content draws on the same byte budget as summary text, and it is
                // reserved before the content is copied into an event.
                if (auto reserved = n.reserve_summary_bytes(text->size()); !reserved) {
                    return std::unexpected(std::move(reserved.error()));
                }
                out.emplace_back(Event::EncryptedReasoning{*index, *id, std::string(text->data(), text->size())});
            }
        }
        // The id is moved here, so this must stay the last event that uses it.
        out.emplace_back(Event::ProviderOutputItemCompleted{*index, ProviderOutputItemKind::reasoning, std::move(*id),
                                                            *status, std::nullopt});
        return out;
    }
    if (found.type == "function_call" || found.type == "custom_tool_call") {
        return responses_tools::item_done(n, *this, *index, found.type == "custom_tool_call", *status, item);
    }
    return std::unexpected(unsupported("OpenAI stream emitted an unsupported completed output item", found.type));
}

// "response.output_item.added" of a hosted tool item.
StepResult ResponsesStep::hosted_item_added(NormalizerFrame& n, std::uint32_t output_index,
                                            std::string_view item_type, const boost::json::object& item) {
    auto item_id = openai_identity(item, "id", kHostedItemIdLabel);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    // Hosted items do not go through bind_output_item, so both tables are checked here. Together
    // with the hosted check in that function, this keeps an index in at most one of them. Even an
    // identical second start fails.
    if (hosted_items_.contains(output_index) || output_items_.contains(output_index)) {
        return std::unexpected(malformed(kRepeatedStart));
    }
    // Both budgets are checked before the table changes: first room for one more entry, then the
    // bytes of the JSON text. A failure leaves no half-added item.
    if (auto room = n.reserve_entry(entries()); !room) return std::unexpected(std::move(room.error()));
    std::string text = hosted::compact_object(item);
    if (auto reserved = n.reserve_tool_bytes(text.size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    // The table takes copies because the id and the text are moved into the event below. The
    // stored text is what a closing sweep sends if no completion arrives.
    hosted_items_.emplace(output_index, OpenAiHostedItem{std::string(item_type), *item_id, text});
    Events out;
    out.emplace_back(
        events::Event::HostedToolItemStarted{output_index, std::move(*item_id), std::string(item_type), std::move(text)});
    return out;
}

// "response.output_item.done" of a hosted tool item, after its index was marked completed.
StepResult ResponsesStep::hosted_item_done(NormalizerFrame& n, std::uint32_t output_index,
                                           std::string_view item_type, const boost::json::object& item) {
    auto item_id = openai_identity(item, "id", kHostedItemIdLabel);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    // A hosted item must have been started, unlike a message or reasoning item, which a done frame
    // may introduce.
    auto found = hosted_items_.find(output_index);
    if (found == hosted_items_.end()) {
        return std::unexpected(malformed("OpenAI hosted tool item completed before its start"));
    }
    OpenAiHostedItem& stored = found->second;
    // Type and id must both match the start; the same id under another hosted type is a change of
    // identity.
    if (stored.item_type != item_type || stored.item_id != *item_id) {
        return std::unexpected(malformed("OpenAI hosted tool item changed identity at completion"));
    }
    // The final JSON replaces the one from the start. Its bytes are reserved on top of those
    // reserved at the start, so an item of 300 bytes that ends with 500 asks for 800 in total.
    stored.item = hosted::compact_object(item);
    if (auto reserved = n.reserve_tool_bytes(stored.item.size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    Events out;
    out.emplace_back(events::Event::HostedToolItemCompleted{output_index, stored.item_id, stored.item_type, stored.item});
    return out;
}

// "response.output_text.delta": the text and, when kept, its probability records.
StepResult ResponsesStep::probability_text_delta(NormalizerFrame& n, const boost::json::object& frame) {
    auto output_index = openai_index(frame, "output_index", kOutputIndexLabel);
    if (!output_index) return std::unexpected(std::move(output_index.error()));
    auto item_id = openai_identity(frame, "item_id", kMessageItemIdLabel);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    auto text = optional_text(frame, "delta", "OpenAI text delta");
    if (!text) return std::unexpected(std::move(text.error()));

    // Stays null when records are not kept, and the rest of the function then handles a plain text
    // delta.
    const boost::json::value* records = keep_logprobs_ ? responses_logprobs::payload_records(frame) : nullptr;
    const bool records_non_empty_array = records && records->is_array() && !records->get_array().empty();

    Events out;
    // Records alone that carry no token do not open the message item.
    const bool skip_binding = text->empty() && records && !records_non_empty_array;
    // Empty text with an empty array or null as records leaves the index unbound. Empty text with
    // no records at all still binds and announces the item, and so does any delta with text on a
    // free index.
    if (!skip_binding) {
        auto opened = bind_output_item(n, *output_index, ProviderOutputItemKind::message, *item_id);
        if (!opened) return std::unexpected(std::move(opened.error()));
        if (*opened && (!records || !text->empty())) {
            out.push_back(item_started(*output_index, ProviderOutputItemKind::message, *item_id));
        }
    }
    if (records) {
        // Records are checked before the content index is read and before anything is sent, so a
        // bad set fails the whole frame and its text is not delivered.
        if (!responses_logprobs::records_are_bounded(*records, true)) {
            return std::unexpected(malformed(responses_logprobs::kInvalidRecords));
        }
        // A null value that passed the check has nothing to report, so it sends no event and needs
        // no content index.
        if (!records->is_null()) {
            auto content_index = content_index_of(frame);
            if (!content_index) return std::unexpected(std::move(content_index.error()));
            // The records go out before the text they belong to. The id is copied here because the
            // text event below moves it.
            out.push_back(records_event(*output_index, *item_id, *content_index, "delta", *records));
        }
    }
    if (!text->empty()) {
        out.emplace_back(Event::ProviderTextDelta{*output_index, std::move(*item_id), std::move(*text)});
    }
    return out;
}

// "response.output_text.done" and "response.content_part.done": only their probability records.
StepResult ResponsesStep::probability_part_done(NormalizerFrame& n, const boost::json::object& frame,
                                               std::string_view frame_type) {
    // Without capture these frames have no effect, as their text already came through the deltas;
    // their index and id are then not even read.
    if (!keep_logprobs_) return Events{};
    const boost::json::value* records = responses_logprobs::payload_records(frame);
    if (!records) return Events{};
    const bool lenient = frame_type == "response.output_text.done";
    // The two frame types differ in strictness: the text frame uses the lenient check, while the
    // part frame uses the strict one but also lets null through.
    const bool accepted = responses_logprobs::records_are_bounded(*records, lenient) ||
                          (records->is_null() && frame_type == "response.content_part.done");
    if (!accepted) return std::unexpected(malformed(responses_logprobs::kInvalidRecords));

    auto output_index = openai_index(frame, "output_index", kOutputIndexLabel);
    if (!output_index) return std::unexpected(std::move(output_index.error()));
    auto item_id = openai_identity(frame, "item_id", kMessageItemIdLabel);
    if (!item_id) return std::unexpected(std::move(item_id.error()));
    // Only records with entries bind the message. An empty array or null still sends its event
    // below but claims no index. No started event is sent from here.
    if (records->is_array() && !records->get_array().empty()) {
        auto bound = bind_output_item(n, *output_index, ProviderOutputItemKind::message, *item_id);
        if (!bound) return std::unexpected(std::move(bound.error()));
    }
    auto content_index = content_index_of(frame);
    if (!content_index) return std::unexpected(std::move(content_index.error()));
    // "response.output_text.done" contains "text" and gives "text_done";
    // "response.content_part.done" does not and gives "content_part_done".
    const bool text_done = frame_type.ends_with(".done") && frame_type.find("text") != std::string_view::npos;
    Events out;
    out.push_back(records_event(*output_index, std::move(*item_id), *content_index,
                                text_done ? "text_done" : "content_part_done", *records));
    return out;
}

// "response.refusal.delta": an empty delta still declares the refusal.
StepResult ResponsesStep::refusal_delta(NormalizerFrame& n, const bj::object& frame) {
    auto at = content_address(frame, kOutputIndexLabel, kMessageItemIdLabel);
    if (!at) return std::unexpected(std::move(at.error()));
    Events out;
    // Binding comes before the delta is read, so the event list already holds the started event
    // when the refusal is added behind it.
    if (auto bound = bind_announcing(*this, n, *at, ProviderOutputItemKind::message, out); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto text = optional_text(frame, "delta", "OpenAI refusal delta");
    if (!text) return std::unexpected(std::move(text.error()));
    // Remembered for terminal_frame, which then ends a completed answer with a refusal failure
    // instead of Completed. It is set even when the text is empty.
    refusal_seen_ = true;
    out.emplace_back(Event::ProviderRefusalDelta{at->index, std::move(at->item_id), std::move(*text)});
    return out;
}

// "response.output_text.annotation.added".
StepResult ResponsesStep::text_annotation(NormalizerFrame& n, const bj::object& frame) {
    auto at = content_address(frame, kOutputIndexLabel, kMessageItemIdLabel);
    if (!at) return std::unexpected(std::move(at.error()));
    Events out;
    // An annotation can arrive before any text of its message, so it too may be what binds and
    // announces the item.
    if (auto bound = bind_announcing(*this, n, *at, ProviderOutputItemKind::message, out); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    const bj::value* annotation_value = frame.if_contains("annotation");
    const bj::object* annotation = annotation_value ? annotation_value->if_object() : nullptr;
    if (!annotation) return std::unexpected(malformed("OpenAI text annotation must be an object"));
    // The annotation is relayed as compact JSON without a look at its fields, and its size counts
    // against the tool byte budget.
    std::string text = hosted::compact_object(*annotation);
    if (auto reserved = n.reserve_tool_bytes(text.size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    out.emplace_back(Event::ProviderTextAnnotation{at->index, std::move(at->item_id), std::move(text)});
    return out;
}

// Reserves and records summary text that is new for its part, with its delta event.
std::expected<void, errors::Failure> ResponsesStep::push_summary_text(NormalizerFrame& n, std::uint32_t output_index,
                                                                      std::uint32_t summary_index,
                                                                      const std::string& item_id, std::string text,
                                                                      Events& out) {
    // Entry and bytes are both reserved before the part is touched, so a refused reservation
    // leaves the stored text unchanged and adds no delta. A part already held needs no new entry.
    if (auto entry = reserve_summary_entry(n, output_index, summary_index); !entry) {
        return std::unexpected(std::move(entry.error()));
    }
    if (auto reserved = n.reserve_summary_bytes(text.size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    // The first text creates the part and later ones extend it: "Hel" and then "lo" leave "Hello",
    // which summary_done compares with the final text. The text is moved into the event only after
    // this copy.
    summary_parts_[{output_index, summary_index}] += text;
    out.emplace_back(Event::ReasoningSummaryDelta{output_index, summary_index, item_id, std::move(text)});
    return {};
}

// "response.reasoning_summary_text.delta".
StepResult ResponsesStep::summary_delta(NormalizerFrame& n, const bj::object& frame) {
    auto address = summary_address(frame);
    if (!address) return std::unexpected(std::move(address.error()));
    auto text = optional_text(frame, "delta", "OpenAI reasoning summary delta");
    if (!text) return std::unexpected(std::move(text.error()));
    Events out;
    if (text->empty()) {
        // Nothing to bind, but an index that holds another item is still a broken stream.
        const std::uint32_t index = address->at.index;
        auto bound = output_items_.find(index);
        // An index conflicts if it holds a hosted item, another kind, or reasoning under another
        // id. A free index passes and stays free, so an empty delta neither announces an item nor
        // uses up an entry.
        const bool other = hosted_items_.contains(index) ||
                           (bound != output_items_.end() &&
                            (bound->second.kind != ProviderOutputItemKind::reasoning ||
                             bound->second.item_id != std::optional<std::string>(address->at.item_id)));
        if (other) return std::unexpected(malformed(kChangedIdentity));
        return out;
    }
    // Text is present, so the reasoning item is bound first and its started event precedes the
    // delta.
    if (auto bound = bind_announcing(*this, n, address->at, ProviderOutputItemKind::reasoning, out); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto pushed =
        push_summary_text(n, address->at.index, address->summary_index, address->at.item_id, std::move(*text), out);
    if (!pushed) {
        return std::unexpected(std::move(pushed.error()));
    }
    return out;
}

// "response.reasoning_summary_text.done": the streamed text stands; a done text fills a part
// that streamed nothing.
StepResult ResponsesStep::summary_done(NormalizerFrame& n, const bj::object& frame) {
    auto address = summary_address(frame);
    if (!address) return std::unexpected(std::move(address.error()));
    // This reader reports its error as plain text, so it is wrapped as a malformed failure here.
    auto text = events::usage::require_string(frame, "text", "OpenAI reasoning summary text");
    if (!text) return std::unexpected(malformed(text.error()));
    Events out;
    // A done frame binds and announces its item even when its text turns out empty, unlike an
    // empty delta.
    if (auto bound = bind_announcing(*this, n, address->at, ProviderOutputItemKind::reasoning, out); !bound) {
        return std::unexpected(std::move(bound.error()));
    }
    auto streamed = summary_parts_.find({address->at.index, address->summary_index});
    // Streamed text has already been sent and cannot be taken back, so the final text is not
    // emitted. If "Hello" was streamed and the done frame says "Hello!", the sizes 5 and 6 are
    // logged and the stream goes on.
    if (streamed != summary_parts_.end() && !streamed->second.empty()) {
        if (streamed->second != *text) {
            // The line holds the two byte counts and not the texts, so no model output reaches the
            // diagnostics.
            auto line = diag::event("reasoning_summary_changed_at_done");
            line.emplace("streamed_bytes", static_cast<std::uint64_t>(streamed->second.size()));
            line.emplace("final_bytes", static_cast<std::uint64_t>(text->size()));
            diag::write(line);
        }
        return out;
    }
    if (text->empty()) return out;
    // Reached when the part streamed nothing, so the whole final text goes out as one delta, with
    // the same budget checks as streamed text.
    auto pushed =
        push_summary_text(n, address->at.index, address->summary_index, address->at.item_id, std::move(*text), out);
    if (!pushed) {
        return std::unexpected(std::move(pushed.error()));
    }
    return out;
}

}  // namespace openai
}  // namespace qvn::dialects
