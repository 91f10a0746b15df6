/*
 * Follows a single-value channel from its sender to its receivers: counting receivers, waking a
 * waiting coroutine, and ending waits when the sender goes. Ends are dropped by moving them into a
 * local that dies at once. The coroutines run on an io_context in the test's thread, with some
 * sends coming from another.
 */
#include "rt/watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace qvn::rt;
namespace asio = boost::asio;

TEST(Watch, CountsReceiversAndIgnoresSendsWithoutAny) {
    auto [tx, rx] = watch::make<bool>(false);
    EXPECT_EQ(tx.receiver_count(), 1u);
    {
        auto clone = rx;
        EXPECT_EQ(tx.receiver_count(), 2u);
    }
    EXPECT_EQ(tx.receiver_count(), 1u);
    EXPECT_TRUE(tx.send(true));
    EXPECT_EQ(tx.version(), 1u);
    { auto drop = std::move(rx); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    // A refused send must leave the value and the version alone, so both still show the earlier
    // send of true.
    EXPECT_FALSE(tx.send(false));  // no receiver: nothing changes
    EXPECT_EQ(tx.value(), true);
    EXPECT_EQ(tx.version(), 1u);
}

TEST(Watch, ChangedWakesOnSendFromAnotherThreadAndMarksSeen) {
    asio::io_context io;
    auto [tx, rx] = watch::make<int>(0);
    std::vector<int> seen;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The initial 0 counts as seen, so the first wait parks. The loop leaves after the
            // value 2, which lets the final run return.
            while (co_await rx.changed()) {
                seen.push_back(rx.borrow());
                if (rx.borrow() == 2) break;
            }
        },
        asio::detached);
    io.poll();
    EXPECT_TRUE(seen.empty());
    std::thread([&] { tx.send(1); }).join();
    // Lets the receiver read 1 before 2 is sent; the channel is asked for its current value, so a
    // later send could otherwise hide the earlier one.
    io.poll();
    std::thread([&] { tx.send(2); }).join();
    io.run();
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_FALSE(rx.has_changed());
}

TEST(Watch, WaitForExaminesAtOnceAndEndsWhenSenderGoes) {
    asio::io_context io;
    auto [tx, rx] = watch::make<bool>(true);
    std::optional<std::optional<bool>> first;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { first = co_await rx.wait_for([](bool v) { return v; }); }, asio::detached);
    io.run();
    EXPECT_EQ(first, std::optional<bool>(true));

    auto [tx2, rx2] = watch::make<bool>(false);
    // The outer optional says that the wait ended; an empty inner one says that it ended without a
    // matching value.
    std::optional<std::optional<bool>> second;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { second = co_await rx2.wait_for([](bool v) { return v; }); }, asio::detached);
    io.restart();
    // The current false does not satisfy the predicate, so the coroutine parks and only the
    // sender's destruction can end it.
    io.poll();
    EXPECT_FALSE(second);
    { auto drop = std::move(tx2); }
    io.run();
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
}

// The sender or the last receiver may free the shared state; neither may still hold its lock
// then (checked builds abort on it).
TEST(Watch, EitherEndMayBeTheLastOwner) {
    {
        auto [tx, rx] = watch::make<std::string>(std::string(64, 'a'));
        { auto gone = std::move(rx); }
        { auto last = std::move(tx); }
    }
    {
        auto [tx, rx] = watch::make<std::string>(std::string(64, 'a'));
        { auto gone = std::move(tx); }
        { auto last = std::move(rx); }
    }
}
