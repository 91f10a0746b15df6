// A start_attempt call whose caller leaves before its answer: the request's end waits for that
// answer and is told once (the granted attempt settled, or the abandon), never an abandon before
// the host answered; a call no thread took is withdrawn and the guard abandons at once.
#include "admission/attempt_guard.hpp"

#include "admission/settlement.hpp"
#include "settlement_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <future>
#include <string>
#include <vector>

namespace qvn::settlement {
namespace start_call_test {

namespace asio = boost::asio;
using test::FakeControlPlane;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using Sent = Plane::Sent;

const std::string kStart = "start_attempt";
// Grants att_3, the attempt that settle_att3 then expects to be closed.
const std::string kGranted = R"({"attempt_id":"att_3","route_depth":0})";
// Grants no attempt and also ends the request, so unlike an error or an unreadable answer it must
// not be followed by an abandon.
const std::string kExhausted = R"({"exhausted":true,"known_unbilled":false,"failure":null})";

// The settle expected for an attempt that was granted after its caller had left: final, yet
// neither opened nor dispatched, and with the tier and disconnect keys added. The failure is
// pasted in unquoted, so it has to be JSON already.
std::string settle_att3(const std::string& failure) {
    return R"({"request_id":"req_1","attempt_id":"att_3","outcome":"failed","usage":null,"tool_names":[],"failure":)" +
           failure +
           R"(,"finalize":true,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
           R"("rate_limit_headers":null,"upstream_provider":null,"service_tier":{"served":null,"resolution":"missing"},)"
           R"("dispatched":false,"usage_incomplete_due_to_disconnect":false})";
}
// The same failure is needed in two forms, with six keys inside a settle and with two inside an
// abandon. Each pair of constants below must therefore agree on class and message.
const std::string kCancelledFailure =
    R"({"failure_class":"cancelled","safe_message":"gateway request was cancelled","provider_detail":null,)"
    R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null})";
const std::string kBrokenFailure =
    R"({"failure_class":"internal","safe_message":"broken","provider_detail":null,)"
    R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null})";
const std::string kAbandonCancelled =
    R"({"request_id":"req_1","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})";
const std::string kAbandonBroken = R"({"request_id":"req_1","failure":{"failure_class":"internal","safe_message":"broken"}})";

errors::PublicError refused() { return errors::PublicError::make(503, "busy", "Busy.", "api_error"); }

AttemptGuard make_guard(Plane& plane) {
    return AttemptGuard(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
}

// The call, made by a task that owns the guard (dropping the task releases it) or borrows it.
asio::awaitable<void> start_owned(AttemptGuard guard) {
    // The guard is a by-value parameter and lives in the coroutine's frame, so ending the task
    // destroys the guard too.
    co_await guard.start_attempt(kStart, "{}");
}
asio::awaitable<void> start_on(AttemptGuard* guard) {
    // The task only borrows the guard, which must outlive it. run_and_drop returns after the task
    // has ended, so the caller may use the guard again from then on.
    co_await guard->start_attempt(kStart, "{}");
}
asio::awaitable<void> abandon_on(AttemptGuard* guard, errors::Failure failure) {
    co_await guard->abandon(std::move(failure));
}

// Runs the task until the control plane saw `calls` calls, then drops it as a departed client's
// task is dropped (terminal cancellation) and waits until it has ended.
void run_and_drop(Plane& plane, asio::awaitable<void> task, std::size_t calls) {
    // The signal may not be emitted while the task is using its slot on another thread. Running
    // the task on a strand and posting the emit to that strand keeps the two apart.
    auto strand = asio::make_strand(plane.runtime.executor());
    asio::cancellation_signal signal;
    std::promise<void> ended;
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    // By now the control plane has the call, so the drop hits a start_attempt that can no longer
    // be withdrawn.
    ASSERT_TRUE(plane.control->wait_for_call(calls));
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    // Waits for the completion handler, which refers to the promise on this stack frame. It fires
    // whether the task returned or threw.
    ended.get_future().wait();
}

struct Case {
    const char* name;
    Reply answer;
    std::vector<Sent> after;  // what follows the start_attempt call
};

// The four answers a left call can get, each with the calls that must follow. Only a granted
// attempt leads to a settle, and the same failure then goes into it that would otherwise go into
// the abandon.
std::vector<Case> cases(const std::string& failure, const std::string& abandon) {
    return {
        {"a granted attempt closes the request", Reply::text(kGranted), {{"settle", settle_att3(failure)}}},
        {"an answer that grants none leaves the abandon", Reply::error(refused()), {{"abandon", abandon}}},
        {"an unreadable answer leaves the abandon", Reply::text("nope"), {{"abandon", abandon}}},
        {"an exhausted answer ended the request itself", Reply::text(kExhausted), {}},
    };
}

// Puts the start_attempt call in front. Given an empty list it stands for a request that nothing
// has closed yet.
std::vector<Sent> with_start(std::vector<Sent> after) {
    after.insert(after.begin(), Sent{kStart, "{}"});
    return after;
}

// The task owns the guard, so dropping it releases the guard while the answer is still held back.
// No failure was named, so the close carries the cancelled one.
TEST(StartCallLeft, TheReleasedGuardLeavesTheCloseToTheAnswer) {
    for (auto& c : cases(kCancelledFailure, kAbandonCancelled)) {
        SCOPED_TRACE(c.name);
        Plane plane;
        test::answer_settlements(plane);
        auto held = plane.hold();
        // Holds the answer until release(), which fixes the order: the caller leaves first, the
        // answer comes second.
        plane.reply(kStart, std::move(c.answer).held_by(held));
        run_and_drop(plane, start_owned(make_guard(plane)), 1);
        // The guard is gone, the answer is not: nothing closes the request yet.
        ASSERT_TRUE(plane.settled());
        EXPECT_EQ(plane.sent(), with_start({}));
        held->release();
        // The start call plus whatever follows it: 2 for the first three rows, 1 for the exhausted
        // one.
        ASSERT_TRUE(plane.control->wait_for_finished(1 + c.after.size()));
        ASSERT_TRUE(plane.settled());
        EXPECT_EQ(plane.sent(), with_start(c.after));
    }
}

// Here the guard survives the dropped call and is told to abandon with a failure of its own. The
// close must then carry that failure, "broken", instead of the cancelled one.
TEST(StartCallLeft, AnAbandonWithAFailureWaitsForTheAnswerAndClosesWithIt) {
    for (auto& c : cases(kBrokenFailure, kAbandonBroken)) {
        SCOPED_TRACE(c.name);
        Plane plane;
        test::answer_settlements(plane);
        auto held = plane.hold();
        plane.reply(kStart, std::move(c.answer).held_by(held));
        AttemptGuard guard = make_guard(plane);
        run_and_drop(plane, start_on(&guard), 1);
        // The abandon returns although the answer is still held, so it does not block on it; the
        // check below shows that it has sent nothing either.
        ASSERT_TRUE(plane.runtime.block_on(abandon_on(&guard, errors::Failure::make(errors::FailureClass::internal,
                                                                                     "broken")))
                        .has_value());
        EXPECT_EQ(plane.sent(), with_start({}));
        held->release();
        ASSERT_TRUE(plane.control->wait_for_finished(1 + c.after.size()));
        ASSERT_TRUE(plane.settled());
        EXPECT_EQ(plane.sent(), with_start(c.after));
    }
}

// The counterpart to the tests above: a call still waiting inside the bridge can be taken back, so
// there is no answer to wait for. run_and_drop does not fit, as it waits until the control plane
// has seen the call.
TEST(StartCallLeft, ACallNoThreadTookIsWithdrawnAndTheGuardAbandonsAtOnce) {
    Plane plane(test::kOneThreadPlane);
    test::answer_settlements(plane);
    auto busy = plane.hold();
    plane.reply("busy", Reply::text("{}").held_by(busy));
    // Scripted although it should go unused: if the call did get through, it would be granted and
    // a start_attempt would show up in the sent list.
    plane.reply(kStart, kGranted);
    // The one bridge thread is busy: the start_attempt job waits in the queue when it is dropped.
    auto bridge = plane.bridge;
    std::promise<void> first;
    asio::co_spawn(plane.runtime.executor(), bridge->call("busy", "{}"),
                   [&first](std::exception_ptr, bridge::Answer) { first.set_value(); });
    // The one thread must be occupied before the guard's task starts, or that task could get the
    // thread first.
    ASSERT_TRUE(plane.control->wait_for_call(1));
    auto strand = asio::make_strand(plane.runtime.executor());
    asio::cancellation_signal signal;
    std::promise<void> ended;
    asio::co_spawn(strand, start_owned(make_guard(plane)),
                   asio::bind_cancellation_slot(signal.slot(), [&ended](std::exception_ptr) { ended.set_value(); }));
    // The job may be waiting for a permit or already queued, and either will do, so the sum is
    // compared. It is polled because the task starts on a runtime thread.
    ASSERT_TRUE(test::eventually([&] { return bridge->waiting_for_permit() + bridge->queued() == 1; }));
    asio::post(strand, [&signal] { signal.emit(asio::cancellation_type::terminal); });
    ended.get_future().wait();
    // Comes only after the dropped task has ended. Freeing the thread earlier could let it take
    // the start_attempt job.
    busy->release();
    first.get_future().wait();
    ASSERT_TRUE(plane.control->wait_for_finished(2));
    ASSERT_TRUE(plane.settled());
    // No start_attempt between the two calls: it was withdrawn, and the released guard abandoned
    // with the cancelled failure.
    EXPECT_EQ(plane.sent(), (std::vector<Sent>{{"busy", "{}"}, {"abandon", kAbandonCancelled}}));
}

}  // namespace start_call_test
}  // namespace qvn::settlement
