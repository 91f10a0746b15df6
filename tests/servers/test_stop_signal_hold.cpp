// Holds the gateway's SIGINT/SIGTERM handler in the middle of its run, for the tests that fork
// at that moment: a test loads this library into its process (ctypes, RTLD_GLOBAL) before serve
// claims the signals, arms it, and sends the signal to a thread of its own; the handler then waits
// here, counted as running, until the test lets it go. Nothing else defines the hook.
#include <sched.h>

#include <atomic>

namespace {

std::atomic<int> armed{0};
std::atomic<int> entered{0};
std::atomic<int> released{0};

}  // namespace

extern "C" {

// Called by the handler; async-signal-safe (atomics and sched_yield only).
__attribute__((visibility("default"))) void qvn_test_stop_signal_held(int) {
    if (armed.load() == 0) return;
    entered.fetch_add(1);
    while (released.load() == 0) sched_yield();
}

__attribute__((visibility("default"))) void qvn_test_hold_stop_signal(int on) {
    released.store(0);
    entered.store(0);
    armed.store(on);
}

// Handlers held so far since the arming.
__attribute__((visibility("default"))) int qvn_test_stop_signals_held() { return entered.load(); }

__attribute__((visibility("default"))) void qvn_test_release_stop_signal() {
    armed.store(0);
    released.store(1);
}
}
