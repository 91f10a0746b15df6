#include "bridge/bridge.hpp"
#include "bridge/metrics.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane.hpp"
#include "support/gate.hpp"
#include "left_behind.hpp"
#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <map>
#include <set>
#include <stdexcept>

namespace qvn {
namespace {

namespace asio = boost::asio;
using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

bridge::Answer echo(const std::string& argument) { return "{\"echo\":" + argument + "}"; }

// The answer's text, or "error " and the public error's code.
std::string text_of(const bridge::Answer& answer) { return answer ? *answer : "error " + answer.error().code; }

// An io_context run by a thread of its own for as long as the loop lives: calls are spawned on
// it in the order the test makes them.
class Loop {
public:
    Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
    ~Loop() {
        guard_.reset();
        thread_.join();
    }

    std::future<bridge::Answer> call(bridge::Bridge& bridge, std::string method, std::string argument) {
        return asio::co_spawn(io_, bridge.call(std::move(method), std::move(argument)), asio::use_future);
    }

    // A call whose caller stops waiting when `stop` is called; `ended` tells whether the caller
    // was cancelled (true) or answered (false).
    struct Abandonable {
        std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
        std::future<bool> ended;
    };
    Abandonable abandonable_call(bridge::Bridge& bridge, std::string method, std::string argument) {
        Abandonable call;
        auto ended = std::make_shared<std::promise<bool>>();
        call.ended = ended->get_future();
        asio::co_spawn(io_, bridge.call(std::move(method), std::move(argument)),
                       asio::bind_cancellation_slot(call.signal->slot(),
                                                    [ended](std::exception_ptr error, const bridge::Answer&) {
                                                        ended->set_value(error != nullptr);
                                                    }));
        return call;
    }
    // An abandonable call with an orphan action that counts the answers it is given.
    Abandonable orphaning_call(bridge::Bridge& bridge, std::string method, std::string argument,
                               std::atomic<int>& orphaned) {
        Abandonable call;
        auto ended = std::make_shared<std::promise<bool>>();
        call.ended = ended->get_future();
        auto orphan = [&orphaned](bridge::Answer) { orphaned++; };
        asio::co_spawn(io_, bridge.call(std::move(method), std::move(argument), orphan),
                       asio::bind_cancellation_slot(call.signal->slot(),
                                                    [ended](std::exception_ptr error, const bridge::Answer&) {
                                                        ended->set_value(error != nullptr);
                                                    }));
        return call;
    }
    // Returns once every handler queued on the loop before it has run.
    void settle() {
        std::promise<void> done;
        asio::post(io_, [&] { done.set_value(); });
        done.get_future().wait();
    }

    void stop(const Abandonable& call) {
        std::promise<void> done;
        asio::post(io_, [&] {
            call.signal->emit(asio::cancellation_type::all);
            done.set_value();
        });
        done.get_future().wait();
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::thread thread_;
};

// The calls of each batch, by batch number.
std::map<std::size_t, std::vector<std::string>> batches_of(const FakeControlPlane& plane) {
    std::map<std::size_t, std::vector<std::string>> out;
    for (const auto& call : plane.calls()) out[call.batch].push_back(call.argument);
    return out;
}

TEST(Bridge, AnswersAndPublicErrorsPassThrough) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("models", Reply::computed(echo));
    plane->script("fail", Reply::error(errors::PublicError::make(429, "slow", "Slow down.", "api_error")));
    {
        auto bridge = *bridge::Bridge::make(plane, 0);
        EXPECT_EQ(bridge->thread_count(), 1u);
        asio::io_context io;
        auto before = metrics::METRICS.bridge_call_ms.count.load();
        auto ok = run(io, bridge->call("models", "{\"a\":1}"));
        ASSERT_TRUE(ok.has_value());
        EXPECT_EQ(*ok, "{\"echo\":{\"a\":1}}");
        auto refused = run(io, bridge->call("fail", "{}"));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().status_code, 429);
        EXPECT_EQ(metrics::METRICS.bridge_call_ms.count.load(), before + 2);
    }
    EXPECT_EQ(plane->threads_started(), 1);
    EXPECT_EQ(plane->threads_exited(), 1);
    std::set<std::string> names;
    for (const auto& call : plane->calls()) names.insert(call.thread_name);
    EXPECT_EQ(names, std::set<std::string>{"gateway-bridge-"});
}

TEST(Bridge, EachScriptedOutcomeReachesTheCaller) {
    struct Case {
        std::string method;
        std::optional<std::string> text;  // else the error's code
        std::string code;
    };
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("readiness", Reply::text("true"));
    plane->script("usage_json", Reply::error(errors::PublicError::make(401, "invalid_key", "No.", "invalid_request_error")));
    plane->script("models", Reply::computed(echo));
    // Replies are taken in order and the last one repeats.
    plane->script("metrics_json", Reply::text("{\"n\":1}")).script("metrics_json", Reply::text("{\"n\":2}"));
    const std::vector<Case> cases = {
        {"readiness", "true", ""},
        {"usage_json", std::nullopt, "invalid_key"},
        {"models", "{\"echo\":\"x\"}", ""},
        {"metrics_json", "{\"n\":1}", ""},
        {"metrics_json", "{\"n\":2}", ""},
        {"metrics_json", "{\"n\":2}", ""},
        {"not_scripted", std::nullopt, "internal_error"},
    };
    auto bridge = *bridge::Bridge::make(plane, 2);
    asio::io_context io;
    for (const auto& c : cases) {
        const std::string argument = c.method == "models" ? "\"x\"" : "{}";
        auto answer = run(io, bridge->call(c.method, argument));
        if (c.text) {
            ASSERT_TRUE(answer.has_value()) << c.method;
            EXPECT_EQ(*answer, *c.text) << c.method;
        } else {
            ASSERT_FALSE(answer.has_value()) << c.method;
            EXPECT_EQ(answer.error().code, c.code) << c.method;
        }
    }
    auto calls = plane->calls();
    ASSERT_EQ(calls.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(calls[i].method, cases[i].method);
        EXPECT_NE(calls[i].thread, std::this_thread::get_id()) << "the host runs on a bridge thread";
    }
    EXPECT_EQ(calls[2].argument, "\"x\"");
}

TEST(Bridge, PermitsBoundConcurrentCallsAndEveryThreadClosesOnce) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::text("{}").held_by(gate));
    {
        auto bridge = *bridge::Bridge::make(plane, 3);
        asio::io_context io;
        std::vector<std::future<bridge::Answer>> answers;
        for (int i = 0; i < 7; ++i)
            answers.push_back(asio::co_spawn(io, bridge->call("admit", std::to_string(i)), asio::use_future));
        std::thread runner([&] { io.run(); });
        ASSERT_TRUE(plane->wait_for_call(3).has_value());
        // The other four wait for a permit, not for a thread: none of them reached the host.
        ASSERT_TRUE(test::eventually([&] { return bridge->waiting_for_permit() == 4u; }));
        EXPECT_EQ(plane->running(), 3);
        EXPECT_EQ(plane->calls().size(), 3u);
        gate->release();
        for (auto& a : answers) EXPECT_TRUE(a.get().has_value());
        runner.join();
        EXPECT_EQ(plane->max_running(), 3);
        EXPECT_EQ(plane->calls().size(), 7u);
    }
    EXPECT_EQ(plane->threads_started(), 3);
    EXPECT_EQ(plane->threads_exited(), 3);
}

TEST(Bridge, AbandonedCallStillRunsAndHoldsItsPermit) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("settle", Reply::text("{}").held_by(gate));
    auto bridge = *bridge::Bridge::make(plane, 1);
    {
        asio::io_context io;
        asio::cancellation_signal cancel;
        asio::co_spawn(io, bridge->call("settle", "{}"), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        io.poll();
        ASSERT_TRUE(plane->wait_for_call(1).has_value());
        cancel.emit(asio::cancellation_type::all);
        io.poll();
        EXPECT_EQ(bridge->permits_available(), 0u);  // the job keeps its permit
    }
    gate->release();
    bridge.reset();  // joins: the abandoned job ran to its end first
    EXPECT_EQ(plane->calls().size(), 1u);
    EXPECT_TRUE(plane->wait_for_finished(1, std::chrono::milliseconds(0)));
    EXPECT_EQ(plane->threads_exited(), 1);
}

TEST(Bridge, MethodNameMayBeATemporaryOfTheCaller) {
    auto plane = std::make_shared<FakeControlPlane>();
    const std::string method(48, 'm');  // longer than any small-string buffer: on the heap
    plane->script(method, Reply::text("{}"));
    auto bridge = *bridge::Bridge::make(plane, 1);
    asio::io_context io;
    // The temporary name is gone before the call runs, and its memory is handed out again.
    auto answer = asio::co_spawn(io, bridge->call(std::string(48, 'm'), "{}"), asio::use_future);
    std::string reuse(48, 'z');
    io.run();
    EXPECT_TRUE(answer.get().has_value());
    auto calls = plane->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, method);
    EXPECT_EQ(reuse, std::string(48, 'z'));
}

TEST(BridgeBatches, QueuedJobsRunInOrderUnderOneHoldOfTheHostLockUpToTheLimit) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->hold_lock_per_batch();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::computed(echo).held_by(gate)).script("admit", Reply::computed(echo));
    {
        auto bridge = *bridge::Bridge::make(plane, 4, 2);
        ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 4u; }));
        Loop loop;
        std::vector<std::future<bridge::Answer>> answers;
        answers.push_back(loop.call(*bridge, "admit", "1"));
        ASSERT_TRUE(plane->wait_for_call(1).has_value());
        for (int i = 2; i <= 6; ++i) answers.push_back(loop.call(*bridge, "admit", std::to_string(i)));
        // Three jobs hold the other permits, two callers wait for one; one thread stands by for
        // the lock, two sleep.
        ASSERT_TRUE(test::eventually([&] {
            return bridge->queued() == 3u && bridge->waiting_for_permit() == 2u && bridge->idle_threads() == 2u;
        }));
        gate->release();
        for (std::size_t i = 0; i < answers.size(); ++i) {
            auto answer = answers[i].get();
            ASSERT_TRUE(answer.has_value()) << i;
            EXPECT_EQ(*answer, *echo(std::to_string(i + 1)));
        }
        auto calls = plane->calls();
        ASSERT_EQ(calls.size(), 6u);
        for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_EQ(calls[i].argument, std::to_string(i + 1));
        // The thread that ran the first job kept the lock for the next one, and no longer.
        EXPECT_EQ(calls[1].batch, calls[0].batch);
        EXPECT_NE(calls[2].batch, calls[0].batch);
        for (const auto& [batch, arguments] : batches_of(*plane)) EXPECT_LE(arguments.size(), 2u) << batch;
        EXPECT_EQ(bridge->permits_available(), 4u);
    }
    EXPECT_EQ(plane->threads_exited(), 4);
}

TEST(BridgeBatches, AnAnswerIsSentWhileTheRestOfItsBatchRuns) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->hold_lock_per_batch();
    auto first = std::make_shared<test::Gate>();
    auto second = std::make_shared<test::Gate>();
    plane->script("admit", Reply::text("{\"n\":1}").held_by(first));
    plane->script("settle", Reply::text("{\"n\":2}").held_by(second));
    auto bridge = *bridge::Bridge::make(plane, 4);
    ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 4u; }));
    Loop loop;
    auto one = loop.call(*bridge, "admit", "{}");
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    auto two = loop.call(*bridge, "settle", "{}");
    ASSERT_TRUE(test::eventually([&] { return bridge->queued() == 1u && bridge->idle_threads() == 2u; }));
    first->release();
    // The second job runs under the lock the first one's batch still holds; the first answer
    // does not wait for it.
    EXPECT_EQ(text_of(one.get()), "{\"n\":1}");
    auto second_call = plane->wait_for_call(2);
    ASSERT_TRUE(second_call.has_value());
    EXPECT_EQ(second_call->batch, plane->calls()[0].batch);
    EXPECT_EQ(two.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    second->release();
    EXPECT_EQ(text_of(two.get()), "{\"n\":2}");
}

TEST(BridgeBatches, AThreadStandingByTakesOverWhenACallLetsTheLockGo) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->hold_lock_per_batch();
    auto gate = std::make_shared<test::Gate>();
    plane->script("settle", Reply::text("{}").held_by(gate).letting_the_lock_go());
    plane->script("models", Reply::computed(echo));
    auto bridge = *bridge::Bridge::make(plane, 2);
    Loop loop;
    auto waiting_on_io = loop.call(*bridge, "settle", "{}");
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    // The first call still runs (waiting as on I/O, without the lock); the next one does not
    // wait for it.
    EXPECT_EQ(text_of(loop.call(*bridge, "models", "7").get()), *echo("7"));
    EXPECT_EQ(waiting_on_io.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate->release();
    EXPECT_TRUE(waiting_on_io.get().has_value());
}

TEST(BridgeBatches, ACallerGoneBeforeAThreadTookItsJobWithdrawsItAndItsPermitPassesOn) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->hold_lock_per_batch();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::computed(echo).held_by(gate)).script("admit", Reply::computed(echo));
    // Five threads: one runs the batch, one stands by, the others are free to send answers.
    auto bridge = *bridge::Bridge::make(plane, 5);
    ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 5u; }));
    Loop loop;
    auto one = loop.call(*bridge, "admit", "1");
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    // Its orphan action is not run either: the host never saw the call.
    std::atomic<int> orphaned{0};
    auto gone = loop.orphaning_call(*bridge, "admit", "2", orphaned);
    auto three = loop.call(*bridge, "admit", "3");
    ASSERT_TRUE(test::eventually([&] { return bridge->queued() == 2u && bridge->idle_threads() == 3u; }));
    EXPECT_EQ(bridge->permits_available(), 2u);
    loop.stop(gone);
    EXPECT_TRUE(gone.ended.get()) << "the caller ends cancelled";
    EXPECT_EQ(bridge->queued(), 1u) << "a job no thread has taken is withdrawn";
    EXPECT_EQ(bridge->permits_available(), 3u) << "and its permit returns at once";
    gate->release();
    EXPECT_EQ(text_of(one.get()), *echo("1"));
    EXPECT_EQ(text_of(three.get()), *echo("3"));
    ASSERT_TRUE(plane->wait_for_finished(2));
    auto batches = batches_of(*plane);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches.begin()->second, (std::vector<std::string>{"1", "3"}));
    EXPECT_TRUE(test::eventually([&] { return bridge->permits_available() == 5u; }));
    EXPECT_EQ(orphaned.load(), 0);
}

TEST(BridgeBatches, ManyCallersGoneWhileQueuedNeverReachTheHost) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->hold_lock_per_batch();
    auto gate = std::make_shared<test::Gate>();
    plane->script("models", Reply::computed(echo).held_by(gate)).script("models", Reply::computed(echo));
    // While the first call holds the host lock, seven jobs hold permits and wait for a thread.
    auto bridge = *bridge::Bridge::make(plane, 8);
    Loop loop;
    auto one = loop.call(*bridge, "models", "1");
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    std::vector<Loop::Abandonable> gone;
    for (int i = 0; i < 20; ++i) gone.push_back(loop.abandonable_call(*bridge, "models", "gone"));
    ASSERT_TRUE(test::eventually([&] { return bridge->queued() == 7u && bridge->waiting_for_permit() == 13u; }));
    for (auto& call : gone) loop.stop(call);
    for (auto& call : gone) EXPECT_TRUE(call.ended.get());
    EXPECT_EQ(bridge->queued() + bridge->waiting_for_permit(), 0u);
    gate->release();
    EXPECT_EQ(text_of(one.get()), *echo("1"));
    auto last = loop.call(*bridge, "models", "last");
    EXPECT_EQ(text_of(last.get()), *echo("last"));
    std::vector<std::string> arguments;
    for (const auto& call : plane->calls()) arguments.push_back(call.argument);
    EXPECT_EQ(arguments, (std::vector<std::string>{"1", "last"}));
    EXPECT_TRUE(test::eventually([&] { return bridge->permits_available() == 8u; }));
}

TEST(BridgeOrphans, AnAnswerTheCallerLeftBehindGoesToItsOrphanActionOnce) {
    // Where the caller is when it goes: waiting while the host runs the call (the thread is
    // left with the answer), or gone before taking an answer already sent (the caller is).
    for (const bool answered_first : {false, true}) {
        SCOPED_TRACE(answered_first ? "answer sent before the caller went" : "caller went while the host ran");
        auto plane = std::make_shared<FakeControlPlane>();
        auto gate = std::make_shared<test::Gate>();
        plane->script("admit", Reply::text(R"({"request_id":"req_9"})").held_by(gate));
        auto bridge = *bridge::Bridge::make(plane, 1);
        left_behind::Orphans orphans;
        auto call = bridge->call("admit", "{}", orphans.action());
        ASSERT_NO_FATAL_FAILURE(left_behind::leave(*bridge, *plane, *gate, std::move(call), 1, answered_first, orphans));
        gate->release();
        ASSERT_TRUE(plane->wait_for_finished(1));
        ASSERT_TRUE(test::eventually([&] { return !orphans.texts().empty(); }));
        bridge.reset();
        EXPECT_EQ(orphans.texts(), std::vector<std::string>{R"({"request_id":"req_9"})"});
    }
}

TEST(BridgeOrphans, ShutdownEndsRunningCallsAndTheirOrphansBeforeReturning) {
    // A call left running in the host when its caller went: shutdown returns only after the host
    // answered and the orphan ran, so whatever the orphan refers to may go right after it.
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::text(R"({"request_id":"req_1"})").held_by(gate).after(std::chrono::milliseconds(20)));
    auto bridge = *bridge::Bridge::make(plane, 2);
    std::atomic<int> orphaned{0};
    {
        asio::io_context io;
        asio::cancellation_signal cancel;
        asio::co_spawn(io, bridge->call("admit", "{}", [&](bridge::Answer) { orphaned++; }),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        io.poll();
        ASSERT_TRUE(plane->wait_for_call(1).has_value());
        cancel.emit(asio::cancellation_type::all);
        io.poll();
    }
    gate->release();  // the host is still at work when shutdown begins
    bridge->shutdown();
    EXPECT_EQ(orphaned.load(), 1);
    bridge->shutdown();  // idempotent

    asio::io_context io;
    EXPECT_EQ(text_of(run(io, bridge->call("admit", "{}"))), "error " + errors::PublicError::internal().code)
        << "a call after shutdown is refused";
    EXPECT_EQ(plane->calls().size(), 1u);
}

TEST(BridgeOrphans, TheLastOwnerLettingGoOnABridgeThreadDoesNotJoinItself) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::text("{}").held_by(gate));
    auto bridge = *bridge::Bridge::make(plane, 1);
    std::promise<void> released;
    {
        asio::io_context io;
        asio::cancellation_signal cancel;
        // The orphan holds the last reference and drops it on the bridge thread.
        auto holder = std::make_shared<std::shared_ptr<bridge::Bridge>>(std::move(bridge));
        asio::co_spawn(io, (*holder)->call("admit", "{}", [holder, &released](bridge::Answer) mutable {
                           holder->reset();
                           released.set_value();
                       }),
                       asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        io.poll();
        ASSERT_TRUE(plane->wait_for_call(1).has_value());
        cancel.emit(asio::cancellation_type::all);
        io.poll();
    }
    gate->release();
    EXPECT_EQ(released.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(BridgeOrphans, AnAnswerTakenByItsCallerIsNotOrphaned) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("admit", Reply::computed(echo)).script("slow", Reply::computed(echo).after(std::chrono::milliseconds(20)));
    auto bridge = *bridge::Bridge::make(plane, 2);
    std::atomic<int> orphaned{0};
    asio::io_context io;
    for (const char* method : {"admit", "slow", "missing"}) {
        auto answer = run(io, bridge->call(method, "1", [&](bridge::Answer) { orphaned++; }));
        EXPECT_EQ(text_of(answer), std::string(method) == "missing" ? "error internal_error" : *echo("1"));
    }
    bridge.reset();
    EXPECT_EQ(orphaned.load(), 0);
}

TEST(BridgeBatches, ACallerGoneBeforeItsPermitIsWithdrawnAndNeverRuns) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::computed(echo).held_by(gate)).script("admit", Reply::computed(echo));
    auto bridge = *bridge::Bridge::make(plane, 1);
    Loop loop;
    auto one = loop.call(*bridge, "admit", "1");
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    auto gone = loop.abandonable_call(*bridge, "admit", "2");
    auto three = loop.call(*bridge, "admit", "3");
    ASSERT_TRUE(test::eventually([&] { return bridge->waiting_for_permit() == 2u; }));
    loop.stop(gone);
    EXPECT_TRUE(gone.ended.get());
    EXPECT_EQ(bridge->waiting_for_permit(), 1u);
    gate->release();
    EXPECT_EQ(text_of(one.get()), *echo("1"));
    EXPECT_EQ(text_of(three.get()), *echo("3"));
    auto calls = plane->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].argument, "1");
    EXPECT_EQ(calls[1].argument, "3");
    EXPECT_TRUE(test::eventually([&] { return bridge->permits_available() == 1u; }));
}

TEST(BridgeBatches, AFailureInTheMiddleOfABatchAnswersOnlyItsOwnCall) {
    struct Case {
        std::string method;
        std::optional<std::string> text;  // else the error's code
        std::string code;
    };
    auto plane = std::make_shared<FakeControlPlane>();
    plane->hold_lock_per_batch();
    auto gate = std::make_shared<test::Gate>();
    plane->script("admit", Reply::text("{\"admitted\":true}").held_by(gate));
    plane->script("settle", Reply::computed([](const std::string&) -> bridge::Answer {
        throw std::runtime_error("the host implementation failed");
    }));
    plane->script("abandon", Reply::error(errors::PublicError::make(429, "slow", "Slow down.", "api_error")));
    plane->script("models", Reply::computed(echo));
    const std::vector<Case> cases = {
        {"admit", "{\"admitted\":true}", ""},
        {"settle", std::nullopt, "internal_error"},
        {"abandon", std::nullopt, "slow"},
        {"models", "{\"echo\":{}}", ""},
    };
    {
        auto bridge = *bridge::Bridge::make(plane, 5);
        ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 5u; }));
        Loop loop;
        std::vector<std::future<bridge::Answer>> answers;
        answers.push_back(loop.call(*bridge, cases[0].method, "{}"));
        ASSERT_TRUE(plane->wait_for_call(1).has_value());
        for (std::size_t i = 1; i < cases.size(); ++i) answers.push_back(loop.call(*bridge, cases[i].method, "{}"));
        ASSERT_TRUE(test::eventually([&] { return bridge->queued() == 3u && bridge->idle_threads() == 3u; }));
        gate->release();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            auto answer = answers[i].get();
            if (cases[i].text) {
                ASSERT_TRUE(answer.has_value()) << cases[i].method;
                EXPECT_EQ(*answer, *cases[i].text);
            } else {
                ASSERT_FALSE(answer.has_value()) << cases[i].method;
                EXPECT_EQ(answer.error().code, cases[i].code) << cases[i].method;
            }
        }
        auto batches = batches_of(*plane);
        ASSERT_EQ(batches.size(), 1u) << "the batch went on after each failure";
        EXPECT_EQ(batches.begin()->second.size(), cases.size());
    }
    EXPECT_EQ(plane->threads_exited(), 5);
}

// Long enough never to run out while a test runs: a thread or caller watching this long only
// stops when what it watches for comes.
constexpr auto kForever = std::chrono::hours(1);

TEST(BridgeWakefulness, AThreadStillAwakeTakesTheNextJobAndItsCallerTakesTheAnswerWithoutParking) {
    struct Case {
        std::string name;
        bridge::Wakefulness wakefulness;
        std::uint64_t wakeups;  // of sleeping threads, for ten calls
        std::uint64_t watched;  // answers taken while the caller watched
    };
    const std::vector<Case> cases = {
        {"awake", {kForever, kForever, kForever}, 0, 10},
        {"no watching", {std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), kForever}, 10, 0},
        // A spinner that may have lost its CPU gets no work: a sleeper is woken instead.
        {"spinner off its CPU", {kForever, kForever, std::chrono::nanoseconds(0)}, 10, 0},
    };
    for (const auto& c : cases) {
        auto plane = std::make_shared<FakeControlPlane>();
        plane->script("models", Reply::computed(echo));
        auto bridge = *bridge::Bridge::make(plane, 3, bridge::kBatchLimit, c.wakefulness);
        asio::io_context io;
        for (int i = 0; i < 10; ++i) {
            // Each call comes once the threads are back where they wait for the next one.
            const std::size_t spinning = c.wakefulness.thread_spin.count() > 0 ? 1 : 0;
            ASSERT_TRUE(test::eventually([&] {
                return bridge->idle_threads() == 3u && bridge->spinning_threads() == spinning;
            })) << c.name;
            EXPECT_EQ(text_of(run(io, bridge->call("models", std::to_string(i)))), *echo(std::to_string(i))) << c.name;
        }
        EXPECT_EQ(bridge->sleeper_wakeups(), c.wakeups) << c.name;
        EXPECT_EQ(bridge->answers_watched(), c.watched) << c.name;
        EXPECT_EQ(plane->calls().size(), 10u) << c.name;
    }
}

// Under load the next call comes within microseconds of the last answer: the batch that gave
// it keeps going instead of letting a sleeping thread be woken for the next job.
TEST(BridgeWakefulness, ABatchThatRanOutOfJobsTakesTheNextOneItself) {
    struct Case {
        std::string name;
        std::chrono::nanoseconds linger;
        std::uint64_t wakeups;  // of sleeping threads, for five calls
        bool lingers;           // once each call is answered and the threads have settled
    };
    const std::vector<Case> cases = {
        {"lingering", kForever, 1, true},
        {"not lingering", std::chrono::nanoseconds(0), 5, false},
    };
    for (const auto& c : cases) {
        auto plane = std::make_shared<FakeControlPlane>();
        plane->script("models", Reply::computed(echo));
        bridge::Wakefulness wakefulness{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), kForever, c.linger};
        {
            auto bridge = *bridge::Bridge::make(plane, 2, bridge::kBatchLimit, wakefulness);
            ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 2u; })) << c.name;
            asio::io_context io;
            for (int i = 0; i < 5; ++i) {
                EXPECT_EQ(text_of(run(io, bridge->call("models", std::to_string(i)))), *echo(std::to_string(i))) << c.name;
                // The thread that answered stays with its batch, or goes back to sleep.
                const bool lingering = c.lingers;
                const std::size_t asleep = lingering ? 1 : 2;
                ASSERT_TRUE(test::eventually([&] {
                    return bridge->idle_threads() == asleep && bridge->batch_lingering() == lingering;
                })) << c.name;
            }
            EXPECT_EQ(bridge->sleeper_wakeups(), c.wakeups) << c.name;
        }  // joins: a lingering batch ends when the bridge closes, not when its linger would
        EXPECT_EQ(plane->threads_exited(), 2) << c.name;
    }
}

// A linger the next call outlasts only burns CPU: once calls are seen to come further apart than
// the linger, a batch that ran out of jobs ends at once.
TEST(BridgeWakefulness, NoBatchLingersForCallsFurtherApartThanItsLinger) {
    constexpr auto kLinger = std::chrono::milliseconds(300);
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("models", Reply::computed(echo));
    bridge::Wakefulness wakefulness{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0), kForever, kLinger};
    auto bridge = *bridge::Bridge::make(plane, 2, bridge::kBatchLimit, wakefulness);
    ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 2u; }));
    asio::io_context io;
    // No gap is known yet: the first batch lingers its whole linger, and the next call comes after it.
    EXPECT_EQ(text_of(run(io, bridge->call("models", "0"))), *echo("0"));
    ASSERT_TRUE(test::eventually([&] { return bridge->batch_lingering(); }));
    ASSERT_TRUE(test::eventually([&] { return !bridge->batch_lingering() && bridge->idle_threads() == 2u; }));
    EXPECT_EQ(text_of(run(io, bridge->call("models", "1"))), *echo("1"));
    // Well within what a linger would last: the thread is back asleep.
    EXPECT_TRUE(test::eventually([&] { return !bridge->batch_lingering() && bridge->idle_threads() == 2u; },
                                 kLinger / 3));
    EXPECT_EQ(bridge->sleeper_wakeups(), 2u);
}

TEST(BridgeWakefulness, AnAnswerThatOutlastsTheWatchReachesTheParkedCaller) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("settle", Reply::text("{}").held_by(gate));
    auto bridge = *bridge::Bridge::make(plane, 2, bridge::kBatchLimit, {kForever, std::chrono::nanoseconds(0), kForever});
    ASSERT_TRUE(test::eventually([&] { return bridge->spinning_threads() == 1u; }));
    Loop loop;
    auto answer = loop.call(*bridge, "settle", "{}");
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    loop.settle();  // the caller has stopped watching and parked
    gate->release();
    EXPECT_EQ(text_of(answer.get()), "{}");
    EXPECT_EQ(bridge->answers_watched(), 0u);
}

TEST(BridgeWakefulness, OneCallerAtATimeWatchesForItsAnswer) {
    auto plane = std::make_shared<FakeControlPlane>();
    auto gate = std::make_shared<test::Gate>();
    plane->script("settle", Reply::text("{\"n\":1}").held_by(gate));
    plane->script("models", Reply::computed(echo));
    auto bridge = *bridge::Bridge::make(plane, 3, bridge::kBatchLimit, {kForever, kForever, kForever});
    ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 3u && bridge->spinning_threads() == 1u; }));
    Loop watching_loop;
    // Whatever fails below, the watching caller is answered before its loop is joined.
    struct ReleaseOnExit {
        std::shared_ptr<test::Gate> gate;
        ~ReleaseOnExit() { gate->release(); }
    } release_on_exit{gate};
    auto held = watching_loop.call(*bridge, "settle", "{}");  // its answer is held: its caller keeps watching
    ASSERT_TRUE(plane->wait_for_call(1).has_value());
    ASSERT_TRUE(test::eventually([&] { return bridge->caller_watching() && bridge->spinning_threads() == 0u; }));
    Loop other_loop;
    // No thread is awake: a sleeper is woken for this job, and watches for work once it is done.
    EXPECT_EQ(text_of(other_loop.call(*bridge, "models", "1").get()), *echo("1"));
    ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 2u && bridge->spinning_threads() == 1u; }));
    // That thread takes the next job; its caller parks rather than watch beside the first.
    EXPECT_EQ(text_of(other_loop.call(*bridge, "models", "2").get()), *echo("2"));
    EXPECT_EQ(bridge->answers_watched(), 0u);
    EXPECT_EQ(bridge->sleeper_wakeups(), 1u);
    gate->release();
    EXPECT_EQ(text_of(held.get()), "{\"n\":1}");
    EXPECT_EQ(bridge->answers_watched(), 1u);
    EXPECT_FALSE(bridge->caller_watching());
}

TEST(BridgeWakefulness, ClosingTheBridgeEndsAThreadWatchingForWork) {
    auto plane = std::make_shared<FakeControlPlane>();
    {
        auto bridge = *bridge::Bridge::make(plane, 3, bridge::kBatchLimit, {kForever, kForever, kForever});
        ASSERT_TRUE(test::eventually([&] { return bridge->spinning_threads() == 1u && bridge->idle_threads() == 3u; }));
    }  // joins: the watching thread leaves at once rather than when its watch would end
    EXPECT_EQ(plane->threads_started(), 3);
    EXPECT_EQ(plane->threads_exited(), 3);
}

// While every runtime worker is busy the CPU is theirs: no bridge thread watches for work and no
// caller watches for its answer; both go back to it once a worker is free.
TEST(BridgeWakefulness, NoThreadWatchesForWorkWhileEveryRuntimeWorkerIsBusy) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("models", Reply::computed(echo));
    const bridge::Wakefulness no_linger{kForever, kForever, kForever, std::chrono::nanoseconds(0)};
    auto bridge = *bridge::Bridge::make(plane, 3, bridge::kBatchLimit, no_linger);
    rt::Runtime runtime(1);
    auto worker = runtime.executor();
    test::Gate gate;
    std::atomic<bool> holding{false};
    // Posted from a step running on the worker, as a resumed task's steps are.
    asio::post(worker, [&, worker] {
        asio::post(worker, [&] {
            holding = true;
            gate.wait();
        });
    });
    struct ReleaseOnExit {
        test::Gate& gate;
        ~ReleaseOnExit() { gate.release(); }
    } release_on_exit{gate};
    ASSERT_TRUE(test::eventually([&] { return holding.load() && rt::every_worker_busy(); }));
    // A thread still starting up takes the first call without being woken: begin with all asleep.
    ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 3u && bridge->spinning_threads() == 0u; }));
    const auto wakeups_before = bridge->sleeper_wakeups();
    asio::io_context io;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(text_of(run(io, bridge->call("models", std::to_string(i)))), *echo(std::to_string(i)));
        ASSERT_TRUE(test::eventually([&] { return bridge->idle_threads() == 3u && bridge->spinning_threads() == 0u; }));
    }
    EXPECT_EQ(bridge->answers_watched(), 0u);
    EXPECT_EQ(bridge->sleeper_wakeups() - wakeups_before, 3u);
    gate.release();
    ASSERT_TRUE(test::eventually([] { return !rt::every_worker_busy(); }));
    // The next thread that runs out of work watches for more again.
    EXPECT_EQ(text_of(run(io, bridge->call("models", "3"))), *echo("3"));
    EXPECT_TRUE(test::eventually([&] { return bridge->spinning_threads() == 1u; }));
}

TEST(BridgeWakefulness, AnIdleBridgeHasEveryThreadAsleep) {
    auto plane = std::make_shared<FakeControlPlane>();
    plane->script("readiness", Reply::text("true"));
    auto bridge = *bridge::Bridge::make(plane, 4);
    asio::io_context io;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(text_of(run(io, bridge->call("readiness", "{}"))), "true");
    // The watch before sleeping is bounded: with no work coming, every thread ends up asleep.
    EXPECT_TRUE(test::eventually([&] { return bridge->spinning_threads() == 0u && bridge->idle_threads() == 4u; }));
}

}  // namespace
}  // namespace qvn
