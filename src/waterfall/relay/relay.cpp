/*
 * Turns the bytes of one provider response into the events a client reads, and decides when the
 * provider has been silent too long. A chunk from the body goes through the frame decoder and the
 * normalizer into pending_, then event by event through the release guard into ready_, from which
 * hand_out gives it to the caller. poll_next_event drives this without waiting; next_event repeats
 * it and waits between tries. The observation is fed at two points: before the guard in
 * queue_events, and after it in hand_out or close_transport.
 */
#include "waterfall/relay/relay.hpp"

#include "bridge/metrics.hpp"
#include "dialects/openai/compatible.hpp"
#include "dialects/openai/openai.hpp"
#include "events/service_tier.hpp"
#include "failures/stream_errors.hpp"
#include "failures/open.hpp"
#include "failures/transport_failure.hpp"
#include "waterfall/relay/progress.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace qvn::relay {

namespace {

using E = events::Event;

// The tier the dialect's step has seen; the dialects that report none leave it unobserved.
service_tier::ServiceTierObservation service_tier_of(const dialects::Normalizer& normalizer) {
    if (const auto* step = normalizer.step<dialects::openai::ResponsesStep>()) return step->service_tier();
    if (const auto* step = normalizer.step<dialects::openai::compatible::CompatibleStep>()) return step->service_tier();
    return {};
}

// Failed is left out because queue_events may have to rewrite it before recording it.
bool observed_kind(const events::Event& event) noexcept {
    return event.is<E::Usage>() || event.is<E::Completed>() || event.is<E::Incomplete>() ||
           event.is<E::CompletedAtStopSequence>() || event.is<E::PausedTurn>();
}

}  // namespace

errors::Failure stream_timeout_failure(rt::Instant deadline, rt::Instant now) {
    // A stream that ends early counts as a transport failure; from the deadline on, the exact
    // instant included, it is the execution deadline.
    if (now < deadline) return upstream::transport_failed(std::nullopt);
    return errors::Failure::execution_deadline();
}

UpstreamRelay::UpstreamRelay(upstream::engine::Response response, dialects::Dialect dialect,
                             rt::Instant first_token_deadline, dialects::Settings settings,
                             std::shared_ptr<const Timekeeper> clock)
    : clock_(clock ? std::move(clock) : steady_timekeeper()),
      body_(std::move(response.body)),
      frame_decoder_(dialects::framing_for(dialect)),
      normalizer_(dialect, std::move(settings)),
      first_token_deadline_(first_token_deadline) {
    // Only with this set does the guard fill open_client_tools, and so only this dialect gets the
    // longer idle time-out while arguments stream.
    guard_.anthropic = dialect == dialects::Dialect::anthropic_messages;
}

std::unique_ptr<UpstreamRelay> UpstreamRelay::new_with_reasoning_content_route(
    upstream::engine::Response response, dialects::Dialect dialect, rt::Instant first_token_deadline,
    std::optional<std::string> reasoning_content_route) {
    dialects::Settings settings;
    settings.reasoning_content_route = std::move(reasoning_content_route);
    return std::make_unique<UpstreamRelay>(std::move(response), dialect, first_token_deadline, std::move(settings));
}

std::unique_ptr<UpstreamRelay> UpstreamRelay::new_with_reasoning_content_route(
    upstream::engine::Response response, dialects::Dialect dialect, rt::Instant first_token_deadline,
    std::optional<std::string> reasoning_content_route, dialects::Settings settings,
    std::shared_ptr<const Timekeeper> clock) {
    // The separate argument replaces the route in the settings, even when it is empty.
    settings.reasoning_content_route = std::move(reasoning_content_route);
    return std::make_unique<UpstreamRelay>(std::move(response), dialect, first_token_deadline, std::move(settings),
                                           std::move(clock));
}

// A relay dropped midway still shows its queued events to the observation. After an earlier
// close_transport the observation is gone, so nothing is recorded again.
UpstreamRelay::~UpstreamRelay() { close_transport(); }

void UpstreamRelay::mark_committed() {
    guard_.count_first_token = true;
    // Progress may have come before the commit, when the guard only noted its time; the wait for
    // the first token is then over at once.
    if (guard_.last_progress_at) guard_.awaiting_first_token = false;
}

// The events are read for the observation before the append at the end, which moves them out of
// the vector.
void UpstreamRelay::queue_events(std::vector<events::Event> events) {
    if (logprob_source_) {
        TakenLogprobs taken = logprob_source_->take();
        if (observer_) {
            if (!taken.deltas.empty() || taken.truncated) {
                // The flag is sticky: after one truncated take, later deliveries say so too, even
                // when their own deltas are whole.
                held_logprobs_.truncated = held_logprobs_.truncated || taken.truncated;
                observer_->logprobs(std::move(taken.deltas), held_logprobs_.truncated);
            }
        } else {
            retain_logprobs(held_logprobs_, std::move(taken));
        }
    }

    if (observation_) {
        auto& observation = *observation_;
        // This runs for each batch, so a tier is passed on only when it differs from the last one
        // reported.
        if (auto tier = service_tier_of(normalizer_); reported_tier_ != tier) {
            observation.set_service_tier(tier);
            reported_tier_ = tier;
        }
        // Every dialect's usage is folded in as a usage record: the observation keeps the
        // largest counts until a terminal is recorded, which for the cumulative OpenAI reports
        // is the latest report, and it ignores a usage with neither an input nor an output count.
        if (const auto& usage = normalizer_.frame().usage()) observation.record(E::Usage{*usage});
        for (const auto& event : events) {
            if (observed_kind(event)) {
                observation.record(event);
            } else if (const auto* failed = event.get_if<E::Failed>()) {
                if (guard_.customer_credential) {
                    // The observation has to record the failure the client will get. The queued
                    // event stays as it is, since the guard rewrites it on release.
                    observation.record(E::Failed{
                        stream_errors::customer_credential_failure(failed->failure, *guard_.customer_credential)});
                } else {
                    observation.record(event);
                }
            }
        }
    }

    pending_.append(events);
}

TakenLogprobs UpstreamRelay::take_held_logprobs() {
    // The deltas are taken away but the flag is only copied, so a later call still reports the
    // truncation.
    return {std::exchange(held_logprobs_.deltas, {}), held_logprobs_.truncated};
}

// False means that pending_ was empty. An event the guard drops gives true as well, so callers
// loop and look at ready_ again. On a failure the event has already left the queue.
std::expected<bool, errors::Failure> UpstreamRelay::guard_next_pending() {
    if (pending_.empty()) return false;
    auto released = guard_.release(pending_.pop_front(), clock_->now(), ready_);
    if (!released) return std::unexpected(std::move(released.error()));
    return true;
}

std::optional<std::string> UpstreamRelay::upstream_provider() const {
    if (const auto* step = normalizer_.step<dialects::openai::compatible::CompatibleStep>()) {
        return step->upstream_provider();
    }
    return std::nullopt;
}

std::optional<events::Usage> UpstreamRelay::usage_before_failure(std::optional<events::Usage> fallback) const {
    // Counts the normalizer has seen win over the fallback.
    if (const auto& usage = normalizer_.frame().usage()) return *usage;
    return fallback;
}

// The checks are ranked: the deadline comes first, an open provider tool lifts the limits below
// it, and the first-token limit stands in for the idle one until progress ends that wait. A limit
// is reached when the time equals it. No value means no failure yet, though wait_bound still caps
// the silence.
std::optional<errors::Failure> UpstreamRelay::read_failure(rt::Instant deadline, rt::Duration idle_timeout) const {
    const auto now = clock_->now();
    if (now >= deadline) return stream_timeout_failure(deadline, now);
    // The provider may stay silent while its own tools run.
    if (!guard_.provider_tools.empty()) return std::nullopt;
    if (guard_.awaiting_first_token) {
        if (now < first_token_deadline_) return std::nullopt;
        return upstream::flagged_failure(errors::FailureClass::timeout, kFirstTokenMessage, false, true);
    }
    if (!guard_.last_progress_at) return std::nullopt;
    // A client tool call's arguments may take long to write.
    const auto allowed = guard_.open_client_tools.empty() ? idle_timeout : rt::saturating_mul(idle_timeout, 10.0);
    // With an idle time-out of 30 s and the last progress at 100 s, this fails from 130 s on, or
    // from 400 s while a client tool call is open.
    if (now < rt::deadline_after(allowed, *guard_.last_progress_at)) return std::nullopt;
    return upstream::flagged_failure(errors::FailureClass::transport, kNoProgressMessage, false, true);
}

// No value means recovered: the normalizer has supplied events for the broken end, and with
// upstream_finished_ set the poll loop drains them and then reports the end. Either way no further
// chunk is read.
std::optional<errors::Failure> UpstreamRelay::recover_or_fail(errors::Failure failure) {
    upstream_finished_ = true;
    body_.stop();
    auto recovered = normalizer_.recover_abnormal_end(std::move(failure));
    if (!recovered) return std::move(recovered.error());
    queue_events(std::move(*recovered));
    return std::nullopt;
}

void UpstreamRelay::close_transport() {
    body_.stop();
    upstream_finished_ = true;
    // A terminal the normalizer still holds comes out here. It goes through the guard like other
    // events, so that text held for a stop sequence is settled before it.
    queue_events(normalizer_.finish_metadata_drain());
    std::optional<errors::Failure> kept;
    while (!pending_.empty()) {
        auto moved = guard_next_pending();
        if (!moved) {
            // This function returns nothing, so the failure is kept and later queued as an event
            // behind those already released. Events pending after the failed one are discarded.
            kept = std::move(moved.error());
            pending_.clear();
        }
    }
    // The client may never take these events: the observation learns of them now, and of
    // nothing after.
    if (auto observation = std::exchange(observation_, std::nullopt)) {
        for (const auto& event : ready_) {
            // Usage was already recorded by queue_events on its way in.
            if (!event.is<E::Usage>()) observation->record(event);
            observation->record_effective_terminal(event);
        }
    }
    if (kept) ready_.push_back(E::Failed{std::move(*kept)});
}

void UpstreamRelay::credit_hold_time() {
    // The time the consumer held the last event is not provider silence.
    if (const auto returned = std::exchange(returned_at_, std::nullopt)) {
        const auto now = clock_->now();
        // With the last progress at 10 s, an event handed out at 12 s and the next call at 20 s,
        // the progress moves to 18 s. The exchange above credits each hold once.
        if (guard_.last_progress_at && now > *returned) *guard_.last_progress_at += now - *returned;
    }
}

boost::asio::awaitable<NextEvent> UpstreamRelay::next_event(rt::Instant deadline, rt::Duration idle_timeout,
                                                            rt::Instant attempt_start) {
    // Nothing taken is held across the wait: a call dropped there leaves every item in the relay
    // for the next call. The wait ends on data or at the time-out due, which the poll then gives.
    for (;;) {
        if (auto result = poll_next_event(deadline, idle_timeout, attempt_start)) co_return std::move(*result);
        // The maximum instant adds no wake-up of its own; the relay's own bound still applies.
        co_await wait_for_data(deadline, idle_timeout, rt::Instant::max());
    }
}

std::function<void()> UpstreamRelay::waker() const { return body_.waker(); }

// No value means nothing yet, a value holding an empty optional means the stream has ended, and a
// value holding an error is a failure. Released events come first, then pending ones, then the end
// of the stream, then new data, and time-outs last.
std::optional<NextEvent> UpstreamRelay::poll_next_event(rt::Instant deadline, rt::Duration idle_timeout,
                                                       rt::Instant attempt_start) {
    credit_hold_time();
    for (;;) {
        if (!ready_.empty()) return hand_out(ready_.pop_front());
        auto moved = guard_next_pending();
        if (!moved) return NextEvent(std::unexpected(std::move(moved.error())));
        if (*moved) continue;
        if (upstream_finished_) return NextEvent(std::optional<events::Event>());

        const auto now = clock_->now();
        // Read before the take, because feeding the item can change what the normalizer holds.
        const std::optional<rt::Instant> held_since = held_terminal_since();
        // An item that is there wins over a time-out due at the same time.
        if (auto item = body_.try_take()) {
            silence_since_.reset();
            if (auto result = on_item(std::move(*item), held_since, deadline, idle_timeout, attempt_start)) {
                return std::move(*result);
            }
            // The item may have completed no frame and queued nothing, so the round starts again.
            continue;
        }
        // A terminal held back for trailing usage waits one idle time-out at most.
        if (held_since) {
            // Running out of time here is a normal end, not a failure: closing lets the held
            // terminal out and the next round hands it over.
            if (now >= deadline || now >= rt::deadline_after(idle_timeout, *held_since)) {
                close_transport();
                continue;
            }
        } else if (auto failure = read_failure(deadline, idle_timeout)) {
            return NextEvent(std::unexpected(std::move(*failure)));
        }
        // Nothing yet: the caller waits (wait_for_data), unless the wait's bound has passed. A
        // silence is timed from its start, however often the caller looks up meanwhile.
        if (!silence_since_) silence_since_ = now;
        // This bound matters most while a provider tool is open, when read_failure reports nothing
        // short of the deadline: with an idle time-out of 30 s and a silence begun at 100 s, a
        // poll at 130 s goes on to fail.
        if (now < wait_bound_of(*silence_since_, held_since, deadline, idle_timeout)) return std::nullopt;
        silence_since_.reset();
        if (held_since) {
            close_transport();
            continue;
        }
        return NextEvent(std::unexpected(stream_timeout_failure(deadline, now)));
    }
}

std::optional<rt::Instant> UpstreamRelay::held_terminal_since() const {
    return normalizer_.holding_terminal() ? normalizer_.metadata_drain() : std::nullopt;
}

rt::Instant UpstreamRelay::wait_bound_of(rt::Instant now, std::optional<rt::Instant> held_since, rt::Instant deadline,
                                         rt::Duration idle_timeout) const {
    // Both callers pass the start of the silence as `now`, not the present time, so repeated polls
    // do not push the bound back.
    const rt::Instant bound = held_since ? rt::deadline_after(idle_timeout, *held_since) : wait_bound(now, idle_timeout);
    return std::min(bound, deadline);
}

boost::asio::awaitable<void> UpstreamRelay::wait_for_data(rt::Instant deadline, rt::Duration idle_timeout,
                                                         rt::Instant wake_at) {
    const auto executor = co_await boost::asio::this_coro::executor;
    body_.start(executor);
    // The last poll's take cleared the pump's readiness: data or a wake from then on ends this.
    // A silence has begun by the time anyone waits for data.
    if (!silence_since_) {
        silence_since_ = clock_->now();
        // A stream can be held open for minutes between events: its queues keep nothing meanwhile.
        pending_.release();
        ready_.release();
    }
    const rt::Instant bound = wait_bound_of(*silence_since_, held_terminal_since(), deadline, idle_timeout);
    // The alarm uses the body's own waker, so a single wait covers data and time-out. It stays in
    // scope until the wait is over. The caller is not told what ended the wait; the next poll
    // finds out.
    const auto alarm = clock_->alarm(std::min(bound, wake_at), body_.waker(), executor);
    co_await body_.readable();
}

NextEvent UpstreamRelay::hand_out(events::Event event) {
    silence_since_.reset();
    if (!first_output_at_ && progress::is_visible_output(event)) {
        // Wall-clock time, for the observation; the time-outs run on clock_ instead.
        first_output_at_ = settlement::observation::WallTime::now();
        if (observation_) observation_->set_first_token_at(*first_output_at_);
    }
    if (observation_) {
        observation_->record(event);
        observation_->record_effective_terminal(event);
    }
    // Stamped before the observer runs, so the observer's time counts as holding time and
    // credit_hold_time gives it back.
    returned_at_ = clock_->now();
    if (observer_) observer_->observe(event);
    return std::optional<events::Event>(std::move(event));
}

// Has to stay in step with read_failure, which the poll asks first. A bound earlier than its limit
// would yield the general transport failure in place of the specific one, and a later bound would
// delay the wake-up.
rt::Instant UpstreamRelay::wait_bound(rt::Instant now, rt::Duration idle_timeout) const {
    // Counted from the start of the silence rather than the last progress, so a chunk that yields
    // no event still begins a new span.
    if (!guard_.provider_tools.empty()) return rt::deadline_after(idle_timeout, now);
    if (guard_.awaiting_first_token) return first_token_deadline_;
    // The first-token wait is only ever ended by progress; should the attempt end it without
    // any, the idle time-out counts from now.
    if (!guard_.last_progress_at) return rt::deadline_after(idle_timeout, now);
    const auto allowed = guard_.open_client_tools.empty() ? idle_timeout : rt::saturating_mul(idle_timeout, 10.0);
    return rt::deadline_after(allowed, *guard_.last_progress_at);
}

std::optional<NextEvent> UpstreamRelay::on_item(upstream::engine::BodyRead item, std::optional<rt::Instant> held_since,
                                                rt::Instant deadline, rt::Duration idle_timeout,
                                                rt::Instant attempt_start) {
    // An item is an error, the end of the body or a chunk. A result without a value tells the poll
    // loop to carry on.
    if (!item) return on_failure(upstream::stream_transport_failure(item.error()));
    if (!item->has_value()) return on_body_end();
    const std::string& chunk = **item;

    const auto now = clock_->now();
    // The clock is read afresh. A chunk that comes after the limit is thrown away, so a provider
    // that keeps sending cannot hold the terminal back for good.
    if (held_since && (now >= deadline || now >= rt::deadline_after(idle_timeout, *held_since))) {
        close_transport();
        return std::nullopt;
    }
    if (!first_byte_seen_) {
        first_byte_seen_ = true;
        // An attempt start later than now is counted as zero, not as a negative time.
        metrics::METRICS.time_to_first_byte_ms.observe(now > attempt_start ? now - attempt_start : rt::Duration::zero());
    }
    auto frames = frame_decoder_.feed(chunk);
    if (!frames) return on_failure(dialects::malformed(frames.error()));
    for (const auto& frame : *frames) {
        auto events = normalizer_.feed(frame);
        // A recovered end leaves the rest of the chunk unread.
        if (!events) return on_failure(std::move(events.error()));
        // Queued frame by frame, so events from frames before a failing one stay queued ahead of
        // those a recovery adds.
        queue_events(std::move(*events));
    }
    return std::nullopt;
}

std::optional<NextEvent> UpstreamRelay::on_body_end() {
    upstream_finished_ = true;
    body_.stop();
    // The decoder may still give one last frame from what it has left. That frame must reach the
    // normalizer before on_stream_end tells it the stream is over.
    auto last = frame_decoder_.finish();
    if (!last) return on_failure(dialects::malformed(last.error()));
    if (*last) {
        auto events = normalizer_.feed(**last);
        if (!events) return on_failure(std::move(events.error()));
        queue_events(std::move(*events));
    }
    auto ended = normalizer_.on_stream_end();
    if (!ended) return on_failure(std::move(ended.error()));
    queue_events(std::move(*ended));
    return std::nullopt;
}

std::optional<NextEvent> UpstreamRelay::on_failure(errors::Failure failure) {
    // Only a failure the normalizer cannot recover goes to the caller; otherwise the poll loop
    // continues with the queued events.
    if (auto unrecovered = recover_or_fail(std::move(failure))) return NextEvent(std::unexpected(std::move(*unrecovered)));
    return std::nullopt;
}

}  // namespace qvn::relay
