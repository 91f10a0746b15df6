// No-op bridge calls per second with a control plane that answers at once in C++: what the
// bridge itself costs per call (permit, queue, wake-ups, one-shot reply, resumption of the
// caller), from 1 or 64 request tasks on the multi-threaded runtime, each on its own strand as
// a handler runs.
#include "bridge/bridge.hpp"
#include "rt/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using qvn::bridge::Answer;
using qvn::bridge::Bridge;

class NoopControlPlane final : public qvn::bridge::ControlPlane {
public:
    Answer invoke(std::string_view, std::string&) override { return std::string("{}"); }
};

// Each call's round trip goes to `took` when given.
asio::awaitable<void> caller(std::shared_ptr<Bridge> bridge, std::int64_t calls, std::vector<double>* took) {
    for (std::int64_t i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Answer answer = co_await bridge->call("readiness", "{}");
        if (!answer) throw std::runtime_error("bridge call failed");
        benchmark::DoNotOptimize(answer);
        if (took) took->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
}

// One caller making calls `gap` apart (a request's pause between its calls, or between requests
// on one connection): each call's round trip in microseconds.
asio::awaitable<void> spaced_caller(std::shared_ptr<Bridge> bridge, std::int64_t calls, std::chrono::microseconds gap,
                                    std::vector<double>* took) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (std::int64_t i = 0; i < calls; ++i) {
        if (gap.count() > 0) {
            timer.expires_after(gap);
            co_await timer.async_wait(asio::use_awaitable);
        }
        const auto start = std::chrono::steady_clock::now();
        Answer answer = co_await bridge->call("readiness", "{}");
        if (!answer) throw std::runtime_error("bridge call failed");
        took->push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
}

// The given share (0..1) of the sorted sample.
double percentile(std::vector<double> sample, double share) {
    if (sample.empty()) return 0;
    std::sort(sample.begin(), sample.end());
    return sample[std::min(sample.size() - 1, static_cast<std::size_t>(share * static_cast<double>(sample.size())))];
}

// Runs `callers` tasks of `calls_each` calls and waits for all of them.
void round(qvn::rt::Runtime& runtime, const std::shared_ptr<Bridge>& bridge, std::int64_t callers,
           std::int64_t calls_each, std::vector<double>* took = nullptr) {
    std::vector<std::future<void>> done;
    done.reserve(static_cast<std::size_t>(callers));
    for (std::int64_t c = 0; c < callers; ++c)
        done.push_back(asio::co_spawn(asio::make_strand(runtime.context()), caller(bridge, calls_each, took), asio::use_future));
    for (auto& d : done) d.get();
}

// Arguments: concurrent callers, bridge threads (= permits).
void BM_BridgeNoopCalls(benchmark::State& state) {
    const std::int64_t callers = state.range(0);
    const auto threads = static_cast<std::size_t>(state.range(1));
    const std::int64_t calls_each = std::max<std::int64_t>(1, 4096 / callers);
    qvn::rt::Runtime runtime;
    auto bridge = Bridge::make(std::make_shared<NoopControlPlane>(), threads);
    if (!bridge) {
        state.SkipWithError(bridge.error().c_str());
        return;
    }
    round(runtime, *bridge, callers, calls_each);  // threads started, pools warm
    const std::uint64_t wakeups_before = (*bridge)->sleeper_wakeups();
    const std::uint64_t watched_before = (*bridge)->answers_watched();
    for (auto _ : state) round(runtime, *bridge, callers, calls_each);
    const auto calls = state.iterations() * callers * calls_each;
    state.SetItemsProcessed(calls);
    // Bridge threads woken from sleep, and answers taken by a caller still watching, per call.
    state.counters["wakeups"] =
        static_cast<double>((*bridge)->sleeper_wakeups() - wakeups_before) / static_cast<double>(calls);
    state.counters["watched"] =
        static_cast<double>((*bridge)->answers_watched() - watched_before) / static_cast<double>(calls);
}
BENCHMARK(BM_BridgeNoopCalls)
    ->ArgNames({"callers", "threads"})
    ->Args({1, 4})
    ->Args({64, 4})
    ->Args({64, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One caller's round trip, the calls `gap_us` apart: p50 and p99 in microseconds.
void BM_BridgeCallLatency(benchmark::State& state) {
    const auto gap = std::chrono::microseconds(state.range(0));
    qvn::rt::Runtime runtime;
    auto bridge = Bridge::make(std::make_shared<NoopControlPlane>(), 4);
    if (!bridge) {
        state.SkipWithError(bridge.error().c_str());
        return;
    }
    std::vector<double> took;
    for (auto _ : state) {
        auto done = asio::co_spawn(asio::make_strand(runtime.context()), spaced_caller(*bridge, 1000, gap, &took),
                                   asio::use_future);
        done.get();
    }
    state.counters["p50_us"] = percentile(took, 0.5);
    state.counters["p99_us"] = percentile(took, 0.99);
}
BENCHMARK(BM_BridgeCallLatency)->ArgName("gap_us")->Arg(0)->Arg(20)->Arg(50)->Arg(100)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
