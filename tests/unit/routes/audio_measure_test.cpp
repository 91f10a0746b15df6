// Measuring in the helper process: the answer, what a helper's crash, filter kill, hang or
// missing executable give, what a helper that ends or refuses before it starts measuring gives
// (scripts in its place), spares kept and let go, and no child process left behind by a
// deadline or a stop, also where the host reaps children itself; a helper's end seen once the
// stop is under way is the stop's, whichever thread started it. The wire between the two sides,
// byte by byte.
#include "routes/audio/audio_measure.hpp"

#include "support/audio_fixtures.hpp"
#include "support/diag_capture.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace qvn::audio_measure {
namespace audio_measure_test {

using namespace std::chrono_literals;
using measure_wire::Fault;

std::atomic<Fault> asked{Fault::none};
Fault asked_fault() { return asked.load(); }

struct FaultScope {
    explicit FaultScope(Fault fault) { asked = fault; }
    ~FaultScope() { asked = Fault::none; }
};

// No child of this process left, running or unreaped. Looked at, not reaped (WNOWAIT): a helper
// the check took would be one its Helpers never saw end.
bool no_children() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// A child of this process has ended and is not reaped yet (looked at, not reaped).
bool child_ended() {
    siginfo_t info{};
    return waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

std::size_t count_of(const test::DiagCapture& diag, std::string_view event) {
    return static_cast<std::size_t>(std::count_if(diag.lines.begin(), diag.lines.end(), [&](const std::string& l) {
        return l.find("\"event\":\"" + std::string(event) + "\"") != std::string::npos;
    }));
}

// A folder of its own holding an executable shell script in the helper's place. The script
// records each start in "starts" beside it (the environment is empty: paths are written out).
struct FakeHelper {
    std::filesystem::path folder;
    std::string path;
    explicit FakeHelper(const std::string& body) {
        std::string pattern = (std::filesystem::temp_directory_path() / "fake-helper-XXXXXX").string();
        folder = ::mkdtemp(pattern.data());
        path = (folder / measure_wire::kHelperName).string();
        std::ofstream(path) << "#!/bin/sh\necho >> \"${0%/*}/starts\"\n" << body << "\n";
        ::chmod(path.c_str(), 0700);
    }
    ~FakeHelper() { std::filesystem::remove_all(folder); }
    std::size_t starts() const {
        std::ifstream in(folder / "starts");
        return static_cast<std::size_t>(std::count(std::istreambuf_iterator<char>(in), {}, '\n'));
    }
};

// What scripts say on the socket (fd 0): printf's octal escapes, one message a printf.
constexpr std::string_view kReadRequest = "/bin/dd bs=512 count=1 of=/dev/null 2>/dev/null";
constexpr std::string_view kSayStarted = "printf QVNS >&0";
// 1,000 ms.
constexpr std::string_view kSayAnswer = "printf 'QVNA\\001\\350\\003\\000\\000\\000\\000\\000\\000' >&0";
constexpr std::string_view kRefusal = "PR_SET_NO_NEW_PRIVS: Operation not permitted";

std::string script(std::initializer_list<std::string_view> steps) {
    std::string out;
    for (auto step : steps) out += std::string(step) + "\n";
    return out;
}

std::string second_of_wav() { return test::audio::wav_by_hand(16000, 1, 16000); }

TEST(AudioMeasure, AHelperAnswersAndSparesAreKeptUntilTheStop) {
    Helpers helpers(QVN_AUDIO_HELPER, 2, asked_fault);
    auto measured = helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s);
    EXPECT_EQ(measured.duration_milli, 1000u);
    EXPECT_FALSE(measured.out_of_time);
    EXPECT_FALSE(measured.unavailable);
    // The measuring helper is reaped; two spares wait for the next uploads, which take them.
    auto spares_only = [&] { return helpers.alive() == 2; };
    EXPECT_TRUE(test::eventually(spares_only));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(helpers.measure("no audio here", "mp3", rt::Clock::now() + 10s).duration_milli, std::nullopt);
        EXPECT_TRUE(test::eventually(spares_only));
    }
    helpers.stop();
    EXPECT_EQ(helpers.alive(), 0u);
    EXPECT_TRUE(no_children());
    // After the stop nothing is started and nothing measured.
    auto after = helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s);
    EXPECT_TRUE(after.out_of_time);
    EXPECT_EQ(after.duration_milli, std::nullopt);
    EXPECT_TRUE(no_children());
}

TEST(AudioMeasure, AHelperThatDiesMeasuresNothingAndTheNextOneWorks) {
    struct Case {
        Fault fault;
        bool filtered;  // the kernel's filter killed it, which gets a diagnostic line
    };
    for (auto [fault, filtered] : std::vector<Case>{{Fault::crash, false}, {Fault::grow, false}, {Fault::open, true}}) {
        test::DiagCapture diag;
        Helpers helpers(QVN_AUDIO_HELPER, 1, asked_fault);
        {
            FaultScope scope(fault);
            auto measured = helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 20s);
            EXPECT_EQ(measured.duration_milli, std::nullopt) << static_cast<int>(fault);
            EXPECT_FALSE(measured.out_of_time) << static_cast<int>(fault);
            EXPECT_FALSE(measured.unavailable) << static_cast<int>(fault);
        }
        EXPECT_EQ(helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s).duration_milli, 1000u);
        helpers.stop();
        EXPECT_TRUE(no_children());
        // Reaped, and so judged, by the time the stop returned.
        EXPECT_EQ(diag.has("audio_measure_filtered"), filtered) << static_cast<int>(fault);
    }
}

TEST(AudioMeasure, TheDeadlineKillsTheHelper) {
    Helpers helpers(QVN_AUDIO_HELPER, 0, asked_fault);
    FaultScope scope(Fault::hang);
    const auto started = rt::Clock::now();
    auto measured = helpers.measure(second_of_wav(), "wav", started + 300ms);
    EXPECT_TRUE(measured.out_of_time);
    EXPECT_EQ(measured.duration_milli, std::nullopt);
    EXPECT_LT(rt::Clock::now() - started, 2s);
    EXPECT_TRUE(test::eventually([&] { return helpers.alive() == 0; }));
    EXPECT_TRUE(test::eventually(no_children));
    // A deadline already passed measures nothing at all.
    EXPECT_TRUE(helpers.measure(second_of_wav(), "wav", rt::Clock::now() - 1s).out_of_time);
    EXPECT_TRUE(no_children());
}

TEST(AudioMeasure, TheStopEndsMeasurementsUnderWay) {
    Helpers helpers(QVN_AUDIO_HELPER, 1, asked_fault);
    FaultScope scope(Fault::hang);
    std::vector<Outcome> outcomes(3);
    std::vector<std::thread> measuring;
    for (auto& outcome : outcomes) {
        measuring.emplace_back([&] { outcome = helpers.measure(second_of_wav(), "wav", rt::Instant::max()); });
    }
    while (helpers.alive() < 3) std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(100ms);
    const auto stopped = rt::Clock::now();
    helpers.stop();
    for (auto& t : measuring) t.join();
    EXPECT_LT(rt::Clock::now() - stopped, 2s);
    for (const auto& outcome : outcomes) {
        EXPECT_TRUE(outcome.out_of_time);
        EXPECT_EQ(outcome.duration_milli, std::nullopt);
    }
    EXPECT_EQ(helpers.alive(), 0u);
    EXPECT_TRUE(no_children());
}

TEST(AudioMeasure, AMissingHelperIsUnavailableWithOneLine) {
    test::DiagCapture diag;
    Helpers helpers("/nonexistent/qvn-audio-measure", 1, asked_fault);
    for (int i = 0; i < 2; ++i) {
        auto measured = helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 5s);
        EXPECT_TRUE(measured.unavailable);
        EXPECT_EQ(measured.duration_milli, std::nullopt);
    }
    EXPECT_EQ(std::count_if(diag.lines.begin(), diag.lines.end(),
                            [](const std::string& l) { return l.find("audio_measure_unavailable") != std::string::npos; }),
              1);
    // The reaper may be trying a spare's start (its short-lived child) until the stop joins it.
    helpers.stop();
    EXPECT_TRUE(no_children());
}

TEST(AudioMeasure, WhatAHelperSaysBeforeAndAfterItStartsDecidesWhoseFaultItIs) {
    struct Case {
        std::string name;
        std::string body;
        std::optional<std::uint64_t> duration;
        bool unavailable;     // the gateway's fault: 503
        std::string line;     // the one operator line, if any, by its event
        std::string written;  // a part of it
    };
    const std::string refusal = "printf 'QVNR" + std::string(kRefusal) + "' >&0";
    for (const auto& c : std::vector<Case>{
             // Started and answered, in one wake or two: measured.
             {"answers", script({kReadRequest, kSayStarted, kSayAnswer}), 1000u, false, "", ""},
             {"answers later", script({kReadRequest, kSayStarted, "/bin/sleep 0.1", kSayAnswer}), 1000u, false, "", ""},
             // After "started" nothing but an answer counts, and nothing said is written.
             {"ends after starting", script({kReadRequest, kSayStarted}), std::nullopt, false, "", ""},
             {"refuses after starting", script({kReadRequest, kSayStarted, refusal}), std::nullopt, false, "", ""},
             {"starts twice", script({kReadRequest, kSayStarted, kSayStarted, kSayAnswer}), std::nullopt, false, "",
              ""},
             // Before it: the gateway's, with one line.
             {"refuses at once", script({refusal, "exit 3"}), std::nullopt, true, "audio_measure_confinement_refused",
              "\"refused\":\"" + std::string(kRefusal) + "\""},
             {"refuses with the request", script({kReadRequest, refusal, "exit 5"}), std::nullopt, true,
              "audio_measure_confinement_refused", std::string(kRefusal)},
             {"exits at once", script({"exit 0"}), std::nullopt, true, "audio_measure_unavailable", ""},
             {"ends with the request", script({kReadRequest, "exit 4"}), std::nullopt, true,
              "audio_measure_unavailable", "the helper ended before it started measuring (exited with status 4)"},
             {"answers unstarted", script({kReadRequest, kSayAnswer}), std::nullopt, true, "audio_measure_unavailable",
              "the helper's first message was not its start"},
             // A refusal whose text is not printable is no refusal: its bytes are never written.
             {"refuses in control bytes", script({kReadRequest, "printf 'QVNRno\\001' >&0"}), std::nullopt, true,
              "audio_measure_unavailable", "the helper's first message was not its start"},
         }) {
        test::DiagCapture diag;
        FakeHelper fake(c.body);
        {
            Helpers helpers(fake.path, 0, asked_fault);
            for (int i = 0; i < 2; ++i) {
                auto measured = helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s);
                EXPECT_EQ(measured.duration_milli, c.duration) << c.name;
                EXPECT_EQ(measured.unavailable, c.unavailable) << c.name;
                EXPECT_FALSE(measured.out_of_time) << c.name;
            }
            helpers.stop();
        }
        EXPECT_TRUE(no_children()) << c.name;
        // Once for the two measurements, and nothing else.
        EXPECT_EQ(diag.lines.size(), c.line.empty() ? 0u : 1u) << c.name;
        if (!c.line.empty()) {
            EXPECT_EQ(count_of(diag, c.line), 1u) << c.name;
            EXPECT_TRUE(diag.has(c.written)) << c.name << ": " << (diag.lines.empty() ? "" : diag.lines[0]);
            EXPECT_TRUE(diag.has("\"helper\":\"" + fake.path + "\"")) << c.name;
        }
    }
}

TEST(AudioMeasure, WhatAHelperLeftIsReadPastTheResetOfItsUnreadRequest) {
    // A helper that exits with the request unread resets the socket; the kernel reports the reset
    // once, ahead of the messages the helper sent before it, which are still there to be read.
    struct Case {
        std::string name;
        bool says_refusal;
        bool request_unread;
        bool exits;
    };
    for (const auto& c : std::vector<Case>{
             {"refused, the request unread, gone", true, true, true},
             {"refused, gone", true, false, true},
             {"gone with the request unread", false, true, true},
             {"refused, still there", true, true, false},
             {"nothing yet", false, true, false},
         }) {
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
        const std::string refusal = measure_wire::encode_refused(kRefusal);
        if (c.says_refusal) {
            ASSERT_EQ(::send(pair[1], refusal.data(), refusal.size(), 0), ssize_t(refusal.size()));
        }
        const std::string request = measure_wire::encode_request("wav", Fault::none);
        if (c.request_unread) {
            ASSERT_EQ(::send(pair[0], request.data(), request.size(), 0), ssize_t(request.size()));
        }
        if (c.exits) ::close(pair[1]);
        if (c.says_refusal) {
            const Queued heard = next_queued(pair[0]);
            ASSERT_TRUE(heard.message) << c.name;
            EXPECT_EQ(measure_wire::decode_refused(*heard.message), std::string(kRefusal)) << c.name;
        }
        const Queued after = next_queued(pair[0]);
        EXPECT_FALSE(after.message) << c.name;
        EXPECT_EQ(after.ended, c.exits) << c.name;
        ::close(pair[0]);
        if (!c.exits) ::close(pair[1]);
    }
}

TEST(AudioMeasure, ASpareGoneBeforeItsRequestIsRetriedUnlessItRefused) {
    // While the file "fail" lies beside the script, every helper fails as the case says; once it
    // is gone, every helper started from then on measures. The spare left from the first
    // measurement is seen to have ended before the second one takes it: what the second one
    // answers then tells whether a fresh helper was tried, however many were started.
    struct Case {
        std::string name;
        std::string failing;
        bool retried;
        std::string line;
    };
    for (const auto& c : std::vector<Case>{
             // Another would be refused the same: not tried.
             {"refused", script({"printf 'QVNR" + std::string(kRefusal) + "' >&0", "exit 3"}), false,
              "audio_measure_confinement_refused"},
             // One that died for no reason it gave: a fresh one is tried.
             {"gone", script({"exit 0"}), true, "audio_measure_unavailable"},
         }) {
        test::DiagCapture diag;
        FakeHelper fake("if [ -e \"${0%/*}/fail\" ]; then\n" + c.failing + "fi\n" +
                        script({kReadRequest, kSayStarted, kSayAnswer}));
        const auto failing = fake.folder / "fail";
        std::ofstream(failing).close();
        Helpers helpers(fake.path, 1, asked_fault);
        EXPECT_TRUE(helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s).unavailable) << c.name;
        // All reaped but the one spare, which has ended (it is this process's only child left).
        EXPECT_TRUE(test::eventually([&] { return helpers.alive() == 1 && helpers.spares() == 1 && child_ended(); }))
            << c.name;
        std::filesystem::remove(failing);
        auto second = helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s);
        EXPECT_EQ(second.duration_milli, c.retried ? std::optional<std::uint64_t>(1000) : std::nullopt) << c.name;
        EXPECT_EQ(second.unavailable, !c.retried) << c.name;
        EXPECT_FALSE(second.out_of_time) << c.name;
        // A fresh helper measures: only the spare's refusal kept the one before from trying one.
        EXPECT_EQ(helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s).duration_milli, 1000u) << c.name;
        helpers.stop();
        EXPECT_EQ(helpers.alive(), 0u) << c.name;
        EXPECT_TRUE(no_children()) << c.name;
        EXPECT_EQ(diag.lines.size(), 1u) << c.name;
        EXPECT_EQ(count_of(diag, c.line), 1u) << c.name;
    }
}

// Holds the thread it is sent to, as a busy machine may keep a measuring thread from running:
// the stop then comes while it is held, and once it runs again it sees the stop's descriptor and
// whatever became of its helper meanwhile in one wake.
std::atomic<int> holding{0};
std::atomic<long> hold_nanoseconds{0};

void hold_thread(int) {
    const int saved = errno;
    holding.fetch_add(1);
    const long total = hold_nanoseconds.load();
    timespec left{total / 1'000'000'000, total % 1'000'000'000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    holding.fetch_sub(1);
    errno = saved;
}

// A signal's action for the scope of a test; the one before it comes back at the end.
class ScopedAction {
public:
    ScopedAction(int signal, void (*handler)(int)) : signal_(signal) {
        struct sigaction action{};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        sigaction(signal_, &action, &before_);
    }
    ~ScopedAction() { sigaction(signal_, &before_, nullptr); }
    ScopedAction(const ScopedAction&) = delete;
    ScopedAction& operator=(const ScopedAction&) = delete;

private:
    int signal_;
    struct sigaction before_{};
};

// Children of this process that have loaded their filter: measuring, the request taken.
std::size_t filtered_children() {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
            continue;
        std::ifstream status(entry.path() / "status");
        std::string line;
        bool ours = false;
        bool filtered = false;
        while (std::getline(status, line)) {
            if (line == "PPid:\t" + std::to_string(getpid())) ours = true;
            if (line == "Seccomp:\t2") filtered = true;
        }
        if (ours && filtered) ++found;
    }
    return found;
}

TEST(AudioMeasure, AnEndSeenOnceTheStopIsUnderWayIsTheStopsWhicheverThreadStartedTheHelper) {
    // The first measurement finds no spare and starts its helper on its own thread; the second
    // takes the spare the reaper started meanwhile. Both threads are held while the stop comes:
    // a while the reaper waits for at the stop, then past it, when the reaper ends and so does
    // its spare (the parent-death signal is tied to the thread that started a helper). Neither
    // measurement is the upload's fault.
    ScopedAction signal(SIGUSR2, hold_thread);
    for (const auto hold : {200ms, 900ms}) {
        const std::string name = std::to_string(hold.count()) + " ms";
        Helpers helpers(QVN_AUDIO_HELPER, 1, asked_fault);
        FaultScope scope(Fault::hang);
        Outcome own;
        Outcome spare;
        std::thread first([&] { own = helpers.measure(second_of_wav(), "wav", rt::Instant::max()); });
        ASSERT_TRUE(test::eventually([&] { return filtered_children() == 1 && helpers.spares() == 1; })) << name;
        std::thread second([&] { spare = helpers.measure(second_of_wav(), "wav", rt::Instant::max()); });
        ASSERT_TRUE(test::eventually([&] { return filtered_children() == 2 && helpers.spares() == 1; })) << name;
        std::this_thread::sleep_for(50ms);
        hold_nanoseconds = std::chrono::nanoseconds(hold).count();
        pthread_kill(first.native_handle(), SIGUSR2);
        pthread_kill(second.native_handle(), SIGUSR2);
        ASSERT_TRUE(test::eventually([] { return holding.load() == 2; })) << name;
        const auto stopped = rt::Clock::now();
        helpers.stop();
        const auto took = rt::Clock::now() - stopped;
        // Within the reaper's wait, the stop returns once both have reaped their helpers.
        if (hold < 500ms) {
            EXPECT_GE(took, hold - 50ms) << name;
            EXPECT_EQ(helpers.alive(), 0u) << name;
            EXPECT_TRUE(no_children()) << name;
        }
        EXPECT_LT(took, 2s) << name;
        first.join();
        second.join();
        for (const auto& outcome : {own, spare}) {
            EXPECT_TRUE(outcome.out_of_time) << name;
            EXPECT_FALSE(outcome.unavailable) << name;
            EXPECT_EQ(outcome.duration_milli, std::nullopt) << name;
        }
        EXPECT_EQ(helpers.alive(), 0u) << name;
        EXPECT_TRUE(no_children()) << name;
    }
}

TEST(AudioMeasure, AHostThatReapsItsChildrenItselfLosesNoneOfItsOwn) {
    // SIGCHLD ignored: the kernel reaps every child at its exit, helpers included, and a pid
    // is free for the next process at once.
    ScopedAction ignored(SIGCHLD, SIG_IGN);
    pid_t own = -1;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "30";
    char* argv[] = {sleep_path, seconds, nullptr};
    char* envp[] = {nullptr};
    ASSERT_EQ(posix_spawn(&own, sleep_path, nullptr, nullptr, argv, envp), 0);
    {
        Helpers helpers(QVN_AUDIO_HELPER, 1, asked_fault);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s).duration_milli, 1000u);
        }
        {
            FaultScope scope(Fault::crash);
            auto crashed = helpers.measure(second_of_wav(), "wav", rt::Clock::now() + 10s);
            EXPECT_EQ(crashed.duration_milli, std::nullopt);
            EXPECT_FALSE(crashed.unavailable);
        }
        helpers.stop();
        EXPECT_EQ(helpers.alive(), 0u);
    }
    // The host's own child still runs, never signalled or waited for.
    siginfo_t info{};
    EXPECT_EQ(waitid(P_PID, static_cast<id_t>(own), &info, WEXITED | WNOHANG | WNOWAIT), 0);
    EXPECT_EQ(info.si_pid, 0);
    EXPECT_EQ(::kill(own, 0), 0);
    ::kill(own, SIGKILL);
    EXPECT_TRUE(test::eventually(no_children));
}

TEST(AudioMeasure, TheHelperLivesBesideTheModule) {
    EXPECT_EQ(helper_beside("/opt/gw/python/qvn_gateway_native.so"), "/opt/gw/python/qvn-audio-measure");
    EXPECT_EQ(helper_beside("/qvn_gateway_native.so"), "/qvn-audio-measure");
    EXPECT_EQ(helper_beside("qvn_gateway_native.so"), "./qvn-audio-measure");
}

TEST(MeasureWire, RequestsTravelAsLettersAndDigitsOnly) {
    struct Case {
        std::string hint;
        std::string travels;
    };
    for (const auto& [hint, travels] : std::vector<Case>{
             {"m4a", "m4a"}, {"", ""}, {"../etc/passwd", "etcpasswd"}, {"WAV", ""}, {std::string(40, 'a'), std::string(32, 'a')}}) {
        auto decoded = measure_wire::decode_request(measure_wire::encode_request(hint, Fault::open));
        ASSERT_TRUE(decoded) << hint;
        EXPECT_EQ(decoded->hint, travels) << hint;
        EXPECT_EQ(decoded->fault, Fault::open) << hint;
    }
}

TEST(MeasureWire, OnlyWholeMessagesDecode) {
    const std::string request = measure_wire::encode_request("mp3", Fault::none);
    for (const auto& bad : std::vector<std::string>{
             "", request.substr(0, 6), request + "x", "QVNX" + request.substr(4),
             request.substr(0, 4) + std::string(1, '\1') + request.substr(5),  // the version before
             request.substr(0, 4) + std::string(1, '\3') + request.substr(5),  // a later one
             request.substr(0, 5) + std::string(1, '\x09') + request.substr(6),  // no such fault
             request.substr(0, 7) + "M3P"}) {
        EXPECT_FALSE(measure_wire::decode_request(bad)) << bad.size();
    }
    const auto answer = measure_wire::encode_answer(123'456'789'012ull);
    const std::string whole(answer.begin(), answer.end());
    EXPECT_EQ(measure_wire::decode_answer(whole)->duration_milli, 123'456'789'012ull);
    const auto none = measure_wire::encode_answer(std::nullopt);
    EXPECT_EQ(measure_wire::decode_answer(std::string(none.begin(), none.end()))->duration_milli, std::nullopt);
    std::string unmeasured_with_value = std::string(none.begin(), none.end());
    unmeasured_with_value[5] = 1;
    for (const auto& bad : std::vector<std::string>{"", whole.substr(0, 12), whole + std::string(1, '\0'), "QVNM" + whole.substr(4),
                                                    whole.substr(0, 4) + "\2" + whole.substr(5), unmeasured_with_value}) {
        EXPECT_FALSE(measure_wire::decode_answer(bad)) << bad.size();
    }
}

TEST(MeasureWire, TheHelpersStartAndRefusalDecodeOnlyWhole) {
    const auto started = measure_wire::encode_started();
    const std::string start(started.begin(), started.end());
    EXPECT_TRUE(measure_wire::is_started(start));
    for (const auto& bad : std::vector<std::string>{"", "QVN", start + "x", "QVNA", "qvns", "QVNR"}) {
        EXPECT_FALSE(measure_wire::is_started(bad)) << bad;
    }
    struct Case {
        std::string what;
        std::string travels;
    };
    for (const auto& [what, travels] : std::vector<Case>{
             {std::string(kRefusal), std::string(kRefusal)},
             {"", ""},
             // Printable ASCII only, so that the operator's line holds the helper's words alone.
             {std::string("line\nbreak\x01\xff\x7f~"), "line?break???~"},
             {std::string(300, 'a'), std::string(measure_wire::kRefusedText, 'a')}}) {
        const std::string message = measure_wire::encode_refused(what);
        EXPECT_LE(message.size(), measure_wire::kHelperMessageMax);
        EXPECT_EQ(measure_wire::decode_refused(message), travels) << what;
        EXPECT_FALSE(measure_wire::is_started(message));
        EXPECT_FALSE(measure_wire::decode_answer(message));
    }
    for (const auto& bad : std::vector<std::string>{
             "", "QVN", "QVNS", "QVNAno", "qvnrno", "QVNR" + std::string(measure_wire::kRefusedText + 1, 'a'),
             "QVNRtab\there", std::string("QVNRnul\0", 8), "QVNR\x80"}) {
        EXPECT_FALSE(measure_wire::decode_refused(bad)) << bad;
    }
    // Neither is an answer, nor a request.
    EXPECT_FALSE(measure_wire::decode_answer(start));
    EXPECT_FALSE(measure_wire::decode_request(start));
}

}  // namespace audio_measure_test
}  // namespace qvn::audio_measure
