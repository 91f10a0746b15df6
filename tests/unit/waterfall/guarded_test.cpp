// The ladder raced against the input gate: what the request gets for each order of the gate's
// decision and the ladder's result, and what is closed when one of them loses.
#include "waterfall/ladder/guarded.hpp"

#include "admission/start_response.hpp"
#include "dialects/step.hpp"
#include "guardrails/input.hpp"
#include "ladder_test_support.hpp"
#include "relay_test_support.hpp"
#include "waterfall/relay/collect.hpp"

#include <algorithm>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace qvn::guardrails::input {
namespace guarded_test {

using namespace waterfall::testing;
using errors::Failure;
using errors::FailureClass;
using waterfall::LadderResult;
namespace attempt = waterfall::attempt;
using E = events::Event;

// The method the input gate polls. The tests use its name both to script the gate's replies and to
// count its polls; the three actions below are the bare replies, while a failure carries an object
// and goes through gate_error.
constexpr std::string_view kStatus = kInputStatusMethod;
constexpr std::string_view kAllow = R"({"action":"allow"})";
constexpr std::string_view kClosed = R"({"action":"closed"})";
constexpr std::string_view kPending = R"({"action":"pending"})";

// Runs the acquisition on a strand of the request's executor, so the test thread stays free to
// release events and watch the gate meanwhile. The coroutine works with the request's own guard,
// so the Request has to stay alive until finish() has the result.
std::future<LadderResult> start(Request& request, bool input_pending) {
    return asio::co_spawn(
        asio::make_strand(request.runtime.executor()),
        acquire_guarded_attempt(request.context, *request.guard, input_pending, runner_of(request.script)),
        asio::use_future);
}

// Bounds the wait at ten seconds, so an acquisition that hangs becomes a recorded failure with a
// recognisable 599 error instead of a stuck test. get() consumes the future, so this is called
// once per acquisition.
LadderResult finish(std::future<LadderResult>& pending) {
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
        ADD_FAILURE() << "the guarded acquisition is still waiting";
        return std::unexpected(errors::PublicError::make(599, "test", "still waiting", "test"));
    }
    return pending.get();
}

// Replies are used in poll order, one per poll: with a held pending first and an allow second, the
// first poll hangs and the next one is allowed.
Request& gate_replies(Request& request, std::vector<Reply> replies) {
    for (auto& reply : replies) request.control->script(std::string(kStatus), std::move(reply));
    return request;
}

// The gate the call stored in the guard, once its first poll reached the control plane (which
// is after the store).
std::shared_ptr<InputGate> stored_gate(Request& request) {
    // EXPECT is used because a function that returns a value cannot use ASSERT. After a timeout
    // the guard may hold no gate yet, so callers check the pointer before using it.
    EXPECT_TRUE(test::eventually([&] { return !request.arguments(kStatus).empty(); }));
    return request.guard->input_gate();
}

// The failure is spliced in as it stands, so it must already be a written JSON object and not a
// plain message.
std::string gate_error(std::string_view failure) {
    return R"({"action":"error","failure":)" + std::string(failure) + "}";
}

// A committed attempt whose body the test can watch being dropped.
attempt::AttemptOutcome committed_on(std::shared_ptr<relay::testing::BodyScript> body) {
    auto committed = std::make_unique<waterfall::CommittedAttempt>();
    // The relay takes one reference to the body and the test keeps another. Destroying the attempt
    // destroys the relay with it, and the test can still read body->dropped() afterwards.
    committed->relay = std::make_unique<relay::UpstreamRelay>(
        relay::testing::response_of(std::move(body)), dialects::Dialect::openai_compatible, rt::Clock::now() + 10s);
    return committed;
}

attempt::AttemptOutcome answer() {
    waterfall::SettledAttempt settled;
    settled.events = {E::TextDelta{"hi"}, E::Completed{}};
    return settled;
}

// The wording of settles(): attempt, outcome, "final" when the request ends with it or "more" when
// the ladder goes on, then class and message. A running attempt or a winner that the gate discards
// is settled with this cancellation, while the client gets the gate's own error.
const std::string kCancelledBeforeApproval =
    "att_1 failed final cancelled: " + std::string(settlement::kCancelledBeforeApprovalMessage);

TEST(GuardedAttempt, WithoutAPendingCheckItIsTheLaddersResult) {
    Request request;
    request.starts_with({reserve("att_1", 0)});
    request.script->add(answer());
    auto pending = start(request, false);
    EXPECT_EQ(describe(finish(pending)), "settled");
    // No settle call appears: a winning answer leaves the ladder without being settled. No status
    // call appears either, because without a pending check no gate is made.
    EXPECT_EQ(request.methods(), std::vector<std::string>{"start_attempt"});
    EXPECT_EQ(request.guard->input_gate(), nullptr);
}

TEST(GuardedAttempt, AnAllowedAnswerIsHandedOutInEitherOrder) {
    {
        SCOPED_TRACE("the gate allows first");
        Request request;
        request.starts_with({reserve("att_1", 0)});
        gate_replies(request, {Reply::text(std::string(kAllow))});
        // The scripted attempt waits on this event. Without it the ladder could answer before the
        // gate's first poll returns, and the order under test would be left to chance.
        request.script->proceed = std::make_shared<rt::Event>();
        request.script->add(answer());
        auto pending = start(request, true);
        auto gate = stored_gate(request);
        ASSERT_NE(gate, nullptr);
        // The attempt may go on only after the decision is recorded; setting the event earlier
        // would bring the race back.
        ASSERT_TRUE(test::eventually([&] { return gate->decided().has_value(); }));
        request.script->proceed->set();
        EXPECT_EQ(describe(finish(pending)), "settled");
        // One poll is enough: the decision already taken is reused after the ladder's answer, and
        // the guard still holds the same gate object.
        EXPECT_EQ(request.arguments(kStatus).size(), 1u);
        EXPECT_EQ(request.guard->input_gate(), gate);
    }
    {
        SCOPED_TRACE("the ladder answers first");
        Request request;
        request.starts_with({reserve("att_1", 0)});
        // The racing poll never returns; the wait after the ladder's answer starts afresh.
        gate_replies(request,
                     {Reply::text(std::string(kPending)).held_by(request.hold()), Reply::text(std::string(kAllow))});
        request.script->add(answer());
        auto pending = start(request, true);
        EXPECT_EQ(describe(finish(pending)), "settled");
        // The held poll counts as the first and the fresh wait's poll as the second, which brings
        // the allow. The winner is then handed out without a settlement.
        EXPECT_EQ(request.arguments(kStatus).size(), 2u);
        EXPECT_TRUE(request.settles().empty());
    }
}

TEST(GuardedAttempt, AGateFailureWhileTheLadderRunsDropsItAndClosesTheRequest) {
    // This error needs both the unavailable class and the capture_unavailable code. The cases
    // below drop one of the two in turn, and each then gets the ordinary error of its class.
    const auto capture_down =
        errors::PublicError::make(503, "capture_unavailable", "Capture is down.", "invalid_request_error");
    const auto too_large =
        errors::PublicError::make(502, "provider_output_too_large", relay::kOutputTooLargeMessage, "api_error");
    // `failure` is the JSON object the gate reports and `expected` is the client's error for it.
    struct Case {
        std::string name;
        std::string failure;
        errors::PublicError expected;
    };
    const std::vector<Case> cases = {
        {"guardrail", R"({"failure_class":"guardrail","safe_message":"Blocked by policy."})",
         Failure::make(FailureClass::guardrail, "Blocked by policy.").public_error()},
        {"capture unavailable",
         R"({"failure_class":"unavailable","safe_message":"Capture is down.","safe_details":{"code":"capture_unavailable"}})",
         capture_down},
        {"unavailable without the code", R"({"failure_class":"unavailable","safe_message":"Capture is down."})",
         Failure::make(FailureClass::unavailable, "Capture is down.").public_error()},
        {"the code on another class",
         R"({"failure_class":"guardrail","safe_message":"Blocked by policy.","safe_details":{"code":"capture_unavailable"}})",
         Failure::make(FailureClass::guardrail, "Blocked by policy.").public_error()},
        {"response limit",
         R"({"failure_class":"provider_internal","safe_message":")" + std::string(dialects::kResponseLimitMessage) +
             R"("})",
         too_large},
        {"behind the boundary", R"({"failure_class":"malformed_response","safe_message":"bad json at byte 7"})",
         Failure::make(FailureClass::malformed_response, std::string(errors::kMalformedResponseMessage))
             .public_error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.starts_with({reserve("att_1", 0)});
        // The gate's answer waits until the attempt runs; the attempt never ends by itself.
        request.script->on_start = request.hold();
        gate_replies(request, {Reply::text(gate_error(c.failure)).held_by(request.script->on_start)});
        auto pending = start(request, true);
        EXPECT_EQ(describe(finish(pending)), describe(c.expected));
        // One attempt was destroyed while it was still running, so the gate's failure does not
        // wait for the ladder to finish.
        EXPECT_EQ(request.script->dropped.load(), 1);
        EXPECT_EQ(request.settles(), std::vector<std::string>{kCancelledBeforeApproval});
        // The cancelled settlement was the request's close, so the guard must have nothing left to
        // send when it is released.
        EXPECT_FALSE(request.guard->armed());
    }
}

TEST(GuardedAttempt, AGateFailureBeforeAnyAttemptAbandonsTheRequest) {
    Request request;
    // The first "start_attempt" is answered only once the gate has failed.
    auto hold = request.hold();
    // The held reply keeps the ladder inside its first exchange, where no attempt is known yet
    // that could be settled as cancelled.
    request.control->script(std::string(waterfall::kStartAttemptMethod),
                            Reply::text(reserve("att_1", 0)).held_by(hold));
    gate_replies(request,
                 {Reply::text(gate_error(R"({"failure_class":"guardrail","safe_message":"Blocked by policy."})"))});
    auto pending = start(request, true);
    EXPECT_EQ(describe(finish(pending)),
              describe(Failure::make(FailureClass::guardrail, "Blocked by policy.").public_error()));
    hold->release();
    EXPECT_TRUE(request.script->seen().empty());
    // The "start_attempt" call either never reached the host (withdrawn with its caller: the
    // request is abandoned with the gate's failure) or granted an attempt the ladder had left:
    // that attempt is never run, and settling it with the gate's failure is the request's one
    // close (no abandon).
    const std::vector<std::string> granted_late{"att_1 failed final guardrail: Blocked by policy."};
    const std::vector<std::string> abandoned{
        R"({"request_id":"req_1","failure":{"failure_class":"guardrail","safe_message":"Blocked by policy."}})"};
    // Counts the "start_attempt" calls that reached the host. Zero means the call was withdrawn
    // and one means the late grant was made, so the count tells which of the two closes to expect.
    auto asked = [&] {
        auto methods = request.methods();
        return std::count(methods.begin(), methods.end(), std::string(waterfall::kStartAttemptMethod));
    };
    ASSERT_TRUE(test::eventually([&] {
        return request.settles() == granted_late || (asked() == 0 && request.arguments("abandon") == abandoned);
    }));
    // With no call in flight, nothing sent late can change the counts, so the checks below see the
    // final state.
    EXPECT_TRUE(test::eventually([&] { return request.in_flight->value() == 0; }));
    // Exactly one of the two lists is filled: with one call asked the settlement is expected and
    // no abandon, with none asked the reverse.
    EXPECT_EQ(request.settles(), asked() == 1 ? granted_late : std::vector<std::string>{});
    EXPECT_EQ(request.arguments("abandon"), asked() == 1 ? std::vector<std::string>{} : abandoned);
}

TEST(GuardedAttempt, AClosedGateDiscardsTheWinnerButPassesTheLaddersError) {
    const auto rejected = errors::PublicError::make(400, "invalid_request", "Bad input.", "invalid_request_error");
    for (bool commits : {true, false}) {
        SCOPED_TRACE(commits ? "the ladder commits" : "the ladder fails");
        Request request;
        request.starts_with({reserve("att_1", 0)});
        // A closed gate carries no failure of its own, so a discarded winner is reported with the
        // inspection_unavailable() failure instead.
        gate_replies(request, {Reply::text(std::string(kClosed))});
        request.script->proceed = std::make_shared<rt::Event>();
        auto body = std::make_shared<relay::testing::BodyScript>();
        if (commits)
            request.script->add(committed_on(body));
        else
            request.script->add(attempt::Rejected{rejected});
        auto pending = start(request, true);
        auto gate = stored_gate(request);
        ASSERT_TRUE(test::eventually([&] { return gate->decided().has_value(); }));
        request.script->proceed->set();
        auto result = finish(pending);
        if (commits) {
            EXPECT_EQ(describe(result), describe(inspection_unavailable().failure.public_error()));
            EXPECT_TRUE(body->dropped());
            EXPECT_EQ(request.settles(), std::vector<std::string>{kCancelledBeforeApproval});
        } else {
            // The ladder's own error outranks the closed gate. There is no winner to withhold, so
            // nothing is discarded and no cancelled settlement is sent.
            EXPECT_EQ(describe(result), describe(rejected));
            EXPECT_TRUE(request.settles().empty());
        }
    }
}

TEST(GuardedAttempt, AGateFailureAfterTheCommitReleasesTheWinner) {
    Request request;
    request.starts_with({reserve("att_1", 0)});
    // The held first poll keeps the gate undecided while the ladder commits. The failure then
    // arrives on the second poll, made while the winner is waiting for approval.
    gate_replies(request,
                 {Reply::text(std::string(kPending)).held_by(request.hold()),
                  Reply::text(gate_error(R"({"failure_class":"guardrail","safe_message":"Blocked by policy."})"))});
    auto body = std::make_shared<relay::testing::BodyScript>();
    request.script->add(committed_on(body));
    auto pending = start(request, true);
    EXPECT_EQ(describe(finish(pending)),
              describe(Failure::make(FailureClass::guardrail, "Blocked by policy.").public_error()));
    EXPECT_TRUE(body->dropped());
    EXPECT_EQ(request.settles(), std::vector<std::string>{kCancelledBeforeApproval});
}

TEST(GuardedAttempt, TheLaddersErrorIsReturnedWithoutWaitingForTheGate) {
    Request request;
    request.starts_with({R"({"exhausted":true})"});
    gate_replies(request, {Reply::text(std::string(kPending)).held_by(request.hold())});
    auto pending = start(request, true);
    EXPECT_EQ(describe(finish(pending)), describe(waterfall::exhaustion_failure().public_error()));
    auto gate = request.guard->input_gate();
    ASSERT_NE(gate, nullptr);
    // The gate exists but is still undecided when the result is out, which shows that the error
    // did not wait for it.
    EXPECT_FALSE(gate->decided().has_value());
    EXPECT_TRUE(request.settles().empty());
    EXPECT_TRUE(request.arguments("abandon").empty());
}

TEST(GuardedAttempt, DroppingTheAcquisitionDropsTheLadder) {
    Request request;
    request.starts_with({reserve("att_1", 0)});
    request.script->on_start = request.hold();
    gate_replies(request, {Reply::text(std::string(kPending)).held_by(request.hold())});
    auto strand = asio::make_strand(request.runtime.executor());
    asio::cancellation_signal signal;
    std::promise<void> ended;
    // A completion handler replaces the future here so that a cancellation slot can be bound to
    // the coroutine. Its arguments are ignored: the test needs only the moment at which the
    // coroutine has ended.
    asio::co_spawn(
        strand, acquire_guarded_attempt(request.context, *request.guard, true, runner_of(request.script)),
        asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr, LadderResult) { ended.set_value(); }));
    ASSERT_TRUE(test::eventually([&] { return request.script->on_start->released(); }));
    // A cancellation signal is not thread-safe, so it is emitted on the strand the coroutine runs
    // on and not from the test thread.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(request.script->dropped.load(), 1);
    // The guard stays armed with its attempt: its own release settles it later.
    EXPECT_TRUE(request.guard->armed());
    EXPECT_EQ(request.guard->attempt_id(), std::optional<std::string>("att_1"));
}

}  // namespace
}  // namespace qvn::guardrails::input
