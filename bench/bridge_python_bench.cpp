// No-op bridge calls per second through the Python control plane: the methods return a
// constant string, so what is measured is the bridge plus the interpreter lock's hand-off and
// the two str objects and one method call each call makes. The interpreter is embedded here
// and its lock released by the main thread while calls run, as `serve` releases it.
#include "bridge/bridge.hpp"
#include "python/control_plane.hpp"
#include "rt/runtime.hpp"

#include <Python.h>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdio>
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

constexpr const char* kControlPlaneSource = R"(
class NoopControlPlane:
    def readiness(self, argument):
        return "{}"

    def close_thread_resources(self, argument):
        return "{}"

plane = NoopControlPlane()
)";

// The control-plane object, made once under the interpreter lock.
PyObject* control_plane_object = nullptr;

// Each call's round trip goes to `took` when given.
asio::awaitable<void> caller(std::shared_ptr<Bridge> bridge, std::int64_t calls, std::vector<double>* took) {
    for (std::int64_t i = 0; i < calls; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Answer answer = co_await bridge->call("readiness", "{}");
        if (!answer || *answer != "{}") throw std::runtime_error("bridge call failed");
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

void round(qvn::rt::Runtime& runtime, const std::shared_ptr<Bridge>& bridge, std::int64_t callers,
           std::int64_t calls_each, std::vector<double>* took = nullptr) {
    std::vector<std::future<void>> done;
    done.reserve(static_cast<std::size_t>(callers));
    for (std::int64_t c = 0; c < callers; ++c)
        done.push_back(asio::co_spawn(asio::make_strand(runtime.context()), caller(bridge, calls_each, took), asio::use_future));
    for (auto& d : done) d.get();
}

// Arguments: concurrent callers, bridge threads (= permits). Runs with the lock released.
void BM_BridgePythonNoopCalls(benchmark::State& state) {
    const std::int64_t callers = state.range(0);
    const auto threads = static_cast<std::size_t>(state.range(1));
    const std::int64_t calls_each = std::max<std::int64_t>(1, 4096 / callers);
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<qvn::bridge::ControlPlane> plane;
    {
        // As serve does: the plane and the threads are made with the lock held.
        PyGILState_STATE gil = PyGILState_Ensure();
        plane = std::make_shared<qvn::python::PythonControlPlane>(control_plane_object);
        auto made = Bridge::make(plane, threads);
        PyGILState_Release(gil);
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        bridge = std::move(*made);
    }
    std::uint64_t wakeups = 0;
    std::uint64_t watched = 0;
    {
        qvn::rt::Runtime runtime;
        round(runtime, bridge, callers, calls_each);
        const std::uint64_t wakeups_before = bridge->sleeper_wakeups();
        const std::uint64_t watched_before = bridge->answers_watched();
        for (auto _ : state) round(runtime, bridge, callers, calls_each);
        wakeups = bridge->sleeper_wakeups() - wakeups_before;
        watched = bridge->answers_watched() - watched_before;
    }
    bridge.reset();  // joins the threads, each taking the lock for close_thread_resources
    plane.reset();
    const auto calls = state.iterations() * callers * calls_each;
    state.SetItemsProcessed(calls);
    // Bridge threads woken from sleep, and answers taken by a caller still watching, per call.
    state.counters["wakeups"] = static_cast<double>(wakeups) / static_cast<double>(calls);
    state.counters["watched"] = static_cast<double>(watched) / static_cast<double>(calls);
}
BENCHMARK(BM_BridgePythonNoopCalls)
    ->ArgNames({"callers", "threads"})
    ->Args({1, 4})
    ->Args({64, 4})
    ->Args({64, 64})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One caller's round trip through the Python control plane, the calls `gap_us` apart: p50 and
// p99 in microseconds.
void BM_BridgePythonCallLatency(benchmark::State& state) {
    const auto gap = std::chrono::microseconds(state.range(0));
    std::shared_ptr<Bridge> bridge;
    std::shared_ptr<qvn::bridge::ControlPlane> plane;
    {
        PyGILState_STATE gil = PyGILState_Ensure();
        plane = std::make_shared<qvn::python::PythonControlPlane>(control_plane_object);
        auto made = Bridge::make(plane, 4);
        PyGILState_Release(gil);
        if (!made) {
            state.SkipWithError(made.error().c_str());
            return;
        }
        bridge = std::move(*made);
    }
    std::vector<double> took;
    {
        qvn::rt::Runtime runtime;
        for (auto _ : state) {
            auto done = asio::co_spawn(asio::make_strand(runtime.context()), spaced_caller(bridge, 1000, gap, &took),
                                       asio::use_future);
            done.get();
        }
    }
    bridge.reset();
    plane.reset();
    state.counters["p50_us"] = percentile(took, 0.5);
    state.counters["p99_us"] = percentile(took, 0.99);
}
BENCHMARK(BM_BridgePythonCallLatency)->ArgName("gap_us")->Arg(0)->Arg(20)->Arg(50)->Arg(100)->Arg(200)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    Py_InitializeEx(0);
    PyObject* globals = PyDict_New();
    PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
    PyObject* ran = PyRun_String(kControlPlaneSource, Py_file_input, globals, globals);
    if (!ran) {
        PyErr_Print();
        return 1;
    }
    Py_DECREF(ran);
    control_plane_object = PyDict_GetItemString(globals, "plane");
    Py_INCREF(control_plane_object);
    Py_DECREF(globals);
    PyThreadState* main_state = PyEval_SaveThread();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    PyEval_RestoreThread(main_state);
    Py_DECREF(control_plane_object);
    return Py_FinalizeEx() < 0 ? 1 : 0;
}
