// Capture delivery: the bounded path from finished capture records to one destination. Records
// come in as checkpoints (never blocking) or through `submit_wait` (blocking until the
// destination took them); one worker thread per delivery, "qvn-capture", prepares them for the
// destination, delivers, acknowledges and retries with a growing pause.
#pragma once
#include "capture/record/record.hpp"
#include "capture/record/response.hpp"
#include "rt/oneshot.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::capture::collector {
class Admission;
struct CheckpointLease;
}  // namespace qvn::capture::collector

namespace qvn::capture::delivery {

inline constexpr std::string_view kCannotStartWorker = "cannot start capture delivery worker";
inline constexpr std::string_view kWorkerThreadName = "qvn-capture";

struct Limits {
    std::uint64_t maximum_records = 0;
    std::uint64_t maximum_bytes = 0;
    std::uint64_t maximum_record_bytes = 0;
};

// The monotonic clock of capture: the collector's deadlines and the worker's pacing and
// maintenance read it, so tests can move time by hand.
class Clock {
public:
    using Instant = std::chrono::steady_clock::time_point;
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // The worker's pause between retries.
    virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;
};
std::shared_ptr<const Clock> steady_clock();

// Shared by the delivery, its worker and every record in delivery. Reserved bytes and records
// in delivery change only under the room lock.
struct Counters {
    std::atomic<std::uint64_t> reserved_bytes{0};
    std::atomic<std::uint64_t> preparing_bytes{0};
    std::atomic<std::uint64_t> records{0};
    std::atomic<std::uint64_t> overloads{0};
    std::atomic<std::uint64_t> successes{0};
    std::atomic<std::uint64_t> failures{0};
    std::atomic<std::uint64_t> maintenance_failures{0};
    std::mutex room;
    std::condition_variable room_signal;
};

// The acknowledgement of one `submit_wait`: one value at most; a sender dropped unsent reads as
// a disconnection.
class AckSender {
public:
    struct State {
        std::mutex mutex;
        std::condition_variable signal;
        std::optional<bool> value;
        bool sender_alive = true;
    };
    explicit AckSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
    AckSender(AckSender&&) noexcept = default;
    AckSender& operator=(AckSender&& other) noexcept;
    ~AckSender();
    void send(bool value);

private:
    void drop();
    std::shared_ptr<State> state_;
};

using CheckpointReceiver = rt::oneshot::Receiver<bool>;
using CheckpointSender = rt::oneshot::Sender<bool>;

// One checkpoint waiting to be admitted.
struct Checkpoint {
    record::Record record;
    std::optional<response::WireResponse> wire_response;
    std::shared_ptr<collector::CheckpointLease> lease;
    std::optional<CheckpointSender> acknowledgement;
    std::uint64_t reservation = 0;
};

// One record in delivery. Dropping it gives its room back (waking waiters), then drops its
// parts: an unsent acknowledgement reads as a disconnection, a lease is released.
class Pending {
public:
    Pending(std::shared_ptr<Counters> counters, std::uint64_t reservation);
    Pending(Pending&& other) noexcept;
    Pending& operator=(Pending&&) = delete;
    ~Pending();

    std::optional<AckSender> acknowledgement;
    std::shared_ptr<collector::Admission> admission;
    std::optional<response::WireResponse> wire_response;
    std::optional<record::Record> record;
    std::shared_ptr<collector::CheckpointLease> lease;
    std::optional<CheckpointSender> checkpoint_acknowledgement;
    bool from_checkpoint = false;

    std::uint64_t reservation() const { return reservation_; }

private:
    std::shared_ptr<Counters> counters_;
    std::uint64_t reservation_ = 0;
};

// What a destination makes of one record; owned by the worker and dropped there.
class Payload {
public:
    virtual ~Payload() = default;
    // The encoded size that counts towards a gathered batch's bound.
    std::size_t bytes = 0;
};

// A destination. Only the worker thread calls it.
class Sink {
public:
    virtual ~Sink() = default;
    // Run on the worker thread first and last, around every other call: what the calls need of
    // their thread (an interpreter thread state, say) is set up once instead of per call.
    virtual void thread_started() {}
    virtual void thread_exiting() {}
    // The record's payload, or null when it cannot be prepared.
    virtual std::unique_ptr<Payload> prepare(const record::Record& record, std::uint64_t limit) = 0;
    // Periodic upkeep; false when it failed.
    virtual bool maintain() = 0;
    // One outcome per payload, in order: true when the destination took it.
    virtual std::vector<bool> deliver(std::span<Payload* const> payloads) = 0;
    // Whether the worker gathers several records into one call.
    virtual bool gathers() const { return false; }
    // How long a gathering worker waits for more records before it delivers; zero takes only
    // the records already queued (a group commit: what queued during one delivery is the next).
    virtual std::chrono::milliseconds gather_window() const;
    // Upkeep that failed inside `deliver` since the last call (counted as maintenance failures).
    virtual std::uint64_t take_maintenance_failures() { return 0; }
    // A destination that splits records into part files: relayed request bodies longer than this
    // stay raw beside the record (`wire_request_body`) instead of being decoded into it.
    virtual std::optional<std::uint64_t> part_threshold() const { return std::nullopt; }
};

// The bytes a record (and its wire response) holds while it travels.
std::uint64_t reservation(const record::Record& record, const std::optional<response::WireResponse>& wire_response);

// The worker's bounds: at most this many gathered records, this many prepared bytes, this
// window for gathering.
inline constexpr std::size_t kBatchRecords = 64;
inline constexpr std::size_t kBatchBytes = 2'097'152;
inline constexpr std::chrono::milliseconds kBatchWindow{10};
inline constexpr std::chrono::milliseconds kReceiveWait{100};

inline std::chrono::milliseconds Sink::gather_window() const { return kBatchWindow; }
inline constexpr std::chrono::milliseconds kFirstRetryDelay{25};
inline constexpr std::chrono::milliseconds kLastRetryDelay{1'000};

class Delivery {
public:
    struct Settings {
        Limits limits;
        std::uint64_t record_budget = 0;
        std::uint64_t preparation_reserve = 0;
    };
    // Starts the worker thread over the destination; "cannot start capture delivery worker"
    // when the thread cannot be started.
    static std::expected<std::unique_ptr<Delivery>, std::string_view> start(Settings settings,
                                                                          std::unique_ptr<Sink> sink,
                                                                          std::shared_ptr<const Clock> clock);
    // Empties the sender slot and leaves an unjoined worker to finish on its own.
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Queues the record without waiting; the receiver yields true once the destination took it
    // (at once under `acknowledge_at_once`) and a closed channel when it was lost. Nothing when
    // refused: over the record budget (an overload), closed, or a broken queue.
    std::optional<CheckpointReceiver> checkpoint(record::Record record,
                                                std::optional<response::WireResponse> wire_response,
                                                std::shared_ptr<collector::CheckpointLease> lease,
                                                bool acknowledge_at_once);
    // Waits for room, sends the record and waits until the destination took it (true) or it was
    // lost (false). Refusals count an overload.
    bool submit_wait(record::Record record, std::optional<response::WireResponse> wire_response,
                     std::shared_ptr<collector::Admission> admission);

    // Disconnects the delivery queue once no `submit_wait` still holds a sender: the worker
    // finishes what is queued and ends.
    void close_sender();
    enum class Joined { finished, abnormal, deadline, already_joined };
    // Polls every millisecond until the worker ended (joining it) or the clock reached the
    // deadline (leaving it).
    Joined join_until(Clock::Instant deadline);

    struct Snapshot {
        std::uint64_t pending = 0;
        std::uint64_t bytes = 0;
        std::uint64_t successes = 0;
        std::uint64_t failures = 0;
        std::uint64_t overloads = 0;
        std::uint64_t maintenance_failures = 0;
    };
    Snapshot counts() const;
    std::uint64_t records_in_delivery() const;
    std::uint64_t record_budget() const { return settings_.record_budget; }

    struct Shared;

private:
    Delivery(Settings settings, std::shared_ptr<const Clock> clock, std::shared_ptr<Shared> shared);
    Settings settings_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<Shared> shared_;
};

// Admits the head checkpoint when it fits beside the records in delivery; later checkpoints
// wait behind it.
std::optional<Pending> admit_checkpoint(Delivery::Shared& shared);

}  // namespace qvn::capture::delivery
