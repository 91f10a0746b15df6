// The decoded provider stream of one attempt: the body read ahead into a bounded buffer, framed
// and normalized, its events passed through the release guard and handed out one at a time under
// the execution deadline, the first-token deadline and the idle time-out.
#pragma once
#include "admission/observation.hpp"
#include "dialects/dialects.hpp"
#include "events/events.hpp"
#include "failures/dialect.hpp"
#include "failures/errors.hpp"
#include "framing/frame_decoder.hpp"
#include "rt/time.hpp"
#include "upstream/engine.hpp"
#include "waterfall/relay/body.hpp"
#include "waterfall/relay/capture.hpp"
#include "waterfall/relay/clock.hpp"
#include "waterfall/relay/guard.hpp"
#include "waterfall/relay/queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::relay {

inline constexpr std::string_view kFirstTokenMessage = "provider did not send the first token in time";
inline constexpr std::string_view kNoProgressMessage = "provider stopped making progress; retry the request";

// While the execution deadline lies ahead, a read that ran out of time is a transport failure
// (retryable, failover-eligible); once it is reached, the deadline's own time-out.
errors::Failure stream_timeout_failure(rt::Instant deadline, rt::Instant now = rt::Clock::now());

// One pump step: an event, the end of the stream (nothing), or the failure that ends it.
using NextEvent = std::expected<std::optional<events::Event>, errors::Failure>;

// One relay per opened attempt, owned by one task at a time. Its address must not change while
// it is read (next_event refers to it), so it lives behind the pointer its factory returns.
// Destroying it closes the transport first.
class UpstreamRelay {
public:
    // The frame decoder and the normalizer are chosen by dialect; the settings go to the
    // normalizer. `clock` replaces the steady clock (tests).
    UpstreamRelay(upstream::engine::Response response, dialects::Dialect dialect, rt::Instant first_token_deadline,
                  dialects::Settings settings = {},
                  std::shared_ptr<const Timekeeper> clock = steady_timekeeper());
    // When the route is given, provider reasoning text becomes reasoning-content deltas carrying it.
    static std::unique_ptr<UpstreamRelay> new_with_reasoning_content_route(
        upstream::engine::Response response, dialects::Dialect dialect, rt::Instant first_token_deadline,
        std::optional<std::string> reasoning_content_route);
    // The same with the attempt's other normalizer settings (the route given here replaces
    // theirs), read against the attempt's clock.
    static std::unique_ptr<UpstreamRelay> new_with_reasoning_content_route(
        upstream::engine::Response response, dialects::Dialect dialect, rt::Instant first_token_deadline,
        std::optional<std::string> reasoning_content_route, dialects::Settings settings,
        std::shared_ptr<const Timekeeper> clock);

    ~UpstreamRelay();
    UpstreamRelay(const UpstreamRelay&) = delete;
    UpstreamRelay& operator=(const UpstreamRelay&) = delete;

    // ---- Intake and release ----

    // The normalizer's output: its log-probability deltas go to the observer or the hold, the
    // observation learns the usage, tier and terminal facts, and the events join `pending`.
    void queue_events(std::vector<events::Event> events);
    // Moves the front of `pending` through the release guard: true when an event was taken
    // (released, dropped or replaced), false when `pending` was empty.
    std::expected<bool, errors::Failure> guard_next_pending();

    // ---- Reading ----

    // The next event, the end of the stream or the failure that ends the attempt. Dropping a
    // call while it waits loses nothing: the next call continues where it left off. Only one
    // call runs at a time.
    boost::asio::awaitable<NextEvent> next_event(rt::Instant deadline, rt::Duration idle_timeout,
                                                 rt::Instant attempt_start);
    // Ends a wait_for_data early, from any thread, for as long as it is kept.
    std::function<void()> waker() const;
    // Everything next_event does short of waiting: an event, the end, or the failure due (a
    // time-out whose bound has passed among them); nothing when it must wait for provider data.
    std::optional<NextEvent> poll_next_event(rt::Instant deadline, rt::Duration idle_timeout, rt::Instant attempt_start);
    // The wait after a poll that gave nothing: until provider data may be there, the wait's bound
    // (the time-out due) or `wake_at` passes, or a call of waker() since that poll. Takes
    // nothing: poll again.
    boost::asio::awaitable<void> wait_for_data(rt::Instant deadline, rt::Duration idle_timeout, rt::Instant wake_at);
    // The failure due when a wait for provider data ends or is about to begin; nothing while
    // the wait may go on.
    std::optional<errors::Failure> read_failure(rt::Instant deadline, rt::Duration idle_timeout) const;
    // After a decoder, normalizer or body failure: the body is dropped and the normalizer may
    // still end the stream in order (nothing returned) or gives the failure to report.
    std::optional<errors::Failure> recover_or_fail(errors::Failure failure);
    // Drops the body, releases what the normalizer still holds through the guard into `ready`
    // and records the released events in the observation, which is then let go. Harmless twice.
    void close_transport();

    // ---- Facts ----

    // The upstream provider a relaying service named in the stream, if any.
    std::optional<std::string> upstream_provider() const;
    // The normalizer's latest usage when it has one, else the fallback.
    std::optional<events::Usage> usage_before_failure(std::optional<events::Usage> fallback) const;

    // ---- Settings the attempt and capture attach ----

    ReleaseGuard& guard() noexcept { return guard_; }
    const ReleaseGuard& guard() const noexcept { return guard_; }
    dialects::FrameDecoder& frame_decoder() noexcept { return frame_decoder_; }
    dialects::Normalizer& normalizer() noexcept { return normalizer_; }
    const dialects::Normalizer& normalizer() const noexcept { return normalizer_; }
    void set_observation(settlement::observation::Observation observation) {
        observation_ = std::move(observation);
        reported_tier_.reset();
    }
    const std::optional<settlement::observation::Observation>& observation() const noexcept { return observation_; }
    void set_observer(std::shared_ptr<Observer> observer) { observer_ = std::move(observer); }
    void set_logprob_source(std::shared_ptr<LogprobSource> source) { logprob_source_ = std::move(source); }
    // The attempt's provider request carried log-probabilities the gateway added for capture.
    void set_logprobs_injected() noexcept { logprobs_injected_ = true; }
    bool logprobs_injected() const noexcept { return logprobs_injected_; }
    // The deltas kept before the attempt won, leaving an empty hold; the truncated flag stays
    // and is reported with every later intake.
    TakenLogprobs take_held_logprobs();
    // The attempt committed: progress now ends the wait for the first token, and progress
    // already seen ends it at once.
    void mark_committed();

    // ---- State, for the attempt and for tests ----

    const EventQueue& pending() const noexcept { return pending_; }
    const EventQueue& ready() const noexcept { return ready_; }
    const HeldLogprobs& held_logprobs() const noexcept { return held_logprobs_; }
    rt::Instant first_token_deadline() const noexcept { return first_token_deadline_; }
    const std::optional<settlement::observation::WallTime>& first_output_at() const noexcept {
        return first_output_at_;
    }
    bool upstream_finished() const noexcept { return upstream_finished_; }
    bool first_byte_seen() const noexcept { return first_byte_seen_; }
    // Body bytes read ahead and not yet decoded.
    std::size_t buffered_body_bytes() const { return body_.buffered_bytes(); }

private:
    // Adds the time the consumer held the last event to the progress clock.
    void credit_hold_time();
    // The steps of next_event; each gives the call's result, or nothing to go on.
    NextEvent hand_out(events::Event event);
    rt::Instant wait_bound(rt::Instant now, rt::Duration idle_timeout) const;
    // The start of a terminal held for trailing usage, if one is held.
    std::optional<rt::Instant> held_terminal_since() const;
    // When a wait for provider data that began at `since` ends: the time-out due, at the latest
    // the deadline.
    rt::Instant wait_bound_of(rt::Instant since, std::optional<rt::Instant> held_since, rt::Instant deadline,
                              rt::Duration idle_timeout) const;
    std::optional<NextEvent> on_item(upstream::engine::BodyRead item, std::optional<rt::Instant> held_since,
                                     rt::Instant deadline, rt::Duration idle_timeout, rt::Instant attempt_start);
    std::optional<NextEvent> on_body_end();
    std::optional<NextEvent> on_failure(errors::Failure failure);

    std::shared_ptr<const Timekeeper> clock_;
    BodyPump body_;
    dialects::FrameDecoder frame_decoder_;
    dialects::Normalizer normalizer_;
    EventQueue pending_;
    EventQueue ready_;
    ReleaseGuard guard_;
    HeldLogprobs held_logprobs_;
    std::shared_ptr<Observer> observer_;
    std::shared_ptr<LogprobSource> logprob_source_;
    std::optional<settlement::observation::Observation> observation_;
    // The tier last written to the observation: it changes at most a few times a stream, and
    // writing it takes the observation's lock.
    std::optional<service_tier::ServiceTierObservation> reported_tier_;
    rt::Instant first_token_deadline_;
    std::optional<rt::Instant> returned_at_;
    // When the current wait for provider data began (the first poll that found nothing).
    std::optional<rt::Instant> silence_since_;
    std::optional<settlement::observation::WallTime> first_output_at_;
    bool upstream_finished_ = false;
    bool first_byte_seen_ = false;
    bool logprobs_injected_ = false;
};

}  // namespace qvn::relay
