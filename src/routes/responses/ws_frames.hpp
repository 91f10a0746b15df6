// The Responses WebSocket mode's own texts and decisions, apart from any socket: the queue of
// frames waiting while a response runs, the error frame, what one client frame asks for, the
// local prewarm answer, and how an in-process answer becomes text frames.
#pragma once
#include "failures/errors.hpp"
#include "framing/sse.hpp"
#include "http/headers.hpp"
#include "http/websocket.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::route_responses_ws {

using Message = http::WebSocket::Message;

inline constexpr std::size_t kPendingFrameLimit = 8;
inline constexpr std::uint64_t kPendingByteLimit = 67'108'864;
// The reader's own message limit: the largest frame that can still be queued.
inline constexpr std::size_t kMessageLimit = 67'108'864;
inline constexpr std::uint16_t kCloseMessageTooBig = 1009;
inline constexpr std::string_view kPendingLimitReason = "Pending request limit exceeded";
// The close after a frame's deadline passed during its run (the error frame told the reason).
inline constexpr std::uint16_t kCloseDeadline = 1011;
// The close when the server stops ("going away"), with the cancellation's message as reason.
inline constexpr std::uint16_t kCloseGoingAway = 1001;
// How long a run the server stops gets to deliver its own end (its stream's failure event), and
// the bound of the writes after it: inside the stopped tasks' own bound of two seconds.
inline constexpr std::chrono::milliseconds kStopGrace{1500};
// No single write waits longer than this, whatever the frame deadline.
inline constexpr std::chrono::seconds kWriteCap{5};
inline constexpr std::string_view kFrameType = "response.create";
inline constexpr std::size_t kRelayEventBudget = 4'000'000;
inline constexpr std::size_t kErrorBodyLimit = 1'000'000;

// Prewarm answers anywhere in the process: each takes the value before its own addition.
extern std::atomic<std::uint64_t> PREWARM_SEQUENCE;

// ---- The pending queue ------------------------------------------------------------------------

// Frames that arrived while a response ran, in arrival order, within 8 frames and 64 MiB of
// text and binary payload.
struct PendingFrames {
    std::deque<Message> frames;
    std::uint64_t queued_bytes = 0;
    bool overflowed = false;  // a frame was refused; never cleared

    // Whether push would queue the frame now.
    bool admits(const Message& frame) const;
    // Queues the frame at the back: false. Refuses it (and marks the queue overflowed): true.
    bool push(Message frame);
    // The front frame, its payload no longer counted.
    std::optional<Message> take();
    bool empty() const { return frames.empty(); }
};

// The payload length a frame counts with: text and binary only.
std::uint64_t payload_length(const Message& frame);

// ---- Errors and the error frame -----------------------------------------------------------------

// 426 "upgrade_required": a GET without a WebSocket upgrade.
errors::PublicError upgrade_required();
// 400 "invalid_request": a binary frame.
errors::PublicError binary_frame_error();
// 400 "invalid_request": a frame not tagged "response.create".
errors::PublicError frame_tag_error();
// 400 "invalid_request": "stream": false.
errors::PublicError stream_parameter_error();
// 400 "unsupported_parameter", param "gateway": a prewarm with "gateway".
errors::PublicError prewarm_gateway_error();
// 400 "invalid_request": a prewarm asking for token probabilities.
errors::PublicError prewarm_probability_error();
// 502 "incomplete_stream": an event stream that ended before its terminal event.
errors::PublicError incomplete_stream_error();

// The "error" member of the error's client body.
boost::json::value error_object(const errors::PublicError& error);
// {"type":"error","error":…,"status":…[,"headers":{"retry-after":…}]} as compact JSON.
std::string error_frame(const boost::json::value& error, std::uint16_t status,
                        const std::optional<std::string>& retry_after);
// The error frame of a public error (its retry-after seconds in decimal, when it has some).
std::string public_error_frame(const errors::PublicError& error);

// ---- One client frame ---------------------------------------------------------------------------

// A frame with "generate": false: answered by the gateway itself; "type" and "generate" removed.
struct Prewarm {
    boost::json::object request;
};
// An ordinary frame: the body of the in-process POST /v1/responses.
struct Run {
    std::string body;
};
// What a text frame asks for, or the error frame's error that refuses it.
using FrameAction = std::variant<errors::PublicError, Prewarm, Run>;
FrameAction read_frame(std::string_view text);

// The refusal of a prewarm request ("gateway", then token probabilities), if any.
std::optional<errors::PublicError> prewarm_refusal(const boost::json::object& request);

// The text frames of a prewarm answer in order ("response.created", "response.in_progress",
// "response.completed"), for the prewarm's own sequence value and time. An encoder refusal gives
// its error frame alone; a block without data gives the internal-error frame in its place and
// nothing after it.
std::vector<std::string> prewarm_frames(const boost::json::object& request, std::uint64_t sequence,
                                        std::int64_t created_at);

// The data of one encoded event block: the bytes after its first "\ndata: " up to the block's
// closing "\n\n"; none when it has no such line or does not end so.
std::optional<std::string_view> block_data(std::string_view block);

// The upgrade request's headers less the handshake's and "idempotency-key".
http::Headers forwarded_headers(const http::Headers& upgrade_headers);

// ---- Relaying an in-process answer ----------------------------------------------------------------

// Visible ASCII and horizontal tab only.
bool header_text(std::string_view value);
// A 2xx answer whose content type begins with "text/event-stream" (exact bytes) is relayed as
// events; anything else as one error frame.
bool is_event_stream(std::uint16_t status, std::optional<std::string_view> content_type);
// The retry-after text an error frame carries: a copy of a header of visible ASCII and tabs.
std::optional<std::string> retry_after_text(std::optional<std::string_view> header);
// The error object of an error answer's body: its "error" member, whatever kind, else the
// internal error's object.
boost::json::value answer_error_object(std::string_view body);
// "response.completed", "response.failed", "response.incomplete" and "error".
bool is_terminal_event(const std::optional<std::string>& name);

// The event stream of one answer turned into text frames, one per event carrying its data.
class EventRelay {
public:
    EventRelay();
    // The frames of the events the chunk completes; the internal error when the decoder refuses it.
    std::expected<std::vector<std::string>, errors::PublicError> feed(std::string_view chunk);
    bool terminal_seen() const { return terminal_seen_; }

private:
    sse::SseDecoder decoder_;
    bool terminal_seen_ = false;
};

}  // namespace qvn::route_responses_ws
