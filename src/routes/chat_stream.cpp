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
#include "routes/text_pipeline.hpp"
#include "server/respond.hpp"
#include "waterfall/relay_collect.hpp"

#include <deque>
#include <utility>
#include <variant>

namespace qvn::route_chat::chat_stream {
namespace {

namespace asio = boost::asio;

bool refusal_text(const events::Event& event) {
    return event.is<events::Event::RefusalDelta>() || event.is<events::Event::ProviderRefusalDelta>();
}

bool refusal_failure(const events::Event& event) {
    const auto* failed = event.get_if<events::Event::Failed>();
    return failed && failed->failure.failure_class == errors::FailureClass::refusal;
}

// The task's working state beside its inputs. Awaited results are named before they are tested:
// g++ 12 miscompiles a co_await inside an if condition.
class Stream {
public:
    explicit Stream(StreamInputs& in)
        : in_(in),
          committed_(*in.committed),
          relay_(*committed_.relay),
          delivery_(in.sender, in.lease.has_value()),
          encoder_(encode::ChatSseEncoder::new_with_ignored(in.request_id, in.model, in.created, in.include_usage,
                                                            in.admission.ignored_parameters)),
          usage_(std::move(committed_.usage)),
          tool_names_(std::move(committed_.tool_names)),
          refusal_seen_(committed_.refusal),
          guardrails_(guardrails::StreamGuardrails::for_stream(in.request_id, in.guarded)) {
        tool_search::configure_chat_encoder(encoder_, in.admission.hosted());
        auto flags = text_route::reasoning_flags(in.admission, committed_.depth);
        encoder_.pass_route_reasoning = flags.pass_route_reasoning;
        encoder_.display_reasoning = flags.display_reasoning;
        if (in.lease) copy_.emplace(std::string(text_route::kEventStreamContentType), in.served_sorted);
        for (auto& event : committed_.prefix) pending_.push_back(std::move(event));
        committed_.prefix.clear();
    }

    asio::awaitable<void> run();

private:
    enum class Step : std::uint8_t { go_on, ended };

    void log(std::string_view reason) const { respond::log_stream_exit(in_.request_id, reason); }

    // Copies the frame for replay while the copy lasts (an overflow ends the keyed treatment),
    // then sends it.
    asio::awaitable<bool> send(std::string_view frames) {
        if (frames.empty()) co_return true;
        if (copy_ && copy_->copying() && !copy_->append(frames)) delivery_.clear_keyed();
        co_return co_await delivery_.send(in_.deadline, std::string(frames));
    }

    asio::awaitable<void> cancelled(std::string_view reason) {
        relay_.close_transport();
        log(reason);
        const bool settled = co_await in_.guard.settle_cancelled(tool_names_, usage_);
        if (!settled) log(respond::kExitSettlementUnavailable);
    }

    // Every failure ends here: settled first, and only a settled failure reaches the client.
    asio::awaitable<void> fail(errors::Failure failure) {
        errors::Failure bounded = failure.boundary();
        auto frames = respond::failure_frames(encoder_, bounded);
        bool settled = co_await in_.guard.settle(std::string(settlement::kOutcomeFailed), tool_names_, usage_,
                                                 std::move(bounded), true);
        if (!settled) {
            log(respond::kExitSettlementUnavailable);
            co_return;
        }
        co_await respond::finish_stream_terminal(std::move(frames), in_.deadline, delivery_.sender(), in_.lease, copy_,
                                                 in_.served_sorted);
    }

    asio::awaitable<void> provider_failure(errors::Failure failure) {
        relay_.close_transport();
        log(respond::kExitProviderOrEncodingFailure);
        co_await fail(std::move(failure));
    }

    asio::awaitable<Step> deliver(std::vector<events::Event> released);
    asio::awaitable<Step> terminal(const events::Event& received, std::vector<events::Event> released);

    StreamInputs& in_;
    waterfall::CommittedAttempt& committed_;
    relay::UpstreamRelay& relay_;
    respond::stream_delivery::Delivery delivery_;
    encode::ChatSseEncoder encoder_;
    std::optional<events::Usage> usage_;
    std::vector<std::string> tool_names_;
    bool refusal_seen_ = false;
    std::optional<events::Event> terminal_;
    std::optional<replay::ReplayCopy> copy_;
    guardrails::StreamGuardrails guardrails_;
    std::deque<events::Event> pending_;
    encode::FrameBuffer frames_;
};

asio::awaitable<Stream::Step> Stream::deliver(std::vector<events::Event> released) {
    for (auto& event : released) {
        frames_.clear();
        if (!encoder_.feed(event, frames_)) {
            if (terminal_) {
                log(respond::kExitTerminalEncodingFailed);
                co_return Step::ended;
            }
            co_await provider_failure(
                errors::Failure::make(errors::FailureClass::internal, std::string(kEncodeFailureMessage)));
            co_return Step::ended;
        }
        if (event.is_terminal()) {
            std::vector<std::string> final_frames = frames_.to_vector();
            co_await respond::finish_stream_terminal(std::move(final_frames), in_.deadline, delivery_.sender(),
                                                     in_.lease, copy_, in_.served_sorted);
            co_return Step::ended;
        }
        const bool sent = co_await send(frames_.text());
        if (!sent) {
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
    auto sealed = co_await seal_reasoning_at_terminal(encoder_.carrier(), received, in_.guard.bridge(),
                                                      in_.request_id, committed_.depth);
    if (!sealed) {
        co_await provider_failure(std::move(sealed.error()));
        co_return Step::ended;
    }
    if (*sealed) encoder_.sealed_reasoning = std::move(**sealed);
    terminal_ = received;
    const bool settled = co_await respond::settle_stream_end(tool_names_, received, usage_, in_.guard, false);
    if (!settled) {
        log(respond::kExitSettlementUnavailable);
        co_return Step::ended;
    }
    co_return co_await deliver(std::move(released));
}

asio::awaitable<void> Stream::run() {
    settlement::AttemptGuard& guard = in_.guard;
    text_route::take_first_token(guard, committed_);
    if (!encoder_.start(frames_)) {
        co_await provider_failure(
            errors::Failure::make(errors::FailureClass::internal, std::string(kEncodeFailureMessage)));
        co_return;
    }
    const bool started = co_await send(frames_.text());
    if (!started) {
        co_await cancelled(respond::kExitSubscriberClosedOrDeliveryDeadline);
        co_return;
    }

    for (;;) {
        auto read = co_await respond::stream_delivery::read_stream_event(
            pending_, delivery_, relay_, in_.deadline, in_.idle_timeout, guard.started(), usage_, tool_names_);
        if (!read.cancel_reason.empty()) {
            co_await cancelled(read.cancel_reason);
            co_return;
        }
        if (read.failure) {
            co_await provider_failure(std::move(*read.failure));
            co_return;
        }
        events::Event& event = *read.event;
        text_route::take_first_token(guard, committed_);

        if (refusal_text(event)) refusal_seen_ = true;
        bool is_terminal = event.is_terminal();
        // A refusal after refusal text the client already has ends like an ordinary answer; the
        // received failure is still what is settled.
        events::Event handed =
            refusal_seen_ && refusal_failure(event) ? events::Event(events::Event::Completed{}) : event;
        auto released = co_await guardrails_.release(guard.bridge(), std::move(handed), is_terminal);
        if (!released) {
            relay_.close_transport();
            log(respond::kExitProviderOrEncodingFailure);
            co_await fail(std::move(released.error()));
            co_return;
        }
        Step step = Step::go_on;
        if (is_terminal) {
            step = co_await terminal(event, std::move(*released));
        } else {
            step = co_await deliver(std::move(*released));
        }
        if (step == Step::ended) co_return;
    }
}

}  // namespace

asio::awaitable<void> stream_response(std::unique_ptr<StreamInputs> inputs) {
    Stream stream(*inputs);
    co_await stream.run();
}

}  // namespace qvn::route_chat::chat_stream
