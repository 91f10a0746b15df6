/*
 * Turns the frames of a Bedrock ConverseStream into gateway events, dispatching each frame by its
 * event name. Block starts and deltas work on the tool map of the shared normalizer frame, while
 * the stop reason, the stopped blocks and a deferred failure wait in the step. The stop reason
 * comes before the metadata, so messageStop emits nothing: metadata puts out the usage, settles
 * the waiting tools and then adds the terminal. Exception frames become a Failed event at once,
 * and malformed payloads come back as an error result. If the body ends with no terminal, end
 * passes what is left to the frame's incomplete ending.
 */
#include "dialects/bedrock/bedrock.hpp"

#include "dialects/tool_completion.hpp"
#include "events/usage.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "failures/stream_errors.hpp"

#include <limits>
#include <utility>

namespace qvn::dialects {
namespace bedrock {

std::optional<std::string> bedrock_exception_detail(std::string_view payload) {
    auto parsed = json::parse_lenient(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* message = parsed->get_object().if_contains("message");
    if (!message || !message->is_string()) return std::nullopt;
    const auto& text = message->get_string();
    // No word of a Bedrock exception message is exempt from masking.
    auto detail = provider_error_detail(std::nullopt, std::string_view(text.data(), text.size()), {});
    // The log gets the same string as the caller, not the raw message.
    if (detail) log_provider_declared_failure("bedrock_converse_stream", *detail);
    return detail;
}

}  // namespace bedrock

namespace {

namespace bj = boost::json;
namespace usage_fields = events::usage;
using events::Event;

constexpr std::string_view kIncompleteToolCall = "provider stream ended with an incomplete tool call";
constexpr std::string_view kEndedUnexpectedly = "provider ended the stream unexpectedly";

std::unexpected<errors::Failure> fail(std::string_view message) { return std::unexpected(malformed(message)); }

// The caller's prefix leaves a parenthesis open, as in "(key ", and this closes it after the
// token. The token is the provider's text, so it goes through bounded_wire_token before it enters
// the message.
std::unexpected<errors::Failure> fail_quoting(std::string_view before, std::string_view token) {
    std::string message(before);
    message += bounded_wire_token(token);
    message += ')';
    return fail(message);
}

// The view points into the object's own key, so it is valid only while the object lives unchanged.
// An empty object has no first entry to read and gives an empty view.
std::string_view first_key(const bj::object& object) {
    if (object.empty()) return {};
    const auto key = object.begin()->key();
    return {key.data(), key.size()};
}

// "contentBlockIndex": the tool index. Bedrock numbers blocks from 0; an index past the 32-bit
// range cannot name a tool of this attempt and is refused rather than folded onto another.
std::expected<std::uint32_t, errors::Failure> block_index(const bj::object& payload) {
    const bj::value* value = payload.if_contains("contentBlockIndex");
    // A missing member and a value that as_u64 refuses both leave the optional empty and share one
    // message.
    std::optional<std::uint64_t> index = value ? json::as_u64(*value) : std::nullopt;
    if (!index) return fail("Bedrock contentBlockIndex must be a non-negative integer");
    // The check has to come before the cast: 4294967296 would turn into 0 and address the tool of
    // block 0.
    if (*index > std::numeric_limits<std::uint32_t>::max()) {
        return fail("Bedrock contentBlockIndex exceeds the supported range");
    }
    return static_cast<std::uint32_t>(*index);
}

// A cache count: missing or null is 0.
std::expected<std::uint64_t, errors::Failure> cache_count(const bj::object& usage, std::string_view key,
                                                          std::string_view message) {
    // Two layers come back: an error, whose text is replaced by the caller's message, and an
    // optional that value_or turns into a plain number.
    auto count = usage_fields::count_if_present(usage, key, "Bedrock usage");
    if (!count) return fail(message);
    return count->value_or(0);
}

bool completes_normally(std::string_view stop) {
    return stop == "end_turn" || stop == "tool_use" || stop == "stop_sequence";
}

// Either reason makes metadata close the open tools as truncated and, if that succeeds, end the
// stream with Incomplete.
bool truncation(std::string_view stop) { return stop == "max_tokens" || stop == "model_context_window_exceeded"; }

// Consulted by end, for a body that stopped without a terminal; metadata uses completes_normally.
// The two lists are separate, so a new stop reason has to be considered in both.
bool normal_stop(std::string_view stop) {
    return stop == "end_turn" || stop == "tool_use" || stop == "pause_turn" || stop == "stop_sequence";
}

// Only a toolUse block is registered and announced. Text and reasoning blocks yield no event here,
// as their content arrives in the deltas.
StepResult block_start(NormalizerFrame& n, const bj::object& payload) {
    auto index = block_index(payload);
    if (!index) return std::unexpected(std::move(index.error()));
    // An absent "start" reads as this empty object, which the checks below accept without an
    // event.
    static const bj::object kEmpty;
    const bj::object* start = &kEmpty;
    if (const bj::value* member = payload.if_contains("start")) {
        start = member->if_object();
        if (!start) return fail("Bedrock contentBlockStart.start must be an object");
    }

    const bj::value* tool_use = start->if_contains("toolUse");
    if (!tool_use || tool_use->is_null()) {
        // An unknown kind of block is refused rather than skipped: a start of {"image": {}} fails
        // with its key quoted.
        if (start->empty() || start->contains("reasoningContent")) return Events{};
        return fail_quoting("Bedrock content block start is unsupported (key ", first_key(*start));
    }
    const bj::object* tool_start = tool_use->if_object();
    if (!tool_start) return fail("Bedrock toolUse start must be an object");
    // The tool map is keyed by block index. Without this check emplace would keep the old entry
    // while a second ToolCallStarted went out for the same index.
    if (n.tools().contains(*index)) return fail("Bedrock stream repeated a tool-call start");
    auto call_id = usage_fields::require_string(*tool_start, "toolUseId", "Bedrock toolUseId");
    if (!call_id) return fail(call_id.error());
    auto name = usage_fields::require_string(*tool_start, "name", "Bedrock tool name");
    if (!name) return fail(name.error());
    // Reserved before anything is stored, so a refusal leaves the tool map as it was and emits no
    // start.
    if (auto reserved = n.reserve_tool_entry(*index); !reserved) return std::unexpected(reserved.error());

    events::ToolAccumulator tool;
    // Copied, because the originals are moved into the event below.
    tool.call_id = *call_id;
    tool.name = *name;
    tool.started = true;
    n.tools().emplace(*index, std::move(tool));
    Events out;
    out.emplace_back(
        Event::ToolCallStarted{*index, std::move(*call_id), std::move(*name), false, std::nullopt, std::nullopt});
    return out;
}

// The first member that matches decides, in the order text, toolUse, reasoningContent, and the
// others are not read. Empty text or arguments are accepted without an event.
StepResult block_delta(NormalizerFrame& n, const bj::object& payload) {
    auto index = block_index(payload);
    if (!index) return std::unexpected(std::move(index.error()));
    const bj::value* member = payload.if_contains("delta");
    const bj::object* delta = member ? member->if_object() : nullptr;
    if (!delta) return fail("Bedrock contentBlockDelta.delta must be an object");

    Events out;
    // A "text" that is not a string falls through; with no other known member beside it, the delta
    // ends as unsupported.
    if (const bj::value* text = delta->if_contains("text"); text && text->is_string()) {
        const bj::string& s = text->get_string();
        if (!s.empty()) out.emplace_back(Event::TextDelta{std::string(s.data(), s.size())});
        return out;
    }
    if (const bj::value* tool_use = delta->if_contains("toolUse"); tool_use && !tool_use->is_null()) {
        auto tool = n.tools().find(*index);
        // The index needs an entry made by block_start. One that was removed when its block
        // stopped counts as missing too.
        if (tool == n.tools().end()) return fail("Bedrock emitted arguments before a tool start");
        const bj::object* fragment = tool_use->if_object();
        if (!fragment) return fail("Bedrock toolUse delta must be an object");
        const bj::value* input = fragment->if_contains("input");
        if (!input || !input->is_string()) return fail("Bedrock tool input delta must be text");
        const bj::string& s = input->get_string();
        if (s.empty()) return out;
        // The bytes are reserved before the append, so a refused fragment neither grows the
        // arguments nor produces an event.
        if (auto reserved = n.reserve_tool_bytes(s.size()); !reserved) return std::unexpected(reserved.error());
        // Bedrock argument fragments are raw text, kept as they come.
        tool->second.arguments.append(s.data(), s.size());
        out.emplace_back(Event::ToolArgumentsDelta{*index, std::string(s.data(), s.size())});
        return out;
    }
    if (const bj::value* reasoning = delta->if_contains("reasoningContent")) {
        const bj::object* content = reasoning->if_object();
        const bj::value* text = content ? content->if_contains("text") : nullptr;
        // Reasoning content without text, or with an empty one, is accepted and yields no event.
        if (text && text->is_string() && !text->get_string().empty()) {
            const bj::string& s = text->get_string();
            if (auto reserved = n.reserve_summary_bytes(s.size()); !reserved) return std::unexpected(reserved.error());
            out.emplace_back(Event::ReasoningTextDelta{std::string(s.data(), s.size())});
        }
        return out;
    }
    return fail_quoting("Bedrock content block delta is unsupported (key ", first_key(*delta));
}

// Counts the provider leaves out stay unset in the result, except the cached reads, which become
// 0. An unusable count fails the whole reading, so no partial usage is returned.
std::expected<events::Usage, errors::Failure> read_usage(const bj::object& payload) {
    const bj::value* member = payload.if_contains("usage");
    const bj::object* usage = member ? member->if_object() : nullptr;
    if (!usage) return fail("Bedrock metadata.usage must be an object");
    auto input = usage_fields::count_if_present(*usage, "inputTokens", "Bedrock usage");
    if (!input) return fail(input.error());
    auto cache_read =
        cache_count(*usage, "cacheReadInputTokens", "Bedrock cacheReadInputTokens must be a non-negative integer");
    if (!cache_read) return std::unexpected(std::move(cache_read.error()));
    // Kept as an optional because the result passes on whether the provider reported it; the sum
    // and the one-hour check below need the plain number.
    auto cache_write_reported = usage_fields::count_if_present(*usage, "cacheWriteInputTokens", "Bedrock usage");
    if (!cache_write_reported) return fail("Bedrock cacheWriteInputTokens must be a non-negative integer");
    const std::uint64_t cache_write = cache_write_reported->value_or(0);

    events::Usage out;
    // With 100 inputTokens, 30 cache reads and 20 cache writes the input count is 150. Without
    // inputTokens it stays unset, even if cache counts are present.
    if (*input) {
        // Bedrock's inputTokens leave out cache reads and writes; the gateway's input count holds them.
        auto total = usage_fields::bounded_ledger_sum({**input, *cache_read, cache_write}, "Bedrock input");
        if (!total) return fail(total.error());
        out.input_tokens = *total;
    }
    auto output = usage_fields::count_if_present(*usage, "outputTokens", "Bedrock usage");
    if (!output) return fail(output.error());
    auto one_hour = usage_fields::bedrock_cache_hour_subset(*usage, cache_write);
    if (!one_hour) return fail(one_hour.error());
    out.output_tokens = *output;
    out.cached_input_tokens = *cache_read;
    out.cache_creation_input_tokens = *cache_write_reported;
    out.cache_creation_1h_input_tokens = *one_hour;
    return out;
}

// An exception message: one Failed event; the stream's own step does not fail.
Events exception(std::string_view name, std::string_view payload) {
    // These defaults serve the accepted names that have no branch below: internalServerException,
    // modelStreamErrorException and serviceUnavailableException.
    errors::FailureClass failure_class = errors::FailureClass::provider_internal;
    std::string_view message = stream_errors::kStreamFailedMessage;
    if (name == "throttlingException") {
        failure_class = errors::FailureClass::throttled;
        message = "provider throttled the request";
    } else if (name == "validationException") {
        failure_class = errors::FailureClass::invalid_request;
        message = "provider rejected the request";
    } else if (name == "modelTimeoutException") {
        failure_class = errors::FailureClass::timeout;
        message = "provider request timed out";
    }
    auto failure = errors::Failure::make(failure_class, std::string(message));
    // A validation error describes the client's own request: its text is not kept.
    if (name != "validationException") failure.provider_detail = bedrock::bedrock_exception_detail(payload);
    Events out;
    out.emplace_back(Event::Failed{std::move(failure)});
    return out;
}

// Asked by feed once the ordinary event names are ruled out: a name listed here ends in a Failed
// event, any other is refused as unsupported. A name added here without a branch in exception gets
// that function's defaults.
bool is_exception(std::string_view name) {
    return name == "throttlingException" || name == "validationException" || name == "modelTimeoutException" ||
           name == "internalServerException" || name == "modelStreamErrorException" ||
           name == "serviceUnavailableException";
}

}  // namespace

namespace bedrock {

// A stop for an index without a tool, such as a text block's, yields nothing. The tool leaves the
// map before its completion runs and returns only if it is still unfinished.
StepResult BedrockStep::block_stop(NormalizerFrame& n, const bj::object& payload) {
    auto index = block_index(payload);
    if (!index) return std::unexpected(std::move(index.error()));
    Events out;
    auto found = n.tools().find(*index);
    if (found == n.tools().end()) return out;
    events::ToolAccumulator tool = std::move(found->second);
    n.tools().erase(found);
    // A completion failure can wait in deferred_failure_ instead of failing this frame. The
    // metadata step reports it after the usage event, unless the stop reason is a truncation.
    n.complete_tool_deferring_failure(*index, tool, out, deferred_failure_);
    if (!tool.finished) {
        // No arguments yet: the call completes (with "{}") or drops once the stop reason is known.
        stopped_blocks_.insert(*index);
        // The entry goes back under the same index as in stopped_blocks_. That pairing lets
        // metadata tell this call from one whose block never stopped.
        n.tools().emplace(*index, std::move(tool));
    }
    return out;
}

// Only records what metadata will need. A bad stopReason fails the frame before the remembered
// values change.
StepResult BedrockStep::message_stop(const bj::object& payload) {
    auto stop = usage_fields::require_string(payload, "stopReason", "Bedrock stopReason");
    if (!stop) return fail(stop.error());
    stop_reason_ = std::move(*stop);
    // Anthropic models name the sequence they stopped at among the model's own fields.
    stop_sequence_.reset();
    // Each level of this lookup may be absent or of another type; the sequence then stays unset
    // and a "stop_sequence" stop ends as a plain Completed.
    const bj::value* fields = payload.if_contains("additionalModelResponseFields");
    const bj::object* model_fields = fields ? fields->if_object() : nullptr;
    const bj::value* sequence = model_fields ? model_fields->if_contains("stop_sequence") : nullptr;
    if (sequence && sequence->is_string() && !sequence->get_string().empty()) {
        stop_sequence_ = std::string(sequence->get_string());
    }
    return Events{};
}

// Usage, then the completion of the stopped tools and the terminal for the remembered stop reason.
StepResult BedrockStep::metadata(NormalizerFrame& n, const bj::object& payload) {
    // Read before any state is touched, so an unusable usage fails the frame with the stop reason
    // and tools still in place.
    auto usage = read_usage(payload);
    if (!usage) return std::unexpected(std::move(usage.error()));
    Events out;
    out.emplace_back(Event::Usage{std::move(*usage)});
    // Without a messageStop before it, metadata is a mere usage report: no terminal goes out and
    // the tools stay open.
    if (!stop_reason_) return out;
    const std::string stop = std::move(*stop_reason_);
    // A moved-from optional still holds a value, so it has to be reset to read as empty.
    stop_reason_.reset();
    const bool truncated = truncation(stop);

    // Relies on the usage event being the first entry of the list. With usage and two completions
    // gathered, a failure leaves usage and Failed.
    auto failed = [&out](errors::Failure failure) -> StepResult {
        out.resize(1);  // the usage event stays; completion events gathered are discarded
        out.emplace_back(Event::Failed{std::move(failure)});
        return std::move(out);
    };
    if (truncated) {
        // Every open tool takes this path, whether its block stopped or not, and the map is
        // cleared even on failure.
        auto finished = finish_open_tools_truncated(n.tools());
        n.tools().clear();
        if (!finished) return failed(std::move(finished.error()));
        for (Event& event : *finished) out.push_back(std::move(event));
    } else {
        const bool complete = completes_normally(stop);
        // An index leaves the set before its tool is looked up, so the loop ends even when the
        // entry is gone. The set is ordered: blocks stopped as 2, then 0, complete as 0, then 2.
        while (!stopped_blocks_.empty()) {
            const std::uint32_t index = *stopped_blocks_.begin();
            stopped_blocks_.erase(stopped_blocks_.begin());
            auto found = n.tools().find(index);
            if (found == n.tools().end()) continue;
            events::ToolAccumulator tool = std::move(found->second);
            n.tools().erase(found);
            // Under any other stop reason the call is dropped without an event; it is already out
            // of the map.
            if (!complete) continue;
            if (auto done = complete_streamed_tool(index, tool, out); !done) {
                // The failure ends the stream, so the stopped calls still waiting are dropped with
                // the failed one.
                for (std::uint32_t rest : stopped_blocks_) n.tools().erase(rest);
                stopped_blocks_.clear();
                return failed(std::move(done.error()));
            }
        }
    }

    std::optional<errors::Failure> deferred = std::move(deferred_failure_);
    deferred_failure_.reset();
    // Outranks both the check for open calls and the terminal of the stop reason. After a
    // truncation the deferred failure is discarded instead.
    if (deferred && !truncated) {
        n.tools().clear();
        out.emplace_back(Event::Failed{std::move(*deferred)});
        return out;
    }
    // Truncation has cleared the map and the loop has removed the stopped calls, so an entry left
    // here is an open call. It fails the stream even under "end_turn".
    if (!n.tools().empty()) {
        // Calls whose content block never stopped.
        n.tools().clear();
        out.emplace_back(Event::Failed{
            errors::Failure::make(errors::FailureClass::malformed_response, std::string(kIncompleteToolCall))});
        return out;
    }

    std::optional<std::string> sequence = std::exchange(stop_sequence_, std::nullopt);
    if (completes_normally(stop)) {
        // Tested first: a dropped call makes the answer Incomplete even if the stop reason is
        // normal or a stop sequence was named.
        if (n.cut_call_dropped()) {
            out.emplace_back(Event::Incomplete{});
        } else if (stop == "stop_sequence" && sequence) {
            out.emplace_back(Event::CompletedAtStopSequence{std::move(*sequence)});
        } else {
            out.emplace_back(Event::Completed{});
        }
    } else if (truncated) {
        out.emplace_back(Event::Incomplete{});
    } else if (stop == "content_filtered" || stop == "guardrail_intervened") {
        out.emplace_back(Event::Failed{errors::Failure::refusal(stream_errors::refusal_reason(stop, std::nullopt))});
    } else {
        // Any stop reason not named above lands here, so an unknown one is reported as a failure
        // and not taken for a completion.
        out.emplace_back(Event::Failed{
            errors::Failure::make(errors::FailureClass::provider_internal, std::string(kEndedUnexpectedly))});
    }
    return out;
}

StepResult BedrockStep::feed(NormalizerFrame& n, const Frame& frame) {
    // A frame without an event name gets an empty one, which matches nothing below and is refused.
    const std::string_view name = frame.event ? std::string_view(*frame.event) : std::string_view();
    // Skipped before parsing, so its payload is not checked.
    if (name == "messageStart") return Events{};
    const bool known = name == "contentBlockDelta" || name == "contentBlockStart" || name == "contentBlockStop" ||
                       name == "messageStop" || name == "metadata";
    if (!known) {
        // Handled before parse_object, because an exception must be reported even if its payload
        // is not JSON; it then only lacks the detail.
        if (is_exception(name)) return exception(name, frame.data);
        return fail_quoting("Bedrock stream emitted an unsupported event (type ", name);
    }
    auto parsed = parse_object(frame.data);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const bj::object& payload = *parsed;
    if (name == "contentBlockDelta") return block_delta(n, payload);
    if (name == "contentBlockStart") return block_start(n, payload);
    if (name == "contentBlockStop") return block_stop(n, payload);
    if (name == "messageStop") return message_stop(payload);
    // The check of known names leaves only "metadata" here. A name added to that check needs its
    // own branch above this line.
    return metadata(n, payload);
}

StepResult BedrockStep::end(NormalizerFrame& n) {
    // Without output there is nothing to finish. The empty result holds no terminal, which
    // Normalizer::stream_ended turns into a failure.
    if (!n.output_seen()) return Events{};
    const bool normal = stop_reason_ && normal_stop(*stop_reason_);
    // The null pointer keeps the frame from completing stopped calls when the stop reason is
    // missing or not a normal one.
    return n.end_incomplete(Events{}, normal ? &stopped_blocks_ : nullptr);
}

}  // namespace bedrock
}  // namespace qvn::dialects
