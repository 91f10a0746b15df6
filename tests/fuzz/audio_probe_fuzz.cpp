// The audio duration probe over any bytes: FFmpeg's demuxers restricted to the accepted
// containers, reading from memory, never crash, never read outside the buffer and never
// report a zero duration. The first byte picks the extension hint. The seeds are a selector byte
// and a 50 to 200 ms file of each container made by tests/support/audio_fixtures.hpp, short
// recordings as the ffmpeg command writes them (fragmented MP4 and Matroska AAC, a WAV written to
// a pipe, two tagged MP3 files joined), and MP4s whose sample tables claim millions of samples
// (tests/support/mp4_boxes.py); run.sh holds this target to FFmpeg's allocation bound and to a
// few MiB of memory beyond the fuzzer's own.
#include "check.hpp"
#include "routes/audio/helper/audio_probe.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static constexpr std::string_view kHints[] = {"wav", "mp3", "ogg", "webm", "m4a", "mp4", "flac", "opus", ""};
    const std::string_view hint = kHints[data[0] % (sizeof kHints / sizeof kHints[0])];
    // A copy of exactly the input's size, so that a read past it is caught.
    const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    const auto milli = qvn::audio_probe::measure(bytes, hint);
    qvn::fuzz::check(!milli || *milli > 0);
    return 0;
}
