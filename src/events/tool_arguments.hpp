// Streamed tool-call accumulation: one open call's argument text with a JSON structure scan
// that sets aside text trailing the closed value, and the validation that completes the call.
#pragma once
#include "events/events.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::events {

inline constexpr std::size_t kMaxToolCallIdChars = 65'536;
inline constexpr std::size_t kMaxToolNameChars = 256;
inline constexpr std::size_t kMaxToolArgumentChars = 4'000'000;

struct ToolAccumulator {
    std::string call_id;
    std::string name;
    std::string arguments;
    std::string tail;  // text after the top-level argument value closed
    std::optional<std::string> namespace_;
    std::optional<std::string> item_id;
    std::optional<boost::json::object> caller;
    std::uint32_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    bool closed = false;
    // Completed, or dropped (cut mid-fragment, phantom, silently truncated): completion
    // passes skip a finished call, so it never yields a second completion.
    bool finished = false;
    bool custom = false;
    bool server_tool = false;
    bool started = false;
    bool call_id_synthesized = false;
    std::optional<ProviderOutputItemStatus> status;

    // Appends a fragment; returns the part that belongs to the arguments (to emit as the
    // call's argument delta), nothing when all of it went to the tail.
    std::optional<std::string> push_arguments(std::string_view fragment);

    // Validates the call without changing it. Writes "tool_arguments_tail_dropped" when a
    // duplicate or empty-literal tail is discarded.
    std::expected<CompletedToolCall, std::string> complete() const;

    // Marks the call dropped: it is finished without a completion event.
    void mark_dropped() noexcept { finished = true; }

    // The one completion a call gets: nothing when it is already finished, else marks it
    // finished and returns what complete() gives (a refused call stays finished too).
    std::optional<std::expected<CompletedToolCall, std::string>> complete_once();
};

namespace tool_arguments {

// The text must be exactly one JSON value, and an object.
std::expected<void, std::string> require_json_object_text(std::string_view text);

// Characters as Unicode scalar values of UTF-8 text.
std::size_t char_count(std::string_view text) noexcept;

}  // namespace tool_arguments

}  // namespace qvn::events
