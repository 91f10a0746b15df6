/*
 * Pins the exact bytes that the encode functions produce: compact JSON text, ids derived from a
 * text, and the one-line data frame of a stream. Expected strings are literals or are built inside
 * the test, so a change in number layout, escaping or key order shows up as a plain string
 * difference. Two tests also go through json::parse, which ties the writer to the reader. One test
 * calls the id function from several threads to show that calls do not disturb each other.
 */
#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace qvn {
namespace {

TEST(CompactJson, FloatLayout) {
    struct Case {
        double value;
        const char* text;
    };
    // The values sit on both sides of each change of layout: plain digits up to
    // 9999999999999998.0, the last double below 1e16, and an exponent from 1e16 on; plain digits
    // at 0.00001 and an exponent at 9.99e-6. Whole numbers in plain layout keep ".0", and
    // non-finite values become null because JSON has no number for them.
    const std::vector<Case> cases = {
        {1.0, "1.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.5, "0.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {0.00001, "0.00001"},
        {0.000012345, "0.000012345"},
        {9.99e-6, "9.99e-6"},
        {1e-7, "1e-7"},
        {-2.5e300, "-2.5e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode::compact_json(boost::json::value(c.value)), c.text) << c.text;
    }
}

TEST(CompactJson, FloatsReadBackExactly) {
    // The comparison has no tolerance, so the text must carry enough digits to name the same
    // double: 0.30000000000000004 shortened to 0.3 would read back as a different value.
    for (double d : {0.1, 0.2, 0.30000000000000004, 1e-5, 123.456e20, 2.2250738585072014e-308, 4.35, 1e23}) {
        auto text = encode::compact_json(boost::json::value(d));
        auto back = json::parse(text);
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(back->as_double(), d) << text;
    }
}

TEST(CompactJson, EscapesOnlyWhatJsonRequires) {
    std::string s = "q\" b\\ /\xc3\xa9\b\t\n\f\r";
    // NUL is appended on its own because a string built from a literal stops at the first NUL.
    s += '\x00';
    s += '\x1f';
    s += '\x7f';
    EXPECT_EQ(encode::compact_json(boost::json::value(s)),
              std::string("\"q\\\" b\\\\ /\xc3\xa9\\b\\t\\n\\f\\r\\u0000\\u001f\x7f\""));
}

// Every byte value that needs an escape, at every offset around the word-sized fast path,
// amid plain ASCII and UTF-8: the result is the escaped byte alone, in place.
TEST(CompactJson, EscapesAtEveryOffsetOfTheFastPath) {
    // The literal is split after \xa9 because a hex escape takes in all hex digits that follow,
    // and "def" would become part of it.
    const std::string filler = "abc\xc3\xa9" "defghijklmnopqrstuvwxyz0123456789";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        std::string escaped;
        switch (byte) {
            case '"': escaped = "\\\""; break;
            case '\\': escaped = "\\\\"; break;
            case '\b': escaped = "\\b"; break;
            case '\t': escaped = "\\t"; break;
            case '\n': escaped = "\\n"; break;
            case '\f': escaped = "\\f"; break;
            case '\r': escaped = "\\r"; break;
            default:
                if (byte < 0x20) {
                    static constexpr char kHexDigits[] = "0123456789abcdef";
                    escaped = std::string("\\u00") + kHexDigits[byte >> 4] + kHexDigits[byte & 0xF];
                } else {
                    escaped = std::string(1, c);
                }
        }
        // Head and tail add up to 24 bytes, so the input stays 25 bytes long and only the tested
        // byte moves. At offset 4 the head ends between the two bytes of the UTF-8 character, so
        // the writer must copy bytes from 0x80 up without checking that they form whole
        // characters.
        for (std::size_t at = 0; at <= 24; ++at) {
            const std::string head = filler.substr(0, at);
            const std::string tail = filler.substr(0, 24 - at);
            std::string out;
            encode::append_json_string(out, head + c + tail);
            EXPECT_EQ(out, "\"" + head + escaped + tail + "\"") << "byte " << byte << " at " << at;
        }
    }
}

TEST(CompactJson, KeyOrderIntegersAndEmptyContainers) {
    boost::json::object o;
    o["z"] = 1;
    o["a"] = -5;
    o["m"] = boost::json::array{};
    o["e"] = boost::json::object{};
    // This value is above the signed 64-bit range, so it comes out right only if it is written as
    // unsigned.
    o["u"] = std::numeric_limits<std::uint64_t>::max();
    o["n"] = nullptr;
    o["b"] = boost::json::array{true, false, "x"};
    EXPECT_EQ(encode::compact_json(o), R"({"z":1,"a":-5,"m":[],"e":{},"u":18446744073709551615,"n":null,"b":[true,false,"x"]})");
}

TEST(CompactJson, RoundTripKeepsParsedOrder) {
    const std::string text = R"({"b":{"y":[1,2.5,"s"],"x":null},"a":"\u001f"})";
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(encode::compact_json(*v), text);
}

// An id is the prefix, an underscore and the first 32 hex digits of the text's SHA-256. The prefix
// is not hashed: "chatcmpl" and "msg" give the same digits for "abc". Trailing spaces and letter
// case do count.
TEST(StablePublicId, HashesTheTextByteForByte) {
    EXPECT_EQ(encode::stable_public_id("chatcmpl", "abc"), "chatcmpl_ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(encode::stable_public_id("msg", "abc"), "msg_ba7816bf8f01cfea414140de5dae2223");
    EXPECT_EQ(encode::stable_public_id("resp", ""), "resp_e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(encode::stable_public_id("chatcmpl", "abc").size(), 41u);
    EXPECT_NE(encode::stable_public_id("msg", "abc "), encode::stable_public_id("msg", "abc"));
    EXPECT_NE(encode::stable_public_id("msg", "ABC"), encode::stable_public_id("msg", "abc"));
    std::string long_text(100000, 'x');
    EXPECT_EQ(encode::stable_public_id("item", long_text).size(), 5u + 32u);
}

// Each thread keeps its own digest state: ids made side by side on several threads, and again
// on each after a long text, are the same ids.
TEST(StablePublicId, SameIdsOnSeveralThreadsAtOnce) {
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (encode::stable_public_id("chatcmpl", "abc") != "chatcmpl_ba7816bf8f01cfea414140de5dae2223") ++wrong;
                // At i = 0, 500, 1000 and 1500 a long text is hashed between the two checks, so
                // state left over from it would spoil the next id.
                if (i % 500 == 0) encode::stable_public_id("item", std::string(10000, 'y'));
                if (encode::stable_public_id("resp", "") != "resp_e3b0c44298fc1c149afbf4c8996fb924") ++wrong;
            }
        });
    }
    // Joining comes before the count is read and before it goes out of scope, since the threads
    // hold a reference to it.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(ChatData, FramesOneLine) {
    boost::json::object o;
    o["content"] = "line\nbreak";
    auto frame = encode::chat_data(o);
    EXPECT_EQ(frame, "data: {\"content\":\"line\\nbreak\"}\n\n");
    // The two newlines are the blank-line ending of the frame. A raw newline from the content
    // would break the data line in two.
    EXPECT_EQ(std::count(frame.begin(), frame.end(), '\n'), 2);
}

}  // namespace
}  // namespace qvn
