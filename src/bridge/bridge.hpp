// The bridge to the control plane: N named native threads run control-plane methods while
// request tasks await one-shot replies, so runtime threads never wait on the host.
#pragma once
#include "base/cpus.hpp"
#include "failures/errors.hpp"
#include "rt/oneshot.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvn::bridge {

using Answer = std::expected<std::string, errors::PublicError>;

// Called on each bridge thread as it exits, with the argument "{}".
inline constexpr std::string_view kCloseThreadResourcesMethod = "close_thread_resources";

// The seam to the host: implemented over Python in src/python, by fakes in the tests.
// Every method runs on a bridge thread. A thread calls thread_started once, then runs jobs in
// batches: batch_begins, invoke once per job, batch_ends; then thread_exiting once.
class ControlPlane {
public:
    virtual ~ControlPlane() = default;
    virtual void thread_started() {}
    // What every invoke needs (the interpreter lock) is taken once per batch, not per call:
    // jobs queued behind each other run without handing it back and forth. True when a lock is
    // then held until batch_ends: the batch's answers are sent by other threads meanwhile.
    virtual bool batch_begins() { return false; }
    // `method` is valid for the duration of the call (the job owns the text). `argument` was
    // made on the caller's thread, which frees it: an implementation may move it into its
    // answer (its storage reused for the answer's text) but should not let it go otherwise, as
    // memory one thread frees into another's heap takes that heap's lock from under it. An
    // exception thrown here fails this call only, with the internal bridge error.
    virtual Answer invoke(std::string_view method, std::string& argument) = 0;
    virtual void batch_ends() {}
    // Called once as each bridge thread exits (the host's kCloseThreadResourcesMethod).
    virtual void thread_exiting() {}
};

// 500 "internal_error" of type "api_error": the transport's own failure answer.
errors::PublicError internal_bridge_error();

// One control-plane call: the method and its one argument.
struct Call {
    std::string method;
    std::string argument;
};

// The answers of a joint call, each the host's own for its call.
struct JointAnswer {
    Answer lead;
    Answer answer;
};

// The leading call of a joint job, and once run its answer and when the host gave it (the end of
// the leading call and the start of the other). Held by pointer: a plain call's job and reply
// carry one null pointer, no more.
struct Lead {
    Call call;
    Answer answer;
    std::chrono::steady_clock::time_point done;
    // The other call runs only when this one answered (no public error).
    bool gates = false;
};

// What a job's reply channel carries: the answer, and when the job obtained its permit (the
// start of what bridge_call_ms measures); for a joint job also its lead, run.
struct Reply {
    Answer answer;
    std::chrono::steady_clock::time_point start;
    std::unique_ptr<Lead> lead;
    // The call's argument, handed back so that its caller's thread, which made it, frees it.
    std::string argument;
};

// What closes an answer whose caller stopped waiting once the host had the call (what the
// answer opened with the host, say, must still be closed). Runs once with that answer, on the
// bridge thread that ran the call or on the caller's thread as it goes away; it must not block
// and must not call the host itself (it may start tasks that make further calls).
using Orphan = std::function<void(Answer)>;

struct Job {
    std::string argument;
    // Owned: a bridge thread reads it after the caller may have let its own text go.
    std::string method;
    rt::oneshot::Sender<Reply> reply;
    std::uint64_t id = 0;  // arrival number, to withdraw it while it is not running yet
    std::chrono::steady_clock::time_point start;
    // Shared with the caller: whichever end is left with an untaken answer runs it.
    std::shared_ptr<const Orphan> orphan;
    // A call the host runs first, on the same thread and under the same permit.
    std::unique_ptr<Lead> lead;
};

// Most jobs one thread runs in one batch before it lets the host's lock go: others waiting for
// it (host threads, another bridge thread) get their turn at least that often. A no-op call
// takes a microsecond or two, so a full batch holds the lock well under the interpreter's own
// switch interval (5 ms); each hand-over of the lock costs a wake-up of the thread taking it.
inline constexpr std::size_t kBatchLimit = 256;

// How long bridge threads and callers stay awake for each other. Waking a parked thread costs
// tens of microseconds on a virtual machine, far more than a call that answers at once, so a
// hand-off to a thread that is still awake is what keeps a call cheap at low load.
struct Wakefulness {
    // A thread that has just finished work watches for the next job this long before it sleeps
    // (one thread at a time, giving its CPU to any other thread ready to run there). Longer
    // than the gap between a request's calls and between requests on a busy connection.
    std::chrono::nanoseconds thread_spin = std::chrono::microseconds(200);
    // A caller whose job went to such a thread watches for the answer this long before its task
    // parks; its runtime thread never waits on the host longer than that. About what a call
    // that answers at once takes, so the answer needs no wake-up of the caller's thread.
    std::chrono::nanoseconds caller_watch = std::chrono::microseconds(15);
    // A spinning thread not seen running within this long may have lost its CPU to other
    // threads (a busy machine): work goes to a sleeping thread instead, which a wake-up puts on
    // a CPU at once, rather than wait for the spinner's next time slice.
    std::chrono::nanoseconds spinner_off_cpu = std::chrono::microseconds(20);
    // A thread whose batch ran out of jobs keeps the host's lock and watches this long for the
    // next one: under load the next call comes within microseconds, and handing the lock to
    // another thread costs a wake-up each time. Only while the calls come closer together than
    // this on average: a linger they outlast takes CPU from the callers for nothing.
    std::chrono::nanoseconds batch_linger = std::chrono::microseconds(20);
};

class Bridge {
public:
    // Starts N = max(threads, 1) threads named "gateway-bridge-<i>" and N permits; the error
    // names the index that could not be started, once the earlier threads have been joined (so
    // the caller must not hold what a thread needs to start or to exit). A batch holds at most
    // max(batch_limit, 1) jobs.
    static std::expected<std::shared_ptr<Bridge>, std::string> make(std::shared_ptr<ControlPlane> control_plane,
                                                                     std::size_t threads,
                                                                     std::size_t batch_limit = kBatchLimit,
                                                                     Wakefulness wakefulness = {});
    // Closes the queue (queued jobs still run) and joins the threads in index order.
    ~Bridge();
    // The same, earlier: when it returns no host call runs and every orphan has run, so what
    // the calls' answers refer to (an executor, say) may go. Idempotent; calls made after it
    // answer the internal error.
    void shutdown();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Any number of concurrent callers. A call waits, first come first served, for one of the N
    // permits and then for its reply; a permit bounds the calls queued for or running in the
    // host, and returns as soon as the host has answered, before the answer is sent. A caller
    // that stops waiting before a thread has taken its job withdraws it (nothing runs, its
    // permit returns at once); after that the job still runs, holding its permit until the host
    // has answered, and its answer goes to `orphan` when one is given. The call owns both texts:
    // an awaitable spawned with temporaries stays valid.
    boost::asio::awaitable<Answer> call(std::string method, std::string argument, Orphan orphan = {});
    // Two calls in one job: one thread runs `lead`, then the other call whatever the lead
    // answered, and sends both answers back in one reply, so the pair costs one hand-off and one
    // wake-up of the caller. The job holds one permit for both; withdrawn, neither runs; once a
    // thread has it, both run, and the second call's answer goes to `orphan` as `call`'s does
    // (the lead's is dropped). Each call is one observation of bridge_call_ms.
    boost::asio::awaitable<JointAnswer> call_after(Call lead, std::string method, std::string argument,
                                                   Orphan orphan = {});
    // As call_after, but the other call runs only when the lead answered and its caller still
    // waits: after a lead's public error, or once the caller has stopped waiting, the host never
    // sees it, and its answer (and what `orphan` gets) is the internal bridge error; only the lead
    // is then an observation of bridge_call_ms.
    boost::asio::awaitable<JointAnswer> call_if_answered(Call lead, std::string method, std::string argument,
                                                         Orphan orphan = {});

    std::size_t thread_count() const { return thread_count_; }
    // For tests and diagnostics: free permits, calls waiting for one, jobs waiting for a thread,
    // threads asleep or watching for work, threads watching for work.
    std::size_t permits_available() const;
    std::size_t waiting_for_permit() const;
    std::size_t queued() const;
    // Calls submitted and not yet done with: waiting for a permit or a thread, run by the host,
    // or having their answer sent (an orphan action included). Lock-free.
    std::size_t calls_under_way() const;
    std::size_t idle_threads() const;
    std::size_t spinning_threads() const;
    // Whether a batch that ran out of jobs is watching for the next one.
    bool batch_lingering() const;
    // Since the start: sleeping threads signalled, and answers a caller took while it watched
    // for them (its task never parked).
    std::uint64_t sleeper_wakeups() const;
    std::uint64_t answers_watched() const;
    // Whether a caller is watching for its answer now.
    bool caller_watching() const;

private:
    enum class Role { search, exit };

    // The permits, the jobs and the threads' coordination, under one mutex.
    //
    // A waiting caller's job waits here, not the caller: a returned permit passes straight to
    // the next job, which a bridge thread can run at once, without a round trip through the
    // caller's runtime thread.
    //
    // A thread takes jobs only once it holds what invoke needs, so a job never waits in the hands
    // of a thread that waits for that lock while another thread holding it could run the job.
    // At most one thread at a time is woken to look for jobs ("searching"): it stands by for the
    // host's lock while a batch runs, which costs nothing while the batch holds it, and takes
    // over as soon as a call lets the lock go (a host call waiting on I/O). The thread running a
    // batch sends each answer itself as soon as the host has given it: sending only queues the
    // caller's wake-up with its runtime thread (rt::park's inbox), without a system call while
    // that thread is awake. A batch that runs out of jobs keeps the host's lock and watches for
    // the next job a short while, since under load it comes within microseconds and handing the
    // lock to another thread costs a wake-up.
    //
    // A thread with nothing left to do watches for work a short while before it sleeps (one
    // thread at a time): a role handed to it needs no wake-up, and a caller whose job it took
    // watches for the answer a shorter while before parking, so that a call which answers at
    // once resumes its caller without waking the caller's runtime thread either.
    struct Queue {
        mutable std::mutex mutex;
        std::condition_variable ready;
        std::deque<Job> jobs;     // holding a permit, waiting for a thread
        std::atomic<std::size_t> job_count{0};  // jobs.size(), read by a lingering batch
        bool lingering = false;                 // a batch watches for the next job itself
        // The gap between calls as the callers submit them, averaged over the last few (none
        // until two have come): a batch lingers only when the next call is due within its linger.
        std::chrono::steady_clock::time_point last_submit{};
        std::optional<std::chrono::nanoseconds> call_gap;
        std::atomic<bool> closing{false};       // `closed`, for a lingering batch to see
        std::deque<Job> waiting;  // waiting for a permit, in arrival order
        std::size_t free_permits = 0;
        bool closed = false;
        std::size_t batch_limit = kBatchLimit;
        std::size_t idle = 0;             // threads asleep on `ready` or spinning
        std::size_t search_wakeups = 0;   // roles handed to the next threads that wake
        std::size_t searching = 0;        // threads woken for jobs that hold none yet
        std::size_t notifies = 0;         // wake-ups to signal once the mutex is let go
        // The one thread that watches for work before it sleeps: a role handed to it costs no
        // wake-up. It is counted in `idle`.
        std::size_t spinning = 0;
        bool spinner_free = false;                // spinning and not handed a role yet
        std::atomic<bool> spinner_called{false};  // a role (or the close) was handed to it
        std::optional<Role> spinner_role;         // the role handed to it: no other thread takes it
        std::atomic<std::chrono::steady_clock::rep> spinner_seen{0};  // when it last ran
        Wakefulness wakefulness;
        // Callers skip watching while this is above zero: set after a watch the answer outlasted
        // (a host slower than the watch), so that they do not keep paying for watches in vain.
        std::atomic<std::uint32_t> watch_skips{0};
        std::atomic<bool> watchers{false};  // a caller is watching
        std::uint64_t wakeups = 0;
        std::atomic<std::uint64_t> watched{0};
        std::uint64_t next_id = 0;
        std::atomic<std::size_t> under_way{0};  // see calls_under_way
    };

    // Holds the queue's mutex; the threads marked for waking meanwhile are signalled after it is
    // let go, so that a woken thread does not block at once on the mutex its waker still holds.
    class Locked {
    public:
        // The queue's lock is held for a few hundred nanoseconds at a time (cpus::lock_briefly).
        explicit Locked(Queue& queue) : queue_(queue), lock_(cpus::lock_briefly(queue.mutex)) {}
        ~Locked();
        Locked(const Locked&) = delete;
        Locked& operator=(const Locked&) = delete;

    private:
        Queue& queue_;
        std::unique_lock<std::mutex> lock_;
    };

    // When its caller stops waiting: withdraws a job no thread has taken yet (waiting for its
    // permit or for a thread), else leaves an answer already sent to the orphan action.
    struct Withdrawal {
        std::shared_ptr<Queue> queue;
        std::uint64_t id = 0;
        rt::oneshot::Receiver<Reply>* receiver = nullptr;
        std::shared_ptr<const Orphan> orphan;
        ~Withdrawal();
    };

    // `running`: granted, and handed to a thread already awake.
    enum class Submitted { refused, granted, running, waiting };

    Bridge() = default;
    static void worker_loop(std::shared_ptr<Queue> queue, std::shared_ptr<ControlPlane> control_plane);
    template <class Result>
    boost::asio::awaitable<Result> exchange(std::string method, std::string argument, std::unique_ptr<Lead> lead,
                                            Orphan orphan);
    // Watches about as long as `calls` calls that answer at once take.
    static std::optional<Reply> watch_for_reply(Queue& queue, rt::oneshot::Receiver<Reply>& receiver,
                                                std::size_t calls);
    static Submitted submit(Queue& queue, Job&& job, std::uint64_t& id);
    static Role next_role(Queue& queue);
    static void run_batch(Queue& queue, ControlPlane& control_plane);
    static void send(Job& job, Reply&& reply);
    static void return_permit_locked(Queue& queue, bool wake);
    static void wake_searcher_locked(Queue& queue);
    static void note_call_locked(Queue& queue, std::chrono::steady_clock::time_point now);
    static bool calls_due_within_linger_locked(const Queue& queue);
    static std::size_t free_threads_locked(const Queue& queue);
    static bool spinner_on_cpu(const Queue& queue);
    static void hand_role_locked(Queue& queue, Role role);
    static std::optional<Role> spin_for_role(Queue& queue, std::unique_lock<std::mutex>& lock);
    static std::optional<Job> take_job_locked(Queue& queue, bool searching);
    static void queue_job_locked(Queue& queue, Job&& job);
    static std::optional<Job> linger_for_job(Queue& queue);
    void close_queue();

    std::shared_ptr<Queue> queue_;
    std::mutex workers_mutex_;
    std::vector<std::thread> workers_;
    std::size_t thread_count_ = 0;
};

}  // namespace qvn::bridge
