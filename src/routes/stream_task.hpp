// What the three text stream tasks (Chat, Responses, Messages) share: the inputs moved into a task
// at spawn, the working state beside them, one turn of the loop (read, then release through the
// streamed output guardrail), and the spawn that answers the handler with the stream's head.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "encoders/encode/contract.hpp"
#include "guardrails/stream.hpp"
#include "replay/replay.hpp"
#include "replay/replay_copy.hpp"
#include "routes/stream_delivery.hpp"
#include "routes/text_pipeline.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
#include "server/app_state.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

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
};

// Refusal text, and a refusal ending, as the tasks tell them apart.
bool refusal_text(const events::Event& event);
bool refusal_failure(const events::Event& event);

// The internal failure of a stream the encoder refused.
errors::Failure encode_failure();

// The failure a stream's client is shown when the server stops under it (the gateway cancelled
// the request; its attempt is settled as cancelled).
errors::Failure stopping_failure();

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

    // The bound of the frames that say how the stream ended: a short grace past the deadline.
    rt::Instant ending_deadline() const { return respond::terminal_deadline(base_.deadline); }
    // The bound of a send: the deadline, or once a terminal was taken the ending's.
    rt::Instant send_deadline() const { return terminal_ ? ending_deadline() : base_.deadline; }

    // The next event, past the first-token time and the guardrail's release. A refusal after
    // refusal text the client already has ends like an ordinary answer; the received failure is
    // still what is settled.
    boost::asio::awaitable<StreamTurn> next_turn();
    // The next turn when it needs no wait (the event is at hand and no guardrail holds text):
    // what next_turn would give, without a coroutine of its own. Tasks try it first.
    std::optional<StreamTurn> turn_at_hand();

    StreamInputs& base_;
    waterfall::CommittedAttempt& committed_;

private:
    // The read's ending into the turn, or the event to hand the guardrails (past the first-token
    // time and the refusal bookkeeping).
    std::optional<events::Event> open_turn(respond::stream_delivery::StreamRead& read, StreamTurn& turn);

protected:
    relay::UpstreamRelay& relay_;
    respond::stream_delivery::Delivery delivery_;
    std::optional<events::Usage> usage_;
    std::vector<std::string> tool_names_;
    bool refusal_seen_ = false;
    std::optional<events::Event> terminal_;
    std::optional<replay::ReplayCopy> copy_;
    guardrails::StreamGuardrails guardrails_;
    std::deque<events::Event> pending_;
    encode::FrameBuffer frames_;
};

// The served headers and the body channel of a stream about to start.
struct StreamOpening {
    admission::HeaderList served;
    respond::BodySender sender;
    std::unique_ptr<http::BodyStream> body;
};
// A keyed surface (Surface::keyed) serves the client's request id and keeps the sorted headers
// for the replay record.
StreamOpening open_stream(const Admitted& admitted, const waterfall::CommittedAttempt& committed, bool keyed);

// Moves what every task takes from the handler into its inputs.
void hand_over(StreamInputs& inputs, const TextRouteState& state, Admitted& admitted,
               std::unique_ptr<waterfall::CommittedAttempt> committed, rt::Duration idle_timeout, std::int64_t created);

// The handler's stream: `Inputs` (a StreamInputs) gets the route's own members from `prepare`
// while the admission is still the handler's, then everything else; the task runs on its own and
// the head goes out at once, its body the channel the task fills. Give `prepare` no captures:
// g++ 12 destroys a temporary made inside a co_await expression twice, and a capture with a
// destructor (a shared pointer) then corrupts the heap.
template <class Inputs, class Prepare, class Task>
boost::asio::awaitable<http::Response> spawn_stream(TextRouteState& state, Admitted& admitted,
                                                    std::unique_ptr<waterfall::CommittedAttempt> committed,
                                                    rt::Duration idle_timeout, std::int64_t created,
                                                    bool keyed, Prepare prepare, Task task) {
    StreamOpening opening = open_stream(admitted, *committed, keyed);
    auto inputs = std::make_unique<Inputs>(std::move(*admitted.guard), std::move(opening.sender));
    // The replay record keeps them sorted; without a lease they serve only the diagnostics.
    if (keyed) inputs->served_sorted = admitted.lease ? sorted_headers(opening.served) : opening.served;
    prepare(*inputs, admitted.admission, *committed);
    hand_over(*inputs, state, admitted, std::move(committed), idle_timeout, created);
    auto executor = co_await boost::asio::this_coro::executor;
    rt::spawn_tracked(executor, state.app.in_flight, task(std::move(inputs)));
    co_return stream_head(opening.served, std::move(opening.body));
}

}  // namespace qvn::text_route
