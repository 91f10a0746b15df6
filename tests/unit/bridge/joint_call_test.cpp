// Two control-plane calls in one bridge job (`Bridge::call_after`, `Bridge::call_if_answered`).
#include "bridge/bridge.hpp"
#include "bridge/metrics.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane.hpp"
#include "support/gate.hpp"
#include "left_behind.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <stdexcept>

namespace qvn::joint_call_test {

namespace asio = boost::asio;
using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;

// The argument is inserted unparsed, so it must already be JSON text for the answer to be JSON.
bridge::Answer echo(const std::string& argument) { return "{\"echo\":" + argument + "}"; }

// Folds success and failure into one string so that a table can expect either. Of an error only
// the code is compared, not its status or message.
std::string text_of(const bridge::Answer& answer) { return answer ? *answer : "error " + answer.error().code; }

bridge::JointAnswer run_joint(bridge::Bridge& bridge, std::string lead_method, std::string lead_argument,
                              std::string method, std::string argument) {
    // The test thread itself drives the coroutine: run() returns once the call has completed, so
    // the get() after it finds the future ready. No orphan action is passed, because this caller
    // never leaves.
    asio::io_context io;
    auto future = asio::co_spawn(io,
                                 bridge.call_after({std::move(lead_method), std::move(lead_argument)},
                                                   std::move(method), std::move(argument)),
                                 asio::use_future);
    io.run();
    return future.get();
}

// A joint call on a thread of its own whose caller can be made to stop waiting; `ended` is true
// when the caller was cancelled.
class Abandonable {
public:
    Abandonable(bridge::Bridge& bridge, bridge::Call lead, std::string method, std::string argument,
                bridge::Orphan orphan)
        : guard_(io_.get_executor()) {
        // The completion handler shares ownership of the promise, which keeps it alive until the
        // coroutine ends. Any exception out of the call counts as true; cancellation is the one
        // these tests provoke.
        auto ended = std::make_shared<std::promise<bool>>();
        ended_ = ended->get_future();
        asio::co_spawn(io_, bridge.call_after(std::move(lead), std::move(method), std::move(argument), std::move(orphan)),
                       asio::bind_cancellation_slot(signal_.slot(),
                                                    [ended](std::exception_ptr error, const bridge::JointAnswer&) {
                                                        ended->set_value(error != nullptr);
                                                    }));
        // Started last, once the coroutine is spawned and its cancellation slot bound. From here
        // on signal_ belongs to this thread and is reached through posted work.
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Abandonable() {
        // Without the guard run() returns as soon as the call has completed, so the join waits for
        // the call itself. Destroying the object while its call cannot finish would block here.
        guard_.reset();
        if (thread_.joinable()) thread_.join();
    }
    // Makes the caller stop waiting; true when it ended cancelled.
    bool stop() {
        // A cancellation signal is not thread-safe, so the emit is posted to the thread that runs
        // the coroutine. The future behind the result can be read once, so stop() must be called
        // at most once per object.
        asio::post(io_, [this] { signal_.emit(asio::cancellation_type::all); });
        return ended_.get();
    }

private:
    // io_ has to be declared before guard_, whose initializer takes the executor from it.
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    asio::cancellation_signal signal_;
    std::future<bool> ended_;
    std::thread thread_;
};

TEST(BridgeJointCall, BothCallsRunInOrderOnOneThreadInOneJobEachWithItsOwnAnswer) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->hold_lock_per_batch();
    // The lead has a fixed reply and the second call echoes its argument, so swapped answers or
    // arguments would show up in the texts below.
    plane->script("remember", Reply::text("{\"remembered\":true}"));
    plane->script("settle", Reply::computed(echo));
    auto bridge = *bridge::Bridge::make(plane, 3);
    // The metrics are shared by the whole process and other tests add to them, so the count is
    // compared with its value before the call instead of with 0.
    const auto observed = metrics::METRICS.bridge_call_ms.count.load();
    auto joint = run_joint(*bridge, "remember", "{\"r\":1}", "settle", "{\"s\":2}");
    EXPECT_EQ(text_of(joint.lead), "{\"remembered\":true}");
    EXPECT_EQ(text_of(joint.answer), *echo("{\"s\":2}"));
    auto calls = plane->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "remember");
    EXPECT_EQ(calls[0].argument, "{\"r\":1}");
    EXPECT_EQ(calls[1].method, "settle");
    EXPECT_EQ(calls[1].argument, "{\"s\":2}");
    EXPECT_EQ(calls[0].thread, calls[1].thread);
    EXPECT_EQ(calls[0].batch, calls[1].batch) << "one job, under one hold of the host lock";
    EXPECT_LE(calls[0].at, calls[1].at);
    EXPECT_EQ(metrics::METRICS.bridge_call_ms.count.load(), observed + 2) << "one observation per call";
    EXPECT_TRUE(test::eventually([&] { return bridge->permits_available() == 3u; }));
}

// A gating lead: the other call runs only after the lead answered; a refused or throwing lead
// keeps it from the host, and its answer is the internal error.
TEST(BridgeJointCall, AGatingLeadThatFailsKeepsTheOtherCallFromTheHost) {
    struct Case {
        std::string name;
        Reply lead;
        std::string lead_text;
        std::string main_text;
        // How many calls reach the host, and also how many durations are observed: a call that is
        // kept from the host is not measured.
        std::size_t calls;
    };
    // Throws while the host side computes its reply. The message of the exception does not reach
    // the caller, who gets internal_error instead.
    auto throwing = Reply::computed([](const std::string&) -> bridge::Answer {
        throw std::runtime_error("the host implementation failed");
    });
    const auto refused = errors::PublicError::make(401, "invalid_key", "No.", "authentication_error");
    // A refused lead keeps its own code for its own answer, here invalid_key, while the call it
    // held back answers internal_error. Only the first row gets two calls through to the host.
    const std::vector<Case> cases = {
        {"lead answered", Reply::text("{}"), "{}", *echo("{\"a\":1}"), 2},
        {"lead refused", Reply::error(refused), "error invalid_key", "error internal_error", 1},
        {"lead threw", throwing, "error internal_error", "error internal_error", 1},
    };
    for (const auto& c : cases) {
        // A new plane and bridge for each row, so that the recorded calls start from none.
        auto plane = std::make_shared<FakeControlPlane>();
        plane->script("authenticate", c.lead);
        plane->script("admit", Reply::computed(echo));
        auto bridge = *bridge::Bridge::make(plane, 1);
        const auto observed = metrics::METRICS.bridge_call_ms.count.load();
        asio::io_context io;
        // Spawned by hand, because run_joint() goes through call_after, which does not gate.
        auto future = asio::co_spawn(io, bridge->call_if_answered({"authenticate", "{}"}, "admit", "{\"a\":1}"),
                                     asio::use_future);
        io.run();
        auto joint = future.get();
        EXPECT_EQ(text_of(joint.lead), c.lead_text) << c.name;
        EXPECT_EQ(text_of(joint.answer), c.main_text) << c.name;
        auto calls = plane->calls();
        ASSERT_EQ(calls.size(), c.calls) << c.name;
        EXPECT_EQ(calls[0].method, "authenticate") << c.name;
        EXPECT_EQ(metrics::METRICS.bridge_call_ms.count.load(), observed + c.calls) << c.name;
        // The bridge has a single permit, so a pair that kept it after a failed lead would leave 0
        // here.
        EXPECT_TRUE(test::eventually([&] { return bridge->permits_available() == 1u; })) << c.name;
    }
}

// With call_after the lead does not gate: the second call runs whatever became of the first, so
// each row expects two host calls and two independent answers.
TEST(BridgeJointCall, AFailingCallLeavesTheOtherToRunAndKeepsItsOwnAnswer) {
    struct Case {
        std::string name;
        Reply lead;
        Reply main;
        std::string lead_text;  // "error <code>" for a failure
        std::string main_text;
    };
    auto throwing = Reply::computed([](const std::string&) -> bridge::Answer {
        throw std::runtime_error("the host implementation failed");
    });
    const auto refused = errors::PublicError::make(409, "not_retained", "No.", "invalid_request_error");
    std::vector<Case> cases;
    cases.push_back({"lead refused", Reply::error(refused), Reply::text("{\"ok\":1}"), "error not_retained", "{\"ok\":1}"});
    cases.push_back({"lead threw", throwing, Reply::text("{\"ok\":1}"), "error internal_error", "{\"ok\":1}"});
    cases.push_back({"second refused", Reply::text("{\"ok\":0}"), Reply::error(refused), "{\"ok\":0}", "error not_retained"});
    // The second call throws instead of being refused, so the two failures have different codes
    // and an answer given to the wrong call would be noticed.
    cases.push_back({"both refused", Reply::error(refused), throwing, "error not_retained", "error internal_error"});
    for (auto& c : cases) {
        auto plane = std::make_shared<FakeControlPlane>();
        plane->script("remember", c.lead);
        plane->script("settle", c.main);
        auto bridge = *bridge::Bridge::make(plane, 1);
        auto joint = run_joint(*bridge, "remember", "{}", "settle", "{}");
        EXPECT_EQ(text_of(joint.lead), c.lead_text) << c.name;
        EXPECT_EQ(text_of(joint.answer), c.main_text) << c.name;
        auto calls = plane->calls();
        ASSERT_EQ(calls.size(), 2u) << c.name;
        EXPECT_EQ(calls[1].method, "settle") << c.name;
    }
    // A lead the host does not know answers the internal error; the second call still runs.
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("settle", Reply::text("{}"));
    auto bridge = *bridge::Bridge::make(plane, 1);
    auto joint = run_joint(*bridge, "unknown", "{}", "settle", "{}");
    EXPECT_EQ(text_of(joint.lead), "error internal_error");
    EXPECT_EQ(text_of(joint.answer), "{}");
}

TEST(BridgeJointCall, AClosedBridgeRefusesBothCallsAndRunsNeither) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("remember", Reply::text("{}"));
    plane->script("settle", Reply::text("{}"));
    auto bridge = *bridge::Bridge::make(plane, 2);
    // Closed before anything is submitted. Both methods are scripted to answer {}, so a call that
    // still reached the host would show in its text as well as in the recorded calls.
    bridge->shutdown();
    const auto observed = metrics::METRICS.bridge_call_ms.count.load();
    auto joint = run_joint(*bridge, "remember", "{}", "settle", "{}");
    EXPECT_EQ(text_of(joint.lead), "error internal_error");
    EXPECT_EQ(text_of(joint.answer), "error internal_error");
    EXPECT_TRUE(plane->calls().empty());
    EXPECT_EQ(metrics::METRICS.bridge_call_ms.count.load(), observed) << "nothing was measured";
}

TEST(BridgeJointCall, ACallerGoneOnceTheHostHasTheJobStillHasTheSecondCallRunAndOrphaned) {
    // Where the pair is when the caller goes: the lead still running (the thread then runs the
    // second call and hands its answer to the orphan), or both answered and sent but not taken
    // (the caller's side hands the second answer over as it goes).
    for (const bool answered_first : {false, true}) {
        SCOPED_TRACE(answered_first ? "answers sent before the caller went" : "caller went during the lead");
        auto plane = std::make_shared<FakeControlPlane>();
        auto gate = std::make_shared<test::Gate>();
        plane->script("remember", Reply::text("{\"lead\":true}").held_by(gate));
        plane->script("settle", Reply::text("{\"settled\":true}"));
        // With one permit in total, 0 available means that the pair holds it. leave() depends on
        // this size too: it waits for exactly one free permit and one idle thread.
        auto bridge = *bridge::Bridge::make(plane, 1);
        left_behind::Orphans orphans;
        // leave() runs this check only in the round where the caller is cancelled during the lead;
        // in the other round it returns before reaching it.
        auto held = [&] {
            EXPECT_EQ(bridge->permits_available(), 0u) << "the job keeps its permit while the host has it";
        };
        auto call = bridge->call_after({"remember", "{}"}, "settle", "{}", orphans.action());
        // A failed ASSERT inside leave() returns from leave() alone. The wrapper ends the test as
        // well, so it does not go on with a call that was never left behind.
        ASSERT_NO_FATAL_FAILURE(
            left_behind::leave(*bridge, *plane, *gate, std::move(call), 2, answered_first, orphans, held));
        // Needed for the round where the lead is still held; in the answered_first round leave()
        // has opened the gate already.
        gate->release();
        ASSERT_TRUE(plane->wait_for_finished(2));
        auto calls = plane->calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[1].method, "settle") << "the second call ran although its caller was gone";
        ASSERT_TRUE(test::eventually([&] { return !orphans.texts().empty(); }));
        EXPECT_TRUE(test::eventually([&] { return bridge->permits_available() == 1u; }));
        // The orphan action writes through a pointer to orphans, which was declared after the
        // bridge and would be destroyed before it, so the bridge is let go here first. Comparing
        // afterwards also means that a second hand-over up to this point would show as an extra
        // entry.
        bridge.reset();
        EXPECT_EQ(orphans.texts(), std::vector<std::string>{"{\"settled\":true}"}) << "the second call's answer, once";
    }
}

// A caller gone while a gating lead runs (the client left, the server stopped) has nobody to
// serve what the other call would open: the host never sees it, and the orphan hears the
// internal error, which opened nothing. Until then the pair counts as under way.
TEST(BridgeJointCall, ACallerGoneWhileAGatingLeadRunsKeepsTheOtherCallFromTheHost) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("authenticate", Reply::text("{}").held_by(gate));
    plane->script("admit", Reply::text("{\"request_id\":\"r1\"}"));
    auto bridge = *bridge::Bridge::make(plane, 1);
    EXPECT_EQ(bridge->calls_under_way(), 0u);
    left_behind::Orphans orphans;
    auto call = bridge->call_if_answered({"authenticate", "{}"}, "admit", "{}", orphans.action());
    auto held = [&] { EXPECT_EQ(bridge->calls_under_way(), 1u) << "the host has the lead"; };
    // The cancelled path is taken, since answered_first is false; the call count of 1 is read only
    // on the other path.
    ASSERT_NO_FATAL_FAILURE(left_behind::leave(*bridge, *plane, *gate, std::move(call), 1, false, orphans, held));
    EXPECT_EQ(bridge->calls_under_way(), 1u) << "the caller left, the host still runs the lead";
    gate->release();
    ASSERT_TRUE(plane->wait_for_finished(1));
    // The count is what the test waits for, and the orphan's text is then read without any further
    // waiting. Handing the answer over after the count fell would make the next check fail from
    // time to time.
    ASSERT_TRUE(test::eventually([&] { return bridge->calls_under_way() == 0u; }));
    EXPECT_EQ(orphans.texts(), std::vector<std::string>{"error internal_error"}) << "handed over before the count fell";
    bridge.reset();
    auto calls = plane->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "authenticate");
}

// Calls count as under way from their submission until their answer was handed over (to the
// caller or to the orphan action), and a withdrawn call stops counting at once.
TEST(BridgeJointCall, CallsCountAsUnderWayUntilTheirAnswerIsHandedOver) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::text("{}").held_by(gate));
    plane->script("settle", Reply::text("{}"));
    auto bridge = *bridge::Bridge::make(plane, 1);
    asio::io_context io;
    // Takes the only permit and keeps it while the gate is shut, so whatever is submitted next has
    // to wait for a permit.
    auto busy = asio::co_spawn(io, bridge->call("admit", "{}"), asio::use_future);
    // Runs on its own thread because run() does not return before the gated call is answered, and
    // the gate is opened by the test thread further down.
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    EXPECT_EQ(bridge->calls_under_way(), 1u);
    {
        // The host has no script for remember and none is needed: the pair is withdrawn before it
        // gets a permit. The orphan action is left empty for the same reason.
        Abandonable waiting(*bridge, {"remember", "{}"}, "settle", "{}", {});
        ASSERT_TRUE(test::eventually([&] { return bridge->waiting_for_permit() == 1u; }));
        EXPECT_EQ(bridge->calls_under_way(), 2u) << "a call waiting for its permit";
        EXPECT_TRUE(waiting.stop());
    }
    // Read without polling: stop() has waited for the cancelled caller to end, so by now the count
    // must have gone from 2 back to 1, the gated call.
    EXPECT_EQ(bridge->calls_under_way(), 1u) << "withdrawn";
    gate->release();
    EXPECT_TRUE(busy.get().has_value());
    runner.join();
    // The thread counts the call done just after it handed the answer over.
    EXPECT_TRUE(test::eventually([&] { return bridge->calls_under_way() == 0u; }));
}

TEST(BridgeJointCall, ACallerGoneBeforeAThreadTookTheJobWithdrawsBothCalls) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::text("{}").held_by(gate));
    plane->script("remember", Reply::text("{}"));
    plane->script("settle", Reply::text("{}"));
    auto bridge = *bridge::Bridge::make(plane, 1);
    // Atomic because an orphan action can be run by a bridge thread while the test thread reads
    // the counter.
    std::atomic<int> orphaned{0};
    asio::io_context io;
    auto busy = asio::co_spawn(io, bridge->call("admit", "{}"), asio::use_future);
    std::thread runner([&] { io.run(); });
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    {
        Abandonable call(*bridge, {"remember", "{}"}, "settle", "{}", [&](bridge::Answer) { orphaned++; });
        ASSERT_TRUE(test::eventually([&] { return bridge->waiting_for_permit() == 1u; }));
        EXPECT_TRUE(call.stop());
    }
    // The pair left the queue without ever holding the permit. No host answer exists for it, so
    // its orphan action must stay unused, unlike that of a caller who leaves once the host has the
    // job.
    EXPECT_EQ(bridge->waiting_for_permit(), 0u);
    gate->release();
    EXPECT_TRUE(busy.get().has_value());
    runner.join();
    // The permit that comes back is that of the gated call. If the withdrawn pair still had a
    // claim on it, its calls would be recorded next to admit below.
    EXPECT_TRUE(test::eventually([&] { return bridge->permits_available() == 1u; }));
    bridge.reset();
    auto calls = plane->calls();
    ASSERT_EQ(calls.size(), 1u) << "neither call of the withdrawn job ran";
    EXPECT_EQ(orphaned.load(), 0);
}

// Long enough never to run out while a test runs.
constexpr auto kForever = std::chrono::hours(1);

TEST(BridgeJointCall, APairCostsOneHandOffAndItsCallerTakesBothAnswersAtOnce) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("remember", Reply::text("{\"n\":1}"));
    plane->script("settle", Reply::text("{\"n\":2}"));
    // A thread awake for work and a caller that watches for its answer: the one reply of the
    // pair is taken without the caller parking.
    auto bridge = *bridge::Bridge::make(plane, 2, bridge::kBatchLimit, {kForever, kForever, kForever});
    for (int i = 0; i < 3; ++i) {
        // Each round has to start from the same state, both threads idle and one of them awake. A
        // pair submitted earlier might have to wake a sleeping thread, and sleeper_wakeups() would
        // no longer be 0.
        ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 2u && bridge->spinning_threads() == 1u; }));
        auto joint = run_joint(*bridge, "remember", "{}", "settle", "{}");
        EXPECT_EQ(text_of(joint.lead), "{\"n\":1}");
        EXPECT_EQ(text_of(joint.answer), "{\"n\":2}");
    }
    // Three rounds make 3 x 2 = 6 host calls but only 3 watched answers, because both answers of a
    // pair travel in one reply.
    EXPECT_EQ(bridge->answers_watched(), 3u) << "one reply per pair";
    EXPECT_EQ(bridge->sleeper_wakeups(), 0u);
    EXPECT_EQ(plane->calls().size(), 6u);
}

}  // namespace qvn::joint_call_test
