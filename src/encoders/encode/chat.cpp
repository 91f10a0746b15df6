/*
 * Writes provider events as Chat completion chunks in server-sent event form. The parts that
 * content chunks share are rendered once at construction, and each event adds only its delta
 * between them. start must come first, then feed for each event until a terminal or failed event
 * closes the encoder with the sentinel. Tool calls are remembered by index so that a completion
 * can be checked against what was streamed, and usage is held back until the terminal event.
 * Frames go into the caller's FrameBuffer, and those of a refused event are rolled back.
 */
#include "encoders/encode/chat.hpp"

#include "base/saturating.hpp"
#include "encoders/encode/encode.hpp"
#include "encoders/encode/event_visit.hpp"
#include "encoders/encode/server_tool_usage.hpp"
#include "json/writer.hpp"
#include "events/image_output.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <charconv>

namespace qvn::encode {

namespace {

namespace bj = boost::json;
using E = events::Event;

constexpr std::string_view kStartedTwice = "Chat stream was started more than once.";
constexpr std::string_view kNotStarted = "Chat stream must be started before provider events.";
constexpr std::string_view kAfterTerminal = "Chat stream received an event after its terminal.";
constexpr std::string_view kResponsesLogprobs = "Responses probability events require the Responses encoder";
constexpr std::string_view kServerTool = "Chat cannot represent a provider server tool.";
constexpr std::string_view kHostedItem = "Chat cannot represent a provider-hosted Responses tool item.";
constexpr std::string_view kArgumentsBeforeStart = "Chat tool arguments arrived before tool-call start.";
constexpr std::string_view kCustomKindChanged = "Chat tool completion changed its custom tool kind.";
constexpr std::string_view kIdentityOrBytes = "Chat tool completion changed streamed identity or bytes.";

constexpr std::string_view kNull = "null";
// Where a content chunk's head leaves off: inside its one choice, before the delta.
constexpr std::string_view kChoicesOpen = "[{\"index\":0,\"delta\":";

template <class Integer>
void append_integer(std::string& out, Integer value) {
    // 24 bytes hold any 64-bit value, at most 20 characters with its sign, so the result needs no
    // error check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

// The cached input tokens Chat reports: cache writes join them where the provider counts so.
std::optional<std::uint64_t> chat_cached_tokens(const events::Usage& usage) {
    const auto& cached = usage.cached_input_tokens;
    const auto& creation = usage.cache_creation_input_tokens;
    // With 100 cached and 40 written tokens this gives 140 when writes are folded in and 100 when
    // they are not. Folded writes without a cached count give 40. Absent stays absent rather than
    // becoming 0.
    if (creation && usage.fold_cache_writes) return cached ? saturating::add(*cached, *creation) : *creation;
    return cached;
}

}  // namespace

// Returns JSON text, so missing usage is the word null and not an empty string. Both main counts
// are required, because the total cannot be formed from one of them.
std::string completed_chat_usage(const events::Usage* usage) {
    if (!usage || !usage->input_tokens || !usage->output_tokens) return std::string(kNull);
    std::string out = "{\"prompt_tokens\":";
    append_integer(out, *usage->input_tokens);
    out += ",\"completion_tokens\":";
    append_integer(out, *usage->output_tokens);
    out += ",\"total_tokens\":";
    // A sum past the 64-bit range stays at the maximum instead of wrapping to a small total.
    append_integer(out, saturating::add(*usage->input_tokens, *usage->output_tokens));
    // Each input detail under its own rule; null when none applies.
    out += ",\"prompt_tokens_details\":";
    const std::size_t details = out.size();
    // The first member written opens the object with '{' and later ones follow a ','. If no member
    // is written, out has not grown past details and null takes the object's place.
    char separator = '{';
    auto detail = [&](std::string_view key, std::uint64_t count) {
        out += separator;
        separator = ',';
        append_json_string(out, key);
        out += ':';
        append_integer(out, count);
    };
    // Where cache writes are folded in, cached_tokens already contains the count that
    // cache_write_tokens repeats, so the two must not be added up.
    if (auto cached = chat_cached_tokens(*usage)) detail("cached_tokens", *cached);
    if (usage->cache_creation_input_tokens) detail("cache_write_tokens", *usage->cache_creation_input_tokens);
    if (usage->cache_creation_1h_input_tokens) detail("cache_write_1h_tokens", *usage->cache_creation_1h_input_tokens);
    out += out.size() == details ? kNull : std::string_view("}");
    out += ",\"completion_tokens_details\":";
    if (usage->reasoning_tokens) {
        out += "{\"reasoning_tokens\":";
        append_integer(out, *usage->reasoning_tokens);
        out += '}';
    } else {
        out += kNull;
    }
    out += '}';
    return out;
}

ChatSseEncoder ChatSseEncoder::new_with_ignored(std::string_view request_id, std::string_view model,
                                                std::int64_t created, bool include_usage,
                                                std::vector<std::string> ignored_parameters) {
    ChatSseEncoder encoder;
    encoder.id_ = stable_public_id("chatcmpl", request_id);
    encoder.model_ = model;
    encoder.created_ = created;
    encoder.include_usage_ = include_usage;
    encoder.ignored_parameters_ = std::move(ignored_parameters);

    // The head is rendered here and then copied into each chunk, so a later change to id_, model_
    // or created_ would not reach the stream.
    auto& head = encoder.chunk_head_;
    head = "data: {\"id\":";
    append_json_string(head, encoder.id_);
    head += ",\"object\":\"chat.completion.chunk\",\"created\":";
    append_integer(head, created);
    head += ",\"model\":";
    append_json_string(head, encoder.model_);
    head += ",\"choices\":";
    // The head stops where a delta object must follow. usage_chunk cuts exactly this text off
    // again, so it has to remain the last thing appended.
    head += kChoicesOpen;

    auto& tail = encoder.chunk_tail_;
    // Closes the choice and the choices array first, which places the ignored parameters at the
    // chunk's top level. With none, the member is left out.
    tail = "}]";
    if (!encoder.ignored_parameters_.empty()) {
        tail += ',';
        append_json_string(tail, kIgnoredParametersKey);
        tail += ':';
        append_json_string_array(tail, encoder.ignored_parameters_);
    }
    tail += "}\n\n";
    return encoder;
}

// Leaves the frame unfinished: the caller must append one JSON value as the delta and then call
// close_chunk before opening another chunk.
std::string& ChatSseEncoder::open_chunk(FrameBuffer& out) const {
    auto& buffer = out.buffer();
    buffer += chunk_head_;
    return buffer;
}

// finish_reason_json is copied as it is, so it must already be JSON: null, or a string with its
// quotes. Records are written only when the flag is set and the pointer is not null; either one
// missing gives null.
void ChatSseEncoder::close_chunk(FrameBuffer& out, std::string_view finish_reason_json,
                                 const logprobs::ChoiceLogprobs* logprobs, bool logprobs_present) const {
    auto& buffer = out.buffer();
    buffer += ",\"finish_reason\":";
    buffer += finish_reason_json;
    buffer += ",\"logprobs\":";
    if (logprobs_present && logprobs) {
        append_json(buffer, logprobs::to_json(*logprobs));
    } else {
        buffer += kNull;
    }
    buffer += chunk_tail_;
    out.end_frame();
}

// Writes a complete frame whose delta has a single member, with key and text both escaped.
void ChatSseEncoder::text_chunk(FrameBuffer& out, std::string_view key, std::string_view text) const {
    auto& buffer = open_chunk(out);
    buffer += '{';
    append_json_string(buffer, key);
    buffer += ':';
    append_json_string(buffer, text);
    buffer += '}';
    close_chunk(out, kNull, nullptr, false);
}

std::string ChatSseEncoder::chunk_with_logprobs(const bj::value& delta, std::optional<std::string_view> finish_reason,
                                                const logprobs::ChoiceLogprobs* logprobs) const {
    // A private buffer lets this reuse the chunk helpers and return the frame as a string without
    // touching the encoder's state.
    FrameBuffer out;
    auto& buffer = open_chunk(out);
    append_json(buffer, delta);
    std::string finish = std::string(kNull);
    if (finish_reason) {
        finish.clear();
        append_json_string(finish, *finish_reason);
    }
    close_chunk(out, finish, logprobs, true);
    return std::string(out.text());
}

std::expected<void, errors::PublicError> ChatSseEncoder::start(FrameBuffer& out) {
    // Refused before anything is written, so a second start leaves the stream as it was.
    if (started_) return std::unexpected(protocol_violation(kStartedTwice));
    started_ = true;
    auto& buffer = open_chunk(out);
    buffer += "{\"role\":\"assistant\"}";
    close_chunk(out, kNull, nullptr, false);
    return {};
}

std::expected<std::vector<std::string>, errors::PublicError> ChatSseEncoder::start() {
    // Both vector forms run the buffer versions, so the same rules and bytes apply to either way
    // of calling.
    return collect_frames([&](FrameBuffer& out) { return start(out); });
}

std::expected<std::vector<std::string>, errors::PublicError> ChatSseEncoder::feed(const events::Event& event) {
    return collect_frames([&](FrameBuffer& out) { return feed(event, out); });
}

std::expected<void, errors::PublicError> ChatSseEncoder::feed(const events::Event& event, FrameBuffer& out) {
    if (!started_) return std::unexpected(protocol_violation(kNotStarted));
    if (finished_) return std::unexpected(protocol_violation(kAfterTerminal));
    // The carrier sees the event before any output exists, so its failure needs no rollback.
    auto observed = carrier_.observe(event);
    if (!observed) return observed;
    // If dispatch fails, the buffer returns to this mark and frames of earlier events stay. Only
    // output is undone: members changed by dispatch keep their new values.
    auto mark = out.mark();
    auto done = dispatch(event, out);
    if (!done) out.rollback(mark);
    return done;
}

void ChatSseEncoder::display_chunk(const events::Event& event, FrameBuffer& out) {
    if (!display_reasoning) return;
    auto text = display_joiner_.delta(event, pass_route_reasoning);
    // The joiner may have no text for an event, and then no chunk is written.
    if (text) text_chunk(out, "reasoning", *text);
}

// Renders the display chunk on its own, without the order checks in feed or the carrier. It uses
// the same joiner as feed.
std::vector<std::string> ChatSseEncoder::displayed_reasoning(const events::Event& event) {
    FrameBuffer out;
    display_chunk(event, out);
    return out.to_vector();
}

std::expected<void, errors::PublicError> ChatSseEncoder::dispatch(const events::Event& event, FrameBuffer& out) {
    using Result = std::expected<void, errors::PublicError>;
    return encode::visit(
        event,
        [&](const E::TextDelta& e) -> Result {
            // The answer is collected only for web search, since terminal passes the whole text to
            // url_citations.
            if (web_search) answer_text_ += e.text;
            text_chunk(out, "content", e.text);
            return {};
        },
        [&](const E::ProviderTextDelta& e) -> Result {
            if (web_search) answer_text_ += e.text;
            text_chunk(out, "content", e.text);
            return {};
        },
        [&](const OneOf<E::RefusalDelta, E::ProviderRefusalDelta> auto& e) -> Result {
            text_chunk(out, "refusal", e.text);
            return {};
        },
        [&](const E::Image& e) -> Result {
            auto& buffer = open_chunk(out);
            buffer += "{\"images\":[";
            append_json(buffer, image_output::chat_image_value(e.url));
            buffer += "]}";
            close_chunk(out, kNull, nullptr, false);
            return {};
        },
        [&](const E::ChoiceLogprobsDelta& e) -> Result {
            // The records travel with an empty delta. An event without records still produces a
            // chunk, with null logprobs.
            open_chunk(out) += "{}";
            close_chunk(out, kNull, e.logprobs ? &*e.logprobs : nullptr, true);
            return {};
        },
        [&](const E::ProviderResponsesLogprobs&) -> Result {
            return std::unexpected(protocol_violation(kResponsesLogprobs));
        },
        [&](const OneOf<E::ReasoningSummaryDelta, E::ThinkingDelta, E::ReasoningTextDelta> auto&) -> Result {
            display_chunk(event, out);
            return {};
        },
        [&](const E::ReasoningContentDelta& e) -> Result {
            // Passed through unchanged under "reasoning_content" when the route's reasoning is
            // wanted. Otherwise, or when the text is empty, the event takes the display path,
            // which writes "reasoning" only if display_reasoning is set.
            if (pass_route_reasoning && !e.text.empty()) {
                text_chunk(out, "reasoning_content", e.text);
            } else {
                display_chunk(event, out);
            }
            return {};
        },
        [&](const E::ToolCallStarted& e) -> Result {
            // Assignment replaces an earlier record at the same index, including its collected
            // arguments, so matching begins again from an empty string.
            tool_calls_[e.index] = ToolCall{e.call_id, e.name, std::string(), e.custom};
            auto& buffer = open_chunk(out);
            buffer += "{\"tool_calls\":[{\"index\":";
            append_integer(buffer, e.index);
            buffer += ",\"id\":";
            append_json_string(buffer, e.call_id);
            // A custom call carries "input" where a function call carries "arguments". Both start
            // as empty strings for the later deltas to extend.
            buffer += e.custom ? ",\"type\":\"custom\",\"custom\":{\"name\":"
                               : ",\"type\":\"function\",\"function\":{\"name\":";
            append_json_string(buffer, e.name);
            buffer += e.custom ? ",\"input\":\"\"}}]}" : ",\"arguments\":\"\"}}]}";
            close_chunk(out, kNull, nullptr, false);
            return {};
        },
        [&](const E::ToolArgumentsDelta& e) -> Result {
            auto found = tool_calls_.find(e.index);
            if (found == tool_calls_.end()) return std::unexpected(protocol_violation(kArgumentsBeforeStart));
            // The record keeps the raw text while the chunk carries it escaped, so the completion
            // is compared with the raw bytes.
            found->second.arguments += e.text;
            auto& buffer = open_chunk(out);
            buffer += "{\"tool_calls\":[{\"index\":";
            append_integer(buffer, e.index);
            buffer += found->second.custom ? ",\"custom\":{\"input\":" : ",\"function\":{\"arguments\":";
            append_json_string(buffer, e.text);
            buffer += "}}]}";
            close_chunk(out, kNull, nullptr, false);
            return {};
        },
        [&](const E::ToolCallCompleted& e) -> Result {
            auto found = tool_calls_.find(e.index);
            // A call that was never started counts as not custom. A custom completion for it
            // therefore reports a changed kind, and a function completion falls through to the
            // identity check.
            bool custom = found != tool_calls_.end() && found->second.custom;
            if (e.call.custom != custom) return std::unexpected(protocol_violation(kCustomKindChanged));
            // Arguments must match byte for byte, not just as JSON: deltas {"a": and 1} accept
            // {"a":1} but refuse the same object with a space before the 1.
            if (found == tool_calls_.end() || found->second.call_id != e.call.call_id ||
                found->second.name != e.call.name || found->second.arguments != e.call.raw_arguments)
                return std::unexpected(protocol_violation(kIdentityOrBytes));
            // Nothing is written, because the deltas have already carried the arguments.
            return {};
        },
        [&](const OneOf<E::ServerToolUseStarted, E::ServerToolArgumentsDelta, E::ServerToolUseCompleted,
                        E::ServerToolResult> auto&) -> Result {
            return std::unexpected(protocol_violation(kServerTool));
        },
        [&](const OneOf<E::HostedToolItemStarted, E::HostedToolItemProgress, E::HostedToolItemCompleted> auto&)
            -> Result { return std::unexpected(protocol_violation(kHostedItem)); },
        [&](const E::Usage& e) -> Result {
            // A report with both counts replaces the previous one and is not added to it. A
            // partial report is ignored, so it can neither erase a complete one nor put a false 0
            // in the usage chunk.
            if (e.usage.input_tokens && e.usage.output_tokens) usage_ = e.usage;
            return {};
        },
        [&](const OneOf<E::Completed, E::Incomplete, E::CompletedAtStopSequence, E::PausedTurn> auto&) -> Result {
            return terminal(event, out);
        },
        [&](const E::Failed& e) -> Result {
            // A failure also ends the stream: failure_frames writes the error and the sentinel,
            // with no finish reason or usage chunk, and later events are refused.
            finished_ = true;
            failure_frames(e.failure, out);
            return {};
        },
        // No Chat form.
        [](const OneOf<E::GeminiThoughtPart, E::ProviderOutputItemStarted, E::ProviderOutputItemCompleted,
                       E::ThinkingSignature, E::RedactedThinking, E::EncryptedReasoning, E::ProviderTextAnnotation,
                       E::TextBlockStarted, E::CitationDelta, E::SafeguardResults> auto&) -> Result { return {}; });
}

std::expected<void, errors::PublicError> ChatSseEncoder::terminal(const events::Event& event, FrameBuffer& out) {
    // Set before the checks below, so a terminal event refused for its reasoning still closes the
    // encoder and cannot be fed again.
    finished_ = true;
    // Incomplete outranks tool calls: a response cut off after starting two calls reports
    // "length". The other endings report "tool_calls" once any call has started, else "stop". The
    // inner quotes are needed because close_chunk copies the value as JSON.
    std::string_view finish = event.is<E::Incomplete>() ? "\"length\""
                              : tool_calls_.empty()     ? "\"stop\""
                                                        : "\"tool_calls\"";
    // Only full completions ask the carrier for a candidate; an incomplete or paused turn skips
    // reasoning altogether.
    if (event.is<E::Completed>() || event.is<E::CompletedAtStopSequence>()) {
        auto candidate = carrier_.candidate();
        if (!candidate) return std::unexpected(std::move(candidate.error()));
        if (*candidate && !pass_route_reasoning) {
            // sealed_reasoning has to be set before the terminal event is fed. Without it the
            // event is refused instead of finishing with the reasoning missing.
            if (!sealed_reasoning) return std::unexpected(protocol_violation(kChatReasoningNotSealed));
            text_chunk(out, "reasoning_content", *sealed_reasoning);
        }
    }
    if (web_search && web_search->url_citations) {
        // Citations are worked out over the whole answer, so they can only come after the last
        // text. Their chunk goes ahead of the one with the finish reason.
        auto annotations = web_search->url_citations(answer_text_);
        if (!annotations.empty()) {
            auto& buffer = open_chunk(out);
            buffer += "{\"annotations\":[";
            for (std::size_t i = 0; i < annotations.size(); ++i) {
                if (i) buffer += ',';
                append_json(buffer, annotations[i]);
            }
            buffer += "]}";
            close_chunk(out, kNull, nullptr, false);
        }
    }
    // The closing chunk has an empty delta and is the only one of the terminal frames with a
    // finish reason other than null.
    open_chunk(out) += "{}";
    close_chunk(out, finish, nullptr, false);
    // Usage follows the finish chunk and precedes the sentinel. It is left out when it was not
    // requested or no report had both counts.
    if (include_usage_ && usage_) {
        out.buffer() += usage_chunk(*usage_);
        out.end_frame();
    }
    out.buffer() += kChatSentinel;
    out.end_frame();
    return {};
}

void ChatSseEncoder::failure_frames(const errors::Failure& failure, FrameBuffer& out) const {
    auto& buffer = out.buffer();
    // The error is a bare data frame without the chunk head, and the sentinel still follows so
    // that a client waiting for it stops reading.
    buffer += "data: ";
    append_json(buffer, failure.public_error().json_body());
    buffer += "\n\n";
    out.end_frame();
    out.buffer() += kChatSentinel;
    out.end_frame();
}

std::string ChatSseEncoder::usage_chunk(const events::Usage& usage) const {
    // Written as text, the bytes the usage object's tree would give.
    const std::uint64_t input = usage.input_tokens.value_or(0);
    const std::uint64_t output = usage.output_tokens.value_or(0);
    // The head ends inside the one choice of a content chunk; this chunk's choices are empty.
    std::string_view head = chunk_head_;
    // Removing the suffix leaves the head ending at "choices":, ready for an empty array. The min
    // keeps the cut within the text when the head is shorter, since removing more than its size is
    // undefined.
    head.remove_suffix(std::min(head.size(), kChoicesOpen.size()));
    std::string out(head);
    out += "[],\"usage\":{\"prompt_tokens\":";
    append_integer(out, input);
    out += ",\"completion_tokens\":";
    append_integer(out, output);
    out += ",\"total_tokens\":";
    append_integer(out, saturating::add(input, output));
    out += ",\"prompt_tokens_details\":{\"cached_tokens\":";
    // Here cached_tokens is always present and an absent count becomes 0, whereas
    // completed_chat_usage leaves the member out.
    append_integer(out, chat_cached_tokens(usage).value_or(0));
    if (usage.cache_creation_input_tokens) {
        out += ",\"cache_write_tokens\":";
        append_integer(out, *usage.cache_creation_input_tokens);
    }
    if (usage.cache_creation_1h_input_tokens) {
        out += ",\"cache_write_1h_tokens\":";
        append_integer(out, *usage.cache_creation_1h_input_tokens);
    }
    out += "},\"completion_tokens_details\":{\"reasoning_tokens\":";
    append_integer(out, usage.reasoning_tokens.value_or(0));
    out += '}';
    // These names go out only when there are some, so a full report gains no empty array.
    auto unreported = events::Usage::unreported_token_details(usage);
    if (!unreported.empty()) {
        out += ",\"unreported_token_details\":";
        append_json_string_array(out, unreported);
    }
    if (web_search || tool_search_requests > 0) {
        // The hosted-tool counts share one member, which their own helpers fill.
        bj::object hosted;
        // A web search setup is reported even with 0 requests, while tool search needs at least
        // one. Both helpers are given the same object and member name.
        if (web_search) server_tool_usage::set_web_search(hosted, server_tool_usage::kDetailsMember, web_search->requests);
        if (tool_search_requests > 0)
            server_tool_usage::set_tool_search(hosted, server_tool_usage::kDetailsMember, tool_search_requests);
        // Each member starts with a comma because the usage object already has members before it.
        for (const auto& member : hosted) {
            out += ',';
            append_json_string(out, std::string_view(member.key().data(), member.key().size()));
            out += ':';
            append_json(out, member.value());
        }
    }
    // Closes the usage object and the chunk directly. chunk_tail_ would not fit, as it first
    // closes a choice that this chunk never opened.
    out += "}}\n\n";
    return out;
}

}  // namespace qvn::encode
