/*
 * Drives Delivery and send_bounded against scripted providers and real bounded channels, checking
 * what reaches the client's channel and what each wait or send reports. A test holds the receiving
 * end of a channel and plays the client, while Delivery owns the sending end and the Scripted
 * relay supplies provider data. Most waits are started as tasks on a pool, so the test thread can
 * push data, drop the receiver or request a stop while they are pending. Dropping the receiver is
 * how a client leaves, and the keyed flag decides whether the stream outlives that. Read counts on
 * the script show that keepalives and ended waits cost the relay no data.
 */
#include "routes/stream_delivery.hpp"

#include "rt/event.hpp"
#include "rt/tracked.hpp"
#include "support/eventually.hpp"
#include "unit/waterfall/relay_test_support.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qvn::respond::stream_delivery {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relay::testing::Threads;
using E = events::Event;

// A short keepalive interval, so that silences in these tests last milliseconds.
constexpr rt::Duration kTick = 20ms;
// Long enough that no keepalive falls due while a test runs.
constexpr rt::Duration kNever = 24h;

// Taken afresh at each call, ten minutes ahead, so that the deadline is not what ends a wait here.
rt::Instant far_deadline() { return rt::Clock::now() + 10min; }

// Returns at once while the task runs on a strand of its own; get() blocks for the result and
// rethrows what the task threw. The tasks below hold raw pointers, so the objects behind them must
// live until the task has ended.
template <class T>
std::future<T> start(Threads& threads, asio::awaitable<T> task) {
    return asio::co_spawn(asio::make_strand(threads.io), std::move(task), asio::use_future);
}

// Polls with a zero timeout and leaves the result in place, so get() can still be called
// afterwards.
bool ready(std::future<bool>& f) { return f.wait_for(0s) == std::future_status::ready; }

// Reads the relay directly, past any Delivery, to show that an event is still there after a
// delivery's wait ended without it.
asio::awaitable<relay::NextEvent> relay_read(relay::UpstreamRelay* relay) {
    co_return co_await relay->next_event(far_deadline(), 60s, rt::Clock::now());
}

// A relay over a provider body the test scripts.
struct Scripted {
    // Must be declared before the relay, whose initializer uses it. The test keeps its share in
    // order to push pieces and count reads while the relay is running.
    std::shared_ptr<relay::testing::BodyScript> script = std::make_shared<relay::testing::BodyScript>();
    relay::UpstreamRelay relay{relay::testing::response_of(script), dialects::Dialect::openai_compatible,
                               far_deadline()};

    // The text is spliced into the JSON unescaped, so it must hold no quotes or backslashes.
    // push_text("once") sends {"choices":[{"index":0,"delta":{"content":"once"}}]} as one event.
    void push_text(std::string_view text) {
        script->push(relay::testing::sse(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) +
                                         R"("}}]})"));
    }
    // The relay's pump is reading from the provider: the delivery waits.
    bool waiting() const { return script->read_calls() >= 1; }
};

// The current time is taken when the coroutine starts to run, not when it is created. Both
// pointers must stay valid until it ends.
asio::awaitable<Outcome> next_of(Delivery* delivery, relay::UpstreamRelay* relay) {
    co_return co_await delivery->next(*relay, far_deadline(), 60s, rt::Clock::now());
}

// Takes the bytes by value so that the coroutine frame owns them during a send that waits for
// room.
asio::awaitable<bool> send_of(Delivery* delivery, rt::Instant deadline, std::string bytes) {
    co_return co_await delivery->send(deadline, std::move(bytes));
}

// The same for a bare sender, which has no keyed state and no record of its last output.
asio::awaitable<bool> bounded(rt::Instant deadline, BodySender* sender, std::string bytes) {
    co_return co_await send_bounded(deadline, *sender, std::move(bytes));
}

// "closed", "stopping", or the relay outcome's line ("text …", "completed", "end", "failure: …").
std::string line(const Outcome& outcome) {
    // The two endings that belong to the delivery are ruled out first; std::get would throw if the
    // outcome held anything but the relay's event by then.
    if (std::holds_alternative<SubscriberClosed>(outcome)) return "closed";
    if (std::holds_alternative<ServerStopping>(outcome)) return "stopping";
    return relay::testing::outcome(std::get<relay::NextEvent>(outcome));
}

// Everything waiting in the channel, in order.
std::vector<std::string> drain(rt::channel::Receiver<std::string>& rx) {
    // Stops at the first empty read and does not wait, so call it once the chunks of interest are
    // known to be queued. Each chunk taken frees a slot, which can let a waiting send proceed.
    std::vector<std::string> out;
    while (auto chunk = rx.try_receive()) out.push_back(std::move(*chunk));
    return out;
}

// True for an empty list as well, so a test that needs at least one keepalive has to check the
// count separately.
bool only_keepalives(const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
        if (chunk != kKeepaliveChunk) return false;
    }
    return true;
}

// Passes no interval, so the default is what gets tested, at the cost of one real second.
TEST(StreamDelivery, OneSecondOfSilenceSendsAKeepaliveAndTheReadGoesOn) {
    Threads threads;
    Scripted provider;
    auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
    Delivery delivery(std::move(tx), false);
    EXPECT_EQ(delivery.keepalive_interval(), 1s);
    EXPECT_EQ(kKeepaliveChunk, ": keepalive\n\n");
    auto outcome = start(threads, next_of(&delivery, &provider.relay));

    ASSERT_TRUE(test::eventually([&] { return rx.buffered() >= 1; }));
    EXPECT_EQ(rx.try_receive(), std::string(kKeepaliveChunk));
    provider.push_text("after the silence");
    EXPECT_EQ(line(outcome.get()), "text after the silence");
    // The wait was broken off for a keepalive and resumed, yet only the pushed piece counts as a
    // read.
    EXPECT_EQ(provider.script->reads(), 1);
}

// Keepalives end the relay's wait and start it again: the provider's data is read once, and its
// event comes out once, after them.
TEST(StreamDelivery, KeepalivesLoseNoProviderDataAndRepeatNoEvent) {
    Threads threads;
    Scripted provider;
    auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
    Delivery delivery(std::move(tx), false, kTick);
    const rt::Instant before = delivery.last_output();
    auto outcome = start(threads, next_of(&delivery, &provider.relay));

    // Three keepalives take about three ticks, 60 ms, so the relay's wait has been restarted
    // several times before any data exists.
    ASSERT_TRUE(test::eventually([&] { return rx.buffered() >= 3; }));
    provider.push_text("once");
    EXPECT_EQ(line(outcome.get()), "text once");
    EXPECT_EQ(provider.script->reads(), 1);
    // A keepalive counts as output and moves this time forward, which is what spaces the next one.
    EXPECT_GT(delivery.last_output(), before);
    const auto chunks = drain(rx);
    // At least three, not exactly: another may fall due between the check above and the arrival of
    // the text.
    EXPECT_GE(chunks.size(), 3u);
    EXPECT_TRUE(only_keepalives(chunks));

    // The next wait gives the next event, not the first again.
    auto again = start(threads, next_of(&delivery, &provider.relay));
    // The channel was drained above, so this keepalive belongs to a silence after the first event.
    ASSERT_TRUE(test::eventually([&] { return rx.buffered() >= 1; }));
    provider.push_text("twice");
    EXPECT_EQ(line(again.get()), "text twice");
    EXPECT_EQ(provider.script->reads(), 2);
}

// The real relay over a provider that pauses before every chunk: each event that arrives after
// keepalives comes out intact, once, and every body piece is read once.
TEST(StreamDelivery, TheRelayEventAfterAKeepaliveArrivesIntactAndOnce) {
    Threads threads;
    Scripted provider;
    auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
    Delivery delivery(std::move(tx), false, kTick);

    // The second event comes in two pieces, with a silence between them.
    const std::string second = relay::testing::sse(R"({"choices":[{"index":0,"delta":{"content":"second"}}]})");
    // The cut at 30 characters falls before the second event's 54 characters of JSON are complete,
    // so the relay has to hold half an event across at least one restarted wait.
    const std::vector<std::string> pieces = {
        relay::testing::sse(R"({"choices":[{"index":0,"delta":{"content":"first"}}]})"),
        second.substr(0, 30),
        second.substr(30),
        relay::testing::sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + "data: [DONE]\n\n",
    };
    std::vector<std::string> lines;
    std::size_t pushed = 0;
    // Each pass asks for one event. Four passes are expected: two texts, the completion and the
    // end.
    while (lines.empty() || (lines.back() != "end" && !lines.back().starts_with("failure"))) {
        // Bounds the loop, should the relay keep giving events without ever reaching an end or a
        // failure.
        ASSERT_LT(lines.size(), 10u) << "the stream did not end";
        auto outcome = start(threads, next_of(&delivery, &provider.relay));
        // The provider stays silent until a keepalive went out, then sends its next piece(s).
        while (outcome.wait_for(0s) != std::future_status::ready) {
            if (rx.buffered() == 0) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            // Emptying the channel here makes the next piece wait for another keepalive, so pieces
            // are not pushed back to back.
            EXPECT_TRUE(only_keepalives(drain(rx)));
            if (pushed < pieces.size()) {
                provider.script->push(pieces[pushed++]);
            } else if (pushed == pieces.size()) {
                // Runs once: pushed goes from 4 to 5 here, and later keepalives match neither
                // branch.
                provider.script->end();
                ++pushed;
            }
        }
        lines.push_back(line(outcome.get()));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"text first", "text second", "completed", "end"}));
    // Four pieces make pushed 4, and ending the body makes it 5. The reads must match that number
    // however many keepalives went out, since a restarted wait must not read again.
    EXPECT_EQ(provider.script->reads(), static_cast<int>(pushed));
}

// The provider's data is pushed before next() is called, so the read has no silence of its own. A
// keepalive in the channel can then only be one that was already due on entry.
TEST(StreamDelivery, ADueKeepaliveGoesOutBeforeTheWait) {
    Threads threads;
    // Long enough that the read, answered at once, is back before the next keepalive is due even
    // on a slow (sanitized, loaded) machine.
    constexpr rt::Duration kInterval = 10 * kTick;
    struct Case {
        const char* name;
        rt::Duration interval;
        std::vector<std::string> chunks;
    };
    const std::vector<Case> cases = {
        {"silence of a whole interval", kInterval, {std::string(kKeepaliveChunk)}},
        {"recent output", kNever, {}},
    };
    for (const auto& c : cases) {
        Scripted provider;
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        Delivery delivery(std::move(tx), false, c.interval);
        // Lets a full 200 ms pass since the delivery's last output, which makes the keepalive due.
        // The other case skips this and, with a 24-hour interval, must leave the channel empty.
        if (c.interval == kInterval) {
            ASSERT_TRUE(test::eventually([&] { return rt::Clock::now() - delivery.last_output() >= kInterval; }));
        }
        provider.push_text("ready");
        EXPECT_EQ(line(threads.run(next_of(&delivery, &provider.relay))), "text ready") << c.name;
        // The run above has finished by now, so whatever it queued is already in the channel and
        // the comparison can be exact.
        EXPECT_EQ(drain(rx), c.chunks) << c.name;
    }
}

// heartbeat() is called as a plain function, outside a coroutine, so it has no way to suspend for
// room. It moves last_output even when its chunk is dropped, unlike send(), where only queued
// bytes do so.
TEST(StreamDelivery, HeartbeatNeverWaitsAndAlwaysRestartsTheSilence) {
    struct Case {
        const char* name;
        std::size_t filled;  // chunks already waiting in a channel of two
        bool client_gone;
        std::size_t buffered_after;
    };
    const std::vector<Case> cases = {
        {"room", 0, false, 1},
        {"full: dropped", 2, false, 2},
        {"closed: dropped", 0, true, 0},
    };
    for (const auto& c : cases) {
        auto [tx, rx] = rt::channel::make<std::string>(2);
        // Filled before the sender moves into the Delivery, since tx cannot be used for this
        // afterwards.
        for (std::size_t i = 0; i < c.filled; ++i) ASSERT_EQ(tx.try_send("data"), rt::channel::TrySend::sent);
        // The optional lets the test destroy the receiver at a chosen moment; a structured binding
        // would live to the end of the loop body.
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        if (c.client_gone) receiver.reset();
        Delivery delivery(std::move(tx), false, kTick);
        // Taken after the Delivery was built, so its starting time does not satisfy the check
        // below. Equality is allowed because two clock readings can coincide.
        const rt::Instant before = rt::Clock::now();
        delivery.heartbeat();
        EXPECT_GE(delivery.last_output(), before) << c.name;
        if (receiver) {
            EXPECT_EQ(receiver->buffered(), c.buffered_after) << c.name;
            auto chunks = drain(*receiver);
            // In the full case the channel still holds its two "data" chunks, and the count above
            // has already shown that nothing was added.
            if (c.filled == 0) {
                EXPECT_EQ(chunks, std::vector<std::string>{std::string(kKeepaliveChunk)}) << c.name;
            }
        }
    }
}

TEST(StreamDelivery, AClientGoneOrAStopBeforeTheWaitEndsItWithoutReading) {
    Threads threads;
    {
        Scripted provider;
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        Delivery delivery(std::move(tx), false, kTick);
        {
            // Moving the receiver into a local of this small block destroys it at the closing
            // brace, which closes the channel.
            auto gone = std::move(rx);
        }
        EXPECT_TRUE(delivery.closed());
        EXPECT_EQ(line(threads.run(next_of(&delivery, &provider.relay))), "closed");
        // The closed channel is noticed before the relay is asked, so not even a read of the body
        // was begun.
        EXPECT_EQ(provider.script->read_calls(), 0);
        EXPECT_FALSE(threads.run(send_of(&delivery, far_deadline(), "data: x\n\n")));
    }
    {
        Scripted provider;
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        // Keyed, because a stop has to end the stream even where a departed client would not.
        Delivery delivery(std::move(tx), true, kTick);
        auto counter = std::make_shared<rt::TaskCounter>();
        // Requested before stop_on(), so the delivery has to notice a stop that was already made
        // and not only one that comes later.
        counter->request_stop();
        delivery.stop_on(counter);
        EXPECT_EQ(line(threads.run(next_of(&delivery, &provider.relay))), "stopping");
        EXPECT_EQ(provider.script->read_calls(), 0);
    }
}

TEST(StreamDelivery, AClientLeavingDuringTheWaitEndsItAtOnceUnlessKeyed) {
    Threads threads;
    {
        Scripted provider;
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        // With no keepalive due, only the client's leaving can end this wait. That shows the wait
        // itself is woken, not that the closed channel is found at the next tick.
        Delivery delivery(std::move(tx), false, kNever);
        auto outcome = start(threads, next_of(&delivery, &provider.relay));
        ASSERT_TRUE(test::eventually([&] { return provider.waiting(); }));
        {
            auto gone = std::move(rx);
        }
        EXPECT_EQ(line(outcome.get()), "closed");
        EXPECT_EQ(provider.script->reads(), 0);
    }
    {
        Scripted provider;
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        // The short interval matters here: keepalives must keep falling due with nobody to take
        // them, and the wait has to survive each one.
        Delivery delivery(std::move(tx), true, kTick);
        auto outcome = start(threads, next_of(&delivery, &provider.relay));
        ASSERT_TRUE(test::eventually([&] { return provider.waiting(); }));
        {
            auto gone = std::move(rx);
        }
        // A keyed stream keeps waiting for its provider through several keepalive intervals.
        EXPECT_EQ(outcome.wait_for(10 * kTick), std::future_status::timeout);
        provider.push_text("for the replay");
        EXPECT_EQ(line(outcome.get()), "text for the replay");
        // Its frames are dropped while the stream runs on.
        EXPECT_TRUE(threads.run(send_of(&delivery, far_deadline(), "data: x\n\n")));
        // Once the replay copy overflowed it is treated as unkeyed.
        delivery.clear_keyed();
        // The same call returned true a moment ago. Once the key is cleared, a departed client
        // makes send() fail, deadline or not.
        EXPECT_FALSE(threads.run(send_of(&delivery, far_deadline(), "data: y\n\n")));
        provider.push_text("never read");
        // An event is available, but the closed channel is checked first and wins.
        EXPECT_EQ(line(threads.run(next_of(&delivery, &provider.relay))), "closed");
    }
}

// The server's stop ends a wait at once, keyed or not, and the relay keeps what came meanwhile.
TEST(StreamDelivery, AStopDuringTheWaitEndsItAtOnce) {
    Threads threads;
    for (const bool keyed : {false, true}) {
        Scripted provider;
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        // Rules out a keepalive as the cause, so the stop alone has to wake the wait.
        Delivery delivery(std::move(tx), keyed, kNever);
        auto counter = std::make_shared<rt::TaskCounter>();
        delivery.stop_on(counter);
        auto outcome = start(threads, next_of(&delivery, &provider.relay));
        ASSERT_TRUE(test::eventually([&] { return provider.waiting(); })) << keyed;
        counter->request_stop();
        EXPECT_EQ(line(outcome.get()), "stopping") << keyed;
        // Pushed after the wait ended. Reading it straight from the relay shows that the stop left
        // the relay usable and lost nothing.
        provider.push_text("kept");
        EXPECT_EQ(relay::testing::outcome(threads.run(relay_read(&provider.relay))), "text kept") << keyed;
    }
}

// Gives no reason for ending; the caller learns it from open() and stopping() or by calling
// next().
asio::awaitable<void> wait_of(Delivery* delivery, relay::UpstreamRelay* relay) {
    co_await delivery->wait(*relay, far_deadline(), 60s);
}

// The wait without the read: it ends when the provider sends, the keepalive falls due, the client
// goes or the server stops, and it takes nothing from the relay.
TEST(StreamDelivery, TheWaitAloneEndsForEachReasonAndTakesNothing) {
    Threads threads;
    enum class Cause { data, keepalive, client_gone, stop };
    for (const Cause cause : {Cause::data, Cause::keepalive, Cause::client_gone, Cause::stop}) {
        Scripted provider;
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        // Only the keepalive case gets the short interval. In the others a tick could end the wait
        // first and hide a cause that failed to wake it.
        Delivery delivery(std::move(tx), false, cause == Cause::keepalive ? kTick : kNever);
        auto counter = std::make_shared<rt::TaskCounter>();
        delivery.stop_on(counter);
        auto waited = start(threads, wait_of(&delivery, &provider.relay));
        ASSERT_TRUE(test::eventually([&] { return provider.waiting(); }));
        switch (cause) {
        case Cause::data: provider.push_text("there"); break;
        // Nothing to do: the tick that falls due is the event under test.
        case Cause::keepalive: break;
        case Cause::client_gone: receiver.reset(); break;
        case Cause::stop: counter->request_stop(); break;
        }
        EXPECT_EQ(waited.wait_for(10s), std::future_status::ready) << static_cast<int>(cause);
        // Carries no value, but rethrows if the wait ended by an exception.
        waited.get();
        if (cause == Cause::data) {
            // The event that ended the wait is still there for next() to take.
            EXPECT_EQ(line(threads.run(next_of(&delivery, &provider.relay))), "text there");
        }
        // Data and a keepalive leave the delivery open and not stopping, so these two flags alone
        // do not tell them apart.
        EXPECT_EQ(delivery.open(), cause != Cause::client_gone);
        EXPECT_EQ(delivery.stopping(), cause == Cause::stop);
    }
}

// A stream task dropped from outside (its client's handler gone, runtime shut down) while it waits:
// the wait ends, and what the provider sends later is still the relay's to give.
TEST(StreamDelivery, ATaskDroppedWhileWaitingLeavesTheRelayWhole) {
    Threads threads;
    Scripted provider;
    auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
    Delivery delivery(std::move(tx), true, kTick);
    // Shared by the task and the later emit: a cancellation signal is not thread-safe, so it must
    // fire on the strand where the coroutine runs.
    auto strand = asio::make_strand(threads.io);
    asio::cancellation_signal signal;
    std::promise<bool> ended;
    asio::co_spawn(strand, next_of(&delivery, &provider.relay),
                   asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr error, Outcome) {
                       ended.set_value(error != nullptr);
                   }));
    // Waits for a keepalive as well as the first read, so the cancellation hits a wait that has
    // already been through a keepalive.
    ASSERT_TRUE(test::eventually([&] { return provider.waiting() && rx.buffered() >= 1; }));
    // Terminal is the cancellation type a co_spawn coroutine reacts to by default.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(ended.get_future().get());  // ended by the cancellation, not by an outcome
    provider.push_text("after the drop");
    EXPECT_EQ(relay::testing::outcome(threads.run(relay_read(&provider.relay))), "text after the drop");
}

// Two rules cross in this table. A past or passing deadline fails the send, keyed or not; a
// departed client fails it only when unkeyed, while a keyed send reports true although its bytes
// are dropped.
TEST(StreamDelivery, SendTable) {
    Threads threads;
    enum class Client { reading, gone, stalled, leaves_while_waiting };
    struct Case {
        const char* name;
        bool keyed;
        Client client;
        // Relative to the moment the send starts; -1ms gives a deadline that has already passed.
        rt::Duration deadline_in;
        bool sent;
        std::vector<std::string> received;  // what reached the channel, for a client still there
    };
    const std::vector<Case> cases = {
        {"room", false, Client::reading, 10min, true, {"frame"}},
        {"keyed room", true, Client::reading, 10min, true, {"frame"}},
        {"client gone", false, Client::gone, 10min, false, {}},
        {"keyed, client gone: dropped, the stream goes on", true, Client::gone, 10min, true, {}},
        {"deadline already past, even with room", false, Client::reading, -1ms, false, {}},
        {"keyed, deadline already past", true, Client::reading, -1ms, false, {}},
        {"stalled client: the deadline passes", false, Client::stalled, 5 * kTick, false, {"old"}},
        {"keyed, stalled client: the deadline passes", true, Client::stalled, 5 * kTick, false, {"old"}},
        {"client leaves while the send waits", false, Client::leaves_while_waiting, 10min, false, {}},
        {"keyed, client leaves while the send waits", true, Client::leaves_while_waiting, 10min, true, {}},
    };
    for (const auto& c : cases) {
        // One slot, so the single "old" chunk is enough to make a send wait.
        auto [tx, rx] = rt::channel::make<std::string>(1);
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        if (c.client == Client::stalled || c.client == Client::leaves_while_waiting) {
            ASSERT_EQ(tx.try_send("old"), rt::channel::TrySend::sent);
        }
        if (c.client == Client::gone) receiver.reset();
        // Keeps keepalives out of the channel, so the received chunks can be compared exactly.
        Delivery delivery(std::move(tx), c.keyed, kNever);
        const rt::Instant before = delivery.last_output();
        auto sent = start(threads, send_of(&delivery, rt::Clock::now() + c.deadline_in, "frame"));
        if (c.client == Client::leaves_while_waiting) {
            // After 100 ms the send is still pending, which proves it was waiting for room when
            // the client leaves.
            EXPECT_EQ(sent.wait_for(5 * kTick), std::future_status::timeout) << c.name;
            receiver.reset();
        }
        EXPECT_EQ(sent.get(), c.sent) << c.name;
        if (receiver) {
            EXPECT_EQ(drain(*receiver), c.received) << c.name;
        }
        // Only bytes that went into the channel restart the silence.
        EXPECT_EQ(delivery.last_output() > before, !c.received.empty() && c.received.back() == "frame") << c.name;
    }
}

TEST(SendBounded, PutsTheBytesOnTheChannelBeforeTheDeadlineOrDropsThem) {
    Threads threads;
    {  // a past deadline leaves a channel with room untouched
        auto [tx, rx] = rt::channel::make<std::string>(2);
        // The deadline is checked before the free slot is used: there is room for two chunks, yet
        // nothing is queued.
        EXPECT_FALSE(threads.run(bounded(rt::Clock::now() - 1ms, &tx, "late")));
        EXPECT_EQ(rx.buffered(), 0u);
        EXPECT_TRUE(threads.run(bounded(far_deadline(), &tx, "on time")));
        EXPECT_EQ(drain(rx), std::vector<std::string>{"on time"});
    }
    {  // a full channel: the send waits for the slot the client frees, in order
        auto [tx, rx] = rt::channel::make<std::string>(1);
        ASSERT_EQ(tx.try_send("first"), rt::channel::TrySend::sent);
        auto sent = start(threads, bounded(far_deadline(), &tx, "second"));
        // Holds whatever the timing: the only slot is taken, so the send has either not started or
        // is waiting.
        EXPECT_FALSE(ready(sent));
        // Frees the slot that the pending send needs; without this read it would wait for the
        // deadline.
        EXPECT_EQ(rx.try_receive(), "first");
        EXPECT_TRUE(sent.get());
        EXPECT_EQ(drain(rx), std::vector<std::string>{"second"});
    }
    {  // a full channel nobody reads: the deadline passes and the bytes are dropped
        auto [tx, rx] = rt::channel::make<std::string>(1);
        ASSERT_EQ(tx.try_send("first"), rt::channel::TrySend::sent);
        // Gives up after 60 ms, since nothing takes "first" out of the channel meanwhile.
        EXPECT_FALSE(threads.run(bounded(rt::Clock::now() + 3 * kTick, &tx, "second")));
        EXPECT_EQ(drain(rx), std::vector<std::string>{"first"});
        // The sender still works after a timed-out send, and "second" must not turn up late beside
        // "third".
        EXPECT_TRUE(threads.run(bounded(far_deadline(), &tx, "third")));
        EXPECT_EQ(drain(rx), std::vector<std::string>{"third"});
    }
    {  // the client leaves while the send waits
        auto [tx, rx] = rt::channel::make<std::string>(1);
        ASSERT_EQ(tx.try_send("first"), rt::channel::TrySend::sent);
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        auto sent = start(threads, bounded(far_deadline(), &tx, "second"));
        EXPECT_FALSE(ready(sent));
        // Wakes the pending send, which reports false long before its ten-minute deadline.
        receiver.reset();
        EXPECT_FALSE(sent.get());
        // With the receiver gone, a new send fails too, instead of waiting for a slot that nobody
        // will free.
        EXPECT_FALSE(threads.run(bounded(far_deadline(), &tx, "third")));
    }
}

}  // namespace
}  // namespace qvn::respond::stream_delivery
