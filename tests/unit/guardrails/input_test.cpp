/*
 * Tests for reading control plane replies about input inspection and for the gate that polls for
 * the decision. The reader is checked alone on reply texts, while the gate runs as a coroutine on
 * a one-thread runtime, with a scripted control plane answering its calls through a bridge.
 * Results are turned into one line of text by a shared helper and compared as strings, so the
 * order of the fields counts as well as their values. Where timing matters, the test thread holds
 * back a scripted reply and then checks what the gate decided, how many calls it made and when
 * each began.
 */
#include "guardrails/input.hpp"

#include "json/writer.hpp"
#include "rt/event.hpp"
#include "rt/race.hpp"
#include "rt/runtime.hpp"
#include "support/describe_failure.hpp"
#include "support/fake_plane.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace qvn {
namespace {

namespace asio = boost::asio;
namespace input = guardrails::input;
using namespace std::chrono_literals;
using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;
using test::Plane;

// Scripted replies are registered under this name, and the recorded calls are compared with it.
constexpr std::string_view kMethod = "guardrail_input_status";

// Every field of a decided value in one line, so that a test compares all of them at once.
std::string describe(const input::GateResult& result) {
    // A decision has just two printed forms here: whatever is not allow prints as "closed", so a
    // new enumerator would be reported as closed until this line names it.
    if (const auto* decision = std::get_if<input::InputDecision>(&result))
        return *decision == input::InputDecision::allow ? "allow" : "closed";
    const auto& [f, details] = std::get<input::InputFailure>(result);
    // Boost.JSON objects keep insertion order, so adding safe_details after the other fields puts
    // it last, where the expected strings have it.
    boost::json::object o = test::failure_fields(f);
    if (details) {
        boost::json::object d;
        // A missing code prints as {"code":null}, while missing details print as a bare null. The
        // two must stay apart, because the reader tests expect different results for them.
        d["code"] = details->code ? boost::json::value(input::input_failure_code_name(*details->code)) : nullptr;
        o["safe_details"] = std::move(d);
    } else {
        o["safe_details"] = nullptr;
    }
    return encode::compact_json(o);
}

// Built from the code under test, so comparing with it shows only that a result is the standard
// failure. InspectionUnavailableHasOnlyItsClassAndMessage pins the text itself.
const std::string kUnavailable = describe(input::inspection_unavailable());

// One runtime thread and a strand on it: what the test thread posts after spawning a task runs
// after that task has reached its first wait.
struct Loop {
    // Must stay declared before the strand: members are initialised in declaration order, and the
    // strand is made from this runtime's executor.
    rt::Runtime runtime{1};
    asio::strand<asio::any_io_executor> strand = asio::make_strand(runtime.executor());

    // Starts the task on the strand and hands back a future, through which an exception thrown by
    // the task also reaches the caller. Call get() from the test thread only: blocking the single
    // runtime thread on it would stop the task from ever finishing.
    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        return asio::co_spawn(strand, std::move(task), asio::use_future);
    }
    // Returns once everything posted to the strand before it has run.
    void settle() { asio::post(strand, asio::use_future).get(); }
};

// The gate's calls reach the control plane through one bridge thread, or two where a test
// says so.
constexpr test::PlaneShape kTwoBridgeThreads{2, 1, 1};

// The deadline is a fixed point in time taken when the gate is made, not when it is first waited
// on. A negative time_left gives a gate whose deadline has already passed.
std::shared_ptr<input::InputGate> gate_for(rt::Duration time_left, std::string request_id = "req-1") {
    return std::make_shared<input::InputGate>(std::move(request_id), rt::Clock::now() + time_left);
}

// Blocks the test thread until the gate answers. Tests that must act while the gate is still
// waiting spawn the wait themselves and keep the future.
input::GateResult wait_now(Loop& loop, const std::shared_ptr<input::InputGate>& gate, const Plane& plane) {
    return loop.spawn(input::InputGate::wait(gate, plane.bridge)).get();
}

// The wait, dropped (cancelled) as soon as `drop` is set.
asio::awaitable<bool> wait_until_dropped(std::shared_ptr<input::InputGate> gate, std::shared_ptr<bridge::Bridge> bridge,
                                         std::shared_ptr<rt::Event> drop) {
    // The parameters are taken by value so that the coroutine frame keeps the gate, bridge and
    // event alive while it is suspended. When the event wins the race, the wait that lost is
    // cancelled.
    auto raced = co_await rt::race(input::InputGate::wait(std::move(gate), std::move(bridge)), drop->wait());
    // Index 1 is the event, so true means the wait was dropped and false means the gate answered
    // first.
    co_return raced.index() == 1;
}

// Gives only three of the failure's fields, so each use also shows which values the reader fills
// in for the rest.
constexpr std::string_view kGuardrailFailure =
    R"({"failure_class":"guardrail","safe_message":"Blocked by policy.","safe_details":{"code":"capture_unavailable"}})";

// Each text must be read into exactly this action and failure. Reading does not judge the action
// word: "ALLOW" and even "" come through unchanged here, and it is the gate that later turns them
// down.
TEST(InputDecisionReply, FormsThatRead) {
    struct Case {
        std::string text;
        std::string action;
        std::string failure;  // describe() of the failure, or "" for none
    };
    // Fields the reply left out appear here with their defaults: false for the flags and null for
    // the others.
    const std::string guardrail_with_code =
        R"({"failure_class":"guardrail","safe_message":"Blocked by policy.","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":null,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null,"safe_details":{"code":"capture_unavailable"}})";
    // Expected when safe_details is present but carries no code, whether written as {},
    // {"code":null} or [null].
    const std::string unavailable_no_code =
        R"({"failure_class":"unavailable","safe_message":"m","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":null,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null,"safe_details":{"code":null}})";
    // Expected when safe_details is null or absent altogether.
    const std::string unavailable_no_details =
        R"({"failure_class":"unavailable","safe_message":"m","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":null,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null,"safe_details":null})";
    // Replies come as an object with keys in any order or as the array [action, failure], and
    // safe_details likewise as an object or a one-element array. Unknown keys are skipped at each
    // level, and whitespace around the whole text is accepted.
    const std::vector<Case> cases = {
        {R"({"action":"allow"})", "allow", ""},
        {R"( {"action":"pending","failure":null} )", "pending", ""},
        {R"({"failure":null,"action":"closed","note":"ignored","more":{"x":[1,2]}})", "closed", ""},
        {R"(["allow",null])", "allow", ""},
        {R"({"action":"ALLOW"})", "ALLOW", ""},
        {R"({"action":""})", "", ""},
        {R"({"action":"error","failure":)" + std::string(kGuardrailFailure) + "}", "error", guardrail_with_code},
        {R"(["error",)" + std::string(kGuardrailFailure) + "]", "error", guardrail_with_code},
        {R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"Blocked by policy.","safe_details":["capture_unavailable"]}})",
         "error", guardrail_with_code},
        {R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"Blocked by policy.","safe_details":{"code":"capture_unavailable","other":1}}})",
         "error", guardrail_with_code},
        {R"({"action":"error","failure":{"failure_class":"unavailable","safe_message":"m","safe_details":{}}})", "error",
         unavailable_no_code},
        {R"({"action":"error","failure":{"failure_class":"unavailable","safe_message":"m","safe_details":{"code":null}}})",
         "error", unavailable_no_code},
        {R"({"action":"error","failure":{"failure_class":"unavailable","safe_message":"m","safe_details":[null]}})", "error",
         unavailable_no_code},
        {R"({"action":"error","failure":{"failure_class":"unavailable","safe_message":"m","safe_details":null}})", "error",
         unavailable_no_details},
        {R"({"action":"error","failure":{"failure_class":"unavailable","safe_message":"m","unknown":true}})", "error",
         unavailable_no_details},
        // Read even where it is not used.
        {R"({"action":"allow","failure":{"failure_class":"unavailable","safe_message":"m"}})", "allow",
         unavailable_no_details},
    };
    for (const auto& c : cases) {
        auto read = input::read_decision(c.text);
        // Has to be an ASSERT, since the lines below dereference the result.
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(read->action, c.action) << c.text;
        // An absent failure compares as "", which no described failure can equal, so a failure
        // lost or invented by the reader shows up.
        EXPECT_EQ(read->failure ? describe(*read->failure) : "", c.failure) << c.text;
    }
}

// Each text must give an error rather than a partly filled decision. One bad part spoils the whole
// reply: a malformed failure is refused even beside the action "allow", which does not need it.
TEST(InputDecisionReply, UnreadableForms) {
    const std::vector<std::string> cases = {
        "",
        "allow",
        R"("allow")",
        "null",
        "{}",
        R"({"failure":null})",
        R"({"action":null})",
        R"({"action":1})",
        R"({"action":["allow"]})",
        // Trailing text.
        R"({"action":"allow"} x)",
        R"({"action":"allow"}{"action":"allow"})",
        R"(["allow",null],)",
        // Keys given twice.
        R"({"action":"allow","action":"allow"})",
        R"({"action":"error","failure":null,"failure":null})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":null,"safe_details":null}})",
        // Array form: exactly [action, failure].
        R"(["allow"])",
        R"([])",
        R"(["allow",null,null])",
        R"([1,null])",
        // The failure: one object with failure_class and safe_message.
        R"({"action":"error","failure":"blocked"})",
        R"({"action":"error","failure":["guardrail","m"]})",
        R"({"action":"error","failure":{"safe_message":"m"}})",
        R"({"action":"error","failure":{"failure_class":"guardrail"}})",
        R"({"action":"error","failure":{"failure_class":"blocked","safe_message":"m"}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","customer_owned":null}})",
        R"({"action":"allow","failure":{"failure_class":"guardrail"}})",
        // Details codes: null, absent or "capture_unavailable" only.
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":{"code":"other"}}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":{"code":"Capture_Unavailable"}}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":{"code":""}}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":{"code":1}}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":{"code":{"capture_unavailable":null}}}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":[]}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":["capture_unavailable",null]}})",
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":"capture_unavailable"}})",
    };
    for (const auto& text : cases) {
        auto read = input::read_decision(text);
        EXPECT_FALSE(read.has_value()) << text;
    }
}

TEST(InputDecisionReply, ErrorsNeverQuoteTheReply) {
    // A marker placed in three replies that fail for different reasons: a key given twice, text
    // after the closing brace, and an unknown failure_class. Finding it in the error would mean
    // that reply content leaks into messages.
    const std::string secret = "sk-live-secret";
    for (const std::string& text : {R"({"action":")" + secret + R"(","action":1})", R"({"action":")" + secret + "\"} " + secret,
                                    R"({"action":"error","failure":{"failure_class":")" + secret + R"(","safe_message":"m"}})"}) {
        auto read = input::read_decision(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error().find(secret), std::string::npos) << read.error();
    }
}

// Written out in full, because the other tests compare against the same function's own output and
// would not notice a change in its wording or defaults.
TEST(InputGate, InspectionUnavailableHasOnlyItsClassAndMessage) {
    EXPECT_EQ(kUnavailable,
              R"({"failure_class":"unavailable","safe_message":"Content inspection is unavailable. Retry later.","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":null,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null,"safe_details":null})");
}

TEST(InputGate, PausesDoubleFromOneMillisecondUpToTen) {
    // Starting at 1ms, each step doubles the last pause: 1, 2, 4, 8. The next would be 16ms but is
    // capped at 10ms, and it stays there however often it is repeated.
    std::vector<rt::Duration> pauses{input::kFirstPollPause};
    while (pauses.size() < 7) pauses.push_back(input::next_poll_pause(pauses.back()));
    EXPECT_EQ(pauses, (std::vector<rt::Duration>{1ms, 2ms, 4ms, 8ms, 10ms, 10ms, 10ms}));
}

// Replies are handed out in the order they were scripted, so the gate sees pending twice and then
// allow. A pending reply with an explicit null failure counts the same as one without.
TEST(InputGate, PendingPendingAllowPollsThreeTimesWithGrowingPauses) {
    Loop loop;
    Plane plane(test::kOneThreadPlane);
    plane.reply(kMethod, R"({"action":"pending"})")
        .reply(kMethod, R"({"action":"pending","failure":null})")
        .reply(kMethod, R"({"action":"allow"})");
    // The quotes in the id check that it is escaped when placed in the JSON argument: req-"7" has
    // to arrive as req-\"7\".
    auto gate = gate_for(10s, "req-\"7\"");
    EXPECT_EQ(describe(wait_now(loop, gate, plane)), "allow");
    ASSERT_TRUE(gate->decided().has_value());
    EXPECT_EQ(describe(*gate->decided()), "allow");

    const auto calls = plane.control->calls();
    ASSERT_EQ(calls.size(), 3u);
    for (const auto& call : calls) {
        EXPECT_EQ(call.method, kMethod);
        EXPECT_EQ(call.argument, R"({"request_id":"req-\"7\""})");
    }
    // Only lower bounds are checked, since a loaded machine can stretch a pause but must not
    // shorten it. The first gap is at least 1ms and the second at least 2ms.
    EXPECT_GE(calls[1].at - calls[0].at, 1ms);
    EXPECT_GE(calls[2].at - calls[1].at, 2ms);
}

// Whatever is neither a plain allow or closed nor an error with a readable failure ends as the
// unavailable failure. Matching is exact: "Allow" does not allow, and "Pending" does not lead to
// another poll.
TEST(InputGate, OneFinalReplyDecides) {
    struct Case {
        std::optional<std::string> reply;  // nothing: the control plane fails the call
        std::string decided;
    };
    const std::string failure_with_code =
        R"({"failure_class":"guardrail","safe_message":"Blocked by policy.","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":null,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null,"safe_details":{"code":"capture_unavailable"}})";
    const std::vector<Case> cases = {
        {R"({"action":"allow"})", "allow"},
        {R"({"action":"closed"})", "closed"},
        {R"(["allow",null])", "allow"},
        {R"(["closed",null])", "closed"},
        {R"({"action":"error","failure":)" + std::string(kGuardrailFailure) + "}", failure_with_code},
        {R"({"action":"error"})", kUnavailable},
        {R"({"action":"error","failure":null})", kUnavailable},
        {R"({"action":"Allow"})", kUnavailable},
        {R"({"action":"ALLOW"})", kUnavailable},
        {R"({"action":"Pending"})", kUnavailable},
        {R"({"action":"allowed"})", kUnavailable},
        {R"({"action":"allow","action":"allow"})", kUnavailable},
        {R"({"action":"allow"} trailing)", kUnavailable},
        {R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"m","safe_details":{"code":"quota"}}})",
         kUnavailable},
        {R"({"action":"allow","failure":{"failure_class":"guardrail"}})", kUnavailable},
        {"not json", kUnavailable},
        {std::nullopt, kUnavailable},
    };
    Loop loop;
    for (const auto& c : cases) {
        // A fresh plane and gate for each case: a decided gate would repeat its earlier answer,
        // and the call count has to start from zero.
        Plane plane(test::kOneThreadPlane);
        if (c.reply) {
            plane.reply(kMethod, *c.reply);
        } else {
            // The error's own code and message must not show in the outcome, which is the same
            // unavailable failure as for an unreadable reply.
            plane.reply(kMethod, Reply::error(errors::PublicError::make(503, "host_down", "Host down.", "api_error")));
        }
        auto gate = gate_for(10s);
        EXPECT_EQ(describe(wait_now(loop, gate, plane)), c.decided) << c.reply.value_or("(call failed)");
        // One call in every case, so neither an unreadable reply nor a failed call is retried.
        EXPECT_EQ(plane.control->calls().size(), 1u) << c.reply.value_or("(call failed)");
    }
}

// Every field carries a value other than its default, so one that was dropped or reset on the way
// would change the text. Only the unknown key "extra" disappears.
TEST(InputGate, AFailureSentWithErrorPassesOnWithEveryField) {
    Loop loop;
    Plane plane(test::kOneThreadPlane);
    plane.reply(kMethod,
        R"({"action":"error","failure":{"failure_class":"throttled","safe_message":"Slow down.","retryable_same_deployment":true,"failover_eligible":true,"rejected_parameter":"input","provider_detail":"detail","retry_after_seconds":12,"customer_owned":true,"decision_provider_rejected":true,"refusal_reason":"content_policy","rate_limit_headers":{"x-ratelimit-remaining":"0"},"safe_details":{"code":null},"extra":1}})");
    EXPECT_EQ(
        describe(wait_now(loop, gate_for(10s), plane)),
        R"({"failure_class":"throttled","safe_message":"Slow down.","retryable_same_deployment":true,"failover_eligible":true,"rejected_parameter":"input","provider_detail":"detail","retry_after_seconds":12,"customer_owned":true,"decision_provider_rejected":true,"refusal_reason":"content_policy","rate_limit_headers":{"x-ratelimit-remaining":"0"},"safe_details":{"code":null}})");
}

TEST(InputGate, ADecidedGateAnswersCopiesWithoutCalling) {
    Loop loop;
    Plane plane(test::kOneThreadPlane);
    // The second reply differs on purpose: if a decided gate asked again, a later wait would
    // answer "allow" instead of "closed".
    plane.reply(kMethod, R"({"action":"closed"})").reply(kMethod, R"({"action":"allow"})");
    auto gate = gate_for(10s);
    EXPECT_EQ(describe(wait_now(loop, gate, plane)), "closed");
    EXPECT_EQ(describe(wait_now(loop, gate, plane)), "closed");
    EXPECT_EQ(describe(wait_now(loop, gate, plane)), "closed");
    EXPECT_EQ(plane.control->calls().size(), 1u);
}

// Polling starts with a wait, not with the gate. The inner block destroys the gate before the
// calls are counted, so neither making nor destroying one may reach the control plane.
TEST(InputGate, AGateNeverAskedMakesNoCall) {
    Plane plane(test::kOneThreadPlane);
    plane.reply(kMethod, R"({"action":"allow"})");
    {
        auto gate = gate_for(10s);
        EXPECT_FALSE(gate->decided().has_value());
        EXPECT_EQ(gate->request_id(), "req-1");
    }
    EXPECT_TRUE(plane.control->calls().empty());
}

TEST(InputGate, PendingUntilTheDeadlineDecidesUnavailable) {
    Loop loop;
    Plane plane(test::kOneThreadPlane);
    // The test relies on this one scripted reply answering every poll. A poll that failed instead
    // would decide the gate early and break the deadline check below.
    plane.reply(kMethod, R"({"action":"pending"})");
    // Room for several polls even where one call takes tens of milliseconds (sanitized, loaded).
    auto gate = gate_for(600ms);
    EXPECT_EQ(describe(wait_now(loop, gate, plane)), kUnavailable);
    // Shows that the gate kept polling up to its deadline and did not give up sooner.
    EXPECT_GE(rt::Clock::now(), gate->deadline());
    EXPECT_EQ(describe(*gate->decided()), kUnavailable);

    // Every call that began before the deadline followed a full pause of the schedule.
    const auto calls = plane.control->calls();
    // With fewer than two calls the loop below would have no gap to compare and would pass without
    // checking anything.
    ASSERT_GE(calls.size(), 2u);
    rt::Duration pause = input::kFirstPollPause;
    // Measures from the start of one call to the start of the next, so time spent inside a call
    // only widens the gap. The second call needs 1ms before it, the third 2ms, and from the sixth
    // on 10ms. Calls begun at or after the deadline are left out, because the full pause is not
    // required of them.
    for (std::size_t i = 1; i < calls.size() && calls[i].at < gate->deadline(); ++i) {
        EXPECT_GE(calls[i].at - calls[i - 1].at, pause) << "before call " << i + 1;
        pause = input::next_poll_pause(pause);
    }
    // The decision stands: a later wait asks nobody, even a control plane that would allow.
    Plane other(test::kOneThreadPlane);
    other.reply(kMethod, R"({"action":"allow"})");
    EXPECT_EQ(describe(wait_now(loop, gate, other)), kUnavailable);
    EXPECT_TRUE(other.control->calls().empty());
}

TEST(InputGate, APassedDeadlineDecidesWithoutWaitingForTheAnswer) {
    Loop loop;
    Plane plane(test::kOneThreadPlane);
    // The reply stays held until the end of the test, so the wait can finish only because of the
    // deadline and not because an answer arrived.
    auto held = plane.hold();
    plane.reply(kMethod, Reply::text(R"({"action":"allow"})").held_by(held));
    auto gate = gate_for(-1ms);
    EXPECT_EQ(describe(wait_now(loop, gate, plane)), kUnavailable);
    EXPECT_FALSE(held->released());
    // Both outcomes are accepted: the gate may notice the passed deadline before calling, or start
    // one call and leave it.
    EXPECT_LE(plane.control->calls().size(), 1u);
    // Lets go of a call that may have started, so that it is not left stuck on the hold when the
    // plane is destroyed.
    held->release();
}

TEST(InputGate, ACallOutlastingTheDeadlineIsCutAndItsLateAnswerIgnored) {
    Loop loop;
    Plane plane(test::kOneThreadPlane);
    auto held = plane.hold();
    plane.reply(kMethod, Reply::text(R"({"action":"allow"})").held_by(held));
    auto gate = gate_for(50ms);
    // Spawned without blocking, because the test thread still has to see the call begin while its
    // reply is held.
    auto waiting = loop.spawn(input::InputGate::wait(gate, plane.bridge));
    ASSERT_TRUE(plane.control->wait_for_call(1).has_value());
    EXPECT_EQ(describe(waiting.get()), kUnavailable);
    EXPECT_GE(rt::Clock::now(), gate->deadline());
    // The answer came while the reply was still held, so it was the deadline that ended the wait.
    EXPECT_FALSE(held->released());

    held->release();
    // Without this the next check could run before the late "allow" had come back, and would prove
    // nothing about ignoring it.
    ASSERT_TRUE(plane.control->wait_for_finished(1));
    EXPECT_EQ(describe(wait_now(loop, gate, plane)), kUnavailable);
    EXPECT_EQ(plane.control->calls().size(), 1u);
}

TEST(InputGate, TwoWaitersShareOnePollingRun) {
    Loop loop;
    // Two bridge threads leave room for a second call to run beside the first. With one thread
    // calls could not overlap, and the max_running check at the end would pass whatever the gate
    // did.
    Plane plane(kTwoBridgeThreads);
    auto held = plane.hold();
    plane.reply(kMethod, Reply::text(R"({"action":"pending"})").held_by(held))
        .reply(kMethod, R"({"action":"allow"})");
    auto gate = gate_for(10s);
    auto first = loop.spawn(input::InputGate::wait(gate, plane.bridge));
    auto second = loop.spawn(input::InputGate::wait(gate, plane.bridge));
    // The first call is now under way with its reply held, so the gate cannot be decided before
    // the second waiter has joined.
    ASSERT_TRUE(plane.control->wait_for_call(1).has_value());
    loop.settle();  // the second waiter is asleep by now
    held->release();
    EXPECT_EQ(describe(first.get()), "allow");
    EXPECT_EQ(describe(second.get()), "allow");
    // One call for pending and one for allow. A second waiter polling for itself would push the
    // count above two or let two calls overlap.
    EXPECT_EQ(plane.control->calls().size(), 2u);
    EXPECT_EQ(plane.control->max_running(), 1);
}

TEST(InputGate, ADroppedDeciderLeavesTheGateUndecidedAndALaterWaitStartsAgain) {
    Loop loop;
    Plane plane(kTwoBridgeThreads);
    auto held = plane.hold();
    plane.reply(kMethod, R"({"action":"pending"})")
        .reply(kMethod, R"({"action":"pending"})")
        .reply(kMethod, Reply::text(R"({"action":"allow"})").held_by(held))
        .reply(kMethod, R"({"action":"pending"})")
        .reply(kMethod, R"({"action":"allow"})");
    auto gate = gate_for(10s);
    auto drop = std::make_shared<rt::Event>();
    auto dropped = loop.spawn(wait_until_dropped(gate, plane.bridge, drop));
    // The third reply is held, so the decider is dropped in the middle of a call, after two
    // complete polls.
    ASSERT_TRUE(plane.control->wait_for_call(3).has_value());
    drop->set();
    EXPECT_TRUE(dropped.get());
    EXPECT_FALSE(gate->decided().has_value());

    // The third call's late "allow" is not the decision.
    held->release();
    // The check that follows only means something once the abandoned call has returned its
    // "allow".
    ASSERT_TRUE(plane.control->wait_for_finished(3));
    EXPECT_FALSE(gate->decided().has_value());

    EXPECT_EQ(describe(wait_now(loop, gate, plane)), "allow");
    const auto calls = plane.control->calls();
    // Three calls from the dropped run and two from the new one, which gets its own pending before
    // the allow and so does not reuse the late answer.
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[3].argument, calls[0].argument);
    // The new run pauses between its polls as well, for at least the first step of the schedule.
    EXPECT_GE(calls[4].at - calls[3].at, 1ms);
}

TEST(InputGate, AWaiterAsleepWhenTheDeciderIsDroppedTakesOver) {
    Loop loop;
    Plane plane(kTwoBridgeThreads);
    // The second bridge thread is needed here: the dropped decider's call is still held on one
    // thread when the waiter that takes over makes its own.
    auto held = plane.hold();
    plane.reply(kMethod, R"({"action":"pending"})")
        .reply(kMethod, R"({"action":"pending"})")
        .reply(kMethod, Reply::text(R"({"action":"closed"})").held_by(held))
        .reply(kMethod, R"({"action":"allow"})");
    auto gate = gate_for(10s);
    auto drop = std::make_shared<rt::Event>();
    auto dropped = loop.spawn(wait_until_dropped(gate, plane.bridge, drop));
    ASSERT_TRUE(plane.control->wait_for_call(3).has_value());
    // Joins while the third call is in flight. The count must still be three afterwards, which
    // shows that this waiter sleeps and does not poll.
    auto waiting = loop.spawn(input::InputGate::wait(gate, plane.bridge));
    loop.settle();  // asleep behind the decider
    EXPECT_EQ(plane.control->calls().size(), 3u);

    drop->set();
    EXPECT_TRUE(dropped.get());
    // The held reply says "closed", so "allow" can only have come from a fourth call, made by the
    // waiter after the decider was dropped. No new wait had to be started for that.
    EXPECT_EQ(describe(waiting.get()), "allow");
    EXPECT_EQ(describe(*gate->decided()), "allow");
    // Released only after the decision has been checked, so the waiter cannot have depended on the
    // abandoned call coming back.
    held->release();
    EXPECT_EQ(plane.control->calls().size(), 4u);
}

// A null gate or a null bridge gives the unavailable failure, never an allow, even though the
// control plane stands ready to allow. With a null gate no call is made either.
TEST(InputGate, WithoutABridgeOrAGateTheAnswerIsUnavailable) {
    Loop loop;
    Plane plane(test::kOneThreadPlane);
    plane.reply(kMethod, R"({"action":"allow"})");
    EXPECT_EQ(describe(loop.spawn(input::InputGate::wait(nullptr, plane.bridge)).get()), kUnavailable);
    EXPECT_TRUE(plane.control->calls().empty());
    EXPECT_EQ(describe(loop.spawn(input::InputGate::wait(gate_for(10s), nullptr)).get()), kUnavailable);
}

}  // namespace
}  // namespace qvn
