// Binary event-stream framing: any split of the same bytes gives the same frames and the same
// first error, and no length read from the input is trusted. Half of the inputs get correct
// checksums patched in, so the header walk is reached past the CRC checks.
#include "base/utf8.hpp"
#include "framing/frame_decoder.hpp"
#include "framing/eventstream.hpp"

#include <zlib.h>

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

Outcome run(std::string_view body, std::size_t chunk) {
    qvn::eventstream::Decoder decoder;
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

std::uint32_t be32(const std::string& s, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) | static_cast<unsigned char>(s[at + 3]);
}

void put_be32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

void patch_checksums(std::string& body) {
    std::size_t pos = 0;
    while (body.size() - pos >= 16) {
        const std::uint32_t total = be32(body, pos);
        if (total < 16 || total > body.size() - pos) return;
        const auto* bytes = reinterpret_cast<const Bytef*>(body.data() + pos);
        put_be32(body, pos + 8, static_cast<std::uint32_t>(crc32(0, bytes, 8)));
        put_be32(body, pos + total - 4, static_cast<std::uint32_t>(crc32(0, bytes, total - 4)));
        pos += total;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1U) patch_checksums(body);
    const std::size_t chunk = 1 + (data[0] >> 1);

    const Outcome finest = run(body, 1);
    if (!consistent(finest, run(body, body.size() + 1))) __builtin_trap();
    if (!consistent(finest, run(body, chunk))) __builtin_trap();
    for (const auto& frame : finest.frames) {
        if (!qvn::utf8::valid(frame.data)) __builtin_trap();
        if (frame.event && !qvn::utf8::valid(*frame.event)) __builtin_trap();
    }
    (void)qvn::eventstream::decode_message(body);

    qvn::dialects::FrameDecoder framed(qvn::dialects::FrameDecoder::Framing::event_stream);
    auto frames = framed.feed(body);
    if (frames) (void)framed.finish();
    return 0;
}
