#include "routes/responses_stream.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "encoders/encode/contract.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "guardrails/stream.hpp"
#include "hosted/encoder_wiring.hpp"
#include "json/writer.hpp"
#include "replay/replay_copy.hpp"
#include "replay/retention.hpp"
#include "routes/chat_collected.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/stream_end.hpp"
#include "routes/stream_task.hpp"
#include "routes/text_pipeline.hpp"
#include "waterfall/relay/collect.hpp"

#include <boost/json/object.hpp>

#include <deque>
#include <utility>
#include <variant>

namespace qvn::route_responses {
namespace {

namespace asio = boost::asio;
using E = events::Event;

// The task's working state beside its inputs.
class Stream : text_route::StreamCore {
public:
    explicit Stream(StreamInputs& in)
        : StreamCore(in),
          in_(in),
          encoder_(encode_responses::ResponsesSseEncoder::make(in.request_id, in.model, in.created, in.envelope)) {
        tool_search::configure_responses_encoder(encoder_, in.admission.hosted());
    }

    asio::awaitable<void> run();

private:
    enum class Step : std::uint8_t { go_on, held, ended };

    void track(const events::Event& event) { retention_.track(event, relay::event_retained_bytes(event)); }

    // Every failure ends here: the client sees it first, then the attempt is settled; nothing is
    // published, so a keyed request gives its key up when the lease goes.
    asio::awaitable<void> fail(errors::Failure failure) {
        relay_.close_transport();
        errors::Failure bounded = failure.boundary();
        if (encoder_started_) {
            co_await respond::emit_responses_failure(ending_deadline(), delivery_.sender(), encoder_, bounded);
        } else {
            // No event reached the client: one error event, so the failure is never an empty
            // successful stream.
            const bool sent = co_await respond::send_bounded(ending_deadline(), delivery_.sender(),
                                                             error_event(bounded.public_error()));
            (void)sent;
        }
        // Whether the control plane took it changes nothing: the client already has the end.
        const bool settled = co_await in_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_,
                                                       std::move(bounded), true);
        (void)settled;
    }

    // The server stops: settled as cancelled, then the client gets the failed terminal event.
    asio::awaitable<void> stopping() {
        co_await settle_stopping();
        co_await respond::emit_responses_failure(ending_deadline(), delivery_.sender(), encoder_,
                                                 text_route::stopping_failure().boundary());
    }

    asio::awaitable<Step> deliver(std::vector<events::Event> released);
    asio::awaitable<void> terminal(events::Event received, std::vector<events::Event> released);

    StreamInputs& in_;
    encode_responses::ResponsesSseEncoder encoder_;
    bool encoder_started_ = false;
    responses_retention::ResponsesRetention retention_;
    std::optional<std::string> sealed_;
    std::vector<std::string> held_;
};

// Encodes and sends the released events in order; the frames of a terminal among them are held
// back (Step::held) and what follows it is dropped.
asio::awaitable<Stream::Step> Stream::deliver(std::vector<events::Event> released) {
    for (auto& event : released) {
        frames_.clear();
        if (!encoder_.feed(event, frames_)) {
            // Nothing is settled before the held frames are ready, so this holds at the terminal too.
            co_await fail(text_route::encode_failure());
            co_return Step::ended;
        }
        if (event.is_terminal()) {
            held_ = frames_.to_vector();
            co_return Step::held;
        }
        std::string waiting;
        std::optional<bool> sent = send_at_once(frames_.text(), waiting);
        if (!sent) sent = co_await send_waiting(std::move(waiting));
        if (!*sent) {
            // Before a terminal the slot is empty (cancelled); while a terminal's events go out it
            // settles by that terminal.
            relay_.close_transport();
            const bool settled = co_await respond::settle_stream_end(tool_names_, terminal_, usage_, in_.guard, true);
            (void)settled;
            co_return Step::ended;
        }
    }
    co_return Step::go_on;
}

asio::awaitable<void> Stream::terminal(events::Event received, std::vector<events::Event> released) {
    relay_.close_transport();
    terminal_ = received;
    // A carrier is due after a stop-sequence end as after a completion: the encoder needs one
    // after either.
    if (route_chat::carrier_due(received)) {
        auto candidate = retention_.carrier_candidate();
        if (!candidate) {
            co_await fail(errors::Failure::make(errors::FailureClass::malformed_response,
                                                std::string(route_chat::kMalformedReasoningContinuation)));
            co_return;
        }
        auto sealed = co_await route_chat::seal_reasoning_candidate(std::move(*candidate), in_.guard.bridge(),
                                                                    in_.request_id, committed_.depth);
        if (!sealed) {
            co_await fail(std::move(sealed.error()));
            co_return;
        }
        if (*sealed) {
            auto assigned = assign_carrier(encoder_, **sealed);
            if (!assigned) {
                co_await fail(errors::Failure::make(errors::FailureClass::malformed_response,
                                                    std::string(encode::kCarrierNotAuthenticated)));
                co_return;
            }
            sealed_ = std::move(**sealed);
        }
    }

    const Step step = co_await deliver(std::move(released));
    if (step == Step::ended) co_return;

    bool remembered = true;
    if (!received.is<E::Failed>()) {
        auto remember =
            co_await responses_retention::remember_continuation(in_.app, in_.request_id, retention_, sealed_);
        remembered = remember.has_value();
    }
    const bool settled = co_await respond::settle_stream_end(tool_names_, received, usage_, in_.guard, false);
    // Without both, the held frames are dropped and the lease, released unfinished, gives its
    // key up.
    if (!settled || !remembered) co_return;
    if (received.is<E::Failed>()) co_await replay::abandon_held(in_.lease);
    co_await respond::finish_stream_terminal(std::move(held_), ending_deadline(), delivery_.sender(), in_.lease, copy_,
                                             in_.served_sorted);
}

asio::awaitable<void> Stream::run() {
    text_route::take_first_token(in_.guard, committed_);
    auto started = encoder_.start(frames_);
    if (!started) {
        co_await fail(text_route::encode_failure());
        co_return;
    }
    encoder_started_ = true;
    const bool opened = co_await send(frames_.text());
    if (!opened) {
        co_await cancelled({});
        co_return;
    }
    for (;;) {
        std::optional<text_route::StreamTurn> ready = turn_at_hand();
        if (!ready) ready = co_await next_turn();
        text_route::StreamTurn& turn = *ready;
        if (turn.stopping) {
            co_await stopping();
            co_return;
        }
        // The client left or the deadline passed before a terminal: settled as cancelled, silently.
        if (!turn.cancel_reason.empty()) {
            co_await cancelled({});
            co_return;
        }
        if (turn.failure) {
            co_await fail(std::move(*turn.failure));
            co_return;
        }
        // The retention follows what the client is shown: the received events, or what a guarded
        // stream released.
        if (!in_.guarded) {
            track(*turn.received);
        } else {
            for (const auto& out : turn.released) track(out);
        }
        if (turn.terminal) {
            co_await terminal(std::move(*turn.received), std::move(turn.released));
            co_return;
        }
        const Step step = co_await deliver(std::move(turn.released));
        if (step != Step::go_on) co_return;
    }
}

}  // namespace

std::expected<void, errors::PublicError> assign_carrier(encode_responses::ResponsesSseEncoder& encoder,
                                                        std::string carrier) {
    if (encoder.finished() || encoder.sealed_reasoning) {
        return std::unexpected(encode::protocol_violation(kCarrierOutsideStream));
    }
    encoder.sealed_reasoning = std::move(carrier);
    return {};
}

std::string error_event(const errors::PublicError& error) {
    boost::json::object data;
    data["type"] = kErrorEventName;
    data["sequence_number"] = 0;
    data["code"] = error.code;
    data["message"] = error.message;
    if (error.param) {
        data["param"] = *error.param;
    } else {
        data["param"] = nullptr;
    }
    std::string frame = "event: ";
    frame += kErrorEventName;
    frame += "\ndata: ";
    frame += encode::compact_json(data);
    frame += "\n\n";
    return frame;
}

asio::awaitable<void> stream_responses(std::unique_ptr<StreamInputs> inputs) {
    Stream stream(*inputs);
    co_await stream.run();
}

}  // namespace qvn::route_responses
