// The stop-sequence guard: watches one attempt's answer text, holds back what could still
// become a stop sequence, cuts the answer at the earliest one and remembers which matched.
#pragma once
#include "events/events.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::stop_sequences {

// Which text stream held text belongs to: plain answer text, or one Responses message item.
struct TextStream {
    bool item = false;
    std::uint32_t output_index = 0;
    std::string item_id;

    static TextStream plain() { return {}; }
    static TextStream of_item(std::uint32_t output_index, std::string item_id) {
        return {true, output_index, std::move(item_id)};
    }
    friend bool operator==(const TextStream&, const TextStream&) = default;
};

struct Match {
    std::size_t start = 0;  // byte offset in the held text
    std::string sequence;
    friend bool operator==(const Match&, const Match&) = default;
};

class StopSequenceGuard {
public:
    // The sequences in deployment order; the caller leaves out empty ones and builds no
    // guard when none remain (empty ones are ignored here too).
    explicit StopSequenceGuard(std::vector<std::string> sequences);

    // Adds answer text of a stream; appends the text events to emit now (zero to two).
    void push_text(const TextStream& stream, std::string_view text, std::vector<events::Event>& out);
    std::vector<events::Event> push_text(const TextStream& stream, std::string_view text);

    // The earliest complete sequence in the held text; on an equal start the longer wins,
    // between equally long ones the first listed.
    std::optional<Match> earliest_match() const;

    // Ends the answer at `start`: releases the text before it, discards the rest.
    void commit_match(std::size_t start, std::string sequence, std::vector<events::Event>& out);
    std::vector<events::Event> commit_match(std::size_t start, std::string sequence);
    void commit_match(Match match, std::vector<events::Event>& out) {
        commit_match(match.start, std::move(match.sequence), out);
    }

    // Releases all held text.
    void flush(std::vector<events::Event>& out);
    std::vector<events::Event> flush();

    // The whole relay rule for one event: text goes through push_text, a boundary event
    // settles the held text first, and after a match text is dropped and a Completed,
    // Incomplete or PausedTurn terminal becomes CompletedAtStopSequence. Appends to `out`.
    void apply(events::Event event, std::vector<events::Event>& out);

    const std::vector<std::string>& sequences() const noexcept { return sequences_; }
    const std::string& held() const noexcept { return held_; }
    const std::optional<std::string>& matched() const noexcept { return matched_; }
    const std::optional<TextStream>& stream() const noexcept { return stream_; }

    // True for the events at which no longer sequence is waited for.
    static bool is_boundary(const events::Event& event) noexcept;

private:
    void push(bool item, std::uint32_t output_index, std::string_view item_id, std::string_view text,
              std::vector<events::Event>& out);
    void release(std::string_view text, std::vector<events::Event>& out) const;
    std::size_t partial_suffix() const;

    std::vector<std::string> sequences_;
    std::string held_;
    std::optional<std::string> matched_;
    std::optional<TextStream> stream_;
};

}  // namespace qvn::stop_sequences
