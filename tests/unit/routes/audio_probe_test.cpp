// The duration probe on files made here: each accepted container and codec measured to the
// millisecond from what was muxed, the containers and codecs it refuses, damaged and made-up
// files, and the Opus table of contents it counts.
#include "routes/audio/helper/audio_probe.hpp"

#include "support/audio_fixtures.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace qvn::audio_probe {
namespace audio_probe_test {

namespace fixtures = test::audio;
using fixtures::AudioTrack;
using fixtures::Recipe;

std::string joined(std::initializer_list<std::string> pieces) {
    std::string out;
    for (const auto& piece : pieces) out.append(piece);
    return out;
}

std::string show(std::optional<std::uint64_t> ms) { return ms ? std::to_string(*ms) + " ms" : "not measured"; }

// The whole milliseconds of the samples muxed into the first track.
std::uint64_t muxed_ms(const fixtures::Made& made, std::uint64_t rate) { return made.samples.at(0) * 1000 / rate; }

TEST(AudioProbe, MeasuresEachAcceptedContainerToTheMillisecond) {
    struct Case {
        std::string name;
        Recipe recipe;
        std::string hint;
        std::uint64_t rate;  // the unit the muxed samples count in
        std::uint64_t expected_ms;  // 0: the muxed samples' (Opus: 960 per 20 ms packet)
    };
    const std::vector<Case> cases = {
        {"WAV, 16-bit PCM, half a second at 44.1 kHz", {"wav", {{"pcm_s16le", 44100, 1, 0.5}}}, "wav", 44100, 500},
        {"WAV, stereo 24-bit PCM", {"wav", {{"pcm_s24le", 48000, 2, 1.25}}}, "wav", 48000, 1250},
        {"WAV, 8-bit PCM", {"wav", {{"pcm_u8", 8000, 1, 0.3}}}, "wav", 8000, 300},
        {"WAV, 32-bit float", {"wav", {{"pcm_f32le", 16000, 1, 0.75}}}, "wav", 16000, 750},
        {"WAV, mu-law", {"wav", {{"pcm_mulaw", 8000, 1, 0.6}}}, "wav", 8000, 600},
        {"FLAC", {"flac", {{"flac", 44100, 2, 1.0}}}, "flac", 44100, 1000},
        {"FLAC with an odd length", {"flac", {{"flac", 44100, 1, 1.2345}}}, "flac", 44100, 1234},
        {"Ogg Opus", {"ogg", {{"libopus", 48000, 1, 1.0}}}, "ogg", 48000, 0},
        {"WebM Opus", {"webm", {{"libopus", 48000, 2, 1.5}}}, "webm", 48000, 0},
        {"M4A AAC-LC at 44.1 kHz", {"ipod", {{"aac", 44100, 2, 2.0}}}, "m4a", 44100, 0},
        {"M4A AAC-LC, index first", {"ipod", {{"aac", 44100, 1, 1.0}}, false, true}, "m4a", 44100, 0},
        {"MP4 AAC at 24 kHz", {"mp4", {{"aac", 24000, 1, 1.0}}}, "mp4", 24000, 0},
        {"MP3 with an ID3v2 tag", {"mp3", {{"libmp3lame", 44100, 1, 1.0}}, false, false, "a title"}, "mp3", 44100, 0},
        {"MP3 at 22.05 kHz", {"mp3", {{"libmp3lame", 22050, 2, 0.8}}}, "mp3", 22050, 0},
        {"Matroska Opus with a video track", {"matroska", {{"libopus", 48000, 1, 1.0}}, true}, "mkv", 48000, 0},
        {"MP4 AAC with a video track", {"mp4", {{"aac", 48000, 1, 1.0}}, true}, "mp4", 48000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = fixtures::make(c.recipe);
        // Opus counts what each packet's table of contents says (the encoder's packets are 20 ms),
        // MP3 whole frames (1,152 samples, 576 below 32 kHz), the others what the container says of
        // each packet.
        const std::string& encoder = c.recipe.tracks[0].encoder;
        const std::uint64_t mp3_frame = c.rate >= 32000 ? 1152 : 576;
        const std::uint64_t expected = c.expected_ms != 0          ? c.expected_ms
                                       : encoder == "libopus"     ? made.packets.at(0) * 20
                                       : encoder == "libmp3lame"  ? made.packets.at(0) * mp3_frame * 1000 / c.rate
                                                                  : muxed_ms(made, c.rate);
        EXPECT_EQ(show(measure(made.bytes, c.hint)), show(expected));
        // The hint only breaks ties: the content decides.
        EXPECT_EQ(show(measure(made.bytes, "")), show(expected));
        EXPECT_EQ(show(measure(made.bytes, "wav")), show(expected));
    }
}

TEST(AudioProbe, AacCountsTheContainersPacketDurations) {
    // AAC-LC frames hold 1,024 samples: two seconds measure two seconds (plus the encoder's
    // priming and padding frames), not four.
    const auto made = fixtures::make({"ipod", {{"aac", 44100, 1, 2.0}}});
    // The encoder's priming frame, then 88,200 samples; the last frame is cut to what it holds.
    EXPECT_EQ(made.samples.at(0), 1024u + 88200u);
    EXPECT_EQ(show(measure(made.bytes, "m4a")), "2023 ms");
    // At 24 kHz too: one second and the priming frame.
    const auto low = fixtures::make({"ipod", {{"aac", 24000, 1, 1.0}}});
    EXPECT_EQ(show(measure(low.bytes, "m4a")), "1042 ms");
}

TEST(AudioProbe, SumsBeforeRoundingWhateverThePacketCut) {
    // Half a second at 44.1 kHz is 500 ms whatever packets the demuxer makes of it; flooring
    // each packet to whole milliseconds would lose up to one per packet.
    for (std::uint32_t rate : {44100u, 22050u, 32000u, 48000u}) {
        const auto wav = fixtures::wav_by_hand(rate, 1, rate / 2);
        EXPECT_EQ(show(measure(wav, "wav")), "500 ms") << rate;
    }
    // Ten seconds of FLAC at 44.1 kHz in 4,096-sample blocks.
    const auto flac = fixtures::make({"flac", {{"flac", 44100, 1, 10.0}}});
    EXPECT_EQ(show(measure(flac.bytes, "flac")), "10000 ms");
    // An odd number of samples: rounded down once.
    EXPECT_EQ(show(measure(fixtures::wav_by_hand(44100, 1, 44099), "wav")), "999 ms");
    EXPECT_EQ(show(measure(fixtures::wav_by_hand(8000, 2, 8), "wav")), "1 ms");
}

TEST(AudioProbe, RefusesWhatItDoesNotMeasure) {
    struct Case {
        std::string name;
        std::string bytes;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"MP3 inside MP4", fixtures::make({"mp4", {{"libmp3lame", 44100, 1, 1.0}}}).bytes, "mp4"},
        {"FLAC inside Ogg", fixtures::make({"ogg", {{"flac", 44100, 1, 1.0}}}).bytes, "ogg"},
        {"PCM inside Matroska", fixtures::make({"matroska", {{"pcm_s16le", 44100, 1, 1.0}}}).bytes, "mka"},
        {"MPEG layer II", fixtures::make({"mp2", {{"mp2", 44100, 1, 1.0}}}).bytes, "mp2"},
        {"two audio tracks",
         fixtures::make({"matroska", {{"libopus", 48000, 1, 1.0}, {"libopus", 48000, 1, 1.0}}}).bytes, "mkv"},
        {"less than a millisecond", fixtures::wav_by_hand(8000, 1, 1), "wav"},
        {"seven samples at 8 kHz", fixtures::wav_by_hand(8000, 1, 7), "wav"},
        {"no data at all", fixtures::wav_by_hand(8000, 1, 0), "wav"},
        {"an empty file", "", "wav"},
        {"text that claims to be MP3 by its name", "this is not audio, only a note about audio", "mp3"},
        {"a RIFF head over noise", joined({std::string("RIFF\x24\x00\x00\x00WAVEjunk", 16), std::string(64, '\x7f')}),
         "wav"},
        {"an ID3v2 tag and nothing else", joined({std::string("ID3\x04\x00\x00\x00\x00\x00\x0a", 10), std::string(10, '\0')}),
         "mp3"},
        {"ADTS AAC, not an accepted container", fixtures::make({"adts", {{"aac", 44100, 1, 1.0}}}).bytes, "aac"},
    };
    for (const auto& c : cases) EXPECT_EQ(show(measure(c.bytes, c.hint)), "not measured") << c.name;
}

TEST(AudioProbe, DamagedFilesFailRatherThanMeasureShort) {
    struct Case {
        std::string name;
        Recipe recipe;
        std::string hint;
    };
    const std::vector<Case> cases = {
        {"M4A cut inside its media", {"ipod", {{"aac", 44100, 1, 2.0}}, false, true}, "m4a"},
        {"M4A without its index", {"ipod", {{"aac", 44100, 1, 2.0}}}, "m4a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = fixtures::make(c.recipe);
        ASSERT_TRUE(measure(made.bytes, c.hint));
        const std::string cut = made.bytes.substr(0, made.bytes.size() * 6 / 10);
        EXPECT_EQ(show(measure(cut, c.hint)), "not measured");
    }
}

TEST(AudioProbe, OpusTableOfContents) {
    struct Case {
        std::string packet;
        std::optional<std::uint64_t> samples;
    };
    auto bytes = [](std::initializer_list<int> b) {
        std::string s;
        for (int v : b) s += static_cast<char>(v);
        return s;
    };
    const std::vector<Case> cases = {
        {bytes({0x08}), 960},                // configuration 1 (SILK 20 ms), one frame
        {bytes({0x00}), 480},                // SILK 10 ms
        {bytes({0x18}), 2880},               // SILK 60 ms
        {bytes({0x60}), 480},                // hybrid 10 ms
        {bytes({0x68}), 960},                // hybrid 20 ms
        {bytes({0x80}), 120},                // CELT 2.5 ms
        {bytes({0xF8}), 960},                // CELT 20 ms
        {bytes({0xF9}), 1920},               // two frames
        {bytes({0xFA, 0x00}), 1920},         // two frames of different sizes
        {bytes({0xFB, 0x03}), 2880},         // code 3, three frames
        {bytes({0x83, 0x30}), 5760},         // 48 frames of 120 samples
        {bytes({0x83, 0x31}), std::nullopt}, // 49 frames: over 120 ms
        {bytes({0x1B, 0x02}), 5760},         // two 60 ms frames
        {bytes({0x1B, 0x03}), std::nullopt}, // three 60 ms frames
        {bytes({0xFB, 0x00}), std::nullopt}, // code 3 with no frame
        {bytes({0xFB}), std::nullopt},       // code 3 without its count byte
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(opus_packet_samples(c.packet), c.samples) << std::hex << int(static_cast<unsigned char>(c.packet[0]));
    }
}

TEST(AudioProbe, ExtensionHint) {
    struct Case {
        std::string filename;
        std::string hint;
    };
    for (const auto& c : std::vector<Case>{{"talk.MP3", "mp3"},
                                           {"archive.tar.OGG", "ogg"},
                                           {"noextension", "noextension"},
                                           {"ends.", ""},
                                           {"", ""},
                                           {".wav", "wav"}}) {
        EXPECT_EQ(extension_hint(c.filename), c.hint) << c.filename;
    }
    // A name without a dot still measures by content.
    const auto wav = fixtures::wav_by_hand(16000, 1, 16000);
    EXPECT_EQ(show(measure(wav, extension_hint("recording"))), "1000 ms");
}

}  // namespace
}  // namespace qvn::audio_probe

namespace qvn::audio_probe {
namespace audio_probe_deadline_test {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string repeated(std::string_view unit, std::size_t size) {
    std::string out;
    out.reserve(size + unit.size());
    while (out.size() < size) out.append(unit);
    out.resize(size);
    return out;
}

// A measurement stops at its deadline and says so; before it, it gives what `measure` gives.
TEST(AudioProbeDeadline, AMeasurementStopsAtItsDeadline) {
    const auto now = Clock::now();
    const std::string wav = test::audio::wav_by_hand(16000, 1, 16000);
    // Repeated Ogg page signatures: the demuxer resynchronises on each, seconds of work a MiB.
    const std::string slow = repeated("OggS", 1 << 20);
    struct Case {
        const char* name;
        const std::string* bytes;
        Clock::time_point deadline;
        bool out_of_time;
        std::optional<std::uint64_t> duration;
    };
    for (const auto& c : std::vector<Case>{
             {"valid, in time", &wav, now + 1h, false, 1000},
             {"valid, deadline already passed", &wav, now - 1s, true, std::nullopt},
             {"slow, deadline soon", &slow, now + 100ms, true, std::nullopt},
         }) {
        const auto measured = measure_until(*c.bytes, "ogg", c.deadline);
        EXPECT_EQ(measured.out_of_time, c.out_of_time) << c.name;
        EXPECT_EQ(audio_probe_test::show(measured.duration_milli), audio_probe_test::show(c.duration)) << c.name;
    }
    EXPECT_EQ(audio_probe_test::show(measure(wav, "wav")), "1000 ms");
}

// Inputs built to cost seconds: whichever step runs long, the deadline reaches it and the
// measurement ends soon after it, out of time. Each is an Ogg demuxer resynchronising page by
// page, a page checksum over the next 10 KB for every few bytes, for 5 to 10 s without a deadline;
// FFmpeg's own probe used to leave it a whole MiB to do that over without a read.
TEST(AudioProbeDeadline, InputsSlowToProbeStopAtTheDeadline) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string bytes;
        std::string hint;
    };
    const std::size_t size = 4 << 20;
    const std::vector<Case> cases = {
        {"repeated Ogg page signatures", repeated("OggS", size), "ogg"},
        {"repeated Ogg page signatures, 16 MiB", repeated("OggS", 4 * size), "ogg"},
        {"repeated Ogg signatures of version 0, named WAV", repeated("OggS\0\0"s, size), "wav"},
        {"Ogg signatures five bytes apart", repeated("OggSx", size), "ogg"},
        {"Ogg signatures behind an ID3v2 tag",
         "ID3\x04\0\0\0\0\x10\0"s + std::string(2048, '\0') + repeated("OggS", size), "ogg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = Clock::now();
        const auto measured = measure_until(c.bytes, c.hint, started + 200ms);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_TRUE(measured.out_of_time);
        EXPECT_EQ(audio_probe_test::show(measured.duration_milli), "not measured");
        EXPECT_LT(took, 0.2 + 0.5);
    }
}

// Inputs that cost a probe step dearly but end soon: the probe reads no more than a bounded view
// of them per round, so they are refused long before a generous deadline.
TEST(AudioProbeDeadline, ProbeRoundsSeeABoundedView) {
    using namespace std::string_literals;
    struct Case {
        std::string name;
        std::string bytes;
    };
    // Each candidate sync word has its frame's CRC checked by two probes: 4 s for FFmpeg's last
    // 1 MiB round.
    for (const auto& c : std::vector<Case>{{"AC-3 sync words", repeated("\x0b\x77", 4 << 20)},
                                           {"AC-3 sync words, byte-swapped", repeated("\x77\x0b", 4 << 20)},
                                           {"AC-3 sync words behind an ID3v2 tag",
                                            "ID3\x04\0\0\0\0\x10\0"s + std::string(2048, '\0') +
                                                repeated("\x0b\x77", 4 << 20)}}) {
        const auto started = Clock::now();
        const auto measured = measure_until(c.bytes, "wav", started + 3s);
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        EXPECT_FALSE(measured.out_of_time) << c.name;
        EXPECT_EQ(audio_probe_test::show(measured.duration_milli), "not measured") << c.name;
        EXPECT_LT(took, 1.5) << c.name;
    }
}

}  // namespace audio_probe_deadline_test
}  // namespace qvn::audio_probe

namespace qvn::audio_probe {
namespace audio_probe_detection_test {

namespace fixtures = test::audio;

// FFmpeg's own probe over a byte source in memory: the format it would open the bytes with.
std::optional<std::string> ffmpeg_choice(std::string_view bytes, std::string_view hint) {
    fixtures::detail::Snapshot memory{std::string(bytes)};
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(32 * 1024));
    AVIOContext* io = avio_alloc_context(buffer, 32 * 1024, 0, &memory, fixtures::detail::read_snapshot, nullptr,
                                         fixtures::detail::seek_snapshot);
    const AVInputFormat* format = nullptr;
    const std::string name = "upload." + std::string(hint);
    const int probed = av_probe_input_buffer2(io, &format, name.c_str(), nullptr, 0, 0);
    av_freep(&io->buffer);
    avio_context_free(&io);
    if (probed < 0 || format == nullptr) return std::nullopt;
    return std::string(format->name);
}

// An ID3v2.4 tag of `body` bytes of padding, with a footer when asked.
std::string id3v2_tag(std::size_t body, bool footer) {
    std::string size;
    for (int shift : {21, 14, 7, 0}) size += static_cast<char>((body >> shift) & 0x7F);
    const char flags = footer ? '\x10' : '\0';
    std::string tag = std::string("ID3\x04\0", 5) + flags + size + std::string(body, '\0');
    if (footer) tag += std::string("3DI\x04\0", 5) + flags + size;
    return tag;
}

std::string show(const std::optional<std::string>& name) { return name.value_or("nothing"); }

// The gateway finds the container FFmpeg's own probe would: for every accepted container,
// refused ones and junk, under any hint, and for MP3 behind ID3v2 tags small and large (cover
// art larger than FFmpeg's 1 MiB probe among them), with or without a footer.
TEST(AudioProbeDetection, FindsTheFormatFfmpegsProbeFinds) {
    struct Case {
        std::string name;
        std::string bytes;
    };
    std::vector<Case> cases;
    const std::vector<std::pair<std::string, fixtures::Recipe>> recipes = {
        {"WAV", {"wav", {{"pcm_s16le", 44100, 1, 0.5}}}},
        {"FLAC", {"flac", {{"flac", 44100, 2, 1.0}}}},
        {"Ogg Opus", {"ogg", {{"libopus", 48000, 1, 1.0}}}},
        {"WebM Opus", {"webm", {{"libopus", 48000, 2, 1.5}}}},
        {"M4A", {"ipod", {{"aac", 44100, 1, 1.0}}, false, true}},
        {"MP4 with video", {"mp4", {{"aac", 48000, 1, 1.0}}, true}},
        {"MP3 with a title", {"mp3", {{"libmp3lame", 44100, 1, 1.0}}, false, false, "a title"}},
        {"MPEG layer II", {"mp2", {{"mp2", 44100, 1, 1.0}}}},
        {"ADTS AAC", {"adts", {{"aac", 44100, 1, 1.0}}}},
        {"AC-3", {"ac3", {{"ac3", 48000, 1, 1.0}}}},
    };
    for (const auto& [name, recipe] : recipes) cases.push_back({name, fixtures::make(recipe).bytes});
    const std::string mp3 = fixtures::make({"mp3", {{"libmp3lame", 44100, 2, 30.0}}}).bytes;
    for (std::size_t body : {100u, 30'000u, 600'000u, 1'100'000u, 3'000'000u}) {
        for (bool footer : {false, true}) {
            cases.push_back({"MP3 behind a tag of " + std::to_string(body) + (footer ? " with a footer" : ""),
                             id3v2_tag(body, footer) + mp3});
        }
    }
    cases.push_back({"an empty file", ""});
    cases.push_back({"ten bytes", "0123456789"});
    cases.push_back({"a note", "this is not audio, only a note about audio"});
    cases.push_back({"zeros", std::string(3 << 20, '\0')});
    for (const auto& c : cases) {
        for (std::string_view hint : {"mp3", "wav", "ogg", "m4a", "flac", "webm", ""}) {
            EXPECT_EQ(show(detect_format(c.bytes, hint)), show(ffmpeg_choice(c.bytes, hint)))
                << c.name << ", hint " << hint;
        }
    }
}

TEST(AudioProbeDetection, AnId3v2TagOfAnySizeIsSkippedAsFfmpegSkipsIt) {
    const auto made = fixtures::make({"mp3", {{"libmp3lame", 44100, 1, 2.0}}});
    const auto plain = measure(made.bytes, "");
    ASSERT_TRUE(plain);
    for (std::size_t body : {0u, 2'000u, 40'000u, 700'000u, 1'048'576u, 2'500'000u}) {
        for (bool footer : {false, true}) {
            const std::string tagged = id3v2_tag(body, footer) + made.bytes;
            for (std::string_view hint : {"mp3", ""}) {
                EXPECT_EQ(audio_probe_test::show(measure(tagged, hint)), audio_probe_test::show(plain))
                    << body << (footer ? " with a footer" : "") << ", hint " << hint;
            }
        }
    }
}

// Each probe round sees 16 KiB beyond a leading tag: MPEG audio frames that begin further in are
// taken for MP3 only when the name says so, where FFmpeg's probe, reading on to 1 MiB, finds them.
TEST(AudioProbeDetection, FramesFarBehindJunkAreFoundByTheNameOnly) {
    const auto made = fixtures::make({"mp3", {{"libmp3lame", 44100, 1, 30.0}}});
    struct Case {
        std::size_t junk;
        std::string hint;
        std::string ours;
        std::string ffmpegs;
    };
    for (const auto& c : std::vector<Case>{{1'000, "", "mp3", "mp3"},
                                           {12'000, "", "mp3", "mp3"},
                                           {20'000, "", "nothing", "mp3"},
                                           {20'000, "wav", "nothing", "mp3"},
                                           {20'000, "mp3", "mp3", "mp3"}}) {
        const std::string bytes = std::string(c.junk, '\0') + made.bytes;
        EXPECT_EQ(show(detect_format(bytes, c.hint)), c.ours) << c.junk << " bytes, hint " << c.hint;
        EXPECT_EQ(show(ffmpeg_choice(bytes, c.hint)), c.ffmpegs) << c.junk << " bytes, hint " << c.hint;
    }
}

}  // namespace audio_probe_detection_test
}  // namespace qvn::audio_probe

namespace qvn::audio_probe {
namespace audio_probe_recordings_test {

namespace fixtures = test::audio;
using fixtures::Recipe;
using audio_probe_test::show;

// AAC whose container gives its packets no duration (fragmented MP4 writes the durations into
// each fragment's run, where FFmpeg does not pass them on; Matroska blocks carry a start only)
// counts one frame a packet: 1,024 samples (960 by the config's frame length flag) at the core
// rate the AudioSpecificConfig states first. An HE-AAC config that signals SBR explicitly makes
// FFmpeg report the doubled output rate, at which a frame would count half its time.
TEST(AudioProbeRecordings, AacWithoutPacketDurationsCountsItsFrames) {
    const std::string fragmented = "frag_keyframe+empty_moov+default_base_moof";
    // AAC-LC, then HE-AAC (object type 5) over a 22.05 kHz core with a 44.1 kHz output, one channel.
    const std::string lc_22050("\x13\x88", 2);
    const std::string lc_22050_960("\x13\x8c", 2);
    const std::string he_22050("\x2b\x8a\x10\x00", 4);
    // USAC (object type 42), whose frame this does not read.
    const std::string usac_22050("\xf9\x53\x88\x00", 4);
    struct Case {
        std::string name;
        Recipe recipe;
        std::string hint;
        std::uint64_t frame;  // samples a packet counts; 0: not measured
        std::uint64_t rate;
    };
    const std::vector<Case> cases = {
        {"fragmented M4A", {.muxer = "ipod", .tracks = {{"aac", 44100, 1, 1.0}}, .movflags = fragmented}, "m4a",
         1024, 44100},
        {"fragmented MP4 at 24 kHz, stereo", {.muxer = "mp4", .tracks = {{"aac", 24000, 2, 1.5}}, .movflags = fragmented},
         "mp4", 1024, 24000},
        {"MP4 written for DASH", {.muxer = "mp4", .tracks = {{"aac", 48000, 1, 1.0}}, .movflags = "dash"}, "mp4", 1024,
         48000},
        {"fragmented MP4 with a video track",
         {.muxer = "mp4", .tracks = {{"aac", 48000, 1, 1.0}}, .video_track = true, .movflags = fragmented}, "mp4", 1024,
         48000},
        {"Matroska audio", {.muxer = "matroska", .tracks = {{"aac", 44100, 2, 1.2}}}, "mka", 1024, 44100},
        {"Matroska with a video track", {.muxer = "matroska", .tracks = {{"aac", 48000, 1, 1.0}}, .video_track = true},
         "mkv", 1024, 48000},
        {"fragmented MP4, AAC-LC config", {.muxer = "mp4", .tracks = {{"aac", 22050, 1, 1.0}}, .movflags = fragmented,
                                           .audio_config = lc_22050}, "mp4", 1024, 22050},
        {"fragmented MP4, HE-AAC config", {.muxer = "mp4", .tracks = {{"aac", 22050, 1, 1.0}}, .movflags = fragmented,
                                           .audio_config = he_22050}, "mp4", 1024, 22050},
        {"Matroska, HE-AAC config",
         {.muxer = "matroska", .tracks = {{"aac", 22050, 1, 1.0}}, .audio_config = he_22050}, "mka", 1024, 22050},
        {"Matroska, 960-sample frames",
         {.muxer = "matroska", .tracks = {{"aac", 22050, 1, 1.0}}, .audio_config = lc_22050_960}, "mka", 960, 22050},
        {"fragmented MP4, USAC config", {.muxer = "mp4", .tracks = {{"aac", 22050, 1, 1.0}}, .movflags = fragmented,
                                         .audio_config = usac_22050}, "mp4", 0, 22050},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto made = fixtures::make(c.recipe);
        const std::optional<std::uint64_t> expected =
            c.frame == 0 ? std::nullopt : std::optional(made.packets.at(0) * c.frame * 1000 / c.rate);
        EXPECT_EQ(show(measure(made.bytes, c.hint)), show(expected));
    }
    // Where the container states each packet's duration, that is what counts, whatever the config.
    for (const std::string& config : {he_22050, usac_22050}) {
        const auto made = fixtures::make({.muxer = "ipod", .tracks = {{"aac", 22050, 1, 1.0}}, .audio_config = config});
        EXPECT_EQ(show(measure(made.bytes, "m4a")), show(audio_probe_test::muxed_ms(made, 22050)));
    }
}

// A WAV written to a pipe cannot go back to fill in its sizes: its data size says 0 or
// 0xFFFFFFFF, FFmpeg reads to the end of the input, and the last packet holds what is left, which
// FFmpeg marks corrupt. That short last packet counts; the same short packet in a WAV that states
// its size is a cut file.
TEST(AudioProbeRecordings, AWavOfUnstatedLengthEndsOnAShortPacket) {
    auto put32 = [](std::string& s, std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    // A canonical WAV with its RIFF and data sizes replaced.
    auto piped = [&](std::uint32_t rate, std::uint16_t channels, std::uint32_t samples, std::uint32_t riff,
                     std::uint32_t data) {
        std::string wav = fixtures::wav_by_hand(rate, channels, samples);
        put32(wav, 4, riff);
        put32(wav, 40, data);
        return wav;
    };
    // A WAV cut to `samples`, its header still stating `stated` samples.
    auto cut = [&](std::uint32_t rate, std::uint32_t stated, std::uint32_t samples) {
        return fixtures::wav_by_hand(rate, 1, stated).substr(0, 44 + std::size_t{samples} * 2);
    };
    // An RF64 file: its sizes in a ds64 chunk, the data size there `stated` samples.
    auto rf64 = [&](std::uint32_t rate, std::uint32_t stated, std::uint32_t samples) {
        std::string wav = fixtures::wav_by_hand(rate, 1, samples);
        wav.replace(0, 4, "RF64");
        put32(wav, 4, 0xFFFFFFFF);
        put32(wav, 40, 0xFFFFFFFF);
        std::string ds64 = std::string("ds64", 4) + std::string(4 + 28, '\0');
        put32(ds64, 4, 28);
        put32(ds64, 16, stated * 2);  // the data size's low half
        return wav.insert(12, ds64);
    };
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::uint64_t> ms;
    };
    const std::vector<Case> cases = {
        {"10 s at 16 kHz, sizes 0xFFFFFFFF", piped(16000, 1, 160000, 0xFFFFFFFF, 0xFFFFFFFF), 10000},
        {"10 s at 16 kHz, sizes 0", piped(16000, 1, 160000, 0, 0), 10000},
        {"3 s at 44.1 kHz stereo, sizes 0xFFFFFFFF", piped(44100, 2, 132300, 0xFFFFFFFF, 0xFFFFFFFF), 3000},
        {"an odd number of samples", piped(8000, 1, 12345, 0xFFFFFFFF, 0xFFFFFFFF), 1543},
        {"less than one packet", piped(16000, 1, 1600, 0, 0), 100},
        {"whole packets only", piped(16000, 1, 32768, 0xFFFFFFFF, 0xFFFFFFFF), 2048},
        {"a stated size cut short", cut(16000, 160000, 96000), std::nullopt},
        {"a stated size cut short by a part of a packet", cut(16000, 32768 + 100, 32768 + 50), std::nullopt},
        {"a data size of 0x7FFFFFFF", piped(16000, 1, 160000, 0xFFFFFFFF, 0x7FFFFFFF), std::nullopt},
        {"RF64 stating its size", rf64(16000, 50000, 50000), 3125},
        {"RF64 cut short", rf64(16000, 80000, 50000), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(show(measure(c.bytes, "wav")), show(c.ms)) << c.name;
}

// An ID3v2.4 tag holding `body`.
std::string id3v2_tag_of(const std::string& body) {
    std::string size;
    for (int shift : {21, 14, 7, 0}) size += static_cast<char>((body.size() >> shift) & 0x7F);
    return std::string("ID3\x04\0\0", 6) + size + body;
}

// MP3 files joined end to end bring the next file's tags between the frames, ahead of its first
// frame (the encoder's information frame, counted as the frame it is); a tag may also follow the
// last frame. A tag counts nothing, frames inside a tag count all the same, and bytes that are
// neither frame nor tag fail the measurement.
TEST(AudioProbeRecordings, TagsAmongMp3FramesCountNothing) {
    const auto first = fixtures::make({.muxer = "mp3", .tracks = {{"libmp3lame", 44100, 1, 1.0}}, .title = "first"});
    const auto second = fixtures::make({.muxer = "mp3", .tracks = {{"libmp3lame", 44100, 1, 0.5}}, .title = "second"});
    const std::int64_t tag = id3v2_tag_of("").size();
    ASSERT_EQ(second.bytes.substr(0, 3), "ID3");
    const std::string second_frames = second.bytes.substr(static_cast<std::size_t>(
        tag + ((second.bytes[6] << 21) | (second.bytes[7] << 14) | (second.bytes[8] << 7) | second.bytes[9])));
    const std::uint64_t a = first.packets.at(0);
    const std::uint64_t b = second.packets.at(0) + 1;  // and its information frame
    // Cover art in which the parser finds MPEG layer II sync words: it cuts the tag at each.
    std::string art;
    while (art.size() < 20'000) art += std::string("\xff\xfd\x90\x00", 4) + std::string(700, '\x11');
    const std::string id3v1 = "TAG" + std::string(125, ' ');
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::uint64_t> frames;
    };
    const std::vector<Case> cases = {
        {"two tagged files joined", first.bytes + second.bytes, a + b},
        {"three joined", first.bytes + second.bytes + second.bytes, a + 2 * b},
        {"a tag after the frames", first.bytes + id3v2_tag_of("TIT2 appended"), a},
        {"an ID3v1 tag, then the next file", first.bytes + id3v1 + second.bytes, a + b},
        {"an ID3v1 tag after the frames", first.bytes + id3v1, a},
        {"a tag cut by the parser", first.bytes + id3v2_tag_of(art) + second_frames, a + b},
        // All but the one that shares its packet with the tag's header.
        {"frames hidden inside a tag", first.bytes + id3v2_tag_of(second_frames), a + b - 1},
        {"junk between the frames", first.bytes + std::string(300, '\x11') + second_frames, std::nullopt},
        {"junk after a tag", first.bytes + id3v2_tag_of("x") + std::string(300, '\x11') + second_frames, std::nullopt},
        {"a tag cut off by the end", first.bytes + id3v2_tag_of(std::string(5000, '\0')).substr(0, 2000), std::nullopt},
    };
    for (const auto& c : cases) {
        const std::optional<std::uint64_t> ms =
            c.frames ? std::optional(*c.frames * 1152 * 1000 / 44100) : std::nullopt;
        EXPECT_EQ(show(measure(c.bytes, "mp3")), show(ms)) << c.name;
    }
}

}  // namespace audio_probe_recordings_test
}  // namespace qvn::audio_probe
