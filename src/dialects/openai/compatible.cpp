/*
 * Translates the chunks of an OpenAI-compatible chat stream into events. feed reads a simple chunk
 * without a JSON tree when logprobs allow it, and otherwise walks the tree: declared errors first,
 * then usage, then the single choice's delta and finish reason. A finish reason is only stored, so
 * usage that follows it still counts; the terminal event comes from finish_stream, on "[DONE]" or
 * through end when the stream closes without it. Open tool calls and usage live in the
 * NormalizerFrame, while the step remembers the finish reason and whether a refusal was seen.
 */
#include "dialects/openai/compatible.hpp"

#include "base/hex.hpp"

#include "dialects/relay_finish.hpp"
#include "dialects/tool_completion.hpp"
#include "failures/error_envelope.hpp"
#include "events/usage.hpp"
#include "events/image_output.hpp"
#include "json/fields.hpp"
#include "events/logprobs.hpp"
#include "failures/rejection_shapes.hpp"
#include "failures/stream_errors.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <ctime>

namespace qvn::dialects {
namespace openai::compatible {
namespace {

namespace bj = boost::json;

// Longest piece of a key name that an error message repeats.
constexpr std::size_t kKeyNameChars = 32;
// Most key names one error message lists; further ones become an ellipsis.
constexpr std::size_t kListedKeys = 8;

// Compares plain ASCII ranges, so the locale has no say. Keys with other bytes are not repeated in
// error messages.
bool identifier_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

}  // namespace

// Shared by all streams of the process. It keeps ids apart when two calls have the same index and
// the same clock reading.
std::atomic<std::uint64_t> SYNTHESIZED_CALL_IDS{0};

// Reads no clock, process id or counter itself: the result depends on the arguments alone. The
// index is written in decimal right after the prefix, so index 2 starts with "call_gw2_"; the
// other three numbers follow through the hex helper, split by underscores so that neighbouring
// digits cannot run together.
std::string format_synthesized_call_id(std::uint32_t index, unsigned __int128 nanoseconds, std::uint64_t pid,
                                       std::uint64_t counter) {
    std::string id = "call_gw";
    id += std::to_string(index);
    id += '_';
    hex::append_number(id, nanoseconds);
    id += '_';
    hex::append_number(id, pid);
    id += '_';
    hex::append_number(id, counter);
    return id;
}

// Makes the id for a tool call whose first fragment has none. Each use gives a new id, so the
// caller must store the result and not ask again for later fragments of the same call.
std::string synthesized_call_id(std::uint32_t index) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned __int128 nanoseconds = 0;
    // A clock set before 1970 gives 0 here instead of a huge unsigned number. The seconds are
    // widened to 128 bits before the multiplication, so the product cannot overflow.
    if (now.tv_sec >= 0) {
        nanoseconds = static_cast<unsigned __int128>(static_cast<std::uint64_t>(now.tv_sec)) * 1'000'000'000u +
                      static_cast<std::uint64_t>(now.tv_nsec);
    }
    // Relaxed order is enough: the increment is atomic, so values differ, and no other memory
    // depends on it.
    const std::uint64_t counter = SYNTHESIZED_CALL_IDS.fetch_add(1, std::memory_order_relaxed);
    return format_synthesized_call_id(index, nanoseconds, static_cast<std::uint64_t>(::getpid()), counter);
}

// Looks at key names only, not at values: a frame with "error": null is not metadata-only. An
// empty object is. feed uses this to let frames without choices pass when they carry nothing that
// looks like an answer.
bool is_metadata_only_frame(const bj::object& frame) noexcept {
    static constexpr std::array<std::string_view, 14> kContentKeys = {
        "text",    "delta",      "error",      "output",     "detail",        "message",       "content",
        "refusal", "tool_calls", "completion", "candidates", "function_call", "finish_reason", "reasoning_content",
    };
    return std::none_of(frame.begin(), frame.end(), [](const auto& member) {
        std::string_view key(member.key().data(), member.key().size());
        return std::find(kContentKeys.begin(), kContentKeys.end(), key) != kContentKeys.end();
    });
}

// Absent and null give an empty optional, while an empty string counts as present, so callers that
// treat "" as missing test for it themselves.
std::expected<std::optional<std::string>, errors::Failure> wire_text(const bj::value* value, std::string_view label) {
    if (!value || value->is_null()) return std::optional<std::string>();
    if (const bj::string* text = value->if_string()) {
        return std::optional<std::string>(std::string(text->data(), text->size()));
    }
    std::string message(label);
    message += " must be text";
    return std::unexpected(malformed(message));
}

// Gives one entry per member, in the frame's order, so the size of the result is the number of
// keys. An empty key, or one with a byte outside the identifier set, is replaced as a whole; a
// valid one is cut to 32 characters.
std::vector<std::string> frame_key_names(const bj::object& frame) {
    std::vector<std::string> names;
    names.reserve(frame.size());
    for (const auto& member : frame) {
        std::string_view key(member.key().data(), member.key().size());
        if (!key.empty() && std::all_of(key.begin(), key.end(), identifier_byte)) {
            names.emplace_back(key.substr(0, kKeyNameChars));
        } else {
            names.emplace_back("non-identifier");
        }
    }
    return names;
}

// Sorted before the cut, so the message does not depend on the order in which the provider wrote
// its keys. A frame with ten keys lists the first eight by name and then the ellipsis.
errors::Failure choices_must_be_array(const bj::object& frame) {
    std::vector<std::string> names = frame_key_names(frame);
    std::sort(names.begin(), names.end());
    std::string list;
    for (std::size_t i = 0; i < names.size() && i < kListedKeys; ++i) {
        if (i > 0) list += ", ";
        list += names[i];
    }
    if (names.empty()) list = "none";
    if (names.size() > kListedKeys) list += ", \u2026";
    return malformed("OpenAI-compatible choices must be an array (frame keys: " + list + ")");
}

}  // namespace openai::compatible

// ---- Content parts and reasoning text ----

namespace openai::compatible {

// The probabilities are kept only in retained mode, so feed can test that pointer alone before
// retaining anything. Retained mode without them can use the tree-free path, just as off does.
CompatibleStep::CompatibleStep(ChatLogprobs logprobs, std::optional<std::string> reasoning_content_route,
                               bool cache_writes_within_reads,
                               std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities)
    : reasoning_content_route_(std::move(reasoning_content_route)),
      logprobs_(logprobs),
      probabilities_(logprobs == ChatLogprobs::retained ? std::move(probabilities) : nullptr) {
    usage_.cache_writes_within_reads = cache_writes_within_reads;
}

// Shared by the string fields and the "thinking" parts. The route given at construction decides
// the kind of event: with one, the delta names it; without one, it is plain reasoning text.
std::expected<void, errors::Failure> CompatibleStep::push_reasoning_text(NormalizerFrame& n, std::string_view text,
                                                                         Events& events) {
    if (text.empty()) return {};
    // The bytes are reserved before the event is made, so text over the allowance never reaches
    // the list.
    if (auto reserved = n.reserve_summary_bytes(text.size()); !reserved) return reserved;
    if (reasoning_content_route_) {
        events.emplace_back(events::Event::ReasoningContentDelta{*reasoning_content_route_, std::string(text)});
    } else {
        events.emplace_back(events::Event::ReasoningTextDelta{std::string(text)});
    }
    return {};
}

// Handles "content" given as an array. Parts keep their order in the event list. A part of an
// unknown type is skipped, but a part that is not an object, or a known one with a wrongly typed
// body, fails the chunk.
std::expected<void, errors::Failure> CompatibleStep::content_part_events(NormalizerFrame& n,
                                                                         const boost::json::array& parts,
                                                                         Events& events) {
    for (const auto& element : parts) {
        const auto* part = element.if_object();
        if (!part) return std::unexpected(malformed("OpenAI-compatible content part must be an object"));
        const auto* type_value = part->if_contains("type");
        const auto* type = type_value ? type_value->if_string() : nullptr;
        // A missing "type", or one that is not text, is treated like an unknown type.
        if (!type) continue;
        if (*type == "text") {
            auto text = wire_text(part->if_contains("text"), "OpenAI-compatible text part");
            if (!text) return std::unexpected(std::move(text.error()));
            if (*text && !(*text)->empty()) events.emplace_back(events::Event::TextDelta{std::move(**text)});
        } else if (*type == "thinking") {
            const auto* thinking = part->if_contains("thinking");
            if (!thinking || thinking->is_null()) continue;
            // The thinking body comes in two shapes: one string, or an array of typed pieces of
            // which only the "text" ones are read.
            if (const auto* text = thinking->if_string()) {
                auto pushed = push_reasoning_text(n, std::string_view(text->data(), text->size()), events);
                if (!pushed) return pushed;
            } else if (const auto* pieces = thinking->if_array()) {
                for (const auto& piece_value : *pieces) {
                    const auto* piece = piece_value.if_object();
                    if (!piece) return std::unexpected(malformed("OpenAI-compatible thinking part must be an object"));
                    const auto* piece_type = piece->if_contains("type");
                    if (!piece_type || !piece_type->is_string() || piece_type->get_string() != "text") continue;
                    auto text = wire_text(piece->if_contains("text"), "OpenAI-compatible thinking text");
                    if (!text) return std::unexpected(std::move(text.error()));
                    if (!*text) continue;
                    auto pushed = push_reasoning_text(n, **text, events);
                    if (!pushed) return pushed;
                }
            } else {
                return std::unexpected(malformed("OpenAI-compatible thinking part must be text or an array"));
            }
        }
    }
    return {};
}

}  // namespace openai::compatible

// ---- The chunk stream ----

namespace {

namespace bj = boost::json;

// Applies after trimming, so surrounding white space does not count.
constexpr std::size_t kProviderNameBytes = 128;

// The routing provider an aggregator names: trimmed, 1 to 128 bytes of printable ASCII.
std::optional<std::string> provider_name(const bj::value* value) {
    const bj::string* text = value ? value->if_string() : nullptr;
    if (!text) return std::nullopt;
    std::string_view name = error_envelope::trim_white_space(std::string_view(text->data(), text->size()));
    if (name.empty() || name.size() > kProviderNameBytes) return std::nullopt;
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned they fail the upper one. Spaces inside the name pass.
    if (!std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) return std::nullopt;
    return std::string(name);
}

// The view points into the JSON string, so it must not outlive the document; events take their own
// copy.
std::string_view text_of(const bj::string& text) noexcept { return std::string_view(text.data(), text.size()); }

// False for an absent member and for null alike.
bool is_object_member(const bj::object& object, std::string_view key) {
    const bj::value* member = object.if_contains(key);
    return member && member->is_object();
}

// Used twice: to announce the refusal when the reason arrives, and to choose the terminal event in
// finish_stream.
bool refusal_finish(std::string_view reason) noexcept { return reason == "safety" || reason == "content_filter"; }

// A provider-declared error frame: the one Failed event, or nothing when no envelope is recognized.
std::optional<events::Event> declared_error(const NormalizerFrame& n, const bj::value& document) {
    // A message relayed from further upstream, found in the envelope's metadata, replaces the
    // envelope's own in the last argument, while the own message is still passed beside it. The
    // views point into the envelope and the relayed text, so both must live until the failure is
    // built.
    auto envelope = error_envelope::openai_family_envelope(document);
    if (!envelope) return std::nullopt;
    std::optional<std::string> relayed;
    if (envelope->message) {
        if (const bj::value* metadata = envelope->relay_metadata()) {
            relayed = rejection_shapes::upstream_relayed_message(*metadata, *envelope->message);
        }
    }
    std::optional<std::string_view> code;
    if (envelope->code) code = *envelope->code;
    std::optional<std::string_view> message = envelope->message;
    if (relayed) message = *relayed;
    return events::Event::Failed{n.provider_stream_failure(code, envelope->message, message)};
}

// Declared ahead because feed calls it and its definition stands further down.
std::expected<void, errors::Failure> tool_call_delta(NormalizerFrame& n, const bj::value& element, Events& events);

}  // namespace

namespace openai::compatible {

// Turns one frame into events. On a failure the events gathered so far in this frame are dropped
// with the list, but state already updated, such as reported usage, stays.
StepResult CompatibleStep::feed(NormalizerFrame& n, const Frame& frame) {
    if (frame.data == "[DONE]") return finish_stream(n);
    // Most frames carry a piece of text and nothing else: those are read without a tree. Logprob
    // events and retained logprobs come from the tree's choice, so those modes always build one.
    if (logprobs_ == ChatLogprobs::off || (logprobs_ == ChatLogprobs::retained && !probabilities_)) {
        // An empty result means the chunk is not plain, and the full reading below takes over.
        if (auto plain = read_plain_chunk(frame.data)) return plain_chunk_events(std::move(*plain));
    }
    auto parsed = parse_object(frame.data);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Moved, not copied: the envelope reader takes a value.
    const bj::value document(std::move(*parsed));
    const bj::object& chunk = document.get_object();
    Events out;

    const bj::value* error = chunk.if_contains("error");
    const bj::value* choices = chunk.if_contains("choices");
    // A null "error" beside choices is an ordinary chunk. When no envelope is recognized the frame
    // goes on through the normal checks, which may still reject it.
    if ((error && !error->is_null()) || !choices) {
        if (auto failed = declared_error(n, document)) {
            out.push_back(std::move(*failed));
            return out;
        }
    }

    service_tier_.observe(chunk.if_contains("service_tier"));
    // The first acceptable name stays; later chunks cannot change it.
    if (!upstream_provider_) upstream_provider_ = provider_name(chunk.if_contains("provider"));

    // Read before the choices, because a usage chunk may have an empty choices array or none and
    // returns early below. The report waits in the frame until finish_stream takes it.
    if (const bj::value* usage = chunk.if_contains("usage"); usage && !usage->is_null()) {
        const bj::object* report = usage->if_object();
        if (!report) return std::unexpected(malformed("OpenAI-compatible usage must be an object"));
        auto cumulative = usage_.update(*report, true);
        if (!cumulative) return std::unexpected(malformed(cumulative.error()));
        n.report_usage(std::move(*cumulative));
    }

    if (!choices || choices->is_null()) {
        if (is_metadata_only_frame(chunk)) return out;
        return std::unexpected(choices_must_be_array(chunk));
    }
    const bj::array* list = choices->if_array();
    if (!list) return std::unexpected(choices_must_be_array(chunk));
    if (list->empty()) return out;
    if (list->size() > 1) return std::unexpected(malformed("OpenAI-compatible stream must contain one choice"));

    const bj::object* choice = list->front().if_object();
    if (!choice) return std::unexpected(malformed("OpenAI-compatible choice must be an object"));
    const bj::value* index_value = choice->if_contains("index");
    // A missing index, or one that does not read as an unsigned number, counts as 0.
    const std::uint64_t choice_index = index_value ? json::as_u64(*index_value).value_or(0) : 0;

    switch (logprobs_) {
        case ChatLogprobs::events: {
            // Only this mode insists on index 0. Its logprob event goes into the list ahead of the
            // chunk's text.
            if (choice_index != 0) return std::unexpected(malformed("OpenAI-compatible stream choice index must be 0"));
            auto delta = logprobs::parse(choice->if_contains("logprobs"), 0);
            if (!delta) return std::unexpected(std::move(delta.error()));
            if (*delta) out.emplace_back(std::move(**delta));
            break;
        }
        case ChatLogprobs::retained:
            // Kept for capture once the delta's texts are known; nothing is emitted and nothing
            // fails here.
            break;
        case ChatLogprobs::off: break;
    }

    // Stands in for the delta of a chunk that has only content filter results and offsets, so the
    // steps below find no members and need no null checks. It is static because the pointer
    // outlives this block of checks. A delta that is present but null still fails.
    static const boost::json::object kEmptyDelta;
    const bj::object* delta = &kEmptyDelta;
    if (const bj::value* given = choice->if_contains("delta")) {
        delta = given->if_object();
        if (!delta) return std::unexpected(malformed("OpenAI-compatible delta must be an object"));
    } else if (!is_object_member(*choice, "content_filter_results") ||
               !is_object_member(*choice, "content_filter_offsets")) {
        return std::unexpected(malformed("OpenAI-compatible delta must be an object"));
    }

    // Only string texts are handed over; content given as an array leaves the content text unset.
    // The views are valid for this call because the document is still alive.
    if (probabilities_) {
        const bj::value* content = delta->if_contains("content");
        const bj::value* refusal = delta->if_contains("refusal");
        capture::logprobs::ChunkText texts;
        if (const bj::string* text = content ? content->if_string() : nullptr) texts.content = text_of(*text);
        if (const bj::string* text = refusal ? refusal->if_string() : nullptr) texts.refusal = text_of(*text);
        probabilities_->retain(choice->if_contains("logprobs"), static_cast<std::uint32_t>(choice_index), texts);
    }

    // Null or any other kind of content is skipped without failing, and an empty string makes no
    // event.
    if (const bj::value* content = delta->if_contains("content")) {
        if (const bj::string* text = content->if_string()) {
            if (!text->empty()) out.emplace_back(events::Event::TextDelta{std::string(text_of(*text))});
        } else if (const bj::array* parts = content->if_array()) {
            if (auto made = content_part_events(n, *parts, out); !made) {
                return std::unexpected(std::move(made.error()));
            }
        }
    }

    if (const bj::value* images = delta->if_contains("images"); images && !images->is_null()) {
        const bj::array* list_of_images = images->if_array();
        if (!list_of_images) return std::unexpected(malformed("Chat images must be an array"));
        for (const bj::value& image : *list_of_images) {
            auto url = image_output::chat_image(image);
            if (!url) return std::unexpected(std::move(url.error()));
            // The size is read before the URL is moved into the event, and each image is charged
            // separately.
            if (auto reserved = n.reserve_image_bytes(url->size()); !reserved) {
                return std::unexpected(std::move(reserved.error()));
            }
            out.emplace_back(events::Event::Image{std::move(*url)});
        }
    }

    if (const bj::value* refusal = delta->if_contains("refusal")) {
        if (const bj::string* text = refusal->if_string()) {
            // From here on the stream ends as a refusal, even if the finish reason turns out to be
            // "stop". A null refusal is not text and does not set the flag.
            refusal_seen_ = true;
            out.emplace_back(events::Event::RefusalDelta{std::string(text_of(*text))});
        }
    }

    const bj::value* reasoning = delta->if_contains("reasoning_content");
    // The second field is read only when the first is absent or null; an empty string in the first
    // still wins.
    if (!reasoning || reasoning->is_null()) reasoning = delta->if_contains("reasoning");
    if (reasoning && !reasoning->is_null()) {
        if (const bj::string* text = reasoning->if_string()) {
            if (auto pushed = push_reasoning_text(n, text_of(*text), out); !pushed) {
                return std::unexpected(std::move(pushed.error()));
            }
        } else if (reasoning_content_route_) {
            return std::unexpected(malformed("Fireworks reasoning_content delta must be text"));
        }
    }

    if (const bj::value* tool_calls = delta->if_contains("tool_calls"); tool_calls && !tool_calls->is_null()) {
        const bj::array* calls = tool_calls->if_array();
        if (!calls) return std::unexpected(malformed("OpenAI-compatible tool_calls must be an array"));
        for (const bj::value& call : *calls) {
            if (auto taken = tool_call_delta(n, call, out); !taken) {
                return std::unexpected(std::move(taken.error()));
            }
        }
    }

    // Comes last, so an empty refusal event follows the chunk's own text, and a refusal text in
    // this same chunk has already set the flag that suppresses it.
    if (const bj::value* finish = choice->if_contains("finish_reason")) {
        if (const bj::string* reason = finish->if_string()) take_finish_reason(std::string(text_of(*reason)), out);
    }
    return out;
}

// The same steps as the tree above for what a plain chunk can hold.
StepResult CompatibleStep::plain_chunk_events(PlainChunk chunk) {
    if (chunk.service_tier) {
        // The observer takes a JSON value, so the text is wrapped in one that lives for the call.
        const bj::value tier(*chunk.service_tier);
        service_tier_.observe(&tier);
    }
    Events out;
    if (!chunk.has_choice) return out;
    if (!chunk.content.empty()) out.emplace_back(events::Event::TextDelta{std::move(chunk.content)});
    if (chunk.finish_reason) take_finish_reason(std::move(*chunk.finish_reason), out);
    return out;
}

// A later reason replaces an earlier one. For "safety" or "content_filter" without any refusal
// text, one empty refusal delta is emitted, and the flag keeps it from being repeated.
void CompatibleStep::take_finish_reason(std::string reason, Events& out) {
    finish_reason_ = std::move(reason);
    if (refusal_finish(*finish_reason_) && !refusal_seen_) {
        refusal_seen_ = true;
        out.emplace_back(events::Event::RefusalDelta{});
    }
}

}  // namespace openai::compatible

namespace {

// One element of a delta's "tool_calls": opens, names or extends the call at its stream index.
std::expected<void, errors::Failure> tool_call_delta(NormalizerFrame& n, const bj::value& element, Events& events) {
    using openai::compatible::wire_text;
    // The call's entry stays in the frame between chunks, keyed by index. The start event needs a
    // name, so a call may collect arguments for several fragments before anything is emitted for
    // it.
    ToolCalls& open_tools = n.tools();
    const bj::object* call = element.if_object();
    if (!call) return std::unexpected(malformed("OpenAI-compatible tool call must be an object"));
    auto wide_index = events::usage::require_u64(*call, "OpenAI-compatible tool index");
    if (!wide_index) return std::unexpected(malformed(wide_index.error()));
    const auto index = static_cast<std::uint32_t>(*wide_index);
    const bj::value* function_value = call->if_contains("function");
    const bj::object* function = function_value ? function_value->if_object() : nullptr;
    if (!function) return std::unexpected(malformed("OpenAI-compatible tool function must be an object"));
    auto id = wire_text(call->if_contains("id"), "OpenAI-compatible tool ID");
    if (!id) return std::unexpected(std::move(id.error()));
    auto name = wire_text(function->if_contains("name"), "OpenAI-compatible tool name");
    if (!name) return std::unexpected(std::move(name.error()));
    // An empty id or name counts as not given, so later fragments that send "" do not trip the
    // checks for a changed id or name.
    const bool has_id = *id && !(*id)->empty();
    const bool has_name = *name && !(*name)->empty();

    events::ToolAccumulator* tool = nullptr;
    if (auto found = open_tools.find(index); found != open_tools.end()) {
        tool = &found->second;
        // A provider that names the call only later keeps the id the gateway already made up.
        if (has_id && **id != tool->call_id && !tool->call_id_synthesized) {
            return std::unexpected(malformed("OpenAI-compatible stream changed a tool-call ID"));
        }
        if (has_name) {
            if (!tool->started) {
                tool->name = std::move(**name);
                tool->started = true;
                events.emplace_back(events::Event::ToolCallStarted{index, tool->call_id, tool->name});
                // These are the arguments of earlier fragments only; this fragment's own are
                // appended further down, so nothing is sent twice. If {"a" came before the name,
                // the events are the start, then {"a", then the new piece.
                if (!tool->arguments.empty()) {
                    events.emplace_back(events::Event::ToolArgumentsDelta{index, tool->arguments});
                }
            } else if (**name != tool->name) {
                return std::unexpected(malformed("OpenAI-compatible stream changed a tool-call name"));
            }
        }
    } else {
        // Reserved before the entry exists, so a refused call leaves nothing in the map.
        if (auto reserved = n.reserve_tool_entry(index); !reserved) {
            return std::unexpected(std::move(reserved.error()));
        }
        events::ToolAccumulator fresh;
        if (has_id) {
            fresh.call_id = std::move(**id);
        } else {
            fresh.call_id = openai::compatible::synthesized_call_id(index);
            fresh.call_id_synthesized = true;
        }
        if (has_name) {
            fresh.name = std::move(**name);
            fresh.started = true;
            events.emplace_back(events::Event::ToolCallStarted{index, fresh.call_id, fresh.name});
        }
        // The pointer leads into the map, where the arguments below must be added, not into the
        // moved-from local.
        tool = &open_tools.emplace(index, std::move(fresh)).first->second;
    }

    const bj::value* arguments = function->if_contains("arguments");
    if (!arguments || arguments->is_null()) return {};
    const bj::string* fragment = arguments->if_string();
    if (!fragment) return std::unexpected(malformed("OpenAI-compatible argument delta must be text"));
    // Counted for unnamed calls too, since their text is held in memory until the name comes.
    if (auto reserved = n.reserve_tool_bytes(fragment->size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    // Before the name arrives the text stays in the accumulator and is sent with the start.
    auto part = tool->push_arguments(text_of(*fragment));
    if (part && tool->started) events.emplace_back(events::Event::ToolArgumentsDelta{index, std::move(*part)});
    return {};
}

}  // namespace

namespace openai::compatible {

// Handles a stream that closes without "[DONE]". A stored finish reason makes it end as if the
// marker had come. Without one, a stream that gave no output returns an empty list with no
// terminal event, and one that did is ended as incomplete.
StepResult CompatibleStep::end(NormalizerFrame& n) {
    if (finish_reason_) {
        n.log_stream_end("declared_finish");
        return finish_stream(n);
    }
    if (!n.output_seen()) return Events{};
    return n.end_incomplete(Events{}, nullptr);
}

// Builds the closing events in a fixed order: the open tool calls, the usage if there is one, then
// exactly one terminal event.
StepResult CompatibleStep::finish_stream(NormalizerFrame& n) {
    Events out;
    bool cut = false;
    // After "length" the open calls may stop in the middle of their arguments, so they go through
    // the truncated variant. An absent reason does not compare equal and takes the other branch,
    // where it is passed on as "none".
    if (finish_reason_ == "length") {
        auto finished = finish_open_tools_truncated(n.tools());
        if (!finished) return std::unexpected(std::move(finished.error()));
        out = std::move(*finished);
    } else {
        const std::string_view declared = finish_reason_ ? std::string_view(*finish_reason_) : "none";
        auto finished = relay_finish::finish_open_tools_relay(n.tools(), declared);
        if (!finished) return std::unexpected(std::move(finished.error()));
        out = std::move(finished->events);
        cut = finished->cut;
        if (cut) n.note_cut_call();
    }
    if (auto usage = n.take_usage()) out.emplace_back(events::Event::Usage{std::move(*usage)});
    // The order of these tests is the precedence. A declared refusal goes first because it also
    // set the refusal flag, and the next branch would lose its specific reason. Refusal text
    // followed by "length" ends as a refusal, not as incomplete. "[DONE]" without a finish reason,
    // a refusal or a cut call counts as completed.
    if (finish_reason_ && refusal_finish(*finish_reason_)) {
        out.emplace_back(events::Event::Failed{
            errors::Failure::refusal(stream_errors::refusal_reason(std::string_view(*finish_reason_), std::nullopt))});
    } else if (refusal_seen_) {
        out.emplace_back(events::Event::Failed{errors::Failure::refusal(errors::RefusalReason::unspecified)});
    } else if (finish_reason_ == "length" || cut) {
        out.emplace_back(events::Event::Incomplete{});
    } else {
        out.emplace_back(events::Event::Completed{});
    }
    return out;
}

}  // namespace openai::compatible
}  // namespace qvn::dialects
