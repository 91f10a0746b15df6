#include "python/interpreter_exit.hpp"

#include "server/stop_signals.hpp"

#include <pybind11/pybind11.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qvn::python::interpreter_exit {
namespace {

namespace py = pybind11;

// The exit's steps and the threads they wait for. A step is published before its waiter looks at
// the count, and a thread counts itself before it looks at the step (both sequentially
// consistent), so either the thread sees the step or the exit sees the thread.
std::atomic<bool> exit_begun{false};
std::atomic<bool> lock_closed{false};
std::atomic<int> serves{0};
std::atomic<int> takes{0};
// The thread that runs the exit hook goes on to finalize the interpreter: the lock stays its own.
thread_local bool finalizing_here = false;

// A forked child has none of its parent's other threads: none of them is serving or taking.
[[maybe_unused]] const int reset_in_child = pthread_atfork(nullptr, nullptr, [] {
    serves.store(0);
    takes.store(0);
    exit_begun.store(false);
    lock_closed.store(false);
});

bool main_thread() { return ::syscall(SYS_gettid) == ::getpid(); }

bool refused() {
    if (finalizing_here) return false;
    if (lock_closed.load()) return true;
    // Finalizing without the hook having run (its registration undone by the host): the
    // finalizing thread is then taken to be the main thread, as it is for a python3 process.
    return _Py_IsFinalizing() && !main_thread();
}

void wait_until_zero(const std::atomic<int>& count, std::chrono::milliseconds step) {
    while (count.load() != 0) std::this_thread::sleep_for(step);
}

// Run by atexit with the interpreter lock held, before finalization begins: the interpreter is
// whole, so the serves stopping meanwhile still call the host (their settlements included).
void on_interpreter_exit() {
    finalizing_here = true;
    exit_begun.store(true);
    // What a SIGTERM does: every serve under way stops gracefully. A serve that takes its claim
    // after this sees the exit begun and does not start.
    stop_signals::stop_every_claim();
    PyThreadState* state = PyEval_SaveThread();
    wait_until_zero(serves, std::chrono::milliseconds(5));
    lock_closed.store(true);
    wait_until_zero(takes, std::chrono::milliseconds(1));
    PyEval_RestoreThread(state);
}

}  // namespace

void register_hook() {
    static bool registered = false;
    if (registered) return;
    py::module_::import("atexit").attr("register")(py::cpp_function(&on_interpreter_exit));
    registered = true;
}

bool begun() { return exit_begun.load(); }

bool open() { return !refused(); }

bool restore(PyThreadState* state) {
    takes.fetch_add(1);
    if (refused()) {
        takes.fetch_sub(1);
        return false;
    }
    PyEval_RestoreThread(state);
    takes.fetch_sub(1);
    return true;
}

std::optional<PyGILState_STATE> ensure() {
    takes.fetch_add(1);
    if (refused()) {
        takes.fetch_sub(1);
        return std::nullopt;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    takes.fetch_sub(1);
    return state;
}

void park() {
    for (;;) ::pause();
}

void ServeTurn::end() {
    if (!held_) return;
    held_ = false;
    serves.fetch_sub(1);
}

std::optional<ServeTurn> serve_turn() {
    serves.fetch_add(1);
    if (exit_begun.load()) {
        serves.fetch_sub(1);
        return std::nullopt;
    }
    return ServeTurn(true);
}

}  // namespace qvn::python::interpreter_exit
