#include "base/cpus.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/event.hpp"
#include "rt/park.hpp"
#include "rt/runtime.hpp"
#include "rt/semaphore.hpp"
#include "rt/tracked.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <set>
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

// A worker thread knows its own context, and only its own: no other thread runs it.
TEST(Runtime, AWorkerThreadRecognisesOnlyItsOwnContext) {
    Runtime runtime(2, 1);
    asio::io_context& first = runtime.context();
    asio::io_context& second = runtime.context();
    ASSERT_NE(&first, &second);
    EXPECT_FALSE(park::on_own_worker(first));
    auto seen = asio::post(first, asio::use_future([&] {
                    return std::pair(park::on_own_worker(first), park::on_own_worker(second));
                })).get();
    EXPECT_TRUE(seen.first);
    EXPECT_FALSE(seen.second);
    bool elsewhere = true;
    std::thread([&] { elsewhere = park::on_own_worker(first) || park::on_own_worker(second); }).join();
    EXPECT_FALSE(elsewhere);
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

// The stop request reaches a counted task that waits for it, and a wait begun after it ends at once.
TEST(Tracked, StopRequestWakesTheCountedTasks) {
    Runtime runtime(2);
    auto counter = std::make_shared<TaskCounter>();
    EXPECT_FALSE(counter->stop_requested());
    spawn_tracked(runtime.executor(), counter, [](std::shared_ptr<TaskCounter> counter) -> asio::awaitable<void> {
        co_await counter->stop_requested_wait();
    }(counter));
    EXPECT_EQ(counter->value(), 1u);
    counter->request_stop();
    EXPECT_TRUE(counter->stop_requested());
    EXPECT_TRUE(qvn::test::eventually([&] { return counter->value() == 0u; })) << counter->value();
    EXPECT_TRUE(runtime.block_on(counter->stop_requested_wait()));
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

namespace {
asio::awaitable<std::string> name_after_hops(asio::any_io_executor executor) {
    // Several suspensions through the executor: every step must come back to the same thread.
    std::string first = thread_name();
    for (int i = 0; i < 5; ++i) co_await asio::post(executor, asio::use_awaitable);
    std::string last = thread_name();
    co_return first == last ? first : first + "!=" + last;
}
}  // namespace

// Each worker's executor is run by its one thread, so a task never changes threads; executor()
// hands the workers out in turn.
TEST(Runtime, EachWorkerExecutorStaysOnItsThreadAndExecutorTakesTurns) {
    Runtime runtime(3);
    auto executors = runtime.executors();
    ASSERT_EQ(executors.size(), 3u);
    for (std::size_t i = 0; i < executors.size(); ++i) {
        auto name = asio::co_spawn(executors[i], name_after_hops(executors[i]), asio::use_future).get();
        EXPECT_EQ(name, "qvn-worker-" + std::to_string(i));
    }
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        auto executor = runtime.executor();
        seen.insert(asio::co_spawn(executor, name_after_hops(executor), asio::use_future).get());
    }
    EXPECT_EQ(seen, (std::set<std::string>{"qvn-worker-0", "qvn-worker-1", "qvn-worker-2"}));
}

// A task parked on one worker that holds the socket of another worker's context is destroyed at
// shutdown without touching a destroyed context.
TEST(Tracked, ShutdownDestroysTasksHoldingObjectsOfOtherWorkers) {
    auto semaphore = Semaphore::create(1);
    auto held = semaphore->try_acquire();
    std::weak_ptr<int> watched;
    {
        Runtime runtime(2);
        auto executors = runtime.executors();
        auto state = std::make_shared<int>(1);
        watched = state;
        auto counter = std::make_shared<TaskCounter>();
        for (std::size_t i = 0; i < 2; ++i) {
            auto timer = std::make_shared<asio::steady_timer>(executors[1 - i], std::chrono::hours(1));
            spawn_tracked(executors[i], counter,
                          [](std::shared_ptr<Semaphore> s, std::shared_ptr<int> state,
                             std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
                              auto permit = co_await s->acquire();
                              (void)state;
                              (void)timer;
                          }(semaphore, state, timer));
            // A second task waits on the other worker's timer itself.
            spawn_tracked(executors[i], counter,
                          [](std::shared_ptr<int> state, std::shared_ptr<asio::steady_timer> timer) -> asio::awaitable<void> {
                              co_await timer->async_wait(asio::use_awaitable);
                              (void)state;
                          }(state, timer));
        }
        state.reset();
        ASSERT_TRUE(qvn::test::eventually([&] { return semaphore->waiting() == 2u; }));
        runtime.shutdown();
        EXPECT_EQ(counter->value(), 0u);
        EXPECT_TRUE(watched.expired());
    }
    held.reset();
    EXPECT_TRUE(semaphore->all_free());
}

// A worker that is out of work (polling for more or asleep) leaves a core to threads that spin
// while they wait; only when none is does every_worker_busy() tell them to sleep instead.
TEST(Runtime, EveryWorkerIsBusyOnlyWhileNoneIsOutOfWork) {
    EXPECT_FALSE(every_worker_busy()) << "no runtime runs";
    Runtime runtime(2);
    ASSERT_TRUE(qvn::test::eventually([] { return !every_worker_busy(); }));
    auto executors = runtime.executors();
    qvn::test::Gate gate;
    std::atomic<int> holding{0};
    // A task's step that keeps its worker: posted from a step already running there, as a
    // resumed task's steps are.
    auto hold = [&](asio::any_io_executor executor) {
        asio::post(executor, [&, executor] {
            asio::post(executor, [&] {
                ++holding;
                gate.wait();
            });
        });
    };
    hold(executors[0]);
    ASSERT_TRUE(qvn::test::eventually([&] { return holding.load() == 1; }));
    // The other worker may be between a wake-up and its next look for work for a moment.
    EXPECT_TRUE(qvn::test::eventually([] { return !every_worker_busy(); })) << "the other worker is out of work";
    hold(executors[1]);
    ASSERT_TRUE(qvn::test::eventually([&] { return holding.load() == 2; }));
    EXPECT_TRUE(qvn::test::eventually([] { return every_worker_busy(); }));
    gate.release();
    EXPECT_TRUE(qvn::test::eventually([] { return !every_worker_busy(); }));
    runtime.shutdown();
    EXPECT_FALSE(every_worker_busy()) << "no runtime runs";
}
