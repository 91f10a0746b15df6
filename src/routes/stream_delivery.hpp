// The sending side of a streamed answer's body channel: the stream task waits for the provider's
// next event while keepalive comments hold the connection open and a departed client is noticed,
// and it sends each frame under a deadline.
#pragma once
#include "base/fifo.hpp"
#include "rt/channel.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"
#include "waterfall/relay/relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::respond {

// The sending end of the body channel whose receiving end is the response body.
using BodySender = rt::channel::Sender<std::string>;

// Room of a streamed answer's body channel, in chunks.
inline constexpr std::size_t kBodyChannelChunks = 64;

// A server-sent-events comment line and the blank line that ends it.
inline constexpr std::string_view kKeepaliveChunk = ": keepalive\n\n";
inline constexpr rt::Duration kKeepaliveInterval = std::chrono::seconds(1);

// The reasons of the "stream_delivery_end" line (`log_stream_exit`) that the stream tasks and the
// stream end write; the attempt guard writes "handler_cancelled" and the replay copy its own two.
inline constexpr std::string_view kExitSubscriberClosed = "subscriber_closed";
inline constexpr std::string_view kExitSubscriberClosedOrDeliveryDeadline = "subscriber_closed_or_delivery_deadline";
inline constexpr std::string_view kExitDeliveryDeadline = "delivery_deadline";
inline constexpr std::string_view kExitProviderOrEncodingFailure = "provider_or_encoding_failure";
inline constexpr std::string_view kExitTerminalEncodingFailed = "terminal_encoding_failed";
inline constexpr std::string_view kExitSettlementUnavailable = "settlement_unavailable";
inline constexpr std::string_view kExitTerminalDeliveryClosedOrDeadline = "terminal_delivery_closed_or_deadline";
inline constexpr std::string_view kExitServerStopping = "server_stopping";

// How long past the request deadline the frames that end a stream (its failure, or the final
// frames of a completed answer) may still go out, so that the client learns how the answer ended
// even when the deadline or a late settlement cut it.
inline constexpr rt::Duration kTerminalGrace = std::chrono::seconds(3);
// The bound of a stream's ending frames: the grace past the later of the deadline and now.
rt::Instant terminal_deadline(rt::Instant deadline);

// Puts the bytes on the channel when a slot frees before the deadline: true. False, the bytes
// dropped, when the deadline is already past (the channel is not touched), passes while waiting,
// or the client goes away first.
boost::asio::awaitable<bool> send_bounded(rt::Instant deadline, BodySender& sender, std::string bytes);
// send_bounded without the wait: its answer, or nothing when the channel is full (the bytes are
// then left in place).
std::optional<bool> send_bounded_now(rt::Instant deadline, BodySender& sender, std::string& bytes);

namespace stream_delivery {

// The client went away (seen only while the delivery is not keyed).
struct SubscriberClosed {};
// The server asked its tasks to stop (see stop_on).
struct ServerStopping {};

// The relay's outcome unchanged, the client's departure, or the server's stop.
using Outcome = std::variant<relay::NextEvent, SubscriberClosed, ServerStopping>;

// One per stream task, used by that task only.
class Delivery {
public:
    // `keyed`: the request owns its replay key, so a departed client does not end the stream.
    // The interval between keepalives is one second; tests may give a shorter one.
    Delivery(BodySender sender, bool keyed, rt::Duration keepalive_interval = kKeepaliveInterval);
    ~Delivery();
    // The channel and the stop counter hold wakers registered for this delivery.
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;

    // Waits for the relay's next event while sending one keepalive per interval of silence, and
    // ends the wait when the client goes (not keyed: SubscriberClosed, at once, without starting
    // a read when it was already gone) or the server stops. One wait serves all of them: the
    // channel's close and the stop wake the relay's wait through its waker, and the keepalive is
    // the wait's wake time. A read ended that way takes nothing from the relay, so nothing is
    // lost or given twice. The relay must outlive the delivery.
    boost::asio::awaitable<Outcome> next(relay::UpstreamRelay& relay, rt::Instant deadline, rt::Duration idle_timeout,
                                         rt::Instant started);
    // The wait of next without the read: returns once the relay may have something, a time-out
    // or the keepalive is due, the client goes (not keyed) or the server stops; at once when one
    // of the last two has happened. Takes nothing: read again (read_stream_event_at_hand). A
    // held stream waits here, in small frames.
    boost::asio::awaitable<void> wait(relay::UpstreamRelay& relay, rt::Instant deadline, rt::Duration idle_timeout);

    // True when the bytes went into the channel, and also when the client is gone from a keyed
    // stream (the bytes are dropped, the stream runs on). False when the client is gone from an
    // unkeyed stream or the deadline passed first.
    boost::asio::awaitable<bool> send(rt::Instant deadline, std::string bytes);
    // send without the wait: its answer, or nothing when the channel is full (the bytes are then
    // left in place for send).
    std::optional<bool> send_now(rt::Instant deadline, std::string& bytes);

    // From now on the server's stop request on the counter ends a wait for the relay (the read is
    // dropped) and a send waiting for room (as one not sent).
    void stop_on(std::shared_ptr<rt::TaskCounter> counter);
    bool stopping() const { return stop_ && stop_->stop_requested(); }

    // The client is still there, or the stream is keyed and goes on without it.
    bool open() const;
    // A keepalive when the interval of silence has passed.
    void keepalive_if_due();
    // Offers one keepalive chunk without waiting (dropped when the channel is full or closed);
    // the silence is counted from now in every case.
    void heartbeat();

    bool keyed() const noexcept { return keyed_; }
    // The replay copy outgrew its limit: from now on a departed client ends the stream.
    void clear_keyed() noexcept { keyed_ = false; }
    // The client is gone (or the body was dropped).
    bool closed() const { return sender_.is_closed(); }
    rt::Instant last_output() const noexcept { return last_output_; }
    rt::Duration keepalive_interval() const noexcept { return keepalive_interval_; }
    BodySender& sender() noexcept { return sender_; }

private:
    // What a send that went (or did not) answers, its output time noted.
    bool sent_result(bool sent);
    // The relay's waker registered with the channel's close and the server's stop, once per relay.
    void watch(relay::UpstreamRelay& relay);
    void forget_watches();

    rt::Instant last_output_;
    BodySender sender_;
    rt::Duration keepalive_interval_;
    std::shared_ptr<rt::TaskCounter> stop_;
    const relay::UpstreamRelay* watched_ = nullptr;
    std::optional<std::uint64_t> closed_watch_;
    std::optional<std::uint64_t> stop_watch_;
    bool keyed_ = false;
};

// One read of a stream task: the next event (the events released at the commit first, then the
// relay's through the delivery), tracked into the usage and tool names; or how the stream ends: a
// cancellation with its exit reason, or the provider's failure (the usage then takes what the
// relay saw before it). The references must outlive the read (the task awaits it in place).
struct StreamRead {
    std::optional<events::Event> event;
    std::string_view cancel_reason;  // set when the stream ends cancelled
    std::optional<errors::Failure> failure;
    std::string_view failure_reason;  // the exit reason of a failure that is not the provider's
    bool stopping = false;            // the server stops: the stream ends cancelled and says so
};
// The read when it needs no wait: the server's stop, the deadline passed (the gateway's own
// time-out, as the relay gives it), an event released at the commit, the client's departure (not
// keyed), or what the relay gives without waiting (a keepalive goes out first when due); nothing
// when the read must wait (Delivery::wait, then read again).
std::optional<StreamRead> read_stream_event_at_hand(fifo::Queue<events::Event>& pending, Delivery& delivery,
                                                    relay::UpstreamRelay& relay, rt::Instant deadline,
                                                    rt::Duration idle_timeout, rt::Instant started,
                                                    std::optional<events::Usage>& usage,
                                                    std::vector<std::string>& tool_names);
boost::asio::awaitable<StreamRead> read_stream_event(fifo::Queue<events::Event>& pending, Delivery& delivery,
                                                    relay::UpstreamRelay& relay, rt::Instant deadline,
                                                    rt::Duration idle_timeout, rt::Instant started,
                                                    std::optional<events::Usage>& usage,
                                                    std::vector<std::string>& tool_names);

}  // namespace stream_delivery
}  // namespace qvn::respond
