/*
 * Runs one Chat stream from its opening frames to a single ending. The loop in run takes turns
 * from the shared stream core and hands ordinary events to deliver, which encodes and sends them
 * one by one. The terminal turn first closes the transport, seals a due carrier and settles, and
 * only then delivers what was released. The encoder, the frame buffer and the terminal mark are
 * shared by all these steps, and any step that returns ended has finished the stream.
 */
#include "routes/chat_stream.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode/contract.hpp"
#include "guardrails/stream.hpp"
#include "hosted/encoder_wiring.hpp"
#include "replay/replay_copy.hpp"
#include "routes/chat_collected.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/stream_end.hpp"
#include "routes/stream_task.hpp"
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <deque>
#include <utility>
#include <variant>

namespace qvn::route_chat::chat_stream {
namespace {

namespace asio = boost::asio;

// The task's working state beside its inputs.
class Stream : text_route::StreamCore {
public:
    // Only a reference to the inputs is kept, so they must outlive this object. The encoder is
    // fully configured here, before run starts it.
    explicit Stream(StreamInputs& in)
        : StreamCore(in),
          in_(in),
          encoder_(encode::ChatSseEncoder::new_with_ignored(in.request_id, in.model, in.created, in.include_usage,
                                                            in.admission.ignored_parameters)) {
        tool_search::configure_chat_encoder(encoder_, in.admission.hosted());
        auto flags = text_route::reasoning_flags(in.admission, committed_.depth);
        encoder_.pass_route_reasoning = flags.pass_route_reasoning;
        encoder_.display_reasoning = flags.display_reasoning;
    }

    asio::awaitable<void> run();

private:
    enum class Step : std::uint8_t { go_on, ended };

    // Every failure ends here: settled first, and only a settled failure reaches the client.
    asio::awaitable<void> fail(errors::Failure failure) {
        errors::Failure bounded = failure.boundary();
        // The frames are made first, because the settlement takes the bounded failure by move.
        auto frames = respond::failure_frames(encoder_, bounded);
        bool settled = co_await in_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_,
                                                 std::move(bounded), true);
        // When the settlement does not go through, the stream ends without telling the client of
        // the failure.
        if (!settled) {
            log(respond::kExitSettlementUnavailable);
            co_return;
        }
        co_await respond::finish_stream_terminal(std::move(frames), ending_deadline(), delivery_.sender(), in_.lease,
                                                 copy_, in_.served_sorted);
    }

    asio::awaitable<void> provider_failure(errors::Failure failure, std::string_view reason = {}) {
        // The provider's transport is closed before the settlement is awaited, so it is not held
        // open during that wait.
        relay_.close_transport();
        log(reason.empty() ? respond::kExitProviderOrEncodingFailure : reason);
        co_await fail(std::move(failure));
    }

    // The server stops: settled as cancelled, then the client is told with the failure frames.
    asio::awaitable<void> stopping() {
        co_await settle_stopping();
        auto frames = respond::failure_frames(encoder_, text_route::stopping_failure().boundary());
        co_await respond::finish_stream_terminal(std::move(frames), ending_deadline(), delivery_.sender(), in_.lease,
                                                 copy_, in_.served_sorted);
    }

    asio::awaitable<Step> deliver(std::vector<events::Event> released);
    asio::awaitable<Step> terminal(const events::Event& received, std::vector<events::Event> released);

    StreamInputs& in_;
    encode::ChatSseEncoder encoder_;
};

// Serves both ordinary turns and the terminal one. With a delta and the terminal event released
// together, the delta is sent first, then the terminal's frames go through the finishing call and
// the result is ended. With deltas alone, the loop runs out and the result is go_on.
asio::awaitable<Stream::Step> Stream::deliver(std::vector<events::Event> released) {
    for (auto& event : released) {
        // The buffer is reused, so without this each send would repeat the frames of the events
        // before it.
        frames_.clear();
        if (!encoder_.feed(event, frames_)) {
            // A set terminal_ means the attempt is already settled. Going through provider_failure
            // would settle it a second time, so the stream just ends.
            if (terminal_) {
                log(respond::kExitTerminalEncodingFailed);
                co_return Step::ended;
            }
            co_await provider_failure(text_route::encode_failure());
            co_return Step::ended;
        }
        // The last frames take the finishing call, which also receives the lease and the replay
        // copy. Anything released after the terminal event is not encoded.
        if (event.is_terminal()) {
            std::vector<std::string> final_frames = frames_.to_vector();
            co_await respond::finish_stream_terminal(std::move(final_frames), ending_deadline(), delivery_.sender(),
                                                     in_.lease, copy_, in_.served_sorted);
            co_return Step::ended;
        }
        std::string waiting;
        // The first try does not suspend. An empty result means the text could not go at once, and
        // it then continues through waiting.
        std::optional<bool> sent = send_at_once(frames_.text(), waiting);
        if (!sent) sent = co_await send_waiting(std::move(waiting));
        // By now sent holds a value from one of the two tries. False means that the client is gone
        // or the delivery deadline has passed, so there is no reason to keep the provider's
        // transport open.
        if (!*sent) {
            relay_.close_transport();
            log(respond::kExitSubscriberClosedOrDeliveryDeadline);
            const bool settled =
                co_await respond::settle_stream_end(tool_names_, std::nullopt, usage_, in_.guard, true);
            if (!settled) log(respond::kExitSettlementUnavailable);
            co_return Step::ended;
        }
    }
    co_return Step::go_on;
}

asio::awaitable<Stream::Step> Stream::terminal(const events::Event& received, std::vector<events::Event> released) {
    relay_.close_transport();
    // Sealing comes before the settlement, so a sealing failure can still be settled as a failed
    // attempt.
    auto sealed = co_await seal_reasoning_at_terminal(encoder_.carrier(), received, in_.guard.bridge(),
                                                      in_.request_id, committed_.depth);
    if (!sealed) {
        co_await provider_failure(std::move(sealed.error()));
        co_return Step::ended;
    }
    // The result wraps an optional: an error has ended the stream above, while an empty optional
    // means there is no carrier to add and leaves the encoder as it was.
    if (*sealed) encoder_.sealed_reasoning = std::move(**sealed);
    // This must follow the sealing and precede deliver, which reads it to tell whether an encoding
    // failure still needs a settlement.
    terminal_ = received;
    const bool settled = co_await respond::settle_stream_end(tool_names_, received, usage_, in_.guard, false);
    // None of the released events are sent in this case, so the client never sees a final chunk
    // for an unsettled answer.
    if (!settled) {
        log(respond::kExitSettlementUnavailable);
        co_return Step::ended;
    }
    co_return co_await deliver(std::move(released));
}

asio::awaitable<void> Stream::run() {
    text_route::take_first_token(in_.guard, committed_);
    if (!encoder_.start(frames_)) {
        co_await provider_failure(text_route::encode_failure());
        co_return;
    }
    const bool started = co_await send(frames_.text());
    if (!started) {
        co_await cancelled(respond::kExitSubscriberClosedOrDeliveryDeadline);
        co_return;
    }
    for (;;) {
        // A turn that is ready is taken without suspending, and the wait happens only when there
        // is none.
        std::optional<text_route::StreamTurn> ready = turn_at_hand();
        if (!ready) ready = co_await next_turn();
        text_route::StreamTurn& turn = *ready;
        // The checks run in order of precedence: a turn that carries both a stop and a failure
        // ends as a stop, and a cancellation likewise wins over a failure.
        if (turn.stopping) {
            co_await stopping();
            co_return;
        }
        if (!turn.cancel_reason.empty()) {
            co_await cancelled(turn.cancel_reason);
            co_return;
        }
        if (turn.failure) {
            co_await provider_failure(std::move(*turn.failure), turn.failure_reason);
            co_return;
        }
        Step step = Step::go_on;
        // A terminal turn must carry its received event, which is dereferenced here without a
        // check.
        if (turn.terminal) {
            step = co_await terminal(*turn.received, std::move(turn.released));
        } else {
            step = co_await deliver(std::move(turn.released));
        }
        if (step == Step::ended) co_return;
    }
}

}  // namespace

// The inputs are a by-value parameter, so they live in the coroutine's frame and are destroyed
// only after the local stream that refers to them.
asio::awaitable<void> stream_response(std::unique_ptr<StreamInputs> inputs) {
    Stream stream(*inputs);
    co_await stream.run();
}

}  // namespace qvn::route_chat::chat_stream
