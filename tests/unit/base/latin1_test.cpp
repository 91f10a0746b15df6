/*
 * Checks the conversion between Latin-1 bytes and UTF-8 text in both directions. All 256 byte
 * values must survive the round trip, while a character above U+00FF, or a broken sequence, must
 * come back as a question mark.
 */
#include "base/latin1.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qvn {
namespace {

TEST(Latin1, BytesBecomeTheirCodePointsAndBack) {
    std::string every;
    for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
    const std::string text = latin1::text(every);
    // Bytes below 0x80 stay one byte and the other 128 become two-byte sequences, so 256 bytes
    // grow to 384.
    EXPECT_EQ(text.size(), 128u + 2 * 128u);
    EXPECT_EQ(latin1::bytes(text), every);
    EXPECT_EQ(latin1::text("caf\xE9"), "caf\xC3\xA9");
}

TEST(Latin1, TextBeyondLatin1BecomesQuestionMarks) {
    struct Case {
        std::string_view name;
        std::string_view text;
        std::string_view bytes;
    };
    constexpr Case kCases[] = {
        {"ascii", "text/plain", "text/plain"},
        {"U+00FF", "\xC3\xBF", "\xFF"},
        {"U+0100", "\xC4\x80", "?"},
        {"three bytes", "a\xE2\x80\xA6z", "a?z"},
        {"four bytes", "a\xF0\x9F\x98\x80z", "a?z"},
        {"lone continuation byte", "a\x85z", "a?z"},
        {"lead byte with nothing after it", "a\xC3", "a?"},
        {"lead byte before ascii", "\xC3z", "?z"},
        {"five-byte lead", "\xF8z", "?z"},
    };
    for (const Case& c : kCases) EXPECT_EQ(latin1::bytes(c.text), c.bytes) << c.name;
}

}  // namespace
}  // namespace qvn
