// serve: parse the configuration, start the bridge, release the interpreter lock and run the
// server on a multi-threaded runtime until it stops; and metrics_snapshot_json.
#include "bridge/metrics.hpp"
#include "capture/collector/tap.hpp"
#include "python/capture_collector.hpp"
#include "python/arguments.hpp"
#include "python/control_plane.hpp"
#include "python/instance.hpp"
#include "python/interpreter_exit.hpp"
#include "python/regex_detector.hpp"
#include "python/registration.hpp"
#include "python/shutdown_handle.hpp"
#include "routes/route_table.hpp"
#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "server/config.hpp"
#include "server/run.hpp"
#include "server/stop_signals.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <memory>
#include <unistd.h>

namespace qvn::python {
namespace {

constexpr std::string_view kInterpreterExiting = "serve cannot start: the interpreter is exiting";

// "<type name>: <text>" of the exception currently set; clears it.
std::string describe_current_exception() {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    std::string text = type ? reinterpret_cast<PyTypeObject*>(type)->tp_name : "Exception";
    // tp_name of builtins carries no module; of others, "module.Name": keep the plain name.
    if (auto dot = text.rfind('.'); dot != std::string::npos) text = text.substr(dot + 1);
    text += ": ";
    if (value) {
        PyObject* str = PyObject_Str(value);
        if (str) {
            Py_ssize_t size = 0;
            const char* utf8 = PyUnicode_AsUTF8AndSize(str, &size);
            if (utf8) text.append(utf8, static_cast<std::size_t>(size));
            Py_DECREF(str);
        }
        PyErr_Clear();
    }
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return text;
}

std::shared_ptr<const guardrails::DetectorMap> detector_map(const py::object& detectors) {
    auto map = std::make_shared<guardrails::DetectorMap>();
    if (detectors.is_none()) return map;
    for (auto item : py::reinterpret_borrow<py::dict>(detectors)) {
        if (!PyUnicode_Check(item.first.ptr()))
            throw py::type_error(std::string("guardrail_detectors keys must be str, not ") +
                                 Py_TYPE(item.first.ptr())->tp_name);
        auto detector = held_detector(item.second);
        if (!detector && py::isinstance<RegexDetector>(item.second))
            throw py::type_error("guardrail_detectors values must be initialised: " +
                                 std::string(uninitialised_error("RegexDetector").what()));
        if (!detector)
            throw py::type_error(std::string("guardrail_detectors values must be RegexDetector, not ") +
                                 Py_TYPE(item.second.ptr())->tp_name);
        // The map shares the object's compiled detector rather than a copy.
        map->insert_or_assign(str_argument(item.first, "serve", "guardrail_detectors"), std::move(detector));
    }
    return map;
}

// After the server stopped and drained: the capture collector gets the graceful bound to deliver
// what it holds. Runs without the interpreter lock, which the delivery thread needs.
void drain_capture(capture::collector::Collector& collector, double graceful_timeout_seconds) {
    const auto deadline = capture::delivery::steady_clock()->now() +
                          rt::seconds_saturating(std::max(graceful_timeout_seconds, 0.1));
    if (!collector.close_until(deadline)) {
        static constexpr std::string_view kLine = "capture delivery exceeded the graceful shutdown deadline\n";
        [[maybe_unused]] auto written = ::write(2, kLine.data(), kLine.size());
    }
}

// The audio measuring helper, built beside this module: found from the module's own file, so
// that no setting or environment variable names it.
std::string audio_helper_path() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&audio_helper_path), &info) == 0 || info.dli_fname == nullptr) return {};
    // The loader may name the module as it was found (a relative PYTHONPATH); the host may change
    // its working folder later.
    std::unique_ptr<char, decltype(&std::free)> absolute(realpath(info.dli_fname, nullptr), &std::free);
    return audio_measure::helper_beside(absolute ? absolute.get() : info.dli_fname);
}

// The text of an exception that escaped a start-up step, with the step's name.
std::string escaped(std::string_view step, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(step) + ": " + e.what();
    } catch (...) {
        return std::string(step) + ": unknown error";
    }
}

// A Ctrl-C, or an exception of the kind that ends the host (KeyboardInterrupt), that the host's
// code raised inside on_listening: serve stops and raises it as it came. Held with the
// interpreter lock.
struct Interrupt {
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* traceback = nullptr;
};

// The test library that lands a signal at a chosen moment of serve's start defines this; nothing
// else does.
using StartingHook = void (*)();

void test_hook_starting() {
    if (auto hook = reinterpret_cast<StartingHook>(::dlsym(RTLD_DEFAULT, "qvn_test_serve_starting"))) hook();
}

// Everything serve starts, from the bridge to the last drain, runs here without the interpreter
// lock: bridge threads take that lock to attach and to leave, so a failure that joined them while
// holding it would wait for ever. Each step that fails ends what the steps before it started, and
// the text returned is what serve raises. No exception leaves but the unwinding that ends the
// thread (never caught: catching it aborts the process).
std::expected<void, std::string> serve_unlocked(std::unique_ptr<stop_signals::Claim> signals,
                                                std::shared_ptr<PythonControlPlane> plane,
                                                server::RunArguments arguments,
                                                std::shared_ptr<capture::collector::Collector> collector,
                                                double graceful_timeout) {
    std::expected<void, std::string> outcome;
    try {
        arguments.stop_signal_descriptor = signals->descriptor();

        auto bridge = bridge::Bridge::make(std::move(plane), arguments.config.callback_permits);
        if (!bridge) return std::unexpected(bridge.error());
        std::shared_ptr<bridge::Bridge> bridge_share = *bridge;
        arguments.bridge = std::move(*bridge);

        std::unique_ptr<rt::Runtime> runtime;
        try {
            runtime = std::make_unique<rt::Runtime>();
        } catch (const abi::__forced_unwind&) {
            throw;
        } catch (...) {
            outcome = std::unexpected(escaped("failed to construct the async runtime", std::current_exception()));
        }
        if (runtime) {
            try {
                outcome = server::run(std::move(arguments), *runtime);
            } catch (const abi::__forced_unwind&) {
                throw;
            } catch (...) {
                outcome = std::unexpected(escaped("gateway server failed", std::current_exception()));
            }
            // Host calls still running and their orphans refer to the runtime's executors:
            // they end before the runtime does.
            bridge_share->shutdown();
            runtime->shutdown();  // releases every task and, with them, the shared state
        }
        {
            // Without a runtime the arguments still hold a bridge share: released here too.
            server::RunArguments released_arguments = std::move(arguments);
        }
        bridge_share->shutdown();
        bridge_share.reset();
        if (collector) drain_capture(*collector, graceful_timeout);
        collector.reset();
        signals.reset();
    } catch (const abi::__forced_unwind&) {
        throw;
    } catch (...) {
        // What a step threw after its own cleanup (memory, most likely); the locals above are
        // gone by now, joined and closed.
        if (outcome) outcome = std::unexpected(escaped("failed to serve", std::current_exception()));
    }
    return outcome;
}

void serve(py::object control_plane, py::object config_json, py::object shutdown, py::object on_listening,
           py::object guardrail_detectors, py::object capture) {
    // A signal the gateway's handler takes while this serve starts (another serve holds the
    // signals) was meant for every serve: this one too.
    const std::uint64_t signals_before = stop_signals::received();
    std::string config_text = str_argument(config_json, "serve", "config_json");
    ShutdownHandle* handle = nullptr;
    if (!shutdown.is_none()) {
        if (!py::isinstance<ShutdownHandle>(shutdown))
            throw py::type_error(std::string("serve() argument 'shutdown' must be ShutdownHandle or None, not ") +
                                 Py_TYPE(shutdown.ptr())->tp_name);
        handle = initialised<ShutdownHandle>(shutdown);
        if (!handle)
            throw py::type_error("serve() argument 'shutdown': " +
                                 std::string(uninitialised_error("ShutdownHandle", kMadeByShutdownHandle).what()));
    }
    if (!guardrail_detectors.is_none() && !PyDict_Check(guardrail_detectors.ptr()))
        throw py::type_error(std::string("serve() argument 'guardrail_detectors' must be dict or None, not ") +
                             Py_TYPE(guardrail_detectors.ptr())->tp_name);
    std::shared_ptr<capture::collector::Collector> collector;
    if (!capture.is_none()) collector = collector_for_serve(capture);

    auto config = server::parse_serve_config(config_text);
    if (!config) throw py::value_error("invalid serve config: " + config.error());
    const double graceful_timeout = config->graceful_timeout_seconds;
    auto detectors = detector_map(guardrail_detectors);
    test_hook_starting();

    // Counted from here to its last step, which the interpreter's exit waits for.
    auto turn = interpreter_exit::serve_turn();
    if (!turn) throw std::runtime_error(std::string(kInterpreterExiting));
    // SIGINT and SIGTERM stop this serve (and every other under way) until it returns, the
    // capture's drain included; then the host's handlers are back where still ours. The claim
    // starts nothing, so it is taken with the lock held: a signal that came before it went to
    // the host's handler, which Python runs only at its next check, here. What that handler
    // raises (KeyboardInterrupt for a Ctrl-C) is the host's stop: serve raises it and starts
    // nothing. From the claim on, a signal stops the serve instead.
    auto signals = stop_signals::Claim::take();
    if (!signals) throw std::runtime_error("failed to take SIGINT and SIGTERM: " + signals.error());
    if (PyErr_CheckSignals() != 0) {
        signals->reset();
        throw py::error_already_set();
    }
    // The exit began before the claim: its stop did not reach this serve.
    if (interpreter_exit::begun()) throw std::runtime_error(std::string(kInterpreterExiting));
    if (stop_signals::received() != signals_before) (*signals)->stop();

    auto plane = std::make_shared<PythonControlPlane>(control_plane.ptr());
    server::RunArguments arguments;
    arguments.config = *config;
    route_table::CaptureHooksFactory capture_hooks;
    if (collector) {
        capture_hooks = [collector](const server::AppState&) {
            return capture::response::hooks(collector);
        };
    }
    arguments.add_routes =
        route_table::routes_hook(std::move(detectors), std::move(capture_hooks), audio_helper_path());
    if (handle) {
        if (auto receiver = handle->take_receiver()) arguments.shutdown.emplace(*receiver);
    }
    auto interrupt = std::make_shared<Interrupt>();
    if (!on_listening.is_none()) {
        PyObject* callback = on_listening.ptr();
        arguments.on_listening = [callback, interrupt]() -> std::expected<void, std::string> {
            // Called on serve's own thread, which let the lock go: once the interpreter's exit
            // has closed it, the callback is not called and the serve stops.
            auto gil = interpreter_exit::ensure();
            if (!gil) return std::unexpected(std::string(kInterpreterExiting));
            std::expected<void, std::string> called;
            PyObject* returned = PyObject_CallNoArgs(callback);
            if (returned) {
                Py_DECREF(returned);
            } else if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
                PyErr_Fetch(&interrupt->type, &interrupt->value, &interrupt->traceback);
                called = std::unexpected(std::string("KeyboardInterrupt"));
            } else {
                called = std::unexpected(describe_current_exception());
            }
            PyGILState_Release(*gil);
            return called;
        };
    }

    PyThreadState* saved = PyEval_SaveThread();
    auto outcome = serve_unlocked(std::move(*signals), std::move(plane), std::move(arguments), std::move(collector),
                                  graceful_timeout);
    turn->end();
    // A thread the interpreter's exit met here cannot go back to Python: it stays until the
    // process ends, with everything the serve started already ended.
    if (!interpreter_exit::restore(saved)) interpreter_exit::park();
    if (interrupt->type) {
        PyErr_Restore(interrupt->type, interrupt->value, interrupt->traceback);
        throw py::error_already_set();
    }
    if (!outcome) throw std::runtime_error(outcome.error());
}

}  // namespace

void register_serve(py::module_& m) {
    m.def("serve", &serve, py::arg("control_plane"), py::arg("config_json"), py::arg("shutdown") = py::none(),
          py::arg("on_listening") = py::none(), py::arg("guardrail_detectors") = py::none(),
          py::arg("capture") = py::none(),
          "serve(control_plane, config_json, shutdown=None, on_listening=None, guardrail_detectors=None, "
          "capture=None)\n--\n\n"
          "Serve the gateway data plane until shutdown (SIGINT, SIGTERM, or an optional embedder-owned "
          "`ShutdownHandle`).\n\n"
          "`control_plane` is a Python object exposing `authenticate`, `admit`, `start_attempt`, `sign_dispatch`, "
          "`settle`, `abandon`, `remember`, `enforce_output`, `enforce_output_segment`, `models`, `model_detail`, "
          "`usage_json`, `usage_page`, `metrics_json`, `metrics_text`, `readiness` and `close_thread_resources`, "
          "each taking and returning one JSON string. `config_json` carries host, port and concurrency bounds. "
          "`enforce_output` is called only when the admission sets `output_guardrail` to `buffer`, and "
          "`enforce_output_segment` only when it sets `stream`. `close_thread_resources` is called once per "
          "bridge worker thread as it exits, so that per-thread caches are released with the pool. "
          "`guardrail_detectors` maps a policy `adapter_id` to one compiled `RegexDetector`, so that an "
          "admission whose output chain is deterministic runs entirely in the data plane instead of calling "
          "`enforce_output`.");
}

void register_metrics(py::module_& m) {
    m.def(
        "metrics_snapshot_json", [] { return metrics::snapshot_json(); },
        "metrics_snapshot_json()\n--\n\n"
        "Snapshot the process-global data-plane metrics registry as one JSON object. The snapshot is "
        "content-free (counts and durations only), for the host to combine with the control plane's own "
        "counters.");
}

}  // namespace qvn::python
