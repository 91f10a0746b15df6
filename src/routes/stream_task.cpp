/*
 * Moves a handler's request into a stream task and does the work of each turn there. open_stream
 * and hand_over fill the inputs, and StreamCore is then built over them, holding references into
 * both the inputs and the committed attempt, so these must outlive it. Each turn reads one event,
 * which open_turn sorts into an ending or an event to release; encoded frames leave through
 * send_at_once, with send_waiting for a full channel.
 */
#include "routes/stream_task.hpp"

#include "admission/settlement.hpp"
#include "server/respond.hpp"

#include <utility>

namespace qvn::text_route {

namespace asio = boost::asio;
using E = events::Event;

// `in.committed` must already be set. Usage and tool names are moved out of the attempt, so
// counting goes on from what was seen before the commit. The lease decides two things together:
// whether the delivery is keyed and whether a replay copy is kept.
StreamCore::StreamCore(StreamInputs& in)
    : base_(in),
      committed_(*in.committed),
      relay_(*committed_.relay),
      delivery_(in.sender, in.lease.has_value(), in.keepalive_interval),
      usage_(std::move(committed_.usage)),
      tool_names_(std::move(committed_.tool_names)),
      refusal_seen_(committed_.refusal),
      guardrails_(guardrails::StreamGuardrails::for_stream(in.request_id, in.guarded)) {
    if (in.lease) copy_.emplace(std::string(kEventStreamContentType), in.served_sorted);
    delivery_.stop_on(in.app.in_flight);
    for (auto& event : committed_.prefix) pending_.push_back(std::move(event));
    // Its storage too: the attempt lives as long as the stream.
    std::vector<events::Event>().swap(committed_.prefix);
}

std::optional<bool> StreamCore::send_at_once(std::string_view frames, std::string& waiting) {
    // An event that encodes to no bytes counts as sent without a look at the channel, so it cannot
    // end the stream.
    if (frames.empty()) return true;
    // Copied before sending, since a keyed delivery drops the bytes once the client is gone while
    // the replay still needs them. The first append that does not fit ends the keyed treatment.
    if (copy_ && copy_->copying() && !copy_->append(frames)) delivery_.clear_keyed();
    waiting.assign(frames);
    return delivery_.send_now(send_deadline(), waiting);
}

asio::awaitable<bool> StreamCore::send_waiting(std::string waiting) {
    co_return co_await delivery_.send(send_deadline(), std::move(waiting));
}

asio::awaitable<bool> StreamCore::send(std::string_view frames) {
    std::string waiting;
    if (std::optional<bool> now = send_at_once(frames, waiting)) co_return *now;
    // The bytes are already in the replay copy here; going through send_at_once again would append
    // them twice.
    co_return co_await send_waiting(std::move(waiting));
}

// An empty reason, passed for families that write no exit lines, silences both log lines; the
// transport is still closed and the attempt still settled.
asio::awaitable<void> StreamCore::cancelled(std::string_view reason) {
    relay_.close_transport();
    if (!reason.empty()) log(reason);
    const bool settled = co_await base_.guard.settle_cancelled(tool_names_, usage_);
    if (!settled && !reason.empty()) log(respond::kExitSettlementUnavailable);
}

asio::awaitable<void> StreamCore::finish(std::vector<std::string> final_frames) {
    co_await respond::finish_stream_terminal(std::move(final_frames), ending_deadline(), delivery_.sender(),
                                             base_.lease, copy_, base_.served_sorted);
}

asio::awaitable<bool> StreamCore::settle_stopping() {
    relay_.close_transport();
    log(respond::kExitServerStopping);
    const bool settled = co_await base_.guard.settle_cancelled(tool_names_, usage_);
    if (!settled) log(respond::kExitSettlementUnavailable);
    // Done whatever the settlement answered.
    co_await replay::abandon_held(base_.lease);
    co_return settled;
}

// Endings are tested in the order stop, cancellation, failure, and the first one found fills the
// turn. A read with none of them must carry an event, which is dereferenced untested.
std::optional<events::Event> StreamCore::open_turn(respond::stream_delivery::StreamRead& read, StreamTurn& turn) {
    if (read.stopping) {
        turn.stopping = true;
        return std::nullopt;
    }
    if (!read.cancel_reason.empty()) {
        turn.cancel_reason = read.cancel_reason;
        return std::nullopt;
    }
    if (read.failure) {
        turn.failure = std::move(read.failure);
        turn.failure_reason = read.failure_reason;
        return std::nullopt;
    }
    take_first_token(base_.guard, committed_);
    const events::Event& event = *read.event;
    if (refusal_text(event)) refusal_seen_ = true;
    turn.terminal = event.is_terminal();
    // Once refusal text has been seen, an event that refusal_failure recognises is handed on as
    // Completed. The read keeps the original event for settlement, and `turn.terminal` was set
    // from that original.
    return refusal_seen_ && refusal_failure(event) ? events::Event(E::Completed{}) : event;
}

StreamTurn StreamCore::unguarded_turn(respond::stream_delivery::StreamRead& read) {
    StreamTurn turn;
    std::optional<events::Event> handed = open_turn(read, turn);
    if (!handed) return turn;
    // Unguarded, the release is the event itself.
    turn.released.push_back(std::move(*handed));
    // Moved only after open_turn has made its own copy. The two differ just in the refusal case,
    // where Completed is released and the failure is what was received.
    turn.received = std::move(read.event);
    return turn;
}

std::optional<StreamTurn> StreamCore::turn_at_hand() {
    // The loop must ask guarded_turns first: it takes an empty answer as a reason to wait, and
    // with a redactor it would wait again and again without taking an event.
    if (guardrails_.redactor()) return std::nullopt;
    auto read = respond::stream_delivery::read_stream_event_at_hand(
        pending_, delivery_, relay_, base_.deadline, base_.idle_timeout, base_.guard.started(), usage_, tool_names_);
    if (!read) return std::nullopt;
    return unguarded_turn(*read);
}

asio::awaitable<void> StreamCore::wait_for_turn() {
    // Handing back the delivery's awaitable, rather than awaiting it, spares a waiting stream one
    // more coroutine frame.
    return delivery_.wait(relay_, base_.deadline, base_.idle_timeout);
}

asio::awaitable<StreamTurn> StreamCore::next_guarded_turn() {
    StreamTurn turn;
    settlement::AttemptGuard& guard = base_.guard;
    auto read = co_await respond::stream_delivery::read_stream_event(
        pending_, delivery_, relay_, base_.deadline, base_.idle_timeout, guard.started(), usage_, tool_names_);
    std::optional<events::Event> handed = open_turn(read, turn);
    if (!handed) co_return turn;
    auto released = co_await guardrails_.release(guard.bridge(), std::move(*handed), turn.terminal);
    if (!released) {
        // The failure reason stays empty, so provider_failure logs its default one.
        // `turn.terminal` may be true by now, which is why take_last_turn tests the failure first.
        turn.failure = std::move(released.error());
        co_return turn;
    }
    turn.received = std::move(read.event);
    turn.released = std::move(*released);
    co_return turn;
}

// Must run before hand_over, which moves away the admission that the headers are built from.
StreamOpening open_stream(const Admitted& admitted, const waterfall::CommittedAttempt& committed, bool keyed) {
    auto channel = http::channel_stream(respond::kBodyChannelChunks);
    admission::ServedFacts facts{committed.depth, committed.repaired, false};
    std::optional<std::string_view> client_request_id;
    if (keyed && admitted.client_request_id) client_request_id = *admitted.client_request_id;
    return StreamOpening{admission::served_headers(admitted.admission, client_request_id, facts),
                         std::move(channel.sender), std::move(channel.body)};
}

admission::HeaderList diagnostic_headers(const admission::HeaderList& served) {
    admission::HeaderList kept;
    for (const auto& header : served) {
        if (header.first != admission::kRequestIdHeader) continue;
        kept.push_back(header);
        break;
    }
    return kept;
}

void hand_over(StreamInputs& inputs, const TextRouteState& state, Admitted& admitted,
               std::unique_ptr<waterfall::CommittedAttempt> committed, rt::Duration idle_timeout, std::int64_t created) {
    admission::Admission& admission = admitted.admission;
    inputs.app = state.app;
    // The flag, id and alias are read before the admission is moved, and the depth before
    // `committed` is, since that pointer is null afterwards.
    inputs.guarded = admission.stream_incremental(committed->depth);
    inputs.request_id = admission.request_id;
    inputs.model = admission.alias;
    inputs.admission = std::move(admission);
    inputs.admission.release_request_parts();
    inputs.permit = std::move(admitted.permit);
    if (admitted.lease) {
        inputs.lease.emplace(std::move(*admitted.lease));
        // Moving out of an optional leaves it engaged, so without the reset the handler would
        // still appear to hold a lease.
        admitted.lease.reset();
    }
    inputs.committed = std::move(committed);
    inputs.deadline = admitted.deadline;
    inputs.idle_timeout = idle_timeout;
    inputs.created = created;
}

}  // namespace qvn::text_route
