/*
 * Checks what a guard sends, counts and logs when it is released, in each state the table brings
 * it to. A row's function scripts the control plane, builds a guard, brings it to that state and
 * lets it go out of scope; the shared loop then waits for the deliveries and compares calls,
 * counters and diagnostic lines exactly and in order. Replies are used up in the order they were
 * scripted, so the order of the script calls matters. A separate test covers a delivery that is
 * destroyed by the runtime's shutdown while it waits for its answer.
 */
#include "admission/attempt_guard.hpp"

#include "admission/settlement.hpp"
#include "settlement_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace qvn::settlement {
namespace attempt_guard_test {

namespace asio = boost::asio;
using test::Counters;
using test::FakeControlPlane;
using test::Gate;
using test::answer_settlements;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using Sent = Plane::Sent;
using events::Event;
using test::usage_event;

// The expected texts below spell this id out, so the two have to change together.
constexpr const char* kRequest = "req_1";

// A refusal that the delivery retries. Four in a row make it give up, which counts as three
// retries and one give-up.
errors::PublicError refused() { return errors::PublicError::make(503, "busy", "Busy.", "api_error"); }

// Returned by value, so the scope that receives the guard decides when the release runs. Nothing
// is bound yet.
AttemptGuard make_guard(Plane& plane) {
    return AttemptGuard(plane.runtime.executor(), plane.bridge, plane.in_flight, kRequest, rt::Clock::now());
}

// Only the name reaches a settlement, as an entry of tool_names; the id and arguments are fillers.
Event completed_tool(std::string name) {
    events::CompletedToolCall call;
    call.call_id = "c1";
    call.name = std::move(name);
    call.raw_arguments = "{}";
    return Event::ToolCallCompleted{0, call};
}

// Coroutines on a guard the caller keeps (it survives when the operation is dropped).
asio::awaitable<void> settle_on(AttemptGuard* guard, std::string outcome, std::optional<errors::Failure> failure,
                                bool finalize) {
    // With no tools and no usage from the caller, what a settlement shows for either comes from
    // the guard's observation.
    std::vector<std::string> tools;
    co_await guard->settle(std::move(outcome), std::move(tools), std::nullopt, std::move(failure), finalize);
}

// The bool that abandon yields is dropped; the rows judge by what was sent and counted.
asio::awaitable<void> abandon_on(AttemptGuard* guard, errors::Failure failure) {
    co_await guard->abandon(std::move(failure));
}

// A settle whose task owns the guard: dropping the task releases the guard with it.
asio::awaitable<void> settle_owned(AttemptGuard guard, std::vector<std::string> tools, bool finalize) {
    std::string outcome(kOutcomeCompleted);
    co_await guard.settle(std::move(outcome), std::move(tools), std::nullopt, std::nullopt, finalize);
}

// Runs the task on the runtime until the control plane saw `calls` calls, the last held at
// `held`, then drops it the way a departed client's task is dropped (terminal cancellation): the
// dropped task still waits for the delivery it
// began (a settlement the host may already have is delivered to its end, never sent twice), and
// ends once the gate lets the call answer.
void drop_while_held(Plane& plane, asio::awaitable<void> task, std::size_t calls, const std::shared_ptr<Gate>& held) {
    // The task and the cancellation both run on this strand, because a cancellation_signal must
    // not be used from two threads at once.
    auto strand = asio::make_strand(plane.runtime.executor());
    // The signal and the promise are used by the running task through references, so this function
    // may not return normally before the task has ended; the last wait sees to that.
    asio::cancellation_signal signal;
    std::promise<void> ended;
    auto ending = ended.get_future();
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    // Waits until the call has reached the control plane. Cancelled any earlier, the task could
    // end before it had begun a delivery, and the row would test something else.
    ASSERT_TRUE(plane.control->wait_for_call(calls));
    // Terminal is the kind of cancellation that a co_spawn coroutine reacts to by default.
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    // A timeout is the wanted result: with the gate still shut, the cancelled task must not end
    // within 50 ms.
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    held->release();
    ending.wait();
}

// A failed ASSERT leaves only this function, so the calling row goes on and its own checks still
// run.
template <class T>
void run(Plane& plane, asio::awaitable<T> task) {
    ASSERT_TRUE(plane.runtime.block_on(std::move(task)).has_value());
}

// Request outcome counts and delivery counters a row ends with.
struct Outcome {
    // The fields start at zero so that a row names only the counters that rise. Designated
    // initialisers must follow the order of declaration, so moving a field breaks the rows.
    std::uint64_t completed = 0;
    std::uint64_t incomplete = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t retries = 0;
    std::uint64_t give_ups = 0;
};

// The texts the rows send.
const std::string kServiceTail =
    R"("service_tier":{"served":null,"resolution":"missing"},)";
// The short form of a failure, used by abandon: class and message only, and no attempt id.
const std::string kAbandonCancelled =
    R"({"request_id":"req_1","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})";
// Strings in one file are initialised from top to bottom, so the shared pieces these texts are
// joined from must stay above them. This one belongs to an attempt that was bound but neither
// dispatched nor opened.
const std::string kSettledCompleted =
    R"({"request_id":"req_1","attempt_id":"att_1","outcome":"completed","usage":null,"tool_names":[],"failure":null,)"
    R"("finalize":true,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
    R"("rate_limit_headers":null,"upstream_provider":null,)" +
    kServiceTail + R"("dispatched":false,"usage_incomplete_due_to_disconnect":false})";
// "opened" and "dispatched" are both true because the row calls mark_opened, which sets the two
// together.
const std::string kPreparedFinal =
    R"({"request_id":"req_1","attempt_id":"att_1","outcome":"completed","usage":null,"tool_names":["lookup"],)"
    R"("failure":null,"finalize":true,"opened":true,"decision_provider_rejected":false,"first_token_at":null,)"
    R"("rate_limit_headers":null,"upstream_provider":null,)" +
    kServiceTail + R"("dispatched":true,"usage_incomplete_due_to_disconnect":false})";
// The text of a settlement that leaves the request open. Retries and later deliveries must repeat
// it byte for byte, so the rows compare each of them with this one string.
const std::string kPreparedNonFinal =
    R"({"request_id":"req_1","attempt_id":"att_1","outcome":"failed","usage":null,"tool_names":[],)"
    R"("failure":{"failure_class":"provider_internal","safe_message":"upstream broke","provider_detail":null,)"
    R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null},"finalize":false,"opened":false,)"
    R"("decision_provider_rejected":false,"first_token_at":null,"rate_limit_headers":null,"upstream_provider":null,)" +
    kServiceTail + R"("dispatched":true,"usage_incomplete_due_to_disconnect":false})";
// The same failure as in kAbandonCancelled, in the long form a settlement uses, with the unset
// details written as null.
const std::string kCancelledFailure =
    R"({"failure_class":"cancelled","safe_message":"gateway request was cancelled","provider_detail":null,)"
    R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null})";
// Incomplete usage brings the streamed output along: the attempt was dispatched, no terminal came,
// and the failure is a cancellation. The output token count stays null because the stream had
// reported only the input. web_search_requests appears just here, as this is the row that sets it.
const std::string kReleasedMidStream =
    R"({"request_id":"req_1","attempt_id":"att_1","outcome":"failed","usage":{"input_tokens":10,"output_tokens":null,)"
    R"("cached_input_tokens":null,"cache_creation_input_tokens":null,"cache_creation_1h_input_tokens":null,)"
    R"("reasoning_tokens":null},"tool_names":["lookup"],"failure":)" +
    kCancelledFailure +
    R"(,"finalize":true,"opened":true,"decision_provider_rejected":false,)"
    R"("first_token_at":"1970-01-01T00:00:00.042+00:00","rate_limit_headers":{"x-ratelimit-limit-requests":"100"},)"
    R"("upstream_provider":"anthropic","web_search_requests":1,)" +
    kServiceTail +
    R"("dispatched":true,"usage_incomplete_due_to_disconnect":true,"streamed_output":{"text":"hé","reasoning":"why",)"
    R"("text_overflow_chars":0,"reasoning_overflow_chars":0,"images":0}})";
// The terminal was seen, so there is no failure, the usage counts as complete and no streamed
// output is attached.
const std::string kReleasedAfterCompleted =
    R"({"request_id":"req_1","attempt_id":"att_1","outcome":"completed","usage":{"input_tokens":5,"output_tokens":7,)"
    R"("cached_input_tokens":null,"cache_creation_input_tokens":null,"cache_creation_1h_input_tokens":null,)"
    R"("reasoning_tokens":null},"tool_names":[],"failure":null,"finalize":true,"opened":false,)"
    R"("decision_provider_rejected":false,"first_token_at":null,"rate_limit_headers":null,"upstream_provider":null,)" +
    kServiceTail + R"("dispatched":true,"usage_incomplete_due_to_disconnect":false})";
// The outcome comes from the recorded event even though the attempt was not marked dispatched.
const std::string kReleasedIncomplete =
    R"({"request_id":"req_1","attempt_id":"att_1","outcome":"incomplete","usage":null,"tool_names":[],"failure":null,)"
    R"("finalize":true,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
    R"("rate_limit_headers":null,"upstream_provider":null,)" +
    kServiceTail + R"("dispatched":false,"usage_incomplete_due_to_disconnect":false})";
// Cancelled like the mid-stream text, but the second attempt was not dispatched, so its usage is
// not incomplete and there is no streamed output.
const std::string kReleasedUnstarted =
    R"({"request_id":"req_1","attempt_id":"att_2","outcome":"failed","usage":null,"tool_names":[],"failure":)" +
    kCancelledFailure +
    R"(,"finalize":true,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
    R"("rate_limit_headers":null,"upstream_provider":null,)" +
    kServiceTail + R"("dispatched":false,"usage_incomplete_due_to_disconnect":false})";

// Characters are counted, not bytes: "hé" is 2 although it takes three bytes in UTF-8, and "why"
// is 3.
const std::string kMeterMidStream =
    R"({"event":"stream_meter_at_cancel","request_id":"req_1","attempt_id":"att_1","provider_terminal_observed":false,)"
    R"("usage_final":false,"input_tokens":10,"output_tokens":null,"streamed_text_chars":2,"streamed_reasoning_chars":3})";
// Follows the meter line when a bound guard is released without a settlement; an unbound one
// writes neither.
const std::string kStreamEnd = R"({"event":"stream_delivery_end","request_id":"req_1","reason":"handler_cancelled"})";

// Leaves the guard bound to att_1 with a non-final settlement prepared but never taken (its
// delivery gave up: the control plane refused all four tries). The rows that use it script
// "settle" from the fifth call on.
void prepare_non_final(Plane& plane, AttemptGuard& guard) {
    // The four refusals must be scripted before this runs, or the settlement would be taken and
    // the checks below would fail.
    guard.rebind("att_1");
    guard.mark_dispatched();
    auto failure = errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke");
    run(plane, settle_on(&guard, std::string(kOutcomeFailed), failure, false));
    // After giving up, the guard keeps both the text and the attempt id. That leftover is what a
    // rebind, an abandon, a disarm or a release has to deliver later.
    ASSERT_EQ(guard.prepared_settlement(), kPreparedNonFinal);
    ASSERT_EQ(guard.attempt_id(), "att_1");
}

// Must come before the reply meant for the fifth call is scripted, since the replies are used in
// order.
void refuse_four_settles(Plane& plane) {
    for (int i = 0; i < 4; ++i) plane.control->script("settle", Reply::error(refused()));
}

// Four equal entries, because a retry sends the same text again.
const std::vector<Plane::Sent> kFourRefusedSettles(4, Plane::Sent{"settle", kPreparedNonFinal});
// One line for the whole failed delivery, not one for each refused try.
const std::string kGaveUpAtt1 =
    R"({"event":"settlement_give_up","method":"settle","request_id":"req_1","attempt_id":"att_1","outcome":"failed"})";

// Puts the four refused calls in front of what the row adds: two further calls make six expected
// in all.
std::vector<Plane::Sent> after_four_refused(std::vector<Plane::Sent> rest) {
    rest.insert(rest.begin(), kFourRefusedSettles.begin(), kFourRefusedSettles.end());
    return rest;
}

// The guard is created inside the function, so its release has happened by the time run returns,
// and the loop can check its effects from outside.
struct ReleaseCase {
    const char* name;
    std::function<void(Plane&)> run;  // creates the guard, brings it to its state and releases it
    std::vector<Sent> sent;           // everything the control plane received, in order
    Outcome counts;
    std::vector<std::string> lines;   // diagnostic lines, in order
};

// Whatever the route, a request must be served once, timed once and leave nothing active. What
// differs is what is still owed at release: nothing, a settlement, an abandon, or a leftover
// settlement followed by one of these.
TEST(AttemptGuardRelease, EveryPathSendsWhatItOwesAndCountsTheRequestOnce) {
    const std::vector<ReleaseCase> cases = {
        {"settled: a finalizing settle was taken, the release sends nothing",
         [](Plane& plane) {
             answer_settlements(plane);
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             run(plane, settle_on(&guard, std::string(kOutcomeCompleted), std::nullopt, true));
             // The settlement was final and was taken, so the scope's end finds a disarmed guard.
             EXPECT_FALSE(guard.armed());
         },
         {{"settle", kSettledCompleted}},
         {.completed = 1},
         {}},
        {"finalizing settle dropped mid-delivery: delivered once, never sent again",
         [](Plane& plane) {
             auto held = std::make_shared<Gate>();
             // The second reply is there so that a repeated send would be answered and listed;
             // only the first may be used.
             plane.control->script("settle", Reply::text("{}").held_by(held)).script("settle", Reply::text("{}"));
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             guard.mark_opened();
             std::vector<std::string> tools{"lookup"};
             // The guard moves into the task, so its release happens when the coroutine frame is
             // destroyed, not at the end of this function.
             drop_while_held(plane, settle_owned(std::move(guard), std::move(tools), true), 1, held);
         },
         {{"settle", kPreparedFinal}},
         {.completed = 1},
         {}},
        {"non-final settle dropped mid-delivery: delivered once, then the request is abandoned as cancelled",
         [](Plane& plane) {
             auto held = std::make_shared<Gate>();
             plane.control->script("settle", Reply::text("{}").held_by(held));
             plane.control->script("abandon", Reply::text("{}"));
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             guard.mark_dispatched();
             auto failure = errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke");
             // The guard stays here. Once the dropped settle has been delivered, the attempt is
             // done but the request is still open, so the release at the end of this function
             // abandons it; hence cancelled is counted, not failed.
             drop_while_held(plane, settle_on(&guard, std::string(kOutcomeFailed), failure, false), 1, held);
             // The answer was still taken in after the cancellation; otherwise the release would
             // send the same settlement a second time.
             EXPECT_FALSE(guard.prepared_settlement());
         },
         {{"settle", kPreparedNonFinal}, {"abandon", kAbandonCancelled}},
         {.cancelled = 1},
         {}},
        {"prepared non-final (gave up): sent once more, then the request is abandoned as cancelled",
         [](Plane& plane) {
             // Tries one to four are refused, which makes three retries and one give-up. The
             // release then sends the kept text a fifth time, is answered, and abandons the
             // request.
             for (int i = 0; i < 4; ++i) plane.control->script("settle", Reply::error(refused()));
             plane.control->script("settle", Reply::text("{}"));
             plane.control->script("abandon", Reply::text("{}"));
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             guard.mark_dispatched();
             auto failure = errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke");
             run(plane, settle_on(&guard, std::string(kOutcomeFailed), failure, false));
             EXPECT_EQ(guard.prepared_settlement(), kPreparedNonFinal);
         },
         {{"settle", kPreparedNonFinal},
          {"settle", kPreparedNonFinal},
          {"settle", kPreparedNonFinal},
          {"settle", kPreparedNonFinal},
          {"settle", kPreparedNonFinal},
          {"abandon", kAbandonCancelled}},
         {.cancelled = 1, .retries = 3, .give_ups = 1},
         {R"({"event":"settlement_give_up","method":"settle","request_id":"req_1","attempt_id":"att_1","outcome":"failed"})"}},
        {"unbound: abandoned as cancelled",
         [](Plane& plane) {
             answer_settlements(plane);
             // Released at once. Without an attempt there is nothing to settle, so the request as
             // a whole is abandoned.
             auto guard = make_guard(plane);
         },
         {{"abandon", kAbandonCancelled}},
         {.cancelled = 1},
         {}},
        {"bound mid-stream: settled failed as cancelled with the streamed output",
         [](Plane& plane) {
             answer_settlements(plane);
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             guard.mark_opened();
             guard.upstream_provider() = "anthropic";
             boost::json::object headers;
             headers["x-ratelimit-limit-requests"] = "100";
             guard.rate_limit_headers() = headers;
             guard.web_search_requests() = 1;
             // Recording through the relay stands for a stream in progress; no terminal event
             // follows, so the release has to treat it as cut off.
             auto relay = guard.observation();
             relay.record(Event::TextDelta{"hé"});
             relay.record(Event::ThinkingDelta{0, "why"});
             relay.record(usage_event(10, std::nullopt));
             relay.record(completed_tool("lookup"));
             // 42,999,999 nanoseconds are 42.999999 milliseconds. The settlement shows .042, so
             // the time is cut to whole milliseconds, not rounded to .043.
             relay.set_first_token_at(observation::WallTime{0, 42'999'999});
         },
         {{"settle", kReleasedMidStream}},
         {.cancelled = 1},
         {kMeterMidStream, kStreamEnd}},
        {"bound after the terminal: settled with the observed outcome",
         [](Plane& plane) {
             answer_settlements(plane);
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             guard.mark_dispatched();
             auto relay = guard.observation();
             relay.record(usage_event(5, 7));
             // With this terminal recorded the release settles as completed, not as cancelled,
             // although no settle was called.
             relay.record(Event::Completed{});
         },
         {{"settle", kReleasedAfterCompleted}},
         {.completed = 1},
         {R"({"event":"stream_meter_at_cancel","request_id":"req_1","attempt_id":"att_1","provider_terminal_observed":true,)"
          R"("usage_final":true,"input_tokens":5,"output_tokens":7,"streamed_text_chars":0,"streamed_reasoning_chars":0})",
          kStreamEnd}},
        {"rebind with a leftover: the old text goes to the background first, in_flight raised before",
         [](Plane& plane) {
             auto second = std::make_shared<Gate>();
             refuse_four_settles(plane);
             // The gate holds the fifth call, the leftover of att_1; the reply after it is for the
             // settlement of att_2 at release.
             plane.control->script("settle", Reply::text("{}").held_by(second)).script("settle", Reply::text("{}"));
             auto guard = make_guard(plane);
             prepare_non_final(plane, guard);
             guard.rebind("att_2");
             // rebind raises in_flight before it returns, so the value is already 1 even if the
             // background delivery has not started yet. Someone waiting for in_flight to reach
             // zero cannot slip through in between.
             EXPECT_EQ(plane.in_flight->value(), 1u);
             EXPECT_FALSE(guard.prepared_settlement());
             EXPECT_EQ(guard.attempt_id(), "att_2");
             EXPECT_TRUE(plane.control->wait_for_call(5));
             EXPECT_EQ(plane.in_flight->value(), 1u);  // the background delivery is still waiting
             // Opening the gate and waiting here finishes att_1's delivery while the guard still
             // lives, which fixes the order of the fifth and sixth calls.
             second->release();
             EXPECT_TRUE(plane.settled());
         },
         after_four_refused({{"settle", kPreparedNonFinal}, {"settle", kReleasedUnstarted}}),
         {.cancelled = 1, .retries = 3, .give_ups = 1},
         {kGaveUpAtt1,
          R"({"event":"stream_meter_at_cancel","request_id":"req_1","attempt_id":"att_2","provider_terminal_observed":false,)"
          R"("usage_final":false,"input_tokens":null,"output_tokens":null,"streamed_text_chars":0,"streamed_reasoning_chars":0})",
          kStreamEnd}},
        {"released on a foreign thread: delivered on the guard's runtime",
         [](Plane& plane) {
             answer_settlements(plane);
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             guard.observation().record(Event::Incomplete{});
             // The guard is moved twice and destroyed on the other thread. One expected settlement
             // also shows that the moved-from guards send nothing. The join makes sure the release
             // is over before the checks.
             std::thread([owned = std::move(guard)]() mutable { auto released = std::move(owned); }).join();
         },
         {{"settle", kReleasedIncomplete}},
         {.incomplete = 1},
         {R"({"event":"stream_meter_at_cancel","request_id":"req_1","attempt_id":"att_1","provider_terminal_observed":true,)"
          R"("usage_final":false,"input_tokens":null,"output_tokens":null,"streamed_text_chars":0,"streamed_reasoning_chars":0})",
          kStreamEnd}},
        {"released after the runtime stopped (unbound): nothing sent, a give-up counted and written",
         [](Plane& plane) {
             auto guard = make_guard(plane);
             // The guard is released after this, when no coroutine can be started any more. The
             // delivery is given up without a try, so there is one give-up and no retry, but the
             // request is still counted.
             plane.runtime.shutdown();
         },
         {},
         {.cancelled = 1, .give_ups = 1},
         {R"({"event":"settlement_give_up","method":"abandon","request_id":"req_1","attempt_id":null,"outcome":null})"}},
        {"released after the runtime stopped (bound): nothing sent, the settle given up",
         [](Plane& plane) {
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             // The meter and stream end lines come first, as on a running runtime, and the give-up
             // line follows because the settlement could not be started.
             plane.runtime.shutdown();
         },
         {},
         {.cancelled = 1, .give_ups = 1},
         {R"({"event":"stream_meter_at_cancel","request_id":"req_1","attempt_id":"att_1","provider_terminal_observed":false,)"
          R"("usage_final":false,"input_tokens":null,"output_tokens":null,"streamed_text_chars":0,"streamed_reasoning_chars":0})",
          kStreamEnd,
          R"({"event":"settlement_give_up","method":"settle","request_id":"req_1","attempt_id":"att_1","outcome":"failed"})"}},
        {"abandoned: the release sends nothing more",
         [](Plane& plane) {
             answer_settlements(plane);
             auto guard = make_guard(plane);
             // A taken abandon disarms the guard. The timeout class counts as failed; only a
             // cancelled failure counts as cancelled.
             run(plane, abandon_on(&guard, errors::Failure::make(errors::FailureClass::timeout, "too slow")));
         },
         {{"abandon", R"({"request_id":"req_1","failure":{"failure_class":"timeout","safe_message":"too slow"}})"}},
         {.failed = 1},
         {}},
        {"abandon dropped mid-delivery: delivered once, not sent again",
         [](Plane& plane) {
             auto held = std::make_shared<Gate>();
             plane.control->script("abandon", Reply::text("{}").held_by(held));
             auto guard = make_guard(plane);
             drop_while_held(plane, abandon_on(&guard, cancelled_failure()), 1, held);
             // The abandon was delivered despite the cancellation, so the guard holds no further
             // claim and its release is silent.
             EXPECT_FALSE(guard.armed());
         },
         {{"abandon", kAbandonCancelled}},
         {.cancelled = 1},
         {}},
        {"abandon with a leftover: the attempt's settlement goes first",
         [](Plane& plane) {
             refuse_four_settles(plane);
             plane.control->script("settle", Reply::text("{}"));
             plane.control->script("abandon", Reply::text("{}"));
             auto guard = make_guard(plane);
             prepare_non_final(plane, guard);
             // The leftover of att_1 is settled before the request is abandoned, so the calls are
             // four refused, one taken settlement and one abandon.
             run(plane, abandon_on(&guard, errors::Failure::make(errors::FailureClass::internal, "ladder exhausted")));
         },
         after_four_refused(
             {{"settle", kPreparedNonFinal},
              {"abandon", R"({"request_id":"req_1","failure":{"failure_class":"internal","safe_message":"ladder exhausted"}})"}}),
         {.failed = 1, .retries = 3, .give_ups = 1},
         {kGaveUpAtt1}},
        {"disarmed as finalized: counted failed, nothing sent",
         [](Plane& plane) {
             auto guard = make_guard(plane);
             guard.rebind("att_1");
             guard.disarm_finalized();
             // Disarming also drops the attempt, and the release that follows sends nothing. No
             // reply is scripted, as no call is due.
             EXPECT_FALSE(guard.attempt_id());
         },
         {},
         {.failed = 1},
         {}},
        {"disarmed as finalized with a leftover: the leftover still goes out",
         [](Plane& plane) {
             refuse_four_settles(plane);
             plane.control->script("settle", Reply::text("{}"));
             auto guard = make_guard(plane);
             prepare_non_final(plane, guard);
             guard.disarm_finalized();
             // The text has been handed over for delivery, so the guard no longer holds it.
             // Disarming ends the guard's claim on the request but does not lose what it owed for
             // the attempt.
             EXPECT_FALSE(guard.prepared_settlement());
         },
         after_four_refused({{"settle", kPreparedNonFinal}}),
         {.failed = 1, .retries = 3, .give_ups = 1},
         {kGaveUpAtt1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        // Captures the diagnostic lines of this row; it must exist before the guard does, since
        // the give-up lines can come early.
        test::LockedDiag diag;
        const auto before = Counters::read();
        c.run(plane);
        ASSERT_TRUE(plane.settled());
        // Waits until as many calls have been finished as the row expects, so that a call still
        // being answered is not missed by the comparison.
        ASSERT_TRUE(plane.control->wait_for_finished(c.sent.size()));
        const auto d = Counters::read().since(before);
        EXPECT_EQ(plane.sent(), c.sent);
        EXPECT_EQ(d.completed, c.counts.completed);
        EXPECT_EQ(d.incomplete, c.counts.incomplete);
        EXPECT_EQ(d.failed, c.counts.failed);
        EXPECT_EQ(d.cancelled, c.counts.cancelled);
        EXPECT_EQ(d.retries, c.counts.retries);
        EXPECT_EQ(d.give_ups, c.counts.give_ups);
        EXPECT_EQ(d.served, 1u);
        EXPECT_EQ(d.durations, 1u);
        EXPECT_EQ(d.active, 0u);
        // A delivery that forgot to lower the count would leave a shutdown waiting for it.
        EXPECT_EQ(plane.in_flight->value(), 0u);
        std::vector<std::string> expected_lines;
        // The rows hold only the JSON object; diag_line turns it into the form in which the
        // capture keeps a line.
        for (const auto& line : c.lines) expected_lines.push_back(test::diag_line(line));
        // The full list is compared, so an extra line or a changed order fails the row.
        EXPECT_EQ(diag.lines(), expected_lines);
    }
}

}  // namespace
}  // namespace qvn::settlement

namespace qvn::settlement {
namespace attempt_guard_test {

// Here the abandon has already reached the control plane when the runtime stops, unlike in the
// rows that shut down before the release. The call is therefore listed as sent and still counted
// as given up, because its answer was not received.
TEST(AttemptGuardRelease, ADeliveryCutShortByRuntimeTeardownIsGivenUpNotLostSilently) {
    Plane plane;
    auto held = std::make_shared<Gate>();
    plane.control->script("abandon", Reply::text("{}").held_by(held));
    test::LockedDiag diag;
    const auto before = Counters::read();
    { auto guard = make_guard(plane); }
    // The release above only starts the delivery; without this wait the shutdown could come before
    // the call was made.
    ASSERT_TRUE(plane.control->wait_for_call(1));
    EXPECT_EQ(plane.in_flight->value(), 1u);
    plane.runtime.shutdown();  // destroys the delivery waiting for its answer
    // Destroying the waiting coroutine must lower the count as well, just as a normal end does.
    EXPECT_EQ(plane.in_flight->value(), 0u);
    // Opened only after the shutdown, so the answer cannot arrive in time. The control plane's
    // held call still has to end, which the next wait checks.
    held->release();
    ASSERT_TRUE(plane.control->wait_for_finished(1));
    const auto d = Counters::read().since(before);
    EXPECT_EQ(d.give_ups, 1u);
    // Counted at release, before the delivery's fate was known; the give-up does not count the
    // request again.
    EXPECT_EQ(d.cancelled, 1u);
    EXPECT_EQ(plane.sent(), (std::vector<Sent>{{"abandon", kAbandonCancelled}}));
    // Both the attempt id and the outcome are null, since an abandon concerns the request and not
    // an attempt.
    EXPECT_EQ(diag.of("settlement_give_up"),
              (std::vector<std::string>{test::diag_line(
                  R"({"event":"settlement_give_up","method":"abandon","request_id":"req_1","attempt_id":null,"outcome":null})")}));
}

}  // namespace
}  // namespace qvn::settlement
