// Capture's JSON helpers: the NUL and wide-number tests, NUL normalization with its key
// renames, lossless projection, the SSE frame reader and the source text of a frame list.
#include "capture/record/response_json.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

namespace qvn::capture {
namespace response_json_test {

namespace bj = boost::json;
using namespace std::string_literals;

bj::value parse(std::string_view text) {
    auto parsed = json::parse_lenient(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::value();
}

TEST(CaptureNul, FoundInStringsAndKeysAtAnyDepth) {
    struct Case {
        std::string text;
        bool nul;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"a":"x"})", false},
             {R"({"a":"x\u0000"})", true},
             {R"({"a\u0000":1})", true},
             {R"([[[{"k":["\u0000"]}]]])", true},
             {R"([1,true,null,2.5])", false},
             {R"("\u0000")", true},
         }) {
        EXPECT_EQ(response::contains_nul(parse(c.text)), c.nul) << c.text;
    }
}

TEST(CaptureWideNumber, DoublesAtOrBeyondTheSixtyFourBitRange) {
    struct Case {
        std::string text;
        bool wide;
    };
    for (const auto& c : std::vector<Case>{
             {"18446744073709551615", false},        // u64 max: kept exactly
             {"18446744073709551616", true},         // 2^64
             {"-9223372036854775808", false},        // i64 min is an integer
             {"-9223372036854775809", true},         // below it: a double at -2^63
             {"1e19", false},                        // a double, but below 2^64
             {"1e20", true},
             {"-1e19", true},
             {R"({"18446744073709551616":1})", false},  // keys are not numbers
             {R"({"a":[1,{"b":18446744073709551616}]})", true},
             {"1.5", false},
         }) {
        EXPECT_EQ(response::contains_wide_number(parse(c.text)), c.wide) << c.text;
    }
}

TEST(CaptureNormalize, ReplacesNulAndRenamesKeysAtTheEnd) {
    struct Case {
        std::string in;
        std::string out;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"a\u0000b":1})", "{\"a\xEF\xBF\xBD" "b\":1}"},
             // x NUL (1) then x U+FFFD (2): the free key goes to the later one, "~1" to the NUL one.
             {"{\"x\\u0000\":1,\"x\xEF\xBF\xBD\":2}", "{\"x\xEF\xBF\xBD\":2,\"x\xEF\xBF\xBD~1\":1}"},
             // The last member moves into the renamed member's place.
             {R"({"k\u0000":1,"b":2,"c":3})", "{\"c\":3,\"b\":2,\"k\xEF\xBF\xBD\":1}"},
             // Counters go on until a free key is found.
             {"{\"q\\u0000\":0,\"q\xEF\xBF\xBD\":1,\"q\xEF\xBF\xBD~1\":2}",
              "{\"q\xEF\xBF\xBD~1\":2,\"q\xEF\xBF\xBD\":1,\"q\xEF\xBF\xBD~2\":0}"},
             {R"(["\u0000",{"v":"a\u0000\u0000"}])", "[\"\xEF\xBF\xBD\",{\"v\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}]"},
             {R"([1,2.5,true,null])", "[1,2.5,true,null]"},
         }) {
        auto value = parse(c.in);
        response::normalize(value);
        EXPECT_EQ(encode::compact_json(value), c.out) << c.in;
    }
}

TEST(CaptureLosslessProjection, KeepsTheTextOnlyWhenANulWasReplaced) {
    auto with_nul = parse(R"({"a\u0000b":1})");
    auto source = response::lossless_projection(with_nul);
    ASSERT_TRUE(source);
    EXPECT_EQ(*source, R"({"a\u0000b":1})");
    EXPECT_EQ(encode::compact_json(with_nul), "{\"a\xEF\xBF\xBD" "b\":1}");

    auto plain = parse(R"({"a":[1,"b"]})");
    EXPECT_FALSE(response::lossless_projection(plain));
    EXPECT_EQ(encode::compact_json(plain), R"({"a":[1,"b"]})");
}

TEST(CaptureSseFrames, ReadsCompleteEventsOnly) {
    struct Case {
        std::string body;
        std::string frames;   // compact JSON of the frame list
        std::size_t sources;  // entries of the source list
    };
    for (const auto& c : std::vector<Case>{
             {"data: {\"a\":1}\n\ndata: [DONE]\n\n", R"([{"a":1},"[DONE]"])", 0},
             // No final empty line: the last event is lost; an unfinished line as well.
             {"data: 1\n\ndata: 2\n", "[1]", 0},
             {"data: 1\n\ndata: 2", "[1]", 0},
             // Without a space, with one, with two: the same frame.
             {"data:7\n\ndata: 7\n\ndata:  7\n\n", "[7,7,7]", 0},
             // Two data lines joined with a line feed.
             {"data: [1,\ndata:  2]\n\n", "[[1,2]]", 0},
             // CR LF line ends; event, id, retry fields and comments are ignored.
             {"event: x\r\nid: 3\r\nretry: 5\r\n: note\r\ndata: {}\r\n\r\n", "[{}]", 0},
             // An event without data yields nothing; "DATA:" is not a data line.
             {"event: x\n\nDATA: 1\n\n", "[]", 0},
             // Text that is not JSON becomes a string, invalid UTF-8 repaired.
             {"data: not json\n\ndata: \xFF" "A\n\n", "[\"not json\",\"\xEF\xBF\xBD" "A\"]", 0},
             // Two values in one event are not one JSON value.
             {"data: 1 2\n\n", "[\"1 2\"]", 0},
             {"data: {\"n\":18446744073709551616}\n\ndata: 1\n\n", R"([{"n":1.8446744073709552e19},1])", 1},
         }) {
        auto [frames, sources] = response::data_frames_with_sources(c.body);
        EXPECT_EQ(encode::compact_json(bj::value(frames)), c.frames) << c.body;
        EXPECT_EQ(sources.size(), c.sources) << c.body;
    }
}

TEST(CaptureSseFrames, WideNumbersKeepTheirTextInTheSourceFrames) {
    const std::string body =
        "data: {\"a\":1}\n\n"
        "data:   {\"n\": 18446744073709551616}  \n\n"
        "data: [DONE]\n\n";
    auto [frames, sources] = response::data_frames_with_sources(body);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].first, 1u);
    EXPECT_EQ(response::source_frames(frames, sources), R"([{"a":1},{"n": 18446744073709551616},"[DONE]"])");
    // Entries beyond the frame list are ignored.
    bj::array first_only{frames[0]};
    EXPECT_EQ(response::source_frames(first_only, sources), R"([{"a":1}])");
    EXPECT_EQ(response::source_frames(bj::array(), {}), "[]");
}

}  // namespace
}  // namespace qvn::capture
