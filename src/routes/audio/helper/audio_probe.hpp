// How long an uploaded recording plays, read from its container in memory with FFmpeg's
// demuxers (never decoded): one audio track of an accepted codec and container, its packets
// summed exactly and converted once. It runs in the measuring helper's process (helper_main),
// never in the gateway's.
#pragma once
#include "base/ascii.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::audio_probe {

// The demuxers that may read an upload (FFmpeg's names): WAV, Matroska/WebM, MPEG audio, Ogg,
// FLAC and MP4/M4A.
inline constexpr std::string_view kContainers = "wav,matroska,mp3,ogg,flac,mov";

// The part of the file name after its last "." (the whole name without one), ASCII-lower-cased.
// Inline: the gateway computes it for the helper that measures, without linking the probe.
inline std::string extension_hint(std::string_view filename) {
    const std::size_t dot = filename.rfind('.');
    return ascii::lower(dot == std::string_view::npos ? filename : filename.substr(dot + 1));
}

// The samples at 48 kHz of one Opus packet, from its table of contents (RFC 6716, 3.1); none
// for an empty packet, a code-3 packet without its count byte, no frame, or over 120 ms.
std::optional<std::uint64_t> opus_packet_samples(std::string_view packet);

// The playing time in whole milliseconds, rounded down; none when the bytes hold no single
// audio track of Opus (any container), AAC (with a sample rate), or PCM, MP3 or FLAC in their
// own containers (WAV, MPEG audio, FLAC), when reading any packet fails, or when the time is
// under 1 ms or beyond 64 bits of milliseconds. AAC packets without a duration count a frame
// each; a WAV that states no length may end on a short packet; ID3 tags among MPEG audio frames
// count nothing. The hint only breaks ties between containers.
std::optional<std::uint64_t> measure(std::string_view bytes, std::string_view extension_hint);

// The demuxer FFmpeg's probe takes the bytes for (its name, which may be none of kContainers),
// none when it takes them for nothing. Each round of the probe sees at most the first 16 KiB
// beyond a leading ID3v2 tag, so that a round costs little whatever the bytes.
std::optional<std::string> detect_format(std::string_view bytes, std::string_view extension_hint);

// What a measurement under a deadline gave: the duration as `measure` gives it, unless the
// deadline passed first (FFmpeg's reads are refused from then on and nothing is measured).
struct Measurement {
    std::optional<std::uint64_t> duration_milli;
    bool out_of_time = false;
};
// `measure`, stopped at the deadline: some inputs cost far more to probe and read than their
// size suggests (repeated page signatures are resynchronised byte by byte, a checksum each), so
// the deadline is read between the probe's rounds and at every read of at most 4 KiB.
Measurement measure_until(std::string_view bytes, std::string_view extension_hint,
                          std::chrono::steady_clock::time_point deadline);

}  // namespace qvn::audio_probe
