// Uploaded audio: probing a 10-minute recording of each accepted container for its duration
// (time per probe and per second of audio), how far past a deadline uploads built to be slow to
// probe are measured, and reading a 25 MB multipart upload through the streaming parser beside
// copying the same bytes in the same pieces (the ceiling it can reach).
#include "http/body.hpp"
#include "http/request.hpp"
#include "routes/audio/helper/audio_probe.hpp"
#include "routes/audio/audio_upload.hpp"
#include "support/audio_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>

namespace {

namespace audio = qvn::test::audio;

constexpr double kSeconds = 600;

// Ten minutes of 16 kHz mono speech-like tone (48 kHz for Opus), made once per container.
struct Container {
    const char* name;
    audio::Recipe recipe;
    const char* hint;
};
const Container kContainers[] = {
    {"wav", {"wav", {{"pcm_s16le", 16000, 1, kSeconds}}}, "wav"},
    {"flac", {"flac", {{"flac", 16000, 1, kSeconds}}}, "flac"},
    {"mp3", {"mp3", {{"libmp3lame", 16000, 1, kSeconds}}, false, false, "title"}, "mp3"},
    {"ogg_opus", {"ogg", {{"libopus", 48000, 1, kSeconds}}}, "ogg"},
    {"webm_opus", {"webm", {{"libopus", 48000, 1, kSeconds}}}, "webm"},
    {"m4a_aac", {"ipod", {{"aac", 16000, 1, kSeconds}}, false, true}, "m4a"},
};

const std::string& recording(int index) {
    static std::map<int, std::string> made;
    auto& bytes = made[index];
    if (bytes.empty()) bytes = audio::make(kContainers[index].recipe).bytes;
    return bytes;
}

void BM_ProbeTenMinutes(benchmark::State& state) {
    const int index = static_cast<int>(state.range(0));
    const std::string& bytes = recording(index);
    state.SetLabel(kContainers[index].name);
    for (auto _ : state) {
        auto milli = qvn::audio_probe::measure(bytes, kContainers[index].hint);
        if (!milli || *milli < 599'000) state.SkipWithError("not measured");
        benchmark::DoNotOptimize(milli);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
    // Seconds of wall time per second of audio.
    state.counters["per_audio_second"] =
        benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ProbeTenMinutes)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Uploads built to be slow to probe, measured under a deadline 50 ms away: how long past it the
// measurement ends (the longest step that does not look at the deadline).
struct Slow {
    const char* name;
    std::string unit;
    const char* hint;
};
const Slow kSlow[] = {
    {"ogg_signatures", "OggS", "ogg"},
    {"ac3_sync_words", "\x0b\x77", "wav"},
    {"zeros_named_mp3", std::string(1, '\0'), "mp3"},
};

void BM_ProbePastTheDeadline(benchmark::State& state) {
    const Slow& slow = kSlow[state.range(0)];
    std::string bytes;
    while (bytes.size() < (4u << 20)) bytes += slow.unit;
    state.SetLabel(slow.name);
    double past = 0;
    for (auto _ : state) {
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + std::chrono::milliseconds(50);
        auto measured = qvn::audio_probe::measure_until(bytes, slow.hint, deadline);
        benchmark::DoNotOptimize(measured);
        past += std::max(0.0, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - deadline).count());
    }
    state.counters["past_deadline_ms"] = benchmark::Counter(past / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_ProbePastTheDeadline)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The body in the pieces a connection hands over.
class Pieces final : public qvn::http::BodySource {
public:
    explicit Pieces(const std::string& text) : text_(text) {}
    boost::asio::awaitable<std::expected<std::optional<std::string>, qvn::http::BodyError>> next(
        std::size_t max_bytes) override {
        if (done_ >= text_.size()) co_return std::optional<std::string>();
        std::string piece = text_.substr(done_, max_bytes);
        done_ += piece.size();
        co_return std::optional<std::string>(std::move(piece));
    }
    std::optional<std::uint64_t> content_length() const override { return text_.size(); }

private:
    const std::string& text_;
    std::size_t done_ = 0;
};

const std::string& upload_body() {
    static const std::string body = [] {
        std::string audio_bytes = audio::wav_by_hand(16000, 1, 12'500'000);  // 25 MB
        // Bytes that look like line breaks and dashes, as real audio holds them.
        for (std::size_t i = 44; i + 3 < audio_bytes.size(); i += 997) audio_bytes.replace(i, 3, "\r\n-");
        return "--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nwhisper-1\r\n"
               "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"talk.wav\"\r\n"
               "Content-Type: audio/wav\r\n\r\n" +
               audio_bytes + "\r\n--B--\r\n";
    }();
    return body;
}

void BM_UploadReading(benchmark::State& state) {
    const std::string& body = upload_body();
    for (auto _ : state) {
        boost::asio::io_context io;
        qvn::http::Headers headers;
        headers.append("content-type", "multipart/form-data; boundary=B");
        qvn::http::Request request("POST", "/v1/audio/transcriptions", std::move(headers),
                                   std::make_shared<Pieces>(body), {}, 11);
        std::size_t got = 0;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto read = co_await qvn::audio_upload::read_upload(request);
                if (read) got = read->upload.bytes.size();
            },
            boost::asio::detached);
        io.run();
        if (got + 200 < body.size()) state.SkipWithError("upload not read");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UploadReading)->Unit(benchmark::kMillisecond);

// The baseline: the same pieces taken from the same source and appended to one buffer.
void BM_UploadCopying(benchmark::State& state) {
    const std::string& body = upload_body();
    for (auto _ : state) {
        boost::asio::io_context io;
        Pieces source(body);
        std::string copy;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                for (;;) {
                    auto piece = co_await source.next(64 * 1024);
                    if (!piece || !*piece) break;
                    copy.append(**piece);
                }
            },
            boost::asio::detached);
        io.run();
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_UploadCopying)->Unit(benchmark::kMillisecond);

}  // namespace
