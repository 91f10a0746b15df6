/*
 * Runs an AttemptGuard's settle, settle_cancelled, abandon and fail_before_release against a
 * scripted control plane and compares the JSON that reaches it with the expected fields. A test
 * builds a Plane, scripts replies, makes a guard for req_1, brings it to a state through rebind,
 * the mark calls and its observation, then blocks on one coroutine. Counters are compared as
 * differences, so the first reading comes before the guard exists. Where a release might send
 * something, the guard's scope closes before the sent calls are read; a guard that is still armed
 * is ended with disarm_finalized, because releasing it would send a call of its own.
 */
#include "admission/attempt_guard.hpp"

#include "admission/settlement.hpp"
#include "guardrails/input.hpp"
#include "json/writer.hpp"
#include "settlement_support.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace qvn::settlement {
namespace attempt_guard_settle_test {

namespace asio = boost::asio;
namespace json = boost::json;
using test::Counters;
using test::FakeControlPlane;
using test::answer_settlements;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using Sent = Plane::Sent;
using events::Event;
using test::usage_event;

// Compared as exact text with what was sent, so key order and spacing count.
constexpr const char* kStatusArgument = R"({"request_id":"req_1"})";

// The guard starts with no attempt: until rebind names one, a settle has nothing to send. It uses
// the plane's executor, bridge and in_flight, so a plane must be declared before its guard and
// thus be destroyed after it.
AttemptGuard make_guard(Plane& plane) {
    return AttemptGuard(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
}

// Carries the arguments of one settle by value, so they live in the coroutine's frame while it is
// suspended. Left alone, usage and failure are absent and the settlement is not final.
struct SettleCall {
    std::string outcome;
    std::vector<std::string> tools;
    std::optional<events::Usage> usage;
    std::optional<errors::Failure> failure;
    bool finalize = false;
};

// The guard is passed by pointer because the tests inspect it after the coroutine has ended; it
// has to outlive the task.
asio::awaitable<bool> settle_on(AttemptGuard* guard, SettleCall call) {
    co_return co_await guard->settle(std::move(call.outcome), std::move(call.tools), std::move(call.usage),
                                     std::move(call.failure), call.finalize);
}

// Takes no outcome, failure or finalize: settle_cancelled works those out from the binding and
// from what the stream recorded.
asio::awaitable<bool> settle_cancelled_on(AttemptGuard* guard, std::vector<std::string> tools,
                                          std::optional<events::Usage> usage) {
    co_return co_await guard->settle_cancelled(std::move(tools), std::move(usage));
}

// Gives up the whole request rather than one attempt, so it works on a guard that was not bound.
asio::awaitable<bool> abandon_on(AttemptGuard* guard, errors::Failure failure) {
    co_return co_await guard->abandon(std::move(failure));
}

// Yields no bool, so it cannot go through run(); its test blocks on the runtime directly.
asio::awaitable<void> fail_on(AttemptGuard* guard, errors::Failure failure) {
    co_await guard->fail_before_release(std::move(failure));
}

// Blocks the test thread until the coroutine ends on the plane's runtime. An empty result is
// recorded as a failure here and also returned as false, so the caller's own EXPECT_TRUE fails too
// and points at the case.
bool run(Plane& plane, asio::awaitable<bool> task) {
    auto result = plane.runtime.block_on(std::move(task));
    EXPECT_TRUE(result.has_value());
    return result.value_or(false);
}

// The calls of one method, parsed.
std::vector<json::object> calls_of(const Plane& plane, std::string_view method) {
    // Keeps the order of sending and copies the parsed objects, so the result stays valid however
    // the plane changes afterwards.
    std::vector<json::object> out;
    for (const auto& sent : plane.sent())
        if (sent.method == method) out.push_back(json::parse(sent.argument).as_object());
    return out;
}

// Flattens a failure to one string so that a table row can hold it, for example
// "provider_internal: upstream broke", or "null" when no failure was sent. The other fields of a
// failure are not compared.
std::string failure_of(const json::object& settle) {
    const auto& failure = settle.at("failure");
    if (failure.is_null()) return "null";
    return std::string(failure.at("failure_class").as_string()) + ": " +
           std::string(failure.at("safe_message").as_string());
}

// Every row asks for the same non-final "completed" settlement; only the gate's reply and the
// recorded terminal differ. With "allow" that request goes out unchanged. With the other replies
// it is replaced by a final "failed" one.
TEST(AttemptGuardSettle, ThePendingInputGateDecidesBeforeTheSettlement) {
    // The outcome, failure, finalize and usage_incomplete fields are what the sent settlement must
    // hold, not what the caller passes in.
    struct Case {
        const char* name;
        const char* gate_reply;
        std::optional<Event> terminal;  // recorded before the settle
        std::string outcome;
        std::string failure;
        bool finalize;
        bool usage_incomplete;
        Counters counted;  // outcome counts only
    };
    // The table keeps only a pointer to this text, so the string must live as long as the cases
    // do.
    const std::string provider_failure =
        R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"input blocked"}})";
    // A recorded Failed event supplies the failure that is sent; a Completed one does not, so the
    // cancelled text is used. Either terminal keeps the usage from being marked incomplete. The
    // gate's own failure, such as "input blocked", does not reach the settlement, but its class
    // picks the counter: guardrail counts as failed and cancelled as cancelled, though both rows
    // send the same text.
    const std::vector<Case> cases = {
        {"allow keeps the caller's settlement", R"({"action":"allow"})", std::nullopt, "completed", "null", false, false,
         {}},
        {"closed fails it as cancelled before approval", R"({"action":"closed"})", std::nullopt, "failed",
         "cancelled: Generation cancelled before input approval.", true, true, {.failed = 1}},
        {"closed after a failed stream reports the provider's failure", R"({"action":"closed"})",
         Event(Event::Failed{errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke")}), "failed",
         "provider_internal: upstream broke", true, false, {.failed = 1}},
        {"closed after a completed stream", R"({"action":"closed"})", Event(Event::Completed{}), "failed",
         "cancelled: Generation cancelled before input approval.", true, false, {.failed = 1}},
        {"a gate failure is never sent itself", provider_failure.c_str(), std::nullopt, "failed",
         "cancelled: Generation cancelled before input approval.", true, true, {.failed = 1}},
        {"a cancelled gate failure counts the request cancelled",
         R"({"action":"error","failure":{"failure_class":"cancelled","safe_message":"client left"}})", std::nullopt,
         "failed", "cancelled: Generation cancelled before input approval.", true, true, {.cancelled = 1}},
        {"an unreadable reply is inspection unavailable", R"({"action":7})", std::nullopt, "failed",
         "cancelled: Generation cancelled before input approval.", true, true, {.failed = 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        answer_settlements(plane);
        plane.control->script(std::string(guardrails::input::kInputStatusMethod), Reply::text(c.gate_reply));
        // Read before the guard is made, so the difference covers the request's whole life.
        const auto before = Counters::read();
        {
            auto guard = make_guard(plane);
            guard.rebind("att_1");
            // Without this the rows that expect incomplete usage would get false, since an attempt
            // that was not dispatched has no usage to miss.
            guard.mark_dispatched();
            // The time lies an hour ahead, so it cannot pass while the row runs.
            guard.input_gate() = std::make_shared<guardrails::input::InputGate>("req_1", rt::Clock::now() + std::chrono::hours(1));
            if (c.terminal) guard.observation().record(*c.terminal);
            SettleCall call{"completed", {}, std::nullopt, std::nullopt, false};
            EXPECT_TRUE(run(plane, settle_on(&guard, std::move(call))));
            // A final settlement disarms the guard. The allowed one is not final, so the request
            // is still open and the guard still answers for it.
            EXPECT_EQ(guard.armed(), !c.finalize);
            if (!c.finalize) guard.disarm_finalized();  // end it without a release
        }
        // The guard is gone by now, so a call made by its release would be among those read next.
        ASSERT_TRUE(plane.settled());
        const auto sent = plane.sent();
        // Exactly two calls, the status question first. A third would mean that the release sent
        // something after the settlement.
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0], (Sent{"guardrail_input_status", kStatusArgument}));
        const auto settles = calls_of(plane, "settle");
        ASSERT_EQ(settles.size(), 1u);
        const auto& settle = settles[0];
        EXPECT_EQ(settle.at("outcome").as_string(), c.outcome);
        EXPECT_EQ(failure_of(settle), c.failure);
        EXPECT_EQ(settle.at("finalize").as_bool(), c.finalize);
        EXPECT_EQ(settle.at("usage_incomplete_due_to_disconnect").as_bool(), c.usage_incomplete);
        // The streamed output travels only with incomplete usage, so the key's presence follows
        // the flag.
        EXPECT_EQ(settle.contains("streamed_output"), c.usage_incomplete);
        const auto d = Counters::read().since(before);
        // In the "allow" row the guard was ended by disarm_finalized, which counts the request as
        // failed: 0 + 1 = 1. In the "closed" rows the settlement itself did the counting: 1 + 0 =
        // 1.
        const std::uint64_t failed_by_disarm = c.finalize ? 0 : 1;
        EXPECT_EQ(d.failed, c.counted.failed + failed_by_disarm);
        EXPECT_EQ(d.cancelled, c.counted.cancelled);
        EXPECT_EQ(d.completed, 0u);
        EXPECT_EQ(d.active, 0u);
        // One duration and no active request left, whichever way the row ended.
        EXPECT_EQ(d.durations, 1u);
    }
}

// Shows the order of the checks inside settle: disarmed first, then the gate, then the binding. So
// a disarmed guard asks nothing, while an unbound one with a gate still asks for the input status.
// All four rows report true, as there was nothing left to deliver.
TEST(AttemptGuardSettle, NothingIsSentWhenDisarmedOrUnbound) {
    struct Case {
        const char* name;
        bool gate;
        bool disarm;
        std::vector<Sent> sent;
    };
    const std::vector<Case> cases = {
        {"disarmed", false, true, {}},
        {"disarmed with a gate: the gate is not even asked", true, true, {}},
        {"unbound", false, false, {}},
        {"unbound after the gate decided", true, false, {{"guardrail_input_status", kStatusArgument}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        // Scripted for every row, though only the last one uses it; a disarmed guard that asked
        // anyway would show up in the sent list.
        plane.control->script("guardrail_input_status", Reply::text(R"({"action":"closed"})"));
        auto guard = make_guard(plane);
        if (c.gate) guard.input_gate() = std::make_shared<guardrails::input::InputGate>("req_1", rt::Clock::now() + std::chrono::hours(1));
        if (c.disarm) guard.disarm_finalized();
        // Final on purpose: even a settlement that would close the request sends nothing here.
        SettleCall call{"completed", {}, std::nullopt, std::nullopt, true};
        EXPECT_TRUE(run(plane, settle_on(&guard, std::move(call))));
        EXPECT_EQ(plane.sent(), c.sent);
        // No text was built either, so a later rebind or release has no leftover to deliver.
        EXPECT_FALSE(guard.prepared_settlement());
        // Releasing an armed, unbound guard would abandon the request. The sent list has already
        // been checked, but the plane has no reply scripted for an abandon.
        if (!c.disarm) guard.disarm_finalized();
    }
}

// Once the control plane takes a non-final settlement, the attempt is over but the request is not:
// id, opened flag and prepared text are cleared while the guard stays armed for another attempt.
// If delivery fails instead, the guard keeps both the id and the text.
TEST(AttemptGuardSettle, ANonFinalSettlementUnbindsOnlyWhenTaken) {
    Plane plane;
    plane.control->script("settle", Reply::text("{}"));
    auto guard = make_guard(plane);
    guard.rebind("att_1");
    // Set so that the check for a cleared flag below means something; a fresh guard is not opened
    // anyway.
    guard.mark_opened();
    auto failure = errors::Failure::make(errors::FailureClass::transport, "connection reset");
    SettleCall call{"failed", {}, std::nullopt, failure, false};
    EXPECT_TRUE(run(plane, settle_on(&guard, std::move(call))));
    EXPECT_TRUE(guard.armed());
    EXPECT_FALSE(guard.finished());
    EXPECT_FALSE(guard.attempt_id());
    EXPECT_FALSE(guard.opened());
    EXPECT_FALSE(guard.prepared_settlement());
    guard.disarm_finalized();
}

// Two orders of preference are checked. Usage comes from the stream, else from the caller, else it
// is null. Rate limit headers come from the guard, else from the failure, else they are null.
TEST(AttemptGuardSettle, ReportedValuesPreferWhatTheStreamObserved) {
    struct Case {
        const char* name;
        std::optional<Event> observed_usage;
        std::optional<std::uint64_t> caller_input;
        bool guard_headers;
        bool failure_headers;
        std::optional<std::uint64_t> input;  // "input_tokens" sent (nothing: usage null)
        std::string headers;                 // "rate_limit_headers" sent
    };
    // In the first row the stream saw 10 input tokens and the caller passes 99, so 10 is sent; in
    // the second nothing was observed, so 99 is. The fourth row sets both header sources and only
    // the guard's x-guard goes out.
    const std::vector<Case> cases = {
        {"observed usage wins", usage_event(10, 2), 99, false, false, 10, "null"},
        {"the caller's usage without an observed one", std::nullopt, 99, false, false, 99, "null"},
        {"no usage at all", std::nullopt, std::nullopt, false, false, std::nullopt, "null"},
        {"the guard's headers first", std::nullopt, std::nullopt, true, true, std::nullopt, R"({"x-guard":"1"})"},
        {"else the failure's headers", std::nullopt, std::nullopt, false, true, std::nullopt, R"({"x-failure":"2"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        answer_settlements(plane);
        auto guard = make_guard(plane);
        guard.rebind("att_1");
        // The relay is a handle on the guard's own observation: what is recorded through it is
        // what settle reads.
        auto relay = guard.observation();
        if (c.observed_usage) relay.record(*c.observed_usage);
        // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20 UTC, the text expected
        // below.
        relay.set_first_token_at(observation::WallTime{1'700'000'000, 0});
        if (c.guard_headers) guard.rate_limit_headers() = json::object{{"x-guard", "1"}};
        auto failure = errors::Failure::make(errors::FailureClass::throttled, "slow down");
        if (c.failure_headers) failure.rate_limit_headers = json::object{{"x-failure", "2"}};
        std::optional<events::Usage> caller;
        if (c.caller_input) {
            // Only the input count is filled in; the row needs one number that differs from the
            // observed one.
            caller.emplace();
            caller->input_tokens = c.caller_input;
        }
        SettleCall call{"failed", {"t"}, caller, failure, true};
        EXPECT_TRUE(run(plane, settle_on(&guard, std::move(call))));
        const auto settles = calls_of(plane, "settle");
        ASSERT_EQ(settles.size(), 1u);
        const auto& settle = settles[0];
        // to_number converts from whichever integer kind the parser chose, so the check does not
        // depend on it.
        if (c.input) EXPECT_EQ(settle.at("usage").at("input_tokens").to_number<std::uint64_t>(), *c.input);
        else EXPECT_TRUE(settle.at("usage").is_null());
        EXPECT_EQ(encode::compact_json(settle.at("rate_limit_headers")), c.headers);
        EXPECT_EQ(settle.at("first_token_at").as_string(), "2023-11-14T22:13:20.000+00:00");
        // Set through the relay alone, yet readable from the guard, and still there after the
        // final settlement.
        EXPECT_EQ(guard.first_token_at(), (observation::WallTime{1'700'000'000, 0}));
        EXPECT_EQ(settle.at("tool_names"), json::array{"t"});
        // A failure that is not a cancellation never marks the usage incomplete.
        EXPECT_FALSE(settle.at("usage_incomplete_due_to_disconnect").as_bool());
    }
}

// Three conditions must hold together: the attempt was dispatched, no terminal was seen, and the
// failure is a cancellation. The first row meets all three; each other row breaks exactly one and
// must send false.
TEST(AttemptGuardSettle, ACancelledSettlementOfADispatchedStreamMarksTheUsageIncomplete) {
    struct Case {
        bool dispatched;
        bool terminal;
        errors::FailureClass failure_class;
        bool incomplete;
    };
    const std::vector<Case> cases = {
        {true, false, errors::FailureClass::cancelled, true},
        {false, false, errors::FailureClass::cancelled, false},
        {true, true, errors::FailureClass::cancelled, false},
        {true, false, errors::FailureClass::timeout, false},
    };
    for (const auto& c : cases) {
        Plane plane;
        answer_settlements(plane);
        auto guard = make_guard(plane);
        guard.rebind("att_1");
        if (c.dispatched) guard.mark_dispatched();
        // An Incomplete event is a terminal as well: the provider ended the stream itself, so no
        // usage was cut off by the disconnect.
        if (c.terminal) guard.observation().record(Event::Incomplete{});
        SettleCall call{"failed", {}, std::nullopt, errors::Failure::make(c.failure_class, "x"), true};
        EXPECT_TRUE(run(plane, settle_on(&guard, std::move(call))));
        // Copied rather than bound by reference, because the vector it comes from is a temporary.
        const auto settle = calls_of(plane, "settle").at(0);
        EXPECT_EQ(settle.at("usage_incomplete_due_to_disconnect").as_bool(), c.incomplete);
        EXPECT_EQ(settle.at("dispatched").as_bool(), c.dispatched);
    }
}

// Unbound, there is no attempt to settle, so the request is abandoned. Bound, the recorded
// terminal gives the outcome, and without one the attempt is settled as failed with a cancelled
// failure. Both close the request for good.
TEST(AttemptGuardSettleCancelled, FromTheObservationOrAbandonedWithoutAnAttempt) {
    // The outcome and tools stay empty in the abandoned row, where they are not compared.
    // meter_lines is how many stream_meter_at_cancel lines are due: one for a bound attempt, none
    // otherwise.
    struct Case {
        const char* name;
        bool bound;
        std::vector<Event> observed;
        std::vector<std::string> caller_tools;
        std::string method;
        std::string outcome;
        std::string tools;
        Counters counted;
        std::size_t meter_lines;
    };
    events::CompletedToolCall call;
    call.call_id = "c";
    call.name = "observed_tool";
    call.raw_arguments = "{}";
    // The caller's tools are a fallback: "caller_tool" is sent only when the stream recorded no
    // tool call. The outcome sent and the counter can differ, as in the second row, which sends
    // "failed" but counts as cancelled because of the failure's class.
    const std::vector<Case> cases = {
        {"unbound: abandoned", false, {}, {"x"}, "abandon", "", "", {.cancelled = 1}, 0},
        {"no terminal: failed as cancelled", true, {}, {"caller_tool"}, "settle", "failed", R"(["caller_tool"])",
         {.cancelled = 1}, 1},
        {"observed tools win", true, {Event::ToolCallCompleted{0, call}}, {"caller_tool"}, "settle", "failed",
         R"(["observed_tool"])", {.cancelled = 1}, 1},
        {"incomplete terminal", true, {Event::Incomplete{}}, {}, "settle", "incomplete", "[]", {.incomplete = 1}, 1},
        {"completed terminal", true, {Event::Completed{}}, {}, "settle", "completed", "[]", {.completed = 1}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        answer_settlements(plane);
        test::LockedDiag diag;
        const auto before = Counters::read();
        {
            auto guard = make_guard(plane);
            // Binding comes before recording, since rebind starts a fresh observation and would
            // drop earlier events.
            if (c.bound) guard.rebind("att_1");
            for (const auto& e : c.observed) guard.observation().record(e);
            EXPECT_TRUE(run(plane, settle_cancelled_on(&guard, c.caller_tools, std::nullopt)));
            EXPECT_FALSE(guard.armed());
        }
        ASSERT_TRUE(plane.settled());
        const auto sent = plane.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, c.method);
        if (c.method == "settle") {
            const auto settle = json::parse(sent[0].argument).as_object();
            EXPECT_EQ(settle.at("outcome").as_string(), c.outcome);
            EXPECT_EQ(encode::compact_json(settle.at("tool_names")), c.tools);
            EXPECT_TRUE(settle.at("finalize").as_bool());
        } else {
            // The whole text is compared. An abandon carries just the class and message of the
            // failure, without the null detail fields that a settlement's failure has.
            EXPECT_EQ(sent[0].argument,
                      R"({"request_id":"req_1","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})");
        }
        const auto d = Counters::read().since(before);
        EXPECT_EQ(d.completed, c.counted.completed);
        EXPECT_EQ(d.incomplete, c.counted.incomplete);
        EXPECT_EQ(d.cancelled, c.counted.cancelled);
        EXPECT_EQ(d.failed, 0u);
        EXPECT_EQ(d.durations, 1u);
        // Cancelling writes the meter line but no stream_delivery_end; that line belongs to a
        // bound guard released without having been settled.
        EXPECT_EQ(diag.of("stream_meter_at_cancel").size(), c.meter_lines);
        EXPECT_TRUE(diag.of("stream_delivery_end").empty());
    }
}

// The same failure takes one of two routes: a final "failed" settlement with no tools and no usage
// if an attempt is bound, an abandon if not. Either way one call is sent and the request counts as
// failed.
TEST(AttemptGuardFailBeforeRelease, SettlesABoundAttemptElseAbandons) {
    for (bool bound : {true, false}) {
        SCOPED_TRACE(bound ? "bound" : "unbound");
        Plane plane;
        answer_settlements(plane);
        const auto before = Counters::read();
        {
            auto guard = make_guard(plane);
            if (bound) guard.rebind("att_1");
            auto failure = errors::Failure::make(errors::FailureClass::guardrail, "The request was blocked by a gateway guardrail.");
            ASSERT_TRUE(plane.runtime.block_on(fail_on(&guard, failure)).has_value());
            EXPECT_FALSE(guard.armed());
        }
        ASSERT_TRUE(plane.settled());
        const auto sent = plane.sent();
        ASSERT_EQ(sent.size(), 1u);
        if (bound) {
            const auto settle = json::parse(sent[0].argument).as_object();
            EXPECT_EQ(sent[0].method, "settle");
            EXPECT_EQ(settle.at("outcome").as_string(), "failed");
            EXPECT_EQ(failure_of(settle), "guardrail: The request was blocked by a gateway guardrail.");
            EXPECT_EQ(settle.at("tool_names"), json::array{});
            EXPECT_TRUE(settle.at("usage").is_null());
            EXPECT_TRUE(settle.at("finalize").as_bool());
        } else {
            EXPECT_EQ(sent[0],
                      (Sent{"abandon", R"({"request_id":"req_1","failure":{"failure_class":"guardrail","safe_message":"The request was blocked by a gateway guardrail."}})"}));
        }
        EXPECT_EQ(Counters::read().since(before).failed, 1u);
    }
}

// A replay lease as the guarded-failure path sees it: abandoning it is all it needs.
struct RecordingLease {
    // Shared with the test, so the count can still be read after the slot holding the lease has
    // been emptied. An asio awaitable starts only when awaited, so the count rises only if
    // abandon() is really awaited.
    std::shared_ptr<int> abandoned;
    asio::awaitable<void> abandon() {
        ++*abandoned;
        co_return;
    }
};

// The slot is passed by pointer because settle_guarded_failure has to empty the caller's optional,
// not a copy of it.
asio::awaitable<void> guarded_failure_on(AttemptGuard* guard, std::optional<RecordingLease>* slot,
                                         std::optional<events::Usage> usage, errors::Failure failure) {
    std::vector<std::string> tool_names{"lookup"};
    co_await settle_guarded_failure(*guard, std::move(tool_names), std::move(usage), *slot, std::move(failure));
}

// The tools and usage given by the caller must appear in the final settlement, unlike with
// fail_before_release. Afterwards the slot is empty with or without a lease, and a lease that was
// there has been abandoned once.
TEST(AttemptGuardGuardedFailure, SettlesFinalWithTheAnswersFactsThenGivesUpTheLease) {
    for (bool leased : {true, false}) {
        SCOPED_TRACE(leased ? "with a lease" : "without a lease");
        Plane plane;
        answer_settlements(plane);
        const auto before = Counters::read();
        auto abandoned = std::make_shared<int>(0);
        std::optional<RecordingLease> slot;
        if (leased) slot = RecordingLease{abandoned};
        events::Usage usage;
        usage.input_tokens = 7;
        {
            auto guard = make_guard(plane);
            guard.rebind("att_1");
            auto failure = errors::Failure::make(errors::FailureClass::guardrail, "The request was blocked by a gateway guardrail.");
            plane.runtime.block_on(guarded_failure_on(&guard, &slot, usage, failure));
            EXPECT_FALSE(guard.armed());
        }
        ASSERT_TRUE(plane.settled());
        EXPECT_FALSE(slot.has_value());
        EXPECT_EQ(*abandoned, leased ? 1 : 0);
        const auto sent = plane.sent();
        ASSERT_EQ(sent.size(), 1u);
        const auto settle = json::parse(sent[0].argument).as_object();
        EXPECT_EQ(settle.at("outcome").as_string(), "failed");
        EXPECT_EQ(failure_of(settle), "guardrail: The request was blocked by a gateway guardrail.");
        EXPECT_EQ(settle.at("tool_names"), (json::array{"lookup"}));
        // The parser holds a small whole number as int64, so as_int64 fits even though the token
        // count is unsigned.
        EXPECT_EQ(settle.at("usage").as_object().at("input_tokens").as_int64(), 7);
        EXPECT_TRUE(settle.at("finalize").as_bool());
        EXPECT_EQ(Counters::read().since(before).failed, 1u);
    }
}

// The first terminal recorded decides the counter. The second one, the abandon and the disarm all
// try to close the same request again and must leave the counts alone.
TEST(AttemptGuardCounters, TheRequestIsCountedOnceWhateverClosesItLater) {
    Plane plane;
    answer_settlements(plane);
    const auto before = Counters::read();
    {
        auto guard = make_guard(plane);
        // This call makes finished() true; the "completed" right after it changes nothing, so
        // incomplete ends at 1 and completed at 0.
        guard.record_terminal("incomplete", false);
        guard.record_terminal("completed", false);
        EXPECT_TRUE(guard.finished());
        EXPECT_TRUE(guard.armed());  // counting does not disarm
        // An abandon still sends, but counts nothing more.
        EXPECT_TRUE(run(plane, abandon_on(&guard, errors::Failure::make(errors::FailureClass::internal, "x"))));
        guard.disarm_finalized();
    }
    ASSERT_TRUE(plane.settled());
    const auto d = Counters::read().since(before);
    EXPECT_EQ(d.incomplete, 1u);
    // Covers the three later closings in one check: completed by the second record, failed by the
    // abandon or the disarm.
    EXPECT_EQ(d.completed + d.failed + d.cancelled, 0u);
    EXPECT_EQ(d.durations, 1u);
    EXPECT_EQ(d.active, 0u);
    EXPECT_EQ(plane.sent().size(), 1u);
}

// Separates what belongs to an attempt from what belongs to the request. Flags, provider, headers,
// first token time and observed text are reset; the search counts, the input gate and the armed
// state carry over.
TEST(AttemptGuardRebind, ANewAttemptStartsClean) {
    Plane plane;
    auto guard = make_guard(plane);
    guard.rebind("att_1");
    // Also marks the attempt dispatched, so both flags have something to lose in the rebind.
    guard.mark_opened();
    guard.upstream_provider() = "openai";
    guard.rate_limit_headers() = json::object{{"x", "1"}};
    guard.first_token_at() = observation::WallTime{1, 0};
    guard.web_search_requests() = 2;
    guard.tool_search_requests() = 3;
    // Kept across the rebind to show that the new attempt gets an observation of its own instead
    // of the old one being wiped.
    auto old = guard.observation();
    old.record(Event::TextDelta{"old"});
    // Its time is already due, which does not matter here: no settle runs, so the gate is not
    // asked.
    const auto gate = std::make_shared<guardrails::input::InputGate>("req_1", rt::Clock::now());
    guard.input_gate() = gate;
    guard.rebind("att_2");
    EXPECT_EQ(guard.attempt_id(), "att_2");
    EXPECT_FALSE(guard.opened());
    EXPECT_FALSE(guard.dispatched());
    EXPECT_FALSE(guard.upstream_provider());
    EXPECT_FALSE(guard.rate_limit_headers());
    EXPECT_FALSE(guard.first_token_at());
    EXPECT_TRUE(guard.observation().snapshot().streamed.text.empty());
    EXPECT_EQ(old.snapshot().streamed.text, "old");  // the old attempt's relay keeps its own
    EXPECT_EQ(guard.web_search_requests(), 2u);
    EXPECT_EQ(guard.tool_search_requests(), 3u);
    EXPECT_EQ(guard.input_gate(), gate);
    EXPECT_TRUE(guard.armed());
    guard.disarm_finalized();
    // att_1 had no prepared settlement, so rebinding had nothing to hand over and sent nothing for
    // it.
    EXPECT_TRUE(plane.sent().empty());
}

// clear_opened takes back only the opened flag. The request did go out to the provider, so
// dispatched, which mark_opened had set, stays true and the attempt stays bound for its
// settlement.
TEST(AttemptGuardRebind, AResponseGivenUpBeforeOutputLeavesTheAttemptDispatched) {
    Plane plane;
    auto guard = make_guard(plane);
    guard.rebind("att_1");
    guard.mark_opened();
    guard.clear_opened();
    EXPECT_FALSE(guard.opened());
    EXPECT_TRUE(guard.dispatched());
    EXPECT_EQ(guard.attempt_id(), "att_1");
    guard.disarm_finalized();
}

}  // namespace
}  // namespace qvn::settlement
