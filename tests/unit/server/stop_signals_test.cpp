// SIGINT and SIGTERM taken once for every claim under way: each claim hears each signal, the
// host's handlers come back with the last claim (unless the host set others meanwhile), and a
// forked child acts on the signals as the host would have it.
#include "server/stop_signals.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

namespace qvn::stop_signals {
namespace stop_signals_test {

std::atomic<int> host_calls{0};
void host_handler(int) { host_calls.fetch_add(1); }
void other_handler(int) {}

using Handler = void (*)(int);

Handler current(int signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    return action.sa_handler;
}

bool readable(int fd, int milliseconds = 0) {
    pollfd entry{fd, POLLIN, 0};
    return poll(&entry, 1, milliseconds) == 1 && (entry.revents & POLLIN) != 0;
}

// The host's handlers for the test, and the process's as they were after it.
struct HostHandlers {
    HostHandlers() {
        struct sigaction action {};
        action.sa_handler = &host_handler;
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, &saved[signal == SIGINT ? 0 : 1]);
        host_calls = 0;
    }
    ~HostHandlers() {
        for (int signal : {SIGINT, SIGTERM}) sigaction(signal, &saved[signal == SIGINT ? 0 : 1], nullptr);
    }
    struct sigaction saved[2] {};
};

TEST(StopSignals, EveryClaimHearsEverySignalAndTheLastGivesTheHostsHandlersBack) {
    HostHandlers host;
    auto first = Claim::take();
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(installed(SIGINT));
    EXPECT_TRUE(installed(SIGTERM));
    raise(SIGTERM);
    EXPECT_TRUE(readable((*first)->descriptor(), 1000));
    auto second = Claim::take();
    ASSERT_TRUE(second) << second.error();
    EXPECT_FALSE(readable((*second)->descriptor()));
    raise(SIGINT);
    EXPECT_TRUE(readable((*second)->descriptor(), 1000));
    EXPECT_EQ(host_calls.load(), 0);

    // Either order: the signals stay taken while a claim is left.
    for (bool first_goes_first : {true, false}) {
        auto& early = first_goes_first ? first : second;
        auto& late = first_goes_first ? second : first;
        early->reset();
        EXPECT_TRUE(installed(SIGTERM));
        auto hears = Claim::take();
        ASSERT_TRUE(hears);
        raise(SIGTERM);
        EXPECT_TRUE(readable((*hears)->descriptor(), 1000));
        EXPECT_EQ(host_calls.load(), 0);
        late->reset();
        EXPECT_TRUE(installed(SIGTERM));
        hears->reset();
        EXPECT_EQ(current(SIGINT), &host_handler);
        EXPECT_EQ(current(SIGTERM), &host_handler);
        raise(SIGTERM);
        raise(SIGINT);
        EXPECT_EQ(host_calls.exchange(0), 2);
        first = Claim::take();
        second = Claim::take();
        ASSERT_TRUE(first && second);
    }
}

TEST(StopSignals, AHandlerTheHostSetMeanwhileStays) {
    HostHandlers host;
    auto claim = Claim::take();
    ASSERT_TRUE(claim);
    signal(SIGTERM, &other_handler);
    claim->reset();
    EXPECT_EQ(current(SIGTERM), &other_handler);
    EXPECT_EQ(current(SIGINT), &host_handler);

    // A claim taken after the host's change takes it again, and gives that one back.
    auto again = Claim::take();
    ASSERT_TRUE(again);
    EXPECT_TRUE(installed(SIGTERM));
    again->reset();
    EXPECT_EQ(current(SIGTERM), &other_handler);
}

TEST(StopSignals, AForkedChildEndsByTheSignalAndThePipeHearsNothing) {
    // The host's action for SIGTERM is the default one: the child ends by it.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    struct sigaction saved {};
    sigaction(SIGTERM, &defaults, &saved);
    {
        auto claim = Claim::take();
        ASSERT_TRUE(claim);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (installed(SIGTERM) || installed(SIGINT)) _exit(3);
            raise(SIGTERM);
            _exit(4);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
        EXPECT_FALSE(readable((*claim)->descriptor(), 100));
        EXPECT_TRUE(installed(SIGTERM));
    }
    EXPECT_EQ(current(SIGTERM), SIG_DFL);
    sigaction(SIGTERM, &saved, nullptr);
}

}  // namespace stop_signals_test
}  // namespace qvn::stop_signals
