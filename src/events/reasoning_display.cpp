/*
 * Turns reasoning events, one at a time, into text to append, and remembers the kind and indexes
 * of the last piece shown to decide whether a blank line comes first. Events must reach one joiner
 * in stream order, because each decision compares with the piece before. The separator leads the
 * new piece, so text already handed out never has to change.
 */
#include "events/reasoning_display.hpp"

namespace qvn::reasoning_display {

std::optional<std::string> DisplayJoiner::delta(const events::Event& event, bool skip_route_content) {
    using E = events::Event;
    const std::string* text = nullptr;
    SegmentKind kind = SegmentKind::none;
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    if (const auto* e = event.get_if<E::ReasoningSummaryDelta>()) {
        text = &e->text;
        kind = SegmentKind::summary_part;
        first = e->output_index;
        second = e->summary_index;
    } else if (const auto* e = event.get_if<E::ThinkingDelta>()) {
        text = &e->text;
        kind = SegmentKind::thinking_block;
        first = e->index;
    } else if (const auto* e = event.get_if<E::ReasoningTextDelta>()) {
        text = &e->text;
        kind = SegmentKind::reasoning_text;
    } else if (const auto* e = event.get_if<E::ReasoningContentDelta>()) {
        if (skip_route_content) return std::nullopt;
        text = &e->text;
        kind = SegmentKind::route_content;
    } else {
        return std::nullopt;
    }
    // Leaving before the state is updated keeps an empty delta from counting as the last piece or
    // causing a separator.
    if (text->empty()) return std::nullopt;

    bool separate;
    if (kind_ == SegmentKind::none) {
        separate = false;
    } else if (kind_ != kind) {
        separate = true;
    } else if (kind == SegmentKind::summary_part) {
        // Summary part (0, 1) after (0, 0) starts with a blank line; further text for (0, 1) does
        // not.
        separate = first != first_index_ || second != second_index_;
    } else if (kind == SegmentKind::thinking_block) {
        separate = first != first_index_;
    } else {
        separate = false;
    }
    kind_ = kind;
    first_index_ = first;
    second_index_ = second;

    if (!separate) return *text;
    std::string out;
    out.reserve(text->size() + 2);
    out += "\n\n";
    out += *text;
    return out;
}

}  // namespace qvn::reasoning_display
