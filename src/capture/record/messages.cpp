/*
 * Replays captured stream events in order into one message object and reports whether the sequence
 * was well formed. Fold holds the state: frame passes an event to its handler, the handlers fill
 * projected, blocks and partial_inputs, and finish parses the gathered tool inputs and assembles
 * the content array. A broken rule clears the consistent flag but folding goes on, so a damaged
 * stream still yields what could be recovered. finish moves the state out, so it runs once, after
 * the last frame.
 */
#include "capture/record/messages.hpp"

#include "capture/record/fold.hpp"
#include "capture/record/response_json.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <map>
#include <set>
#include <string>

namespace qvn::capture::messages {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// The event names that frame accepts. Its final else treats whatever remains as
// content_block_stop, so a name added here needs a branch of its own there.
constexpr std::string_view kTypes[] = {"ping",          "error",           "message_start",       "message_delta",
                                       "message_stop",  "content_block_start", "content_block_delta",
                                       "content_block_stop"};

const value* member(const value& v, std::string_view key) {
    return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

std::optional<std::uint64_t> index_of(const value& v) {
    const value* index = member(v, "index");
    if (!index || !json::is_integer(*index)) return std::nullopt;
    return json::as_u64(*index);
}

bool string_member(const value& v, std::string_view key) {
    const value* found = member(v, key);
    return found && found->is_string();
}

// Whether a content_block_delta's payload matches its type.
bool payload_matches(const value& delta) {
    const value* type = member(delta, "type");
    if (!type || !type->is_string()) return false;
    const std::string_view name(type->get_string().data(), type->get_string().size());
    if (name == "text_delta") return string_member(delta, "text");
    if (name == "thinking_delta") return string_member(delta, "thinking");
    if (name == "signature_delta") return string_member(delta, "signature");
    // A citation may be any JSON value, so only its presence is checked.
    if (name == "citations_delta") return member(delta, "citation") != nullptr;
    if (name == "input_json_delta") return string_member(delta, "partial_json");
    // An unlisted delta type counts as a mismatch, yet block_delta still folds in the members it
    // knows.
    return false;
}

// A shallow merge: a key already present is overwritten whole, nested objects included.
void merge_members(object& into, const object& from) {
    for (const auto& part : from) into[part.key()] = part.value();
}

struct Fold {
    // usage starts as an empty object so that message_delta has something to merge into when the
    // opening message carried no usage.
    object projected{{"usage", object()}};
    // Keyed by the event's index, so finish emits blocks in ascending order whatever order they
    // arrived in.
    std::map<std::uint64_t, object> blocks;
    std::set<std::uint64_t> stopped_blocks;
    std::map<std::uint64_t, std::string> partial_inputs;
    bool started = false;
    bool stopped = false;
    bool consistent = true;

    void frame(const value& event) {
        const value* type = member(event, "type");
        std::string_view name;
        if (type && type->is_string()) name = std::string_view(type->get_string().data(), type->get_string().size());
        bool known = false;
        for (std::string_view candidate : kTypes) known = known || (!name.empty() && candidate == name);
        if (!known) {
            consistent = false;
            return;
        }
        // A known event after message_stop, even a ping, breaks consistency; except for pings it
        // is still folded in.
        if (stopped) consistent = false;
        if (name == "ping") return;
        if (name == "error") {
            consistent = false;
            const value* error = member(event, "error");
            projected["error"] = error ? *error : value(fold::kProviderStreamError);
        } else if (name == "message_stop") {
            stopped = true;
        } else if (name == "message_start") {
            message_start(event);
        } else if (name == "message_delta") {
            message_delta(event);
        } else if (name == "content_block_start") {
            block_start(event);
        } else if (name == "content_block_delta") {
            block_delta(event);
        } else {
            block_stop(event);
        }
    }

    void message_start(const value& event) {
        const value* message = member(event, "message");
        if (!message || !message->is_object()) {
            consistent = false;
            return;
        }
        const value* content = member(*message, "content");
        const value* type = member(*message, "type");
        const bool fresh = type && type->is_string() && type->get_string() == "message" && content &&
                           content->is_array() && content->get_array().empty() && !started;
        if (!fresh) consistent = false;
        // Merged even when the start is not fresh. The message's own usage replaces the empty one,
        // and finish later overwrites its content.
        merge_members(projected, message->get_object());
        started = true;
    }

    void message_delta(const value& event) {
        const value* delta = member(event, "delta");
        if (!started || !delta || !delta->is_object()) consistent = false;
        // A missing delta still lets usage through, while a delta of the wrong type ends the
        // handling of this event.
        if (delta) {
            if (!delta->is_object()) return;
            merge_members(projected, delta->get_object());
        }
        if (const value* usage = member(event, "usage")) {
            value* kept = projected.if_contains("usage");
            if (!kept || !kept->is_object() || !usage->is_object()) {
                consistent = false;
                return;
            }
            // Merged key by key, so earlier counts survive: input_tokens 10 and output_tokens 1,
            // followed by a delta with output_tokens 25, end as 10 and 25.
            merge_members(kept->get_object(), usage->get_object());
        }
    }

    void block_start(const value& event) {
        auto index = index_of(event);
        const value* block = member(event, "content_block");
        if (!index || !block || !block->is_object()) {
            consistent = false;
            return;
        }
        // Indexes must run 0, 1, 2 without gaps: with two blocks held, only index 2 fits. A misfit
        // is stored all the same, replacing any block already at that index.
        if (!started || *index != blocks.size() || blocks.contains(*index)) consistent = false;
        blocks[*index] = block->get_object();
    }

    void block_delta(const value& event) {
        auto index = index_of(event);
        if (!index) {
            consistent = false;
            return;
        }
        // A delta for a block that was never started creates an empty one, so its text is kept
        // although the stream is now inconsistent.
        auto [slot, created] = blocks.try_emplace(*index);
        object& block = slot->second;
        const value* delta = member(event, "delta");
        // The old consistent is one of the conditions, so the assignment below can clear the flag
        // but never set it again.
        const bool valid = !created && !stopped_blocks.contains(*index) && consistent && delta && delta->is_object() &&
                           payload_matches(*delta);
        consistent = valid;
        if (!delta || !delta->is_object()) return;
        for (std::string_view key : {"text", "thinking", "signature"}) {
            const value* part = member(*delta, key);
            if (part && !fold::append(block, key, *part)) {
                consistent = false;
                return;
            }
        }
        if (const value* partial = member(*delta, "partial_json")) {
            if (!partial->is_string()) {
                consistent = false;
                return;
            }
            // A fragment need not be valid JSON by itself, so the pieces are only joined here and
            // parsed in finish.
            partial_inputs[*index].append(partial->get_string().data(), partial->get_string().size());
        }
        if (const value* citation = member(*delta, "citation")) {
            if (!fold::append(block, "citations", array{*citation})) consistent = false;
        }
    }

    void block_stop(const value& event) {
        auto index = index_of(event);
        if (!index || !blocks.contains(*index)) {
            consistent = false;
            return;
        }
        if (!stopped_blocks.insert(*index).second) consistent = false;
    }

    std::pair<value, bool> finish(bool keep_input_sources) {
        for (auto& [index, text] : partial_inputs) {
            // With no fragment text the block keeps the input it was started with.
            if (text.empty()) continue;
            object& block = blocks[index];
            json::ReadOptions options;
            options.duplicates = json::Duplicates::last_wins;
            auto parsed = json::parse(text, options);
            if (!parsed) {
                // Unparsable text, such as an input cut off midway, is kept raw and leaves input
                // as it was; this alone does not clear the consistency flag.
                block["capture_partial_input"] = text;
                continue;
            }
            // Tested before the next statement moves the parsed value away.
            if (keep_input_sources && response::contains_wide_number(*parsed)) block["capture_input_source_json"] = text;
            block["input"] = std::move(*parsed);
        }
        array content;
        content.reserve(blocks.size());
        bool all_stopped = true;
        for (auto& [index, block] : blocks) {
            // One block without its content_block_stop makes the result inconsistent; a message
            // with no blocks passes.
            all_stopped = all_stopped && stopped_blocks.contains(index);
            content.emplace_back(std::move(block));
        }
        projected["content"] = std::move(content);
        return {value(std::move(projected)), consistent && started && stopped && all_stopped};
    }
};

}  // namespace

std::pair<value, bool> fold(const array& frames, bool keep_input_sources) {
    Fold state;
    for (const value& frame : frames) state.frame(frame);
    return state.finish(keep_input_sources);
}

}  // namespace qvn::capture::messages
