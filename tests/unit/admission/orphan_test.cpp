// The orphan actions of `admit` and `start_attempt`: an answer that opened something with the
// control plane after its caller had gone is closed with the texts a released guard sends.
#include "admission/attempt_guard.hpp"

#include "admission/settlement.hpp"
#include "settlement_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::settlement {
namespace {

using test::Counters;
using test::FakeControlPlane;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using Sent = Plane::Sent;

// A complete admission. The table below also has an answer holding nothing but the request id,
// which is not accepted as one and so closes nothing.
const std::string kAdmission =
    R"({"request_id":"req_7","alias":"fast","alias_revision_id":"rev_1","stream":true,"include_usage":false,)"
    R"("exact_model_id":"acme/m-1","route_reason":"primary","route":[{"provider":"acme","deployment_id":"dep_1",)"
    R"("dialect":"openai_compatible","url":"https://api.example/v1","headers":{},"timeout_seconds":30,)"
    R"("idempotency_key":"idem_1"}],"maximum_total_attempts":3,"maximum_same_deployment_attempts":2})";
const std::string kAbandonReq7 =
    R"({"request_id":"req_7","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})";
// The attempt id comes from the start answer, the request id from the argument given to
// orphaned_attempt. With "finalize" true this one message also ends the request, so no abandon is
// expected beside it. "opened" and "dispatched" are false and usage is null because the provider
// was never called.
const std::string kSettleAtt3 =
    R"({"request_id":"req_7","attempt_id":"att_3","outcome":"failed","usage":null,"tool_names":[],)"
    R"("failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled","provider_detail":null,)"
    R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null},"finalize":true,"opened":false,)"
    R"("decision_provider_rejected":false,"first_token_at":null,"rate_limit_headers":null,"upstream_provider":null,)"
    R"("service_tier":{"served":null,"resolution":"missing"},"dispatched":false,)"
    R"("usage_incomplete_due_to_disconnect":false})";

TEST(OrphanedAnswers, WhatAnAnswerOpenedIsClosedOnceAndNothingElseIsSent) {
    struct Case {
        const char* name;
        bool admit;  // else start_attempt
        // Holds either the answer's text or an error, so one table covers both outcomes of the
        // call.
        bridge::Answer answer;
        std::vector<Sent> sent;
    };
    const std::vector<Case> cases = {
        {"an admission is abandoned as cancelled", true, kAdmission, {{"abandon", kAbandonReq7}}},
        {"an admit answer that is no admission", true, R"({"request_id":"req_7"})", {}},
        {"an admit answer that is not JSON", true, "nope", {}},
        {"an admit error", true, std::unexpected(errors::PublicError::internal()), {}},
        {"a granted attempt is settled as cancelled, never dialled", false, R"({"attempt_id":"att_3","route_depth":0})",
         {{"settle", kSettleAtt3}}},
        {"an exhausted request was ended by the control plane", false,
         R"({"exhausted":true,"known_unbilled":false,"failure":null})", {}},
        {"a start answer without an attempt", false, R"({"route_depth":0})", {}},
        {"a start error", false, std::unexpected(errors::PublicError::internal()), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        // Both methods are given a reply so that whichever close is sent can finish. Without one
        // the wait below could not be relied on.
        plane.control->script("settle", Reply::text("{}")).script("abandon", Reply::text("{}"));
        // The counters are compared as a difference from this reading, so what earlier cases added
        // does not matter.
        const auto before = Counters::read();
        // Only the attempt action is told the request id, since a start answer does not carry it.
        // The admission action reads it from the answer itself.
        auto orphan = c.admit ? orphaned_admission(plane.runtime.executor(), plane.bridge, plane.in_flight)
                              : orphaned_attempt(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_7");
        orphan(c.answer);
        // The close finishes on the runtime, not before orphan returns, so the test waits for it.
        // Rows that expect nothing have no call to wait for.
        if (!c.sent.empty()) {
            ASSERT_TRUE(plane.control->wait_for_finished(c.sent.size()));
        }
        ASSERT_TRUE(plane.settled());
        EXPECT_EQ(plane.sent(), c.sent);
        // No guard was made for the request: its counters were never opened.
        const auto d = Counters::read().since(before);
        EXPECT_EQ(d.cancelled + d.failed + d.completed + d.served + d.durations, 0u);
    }
}

TEST(OrphanedAnswers, AfterTheRuntimeStoppedTheCloseIsGivenUpAndWritten) {
    Plane plane;
    test::LockedDiag diag;
    auto orphan = orphaned_admission(plane.runtime.executor(), plane.bridge, plane.in_flight);
    // The action is made while the runtime still works and is called only after the shutdown, so
    // its close can no longer be run.
    plane.runtime.shutdown();
    const auto before = Counters::read();
    orphan(kAdmission);
    EXPECT_EQ(Counters::read().since(before).give_ups, 1u);
    // Giving up must still release the in-flight count, or whoever waits for it to reach zero
    // would wait forever.
    EXPECT_EQ(plane.in_flight->value(), 0u);
    EXPECT_TRUE(plane.sent().empty());
    // The attempt id and outcome are null because an abandon concerns the request alone.
    EXPECT_EQ(diag.of("settlement_give_up"),
              (std::vector<std::string>{test::diag_line(
                  R"({"event":"settlement_give_up","method":"abandon","request_id":"req_7","attempt_id":null,"outcome":null})")}));
}

TEST(OrphanedAnswers, AnActionOutlivingTheBridgeSendsNothing) {
    Plane plane;
    test::LockedDiag diag;
    auto orphan = orphaned_attempt(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_7");
    // Drops the plane's hold on the bridge while the action still exists, so the granted attempt
    // has nothing to be settled through.
    plane.bridge.reset();
    orphan(std::string(R"({"attempt_id":"att_3","route_depth":0})"));
    ASSERT_TRUE(plane.settled());
    EXPECT_TRUE(plane.sent().empty());
    // The unsent settle is still written as one give-up line, so it does not vanish silently.
    EXPECT_EQ(diag.of("settlement_give_up").size(), 1u);
}

}  // namespace
}  // namespace qvn::settlement
