// Lands a signal at a chosen moment of serve's start, for the tests of a Ctrl-C that comes while
// serve starts: a test loads this library into its process (ctypes, RTLD_GLOBAL) and arms it;
// serve calls the hook once its arguments are read, before it takes SIGINT and SIGTERM, and the
// hook raises the armed signal on serve's own thread, where it is delivered before the hook
// returns. Nothing else defines the hook.
#include <signal.h>

#include <atomic>

namespace {

std::atomic<int> armed{0};
std::atomic<int> landed{0};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void qvn_test_serve_starting() {
    if (const int signal = armed.exchange(0); signal != 0) {
        landed.fetch_add(1);
        (void)raise(signal);
    }
}

// The next serve's start raises `signal` (0: none).
__attribute__((visibility("default"))) void qvn_test_arm_serve_start_signal(int signal) { armed.store(signal); }

// Signals raised so far.
__attribute__((visibility("default"))) int qvn_test_serve_start_signals_landed() { return landed.load(); }
}
