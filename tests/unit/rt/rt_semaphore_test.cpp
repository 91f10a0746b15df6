/*
 * Exercises the counting semaphore from both sides: immediate attempts through try_acquire, and
 * coroutines that queue on an io_context until permits come back. Permits are owning handles, so
 * the tests steer the semaphore by keeping, moving, releasing or destroying them, and then read
 * available, waiting and all_free. Coroutines write their outcome into locals of the test, which
 * must therefore outlive the context's run. Calls to poll move the coroutines as far as they can
 * go without blocking, while run and run_for carry them to the end.
 */
#include "rt/race.hpp"
#include "rt/semaphore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qvn::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Takes n permits, records the name, holds the permit until `hold` is destroyed by the test.
struct Log {
    std::vector<std::string> order;
    std::vector<Permit> held;
};

// The semaphore pointer is taken by value so that the coroutine frame keeps it alive while queued.
// The log is a reference and must outlive the coroutine. Moving the permit into the log keeps it
// from being returned when the frame ends.
asio::awaitable<void> take(std::shared_ptr<Semaphore> sem, std::size_t n, std::string name, Log& log) {
    auto permit = co_await sem->acquire(n);
    log.order.push_back(name);
    log.held.push_back(std::move(permit));
}

}  // namespace

TEST(Semaphore, PermitsReturnOnDestruction) {
    auto sem = Semaphore::create(3);
    EXPECT_TRUE(sem->all_free());
    {
        auto p = sem->try_acquire(2);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->count(), 2u);
        EXPECT_EQ(sem->available(), 1u);
        EXPECT_FALSE(sem->all_free());
        EXPECT_FALSE(sem->try_acquire(2));
        // Moving hands over ownership without returning anything, so the count stays at 1. At the
        // end of the block both handles are destroyed, yet the two permits come back once.
        auto moved = std::move(*p);
        EXPECT_EQ(sem->available(), 1u);
    }
    EXPECT_TRUE(sem->all_free());
    auto p = sem->try_acquire(3);
    // An explicit release gives the permits back while the handle itself still exists.
    p->release();
    EXPECT_TRUE(sem->all_free());
}

TEST(Semaphore, WaitersAreServedInArrivalOrderEvenWhenSmallerOnesFit) {
    asio::io_context io;
    auto sem = Semaphore::create(2);
    Log log;
    auto first = sem->try_acquire(2);
    asio::co_spawn(io, take(sem, 2, "big", log), asio::detached);
    asio::co_spawn(io, take(sem, 1, "small", log), asio::detached);
    // Both coroutines start here in spawn order and park, which fixes their places in the queue:
    // big, then small.
    io.poll();
    EXPECT_TRUE(log.order.empty());
    EXPECT_EQ(sem->waiting(), 2u);
    // One permit back: "small" would fit, but "big" is first in line.
    first->release();
    // Both permits are already meant for big at this point, before its coroutine has resumed, so
    // an immediate attempt for even one gets nothing.
    first = sem->try_acquire(1);
    ASSERT_TRUE(!first);  // nobody jumps the queue either
    io.poll();
    EXPECT_EQ(log.order, (std::vector<std::string>{"big"}));
    // Destroying big's permit returns 2, which lets small through on the next poll.
    log.held.clear();
    io.poll();
    EXPECT_EQ(log.order, (std::vector<std::string>{"big", "small"}));
    log.held.clear();
    io.poll();
    EXPECT_TRUE(sem->all_free());
}

TEST(Semaphore, CancelledWaiterLeavesQueueAndUnblocksThoseBehind) {
    asio::io_context io;
    auto sem = Semaphore::create(2);
    Log log;
    auto one = sem->try_acquire(1);
    // The outer optional tells whether the coroutine finished, the inner one whether it got its
    // permits. A timeout is therefore a set outer value holding an empty inner one.
    std::optional<std::optional<Permit>> timed;
    // Needs 2 while only 1 is free: times out. The 1-permit waiter behind it must then proceed.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> { timed = co_await sem->acquire_until(Clock::now() + 20ms, 2); },
        asio::detached);
    asio::co_spawn(io, take(sem, 1, "behind", log), asio::detached);
    io.run_for(10s);  // returns as soon as both have finished
    ASSERT_TRUE(timed.has_value());
    EXPECT_FALSE(timed->has_value());
    EXPECT_EQ(log.order, (std::vector<std::string>{"behind"}));
    EXPECT_EQ(sem->waiting(), 0u);
    log.held.clear();
    // The timed-out request must have kept nothing: once the one permit here and the one held in
    // the log are back, both are free.
    one.reset();
    EXPECT_TRUE(sem->all_free());
}

TEST(Semaphore, TimedAcquireTakesFreePermitsEvenPastTheDeadline) {
    asio::io_context io;
    auto sem = Semaphore::create(1);
    std::optional<std::optional<Permit>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await sem->acquire_until(Clock::now() - 1s); }, asio::detached);
    io.run();
    ASSERT_TRUE(got && *got);
    EXPECT_FALSE(sem->all_free());
    // Destroys the granted permit and also clears the outer optional, so a value seen further down
    // can only come from the second coroutine.
    got.reset();
    EXPECT_TRUE(sem->all_free());
    // Held elsewhere and the deadline already passed: nothing, at once.
    auto held = sem->try_acquire();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await sem->acquire_until(Clock::now() - 1s); }, asio::detached);
    // The earlier run ended for lack of work and left the context stopped; without a restart the
    // next run would return at once.
    io.restart();
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

TEST(Semaphore, ReleaseFromAnotherThreadWakesWaiter) {
    asio::io_context io;
    auto sem = Semaphore::create(1);
    auto held = sem->try_acquire();
    bool acquired = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto p = co_await sem->acquire();
            acquired = true;
        },
        asio::detached);
    // Parks the coroutine in the queue before the other thread starts, so the release really has a
    // waiter to wake.
    io.poll();
    std::thread releaser([&] { held.reset(); });
    io.run();  // the parked wait counts as work until it completes
    releaser.join();
    EXPECT_TRUE(acquired);
    EXPECT_TRUE(sem->all_free());
}

namespace {

// Builds the result in place in the caller's optional, which stays empty if the wait never ends.
// The reference must outlive the coroutine.
asio::awaitable<void> take_before(std::shared_ptr<Semaphore> sem, Instant deadline,
                                  std::optional<std::expected<Permit, AcquireRefusal>>& out) {
    out.emplace(co_await sem->acquire_before(deadline));
}

// The plain acquire has no refusal value to return, so a closed semaphore shows up as a
// system_error. A permit that is granted goes back at the end of the try block.
asio::awaitable<void> take_or_fail(std::shared_ptr<Semaphore> sem, std::optional<bool>& cancelled) {
    try {
        auto permit = co_await sem->acquire();
        cancelled = false;
    } catch (const boost::system::system_error&) {
        cancelled = true;
    }
}

}  // namespace

// A close outranks both a free permit and a passed deadline, and a free permit outranks a passed
// deadline. Each case gets its own context and semaphore, so no state carries over.
TEST(Semaphore, BoundedAcquireTellsTheDeadlineFromAClose) {
    struct Case {
        const char* name;
        bool free_permit;
        bool closed;
        Duration deadline_in;
        std::optional<AcquireRefusal> refusal;  // nothing: granted
    };
    const std::vector<Case> cases = {
        {"free, deadline ahead", true, false, 1h, std::nullopt},
        {"free, deadline passed: the free permit wins the tie", true, false, -1s, std::nullopt},
        {"held, deadline passed", false, false, -1s, AcquireRefusal::deadline},
        {"held, deadline reached while queued", false, false, 20ms, AcquireRefusal::deadline},
        {"closed with a free permit", true, true, 1h, AcquireRefusal::closed},
        {"closed, deadline passed", false, true, -1s, AcquireRefusal::closed},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        auto sem = Semaphore::create(1);
        std::optional<Permit> held;
        // The single permit has to be taken before the close, since a closed semaphore hands out
        // none.
        if (!c.free_permit) held = sem->try_acquire();
        if (c.closed) sem->close();
        std::optional<std::expected<Permit, AcquireRefusal>> got;
        asio::co_spawn(io, take_before(sem, Clock::now() + c.deadline_in, got), asio::detached);
        // Returns as soon as the coroutine is done; the ten seconds only bound a wait that fails
        // to end, such as one that overlooks the close and sits out its one-hour deadline.
        io.run_for(10s);
        ASSERT_TRUE(got.has_value()) << c.name;
        if (!c.refusal) {
            EXPECT_TRUE(got->has_value()) << c.name;
        } else {
            ASSERT_FALSE(got->has_value()) << c.name;
            EXPECT_EQ(got->error(), *c.refusal) << c.name;
        }
        EXPECT_EQ(sem->waiting(), 0u) << c.name;
    }
}

TEST(Semaphore, CloseEndsQueuedWaitsAndRefusesLaterOnes) {
    asio::io_context io;
    auto sem = Semaphore::create(1);
    auto held = sem->try_acquire();
    std::optional<std::expected<Permit, AcquireRefusal>> bounded;
    std::optional<bool> plain_cancelled;
    asio::co_spawn(io, take_before(sem, Clock::now() + 1h, bounded), asio::detached);
    asio::co_spawn(io, take_or_fail(sem, plain_cancelled), asio::detached);
    // Queues both kinds of wait before the close, so that it has to end waits already parked and
    // not just refuse new ones.
    io.poll();
    EXPECT_EQ(sem->waiting(), 2u);
    EXPECT_FALSE(sem->closed());
    sem->close();
    sem->close();  // idempotent
    EXPECT_TRUE(sem->closed());
    io.run_for(10s);
    ASSERT_TRUE(bounded);
    ASSERT_FALSE(bounded->has_value());
    EXPECT_EQ(bounded->error(), AcquireRefusal::closed);
    EXPECT_EQ(plain_cancelled, true);
    EXPECT_EQ(sem->waiting(), 0u);
    // Held permits still come back; none is handed out again.
    held.reset();
    EXPECT_TRUE(sem->all_free());
    EXPECT_FALSE(sem->try_acquire());
}
