#include "base/cpus.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/event.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/tracked.hpp"
#include "support/eventually.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <thread>

using namespace qvn::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}
}  // namespace

// A process confined to some CPUs (taskset, a cpuset) gets one worker per CPU it may use,
// not one per CPU of the machine.
TEST(Runtime, DefaultWorkersFollowTheCpusTheProcessMayUse) {
    cpu_set_t all;
    CPU_ZERO(&all);
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(qvn::cpus::available(), static_cast<std::size_t>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);  // this thread; new threads inherit it
    EXPECT_EQ(qvn::cpus::available(), 1u);
    {
        Runtime runtime;
        EXPECT_EQ(runtime.worker_count(), 1u);
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
    Runtime runtime;
    EXPECT_EQ(runtime.worker_count(), static_cast<std::size_t>(CPU_COUNT(&all)));
}

TEST(Runtime, BlockOnRunsOnWorkersAndReturnsTheValue) {
    Runtime runtime(2);
    EXPECT_EQ(runtime.worker_count(), 2u);
    auto result = runtime.block_on([]() -> asio::awaitable<std::string> { co_return thread_name(); }());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->starts_with("qvn-worker-")) << *result;
    auto failed = runtime.block_on([]() -> asio::awaitable<int> {
        throw std::runtime_error("no");
        co_return 1;
    }());
    EXPECT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no");
}

TEST(BlockingPool, RunsOffTheWorkersAndCatchesExceptions) {
    Runtime runtime(1, 2);
    auto result = runtime.block_on([&]() -> asio::awaitable<std::string> {
        auto ran_on = co_await runtime.blocking().run([] { return thread_name(); });
        auto back_on = thread_name();
        auto failed = co_await runtime.blocking().run([]() -> int { throw std::runtime_error("job failed"); });
        auto nothing = co_await runtime.blocking().run([] {});
        EXPECT_TRUE(nothing.has_value());
        co_return *ran_on + "|" + back_on + "|" + (failed ? std::string("?") : failed.error());
    }());
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->starts_with("qvn-blocking-")) << *result;
    EXPECT_TRUE(result->ends_with("|qvn-worker-0|job failed")) << *result;
}

TEST(Tracked, CounterFollowsTheTask) {
    Runtime runtime(2);
    auto counter = std::make_shared<TaskCounter>();
    auto go = std::make_shared<Event>();
    auto done = std::make_shared<Event>();
    spawn_tracked(runtime.executor(), counter, [](std::shared_ptr<Event> go, std::shared_ptr<Event> done) -> asio::awaitable<void> {
        co_await go->wait();
        done->set();
    }(go, done));
    EXPECT_EQ(counter->value(), 1u);
    go->set();
    runtime.block_on(done->wait());
    // The count drops as the task's frame goes, just after `done` woke this thread.
    EXPECT_TRUE(qvn::test::eventually([&] { return counter->value() == 0u; })) << counter->value();
}

TEST(Tracked, ShutdownDestroysParkedTasksAndReleasesWhatTheyHold) {
    auto counter = std::make_shared<TaskCounter>();
    auto semaphore = Semaphore::create(1);
    auto held = semaphore->try_acquire();
    std::weak_ptr<int> watched;
    {
        Runtime runtime(2);
        auto state = std::make_shared<int>(7);
        watched = state;
        // Parked forever on a semaphore that the test holds; the task owns `state`.
        spawn_tracked(runtime.executor(), counter,
                      [](std::shared_ptr<Semaphore> s, std::shared_ptr<int> state) -> asio::awaitable<void> {
                          auto permit = co_await s->acquire();
                          (void)state;
                      }(semaphore, std::move(state)));
        EXPECT_EQ(counter->value(), 1u);
        ASSERT_TRUE(qvn::test::eventually([&] { return semaphore->waiting() == 1u; }));
        runtime.shutdown();
        EXPECT_EQ(counter->value(), 0u);
        EXPECT_TRUE(watched.expired());
    }
    held.reset();
    EXPECT_TRUE(semaphore->all_free());
}
