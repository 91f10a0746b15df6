// What an MP4 / QuickTime file's sample tables claim, held against the file's own size before
// FFmpeg's MP4 demuxer sees it. That demuxer sizes its sample index from counts a few bytes
// can state (a fragment's run, a constant sample size, a chunk's sample count) and fills it
// without reading, so a file of a few hundred bytes could ask for gigabytes and seconds.
#pragma once
#include <cstdint>
#include <string_view>

namespace qvn::mp4_claims {

// The most samples a file may claim in any one kind of table, whatever its size: four hours
// at 96 kHz is 1.35 million AAC frames, with room for a video track beside it.
inline constexpr std::uint64_t kMaxSamples = 1u << 22;
// The fewest bytes of the file each claimed sample stands for: no audio or video frame of a
// real recording is smaller on average.
inline constexpr std::uint64_t kBytesPerSample = 4;
// Per-sample encryption information costs the demuxer about a hundred bytes a sample.
inline constexpr std::uint64_t kBytesPerEncryptedSample = 64;

// Whether the boxes the demuxer parses claim no more than the file can hold: every table holds
// the entries it counts, and the samples counted by each kind of table (sizes, times,
// composition offsets, chunks, fragment runs, sample groups, encryption information), summed
// over the file, stay within the file's size divided by kBytesPerSample and within kMaxSamples.
// A compressed movie header (`cmov`), which the demuxer would inflate unseen, never fits.
bool fit(std::string_view bytes);

}  // namespace qvn::mp4_claims
