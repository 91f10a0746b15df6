#include "bridge/bridge.hpp"

#include "base/thread_name.hpp"

#include "base/cpus.hpp"
#include "bridge/metrics.hpp"
#include "rt/park.hpp"
#include "rt/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

namespace qvn::bridge {

namespace {

// Calls whose callers do not watch after a watch that the answer outlasted.
constexpr std::uint32_t kWatchSkipsAfterMiss = 16;

}  // namespace

errors::PublicError internal_bridge_error() { return errors::PublicError::internal(); }

std::expected<std::shared_ptr<Bridge>, std::string> Bridge::make(std::shared_ptr<ControlPlane> control_plane,
                                                                 std::size_t threads, std::size_t batch_limit,
                                                                 Wakefulness wakefulness) {
    std::shared_ptr<Bridge> bridge(new Bridge());
    std::size_t n = std::max<std::size_t>(threads, 1);
    bridge->queue_ = std::make_shared<Queue>();
    bridge->queue_->batch_limit = std::max<std::size_t>(batch_limit, 1);
    bridge->queue_->free_permits = n;
    bridge->queue_->wakefulness = wakefulness;
    bridge->thread_count_ = n;
    for (std::size_t i = 0; i < n; ++i) {
        try {
            bridge->workers_.emplace_back([queue = bridge->queue_, control_plane, i] {
                // Linux keeps 15 bytes of a thread name: every bridge thread shows "gateway-bridge-".
                thread_name::set("gateway-bridge-" + std::to_string(i));
                worker_loop(queue, control_plane);
            });
        } catch (const std::system_error& error) {
            // The started threads find the queue closed and leave; none outlives the failure.
            bridge->shutdown();
            return std::unexpected("failed to start bridge worker " + std::to_string(i) + ": " +
                                   error.code().message());
        }
    }
    return bridge;
}

Bridge::~Bridge() { shutdown(); }

void Bridge::shutdown() {
    close_queue();
    std::lock_guard lock(workers_mutex_);
    for (auto& worker : workers_) {
        if (!worker.joinable()) continue;
        // The last owner can let go on a bridge thread (an orphan holding it, say): that
        // thread holds only the queue and leaves on its own once it sees it closed.
        if (worker.get_id() == std::this_thread::get_id()) {
            worker.detach();
        } else {
            worker.join();
        }
    }
}

std::size_t Bridge::permits_available() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->free_permits;
}

std::size_t Bridge::waiting_for_permit() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->waiting.size();
}

std::size_t Bridge::queued() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->jobs.size();
}

std::size_t Bridge::calls_under_way() const {
    return queue_->under_way.load(std::memory_order_acquire);
}

std::size_t Bridge::idle_threads() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->idle;
}

bool Bridge::batch_lingering() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->lingering;
}

std::size_t Bridge::spinning_threads() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->spinning;
}

std::uint64_t Bridge::sleeper_wakeups() const {
    std::lock_guard lock(queue_->mutex);
    return queue_->wakeups;
}

std::uint64_t Bridge::answers_watched() const { return queue_->watched.load(std::memory_order_relaxed); }

bool Bridge::caller_watching() const { return queue_->watchers.load(std::memory_order_acquire); }

void Bridge::close_queue() {
    if (!queue_) return;
    {
        std::lock_guard lock(queue_->mutex);
        queue_->closed = true;
        queue_->closing.store(true, std::memory_order_release);
        queue_->spinner_called.store(true, std::memory_order_release);
    }
    queue_->ready.notify_all();
}

Bridge::Locked::~Locked() {
    std::size_t wakes = std::exchange(queue_.notifies, 0);
    lock_.unlock();
    for (; wakes > 0; --wakes) queue_.ready.notify_one();
}

// --- callers -------------------------------------------------------------------------------

// The job's start holds the time of its submission, read once by the caller.
Bridge::Submitted Bridge::submit(Queue& queue, Job&& job, std::uint64_t& id) {
    const auto now = job.start;
    Locked lock(queue);
    if (queue.closed) return Submitted::refused;
    queue.under_way.fetch_add(1, std::memory_order_acq_rel);
    note_call_locked(queue, now);
    job.id = id = ++queue.next_id;
    if (queue.free_permits > 0 && queue.waiting.empty()) {
        --queue.free_permits;
        queue_job_locked(queue, std::move(job));
        // A batch that watches for work takes it without anyone being woken.
        if (queue.lingering) return Submitted::running;
        const bool spinner_was_free = queue.spinner_free;
        wake_searcher_locked(queue);
        return spinner_was_free && !queue.spinner_free ? Submitted::running : Submitted::granted;
    }
    queue.waiting.push_back(std::move(job));
    return Submitted::waiting;
}

Bridge::Withdrawal::~Withdrawal() {
    if (!queue) return;
    std::optional<Job> withdrawn;
    {
        Locked lock(*queue);
        auto same = [&](const Job& j) { return j.id == id; };
        if (auto it = std::find_if(queue->waiting.begin(), queue->waiting.end(), same); it != queue->waiting.end()) {
            withdrawn.emplace(std::move(*it));
            queue->waiting.erase(it);
        } else if (auto job = std::find_if(queue->jobs.begin(), queue->jobs.end(), same); job != queue->jobs.end()) {
            // The host never saw it: nothing to close, and its permit passes on at once.
            withdrawn.emplace(std::move(*job));
            queue->jobs.erase(job);
            queue->job_count.store(queue->jobs.size(), std::memory_order_release);
            return_permit_locked(*queue, true);
        }
    }
    if (withdrawn) {
        queue->under_way.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    if (!orphan || !receiver) return;
    // A thread has the job: an answer it sent that was never taken is closed here; one it sends
    // from now on is refused, and the thread closes it.
    try {
        if (auto left = receiver->close()) (*orphan)(std::move(left->answer));
    } catch (...) {
        // The action failed on its own: nothing more can be done for that answer.
    }
}

// The reply if it comes within the caller's watch, which is skipped for a while after a watch
// the answer outlasted.
std::optional<Reply> Bridge::watch_for_reply(Queue& queue, rt::oneshot::Receiver<Reply>& receiver,
                                             std::size_t calls) {
    std::uint32_t skips = queue.watch_skips.load(std::memory_order_relaxed);
    if (skips > 0) {
        // Callers racing here may skip once more or less: it only steers how often they watch.
        queue.watch_skips.store(skips - 1, std::memory_order_relaxed);
        return std::nullopt;
    }
    // One caller at a time: under load a runtime thread has other tasks to run meanwhile. With
    // every worker busy, the bridge thread that answers waits for a CPU this watch would keep.
    if (rt::every_worker_busy()) return std::nullopt;
    if (queue.watchers.exchange(true, std::memory_order_acquire)) return std::nullopt;
    std::optional<Reply> reply;
    const auto deadline = std::chrono::steady_clock::now() + queue.wakefulness.caller_watch * calls;
    for (unsigned round = 1;; ++round) {
        reply = receiver.try_receive();
        if (reply) {
            queue.watched.fetch_add(1, std::memory_order_relaxed);
            break;
        }
        for (int i = 0; i < 8; ++i) cpus::relax();
        if (round % 8 == 0 && (std::chrono::steady_clock::now() >= deadline || rt::every_worker_busy())) {
            queue.watch_skips.store(kWatchSkipsAfterMiss, std::memory_order_relaxed);
            break;
        }
    }
    queue.watchers.store(false, std::memory_order_release);
    return reply;
}

namespace {

// What a caller gets when no thread answered its job (refused, or dropped unanswered).
template <class Result>
Result unanswered() {
    if constexpr (std::is_same_v<Result, JointAnswer>) {
        return JointAnswer{std::unexpected(internal_bridge_error()), std::unexpected(internal_bridge_error())};
    } else {
        return std::unexpected(internal_bridge_error());
    }
}

}  // namespace

template <class Result>
boost::asio::awaitable<Result> Bridge::exchange(std::string method, std::string argument, std::unique_ptr<Lead> lead,
                                                Orphan orphan) {
    constexpr bool joint = std::is_same_v<Result, JointAnswer>;
    const rt::park::HandOff handed_off;
    auto [sender, receiver] = rt::oneshot::make<Reply>();
    // Declared after the receiver, so it acts before the receiver goes away with the caller.
    Withdrawal withdrawal;
    withdrawal.receiver = &receiver;
    const auto submitted_at = std::chrono::steady_clock::now();
    // The job is made and queued in a function of its own: it leaves at once, and so takes no
    // room in this frame.
    const Submitted submitted = [&] {
        Job job{std::move(argument), std::move(method), std::move(sender)};
        job.lead = std::move(lead);
        job.start = submitted_at;
        if (orphan) job.orphan = std::make_shared<const Orphan>(std::move(orphan));
        withdrawal.orphan = job.orphan;
        return submit(*queue_, std::move(job), withdrawal.id);
    }();
    std::optional<Reply> reply;
    if (submitted == Submitted::refused) co_return unanswered<Result>();
    withdrawal.queue = queue_;
    if (submitted == Submitted::running) reply = watch_for_reply(*queue_, receiver, joint ? 2 : 1);
    if (!reply) reply = co_await receiver.receive();
    withdrawal.queue.reset();  // answered, or dropped by a thread: nothing is left to close
    auto& histogram = metrics::METRICS.bridge_call_ms;
    if (!reply) {
        histogram.observe_since(submitted_at);
        if constexpr (joint) histogram.observe_since(submitted_at);
        co_return unanswered<Result>();
    }
    if constexpr (joint) {
        // Each call measured on its own: the lead until the host answered it, the other from
        // there to its reply.
        if (!reply->lead) {
            histogram.observe_since(reply->start);
            histogram.observe_since(reply->start);
            co_return JointAnswer{std::unexpected(internal_bridge_error()), std::move(reply->answer)};
        }
        histogram.observe(reply->lead->done - reply->start);
        if (!reply->lead->gates || reply->lead->answer) histogram.observe_since(reply->lead->done);
        co_return JointAnswer{std::move(reply->lead->answer), std::move(reply->answer)};
    } else {
        histogram.observe_since(reply->start);
        co_return std::move(reply->answer);
    }
}

// Plain functions over the one coroutine: no frame of their own. Its text arguments are moved
// from named ones: g++ 12 may relocate a temporary argument of a coroutine bitwise, which breaks
// strings held in place.
boost::asio::awaitable<Answer> Bridge::call(std::string method, std::string argument, Orphan orphan) {
    return exchange<Answer>(std::move(method), std::move(argument), nullptr, std::move(orphan));
}

boost::asio::awaitable<JointAnswer> Bridge::call_after(Call lead, std::string method, std::string argument,
                                                       Orphan orphan) {
    auto joint = std::make_unique<Lead>(Lead{std::move(lead), Answer(), {}});
    return exchange<JointAnswer>(std::move(method), std::move(argument), std::move(joint), std::move(orphan));
}

boost::asio::awaitable<JointAnswer> Bridge::call_if_answered(Call lead, std::string method, std::string argument,
                                                             Orphan orphan) {
    auto joint = std::make_unique<Lead>(Lead{std::move(lead), Answer(), {}, true});
    return exchange<JointAnswer>(std::move(method), std::move(argument), std::move(joint), std::move(orphan));
}

// --- bridge threads ------------------------------------------------------------------------

namespace {

Answer invoke_caught(ControlPlane& control_plane, std::string_view method, std::string& argument) {
    try {
        return control_plane.invoke(method, argument);
    } catch (...) {
        // A host implementation that throws fails its own call only.
        return std::unexpected(internal_bridge_error());
    }
}

// A joint job's lead, run just before its other call (which runs whatever the lead answered, or for a
// gating lead only when it answered).
// Out of line: a plain call's path keeps its one inlined invoke.
[[gnu::noinline]] void run_lead(ControlPlane& control_plane, Lead& lead) {
    lead.answer = invoke_caught(control_plane, lead.call.method, lead.call.argument);
    lead.done = std::chrono::steady_clock::now();
}

}  // namespace

// Threads asleep or spinning that no role has been handed to yet.
std::size_t Bridge::free_threads_locked(const Queue& queue) {
    const std::size_t handed = queue.search_wakeups + (queue.spinner_role ? 1 : 0);
    return queue.idle > handed ? queue.idle - handed : 0;
}

// Whether the spinning thread has looked at the clock lately. One that has not may have lost
// its CPU to other threads (a busy machine): a role handed to it could wait a whole time slice,
// while a sleeping thread that is woken gets a CPU at once.
bool Bridge::spinner_on_cpu(const Queue& queue) {
    const auto seen = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(queue.spinner_seen.load(std::memory_order_relaxed)));
    return std::chrono::steady_clock::now() - seen < queue.wakefulness.spinner_off_cpu;
}

void Bridge::note_call_locked(Queue& queue, std::chrono::steady_clock::time_point now) {
    const auto previous = std::exchange(queue.last_submit, now);
    if (previous == std::chrono::steady_clock::time_point{}) return;
    const std::chrono::nanoseconds gap = std::max(now - previous, std::chrono::steady_clock::duration::zero());
    if (!queue.call_gap) {
        queue.call_gap = gap;
        return;
    }
    *queue.call_gap += (gap - *queue.call_gap) / 8;
}

// A batch that ran out of jobs lingers when the calls come closer together than its linger:
// a linger the next call outlasts only burns the CPU the callers need.
bool Bridge::calls_due_within_linger_locked(const Queue& queue) {
    return !queue.call_gap || *queue.call_gap < queue.wakefulness.batch_linger;
}

// A role goes to the spinning thread when it has none yet (only it can take it) and is running,
// else to a sleeping one.
void Bridge::hand_role_locked(Queue& queue, Role role) {
    if (queue.spinner_free && spinner_on_cpu(queue)) {
        queue.spinner_free = false;
        queue.spinner_role = role;
        queue.spinner_called.store(true, std::memory_order_release);
        return;
    }
    ++queue.search_wakeups;
    ++queue.notifies;
    ++queue.wakeups;
}

void Bridge::wake_searcher_locked(Queue& queue) {
    if (queue.searching > 0 || free_threads_locked(queue) == 0) return;
    ++queue.searching;
    hand_role_locked(queue, Role::search);
}

// Watches, without the mutex, for a role handed to this thread (or the close), for a bounded
// time; the role, if one was handed, counted by its giver as a woken thread's is. Called and
// returns with the mutex held.
std::optional<Bridge::Role> Bridge::spin_for_role(Queue& queue, std::unique_lock<std::mutex>& lock) {
    auto now = std::chrono::steady_clock::now();
    const auto deadline = now + queue.wakefulness.thread_spin;
    ++queue.spinning;
    queue.spinner_free = true;
    queue.spinner_called.store(false, std::memory_order_relaxed);
    queue.spinner_seen.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    lock.unlock();
    for (unsigned round = 1; !queue.spinner_called.load(std::memory_order_acquire); ++round) {
        if (round % 8 != 0) {
            cpus::relax();
            continue;
        }
        // Another thread ready to run on this CPU (one this thread has just woken, say) runs
        // first: a spinner never holds it up.
        sched_yield();
        now = std::chrono::steady_clock::now();
        if (now >= deadline || rt::every_worker_busy()) break;
        queue.spinner_seen.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    }
    lock.lock();
    // A role may have come between the last look and the lock.
    --queue.spinning;
    queue.spinner_free = false;
    return std::exchange(queue.spinner_role, std::nullopt);
}

// The permit of an answered job passes to the first caller waiting for one, whose job joins the
// queue at once: the caller is not woken to queue it.
void Bridge::return_permit_locked(Queue& queue, bool wake) {
    if (queue.waiting.empty()) {
        ++queue.free_permits;
        return;
    }
    Job next = std::move(queue.waiting.front());
    queue.waiting.pop_front();
    next.start = std::chrono::steady_clock::now();
    queue_job_locked(queue, std::move(next));
    if (wake) wake_searcher_locked(queue);
}

void Bridge::queue_job_locked(Queue& queue, Job&& job) {
    queue.jobs.push_back(std::move(job));
    queue.job_count.store(queue.jobs.size(), std::memory_order_release);
}

std::optional<Job> Bridge::take_job_locked(Queue& queue, bool searching) {
    if (searching) --queue.searching;
    if (queue.jobs.empty()) return std::nullopt;
    std::optional<Job> job(std::move(queue.jobs.front()));
    queue.jobs.pop_front();
    queue.job_count.store(queue.jobs.size(), std::memory_order_relaxed);
    // The job just taken may keep this thread (a host call that lets the lock go while it waits
    // on I/O): the next one in line gets a thread to stand by for it.
    if (!queue.jobs.empty()) wake_searcher_locked(queue);
    return job;
}

void Bridge::send(Job& job, Reply&& reply) {
    auto refused = job.reply.send_or_return(std::move(reply));
    // The caller is gone: the answer is dropped unless something must close what it opened.
    if (!refused || !job.orphan) return;
    try {
        (*job.orphan)(std::move(refused->answer));
    } catch (...) {
        // The action failed on its own: nothing more can be done for that answer.
    }
}

Bridge::Role Bridge::next_role(Queue& queue) {
    auto lock = cpus::lock_briefly(queue.mutex);
    for (;;) {
        if (!queue.jobs.empty() && (queue.searching == 0 || queue.closed)) {
            ++queue.searching;
            return Role::search;
        }
        // Waiting callers get their permits from threads still running or sending answers.
        if (queue.closed && queue.jobs.empty()) return Role::exit;
        ++queue.idle;
        // No spinning while every runtime worker is busy: the CPU it takes is theirs, and the
        // work it would wait for comes from them.
        if (queue.spinning == 0 && !queue.closed && queue.wakefulness.thread_spin.count() > 0 &&
            !rt::every_worker_busy()) {
            const std::optional<Role> handed = spin_for_role(queue, lock);
            if (handed) {
                --queue.idle;
                return *handed;  // counted in `searching` by the giver
            }
        }
        queue.ready.wait(lock, [&] { return queue.search_wakeups > 0 || queue.closed; });
        --queue.idle;
        if (queue.search_wakeups > 0) {
            --queue.search_wakeups;  // counted in `searching` by the waker
            return Role::search;
        }
    }
}

void Bridge::worker_loop(std::shared_ptr<Queue> queue, std::shared_ptr<ControlPlane> control_plane) {
    control_plane->thread_started();
    for (;;) {
        Role role = next_role(*queue);
        if (role == Role::exit) break;
        run_batch(*queue, *control_plane);
    }
    control_plane->thread_exiting();
}

// Takes and runs jobs in queue order, one at a time, until the queue stays empty for the linger
// or the batch is full. A job's permit returns as soon as the host has answered it, so a caller
// waiting for a permit has its job run in the same batch. Each answer is sent at once: that only
// queues the caller's wake-up with its runtime thread, which costs no system call while that
// thread is awake.
void Bridge::run_batch(Queue& queue, ControlPlane& control_plane) {
    control_plane.batch_begins();
    std::optional<Job> job;
    {
        Locked lock(queue);
        job = take_job_locked(queue, true);
    }
    const bool may_linger = queue.wakefulness.batch_linger.count() > 0;
    for (std::size_t ran = 1; job; ++ran) {
        if (job->lead) run_lead(control_plane, *job->lead);
        // A gated call is not made once its caller has stopped waiting: what it opens with the
        // host (an admission) would only have to be closed again.
        const bool gated_off = job->lead && job->lead->gates && (!job->lead->answer || job->reply.is_closed());
        Reply reply{gated_off ? Answer(std::unexpected(internal_bridge_error()))
                              : invoke_caught(control_plane, job->method, job->argument),
                    job->start, std::move(job->lead), std::move(job->argument)};
        Job done = std::move(*job);
        job.reset();
        const bool full = ran >= queue.batch_limit;
        bool linger = false;
        {
            Locked lock(queue);
            // The job that takes this permit needs a thread of its own when this batch stops.
            return_permit_locked(queue, full);
            if (!full) job = take_job_locked(queue, false);
            // From here on a new job is left to this batch: nobody is woken for it.
            linger = !job && !full && may_linger && !queue.closed && calls_due_within_linger_locked(queue);
            if (linger) queue.lingering = true;
        }
        send(done, std::move(reply));
        queue.under_way.fetch_sub(1, std::memory_order_acq_rel);
        if (linger) job = linger_for_job(queue);
    }
    control_plane.batch_ends();
}

// With the host's lock still held, watches a short while for a job that no other thread is
// woken for meanwhile (the batch has marked itself lingering).
std::optional<Job> Bridge::linger_for_job(Queue& queue) {
    const auto deadline = std::chrono::steady_clock::now() + queue.wakefulness.batch_linger;
    for (unsigned round = 1; queue.job_count.load(std::memory_order_acquire) == 0; ++round) {
        if (queue.closing.load(std::memory_order_acquire)) break;
        cpus::relax();
        if (round % 8 == 0 && std::chrono::steady_clock::now() >= deadline) break;
    }
    Locked lock(queue);
    queue.lingering = false;
    return take_job_locked(queue, false);
}

}  // namespace qvn::bridge
