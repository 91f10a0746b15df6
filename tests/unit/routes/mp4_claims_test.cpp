// The MP4 claims check: files FFmpeg's muxers write fit, and tables claiming more than their box
// or their file holds do not, wherever the demuxer would find them.
#include "routes/audio/helper/mp4_claims.hpp"

#include "support/audio_fixtures.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvn::mp4_claims {
namespace mp4_claims_test {

namespace fixtures = test::audio;

// The most significant byte goes first, as MP4 stores its integers: 0x1000 becomes 00 00 10 00.
std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// The size counts the 8 bytes of the size and kind fields, so an empty payload gives 8. The kind
// must be four characters long; nothing here checks it.
std::string box(std::string_view kind, std::string_view payload) {
    return be32(static_cast<std::uint32_t>(8 + payload.size())) + std::string(kind) + std::string(payload);
}
// A full box: version and flags, then the fields.
std::string full(std::string_view kind, std::uint32_t version_flags, std::string_view fields) {
    // One word holds the version in its top byte and the flags in the lower three, so 0x020000 is
    // version 0 with a flag set.
    return box(kind, be32(version_flags) + std::string(fields));
}
std::string words(std::initializer_list<std::uint32_t> values) {
    std::string out;
    for (auto v : values) out += be32(v);
    return out;
}
// A movie with one track whose sample table holds `tables`, then `padding` bytes of media.
std::string movie(const std::string& tables, std::size_t padding = 64) {
    // Boxes are built from the inside out, so a parent's size already covers its children.
    const std::string trak = box("trak", full("tkhd", 3, std::string(80, '\0')) +
                                             box("mdia", box("minf", box("stbl", tables))));
    // The file stays at a few hundred bytes, so ten one-byte samples fit in it and a million
    // cannot.
    return box("ftyp", "M4A \0\0\0\0") + box("moov", full("mvhd", 0, std::string(96, '\0')) + trak) +
           box("mdat", std::string(padding, '\0'));
}

TEST(Mp4Claims, FilesFfmpegWritesFit) {
    const std::vector<fixtures::Recipe> recipes = {
        {"ipod", {{"aac", 44100, 2, 2.0}}},
        {"ipod", {{"aac", 44100, 1, 1.0}}, false, true},
        {"mp4", {{"aac", 48000, 1, 1.0}}, true},
        {"mp4", {{"aac", 8000, 1, 0.05}}},
    };
    for (const auto& recipe : recipes) {
        const auto made = fixtures::make(recipe);
        EXPECT_TRUE(fit(made.bytes)) << recipe.muxer << " " << recipe.tracks[0].seconds << " s";
    }
}

TEST(Mp4Claims, ClaimsBeyondTheFileOrTheBoxDoNotFit) {
    struct Case {
        const char* name;
        // Fragment rows append boxes after a movie with an empty sample table, so the run's count
        // is the one claim left. Flags 0x000300 list a duration and a size per sample: four
        // samples need 32 bytes and the box has 8. The cut run claims 0x1000 = 4096 bytes, of
        // which 16 exist.
        std::string bytes;
        bool fits;
    };
    const std::string one_chunk = full("stco", 0, words({1, 40}));
    // After the version word, stsz holds a sample size and a count; size 0 means one word per
    // sample follows, so {0, 100, 1, 2} needs 400 bytes and has 8. stts holds a run count, then
    // pairs of samples and duration: three runs need 24 bytes and {3, 1, 1024} has 8. An stsc
    // entry is first chunk, samples per chunk and description, so ten chunks of two claim 20
    // samples. A box size of 1 puts the real size in the next 8 bytes, here 28.
    const std::vector<Case> cases = {
        {"sizes: ten constant-size samples", movie(full("stsz", 0, words({1, 10})) + one_chunk), true},
        {"sizes: a million constant-size samples", movie(full("stsz", 0, words({1, 1'000'000})) + one_chunk), false},
        {"sizes: a listed table longer than its box", movie(full("stsz", 0, words({0, 100, 1, 2}))), false},
        {"times: runs summing past the file", movie(full("stts", 0, words({2, 100, 1024, 0x7FFFFFFF, 1024}))), false},
        {"times: a table longer than its box", movie(full("stts", 0, words({3, 1, 1024}))), false},
        {"composition: one run of millions", movie(full("ctts", 0, words({1, 5'000'000, 0}))), false},
        {"chunks: one chunk holding billions", movie(full("stsc", 0, words({1, 1, 0x7FFFFFFF, 1})) + one_chunk), false},
        {"chunks: ten chunks of two", movie(full("stsc", 0, words({1, 1, 2, 1})) + full("stco", 0, words({10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}))), true},
        // The demuxer mends an entry before the first chunk with the next entry's count.
        {"chunks: an invalid run takes the next one's count",
         movie(full("stsc", 0, words({2, 0, 1, 1, 2, 1'000'000'000, 1})) + one_chunk), false},
        {"groups: sample groups of millions", movie(full("sbgp", 0, std::string("sync") + words({1, 9'000'000, 1}))), false},
        {"encryption: millions of samples without bytes", movie(full("senc", 0, words({3'000'000}))), false},
        {"fragment run: millions with default sizes",
         movie("") + box("moof", box("traf", full("tfhd", 0x020000, words({1})) + full("trun", 0, words({5'000'000})))),
         false},
        {"fragment run: fields listed for more samples than the box holds",
         movie("") + box("moof", box("traf", full("trun", 0x000300, words({4, 1, 1})))), false},
        {"fragment run: cut at the end of the file, its count read through it",
         movie("") + be32(0x1000) + "trun" + words({0, 5'000'000}), false},
        {"fragment run: inside a sample description's own boxes",
         movie(full("stsd", 0, words({1}) + box("mp4a", std::string(28, '\0') + full("trun", 0, words({5'000'000}))))),
         false},
        {"fragment run: behind a metadata handler", movie("") + box("meta", words({0}) + full("hdlr", 0, std::string(20, '\0')) +
                                                                                  full("trun", 0, words({5'000'000}))),
         false},
        {"a 64-bit box size", movie(be32(1) + "stsz" + words({0, 28}) + words({0, 1, 1'000'000})), false},
        {"a compressed movie header", box("ftyp", "M4A \0\0\0\0") + box("moov", box("cmov", std::string(16, '\0'))), false},
        {"an empty file", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(fit(c.bytes), c.fits) << c.name;
}

TEST(Mp4Claims, NestingTheDemuxerRefusesIsNotWalked) {
    // Eleven containers deep the demuxer stops; a table below is never read, so it claims nothing.
    std::string inner = full("trun", 0, words({5'000'000}));
    std::string nested = inner;
    // Each pass adds one container outside the last, so the run ends up below twelve, past the
    // depth where the walk stops.
    for (int i = 0; i < 12; ++i) nested = box("udta", nested);
    EXPECT_TRUE(fit(movie("") + nested));
    // The same run one container deep is refused, which shows that depth alone made the line above
    // fit.
    EXPECT_FALSE(fit(movie("") + box("udta", inner)));
}

}  // namespace mp4_claims_test
}  // namespace qvn::mp4_claims
