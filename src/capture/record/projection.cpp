/*
 * Folds a captured answer into its final response object and judges it. CapturedResponse::json
 * takes a whole body as it is, while CapturedResponse::sse picks the fold for the protocol, chat
 * and responses here and messages in its own namespace. Both then apply terminal and clean to the
 * result to set successful, and derive completed separately, from the end markers of the protocol.
 * The two verdicts can therefore differ. The folds keep going past malformed frames and report
 * them through a consistency flag, which only sse consumes.
 */
#include "capture/record/projection.hpp"

#include "capture/record/fold.hpp"
#include "capture/record/messages.hpp"
#include "json/fields.hpp"

#include <boost/json/string.hpp>

#include <map>

namespace qvn::capture::projection {
namespace {

using boost::json::array;
using boost::json::object;
using boost::json::value;
// Inside CapturedResponse, `value` is the member.
using Json = boost::json::value;

bool is_string(const value* v, std::string_view text) { return v && v->is_string() && v->get_string() == text; }

const value* member(const value& v, std::string_view key) {
    return v.is_object() ? v.get_object().if_contains(key) : nullptr;
}

std::optional<std::uint64_t> index_of(const value& v) {
    const value* index = member(v, "index");
    if (!index || !json::is_integer(*index)) return std::nullopt;
    return json::as_u64(*index);
}

// Both signs count: a non-null error member on a frame of any type, or a type that itself names a
// failure. An explicit null error is no error.
bool error_frame(const value& frame) {
    if (!frame.is_object()) return false;
    const value* error = member(frame, "error");
    if (error && !error->is_null()) return true;
    const value* type = member(frame, "type");
    return is_string(type, "error") || is_string(type, "response.failed");
}

// response.failed ends a stream too, so it is listed here as well as in error_frame; a plain error
// event is not an end.
bool terminal_frame(const value& frame) {
    const value* type = member(frame, "type");
    return is_string(type, "response.completed") || is_string(type, "response.incomplete") ||
           is_string(type, "response.failed");
}

// The same tests as error_frame, applied to the folded object. A value that is not an object has
// neither member and passes, so callers also require terminal.
bool clean(const value& projected) {
    const value* error = member(projected, "error");
    if (error && !error->is_null()) return false;
    const value* type = member(projected, "type");
    return !is_string(type, "response.failed") && !is_string(type, "error");
}

// Everything gathered for one choice index across the chunks. The role defaults to assistant for
// streams that never send one, and finish_reason stays null until a chunk supplies it.
struct ChatChoice {
    object message{{"role", "assistant"}};
    value finish_reason;
    // Set once a tool_calls member is seen, so that an empty list still appears in the message.
    bool tool_calls_seen = false;
    std::map<std::uint64_t, object> tool_calls;
};

// One "tool_calls" delta member of a choice; false on the first malformed part.
bool merge_tool_calls(ChatChoice& choice, const value& calls) {
    choice.tool_calls_seen = true;
    if (!calls.is_array()) return false;
    for (const value& call : calls.get_array()) {
        if (!call.is_object()) return false;
        auto index = index_of(call);
        if (!index) return false;
        auto [slot, created] = choice.tool_calls.try_emplace(*index);
        // Gives the call a type and an empty function object up front, so fragments can be
        // appended even if the first one has neither.
        if (created) slot->second = object{{"type", "function"}, {"function", object()}};
        object& state = slot->second;
        for (const auto& part : call.get_object()) {
            const std::string_view key(part.key().data(), part.key().size());
            // Identifiers replace the earlier value, whereas other members go through fold::append
            // and accumulate; appending a repeated id would corrupt it.
            if (key == "id" || key == "type") {
                state[key] = part.value();
            } else if (key == "index") {
                // The index only selects the slot and is left out of the finished call.
                continue;
            } else if (key == "function") {
                value* function = state.if_contains("function");
                if (!function || !function->is_object() || !part.value().is_object()) return false;
                for (const auto& piece : part.value().get_object())
                    if (!fold::append(function->get_object(), std::string_view(piece.key().data(), piece.key().size()),
                                piece.value()))
                        return false;
            } else if (!fold::append(state, key, part.value())) {
                return false;
            }
        }
    }
    return true;
}

// One element of a chunk's "choices"; false when it is malformed (the rest of it is abandoned).
bool fold_choice(std::map<std::uint64_t, ChatChoice>& choices, const value& element) {
    if (!element.is_object()) return false;
    auto index = index_of(element);
    if (!index) return false;
    ChatChoice& choice = choices[*index];
    if (const value* delta = member(element, "delta"); delta && delta->is_object()) {
        for (const auto& part : delta->get_object()) {
            const std::string_view key(part.key().data(), part.key().size());
            if (key == "role") {
                choice.message["role"] = part.value();
            } else if (key == "tool_calls") {
                // A failure here leaves the element at once, so its later delta members and its
                // finish_reason are not read. What was merged before the failure stays.
                if (!merge_tool_calls(choice, part.value())) return false;
            } else if (!fold::append(choice.message, key, part.value())) {
                return false;
            }
        }
    }
    // A null finish_reason, as on chunks in mid-stream, does not erase one already received.
    if (const value* finish = member(element, "finish_reason"); finish && !finish->is_null())
        choice.finish_reason = *finish;
    return true;
}

}  // namespace

bool terminal(record::Protocol protocol, const value& v) {
    if (!v.is_object()) return false;
    switch (protocol) {
        case record::Protocol::chat_completions: {
            const value* choices = member(v, "choices");
            // Without this check an empty list would pass the loop below and count as finished.
            if (!choices || !choices->is_array() || choices->get_array().empty()) return false;
            for (const value& choice : choices->get_array()) {
                const value* finish = member(choice, "finish_reason");
                if (!finish || !finish->is_string() || finish->get_string().empty()) return false;
            }
            return true;
        }
        case record::Protocol::responses: {
            const value* status = member(v, "status");
            // incomplete is terminal too: the answer ended, only not in full.
            return is_string(status, "completed") || is_string(status, "incomplete");
        }
        case record::Protocol::messages: {
            const value* content = member(v, "content");
            const value* stop = member(v, "stop_reason");
            return is_string(member(v, "type"), "message") && content && content->is_array() && stop &&
                   stop->is_string();
        }
    }
    // Reached only with a protocol value outside the enumerators above.
    return false;
}

std::pair<value, bool> fold_chat(const array& frames) {
    bool consistent = true;
    object projected;
    const value* first = frames.empty() ? nullptr : &frames.front();
    // Yields null when there are no frames, when the first is not an object, or when it lacks the
    // key.
    const auto first_member = [&](std::string_view key) -> value {
        const value* found = first ? member(*first, key) : nullptr;
        return found ? *found : value();
    };
    projected["id"] = first_member("id");
    projected["object"] = "chat.completion";
    projected["model"] = first_member("model");
    projected["created"] = first_member("created");
    std::map<std::uint64_t, ChatChoice> choices;
    for (const value& frame : frames) {
        // Skipped wherever it occurs; that it comes last is checked after the loop.
        if (frame.is_string() && frame.get_string() == "[DONE]") continue;
        if (!frame.is_object()) {
            consistent = false;
            continue;
        }
        const value* chunk_choices = member(frame, "choices");
        if (!chunk_choices || !chunk_choices->is_array()) consistent = false;
        // The latest id and model win over those of the first frame, while created stays as the
        // first frame gave it.
        if (const value* id = member(frame, "id")) projected["id"] = *id;
        if (const value* model = member(frame, "model")) projected["model"] = *model;
        if (const value* error = member(frame, "error")) projected["error"] = *error;
        // Null usage is ignored, so a chunk with usage null cannot wipe out real counts.
        if (const value* usage = member(frame, "usage"); usage && !usage->is_null()) projected["usage"] = *usage;
        if (!chunk_choices || !chunk_choices->is_array()) continue;
        for (const value& element : chunk_choices->get_array())
            if (!fold_choice(choices, element)) consistent = false;
    }
    array out;
    out.reserve(choices.size());
    for (auto& [index, choice] : choices) {
        if (choice.tool_calls_seen) {
            array calls;
            // The map yields the calls by ascending index, so fragments for call 1 that arrive
            // before call 0 still end up second.
            for (auto& [tool_index, call] : choice.tool_calls) calls.emplace_back(std::move(call));
            choice.message["tool_calls"] = std::move(calls);
        }
        object entry;
        entry["index"] = index;
        entry["message"] = std::move(choice.message);
        entry["finish_reason"] = std::move(choice.finish_reason);
        out.emplace_back(std::move(entry));
    }
    projected["choices"] = std::move(out);
    const bool done_last = !frames.empty() && frames.back().is_string() && frames.back().get_string() == "[DONE]";
    // The first frame itself must carry id and model; finding them in a later frame fills the
    // projection but does not make it consistent.
    const bool named_first = first && first->is_object() && member(*first, "id") && member(*first, "model");
    return {value(std::move(projected)), consistent && done_last && named_first};
}

std::pair<value, bool> fold_responses(const array& frames) {
    const value* last_terminal = nullptr;
    for (const value& frame : frames)
        if (terminal_frame(frame)) last_terminal = &frame;
    if (last_terminal) {
        // Only the last terminal event is considered. If its response is not an object, the marker
        // below is returned, even when an earlier terminal event had a usable one.
        const value* response = member(*last_terminal, "response");
        if (response && response->is_object()) return {*response, true};
    }
    // The flag is true here as well; the marker object has no status, so terminal rejects it and
    // sse cannot report success.
    return {value(object{{"capture_incomplete", true}}), true};
}

CapturedResponse CapturedResponse::json(record::Protocol protocol, const Json& body) {
    CapturedResponse out;
    out.value = body;
    switch (protocol) {
        case record::Protocol::chat_completions: out.completed = terminal(protocol, body); break;
        // Narrower than terminal: a body with status incomplete gives completed false, yet can
        // still be successful.
        case record::Protocol::responses: out.completed = is_string(member(body, "status"), "completed"); break;
        case record::Protocol::messages: {
            const Json* stop = member(body, "stop_reason");
            // An empty stop_reason is refused here, though terminal accepts it for this protocol.
            out.completed = stop && stop->is_string() && !stop->get_string().empty();
            break;
        }
    }
    out.successful = terminal(protocol, body) && clean(body);
    return out;
}

CapturedResponse CapturedResponse::sse(record::Protocol protocol, const array& frames, bool keep_input_sources) {
    CapturedResponse out;
    switch (protocol) {
        case record::Protocol::chat_completions:
            for (const Json& frame : frames) out.completed = out.completed || is_string(&frame, "[DONE]");
            break;
        case record::Protocol::messages:
            for (const Json& frame : frames)
                out.completed = out.completed || is_string(member(frame, "type"), "message_stop");
            break;
        case record::Protocol::responses: {
            const Json* last_terminal = nullptr;
            for (const Json& frame : frames)
                if (terminal_frame(frame)) last_terminal = &frame;
            // A later terminal event overrides an earlier one: response.completed followed by
            // response.incomplete gives false.
            out.completed = last_terminal && is_string(member(*last_terminal, "type"), "response.completed");
            break;
        }
    }
    auto [projected, consistent] = protocol == record::Protocol::chat_completions ? fold_chat(frames)
                                   : protocol == record::Protocol::messages
                                       ? messages::fold(frames, keep_input_sources)
                                       : fold_responses(frames);
    bool any_error = false;
    for (const Json& frame : frames) {
        if (!error_frame(frame)) continue;
        const Json* error = member(frame, "error");
        // The first error frame decides the reported error, replacing one the fold stored.
        // get_object is valid because each of the three folds returns an object.
        projected.get_object()["error"] = error && !error->is_null() ? *error : Json(fold::kProviderStreamError);
        any_error = true;
        break;
    }
    out.successful = consistent && terminal(protocol, projected) && !any_error && clean(projected);
    // The move comes last because terminal and clean above still read projected.
    out.value = std::move(projected);
    return out;
}

}  // namespace qvn::capture::projection
