/*
 * Turns the frames of an Anthropic Messages stream into the gateway's own events. feed parses one
 * frame, picks its type and hands the object to one handler, which updates the step's counts, stop
 * reason and refusal flag and returns the events to send on. Tool calls live in the shared
 * NormalizerFrame under their block index: a block start creates the entry, argument deltas append
 * to it and a block stop completes it. The stop reason arrives in message_delta but is acted on at
 * message_stop, which settles open calls, reports usage and picks the terminal event. A stream
 * that ends without message_stop goes through end instead.
 */
#include "dialects/anthropic/anthropic.hpp"

#include "dialects/anthropic/cache_write.hpp"
#include "dialects/responses_logprobs.hpp"
#include "dialects/tool_completion.hpp"
#include "json/writer.hpp"
#include "events/usage.hpp"

namespace qvn::dialects {
namespace {

namespace bj = boost::json;
namespace usage_fields = events::usage;
using events::Event;

std::unexpected<errors::Failure> fail(std::string_view message) { return std::unexpected(malformed(message)); }

// A count that only moves forward: taken when nothing is stored or when it is not smaller.
void keep_larger(std::optional<std::uint64_t>& stored, const usage_fields::Count& reported) {
    // An absent report leaves the stored count alone. With 40 stored, a report of 35 is ignored
    // and one of 52 replaces it, so a late, smaller figure cannot lower what was already counted.
    if (reported && (!stored || *reported >= *stored)) stored = reported;
}

bool is_server_tool_result(std::string_view type) {
    // Matches by suffix, so a result block of a server tool is recognized whatever its prefix. A
    // plain "tool_result" does not match, because the leading underscore is part of the suffix.
    constexpr std::string_view kSuffix = "_tool_result";
    return type.size() >= kSuffix.size() && type.ends_with(kSuffix);
}

// The view points into the JSON string, so it is valid only while the parsed object lives;
// handlers copy what they keep.
std::string_view view(const bj::string& text) { return {text.data(), text.size()}; }

// The member's text, or nothing when absent or of another kind.
std::optional<std::string_view> text_member(const bj::object& object, std::string_view key) {
    const bj::value* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return view(value->get_string());
}

// "index" as a non-negative integer; its low 32 bits address the block.
std::expected<std::uint32_t, errors::Failure> block_index(const bj::object& frame) {
    // A missing or unusable index fails the frame here, before any handler has changed state for
    // it.
    auto index = usage_fields::require_u64(frame, "Anthropic content index");
    if (!index) return fail(index.error());
    return static_cast<std::uint32_t>(*index);
}

const bj::object* object_member(const bj::object& object, std::string_view key) {
    // An absent member and a member of another kind both give null, so callers report the two
    // cases with a single message.
    const bj::value* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

bool recognized_stop(std::string_view stop) {
    // The union of the normal stops, the cut stops and "refusal". A new stop reason has to be
    // added here as well as to its own group, or message_stop treats the stream as failed.
    return stop == "end_turn" || stop == "tool_use" || stop == "pause_turn" || stop == "stop_sequence" ||
           stop == "refusal" || stop == "max_tokens" || stop == "model_context_window_exceeded";
}

bool normal_stop(std::string_view stop) {
    // Under these stops the answer ended as intended, so a call without arguments may still be
    // completed with "{}".
    return stop == "end_turn" || stop == "tool_use" || stop == "pause_turn" || stop == "stop_sequence";
}

// The output ran into a limit, so the last tool call may hold only part of its JSON arguments.
bool cut_stop(std::string_view stop) { return stop == "max_tokens" || stop == "model_context_window_exceeded"; }

// A provider error is a successful step that carries a Failed event, unlike a malformed frame,
// which returns an error. When the "error" object or its members are missing, the failure is still
// built, with an empty code or text.
StepResult provider_error(const NormalizerFrame& n, const bj::object& frame) {
    std::optional<std::string_view> code;
    std::optional<std::string_view> raw_text;
    if (const bj::object* error = object_member(frame, "error")) {
        code = text_member(*error, "type");
        raw_text = text_member(*error, "message");
    }
    Events out;
    out.emplace_back(Event::Failed{n.provider_stream_failure(code, raw_text, std::nullopt)});
    return out;
}

// A tool_use or server_tool_use block: a new call in the frame's tools under the block index.
StepResult tool_start(NormalizerFrame& n, std::uint32_t index, const bj::object& block, bool server) {
    auto call_id = usage_fields::require_string(block, "id", server ? "Anthropic server tool ID" : "Anthropic tool ID");
    if (!call_id) return fail(call_id.error());
    auto name =
        usage_fields::require_string(block, "name", server ? "Anthropic server tool name" : "Anthropic tool name");
    if (!name) return fail(name.error());
    // Checked before anything is reserved or stored, so a repeated start leaves the first call and
    // its collected arguments untouched.
    if (n.tools().contains(index)) return fail("Anthropic stream repeated a tool-call start");
    if (auto reserved = n.reserve_tool_entry(index); !reserved) return std::unexpected(reserved.error());

    events::ToolAccumulator tool;
    // The accumulator takes copies because the originals are moved into the start event further
    // down.
    tool.call_id = *call_id;
    tool.name = *name;
    tool.server_tool = server;
    tool.started = true;
    n.tools().emplace(index, std::move(tool));

    Events out;
    if (server) {
        out.emplace_back(Event::ServerToolUseStarted{index, std::move(*call_id), std::move(*name)});
    } else {
        out.emplace_back(
            Event::ToolCallStarted{index, std::move(*call_id), std::move(*name), false, std::nullopt, std::nullopt});
    }
    return out;
}

}  // namespace

namespace anthropic {

// Sets the starting counts. Input and cache figures are assigned outright, while output goes
// through keep_larger like the later deltas. The resulting total is both recorded in the frame and
// sent as a Usage event.
StepResult AnthropicStep::message_start(NormalizerFrame& n, const bj::object& frame) {
    const bj::object* message = object_member(frame, "message");
    if (!message) return fail("Anthropic message_start.message must be an object");
    const bj::object* usage = object_member(*message, "usage");
    if (!usage) return fail("Anthropic message_start.usage must be an object");
    UsageCounts& s = counts_;

    auto input = usage_fields::count_if_present(*usage, "input_tokens", "Anthropic usage");
    if (!input) return fail(input.error());
    s.input_tokens = *input;
    auto cache_read = usage_fields::count_or_zero(*usage);
    if (!cache_read) return fail(cache_read.error());
    s.cache_read_tokens = *cache_read;
    auto cache_write =
        usage_fields::count_if_present(*usage, "cache_creation_input_tokens", "Anthropic cache_creation_input_tokens");
    if (!cache_write) return fail(cache_write.error());
    // With an input count the provider itemizes its cache writes: a missing count means none.
    s.cache_write_tokens = *cache_write;
    // An input count of 10 with no cache-write member gives 0 writes; when the input count is
    // missing too, the writes stay unknown rather than zero.
    if (!s.cache_write_tokens && s.input_tokens) s.cache_write_tokens = 0;
    auto one_hour = anthropic::cache_write::hour_subset(*usage, s.cache_write_tokens.value_or(0));
    if (!one_hour) return std::unexpected(std::move(one_hour.error()));
    s.cache_write_1h_tokens = *one_hour;
    auto output = usage_fields::count_if_present(*usage, "output_tokens", "Anthropic usage");
    if (!output) return fail(output.error());
    keep_larger(s.output_tokens, *output);

    auto total = total_usage();
    if (!total) return std::unexpected(std::move(total.error()));
    // The frame gets its total first, because the next event moves the value away.
    n.report_usage(*total);
    Events out;
    out.emplace_back(Event::Usage{std::move(*total)});
    return out;
}

// Stores the stop reason and refreshes the counts, but ends nothing: the terminal event waits for
// message_stop. The new total goes to the frame without a Usage event, since message_stop sends
// the final one.
StepResult AnthropicStep::message_delta(NormalizerFrame& n, const bj::object& frame) {
    const bj::object* delta = object_member(frame, "delta");
    if (!delta) return fail("Anthropic message delta must be an object");
    // A delta without a textual stop reason, such as null, keeps the one stored earlier.
    if (auto stop = text_member(*delta, "stop_reason")) stop_reason_ = std::string(*stop);
    if (auto sequence = text_member(*delta, "stop_sequence")) stop_sequence_ = std::string(*sequence);

    Events out;
    if (const bj::value* results = delta->if_contains("safeguard_results")) {
        // The retained size is charged against the frame's tool byte budget before the value is
        // copied into the event, so an oversized value is refused first.
        auto size = responses_logprobs::records_retained_bytes(*results).measured();
        if (!size) return fail("Anthropic safeguard_results is not JSON");
        if (auto reserved = n.reserve_tool_bytes(*size); !reserved) return std::unexpected(reserved.error());
        out.emplace_back(Event::SafeguardResults{*results});
    }

    const bj::object* usage = object_member(frame, "usage");
    if (!usage) return fail("Anthropic message_delta.usage must be an object");
    UsageCounts& s = counts_;
    auto output = usage_fields::count_if_present(*usage, "output_tokens", "Anthropic usage");
    if (!output) return fail(output.error());
    keep_larger(s.output_tokens, *output);
    auto input = usage_fields::count_if_present(*usage, "input_tokens", "Anthropic message_delta");
    if (!input) return fail(input.error());
    // Input may only grow, whereas the cache counts below are replaced by whatever is reported; a
    // member left out keeps the earlier figure in both cases.
    keep_larger(s.input_tokens, *input);
    auto cache_read = usage_fields::count_if_present(*usage, "cache_read_input_tokens", "Anthropic message_delta");
    if (!cache_read) return fail(cache_read.error());
    if (*cache_read) s.cache_read_tokens = **cache_read;
    auto cache_write = usage_fields::count_if_present(*usage, "cache_creation_input_tokens", "Anthropic message_delta");
    if (!cache_write) return fail(cache_write.error());
    // Remembered before the overwrite so the two totals can be compared. With 100 writes stored,
    // 40 of them one-hour, a delta that repeats 100 keeps the 40, while one that says 120 without
    // "cache_creation" clears it.
    const std::optional<std::uint64_t> previous_write = s.cache_write_tokens;
    if (*cache_write) s.cache_write_tokens = *cache_write;
    if (usage->contains("cache_creation")) {
        auto one_hour = anthropic::cache_write::hour_subset(*usage, s.cache_write_tokens.value_or(0));
        if (!one_hour) return std::unexpected(std::move(one_hour.error()));
        s.cache_write_1h_tokens = *one_hour;
    } else if (s.cache_write_tokens && s.cache_write_tokens != previous_write) {
        // A new cache-write total without its itemization: the old one-hour share no longer applies.
        s.cache_write_1h_tokens.reset();
    }
    auto total = total_usage();
    if (!total) return std::unexpected(std::move(total.error()));
    n.report_usage(std::move(*total));

    // A refusal may be declared by the stop reason alone, with no refusal block. One empty
    // RefusalDelta then announces it, and the flag prevents a second when refusal text was already
    // seen.
    if (stop_reason_ == "refusal" && !refusal_seen_) {
        refusal_seen_ = true;
        out.emplace_back(Event::RefusalDelta{});
    }
    return out;
}

// Opens a block and emits whatever content came with its start. A block without a type, or of a
// type not listed here, yields no events and no error, so new block kinds do not break the stream.
StepResult AnthropicStep::block_start(NormalizerFrame& n, const bj::object& frame) {
    auto index = block_index(frame);
    if (!index) return std::unexpected(std::move(index.error()));
    const bj::object* block = object_member(frame, "content_block");
    if (!block) return fail("Anthropic content block must be an object");
    const auto type = text_member(*block, "type");
    if (!type) return Events{};

    Events out;
    if (*type == "text") {
        auto text = optional_text(*block, "text", "Anthropic initial text");
        if (!text) return std::unexpected(std::move(text.error()));
        // Sent even when the initial text is empty, so the start of the block is visible before
        // its first delta. Thinking blocks have no such event and stay silent until text arrives.
        out.emplace_back(Event::TextBlockStarted{*index});
        if (!text->empty()) out.emplace_back(Event::TextDelta{std::move(*text)});
    } else if (*type == "thinking") {
        auto thinking = optional_text(*block, "thinking", "Anthropic initial thinking");
        if (!thinking) return std::unexpected(std::move(thinking.error()));
        if (!thinking->empty()) out.emplace_back(Event::ThinkingDelta{*index, std::move(*thinking)});
    } else if (*type == "redacted_thinking") {
        auto data = optional_text(*block, "data", "Anthropic redacted thinking");
        if (!data) return std::unexpected(std::move(data.error()));
        out.emplace_back(Event::RedactedThinking{*index, std::move(*data)});
    } else if (*type == "refusal") {
        auto refusal = optional_text(*block, "refusal", "Anthropic refusal");
        if (!refusal) return std::unexpected(std::move(refusal.error()));
        refusal_seen_ = true;
        out.emplace_back(Event::RefusalDelta{std::move(*refusal)});
    } else if (*type == "tool_use") {
        return tool_start(n, *index, *block, false);
    } else if (*type == "server_tool_use") {
        return tool_start(n, *index, *block, true);
    } else if (is_server_tool_result(*type)) {
        // The whole block is passed on as compact JSON, not just its content, and its length is
        // reserved before the event is added.
        std::string text = encode::compact_json(*block);
        if (auto reserved = n.reserve_tool_bytes(text.size()); !reserved) return std::unexpected(reserved.error());
        out.emplace_back(Event::ServerToolResult{*index, std::move(text)});
    }
    return out;
}

// Handles one fragment of an open block. Empty text, thinking and signature fragments are dropped;
// refusal and argument fragments are forwarded even when empty. Unknown delta types are ignored.
StepResult AnthropicStep::block_delta(NormalizerFrame& n, const bj::object& frame) {
    auto index = block_index(frame);
    if (!index) return std::unexpected(std::move(index.error()));
    const bj::object* delta = object_member(frame, "delta");
    if (!delta) return fail("Anthropic content delta must be an object");
    const auto type = text_member(*delta, "type");
    if (!type) return Events{};

    Events out;
    if (*type == "text_delta") {
        auto text = optional_text(*delta, "text", "Anthropic text delta");
        if (!text) return std::unexpected(std::move(text.error()));
        if (!text->empty()) out.emplace_back(Event::TextDelta{std::move(*text)});
    } else if (*type == "thinking_delta") {
        auto thinking = optional_text(*delta, "thinking", "Anthropic thinking delta");
        if (!thinking) return std::unexpected(std::move(thinking.error()));
        if (!thinking->empty()) out.emplace_back(Event::ThinkingDelta{*index, std::move(*thinking)});
    } else if (*type == "signature_delta") {
        auto signature = optional_text(*delta, "signature", "Anthropic signature delta");
        if (!signature) return std::unexpected(std::move(signature.error()));
        if (!signature->empty()) out.emplace_back(Event::ThinkingSignature{*index, std::move(*signature)});
    } else if (*type == "refusal_delta") {
        auto refusal = optional_text(*delta, "refusal", "Anthropic refusal delta");
        if (!refusal) return std::unexpected(std::move(refusal.error()));
        // Set even for an empty fragment: from here on message_stop ends the answer as a refusal,
        // whatever the stop reason says.
        refusal_seen_ = true;
        out.emplace_back(Event::RefusalDelta{std::move(*refusal)});
    } else if (*type == "citations_delta") {
        const bj::value* citation = delta->if_contains("citation");
        if (!citation || !citation->is_object()) return fail("Anthropic citations_delta.citation must be an object");
        std::string text = encode::compact_json(*citation);
        if (auto reserved = n.reserve_tool_bytes(text.size()); !reserved) return std::unexpected(reserved.error());
        out.emplace_back(Event::CitationDelta{*index, std::move(text)});
    } else if (*type == "input_json_delta") {
        auto fragment = optional_text(*delta, "partial_json", "Anthropic argument delta");
        if (!fragment) return std::unexpected(std::move(fragment.error()));
        // Reserved before the append, so the accumulated arguments cannot grow past what the frame
        // allows.
        if (auto reserved = n.reserve_tool_bytes(fragment->size()); !reserved) {
            return std::unexpected(reserved.error());
        }
        auto tool = n.tools().find(*index);
        if (tool == n.tools().end()) return fail("provider emitted arguments before a tool start");
        // Anthropic argument fragments are kept exactly as sent.
        tool->second.arguments += *fragment;
        // The flag stored by tool_start decides the event kind, because the delta itself does not
        // say which sort of tool it belongs to.
        if (tool->second.server_tool) {
            out.emplace_back(Event::ServerToolArgumentsDelta{*index, std::move(*fragment)});
        } else {
            out.emplace_back(Event::ToolArgumentsDelta{*index, std::move(*fragment)});
        }
    }
    return out;
}

StepResult AnthropicStep::block_stop(NormalizerFrame& n, const bj::object& frame) {
    auto index = block_index(frame);
    if (!index) return std::unexpected(std::move(index.error()));
    Events out;
    auto tool = n.tools().find(*index);
    // Text, thinking and other blocks have no entry in the tools, so their stop produces nothing
    // and is not recorded in stopped_blocks_.
    if (tool == n.tools().end()) return out;
    stopped_blocks_.insert(*index);
    // A finished call is skipped inside: no call completes twice.
    n.complete_tool_deferring_failure(*index, tool->second, out, deferred_failure_);
    return out;
}

// Ends the answer in a fixed order: reject an unknown stop, raise a deferred tool failure, drop or
// finish open calls, report usage, then emit one terminal event. Tool events therefore precede the
// usage, and the usage precedes the terminal.
StepResult AnthropicStep::message_stop(NormalizerFrame& n) {
    Events out;
    const std::string_view stop = stop_reason_ ? std::string_view(*stop_reason_) : std::string_view();
    // A refusal already seen is enough to end the stream without a stop reason. Otherwise a
    // missing or unknown one fails it, with the usage sent first so the counts are not lost.
    if (!refusal_seen_ && (!stop_reason_ || !recognized_stop(stop))) {
        auto total = total_usage();
        if (!total) return std::unexpected(std::move(total.error()));
        out.emplace_back(Event::Usage{std::move(*total)});
        out.emplace_back(Event::Failed{malformed("Anthropic stream ended without a recognized stop reason")});
        return out;
    }
    const bool cut = stop_reason_ && cut_stop(stop);
    std::optional<errors::Failure> deferred = std::move(deferred_failure_);
    // Moving out of an optional leaves it engaged, so the reset is what really clears the stored
    // failure.
    deferred_failure_.reset();
    // After a cut, broken arguments are an expected result of the limit, so the failure is
    // discarded and the truncating finish below deals with the calls. Under any other stop it
    // fails the step.
    if (deferred && !cut) return std::unexpected(std::move(*deferred));

    if (refusal_seen_ || !stop_reason_ || !normal_stop(stop)) {
        // Calls that never received arguments are not completed with "{}" after an abnormal stop.
        for (auto& [index, tool] : n.tools()) {
            if (!tool.finished && !tool.custom && tool.arguments.empty()) tool.mark_dropped();
        }
    }
    // Runs after the dropping loop, so calls marked there are already settled when the remaining
    // ones are finished.
    auto finished = cut ? finish_open_tools_truncated(n.tools()) : finish_open_tools(n.tools());
    if (!finished) return std::unexpected(std::move(finished.error()));
    out = std::move(*finished);

    auto total = total_usage();
    if (!total) return std::unexpected(std::move(total.error()));
    out.emplace_back(Event::Usage{std::move(*total)});

    // The order of these tests sets precedence: a refusal wins over a cut, so refusal text
    // followed by "max_tokens" ends as Failed, not Incomplete.
    if (refusal_seen_ || stop == "refusal") {
        out.emplace_back(Event::Failed{refusal_failure()});
    } else if (cut) {
        out.emplace_back(Event::Incomplete{});
    } else if (stop == "pause_turn") {
        // Tested before the dropped-call case, so a paused turn is reported as paused even if a
        // call was dropped.
        out.emplace_back(Event::PausedTurn{});
    } else if (n.cut_call_dropped()) {
        out.emplace_back(Event::Incomplete{});
    } else if (stop == "stop_sequence" && stop_sequence_ && !stop_sequence_->empty()) {
        // The client asked for this sequence: it learns which one ended the answer.
        out.emplace_back(Event::CompletedAtStopSequence{std::move(*stop_sequence_)});
    } else {
        out.emplace_back(Event::Completed{});
    }
    return out;
}

StepResult AnthropicStep::feed(NormalizerFrame& n, const Frame& frame) {
    auto parsed = parse_object(frame.data);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const bj::object& object = *parsed;

    // The "type" member wins over the event name of the frame, which is used only when the member
    // is missing or not text. With neither, the type stays empty and the frame is refused as
    // unsupported.
    std::string_view type;
    if (auto named = text_member(object, "type")) {
        type = *named;
    } else if (frame.event) {
        type = *frame.event;
    }
    if (type == "ping") return Events{};
    if (type == "content_block_delta") return block_delta(n, object);
    if (type == "content_block_start") return block_start(n, object);
    if (type == "content_block_stop") return block_stop(n, object);
    if (type == "message_delta") return message_delta(n, object);
    if (type == "message_start") return message_start(n, object);
    if (type == "message_stop") return message_stop(n);
    if (type == "error") return provider_error(n, object);
    std::string message = "Anthropic stream emitted an unsupported event (type ";
    message += bounded_wire_token(type);
    message += ')';
    return fail(message);
}

StepResult AnthropicStep::end(NormalizerFrame& n) {
    // Nothing was sent yet, so no incomplete ending is produced here.
    if (!n.output_seen()) return Events{};
    const std::string_view stop = stop_reason_ ? std::string_view(*stop_reason_) : std::string_view();
    const bool normal = !refusal_seen_ && stop_reason_ && normal_stop(stop);
    return n.end_incomplete(Events{}, normal ? &stopped_blocks_ : nullptr);
}

// Derives the gateway's figures afresh from the stored counts without changing them, so it can be
// called at any point in the stream.
std::expected<events::Usage, errors::Failure> AnthropicStep::total_usage() const {
    const UsageCounts& s = counts_;
    events::Usage usage;
    // 10 input tokens with 200 cache reads and 50 cache writes give 260. Without a provider input
    // count the sum is left absent instead of being built from cache figures alone.
    if (s.input_tokens) {
        // The provider's input count leaves out cache reads and writes; the gateway's includes them.
        auto input = usage_fields::bounded_ledger_sum(
            {*s.input_tokens, s.cache_read_tokens, s.cache_write_tokens.value_or(0)}, "Anthropic input");
        if (!input) return fail(input.error());
        usage.input_tokens = *input;
    }
    usage.output_tokens = s.output_tokens;
    usage.cached_input_tokens = s.cache_read_tokens;
    usage.cache_creation_input_tokens = s.cache_write_tokens;
    // With no writes, or an unknown number, there is nothing to split, so the one-hour share stays
    // absent.
    if (s.cache_write_tokens && *s.cache_write_tokens != 0)
        usage.cache_creation_1h_input_tokens = s.cache_write_1h_tokens;
    return usage;
}

}  // namespace anthropic
}  // namespace qvn::dialects
