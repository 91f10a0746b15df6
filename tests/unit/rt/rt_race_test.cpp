/*
 * Races pairs of coroutines, or one coroutine against a deadline, and checks who wins and what
 * becomes of the loser. value_after supplies an operation that ends at once or after a delay, and
 * wait_event one that reports a cancelled wait through a flag. The index of a race's result names
 * the winner, while with_deadline gives an optional that is empty when time ran out first.
 */
#include "rt/event.hpp"
#include "rt/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <string>

using namespace qvn::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<int> value_after(Duration delay, int value) {
    // A zero delay skips the suspension altogether, which the tie cases depend on.
    if (delay > Duration::zero()) co_await sleep_for(delay);
    co_return value;
}

asio::awaitable<std::string> wait_event(Event& event, bool& cancelled) {
    try {
        co_await event.wait();
    } catch (const boost::system::system_error&) {
        cancelled = true;
        // Rethrown so that a cancelled wait ends in an error and does not return a value.
        throw;
    }
    co_return "event";
}

// Drives the task on a context of its own until no work is left. The task must end with a value:
// detached drops an exception, and out would then be empty when it is read.
template <class T>
T run(asio::awaitable<T> task) {
    asio::io_context io;
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
    io.run();
    return std::move(*out);
}

}  // namespace

TEST(Race, FirstToFinishWinsAndTheLoserIsCancelled) {
    // Never set, so only cancellation can end a wait on it.
    Event never;
    bool cancelled = false;
    auto result = run(race(value_after(0ms, 1), wait_event(never, cancelled)));
    EXPECT_EQ(result.index(), 0u);
    EXPECT_EQ(std::get<0>(result), 1);
    EXPECT_TRUE(cancelled);

    cancelled = false;
    auto second = run(race(wait_event(never, cancelled), value_after(0ms, 2)));
    EXPECT_EQ(second.index(), 1u);
    EXPECT_EQ(std::get<1>(second), 2);
    EXPECT_TRUE(cancelled);
}

TEST(Race, FirstArgumentWinsWhenBothAreReady) {
    Event ready;
    ready.set();
    bool cancelled = false;
    // Both complete without suspending; the tie goes to the first argument whichever order they ran.
    auto result = run(race(wait_event(ready, cancelled), value_after(0ms, 2)));
    EXPECT_EQ(result.index(), 0u);
    auto other = run(race(value_after(0ms, 1), wait_event(ready, cancelled)));
    EXPECT_EQ(other.index(), 0u);
    // The event wait lost the second race, but it had already finished, so no cancellation reached
    // it.
    EXPECT_FALSE(cancelled);
}

TEST(Race, VoidOperationsAndDeadlines) {
    auto slept = run(race(sleep_for(1ms), value_after(200ms, 5)));
    EXPECT_EQ(slept.index(), 0u);
    auto on_time = run(with_deadline(value_after(0ms, 3), Clock::now() + 1s));
    EXPECT_EQ(on_time, std::optional<int>(3));
    auto late = run(with_deadline(value_after(500ms, 3), Clock::now() + 5ms));
    EXPECT_FALSE(late.has_value());
    // A deadline already past still lets an operation that is ready at once win the tie.
    auto ready = run(with_deadline(value_after(0ms, 4), Clock::now() - 1s));
    EXPECT_EQ(ready, std::optional<int>(4));
}

TEST(Race, ErrorOfTheWinnerPropagates) {
    auto failing = []() -> asio::awaitable<int> {
        throw std::runtime_error("boom");
        // Never reached, but it makes the lambda a coroutine, so the throw comes when the race
        // runs it and not at the call to failing().
        co_return 0;
    };
    asio::io_context io;
    std::string error;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Caught inside the coroutine, because detached would drop an exception that left it.
            try {
                co_await race(failing(), value_after(100ms, 1));
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(error, "boom");
}
