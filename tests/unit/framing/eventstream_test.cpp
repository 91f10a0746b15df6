#include "framing/frame_decoder.hpp"
#include "framing/eventstream.hpp"
#include "support/decoded_frames.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

using sse::SseEvent;

// The test's own CRC-32 (IEEE 802.3, reflected, bit by bit), independent of zlib.
std::uint32_t crc32_bitwise(std::string_view bytes) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320U & (0U - (crc & 1U)));
    }
    return ~crc;
}

void put_be32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

void put_be16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// One header in wire form: name length, name, type byte, value bytes (with the 2-byte
// length already included for byte arrays and strings).
std::string header(std::string_view name, std::uint8_t type, std::string_view value_bytes) {
    std::string out;
    out.push_back(static_cast<char>(name.size()));
    out.append(name);
    out.push_back(static_cast<char>(type));
    out.append(value_bytes);
    return out;
}

std::string string_header(std::string_view name, std::string_view value) {
    std::string v;
    put_be16(v, static_cast<std::uint16_t>(value.size()));
    v.append(value);
    return header(name, 7, v);
}

struct Tamper {
    std::optional<std::uint32_t> total;          // announced total length
    std::optional<std::uint32_t> headers_length;  // announced headers length
    bool break_prelude_crc = false;
    bool break_message_crc = false;
};

// A message in wire form; checksums are computed after the length fields are tampered with,
// so only the tamper named breaks the message.
std::string message(std::string_view headers, std::string_view payload, Tamper tamper = {}) {
    const auto real_total = static_cast<std::uint32_t>(16 + headers.size() + payload.size());
    std::string out;
    put_be32(out, tamper.total.value_or(real_total));
    put_be32(out, tamper.headers_length.value_or(static_cast<std::uint32_t>(headers.size())));
    put_be32(out, crc32_bitwise(out) ^ (tamper.break_prelude_crc ? 1U : 0U));
    out.append(headers);
    out.append(payload);
    put_be32(out, crc32_bitwise(out) ^ (tamper.break_message_crc ? 0x80000000U : 0U));
    return out;
}

using Outcome = test::DecodedFrames;
using test::frame;

Outcome run(const std::vector<std::string>& chunks) {
    eventstream::Decoder decoder;
    return test::decode_chunks(decoder, chunks);
}

Outcome byte_at_a_time(const std::string& body) {
    std::vector<std::string> chunks;
    for (char c : body) chunks.emplace_back(1, c);
    return run(chunks);
}

TEST(EventStreamTestEncoder, OwnCrcMatchesTheCheckValue) {
    EXPECT_EQ(crc32_bitwise("123456789"), 0xCBF43926U);
    EXPECT_EQ(crc32_bitwise(""), 0U);
}

TEST(EventStreamDecoder, SmallestMessageIsAnEmptyFrame) {
    const std::string m = message("", "");
    ASSERT_EQ(m.size(), 16U);
    EXPECT_EQ(run({m}), (Outcome{{frame("")}, std::nullopt}));
}

struct Case {
    const char* name;
    std::string headers;
    std::string payload;
    SseEvent expected;
};

std::vector<Case> decoding_cases() {
    std::string all_types;
    all_types += header("t", 0, "");
    all_types += header("f", 1, "");
    all_types += header("b", 2, "\x01");
    all_types += header("s", 3, "\x01\x02");
    all_types += header("i", 4, "\x01\x02\x03\x04");
    all_types += header("l", 5, std::string(8, '\x05'));
    all_types += header("ba", 6, std::string("\x00\x03\xFF\xFE\xFD", 5));  // not UTF-8: bytes are skipped
    all_types += header("ts", 8, std::string(8, '\x06'));
    all_types += header("u", 9, std::string(16, '\x07'));
    all_types += string_header(":event-type", "contentBlockDelta");
    return {
        {"event type names the frame",
         string_header(":event-type", "messageStart") + string_header(":content-type", "application/json") +
             string_header(":message-type", "event"),
         R"({"role":"assistant"})", frame(R"({"role":"assistant"})", "messageStart")},
        {"exception message takes the exception type even with an event type",
         string_header(":message-type", "exception") + string_header(":event-type", "ignored") +
             string_header(":exception-type", "throttlingException"),
         R"({"message":"slow down"})", frame(R"({"message":"slow down"})", "throttlingException")},
        {"exception message without exception type has no event",
         string_header(":message-type", "exception") + string_header(":event-type", "ignored"), "{}", frame("{}")},
        {"no event type falls back to the exception type", string_header(":exception-type", "validationException"),
         "{}", frame("{}", "validationException")},
        {"no naming header", string_header(":content-type", "application/json"), "{}", frame("{}")},
        {"last value of a repeated name counts",
         string_header(":event-type", "first") + string_header(":event-type", "second"), "x", frame("x", "second")},
        {"message type compared exactly",
         string_header(":message-type", "Exception") + string_header(":event-type", "e") +
             string_header(":exception-type", "x"),
         "", frame("", "e")},
        {"every header type is walked", all_types, "p", frame("p", "contentBlockDelta")},
        {"non-string header with a naming name is not kept",
         header(":event-type", 4, std::string("\x00\x00\x00\x01", 4)) + string_header(":exception-type", "boom"), "",
         frame("", "boom")},
        {"empty header name and empty string value", header("", 0, "") + string_header(":event-type", ""), "z",
         frame("z", "")},
        {"UTF-8 payload kept", "", "h\xC3\xA9 \xF0\x9F\x98\x80", frame("h\xC3\xA9 \xF0\x9F\x98\x80")},
    };
}

TEST(EventStreamDecoder, DecodesMessagesAsTheTableSays) {
    for (const auto& c : decoding_cases()) {
        const std::string m = message(c.headers, c.payload);
        EXPECT_EQ(run({m}), (Outcome{{c.expected}, std::nullopt})) << c.name;
        auto direct = eventstream::decode_message(m);
        ASSERT_TRUE(direct) << c.name << ": " << direct.error();
        EXPECT_EQ(*direct, c.expected) << c.name;
    }
}

TEST(EventStreamDecoder, AnySplitGivesTheSameFrames) {
    std::string body;
    std::vector<SseEvent> expected;
    for (const auto& c : decoding_cases()) {
        body += message(c.headers, c.payload);
        expected.push_back(c.expected);
    }
    const Outcome want{expected, std::nullopt};
    EXPECT_EQ(run({body}), want);
    EXPECT_EQ(byte_at_a_time(body), want);
    for (std::size_t cut = 0; cut <= body.size(); cut += 7) {
        EXPECT_EQ(run({body.substr(0, cut), body.substr(cut)}), want) << "cut at " << cut;
    }
}

TEST(EventStreamDecoder, ErrorsCarryTheirExactTexts) {
    const std::string ok_headers = string_header(":event-type", "e");
    struct ErrorCase {
        const char* name;
        std::string body;
        const char* error;
    };
    const std::vector<ErrorCase> cases = {
        {"total below 16", message("", "", {.total = 15}), "provider event-stream message length is invalid"},
        {"total zero", message("", "", {.total = 0}), "provider event-stream message length is invalid"},
        {"total above the maximum", message("", "", {.total = 16'781'313}),
         "provider event-stream message length is invalid"},
        {"total huge", message("", "", {.total = 0xFFFFFFFFU}), "provider event-stream message length is invalid"},
        {"corrupted prelude checksum", message(ok_headers, "{}", {.break_prelude_crc = true}),
         "provider event-stream prelude checksum failed"},
        {"corrupted message checksum", message(ok_headers, "{}", {.break_message_crc = true}),
         "provider event-stream message checksum failed"},
        {"headers length beyond the message", message("", "abcd", {.headers_length = 5}),
         "provider event-stream headers overflow the message"},
        {"headers length enormous", message("", "", {.headers_length = 0xFFFFFFF0U}),
         "provider event-stream headers overflow the message"},
        {"name runs past the headers", message(std::string("\x05:ev", 4), ""),
         "provider event-stream header is truncated"},
        {"type byte missing", message(std::string("\x02" "ab", 3), ""), "provider event-stream header is truncated"},
        {"string length missing", message(header("a", 7, std::string(1, '\0')), ""),
         "provider event-stream header is truncated"},
        {"string value runs past the headers", message(header("a", 7, std::string("\x00\x09xyz", 5)), ""),
         "provider event-stream header is truncated"},
        {"byte array runs past the headers", message(header("a", 6, std::string("\x01\x00", 2)), ""),
         "provider event-stream header is truncated"},
        {"fixed value runs past the headers", message(header("a", 5, "1234"), ""),
         "provider event-stream header is truncated"},
        {"uuid runs past the headers", message(header("a", 9, std::string(15, 'u')), ""),
         "provider event-stream header is truncated"},
        {"header name not UTF-8", message(header("\xFF", 0, ""), ""),
         "provider event-stream header name is not UTF-8"},
        {"header type 10", message(header("a", 10, ""), ""), "provider event-stream header type is unsupported"},
        {"header type 255", message(header("a", 255, ""), ""), "provider event-stream header type is unsupported"},
        {"string value not UTF-8", message(string_header(":event-type", "\xC3\x28"), ""),
         "provider event-stream header value is not UTF-8"},
        {"payload not UTF-8", message(ok_headers, "\xED\xA0\x80"), "provider event-stream payload is not UTF-8"},
        {"ends after 10 bytes", message(ok_headers, "{}").substr(0, 10),
         "provider stream ended inside an event-stream message"},
        {"ends after 3 bytes", message("", "").substr(0, 3), "provider stream ended inside an event-stream message"},
        {"ends one byte short", message(ok_headers, "{}").substr(0, 16 + ok_headers.size() + 1),
         "provider stream ended inside an event-stream message"},
        {"second message cut", message("", "") + message(ok_headers, "x").substr(0, 20),
         "provider stream ended inside an event-stream message"},
    };
    for (const auto& c : cases) {
        const Outcome whole = run({c.body});
        ASSERT_TRUE(whole.error.has_value()) << c.name;
        EXPECT_EQ(*whole.error, c.error) << c.name;
        EXPECT_EQ(byte_at_a_time(c.body).error, whole.error) << c.name;
    }
}

TEST(EventStreamDecoder, ChecksIsOrderedPreludeThenMessageThenHeaders) {
    // Both checksums broken: the prelude is named. Message checksum and headers broken: the
    // checksum is named, so an overflowing length is never trusted.
    EXPECT_EQ(run({message("", "", {.break_prelude_crc = true, .break_message_crc = true})}).error,
              "provider event-stream prelude checksum failed");
    EXPECT_EQ(run({message("", "abc", {.headers_length = 100, .break_message_crc = true})}).error,
              "provider event-stream message checksum failed");
    // Truncated header before a later payload problem.
    EXPECT_EQ(run({message(std::string("\x09", 1), "\xFF")}).error, "provider event-stream header is truncated");
}

TEST(EventStreamDecoder, BadLengthFailsAsSoonAsFourBytesAreIn) {
    for (std::uint32_t total : {0U, 15U, 16'781'313U, 0x7FFFFFFFU}) {
        std::string prefix;
        put_be32(prefix, total);
        eventstream::Decoder decoder;
        ASSERT_TRUE(decoder.feed(prefix.substr(0, 3)));
        auto fed = decoder.feed(prefix.substr(3));
        ASSERT_FALSE(fed) << total;
        EXPECT_EQ(fed.error(), "provider event-stream message length is invalid");
        eventstream::Decoder whole;
        auto at_once = whole.feed(prefix);
        ASSERT_FALSE(at_once);
        EXPECT_EQ(at_once.error(), "provider event-stream message length is invalid");
    }
}

TEST(EventStreamDecoder, FailingCallDeliversNoFrames) {
    eventstream::Decoder decoder;
    auto fed = decoder.feed(message("", "good") + message("", "bad", {.break_message_crc = true}));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error(), "provider event-stream message checksum failed");
}

TEST(EventStreamDecoder, LargestMessageIsAccepted) {
    const std::size_t payload_bytes = eventstream::kMaxMessageBytes - 16;
    const std::string m = message("", std::string(payload_bytes, 'p'));
    ASSERT_EQ(m.size(), 16'781'312U);
    eventstream::Decoder decoder;
    auto first = decoder.feed(m.substr(0, 1'000'000));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->empty());
    auto rest = decoder.feed(m.substr(1'000'000));
    ASSERT_TRUE(rest) << rest.error();
    ASSERT_EQ(rest->size(), 1U);
    EXPECT_EQ((*rest)[0].data.size(), payload_bytes);
}

TEST(EventStreamDecoder, DecodeMessageRequiresItsAnnouncedLength) {
    const std::string m = message("", "abc");
    auto shorter = eventstream::decode_message(m.substr(0, m.size() - 1));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error(), "provider event-stream message length is invalid");
}

TEST(FrameDecoder, EventStreamVariant) {
    dialects::FrameDecoder decoder(dialects::FrameDecoder::Framing::event_stream);
    EXPECT_EQ(decoder.framing(), dialects::FrameDecoder::Framing::event_stream);
    EXPECT_EQ(decoder.max_event_bytes(), std::nullopt);
    decoder.raise_event_budget_for_images();
    const std::string m = message(string_header(":event-type", "messageStop"), "{}");
    auto fed = decoder.feed(m + m.substr(0, 10));
    ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, std::vector<SseEvent>{frame("{}", "messageStop")});
    auto end = decoder.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "provider stream ended inside an event-stream message");
}

}  // namespace
}  // namespace qvn
