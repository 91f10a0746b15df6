/*
 * Exercises the bounded channel between coroutines and threads: order, back-pressure, closing from
 * either end, cancellation and close callbacks. Most tests put coroutines on an io_context and
 * either run it to completion or pump it step by step to look at a send that is still waiting.
 * Others use just the non-blocking calls and need no context at all. Dropping the last sender ends
 * the receive loop after the buffer is empty, while dropping or closing the receiver makes senders
 * fail.
 */
#include "rt/channel.hpp"
#include "rt/race.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qvn::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {
// Runs what is ready; an io_context that ran out of work stops and must be restarted first.
void pump(asio::io_context& io) {
    io.restart();
    // poll() runs ready handlers and returns without waiting, so a send blocked on a full channel
    // stays suspended and the test can inspect it.
    io.poll();
}
// A coroutine's arguments live in its frame (a lambda's captures would not).
asio::awaitable<bool> send_value(channel::Sender<std::string>& tx, std::string value) {
    // The value is owned by this frame but the sender is a reference, so the sender must outlive
    // the coroutine.
    co_return co_await tx.send(std::move(value));
}
}  // namespace

TEST(Channel, DeliversInOrderAndEndsWhenSendersAreGone) {
    asio::io_context io;
    // Room for two against six values, so the sender has to suspend and the result also covers
    // values handed over while it waits.
    auto [tx, rx] = channel::make<int>(2);
    std::vector<int> got;
    bool ended = false;
    asio::co_spawn(
        io,
        [&, tx = std::move(tx)]() mutable -> asio::awaitable<void> {
            auto second = tx;  // two senders: the end comes after both are gone
            for (int i = 0; i < 5; ++i) EXPECT_TRUE(co_await tx.send(i));
            EXPECT_TRUE(co_await second.send(99));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
            while (auto v = co_await rx.receive()) got.push_back(*v);
            ended = true;
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 99}));
    EXPECT_TRUE(ended);
}

TEST(Channel, SenderWaitsForRoomThenSeesClosedWhenReceiverGoes) {
    asio::io_context io;
    auto [tx, rx] = channel::make<std::string>(1);
    std::optional<bool> second_sent;
    EXPECT_EQ(tx.try_send("a"), channel::TrySend::sent);
    EXPECT_EQ(tx.try_send("b"), channel::TrySend::full);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { second_sent = co_await tx.send("b"); }, asio::detached);
    pump(io);
    EXPECT_FALSE(second_sent.has_value());  // back-pressure: no room
    {
        // Moved into this scope so that its closing brace destroys the receiver while the send of
        // "e" is still waiting.
        auto receiver = std::move(rx);
        EXPECT_EQ(receiver.try_receive(), "a");
        pump(io);
        EXPECT_EQ(second_sent, true);  // the freed slot took the waiting value
        EXPECT_EQ(receiver.try_receive(), "b");
        // Reading "b" emptied the only slot. "c" fills it again and "d" is refused, which sets up
        // the next waiting send.
        EXPECT_EQ(tx.try_send("c"), channel::TrySend::sent);
        EXPECT_EQ(tx.try_send("d"), channel::TrySend::full);
        second_sent.reset();
        asio::co_spawn(
            io, [&]() -> asio::awaitable<void> { second_sent = co_await tx.send("e"); }, asio::detached);
        pump(io);
        EXPECT_FALSE(second_sent.has_value());
    }  // the receiver goes away while a send waits
    // The waiting send has been told of the closure but resumes only when the context runs, so the
    // result can be read after this pump.
    pump(io);
    EXPECT_EQ(second_sent, false);
    EXPECT_TRUE(tx.is_closed());
    EXPECT_EQ(tx.try_send("f"), channel::TrySend::closed);
}

TEST(Channel, TrySendKeepTakesTheValueOnlyWhenItWasSent) {
    auto [tx, rx] = channel::make<std::string>(1);
    struct Case {
        const char* name;
        channel::TrySend outcome;
        std::optional<std::string> left;  // what the caller still holds (a sent value was moved out)
    };
    std::vector<Case> seen;
    std::string first = "first";
    seen.push_back({"room", tx.try_send_keep(first), std::nullopt});
    std::string second = "second";
    // Elements of a braced list are evaluated left to right, so the copy of the string is made
    // after the attempt and shows what the caller still holds.
    seen.push_back({"full", tx.try_send_keep(second), second});
    EXPECT_EQ(rx.try_receive(), "first");
    {
        auto gone = std::move(rx);
    }
    std::string third = "third";
    seen.push_back({"closed", tx.try_send_keep(third), third});
    const std::vector<Case> expected = {
        {"room", channel::TrySend::sent, std::nullopt},
        {"full", channel::TrySend::full, "second"},
        {"closed", channel::TrySend::closed, "third"},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].outcome, expected[i].outcome) << expected[i].name;
        // Skipped for the value that was sent: a moved-from string has an unspecified content, so
        // nothing may be expected of it.
        if (expected[i].left) {
            EXPECT_EQ(seen[i].left, expected[i].left) << expected[i].name;
        }
    }
}

TEST(Channel, ClosedWaitCompletesWhenReceiverGoes) {
    asio::io_context io;
    auto [tx, rx] = channel::make<int>(4);
    bool closed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await tx.closed();
            closed = true;
        },
        asio::detached);
    io.poll();
    EXPECT_FALSE(closed);
    // Destroys the receiver on another thread, so the wake has to cross over to the context's
    // coroutine. join() makes sure it has gone before run() starts.
    std::thread([r = std::move(rx)]() mutable { auto gone = std::move(r); }).join();
    // Runs without a restart(), which relies on the waiting coroutine still counting as
    // outstanding work after the poll() above.
    io.run();
    EXPECT_TRUE(closed);
}

TEST(Channel, CancelledReceiveLosesNothing) {
    asio::io_context io;
    auto [tx, rx] = channel::make<int>(4);
    std::vector<int> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Times out with nothing to read; the value sent afterwards is still there.
            auto first = co_await with_deadline(rx.receive(), Clock::now() + 10ms);
            EXPECT_FALSE(first.has_value());
            // Sent after the first receive was cancelled by its deadline. If that receive had left
            // its waiter registered, the 7 could go to it and be lost.
            EXPECT_EQ(tx.try_send(7), channel::TrySend::sent);
            auto second = co_await with_deadline(rx.receive(), Clock::now() + 1s);
            // The outer layer is empty when the deadline passed, the inner one when the channel
            // ended, so both are tested before the value is read.
            if (second && *second) got.push_back(**second);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(got, (std::vector<int>{7}));
}

TEST(Channel, ReceiverCloseRefusesNewValuesButDrainsBuffered) {
    auto [tx, rx] = channel::make<int>(4);
    EXPECT_EQ(tx.try_send(1), channel::TrySend::sent);
    // Closing stops new values at once but leaves the 1 in the buffer. Once that is read,
    // try_receive() returns nothing.
    rx.close();
    EXPECT_EQ(tx.try_send(2), channel::TrySend::closed);
    EXPECT_EQ(rx.try_receive(), 1);
    EXPECT_EQ(rx.try_receive(), std::nullopt);
}

TEST(Channel, ManyThreadsSendEverythingOnce) {
    asio::io_context io;
    // Three slots for four producers, so there is competition for room throughout.
    auto [tx, rx] = channel::make<int>(3);
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> producers;
    asio::io_context producer_io;
    for (int t = 0; t < kThreads; ++t) {
        asio::co_spawn(
            producer_io,
            [t, tx = tx]() mutable -> asio::awaitable<void> {
                // Gives each producer its own range: 0 to 499 for t = 0, up to 1500 to 1999 for t
                // = 3. No number occurs twice across producers.
                for (int i = 0; i < kEach; ++i) co_await tx.send(t * kEach + i);
            },
            asio::detached);
    }
    { auto drop = std::move(tx); }
    for (int t = 0; t < 2; ++t) producers.emplace_back([&] { producer_io.run(); });
    long sum = 0;
    int count = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto v = co_await rx.receive()) {
                sum += *v;
                ++count;
            }
        },
        asio::detached);
    // Returns when the receive loop sees the end, which needs all senders gone: the original was
    // dropped above and each producer's copy goes with its coroutine.
    io.run();
    for (auto& p : producers) p.join();
    EXPECT_EQ(count, kThreads * kEach);
    // The numbers 0 to 1999 add up to 2000 * 1999 / 2 = 1999000. Checked with the count, this
    // catches a lost value or one that was delivered twice.
    EXPECT_EQ(sum, static_cast<long>(kThreads * kEach) * (kThreads * kEach - 1) / 2);
}

// A send cancelled between two others leaves the queue of waiting senders in order.
TEST(Channel, ACancelledWaitingSendLeavesTheOthersInOrder) {
    asio::io_context io;
    auto [tx, rx] = channel::make<std::string>(1);
    ASSERT_EQ(tx.try_send("first"), channel::TrySend::sent);
    // Sized up front, because the completion handlers write by index through references.
    std::vector<std::optional<bool>> sent(3);
    std::vector<std::exception_ptr> errors(3);
    asio::cancellation_signal middle;
    for (int i = 0; i < 3; ++i) {
        // A cancelled send arrives with an exception and leaves its sent entry empty, which keeps
        // it apart from a send that returned false.
        auto done = [&sent, &errors, i](std::exception_ptr error, bool ok) {
            errors[i] = error;
            if (!error) sent[i] = ok;
        };
        if (i == 1) {
            // Only the middle send gets the cancellation slot, so the signal below cannot touch
            // its neighbours.
            asio::co_spawn(io, send_value(tx, "waiting " + std::to_string(i)), asio::bind_cancellation_slot(middle.slot(), done));
        } else {
            asio::co_spawn(io, send_value(tx, "waiting " + std::to_string(i)), done);
        }
    }
    // All three sends must be queued behind "first" before the cancellation, or there would be no
    // waiting entry to remove from the middle.
    pump(io);
    middle.emit(asio::cancellation_type::terminal);
    pump(io);
    EXPECT_TRUE(errors[1]);
    std::vector<std::string> received;
    for (int i = 0; i < 3; ++i) {
        if (auto value = rx.try_receive()) received.push_back(*value);
        // Lets the sender woken by the freed slot finish before the next read. The reads give
        // "first", "waiting 0" and "waiting 2" in turn.
        pump(io);
    }
    EXPECT_EQ(received, (std::vector<std::string>{"first", "waiting 0", "waiting 2"}));
    EXPECT_EQ(sent[0], true);
    EXPECT_EQ(sent[2], true);
}

// Registered wakes run once, as the receiver goes; a forgotten one never; one registered on a
// closed channel at once.
TEST(Channel, ClosedWakesRunOnceUnlessForgotten) {
    auto [tx, rx] = channel::make<int>(1);
    int kept = 0;
    int forgotten = 0;
    tx.on_closed([&kept] { ++kept; });
    // The id is what identifies a registration for removal; after it is forgotten, closing the
    // channel must not run its callback.
    const auto id = tx.on_closed([&forgotten] { ++forgotten; });
    tx.forget_closed(id);
    tx.forget_closed(id);  // twice is harmless
    EXPECT_EQ(kept, 0);
    {
        auto gone = std::move(rx);
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(forgotten, 0);
    int late = 0;
    // The channel is already closed, so the callback runs during registration. Forgetting the
    // returned id afterwards has nothing left to remove and must not disturb the count.
    tx.forget_closed(tx.on_closed([&late] { ++late; }));
    EXPECT_EQ(late, 1);
    EXPECT_EQ(kept, 1);
}
