#include "server/stop_signals.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace qvn::stop_signals {
namespace {

constexpr std::array<int, 2> kSignals = {SIGINT, SIGTERM};
// Serves under way at once, at most.
constexpr std::size_t kSlots = 64;

// What the handler reads: atomics, and the host's actions, which change only under the mutex
// (and so never while a fork copies them: the fork handlers hold it).
// Each claim's pipe write end plus one: zero is a free slot.
std::atomic<int> write_ends[kSlots];
// Signals the handler took for this process's serves.
std::atomic<std::uint64_t> signals_received{0};
// Handlers past their check of the slots; a claim closes its pipe only once none is.
std::atomic<int> handlers_running{0};
// The process whose serves took the signals: in any other (a fork of it) they are not ours.
std::atomic<pid_t> owner{0};
struct sigaction host_actions[kSignals.size()];
// Called by the handler while it counts as running: only a test library loaded into the process
// defines it (to hold a handler there while the test forks); looked up once, off the handler.
using HeldHook = void (*)(int);
std::atomic<HeldHook> held_hook{nullptr};

std::mutex mutex;
std::size_t claims = 0;

std::size_t index_of(int signal) { return signal == SIGINT ? 0 : 1; }

void on_stop_signal(int signal) {
    const int saved_errno = errno;
    if (getpid() != owner.load()) {
        // A child forked before its fork handler ran (or cloned without one): the signal is its
        // own, acted on as the host would have it. Raised again, it is delivered on return.
        (void)sigaction(signal, &host_actions[index_of(signal)], nullptr);
        (void)raise(signal);
    } else {
        handlers_running.fetch_add(1);
        signals_received.fetch_add(1);
        if (HeldHook hook = held_hook.load()) hook(signal);
        const char byte = static_cast<char>(signal);
        for (auto& slot : write_ends) {
            const int end = slot.load();
            if (end > 0) (void)!write(end - 1, &byte, 1);  // a full pipe has heard enough
        }
        handlers_running.fetch_sub(1);
    }
    errno = saved_errno;
}

bool ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == &on_stop_signal;
}

// Gives every signal that is still ours back to the host; a handler set meanwhile stays.
void give_back() {
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) == 0 && ours(current))
            (void)sigaction(kSignals[i], &host_actions[i], nullptr);
    }
}

void before_fork() { mutex.lock(); }
void after_fork_in_parent() { mutex.unlock(); }

// The child has none of the parent's serves: it gets the host's handlers, and its pipes (copies
// of the parent's) are never written from it. Nor does it have the parent's other threads: a
// handler running on one of them at the fork is not running in the child, whose claims would
// otherwise wait for it for ever.
void after_fork_in_child() {
    give_back();
    for (auto& slot : write_ends) slot.store(0);
    handlers_running.store(0);
    claims = 0;
    owner.store(0);
    mutex.unlock();
}

}  // namespace

std::expected<std::unique_ptr<Claim>, std::string> Claim::take() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
    std::lock_guard lock(mutex);
    static const int registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    held_hook.store(reinterpret_cast<HeldHook>(::dlsym(RTLD_DEFAULT, "qvn_test_stop_signal_held")));
    if (registered != 0) {
        close(ends[0]);
        close(ends[1]);
        return std::unexpected(std::string("pthread_atfork: ") + std::strerror(registered));
    }
    std::size_t slot = 0;
    while (slot < kSlots && write_ends[slot].load() != 0) ++slot;
    if (slot == kSlots) {
        close(ends[0]);
        close(ends[1]);
        return std::unexpected("more than " + std::to_string(kSlots) + " serves at once");
    }
    owner.store(getpid());
    write_ends[slot].store(ends[1] + 1);
    // Taken where not ours: at the first claim, and again where the host set a handler of its
    // own since (that one is what the last claim gives back).
    struct sigaction action {};
    action.sa_handler = &on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
        struct sigaction current {};
        if (sigaction(kSignals[i], nullptr, &current) != 0 || ours(current)) continue;
        host_actions[i] = current;
        (void)sigaction(kSignals[i], &action, nullptr);
    }
    ++claims;
    return std::unique_ptr<Claim>(new Claim(slot, ends[0], ends[1]));
}

Claim::~Claim() {
    std::lock_guard lock(mutex);
    write_ends[slot_].store(0);
    // A handler that read this slot before it was freed may still write to it.
    while (handlers_running.load() != 0) sched_yield();
    close(write_end_);
    close(read_end_);
    if (--claims == 0) give_back();
}

void Claim::stop() {
    const char byte = static_cast<char>(SIGTERM);
    (void)!write(write_end_, &byte, 1);
}

std::uint64_t received() { return signals_received.load(); }

void stop_every_claim() {
    std::lock_guard lock(mutex);
    const char byte = static_cast<char>(SIGTERM);
    for (auto& slot : write_ends) {
        const int end = slot.load();
        if (end > 0) (void)!write(end - 1, &byte, 1);
    }
}

bool installed(int signal) {
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && ours(current);
}

}  // namespace qvn::stop_signals
