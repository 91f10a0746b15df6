#include "bridge/bridge.hpp"
#include "bridge/metrics.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <pthread.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

namespace qvn {
namespace {

namespace asio = boost::asio;

class FakeControlPlane : public bridge::ControlPlane {
public:
    void thread_started() override { started.fetch_add(1); }
    bridge::Answer invoke(std::string_view method, std::string argument) override {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(mutex);
            thread_names.insert(name);
            calls.emplace_back(std::string(method), argument);
        }
        int now = running.fetch_add(1) + 1;
        int seen = max_running.load();
        while (now > seen && !max_running.compare_exchange_weak(seen, now)) {
        }
        if (gate) gate->wait();
        running.fetch_sub(1);
        if (method == "fail") return std::unexpected(errors::PublicError::make(429, "slow", "Slow down.", "api_error"));
        return "{\"echo\":" + argument + "}";
    }
    void thread_exiting() override { closed.fetch_add(1); }

    std::atomic<int> started{0};
    std::atomic<int> closed{0};
    std::atomic<int> running{0};
    std::atomic<int> max_running{0};
    std::shared_future<void>* gate = nullptr;
    std::mutex mutex;
    std::set<std::string> thread_names;
    std::vector<std::pair<std::string, std::string>> calls;
};

template <class T>
T run(asio::io_context& io, asio::awaitable<T> op) {
    auto future = asio::co_spawn(io, std::move(op), asio::use_future);
    io.restart();
    io.run();
    return future.get();
}

TEST(Bridge, AnswersAndPublicErrorsPassThrough) {
    auto plane = std::make_shared<FakeControlPlane>();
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
    EXPECT_EQ(plane->started.load(), 1);
    EXPECT_EQ(plane->closed.load(), 1);
    EXPECT_EQ(plane->thread_names, std::set<std::string>{"gateway-bridge-"});
}

TEST(Bridge, PermitsBoundConcurrentCallsAndEveryThreadClosesOnce) {
    auto plane = std::make_shared<FakeControlPlane>();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    plane->gate = &gate;
    {
        auto bridge = *bridge::Bridge::make(plane, 3);
        asio::io_context io;
        std::vector<std::future<bridge::Answer>> answers;
        for (int i = 0; i < 7; ++i)
            answers.push_back(asio::co_spawn(io, bridge->call("admit", std::to_string(i)), asio::use_future));
        std::thread runner([&] { io.run(); });
        while (plane->running.load() < 3) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(plane->running.load(), 3);
        EXPECT_EQ(bridge->permits()->waiting(), 4u);
        open.set_value();
        for (auto& a : answers) EXPECT_TRUE(a.get().has_value());
        runner.join();
        EXPECT_EQ(plane->max_running.load(), 3);
    }
    EXPECT_EQ(plane->started.load(), 3);
    EXPECT_EQ(plane->closed.load(), 3);
}

TEST(Bridge, AbandonedCallStillRunsAndHoldsItsPermit) {
    auto plane = std::make_shared<FakeControlPlane>();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
    plane->gate = &gate;
    auto bridge = *bridge::Bridge::make(plane, 1);
    {
        asio::io_context io;
        asio::cancellation_signal cancel;
        asio::co_spawn(io, bridge->call("settle", "{}"), asio::bind_cancellation_slot(cancel.slot(), asio::detached));
        io.poll();
        while (plane->running.load() < 1) std::this_thread::yield();
        cancel.emit(asio::cancellation_type::all);
        io.poll();
        EXPECT_EQ(bridge->permits()->available(), 0u);  // the job keeps its permit
    }
    open.set_value();
    bridge.reset();  // joins: the abandoned job ran to its end first
    EXPECT_EQ(plane->calls.size(), 1u);
    EXPECT_EQ(plane->closed.load(), 1);
}

}  // namespace
}  // namespace qvn
