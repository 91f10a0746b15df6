// Uploaded audio: probing a 10-minute recording of each accepted container for its duration
// (time per probe and per second of audio), how far past a deadline uploads built to be slow to
// probe are measured, reading a 25 MB multipart upload through the streaming parser beside
// copying the same bytes in the same pieces (the ceiling it can reach), and one upload measured
// through the helper process beside the same probe in this process: with a spare ready, with
// none, and what starting a helper costs.
#include "http/body.hpp"
#include "http/request.hpp"
#include "routes/audio/audio_measure.hpp"
#include "routes/audio/helper/audio_probe.hpp"
#include "routes/audio/audio_upload.hpp"
#include "support/audio_fixtures.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <dlfcn.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Helpers::measure waits for the answer on the calling thread and hands the helper that
// answered to its reaper thread (which also starts the replacement spares). This executable's
// own recv forwards to the C library's and notes when the answer came, so that one call's time
// splits there without a change to the code measured.
namespace measure_marks {

using Clock = std::chrono::steady_clock;

struct Marks {
    std::optional<Clock::time_point> answered;  // the first recv that got bytes
};

// Only the benchmark's thread receives (the reaper never does).
Marks& marks() {
    static Marks kept;
    return kept;
}

}  // namespace measure_marks

extern "C" ssize_t recv(int fd, void* buffer, size_t size, int flags) {
    using Recv = ssize_t (*)(int, void*, size_t, int);
    static const auto real = reinterpret_cast<Recv>(dlsym(RTLD_NEXT, "recv"));
    const ssize_t got = real(fd, buffer, size, flags);
    auto& marks = measure_marks::marks();
    if (got > 0 && !marks.answered) marks.answered = measure_marks::Clock::now();
    return got;
}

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

// One upload each of the kinds most sent for transcription, short enough that what the helper
// adds shows beside the probe.
struct Upload {
    const char* name;
    audio::Recipe recipe;
    const char* hint;
};
const Upload kUploads[] = {
    {"m4a_aac_10s", {"ipod", {{"aac", 16000, 1, 10}}, false, true}, "m4a"},
    {"mp3_60s", {"mp3", {{"libmp3lame", 44100, 1, 60}}}, "mp3"},
    {"wav_1s", {"wav", {{"pcm_s16le", 16000, 1, 1}}}, "wav"},
};

const std::string& upload_bytes(int index) {
    static std::map<int, std::string> made;
    auto& bytes = made[index];
    if (bytes.empty()) bytes = audio::make(kUploads[index].recipe).bytes;
    return bytes;
}

using Clock = measure_marks::Clock;

double milli(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

qvn::rt::Instant far_deadline() { return qvn::rt::Clock::now() + std::chrono::seconds(10); }

// The helpers this process started and has not reaped, whichever of its threads started them.
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream list(task.path() / "children");
        pid_t pid = 0;
        while (list >> pid) found.push_back(pid);
    }
    return found;
}

// A process's scheduling state as /proc shows it ('R' running, 'S' waiting, ...); 0 once gone.
char state_of(pid_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const std::size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos || name_end + 2 >= stat.size()) return 0;
    return stat[name_end + 2];
}

// A helper sleeps first in its wait for a request (loading and warming FFmpeg never blocks with
// the files in the page cache), so every helper seen waiting twice, 1 ms apart, is every spare
// ready.
bool helpers_ready(std::chrono::milliseconds within) {
    const auto until = Clock::now() + within;
    int seen = 0;
    while (Clock::now() < until) {
        const auto pids = children();
        const bool all = std::all_of(pids.begin(), pids.end(), [](pid_t pid) { return state_of(pid) == 'S'; });
        seen = all ? seen + 1 : 0;
        if (seen == 2) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The helpers stopped with their Helpers: none of this process's children may outlive it.
void expect_no_children(benchmark::State& state) {
    if (!children().empty()) state.SkipWithError("helpers left running");
}

// The baseline: the probe in this process, on the bytes as uploaded.
void BM_UploadMeasuredInProcess(benchmark::State& state) {
    const Upload& upload = kUploads[state.range(0)];
    const std::string& bytes = upload_bytes(static_cast<int>(state.range(0)));
    state.SetLabel(upload.name);
    for (auto _ : state) {
        auto measured = qvn::audio_probe::measure(bytes, upload.hint);
        if (!measured) state.SkipWithError("not measured");
        benchmark::DoNotOptimize(measured);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_UploadMeasuredInProcess)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// The baseline with the caches cold, as a fresh helper finds them: 128 MiB (past the last-level
// cache) walked before each probe, outside the time.
void BM_UploadMeasuredInProcessCold(benchmark::State& state) {
    const Upload& upload = kUploads[state.range(0)];
    const std::string& bytes = upload_bytes(static_cast<int>(state.range(0)));
    state.SetLabel(upload.name);
    std::vector<char> evictor(128u << 20, 1);
    for (auto _ : state) {
        for (std::size_t i = 0; i < evictor.size(); i += 64) ++evictor[i];
        benchmark::DoNotOptimize(evictor.data());
        const auto started = Clock::now();
        auto measured = qvn::audio_probe::measure(bytes, upload.hint);
        state.SetIterationTime(seconds(Clock::now() - started));
        if (!measured) state.SkipWithError("not measured");
        benchmark::DoNotOptimize(measured);
    }
}
BENCHMARK(BM_UploadMeasuredInProcessCold)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(40)
    ->Unit(benchmark::kMicrosecond);

// The time of one Helpers::measure call, from the upload's bytes to the call's return, as
// manual time; its counters split it at the answer's arrival (answer_ms) and what follows it in
// the call (after_ms: the helper handed to the reaper), averaged over the iterations.
struct Split {
    double answer = 0;
    double after = 0;

    void report(benchmark::State& state) const {
        state.counters["answer_ms"] = benchmark::Counter(answer, benchmark::Counter::kAvgIterations);
        state.counters["after_ms"] = benchmark::Counter(after, benchmark::Counter::kAvgIterations);
    }
};

// One call timed: false when it did not answer the probe's own duration.
bool timed_measure(benchmark::State& state, qvn::audio_measure::Helpers& helpers, const std::string& bytes,
                   const Upload& upload, std::optional<std::uint64_t> expected, Split& split) {
    auto& marks = measure_marks::marks();
    marks = {};
    const auto started = Clock::now();
    const auto outcome = helpers.measure(bytes, upload.hint, far_deadline());
    const auto ended = Clock::now();
    if (outcome.duration_milli != expected || !marks.answered) {
        state.SkipWithError("the helper did not answer the probe's duration");
        return false;
    }
    state.SetIterationTime(seconds(ended - started));
    split.answer += milli(*marks.answered - started);
    split.after += milli(ended - *marks.answered);
    return true;
}

// Uploads measured through `spares` helpers started ahead, the spares waited for before every
// upload, before the first only, or never.
enum class Pace { every, first, never };

void measure_by_helpers(benchmark::State& state, std::size_t spares, Pace pace) {
    const Upload& upload = kUploads[state.range(0)];
    const std::string& bytes = upload_bytes(static_cast<int>(state.range(0)));
    state.SetLabel(upload.name);
    const auto expected = qvn::audio_probe::measure(bytes, upload.hint);
    auto helpers = std::make_unique<qvn::audio_measure::Helpers>(QVN_AUDIO_HELPER, spares);
    (void)helpers->measure(bytes, upload.hint, far_deadline());  // starts the spares
    if (pace == Pace::first && !helpers_ready(std::chrono::seconds(2))) state.SkipWithError("no spare became ready");
    Split split;
    for (auto _ : state) {
        if (pace == Pace::every && !helpers_ready(std::chrono::seconds(2))) {
            state.SkipWithError("no spare became ready");
            break;
        }
        if (!timed_measure(state, *helpers, bytes, upload, expected, split)) break;
    }
    split.report(state);
    helpers.reset();
    expect_no_children(state);
}

// Steady state: every measurement starts with the spares ready, as when uploads come less often
// than a helper starts (the reaper has reaped the helper before and started its replacement).
void BM_UploadMeasuredByHelper(benchmark::State& state) {
    measure_by_helpers(state, qvn::audio_measure::kSpares, Pace::every);
}
BENCHMARK(BM_UploadMeasuredByHelper)->DenseRange(0, 2)->UseManualTime()->Iterations(40)->Unit(benchmark::kMicrosecond);

// Uploads one after another with no pause: each takes the oldest spare, which may still be
// loading when uploads come faster than a helper starts.
void BM_UploadMeasuredByHelperBackToBack(benchmark::State& state) {
    measure_by_helpers(state, qvn::audio_measure::kSpares, Pace::first);
}
BENCHMARK(BM_UploadMeasuredByHelperBackToBack)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

// No spares: every measurement starts its helper and waits for it to load FFmpeg.
void BM_UploadMeasuredByHelperNoSpares(benchmark::State& state) { measure_by_helpers(state, 0, Pace::never); }
BENCHMARK(BM_UploadMeasuredByHelperNoSpares)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

// A helper started as the gateway starts one: its socket as fd 0, nothing else open, the
// parent's pid to check.
struct Started {
    pid_t pid = -1;
    int pidfd = -1;
    int socket = -1;
};

std::optional<Started> start_helper() {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 1);
    std::string program = QVN_AUDIO_HELPER;
    std::string parent = "--parent=" + std::to_string(getpid());
    char* argv[] = {program.data(), parent.data(), nullptr};
    char* envp[] = {nullptr};
    Started started;
    const int rc = posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    close(pair[1]);
    if (rc != 0) {
        close(pair[0]);
        return std::nullopt;
    }
    started.socket = pair[0];
    started.pidfd = static_cast<int>(syscall(SYS_pidfd_open, started.pid, 0));
    return started;
}

// Closes the helper's socket, which ends a helper waiting for a request, and reaps it.
void end_helper(Started& started) {
    close(started.socket);
    if (started.pidfd >= 0) {
        pollfd exited{started.pidfd, POLLIN, 0};
        while (poll(&exited, 1, -1) < 0 && errno == EINTR) {
        }
        close(started.pidfd);
    }
    int status = 0;
    while (waitpid(started.pid, &status, 0) < 0 && errno == EINTR) {
    }
    started = Started{};
}

// The helper's start: from posix_spawn to the helper waiting for its request (FFmpeg's libraries
// loaded and bound, the process confined, the probe warmed up), as manual time. Counters: the
// posix_spawn call in the parent (spawn_ms), the exit and reap of a waiting helper whose socket
// closes (exit_ms), and, as a check of the wait seen in /proc, from posix_spawn to the exit of a
// helper whose socket closed at once (start_to_exit_ms, about the start plus exit_ms).
void BM_HelperStart(benchmark::State& state) {
    double spawn = 0;
    double exit = 0;
    double start_to_exit = 0;
    for (auto _ : state) {
        const auto called = Clock::now();
        auto started = start_helper();
        const auto returned = Clock::now();
        if (!started) {
            state.SkipWithError("the helper did not start");
            break;
        }
        std::optional<Clock::time_point> ready;
        while (Clock::now() - called < std::chrono::seconds(2)) {
            const char now = state_of(started->pid);
            if (now == 'S' || now == 0 || now == 'Z') {
                if (now == 'S') ready = Clock::now();
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        const auto closing = Clock::now();
        end_helper(*started);
        const auto reaped = Clock::now();
        if (!ready) {
            state.SkipWithError("the helper did not become ready");
            break;
        }
        state.SetIterationTime(seconds(*ready - called));
        spawn += milli(returned - called);
        exit += milli(reaped - closing);

        const auto again = Clock::now();
        auto closed_at_once = start_helper();
        if (!closed_at_once) {
            state.SkipWithError("the helper did not start");
            break;
        }
        end_helper(*closed_at_once);
        start_to_exit += milli(Clock::now() - again);
    }
    state.counters["spawn_ms"] = benchmark::Counter(spawn, benchmark::Counter::kAvgIterations);
    state.counters["exit_ms"] = benchmark::Counter(exit, benchmark::Counter::kAvgIterations);
    state.counters["start_to_exit_ms"] = benchmark::Counter(start_to_exit, benchmark::Counter::kAvgIterations);
    expect_no_children(state);
}
BENCHMARK(BM_HelperStart)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
