#include "routes/audio/audio_measure.hpp"

#include "base/thread_name.hpp"
#include "json/diag.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace qvn::audio_measure {

namespace {

struct Child {
    pid_t pid = -1;
    int pidfd = -1;   // the process itself: a signal or a wait through it reaches no other
    int socket = -1;  // the gateway's end of the helper's fd 0
};

// How a helper ended, as waitid says: CLD_EXITED with its exit status, CLD_KILLED or CLD_DUMPED
// with its signal; code 0 when the host reaped it first.
struct Ending {
    int code = 0;
    int status = 0;
};

std::string described(Ending ending) {
    switch (ending.code) {
        case CLD_EXITED: return "exited with status " + std::to_string(ending.status);
        case CLD_KILLED:
        case CLD_DUMPED: return "killed by signal " + std::to_string(ending.status);
        default: return "reaped by the host";
    }
}

// SIGKILL, then the wait, both through the pidfd. A host that reaps children itself (SIGCHLD
// ignored, or its own waitpid(-1)) may have reaped the helper already, and then its pid may be
// another process's by now (an open pidfd does not keep it): only the pidfd still names the
// helper, and the wait through it says ECHILD rather than taking anyone else's status.
Ending kill_and_reap(Child& child) {
    Ending ending;
    if (child.pid > 0 && child.pidfd >= 0) {
        (void)syscall(SYS_pidfd_send_signal, child.pidfd, SIGKILL, nullptr, 0);
        siginfo_t info{};
        int rc;
        do {
            rc = waitid(P_PIDFD, static_cast<id_t>(child.pidfd), &info, WEXITED);
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) ending = Ending{info.si_code, info.si_status};
    } else if (child.pid > 0) {
        // No pidfd (pidfd_open refused, right after the start): the pid is all there is. It is
        // still the helper's unless a host that reaps children itself took it in that moment;
        // then this signal and this wait may reach another process.
        (void)::kill(child.pid, SIGKILL);
        int status = 0;
        pid_t rc;
        do {
            rc = waitpid(child.pid, &status, 0);
        } while (rc < 0 && errno == EINTR);
        if (rc == child.pid && WIFEXITED(status)) ending = Ending{CLD_EXITED, WEXITSTATUS(status)};
        if (rc == child.pid && WIFSIGNALED(status))
            ending = Ending{WCOREDUMP(status) ? CLD_DUMPED : CLD_KILLED, WTERMSIG(status)};
    }
    if (child.pidfd >= 0) close(child.pidfd);
    if (child.socket >= 0) close(child.socket);
    child = Child{};
    return ending;
}

// A helper the filter killed made a system call measuring does not need: the filter is missing
// one, or the bytes took the helper over. Worth a line either way.
void write_filtered(Ending ending) {
    if ((ending.code != CLD_KILLED && ending.code != CLD_DUMPED) || ending.status != SIGSYS) return;
    diag::write(diag::event("audio_measure_filtered"));
}

std::expected<Child, std::string> spawn(const std::string& executable) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return std::unexpected(std::string("socketpair: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // fd 0 is the helper's socket, and nothing else of the gateway's stays open in it.
    posix_spawn_file_actions_adddup2(&actions, pair[1], 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 1);
    // No signal blocked or ignored (the host ignores SIGPIPE), and a process group of its own,
    // so that a terminal's Ctrl-C stops the gateway gracefully rather than its measurements.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::string program = executable;
    std::string parent = "--parent=" + std::to_string(getpid());
    char* argv[] = {program.data(), parent.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    close(pair[1]);
    if (rc != 0) {
        close(pair[0]);
        return std::unexpected(std::string("posix_spawn: ") + std::strerror(rc));
    }
    Child child{pid, static_cast<int>(syscall(SYS_pidfd_open, pid, 0)), pair[0]};
    if (child.pidfd < 0) {
        const int error = errno;
        kill_and_reap(child);
        return std::unexpected(std::string("pidfd_open: ") + std::strerror(error));
    }
    return child;
}

bool send_request(const Child& child, int input, std::string_view hint, measure_wire::Fault fault) {
    std::string message = measure_wire::encode_request(hint, fault);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io{message.data(), message.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&header);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &input, sizeof input);
    ssize_t n;
    do {
        n = sendmsg(child.socket, &header, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(message.size());
}

// Milliseconds to wait in poll: none left is 0, a deadline past any int is -1 (forever).
int poll_timeout(rt::Instant deadline) {
    if (deadline == rt::Instant::max()) return -1;
    const auto left = deadline - rt::Clock::now();
    if (left <= rt::Duration::zero()) return 0;
    const auto milli = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return milli > INT_MAX ? INT_MAX : static_cast<int>(milli);
}

// True once the process of `pidfd` has exited, false at `until`.
bool exits_within(int pidfd, rt::Instant until) {
    for (;;) {
        pollfd fd{pidfd, POLLIN, 0};
        const int ready = poll(&fd, 1, poll_timeout(until));
        if (ready < 0 && errno == EINTR) continue;
        return ready > 0;
    }
}

// How long a helper that closed its socket before it started may take to exit.
constexpr auto kExitGrace = std::chrono::milliseconds(100);

// How long the reaper, at the stop, waits for the measurements under way to reap their helpers
// before it ends. A helper's parent-death signal is tied to the thread that started it, not to
// the process (prctl(2)): the reaper's end kills every spare it started, a spare a measurement
// took included. The measurements wake on the stop's descriptor and reap theirs within
// milliseconds; past this bound the reaper ends all the same, and a measurement that then sees its
// helper killed takes the end for the stop's, as it takes every end seen once the stop is under way.
constexpr auto kStopWait = std::chrono::milliseconds(500);

enum class Wait {
    answered,      // a whole answer after "started"
    unmeasurable,  // after "started", an end or any other message: the upload's
    not_started,   // before "started", an end or a message that is neither: the gateway's
    refused,       // before "started", what the helper's confinement was refused: the gateway's
    out_of_time,   // the deadline or the stop came first
};

// What one helper has said, message by message. Before "started" it has read no byte of the
// upload, so its refusal is its own word, fit for the operator's line; after it nothing but a
// whole answer counts, and nothing it says is written anywhere.
struct Hearing {
    bool started = false;
    std::optional<Wait> outcome;  // once the helper has said all that counts
    measure_wire::Answer answer;
    std::string refused;
    bool out_of_turn = false;  // not_started by a message, not by its end

    void heard(std::string_view message) {
        if (started) {
            auto decoded = measure_wire::decode_answer(message);
            if (decoded) answer = *decoded;
            outcome = decoded ? Wait::answered : Wait::unmeasurable;
        } else if (measure_wire::is_started(message)) {
            started = true;
        } else if (auto what = measure_wire::decode_refused(message)) {
            refused = std::move(*what);
            outcome = Wait::refused;
        } else {
            out_of_turn = true;
            outcome = Wait::not_started;
        }
    }

    void ended() { outcome = started ? Wait::unmeasurable : Wait::not_started; }
};

// Hears what the helper has queued, without waiting, until an outcome or nothing more is queued
// (the start and the answer often come in one wake). A closed, reset or broken socket is the
// helper's end.
void hear_queued(int socket, Hearing& hearing) {
    while (!hearing.outcome) {
        const Queued next = next_queued(socket);
        if (next.message) {
            hearing.heard(*next.message);
        } else if (next.ended) {
            hearing.ended();
        } else {
            return;
        }
    }
}

// Hears the helper until its outcome, the deadline or the stop, whichever comes first.
Wait await_answer(const Child& child, int stop_fd, rt::Instant deadline, Hearing& hearing) {
    for (;;) {
        const int timeout = poll_timeout(deadline);
        if (timeout == 0) return Wait::out_of_time;
        pollfd fds[3] = {{child.socket, POLLIN, 0}, {child.pidfd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
        const int ready = poll(fds, 3, timeout);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
            hearing.ended();
            return *hearing.outcome;
        }
        if (ready == 0) continue;
        // The messages first: a helper that answered and exited is readable on both.
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 || (fds[1].revents & POLLIN) != 0) {
            hear_queued(child.socket, hearing);
            // An exited helper with nothing queued has said all it will.
            if (!hearing.outcome && (fds[1].revents & POLLIN) != 0) hearing.ended();
            if (hearing.outcome) return *hearing.outcome;
        }
        if ((fds[2].revents & POLLIN) != 0) return Wait::out_of_time;
    }
}

}  // namespace

struct Helpers::Impl {
    std::string executable;
    std::size_t spares_wanted = 0;
    FaultSource fault = nullptr;
    int stop_fd = -1;  // readable once stopped; never read, so every wait sees it

    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<Child> spares;     // the oldest first: it has had the longest to load
    std::vector<Child> answered;  // done with, for the reaper
    std::size_t starting = 0;     // spares being started
    std::size_t measuring = 0;    // helpers handed a measurement, not yet reaped
    bool top_up = false;          // the reaper starts spares until there are spares_wanted
    bool stopped = false;
    bool reported = false;        // one line about a helper that cannot start, not one a request
    bool refusal_reported = false;  // one line about a refused confinement, likewise
    // Reaps the helpers that answered and starts the spares, off the measuring threads: a
    // helper's exit takes milliseconds (its mappings unmapped), which the answer need not wait
    // for. Started with the first measurement, so a server that measures nothing starts no
    // thread and no helper; the spares it starts die with it (their parent-death signal names
    // this thread), so at the stop it ends only once no measurement holds a helper (kStopWait).
    // A helper a measuring thread started itself has that thread for its parent, which waits
    // for it to the end: measure() returns only once its helper is reaped or the reaper's.
    std::thread reaper;
    std::once_flag joined;

    // A spare, or a helper started now on the calling thread.
    std::expected<Child, std::string> take() {
        {
            std::lock_guard lock(mutex);
            if (stopped) return std::unexpected(std::string("stopped"));
            ++measuring;
            top_up = true;
            if (!reaper.joinable()) reaper = std::thread([this] { reap_and_top_up(); });
            wake.notify_one();
            if (!spares.empty()) {
                Child child = spares.front();
                spares.pop_front();
                return child;
            }
        }
        auto started = spawn(executable);
        if (!started) {
            std::lock_guard lock(mutex);
            --measuring;
        }
        return started;
    }

    // A helper done with: the reaper's, unless the server stopped (the reaper may be gone).
    void finish(Child& child) {
        {
            std::lock_guard lock(mutex);
            if (!stopped) {
                answered.push_back(child);
                child = Child{};
                wake.notify_one();
                return;
            }
        }
        reap(child);
    }

    Ending reap(Child& child) {
        const Ending ending = kill_and_reap(child);
        write_filtered(ending);
        std::lock_guard lock(mutex);
        --measuring;
        // The reaper waits for the last one at the stop.
        if (stopped && measuring == 0) wake.notify_one();
        return ending;
    }

    bool stopping() const {
        std::lock_guard lock(mutex);
        return stopped;
    }

    void reap_and_top_up() {
        thread_name::set("qvn-audio-reap");
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] {
                return stopped || !answered.empty() || (top_up && spares.size() + starting < spares_wanted);
            });
            while (!answered.empty()) {
                Child child = answered.back();
                answered.pop_back();
                lock.unlock();
                reap(child);
                lock.lock();
            }
            if (stopped) {
                // Handed no helper from now on (finish() reaps its own once stopped): the ones
                // still measuring end with the stop's descriptor, and this thread outlives them.
                wake.wait_for(lock, kStopWait, [&] { return measuring == 0; });
                return;
            }
            if (!top_up || spares.size() + starting >= spares_wanted) {
                top_up = false;
                continue;
            }
            ++starting;
            lock.unlock();
            auto started = spawn(executable);
            lock.lock();
            --starting;
            // A failed start tries again with the next measurement, which reports it.
            if (!started) top_up = false;
            if (started && stopped) {
                lock.unlock();
                kill_and_reap(*started);
                lock.lock();
            } else if (started) {
                spares.push_back(*started);
            }
        }
    }

    // One line a serve for each kind of unavailability, not one a request.
    void report_once(bool& said, std::string_view event, std::string_view key, const std::string& text) {
        {
            std::lock_guard lock(mutex);
            if (said) return;
            said = true;
        }
        auto line = diag::event(event);
        line["helper"] = executable;
        line[key] = text;
        diag::write(line);
    }

    void report(const std::string& error) { report_once(reported, "audio_measure_unavailable", "error", error); }

    // `what` is the helper's own text from before it read the upload, bounded by the wire.
    void report_refused(const std::string& what) {
        report_once(refusal_reported, "audio_measure_confinement_refused", "refused", what);
    }
};

Helpers::Helpers(std::string executable, std::size_t spares, FaultSource fault) : impl_(std::make_unique<Impl>()) {
    impl_->executable = std::move(executable);
    impl_->spares_wanted = spares;
    impl_->fault = fault;
    impl_->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

Helpers::~Helpers() {
    stop();
    if (impl_->stop_fd >= 0) close(impl_->stop_fd);
}

std::expected<SealedUpload, std::string> SealedUpload::of(std::string_view bytes) {
    auto failed = [](std::string_view what, int error) {
        return std::unexpected(std::string(what) + ": " + std::strerror(error));
    };
    const int fd = memfd_create("qvn-audio-upload", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return failed("memfd_create", errno);
    SealedUpload sealed(fd);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failed("memfd write", errno);
        if (n == 0) return failed("memfd write", ENOSPC);
        written += static_cast<std::size_t>(n);
    }
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return failed("memfd seals", errno);
    return sealed;
}

SealedUpload::~SealedUpload() {
    if (fd_ >= 0) close(fd_);
}

Outcome Helpers::unavailable(const std::string& error) {
    impl_->report(error);
    return Outcome{std::nullopt, false, true};
}

Outcome Helpers::measure(std::string_view bytes, std::string_view hint, rt::Instant deadline) {
    auto sealed = SealedUpload::of(bytes);
    if (!sealed) return unavailable(sealed.error());
    return measure(*sealed, hint, deadline);
}

Outcome Helpers::measure(const SealedUpload& upload, std::string_view hint, rt::Instant deadline) {
    Impl& impl = *impl_;
    if (impl.stop_fd < 0) return Outcome{std::nullopt, false, true};
    // A job that starts after its deadline spends no helper.
    if (rt::Clock::now() >= deadline) return Outcome{std::nullopt, true, false};
    const int input = upload.fd();
    const measure_wire::Fault fault = impl.fault ? impl.fault() : measure_wire::Fault::none;
    // A spare that died meanwhile (something killed it) takes a fresh one; a spare that said its
    // confinement was refused does not: the next one would be refused the same.
    std::optional<Child> child;
    std::optional<std::string> refused;
    std::string error;
    for (int tries = 0; tries < 2 && !child && !refused; ++tries) {
        auto taken = impl.take();
        if (!taken) {
            error = taken.error();
            break;
        }
        if (send_request(*taken, input, hint, fault)) {
            child = *taken;
            continue;
        }
        error = std::string("sendmsg: ") + std::strerror(errno);
        Hearing left;
        hear_queued(taken->socket, left);
        if (left.outcome == Wait::refused) refused = std::move(left.refused);
        impl.reap(*taken);
    }
    if (!child) {
        std::lock_guard lock(impl.mutex);
        if (impl.stopped) return Outcome{std::nullopt, true, false};
    }
    if (refused) {
        impl.report_refused(*refused);
        return Outcome{std::nullopt, false, true};
    }
    if (!child) {
        impl.report(error);
        return Outcome{std::nullopt, false, true};
    }
    Hearing hearing;
    const Wait waited = await_answer(*child, impl.stop_fd, deadline, hearing);
    // An end seen once the stop is under way is the stop's, whatever the helper had said: the
    // gateway may have killed it (a spare the reaper started dies with that thread), and the
    // stop's descriptor and the helper's end can be seen in one wake. Neither the upload's fault
    // (400) nor the operator's business: out of time, as the stop answers every measurement.
    if ((waited == Wait::unmeasurable || waited == Wait::not_started) && impl.stopping()) {
        impl.finish(*child);
        return Outcome{std::nullopt, true, false};
    }
    // A helper that never started is reaped below, where its end is told.
    if (waited != Wait::not_started) impl.finish(*child);
    switch (waited) {
        case Wait::answered:
            return Outcome{hearing.answer.duration_milli, false, false};
        case Wait::out_of_time:
            return Outcome{std::nullopt, true, false};
        case Wait::unmeasurable:
            return Outcome{};
        case Wait::refused:
            impl.report_refused(hearing.refused);
            return Outcome{std::nullopt, false, true};
        case Wait::not_started:
            break;
    }
    // Reaped here, so that the line can say how it ended; nothing was measured, and nothing is. A
    // helper whose socket closed is about to exit: given a moment, its own status tells the
    // operator more than the kill would.
    const rt::Instant grace = std::min(deadline, rt::Clock::now() + kExitGrace);
    const bool exited = !hearing.out_of_turn && exits_within(child->pidfd, grace);
    const Ending ending = impl.reap(*child);
    impl.report(hearing.out_of_turn ? std::string("the helper's first message was not its start")
                : exited            ? "the helper ended before it started measuring (" + described(ending) + ")"
                                    : std::string("the helper closed its socket before it started measuring"));
    return Outcome{std::nullopt, false, true};
}

void Helpers::stop() {
    Impl& impl = *impl_;
    {
        std::lock_guard lock(impl.mutex);
        impl.stopped = true;
        impl.wake.notify_one();
    }
    if (impl.stop_fd >= 0) {
        const std::uint64_t one = 1;
        (void)!write(impl.stop_fd, &one, sizeof one);
    }
    // The reaper reaps what it was handed, waits for the measurements under way to reap theirs
    // (kStopWait at most), and ends; a second caller waits for the first.
    std::call_once(impl.joined, [&] {
        if (impl.reaper.joinable()) impl.reaper.join();
    });
    std::deque<Child> spares;
    {
        std::lock_guard lock(impl.mutex);
        spares.swap(impl.spares);
    }
    for (Child& child : spares) kill_and_reap(child);
}

std::size_t Helpers::alive() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->spares.size() + impl_->starting + impl_->measuring;
}

std::size_t Helpers::spares() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->spares.size();
}

Queued next_queued(int socket) {
    bool reset = false;
    for (;;) {
        char message[measure_wire::kHelperMessageMax + 1];
        const ssize_t n = recv(socket, message, sizeof message, MSG_DONTWAIT);
        if (n > 0) return Queued{std::string(message, static_cast<std::size_t>(n)), false};
        if (n == 0) return Queued{std::nullopt, true};
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Queued{};
        // A helper that exits with the request unread resets the socket, and the kernel reports
        // the reset once, ahead of what the helper sent before it (its refusal): read on.
        if (errno == ECONNRESET && !reset) {
            reset = true;
            continue;
        }
        return Queued{std::nullopt, true};
    }
}

std::string helper_beside(std::string_view file) {
    const std::size_t slash = file.rfind('/');
    std::string folder = slash == std::string_view::npos ? std::string(".") : std::string(file.substr(0, slash));
    if (folder.empty()) folder = "/";
    if (folder.back() != '/') folder += '/';
    return folder + std::string(measure_wire::kHelperName);
}

measure_wire::Fault test_fault() {
    using Hook = const char* (*)();
    auto hook = reinterpret_cast<Hook>(::dlsym(RTLD_DEFAULT, "qvn_test_audio_helper_fault"));
    const char* name = hook ? hook() : nullptr;
    if (name == nullptr) return measure_wire::Fault::none;
    const std::string_view fault = name;
    if (fault == "crash") return measure_wire::Fault::crash;
    if (fault == "grow") return measure_wire::Fault::grow;
    if (fault == "open") return measure_wire::Fault::open;
    if (fault == "hang") return measure_wire::Fault::hang;
    return measure_wire::Fault::none;
}

}  // namespace qvn::audio_measure
