// Measuring in the helper process: the answer, what a helper's crash, filter kill, hang or
// missing executable give, spares kept and let go, and no child process left behind by a
// deadline or a stop, also where the host reaps children itself. The wire between the two
// sides, byte by byte.
#include "routes/audio/audio_measure.hpp"

#include "support/audio_fixtures.hpp"
#include "support/diag_capture.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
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

TEST(AudioMeasure, AHostThatReapsItsChildrenItselfLosesNoneOfItsOwn) {
    // SIGCHLD ignored: the kernel reaps every child at its exit, helpers included, and a pid
    // is free for the next process at once.
    struct IgnoredChildren {
        struct sigaction before{};
        IgnoredChildren() {
            struct sigaction ignore{};
            ignore.sa_handler = SIG_IGN;
            sigemptyset(&ignore.sa_mask);
            sigaction(SIGCHLD, &ignore, &before);
        }
        ~IgnoredChildren() { sigaction(SIGCHLD, &before, nullptr); }
    } ignored;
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
             request.substr(0, 4) + std::string(1, '\2') + request.substr(5),  // another version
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

}  // namespace audio_measure_test
}  // namespace qvn::audio_measure
