// What a provider-stream framing decoder (server-sent events, the binary event-stream) makes of
// a body given in chunks, as one comparable value.
#pragma once
#include "framing/sse.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qvn::test {

inline sse::SseEvent frame(std::string data, std::optional<std::string> event = std::nullopt) {
    return sse::SseEvent{std::move(data), std::move(event)};
}

// Every frame in order, or the first error (frames completed in the failing call are not
// delivered, so only earlier calls' frames are kept).
struct DecodedFrames {
    std::vector<sse::SseEvent> frames;
    std::optional<std::string> error;
    bool operator==(const DecodedFrames&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const DecodedFrames& outcome) {
    os << "{frames:";
    for (const auto& f : outcome.frames) os << " [" << (f.event ? *f.event : "<none>") << "|" << f.data << "]";
    return os << " error:" << outcome.error.value_or("<none>") << "}";
}

// Feeds the chunks in order, then finishes the body.
template <class Decoder>
DecodedFrames decode_chunks(Decoder& decoder, const std::vector<std::string>& chunks) {
    DecodedFrames outcome;
    for (const auto& chunk : chunks) {
        auto frames = decoder.feed(chunk);
        if (!frames) {
            outcome.error = frames.error();
            return outcome;
        }
        for (auto& f : *frames) outcome.frames.push_back(std::move(f));
    }
    auto last = decoder.finish();
    if (!last) {
        outcome.error = last.error();
    } else if (*last) {
        outcome.frames.push_back(std::move(**last));
    }
    return outcome;
}

}  // namespace qvn::test
