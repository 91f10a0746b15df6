/*
 * Cuts a provider body that arrives in arbitrary chunks into length-prefixed binary messages and
 * turns each into a frame. The feed method reads a message's length from its first four bytes,
 * then hands the complete message to decode_message, either in place from the chunk or after
 * collecting it in pending_. The decoder verifies lengths and checksums before it walks the
 * headers, so the parsing works on verified bytes. Whatever pending_ still holds when finish is
 * called is a message cut short.
 */
#include "framing/eventstream.hpp"

#include "base/utf8.hpp"

#include <zlib.h>

#include <algorithm>
#include <utility>

namespace qvn::eventstream {

namespace {

constexpr std::size_t kPreludeBytes = 12;  // total length, headers length, prelude CRC
constexpr std::size_t kChecksumBytes = 4;

// Reads four bytes, most significant first, so 00 00 01 02 gives 258. Going through unsigned char
// keeps bytes of 0x80 and above from being sign-extended, and reading byte by byte needs no
// alignment. The caller must have checked that four bytes exist.
std::uint32_t be32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

std::uint16_t be16(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<std::uint16_t>((u[0] << 8) | u[1]);
}

bool length_in_range(std::uint32_t total) { return total >= kMinMessageBytes && total <= kMaxMessageBytes; }

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Fixed value sizes of header types 0 to 9; types 6 and 7 carry a 2-byte length instead.
constexpr std::size_t kFixedValueBytes[10] = {0, 0, 1, 2, 4, 8, 0, 0, 8, 16};
constexpr unsigned char kByteArrayType = 6;
constexpr unsigned char kStringType = 7;
constexpr unsigned char kLastType = 9;

// A buffer that once held a large message is not kept at that size for the rest of the stream.
constexpr std::size_t kRetainedPendingCapacity = 64 * 1024;

}  // namespace

std::expected<sse::SseEvent, std::string> decode_message(std::string_view message) {
    // The size tests come first because be32 and the fixed offsets below need at least 16 bytes.
    // The upper bound also keeps the later cast to uInt lossless.
    if (message.size() < kMinMessageBytes || message.size() > kMaxMessageBytes ||
        be32(message.data()) != message.size()) {
        return fail(kLengthInvalid);
    }
    const auto* bytes = reinterpret_cast<const Bytef*>(message.data());
    const std::size_t total = message.size();
    // The prelude checksum covers the two length fields, 8 bytes. Its value is then carried on as
    // the starting state of the message checksum, so those bytes are not hashed twice.
    const uLong prelude_crc = crc32(0L, bytes, 8);
    if (prelude_crc != be32(message.data() + 8)) return fail(kPreludeChecksum);
    // The message checksum covers everything before it, the prelude checksum included.
    const uLong message_crc =
        crc32(prelude_crc, bytes + 8, static_cast<uInt>(total - kChecksumBytes - 8));
    if (message_crc != be32(message.data() + total - kChecksumBytes)) return fail(kMessageChecksum);
    // Held in 64 bits so that adding the prelude size cannot wrap: 0xFFFFFFF8 plus 12 would be 4
    // in 32 bits and would pass the test below.
    const std::uint64_t headers_length = be32(message.data() + 4);
    if (kPreludeBytes + headers_length > total - kChecksumBytes) return fail(kHeadersOverflow);

    const std::string_view headers = message.substr(kPreludeBytes, headers_length);
    std::optional<std::string_view> message_type;
    std::optional<std::string_view> event_type;
    std::optional<std::string_view> exception_type;
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t remaining = headers.size() - pos;
        const std::size_t name_length = static_cast<unsigned char>(headers[pos]);
        // The 2 stands for the name-length byte and the type byte around the name. Checking both
        // here makes the read of the type below stay inside the headers.
        if (name_length + 2 > remaining) return fail(kHeaderTruncated);
        const std::string_view name = headers.substr(pos + 1, name_length);
        if (!utf8::valid(name)) return fail(kHeaderNameNotUtf8);
        const auto type = static_cast<unsigned char>(headers[pos + 1 + name_length]);
        // Must precede the lookup in kFixedValueBytes, which has ten entries.
        if (type > kLastType) return fail(kHeaderTypeUnsupported);
        pos += name_length + 2;
        remaining = headers.size() - pos;
        std::size_t value_bytes = kFixedValueBytes[type];
        std::size_t value_start = pos;
        if (type == kByteArrayType || type == kStringType) {
            if (remaining < 2) return fail(kHeaderTruncated);
            value_bytes = be16(headers.data() + pos);
            value_start = pos + 2;
            // The two length bytes are taken off so that the test below compares the value with
            // what really follows them.
            remaining -= 2;
        }
        if (value_bytes > remaining) return fail(kHeaderTruncated);
        // Values of other types are stepped over by their size without being read. When a string
        // header occurs twice, the later value wins.
        if (type == kStringType) {
            const std::string_view value = headers.substr(value_start, value_bytes);
            if (!utf8::valid(value)) return fail(kHeaderValueNotUtf8);
            if (name == ":message-type") {
                message_type = value;
            } else if (name == ":event-type") {
                event_type = value;
            } else if (name == ":exception-type") {
                exception_type = value;
            }
        }
        pos = value_start + value_bytes;
    }

    // The payload is what the headers and fixed parts leave: a 100-byte message with 40 header
    // bytes has 100 - 40 - 12 - 4 = 44.
    const std::string_view payload =
        message.substr(kPreludeBytes + headers_length, total - headers_length - kPreludeBytes - kChecksumBytes);
    if (!utf8::valid(payload)) return fail(kPayloadNotUtf8);

    sse::SseEvent frame{std::string(payload), std::nullopt};
    // An exception message takes its name from the exception type alone, even if an event type is
    // present, and has no event without one. Otherwise the event type is preferred and the
    // exception type is the fallback.
    if (message_type == std::string_view("exception")) {
        if (exception_type) frame.event.emplace(*exception_type);
    } else if (event_type) {
        frame.event.emplace(*event_type);
    } else if (exception_type) {
        frame.event.emplace(*exception_type);
    }
    return frame;
}

std::expected<std::vector<sse::SseEvent>, std::string> Decoder::feed(std::string_view bytes) {
    std::vector<sse::SseEvent> frames;
    std::string_view rest = bytes;
    while (!rest.empty()) {
        if (pending_.empty() && rest.size() >= 4) {
            // Whole messages are decoded straight from the chunk, without a copy.
            const std::uint32_t total = be32(rest.data());
            if (!length_in_range(total)) return fail(kLengthInvalid);
            if (rest.size() < total) {
                pending_.assign(rest);
                break;
            }
            auto frame = decode_message(rest.substr(0, total));
            if (!frame) return std::unexpected(std::move(frame.error()));
            frames.push_back(std::move(*frame));
            rest.remove_prefix(total);
            continue;
        }
        // A length field can itself be split across chunks: with 3 bytes pending, one more is
        // taken before the length is read.
        if (pending_.size() < 4) {
            const std::size_t take = std::min(4 - pending_.size(), rest.size());
            pending_.append(rest.substr(0, take));
            rest.remove_prefix(take);
            if (pending_.size() < 4) break;
        }
        // The announced length is checked before more than 4 bytes of the message are kept.
        const std::uint32_t total = be32(pending_.data());
        if (!length_in_range(total)) return fail(kLengthInvalid);
        // Stops at the end of this message so that the next one stays in rest. With a total of
        // 100, 60 bytes pending and 70 arriving, 40 are appended and 30 go round the loop again.
        const std::size_t take = std::min<std::size_t>(total - pending_.size(), rest.size());
        pending_.append(rest.substr(0, take));
        rest.remove_prefix(take);
        if (pending_.size() < total) break;
        auto frame = decode_message(pending_);
        if (!frame) return std::unexpected(std::move(frame.error()));
        frames.push_back(std::move(*frame));
        // Cleared after decoding, since the message was read from this buffer. An empty pending_
        // marks a message boundary, both for the direct path above and for finish.
        pending_.clear();
        if (pending_.capacity() > kRetainedPendingCapacity) std::string().swap(pending_);
    }
    return frames;
}

std::expected<std::optional<sse::SseEvent>, std::string> Decoder::finish() {
    if (!pending_.empty()) return fail(kEndedInsideMessage);
    return std::optional<sse::SseEvent>{};
}

}  // namespace qvn::eventstream
