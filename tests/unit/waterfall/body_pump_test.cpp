// The body pump's reader against a scripted body: stopped while a read waits (the read is
// cancelled and the body dropped) and stopped after the reader already ended (nothing is left
// to cancel, and nothing of the pump is touched once it is gone), on one thread and on several.
#include "waterfall/relay/body.hpp"

#include "relay_test_support.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qvn::relay {
namespace {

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

}  // namespace
}  // namespace qvn::relay
