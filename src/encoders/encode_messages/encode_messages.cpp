/*
 * Turns the normalized events of one answer into Anthropic Messages server-sent events, written
 * into a FrameBuffer. The caller runs start once, which writes message_start, a ping and any
 * hosted prelude, then feeds events until a terminal or failure sets finished_. Block events
 * append to the blocks_ list, and advance walks that list in order, opening one block at a time
 * while content for later blocks waits in memory. flush_open writes what the open block holds, and
 * count and release track the held bytes against a limit. terminal closes what remains and writes
 * the stop reason and usage.
 */
#include "encoders/encode_messages/encode_messages.hpp"

#include "base/saturating.hpp"
#include "encoders/encode/encode.hpp"
#include "encoders/encode/event_visit.hpp"
#include "encoders/encode/server_tool_usage.hpp"
#include "json/writer.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode_messages/terminal.hpp"
#include "json/reader.hpp"

#include <boost/json/array.hpp>

#include <charconv>

namespace qvn::encode_messages {

namespace {

namespace bj = boost::json;
using E = events::Event;
using encode::FrameBuffer;
using encode::OneOf;
using encode::protocol_violation;

// These texts go to protocol_violation, and feed takes back whatever a refused event had already
// written, so the client sees no half-written frame.
constexpr std::string_view kStartedTwice = "Messages stream was started more than once.";
constexpr std::string_view kNotStarted = "Messages stream must be started before provider events.";
constexpr std::string_view kAfterTerminal = "Messages stream received an event after its terminal.";
constexpr std::string_view kImage = "Generated image output requires Chat Completions or the Images API.";
constexpr std::string_view kChatLogprobs = "Chat token probabilities cannot be projected on this surface.";
constexpr std::string_view kResponsesLogprobs = "Responses probability events cannot be projected on this surface.";
constexpr std::string_view kHostedItem = "Messages cannot represent a provider-hosted Responses tool item.";
constexpr std::string_view kBufferLimit = "Messages stream buffered blocks exceeded the gateway response limit.";
constexpr std::string_view kCitationNotJson = "Messages citation was not valid JSON.";
constexpr std::string_view kResultNotJson = "Messages server tool result was not valid JSON.";
constexpr std::string_view kToolStartedTwice = "A Messages tool-call index was started twice.";
constexpr std::string_view kToolArgumentsEarly = "Messages tool arguments arrived before tool-call start.";
constexpr std::string_view kToolArgumentsLate = "Messages tool arguments arrived after completion.";
constexpr std::string_view kCustomTool = "Messages cannot represent a custom tool call.";
constexpr std::string_view kToolOmitted = "Messages tool completion omitted its started tool call.";
constexpr std::string_view kToolChanged = "Messages tool completion changed streamed identity or bytes.";
constexpr std::string_view kServerStartedTwice = "A Messages server tool index was started twice.";
constexpr std::string_view kServerArgumentsEarly = "Messages server tool arguments arrived before its start.";
constexpr std::string_view kServerArgumentsLate = "Messages server tool arguments arrived after completion.";
constexpr std::string_view kServerOmitted = "Messages server tool completion omitted its started tool use.";
constexpr std::string_view kServerChanged = "Messages server tool completion changed streamed identity or bytes.";

using Kind = PendingBlock::Kind;

void append_index(std::string& out, const std::optional<std::uint32_t>& index) {
    if (!index) {
        out += "null";
        return;
    }
    // The largest 32-bit index, 4294967295, has 10 digits, so 12 bytes suffice and to_chars cannot
    // fail. It writes no terminating zero, so r.ptr marks the end.
    char buf[12];
    auto r = std::to_chars(buf, buf + sizeof buf, *index);
    out.append(buf, r.ptr);
}

// Leaves the buffer right after "data: " for the caller to add one JSON value. Each call needs a
// matching end_event before the next event begins, or two events would run together in one frame.
std::string& begin_event(FrameBuffer& out, std::string_view name) {
    auto& buffer = out.buffer();
    buffer += "event: ";
    buffer += name;
    buffer += "\ndata: ";
    return buffer;
}

void end_event(FrameBuffer& out) {
    // The blank line is what ends a server-sent event for the client; end_frame then marks the
    // same boundary in the FrameBuffer.
    out.buffer() += "\n\n";
    out.end_frame();
}

void append_event(FrameBuffer& out, std::string_view name, const bj::value& value) {
    encode::append_json(begin_event(out, name), value);
    end_event(out);
}

// Citations and result blocks were checked when they arrived; the text is read back to be
// written compactly.
void append_parsed(std::string& out, std::string_view text) {
    auto parsed = json::parse_lenient(text);
    if (parsed) {
        encode::append_json(out, *parsed);
    } else {
        // Writing null keeps the surrounding frame valid JSON, since the key before it has already
        // been written.
        out += "null";
    }
}

}  // namespace

std::string event_frame(std::string_view name, const bj::value& value) {
    FrameBuffer out;
    append_event(out, name, value);
    // The text is copied into its own string because the local buffer ends with this function.
    return std::string(out.text());
}

std::string error_frame(const qvn::errors::Failure& failure) {
    return event_frame("error", errors::anthropic_error_body(failure.public_error()));
}

// With no names the key is left out altogether rather than written as an empty array. The text
// form of message_start in start follows the same rule.
void disclose_ignored_parameters(bj::object& object, const std::vector<std::string>& names) {
    if (names.empty()) return;
    bj::array array;
    array.reserve(names.size());
    for (const auto& name : names) array.emplace_back(name);
    object[encode::kIgnoredParametersKey] = std::move(array);
}

qvn::errors::Failure refused_answer_failure() {
    return qvn::errors::Failure::make(qvn::errors::FailureClass::refusal, std::string(qvn::errors::kRefusedMessage));
}

// Fills in only the identity and the ignored names. The estimate, the hosted preludes and the
// reasoning switches are set on the returned object, and must be there before start reads the
// first of them.
MessagesSseEncoder MessagesSseEncoder::new_with_ignored(std::string_view request_id, std::string_view model,
                                                        std::vector<std::string> ignored_parameters) {
    MessagesSseEncoder encoder;
    encoder.id_ = encode::stable_public_id("msg", request_id);
    encoder.model_ = model;
    encoder.ignored_parameters_ = std::move(ignored_parameters);
    return encoder;
}

// Used for both message_start and message_delta. A prelude must therefore stay set for the whole
// stream, because terminal tests the same two optionals again to choose how it writes its frame.
bj::value MessagesSseEncoder::metered(bj::value usage) const {
    namespace usage_counts = encode::server_tool_usage;
    if (web_search) usage_counts::set_web_search(usage, usage_counts::kMessagesMember, web_search->requests);
    if (tool_search) usage_counts::set_tool_search(usage, usage_counts::kMessagesMember, tool_search->requests);
    return usage;
}

// The overloads without a buffer run the same code on a FrameBuffer supplied by collect_frames and
// return its frames as separate strings, so both forms share one state and one set of rules.
std::expected<std::vector<std::string>, qvn::errors::PublicError> MessagesSseEncoder::start() {
    return encode::collect_frames([&](FrameBuffer& out) { return start(out); });
}

std::expected<std::vector<std::string>, qvn::errors::PublicError> MessagesSseEncoder::feed(
    const events::Event& event) {
    return encode::collect_frames([&](FrameBuffer& out) { return feed(event, out); });
}

MessagesSseEncoder::Result MessagesSseEncoder::start(FrameBuffer& out) {
    if (started_) return std::unexpected(protocol_violation(kStartedTwice));
    // Set before the prelude is replayed, because those events go through feed, which refuses
    // anything while started_ is false. It stays set if the prelude fails, so start cannot be
    // tried again.
    started_ = true;
    // Taken before message_start, so a prelude event that fails takes back the opening frames as
    // well as its own.
    auto mark = out.mark();
    if (!web_search && !tool_search) {
        // No hosted-tool counts to place: the frame is written as text.
        usage::UsageCounts counts;
        // A usage known before start wins over the estimate. With neither, the counts stay at
        // their defaults, matching the zeros of the other branch.
        if (usage_) {
            counts = usage::messages_usage_counts(&*usage_);
        } else if (input_token_estimate) {
            counts = {*input_token_estimate, 0, 0, 1};
        }
        // This text and the object built in the other branch describe the same message, so a field
        // added to one has to be added to the other.
        auto& buffer = begin_event(out, "message_start");
        buffer += "{\"type\":\"message_start\",\"message\":{\"id\":";
        encode::append_json_string(buffer, id_);
        buffer += ",\"type\":\"message\",\"role\":\"assistant\",\"model\":";
        encode::append_json_string(buffer, model_);
        buffer += ",\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":";
        usage::append_usage_object(buffer, counts);
        if (!ignored_parameters_.empty()) {
            buffer += ',';
            encode::append_json_string(buffer, encode::kIgnoredParametersKey);
            buffer += ':';
            encode::append_json_string_array(buffer, ignored_parameters_);
        }
        buffer += "}}";
        end_event(out);
    } else {
        bj::value start_usage;
        if (usage_) {
            start_usage = usage::messages_usage(&*usage_);
        } else if (input_token_estimate) {
            start_usage = usage::usage_object(*input_token_estimate, 0, 0, 1);
        } else {
            start_usage = usage::usage_object(0, 0, 0, 0);
        }
        bj::object message;
        // Eight fixed members plus the optional list of ignored parameters.
        message.reserve(9);
        message["id"] = id_;
        message["type"] = "message";
        message["role"] = "assistant";
        message["model"] = model_;
        message["content"] = bj::array();
        message["stop_reason"] = nullptr;
        message["stop_sequence"] = nullptr;
        message["usage"] = metered(std::move(start_usage));
        disclose_ignored_parameters(message, ignored_parameters_);
        bj::object frame;
        frame.reserve(2);
        frame["type"] = "message_start";
        frame["message"] = std::move(message);
        append_event(out, "message_start", frame);
    }
    begin_event(out, "ping") += "{\"type\":\"ping\"}";
    end_event(out);
    // Web search comes before tool search, and both before any provider event, so prelude blocks
    // take the lowest public indexes.
    for (const auto* prelude : {&web_search, &tool_search}) {
        if (!*prelude) continue;
        for (const auto& event : (*prelude)->events) {
            auto fed = feed(event, out);
            if (!fed) {
                out.rollback(mark);
                return fed;
            }
        }
    }
    // Blocks at positions below this number came from the preludes; those from the provider start
    // here.
    prelude_blocks_ = blocks_.size();
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::feed(const events::Event& event, FrameBuffer& out) {
    if (!started_) return std::unexpected(protocol_violation(kNotStarted));
    if (finished_) return std::unexpected(protocol_violation(kAfterTerminal));
    // The carrier sees each accepted event before it is written, including kinds that have no
    // Messages form, since terminal later asks it whether there is reasoning to seal. If it
    // refuses, nothing has been written yet and no rollback is needed.
    auto observed = carrier_.observe(event);
    if (!observed) return observed;
    auto mark = out.mark();
    auto done = dispatch(event, out);
    // The rollback covers only the bytes in out. Blocks and counters changed before the error keep
    // their new values.
    if (!done) out.rollback(mark);
    return done;
}

MessagesSseEncoder::Result MessagesSseEncoder::dispatch(const events::Event& event, FrameBuffer& out) {
    return encode::visit(
        event,
        [&](const OneOf<E::TextDelta, E::ProviderTextDelta> auto& e) -> Result { return text_delta(e.text, out); },
        [&](const E::Image&) -> Result { return std::unexpected(protocol_violation(kImage)); },
        // Refusal text is the answer the client reads: a text block like any other.
        [&](const OneOf<E::RefusalDelta, E::ProviderRefusalDelta> auto& e) -> Result {
            // Recorded even for empty text. An empty refusal delta followed by Completed thus ends
            // in an error event, while a refusal delta "No" is streamed as text and ends as a
            // normal message.
            refusal_seen_ = true;
            if (e.text.empty()) return {};
            return text_delta(e.text, out);
        },
        [&](const E::ChoiceLogprobsDelta&) -> Result { return std::unexpected(protocol_violation(kChatLogprobs)); },
        [&](const E::ProviderResponsesLogprobs&) -> Result {
            return std::unexpected(protocol_violation(kResponsesLogprobs));
        },
        [&](const OneOf<E::ReasoningSummaryDelta, E::ReasoningTextDelta, E::ReasoningContentDelta> auto&) -> Result {
            return displayed_thinking(event, out);
        },
        [&](const E::ThinkingDelta& e) -> Result { return thinking_delta(e.index, e.text, out); },
        [&](const E::ThinkingSignature& e) -> Result { return thinking_signature(e.index, e.signature, out); },
        [&](const E::RedactedThinking& e) -> Result { return redacted_thinking(e.data, out); },
        [&](const E::ToolCallStarted& e) -> Result { return tool_started(e.index, e.call_id, e.name, out); },
        [&](const E::ToolArgumentsDelta& e) -> Result { return tool_arguments_delta(e.index, e.text, out); },
        [&](const E::ToolCallCompleted& e) -> Result { return tool_completed(e.index, e.call, out); },
        [&](const E::ServerToolUseStarted& e) -> Result {
            return server_tool_started(e.index, e.call_id, e.name, out);
        },
        [&](const E::ServerToolArgumentsDelta& e) -> Result {
            return server_tool_arguments_delta(e.index, e.text, out);
        },
        [&](const E::ServerToolUseCompleted& e) -> Result { return server_tool_completed(e.index, e.call, out); },
        [&](const E::ServerToolResult& e) -> Result { return server_tool_result(e.block, out); },
        [&](const OneOf<E::HostedToolItemStarted, E::HostedToolItemProgress, E::HostedToolItemCompleted> auto&)
            -> Result { return std::unexpected(protocol_violation(kHostedItem)); },
        [&](const E::TextBlockStarted&) -> Result {
            // Forces a new block even when the last one is already text, so later text and
            // citations attach to the new one.
            new_text_block(out);
            return {};
        },
        [&](const E::CitationDelta& e) -> Result { return citation_delta(e.citation, out); },
        [&](const E::SafeguardResults& e) -> Result {
            // A later set replaces an earlier one; terminal writes the last set inside the delta
            // of message_delta.
            safeguard_results_ = e.results;
            return {};
        },
        [&](const E::Usage& e) -> Result {
            // A report lacking either count is ignored, so a partial report cannot replace a full
            // one already stored.
            if (e.usage.input_tokens && e.usage.output_tokens) usage_ = e.usage;
            return {};
        },
        [&](const OneOf<E::Completed, E::Incomplete, E::CompletedAtStopSequence, E::PausedTurn> auto&) -> Result {
            return terminal(event, out);
        },
        [&](const E::Failed& e) -> Result {
            // A failure ends the stream at once: held content is dropped, and neither
            // content_block_stop nor message_stop follows the error event.
            finished_ = true;
            // error_frame already ends with the blank line, so only the frame boundary is added;
            // end_event would write a second blank line.
            out.buffer() += error_frame(e.failure);
            out.end_frame();
            return {};
        },
        // No Messages form.
        [](const OneOf<E::GeminiThoughtPart, E::ProviderOutputItemStarted, E::ProviderOutputItemCompleted,
                       E::EncryptedReasoning, E::ProviderTextAnnotation> auto&) -> Result { return {}; });
}

MessagesSseEncoder::Result MessagesSseEncoder::terminal(const events::Event& event, FrameBuffer& out) {
    // Set before anything that can fail, so a terminal that is refused still ends the stream and
    // cannot be fed again.
    finished_ = true;
    // A refusal that wrote no text has no message to end: the client is told it was refused.
    if (refusal_seen_ && !text_written_) {
        out.buffer() += error_frame(refused_answer_failure());
        out.end_frame();
        return {};
    }
    // A refused answer carries no reasoning continuation: nothing is sealed for it.
    if (!refusal_seen_ && (event.is<E::Completed>() || event.is<E::CompletedAtStopSequence>())) {
        auto candidate = carrier_.candidate();
        if (!candidate) return std::unexpected(std::move(candidate.error()));
        if (*candidate) {
            // The route has to place the sealed text before it feeds the terminal. A candidate
            // without it is an error instead of a message that silently lacks its continuation.
            if (!sealed_reasoning) return std::unexpected(protocol_violation(kMessagesReasoningNotSealed));
            // Appended after the existing blocks, so it takes the last public index. This has to
            // come before finishing_ is acted on, because the advance below is the one that closes
            // the final block.
            auto placed = redacted_thinking(*sealed_reasoning, out);
            if (!placed) return placed;
        }
    }
    // From here advance closes the open block whatever its kind, including a tool call that never
    // completed, and then opens and closes each waiting block in turn. Without it the last text
    // block would never get its content_block_stop, as no later block exists to close it.
    finishing_ = true;
    advance(out);

    if (!web_search && !tool_search) {
        // No hosted-tool counts to place: the frame is written as text.
        auto& buffer = begin_event(out, "message_delta");
        buffer += "{\"type\":\"message_delta\",\"delta\":{\"stop_reason\":";
        // Only tool_started sets tool_use_started_; server tool use does not, so it does not
        // influence the stop reason through this flag.
        encode::append_json_string(buffer, terminal::stop_reason(event, tool_use_started_));
        buffer += ",\"stop_sequence\":";
        if (const auto* stopped = event.get_if<E::CompletedAtStopSequence>()) {
            encode::append_json_string(buffer, stopped->stop_sequence);
        } else {
            buffer += "null";
        }
        if (safeguard_results_) {
            buffer += ",\"safeguard_results\":";
            encode::append_json(buffer, *safeguard_results_);
        }
        buffer += "},\"usage\":";
        usage::append_usage_object(buffer, usage::messages_usage_counts(usage_ ? &*usage_ : nullptr));
        buffer += '}';
        end_event(out);
        begin_event(out, "message_stop") += "{\"type\":\"message_stop\"}";
        end_event(out);
        return {};
    }

    // The same two events built as a value, because metered has to edit the usage before it is
    // written.
    bj::object frame;
    frame.reserve(3);
    frame["type"] = "message_delta";
    frame["delta"] = terminal::message_delta_body(event, tool_use_started_,
                                                  safeguard_results_ ? &*safeguard_results_ : nullptr);
    frame["usage"] = metered(usage::messages_usage(usage_ ? &*usage_ : nullptr));
    append_event(out, "message_delta", frame);
    begin_event(out, "message_stop") += "{\"type\":\"message_stop\"}";
    end_event(out);
    return {};
}

// ---- content blocks ----

MessagesSseEncoder::Result MessagesSseEncoder::count(std::size_t bytes) {
    // The saturating sum cannot wrap round to a small number and slip under the limit. Exactly
    // 67108864 held bytes are accepted and one more is refused.
    buffered_bytes_ = saturating::add(buffered_bytes_, bytes);
    if (buffered_bytes_ > kMaxBufferedBytes) return std::unexpected(protocol_violation(kBufferLimit));
    return {};
}

// Pairs with count once content has been handed to the output. A five-byte delta for the open
// block raises the total by 5 and flush_open lowers it by 5 again, so the limit bounds what is
// waiting and not the length of the answer.
void MessagesSseEncoder::release(std::size_t bytes) noexcept {
    buffered_bytes_ = saturating::sub(buffered_bytes_, bytes);
}

MessagesSseEncoder::Result MessagesSseEncoder::text_delta(std::string_view text, FrameBuffer& out) {
    // Text continues the last block only if that block is text. Text, a tool call and more text
    // therefore give blocks 0, 1 and 2, with the second text held until the tool call completes.
    if (blocks_.empty() || blocks_.back().kind != Kind::text) blocks_.push_back(PendingBlock{.kind = Kind::text});
    auto counted = count(text.size());
    if (!counted) return counted;
    blocks_.back().buffer += text;
    // An empty delta still creates a block but does not count as answer text, which matters to the
    // refusal test in terminal.
    if (!text.empty()) text_written_ = true;
    advance(out);
    // advance flushes a block only at the moment it opens it, so text added to a block that was
    // already open needs this call to go out.
    flush_open(out);
    return {};
}

void MessagesSseEncoder::new_text_block(FrameBuffer& out) {
    blocks_.push_back(PendingBlock{.kind = Kind::text});
    advance(out);
}

MessagesSseEncoder::Result MessagesSseEncoder::citation_delta(std::string_view citation, FrameBuffer& out) {
    auto counted = count(citation.size());
    if (!counted) return counted;
    // Checked on arrival so that bad JSON refuses this event; by the time it is written, the error
    // could no longer be tied to the event that brought it.
    if (!json::parse_lenient(citation)) return std::unexpected(protocol_violation(kCitationNotJson));
    std::size_t target = blocks_.size();
    // Searches backwards past blocks of other kinds for the latest text block. Testing i-- > 0
    // lets the unsigned index stop at zero, and blocks_.size() stands for not found.
    for (std::size_t i = blocks_.size(); i-- > 0;) {
        if (blocks_[i].kind == Kind::text) {
            target = i;
            break;
        }
    }
    // A citation with no text before it gets an empty text block to carry it.
    if (target == blocks_.size()) blocks_.push_back(PendingBlock{.kind = Kind::text});
    blocks_[target].citations.emplace_back(citation);
    advance(out);
    flush_open(out);
    return {};
}

// Finds the block for a thinking index, or appends one. A provider index keeps its block for the
// whole stream, while the displayed key is shared by all displayed reasoning and may need several
// blocks.
std::size_t MessagesSseEncoder::thinking_position(std::uint32_t key) {
    for (std::size_t i = blocks_.size(); i-- > 0;) {
        const auto& block = blocks_[i];
        if (block.kind != Kind::thinking || block.key != key) continue;
        // next_block_ moves past a block as it opens, so a smaller position means open or already
        // closed, and open_block_ tells the two apart.
        bool opened = i < next_block_;
        if (!opened) return i;
        if (key != kDisplayedThinkingKey) return i;
        if (open_block_ == i) return i;
        // The latest displayed block is closed, so any earlier one is too. If displayed thinking
        // was block 0 and text is now block 1, the next displayed delta gets block 2.
        break;
    }
    blocks_.push_back(PendingBlock{.kind = Kind::thinking, .key = key});
    return blocks_.size() - 1;
}

MessagesSseEncoder::Result MessagesSseEncoder::thinking_delta(std::uint32_t key, std::string_view text,
                                                              FrameBuffer& out) {
    std::size_t position = thinking_position(key);
    auto counted = count(text.size());
    if (!counted) return counted;
    blocks_[position].buffer += text;
    advance(out);
    flush_open(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::thinking_signature(std::uint32_t key, std::string_view signature,
                                                                  FrameBuffer& out) {
    std::size_t position = thinking_position(key);
    auto counted = count(signature.size());
    if (!counted) return counted;
    // Fragments are joined and held until advance closes the block, giving one signature_delta
    // after the thinking text. That is why no flush_open follows here.
    blocks_[position].signature += signature;
    advance(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::redacted_thinking(std::string_view data, FrameBuffer& out) {
    auto counted = count(data.size());
    if (!counted) return counted;
    // The data travels whole in content_block_start, so it is kept apart from buffer, which is
    // written as deltas.
    blocks_.push_back(PendingBlock{.data = std::string(data), .kind = Kind::redacted_thinking});
    advance(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::server_tool_result(std::string_view result, FrameBuffer& out) {
    auto counted = count(result.size());
    if (!counted) return counted;
    // The text must be valid JSON because write_block_start places it as the entire content_block
    // value, not as a string inside one.
    if (!json::parse_lenient(result)) return std::unexpected(protocol_violation(kResultNotJson));
    blocks_.push_back(PendingBlock{.result = std::string(result), .kind = Kind::server_tool_result});
    advance(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::tool_started(std::uint32_t key, std::string_view id,
                                                            std::string_view name, FrameBuffer& out) {
    // Entries are not removed on completion, so an index cannot be used again later in the same
    // stream.
    if (tools_.contains(key)) return std::unexpected(protocol_violation(kToolStartedTwice));
    // blocks_.size() is read before the push below, so it is the position of the new block, and it
    // stays right because blocks_ only grows at its end. The entry must exist before advance runs,
    // since write_block_start looks up the id and name there.
    tools_.emplace(key, Tool{std::string(id), std::string(name), std::string(), blocks_.size(), false});
    tool_use_started_ = true;
    blocks_.push_back(PendingBlock{.kind = Kind::tool_use, .key = key});
    advance(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::tool_arguments_delta(std::uint32_t key, std::string_view fragment,
                                                                    FrameBuffer& out) {
    auto found = tools_.find(key);
    if (found == tools_.end()) return std::unexpected(protocol_violation(kToolArgumentsEarly));
    if (found->second.completed) return std::unexpected(protocol_violation(kToolArgumentsLate));
    // This copy keeps every fragment for the comparison at completion, whereas the block's buffer
    // is emptied each time it is written.
    found->second.arguments += fragment;
    auto counted = count(fragment.size());
    if (!counted) return counted;
    blocks_[found->second.block].buffer += fragment;
    advance(out);
    flush_open(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::tool_completed(std::uint32_t key, const events::CompletedToolCall& call,
                                                              FrameBuffer& out) {
    if (call.custom) return std::unexpected(protocol_violation(kCustomTool));
    auto found = tools_.find(key);
    if (found == tools_.end() || found->second.completed) return std::unexpected(protocol_violation(kToolOmitted));
    // Completion must repeat what was streamed, byte for byte. Fragments {"q": and 1} match raw
    // arguments {"q":1}, but {"q": 1} with a space is refused even though it means the same JSON.
    if (found->second.id != call.call_id || found->second.name != call.name ||
        found->second.arguments != call.raw_arguments)
        return std::unexpected(protocol_violation(kToolChanged));
    // Completion writes no arguments itself. It only allows advance to close the block, now if it
    // is open or later when its turn comes.
    found->second.completed = true;
    advance(out);
    return {};
}

// Server tools have their own map, so index 0 may name both a client tool and a server tool. The
// order rules are those of tool_started.
MessagesSseEncoder::Result MessagesSseEncoder::server_tool_started(std::uint32_t key, std::string_view id,
                                                                   std::string_view name, FrameBuffer& out) {
    if (server_tools_.contains(key)) return std::unexpected(protocol_violation(kServerStartedTwice));
    server_tools_.emplace(key, Tool{std::string(id), std::string(name), std::string(), blocks_.size(), false});
    blocks_.push_back(PendingBlock{.kind = Kind::server_tool_use, .key = key});
    advance(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::server_tool_arguments_delta(std::uint32_t key,
                                                                           std::string_view fragment,
                                                                           FrameBuffer& out) {
    auto found = server_tools_.find(key);
    if (found == server_tools_.end()) return std::unexpected(protocol_violation(kServerArgumentsEarly));
    if (found->second.completed) return std::unexpected(protocol_violation(kServerArgumentsLate));
    found->second.arguments += fragment;
    auto counted = count(fragment.size());
    if (!counted) return counted;
    blocks_[found->second.block].buffer += fragment;
    advance(out);
    flush_open(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::server_tool_completed(std::uint32_t key,
                                                                     const events::CompletedToolCall& call,
                                                                     FrameBuffer& out) {
    auto found = server_tools_.find(key);
    if (found == server_tools_.end() || found->second.completed)
        return std::unexpected(protocol_violation(kServerOmitted));
    // The same byte-for-byte rule as for client tools, since the client has already been sent, or
    // will be sent, the streamed fragments.
    if (found->second.id != call.call_id || found->second.name != call.name ||
        found->second.arguments != call.raw_arguments)
        return std::unexpected(protocol_violation(kServerChanged));
    found->second.completed = true;
    advance(out);
    return {};
}

MessagesSseEncoder::Result MessagesSseEncoder::displayed_thinking(const events::Event& event, FrameBuffer& out) {
    std::optional<std::size_t> current;
    // Only the latest displayed block matters, as earlier ones were closed before it was created.
    for (std::size_t i = blocks_.size(); i-- > 0;) {
        if (blocks_[i].kind == Kind::thinking && blocks_[i].key == kDisplayedThinkingKey) {
            current = i;
            break;
        }
    }
    // When no displayed block is waiting or open, the next text starts a new one, so the joiner is
    // reset and carries nothing over from the previous block. thinking_position uses the same test
    // to decide on a new block.
    if (!current || (*current < next_block_ && open_block_ != current)) display_joiner_ = {};
    // Reasoning content is shown under either switch; summary and reasoning text deltas need
    // display_reasoning.
    bool shown = event.is<E::ReasoningContentDelta>() ? display_reasoning || pass_route_reasoning : display_reasoning;
    if (!shown) return {};
    auto text = display_joiner_.delta(event, false);
    if (!text) return {};
    return thinking_delta(kDisplayedThinkingKey, *text, out);
}

// Runs until nothing is left to open or the open block may still grow. Suppose tool A is open and
// tool B has started: B's fragments collect in its buffer. When A completes, this loop closes A,
// opens B, writes all its held fragments as one delta, and leaves B open until its own completion.
void MessagesSseEncoder::advance(FrameBuffer& out) {
    for (;;) {
        if (!open_block_) {
            if (next_block_ >= blocks_.size()) return;
            std::size_t position = next_block_++;
            open_block_ = position;
            // The public index is given on opening, so clients see 0, 1, 2 in list order.
            blocks_[position].index = next_index_++;
            write_block_start(blocks_[position], out);
            flush_open(out);
            // Goes round again because the block just opened may already be complete and able to
            // close in the same call.
            continue;
        }
        std::size_t position = *open_block_;
        auto& block = blocks_[position];
        if (!finishing_) {
            bool closes = false;
            switch (block.kind) {
                case Kind::text:
                case Kind::thinking:
                case Kind::redacted_thinking:
                // These kinds have no end event of their own, so a following block is the sign
                // that they are done. A tool call instead waits for its completion, even when
                // other blocks are queued behind it.
                case Kind::server_tool_result: closes = position + 1 < blocks_.size(); break;
                case Kind::tool_use: closes = tools_.at(block.key).completed; break;
                case Kind::server_tool_use: closes = server_tools_.at(block.key).completed; break;
            }
            if (!closes) return;
        }
        // Citations and the signature must go out before content_block_stop, after which the
        // client expects nothing more for this index.
        flush_citations(block, out);
        if (block.kind == Kind::thinking && !block.signature.empty()) {
            write_delta(block, "signature_delta", "signature", block.signature, out);
            release(block.signature.size());
            block.signature.clear();
        }
        auto& buffer = begin_event(out, "content_block_stop");
        buffer += "{\"type\":\"content_block_stop\",\"index\":";
        append_index(buffer, block.index);
        buffer += '}';
        end_event(out);
        open_block_.reset();
    }
}

void MessagesSseEncoder::flush_open(FrameBuffer& out) {
    if (!open_block_) return;
    auto& block = blocks_[*open_block_];
    // flush_citations does nothing for blocks that are not text.
    flush_citations(block, out);
    // Avoids an empty delta, for example after a start event that already said everything or when
    // advance has just flushed the block.
    if (block.buffer.empty()) return;
    switch (block.kind) {
        case Kind::text: write_delta(block, "text_delta", "text", block.buffer, out); break;
        case Kind::tool_use:
        case Kind::server_tool_use: write_delta(block, "input_json_delta", "partial_json", block.buffer, out); break;
        case Kind::thinking: write_delta(block, "thinking_delta", "thinking", block.buffer, out); break;
        // These kinds keep their content in data or result and never fill buffer; the cases only
        // complete the switch.
        case Kind::redacted_thinking:
        case Kind::server_tool_result: break;
    }
    release(block.buffer.size());
    block.buffer.clear();
}

void MessagesSseEncoder::flush_citations(PendingBlock& block, FrameBuffer& out) {
    if (block.kind != Kind::text || block.citations.empty()) return;
    for (const auto& citation : block.citations) {
        // Releases the size as received, which is what count added, not the size of the compact
        // form written below.
        release(citation.size());
        auto& buffer = begin_event(out, "content_block_delta");
        buffer += "{\"type\":\"content_block_delta\",\"index\":";
        append_index(buffer, block.index);
        buffer += ",\"delta\":{\"type\":\"citations_delta\",\"citation\":";
        append_parsed(buffer, citation);
        buffer += "}}";
        end_event(out);
    }
    block.citations.clear();
}

// type and key are written without escaping, so they must be plain literals as in the present
// callers. The text is escaped as a JSON string, so a fragment {"q": goes out as "{\"q\":" and
// need not be valid JSON by itself.
void MessagesSseEncoder::write_delta(const PendingBlock& block, std::string_view type, std::string_view key,
                                     std::string_view text, FrameBuffer& out) const {
    auto& buffer = begin_event(out, "content_block_delta");
    buffer += "{\"type\":\"content_block_delta\",\"index\":";
    append_index(buffer, block.index);
    buffer += ",\"delta\":{\"type\":\"";
    buffer += type;
    buffer += "\",\"";
    buffer += key;
    buffer += "\":";
    encode::append_json_string(buffer, text);
    buffer += "}}";
    end_event(out);
}

void MessagesSseEncoder::write_block_start(PendingBlock& block, FrameBuffer& out) {
    auto& buffer = begin_event(out, "content_block_start");
    buffer += "{\"type\":\"content_block_start\",\"index\":";
    append_index(buffer, block.index);
    buffer += ",\"content_block\":";
    switch (block.kind) {
        case Kind::text: buffer += "{\"type\":\"text\",\"text\":\"\"}"; break;
        case Kind::thinking: buffer += "{\"type\":\"thinking\",\"thinking\":\"\",\"signature\":\"\"}"; break;
        case Kind::redacted_thinking: {
            // Moved out so the block no longer holds the bytes once they are written, and the
            // release matches the count made when they arrived.
            std::string data = block.data ? std::move(*block.data) : std::string();
            block.data.reset();
            release(data.size());
            buffer += "{\"type\":\"redacted_thinking\",\"data\":";
            encode::append_json_string(buffer, data);
            buffer += '}';
            break;
        }
        case Kind::tool_use:
        case Kind::server_tool_use: {
            // at is enough here because both start methods add the map entry before their block
            // can be opened.
            const auto& tool = block.kind == Kind::tool_use ? tools_.at(block.key) : server_tools_.at(block.key);
            buffer += block.kind == Kind::tool_use ? "{\"type\":\"tool_use\",\"id\":" : "{\"type\":\"server_tool_use\",\"id\":";
            encode::append_json_string(buffer, tool.id);
            buffer += ",\"name\":";
            encode::append_json_string(buffer, tool.name);
            // The input starts as an empty object, and the real arguments follow as
            // input_json_delta fragments.
            buffer += ",\"input\":{}}";
            break;
        }
        case Kind::server_tool_result: {
            std::string result = block.result ? std::move(*block.result) : std::string();
            block.result.reset();
            release(result.size());
            // The result is the complete content_block object, including its own type, so nothing
            // is wrapped around it.
            append_parsed(buffer, result);
            break;
        }
    }
    buffer += '}';
    end_event(out);
}

}  // namespace qvn::encode_messages
