/*
 * Keeps each captured request as an entry in a mutex-guarded table until its content decision, its
 * output and, where one is awaited, its relay are in, then passes the record to delivery. A
 * typical call takes the entry out, changes it, and then puts it back, emits it or lets it drop,
 * which ends the capture. Bytes are counted in two places, the table's sum for waiting entries and
 * the shared in-flight count for what an admission holds, and the limits test both together.
 * Emission runs after the table lock is released, because it may wait and because releasing a
 * checkpoint lease takes the same lock.
 */
#include "capture/collector/collector.hpp"

#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "capture/record/bounds.hpp"
#include "capture/record/logprobs.hpp"
#include "capture/record/split.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "rt/wall_clock.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <variant>

namespace qvn::capture::collector {

namespace {

using saturating::add;
using saturating::sub;

// Joins the two parts into fractional seconds: 5 s and 250000000 ns give 5.25. Negative seconds
// give 0.0 whatever the nanoseconds are.
double unix_seconds(const settlement::observation::WallTime& time) {
    if (time.seconds < 0) return 0.0;
    return static_cast<double>(time.seconds) + static_cast<double>(time.nanoseconds) / 1e9;
}

metrics::Metrics metrics_of(const settlement::observation::Observed& observed) {
    metrics::Metrics out;
    out.started_at = unix_seconds(observed.started_at);
    if (observed.first_token_at) out.first_token_at = unix_seconds(*observed.first_token_at);
    if (observed.terminal_at) out.terminal_at = unix_seconds(*observed.terminal_at);
    // Taken from the elapsed time the observation carries, not from the difference of the two wall
    // times above, so a clock adjustment between them does not bend it. 1.5 s becomes 1500.0.
    if (observed.terminal_elapsed)
        out.duration_ms = std::chrono::duration<double>(*observed.terminal_elapsed).count() * 1000.0;
    out.usage = observed.usage;
    // Completeness is judged only when both token counts and a terminal event are present;
    // otherwise usage_complete keeps its default.
    if (observed.usage && observed.usage->input_tokens && observed.usage->output_tokens && observed.terminal) {
        const bool failed =
            std::holds_alternative<events::Event::Failed>(static_cast<const events::EventVariant&>(*observed.terminal));
        const bool empty = *observed.usage->input_tokens == 0 && *observed.usage->output_tokens == 0;
        // Zero counts are believed only for a failed attempt. Input 0 and output 0 with a
        // non-failed terminal give false, the same counts with a failed one give true, and 12 and
        // 0 give true either way.
        out.usage_complete = !(empty && !failed);
    }
    return out;
}

// The figure a wire response is charged, the same the delivery's reservation uses.
std::uint64_t wire_bytes(const response::WireResponse& wire) {
    // A body of 1000 bytes without a relay is charged 1280. The total must stay equal to the
    // delivery's own figure, so a change here needs the same change there.
    std::uint64_t total = add(280, wire.body.size());
    if (wire.relay) total = add(total, relay::Relay::size(*wire.relay));
    return total;
}

// Takes the entry out of the table, its unheld bytes with it.
std::optional<Entry> take(Pending& pending, const std::string& request_id) {
    // Extracting the node moves the entry out without copying it. From here the caller owns it:
    // unless it is put back or emitted, it is destroyed with its share of the admission, and the
    // capture is over.
    auto node = pending.entries.extract(request_id);
    if (node.empty()) return std::nullopt;
    // Must use the same unheld figure that was added when the entry went in. Callers therefore
    // change reserved_bytes only after taking the entry, and put_back adds the new figure.
    pending.reserved_bytes = sub(pending.reserved_bytes, node.mapped().unheld_bytes());
    return std::move(node.mapped());
}

// Counterpart of take, called under the same lock. The key must not be in the table:
// insert_or_assign would replace an existing entry while leaving its bytes in the sum. Callers
// have either just taken the key or checked that it is absent.
void put_back(Pending& pending, std::string request_id, Entry entry) {
    // Read before the entry is moved from on the next line.
    pending.reserved_bytes = add(pending.reserved_bytes, entry.unheld_bytes());
    pending.entries.insert_or_assign(std::move(request_id), std::move(entry));
}

// The `messages` of the context's `request` as compact JSON ("null" when there is none).
bool write_messages(const boost::json::value& context, spill::BudgetWriter& writer) {
    // Stays null when the context is not an object, has no request object, or that object has no
    // messages; a default JSON value, which is null, is then written.
    const boost::json::value* messages = nullptr;
    if (const auto* object = context.if_object())
        if (const auto* inner = object->if_contains("request"); inner && inner->is_object())
            messages = inner->get_object().if_contains("messages");
    spill::WriterSink sink(writer);
    return encode::write_json(sink, messages ? *messages : boost::json::value());
}

// Moves the entry's reservation onto its admission: counted in flight from now on.
void move_reservation(Entry& entry) {
    // Afterwards unheld_bytes is 0 for this entry, so the same bytes are not counted both in the
    // table and in flight. Callers do this before they release the table lock, so no other holder
    // of that lock finds the bytes missing from both counts.
    if (entry.admission) entry.admission->hold(entry.reserved_bytes);
}

}  // namespace

Admission::Admission(Counter records, Counter bytes) : records_(std::move(records)), bytes_(std::move(bytes)) {
    records_->fetch_add(1);
}

Admission::~Admission() {
    // The bytes go back before the record count drops. close_until waits for that count to reach
    // zero, so by then the bytes of each admission have been returned too.
    bytes_->fetch_sub(std::min(held_bytes_.load(), bytes_->load()));
    records_->fetch_sub(1);
}

// The held figure only rises. After hold(600), hold(500) changes nothing and hold(900) adds 300 to
// the in-flight count.
void Admission::hold(std::uint64_t bytes) {
    std::uint64_t old = held_bytes_.load();
    while (old < bytes) {
        // A failed exchange reloads old, and the loop then tests it again. Each successful caller
        // adds just its own step, so concurrent raises do not count the same bytes twice.
        if (held_bytes_.compare_exchange_weak(old, bytes)) {
            bytes_->fetch_add(bytes - old);
            return;
        }
    }
}

// With 1000 bytes reserved and 600 held by the admission, 400 are left for the table's sum. An
// entry without an admission counts in full.
std::uint64_t Entry::unheld_bytes() const { return sub(reserved_bytes, admission ? admission->held_bytes() : 0); }

void expire_pending(Pending& pending, std::atomic<std::uint64_t>& skips, Clock::Instant now) {
    // Called several times per request: the walk is skipped until an entry may be due.
    if (now < pending.next_expiry) return;
    // Collects the earliest deadline among the entries that stay. With deadlines 10 and 15 and now
    // at 12, the first entry goes and the next walk is due at 15.
    auto next = Clock::Instant::max();
    for (auto it = pending.entries.begin(); it != pending.entries.end();) {
        // An entry whose checkpoint is in delivery stays even when overdue, since the lease will
        // look for it and restart its deadline. Its past deadline still enters next, so the table
        // is walked on each call until that happens.
        if (now >= it->second.deadline && !it->second.checkpoint_in_flight) {
            // Subtracted before the erase, which destroys the entry and with it its share of the
            // admission.
            pending.reserved_bytes = sub(pending.reserved_bytes, it->second.unheld_bytes());
            skips.fetch_add(1);
            it = pending.entries.erase(it);
        } else {
            next = std::min(next, it->second.deadline);
            ++it;
        }
    }
    // An empty table is walked again next time: that costs nothing, and the next entry's
    // deadline is not known yet.
    pending.next_expiry = pending.entries.empty() ? now : next;
}

// Locks the table's non-recursive mutex, so the last reference to a lease must not be dropped
// while that mutex is held. The lease's own share of the admission is released after this body,
// once the flag is already cleared.
CheckpointLease::~CheckpointLease() {
    if (table) {
        std::lock_guard lock(table->mutex);
        if (!table->broken) {
            auto it = table->pending.entries.find(request_id);
            // The request id alone is not enough: the first entry may be gone and a later capture
            // may have reused the id. Comparing the admission pointers keeps this lease from
            // touching that newer entry.
            if (it != table->pending.entries.end() && it->second.admission == admission) {
                it->second.checkpoint_in_flight = false;
                // A full ttl starts from now, so the time the checkpoint spent in delivery does
                // not count against the entry.
                it->second.deadline = clock->now() + ttl;
            }
        }
    }
}

MaintainedSink::MaintainedSink(std::unique_ptr<delivery::Sink> sink, std::shared_ptr<PendingTable> table,
                               Counter skips, std::shared_ptr<const Clock> clock)
    : sink_(std::move(sink)), table_(std::move(table)), skips_(std::move(skips)), clock_(std::move(clock)) {}

std::unique_ptr<delivery::Payload> MaintainedSink::prepare(const record::Record& record, std::uint64_t limit) {
    return sink_->prepare(record, limit);
}

bool MaintainedSink::maintain() {
    {
        // The inner scope releases the lock before the wrapped sink's maintenance runs, so slow
        // work there does not hold up captures. Expiry here also removes overdue entries when no
        // collector call comes in to trigger it.
        std::lock_guard lock(table_->mutex);
        if (!table_->broken) expire_pending(table_->pending, *skips_, clock_->now());
    }
    return sink_->maintain();
}

std::vector<bool> MaintainedSink::deliver(std::span<delivery::Payload* const> payloads) {
    return sink_->deliver(payloads);
}

std::expected<std::shared_ptr<Collector>, std::string_view> Collector::make(Configuration configuration,
                                                                           Destination destination,
                                                                           std::unique_ptr<delivery::Sink> sink,
                                                                           std::shared_ptr<const Clock> clock,
                                                                           std::shared_ptr<spill::SpillStore> spill_store) {
    // The order of the checks decides which message a configuration with several faults gets:
    // spill first, then delivery, collector and record budget.
    if (destination == Destination::python_batch_sink && configuration.spill) {
        if (auto refused = check_spill(*configuration.spill)) return std::unexpected(*refused);
        // Built before the other bounds are checked, as the batch constructor does.
        if (!spill_store) {
            auto started = spill::SpillStore::start(*configuration.spill);
            if (!started) return std::unexpected(started.error());
            spill_store = std::move(*started);
        }
    } else if (configuration.spill) {
        return std::unexpected(kSpillNeedsSplitRecords);
    } else {
        // Without a spill configuration a store passed in is let go, so a non-null spill_store_
        // means that spilling is configured. begin relies on that.
        spill_store.reset();
    }
    if (auto refused = check_delivery(configuration.delivery)) return std::unexpected(*refused);
    if (auto refused = check_collector(configuration)) return std::unexpected(*refused);

    // The constructor is private, so make_shared cannot be used here.
    std::shared_ptr<Collector> collector(new Collector());
    collector->clock_ = std::move(clock);
    collector->spill_store_ = std::move(spill_store);
    collector->table_ = std::make_shared<PendingTable>();
    collector->skips_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    collector->admitted_records_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    collector->inflight_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Shares the table, skip counter and clock with the collector, which is why those are created
    // first. The wrapper must not own the collector itself, as delivery owns the wrapper and the
    // collector owns delivery.
    auto wrapped =
        std::make_unique<MaintainedSink>(std::move(sink), collector->table_, collector->skips_, collector->clock_);

    auto budget = record_budget(configuration.delivery, destination);
    if (!budget) return std::unexpected(budget.error());
    delivery::Delivery::Settings settings;
    settings.limits = configuration.delivery;
    settings.record_budget = *budget;
    settings.preparation_reserve = preparation_reserve(destination, configuration.delivery.maximum_record_bytes);
    auto started = delivery::Delivery::start(settings, std::move(wrapped), collector->clock_);
    if (!started) return std::unexpected(started.error());
    collector->delivery_ = std::move(*started);
    collector->response_bytes_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    collector->response_permits_ =
        rt::Semaphore::create(static_cast<std::size_t>(configuration.maximum_pending_bytes));
    // Moved last, because the budget, the settings and the permit count above still read from it.
    collector->configuration_ = std::move(configuration);
    return collector;
}

// delivery_ is the last member declared and so the first destroyed; the table, clock and counters
// that its sink uses are still there while it goes.
Collector::~Collector() = default;

bool Collector::begin_bytes(std::string_view text) {
    // A text exactly at the limit passes. With truncation on, a longer one is read as well, and
    // begin applies the limit to the size left after bounding.
    if (!configuration_.truncate_request && text.size() > configuration_.maximum_request_bytes) {
        skip();
        return false;
    }
    auto request = bounds::read_request(text);
    if (!request) {
        skip();
        return false;
    }
    return begin(std::move(*request));
}

bool Collector::begin(record::Request request) {
    const std::uint64_t u = configuration_.maximum_request_bytes;
    // t is the request's size after bounding and u its limit. With truncation off, or when
    // shortening did not suffice, t can still exceed u and is refused below.
    const std::uint64_t t = bounds::bound_request(request, configuration_.truncate_request, u);
    record::Record record;
    record.schema_version = 1;
    record.request = std::move(request);
    record.captured_at = wall_clock::unix_time();
    // Checked before the messages may leave: the context keeps what validity looks at, and a
    // refused request then costs no spill file.
    if (!record::Record::valid(record) || t > u) {
        skip();
        return false;
    }
    // A large message list goes to a spill file in the background; the size checks keep using t.
    if (spill_store_ && t > configuration_.delivery.maximum_record_bytes / 2)
        record.messages_part = spill_messages(record.request, t);
    // Copied now because the record is moved into the entry before the key is used.
    std::string request_id = record.request.request_id;
    // Measured after the spill, so a context without its messages is charged at its smaller size.
    // Heap bytes of 3000 and an id of 36 bytes reserve 3000 + 36 + 512 = 3548.
    const std::uint64_t reservation =
        add(add(record::Record::heap_bytes(record), request_id.size()), kEntryOverhead);

    std::lock_guard lock(table_->mutex);
    auto& pending = table_->pending;
    if (table_->broken) {
        skip();
        return false;
    }
    const auto now = clock_->now();
    // Expiry comes before the limits are tested, so overdue entries do not take room from this
    // one, and an expired entry with the same id no longer blocks it.
    expire_pending(pending, *skips_, now);
    // The record count covers entries in the table and those already emitted whose admission is
    // still held. Reaching the byte limit exactly is allowed: 600 in flight, 300 in the table and
    // 100 new fit a limit of 1000, but 101 new do not. A duplicate id is refused and the existing
    // entry stays as it was.
    const bool refused = pending.closed || admitted_records_->load() >= configuration_.maximum_pending_records ||
                         add(add(inflight_bytes_->load(), pending.reserved_bytes), reservation) >
                             configuration_.maximum_pending_bytes ||
                         pending.entries.contains(request_id);
    if (refused) {
        skip();
        return false;
    }
    Entry entry;
    entry.record = std::move(record);
    // Counted under the same lock as the check above, so two concurrent calls cannot both take the
    // last free record slot.
    entry.admission = std::make_shared<Admission>(admitted_records_, inflight_bytes_);
    entry.deadline = now + std::chrono::seconds(configuration_.ttl_seconds);
    entry.reserved_bytes = reservation;
    // Keeps the full bounded size even when the messages were spilled; select_model adds to it and
    // tests it against the request limit again.
    entry.request_bytes = t;
    entry.awaits_relay = configuration_.relay_metadata;
    // When no settlement is required the entry starts out settled, and its output, plus a relay if
    // awaited, is enough to make it ready.
    entry.settled = !configuration_.settlement_required;
    put_back(pending, std::move(request_id), std::move(entry));
    return true;
}

std::shared_ptr<spill::PendingPart> Collector::spill_messages(record::Request& request, std::uint64_t request_bytes) {
    // This shared copy keeps the original value alive for the background writer after
    // request.context is replaced below.
    const record::SharedValue context = request.context;
    if (!context || !context->is_object()) return nullptr;
    const auto* inner = context->get_object().if_contains("request");
    if (!inner || !inner->is_object() || !inner->get_object().contains("messages")) return nullptr;
    auto part = spill_store_->write_in_background(
        request_bytes, [context](spill::BudgetWriter& writer) { return write_messages(*context, writer); }, context);
    // Returns before the context is touched, so a refused write leaves the request whole.
    if (!part) return nullptr;
    // The replacement is a new value; the old one is not edited, because the writer may be reading
    // it on another thread.
    request.context = std::make_shared<const boost::json::value>(split::context_without_messages(*context));
    return std::move(*part);
}

bool Collector::fits(const Pending& pending, const Entry& entry, std::uint64_t extra) const {
    // The entry must be out of the table, or its unheld bytes would count twice. What its
    // admission holds is already in the in-flight count. For example 500 in flight, 300 in the
    // table, 150 unheld and 50 extra just fit a limit of 1000.
    return add(add(add(inflight_bytes_->load(), pending.reserved_bytes), entry.unheld_bytes()), extra) <=
           configuration_.maximum_pending_bytes;
}

bool Collector::finish_output(std::string_view request_id, std::optional<response::WireResponse> wire_response,
                              std::optional<std::string> deployment_id) {
    // Passing false lets a synchronous emission wait for the destination on the calling thread.
    return finish_entry_output(request_id, std::move(wire_response), std::move(deployment_id), false).accepted;
}

Collector::Handover Collector::hand_over_output(std::string_view request_id,
                                                std::optional<response::WireResponse> wire_response,
                                                std::optional<std::string> deployment_id) {
    return finish_entry_output(request_id, std::move(wire_response), std::move(deployment_id), true);
}

Collector::Handover Collector::finish_entry_output(std::string_view request_id,
                                                   std::optional<response::WireResponse> wire_response,
                                                   std::optional<std::string> deployment_id, bool queue_only) {
    std::optional<Entry> ready;
    {
        std::unique_lock lock(table_->mutex);
        if (table_->broken) return {};
        auto& pending = table_->pending;
        expire_pending(pending, *skips_, clock_->now());
        std::string key(request_id);
        auto taken = take(pending, key);
        if (!taken) return {};
        Entry& entry = *taken;
        const bool has_wire = wire_response.has_value();
        entry.wire_response = std::move(wire_response);
        // Without a response, what was gathered from the provider's output is removed, so the
        // record carries the prompt alone.
        if (!has_wire) {
            entry.record.provider_reasoning.reset();
            entry.record.provider_tool_calls_json.reset();
            entry.record.gemini_thought_parts.clear();
        }
        // The call returns the bytes it freed from the log-probability capture, and the
        // reservation shrinks by them.
        entry.reserved_bytes = sub(entry.reserved_bytes, record::align_logprobs_with_response(entry.record, has_wire));
        entry.record.deployment_id = std::move(deployment_id);
        if (has_wire && entry.observation)
            entry.record.metrics = metrics_of(entry.observation->snapshot());
        else
            entry.record.metrics.reset();
        entry.output_finished = true;
        if (entry.wire_response) entry.reserved_bytes = add(entry.reserved_bytes, wire_bytes(*entry.wire_response));
        if (entry.record.deployment_id) entry.reserved_bytes = add(entry.reserved_bytes, entry.record.deployment_id->size());
        // A ready entry skips the byte test, as it leaves the table now and its full reservation
        // moves to the in-flight count. Only an entry that has to wait must still fit.
        if (entry.ready()) {
            move_reservation(entry);
            ready = std::move(entry);
        } else if (!fits(pending, entry)) {
            // The entry is not put back, so the whole capture is lost and its admission is
            // released when the local goes out of scope.
            skip();
            return {};
        } else {
            put_back(pending, std::move(key), std::move(entry));
            return {true, std::nullopt};
        }
    }
    // Called outside the locked scope: submit_wait may block, and a lease dropped during the
    // hand-over locks the table.
    return emit_entry(std::move(*ready), queue_only);
}

void Collector::reasoning(std::string_view request_id, std::string_view text) {
    if (text.empty()) return;
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return;
    auto& pending = table_->pending;
    expire_pending(pending, *skips_, clock_->now());
    std::string key(request_id);
    auto taken = take(pending, key);
    if (!taken) return;
    Entry& entry = *taken;
    // With spilling configured, reasoning may grow up to the overall byte limit in place of the
    // response limit.
    const std::uint64_t limit =
        configuration_.spill ? configuration_.maximum_pending_bytes : configuration_.maximum_response_bytes;
    const std::uint64_t held = entry.record.provider_reasoning ? entry.record.provider_reasoning->size() : 0;
    // Returning without put_back gives up the entire capture, not just this piece of text. At a
    // limit of 1000 with 900 held, 100 more bytes pass this length test and 101 do not.
    if (add(held, text.size()) > limit || !fits(pending, entry, text.size())) {
        skip();
        return;
    }
    // The buffer is charged by the length it grows to.
    entry.reserved_bytes = add(entry.reserved_bytes, text.size());
    if (!fits(pending, entry)) {
        skip();
        return;
    }
    auto& buffer = entry.record.provider_reasoning;
    if (!buffer) buffer.emplace();
    buffer->reserve(held + text.size());
    buffer->append(text);
    put_back(pending, std::move(key), std::move(entry));
}

bool Collector::wants_logprobs(std::string_view request_id) {
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return false;
    auto& pending = table_->pending;
    // The entry is edited in place, unlike in the calls that use take, so the table's sum has to
    // be adjusted by hand below.
    auto it = pending.entries.find(std::string(request_id));
    if (it == pending.entries.end() || !configuration_.capture_logprobs) return false;
    Entry& entry = it->second;
    if (add(add(inflight_bytes_->load(), pending.reserved_bytes), logprobs::kCapturedOverhead) <=
        configuration_.maximum_pending_bytes) {
        if (!entry.record.provider_logprobs) {
            // Added to the entry and the table together, so the table stays the sum of unheld bytes.
            const std::uint64_t before = entry.unheld_bytes();
            entry.record.provider_logprobs.emplace();
            entry.reserved_bytes = add(entry.reserved_bytes, logprobs::kCapturedOverhead);
            pending.reserved_bytes = add(pending.reserved_bytes, sub(entry.unheld_bytes(), before));
        }
        return true;
    }
    // Without room for a new capture, one that was already started still goes on.
    return entry.record.provider_logprobs.has_value();
}

void Collector::settle(std::string_view request_id, bool keep_prompt, bool keep_response) {
    std::optional<Entry> emitted;
    {
        std::lock_guard lock(table_->mutex);
        if (table_->broken) return;
        auto& pending = table_->pending;
        expire_pending(pending, *skips_, clock_->now());
        std::string key(request_id);
        auto taken = take(pending, key);
        if (!taken) return;
        Entry& entry = *taken;
        if (!keep_prompt) {
            // The flag outlives the entry through the tap's share of it, so a running tap learns
            // that the capture is over. The entry is dropped here, and this is not counted as a
            // skip.
            entry.released->store(true);
            return;
        }
        if (keep_response) {
            entry.settled = true;
            // The output or an awaited relay is still to come; finish_entry_output or finish_relay
            // emits the entry later.
            if (!entry.ready()) {
                put_back(pending, std::move(key), std::move(entry));
                return;
            }
        } else {
            // Only the prompt is kept, so the entry is emitted at once without asking ready():
            // neither output nor relay is waited for.
            entry.released->store(true);
            entry.wire_response.reset();
            auto& record = entry.record;
            record.provider_reasoning.reset();
            record.provider_tool_calls_json.reset();
            record.metrics.reset();
            record.gemini_thought_parts.clear();
            if (record.provider_logprobs) {
                entry.reserved_bytes = sub(entry.reserved_bytes, add(record.provider_logprobs->retained_bytes,
                                                                     logprobs::kCapturedOverhead));
                record.provider_logprobs.reset();
            }
        }
        move_reservation(entry);
        emitted = std::move(entry);
    }
    emit_entry(std::move(*emitted));
}

void Collector::select_model(std::string_view request_id, std::string_view model_id) {
    // An id that is too long or blank is ignored before the table is touched, so the capture
    // carries on without it.
    if (model_id.size() > kMaximumModelIdBytes || utf8::trim_white_space(model_id).empty()) return;
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return;
    auto& pending = table_->pending;
    expire_pending(pending, *skips_, clock_->now());
    std::string key(request_id);
    auto taken = take(pending, key);
    if (!taken) return;
    Entry& entry = *taken;
    // A model named by the request or chosen earlier wins, and once a tap is attached the id no
    // longer changes.
    if (!entry.record.request.model_id && !entry.tapped) {
        entry.record.request.model_id = std::string(model_id);
        entry.reserved_bytes = add(entry.reserved_bytes, model_id.size());
        // The string replaces the 4 bytes of the null it was written as.
        entry.request_bytes = add(entry.request_bytes, sub(budget::string_json_bytes(model_id), 4));
    }
    // Too large a request or too little room drops the whole capture, not just the model id.
    if (!fits(pending, entry) || entry.request_bytes > configuration_.maximum_request_bytes) {
        skip();
        return;
    }
    put_back(pending, std::move(key), std::move(entry));
}

std::shared_ptr<std::atomic<bool>> Collector::attach_tap(std::string_view request_id, bool has_request_id_header) {
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return nullptr;
    auto& pending = table_->pending;
    expire_pending(pending, *skips_, clock_->now());
    auto it = pending.entries.find(std::string(request_id));
    if (it == pending.entries.end()) return nullptr;
    // Done before the tapped check, so even a second attach, which gets nothing back, clears the
    // wait for a relay.
    if (!has_request_id_header) it->second.awaits_relay = false;
    if (it->second.tapped) return nullptr;
    it->second.tapped = true;
    return it->second.released;
}

void Collector::attach_observation(std::string_view request_id, settlement::observation::Observation observation) {
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return;
    // A later observation replaces an earlier one. It has to be attached before the output is
    // finished, because its snapshot is read there.
    auto it = table_->pending.entries.find(std::string(request_id));
    if (it != table_->pending.entries.end()) it->second.observation = std::move(observation);
}

bool Collector::claim_relay(std::string_view request_id) {
    if (!configuration_.relay_metadata) return false;
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return false;
    auto it = table_->pending.entries.find(std::string(request_id));
    // Under the lock only one caller can win the claim for an entry; finish_relay accepts a relay
    // only for a claimed entry.
    if (it == table_->pending.entries.end() || it->second.relay_claimed) return false;
    it->second.relay_claimed = true;
    return true;
}

bool Collector::finish_relay(std::string_view request_id, std::string_view metadata_json, std::string_view body) {
    // Sizes first, so an oversize call costs no parsing.
    if (metadata_json.size() > relay::kMaximumMetadataBytes || body.size() > relay::kMaximumBodyBytes) return false;
    auto metadata = relay::Metadata::read(metadata_json);
    if (!metadata) return false;
    // Copied before the lock is taken; released unused when the entry does not take it.
    relay::Relay relay{std::move(*metadata), std::string(body)};
    std::optional<Entry> ready;
    {
        std::lock_guard lock(table_->mutex);
        if (table_->broken) return false;
        auto& pending = table_->pending;
        std::string key(request_id);
        auto taken = take(pending, key);
        if (!taken) return false;
        Entry& entry = *taken;
        // An unclaimed entry, or one that already has a relay, goes back unchanged, so a repeated
        // call cannot replace the first relay.
        if (!entry.relay_claimed || entry.relay) {
            put_back(pending, std::move(key), std::move(entry));
            return false;
        }
        // The body is given up before the capture is: the size is measured again on the next line,
        // and only if the entry still does not fit while waiting is it dropped.
        if (!fits(pending, entry, relay::Relay::size(relay))) relay::Relay::drop_body_for_memory(relay);
        entry.reserved_bytes = add(entry.reserved_bytes, relay::Relay::size(relay));
        entry.relay = std::move(relay);
        // Same test as ready(), since the relay has just been set and awaits_relay can no longer
        // hold the entry back.
        if (entry.settled && entry.output_finished) {
            move_reservation(entry);
            ready = std::move(entry);
        } else if (!fits(pending, entry)) {
            skip();
            return false;
        } else {
            put_back(pending, std::move(key), std::move(entry));
            return true;
        }
    }
    return emit_entry(std::move(*ready)).accepted;
}

Collector::Handover Collector::emit_entry(Entry entry, bool queue_only) {
    // A relay travels only inside a wire response. Without one, as for a prompt-only record, it is
    // discarded on the next line.
    if (entry.wire_response && entry.relay) entry.wire_response->relay = std::move(*entry.relay);
    entry.relay.reset();
    const bool checkpoint = configuration_.asynchronous_delivery || entry.checkpoint_in_flight || entry.winner_unexposed;
    if (checkpoint || queue_only) {
        auto lease = std::make_shared<CheckpointLease>();
        lease->request_id = entry.record.request.request_id;
        lease->ttl = std::chrono::seconds(configuration_.ttl_seconds);
        // The lease shares the admission, so the record and its bytes stay counted until delivery
        // lets the lease go, even after this entry is destroyed.
        lease->admission = entry.admission;
        lease->table = table_;
        lease->clock = clock_;
        // Queued as a checkpoint: admitted by the worker in order as room frees, never waiting
        // here. A synchronous emission keeps the acknowledgement for its caller to await.
        auto receiver =
            delivery_->checkpoint(std::move(entry.record), std::move(entry.wire_response), std::move(lease), checkpoint);
        if (!receiver) return {};
        // The receiver is dropped here, so the caller learns that the record was queued but not
        // whether the destination took it.
        if (checkpoint) return {true, std::nullopt};
        return {true, std::move(receiver)};
    }
    return {delivery_->submit_wait(std::move(entry.record), std::move(entry.wire_response), entry.admission),
            std::nullopt};
}

bool Collector::close_until(Clock::Instant deadline) {
    {
        std::lock_guard lock(table_->mutex);
        if (table_->broken) return false;
        // Set under the lock that begin also holds while it admits, so from here on the admitted
        // count can only fall.
        table_->pending.closed = true;
    }
    while (admitted_records_->load() != 0) {
        // A timeout leaves the table closed and delivery open; a later call can resume the wait.
        if (clock_->now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Must follow the wait above: entries still pending may need to hand over their records, and
    // the sender has to be open for that.
    delivery_->close_sender();
    switch (delivery_->join_until(deadline)) {
        case delivery::Delivery::Joined::finished: return true;
        case delivery::Delivery::Joined::abnormal:
        case delivery::Delivery::Joined::deadline: return false;
        // An earlier call already joined the worker, so success depends on whether any record is
        // still left in delivery.
        case delivery::Delivery::Joined::already_joined: return delivery_->records_in_delivery() == 0;
    }
    return false;
}

bool Collector::closed() const {
    std::lock_guard lock(table_->mutex);
    return table_->broken || table_->pending.closed;
}

Collector::Counts Collector::counts() const {
    const auto snapshot = delivery_->counts();
    Counts out;
    out.pending = snapshot.pending;
    out.bytes = snapshot.bytes;
    out.successes = snapshot.successes;
    out.failures = snapshot.failures;
    out.overloads = snapshot.overloads;
    // Skips are counted by the collector and the other figures by delivery. They are read one
    // after the other, so together they need not describe a single instant.
    out.skips = skips_->load();
    return out;
}

std::uint64_t Collector::maintenance_failures() const { return delivery_->counts().maintenance_failures; }

}  // namespace qvn::capture::collector
