// The stream task of every text route family (Chat, Responses, Messages): the inputs moved into
// a task at spawn, the working state beside them, one turn of the loop (read, then release
// through the streamed output guardrail), the loop itself with the hooks a family fills in
// (`StreamFamily`), and the spawn that answers the handler with the stream's head.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "encoders/encode/contract.hpp"
#include "guardrails/stream.hpp"
#include "replay/replay.hpp"
#include "replay/replay_copy.hpp"
#include "routes/answer.hpp"
#include "routes/attempt.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/route_state.hpp"
#include "routes/stream_delivery.hpp"
#include "routes/stream_end.hpp"
#include "routes/text_pipeline.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
#include "server/app_state.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <concepts>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::text_route {

// Moved into the task at spawn; released, when the task ends, in the reverse of this order (a
// route's own members, plain data, first): the committed attempt (closing its transport), then
// the lease, the guard, the permit, the handler's sender, the server's state (whose provider
// client the attempt's transport needs until it is closed), the admission and the served headers.
struct StreamInputs {
    // The served headers: stored with the replay record (sorted) when the request holds a lease;
    // the stream's diagnostics read the request id from them.
    std::vector<std::pair<std::string, std::string>> served_sorted;
    admission::Admission admission;
    server::AppState app;
    respond::BodySender sender;
    rt::Permit permit;
    settlement::AttemptGuard guard;
    std::optional<replay::OwnerLease> lease;
    std::unique_ptr<waterfall::CommittedAttempt> committed;
    std::string request_id;
    std::string model;
    rt::Instant deadline{};
    rt::Duration idle_timeout{};
    std::int64_t created = 0;
    bool guarded = false;  // the streamed output guardrail holds text back
    // Between keepalives while the provider is silent (tests shorten it).
    rt::Duration keepalive_interval = respond::kKeepaliveInterval;

    StreamInputs(settlement::AttemptGuard guard, respond::BodySender sender)
        : sender(std::move(sender)), guard(std::move(guard)) {}

    // A family's inputs with members of their own take them here, from the handler's admission
    // and the committed attempt, before the rest is handed over.
    static void prepare(StreamInputs&, const admission::Admission&, const waterfall::CommittedAttempt&) {}
};

// One turn of a task's loop: how the stream ended (a cancellation with its exit reason, or a
// failure of the provider or of the guardrail), or the event received and what the guardrail
// released of it.
struct StreamTurn {
    std::string_view cancel_reason;
    std::optional<errors::Failure> failure;
    std::string_view failure_reason;  // the exit reason a failure is logged with, when not the provider's
    bool stopping = false;            // the server stops
    std::optional<events::Event> received;
    std::vector<events::Event> released;
    bool terminal = false;
};

// The working state a task keeps beside its inputs. Awaited results are named before they are
// tested: g++ 12 miscompiles a co_await inside an if condition.
class StreamCore {
protected:
    explicit StreamCore(StreamInputs& in);

    void log(std::string_view reason) const { respond::log_stream_exit(base_.request_id, reason); }

    // Copies the frames for replay while the copy lasts (an overflow ends the keyed treatment),
    // then sends them.
    boost::asio::awaitable<bool> send(std::string_view frames);
    // send without a coroutine of its own when the channel has room: its answer, or nothing when
    // the bytes must wait (they are then in `waiting`, for send_waiting). Tasks use it per event.
    std::optional<bool> send_at_once(std::string_view frames, std::string& waiting);
    boost::asio::awaitable<bool> send_waiting(std::string waiting);

    // The client left or a deadline passed before a terminal: settled as cancelled, the exit
    // reason logged when there is one.
    boost::asio::awaitable<void> cancelled(std::string_view reason);
    // The server stops under the stream: the transport closes, the attempt is settled as cancelled
    // with its usage so far and a keyed request gives its key up (the stream's failure frames, sent
    // next, are no answer to replay). True when the control plane took the settlement.
    boost::asio::awaitable<bool> settle_stopping();
    // The frames that end the stream, after its settlement (`respond::finish_stream_terminal`):
    // a keyed stream publishes its record first.
    boost::asio::awaitable<void> finish(std::vector<std::string> final_frames);

    // The bound of the frames that say how the stream ended: a short grace past the deadline.
    rt::Instant ending_deadline() const { return respond::terminal_deadline(base_.deadline); }
    // The bound of a send: the deadline, or once a terminal was taken the ending's.
    rt::Instant send_deadline() const { return terminal_ ? ending_deadline() : base_.deadline; }
    // The terminal taken, as the stream's end settles it.
    std::optional<events::Event> taken_terminal() const {
        return terminal_ ? std::optional<events::Event>(*terminal_) : std::nullopt;
    }

    // The next turn when it needs no wait (the event is at hand and no guardrail holds text).
    std::optional<StreamTurn> turn_at_hand();
    // Whether turns pass the guardrail's release (next_guarded_turn) rather than turn_at_hand.
    bool guarded_turns() const { return guardrails_.redactor() != nullptr; }
    // Until turn_at_hand may have a turn: a held stream waits here, in small frames.
    boost::asio::awaitable<void> wait_for_turn();
    // The next event, past the first-token time and the guardrail's release. A refusal after
    // refusal text the client already has ends like an ordinary answer; the received failure is
    // still what is settled.
    boost::asio::awaitable<StreamTurn> next_guarded_turn();

    StreamInputs& base_;
    waterfall::CommittedAttempt& committed_;

private:
    // The read's ending into the turn, or the event to hand the guardrails (past the first-token
    // time and the refusal bookkeeping).
    std::optional<events::Event> open_turn(respond::stream_delivery::StreamRead& read, StreamTurn& turn);
    // The turn of a read when no guardrail holds text: the event is its own release.
    StreamTurn unguarded_turn(respond::stream_delivery::StreamRead& read);

protected:
    relay::UpstreamRelay& relay_;
    respond::stream_delivery::Delivery delivery_;
    std::optional<events::Usage> usage_;
    std::vector<std::string> tool_names_;
    bool refusal_seen_ = false;
    std::unique_ptr<events::Event> terminal_;  // boxed: set only at the end
    std::optional<replay::ReplayCopy> copy_;
    guardrails::StreamGuardrails guardrails_;
    fifo::Queue<events::Event> pending_;
    encode::FrameBuffer frames_;
};

// What the loop does with a terminal event's frames.
enum class TerminalFrames : std::uint8_t {
    sent,      // sent like any others; the stream ends once they are out
    finished,  // handed to `finish` (settled already): a keyed stream publishes its record first,
               // or gives its key up when the terminal is a failure
    held,      // held back (`held_`) for the family's terminal step, which settles before sending them
};

// How a family's stream ends its answer.
struct StreamShape {
    bool writes_exit_lines = true;  // the stream writes the "stream_delivery_end" lines of its exits
    TerminalFrames terminal_frames = TerminalFrames::sent;
};

// How a step of the loop left the stream.
enum class StreamStep : std::uint8_t { go_on, held, ended };

// An encoder the loop drives: its opening frames, then each event's; false when it refuses.
template <class Encoder>
concept StreamEncoder = requires(Encoder& encoder, encode::FrameBuffer& frames, const events::Event& event) {
    { static_cast<bool>(encoder.start(frames)) };
    { static_cast<bool>(encoder.feed(event, frames)) };
};

// What a family's stream gives the loop (`StreamLoop<Family, Encoder>`, whose state it shares):
//   kShape                    whether it writes exit lines, and what becomes of a terminal's frames;
//   fail(failure)             every failure ends here, settled and told in the family's order
//                             (the transport is closed by then when the family writes exit lines);
//   tell_stopping(failure)    the client told that the server stops (already settled);
//   observe(turn)             what the family follows of each turn before it is delivered;
//   terminal(event, released) the terminal event, and what the guardrail released with it.
template <class Family>
concept StreamFamily = requires(Family& family, errors::Failure failure, const StreamTurn& turn,
                                events::Event received, std::vector<events::Event> released) {
    { Family::kShape } -> std::convertible_to<StreamShape>;
    { family.fail(std::move(failure)) } -> std::same_as<boost::asio::awaitable<void>>;
    { family.tell_stopping(std::move(failure)) } -> std::same_as<boost::asio::awaitable<void>>;
    { family.observe(turn) } -> std::same_as<void>;
    { family.terminal(std::move(received), std::move(released)) } -> std::same_as<boost::asio::awaitable<StreamStep>>;
};

// The loop of every stream task: the encoder's opening, then turn after turn until one ends the
// stream. The family derives from it and fills in the hooks; nothing here is virtual, so the
// per-event path costs what the family's own calls cost.
template <class Family, StreamEncoder Encoder>
class StreamLoop : protected StreamCore {
public:
    boost::asio::awaitable<void> run();

protected:
    // The encoder is made in place by the family's factory, its hosted tools already set up.
    template <std::invocable Make>
    StreamLoop(StreamInputs& in, Make make) : StreamCore(in), encoder_(make()) {}

    // The encoder's opening frames sent: true. False when the stream has ended (its failure or
    // cancellation handled).
    boost::asio::awaitable<bool> open();
    // A turn that ends the stream or brings its terminal: the stop, the cancellation, the failure
    // or the family's terminal step. A coroutine of its own, so that the frame a held stream
    // keeps while it waits for the next turn holds none of these steps' values.
    boost::asio::awaitable<StreamStep> take_last_turn(StreamTurn turn);
    // The step that takes a turn (not a coroutine: the turn moves into the step's own frame).
    boost::asio::awaitable<StreamStep> take_turn(StreamTurn turn);
    // The turn at hand's step, or nothing when the stream must wait for one.
    std::optional<boost::asio::awaitable<StreamStep>> take_turn_at_hand();
    // The next turn through the guardrail's release, and its step.
    boost::asio::awaitable<StreamStep> take_guarded_turn();
    // Encodes and sends the released events in order; a terminal's frames go as the family's
    // kTerminalFrames says.
    boost::asio::awaitable<StreamStep> deliver(std::vector<events::Event> released);
    // A failure of the provider, the guardrail or the encoder: the transport closed and the exit
    // logged (families that write exit lines), then the family's fail.
    boost::asio::awaitable<void> provider_failure(errors::Failure failure, std::string_view reason = {});
    // At the terminal: the transport closed, a due reasoning carrier sealed and handed to the
    // encoder, the terminal taken. False when sealing failed (the stream has then ended).
    boost::asio::awaitable<bool> seal_at_terminal(const events::Event& received);
    // The terminal's settlement taken: the released events go out; refused: the stream ends.
    boost::asio::awaitable<StreamStep> deliver_settled(bool settled, std::vector<events::Event> released);

    Encoder encoder_;
    bool encoder_started_ = false;
    std::vector<std::string> held_;  // a terminal's frames (TerminalFrames::held)

private:
    Family& family() { return static_cast<Family&>(*this); }
    static std::string_view exit_reason(std::string_view reason) {
        return Family::kShape.writes_exit_lines ? reason : std::string_view();
    }
    // A send failed: the client left or the deadline passed; settled by the terminal taken so
    // far (cancelled before one).
    boost::asio::awaitable<void> client_lost();
};

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<void> StreamLoop<Family, Encoder>::run() {
    static_assert(StreamFamily<Family>);
    const bool opened = co_await open();
    if (!opened) co_return;
    // No turn lives in this frame, which a held stream keeps while it waits: the turn at hand
    // goes straight into the frame of the step that takes it.
    for (;;) {
        StreamStep step = StreamStep::go_on;
        if (guarded_turns()) {
            step = co_await take_guarded_turn();
        } else {
            auto taking = take_turn_at_hand();
            if (!taking) {
                co_await wait_for_turn();
                continue;
            }
            step = co_await std::move(*taking);
        }
        if (step != StreamStep::go_on) co_return;
    }
}

template <class Family, StreamEncoder Encoder>
std::optional<boost::asio::awaitable<StreamStep>> StreamLoop<Family, Encoder>::take_turn_at_hand() {
    std::optional<StreamTurn> ready = turn_at_hand();
    if (!ready) return std::nullopt;
    return take_turn(std::move(*ready));
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<StreamStep> StreamLoop<Family, Encoder>::take_guarded_turn() {
    StreamTurn turn = co_await next_guarded_turn();
    auto taking = take_turn(std::move(turn));
    co_return co_await std::move(taking);
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<StreamStep> StreamLoop<Family, Encoder>::take_turn(StreamTurn turn) {
    if (turn.stopping || !turn.cancel_reason.empty() || turn.failure || turn.terminal) {
        return take_last_turn(std::move(turn));
    }
    family().observe(turn);
    return deliver(std::move(turn.released));
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<bool> StreamLoop<Family, Encoder>::open() {
    take_first_token(base_.guard, committed_);
    const bool opened = static_cast<bool>(encoder_.start(frames_));
    if (!opened) {
        co_await provider_failure(encode_failure());
        co_return false;
    }
    encoder_started_ = true;
    const bool started = co_await send(frames_.text());
    if (!started) {
        co_await cancelled(exit_reason(respond::kExitSubscriberClosedOrDeliveryDeadline));
        co_return false;
    }
    co_return true;
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<StreamStep> StreamLoop<Family, Encoder>::take_last_turn(StreamTurn turn) {
    if (turn.stopping) {
        co_await settle_stopping();
        co_await family().tell_stopping(stopping_failure().boundary());
        co_return StreamStep::ended;
    }
    // The client left or the deadline passed before a terminal: settled as cancelled.
    if (!turn.cancel_reason.empty()) {
        co_await cancelled(exit_reason(turn.cancel_reason));
        co_return StreamStep::ended;
    }
    if (turn.failure) {
        co_await provider_failure(std::move(*turn.failure), turn.failure_reason);
        co_return StreamStep::ended;
    }
    family().observe(turn);
    co_return co_await family().terminal(std::move(*turn.received), std::move(turn.released));
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<StreamStep> StreamLoop<Family, Encoder>::deliver(std::vector<events::Event> released) {
    for (auto& event : released) {
        frames_.clear();
        const bool encoded = static_cast<bool>(encoder_.feed(event, frames_));
        if (!encoded) {
            // Past a settled terminal there is nothing left to report: the stream just ends.
            if (Family::kShape.writes_exit_lines && terminal_) {
                log(respond::kExitTerminalEncodingFailed);
            } else {
                co_await provider_failure(encode_failure());
            }
            co_return StreamStep::ended;
        }
        if (event.is_terminal()) {
            if constexpr (Family::kShape.terminal_frames == TerminalFrames::finished) {
                // A failed terminal is no answer to keep, as a failure of the stream is not.
                if (event.is<events::Event::Failed>()) co_await replay::abandon_held(base_.lease);
                std::vector<std::string> final_frames = frames_.to_vector();
                co_await finish(std::move(final_frames));
                co_return StreamStep::ended;
            } else if constexpr (Family::kShape.terminal_frames == TerminalFrames::held) {
                held_ = frames_.to_vector();
                co_return StreamStep::held;
            }
        }
        std::string waiting;
        std::optional<bool> sent = send_at_once(frames_.text(), waiting);
        if (!sent) sent = co_await send_waiting(std::move(waiting));
        if (!*sent) {
            co_await client_lost();
            co_return StreamStep::ended;
        }
        if (event.is_terminal()) co_return StreamStep::ended;
    }
    co_return StreamStep::go_on;
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<void> StreamLoop<Family, Encoder>::client_lost() {
    relay_.close_transport();
    if (Family::kShape.writes_exit_lines) log(respond::kExitSubscriberClosedOrDeliveryDeadline);
    const bool settled = co_await respond::settle_stream_end(tool_names_, taken_terminal(), usage_, base_.guard, true);
    if (Family::kShape.writes_exit_lines && !settled) log(respond::kExitSettlementUnavailable);
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<void> StreamLoop<Family, Encoder>::provider_failure(errors::Failure failure,
                                                                          std::string_view reason) {
    if (Family::kShape.writes_exit_lines) {
        relay_.close_transport();
        log(reason.empty() ? respond::kExitProviderOrEncodingFailure : reason);
    }
    co_await family().fail(std::move(failure));
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<bool> StreamLoop<Family, Encoder>::seal_at_terminal(const events::Event& received) {
    relay_.close_transport();
    auto sealed = co_await route_chat::seal_reasoning_at_terminal(encoder_.carrier(), received, base_.guard.bridge(),
                                                                  base_.request_id, committed_.depth);
    if (!sealed) {
        co_await provider_failure(std::move(sealed.error()));
        co_return false;
    }
    if (*sealed) encoder_.sealed_reasoning = std::move(**sealed);
    terminal_ = std::make_unique<events::Event>(received);
    co_return true;
}

template <class Family, StreamEncoder Encoder>
boost::asio::awaitable<StreamStep> StreamLoop<Family, Encoder>::deliver_settled(bool settled,
                                                                               std::vector<events::Event> released) {
    if (!settled) {
        log(respond::kExitSettlementUnavailable);
        co_return StreamStep::ended;
    }
    co_return co_await deliver(std::move(released));
}

// The served headers and the body channel of a stream about to start.
struct StreamOpening {
    admission::HeaderList served;
    respond::BodySender sender;
    std::unique_ptr<http::BodyStream> body;
};
// A keyed surface (Surface::keyed) serves the client's request id and keeps the sorted headers
// for the replay record.
StreamOpening open_stream(const Admitted& admitted, const waterfall::CommittedAttempt& committed, bool keyed);

// Of the served headers, what a stream's diagnostics read: the first request id.
admission::HeaderList diagnostic_headers(const admission::HeaderList& served);

// Moves what every task takes from the handler into its inputs.
void hand_over(StreamInputs& inputs, const TextRouteState& state, Admitted& admitted,
               std::unique_ptr<waterfall::CommittedAttempt> committed, rt::Duration idle_timeout, std::int64_t created);

// The handler's stream: `Inputs` (a StreamInputs) takes the family's own members
// (`Inputs::prepare`) while the admission is still the handler's, then everything else; the task
// runs on its own and the head goes out at once, its body the channel the task fills.
template <class Inputs, class Task>
boost::asio::awaitable<http::Response> spawn_stream(TextRouteState& state, Admitted& admitted,
                                                    std::unique_ptr<waterfall::CommittedAttempt> committed,
                                                    rt::Duration idle_timeout, std::int64_t created, bool keyed,
                                                    Task task) {
    StreamOpening opening = open_stream(admitted, *committed, keyed);
    auto inputs = std::make_unique<Inputs>(std::move(*admitted.guard), std::move(opening.sender));
    // The replay record keeps them sorted; without a lease they serve only the diagnostics, which
    // read the request id alone (a held stream keeps no more).
    if (keyed) {
        inputs->served_sorted = admitted.lease ? sorted_headers(opening.served) : diagnostic_headers(opening.served);
    }
    Inputs::prepare(*inputs, admitted.admission, *committed);
    hand_over(*inputs, state, admitted, std::move(committed), idle_timeout, created);
    auto executor = co_await boost::asio::this_coro::executor;
    rt::spawn_tracked(executor, state.app.in_flight, task(std::move(inputs)));
    co_return stream_head(std::move(opening.served), std::move(opening.body));
}

}  // namespace qvn::text_route
