/*
 * Streams one Messages answer: takes turns from the shared core, encodes their events into frames
 * and sends them until an ending is reached. run starts the encoder and loops over the turns;
 * deliver sends events, while terminal closes the transport, seals reasoning, settles and then
 * hands the last events to deliver. terminal_ tells deliver whether the terminal stage has been
 * reached, which decides how an encoding failure ends. Failures and a server stop are settled
 * first and then reported through emit_messages_failure.
 */
#include "routes/messages_stream.hpp"

#include "admission/settlement.hpp"
#include "dialects/frame.hpp"
#include "encoders/encode/contract.hpp"
#include "guardrails/stream.hpp"
#include "hosted/encoder_wiring.hpp"
#include "routes/chat_collected.hpp"
#include "routes/reasoning_seal.hpp"
#include "routes/stream_end.hpp"
#include "routes/stream_task.hpp"
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay/collect.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>
#include <variant>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;
using E = events::Event;

// Decides whether the usage claims that something was produced: 0 output with 5 reasoning tokens
// gives true, and an absent count adds nothing.
bool reports_output(const events::Usage& usage) {
    return (usage.output_tokens && *usage.output_tokens > 0) || (usage.reasoning_tokens && *usage.reasoning_tokens > 0);
}

// The task's working state beside its inputs.
class Stream : text_route::StreamCore {
public:
    // The encoder is set up completely here, before run starts it. Usage is handed over only when
    // both token counts are known; the input estimate is set in either case.
    explicit Stream(StreamInputs& in)
        : StreamCore(in),
          in_(in),
          encoder_(encode_messages::MessagesSseEncoder::new_with_ignored(in.request_id, in.model,
                                                                         in.ignored_parameters)) {
        tool_search::configure_messages_encoder_for(encoder_, in.admission.hosted());
        auto flags = text_route::reasoning_flags(in.admission, committed_.depth);
        encoder_.pass_route_reasoning = flags.pass_route_reasoning;
        encoder_.display_reasoning = flags.display_reasoning;
        if (usage_ && usage_->input_tokens && usage_->output_tokens) encoder_.set_usage(usage_);
        encoder_.input_token_estimate = in.admission.input_token_estimate;
    }

    asio::awaitable<void> run();

private:
    // ended means the ending has been handled, and run must return without taking another turn.
    enum class Step : std::uint8_t { go_on, ended };

    // Every failure ends here: settled first, then reported whatever the settlement gave.
    asio::awaitable<void> fail(errors::Failure failure) {
        // One bounded form serves both the settlement and the client; it is moved only into the
        // report, after the settlement has used it.
        errors::Failure bounded = failure.boundary();
        const bool settled =
            co_await in_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_, bounded, true);
        (void)settled;
        co_await emit_messages_failure(ending_deadline(), delivery_.sender(), encoder_, std::move(bounded));
    }

    // An empty reason falls back to the general provider or encoding exit in the log.
    asio::awaitable<void> provider_failure(errors::Failure failure, std::string_view reason = {}) {
        // Closed before the awaited settlement and report, so the transport is not held open while
        // they run.
        relay_.close_transport();
        log(reason.empty() ? respond::kExitProviderOrEncodingFailure : reason);
        co_await fail(std::move(failure));
    }

    // The server stops: settled as cancelled, then the client is told with the error event.
    asio::awaitable<void> stopping() {
        co_await settle_stopping();
        co_await emit_messages_failure(ending_deadline(), delivery_.sender(), encoder_,
                                       text_route::stopping_failure().boundary());
    }

    bool empty_completion(const events::Event& received, const std::vector<events::Event>& released) const;
    asio::awaitable<Step> deliver(std::vector<events::Event> released);
    asio::awaitable<Step> terminal(const events::Event& received, std::vector<events::Event> released);

    // A reference: stream_messages keeps the inputs alive for as long as this object exists.
    StreamInputs& in_;
    encode_messages::MessagesSseEncoder encoder_;
};

// A completed turn that put nothing into the answer while the usage does not say it produced
// nothing. Text a guarded stream held back reaches the encoder only with the terminal: the events
// released before it count as content too, judged by a copy of the encoder fed with them.
bool Stream::empty_completion(const events::Event& received, const std::vector<events::Event>& released) const {
    if (!received.is<E::Completed>()) return false;
    // Usage that reports no tokens agrees with an empty answer, which is then not treated as a
    // failure. Missing usage, or usage of say 20 output tokens, goes on to the checks below.
    if (usage_ && !reports_output(*usage_)) return false;
    // Blocks past the prelude are content already encoded: 2 blocks with a prelude of 2 go on to
    // the next check, 3 settle the question.
    if (encoder_.block_count() > encoder_.prelude_blocks()) return false;
    const bool holds_more = std::any_of(released.begin(), released.end(),
                                        [](const events::Event& event) { return !event.is_terminal(); });
    if (!holds_more) return true;
    // Feeding the real encoder would advance it before the settlement, and deliver feeds it these
    // same events later.
    encode_messages::MessagesSseEncoder probe = encoder_;
    encode::FrameBuffer scratch;
    for (const auto& event : released) {
        if (event.is_terminal()) break;
        if (!probe.feed(event, scratch)) break;
        scratch.clear();
    }
    return probe.block_count() <= probe.prelude_blocks();
}

// Encodes and sends the events one at a time, in order. A terminal event ends the stream, and
// events after it are not sent.
asio::awaitable<Stream::Step> Stream::deliver(std::vector<events::Event> released) {
    for (auto& event : released) {
        frames_.clear();
        if (!encoder_.feed(event, frames_)) {
            // With terminal_ set the settlement has already been made, so only the log remains;
            // before that, the failure must still be settled and reported.
            if (terminal_) {
                log(respond::kExitTerminalEncodingFailed);
                co_return Step::ended;
            }
            co_await provider_failure(text_route::encode_failure());
            co_return Step::ended;
        }
        std::string waiting;
        // An unset result means the frames were not dealt with at once, and the text in waiting
        // goes to the awaited send.
        std::optional<bool> sent = send_at_once(frames_.text(), waiting);
        if (!sent) sent = co_await send_waiting(std::move(waiting));
        // Delivery has failed, so no error event is tried. The settlement still runs, with
        // terminal_ empty if no terminal has come.
        if (!*sent) {
            relay_.close_transport();
            log(respond::kExitSubscriberClosedOrDeliveryDeadline);
            const bool settled = co_await respond::settle_stream_end(tool_names_, terminal_, usage_, in_.guard, true);
            if (!settled) log(respond::kExitSettlementUnavailable);
            co_return Step::ended;
        }
        if (event.is_terminal()) co_return Step::ended;
    }
    co_return Step::go_on;
}

// The order matters: sealing can still fail the answer, so it precedes the settlement, and the
// last events go out only once the settlement has succeeded.
asio::awaitable<Stream::Step> Stream::terminal(const events::Event& received, std::vector<events::Event> released) {
    relay_.close_transport();
    auto sealed = co_await route_chat::seal_reasoning_at_terminal(encoder_.carrier(), received, in_.guard.bridge(),
                                                                  in_.request_id, committed_.depth);
    if (!sealed) {
        co_await provider_failure(std::move(sealed.error()));
        co_return Step::ended;
    }
    // Three outcomes are possible: an error, handled above, no carrier, or a carrier. A carrier
    // must be in the encoder before deliver feeds it the terminal.
    if (*sealed) encoder_.sealed_reasoning = std::move(**sealed);
    terminal_ = received;
    bool settled = false;
    // An empty completion is settled as failed, but its events are still delivered.
    if (empty_completion(received, released)) {
        settled = co_await in_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_,
                                            errors::Failure::empty_completion(), true);
    } else {
        settled = co_await respond::settle_stream_end(tool_names_, received, usage_, in_.guard, false);
    }
    // Without a settlement the released events are dropped and the stream ends here.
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
    // The opening frames go out before the first turn is taken; if they cannot be sent, the
    // request ends as cancelled.
    const bool started = co_await send(frames_.text());
    if (!started) {
        co_await cancelled(respond::kExitSubscriberClosedOrDeliveryDeadline);
        co_return;
    }
    for (;;) {
        // A turn already at hand is taken without awaiting the next one.
        std::optional<text_route::StreamTurn> ready = turn_at_hand();
        if (!ready) ready = co_await next_turn();
        text_route::StreamTurn& turn = *ready;
        // A turn is judged in a fixed order: server stop, cancellation, failure, then its events.
        // One that carries both a cancel reason and a failure therefore ends as cancelled.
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
        if (turn.terminal) {
            step = co_await terminal(*turn.received, std::move(turn.released));
        } else {
            step = co_await deliver(std::move(turn.released));
        }
        if (step == Step::ended) co_return;
    }
}

}  // namespace

asio::awaitable<void> emit_messages_failure(rt::Instant deadline, respond::BodySender& sender,
                                            encode_messages::MessagesSseEncoder& encoder, errors::Failure failure) {
    if (encoder.finished()) co_return;
    const events::Event failed = E::Failed{failure};
    // The event was built from a copy, so failure can still fill the error frame if the encoder
    // refuses the event.
    auto fed = encoder.feed(failed);
    std::vector<std::string> frames;
    if (fed) {
        frames = std::move(*fed);
    } else {
        frames.push_back(encode_messages::error_frame(failure));
    }
    // The frames share one deadline, so having several of them does not extend the time allowed.
    for (auto& frame : frames) {
        const bool sent = co_await respond::send_bounded(deadline, sender, std::move(frame));
        if (!sent) co_return;
    }
}

// The inputs belong to this coroutine's frame and are destroyed after stream, which refers to
// them.
asio::awaitable<void> stream_messages(std::unique_ptr<StreamInputs> inputs) {
    Stream stream(*inputs);
    co_await stream.run();
}

}  // namespace qvn::route_messages
