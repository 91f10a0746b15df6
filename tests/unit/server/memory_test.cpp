/*
 * Checks when idle memory is given back: all admission permits free, nothing in flight, and
 * activity since the last release. The decision is tried first as a plain function, then through
 * single rounds of the reclaimer, and last through the periodic loop. The tests play the server by
 * changing the semaphore, counter and activity number that the inputs share with the code under
 * test.
 */
#include "server/memory.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <functional>
#include <future>
#include <optional>

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Starts out fully idle: every permit free, nothing in flight, activity at 0. The parts sit behind
// shared pointers, so later changes by a test are visible through copies of the inputs as well.
memory::IdleInputs inputs(std::size_t permits) {
    return {rt::Semaphore::create(permits), permits, std::make_shared<rt::TaskCounter>(),
            std::make_shared<std::atomic<std::uint64_t>>(0)};
}

TEST(IdleRelease, NeedsFreePermitsNothingInFlightAndNewActivity) {
    auto idle = inputs(2);
    EXPECT_FALSE(memory::should_release(idle, 0, 0));  // never served
    EXPECT_TRUE(memory::should_release(idle, 0, 3));
    {
        auto permit = idle.admission->try_acquire();
        ASSERT_TRUE(permit.has_value());
        EXPECT_FALSE(memory::should_release(idle, 0, 3));
    }
    EXPECT_TRUE(memory::should_release(idle, 0, 3));
    idle.in_flight->add();
    EXPECT_FALSE(memory::should_release(idle, 0, 3));
    idle.in_flight->sub();
    // The two numbers are the activity already accounted for and the activity now. 2 against 3
    // leaves something new to clean up after; 3 against 3 does not.
    EXPECT_TRUE(memory::should_release(idle, 2, 3));
    EXPECT_FALSE(memory::should_release(idle, 3, 3));
}

// Runs the operation on the context until it has finished (the pool's threads post back to it).
template <class T>
T finish(asio::io_context& io, asio::awaitable<T> op) {
    // Keeps the context from running out of work while the operation is away on a pool thread and
    // nothing is queued here.
    auto work = asio::make_work_guard(io);
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    const auto until = std::chrono::steady_clock::now() + test::kEventBound;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
        io.restart();
        // Short slices let the loop look at the future and the time limit again even when no
        // handler arrives.
        io.run_one_for(10ms);
    }
    EXPECT_EQ(future.wait_for(0s), std::future_status::ready) << "the operation did not finish";
    return future.get();
}

TEST(IdleRelease, ReleasesOnceAfterEachPeriodOfActivity) {
    asio::io_context io;
    rt::BlockingPool pool(1);
    auto idle = inputs(1);
    int releases = 0;
    memory::IdleReclaimer reclaimer(idle, pool, [&] { ++releases; });
    // Declared outside the steps because one step takes the permit and the next returns it.
    std::optional<rt::Permit> held;
    struct Step {
        const char* label;
        std::function<void()> before;
        bool releases;
    };
    // The steps build on each other and must keep this order. Activity added while something
    // blocks the release is not lost: the stream's 5 units bring no release while it runs, but do
    // so in the round after it ends, without further activity.
    const std::vector<Step> steps = {
        {"no activity yet", [] {}, false},
        {"activity", [&] { idle.activity->fetch_add(1); }, true},
        {"idle again: quiet", [] {}, false},
        {"a stream still running holds it back", [&] { idle.in_flight->add(); idle.activity->fetch_add(5); }, false},
        {"the stream ended", [&] { idle.in_flight->sub(); }, true},
        {"a request holds a permit", [&] { idle.activity->fetch_add(1); held = idle.admission->try_acquire(); }, false},
        {"the permit is back", [&] { held.reset(); }, true},
    };
    int expected = 0;
    for (const auto& step : steps) {
        step.before();
        EXPECT_EQ(finish(io, reclaimer.round()), step.releases) << step.label;
        if (step.releases) ++expected;
        EXPECT_EQ(releases, expected) << step.label;
    }
}

TEST(IdleRelease, TheLoopRunsRoundsOnItsPeriod) {
    asio::io_context io;
    rt::BlockingPool pool(1);
    auto idle = inputs(1);
    std::atomic<int> releases{0};
    auto work = asio::make_work_guard(io);
    asio::co_spawn(io, memory::reclaim_when_idle(idle, pool, 2ms, [&] { releases.fetch_add(1); }), asio::detached);
    // The loop has to record its starting activity of 0 before the increment below; otherwise the
    // increment would be part of the baseline and cause no release.
    io.poll();  // the loop starts and remembers the activity so far
    idle.activity->fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + test::kEventBound;
    while (releases.load() == 0 && std::chrono::steady_clock::now() < until) {
        io.restart();
        io.run_one_for(10ms);
    }
    // A single increment allows a single release, however many 2ms periods have passed.
    EXPECT_EQ(releases.load(), 1);
    io.stop();
}

}  // namespace
}  // namespace qvn
