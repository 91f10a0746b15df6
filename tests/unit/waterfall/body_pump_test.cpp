// The body pump against a scripted body. Its reader: stopped while a read waits (the read is
// cancelled and the body dropped) and stopped after the reader already ended (nothing is left
// to cancel, and nothing of the pump is touched once it is gone), on one thread and on several.
// Read in place, woken by the body: items in order without a reader, no wake-up lost between a
// take and the arming, stopped while waiting, destroyed while an item arrives, and the reader
// taking over when the body can no longer be read in place.
#include "waterfall/relay/body.hpp"

#include "relay_test_support.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvn::relay {
namespace body_pump_test {

namespace asio = boost::asio;

std::string taken(BodyPump& pump) {
    auto item = pump.try_take();
    if (!item) return "nothing";
    if (!*item) return "failure";
    if (!**item) return "end";
    return ***item;
}

// A started pump whose reader has taken "one" and the end of its body.
std::unique_ptr<BodyPump> pump_of_an_ended_body(testing::Loop& loop, const std::shared_ptr<testing::BodyScript>& script) {
    auto pump = std::make_unique<BodyPump>(testing::response_of(script).body);
    pump->start(loop.io.get_executor());
    script->push("one");
    script->end();
    loop.settle();
    return pump;
}

// Before its reader starts, a pump takes what the body has ready straight from it, in order, the
// end repeating; once nothing is ready, the started reader goes on from there without losing or
// repeating a piece.
TEST(BodyPump, TakesReadyItemsDirectlyUntilItsReaderStarts) {
    testing::Loop loop;
    auto script = std::make_shared<testing::BodyScript>();
    script->offer_ready_items();
    BodyPump pump(testing::response_of(script).body);
    script->push("one");
    script->push("two");
    EXPECT_EQ(taken(pump), "one");
    EXPECT_EQ(taken(pump), "two");
    EXPECT_EQ(taken(pump), "nothing");
    EXPECT_FALSE(pump.started());
    pump.start(loop.io.get_executor());
    script->push("three");
    script->end();
    loop.settle();
    EXPECT_EQ(taken(pump), "three");
    EXPECT_EQ(taken(pump), "end");
    EXPECT_EQ(taken(pump), "end");
    EXPECT_EQ(script->reads(), 4);

    // A body that arrived whole ends without a reader at all; stopping drops it.
    auto whole = std::make_shared<testing::BodyScript>();
    whole->offer_ready_items();
    BodyPump direct(testing::response_of(whole).body);
    whole->push("all");
    whole->end();
    EXPECT_EQ(taken(direct), "all");
    EXPECT_EQ(taken(direct), "end");
    EXPECT_EQ(taken(direct), "end");
    EXPECT_FALSE(direct.started());
    direct.stop();
    EXPECT_TRUE(whole->dropped());
    EXPECT_EQ(taken(direct), "end");
}

TEST(BodyPump, StoppedWhileReadingCancelsTheReadAndDropsTheBody) {
    testing::Loop loop;
    auto script = std::make_shared<testing::BodyScript>();
    auto pump = std::make_unique<BodyPump>(testing::response_of(script).body);
    pump->start(loop.io.get_executor());
    script->push("one");
    loop.settle();
    EXPECT_EQ(taken(*pump), "one");
    EXPECT_EQ(taken(*pump), "nothing");  // the reader now waits on the body
    pump->stop();
    loop.settle();
    EXPECT_TRUE(script->dropped());
    pump.reset();
    loop.settle();
}

TEST(BodyPump, StoppedOrDestroyedAfterItsReaderEndedLeavesNothingRunning) {
    for (bool destroy_at_once : {false, true}) {
        testing::Loop loop;
        auto script = std::make_shared<testing::BodyScript>();
        auto pump = pump_of_an_ended_body(loop, script);
        EXPECT_TRUE(script->dropped()) << destroy_at_once;  // the reader ended with the body
        EXPECT_EQ(taken(*pump), "one");
        EXPECT_EQ(taken(*pump), "end");
        if (!destroy_at_once) {
            pump->stop();
            loop.settle();
            EXPECT_EQ(taken(*pump), "end");
        }
        // The pump's state goes with the last task holding it; the loop then has nothing left.
        pump.reset();
        loop.settle();
        EXPECT_TRUE(loop.io.stopped()) << destroy_at_once;
    }
}

// A reader that buffered the end reads no more: stopping its pump queues no work at all.
TEST(BodyPump, StoppedAfterItsReaderBufferedTheEndQueuesNothing) {
    for (bool taken_first : {false, true}) {
        testing::Loop loop;
        auto script = std::make_shared<testing::BodyScript>();
        auto pump = pump_of_an_ended_body(loop, script);
        if (taken_first) {
            EXPECT_EQ(taken(*pump), "one");
            EXPECT_EQ(taken(*pump), "end");
        }
        pump->stop();
        loop.io.restart();
        EXPECT_EQ(loop.io.poll(), 0u) << taken_first;
        pump.reset();
        loop.settle();
        EXPECT_TRUE(loop.io.stopped()) << taken_first;
    }
}

// Pumps ending and stopping at once on runtime threads, as every collected answer does.
TEST(BodyPump, ManyPumpsStopAsTheirReadersEndOnSeveralThreads) {
    testing::Threads threads;
    constexpr int kPumps = 2000;
    std::vector<std::shared_ptr<testing::BodyScript>> scripts;
    for (int i = 0; i < kPumps; ++i) {
        // Scripted before the reader starts: every pump's reader takes the chunk, and then
        // either ends or waits for more.
        auto script = std::make_shared<testing::BodyScript>();
        script->push("chunk");
        if (i % 2 == 0) script->end();
        auto pump = std::make_unique<BodyPump>(testing::response_of(script).body);
        pump->start(threads.io.get_executor());
        pump.reset();  // stopped before, while or after its reader reads, waits or ends
        scripts.push_back(std::move(script));
    }
    for (const auto& script : scripts) {
        EXPECT_TRUE(test::eventually([&] { return script->dropped(); }));
    }
}

// --- read in place --------------------------------------------------------------------------

// Whether a readable() wait begun now has completed.
struct Waiting {
    std::shared_ptr<std::optional<bool>> done;
    bool over() const { return done->has_value(); }
};

asio::awaitable<bool> wait_readable(BodyPump& pump) {
    co_await pump.readable();
    co_return true;
}

Waiting begin_wait(testing::Loop& loop, BodyPump& pump) { return {loop.start(wait_readable(pump))}; }

// A body with readiness is read in place: the start arms it instead of starting a reader, each
// item wakes the waiting consumer once, what is there is taken in order (the end repeating), and
// the pump buffers nothing of its own.
TEST(BodyPumpInPlace, TakesItemsInOrderAsTheBodyWakesIt) {
    testing::Loop loop;
    auto script = std::make_shared<testing::BodyScript>();
    script->offer_readiness();
    BodyPump pump(testing::response_of(script).body);
    EXPECT_EQ(taken(pump), "nothing");
    pump.start(loop.io.get_executor());
    EXPECT_TRUE(pump.started());
    EXPECT_TRUE(script->armed());

    auto wait = begin_wait(loop, pump);
    EXPECT_FALSE(wait.over());
    script->push("one");
    loop.settle();
    EXPECT_TRUE(wait.over());
    EXPECT_EQ(script->wakes(), 1);

    // Unarmed, items that arrive wake nothing; the next start finds them there and wakes at once.
    EXPECT_EQ(taken(pump), "one");
    script->push("two");
    script->push("three");
    EXPECT_EQ(script->wakes(), 1);
    EXPECT_EQ(taken(pump), "two");
    pump.start(loop.io.get_executor());
    EXPECT_EQ(script->wakes(), 2);
    EXPECT_TRUE(begin_wait(loop, pump).over());
    EXPECT_EQ(taken(pump), "three");
    EXPECT_EQ(taken(pump), "nothing");

    pump.start(loop.io.get_executor());
    wait = begin_wait(loop, pump);
    EXPECT_FALSE(wait.over());
    script->end();
    loop.settle();
    EXPECT_TRUE(wait.over());
    EXPECT_EQ(taken(pump), "end");
    EXPECT_EQ(taken(pump), "end");
    EXPECT_EQ(script->wakes(), 3);
    EXPECT_EQ(script->read_calls(), 0);  // no reader ever read
    EXPECT_EQ(pump.buffered_bytes(), 0u);
    pump.stop();
    EXPECT_TRUE(script->dropped());
}

// The relay's own wakers (its alarm, the client's departure) end a wait on a pump read in place
// as on one with a reader, and a take with nothing there clears what they set.
TEST(BodyPumpInPlace, TheRelaysWakersEndTheWaitToo) {
    testing::Loop loop;
    auto script = std::make_shared<testing::BodyScript>();
    script->offer_readiness();
    BodyPump pump(testing::response_of(script).body);
    pump.start(loop.io.get_executor());
    auto wait = begin_wait(loop, pump);
    pump.waker()();
    loop.settle();
    EXPECT_TRUE(wait.over());
    EXPECT_EQ(taken(pump), "nothing");
    pump.start(loop.io.get_executor());
    EXPECT_FALSE(begin_wait(loop, pump).over());
    EXPECT_EQ(script->wakes(), 0);
    script->push("one");
    loop.settle();
    EXPECT_EQ(taken(pump), "one");
}

// Whatever arrives between a take that found nothing and the start before the wait is not lost:
// the arming sees it and wakes at once.
TEST(BodyPumpInPlace, AnItemBetweenTheTakeAndTheStartWakesAtOnce) {
    for (const std::string item : {"chunk", "end"}) {
        testing::Loop loop;
        auto script = std::make_shared<testing::BodyScript>();
        script->offer_readiness();
        BodyPump pump(testing::response_of(script).body);
        pump.start(loop.io.get_executor());
        script->push("first");  // rings the arming of that start
        EXPECT_EQ(taken(pump), "first") << item;
        EXPECT_EQ(taken(pump), "nothing") << item;
        if (item == "end") script->end();
        else script->push(item);
        EXPECT_EQ(script->wakes(), 1) << item;  // nothing armed when it came
        pump.start(loop.io.get_executor());
        EXPECT_EQ(script->wakes(), 2) << item;
        EXPECT_TRUE(begin_wait(loop, pump).over()) << item;
        EXPECT_EQ(taken(pump), item) << item;
    }
}

// Stopped while its consumer waits: the wait ends, the body goes and its waker with it, and
// nothing the body does afterwards reaches the pump, there or destroyed.
TEST(BodyPumpInPlace, StoppedWhileWaitingEndsTheWaitAndDropsTheBody) {
    testing::Loop loop;
    auto script = std::make_shared<testing::BodyScript>();
    script->offer_readiness();
    auto pump = std::make_unique<BodyPump>(testing::response_of(script).body);
    pump->start(loop.io.get_executor());
    auto wait = begin_wait(loop, *pump);
    EXPECT_FALSE(wait.over());
    pump->stop();
    loop.settle();
    EXPECT_TRUE(wait.over());
    EXPECT_TRUE(script->dropped());
    EXPECT_FALSE(script->armed());
    script->push("late");
    EXPECT_EQ(script->wakes(), 0);
    EXPECT_EQ(taken(*pump), "nothing");
    pump.reset();
    loop.settle();
    EXPECT_TRUE(loop.io.stopped());
}

// A body keeps its waker until it aborts, which may be after the pump is gone: pumps destroyed
// (without a stop) while other threads add items to their bodies and so call their wakers.
TEST(BodyPumpInPlace, DestroyedWhileAnItemArrivesTouchesNothingOfIt) {
    testing::Loop loop;
    constexpr int kPumps = 500;
    std::vector<std::shared_ptr<testing::BodyScript>> scripts;
    std::vector<std::unique_ptr<BodyPump>> pumps;
    for (int i = 0; i < kPumps; ++i) {
        auto script = std::make_shared<testing::BodyScript>();
        script->offer_readiness();
        auto pump = std::make_unique<BodyPump>(testing::response_of(script).body);
        pump->start(loop.io.get_executor());
        scripts.push_back(std::move(script));
        pumps.push_back(std::move(pump));
    }
    // Off the body's thread its waker cannot be dropped: the scripts keep them, as a transfer
    // does until its abort runs.
    for (auto& script : scripts) script->refuse_readiness();
    std::thread feeder([&] {
        for (int i = 0; i < kPumps; ++i) scripts[i]->push("chunk");
    });
    for (auto& pump : pumps) pump.reset();
    feeder.join();
    loop.settle();
    // Each armed waker rang once, for its chunk, and is armed no more.
    for (auto& script : scripts) script->push("more");
    int woken = 0;
    for (auto& script : scripts) woken += script->wakes();
    EXPECT_EQ(woken, kPumps);
}

// When the body can no longer be read in place (the consumer went to another thread than the
// transfer's), the next start hands it to a reader of the pump's own: nothing is lost or taken
// twice, and the waker the body kept from before rings at most once more.
TEST(BodyPumpInPlace, AReaderTakesOverWhenTheBodyCannotBeReadInPlace) {
    testing::Loop loop;
    auto script = std::make_shared<testing::BodyScript>();
    script->offer_readiness();
    BodyPump pump(testing::response_of(script).body);
    pump.start(loop.io.get_executor());
    script->push("one");
    EXPECT_EQ(taken(pump), "one");
    EXPECT_EQ(taken(pump), "nothing");
    script->refuse_readiness();
    pump.start(loop.io.get_executor());
    EXPECT_EQ(script->read_calls(), 0);
    loop.settle();
    EXPECT_EQ(script->read_calls(), 1);  // the reader waits on the body
    script->push("two");
    script->end();
    loop.settle();
    EXPECT_EQ(taken(pump), "two");
    EXPECT_EQ(taken(pump), "end");
    EXPECT_EQ(script->wakes(), 1);
    EXPECT_EQ(script->reads(), 3);
    pump.stop();
    loop.settle();
}

}  // namespace body_pump_test
}  // namespace qvn::relay
