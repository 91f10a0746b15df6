#include "base/utf8.hpp"
#include "framing/frame_decoder.hpp"
#include "framing/sse.hpp"
#include "support/decoded_frames.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace sse_test {

using sse::SseEvent;

using Outcome = test::DecodedFrames;
using test::frame;

template <class Decoder>
Outcome run(Decoder& decoder, const std::vector<std::string>& chunks) {
    return test::decode_chunks(decoder, chunks);
}

Outcome whole(const std::string& body, std::size_t budget = sse::kDefaultEventBudget) {
    sse::SseDecoder decoder(budget);
    return run(decoder, {body});
}

Outcome byte_at_a_time(const std::string& body, std::size_t budget = sse::kDefaultEventBudget) {
    std::vector<std::string> chunks;
    for (char c : body) chunks.emplace_back(1, c);
    sse::SseDecoder decoder(budget);
    return run(decoder, chunks);
}

struct Case {
    const char* name;
    std::string body;
    std::vector<SseEvent> frames;
};

const std::vector<Case>& decoding_cases() {
    static const std::vector<Case> cases = {
        {"crlf lines and blank crlf line", "data: a\r\n\r\n", {frame("a")}},
        {"event and data", "event: message_start\ndata: {}\n\n", {frame("{}", "message_start")}},
        {"data lines joined with LF", "data:a\ndata:b\n\n", {frame("a\nb")}},
        {"one empty data value", "data:\n\n", {frame("")}},
        {"data without colon is an empty data line", "data\n\n", {frame("")}},
        {"two empty data lines", "data:\ndata\n\n", {frame("\n")}},
        {"only one leading space removed", "data:  x\n\n", {frame(" x")}},
        {"no space after colon", "data:x y\n\n", {frame("x y")}},
        {"colon inside the value", "data: a:b: c\n\n", {frame("a:b: c")}},
        {"event without data gives nothing and does not carry over",
         "event: ping\n\ndata: x\n\n",
         {frame("x")}},
        {"empty event name is present", "event:\ndata: x\n\n", {frame("x", "")}},
        {"last event line wins", "event: a\nevent: b\ndata: x\n\n", {frame("x", "b")}},
        {"comment does not end an event", "data: a\n: keepalive\ndata: b\n\n", {frame("a\nb")}},
        {"comment alone", ": hello\n\n", {}},
        {"id and retry ignored", "id: 7\nretry: 10\ndata: x\n\n", {frame("x")}},
        {"field names are case-sensitive", "Data: x\nEVENT: y\ndata: z\n\n", {frame("z")}},
        {"two events in one body", "data: 1\n\nevent: e\ndata: 2\n\n", {frame("1"), frame("2", "e")}},
        {"blank lines between events", "\n\n\ndata: 1\n\n\n\n", {frame("1")}},
        {"only the last CR before LF is removed", "data: a\r\r\n\n", {frame("a\r")}},
        {"a CR alone does not end a line", "data: a\rdata: b\n\n", {frame("a\rdata: b")}},
        {"CR-only line is blank", "data: a\n\r\n", {frame("a")}},
        {"multibyte UTF-8 kept", "data: h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\n\n",
         {frame("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80")}},
        {"unterminated data line ends the body", "data: tail", {frame("tail")}},
        {"unterminated data line joins earlier lines", "event: e\ndata: a\ndata:b", {frame("a\nb", "e")}},
        {"event not closed by blank line still ends", "data: a\n", {frame("a")}},
        {"unterminated comment ends quietly", "data: a\n\n: trailing", {frame("a")}},
        {"unterminated CR alone", "data: a\n\r", {frame("a")}},
        {"empty body", "", {}},
        {"unterminated comment after data", "data: a\n: c", {frame("a")}},
    };
    return cases;
}

TEST(SseDecoder, DecodesEventsAsTheTableSays) {
    for (const auto& c : decoding_cases()) {
        EXPECT_EQ(whole(c.body), (Outcome{c.frames, std::nullopt})) << c.name;
    }
}

TEST(SseDecoder, AnySplitGivesTheSameFrames) {
    for (const auto& c : decoding_cases()) {
        const Outcome expected = whole(c.body);
        EXPECT_EQ(byte_at_a_time(c.body), expected) << c.name;
        for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
            sse::SseDecoder decoder;
            EXPECT_EQ(run(decoder, {c.body.substr(0, cut), c.body.substr(cut)}), expected)
                << c.name << " cut at " << cut;
        }
    }
}

TEST(SseDecoder, FramesArriveWithTheChunkThatCompletesThem) {
    sse::SseDecoder decoder;
    auto first = decoder.feed("data: 1\n\ndata: 2\n");
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, std::vector<SseEvent>{frame("1")});
    auto second = decoder.feed("\n");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, std::vector<SseEvent>{frame("2")});
    auto end = decoder.finish();
    ASSERT_TRUE(end);
    EXPECT_FALSE(end->has_value());
}

struct ErrorCase {
    const char* name;
    std::string body;
    std::size_t budget;
    const char* error;
};

TEST(SseDecoder, ErrorsCarryTheirExactTexts) {
    const std::vector<ErrorCase> cases = {
        {"invalid UTF-8 byte", "data: \xFF\n\n", 1000, "provider stream contains invalid UTF-8"},
        {"overlong encoding", "data: \xC0\xAF\n\n", 1000, "provider stream contains invalid UTF-8"},
        {"surrogate", "data: \xED\xA0\x80\n\n", 1000, "provider stream contains invalid UTF-8"},
        {"above U+10FFFF", "data: \xF4\x90\x80\x80\n\n", 1000, "provider stream contains invalid UTF-8"},
        {"truncated sequence before LF", "data: \xE2\x82\n\n", 1000, "provider stream contains invalid UTF-8"},
        {"invalid UTF-8 inside a comment", ": \xFE\n", 1000, "provider stream contains invalid UTF-8"},
        {"invalid UTF-8 in unterminated last line", "data: \x80", 1000, "provider stream contains invalid UTF-8"},
        {"event over budget", "data: 0123456789\n\n", 10, "provider stream event exceeds the size limit"},
        {"unterminated line over budget", "data: 0123456789", 10, "provider stream event exceeds the size limit"},
        {"unterminated event line", "data: a\n\nevent: x", 1000, "provider stream ended with an incomplete SSE field"},
        {"unterminated id line", "id: 1", 1000, "provider stream ended with an incomplete SSE field"},
        {"unterminated bare data word", "data", 1000, "provider stream ended with an incomplete SSE field"},
        {"unterminated data field name cut", "dat", 1000, "provider stream ended with an incomplete SSE field"},
    };
    for (const auto& c : cases) {
        const Outcome got = whole(c.body, c.budget);
        ASSERT_TRUE(got.error.has_value()) << c.name;
        EXPECT_EQ(*got.error, c.error) << c.name;
        EXPECT_EQ(byte_at_a_time(c.body, c.budget).error, got.error) << c.name;
    }
}

TEST(SseDecoder, FailingCallDeliversNoFrames) {
    sse::SseDecoder decoder;
    auto result = decoder.feed("data: ok\n\ndata: \xFF\n\n");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "provider stream contains invalid UTF-8");
}

TEST(SseDecoder, UnterminatedEventLineFailsEvenAfterEarlierData) {
    sse::SseDecoder decoder;
    ASSERT_TRUE(decoder.feed("data: a\n"));
    ASSERT_TRUE(decoder.feed("event: cut"));
    auto end = decoder.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "provider stream ended with an incomplete SSE field");
}

// An event of exactly `total` bytes: one data line, its line feed and the blank line.
std::string event_of_size(std::size_t total) { return "data:" + std::string(total - 7, 'x') + "\n\n"; }

TEST(SseDecoder, BudgetCountsEveryByteOfTheEvent) {
    const std::string exact = event_of_size(sse::kDefaultEventBudget);
    ASSERT_EQ(exact.size(), sse::kDefaultEventBudget);
    {
        sse::SseDecoder decoder;
        auto frames = decoder.feed(exact);
        ASSERT_TRUE(frames) << frames.error();
        EXPECT_EQ(frames->size(), 1U);
    }
    {
        // The budget starts again after each event.
        sse::SseDecoder decoder;
        auto frames = decoder.feed(exact + exact);
        ASSERT_TRUE(frames) << frames.error();
        EXPECT_EQ(frames->size(), 2U);
    }
    {
        // One byte more fails, whether the event is complete or its line is still open.
        for (const std::string& over : {event_of_size(sse::kDefaultEventBudget + 1),
                                        "data:" + std::string(sse::kDefaultEventBudget - 4, 'x')}) {
            ASSERT_EQ(over.size(), sse::kDefaultEventBudget + 1);
            sse::SseDecoder decoder;
            auto frames = decoder.feed(over);
            ASSERT_FALSE(frames);
            EXPECT_EQ(frames.error(), "provider stream event exceeds the size limit");
        }
    }
    {
        // Comments and carriage returns count too.
        std::string with_comment = ":\r\n" + exact.substr(3);
        ASSERT_EQ(with_comment.size(), exact.size());
        sse::SseDecoder decoder;
        ASSERT_TRUE(decoder.feed(with_comment));
        sse::SseDecoder over;
        auto failed = over.feed(":\r\n" + exact.substr(2));
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "provider stream event exceeds the size limit");
    }
}

TEST(SseDecoder, BudgetFailsWhileTheLineIsStillOpen) {
    sse::SseDecoder decoder(100);
    ASSERT_TRUE(decoder.feed("data: " + std::string(50, 'x')));
    ASSERT_TRUE(decoder.feed(std::string(44, 'x')));  // 100 bytes buffered: still within
    auto over = decoder.feed("x");
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), "provider stream event exceeds the size limit");
}

TEST(SseDecoder, LargeImageBudget) {
    sse::SseDecoder decoder;
    decoder.set_max_event_bytes(sse::kImageEventBudget);
    const std::string big = "data: " + std::string(sse::kDefaultEventBudget, 'A') + "\n\n";
    auto frames = decoder.feed(big);
    ASSERT_TRUE(frames) << frames.error();
    ASSERT_EQ(frames->size(), 1U);
    EXPECT_EQ((*frames)[0].data.size(), sse::kDefaultEventBudget);
}

TEST(SseDecodeLine, RemovesOneCarriageReturnAndRequiresUtf8) {
    struct LineCase {
        std::string bytes;
        std::optional<std::string> text;
    };
    for (const auto& [bytes, text] : std::vector<LineCase>{
             {"abc", "abc"},
             {"abc\r", "abc"},
             {"abc\r\r", "abc\r"},
             {"\r", ""},
             {"", ""},
             {"\xC3\xA9\r", "\xC3\xA9"},
             {"\xC3", std::nullopt},
             {"a\xC3\r", std::nullopt},
         }) {
        auto got = sse::decode_line(bytes);
        if (text) {
            ASSERT_TRUE(got) << bytes;
            EXPECT_EQ(*got, *text);
        } else {
            ASSERT_FALSE(got) << bytes;
            EXPECT_EQ(got.error(), "provider stream contains invalid UTF-8");
        }
    }
}

TEST(Utf8, AcceptsScalarValuesAndRejectsEverythingElse) {
    struct Utf8Case {
        std::string bytes;
        bool valid;
    };
    for (const auto& [bytes, valid] : std::vector<Utf8Case>{
             {"plain ascii long enough for the fast path", true},
             {"\x7F", true},
             {"\xC2\x80", true},
             {"\xDF\xBF", true},
             {"\xE0\xA0\x80", true},
             {"\xED\x9F\xBF", true},
             {"\xEE\x80\x80", true},
             {"\xF0\x90\x80\x80", true},
             {"\xF4\x8F\xBF\xBF", true},
             {"0123456789\xF0\x9F\x98\x80", true},
             {"\x80", false},
             {"\xC1\xBF", false},
             {"\xE0\x9F\xBF", false},
             {"\xED\xA0\x80", false},
             {"\xF0\x8F\xBF\xBF", false},
             {"\xF4\x90\x80\x80", false},
             {"\xF5\x80\x80\x80", false},
             {"\xFF", false},
             {"\xE2\x82", false},
             {"abcdefgh\xE2\x28\xA1", false},
             {std::string("a\0b", 3), true},
         }) {
        EXPECT_EQ(utf8::valid(bytes), valid) << ::testing::PrintToString(bytes);
    }
}

// ASCII whose length is a whole number of fast-path blocks: the byte after the view (here an
// invalid lead byte) must never be read.
TEST(Utf8, StopsAtTheEndOfWholeAsciiBlocks) {
    for (std::size_t n : {8U, 32U, 64U, 96U}) {
        std::string backing(n, 'a');
        backing.push_back('\xFF');
        EXPECT_TRUE(utf8::valid(std::string_view(backing.data(), n))) << n;
    }
}

TEST(FrameDecoder, ServerSentEventsVariant) {
    dialects::FrameDecoder decoder(dialects::FrameDecoder::Framing::server_sent_events);
    EXPECT_EQ(decoder.framing(), dialects::FrameDecoder::Framing::server_sent_events);
    EXPECT_EQ(decoder.max_event_bytes(), std::optional<std::size_t>(4'000'000));
    decoder.raise_event_budget_for_images();
    EXPECT_EQ(decoder.max_event_bytes(), std::optional<std::size_t>(67'108'864));
    EXPECT_EQ(run(decoder, {"event: e\nda", "ta: x\n\ndata: y"}),
              (Outcome{{frame("x", "e"), frame("y")}, std::nullopt}));
}

TEST(FrameDecoder, NoStreamVariantRefusesEverything) {
    dialects::FrameDecoder decoder(dialects::FrameDecoder::Framing::no_stream);
    EXPECT_EQ(decoder.max_event_bytes(), std::nullopt);
    decoder.raise_event_budget_for_images();
    for (std::string bytes : {"", "data: x\n\n"}) {
        auto fed = decoder.feed(bytes);
        ASSERT_FALSE(fed);
        EXPECT_EQ(fed.error(), "decision models do not stream");
    }
    auto end = decoder.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), "decision models do not stream");
}

}  // namespace
}  // namespace qvn
