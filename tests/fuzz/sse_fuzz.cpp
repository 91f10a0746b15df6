// Server-sent-events framing: any split of the same bytes gives the same frames and the same
// first error, frames stay within the budget and are UTF-8, and nothing crashes.
#include "base/utf8.hpp"
#include "framing/frame_decoder.hpp"
#include "framing/sse.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    std::vector<qvn::sse::SseEvent> frames;
    std::optional<std::string> error;
};

// Byte by byte, every frame completed before an error is delivered; a failing call drops the
// frames it completed itself, so a coarser split delivers a prefix of those, with the same
// error. Without an error every split gives every frame.
bool consistent(const Outcome& finest, const Outcome& coarser) {
    if (finest.error != coarser.error) return false;
    if (!finest.error) return finest.frames == coarser.frames;
    return coarser.frames.size() <= finest.frames.size() &&
           std::equal(coarser.frames.begin(), coarser.frames.end(), finest.frames.begin());
}

Outcome run(std::size_t budget, std::string_view body, std::size_t chunk) {
    qvn::sse::SseDecoder decoder(budget);
    Outcome outcome;
    for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
        auto frames = decoder.feed(body.substr(pos, chunk));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // Small budgets reach the size limit often; the split size varies with the input.
    const std::size_t budget = 8 + ((std::size_t{data[0]} << 4) | (data[1] & 0x0FU));
    const std::size_t chunk = 1 + (data[1] >> 4);
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

    const Outcome finest = run(budget, body, 1);
    if (!consistent(finest, run(budget, body, body.size() + 1))) __builtin_trap();
    if (!consistent(finest, run(budget, body, chunk))) __builtin_trap();
    for (const auto& frame : finest.frames) {
        if (frame.data.size() > budget) __builtin_trap();
        if (!qvn::utf8::valid(frame.data)) __builtin_trap();
        if (frame.event && !qvn::utf8::valid(*frame.event)) __builtin_trap();
    }

    qvn::dialects::FrameDecoder framed(qvn::dialects::FrameDecoder::Framing::server_sent_events);
    auto frames = framed.feed(body);
    if (frames) (void)framed.finish();
    return 0;
}
