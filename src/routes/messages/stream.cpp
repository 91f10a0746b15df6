/*
 * Runs one Messages answer as a stream by giving the shared StreamLoop its Messages hooks: how to
 * build the encoder, how to report a failure and what to do at the terminal. stream_messages owns
 * the inputs and drives everything through run(). At the terminal the order is seal, settle,
 * deliver, so the settlement's result is known before the last events are handed on. A completed
 * answer without content is settled as failed, and failures reach the client through
 * emit_messages_failure.
 */
#include "routes/messages/stream.hpp"

#include "admission/settlement.hpp"
#include "encoders/encode/contract.hpp"
#include "routes/messages/encoder.hpp"
#include "routes/stream_end.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;
using E = events::Event;
using text_route::StreamStep;

// An absent count is treated like 0: no output count and 12 reasoning tokens give true, while two
// zeros or two absent counts give false.
bool reports_output(const events::Usage& usage) {
    return (usage.output_tokens && *usage.output_tokens > 0) || (usage.reasoning_tokens && *usage.reasoning_tokens > 0);
}

// The task's working state beside its inputs, and the Messages hooks of the loop.
class Stream final : public text_route::StreamLoop<Stream, encode_messages::MessagesSseEncoder> {
public:
    static constexpr text_route::StreamShape kShape{true, text_route::TerminalFrames::sent};

    explicit Stream(StreamInputs& in)
        : StreamLoop(in, [&in] {
              return messages_encoder(in.admission, text_route::reasoning_flags(in.admission, in.committed->depth));
          }) {
        // Usage known up front goes to the encoder only when both counts are there; with one
        // missing the encoder starts without it.
        if (usage_ && usage_->input_tokens && usage_->output_tokens) encoder_.set_usage(usage_);
    }

    // Settled first, then reported whatever the settlement gave.
    asio::awaitable<void> fail(errors::Failure failure) {
        errors::Failure bounded = failure.boundary();
        const bool settled =
            co_await base_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_, bounded, true);
        (void)settled;
        co_await emit_messages_failure(ending_deadline(), delivery_.sender(), encoder_, std::move(bounded));
    }

    // Reports without settling, unlike fail.
    asio::awaitable<void> tell_stopping(errors::Failure failure) {
        co_await emit_messages_failure(ending_deadline(), delivery_.sender(), encoder_, std::move(failure));
    }

    void observe(const text_route::StreamTurn&) {}

    asio::awaitable<StreamStep> terminal(events::Event received, std::vector<events::Event> released) {
        const bool sealed = co_await seal_at_terminal(received);
        if (!sealed) co_return StreamStep::ended;
        bool settled = false;
        // The emptiness check needs released intact, so it runs before the events are moved into
        // the delivery below.
        if (empty_completion(received, released)) {
            settled = co_await base_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_,
                                                  errors::Failure::empty_completion(), true);
        } else {
            settled = co_await respond::settle_stream_end(tool_names_, received, usage_, base_.guard, false);
        }
        co_return co_await deliver_settled(settled, std::move(released));
    }

private:
    bool empty_completion(const events::Event& received, const std::vector<events::Event>& released) const;
};

// A completed turn that put nothing into the answer while the usage does not say it produced
// nothing. Text a guarded stream held back reaches the encoder only with the terminal: the events
// released before it count as content too, judged by a copy of the encoder fed with them.
bool Stream::empty_completion(const events::Event& received, const std::vector<events::Event>& released) const {
    if (!received.is<E::Completed>()) return false;
    if (usage_ && !reports_output(*usage_)) return false;
    // Blocks beyond the prelude mean content: with one prelude block, a count of 1 is still empty
    // and 2 is not.
    if (encoder_.block_count() > encoder_.prelude_blocks()) return false;
    const bool holds_more = std::any_of(released.begin(), released.end(),
                                        [](const events::Event& event) { return !event.is_terminal(); });
    if (!holds_more) return true;
    // Feeding the copy leaves the real encoder's state as it is for the delivery of the same
    // events.
    encode_messages::MessagesSseEncoder probe = encoder_;
    encode::FrameBuffer scratch;
    for (const auto& event : released) {
        if (event.is_terminal()) break;
        if (!probe.feed(event, scratch)) break;
        scratch.clear();
    }
    return probe.block_count() <= probe.prelude_blocks();
}

}  // namespace

asio::awaitable<void> emit_messages_failure(rt::Instant deadline, respond::BodySender& sender,
                                            encode_messages::MessagesSseEncoder& encoder, errors::Failure failure) {
    if (encoder.finished()) co_return;
    const events::Event failed = E::Failed{failure};
    // failed holds a copy of the failure, so the original is still there for the fallback frame.
    auto fed = encoder.feed(failed);
    std::vector<std::string> frames;
    if (fed) {
        frames = std::move(*fed);
    } else {
        frames.push_back(encode_messages::error_frame(failure));
    }
    for (auto& frame : frames) {
        const bool sent = co_await respond::send_bounded(deadline, sender, std::move(frame));
        if (!sent) co_return;
    }
}

asio::awaitable<void> stream_messages(std::unique_ptr<StreamInputs> inputs) {
    // The coroutine's parameter owns the inputs and outlives stream, which is built on a reference
    // to them.
    Stream stream(*inputs);
    co_await stream.run();
}

}  // namespace qvn::route_messages
