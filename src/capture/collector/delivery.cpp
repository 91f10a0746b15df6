/*
 * Records reach one worker thread by two roads and leave through a Sink. submit_wait reserves room
 * in the shared counters, queues a Pending and blocks for its acknowledgement; checkpoint appends
 * to a separate deque without waiting, and its room is reserved when the worker admits it. The
 * worker turns records into payloads, delivers them in batches and retries what was not taken
 * after growing delays. Destroying a Pending gives its room back, whatever became of the record.
 * Call close_sender before join_until: the worker's loop returns only when no sender is left and
 * both queues are empty.
 */
#include "capture/collector/delivery.hpp"

#include "base/saturating.hpp"
#include "base/thread_name.hpp"
#include "capture/record/logprobs.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <thread>
#include <utility>

namespace qvn::capture::delivery {
namespace {

class SteadyClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    void sleep_for(std::chrono::nanoseconds duration) const override { std::this_thread::sleep_for(duration); }
};

// The delivery queue: bounded, several senders, the worker as its one receiver. An empty item
// is a wake-up sent by `checkpoint`.
using Item = std::optional<Pending>;

// The mutex guards everything but capacity. readable is signalled for a new item or the last
// sender's leaving, writable for a freed slot or the receiver's leaving, so neither side keeps
// waiting for one that is gone.
struct QueueState {
    // With a capacity of 0, size() < capacity would never hold and send would wait as long as the
    // receiver lived.
    explicit QueueState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}
    std::mutex mutex;
    std::condition_variable readable;
    std::condition_variable writable;
    std::deque<Item> items;
    const std::size_t capacity;
    std::size_t senders = 0;
    bool receiver_alive = true;
};

class QueueSender {
public:
    explicit QueueSender(std::shared_ptr<QueueState> state) : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    // Delegating counts the copy as a sender of its own. There is no move constructor, so a move
    // copies too, and each object's destructor takes off exactly one.
    QueueSender(const QueueSender& other) : QueueSender(other.state_) {}
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) state_->readable.notify_all();
    }

    // Puts the item when there is room now; the caller keeps it otherwise.
    bool try_send(Item& item) {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver_alive || state_->items.size() >= state_->capacity) return false;
        state_->items.push_back(std::move(item));
        state_->readable.notify_one();
        return true;
    }
    // Waits for room; false, the caller keeping the item, once the receiver is gone.
    bool send(Item& item) {
        std::unique_lock lock(state_->mutex);
        state_->writable.wait(lock, [&] { return !state_->receiver_alive || state_->items.size() < state_->capacity; });
        if (!state_->receiver_alive) return false;
        // The caller's optional still holds a moved-from Pending afterwards; its null counters_
        // keep its destructor from giving the same reservation back twice.
        state_->items.push_back(std::move(item));
        state_->readable.notify_one();
        return true;
    }

private:
    std::shared_ptr<QueueState> state_;
};

class QueueReceiver {
public:
    explicit QueueReceiver(std::shared_ptr<QueueState> state) : state_(std::move(state)) {}
    QueueReceiver(QueueReceiver&&) noexcept = default;
    ~QueueReceiver() {
        // A moved-from receiver has no state and must not close the queue that its successor
        // reads.
        if (!state_) return;
        std::deque<Item> left;
        {
            std::lock_guard lock(state_->mutex);
            // Cleared under the same lock that empties the queue, so a sender cannot add an item
            // after the swap; blocked senders wake and answer false.
            state_->receiver_alive = false;
            left.swap(state_->items);
            state_->writable.notify_all();
        }
        // Records left behind are released here, outside the queue's lock.
    }

    enum class Got { item, timeout, disconnected };
    // The next item, waiting until `until` on the steady clock.
    Got receive_until(std::chrono::steady_clock::time_point until, Item& out) {
        std::unique_lock lock(state_->mutex);
        for (;;) {
            if (!state_->items.empty()) {
                // Emptied first, so that a wake-up leaves `out` without a value, which is how the
                // worker tells it from a record.
                out.reset();
                if (state_->items.front()) out.emplace(std::move(*state_->items.front()));
                state_->items.pop_front();
                state_->writable.notify_one();
                return Got::item;
            }
            // Tested only once the queue is empty: items sent before the last sender left are
            // still handed out.
            if (state_->senders == 0) return Got::disconnected;
            // An item or a disconnect may come in just as the wait times out, so both are looked
            // at again under the lock and win over the timeout.
            if (state_->readable.wait_until(lock, until) == std::cv_status::timeout && state_->items.empty() &&
                state_->senders != 0)
                return Got::timeout;
        }
    }

private:
    std::shared_ptr<QueueState> state_;
};

struct Prepared {
    std::unique_ptr<Payload> payload;
    Pending pending;
};

}  // namespace

// Held by the Delivery and by the worker's thread, so it outlives a Delivery whose thread was
// detached. Where locks nest, sender_mutex comes before checkpoint_mutex, and checkpoint_mutex
// before counters->room; keep that order to avoid a deadlock.
struct Delivery::Shared {
    std::shared_ptr<Counters> counters = std::make_shared<Counters>();
    std::uint64_t maximum_records = 0;
    std::uint64_t record_budget = 0;
    std::uint64_t preparation_reserve = 0;
    std::uint64_t maximum_record_bytes = 0;

    std::mutex checkpoint_mutex;
    std::deque<Checkpoint> checkpoints;

    std::shared_ptr<QueueState> queue;
    std::mutex sender_mutex;
    std::optional<QueueSender> sender;

    std::mutex worker_mutex;
    std::optional<std::thread> worker;
    std::atomic<bool> worker_finished{false};
    std::atomic<bool> worker_abnormal{false};
};

AckSender& AckSender::operator=(AckSender&& other) noexcept {
    if (this != &other) {
        // Lets go of the old state first, waking its waiter without a value. Self-assignment is
        // excluded because this would throw away the very state being assigned.
        drop();
        state_ = std::move(other.state_);
    }
    return *this;
}

AckSender::~AckSender() { drop(); }

void AckSender::send(bool value) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    // One answer at most: a second send finds sender_alive false and changes nothing.
    if (!state_->sender_alive) return;
    state_->value = value;
    state_->sender_alive = false;
    state_->signal.notify_all();
}

void AckSender::drop() {
    if (!state_) return;
    // Declared ahead of the lock guard, so the mutex is still alive when the guard unlocks it,
    // even if this was the last reference. The emptied state_ makes a second drop do nothing.
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_alive = false;
    state->signal.notify_all();
}

Pending::Pending(std::shared_ptr<Counters> counters, std::uint64_t reservation)
    : counters_(std::move(counters)), reservation_(reservation) {}

// Moving counters_ out leaves the source null, which marks it as owing no room. A moved-from
// optional stays engaged, so the source's two acknowledgements are emptied explicitly.
Pending::Pending(Pending&& other) noexcept
    : acknowledgement(std::move(other.acknowledgement)),
      admission(std::move(other.admission)),
      wire_response(std::move(other.wire_response)),
      record(std::move(other.record)),
      lease(std::move(other.lease)),
      checkpoint_acknowledgement(std::move(other.checkpoint_acknowledgement)),
      from_checkpoint(other.from_checkpoint),
      counters_(std::move(other.counters_)),
      reservation_(other.reservation_) {
    other.acknowledgement.reset();
    other.checkpoint_acknowledgement.reset();
}

Pending::~Pending() {
    if (counters_) {
        // Taken although the counters are atomic: submit_wait tests for room under this mutex, so
        // a release cannot slip in between its test and its sleep and be missed.
        std::lock_guard lock(counters_->room);
        counters_->reserved_bytes.store(saturating::sub(counters_->reserved_bytes.load(), reservation_));
        counters_->records.store(saturating::sub(counters_->records.load(), 1));
        counters_->room_signal.notify_all();
    }
    // The parts go after the room is back: the acknowledgements, then the lease and admission.
    acknowledgement.reset();
    checkpoint_acknowledgement.reset();
    lease.reset();
    admission.reset();
}

std::shared_ptr<const Clock> steady_clock() {
    static const auto clock = std::make_shared<const SteadyClock>();
    return clock;
}

// An estimate taken before anything is decoded and kept unchanged for the record's life in
// delivery. A wire body of 1,000 bytes adds 1,280, plus the relay's size if there is one.
// checkpoint and submit_wait both measure with it, so the budget means the same on either road.
std::uint64_t reservation(const record::Record& record, const std::optional<response::WireResponse>& wire_response) {
    using saturating::add;
    std::uint64_t total = record::Record::heap_bytes(record);
    if (wire_response) {
        total = add(total, add(280, wire_response->body.size()));
        if (wire_response->relay) total = add(total, relay::Relay::size(*wire_response->relay));
    }
    return total;
}

// Answers nothing both when the deque is empty and when the head does not fit. Order is strict:
// with a budget of 1,000, 700 reserved and a head of 400, the head stays, and a record of 100
// behind it waits as well.
std::optional<Pending> admit_checkpoint(Delivery::Shared& shared) {
    std::lock_guard queue_lock(shared.checkpoint_mutex);
    if (shared.checkpoints.empty()) return std::nullopt;
    auto& counters = *shared.counters;
    Checkpoint& head = shared.checkpoints.front();
    {
        std::lock_guard room_lock(counters.room);
        if (counters.records.load() >= shared.maximum_records ||
            saturating::add(counters.reserved_bytes.load(), head.reservation) > shared.record_budget)
            return std::nullopt;
        counters.reserved_bytes.store(saturating::add(counters.reserved_bytes.load(), head.reservation));
        counters.records.fetch_add(1);
    }
    std::optional<Pending> pending;
    pending.emplace(shared.counters, head.reservation);
    pending->record = std::move(head.record);
    pending->wire_response = std::move(head.wire_response);
    pending->lease = std::move(head.lease);
    pending->checkpoint_acknowledgement = std::move(head.acknowledgement);
    pending->from_checkpoint = true;
    // `head` refers into the deque, so its parts are moved out before this and must not be touched
    // after it.
    shared.checkpoints.pop_front();
    return pending;
}

namespace {

bool checkpoints_empty(Delivery::Shared& shared) {
    std::lock_guard lock(shared.checkpoint_mutex);
    return shared.checkpoints.empty();
}

// Leaves the transport as it is when it or its wire_request is not an object.
void mark_body_apart(boost::json::value& transport) {
    auto* object = transport.if_object();
    if (!object) return;
    auto* wire = object->if_contains("wire_request");
    if (!wire || !wire->is_object()) return;
    // Assigning keeps a member's place; a missing one is appended.
    wire->get_object()["body_kind"] = "json";
    wire->get_object()["body"] = nullptr;
}

// Decodes what the request side left undecoded, then asks the destination for the payload: as
// is, again when the record holds logprobs, and once more without them.
std::unique_ptr<Payload> prepare(Pending& pending, Sink& sink, std::uint64_t limit) {
    if (!pending.record) return nullptr;
    record::Record& record = *pending.record;
    if (pending.wire_response) {
        response::WireResponse wire = std::move(*pending.wire_response);
        pending.wire_response.reset();
        if (wire.relay) {
            // A long body stays raw for the split form, which moves its strings into parts as it
            // parses; the transport then says a JSON body is carried apart.
            const auto threshold = sink.part_threshold();
            // Strictly longer: at a threshold of 4,096 a body of 4,096 bytes is decoded in place
            // and one of 4,097 is carried apart. Without a threshold nothing is. The exchange
            // below leaves the relay an empty body to decode.
            const bool apart = threshold && wire.relay->body.size() > *threshold;
            if (apart) record.wire_request_body = std::exchange(wire.relay->body, std::string());
            record.transport = relay::Relay::decode(std::move(*wire.relay));
            wire.relay.reset();
            if (apart) mark_body_apart(*record.transport);
        } else {
            record.transport.reset();
        }
        auto decoded = response::WireResponse::decode(std::move(wire));
        if (decoded) {
            record.response = std::move(*decoded);
        } else {
            // An undecodable response also clears the reasoning and tool calls, so the record does
            // not carry them without the response.
            record.response.reset();
            record.provider_reasoning.reset();
            record.provider_tool_calls_json.reset();
        }
    }
    record::align_logprobs_with_response(record, false);
    auto payload = sink.prepare(record, limit);
    // Without logprobs there is nothing left to shed, so a failure is final here.
    if (payload || !record.provider_logprobs) return payload;
    payload = sink.prepare(record, limit);
    if (payload) return payload;
    // Kept aside rather than destroyed, so that if even the smaller record fails it gets its
    // logprobs back.
    auto captured = std::move(record.provider_logprobs);
    record.provider_logprobs.reset();
    payload = sink.prepare(record, limit);
    if (!payload) record.provider_logprobs = std::move(captured);
    return payload;
}

// Runs on a single thread, so batch_ and last_maintenance_ need no lock. Anything shared with
// callers goes through Shared, the queue or the counters.
class Worker {
public:
    Worker(std::shared_ptr<Delivery::Shared> shared, std::unique_ptr<Sink> sink, QueueReceiver receiver,
           std::shared_ptr<const Clock> clock)
        : shared_(std::move(shared)),
          sink_(std::move(sink)),
          receiver_(std::move(receiver)),
          clock_(std::move(clock)),
          last_maintenance_(clock_->now()) {}

    // The destination's thread hooks run in the normal flow, never from a destructor: a thread
    // that the host's interpreter ends while it waits for its lock unwinds through here.
    void run() {
        sink_->thread_started();
        try {
            loop();
        } catch (abi::__forced_unwind&) {
            throw;
        } catch (...) {
            sink_->thread_exiting();
            throw;
        }
        sink_->thread_exiting();
    }

private:
    void loop() {
        auto& counters = *shared_->counters;
        auto retry = std::chrono::nanoseconds(kFirstRetryDelay);
        for (;;) {
            // Done between passes, at most once a second. An idle worker gets here too, since its
            // wait for an item ends after kReceiveWait.
            if (clock_->now() - last_maintenance_ >= std::chrono::seconds(1)) {
                if (!sink_->maintain()) counters.maintenance_failures.fetch_add(1);
                last_maintenance_ = clock_->now();
            }
            // A batch with records left in it is retried before this step takes new ones; only
            // gather adds to it meanwhile. Checkpoints are tried before the queue.
            if (batch_.empty()) {
                if (auto admitted = admit_checkpoint(*shared_)) {
                    push(std::move(*admitted));
                } else {
                    Item item;
                    // The wait runs on the real steady clock, as receive_until requires, whatever
                    // Clock was passed in.
                    auto got = receiver_.receive_until(std::chrono::steady_clock::now() + kReceiveWait, item);
                    if (got == QueueReceiver::Got::disconnected) {
                        // With no sender left, remaining checkpoints are still admitted and
                        // delivered before the thread ends.
                        if (checkpoints_empty(*shared_)) return;
                        continue;
                    }
                    if (got == QueueReceiver::Got::timeout || !item) continue;
                    push(std::move(*item));
                }
            }
            // Counted for as long as the batch holds anything, the retry sleeps included, and
            // cleared once it is empty.
            counters.preparing_bytes.store(shared_->preparation_reserve);
            bool removed = false;
            if (sink_->gathers())
                removed = gather();
            else
                removed = prepare_all();
            // deliver stands on the left so that it runs even when preparation already removed a
            // record; the other way round, || would skip it.
            removed = deliver() || removed;
            if (batch_.empty()) {
                counters.preparing_bytes.store(0);
                retry = kFirstRetryDelay;
                continue;
            }
            // From a first delay d, passes that remove nothing sleep d, 2d, 4d and so on up to
            // kLastRetryDelay. A removal resets the delay for the next sleep, not for this one.
            clock_->sleep_for(retry);
            retry = removed ? std::chrono::nanoseconds(kFirstRetryDelay)
                            : std::min<std::chrono::nanoseconds>(retry * 2, kLastRetryDelay);
        }
    }

    void push(Pending pending) { batch_.push_back(std::make_unique<Prepared>(Prepared{nullptr, std::move(pending)})); }

    std::size_t prepared_bytes() const {
        std::size_t total = 0;
        for (const auto& entry : batch_)
            if (entry->payload) total = saturating::add(total, entry->payload->bytes);
        return total;
    }

    // Prepares the unprepared entries in batch order (for a gathering destination only while the
    // prepared payloads stay under the batch bound). A record that cannot be prepared is given
    // up: its outcome does not change with retries, and holding it would stop every record
    // behind it. Answers whether one was given up.
    bool prepare_all() {
        bool removed = false;
        const bool bounded = sink_->gathers();
        std::size_t total = bounded ? prepared_bytes() : 0;
        for (auto it = batch_.begin(); it != batch_.end();) {
            if ((*it)->payload) {
                ++it;
                continue;
            }
            // Tested before preparing, so a batch may pass the bound by its last payload. Entries
            // after that point stay unprepared and keep their place.
            if (bounded && total >= kBatchBytes) break;
            auto payload = prepare((*it)->pending, *sink_, shared_->maximum_record_bytes);
            if (!payload) {
                shared_->counters->failures.fetch_add(1);
                // Destroying the entry gives its room back and drops its acknowledgement without a
                // value, so a caller in submit_wait gets false.
                it = batch_.erase(it);
                removed = true;
                continue;
            }
            // The payload replaces the record, which is freed next; the reservation stays until
            // the entry leaves the batch.
            total = saturating::add(total, payload->bytes);
            (*it)->payload = std::move(payload);
            (*it)->pending.record.reset();
            ++it;
        }
        return removed;
    }

    // Adds records until the count, the bytes or the window runs out. Each one is prepared before
    // the next is fetched, because prepared_bytes counts payloads only.
    bool gather() {
        bool removed = false;
        const auto window = sink_->gather_window();
        const auto window_end = clock_->now() + window;
        while (batch_.size() < kBatchRecords && prepared_bytes() < kBatchBytes) {
            removed = prepare_all() || removed;
            if (batch_.size() >= kBatchRecords || prepared_bytes() >= kBatchBytes) break;
            if (auto admitted = admit_checkpoint(*shared_)) {
                push(std::move(*admitted));
                continue;
            }
            const auto now = clock_->now();
            // Without a window only what is already queued is taken.
            if (now >= window_end && window.count() != 0) break;
            // With a zero window the wait is zero as well: queued items are still taken, and the
            // first empty look at the queue ends the gathering.
            const auto wait = now >= window_end ? decltype(window_end - now){} : window_end - now;
            Item item;
            auto got = receiver_.receive_until(std::chrono::steady_clock::now() + wait, item);
            if (got != QueueReceiver::Got::item) break;
            // A wake-up adds nothing itself, but the loop goes round and admits the checkpoint it
            // announced.
            if (item) push(std::move(*item));
        }
        // Needed when the last push filled the batch: the loop condition then fails before that
        // record has been prepared.
        return prepare_all() || removed;
    }

    // Hands the prepared payloads over and settles each by its outcome; answers whether any
    // record left the batch.
    bool deliver() {
        std::vector<Payload*> payloads;
        for (const auto& entry : batch_)
            if (entry->payload) payloads.push_back(entry->payload.get());
        if (payloads.empty()) return false;
        const std::vector<bool> outcomes = sink_->deliver(payloads);
        auto& counters = *shared_->counters;
        counters.maintenance_failures.fetch_add(sink_->take_maintenance_failures());
        bool removed = false;
        std::size_t index = 0;
        for (auto it = batch_.begin(); it != batch_.end();) {
            if (!(*it)->payload) {
                ++it;
                continue;
            }
            // outcomes follows the payloads, not the batch, so entries without a payload do not
            // advance index: with the second of three unprepared, outcomes[1] belongs to the
            // third. A missing outcome counts as not taken, and the entry stays for a retry.
            const bool taken = index < outcomes.size() && outcomes[index];
            ++index;
            if (!taken) {
                counters.failures.fetch_add(1);
                ++it;
                continue;
            }
            counters.successes.fetch_add(1);
            Pending& pending = (*it)->pending;
            if (pending.acknowledgement) pending.acknowledgement->send(true);
            if (pending.from_checkpoint) {
                // Released before the acknowledgement, so whoever it wakes finds this record's
                // hold on the lease already gone.
                pending.lease.reset();
                if (pending.checkpoint_acknowledgement) pending.checkpoint_acknowledgement->send(true);
            }
            it = batch_.erase(it);
            removed = true;
        }
        return removed;
    }

    // Members are destroyed in reverse: the batch first, then the receiver with the queue's
    // leftovers, then the sink. clock_ must stay ahead of last_maintenance_, whose initial value
    // is read from it.
    std::shared_ptr<Delivery::Shared> shared_;
    std::unique_ptr<Sink> sink_;
    QueueReceiver receiver_;
    std::shared_ptr<const Clock> clock_;
    // Counted from when the delivery was built, not from when its thread got going.
    Clock::Instant last_maintenance_;
    std::vector<std::unique_ptr<Prepared>> batch_;
};

}  // namespace

Delivery::Delivery(Settings settings, std::shared_ptr<const Clock> clock, std::shared_ptr<Shared> shared)
    : settings_(settings), clock_(std::move(clock)), shared_(std::move(shared)) {}

std::expected<std::unique_ptr<Delivery>, std::string_view> Delivery::start(Settings settings,
                                                                         std::unique_ptr<Sink> sink,
                                                                         std::shared_ptr<const Clock> clock) {
    auto shared = std::make_shared<Shared>();
    shared->maximum_records = settings.limits.maximum_records;
    shared->record_budget = settings.record_budget;
    shared->preparation_reserve = settings.preparation_reserve;
    shared->maximum_record_bytes = settings.limits.maximum_record_bytes;
    // Wake-ups take slots too, so the queue can be full with fewer records than maximum_records in
    // it.
    shared->queue = std::make_shared<QueueState>(static_cast<std::size_t>(settings.limits.maximum_records));
    shared->sender.emplace(shared->queue);
    auto worker = std::make_shared<Worker>(shared, std::move(sink), QueueReceiver(shared->queue), clock);
    try {
        shared->worker.emplace([worker, state = shared]() mutable {
            thread_name::set(kWorkerThreadName);
            // Background work: its fair share of CPU, but a record queued by a request's thread
            // does not preempt that thread (or another serving requests) to be delivered at once.
            sched_param batch{};
            // The result is ignored: if the call fails, the thread goes on under the policy it
            // already had.
            pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
            try {
                worker->run();
            } catch (abi::__forced_unwind&) {
                throw;  // the thread is being ended from outside: let it end
            } catch (...) {
                // An exception leaving a thread's function would terminate the process; it becomes
                // a flag that join_until reports as abnormal.
                state->worker_abnormal.store(true);
            }
            // The destination and the queue's receiving end go before the worker says it ended.
            worker.reset();
            state->worker_finished.store(true);
        });
    } catch (...) {
        return std::unexpected(kCannotStartWorker);
    }
    return std::unique_ptr<Delivery>(new Delivery(settings, std::move(clock), std::move(shared)));
}

// Does not wait for the worker. Closing the sender lets the thread finish what is queued and then
// end; it is detached because destroying a joinable std::thread terminates the process.
Delivery::~Delivery() {
    close_sender();
    std::lock_guard lock(shared_->worker_mutex);
    if (shared_->worker && shared_->worker->joinable()) shared_->worker->detach();
    shared_->worker.reset();
}

// Returns without waiting for room. No receiver means the record was not queued, either because it
// exceeds the whole budget or because the sender is closed.
std::optional<CheckpointReceiver> Delivery::checkpoint(record::Record record,
                                                      std::optional<response::WireResponse> wire_response,
                                                      std::shared_ptr<collector::CheckpointLease> lease,
                                                      bool acknowledge_at_once) {
    const std::uint64_t v = reservation(record, wire_response);
    if (v > settings_.record_budget) {
        shared_->counters->overloads.fetch_add(1);
        return std::nullopt;
    }
    // Held until the record is in the deque. The shared sender thus stays counted, and the worker
    // cannot see a disconnect with no checkpoints and end before this one is visible.
    std::lock_guard sender_lock(shared_->sender_mutex);
    if (!shared_->sender) return std::nullopt;
    auto [sender, receiver] = rt::oneshot::make<bool>();
    std::optional<CheckpointSender> kept;
    // Only a kept sender travels with the record and reports its delivery. Otherwise it stays here
    // and answers true below, which then says only that the record was queued.
    if (!acknowledge_at_once) kept.emplace(std::move(sender));
    {
        std::lock_guard queue_lock(shared_->checkpoint_mutex);
        shared_->checkpoints.push_back(
            Checkpoint{std::move(record), std::move(wire_response), std::move(lease), std::move(kept), v});
    }
    Item wake;
    // A failure for want of room does no harm: a full queue already gives the worker something to
    // wake for, and it looks at the checkpoints before each blocking receive.
    shared_->sender->try_send(wake);
    if (acknowledge_at_once) sender.send(true);
    return std::move(receiver);
}

// Blocks twice: for room, then for the outcome. False covers a refusal, a closed sender, a worker
// that is gone and a record given up in preparation.
bool Delivery::submit_wait(record::Record record, std::optional<response::WireResponse> wire_response,
                           std::shared_ptr<collector::Admission> admission) {
    auto& counters = *shared_->counters;
    auto ack = std::make_shared<AckSender::State>();
    const std::uint64_t v = reservation(record, wire_response);
    // Refused at once, since the wait below could never be satisfied. A record of exactly the
    // budget is let through, but has to wait until nothing else is reserved.
    if (v > settings_.record_budget) {
        counters.overloads.fetch_add(1);
        return false;
    }
    std::optional<QueueSender> sender;
    {
        std::lock_guard sender_lock(shared_->sender_mutex);
        if (!shared_->sender) {
            counters.overloads.fetch_add(1);
            return false;
        }
        // A copy of its own lets sender_mutex go before the long waits, and keeps the worker from
        // seeing a disconnect while this record is on its way.
        sender.emplace(*shared_->sender);
    }
    {
        std::unique_lock room(counters.room);
        counters.room_signal.wait(room, [&] {
            return counters.records.load() < settings_.limits.maximum_records &&
                   saturating::add(counters.reserved_bytes.load(), v) <= settings_.record_budget;
        });
        // Reserved under the lock that tested for room, so two callers cannot both claim the same
        // space. From here the Pending built below owns the reservation and returns it when
        // destroyed.
        counters.reserved_bytes.store(saturating::add(counters.reserved_bytes.load(), v));
        counters.records.fetch_add(1);
    }
    Item item;
    item.emplace(shared_->counters, v);
    item->acknowledgement.emplace(ack);
    item->admission = std::move(admission);
    item->wire_response = std::move(wire_response);
    item->record = std::move(record);
    if (!sender->send(item)) {
        item.reset();
        counters.overloads.fetch_add(1);
        return false;
    }
    // Given up before waiting; otherwise this caller would hold the queue open until its own
    // record was settled.
    sender.reset();
    std::unique_lock lock(ack->mutex);
    // Ends on an answer or on the sender's destruction, so a record dropped anywhere along the way
    // still releases its caller.
    ack->signal.wait(lock, [&] { return ack->value.has_value() || !ack->sender_alive; });
    return ack->value.value_or(false);
}

void Delivery::close_sender() {
    std::lock_guard lock(shared_->sender_mutex);
    shared_->sender.reset();
}

// Polls each millisecond, because std::thread has no timed join. The deadline is read from the
// given clock, but the pauses are real time. After a deadline the thread is kept and the call can
// be repeated.
Delivery::Joined Delivery::join_until(Clock::Instant deadline) {
    std::lock_guard lock(shared_->worker_mutex);
    if (!shared_->worker) return Joined::already_joined;
    while (!shared_->worker_finished.load()) {
        if (clock_->now() >= deadline) return Joined::deadline;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The finished flag is the last thing the thread's function sets, so this join is brief.
    if (shared_->worker->joinable()) shared_->worker->join();
    shared_->worker.reset();
    return shared_->worker_abnormal.load() ? Joined::abnormal : Joined::finished;
}

// Waiting checkpoints have no room reserved yet, so they are added from the deque: 3 admitted
// records and 2 waiting give a pending of 5. bytes also includes the preparation reserve while a
// batch is being worked on.
Delivery::Snapshot Delivery::counts() const {
    const auto& counters = *shared_->counters;
    std::uint64_t queued = 0;
    std::uint64_t queued_bytes = 0;
    {
        std::lock_guard lock(shared_->checkpoint_mutex);
        queued = shared_->checkpoints.size();
        for (const auto& checkpoint : shared_->checkpoints)
            queued_bytes = saturating::add(queued_bytes, checkpoint.reservation);
    }
    Snapshot out;
    out.pending = saturating::add(counters.records.load(), queued);
    out.bytes = saturating::add(saturating::add(counters.reserved_bytes.load(), counters.preparing_bytes.load()),
                                queued_bytes);
    out.successes = counters.successes.load();
    out.failures = counters.failures.load();
    out.overloads = counters.overloads.load();
    out.maintenance_failures = counters.maintenance_failures.load();
    return out;
}

// Unlike the snapshot's pending, this leaves out checkpoints that are not yet admitted.
std::uint64_t Delivery::records_in_delivery() const { return shared_->counters->records.load(); }

}  // namespace qvn::capture::delivery
