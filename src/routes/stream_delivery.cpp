#include "routes/stream_delivery.hpp"

#include "dialects/dialects.hpp"
#include "rt/race.hpp"
#include "waterfall/relay/collect.hpp"

#include <algorithm>
#include <optional>
#include <utility>

namespace qvn::respond {

namespace asio = boost::asio;

std::optional<bool> send_bounded_now(rt::Instant deadline, BodySender& sender, std::string& bytes) {
    if (deadline <= rt::Clock::now()) return false;
    switch (sender.try_send_keep(bytes)) {
    case rt::channel::TrySend::sent: return true;
    case rt::channel::TrySend::closed: return false;
    case rt::channel::TrySend::full: break;
    }
    return std::nullopt;
}

asio::awaitable<bool> send_bounded(rt::Instant deadline, BodySender& sender, std::string bytes) {
    // A free slot takes the bytes at once; only a full channel arms the deadline's timer.
    if (std::optional<bool> now = send_bounded_now(deadline, sender, bytes)) co_return *now;
    auto sent = co_await rt::with_deadline(sender.send(std::move(bytes)), deadline);
    co_return sent.value_or(false);
}

rt::Instant terminal_deadline(rt::Instant deadline) {
    return rt::deadline_after(kTerminalGrace, std::max(deadline, rt::Clock::now()));
}

namespace stream_delivery {

Delivery::Delivery(BodySender sender, bool keyed, rt::Duration keepalive_interval)
    : last_output_(rt::Clock::now()),
      sender_(std::move(sender)),
      keepalive_interval_(keepalive_interval),
      keyed_(keyed) {}

Delivery::~Delivery() { forget_watches(); }

void Delivery::stop_on(std::shared_ptr<rt::TaskCounter> counter) {
    forget_watches();
    stop_ = std::move(counter);
}

void Delivery::watch(relay::UpstreamRelay& relay) {
    if (watched_ == &relay) return;
    forget_watches();
    watched_ = &relay;
    std::function<void()> wake = relay.waker();
    closed_watch_ = sender_.on_closed(wake);
    if (stop_) stop_watch_ = stop_->on_stop(std::move(wake));
}

void Delivery::forget_watches() {
    if (const auto id = std::exchange(closed_watch_, std::nullopt)) sender_.forget_closed(*id);
    if (const auto id = std::exchange(stop_watch_, std::nullopt); id && stop_) stop_->forget_stop(*id);
    watched_ = nullptr;
}

asio::awaitable<Outcome> Delivery::next(relay::UpstreamRelay& relay, rt::Instant deadline, rt::Duration idle_timeout,
                                        rt::Instant started) {
    for (;;) {
        if (!open()) co_return Outcome(std::in_place_type<SubscriberClosed>);
        if (stopping()) co_return Outcome(std::in_place_type<ServerStopping>);
        keepalive_if_due();
        std::optional<relay::NextEvent> read = relay.poll_next_event(deadline, idle_timeout, started);
        if (read) co_return Outcome(std::in_place_type<relay::NextEvent>, std::move(*read));
        co_await wait(relay, deadline, idle_timeout);
    }
}

asio::awaitable<void> Delivery::wait(relay::UpstreamRelay& relay, rt::Instant deadline, rt::Duration idle_timeout) {
    // Registered before the check: a departure or stop from then on wakes the wait, and one
    // before it is seen here.
    watch(relay);
    if (!open() || stopping()) co_return;
    keepalive_if_due();
    co_await relay.wait_for_data(deadline, idle_timeout, rt::deadline_after(keepalive_interval_, last_output_));
}

bool Delivery::open() const { return keyed_ || !sender_.is_closed(); }

void Delivery::keepalive_if_due() {
    if (rt::Clock::now() - last_output_ >= keepalive_interval_) heartbeat();
}

std::optional<bool> Delivery::send_now(rt::Instant deadline, std::string& bytes) {
    if (keyed_ && sender_.is_closed()) return true;
    std::optional<bool> sent = send_bounded_now(deadline, sender_, bytes);
    if (!sent) return std::nullopt;
    return sent_result(*sent);
}

asio::awaitable<bool> Delivery::send(rt::Instant deadline, std::string bytes) {
    if (std::optional<bool> now = send_now(deadline, bytes)) co_return *now;
    if (!stop_) {
        // Named first: g++ 12 miscompiles a co_await in an if condition when no local precedes it.
        const bool sent = co_await send_bounded(deadline, sender_, std::move(bytes));
        co_return sent_result(sent);
    }
    // A client that does not read must not hold the stream past the server's stop.
    auto won = co_await rt::race(stop_->stop_requested_wait(), send_bounded(deadline, sender_, std::move(bytes)));
    const bool sent = won.index() == 1 && std::get<1>(won);
    if (!sent && stopping()) co_return false;
    co_return sent_result(sent);
}

bool Delivery::sent_result(bool sent) {
    if (sent) {
        last_output_ = rt::Clock::now();
        return true;
    }
    // A keyed stream whose client left while it waited goes on; a passed deadline does not.
    if (keyed_) return sender_.is_closed();
    return false;
}

void Delivery::heartbeat() {
    std::string chunk(kKeepaliveChunk);
    sender_.try_send_keep(chunk);
    last_output_ = rt::Clock::now();
}

namespace {

// The event as the stream read hands it out: tracked into the usage and tool names, and a
// failure takes the usage the relay saw before it.
StreamRead tracked(events::Event event, relay::UpstreamRelay& relay, std::optional<events::Usage>& usage,
                   std::vector<std::string>& tool_names) {
    StreamRead result;
    result.event = std::move(event);
    relay::track_event(*result.event, usage, tool_names);
    if (result.event->is<events::Event::Failed>()) usage = relay.usage_before_failure(std::move(usage));
    return result;
}

// A relay read into the stream read: its event, tracked, or the provider's failure.
StreamRead finish_read(relay::NextEvent read, relay::UpstreamRelay& relay, std::optional<events::Usage>& usage,
                       std::vector<std::string>& tool_names) {
    if (!read || !*read) {
        usage = relay.usage_before_failure(std::move(usage));
        StreamRead result;
        result.failure = read ? errors::Failure::make(errors::FailureClass::malformed_response,
                                                      std::string(dialects::kNoTerminalMessage))
                              : std::move(read.error());
        return result;
    }
    return tracked(std::move(**read), relay, usage, tool_names);
}

}  // namespace

std::optional<StreamRead> read_stream_event_at_hand(fifo::Queue<events::Event>& pending, Delivery& delivery,
                                                    relay::UpstreamRelay& relay, rt::Instant deadline,
                                                    rt::Duration idle_timeout, rt::Instant started,
                                                    std::optional<events::Usage>& usage,
                                                    std::vector<std::string>& tool_names) {
    StreamRead result;
    if (delivery.stopping()) {
        result.stopping = true;
        return result;
    }
    if (const rt::Instant now = rt::Clock::now(); now >= deadline) {
        usage = relay.usage_before_failure(std::move(usage));
        result.failure = relay::stream_timeout_failure(deadline, now);
        result.failure_reason = kExitDeliveryDeadline;
        return result;
    }
    if (!pending.empty()) {
        events::Event event = pending.pop_front();
        // Filled once, at the commit: drained, it keeps nothing for the rest of the stream.
        if (pending.empty()) pending = fifo::Queue<events::Event>();
        return tracked(std::move(event), relay, usage, tool_names);
    }
    if (!delivery.open()) {
        result.cancel_reason = kExitSubscriberClosed;
        return result;
    }
    // What the relay can give without waiting is taken here, without a coroutine.
    delivery.keepalive_if_due();
    std::optional<relay::NextEvent> ready = relay.poll_next_event(deadline, idle_timeout, started);
    if (!ready) return std::nullopt;
    return finish_read(std::move(*ready), relay, usage, tool_names);
}

namespace {

// How the wait ended, as the stream read gives it.
StreamRead read_of(Outcome outcome, relay::UpstreamRelay& relay, std::optional<events::Usage>& usage,
                   std::vector<std::string>& tool_names) {
    StreamRead result;
    if (std::holds_alternative<SubscriberClosed>(outcome)) {
        result.cancel_reason = kExitSubscriberClosed;
        return result;
    }
    if (std::holds_alternative<ServerStopping>(outcome)) {
        result.stopping = true;
        return result;
    }
    return finish_read(std::move(std::get<relay::NextEvent>(outcome)), relay, usage, tool_names);
}

// The waiting part of a read, a coroutine of its own: a held stream keeps this frame for as long
// as the provider is silent, so it holds the outcome and little else.
asio::awaitable<StreamRead> wait_stream_event(Delivery& delivery, relay::UpstreamRelay& relay, rt::Instant deadline,
                                             rt::Duration idle_timeout, rt::Instant started,
                                             std::optional<events::Usage>& usage,
                                             std::vector<std::string>& tool_names) {
    Outcome outcome = co_await delivery.next(relay, deadline, idle_timeout, started);
    co_return read_of(std::move(outcome), relay, usage, tool_names);
}

asio::awaitable<StreamRead> ready_read(StreamRead read) { co_return std::move(read); }

}  // namespace

asio::awaitable<StreamRead> read_stream_event(fifo::Queue<events::Event>& pending, Delivery& delivery,
                                             relay::UpstreamRelay& relay, rt::Instant deadline,
                                             rt::Duration idle_timeout, rt::Instant started,
                                             std::optional<events::Usage>& usage,
                                             std::vector<std::string>& tool_names) {
    if (std::optional<StreamRead> at_hand = read_stream_event_at_hand(pending, delivery, relay, deadline, idle_timeout,
                                                                      started, usage, tool_names)) {
        return ready_read(std::move(*at_hand));
    }
    return wait_stream_event(delivery, relay, deadline, idle_timeout, started, usage, tool_names);
}

}  // namespace stream_delivery
}  // namespace qvn::respond
