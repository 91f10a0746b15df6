// The lazy timer: a deadline moved many times fires once, at the last deadline; a disarmed or
// ownerless timer never fires; an expiry may arm it again.
#include "rt/lazy_timer.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

using namespace qvn;
using namespace std::chrono_literals;

namespace {

// Arms a timer on a context run by the test's own thread, counts its expiries and records when the
// last one came. owner_on builds the shared owner and registers the counting callback; each test
// then moves, drops or renews the deadline and runs the context for a bounded time. Handlers run
// only inside run_for, so the plain counters need no lock.
struct Owner {
    explicit Owner(boost::asio::io_context& io) : timer(io.get_executor()) {}
    rt::LazyTimer timer;
    int fired = 0;
    rt::Instant fired_at{};
};

std::shared_ptr<Owner> owner_on(boost::asio::io_context& io) {
    auto owner = std::make_shared<Owner>(io);
    // The callback captures a raw pointer because the timer is a member of the owner: a shared_ptr
    // captured here could keep the owner alive through its own member.
    owner->timer.on_expiry(owner, [raw = owner.get()] {
        ++raw->fired;
        raw->fired_at = rt::Clock::now();
    });
    return owner;
}

TEST(LazyTimer, AMovedDeadlineFiresOnceAtTheLastOne) {
    boost::asio::io_context io;
    auto owner = owner_on(io);
    const auto start = rt::Clock::now();
    for (int i = 1; i <= 20; ++i) owner->timer.arm(start + i * 2ms);  // later each time
    // The loop ends at start + 40ms, so this call moves the deadline 10ms back; the expected bound
    // follows the last call, not the latest time.
    owner->timer.arm(start + 30ms);
    io.run_for(200ms);
    EXPECT_EQ(owner->fired, 1);
    EXPECT_GE(owner->fired_at, start + 30ms);
    EXPECT_FALSE(owner->timer.armed());
}

TEST(LazyTimer, AnEarlierDeadlineIsNotDelayedByALaterOne) {
    boost::asio::io_context io;
    auto owner = owner_on(io);
    const auto start = rt::Clock::now();
    owner->timer.arm(start + 10s);
    owner->timer.arm(start + 10ms);
    // The window is far shorter than 10s, so an expiry seen here can only belong to the 10ms
    // deadline.
    io.run_for(500ms);
    EXPECT_EQ(owner->fired, 1);
}

TEST(LazyTimer, DisarmedCancelledOrOwnerlessItNeverFires) {
    for (int way = 0; way < 3; ++way) {
        SCOPED_TRACE(way);
        boost::asio::io_context io;
        auto owner = owner_on(io);
        owner->timer.arm(rt::Clock::now() + 5ms);
        auto* raw = owner.get();
        int fired_after_release = 0;
        if (way == 0) owner->timer.disarm();
        if (way == 1) owner->timer.cancel();
        if (way == 2) {
            // Counts in a local instead of the owner's field, which can no longer be read once the
            // owner is released.
            raw->timer.on_expiry(owner, [&] { ++fired_after_release; });
            owner.reset();  // the timer goes with its owner
        }
        io.run_for(50ms);
        if (owner) {
            EXPECT_EQ(owner->fired, 0);
        }
        EXPECT_EQ(fired_after_release, 0);
    }
}

TEST(LazyTimer, AnExpiryMayArmItAgain) {
    boost::asio::io_context io;
    auto owner = std::make_shared<Owner>(io);
    owner->timer.on_expiry(owner, [raw = owner.get()] {
        // Expiries one and two arm the next; the third makes the count 3 and arms nothing, which
        // ends the chain.
        if (++raw->fired < 3) raw->timer.arm(rt::Clock::now() + 2ms);
    });
    owner->timer.arm(rt::Clock::now() + 2ms);
    io.run_for(300ms);
    EXPECT_EQ(owner->fired, 3);
}

}  // namespace
