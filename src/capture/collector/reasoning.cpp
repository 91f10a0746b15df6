/*
 * Feeds a winning attempt's reasoning, thought parts, tool calls and log-probabilities into its
 * request's pending capture entry, and can hold that winner back until its prompt checkpoint is
 * acknowledged. Collector methods work on the entry under the table mutex and keep the table's
 * reserved bytes in step with what the entry grows by. Observer translates events into those
 * calls; observe_winner first replays what the attempt already produced, then hands the observer
 * to the relay. checkpoint_winner sends the prompt through the delivery and either returns the
 * winner or destroys it, finishes its entry without a response and settles the attempt.
 */
#include "capture/collector/reasoning.hpp"

#include "admission/settlement.hpp"
#include "base/saturating.hpp"
#include "capture/record/budget.hpp"
#include "capture/collector/collector.hpp"
#include "capture/record/logprobs.hpp"
#include "json/writer.hpp"
#include "rt/race.hpp"
#include "waterfall/ladder/logprob_refusals.hpp"

#include <boost/json/value.hpp>

#include <utility>
#include <variant>

namespace qvn::capture {

namespace collector {

namespace {

using saturating::add;
using saturating::sub;

// Fixed bytes of one appended thought part beside its own heap bytes, and of one list slot.
constexpr std::uint64_t kThoughtPartOverhead = 64;
constexpr std::uint64_t kListSlotBytes = 8;
// Asked for before a part is appended; it covers the 64 + 8 = 72 fixed bytes charged afterwards.
constexpr std::uint64_t kThoughtPartHeadroom = 128;
// Fixed bytes of a checkpoint record beside its texts.
constexpr std::uint64_t kCheckpointOverhead = 2'720;
// What a record keeps beside its request and response when its log-probabilities are budgeted.
constexpr std::uint64_t kLogprobRecordReserve = 16'384;

// The length is explicit because a view made from the literal alone would stop at its first NUL
// and be empty, and a search for an empty text matches at once in every string.
constexpr std::string_view kNul("\0", 1);
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Moves the entry out of the table and takes its unheld bytes off the table's count. The caller
// then owns it: returning without put_entry_back drops the whole capture, and later calls for that
// id find nothing. The table mutex must be held across both calls.
std::optional<Entry> take_entry(Pending& pending, const std::string& request_id) {
    auto node = pending.entries.extract(request_id);
    if (node.empty()) return std::nullopt;
    pending.reserved_bytes = sub(pending.reserved_bytes, node.mapped().unheld_bytes());
    return std::move(node.mapped());
}

// Reads the unheld bytes afresh, so whatever was charged to the entry while it was out enters the
// table's count here.
void put_entry_back(Pending& pending, std::string request_id, Entry entry) {
    pending.reserved_bytes = add(pending.reserved_bytes, entry.unheld_bytes());
    pending.entries.insert_or_assign(std::move(request_id), std::move(entry));
}

// Replaces every U+0000 of the text; true when one was replaced.
bool replace_nul(std::string& text) {
    if (text.find(kNul) == std::string::npos) return false;
    std::string out;
    // Each NUL grows from one byte to three, so the two spare bytes fit exactly one replacement:
    // "a", NUL, "b" goes from 3 bytes to 5. Going byte by byte is sound in UTF-8, where a zero
    // byte occurs only as U+0000.
    out.reserve(text.size() + 2);
    for (char c : text) {
        if (c == '\0')
            out.append(kReplacement);
        else
            out.push_back(c);
    }
    text = std::move(out);
    return true;
}

// Appends the tokens, their texts (and their alternatives') without U+0000; true when one was
// replaced.
bool append_tokens(std::vector<qvn::logprobs::TokenLogprob>& into,
                   std::optional<std::vector<qvn::logprobs::TokenLogprob>>& tokens) {
    bool replaced = false;
    if (!tokens) return false;
    for (auto& token : *tokens) {
        // The call stands left of the || so that it runs for every token; the other way round, the
        // first replacement would short-circuit the rest and leave their NULs in place.
        replaced = replace_nul(token.token) || replaced;
        for (auto& alternative : token.top_logprobs) replaced = replace_nul(alternative.token) || replaced;
        into.push_back(std::move(token));
    }
    return replaced;
}

}  // namespace

// Bounds the thought parts by their JSON size and the tool calls by their text length. With spill
// on, one entry may grow up to the bound for all pending bytes instead of the response bound.
std::uint64_t Collector::thought_or_reasoning_limit() const {
    return configuration_.spill ? configuration_.maximum_pending_bytes : configuration_.maximum_response_bytes;
}

// Works on an entry taken out of the table, so either refusal below gives up the request's whole
// capture, not just this part. A null part or an unknown id changes nothing.
void Collector::thought_part(std::string_view request_id, record::SharedValue part) {
    if (!part) return;
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return;
    auto& pending = table_->pending;
    expire_pending(pending, *skips_, clock_->now());
    std::string key(request_id);
    auto taken = take_entry(pending, key);
    if (!taken) return;
    Entry& entry = *taken;
    const std::uint64_t h = budget::heap_bytes(*part);
    const std::uint64_t j = budget::json_bytes(*part);
    // Two measures are in use: the JSON size counts against the limit over all parts so far, while
    // the heap size is what the entry reserves in memory.
    if (add(entry.thought_parts_json_bytes, j) > thought_or_reasoning_limit() ||
        !fits(pending, entry, add(h, kThoughtPartHeadroom))) {
        skip();
        return;
    }
    entry.record.gemini_thought_parts.push_back(std::move(part));
    entry.thought_parts_json_bytes = add(entry.thought_parts_json_bytes, j);
    entry.reserved_bytes = add(entry.reserved_bytes, add(h, kThoughtPartOverhead + kListSlotBytes));
    // Tested again with the real charge in place, before the entry may return to the table.
    if (!fits(pending, entry)) {
        skip();
        return;
    }
    put_entry_back(pending, std::move(key), std::move(entry));
}

// Keeps the calls as one JSON array in text form. The call is spliced in verbatim, so it must
// already be one complete JSON value, as tool_call_json builds it. As with thought parts, a call
// that does not fit drops the entire entry.
void Collector::tool_call(std::string_view request_id, std::string_view call_json) {
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return;
    auto& pending = table_->pending;
    expire_pending(pending, *skips_, clock_->now());
    std::string key(request_id);
    auto taken = take_entry(pending, key);
    if (!taken) return;
    Entry& entry = *taken;
    const std::uint64_t n = call_json.size();
    auto& text = entry.record.provider_tool_calls_json;
    if (!text) text.emplace("[]");
    const std::uint64_t length = text->size();
    // The 3 extra bytes are the largest charge made below: the two brackets of a new list and one
    // separator.
    if (add(add(length, n), 1) > thought_or_reasoning_limit() || !fits(pending, entry, add(n, 3))) {
        skip();
        return;
    }
    // The text is charged by the length it grows to: all of it while it is still the empty list.
    const bool empty_list = *text == "[]";
    // A first call of 10 bytes on "[]" charges 2 + 10 + 1 = 13 for a text of 12, as no comma is
    // needed yet. A second call of 5 bytes charges 6, and the text grows from 12 to 18.
    const std::uint64_t grown = add(length, add(n, 1));
    entry.reserved_bytes = add(entry.reserved_bytes, empty_list ? grown : add(n, 1));
    if (!fits(pending, entry)) {
        skip();
        return;
    }
    text->reserve(static_cast<std::size_t>(grown));
    // The closing bracket comes off, the call goes in behind a comma unless it is the first, and
    // the bracket is put back, so the text is a closed array again before the entry returns to the
    // table.
    text->pop_back();
    if (!empty_list) text->push_back(',');
    text->append(call_json);
    text->push_back(']');
    put_entry_back(pending, std::move(key), std::move(entry));
}

// Unlike the two methods above, running out of room here does not drop the capture: what was kept
// so far stays and the entry is marked truncated. Empty deltas still matter when the truncated
// flag is set.
void Collector::logprobs(std::string_view request_id, std::vector<qvn::logprobs::ChoiceLogprobsDelta> deltas,
                         bool truncated) {
    if (deltas.empty() && !truncated) return;
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return;
    auto& pending = table_->pending;
    expire_pending(pending, *skips_, clock_->now());
    auto it = pending.entries.find(std::string(request_id));
    if (it == pending.entries.end()) return;
    Entry& entry = it->second;
    auto& captured = entry.record.provider_logprobs;
    // Log-probabilities are kept only after mark_logprobs_injected has run for this entry; before
    // that they are ignored.
    if (!captured || !captured->logprobs_injected) return;

    const std::uint64_t response_limit = configuration_.maximum_response_bytes;
    // With a record bound of 1,000,000, a request of 600,000 and a response limit of 300,000, the
    // room is 1,000,000 - 600,000 - 300,000 - 16,384 = 83,616, and that becomes the budget. With a
    // request of 200,000 the room is 483,616 and the response limit decides.
    const std::uint64_t room = sub(sub(sub(configuration_.delivery.maximum_record_bytes, entry.request_bytes),
                                       response_limit),
                                   kLogprobRecordReserve);
    const std::uint64_t budget = std::min(response_limit, room);
    std::uint64_t accepted = 0;
    for (auto& delta : deltas) {
        if (captured->truncated) break;
        const std::uint64_t sum = add(accepted, qvn::logprobs::ChoiceLogprobsDelta::retained_bytes(delta));
        // The sum includes what this call has accepted but not yet charged, since the entry and
        // the table are updated only after the loop. A delta is taken whole or not at all, and
        // once truncated is set no later delta gets in, even a smaller one.
        if (add(captured->retained_bytes, sum) > budget ||
            add(add(inflight_bytes_->load(), pending.reserved_bytes), sum) > configuration_.maximum_pending_bytes) {
            captured->truncated = true;
            break;
        }
        accepted = sum;
        if (!delta.logprobs) continue;
        if (append_tokens(captured->content, delta.logprobs->content)) captured->nul_replaced = true;
        if (append_tokens(captured->refusal, delta.logprobs->refusal)) captured->nul_replaced = true;
    }
    // Changed in place: the table's count moves by the change of the entry's unheld bytes.
    const std::uint64_t before = entry.unheld_bytes();
    captured->retained_bytes = add(captured->retained_bytes, accepted);
    entry.reserved_bytes = add(entry.reserved_bytes, accepted);
    pending.reserved_bytes = add(pending.reserved_bytes, sub(entry.unheld_bytes(), before));
    captured->truncated = captured->truncated || truncated;
}

// Opens the entry for logprobs(), so it has to come before the first deltas are passed on. It does
// nothing when the entry has no log-probability record.
void Collector::mark_logprobs_injected(std::string_view request_id) {
    std::lock_guard lock(table_->mutex);
    if (table_->broken) return;
    auto it = table_->pending.entries.find(std::string(request_id));
    if (it == table_->pending.entries.end()) return;
    if (auto& captured = it->second.record.provider_logprobs) captured->logprobs_injected = true;
}

// Builds a record of the request alone and queues it while the entry stays in the table to collect
// the output. An unknown id returns the outcome as initialised, which callers tell apart from
// failed.
Collector::PromptCheckpoint Collector::checkpoint_prompt(std::string_view request_id) {
    PromptCheckpoint out;
    record::Record prompt;
    std::shared_ptr<CheckpointLease> lease;
    {
        std::lock_guard lock(table_->mutex);
        if (table_->broken) {
            out.outcome = PromptCheckpoint::Outcome::failed;
            return out;
        }
        auto& pending = table_->pending;
        auto it = pending.entries.find(std::string(request_id));
        if (it == pending.entries.end()) return out;
        Entry& entry = it->second;
        out.outcome = PromptCheckpoint::Outcome::failed;
        // One checkpoint per entry: a second request for it reports failed.
        if (entry.checkpointed) return out;

        const auto& request = entry.record.request;
        prompt.schema_version = 1;
        prompt.request = request;
        prompt.messages_part = entry.record.messages_part;
        prompt.captured_at = entry.record.captured_at;
        // Identifiers of 10, 10 and 10 bytes, a request id of 36 and a model id of 12 give 2,720 +
        // 30 + 72 + 12 = 2,834. The request id counts twice; the lease below stores a copy of its
        // own.
        std::uint64_t charge = kCheckpointOverhead;
        for (std::size_t size : {request.scope.organization_id.size(), request.scope.identity_id.size(),
                                 request.scope.application_id.size(), request.request_id.size(),
                                 request.request_id.size()})
            charge = add(charge, size);
        if (request.model_id) charge = add(charge, request.model_id->size());
        // Checked before the entry is touched, so a refusal here leaves its reservation and flags
        // as they were.
        if (add(add(inflight_bytes_->load(), pending.reserved_bytes), charge) > configuration_.maximum_pending_bytes)
            return out;

        // The whole reservation, the checkpoint's with it, is held by the admission from now on.
        const std::uint64_t unheld = entry.unheld_bytes();
        entry.reserved_bytes = add(entry.reserved_bytes, charge);
        if (entry.admission) entry.admission->hold(entry.reserved_bytes);
        // Only the earlier unheld bytes come off; the checkpoint's charge was never added to the
        // table's count.
        pending.reserved_bytes = sub(pending.reserved_bytes, unheld);
        entry.checkpoint_in_flight = true;
        entry.checkpointed = true;
        entry.record.prompt_checkpointed = true;

        lease = std::make_shared<CheckpointLease>();
        lease->request_id = request.request_id;
        lease->ttl = std::chrono::seconds(configuration_.ttl_seconds);
        lease->admission = entry.admission;
        lease->table = table_;
        lease->clock = clock_;
    }
    // Handed over after the table lock is released, so the table is not blocked while the delivery
    // admits or refuses the record. Without a receiver the outcome stays failed.
    out.receiver =
        delivery_->checkpoint(std::move(prompt), std::nullopt, std::move(lease), configuration_.asynchronous_delivery);
    if (out.receiver) out.outcome = PromptCheckpoint::Outcome::sent;
    return out;
}

// Marks the entry first and finishes it afterwards, because finishing must already see that the
// winner's output was never shown. The lock is held for the marking only.
void Collector::release_unexposed(std::string_view request_id) {
    {
        std::lock_guard lock(table_->mutex);
        if (!table_->broken) {
            auto it = table_->pending.entries.find(std::string(request_id));
            if (it != table_->pending.entries.end()) {
                it->second.winner_unexposed = true;
                // The error answered instead of the output is not this capture's response.
                it->second.tapped = true;
            }
        }
    }
    finish_output(request_id, std::nullopt, std::nullopt);
}

}  // namespace collector

namespace reasoning {

namespace {

namespace asio = boost::asio;
using E = events::Event;

// Armed while a winner checkpoint runs: released armed (a failure, or the route's task dropped
// while it waited), the entry finishes without a response.
class UnexposedCheckpoint {
public:
    UnexposedCheckpoint(std::shared_ptr<collector::Collector> collector, std::string request_id)
        : collector_(std::move(collector)), request_id_(std::move(request_id)) {}
    ~UnexposedCheckpoint() { release(); }
    UnexposedCheckpoint(const UnexposedCheckpoint&) = delete;
    UnexposedCheckpoint& operator=(const UnexposedCheckpoint&) = delete;

    void disarm() { armed_ = false; }
    void release() {
        // Disarms before acting, so an explicit release followed by the destructor finishes the
        // entry once.
        if (!std::exchange(armed_, false)) return;
        collector_->release_unexposed(request_id_);
    }

private:
    std::shared_ptr<collector::Collector> collector_;
    std::string request_id_;
    bool armed_ = true;
};

std::size_t depth_of(const waterfall::Won& won) {
    if (const auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&won))
        return *committed ? (*committed)->depth : 0;
    return std::get<waterfall::SettledAttempt>(won).depth;
}

}  // namespace

// A missing rung counts as hidden, never as exposed. An active output guardrail also makes
// reasoning hidden and turns off thinking visibility: on the messages route with capture enabled
// and a guardrail on, the result is hidden and not visible, so observe() records the thinking
// deltas.
Flags flags_for(const admission::Admission& admission, std::size_t depth, bool capture_hidden_reasoning,
                bool messages_route) {
    const auto* rung = admission.rung_at(depth);
    const bool guarded =
        admission.output_guardrail != admission::OutputGuardrailMode::off || admission.guardrail_output_plan;
    Flags flags;
    flags.reasoning_exposed = rung && rung->reasoning_output_exposed;
    flags.reasoning_hidden = capture_hidden_reasoning && (guarded || !rung || rung->reasoning_output_hidden);
    flags.thinking_visible = messages_route && !guarded;
    return flags;
}

Observer::Observer(std::shared_ptr<collector::Collector> collector, std::string request_id, Flags flags)
    : collector_(std::move(collector)), request_id_(std::move(request_id)), flags_(flags) {}

void Observer::observe(const events::Event& event) {
    if (const auto* thinking = event.get_if<E::ThinkingDelta>()) {
        // Thinking that the messages route shows is left out here even when hidden reasoning is
        // captured.
        if (flags_.reasoning_hidden && !flags_.thinking_visible) collector_->reasoning(request_id_, thinking->text);
    } else if (const auto* summary = event.get_if<E::ReasoningSummaryDelta>()) {
        if (flags_.reasoning_hidden) collector_->reasoning(request_id_, summary->text);
    } else if (const auto* text = event.get_if<E::ReasoningTextDelta>()) {
        if (flags_.reasoning_hidden) collector_->reasoning(request_id_, text->text);
    } else if (const auto* content = event.get_if<E::ReasoningContentDelta>()) {
        if (flags_.reasoning_exposed || flags_.reasoning_hidden) collector_->reasoning(request_id_, content->text);
    } else if (const auto* part = event.get_if<E::GeminiThoughtPart>()) {
        // Thought parts and completed tool calls are recorded whatever the flags say.
        collector_->thought_part(request_id_, part->part);
    } else if (const auto* completed = event.get_if<E::ToolCallCompleted>()) {
        collector_->tool_call(request_id_, tool_call_json(completed->call));
    }
}

void Observer::logprobs(std::vector<qvn::logprobs::ChoiceLogprobsDelta> deltas, bool truncated) {
    collector_->logprobs(request_id_, std::move(deltas), truncated);
}

// Writes every key each time, with null for an absent value, so the objects share one shape. The
// arguments go in as an escaped JSON string rather than as nested JSON, so malformed arguments
// cannot break the array that tool_call() splices this into.
std::string tool_call_json(const events::CompletedToolCall& call) {
    std::string out;
    out.reserve(call.call_id.size() + call.name.size() + call.raw_arguments.size() + 160);
    out += R"({"call_id":)";
    encode::append_json_string(out, call.call_id);
    out += R"(,"name":)";
    encode::append_json_string(out, call.name);
    out += R"(,"raw_arguments":)";
    encode::append_json_string(out, call.raw_arguments);
    out += R"(,"namespace":)";
    if (call.namespace_)
        encode::append_json_string(out, *call.namespace_);
    else
        out += "null";
    out += R"(,"caller":)";
    if (call.caller)
        encode::append_json(out, boost::json::value(*call.caller));
    else
        out += "null";
    out += R"(,"custom":)";
    out += call.custom ? "true" : "false";
    out += R"(,"provider_item_id":)";
    if (call.item_id)
        encode::append_json_string(out, *call.item_id);
    else
        out += "null";
    out += R"(,"provider_status":)";
    if (call.status)
        encode::append_json_string(out, events::item_status_name(*call.status));
    else
        out += "null";
    out += '}';
    return out;
}

// Does nothing without a collector or with an empty committed attempt. The observation is attached
// before any event is replayed.
void observe_winner(const std::shared_ptr<collector::Collector>& collector, const admission::Admission& admission,
                    const settlement::observation::Observation& observation, waterfall::Won& won,
                    bool messages_route) {
    if (!collector) return;
    auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&won);
    if (committed && !*committed) return;
    auto observer = std::make_shared<Observer>(
        collector, admission.request_id,
        flags_for(admission, depth_of(won), collector->configuration().capture_hidden_reasoning, messages_route));
    collector->attach_observation(admission.request_id, observation);

    if (!committed) {
        // A settled attempt already holds its events, so they are replayed in one go and no
        // observer outlives this call.
        for (const auto& event : std::get<waterfall::SettledAttempt>(won).events) observer->observe(event);
        return;
    }
    auto& attempt = **committed;
    // The prefix was produced before an observer existed; replaying it ahead of set_observer keeps
    // it in front of what the relay reports later.
    for (const auto& event : attempt.prefix) observer->observe(event);
    if (attempt.relay) {
        if (attempt.relay->logprobs_injected()) {
            // The mark must precede the held deltas, or logprobs() would discard them.
            collector->mark_logprobs_injected(admission.request_id);
            qvn::relay::TakenLogprobs held = attempt.relay->take_held_logprobs();
            observer->logprobs(std::move(held.deltas), held.truncated);
        }
        attempt.relay->set_observer(std::move(observer));
    }
}

// Returns the winner unchanged when no checkpoint is called for: no collector, a settled or empty
// attempt, a customer-managed rung, or settlement not required. The admission and the guard are
// taken by reference, so the caller has to keep both alive until the coroutine ends.
asio::awaitable<waterfall::LadderResult> checkpoint_winner(waterfall::Won won, rt::Instant deadline,
                                                           const admission::Admission& admission,
                                                           settlement::AttemptGuard& guard,
                                                           std::shared_ptr<collector::Collector> collector) {
    if (!collector) co_return std::move(won);
    auto* committed = std::get_if<std::unique_ptr<waterfall::CommittedAttempt>>(&won);
    if (!committed || !*committed) co_return std::move(won);
    if (const auto* rung = admission.rung_at((*committed)->depth); rung && rung->billing_customer_managed)
        co_return std::move(won);
    if (!collector->configuration().settlement_required) co_return std::move(won);

    // Armed before the checkpoint starts, so destroying the coroutine during the wait below still
    // finishes the entry.
    UnexposedCheckpoint unexposed(collector, admission.request_id);
    auto started = collector->checkpoint_prompt(admission.request_id);
    using Outcome = collector::Collector::PromptCheckpoint::Outcome;
    // Nothing is being captured for this request, so there is no prompt to wait for and the winner
    // passes.
    if (started.outcome == Outcome::no_entry) {
        unexposed.disarm();
        co_return std::move(won);
    }
    bool timed_out = false;
    bool acknowledged = false;
    if (started.outcome == Outcome::sent) {
        auto receiving = rt::with_deadline(started.receiver->receive(), deadline);
        // The outer optional is empty when the deadline passed. The inner one is empty when the
        // channel closed without an answer, which counts as a failure, not a timeout.
        std::optional<std::optional<bool>> answer = co_await std::move(receiving);
        if (!answer)
            timed_out = true;
        else
            acknowledged = answer->value_or(false);
    }
    if (acknowledged) {
        unexposed.disarm();
        co_return std::move(won);
    }

    errors::Failure failure = timed_out
                                  ? errors::Failure::make(errors::FailureClass::timeout, std::string(kCheckpointDeadline))
                                  : errors::Failure::make(errors::FailureClass::internal, std::string(kCheckpointFailed));
    auto& attempt = **committed;
    std::optional<events::Usage> usage = attempt.usage;
    if (attempt.relay) {
        // The transport is closed before the relay is asked for usage, and the relay gets the
        // attempt's own figure as its starting point.
        attempt.relay->close_transport();
        usage = attempt.relay->usage_before_failure(std::move(usage));
    }
    // Copied out because the reset below destroys the attempt and leaves the reference to it
    // dangling.
    std::vector<std::string> tool_names = attempt.tool_names;
    committed->reset();
    // Finishes the capture entry before the settlement is awaited, rather than leaving it to the
    // destructor.
    unexposed.release();
    // A timeout settles as cancelled and returns its own public error; any other failure settles
    // as failed with the details, while the caller sees only the general internal error.
    if (timed_out) {
        auto settling = guard.settle_cancelled(std::move(tool_names), std::move(usage));
        co_await std::move(settling);
        co_return std::unexpected(failure.public_error());
    }
    auto settling = guard.settle(std::string(settlement::kOutcomeFailed), std::move(tool_names), std::move(usage),
                                 failure, true);
    co_await std::move(settling);
    co_return std::unexpected(errors::PublicError::internal());
}

// The configuration and the route are tested first; the collector is asked about this request only
// when both allow it.
bool wants_logprobs(const std::shared_ptr<collector::Collector>& collector, const admission::Admission& admission) {
    if (!collector || !collector->configuration().capture_logprobs) return false;
    if (!capture::logprobs::route_may_inject(admission.route)) return false;
    return collector->wants_logprobs(admission.request_id);
}

}  // namespace reasoning

}  // namespace qvn::capture
