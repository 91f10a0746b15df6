// A settlement that carries a preceding call (`AttemptGuard::settle_after`).
#include "admission/attempt_guard.hpp"

#include "admission/settlement.hpp"
#include "guardrails/input.hpp"
#include "settlement_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json/parse.hpp>

#include <future>
#include <string>
#include <vector>

namespace qvn::settlement::attempt_guard_joint_test {

namespace asio = boost::asio;
namespace json = boost::json;
using test::Counters;
using test::Plane;
using Reply = test::FakeControlPlane::Reply;

// The request id matches the one make_guard gives its guard. The joint test compares this text
// with what the host received, so it has to arrive character for character.
constexpr const char* kRemember = R"({"request_id":"req_1","text":"hi"})";

// The guard comes back bound to no attempt. A test that expects a settlement calls rebind first,
// and the "unbound" cases rely on leaving that out.
AttemptGuard make_guard(Plane& plane) {
    return AttemptGuard(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
}

// Takes the guard by pointer, so the caller's guard must outlive the coroutine. run ensures this
// by blocking until it has ended.
asio::awaitable<JointSettlement> settle_after_on(AttemptGuard* guard, std::optional<bridge::Call> preceding) {
    std::vector<std::string> tools{"t"};
    co_return co_await guard->settle_after(std::move(preceding), std::string(kOutcomeCompleted), std::move(tools),
                                           std::nullopt, std::nullopt, true);
}

// If block_on brings back no value, the expectation fails and a default JointSettlement is
// returned, so the caller's checks still run without reading an empty result.
JointSettlement run(Plane& plane, AttemptGuard& guard, std::optional<bridge::Call> preceding) {
    auto result = plane.runtime.block_on(settle_after_on(&guard, std::move(preceding)));
    EXPECT_TRUE(result.has_value());
    return result ? std::move(*result) : JointSettlement{};
}

// Flattens three outcomes into one comparable string: no answer at all gives "none", a success
// gives its text, and a refusal gives its code. kRefused, for example, becomes "error
// retention_unavailable".
std::string text_of(const std::optional<bridge::Answer>& answer) {
    if (!answer) return "none";
    return *answer ? **answer : "error " + answer->error().code;
}

// Keeps the order in which the calls were sent and repeats each retry, so one comparison checks
// order, count and the absence of extra calls.
std::vector<std::string> methods(const Plane& plane) {
    std::vector<std::string> out;
    for (const auto& sent : plane.sent()) out.push_back(sent.method);
    return out;
}

// Serves as the refusal for both methods. The cases show the difference: a settlement refused with
// it is tried again, a preceding call is not.
const auto kRefused = errors::PublicError::make(503, "retention_unavailable", "Try later.", "api_error");

TEST(AttemptGuardJointSettle, ThePrecedingCallRunsJustBeforeTheSettlementInOneJob) {
    struct Case {
        const char* name;
        Reply remember;
        std::vector<Reply> settles;  // taken in order, the last one repeats
        std::string preceding;      // the answer given back
        bool settled;
        std::vector<std::string> methods;
        // Settlement sends after the first one: four "settle" entries mean 3 retries.
        std::uint64_t retries;
        std::uint64_t give_ups;
    };
    const std::vector<Case> cases = {
        {"both taken", Reply::text("{\"kept\":1}"), {Reply::text("{}")}, "{\"kept\":1}", true,
         {"remember", "settle"}, 0, 0},
        {"a refused remember does not stop the settlement", Reply::error(kRefused), {Reply::text("{}")},
         "error retention_unavailable", true, {"remember", "settle"}, 0, 0},
        {"a settlement retried alone", Reply::text("{}"), {Reply::error(kRefused), Reply::text("{}")}, "{}", true,
         {"remember", "settle", "settle"}, 1, 0},
        {"both refused: the settlement is given up after its four tries", Reply::error(kRefused),
         {Reply::error(kRefused)}, "error retention_unavailable", false,
         {"remember", "settle", "settle", "settle", "settle"}, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        plane.reply("remember", c.remember);
        // Replies queue up per method, so {refused, "{}"} fails the first try and passes the
        // second, while a lone refusal answers all four tries.
        for (const auto& settle : c.settles) plane.reply("settle", settle);
        test::LockedDiag diag;
        // The counters are compared as a difference from this reading, so what earlier cases added
        // does not matter.
        const auto before = Counters::read();
        {
            // The inner scope destroys the guard before the calls and counters are read. Anything
            // its release sent would therefore show up as an extra method or count.
            auto guard = make_guard(plane);
            guard.rebind("att_1");
            auto result = run(plane, guard, bridge::Call{"remember", kRemember});
            EXPECT_EQ(result.settled, c.settled);
            EXPECT_EQ(text_of(result.preceding), c.preceding);
            EXPECT_FALSE(guard.armed()) << "a final settlement disarms whatever delivery gave";
        }
        // Waits for the plane to settle first, since the call list and the counters below are only
        // meaningful once nothing more is under way.
        ASSERT_TRUE(plane.settled());
        EXPECT_EQ(methods(plane), c.methods);
        const auto calls = plane.control->calls();
        EXPECT_EQ(calls[0].argument, kRemember) << "sent unchanged";
        // The same thread and batch show that the pair travelled together. Retries are left out of
        // this check, as they go without the preceding call.
        EXPECT_EQ(calls[0].thread, calls[1].thread);
        EXPECT_EQ(calls[0].batch, calls[1].batch) << "one job";
        const auto settle = json::parse(calls[1].argument).as_object();
        EXPECT_EQ(settle.at("attempt_id").as_string(), "att_1");
        EXPECT_EQ(settle.at("outcome").as_string(), "completed");
        // Each retry must repeat the first settlement exactly. With four tries the calls at index
        // 2, 3 and 4 are compared with the one at index 1.
        for (std::size_t i = 2; i < calls.size(); ++i) EXPECT_EQ(calls[i].argument, calls[1].argument);
        const auto d = Counters::read().since(before);
        // The request counts as completed once in every case, even after three retries and a
        // give-up.
        EXPECT_EQ(d.completed, 1u);
        EXPECT_EQ(d.retries, c.retries);
        EXPECT_EQ(d.give_ups, c.give_ups);
        EXPECT_EQ(diag.of("settlement_give_up").size(), c.give_ups);
    }
}

// The preceding call must not be lost when there is no settlement for it to travel with, nor wait
// for an input decision that is still open.
TEST(AttemptGuardJointSettle, WithoutASettlementDueThePrecedingCallGoesAlone) {
    struct Case {
        const char* name;
        bool gate;
        bool disarm;
        bool bound;
        std::vector<std::string> methods;
    };
    const std::vector<Case> cases = {
        {"disarmed", false, true, true, {"remember"}},
        {"unbound", false, false, false, {"remember"}},
        // Before the wait for the input decision, as it went without a settlement to carry it.
        {"an input decision pending", true, false, true, {"remember", "guardrail_input_status", "settle"}},
        {"unbound with an input decision pending", true, false, false, {"remember", "guardrail_input_status"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Plane plane;
        test::answer_settlements(plane);
        plane.reply("remember", "{\"kept\":1}");
        plane.reply(guardrails::input::kInputStatusMethod, R"({"action":"allow"})");
        auto guard = make_guard(plane);
        if (c.bound) guard.rebind("att_1");
        if (c.gate) {
            // The deadline lies an hour ahead, so the gate is still pending when settle_after runs
            // and the status call has to be made.
            guard.input_gate() =
                std::make_shared<guardrails::input::InputGate>("req_1", rt::Clock::now() + std::chrono::hours(1));
        }
        if (c.disarm) guard.disarm_finalized();
        auto result = run(plane, guard, bridge::Call{"remember", kRemember});
        // True even in the cases that send no "settle": having nothing to settle does not count as
        // a failure.
        EXPECT_TRUE(result.settled);
        EXPECT_EQ(text_of(result.preceding), "{\"kept\":1}");
        EXPECT_EQ(methods(plane), c.methods);
        // A guard still armed here is disarmed by hand before it goes out of scope at the end of
        // the pass.
        if (guard.armed()) guard.disarm_finalized();
    }
}

TEST(AttemptGuardJointSettle, WithoutAPrecedingCallTheSettlementGoesAsBefore) {
    Plane plane;
    test::answer_settlements(plane);
    auto guard = make_guard(plane);
    guard.rebind("att_1");
    auto result = run(plane, guard, std::nullopt);
    EXPECT_TRUE(result.settled);
    // An absent call gives an empty optional, which is distinct from a call that was answered with
    // an error.
    EXPECT_FALSE(result.preceding.has_value());
    EXPECT_EQ(methods(plane), std::vector<std::string>{"settle"});
}

TEST(AttemptGuardJointSettle, ACallerGoneOnceTheHostHasThePairStillSettlesTheAttemptOnce) {
    // The settling task is cancelled while the host still runs the preceding call: the settlement
    // begun goes to its end (the task waits for it), and the released guard has nothing left to
    // send, so the attempt is settled exactly once and the request counted once.
    Plane plane;
    auto held = plane.hold();
    // The reply is held back until release, which keeps the host inside the first call while the
    // cancellation arrives.
    plane.reply("remember", Reply::text("{}").held_by(held));
    test::answer_settlements(plane);
    const auto before = Counters::read();
    asio::cancellation_signal cancel;
    std::promise<bool> ended;
    auto ending = ended.get_future();
    {
        auto owned = std::make_shared<AttemptGuard>(make_guard(plane));
        owned->rebind("att_1");
        // The lambda captures nothing and takes the guard as a parameter, which lives in the
        // coroutine frame. Captures would dangle, because the lambda goes out of scope while the
        // coroutine is still running.
        auto task = [](std::shared_ptr<AttemptGuard> guard) -> asio::awaitable<JointSettlement> {
            // Named, not temporaries of the co_await: g++ 12 destroys some of those twice.
            std::vector<std::string> tools;
            std::optional<bridge::Call> preceding = bridge::Call{"remember", kRemember};
            std::string outcome(kOutcomeCompleted);
            co_return co_await guard->settle_after(std::move(preceding), std::move(outcome), std::move(tools),
                                                   std::nullopt, std::nullopt, true);
        };
        // Moving the pointer in leaves the task as the guard's owner, so the guard is released
        // with the task and not by the test.
        asio::co_spawn(plane.runtime.executor(), task(std::move(owned)),
                       asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, JointSettlement) {
                           ended.set_value(error != nullptr);
                       }));
    }
    // The cancellation must not come before the host has the call, or the test would exercise a
    // settlement that had not begun.
    ASSERT_TRUE(plane.control->wait_for_call(1).has_value());
    // Posted rather than called directly, because a cancellation signal is not thread-safe and the
    // task it reaches runs on this executor.
    asio::post(plane.runtime.executor(), [&] { cancel.emit(asio::cancellation_type::all); });
    // A timeout is the expected result: the task was cancelled but has not ended, since the reply
    // is still held.
    EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
        << "the settling task waits for the settlement the host already has";
    held->release();
    // Blocks until the task ends. False means it finished without an exception, despite the
    // cancellation.
    EXPECT_FALSE(ending.get()) << "the settling task ended with its settlement";
    ASSERT_TRUE(plane.control->wait_for_finished(2));
    ASSERT_TRUE(plane.settled());
    // A second "settle" here would mean the released guard had settled the attempt again.
    EXPECT_EQ(methods(plane), (std::vector<std::string>{"remember", "settle"}));
    const auto d = Counters::read().since(before);
    EXPECT_EQ(d.completed, 1u);
    EXPECT_EQ(d.durations, 1u);
    EXPECT_EQ(d.give_ups, 0u);
}

}  // namespace qvn::settlement::attempt_guard_joint_test
