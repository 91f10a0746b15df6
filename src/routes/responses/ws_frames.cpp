/*
 * Turns client WebSocket text into work for the Responses handler and turns the handler's answer
 * back into text frames. Incoming messages wait in a queue bounded by count and bytes. A text
 * frame is then parsed into a refusal, a prewarm answered here through the encoder without any
 * generation, or a JSON body to run with streaming forced on. On the way back, an event stream is
 * cut into one frame per event, while errors are wrapped in a frame of type "error". The functions
 * keep no state between calls; what lasts is the queue's byte count and overflow flag, the relay's
 * decoder and terminal flag, and one process-wide counter.
 */
#include "routes/responses/ws_frames.hpp"

#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "events/events.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "routes/body_rule.hpp"

#include <array>
#include <utility>

namespace qvn::route_responses_ws {

namespace bj = boost::json;

// One counter for the whole process, atomic so that connections on different threads can draw from
// it without a lock. prewarm_frames does not touch it: the sequence comes in as an argument.
std::atomic<std::uint64_t> PREWARM_SEQUENCE{0};

namespace {

constexpr std::string_view kInvalidRequest = "invalid_request";
constexpr std::string_view kInvalidRequestType = "invalid_request_error";
constexpr std::string_view kEventStream = "text/event-stream";
// The leading newline means the data line must follow another line; a block that opens with "data:
// " does not match.
constexpr std::string_view kDataLine = "\ndata: ";
constexpr std::string_view kBlockEnd = "\n\n";
constexpr std::string_view kProbabilityInclude = "message.output_text.logprobs";
constexpr std::string_view kPrewarmIdPrefix = "prewarm:";

// These headers describe the upgrade itself, not the requests that follow it. A kept
// content-length would not match the body taken from a frame, and a kept idempotency-key would put
// the same key on separate requests of one connection.
constexpr std::array<std::string_view, 8> kHandshakeHeaders = {
    "connection",         "upgrade",
    "content-length",     "sec-websocket-key",
    "sec-websocket-version", "sec-websocket-extensions",
    "sec-websocket-protocol", "idempotency-key",
};

constexpr std::array<std::string_view, 4> kTerminalEvents = {
    "response.completed",
    "response.failed",
    "response.incomplete",
    "error",
};

}  // namespace

// ---- The pending queue ------------------------------------------------------------------------

std::uint64_t payload_length(const Message& frame) {
    switch (frame.kind) {
        case http::WebSocket::Kind::text:
        case http::WebSocket::Kind::binary:
            return frame.payload.size();
        case http::WebSocket::Kind::ping:
        case http::WebSocket::Kind::pong:
        case http::WebSocket::Kind::close:
            break;
    }
    // Control frames count as zero bytes, but in the queue they still take up one of the limited
    // places.
    return 0;
}

// Both limits must hold. A frame that exactly fills the remaining room is admitted; one byte more
// is not.
bool PendingFrames::admits(const Message& frame) const {
    if (frames.size() >= kPendingFrameLimit) return false;
    // The subtraction is unsigned, so a count above the limit has to become zero room here rather
    // than wrap round to a huge number.
    const std::uint64_t room = queued_bytes > kPendingByteLimit ? 0 : kPendingByteLimit - queued_bytes;
    return payload_length(frame) <= room;
}

// Returns true when the frame was refused, not when it was queued. The refused frame is dropped,
// earlier ones stay, and overflowed remains set even if take later makes room.
bool PendingFrames::push(Message frame) {
    if (!admits(frame)) {
        overflowed = true;
        return true;
    }
    // The length has to be read before the move on the next line, which may leave the payload
    // empty.
    queued_bytes += payload_length(frame);
    frames.push_back(std::move(frame));
    return false;
}

std::optional<Message> PendingFrames::take() {
    if (frames.empty()) return std::nullopt;
    Message front = std::move(frames.front());
    frames.pop_front();
    const std::uint64_t n = payload_length(front);
    // Gives back what push added for this frame. The result stops at zero, since a wrapped count
    // would make admits refuse every later frame that has a payload.
    queued_bytes = n > queued_bytes ? 0 : queued_bytes - n;
    return front;
}

// ---- Errors and the error frame -----------------------------------------------------------------

errors::PublicError upgrade_required() {
    return errors::PublicError::make(426, "upgrade_required",
                                     "GET /v1/responses is served only as a WebSocket upgrade. Open a WebSocket "
                                     "connection, or POST the request over HTTP.",
                                     kInvalidRequestType);
}

errors::PublicError binary_frame_error() {
    return errors::PublicError::make(
        400, kInvalidRequest,
        "Binary WebSocket frames are not supported. Send one JSON response.create object per text frame.",
        kInvalidRequestType);
}

errors::PublicError frame_tag_error() {
    return errors::PublicError::make(400, kInvalidRequest,
                                     "WebSocket request frames must be tagged \"type\": \"response.create\".",
                                     kInvalidRequestType);
}

errors::PublicError stream_parameter_error() {
    return errors::PublicError::make(400, kInvalidRequest, "The 'stream' parameter is not supported on /v1/responses.",
                                     kInvalidRequestType);
}

errors::PublicError prewarm_gateway_error() {
    auto error = errors::PublicError::make(400, "unsupported_parameter",
                                           "gateway requires generate=true. Remove gateway for a prewarm request.",
                                           kInvalidRequestType);
    error.param = "gateway";
    return error;
}

errors::PublicError prewarm_probability_error() {
    return errors::PublicError::make(400, kInvalidRequest, "Responses probability output requires generate=true.",
                                     kInvalidRequestType);
}

errors::PublicError incomplete_stream_error() {
    return errors::PublicError::make(502, "incomplete_stream",
                                     "The response stream ended before its terminal event. Resend the request.",
                                     "server_error");
}

// json_body wraps the error in an outer object; only the inner "error" value is wanted, because
// error_frame adds its own wrapper. Gives JSON null if that shape is not found.
bj::value error_object(const errors::PublicError& error) {
    bj::value body = error.json_body();
    if (auto* object = body.if_object()) {
        if (auto* inner = object->if_contains("error")) return std::move(*inner);
    }
    return nullptr;
}

// The status and retry time travel inside the frame, as there is no HTTP response to carry them.
// With status 429 and "5" the frame ends in "status":429,"headers":{"retry-after":"5"}; without a
// retry time, "headers" is left out entirely.
std::string error_frame(const bj::value& error, std::uint16_t status, const std::optional<std::string>& retry_after) {
    bj::object frame;
    frame["type"] = "error";
    frame["error"] = error;
    frame["status"] = status;
    if (retry_after) {
        bj::object headers;
        headers["retry-after"] = *retry_after;
        frame["headers"] = std::move(headers);
    }
    return encode::compact_json(frame);
}

std::string public_error_frame(const errors::PublicError& error) {
    std::optional<std::string> retry_after;
    if (error.retry_after_seconds) retry_after = std::to_string(*error.retry_after_seconds);
    return error_frame(error_object(error), error.status_code, retry_after);
}

// ---- One client frame ---------------------------------------------------------------------------

FrameAction read_frame(std::string_view text) {
    // The forwarded body is written again from the parsed object, so a key given twice can only
    // reach the handler once (the later value, at the first position).
    auto parsed = json::parse_lenient(text);
    if (!parsed || !parsed->is_object()) return route_steps::invalid_body_error();
    bj::object& request = parsed->get_object();

    // Removing a member moves the last one into its place; the rest keep their order.
    std::optional<bj::value> tag;
    if (auto found = request.find("type"); found != request.end()) {
        // The value is moved out before the erase, which destroys the member and makes the
        // iterator invalid.
        tag = std::move(found->value());
        request.erase(found);
    }
    if (!tag || !tag->is_string() || tag->get_string() != kFrameType) return frame_tag_error();

    std::optional<bj::value> generate;
    if (auto found = request.find("generate"); found != request.end()) {
        generate = std::move(found->value());
        request.erase(found);
    }
    // Only a literal false selects a prewarm. True, null, 0 or "false" go on to a normal run, and
    // since the member is already erased the handler sees none of them. A prewarm also leaves
    // before the stream check below.
    if (generate && generate->is_bool() && !generate->get_bool()) return Prewarm{std::move(request)};

    if (auto* stream = request.if_contains("stream"); stream && stream->is_bool() && !stream->get_bool())
        return stream_parameter_error();
    // Whatever else the client sent, or nothing, becomes true, so the handler is asked for the
    // event stream that the relay cuts into frames.
    request["stream"] = true;
    return Run{encode::compact_json(*parsed)};
}

// The presence of gateway, top_logprobs or logprobs is enough to refuse, even when the value is
// null. With both kinds present, the gateway error wins.
std::optional<errors::PublicError> prewarm_refusal(const bj::object& request) {
    if (request.contains("gateway")) return prewarm_gateway_error();
    bool probabilities = request.contains("top_logprobs") || request.contains("logprobs");
    if (auto* include = request.if_contains("include"); include && include->is_array()) {
        for (const auto& element : include->get_array()) {
            if (element.is_string() && element.get_string() == kProbabilityInclude) probabilities = true;
        }
    }
    if (probabilities) return prewarm_probability_error();
    return std::nullopt;
}

// For "event: x\ndata: {}\n\n" the data line is found at 8, so from is 15; the size is 19, so to
// is 17, and the result is "{}". The view points into the block and must not outlive it. Empty
// data gives an empty view, not nullopt.
std::optional<std::string_view> block_data(std::string_view block) {
    auto line = block.find(kDataLine);
    if (line == std::string_view::npos || !block.ends_with(kBlockEnd)) return std::nullopt;
    const std::size_t from = line + kDataLine.size();
    const std::size_t to = block.size() - kBlockEnd.size();
    if (from > to) return std::nullopt;
    return block.substr(from, to - from);
}

// Feeds the encoder a start and an immediate completion, so the client gets the usual opening and
// closing events with no output between them. A created_at of 1700000000 and a sequence of 3 give
// the id "prewarm:1700000000:3"; the sequence keeps prewarms of the same second apart.
std::vector<std::string> prewarm_frames(const bj::object& request, std::uint64_t sequence, std::int64_t created_at) {
    std::string model;
    if (auto* given = request.if_contains("model"); given && given->is_string() && !given->get_string().empty())
        model = std::string(given->get_string());
    auto envelope = encode_responses::envelope::read_envelope(bj::value(request));
    // An envelope that cannot be read is not an error here: the defaults take its place.
    auto chosen = envelope ? std::move(*envelope) : encode_responses::envelope::ResponsesEnvelope::default_envelope();
    // The prewarm's id stands where a request id would: the encoder derives the response id from it.
    std::string request_id =
        std::string(kPrewarmIdPrefix) + std::to_string(created_at) + ":" + std::to_string(sequence);

    auto encoder = encode_responses::ResponsesSseEncoder::make(request_id, model, created_at, std::move(chosen));
    auto started = encoder.start();
    if (!started) return {public_error_frame(started.error())};
    std::vector<std::string> blocks = std::move(*started);
    auto completed = encoder.feed(events::Event(events::Event::Completed{}));
    // The opening blocks are discarded on this path, so the client receives the error frame alone.
    if (!completed) return {public_error_frame(completed.error())};
    for (auto& block : *completed) blocks.push_back(std::move(block));

    std::vector<std::string> frames;
    frames.reserve(blocks.size());
    for (const auto& block : blocks) {
        auto data = block_data(block);
        if (!data) {
            // Frames already built are kept and the error frame becomes the last one.
            frames.push_back(public_error_frame(errors::PublicError::internal()));
            break;
        }
        frames.emplace_back(*data);
    }
    return frames;
}

http::Headers forwarded_headers(const http::Headers& upgrade_headers) {
    http::Headers forwarded = upgrade_headers;
    for (auto name : kHandshakeHeaders) forwarded.remove(name);
    return forwarded;
}

// ---- Relaying an in-process answer ----------------------------------------------------------------

bool header_text(std::string_view value) {
    // Accepts tab and printable ASCII from 0x20 to 0x7E. One byte outside that, such as a newline,
    // DEL or part of a UTF-8 sequence, rejects the whole value; an empty value passes.
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

bool is_event_stream(std::uint16_t status, std::optional<std::string_view> content_type) {
    if (status < 200 || status > 299 || !content_type) return false;
    // Compared by prefix, so parameters such as "; charset=utf-8" may follow the media type.
    return header_text(*content_type) && content_type->starts_with(kEventStream);
}

// The header is passed on as text and not parsed as a number, so the date form of Retry-After
// survives as well.
std::optional<std::string> retry_after_text(std::optional<std::string_view> header) {
    if (!header || !header_text(*header)) return std::nullopt;
    return std::string(*header);
}

// Takes the "error" member whatever its type. A body that is not JSON, is not an object or has no
// such member becomes the generic internal error, so none of its text reaches the client.
bj::value answer_error_object(std::string_view body) {
    auto parsed = json::parse_lenient(body);
    if (parsed && parsed->is_object()) {
        if (auto* error = parsed->get_object().if_contains("error")) return std::move(*error);
    }
    return error_object(errors::PublicError::internal());
}

bool is_terminal_event(const std::optional<std::string>& name) {
    if (!name) return false;
    for (auto terminal : kTerminalEvents) {
        if (*name == terminal) return true;
    }
    return false;
}

EventRelay::EventRelay() : decoder_(kRelayEventBudget) {}

// Only the data of an event goes into its frame; the event name serves just to spot the end. A
// chunk that completes no event gives an empty list, and a decoder failure gives an error in place
// of frames.
std::expected<std::vector<std::string>, errors::PublicError> EventRelay::feed(std::string_view chunk) {
    auto events = decoder_.feed(chunk);
    if (!events) return std::unexpected(errors::PublicError::internal());
    std::vector<std::string> frames;
    frames.reserve(events->size());
    for (auto& event : *events) {
        // Once set, the flag stays set across later chunks. Events after the terminal one are
        // still turned into frames here.
        if (!terminal_seen_ && is_terminal_event(event.event)) terminal_seen_ = true;
        frames.push_back(std::move(event.data));
    }
    return frames;
}

}  // namespace qvn::route_responses_ws
