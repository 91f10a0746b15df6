#include "bridge/bridge.hpp"
#include "bridge/metrics.hpp"
#include "support/eventually.hpp"
#include "support/fake_control_plane.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <future>
#include <set>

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

}  // namespace
}  // namespace qvn
