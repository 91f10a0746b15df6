/*
 * Passes single values through a one-shot channel and checks what each end sees when the other
 * sends, closes or goes away. Tests that await spawn the receive on an io_context, and two of them
 * poll it first so that the wait is parked before the sender acts; run then carries the resumed
 * coroutine to its end. The others call the two ends directly, in a chosen order or from two
 * threads at once.
 */
#include "rt/oneshot.hpp"
#include "rt/race.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace qvn::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OneShot, ValueFromAnotherThreadReachesTheWaiter) {
    asio::io_context io;
    auto [tx, rx] = oneshot::make<std::string>();
    std::optional<std::string> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    // Runs the coroutine as far as its wait, so the send below meets a parked receiver and not one
    // that has yet to start.
    io.poll();
    std::thread([s = std::move(tx)]() mutable { EXPECT_TRUE(s.send("reply")); }).join();
    io.run();
    EXPECT_EQ(got, "reply");
}

TEST(OneShot, SenderGoneWithoutValueEndsTheWait) {
    asio::io_context io;
    auto [tx, rx] = oneshot::make<int>();
    // The outer optional tells whether the receive returned at all, the inner one whether it
    // brought a value. A wait that never ended would leave the outer one empty.
    std::optional<std::optional<int>> got;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    io.poll();
    { auto drop = std::move(tx); }
    io.run();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
}

TEST(OneShot, SendFailsWhenReceiverIsGoneAndOnlyOnce) {
    auto [tx, rx] = oneshot::make<int>();
    EXPECT_FALSE(tx.is_closed());
    EXPECT_TRUE(tx.send(1));
    // Refused although the receiver is still there and the first value is unread; that value stays
    // in place for try_receive.
    EXPECT_FALSE(tx.send(2));
    EXPECT_EQ(rx.try_receive(), 1);
    auto [tx2, rx2] = oneshot::make<int>();
    { auto drop = std::move(rx2); }
    EXPECT_TRUE(tx2.is_closed());
    EXPECT_FALSE(tx2.send(3));
}

TEST(OneShot, CancelledReceiveCanBeAwaitedAgain) {
    asio::io_context io;
    auto [tx, rx] = oneshot::make<int>();
    std::optional<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Nothing has been sent yet, so the deadline ends this receive. The receiver must stay
            // usable afterwards: the second receive gets the 42 sent in between.
            auto first = co_await with_deadline(rx.receive(), Clock::now() + 5ms);
            EXPECT_FALSE(first);
            tx.send(42);
            got = co_await rx.receive();
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, 42);
}

// Whichever end goes last frees the shared state, and must not still hold its lock then
// (checked builds abort on it). A stress of the bridge's reply pattern across threads.
TEST(OneShot, EitherEndMayBeTheLastOwner) {
    {
        auto [tx, rx] = oneshot::make<std::string>();
        EXPECT_TRUE(tx.send("a reply long enough to live on the heap"));
        { auto gone = std::move(tx); }
        EXPECT_EQ(rx.try_receive(), "a reply long enough to live on the heap");
        { auto last = std::move(rx); }
    }
    {
        auto [tx, rx] = oneshot::make<std::string>();
        { auto gone = std::move(rx); }
        EXPECT_FALSE(tx.send("nobody reads this"));
        { auto last = std::move(tx); }
    }
    // The receiver goes on this thread while the other one sends, so either end may be the last
    // from round to round. The result of the send is not checked, since both outcomes are valid
    // here.
    for (int round = 0; round < 2000; ++round) {
        auto [tx, rx] = oneshot::make<std::string>();
        std::thread sender([s = std::move(tx)]() mutable { s.send(std::string(64, 'x')); });
        { auto last = std::move(rx); }
        sender.join();
    }
}

TEST(OneShot, AValueNeverTakenIsLeftWithExactlyOneEnd) {
    // Closed before the send: the sender keeps the value. Sent before the close: the receiver's
    // close yields it.
    for (const bool sent_first : {false, true}) {
        SCOPED_TRACE(sent_first ? "sent, then closed" : "closed, then sent");
        auto [tx, rx] = oneshot::make<int>();
        std::optional<int> kept_by_sender;
        std::optional<int> kept_by_receiver;
        if (sent_first) {
            kept_by_sender = tx.send_or_return(7);
            kept_by_receiver = rx.close();
        } else {
            kept_by_receiver = rx.close();
            kept_by_sender = tx.send_or_return(7);
        }
        // A sum of 14 would mean that both ends kept the value, 0 that it was lost. Closed first
        // gives 7 + 0, sent first 0 + 7.
        EXPECT_EQ(kept_by_sender.value_or(0) + kept_by_receiver.value_or(0), 7);
        EXPECT_NE(kept_by_sender.has_value(), kept_by_receiver.has_value());
        EXPECT_EQ(kept_by_sender.has_value(), !sent_first);
        EXPECT_TRUE(tx.is_closed());
        EXPECT_FALSE(rx.try_receive().has_value());
    }
}
