/*
 * Checks that a request asking for an execution permit either receives one with its guard still
 * armed, or is closed by an abandon call and answered with a 503. Each permit test builds a Plane,
 * derives an AppState from it and runs the ask coroutine on the plane's runtime. It then compares
 * the copied answer, the calls sent to the control plane and the change in the counters since a
 * reading taken beforehand. To force a refusal or a wait, a test takes the only permit first and
 * keeps it in a local variable. The remaining tests cover the reply to an unreadable admission and
 * the counting done by a guard on its own.
 */
#include "admission/permit.hpp"

#include "settlement_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace qvn::admission {
namespace {

namespace asio = boost::asio;
using test::Counters;
using test::FakeControlPlane;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using Sent = Plane::Sent;
using namespace std::chrono_literals;

// The bridge and the in-flight tracker are the plane's own, so calls and open requests show up
// there. Only the semaphore is new, with its size chosen by the test. Copies of the state refer to
// the same semaphore, which lets a test watch its queue while ask works on a copy.
server::AppState state_of(Plane& plane, std::size_t permits) {
    server::AppState state;
    state.bridge = plane.bridge;
    state.in_flight = plane.in_flight;
    state.admission = rt::Semaphore::create(permits);
    return state;
}

// Holds plain copies of what the tests check, because the permit and the guard both end with the
// ask coroutine.
struct Answer {
    bool granted = false;
    int status = 0;
    std::optional<std::string> retry_after;
    std::string body;
    bool guard_armed = false;
};

// Creates the request's guard and asks for a permit, as the text routes do.
asio::awaitable<Answer> ask(server::AppState state, rt::Instant deadline) {
    auto executor = co_await asio::this_coro::executor;
    // The guard must exist before the permit is requested: a refusal closes the request through
    // it.
    auto guard = new_guard(executor, state.bridge, state.in_flight, "req_1", rt::Clock::now());
    auto permit = co_await acquire_permit(deadline, state, guard);
    Answer answer;
    // Read before disarm_finalized, which would otherwise hide the difference: a grant leaves the
    // guard armed, while a refusal has already disarmed it.
    answer.guard_armed = guard.armed();
    if (permit) {
        answer.granted = true;
        guard.disarm_finalized();  // the request ends here; nothing to send
        co_return answer;
    }
    answer.status = permit.error().status;
    if (auto value = permit.error().headers.first("retry-after")) answer.retry_after = std::string(*value);
    answer.body = permit.error().body;
    co_return answer;
}

// The expected texts are compared character by character, so the order of the JSON keys counts as
// well as the values.
const std::string kTimeoutAbandon =
    R"({"request_id":"req_1","failure":{"failure_class":"timeout","safe_message":"gateway execution queue deadline exceeded"}})";
const std::string kTimeoutBody =
    R"({"error":{"message":"gateway execution queue deadline exceeded","type":"api_error","param":null,"code":"deadline_exceeded"}})";
const std::string kDrainingAbandon =
    R"({"request_id":"req_1","failure":{"failure_class":"cancelled","safe_message":"gateway is draining and is not accepting new requests"}})";
// The client's text adds advice to retry, while the abandon sent to the control plane for the same
// refusal carries a shorter message.
const std::string kDrainingBody =
    R"({"error":{"message":"The gateway is draining and is not accepting new requests. Retry after the delay in the )"
    R"(Retry-After header.","type":"api_error","param":null,"code":"gateway_draining"}})";

TEST(AcquirePermit, RefusalsAbandonTheRequestAndAnswer503) {
    struct Case {
        const char* name;
        bool closed;
        rt::Duration deadline_in;
        std::string abandon;
        std::string body;
        const char* retry_after;
        std::uint64_t failed;
        std::uint64_t cancelled;
    };
    // The last row meets both conditions at once and expects the draining answer, so a closed
    // semaphore takes precedence over a passed deadline. A timeout is counted as failed with a
    // delay of 2, draining as cancelled with a delay of 10.
    const std::vector<Case> cases = {
        {"deadline already passed", false, -1ms, kTimeoutAbandon, kTimeoutBody, "2", 1, 0},
        {"deadline reached while queued", false, 50ms, kTimeoutAbandon, kTimeoutBody, "2", 1, 0},
        {"closed semaphore", true, 10s, kDrainingAbandon, kDrainingBody, "10", 0, 1},
        {"closed semaphore past the deadline", true, -1ms, kDrainingAbandon, kDrainingBody, "10", 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        // Gives the abandon a reply it can succeed with. Without one it is sent repeatedly, as the
        // next test shows, and the comparison with a single sent call would fail.
        plane.control->script("abandon", Reply::text("{}"));
        auto state = state_of(plane, 1);
        // The variable has to live to the end of the iteration. Dropping it early would return the
        // permit, and the request could then be granted.
        auto taken = state.admission->try_acquire();  // every permit is held
        if (c.closed) state.admission->close();
        const auto before = Counters::read();
        auto answer = plane.runtime.block_on(ask(state, rt::Clock::now() + c.deadline_in));
        ASSERT_TRUE(answer.has_value());
        EXPECT_FALSE(answer->granted);
        EXPECT_FALSE(answer->guard_armed);
        EXPECT_EQ(answer->status, 503);
        EXPECT_EQ(answer->retry_after, c.retry_after);
        EXPECT_EQ(answer->body, c.body);
        EXPECT_EQ(plane.sent(), (std::vector<Sent>{{"abandon", c.abandon}}));
        const auto d = Counters::read().since(before);
        // A wait is counted only when a permit is granted, so even the request that queued for 50
        // ms adds nothing here.
        EXPECT_EQ(d.permit_waits, 0u);
        EXPECT_EQ(d.failed, c.failed);
        EXPECT_EQ(d.cancelled, c.cancelled);
        EXPECT_EQ(d.served, 1u);
        // One served and none active means the guard opened the request and the refusal closed it
        // again.
        EXPECT_EQ(d.active, 0u);
        EXPECT_EQ(state.admission->waiting(), 0u);
    }
}

TEST(AcquirePermit, AnAbandonThatIsRefusedDoesNotChangeTheAnswer) {
    Plane plane;  // nothing scripted: every abandon fails, and the delivery gives up
    auto state = state_of(plane, 1);
    auto taken = state.admission->try_acquire();
    test::LockedDiag diag;
    const auto before = Counters::read();
    auto answer = plane.runtime.block_on(ask(state, rt::Clock::now() - 1ms));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, kTimeoutBody);
    // The same abandon goes out four times and then counts as one give-up. The client still
    // receives the ordinary timeout answer.
    EXPECT_EQ(plane.sent().size(), 4u);
    EXPECT_EQ(Counters::read().since(before).give_ups, 1u);
}

TEST(AcquirePermit, AFreePermitIsGrantedEvenPastTheDeadlineWithAZeroWait) {
    Plane plane;
    auto state = state_of(plane, 2);
    const auto before = Counters::read();
    // The deadline is an hour in the past, yet a free permit is handed out: the deadline matters
    // only to a request that would have to queue.
    auto answer = plane.runtime.block_on(ask(state, rt::Clock::now() - 1h));
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->granted);
    EXPECT_TRUE(answer->guard_armed);
    EXPECT_TRUE(plane.sent().empty());
    const auto d = Counters::read().since(before);
    EXPECT_EQ(d.permit_waits, 1u);
    // An immediate grant still counts as one wait, of zero microseconds, and falls in the first
    // bucket.
    EXPECT_EQ(d.permit_wait_us, 0u);
    EXPECT_EQ(d.permit_wait_first_bucket, 1u);
    EXPECT_TRUE(state.admission->all_free());  // the permit returned with its holder
}

TEST(AcquirePermit, AQueuedRequestGetsThePermitItsHolderReturns) {
    Plane plane;
    auto state = state_of(plane, 1);
    auto held = state.admission->try_acquire();
    const auto before = Counters::read();
    // Spawned with a future instead of block_on, because this thread must stay free to release the
    // permit while the request is queued.
    auto pending = asio::co_spawn(plane.runtime.executor(), ask(state, rt::Clock::now() + 1h), asio::use_future);
    // Waiting for the queue to show one entry fixes the order. If the holder let go sooner, the
    // request could find a free permit and the queue would go untested.
    ASSERT_TRUE(test::eventually([&] { return state.admission->waiting() == 1; }));
    EXPECT_EQ(Counters::read().since(before).permit_waits, 0u);
    // Returns the only permit, which is what lets the queued request continue. Its deadline is an
    // hour away, so a timeout cannot end the wait first.
    held.reset();
    auto answer = pending.get();
    EXPECT_TRUE(answer.granted);
    EXPECT_EQ(Counters::read().since(before).permit_waits, 1u);
    EXPECT_TRUE(plane.sent().empty());
}

TEST(AcquirePermit, ClosingWakesTheQueuedRequestsWithTheDrainingAnswer) {
    Plane plane;
    plane.control->script("abandon", Reply::text("{}"));
    auto state = state_of(plane, 1);
    auto held = state.admission->try_acquire();
    auto pending = asio::co_spawn(plane.runtime.executor(), ask(state, rt::Clock::now() + 1h), asio::use_future);
    ASSERT_TRUE(test::eventually([&] { return state.admission->waiting() == 1; }));
    // The permit is still held at this point, so the wake-up can come only from closing the
    // semaphore and not from a returned permit.
    state.admission->close();
    auto answer = pending.get();
    EXPECT_FALSE(answer.granted);
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.retry_after, "10");
    EXPECT_EQ(answer.body, kDrainingBody);
    EXPECT_EQ(plane.sent(), (std::vector<Sent>{{"abandon", kDrainingAbandon}}));
}

TEST(WireDrift, OnlyAReplyNamingARequestIsAbandonedAndEveryOneIsAnswered500) {
    struct Case {
        const char* reply;
        // An empty list means that no abandon is expected. Its size also serves below as the
        // expected number of served and failed requests.
        std::vector<Sent> sent;
    };
    const std::string abandon =
        R"({"request_id":"req_9","failure":{"failure_class":"internal","safe_message":"gateway admission wire contract failed"}})";
    // Only an object whose request_id is a non-empty string names a request. An array, a bare
    // string, an empty id, a number, null and a missing key each leave nothing to abandon.
    const std::vector<Case> cases = {
        {R"(["req_9"])", {}},
        {R"({"request_id":""})", {}},
        {R"({"request_id":5})", {}},
        {R"({"request_id":null})", {}},
        {R"({"other":"req_9"})", {}},
        {R"("req_9")", {}},
        {R"({"request_id":"req_9","alias":7})", {{"abandon", abandon}}},
    };
    const std::string body =
        R"({"error":{"message":"The gateway request failed. Retry the request; if this persists, ask the gateway )"
        R"(operator to inspect the server logs.","type":"api_error","param":null,"code":"internal_error"}})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        Plane plane;
        plane.control->script("abandon", Reply::text("{}"));
        auto state = state_of(plane, 1);
        const auto before = Counters::read();
        auto response =
            plane.runtime.block_on(wire_drift_response(rt::Clock::now(), state, boost::json::parse(c.reply)));
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(response->status, 500);
        EXPECT_EQ(response->body, body);
        // Unlike the refusals for want of a permit, this answer gives the client no delay to wait
        // for.
        EXPECT_FALSE(response->headers.contains("retry-after"));
        EXPECT_EQ(plane.sent(), c.sent);
        // The counters are compared only once the plane reports itself settled.
        ASSERT_TRUE(plane.settled());
        const auto d = Counters::read().since(before);
        // Without a usable id no request is opened, so served and failed both stay at 0. With
        // "req_9" both rise by 1.
        const std::uint64_t abandoned = c.sent.size();
        EXPECT_EQ(d.served, abandoned);
        EXPECT_EQ(d.failed, abandoned);
        EXPECT_EQ(d.active, 0u);
    }
}

TEST(NewGuard, CountsTheRequestAsServedAndActiveUntilItIsClosed) {
    Plane plane;
    const auto before = Counters::read();
    {
        auto guard = new_guard(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
        const auto d = Counters::read().since(before);
        EXPECT_EQ(d.served, 1u);
        EXPECT_EQ(d.active, 1u);
        EXPECT_TRUE(guard.armed());
        EXPECT_FALSE(guard.finished());
        EXPECT_FALSE(guard.attempt_id());
        EXPECT_EQ(guard.request_id(), "req_1");
        // Disarming lowers the active count at once, without waiting for the guard to be
        // destroyed.
        guard.disarm_finalized();
        EXPECT_EQ(Counters::read().since(before).active, 0u);
    }
    // Leaving the scope must not lower the count a second time, and it sends no call either.
    EXPECT_EQ(Counters::read().since(before).active, 0u);
    EXPECT_TRUE(plane.sent().empty());
}

}  // namespace
}  // namespace qvn::admission
