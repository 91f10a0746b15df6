// The attempt ladder: the retry contract, the "start_attempt" exchange, the checks of a reserved
// rung and the budgets, and what the ladder does with each outcome of one attempt.
#include "waterfall/ladder/ladder.hpp"

#include "admission/start_response.hpp"
#include "bridge/metrics.hpp"
#include "dialects/step.hpp"
#include "guardrails/plan.hpp"
#include "ladder_test_support.hpp"
#include "relay_test_support.hpp"
#include "waterfall/relay/collect.hpp"
#include "waterfall/ladder/search_round.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include <string>
#include <vector>

namespace qvn::waterfall {
namespace ladder_test {

using namespace testing;
using errors::Failure;
using errors::FailureClass;
using E = events::Event;

// Writes the failure as the JSON text expected inside a "start_attempt" argument. The comparison
// is textual, so key order matters and absent optional fields appear as null instead of being left
// out. Strings are not escaped, so the tests use messages without quotes or backslashes.
std::string failure_text(const Failure& f) {
    auto text = [](const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : std::string("null"); };
    return R"({"failure_class":")" + std::string(errors::failure_class_name(f.failure_class)) +
           R"(","safe_message":")" + f.safe_message + R"(","retryable_same_deployment":)" +
           (f.retryable_same_deployment ? "true" : "false") + R"(,"failover_eligible":)" +
           (f.failover_eligible ? "true" : "false") + R"(,"rejected_parameter":)" + text(f.rejected_parameter) +
           R"(,"provider_detail":)" + text(f.provider_detail) + R"(,"customer_owned":)" +
           (f.customer_owned ? "true" : "false") + R"(,"refusal_reason":)" +
           (f.refusal_reason ? "\"" + std::string(errors::refusal_reason_name(*f.refusal_reason)) + "\"" : "null") +
           R"(,"retry_after_seconds":)" +
           (f.retry_after_seconds ? std::to_string(*f.retry_after_seconds) : std::string("null")) + "}";
}

// A later round's argument; `failure` is the written failure object or "null".
std::string start_text(int ordinal, std::string depth, bool throttle, bool search, bool repair, std::string failure) {
    // Ordinals start at zero with the opening round, which has its own constant kFirstStart, so
    // ordinal 1 is the second call. `depth` is the rung of the attempt before, not of the one
    // being asked for, and is spliced in as text.
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return R"({"request_id":"req_1","raw_key":"key_1","attempt_ordinal":)" + std::to_string(ordinal) +
           R"(,"current_depth":)" + depth + R"(,"throttle_backoff":)" + flag(throttle) + R"(,"tool_search_round":)" +
           flag(search) + R"(,"reasoning_repair":)" + flag(repair) + R"(,"failure":)" + failure + "}";
}

// An abandon carries just the failure's class and message. The class is fixed here because the
// ladder tests expect internal for the abandons they compare; the message tells the causes apart.
std::string abandon_text(std::string_view message) {
    return R"({"request_id":"req_1","failure":{"failure_class":"internal","safe_message":")" + std::string(message) +
           R"("}})";
}

SettledAttempt answer_of(std::vector<E> events) {
    SettledAttempt settled;
    settled.events = std::move(events);
    return settled;
}

// Returns a reference into `result`, so a caller that reads the answer must keep the result in a
// variable. On a wrong outcome it records a failure and returns a shared empty answer, which lets
// the test go on without reading a value that is not there.
const SettledAttempt& settled_of(const LadderResult& result) {
    static const SettledAttempt none;
    if (!result || !std::holds_alternative<SettledAttempt>(*result)) {
        ADD_FAILURE() << "not a settled answer: " << describe(result);
        return none;
    }
    return std::get<SettledAttempt>(*result);
}

// The provider name "searched" differs from the names of the route's rungs, such as "rung1", so a
// test can see from an attempt's provider whether the round's wire was used.
constexpr std::string_view kSearchWire =
    R"({"provider":"searched","deployment_id":"d","dialect":"openai_compatible","url":"https://api.example/v1","headers":{},"timeout_seconds":30,"idempotency_key":"k"})";

// The reply to a search round: the wire for the next attempt and the one round made. The call id
// "c1" is the one search_needed() withholds, so both helpers have to change together.
std::string granted_round(bool exhausted) {
    return R"({"wire":)" + std::string(kSearchWire) +
           R"(,"rounds":[{"call_id":"c1","query":"weather","matched":["get_weather"]}],"exhausted":)" +
           (exhausted ? "true" : "false") + "}";
}

attempt::SearchRoundNeeded search_needed() {
    attempt::SearchRoundNeeded needed;
    needed.calls.push_back(tool_search::WithheldSearchCall{"c1", "tool_search", R"({"query":"weather"})", 0});
    return needed;
}

// The first two numbers are milliseconds: a base of 1000 gives a first delay between 500 ms and
// 1000 ms.
request_policy::Backoff exponential(std::uint64_t base, std::uint64_t max, double multiplier) {
    request_policy::Backoff backoff;
    backoff.exponential = request_policy::Exponential{base, max, multiplier};
    return backoff;
}

// The limits are checked before the first exchange, so a refused request has no attempt to settle
// and is closed by an abandon. The rows mark the accepted ends: total 1 to 8, same deployment and
// cap 1 to 4, base 1 to 10000, maximum up to 60000 and not below the base, multiplier 1 to 4. NaN
// has its own row because each ordered comparison with it is false, so a plain test for "too small
// or too large" would let it through.
TEST(AttemptLadderContract, RefusesLimitsOutsideTheContractBeforeAnyStart) {
    struct Case {
        std::string name;
        std::function<void(AttemptContext&)> set;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"total 0", [](AttemptContext& c) { c.maximum_total_attempts = 0; }, true},
        {"total 9", [](AttemptContext& c) { c.maximum_total_attempts = 9; }, true},
        {"same 0", [](AttemptContext& c) { c.maximum_same_deployment_attempts = 0; }, true},
        {"same 5", [](AttemptContext& c) { c.maximum_same_deployment_attempts = 5; }, true},
        {"cap 0", [](AttemptContext& c) { c.physical_route_cap = 0; }, true},
        {"cap 5", [](AttemptContext& c) { c.physical_route_cap = 5; }, true},
        {"base 0", [](AttemptContext& c) { c.backoff = exponential(0, 1000, 2.0); }, true},
        {"base 10001", [](AttemptContext& c) { c.backoff = exponential(10'001, 60'000, 2.0); }, true},
        {"max 60001", [](AttemptContext& c) { c.backoff = exponential(1000, 60'001, 2.0); }, true},
        {"multiplier 0.5", [](AttemptContext& c) { c.backoff = exponential(1000, 8000, 0.5); }, true},
        {"multiplier 4.5", [](AttemptContext& c) { c.backoff = exponential(1000, 8000, 4.5); }, true},
        {"multiplier NaN", [](AttemptContext& c) { c.backoff = exponential(1000, 8000, std::nan("")); }, true},
        {"base above max", [](AttemptContext& c) { c.backoff = exponential(2000, 1000, 2.0); }, true},
        {"limits at their ends",
         [](AttemptContext& c) {
             c.maximum_total_attempts = 8;
             c.maximum_same_deployment_attempts = 4;
             c.physical_route_cap = 4;
             c.backoff = exponential(10'000, 60'000, 4.0);
         },
         false},
        {"limits at their floors",
         [](AttemptContext& c) {
             c.maximum_total_attempts = 1;
             c.maximum_same_deployment_attempts = 1;
             c.physical_route_cap = 1;
             c.backoff = exponential(1, 1, 1.0);
         },
         false},
        {"none backoff", [](AttemptContext& c) { c.backoff = request_policy::Backoff{}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        // An exhausted reply lets the accepted rows end after one exchange without a scripted
        // attempt. In the refused rows it stays unused.
        request.starts_with({R"({"exhausted":true})"});
        c.set(request.context);
        auto result = request.run();
        if (c.refused) {
            EXPECT_EQ(describe(result), kGeneric500);
            // The list of all calls is compared, so a "start_attempt" sent before the check would
            // fail the row as well.
            EXPECT_EQ(request.methods(), std::vector<std::string>{"abandon"});
            EXPECT_EQ(request.arguments("abandon"), std::vector<std::string>{abandon_text(kRetryContractMessage)});
        } else {
            EXPECT_EQ(request.starts(), std::vector<std::string>{std::string(kFirstStart)});
        }
    }
}

// One request through every kind of round: failover after a refusal, a throttle re-dial, a
// reasoning repair and a search round, each reported to the next "start_attempt".
TEST(AttemptLadderRounds, EachArgumentTellsWhatTheRoundBeforeLeft) {
    Request request;
    // Re-dialling needs room in both the context and the rung, so the test sets both. With 500 ms
    // as the first delay, the jittered wait lies between 250 ms and 500 ms.
    request.context.throttle_redial = throttle_backoff::ThrottleRedial{2, 500, 8000};
    request.route[1].throttle_redial_budget = 2;
    request.with_search_rounds(2);
    // The depths follow the script: rung 0 refuses, then rung 1 serves the throttled attempt, its
    // re-dial, the retry after the repair and the attempt after the search round.
    request.starts_with(
        {reserve("att_1", 0), reserve("att_2", 1), reserve("att_3", 1), reserve("att_4", 1), reserve("att_5", 1)});
    request.control->script(std::string(search_round::kRoundMethod), Reply::text(granted_round(false)));

    // Nearly every optional field is filled, so the comparison with failure_text() shows each one
    // reaching the next round unchanged.
    Failure refusal = Failure::refusal(errors::RefusalReason::content_policy);
    refusal.failover_eligible = true;
    refusal.rejected_parameter = "temperature";
    refusal.provider_detail = "policy text";
    refusal.retry_after_seconds = 7;
    refusal.customer_owned = true;
    // The last two arguments of failure_of are same-deployment retry and failover. This failure
    // may not be retried on its rung by the ordinary rule, so the return to rung 1 comes from the
    // throttle re-dial.
    const Failure throttled = failure_of(FailureClass::throttled, "provider throttled", false, true);
    const Failure rejected = failure_of(FailureClass::provider_internal, "encrypted reasoning rejected");
    request.script->add(failed_with(refusal));
    auto opened = failed_with(throttled);
    opened.opened = true;
    request.script->add(std::move(opened));
    request.script->add(attempt::RepairRetry{std::nullopt, rejected, {}});
    request.script->add(search_needed());
    request.script->add(answer_of({E::Completed{}}));

    // The counter is shared by the whole process, so the test compares the difference and not the
    // value.
    const auto retries_before = metrics::METRICS.open_retries.load();
    auto result = request.run();
    const auto& answer = settled_of(result);
    ASSERT_EQ(answer.rounds.size(), 1u);
    EXPECT_EQ(answer.rounds[0].call_id, "c1");

    // Each flag describes just the round before. Ordinal 2 reports the throttle together with its
    // failure; ordinals 3 and 4 report the repair and the search round by their flag alone, with a
    // null failure, although the repair's failure was settled.
    EXPECT_EQ(request.starts(), (std::vector<std::string>{
                                    std::string(kFirstStart),
                                    start_text(1, "0", false, false, false, failure_text(refusal)),
                                    start_text(2, "1", true, false, false, failure_text(throttled)),
                                    start_text(3, "1", false, false, true, "null"),
                                    start_text(4, "1", false, true, false, "null"),
                                }));
    // Each attempt is settled as "more" before the next one is asked for. The search round's
    // attempt counts as completed and has no failure, shown as "-". The fifth attempt is the
    // winner and is left unsettled.
    EXPECT_EQ(request.settles(), (std::vector<std::string>{
                                     "att_1 failed more refusal: " + refusal.safe_message,
                                     "att_2 failed more throttled: provider throttled",
                                     "att_3 failed more provider_internal: encrypted reasoning rejected",
                                     "att_4 completed more -",
                                 }));
    // The throttled attempt's stream was open: its settlement says so.
    EXPECT_NE(request.arguments("settle")[1].find(R"("opened":true)"), std::string::npos);
    // The re-dial waited its jittered delay once, on the context's clock.
    const auto sleeps = request.clock->sleeps();
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_GE(sleeps[0], 250ms);
    EXPECT_LE(sleeps[0], 500ms);
    // Same rung again after the re-dial and after the repair; the search round's rung is not counted.
    EXPECT_EQ(metrics::METRICS.open_retries.load() - retries_before, 2u);

    const auto calls = request.script->seen();
    ASSERT_EQ(calls.size(), 5u);
    // The repair flag holds for one attempt: the fourth runs with it and the fifth, after the
    // search round, runs without it.
    EXPECT_EQ(calls[3].reasoning_repair, true);
    EXPECT_EQ(calls[4].reasoning_repair, false);
    EXPECT_EQ(calls[4].provider, "searched");  // the round's rung replaces the route's from then on
    EXPECT_EQ(calls[4].rounds, 1u);
    EXPECT_EQ(calls[3].provider, "rung1");
}

TEST(AttemptLadderRounds, AReplyThatDoesNotNameAnAttemptAbandonsTheRequest) {
    // In order: text that is not JSON, no attempt id, no depth, a negative depth, and a valid
    // object followed by more text. An id alone is not enough: a reply with any of these defects
    // is unusable as a whole, so even a named attempt is not settled and the request is abandoned.
    for (std::string reply :
         {"nope", R"({"route_depth":0})", R"({"attempt_id":"att_1"})", R"({"attempt_id":"att_1","route_depth":-1})",
          R"({"attempt_id":"att_1","route_depth":0} trailing)"}) {
        SCOPED_TRACE(reply);
        Request request;
        request.starts_with({reply});
        EXPECT_EQ(describe(request.run()), kGeneric500);
        EXPECT_EQ(request.methods(), (std::vector<std::string>{"start_attempt", "abandon"}));
        EXPECT_EQ(request.arguments("abandon"), std::vector<std::string>{abandon_text(kWireContractMessage)});
        EXPECT_TRUE(request.script->seen().empty());
    }
}

TEST(AttemptLadderRounds, ABridgeErrorIsReturnedUnchangedAndTheRequestAbandonedOnce) {
    // A refusal with a public error, and the internal error of a host that raised, answered no
    // text or exited inside the call.
    for (const auto& error : {errors::PublicError::make(429, "busy", "The control plane is busy.", "api_error"),
                              errors::PublicError::internal()}) {
        SCOPED_TRACE(error.code);
        Request request;
        request.control->script(std::string(kStartAttemptMethod), Reply::error(error));
        // The caller gets the bridge's error as it came, while the abandon below reports the
        // broken exchange with the fixed wire contract message.
        EXPECT_EQ(describe(request.run()), describe(error));
        EXPECT_FALSE(request.guard->armed());
        request.guard.reset();  // its release sends nothing more
        // Releasing the guard could start a call in the background. Waiting until none is in
        // flight makes the count of calls below final, so a second abandon would be noticed.
        ASSERT_TRUE(test::eventually([&] { return request.in_flight->value() == 0; }));
        EXPECT_EQ(request.methods(), (std::vector<std::string>{"start_attempt", "abandon"}));
        EXPECT_EQ(request.arguments("abandon"), std::vector<std::string>{abandon_text(kWireContractMessage)});
        EXPECT_TRUE(request.script->seen().empty());
    }
}

TEST(AttemptLadderRounds, AnAttemptGrantedPastTheRequestDeadlineIsSettledWithoutBeingDialled) {
    Request request;
    // The control plane's calls took the whole of the request's time.
    request.context.request_deadline = request.clock->now();
    request.starts_with({reserve("att_1", 0)});
    auto result = request.run();
    ASSERT_FALSE(result.has_value());
    const auto& error = result.error();
    EXPECT_EQ(std::to_string(error.status_code) + " " + error.code + " " + error.message,
              "503 deadline_exceeded gateway execution deadline exceeded");
    EXPECT_EQ(error.retry_after_seconds, std::optional<std::uint32_t>(2));
    EXPECT_TRUE(request.script->seen().empty());
    EXPECT_EQ(request.settles(),
              std::vector<std::string>{"att_1 failed final timeout: gateway execution deadline exceeded"});
    ASSERT_EQ(request.arguments("settle").size(), 1u);
    // The settlement says that the provider was not contacted, so the control plane can tell this
    // timeout from one of a dialled attempt.
    EXPECT_NE(request.arguments("settle")[0].find(R"("dispatched":false)"), std::string::npos);
    // Settling the granted attempt as final closes the request, so an abandon as well would close
    // it twice.
    EXPECT_EQ(request.methods(), (std::vector<std::string>{"start_attempt", "settle"}));
    EXPECT_FALSE(request.guard->armed());
}

TEST(AttemptLadderRounds, AnAttemptGrantedAfterTheLadderWasDroppedClosesTheRequestAlone) {
    Request request;
    auto held = request.hold();
    request.control->script(std::string(kStartAttemptMethod), Reply::text(reserve("att_1", 0)).held_by(held));
    auto strand = asio::make_strand(request.runtime.executor());
    asio::cancellation_signal signal;
    std::promise<void> ended;
    asio::co_spawn(strand, acquire_attempt(request.context, *request.guard, runner_of(request.script)),
                   asio::bind_cancellation_slot(signal.slot(),
                                                [&ended](std::exception_ptr, LadderResult) { ended.set_value(); }));
    // Cancelling before the host has the call could withdraw it, and then no attempt would be
    // granted. Waiting for the first call pins the case in which a grant is still to come.
    ASSERT_TRUE(request.control->wait_for_call(1).has_value());
    // Posted to the coroutine's strand because emitting a cancellation signal from another thread
    // would race with the coroutine.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The handler goes with its guard while the host still runs start_attempt: the request's
    // close waits for that answer, and nothing is sent before it.
    request.guard.reset();
    // A call that must not come can only be checked by a short wait. After 100 ms the host still
    // holds the first call, so a close sent before the release would show up here.
    EXPECT_FALSE(request.control->wait_for_call(2, std::chrono::milliseconds(100)).has_value());
    held->release();
    ASSERT_TRUE(test::eventually([&] { return request.arguments("settle").size() == 1u; }));
    ASSERT_TRUE(test::eventually([&] { return request.in_flight->value() == 0; }));
    // The granted attempt, settled as cancelled, is the request's one close: no abandon.
    EXPECT_EQ(request.settles(),
              std::vector<std::string>{"att_1 failed final cancelled: gateway request was cancelled"});
    EXPECT_EQ(request.methods(), (std::vector<std::string>{std::string(kStartAttemptMethod), "settle"}));
    EXPECT_TRUE(request.script->seen().empty());
}

TEST(AttemptLadderRungChecks, AReservedRungOutsideTheRulesIsSettledAndRefused) {
    struct Case {
        std::string name;
        std::vector<std::string> replies;
        // A function that builds the outcomes, because an outcome can hold a unique_ptr and so
        // cannot be copied out of the table's initializer list.
        std::vector<attempt::AttemptOutcome> (*outcomes)();
        std::vector<std::string> settles;
    };
    // Two parts of the settlement line, class and message; each row puts its attempt id and
    // "failed final" in front.
    const std::string failover_only = "internal: " + std::string(kFailoverOnlyMessage);
    const std::vector<Case> cases = {
        {"depth past the route",
         {reserve("att_1", 3)},
         [] { return std::vector<attempt::AttemptOutcome>{}; },
         {"att_1 failed final internal: " + std::string(kWireContractMessage)}},
        {"failover-only rung first",
         {reserve("att_1", 1)},
         [] { return std::vector<attempt::AttemptOutcome>{}; },
         {"att_1 failed final " + failover_only}},
        {"failover-only rung for a failure its rules bar",
         {reserve("att_1", 0), reserve("att_2", 1)},
         [] {
             // The timeout may fail over, but the rung admits just transport, so the class fails
             // the rung's rule and not the failover itself.
             std::vector<attempt::AttemptOutcome> o;
             o.emplace_back(failed_with(failure_of(FailureClass::timeout, "slow", false, true)));
             return o;
         },
         {"att_1 failed more timeout: slow", "att_2 failed final " + failover_only}},
        {"failover-only rung after a repair",
         {reserve("att_1", 0), reserve("att_2", 1)},
         [] {
             // The repair's failure is of the transport class, which the rung would admit for a
             // failover. It is refused all the same, because a repair gives the next round no
             // failure to judge the rule by.
             std::vector<attempt::AttemptOutcome> o;
             o.emplace_back(
                 attempt::RepairRetry{std::nullopt, failure_of(FailureClass::transport, "x", false, true), {}});
             return o;
         },
         {"att_1 failed more transport: x", "att_2 failed final " + failover_only}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        // Rung 1 takes part only as a failover target for transport failures. Rung 0 has no rule
        // and stays open to the first attempt.
        request.route[1].failover_only_on = std::vector<std::string>{"transport"};
        request.starts_with(c.replies);
        for (auto& outcome : c.outcomes()) request.script->add(std::move(outcome));
        EXPECT_EQ(describe(request.run()), kGeneric500);
        EXPECT_EQ(request.settles(), c.settles);
        // The last reserved attempt in each row is refused before it runs, so the runner sees one
        // call fewer than there are replies: none for one reply, one for two.
        EXPECT_EQ(request.script->seen().size(), c.replies.size() - 1);
    }
}

// A bare class name admits each failure of that class, and "refusal:content_policy" narrows it to
// one reason. The rule guards the entry to the rung: once an attempt has run there, a retry on the
// same rung is not checked against it.
TEST(AttemptLadderRungChecks, AFailoverOnlyRungIsOpenToWhatItsRulesAdmitAndToItsOwnRetry) {
    struct Case {
        std::vector<std::string> rules;
        Failure first;
    };
    const std::vector<Case> cases = {
        {{"transport"}, failure_of(FailureClass::transport, "reset", false, true)},
        {{"refusal:content_policy"}, Failure::refusal(errors::RefusalReason::content_policy)},
        {{"refusal"}, Failure::refusal(errors::RefusalReason::cbrn)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rules[0]);
        Request request;
        request.route[1].failover_only_on = c.rules;
        // Refusals fail over only with leave, so the switch is set on the request here and on the
        // failed attempt below. The transport row does not depend on it.
        request.context.refusal_failover = true;
        request.starts_with({reserve("att_1", 0), reserve("att_2", 1), reserve("att_3", 1)});
        auto first = failed_with(c.first);
        first.refusal_failover = true;
        request.script->add(std::move(first));
        // A failure the rules do not admit, retried on the same rung: accepted without the rules.
        request.script->add(failed_with(failure_of(FailureClass::timeout, "slow", true, false)));
        request.script->add(answer_of({E::Completed{}}));
        settled_of(request.run());
        const auto calls = request.script->seen();
        ASSERT_EQ(calls.size(), 3u);
        EXPECT_EQ(calls[1].depth, 1u);
        // The third attempt follows a timeout, which none of the three rules admits, and it still
        // runs at depth 1.
        EXPECT_EQ(calls[2].depth, 1u);
    }
}

// The limit of three is applied by the ladder itself, although the control plane would grant a
// fourth. The last permitted attempt is settled as "final" even though its failure may be retried,
// and its error goes to the client.
TEST(AttemptLadderBudgets, TheTotalLimitEndsTheLadderAfterItsLastAttempt) {
    Request request(1);
    request.context.maximum_total_attempts = 3;
    request.starts_with({reserve("att_1", 0), reserve("att_2", 0), reserve("att_3", 0), reserve("att_4", 0)});
    const Failure reset = failure_of(FailureClass::transport, "reset", true, true);
    // Four outcomes are scripted for three permitted attempts, so that a ladder which overran its
    // limit would run a fourth and fail on the counts below.
    for (int i = 0; i < 4; ++i) request.script->add(failed_with(reset));
    EXPECT_EQ(describe(request.run()), describe(reset.public_error()));
    EXPECT_EQ(request.starts().size(), 3u);
    EXPECT_EQ(request.settles(),
              (std::vector<std::string>{"att_1 failed more transport: reset", "att_2 failed more transport: reset",
                                        "att_3 failed final transport: reset"}));
}

TEST(AttemptLadderBudgets, ARungPastItsPhysicalCapIsSettledAsBeyondTheBudget) {
    Request request(2);
    // One dial per rung. The failure allows a retry on the same rung and the control plane grants
    // it, so the second reservation at depth 0 is the one that passes the cap.
    request.context.physical_route_cap = 1;
    request.starts_with({reserve("att_1", 0), reserve("att_2", 0)});
    request.script->add(failed_with(failure_of(FailureClass::transport, "reset", true, true)));
    EXPECT_EQ(describe(request.run()), kGeneric500);
    EXPECT_EQ(request.settles(),
              (std::vector<std::string>{"att_1 failed more transport: reset",
                                        "att_2 failed final internal: " + std::string(kBeyondBudgetMessage)}));
    // The second attempt is settled without having run; its settlement carries an internal failure
    // and not the transport failure before it.
    EXPECT_EQ(request.script->seen().size(), 1u);
}

// The failure is looked for in order: the one in the reply, then that of the attempt before, and
// last the general exhaustion failure. Exhaustion wins over a rung named in the same reply, so the
// first row runs no attempt.
TEST(AttemptLadderExhausted, TheControlPlaneEndsTheRequestWithTheFailureItKnows) {
    auto quota = failure_of(FailureClass::quota_exceeded, "over quota");
    auto reset = failure_of(FailureClass::transport, "reset", false, true);
    auto malformed = failure_of(FailureClass::malformed_response, "bad json at byte 7", false, true);
    // The control plane's word that nothing was billed is passed on with the error, and the rest
    // of the error stays the same.
    auto unbilled = [](errors::PublicError e) {
        e.known_unbilled = true;
        return e;
    };
    struct Case {
        std::string name;
        std::vector<std::string> replies;
        // The failure of an attempt that runs before the exhausted reply. When it is empty, the
        // first reply already ends the request.
        std::optional<Failure> failed_first;
        errors::PublicError expected;
    };
    const std::vector<Case> cases = {
        {"exhausted while naming a rung",
         {R"({"attempt_id":"att_1","route_depth":0,"exhausted":true})"},
         std::nullopt,
         exhaustion_failure().public_error()},
        {"known unbilled",
         {R"({"exhausted":true,"known_unbilled":true})"},
         std::nullopt,
         unbilled(exhaustion_failure().public_error())},
        {"the reply's failure",
         {R"({"exhausted":true,"failure":{"failure_class":"quota_exceeded","safe_message":"over quota"}})"},
         std::nullopt,
         quota.public_error()},
        {"the failure of the attempt before",
         {reserve("att_1", 0), R"({"exhausted":true})"},
         reset,
         reset.public_error()},
        {"behind the boundary",
         {reserve("att_1", 0), R"({"exhausted":true})"},
         malformed,
         malformed.boundary().public_error()},
        {"an answer over the limit, though reported malformed",
         {reserve("att_1", 0), R"({"exhausted":true})"},
         failure_of(FailureClass::malformed_response, std::string(dialects::kResponseLimitMessage), false, true),
         errors::PublicError::make(502, relay::kOutputTooLargeCode, relay::kOutputTooLargeMessage, "api_error")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.starts_with(c.replies);
        if (c.failed_first) request.script->add(failed_with(*c.failed_first));
        EXPECT_EQ(describe(request.run()), describe(c.expected));
        EXPECT_EQ(request.script->seen().size(), c.failed_first ? 1u : 0u);
        EXPECT_FALSE(request.guard->armed());
        EXPECT_EQ(request.arguments("abandon").size(), 0u);
        // The attempt that failed before was settled; the exhausted one needs nothing.
        EXPECT_EQ(request.settles().size(), c.failed_first ? 1u : 0u);
    }
}

// The ladder remembers the longest wait any throttled attempt asked for, here 40 out of 10 and 40.
// A final throttled failure asks for the larger of that and its own: none gives 40, 20 gives 40
// and 90 gives 90. A final failure of another class is not changed, so the transport row has no
// wait.
TEST(AttemptLadderRetryAfter, TheFinalThrottledFailureWaitsAtLeastTheLongestAsked) {
    auto throttled = [](std::optional<std::uint32_t> seconds) {
        auto f = failure_of(FailureClass::throttled, "slow down", false, true);
        f.retry_after_seconds = seconds;
        return f;
    };
    struct Case {
        std::string name;
        std::string last_reply;
        std::optional<Failure> last;
        std::optional<std::uint32_t> retry_after;
    };
    const std::vector<Case> cases = {
        {"a third throttled attempt without one", reserve("att_3", 2), throttled(std::nullopt), 40},
        {"a third throttled attempt asking less", reserve("att_3", 2), throttled(20), 40},
        {"a third throttled attempt asking more", reserve("att_3", 2), throttled(90), 90},
        {"another class keeps its own", reserve("att_3", 2), failure_of(FailureClass::transport, "reset"),
         std::nullopt},
        {"an exhausted reply's throttled failure",
         R"({"exhausted":true,"failure":{"failure_class":"throttled","safe_message":"slow down"}})", std::nullopt, 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        // Three attempts in all, so the third is the last one and its failure becomes the client's
        // error. In the exhausted row the third reply ends the request instead.
        request.context.maximum_total_attempts = 3;
        request.starts_with({reserve("att_1", 0), reserve("att_2", 1), c.last_reply});
        request.script->add(failed_with(throttled(10)));
        request.script->add(failed_with(throttled(40)));
        if (c.last) request.script->add(failed_with(*c.last));
        auto result = request.run();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().retry_after_seconds, c.retry_after);
        // The settlements report each failure as it was.
        EXPECT_NE(request.arguments("settle")[1].find(R"("retry_after_seconds":40)"), std::string::npos);
    }
}

TEST(AttemptLadderSameRung, TheBackoffDecidesTheWaitAndWhatTheNextStartHears) {
    const Failure reset = failure_of(FailureClass::transport, "reset", true, true);
    auto asking = [&](std::uint32_t seconds) {
        Failure f = reset;
        f.retry_after_seconds = seconds;
        return f;
    };
    // The form in which the next start hears that the ladder will not wait for this rung: the same
    // failure, with the same-deployment retry taken back.
    auto refused = [&](std::uint32_t seconds) {
        Failure f = asking(seconds);
        f.retryable_same_deployment = false;
        return f;
    };
    struct Case {
        std::string name;
        // An absent backoff and a default one are different cases. Without one a failure is
        // reported as it is; the default is "none", which has no room for a requested wait and so
        // refuses a Retry-After.
        std::optional<request_policy::Backoff> backoff;
        Failure failure;
        Failure reported;
        // The bounds of the one expected sleep, or empty when the ladder must not sleep. Equal
        // bounds mean an exact wait: a Retry-After of 5 s fits into the maximum of 8000 ms and is
        // slept without jitter, while 30 s does not fit and is refused.
        std::optional<std::pair<rt::Duration, rt::Duration>> slept;
    };
    const std::vector<Case> cases = {
        {"no backoff: reported at once", std::nullopt, reset, reset, std::nullopt},
        {"none: at once", request_policy::Backoff{}, reset, reset, std::nullopt},
        {"none with a Retry-After: refused", request_policy::Backoff{}, asking(3), refused(3), std::nullopt},
        {"exponential: the jittered first delay", exponential(1000, 60'000, 2.0), reset, reset,
         std::pair<rt::Duration, rt::Duration>{500ms, 1000ms}},
        {"exponential, Retry-After within the maximum", exponential(1000, 8000, 2.0), asking(5), asking(5),
         std::pair<rt::Duration, rt::Duration>{5s, 5s}},
        {"exponential, Retry-After past the maximum: refused", exponential(1000, 8000, 2.0), asking(30), refused(30),
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request(2);
        request.context.backoff = c.backoff;
        request.starts_with({reserve("att_1", 0), reserve("att_2", 0)});
        request.script->add(failed_with(c.failure));
        request.script->add(answer_of({E::Completed{}}));
        settled_of(request.run());
        // The settlement does not depend on the backoff. It reports the failure of the attempt,
        // and the change to "refused" appears just in the next start's argument.
        EXPECT_EQ(request.settles().at(0), "att_1 failed more transport: reset");
        EXPECT_EQ(request.starts().at(1), start_text(1, "0", false, false, false, failure_text(c.reported)));
        const auto sleeps = request.clock->sleeps();
        if (!c.slept) {
            EXPECT_TRUE(sleeps.empty());
        } else {
            ASSERT_EQ(sleeps.size(), 1u);
            // The request's clock records the sleeps, so the delay can be checked without relying
            // on how long the test itself took.
            EXPECT_GE(sleeps[0], c.slept->first);
            EXPECT_LE(sleeps[0], c.slept->second);
        }
    }
}

// An empty completion that can no longer be retried reaches the client as a successful answer with
// no content, not as an error. The settlement still records the attempt as failed.
TEST(AttemptLadderGivingUp, AnEmptyCompletionOnTheLastAttemptIsAnEmptyAnswer) {
    for (bool with_usage : {true, false}) {
        SCOPED_TRACE(with_usage);
        Request request(1);
        request.context.maximum_total_attempts = 1;
        request.starts_with({reserve("att_1", 0)});
        auto failed = failed_with(Failure::empty_completion());
        if (with_usage) failed.usage = events::Usage{.input_tokens = 5, .output_tokens = 0};
        failed.repaired = true;
        request.script->add(std::move(failed));
        auto result = request.run();
        const auto& answer = settled_of(result);
        EXPECT_TRUE(answer.empty_completion);
        EXPECT_TRUE(answer.repaired);
        EXPECT_EQ(answer.depth, 0u);
        // The events are built for the answer, since the attempt kept none: the usage when it is
        // known, then the completion that ends the stream.
        EXPECT_EQ(relay::testing::briefs(answer.events), with_usage ? std::vector<std::string>({"usage", "completed"})
                                                                    : std::vector<std::string>({"completed"}));
        const std::vector<std::string> settled = {"att_1 failed final empty_completion: " +
                                                  Failure::empty_completion().safe_message};
        EXPECT_EQ(request.settles(), settled);
    }
}

// When a last attempt fails after producing events, the result is an answer holding those events
// and ending in the failure, and not a plain error.
TEST(AttemptLadderGivingUp, EventsAreKeptWithTheFailureInItsBoundaryForm) {
    Request request(1);
    request.context.maximum_total_attempts = 1;
    request.starts_with({reserve("att_1", 0)});
    const Failure malformed = failure_of(FailureClass::malformed_response, "bad json at byte 7", true, true);
    auto failed = failed_with(malformed);
    failed.events = {E::TextDelta{"partial"}, E::Failed{malformed}};
    request.script->add(std::move(failed));
    auto result = request.run();
    const auto& answer = settled_of(result);
    EXPECT_FALSE(answer.empty_completion);
    EXPECT_TRUE(answer.rounds.empty());
    ASSERT_EQ(answer.events.size(), 2u);
    EXPECT_EQ(relay::testing::brief(answer.events[0]), "text partial");
    const auto* shown = answer.events[1].get_if<E::Failed>();
    ASSERT_NE(shown, nullptr);
    // The client's message is the fixed one for malformed answers. The original text moves to
    // provider_detail, and the settlement carries the fixed message too.
    EXPECT_EQ(shown->failure.safe_message, errors::kMalformedResponseMessage);
    EXPECT_EQ(shown->failure.provider_detail, std::optional<std::string>("bad json at byte 7"));
    const std::vector<std::string> settled = {"att_1 failed final malformed_response: " +
                                              std::string(errors::kMalformedResponseMessage)};
    EXPECT_EQ(request.settles(), settled);
    // No output guardrail in this request: nothing asked.
    EXPECT_EQ(request.arguments("enforce_output").size(), 0u);
}

// Events kept from a failed attempt could still reach the client, so they pass the output
// guardrail first. An allow leaves the answer and its failure alone; a block replaces the answer
// by an error and takes the place of "broke" in the settlement.
TEST(AttemptLadderGivingUp, TheOutputGuardrailJudgesTheEventsKept) {
    struct Case {
        std::string decision;
        std::string result;
        std::string settle;
    };
    const auto blocked = guardrails::plan::block_failure();
    const std::vector<Case> cases = {
        {R"({"action":"allow"})", "settled", "att_1 failed final provider_internal: broke"},
        {R"({"action":"block"})", describe(relay::collection_public_error(blocked.boundary())),
         "att_1 failed final guardrail: " + blocked.safe_message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.decision);
        Request request(1);
        request.context.maximum_total_attempts = 1;
        // The presence of a context turns the check on; its default values are enough for this
        // test.
        request.context.output_guardrail = output_guardrails::OutputGuardrailContext{};
        request.control->script("enforce_output", Reply::text(c.decision));
        request.starts_with({reserve("att_1", 0)});
        const Failure broke = failure_of(FailureClass::provider_internal, "broke");
        auto failed = failed_with(broke);
        failed.events = {E::TextDelta{"hi"}, E::Failed{broke}};
        request.script->add(std::move(failed));
        EXPECT_EQ(describe(request.run()), c.result);
        // One question covers all the kept events.
        EXPECT_EQ(request.arguments("enforce_output").size(), 1u);
        EXPECT_EQ(request.settles(), std::vector<std::string>{c.settle});
    }
}

TEST(AttemptLadderGivingUp, TheLastFailureBecomesTheClientsError) {
    struct Case {
        Failure failure;
        errors::PublicError expected;
    };
    // The size limit is recognised by this message, whatever class it arrives with: the
    // provider_internal row and the malformed_response row both end in the same 502.
    const Failure too_large = failure_of(FailureClass::provider_internal, std::string(dialects::kResponseLimitMessage));
    // The withheld-output overflow and the Gemini dialect report the limit as a malformed answer.
    const Failure too_large_malformed =
        failure_of(FailureClass::malformed_response, std::string(dialects::kResponseLimitMessage));
    const Failure malformed = failure_of(FailureClass::malformed_response, "bad json at byte 7");
    const auto output_too_large =
        errors::PublicError::make(502, relay::kOutputTooLargeCode, relay::kOutputTooLargeMessage, "api_error");
    const std::vector<Case> cases = {
        {too_large, output_too_large},
        {too_large_malformed, output_too_large},
        {malformed, malformed.boundary().public_error()},
        {Failure::refusal(errors::RefusalReason::cbrn), Failure::refusal(errors::RefusalReason::cbrn).public_error()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure.safe_message);
        Request request(1);
        request.context.maximum_total_attempts = 1;
        request.starts_with({reserve("att_1", 0)});
        request.script->add(failed_with(c.failure));
        EXPECT_EQ(describe(request.run()), describe(c.expected));
        // The attempt's failure is the observation's terminal, as the settlement reported it.
        const auto terminal = request.guard->observation().snapshot().terminal;
        ASSERT_TRUE(terminal.has_value());
        ASSERT_NE(terminal->get_if<E::Failed>(), nullptr);
        // The observation keeps the failure as the attempt gave it. For the malformed row that is
        // "bad json at byte 7", although the client sees the boundary form.
        EXPECT_EQ(terminal->get_if<E::Failed>()->failure.safe_message, c.failure.safe_message);
    }
}

TEST(AttemptLadderGivingUp, ASettlementNotTakenEndsInTheGenericError) {
    Request request(1);
    request.control->script("settle", Reply::error(errors::PublicError::internal()));
    // The first scripted settle reply is taken; the ones after it fail.
    request.context.maximum_total_attempts = 2;
    request.starts_with({reserve("att_1", 0), reserve("att_2", 0)});
    // Transport with a same-deployment retry allowed, so the first settlement is "more" and the
    // ladder returns to the only rung for the second attempt.
    request.script->add(failed_with(failure_of(FailureClass::transport, "reset", true, false)));
    request.script->add(failed_with(failure_of(FailureClass::transport, "reset", true, false)));
    // The transport error is not returned: once the final settlement cannot be placed, the client
    // gets the generic error in place of the attempt's own.
    EXPECT_EQ(describe(request.run()), kGeneric500);
    EXPECT_EQ(request.script->seen().size(), 2u);
    EXPECT_EQ(request.arguments("settle").size(), 1u + 4u);  // taken, then tried four times
}

// The search round comes before the committed attempt, so both its record and its wire have to
// survive into the winner.
TEST(AttemptLadderOutcomes, ACommittedWinnerCarriesTheRoundsAndTheUpstreamProvider) {
    Request request;
    request.with_search_rounds(1);
    request.starts_with({reserve("att_1", 0), reserve("att_2", 0)});
    request.control->script(std::string(search_round::kRoundMethod), Reply::text(granted_round(true)));
    request.script->add(search_needed());
    auto committed = std::make_unique<CommittedAttempt>();
    committed->relay = std::make_unique<relay::UpstreamRelay>(
        relay::testing::response_of(std::make_shared<relay::testing::BodyScript>()),
        dialects::Dialect::openai_compatible, rt::Clock::now() + 10s);
    // This chunk names the upstream provider, and the ladder copies that name from the winner's
    // relay to the guard. It is fed before the attempt is moved into the script, since the test no
    // longer owns the relay after that.
    ASSERT_TRUE(committed->relay->normalizer().feed({R"({"provider":"Lumen","choices":[]})", std::nullopt}));
    request.script->add(std::move(committed));

    auto result = request.run();
    ASSERT_TRUE(result.has_value()) << describe(result);
    // get_if gives null for another kind of winner, so a settled answer fails the next check
    // instead of throwing.
    auto* won = std::get_if<std::unique_ptr<CommittedAttempt>>(&*result);
    ASSERT_NE(won, nullptr);
    EXPECT_EQ((*won)->rounds.size(), 1u);
    EXPECT_EQ(request.guard->upstream_provider(), std::optional<std::string>("Lumen"));
    // Only the round's own settlement: the route settles the committed attempt.
    EXPECT_EQ(request.settles(), std::vector<std::string>{"att_1 completed more -"});
    EXPECT_EQ(request.script->seen().at(1).provider, "searched");
}

TEST(AttemptLadderOutcomes, InternalAndRejectedEndTheLadderWithoutASettlement) {
    const auto rejected = errors::PublicError::make(400, "invalid_request", "Bad input.", "invalid_request_error");
    struct Case {
        std::string name;
        // A plain function pointer, as outcomes can hold a unique_ptr and cannot be copied from
        // the table. Such a lambda cannot capture, so the second row builds its error again
        // instead of using `rejected`.
        attempt::AttemptOutcome (*outcome)();
        std::string result;
    };
    const std::vector<Case> cases = {
        {"internal", [] { return attempt::AttemptOutcome(attempt::Internal{}); }, kGeneric500},
        {"rejected",
         [] {
             return attempt::AttemptOutcome(attempt::Rejected{
                 errors::PublicError::make(400, "invalid_request", "Bad input.", "invalid_request_error")});
         },
         describe(rejected)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.starts_with({reserve("att_1", 0)});
        request.script->add(c.outcome());
        EXPECT_EQ(describe(request.run()), c.result);
        // Neither outcome makes the ladder close the request: it returns the error and sends no
        // settlement and no abandon.
        EXPECT_TRUE(request.settles().empty());
        EXPECT_EQ(request.arguments("abandon").size(), 0u);
    }
}

TEST(AttemptLadderOutcomes, ARepairThatCannotBeRetriedAnswersItsFailure) {
    Request request(1);
    // With one attempt in all there is no round left for the repair, so the outcome is treated as
    // the request's last failure.
    request.context.maximum_total_attempts = 1;
    request.starts_with({reserve("att_1", 0)});
    const Failure malformed = failure_of(FailureClass::malformed_response, "reasoning signature rejected");
    // The third member holds the names of tools seen in the attempt. They are not part of the
    // client's error, but the settlement reports them.
    request.script->add(attempt::RepairRetry{std::nullopt, malformed, {"lookup"}});
    EXPECT_EQ(describe(request.run()), describe(malformed.boundary().public_error()));
    // Settled with the failure as it was, not behind the boundary.
    EXPECT_EQ(request.settles(),
              std::vector<std::string>{"att_1 failed final malformed_response: reasoning signature rejected"});
    EXPECT_NE(request.arguments("settle")[0].find(R"("tool_names":["lookup"])"), std::string::npos);
}

// The limit on attempts is judged before the round budget. The last row has neither an attempt nor
// a search block left and gets the message about attempts, which is a client error; a spent or
// absent round budget ends in the generic 500.
TEST(AttemptLadderOutcomes, ASearchRoundWithoutRoomIsRefused) {
    struct Case {
        std::string name;
        std::uint32_t total;
        // Empty leaves the request without a tool search block and 0 gives it a block with no
        // rounds. Both end in the same way.
        std::optional<std::uint32_t> rounds;
        std::string result;
        std::string settle;
    };
    const Failure limits = Failure::make(FailureClass::invalid_request, std::string(kAttemptLimitsMessage));
    const std::vector<Case> cases = {
        {"no tool search block", 3, std::nullopt, kGeneric500,
         "att_1 failed final internal: " + std::string(search_round::kBudgetExhaustedMessage)},
        {"no round left", 3, 0, kGeneric500,
         "att_1 failed final internal: " + std::string(search_round::kBudgetExhaustedMessage)},
        {"no attempt left", 1, std::nullopt, describe(limits.public_error()),
         "att_1 failed final invalid_request: " + std::string(kAttemptLimitsMessage)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Request request;
        request.context.maximum_total_attempts = c.total;
        if (c.rounds) request.with_search_rounds(*c.rounds);
        request.starts_with({reserve("att_1", 0)});
        request.script->add(search_needed());
        EXPECT_EQ(describe(request.run()), c.result);
        EXPECT_EQ(request.settles(), std::vector<std::string>{c.settle});
        // The refusal comes before the search is asked for, so a request without room costs no
        // round on the control plane.
        EXPECT_EQ(request.arguments(search_round::kRoundMethod).size(), 0u);
    }
}

TEST(AttemptLadderOutcomes, ASearchRoundsErrorIsTheLaddersError) {
    Request request;
    request.with_search_rounds(2);
    request.starts_with({reserve("att_1", 0)});
    // The reply cannot be read, so there is no wire for a next attempt. The attempt that asked for
    // the search is settled as the final failure.
    request.control->script(std::string(search_round::kRoundMethod), Reply::text("not a reply"));
    request.script->add(search_needed());
    EXPECT_EQ(describe(request.run()), kGeneric500);
    EXPECT_EQ(request.settles(), std::vector<std::string>{"att_1 failed final internal: " +
                                                          std::string(search_round::kRoundFailedMessage)});
    // The ladder does not go back to the route after a failed round: no second "start_attempt"
    // follows.
    EXPECT_EQ(request.starts().size(), 1u);
}

// The server's overload runs the real attempt code; a control plane that ends the route at once
// needs none of it.
TEST(AttemptLadderOutcomes, TheServersOverloadAsksTheSameWay) {
    Request request;
    request.starts_with({R"({"exhausted":true,"known_unbilled":true})"});
    // This overload takes no runner. Two results are nested: the outer one tells whether block_on
    // ran the coroutine to its end, and the inner one is the ladder's own result, read below
    // through *result.
    auto result = request.runtime.block_on(acquire_attempt(request.context, *request.guard));
    ASSERT_TRUE(result.has_value());
    auto expected = exhaustion_failure().public_error();
    expected.known_unbilled = true;
    EXPECT_EQ(describe(*result), describe(expected));
    EXPECT_EQ(request.starts(), std::vector<std::string>{std::string(kFirstStart)});
}

}  // namespace
}  // namespace qvn::waterfall
