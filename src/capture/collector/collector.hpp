// The capture collector: its configuration (the strict reader of `config_json`, the bound checks
// and the record budget each destination leaves to delivery), and the pending entries of the
// captured requests between `begin` and their hand-over to delivery, with the byte and record
// accounting that bounds what all captures may hold.
#pragma once
#include "admission/observation.hpp"
#include "capture/collector/delivery.hpp"
#include "capture/record/record.hpp"
#include "capture/record/relay.hpp"
#include "capture/record/response.hpp"
#include "capture/spill/spill.hpp"
#include "events/logprob_records.hpp"
#include "rt/semaphore.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvn::capture::collector {

inline constexpr std::string_view kInvalidConfiguration = "invalid capture configuration";
inline constexpr std::string_view kInvalidDeliveryBounds = "invalid capture delivery bounds";
inline constexpr std::string_view kInvalidSpillBounds = "invalid capture spill bounds";
inline constexpr std::string_view kInvalidCollectorBounds = "invalid capture collector bounds";
inline constexpr std::string_view kBudgetTooSmall = "capture byte budget must fit destination preparation and one record";
inline constexpr std::string_view kSpillNeedsSplitRecords =
    "capture spill requires a destination that accepts split records";
inline constexpr std::string_view kLocalSettlement = "local capture cannot require hosted settlement";
inline constexpr std::string_view kLocalBoundsMismatch = "local delivery bounds must match";

struct Configuration {
    delivery::Limits delivery;
    std::uint64_t maximum_pending_records = 0;
    std::uint64_t maximum_pending_bytes = 0;
    std::uint64_t maximum_request_bytes = 0;
    std::uint64_t maximum_response_bytes = 0;
    std::uint64_t ttl_seconds = 0;
    bool settlement_required = false;
    bool relay_metadata = false;
    bool truncate_request = false;
    bool asynchronous_delivery = false;
    bool capture_hidden_reasoning = false;
    bool capture_logprobs = false;
    std::optional<spill::Configuration> spill;  // null and absent alike

    // The text as one object (or array of values in declaration order); every refusal is
    // "invalid capture configuration".
    static std::expected<Configuration, std::string> read(std::string_view text);
};

// The bound groups; each answers its message when any of its bounds fails.
std::optional<std::string_view> check_delivery(const delivery::Limits& limits);
std::optional<std::string_view> check_spill(const spill::Configuration& spill);
std::optional<std::string_view> check_collector(const Configuration& configuration);

// Where records go; each destination keeps a reserve of the delivery budget for preparing one.
enum class Destination { python_sink, python_batch_sink, sqlite_sink };
std::uint64_t preparation_reserve(Destination destination, std::uint64_t maximum_record_bytes);
// The record budget handed to delivery: delivery's `maximum_bytes` less the reserve, or the
// preparation-reserve message when that leaves less than one record.
std::expected<std::uint64_t, std::string_view> record_budget(const delivery::Limits& limits, Destination destination);

using Clock = delivery::Clock;
using Counter = std::shared_ptr<std::atomic<std::uint64_t>>;

// Fixed bytes added to every entry's reservation beside its record and request id.
inline constexpr std::uint64_t kEntryOverhead = 512;
// Longest model id `select_model` takes.
inline constexpr std::size_t kMaximumModelIdBytes = 512;

// The admission token of one captured request, shared by its entry and whatever carries its
// record towards the destination. It counts one admitted record and the bytes moved onto the
// in-flight count until its last holder lets it go.
class Admission {
public:
    // Adds one to the admitted-record count.
    Admission(Counter records, Counter bytes);
    ~Admission();
    Admission(const Admission&) = delete;
    Admission& operator=(const Admission&) = delete;

    // Raises the held bytes to at least `bytes`, moving the increase onto the in-flight count.
    void hold(std::uint64_t bytes);
    std::uint64_t held_bytes() const { return held_bytes_.load(); }

private:
    Counter records_;
    Counter bytes_;
    std::atomic<std::uint64_t> held_bytes_{0};
};

struct Entry {
    record::Record record;
    std::optional<response::WireResponse> wire_response;
    std::optional<relay::Relay> relay;
    Clock::Instant deadline;
    std::shared_ptr<Admission> admission;
    // Set when the host settles without the response or drops the capture; the tap reads it.
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);
    std::optional<settlement::observation::Observation> observation;
    std::uint64_t request_bytes = 0;
    std::uint64_t thought_parts_json_bytes = 0;
    std::uint64_t reserved_bytes = 0;
    bool relay_claimed = false;
    bool awaits_relay = false;
    bool tapped = false;
    bool output_finished = false;
    bool checkpoint_in_flight = false;
    bool checkpointed = false;
    bool winner_unexposed = false;
    bool settled = false;

    // The part of the reservation the admission does not hold yet.
    std::uint64_t unheld_bytes() const;
    bool ready() const { return settled && output_finished && (!awaits_relay || relay.has_value()); }
};

// The pending table: its `reserved_bytes` is the sum of its entries' unheld bytes.
struct Pending {
    std::unordered_map<std::string, Entry> entries;
    std::uint64_t reserved_bytes = 0;
    bool closed = false;
    // No entry can expire before this: the earliest deadline the last walk left in the table.
    // A deadline set later is at least that late (the monotonic clock plus the table's one ttl).
    Clock::Instant next_expiry{};
};

// The table behind the pending lock. A table marked broken is treated as unavailable.
struct PendingTable {
    std::mutex mutex;
    Pending pending;
    bool broken = false;
};

// Removes the entries past their deadline (unless a checkpoint of theirs is in delivery),
// counting each as skipped. Called with the pending lock held.
void expire_pending(Pending& pending, std::atomic<std::uint64_t>& skips, Clock::Instant now);

// Handed to delivery with a record sent as a checkpoint; releasing it finds the entry again
// (by request id and admission token), clears its checkpoint flag and restarts its deadline.
struct CheckpointLease {
    std::string request_id;
    std::chrono::seconds ttl{0};
    std::shared_ptr<Admission> admission;
    std::shared_ptr<PendingTable> table;
    std::shared_ptr<const Clock> clock;

    ~CheckpointLease();
};

// Every destination is wrapped in this: its maintenance also expires the pending entries.
class MaintainedSink final : public delivery::Sink {
public:
    MaintainedSink(std::unique_ptr<delivery::Sink> sink, std::shared_ptr<PendingTable> table, Counter skips,
                   std::shared_ptr<const Clock> clock);
    void thread_started() override { sink_->thread_started(); }
    void thread_exiting() override { sink_->thread_exiting(); }
    std::unique_ptr<delivery::Payload> prepare(const record::Record& record, std::uint64_t limit) override;
    bool maintain() override;
    std::vector<bool> deliver(std::span<delivery::Payload* const> payloads) override;
    bool gathers() const override { return sink_->gathers(); }
    std::chrono::milliseconds gather_window() const override { return sink_->gather_window(); }
    std::uint64_t take_maintenance_failures() override { return sink_->take_maintenance_failures(); }
    std::optional<std::uint64_t> part_threshold() const override { return sink_->part_threshold(); }

private:
    std::unique_ptr<delivery::Sink> sink_;
    std::shared_ptr<PendingTable> table_;
    Counter skips_;
    std::shared_ptr<const Clock> clock_;
};

class Collector {
public:
    // Checks the configuration in the order of the destination's constructor (a Python sink
    // refuses `spill` first; a batch sink checks the spill bounds first), wraps the destination
    // and starts delivery. The error is the constructor's ValueError message. A batch sink with
    // `spill` shares the collector's spill store: the one given (already started by the caller,
    // which handed it to the sink too), or one started here from the configuration.
    static std::expected<std::shared_ptr<Collector>, std::string_view> make(
        Configuration configuration, Destination destination, std::unique_ptr<delivery::Sink> sink,
        std::shared_ptr<const Clock> clock = delivery::steady_clock(),
        std::shared_ptr<spill::SpillStore> spill_store = nullptr);
    ~Collector();
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;

    // The host's request JSON: refused before reading when too long and not truncated, then
    // read and admitted. Every refusal is counted as a skip.
    bool begin_bytes(std::string_view text);
    // Bounds the request, builds its record and admits it as a pending entry.
    bool begin(record::Request request);

    // The end of the client response (with what the tap kept) or of an unexposed winner
    // (without). True when the entry was kept or its emission accepted.
    bool finish_output(std::string_view request_id, std::optional<response::WireResponse> wire_response,
                       std::optional<std::string> deployment_id);
    // The same hand-over for a caller that must not block (the tap, on a runtime thread): a
    // synchronous emission it triggers is queued without waiting, and its acknowledgement comes
    // back to be awaited (true once the destination took the record, a closed channel when the
    // record was lost). A record whose acknowledgement nobody awaits any more stays in delivery.
    struct Handover {
        bool accepted = false;
        std::optional<delivery::CheckpointReceiver> acknowledgement;
    };
    Handover hand_over_output(std::string_view request_id, std::optional<response::WireResponse> wire_response,
                              std::optional<std::string> deployment_id);
    // Appends reasoning text; dropped (a skip) over the response or byte limit.
    void reasoning(std::string_view request_id, std::string_view text);
    // Whether logprobs are captured for the request; starts an empty capture when there is room.
    bool wants_logprobs(std::string_view request_id);
    // The host's content decision: keep nothing (discard), the prompt only (emitted at once)
    // or both (emitted once the response ended).
    void settle(std::string_view request_id, bool keep_prompt, bool keep_response);
    void select_model(std::string_view request_id, std::string_view model_id);
    // The response tap attaching to the request's entry: the entry's released flag, or nothing
    // when there is no entry or it was tapped already. A response without `x-request-id` no
    // longer waits for a relay.
    std::shared_ptr<std::atomic<bool>> attach_tap(std::string_view request_id, bool has_request_id_header);
    // The collector's response budget: bytes of tap buffers and undelivered responses, at most
    // `maximum_pending_bytes`, and the permits a tap holds while it runs.
    const Counter& response_bytes() const { return response_bytes_; }
    const std::shared_ptr<rt::Semaphore>& response_permits() const { return response_permits_; }
    // Present only for a batch sink built with `spill`: large message lists and response bodies
    // go to its files instead of memory.
    const std::shared_ptr<spill::SpillStore>& spill_store() const { return spill_store_; }

    // Attaches the winning attempt's observation, for the metrics of the finished record.
    void attach_observation(std::string_view request_id, settlement::observation::Observation observation);

    // ---- The winning attempt (with the reasoning capture) ----

    // Appends one Gemini thought part; over the response limit or the byte budget the capture
    // is given up (a skip).
    void thought_part(std::string_view request_id, record::SharedValue part);
    // Appends one provider tool call object (compact JSON text) to the record's list, with the
    // same limits.
    void tool_call(std::string_view request_id, std::string_view call_json);
    // Moves the winner's retained log-probabilities into the record's capture while its budget
    // allows; past it the capture is marked truncated.
    void logprobs(std::string_view request_id, std::vector<qvn::logprobs::ChoiceLogprobsDelta> deltas,
                  bool truncated);
    // The winner's provider request carried injected log-probabilities.
    void mark_logprobs_injected(std::string_view request_id);
    // The prompt sent as a checkpoint record, its reservation held by the admission from now on.
    struct PromptCheckpoint {
        enum class Outcome { no_entry, failed, sent };
        Outcome outcome = Outcome::no_entry;
        std::optional<delivery::CheckpointReceiver> receiver;  // when sent
    };
    PromptCheckpoint checkpoint_prompt(std::string_view request_id);
    // A winner that was never exposed: its entry finishes without a response (the prompt alone).
    void release_unexposed(std::string_view request_id);

    // ---- Host-relayed responses ----

    // `claim_relay` marks the entry (once, and only with `relay_metadata`)
    // as the one the host's relay goes to; `finish_relay` checks the sizes, reads the metadata
    // and stores the relay with a copy of the body (dropped when it does not fit the byte
    // budget), emitting the entry when that made it ready. The body is parsed only by the
    // delivery worker.
    bool claim_relay(std::string_view request_id);
    bool finish_relay(std::string_view request_id, std::string_view metadata_json, std::string_view body);

    // Closes the table to new captures, waits for every admission to be released, disconnects
    // delivery and waits for its worker; false when the deadline came first.
    bool close_until(Clock::Instant deadline);
    // Whether `close_until` began (or the table broke): no capture can begin any more.
    bool closed() const;

    struct Counts {
        std::uint64_t pending = 0;
        std::uint64_t bytes = 0;
        std::uint64_t successes = 0;
        std::uint64_t failures = 0;
        std::uint64_t overloads = 0;
        std::uint64_t skips = 0;
    };
    Counts counts() const;
    std::uint64_t maintenance_failures() const;

    const Configuration& configuration() const { return configuration_; }
    std::uint64_t admitted_records() const { return admitted_records_->load(); }
    std::uint64_t inflight_bytes() const { return inflight_bytes_->load(); }

private:
    Collector() = default;
    // Hands a ready (or prompt-only) entry to delivery; its reservation was moved and the
    // pending lock is not held. A synchronous emission waits for the destination unless `queue_only`.
    Handover emit_entry(Entry entry, bool queue_only = false);
    Handover finish_entry_output(std::string_view request_id, std::optional<response::WireResponse> wire_response,
                                 std::optional<std::string> deployment_id, bool queue_only);
    // The byte test of an entry out of the table.
    bool fits(const Pending& pending, const Entry& entry, std::uint64_t extra = 0) const;
    void skip() { skips_->fetch_add(1); }
    // The bound of the reasoning text, thought parts and tool calls of one record.
    std::uint64_t thought_or_reasoning_limit() const;
    // Queues the request's message list to a spill file of `request_bytes` in-flight bytes and
    // leaves the context without it: the pending part standing in for the list, or null (the
    // list stays) when the store's in-flight bound or its queue refuses.
    std::shared_ptr<spill::PendingPart> spill_messages(record::Request& request, std::uint64_t request_bytes);

    Configuration configuration_;
    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<PendingTable> table_;
    Counter skips_;
    Counter admitted_records_;
    Counter inflight_bytes_;
    Counter response_bytes_;
    std::shared_ptr<rt::Semaphore> response_permits_;
    std::shared_ptr<spill::SpillStore> spill_store_;
    std::unique_ptr<delivery::Delivery> delivery_;
};

}  // namespace qvn::capture::collector
