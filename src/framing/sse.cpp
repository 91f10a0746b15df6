/*
 * Splits provider text into lines, whatever the chunk boundaries, and gathers their fields into
 * frames. The feed method keeps an unfinished line in buffer_ and passes finished ones to
 * take_line, which updates data_ and event_name_ and emits a frame at a blank line. The lines of
 * the open event are counted in event_bytes_, but the bytes in buffer_ are not yet, so the budget
 * checks add the two. At the end of the body, finish settles the last line and hands out the open
 * event.
 */
#include "framing/sse.hpp"

#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>
#include <utility>

namespace qvn::sse {

namespace {

// A buffer that once held a huge line is not kept at that size for the rest of the stream.
constexpr std::size_t kRetainedBufferCapacity = 64 * 1024;

}  // namespace


// The result is a view into the argument and lasts no longer than those bytes do. Validation runs
// on a joined line, so a character split between two chunks is not mistaken for invalid UTF-8.
std::expected<std::string_view, std::string> decode_line(std::string_view bytes) {
    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (!utf8::valid(bytes)) return std::unexpected(std::string(kInvalidUtf8));
    return bytes;
}

SseDecoder::SseDecoder(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

void SseDecoder::append_data(std::string_view value) {
    // The flag, not data_.empty(), decides on the separator, because an empty data line counts as
    // well: "data:" followed by "data: x" gives "\nx".
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
}

SseEvent SseDecoder::complete_frame() {
    SseEvent frame{std::move(data_), std::move(event_name_)};
    // A moved-from string has an unspecified value and a moved-from optional stays engaged, so
    // both are reset for the next event.
    data_.clear();
    has_data_ = false;
    event_name_.reset();
    return frame;
}

std::expected<void, std::string> SseDecoder::take_line(std::string_view raw, std::size_t counted,
                                                       std::vector<SseEvent>& frames) {
    // The count includes the line feed and any carriage return, and comment lines count too.
    event_bytes_ += counted;
    if (event_bytes_ > max_event_bytes_) return std::unexpected(std::string(kEventTooLarge));
    auto line = decode_line(raw);
    if (!line) return std::unexpected(std::move(line.error()));
    if (line->empty()) {
        // A blank line without data emits nothing, yet it still drops the event name and restarts
        // the budget.
        if (has_data_) frames.push_back(complete_frame());
        event_name_.reset();
        event_bytes_ = 0;
        return {};
    }
    if (line->front() == ':') return {};
    std::string_view name = *line;
    std::string_view value;
    // The first colon splits the line and one leading space is dropped, so "data: a:b" yields
    // "a:b". A line without a colon is a field name with an empty value.
    if (const auto colon = line->find(':'); colon != std::string_view::npos) {
        name = line->substr(0, colon);
        value = line->substr(colon + 1);
        if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    // Other field names are ignored; a repeated event field replaces the earlier name.
    if (name == "data") {
        append_data(value);
    } else if (name == "event") {
        event_name_.emplace(value);
    }
    return {};
}

std::expected<std::vector<SseEvent>, std::string> SseDecoder::feed(std::string_view bytes) {
    std::vector<SseEvent> frames;
    std::string_view rest = bytes;
    if (!buffer_.empty()) {
        const void* found = rest.empty() ? nullptr : std::memchr(rest.data(), '\n', rest.size());
        if (found == nullptr) {
            // Tested before appending, so an endless line cannot grow the buffer past the budget.
            if (event_bytes_ + buffer_.size() + rest.size() > max_event_bytes_) {
                return std::unexpected(std::string(kEventTooLarge));
            }
            buffer_.append(rest);
            return frames;
        }
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
        // With 10 bytes buffered and the line feed at offset 5, the line counts 10 + 5 + 1 = 16.
        const std::size_t counted = buffer_.size() + end + 1;
        if (event_bytes_ + counted > max_event_bytes_) return std::unexpected(std::string(kEventTooLarge));
        buffer_.append(rest.substr(0, end));
        if (auto taken = take_line(buffer_, counted, frames); !taken) return std::unexpected(std::move(taken.error()));
        // Must follow take_line, which reads the line through a view of this buffer.
        buffer_.clear();
        if (buffer_.capacity() > kRetainedBufferCapacity) std::string().swap(buffer_);
        rest.remove_prefix(end + 1);
    }
    while (!rest.empty()) {
        const void* found = std::memchr(rest.data(), '\n', rest.size());
        if (found == nullptr) break;
        const auto end = static_cast<std::size_t>(static_cast<const char*>(found) - rest.data());
        if (auto taken = take_line(rest.substr(0, end), end + 1, frames); !taken) {
            return std::unexpected(std::move(taken.error()));
        }
        rest.remove_prefix(end + 1);
    }
    if (!rest.empty()) {
        // The unfinished tail is tested against the budget now but added to event_bytes_ later,
        // together with the rest of its line.
        if (event_bytes_ + rest.size() > max_event_bytes_) return std::unexpected(std::string(kEventTooLarge));
        buffer_.assign(rest);
    }
    return frames;
}

std::expected<std::optional<SseEvent>, std::string> SseDecoder::finish() {
    if (!buffer_.empty()) {
        event_bytes_ += buffer_.size();
        if (event_bytes_ > max_event_bytes_) return std::unexpected(std::string(kEventTooLarge));
        auto line = decode_line(buffer_);
        if (!line) return std::unexpected(std::move(line.error()));
        // An unterminated last line completes only a data field; any other field may have
        // been cut short, so its event cannot be trusted.
        const bool blank_or_comment = line->empty() || line->front() == ':';
        if (!blank_or_comment) {
            // The colon is required here: a final "data" without one is refused, although
            // take_line would accept it when ended by a line feed.
            if (line->size() < 5 || !line->starts_with("data:")) {
                return std::unexpected(std::string(kIncompleteField));
            }
            std::string_view value = line->substr(5);
            if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            append_data(value);
        }
        buffer_.clear();
    }
    // An event name without any data gives no frame.
    if (!has_data_) return std::optional<SseEvent>{};
    return std::optional<SseEvent>{complete_frame()};
}

}  // namespace qvn::sse
