// Server-sent-events framing of provider streams: bytes in any split become one frame per
// event, each event bounded by a byte budget.
#pragma once
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::sse {

// Per-event budgets: every rung, and a rung that produces images.
inline constexpr std::size_t kDefaultEventBudget = 4'000'000;
inline constexpr std::size_t kImageEventBudget = 67'108'864;

inline constexpr std::string_view kInvalidUtf8 = "provider stream contains invalid UTF-8";
inline constexpr std::string_view kEventTooLarge = "provider stream event exceeds the size limit";
inline constexpr std::string_view kIncompleteField = "provider stream ended with an incomplete SSE field";

// One provider frame.
struct SseEvent {
    std::string data;
    std::optional<std::string> event;

    friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

// One line without its line feed: one trailing carriage return removed, UTF-8 required.
std::expected<std::string_view, std::string> decode_line(std::string_view bytes);

class SseDecoder {
public:
    explicit SseDecoder(std::size_t max_event_bytes = kDefaultEventBudget);

    // Set before the first byte is fed (a rung with image output raises it).
    void set_max_event_bytes(std::size_t max_event_bytes) { max_event_bytes_ = max_event_bytes; }
    std::size_t max_event_bytes() const { return max_event_bytes_; }

    // Appends one chunk; the frames it completes, in order. On failure only the error is
    // returned and the decoder must not be fed again.
    std::expected<std::vector<SseEvent>, std::string> feed(std::string_view bytes);
    // End of body: the frame of an event that was not closed by a blank line, if any.
    std::expected<std::optional<SseEvent>, std::string> finish();

private:
    // Interprets one complete line (line feed removed); completes a frame on a blank line.
    std::expected<void, std::string> take_line(std::string_view line, std::size_t counted,
                                               std::vector<SseEvent>& frames);
    void append_data(std::string_view value);
    SseEvent complete_frame();

    // The start of an unterminated line. It never holds a line feed, so a line is searched
    // once: each chunk is scanned only from its own first byte.
    std::string buffer_;
    // The event's data lines, kept joined with "\n" (one allocation per event, not per line).
    std::string data_;
    bool has_data_ = false;
    std::optional<std::string> event_name_;
    std::size_t max_event_bytes_;
    std::size_t event_bytes_ = 0;
};

}  // namespace qvn::sse
