/*
 * Collects a tool call's argument fragments and splits off whatever follows the first closed
 * top-level object or array, so the caller can emit argument deltas as they arrive. The scan only
 * follows strings and nesting; real JSON validation waits for complete(), which also decides
 * whether a tail is harmless repetition or makes the call fail. Custom calls skip both the scan
 * and the JSON check but keep the size limits. complete_once is the path that sets finished, so a
 * call ends once.
 */
#include "events/tool_arguments.hpp"

#include "base/utf8.hpp"

#include "json/diag.hpp"
#include "json/reader.hpp"

namespace qvn::events {
namespace {

// The tail is one or more copies of the arguments, each optionally followed by whitespace.
bool duplicate_value(std::string_view arguments, std::string_view tail) {
    // Every tail starts with an empty string and removing it shortens nothing, so without this
    // check the loop would not end.
    if (arguments.empty()) return false;
    while (!tail.empty()) {
        if (!tail.starts_with(arguments)) return false;
        tail = utf8::trim_start_white_space(tail.substr(arguments.size()));
    }
    return true;
}

// The arguments are {} and the tail only "", {} and [] tokens, each optionally followed by whitespace.
bool empty_literals(std::string_view arguments, std::string_view tail) {
    if (arguments != "{}") return false;
    while (!tail.empty()) {
        // All three tokens are two bytes long, which is why the step below is a fixed 2. A tail
        // such as "" [] passes for the arguments {}.
        if (!(tail.starts_with("\"\"") || tail.starts_with("{}") || tail.starts_with("[]"))) return false;
        tail = utf8::trim_start_white_space(tail.substr(2));
    }
    return true;
}

}  // namespace

std::optional<std::string> ToolAccumulator::push_arguments(std::string_view fragment) {
    // Custom input need not be JSON, so braces and quotes in it must not close the call.
    if (custom) {
        arguments += fragment;
        return std::string(fragment);
    }
    if (closed) {
        std::size_t w = 0;
        // Whitespace directly after the closed value still belongs to the arguments, even in a
        // later fragment. Once the tail holds anything, whitespace goes there too, keeping the
        // original order.
        if (tail.empty()) {
            while (w < fragment.size() && json::is_white_space(fragment[w])) ++w;
        }
        if (w == 0) {
            tail += fragment;
            return std::nullopt;
        }
        arguments += fragment.substr(0, w);
        tail += fragment.substr(w);
        return std::string(fragment.substr(0, w));
    }
    // The string, escape and depth state lives in the members, so a fragment may end anywhere,
    // even between a backslash and the character it escapes. Brackets inside strings are not
    // counted.
    for (std::size_t i = 0; i < fragment.size(); ++i) {
        char c = fragment[i];
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '\\') {
                escaped = true;
            }
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{' || c == '[') {
            // Braces and brackets share one counter; a mismatched pair is left for the JSON parser
            // to refuse in complete().
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            if (--depth == 0) {
                closed = true;
                // For {"a":1} {} the value closes at i = 6 and the blank moves split to 8, so {}
                // becomes the tail and only the first eight characters are returned.
                std::size_t split = i + 1;
                if (tail.empty()) {
                    while (split < fragment.size() && json::is_white_space(fragment[split])) ++split;
                }
                std::string_view before = fragment.substr(0, split);
                arguments += before;
                tail += fragment.substr(split);
                return std::string(before);
            }
        }
    }
    arguments += fragment;
    return std::string(fragment);
}

std::expected<CompletedToolCall, std::string> ToolAccumulator::complete() const {
    if (!custom) {
        if (utf8::trim_white_space(tail).empty()) {
            if (auto ok = tool_arguments::require_json_object_text(arguments); !ok) return std::unexpected(ok.error());
        } else {
            std::string_view a = utf8::trim_white_space(arguments);
            std::string_view t = utf8::trim_white_space(tail);
            std::string_view shape;
            // Tested first, so {} followed by {} is reported as duplicate_value although it fits
            // both shapes.
            if (duplicate_value(a, t)) {
                shape = "duplicate_value";
            } else if (empty_literals(a, t)) {
                shape = "empty_literals";
            }
            if (!shape.empty()) {
                // The line is written on each complete() call with such a tail, before the
                // arguments are validated; complete_once keeps it to one per call.
                auto line = diag::event("tool_arguments_tail_dropped");
                line.emplace("name", name);
                line.emplace("shape", shape);
                line.emplace("tail_bytes", static_cast<std::uint64_t>(tail.size()));
                diag::write(line);
                if (auto ok = tool_arguments::require_json_object_text(arguments); !ok) return std::unexpected(ok.error());
            } else {
                std::string joined;
                joined.reserve(arguments.size() + tail.size());
                joined += arguments;
                joined += tail;
                // An unexplained tail is not dropped: the full text must parse, so the error
                // describes everything received. The arguments are then checked alone because only
                // they go into the result.
                if (auto ok = tool_arguments::require_json_object_text(joined); !ok) return std::unexpected(ok.error());
                if (auto ok = tool_arguments::require_json_object_text(arguments); !ok) return std::unexpected(ok.error());
            }
        }
    }
    using tool_arguments::char_count;
    // Applies to custom calls as well. The limits count characters, not bytes, and a namespace may
    // be absent but not empty.
    const bool sizes_ok = !call_id.empty() && char_count(call_id) <= kMaxToolCallIdChars && !name.empty() &&
                          char_count(name) <= kMaxToolNameChars &&
                          (!namespace_ || (!namespace_->empty() && char_count(*namespace_) <= kMaxToolNameChars)) &&
                          char_count(arguments) <= kMaxToolArgumentChars;
    if (!sizes_ok) return std::unexpected(std::string("streamed tool call is incomplete"));
    return CompletedToolCall{call_id, name, arguments, namespace_, item_id, caller, custom, status};
}

std::optional<std::expected<CompletedToolCall, std::string>> ToolAccumulator::complete_once() {
    if (finished) return std::nullopt;
    finished = true;
    return complete();
}

namespace tool_arguments {

std::expected<void, std::string> require_json_object_text(std::string_view text) {
    auto value = json::parse_lenient(text);
    if (!value) return std::unexpected("streamed tool arguments are not valid JSON: " + value.error().message);
    if (!value->is_object()) return std::unexpected(std::string("streamed tool arguments must decode to an object"));
    return {};
}

std::size_t char_count(std::string_view text) noexcept { return utf8::character_count(text); }

}  // namespace tool_arguments

}  // namespace qvn::events
