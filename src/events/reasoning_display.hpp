// Joins the reasoning events of one response into one readable text for clients that show
// reasoning as plain text: pieces of different reasoning parts are separated by a blank line.
#pragma once
#include "events/events.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace qvn::reasoning_display {

class DisplayJoiner {
public:
    enum class SegmentKind : std::uint8_t { none, reasoning_text, summary_part, thinking_block, route_content };

    // The text to append for this event, or nothing (not a reasoning text, empty, or route
    // reasoning content while skip_route_content is set).
    std::optional<std::string> delta(const events::Event& event, bool skip_route_content);

    SegmentKind segment_kind() const noexcept { return kind_; }

private:
    SegmentKind kind_ = SegmentKind::none;
    std::uint32_t first_index_ = 0;   // summary: output index; thinking: block index
    std::uint32_t second_index_ = 0;  // summary: summary index
};

}  // namespace qvn::reasoning_display
