/*
 * Checks how a Spawner hands coroutines and plain functions to an io_context from other threads,
 * and what happens once that context has stopped, is destroyed or was never given. Accepted work
 * reports its thread through a promise, and a different thread id proves that it ran on a worker.
 * Refused work must return false, stay unrun and be destroyed, which a Witness inside the
 * coroutine frame or closure counts. Results are shared pointers because the work may outlive the
 * expression that made it.
 */
#include "rt/runtime.hpp"
#include "rt/spawner.hpp"
#include "rt/tracked.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

namespace qvn::rt {
namespace {

namespace asio = boost::asio;

// Sets its flag when destroyed: tells whether a refused task's frame was let go.
struct Witness {
    std::shared_ptr<std::atomic<int>> destroyed;
    explicit Witness(std::shared_ptr<std::atomic<int>> d) : destroyed(std::move(d)) {}
    // Moving empties the source's pointer, so however often a witness is moved on its way into a
    // frame, one destruction is counted.
    Witness(Witness&& other) noexcept : destroyed(std::move(other.destroyed)) {}
    ~Witness() {
        if (destroyed) destroyed->fetch_add(1);
    }
};

// The coroutine does not start when called: its parameters go into the frame and wait there. The
// witness is thus destroyed with the frame, whether the body ran or not.
asio::awaitable<void> signal(std::shared_ptr<std::promise<std::thread::id>> ran, Witness witness) {
    (void)witness;
    ran->set_value(std::this_thread::get_id());
    co_return;
}

TEST(Spawner, StartsCountedTasksFromAnyThreadWhileTheRuntimeRuns) {
    Runtime runtime(1, 1);
    auto counter = std::make_shared<TaskCounter>();
    const Spawner spawner(runtime.executor());
    EXPECT_TRUE(spawner.running());
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    bool started = false;
    // The join comes before started is read, so the plain bool needs no synchronisation of its
    // own.
    std::thread([&] { started = spawner.spawn(counter, signal(ran, Witness(destroyed))); }).join();
    EXPECT_TRUE(started);
    EXPECT_NE(ran->get_future().get(), std::this_thread::get_id());
    // The promise is set while the coroutine is still running, so its frame may yet exist when the
    // future is ready. The counter and the witness are read only after the shutdown.
    runtime.shutdown();
    EXPECT_EQ(counter->value(), 0u);
    EXPECT_EQ(destroyed->load(), 1);
}

TEST(Spawner, RefusesOnceTheRuntimeStoppedOrWentAway) {
    struct Case {
        const char* name;
        bool destroy;  // else only stop the context
    };
    for (const auto& c : {Case{"stopped", false}, Case{"destroyed", true}}) {
        auto counter = std::make_shared<TaskCounter>();
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        auto ran = std::make_shared<std::promise<std::thread::id>>();
        auto io = std::make_unique<asio::io_context>();
        // The spawner is made while the context still lives and has to notice afterwards that it
        // was stopped or destroyed.
        const Spawner spawner(io->get_executor());
        io->stop();
        if (c.destroy) io.reset();
        EXPECT_FALSE(spawner.running()) << c.name;
        EXPECT_FALSE(spawner.spawn(counter, signal(ran, Witness(destroyed)))) << c.name;
        EXPECT_EQ(counter->value(), 0u) << c.name;
        EXPECT_EQ(destroyed->load(), 1) << c.name;  // the refused task was destroyed unstarted
    }
}

TEST(Spawner, PostsPlainWorkThatMayThrowWithoutStoppingTheWorker) {
    Runtime runtime(1, 1);
    const Spawner spawner(runtime.executor());
    auto first = std::make_shared<std::promise<std::thread::id>>();
    auto after = std::make_shared<std::promise<void>>();
    bool posted = false;
    std::thread([&] {
        posted = spawner.post([first] {
            // The value is set before the throw, so a ready future shows that the work started,
            // not that the exception has already been dealt with.
            first->set_value(std::this_thread::get_id());
            throw std::runtime_error("posted work failed");
        });
    }).join();
    EXPECT_TRUE(posted);
    EXPECT_NE(first->get_future().get(), std::this_thread::get_id());
    // The worker survived the exception and runs what comes next.
    EXPECT_TRUE(spawner.post([after] { after->set_value(); }));
    // The bounded wait makes a worker lost to the exception fail the test instead of hanging it.
    EXPECT_EQ(after->get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    runtime.shutdown();
}

TEST(Spawner, RefusedPostsLetTheirWorkGoUnrun) {
    for (const bool destroy : {false, true}) {
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        auto ran = std::make_shared<std::atomic<int>>(0);
        auto io = std::make_unique<asio::io_context>();
        const Spawner spawner(io->get_executor());
        io->stop();
        if (destroy) io.reset();
        // Witness can be moved but not copied; holding it through a shared_ptr keeps the closure
        // copyable. A count of 1 means that no copy of the closure is left.
        EXPECT_FALSE(spawner.post([witness = std::make_shared<Witness>(destroyed), ran] { ran->fetch_add(1); }));
        EXPECT_EQ(ran->load(), 0);
        EXPECT_EQ(destroyed->load(), 1);
    }
    EXPECT_FALSE(Spawner().post([] {}));
}

// With no context behind it, a default spawner behaves like one whose context has gone: it reports
// not running, and the refused coroutine's frame is destroyed.
TEST(Spawner, ADefaultSpawnerRefusesEverything) {
    auto counter = std::make_shared<TaskCounter>();
    auto destroyed = std::make_shared<std::atomic<int>>(0);
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    const Spawner spawner;
    EXPECT_FALSE(spawner.running());
    EXPECT_FALSE(spawner.spawn(counter, signal(ran, Witness(destroyed))));
    EXPECT_EQ(destroyed->load(), 1);
}

}  // namespace
}  // namespace qvn::rt
