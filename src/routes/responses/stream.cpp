#include "routes/responses/stream.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "encoders/encode/contract.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "guardrails/stream.hpp"
#include "json/writer.hpp"
#include "replay/replay_copy.hpp"
#include "replay/retention.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/responses/encoder.hpp"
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
using text_route::StreamStep;

// The task's working state beside its inputs, and the Responses hooks of the loop.
class Stream final : public text_route::StreamLoop<Stream, encode_responses::ResponsesSseEncoder> {
public:
    // The route writes no stream-end line of its own.
    static constexpr text_route::StreamShape kShape{false, text_route::TerminalFrames::held};

    explicit Stream(StreamInputs& in)
        // The envelope is the encoder's alone from here.
        : StreamLoop(in, [&in] { return responses_encoder(in.admission, std::move(*in.envelope), in.created); }),
          in_(in) {}

    // The client sees it first, then the attempt is settled. Nothing is published: a keyed
    // request gives its key up, and waits for that before the client sees the failure, so that
    // a retry at once with the same key is served afresh.
    asio::awaitable<void> fail(errors::Failure failure) {
        relay_.close_transport();
        errors::Failure bounded = failure.boundary();
        co_await replay::abandon_held(in_.lease);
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

    // The client gets the failed terminal event.
    asio::awaitable<void> tell_stopping(errors::Failure failure) {
        co_await respond::emit_responses_failure(ending_deadline(), delivery_.sender(), encoder_, std::move(failure));
    }

    // The retention follows what the client is shown: the received events, or what a guarded
    // stream released.
    void observe(const text_route::StreamTurn& turn) {
        if (!in_.guarded) {
            track(*turn.received);
        } else {
            for (const auto& out : turn.released) track(out);
        }
    }

    // The terminal's frames are held back; the continuation is handed to `remember`, the attempt
    // settled, and the held frames go out only when both succeeded.
    asio::awaitable<StreamStep> terminal(events::Event received, std::vector<events::Event> released);

private:
    void track(const events::Event& event) { retention_.track(event, relay::event_retained_bytes(event)); }

    StreamInputs& in_;
    responses_retention::ResponsesRetention retention_;
    std::optional<std::string> sealed_;
};

asio::awaitable<StreamStep> Stream::terminal(events::Event received, std::vector<events::Event> released) {
    relay_.close_transport();
    terminal_ = std::make_unique<events::Event>(received);
    // A carrier is due after a stop-sequence end as after a completion: the encoder needs one
    // after either.
    if (route_chat::carrier_due(received)) {
        auto candidate = retention_.carrier_candidate();
        if (!candidate) {
            co_await fail(errors::Failure::make(errors::FailureClass::malformed_response,
                                                std::string(route_chat::kMalformedReasoningContinuation)));
            co_return StreamStep::ended;
        }
        auto sealed = co_await route_chat::seal_reasoning_candidate(std::move(*candidate), in_.guard.bridge(),
                                                                    in_.request_id, committed_.depth);
        if (!sealed) {
            co_await fail(std::move(sealed.error()));
            co_return StreamStep::ended;
        }
        if (*sealed) {
            auto assigned = assign_carrier(encoder_, **sealed);
            if (!assigned) {
                co_await fail(errors::Failure::make(errors::FailureClass::malformed_response,
                                                    std::string(encode::kCarrierNotAuthenticated)));
                co_return StreamStep::ended;
            }
            sealed_ = std::move(**sealed);
        }
    }

    const StreamStep step = co_await deliver(std::move(released));
    if (step == StreamStep::ended) co_return StreamStep::ended;

    // The continuation is remembered in the settlement's bridge job, just before it: one hand-off
    // for both. A failed terminal is not remembered.
    std::optional<bridge::Call> remember;
    if (!received.is<E::Failed>()) remember = responses_retention::remember_call(in_.request_id, retention_, sealed_);
    auto end = co_await respond::settle_stream_end_after(std::move(remember), tool_names_, received, usage_, in_.guard,
                                                         false);
    const bool remembered = !end.preceding || end.preceding->has_value();
    // Without both, the held frames are dropped and the lease, released unfinished, gives its
    // key up.
    if (!end.settled || !remembered) co_return StreamStep::ended;
    if (received.is<E::Failed>()) co_await replay::abandon_held(in_.lease);
    co_await finish(std::move(held_));
    co_return StreamStep::ended;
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
