// The stream-end settlement with a preceding call (`respond::settle_stream_end_after`).
#include "routes/stream_end.hpp"

#include "admission/settlement.hpp"
#include "unit/admission/settlement_support.hpp"

#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::respond::stream_end_joint_test {

namespace asio = boost::asio;
using test::Plane;
using E = events::Event;

// Passes an empty tool list and no usage, so a case varies just in the preceding call, the
// terminal event and the cancel flag. The guard comes as a pointer and is used after suspension
// points, so the caller must keep it alive until the task is done.
asio::awaitable<settlement::JointSettlement> settle_end_after(settlement::AttemptGuard* guard,
                                                              std::optional<bridge::Call> preceding,
                                                              std::optional<E> terminal, bool cancel) {
    std::vector<std::string> tools;
    co_return co_await settle_stream_end_after(std::move(preceding), std::move(tools), std::move(terminal),
                                               std::nullopt, *guard, cancel);
}

TEST(StreamEndJointSettle, ThePrecedingCallGoesWithTheTerminalsSettlementOrAloneWithoutOne) {
    struct Case {
        const char* name;
        bool preceding;
        std::optional<E> terminal;
        bool cancel;
        std::vector<std::string> methods;
        std::string outcome;  // of the settle sent, when one is
    };
    // The rows pin order as well as content: "remember" comes before "settle" whenever both are
    // sent. In the fifth row there is no terminal but cancel is set, so the settlement is the
    // cancellation itself and carries the outcome "failed".
    const std::vector<Case> cases = {
        {"completed", true, E(E::Completed{}), false, {"remember", "settle"}, "completed"},
        {"incomplete", true, E(E::Incomplete{}), false, {"remember", "settle"}, "incomplete"},
        {"failed", true, E(E::Failed{errors::Failure::make(errors::FailureClass::transport, "reset")}), false,
         {"remember", "settle"}, "failed"},
        {"no terminal: nothing settled, the call goes alone", true, std::nullopt, false, {"remember"}, ""},
        {"no terminal, cancelled: the call first, then the cancellation", true, std::nullopt, true,
         {"remember", "settle"}, "failed"},
        {"no preceding call", false, E(E::Completed{}), false, {"settle"}, "completed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        test::answer_settlements(plane);
        plane.reply("remember", "{\"kept\":true}");
        std::optional<settlement::JointSettlement> result;
        {
            settlement::AttemptGuard guard(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1",
                                           rt::Clock::now());
            guard.rebind("att_1");
            std::optional<bridge::Call> preceding;
            if (c.preceding) preceding = bridge::Call{"remember", "{\"request_id\":\"req_1\"}"};
            auto done = plane.runtime.block_on(settle_end_after(&guard, std::move(preceding), c.terminal, c.cancel));
            if (!done) throw std::runtime_error(done.error());
            result = std::move(*done);
            // The fourth row sends no settle, so its guard can still be armed here. It is disarmed
            // by hand before the scope ends, so that its destruction finds no open attempt and the
            // list of sent methods holds just what the call under test produced.
            if (guard.armed()) guard.disarm_finalized();
        }
        ASSERT_TRUE(plane.settled());
        // True in the fourth row too, where nothing was settled: the flag tells that no settlement
        // failed, not that one was sent.
        EXPECT_TRUE(result->settled);
        if (c.preceding) {
            // Two layers: the outer optional says whether a preceding call was passed at all, the
            // inner value whether that call got a reply. Both must be checked before the double
            // dereference below.
            ASSERT_TRUE(result->preceding.has_value());
            ASSERT_TRUE(result->preceding->has_value());
            EXPECT_EQ(**result->preceding, "{\"kept\":true}");
        } else {
            EXPECT_FALSE(result->preceding.has_value());
        }
        std::vector<std::string> methods;
        std::optional<std::string> outcome;
        for (const auto& sent : plane.sent()) {
            methods.push_back(sent.method);
            if (sent.method == "settle") {
                outcome = std::string(boost::json::parse(sent.argument).as_object().at("outcome").as_string());
            }
        }
        EXPECT_EQ(methods, c.methods);
        // An outcome that was never read compares as "", which is what the row without a settle
        // expects.
        EXPECT_EQ(outcome.value_or(""), c.outcome);
    }
}

}  // namespace qvn::respond::stream_end_joint_test
