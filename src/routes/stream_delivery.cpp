#include "routes/stream_delivery.hpp"

#include "dialects/dialects.hpp"
#include "rt/race.hpp"
#include "waterfall/relay_collect.hpp"

#include <optional>
#include <utility>

namespace qvn::respond {

namespace asio = boost::asio;

asio::awaitable<bool> send_bounded(rt::Instant deadline, BodySender& sender, std::string bytes) {
    if (deadline <= rt::Clock::now()) co_return false;
    // A free slot takes the bytes at once; only a full channel arms the deadline's timer.
    switch (sender.try_send_keep(bytes)) {
    case rt::channel::TrySend::sent: co_return true;
    case rt::channel::TrySend::closed: co_return false;
    case rt::channel::TrySend::full: break;
    }
    auto sent = co_await rt::with_deadline(sender.send(std::move(bytes)), deadline);
    co_return sent.value_or(false);
}

namespace stream_delivery {

namespace {

asio::awaitable<void> store_outcome(asio::awaitable<relay::NextEvent> read, std::optional<relay::NextEvent>* out) {
    out->emplace(co_await std::move(read));
}

}  // namespace

Delivery::Delivery(BodySender sender, bool keyed, rt::Duration keepalive_interval)
    : last_output_(rt::Clock::now()),
      sender_(std::move(sender)),
      keepalive_interval_(keepalive_interval),
      keyed_(keyed) {}

asio::awaitable<Outcome> Delivery::next(asio::awaitable<relay::NextEvent> read) {
    std::optional<relay::NextEvent> out;
    const bool finished = co_await wait_with_keepalives(store_outcome(std::move(read), &out));
    if (!finished || !out) co_return Outcome(std::in_place_type<SubscriberClosed>);
    co_return Outcome(std::in_place_type<relay::NextEvent>, std::move(*out));
}

bool Delivery::open() const { return keyed_ || !sender_.is_closed(); }

void Delivery::keepalive_if_due() {
    if (rt::Clock::now() - last_output_ >= keepalive_interval_) heartbeat();
}

asio::awaitable<bool> Delivery::wait_with_keepalives(asio::awaitable<void> read) {
    if (!open()) co_return false;
    keepalive_if_due();
    // The read runs once for the whole wait; keepalives happen beside it. The departure is the
    // first argument, so it wins when both are done by the time the race looks.
    auto won = co_await rt::race(keepalives_until_closed(), std::move(read));
    co_return won.index() == 1;
}

asio::awaitable<void> Delivery::keepalives_until_closed() {
    for (;;) {
        const rt::Instant due = rt::deadline_after(keepalive_interval_, last_output_);
        if (keyed_) {
            co_await rt::sleep_until(due);
        } else {
            auto woke = co_await rt::race(sender_.closed(), rt::sleep_until(due));
            if (woke.index() == 0) co_return;
        }
        heartbeat();
    }
}

asio::awaitable<bool> Delivery::send(rt::Instant deadline, std::string bytes) {
    if (keyed_ && sender_.is_closed()) co_return true;
    // Named first: g++ 12 miscompiles a co_await in an if condition when no local precedes it.
    const bool sent = co_await send_bounded(deadline, sender_, std::move(bytes));
    if (sent) {
        last_output_ = rt::Clock::now();
        co_return true;
    }
    // A keyed stream whose client left while it waited goes on; a passed deadline does not.
    if (keyed_) co_return sender_.is_closed();
    co_return false;
}

void Delivery::heartbeat() {
    std::string chunk(kKeepaliveChunk);
    sender_.try_send_keep(chunk);
    last_output_ = rt::Clock::now();
}

asio::awaitable<StreamRead> read_stream_event(std::deque<events::Event>& pending, Delivery& delivery,
                                             relay::UpstreamRelay& relay, rt::Instant deadline,
                                             rt::Duration idle_timeout, rt::Instant started,
                                             std::optional<events::Usage>& usage,
                                             std::vector<std::string>& tool_names) {
    StreamRead result;
    if (rt::Clock::now() >= deadline) {
        result.cancel_reason = kExitDeliveryDeadline;
        co_return result;
    }
    if (!pending.empty()) {
        result.event = std::move(pending.front());
        pending.pop_front();
    } else {
        // An event the relay already holds is taken without the wait for it (a race against
        // keepalives and the client's departure costs a few tasks and timers an event).
        std::optional<relay::NextEvent> ready;
        if (delivery.open()) {
            delivery.keepalive_if_due();
            ready = relay.try_next_event();
        }
        if (!ready) {
            auto outcome = co_await delivery.next(relay.next_event(deadline, idle_timeout, started));
            if (std::holds_alternative<SubscriberClosed>(outcome)) {
                result.cancel_reason = kExitSubscriberClosed;
                co_return result;
            }
            ready = std::move(std::get<relay::NextEvent>(outcome));
        }
        auto& read = *ready;
        if (!read || !*read) {
            usage = relay.usage_before_failure(std::move(usage));
            result.failure = read ? errors::Failure::make(errors::FailureClass::malformed_response,
                                                          std::string(dialects::kNoTerminalMessage))
                                  : std::move(read.error());
            co_return result;
        }
        result.event = std::move(**read);
    }
    relay::track_event(*result.event, usage, tool_names);
    if (result.event->is<events::Event::Failed>()) usage = relay.usage_before_failure(std::move(usage));
    co_return result;
}

}  // namespace stream_delivery
}  // namespace qvn::respond
