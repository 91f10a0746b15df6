// The interpreter's exit as the gateway meets it. Once Python finalizes, any thread but the
// finalizing one that asks for the interpreter lock is ended inside that call (CPython 3.11 ends it
// with pthread_exit, and its unwinding through the gateway's frames aborts or crashes the process).
// A hook registered with atexit runs before that: it stops every serve under way and waits for
// them, then closes the lock to the gateway's threads and waits for the takes already under way.
// A thread turned away from then on never touches Python again.
#pragma once
#include <Python.h>

#include <optional>

namespace qvn::python::interpreter_exit {

// With the interpreter lock held, once (the module's execution step). Raises on failure.
void register_hook();

// Whether the exit has begun: serve refuses to start from then on.
bool begun();
// Whether this thread may still take the interpreter lock.
bool open();

// PyEval_RestoreThread(state), or false, without taking the lock, once it is closed to this thread.
bool restore(PyThreadState* state);
// PyGILState_Ensure(), or nothing once the lock is closed to this thread.
std::optional<PyGILState_STATE> ensure();

// Where a thread that came from Python and let the lock go ends up when it cannot take it back:
// it can never return to Python, so it waits here until the process ends.
[[noreturn]] void park();

// The interpreter lock let go for a stretch of native work on a thread that came from Python, and
// taken back at its end; once the exit has closed it, the thread parks there instead.
class Unlocked {
public:
    Unlocked() : state_(PyEval_SaveThread()) {}
    ~Unlocked() {
        if (!restore(state_)) park();
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    PyThreadState* state_;
};

// One serve under way, from before it starts anything to the end of its last step; the exit waits
// for every one. Ends without the interpreter lock.
class ServeTurn {
public:
    ServeTurn() = default;
    ServeTurn(ServeTurn&& other) noexcept : held_(other.held_) { other.held_ = false; }
    ServeTurn& operator=(ServeTurn&&) = delete;
    ~ServeTurn() { end(); }
    void end();

private:
    friend std::optional<ServeTurn> serve_turn();
    explicit ServeTurn(bool held) : held_(held) {}
    bool held_ = false;
};

// A turn for a new serve; nothing once the exit has begun.
std::optional<ServeTurn> serve_turn();

}  // namespace qvn::python::interpreter_exit
