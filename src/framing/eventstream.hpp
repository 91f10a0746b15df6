// The binary event-stream framing (AWS ConverseStream): length-prefixed messages with a
// prelude and a message CRC-32, decoded into the same frames as server-sent events.
#pragma once
#include "framing/sse.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::eventstream {

// Total message length, prelude and both checksums included: 16 bytes to 16 MiB plus 4 KiB.
inline constexpr std::uint32_t kMinMessageBytes = 16;
inline constexpr std::uint32_t kMaxMessageBytes = 16'781'312;

inline constexpr std::string_view kLengthInvalid = "provider event-stream message length is invalid";
inline constexpr std::string_view kPreludeChecksum = "provider event-stream prelude checksum failed";
inline constexpr std::string_view kMessageChecksum = "provider event-stream message checksum failed";
inline constexpr std::string_view kHeadersOverflow = "provider event-stream headers overflow the message";
inline constexpr std::string_view kHeaderTruncated = "provider event-stream header is truncated";
inline constexpr std::string_view kHeaderNameNotUtf8 = "provider event-stream header name is not UTF-8";
inline constexpr std::string_view kHeaderTypeUnsupported = "provider event-stream header type is unsupported";
inline constexpr std::string_view kHeaderValueNotUtf8 = "provider event-stream header value is not UTF-8";
inline constexpr std::string_view kPayloadNotUtf8 = "provider event-stream payload is not UTF-8";
inline constexpr std::string_view kEndedInsideMessage = "provider stream ended inside an event-stream message";

// One complete message (exactly its total length) to a frame: the payload as data, the
// event from the ":message-type", ":event-type" and ":exception-type" string headers.
std::expected<sse::SseEvent, std::string> decode_message(std::string_view message);

class Decoder {
public:
    // Appends one chunk; the frames of the messages it completes, in order. On failure only
    // the error is returned and the decoder must not be fed again.
    std::expected<std::vector<sse::SseEvent>, std::string> feed(std::string_view bytes);
    // End of body: never a frame; an error when a message was cut off.
    std::expected<std::optional<sse::SseEvent>, std::string> finish();

private:
    // Bytes of the one message not yet complete; never longer than its announced length.
    std::string pending_;
};

}  // namespace qvn::eventstream
