/*
 * Drives deliver and give_up and checks four things: the calls the control plane saw, the result,
 * the growth of the counters and the diagnostic lines. The counters belong to the whole process,
 * so each test reads them before the action and compares the difference afterwards. deliver runs
 * to its end through block_on, whose result must hold a value before the inner bool, true when a
 * try was taken, may be read. A fresh LockedDiag has to be alive before the action, because it
 * keeps only the lines written during its lifetime.
 */
#include "admission/settlement.hpp"

#include "settlement_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qvn::settlement {
namespace {

using test::Counters;
using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;
using namespace std::chrono_literals;

// An error answer is what makes a try count as not taken; any text answer ends the delivery.
errors::PublicError refused() { return errors::PublicError::make(503, "busy", "Busy.", "api_error"); }

// Sent as it stands on every try, and also the source of the request_id, attempt_id and outcome in
// the give-up line.
constexpr const char* kSettleText =
    R"({"request_id":"req_9","attempt_id":"att_2","outcome":"failed","usage":null,"tool_names":[],"failure":null})";

TEST(SettlementDelivery, AControlPlaneThatFailsEveryCallSeesFourTriesThenAGiveUp) {
    test::Plane plane;
    plane.control->script("settle", Reply::error(refused()));
    test::LockedDiag diag;
    const auto before = Counters::read();
    auto taken = plane.runtime.block_on(deliver(plane.bridge, "settle", kSettleText));
    const auto d = Counters::read().since(before);
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(*taken);
    // One first try and three retries, each with the same method and unchanged text.
    EXPECT_EQ(plane.sent(), (std::vector<test::Plane::Sent>(4, {"settle", kSettleText})));
    EXPECT_EQ(d.retries, 3u);
    EXPECT_EQ(d.give_ups, 1u);
    // Lower bounds only: each try waits its delay after the one before ended.
    const auto calls = plane.control->calls();
    // Fatal, because the lines below index up to calls[3].
    ASSERT_EQ(calls.size(), 4u);
    // The waits are 100 ms, 500 ms and 2 s, so this test takes at least 2.6 s.
    EXPECT_GE(calls[1].at - calls[0].at, 100ms);
    EXPECT_GE(calls[2].at - calls[1].at, 500ms);
    EXPECT_GE(calls[3].at - calls[2].at, 2000ms);
    EXPECT_EQ(diag.of("settlement_give_up"),
              (std::vector<std::string>{test::diag_line(
                  R"({"event":"settlement_give_up","method":"settle","request_id":"req_9","attempt_id":"att_2","outcome":"failed"})")}));
}

// The retry count is the number of calls less one: two errors and then a text give 3 calls and 2
// retries. The content of the reply plays no part, so text that is not JSON is taken as well.
TEST(SettlementDelivery, RetriesAreCountedUntilOneTryIsTaken) {
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        std::size_t calls;
        std::uint64_t retries;
    };
    const std::vector<Case> cases = {
        {"first try", {Reply::text("{}")}, 1, 0},
        {"third try", {Reply::error(refused()), Reply::error(refused()), Reply::text("ignored text")}, 3, 2},
        {"any reply is taken", {Reply::text("not even json")}, 1, 0},
    };
    for (const auto& c : cases) {
        test::Plane plane;
        // One reply is scripted for each expected try, in the order the tries should meet them.
        for (const auto& reply : c.replies) plane.control->script("settle", reply);
        test::LockedDiag diag;
        const auto before = Counters::read();
        auto taken = plane.runtime.block_on(deliver(plane.bridge, "settle", kSettleText));
        const auto d = Counters::read().since(before);
        ASSERT_TRUE(taken.has_value()) << c.name;
        EXPECT_TRUE(*taken) << c.name;
        EXPECT_EQ(plane.sent().size(), c.calls) << c.name;
        EXPECT_EQ(d.retries, c.retries) << c.name;
        EXPECT_EQ(d.give_ups, 0u) << c.name;
        EXPECT_TRUE(diag.of("settlement_give_up").empty()) << c.name;
    }
}

// The three copied values keep their JSON type, so the number 7 and the object {"odd":[true]}
// appear unchanged. A missing key becomes null, and so do all three when the argument is an array
// or does not parse. The failure in an abandon argument is not copied.
TEST(SettlementDelivery, GiveUpLinesCopyWhatTheArgumentHas) {
    struct Case {
        const char* method;
        const char* argument;
        const char* line;
    };
    const std::vector<Case> cases = {
        {"abandon",
         R"({"request_id":"req_1","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})",
         R"({"event":"settlement_give_up","method":"abandon","request_id":"req_1","attempt_id":null,"outcome":null})"},
        {"settle", R"([1,2])",
         R"({"event":"settlement_give_up","method":"settle","request_id":null,"attempt_id":null,"outcome":null})"},
        {"settle", "not json",
         R"({"event":"settlement_give_up","method":"settle","request_id":null,"attempt_id":null,"outcome":null})"},
        {"settle", R"({"outcome":{"odd":[true]},"request_id":7})",
         R"({"event":"settlement_give_up","method":"settle","request_id":7,"attempt_id":null,"outcome":{"odd":[true]}})"},
    };
    // The give-up itself (the same function the fourth failure calls) without the waits.
    for (const auto& c : cases) {
        test::LockedDiag diag;
        const auto before = Counters::read();
        give_up(c.method, c.argument);
        EXPECT_EQ(Counters::read().since(before).give_ups, 1u);
        // Compares all captured lines, not just those of one event, so a second line of another
        // kind would fail the row too.
        EXPECT_EQ(diag.lines(), (std::vector<std::string>{test::diag_line(c.line)})) << c.argument;
    }
}

// An abandon follows the same schedule as a settle, four calls with three retries. Its argument
// has neither an attempt_id nor an outcome, which is why the line shows null for both.
TEST(SettlementDelivery, AnAbandonThatIsNeverTakenGivesUpWithNulls) {
    test::Plane plane;
    plane.control->script("abandon", Reply::error(refused()));
    test::LockedDiag diag;
    const auto before = Counters::read();
    const std::string argument = abandon_argument("req_7", cancelled_failure());
    auto taken = plane.runtime.block_on(deliver(plane.bridge, "abandon", argument));
    ASSERT_TRUE(taken.has_value());
    EXPECT_FALSE(*taken);
    EXPECT_EQ(plane.sent(), (std::vector<test::Plane::Sent>(4, {"abandon", argument})));
    const auto d = Counters::read().since(before);
    EXPECT_EQ(d.retries, 3u);
    EXPECT_EQ(d.give_ups, 1u);
    EXPECT_EQ(diag.of("settlement_give_up"),
              (std::vector<std::string>{test::diag_line(
                  R"({"event":"settlement_give_up","method":"abandon","request_id":"req_7","attempt_id":null,"outcome":null})")}));
}

}  // namespace
}  // namespace qvn::settlement
