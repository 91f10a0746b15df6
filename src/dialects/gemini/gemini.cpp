/*
 * Turns the JSON chunks of a Gemini stream into the events shared by the dialects. feed parses one
 * frame and looks in turn for an error, usage, a blocked prompt and the single candidate, whose
 * parts go through part_events and, for function calls, tool_events. A finish reason does not end
 * the stream at once: its terminal is held in the NormalizerFrame, and from then on feed reads
 * only usage. The step itself carries the usage marks and the tool counter from chunk to chunk,
 * while budgets, pending usage and stream flags live in the frame object.
 */
#include "dialects/gemini/gemini.hpp"

#include "dialects/responses_logprobs.hpp"
#include "json/writer.hpp"
#include "events/tool_arguments.hpp"
#include "events/usage.hpp"
#include "events/image_output.hpp"
#include "failures/stream_errors.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

namespace qvn::dialects {
namespace gemini {

// Gives no reason when a level is absent or has the wrong type. feed has already checked the shape
// before it calls this.
std::optional<std::string> gemini_block_reason(const boost::json::object& chunk) {
    const auto* feedback = chunk.if_contains("promptFeedback");
    const auto* object = feedback ? feedback->if_object() : nullptr;
    const auto* reason = object ? object->if_contains("blockReason") : nullptr;
    if (!reason || !reason->is_string()) return std::nullopt;
    return std::string(reason->get_string().data(), reason->get_string().size());
}

std::expected<void, errors::Failure> GeminiStep::observe_usage(NormalizerFrame& n,
                                                               const boost::json::value& usage_metadata) {
    auto observed = usage::observe(marks_, usage_metadata);
    if (!observed) return std::unexpected(std::move(observed.error()));
    // An observation can succeed without yielding usage; the usage already pending then stays as
    // it was.
    if (*observed) n.report_usage(std::move(**observed));
    return {};
}

}  // namespace gemini

namespace {

namespace bj = boost::json;
using events::Event;

// A retained part is charged at least this much, however small its JSON text.
constexpr std::uint64_t kMinRetainedPartBytes = 64;

// The member when it is present and not null.
const bj::value* present(const bj::object& object, std::string_view key) noexcept {
    // A null member counts as absent, so a chunk with "error": null is read like one without an
    // error.
    const bj::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}
// The mutable overload lets feed reach the parts as non-const values, which part_events needs in
// order to move them.
bj::value* present(bj::object& object, std::string_view key) noexcept {
    bj::value* value = object.if_contains(key);
    return value && !value->is_null() ? value : nullptr;
}

// The member's text when it is text.
std::optional<std::string_view> text_member(const bj::object& object, std::string_view key) noexcept {
    const bj::value* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    // The view points into the JSON object and must not be used once that string is moved or
    // destroyed.
    return std::string_view(value->get_string());
}

std::unexpected<errors::Failure> fail(std::string_view message) { return std::unexpected(malformed(message)); }

// An inline image without its type or data ends the attempt without retry or failover.
std::unexpected<errors::Failure> image_part_failure(std::string_view message) {
    return std::unexpected(errors::Failure::make(errors::FailureClass::malformed_response, std::string(message)));
}

bool is_refusal_finish(std::string_view reason) noexcept {
    // The match is exact and case-sensitive. A reason outside this list that finish_terminal does
    // not know either, such as "OTHER", becomes a provider_internal failure.
    return reason == "SAFETY" || reason == "RECITATION" || reason == "BLOCKLIST" || reason == "PROHIBITED_CONTENT" ||
           reason == "SPII" || reason == "IMAGE_SAFETY";
}

// The terminal a finish reason decides; it waits for the usage that trails it.
Event finish_terminal(std::string_view reason) {
    if (reason == "STOP" || reason == "FINISH_REASON_UNSPECIFIED") return Event::Completed{};
    if (reason == "MAX_TOKENS") return Event::Incomplete{};
    if (is_refusal_finish(reason)) {
        return Event::Failed{errors::Failure::refusal(stream_errors::refusal_reason(reason, std::nullopt))};
    }
    return Event::Failed{errors::Failure::make(errors::FailureClass::provider_internal,
                                               "provider ended the stream unexpectedly")};
}

// The failure of a part too large to retain: it is never recovered at the stream's end.
std::unexpected<errors::Failure> part_over_limit() {
    auto failure = malformed(kResponseLimitMessage);
    failure.unrecoverable = true;
    return std::unexpected(std::move(failure));
}

}  // namespace

namespace gemini {

GeminiStep::GeminiStep(std::optional<std::uint64_t> explicit_cache_writes) {
    // Set before the first chunk, because observe_usage passes the marks to every observation.
    marks_.explicit_cache_writes = explicit_cache_writes;
}

// One candidate part, appended to `out`. A part that must travel whole (a signed part, or a
// thought without text) is moved into its shared event and read from there afterwards.
std::expected<void, errors::Failure> GeminiStep::part_events(NormalizerFrame& n, bj::value& part_value, Events& out) {
    const bj::object* part = part_value.if_object();
    if (!part) return fail("Gemini candidate part must be an object");
    const bj::value* thought_flag = part->if_contains("thought");
    // Only a JSON true marks a thought; the string "true" or the number 1 does not.
    const bool thought = thought_flag && thought_flag->is_bool() && thought_flag->get_bool();
    std::optional<std::string_view> text = text_member(*part, "text");

    // The presence of the signature member is enough, whatever its value. A thought whose text is
    // missing, empty or not a string is kept whole as well.
    const bool retained = part->contains("thoughtSignature") || (thought && (!text || text->empty()));
    if (retained) {
        auto measured = responses_logprobs::records_retained_bytes(part_value).measured();
        if (!measured) return part_over_limit();
        // Charged before the part is moved into its event. A part measured at 20 bytes is charged
        // 64, one measured at 500 is charged 500.
        if (auto charged = n.reserve_summary_bytes(std::max(*measured, kMinRetainedPartBytes)); !charged) {
            return charged;
        }
        Event event = events::gemini_thought_part(std::move(part_value));
        // The move emptied part_value, so the pointer and the text view must be taken again from
        // the event's own part. They stay valid after the push_back, which moves the event but not
        // the part it shares.
        part = &event.get_if<Event::GeminiThoughtPart>()->part->get_object();
        text = text_member(*part, "text");
        out.push_back(std::move(event));
    }

    if (thought) {
        if (!text || text->empty()) return {};
        // A retained thought was already charged as a whole. An unsigned thought "abc" is charged
        // 3 bytes here, without the 64-byte minimum.
        if (!retained) {
            if (auto charged = n.reserve_summary_bytes(text->size()); !charged) return charged;
        }
        // A signed thought with text therefore yields two events: the whole part first, then its
        // text.
        out.emplace_back(Event::ReasoningTextDelta{std::string(*text)});
        return {};
    }

    // The order of these checks matters, since a part yields only its first match: function call,
    // then image, then text. A signed function call has its whole part in out ahead of the tool
    // events.
    if (const bj::value* call = present(*part, "functionCall")) {
        auto tool = tool_events(n, *call);
        if (!tool) return std::unexpected(std::move(tool.error()));
        std::move(tool->begin(), tool->end(), std::back_inserter(out));
        return {};
    }

    // Uses if_contains rather than present, so a null inlineData is reported as an image without a
    // media type instead of being skipped.
    if (const bj::value* inline_data = part->if_contains("inlineData")) {
        const bj::object* image = inline_data->if_object();
        auto media_type = image ? text_member(*image, "mimeType") : std::nullopt;
        if (!media_type) return image_part_failure("Gemini image requires a media type");
        auto data = text_member(*image, "data");
        if (!data) return image_part_failure("Gemini image requires base64 data");
        auto url = image_output::inline_image(*media_type, *data);
        if (!url) return std::unexpected(std::move(url.error()));
        // The charge is the length of the finished URL, not of the decoded image.
        if (auto charged = n.reserve_image_bytes(url->size()); !charged) return charged;
        out.emplace_back(Event::Image{std::move(*url)});
        return {};
    }

    const bj::value* text_value = present(*part, "text");
    // A part with none of the known members is passed over without an error.
    if (!text_value) return {};
    if (!text_value->is_string()) return fail("Gemini text part must be text");
    // Plain text is passed on rather than retained, so it is not charged to a budget.
    if (!text_value->get_string().empty()) out.emplace_back(Event::TextDelta{std::string(text_value->get_string())});
    return {};
}

StepResult GeminiStep::feed(NormalizerFrame& n, const Frame& frame) {
    auto parsed = parse_object(frame.data);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    bj::object& chunk = *parsed;

    // After the finish reason only the usage that trails it is read.
    if (n.holding_terminal()) {
        // Counts read here go into the pending usage, which release_held_terminal sends ahead of
        // the terminal.
        if (const bj::value* usage = present(chunk, "usageMetadata")) {
            if (auto observed = observe_usage(n, *usage); !observed) {
                return std::unexpected(std::move(observed.error()));
            }
        }
        return Events{};
    }

    Events out;
    if (const bj::value* error = present(chunk, "error")) {
        std::optional<std::string_view> code;
        std::optional<std::string_view> raw_text;
        // An error that is not an object still ends in Failed, only without a code or text.
        if (const bj::object* body = error->if_object()) {
            code = text_member(*body, "status");
            raw_text = text_member(*body, "message");
        }
        out.emplace_back(Event::Failed{n.provider_stream_failure(code, raw_text, std::nullopt)});
        return out;
    }

    // Read before the block check, so that a refusal below can send the counts of its own chunk.
    if (const bj::value* usage = present(chunk, "usageMetadata")) {
        if (auto observed = observe_usage(n, *usage); !observed) return std::unexpected(std::move(observed.error()));
    }

    if (const bj::value* feedback = present(chunk, "promptFeedback")) {
        const bj::object* feedback_object = feedback->if_object();
        if (!feedback_object) return fail("Gemini promptFeedback must be an object");
        if (const bj::value* reason = present(*feedback_object, "blockReason")) {
            if (!reason->is_string()) return fail("Gemini promptFeedback.blockReason must be text");
            if (reason->get_string() != "BLOCK_REASON_UNSPECIFIED") {
                const auto block = gemini_block_reason(chunk);
                // A blocked prompt ends the stream at once, without a held terminal, so the usage
                // has to be taken and sent first.
                if (auto usage = n.take_usage()) out.emplace_back(Event::Usage{std::move(*usage)});
                auto refusal = errors::Failure::refusal(stream_errors::refusal_reason(block, std::nullopt));
                out.emplace_back(Event::Failed{std::move(refusal)});
                return out;
            }
        }
    }

    bj::value* candidates = present(chunk, "candidates");
    // A chunk with only usage ends here with no events; its counts are already pending.
    if (!candidates) return out;
    bj::array* list = candidates->if_array();
    if (!list) return fail("Gemini candidates must be an array");
    if (list->empty()) return out;
    // The events carry no candidate number, so several candidates would run together into one
    // answer.
    if (list->size() > 1) return fail("Gemini stream must contain one candidate");
    bj::object* candidate = list->front().if_object();
    if (!candidate) return fail("Gemini candidate must be an object");

    if (bj::value* content = present(*candidate, "content")) {
        bj::object* content_object = content->if_object();
        if (!content_object) return fail("Gemini candidate content must be an object");
        // Gemini ends some answers (an output limit reached while thinking, an empty final chunk)
        // with content that holds only its role: no parts is an empty list, not a broken frame.
        bj::value* parts = content_object->if_contains("parts");
        if (parts && !parts->is_null()) {
            bj::array* part_list = parts->if_array();
            if (!part_list) return fail("Gemini candidate parts must be an array");
            for (bj::value& part : *part_list) {
                // A failing part also discards the events of earlier parts in this chunk, though
                // their budget charges remain.
                if (auto done = part_events(n, part, out); !done) return std::unexpected(std::move(done.error()));
            }
        }
    }

    if (const bj::value* finish = present(*candidate, "finishReason")) {
        if (!finish->is_string()) return fail("Gemini finishReason must be text");
        // Comes after the parts, so content in the final chunk is still delivered. A chunk with
        // the text "Hi" and STOP returns just the TextDelta; Completed follows when the held
        // terminal is released.
        n.hold_terminal(finish_terminal(finish->get_string()));
    }
    return out;
}

StepResult GeminiStep::end(NormalizerFrame& n) {
    // Thoughts alone do not set output_seen, so a stream of only those ends here without a
    // terminal event. After output, a body that stops without a finish reason counts as completed.
    if (!n.output_seen()) return Events{};
    return n.end_with(Event::Completed{});
}

StepResult GeminiStep::tool_events(NormalizerFrame& n, const bj::value& function_call) {
    const bj::object* call = function_call.if_object();
    if (!call) return fail("Gemini functionCall must be an object");
    auto name = events::usage::require_string(*call, "name", "Gemini functionCall name");
    if (!name) return fail(name.error());

    // Numbers the calls across the whole attempt, not per chunk. The number is used up even if the
    // call is refused below.
    const std::uint32_t index = tool_count_++;  // wraps at 2^32
    events::ToolAccumulator tool;
    if (auto id = text_member(*call, "id"); id && !id->empty()) {
        tool.call_id = *id;
    } else {
        // A missing, empty or non-text id gets one built from the index: the first call of the
        // attempt becomes "gemini-call-0".
        tool.call_id = "gemini-call-" + std::to_string(index);
    }
    tool.name = std::move(*name);
    if (const bj::value* args = call->if_contains("args")) {
        // Absent args mean an empty object, but a null here is refused, because if_contains finds
        // it and it is no object.
        if (!args->is_object()) return fail("Gemini functionCall args must be an object");
        encode::append_json(tool.arguments, *args);
    } else {
        tool.arguments = "{}";
    }
    // Gemini sends each call whole: it is completed at once and takes no open-tool entry.
    if (auto charged = n.reserve_tool_bytes(tool.arguments.size()); !charged) {
        return std::unexpected(charged.error());
    }
    auto completed = tool.complete();
    if (!completed) return fail(completed.error());

    Events out;
    out.reserve(3);
    // The id and name are copied because completed is still needed whole for the last event, which
    // moves it.
    out.emplace_back(Event::ToolCallStarted{index, completed->call_id, completed->name, false, std::nullopt, std::nullopt});
    out.emplace_back(Event::ToolArgumentsDelta{index, std::move(tool.arguments)});
    out.emplace_back(Event::ToolCallCompleted{index, std::move(*completed)});
    return out;
}

}  // namespace gemini
}  // namespace qvn::dialects
