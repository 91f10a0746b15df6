// No-op bridge calls per second with a control plane that answers at once in C++: what the
// bridge itself costs per call (permit, queue, wake-ups, one-shot reply, resumption of the
// caller), from 1 or 64 request tasks on the multi-threaded runtime, each on its own strand as
// a handler runs.
#include "bridge/bridge.hpp"
#include "rt/runtime.hpp"

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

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
    Answer invoke(std::string_view, std::string) override { return std::string("{}"); }
};

asio::awaitable<void> caller(std::shared_ptr<Bridge> bridge, std::int64_t calls) {
    for (std::int64_t i = 0; i < calls; ++i) {
        Answer answer = co_await bridge->call("readiness", "{}");
        if (!answer) throw std::runtime_error("bridge call failed");
        benchmark::DoNotOptimize(answer);
    }
}

// Runs `callers` tasks of `calls_each` calls and waits for all of them.
void round(qvn::rt::Runtime& runtime, const std::shared_ptr<Bridge>& bridge, std::int64_t callers,
           std::int64_t calls_each) {
    std::vector<std::future<void>> done;
    done.reserve(static_cast<std::size_t>(callers));
    for (std::int64_t c = 0; c < callers; ++c)
        done.push_back(asio::co_spawn(asio::make_strand(runtime.context()), caller(bridge, calls_each), asio::use_future));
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
    for (auto _ : state) round(runtime, *bridge, callers, calls_each);
    state.SetItemsProcessed(state.iterations() * callers * calls_each);
}
BENCHMARK(BM_BridgeNoopCalls)
    ->ArgNames({"callers", "threads"})
    ->Args({1, 4})
    ->Args({64, 4})
    ->Args({64, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
