/*
 * Checks UTF-8 decoding, validation, repair, counting and trimming. Strict decoding through
 * next_scalar is the yardstick: its table of sequences is used again to check valid, and a forward
 * walk built on it checks the trimming of the end. Invalid input follows one rule in the strict
 * functions: a byte that starts no scalar is handled alone, as one step, one character or one
 * replacement. The lenient decoder is tested apart, since it accepts forms that the strict one
 * rejects.
 */
#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn {
namespace {

// One sequence and its strict decoding, shared by the next_scalar test and the comparison with
// valid.
struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<char32_t> scalar;  // what the first sequence decodes to
    std::size_t advance;             // bytes consumed by that one call
};

// The rows without a scalar all advance by 1, however long the broken sequence is, so a caller's
// loop keeps moving and tries the next byte. The NUL row gives its length because a view built
// from the bare literal would end at the NUL and be empty. "\xE2\x80" "A" is split because the hex
// escape would otherwise take in the A.
constexpr Case kCases[] = {
    {"ascii", "A", U'A', 1},
    {"nul", std::string_view("\0", 1), U'\0', 1},
    {"two bytes", "\xC3\xA9", U'\u00E9', 2},
    {"smallest two bytes", "\xC2\x80", U'\u0080', 2},
    {"three bytes", "\xE2\x80\xA6", U'\u2026', 3},
    {"before surrogates", "\xED\x9F\xBF", U'\uD7FF', 3},
    {"after surrogates", "\xEE\x80\x80", U'\uE000', 3},
    {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
    {"largest scalar", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
    {"only the first scalar", "\xC3\xA9z", U'\u00E9', 2},
    {"lone continuation", "\x80", std::nullopt, 1},
    {"overlong two bytes", "\xC0\xAF", std::nullopt, 1},
    {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, 1},
    {"overlong four bytes", "\xF0\x80\x80\xAF", std::nullopt, 1},
    {"surrogate", "\xED\xA0\x80", std::nullopt, 1},
    {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1},
    {"five-byte lead", "\xF8\x88\x80\x80\x80", std::nullopt, 1},
    {"lead 0xFF", "\xFF", std::nullopt, 1},
    {"truncated two bytes", "\xC3", std::nullopt, 1},
    {"truncated four bytes", "\xF0\x9F\x98", std::nullopt, 1},
    {"ascii where a continuation belongs", "\xE2\x80" "A", std::nullopt, 1},
};

TEST(Utf8, NextScalarDecodesOneSequence) {
    for (const Case& c : kCases) {
        std::size_t i = 0;
        EXPECT_EQ(utf8::next_scalar(c.text, i), c.scalar) << c.name;
        EXPECT_EQ(i, c.advance) << c.name;
    }
}

TEST(Utf8, NextScalarStartsAtTheGivenOffset) {
    // The offset moves 0, 1, 3, 4, 8: one byte, two bytes, the stray 0x80 alone, then four bytes
    // up to the end of the text.
    constexpr std::string_view text = "a\xC3\xA9\x80\xF0\x9F\x98\x80";
    std::size_t i = 0;
    EXPECT_EQ(utf8::next_scalar(text, i), U'a');
    EXPECT_EQ(utf8::next_scalar(text, i), U'\u00E9');
    EXPECT_EQ(utf8::next_scalar(text, i), std::nullopt);
    EXPECT_EQ(i, 4u);
    EXPECT_EQ(utf8::next_scalar(text, i), U'\U0001F600');
    EXPECT_EQ(i, text.size());
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

TEST(Utf8, ValidAgreesWithDecodingEveryScalar) {
    // `valid` skips ASCII in words; the invalid byte is placed at every offset so that each
    // path (32-byte block, 8-byte word, byte by byte) meets it.
    for (std::string_view bad : {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
        // With a one-byte bad piece the text is 41 bytes: a 32-byte block, an 8-byte word and a
        // last byte. Offsets 5, 35 and 40 therefore fall in different paths. At offset 40 the
        // piece also ends the text, so a cut sequence has nothing after it.
        for (std::size_t offset = 0; offset <= 40; ++offset) {
            std::string text(offset, 'a');
            text += bad;
            text += std::string(40 - offset, 'b');
            EXPECT_FALSE(utf8::valid(text)) << "offset " << offset;
        }
    }
    for (const Case& c : kCases) {
        std::size_t i = 0;
        // The loop calls next_scalar on the left of &&, so it runs even after a failure. With the
        // operands swapped, the first failure would stop i from moving and the loop would not end.
        bool decodes_whole = true;
        while (i < c.text.size()) decodes_whole = utf8::next_scalar(c.text, i).has_value() && decodes_whole;
        EXPECT_EQ(utf8::valid(c.text), decodes_whole) << c.name;
    }
}

TEST(Utf8, DecodeLenientReadsByLeadAndContinuationBytesOnly) {
    struct Lenient {
        std::string_view name;
        std::string_view text;
        char32_t code;
        std::size_t length;
    };
    // Only the bit pattern counts here. C0 A0 carries the bits 0 and 0x20 and so reads as a space,
    // and ED A0 80 gives 0xD800. When the continuation bytes do not fit, the lead byte's own value
    // comes back with length 1.
    constexpr Lenient kLenient[] = {
        {"ascii", "A", U'A', 1},
        {"two bytes", "\xC3\xA9", U'\u00E9', 2},
        {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
        {"overlong form decoded as written", "\xC0\xA0", U' ', 2},
        {"surrogate decoded as written", "\xED\xA0\x80", char32_t{0xD800}, 3},
        {"lone continuation reads as itself", "\x85", char32_t{0x85}, 1},
        {"truncated sequence reads its lead", "\xE2\x80", char32_t{0xE2}, 1},
        {"ascii where a continuation belongs", "\xC3" "A", char32_t{0xC3}, 1},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", char32_t{0xF8}, 1},
    };
    for (const Lenient& c : kLenient) {
        auto [code, length] = utf8::decode_lenient(c.text, 0);
        EXPECT_EQ(code, c.code) << c.name;
        EXPECT_EQ(length, c.length) << c.name;
    }
}

TEST(Utf8, WhiteSpaceIsTheUnicodeProperty) {
    for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(utf8::is_white_space(c)) << static_cast<std::uint32_t>(c);
    }
    // Many of these border a white space character or range: U+0008 and U+000E around tab to
    // carriage return, U+0084 and U+0086 around U+0085, U+200B just after U+200A. U+180E, U+2060
    // and U+FEFF may look like spaces but lack the property.
    for (char32_t c : {U'\0', U'\x08', U'\x0E', U'\x1F', U'!', U'\u0084', U'\u0086', U'\u180E', U'\u200B',
                       U'\u2027', U'\u202A', U'\u2060', U'\uFEFF', U'\U0010FFFF'}) {
        EXPECT_FALSE(utf8::is_white_space(c)) << static_cast<std::uint32_t>(c);
    }
}

TEST(Utf8, LossyReplacesEachByteThatStartsNoScalar) {
    struct Lossy {
        std::string_view text;
        std::string_view repaired;
    };
    // EF BF BD is U+FFFD. The cut sequence E2 82 gives two of them and the surrogate ED A0 80
    // three, because each rejected byte is replaced by itself, not the sequence as a whole.
    constexpr Lossy kLossy[] = {
        {"", ""},
        {"plain", "plain"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
        {"cut \xE2\x82", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"\xC0\xAF!", "\xEF\xBF\xBD\xEF\xBF\xBD!"},
        {"\xE2\x82" "A\xC3\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD" "A\xC3\xA9"},
    };
    for (const Lossy& c : kLossy) {
        EXPECT_EQ(utf8::lossy(c.text), c.repaired) << c.text;
        EXPECT_TRUE(utf8::valid(utf8::lossy(c.text))) << c.text;
    }
}

TEST(Utf8, CountsAndCutsCharacters) {
    struct Cut {
        std::string_view text;
        std::size_t count;
        std::string_view first;  // the first `count` characters
    };
    // Characters are counted, not bytes: the first three here take 2 + 3 + 4 = 9 bytes. A count
    // past the end returns the whole text.
    constexpr Cut kCuts[] = {
        {"", 3, ""},
        {"abc", 0, ""},
        {"abc", 2, "ab"},
        {"abc", 9, "abc"},
        {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80z", 3, "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80"},
        {"\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80z", 2, "\xC3\xA9\xE2\x80\xA6"},
        {"\xFF\xFEz", 2, "\xFF\xFE"},  // an invalid byte is one character
    };
    for (const Cut& c : kCuts) EXPECT_EQ(utf8::first_characters(c.text, c.count), c.first) << c.text;

    // Tests both ends of the continuation range and the values just outside it, at compile time.
    static_assert(utf8::is_continuation(0x80) && utf8::is_continuation(0xBF) && !utf8::is_continuation(0x7F) &&
                  !utf8::is_continuation(0xC0));
    EXPECT_EQ(utf8::character_count(""), 0u);
    EXPECT_EQ(utf8::character_count("abc"), 3u);
    EXPECT_EQ(utf8::character_count("\xC3\xA9\xE2\x80\xA6\xF0\x9F\x98\x80z"), 4u);
}

TEST(Utf8, TrimsUnicodeWhiteSpace) {
    struct Trim {
        std::string_view name;
        std::string_view text;
        std::string_view start_trimmed;
        std::string_view trimmed;
    };
    // Trimming has to decode strictly: C0 A0 is a space to decode_lenient, yet it must stay. In
    // the stray continuation row, E2 80 80 is the white space U+2000, but the invalid 0x80 after
    // it ends the text, so nothing is removed.
    constexpr Trim kTrims[] = {
        {"empty", "", "", ""},
        {"only white space", " \t\r\n\xC2\xA0\xE3\x80\x80", "", ""},
        {"ascii around", "  a b \n", "a b \n", "a b"},
        {"no-break and ideographic spaces", "\xC2\xA0" "x\xE3\x80\x80", "x\xE3\x80\x80", "x"},
        {"next line and line separator", "\xC2\x85x\xE2\x80\xA8", "x\xE2\x80\xA8", "x"},
        {"zero width space is not white space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B",
         "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"invalid byte stops the start", " \xFF x ", "\xFF x ", "\xFF x"},
        {"invalid byte stops the end", " x \xFF ", "x \xFF ", "x \xFF"},
        {"overlong space is not white space", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
        {"stray continuation after white space", "x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},
        {"truncated white space", "x\xE2\x80", "x\xE2\x80", "x\xE2\x80"},
    };
    for (const Trim& c : kTrims) {
        EXPECT_EQ(utf8::trim_start_white_space(c.text), c.start_trimmed) << c.name;
        EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.name;
    }
}

// The end of the trimmed text as a forward walk finds it: after the last character that is
// invalid or not white space.
std::size_t forward_trimmed_end(std::string_view text) {
    // Stays 0 when the text is empty or all white space.
    std::size_t end = 0;
    for (std::size_t i = 0; i < text.size();) {
        auto c = utf8::next_scalar(text, i);
        // By now i is past the character, so end is exclusive. For "x " it becomes 1 after the x
        // and stays 1 after the space.
        if (!c || !utf8::is_white_space(*c)) end = i;
    }
    return end;
}

TEST(Utf8, TrimmingTheEndBackwardsSplitsLikeAForwardWalk) {
    // Every text of up to four pieces drawn from white space, other characters and broken
    // sequences: the backward walk must stop exactly where the forward walk does.
    const std::vector<std::string_view> pieces = {
        " ",    "x",    "\xC2\xA0", "\xE2\x80\x80", "\xE3\x80\x80", "\xF0\x9F\x98\x80", "\x80",
        "\xE2", "\xE2\x80", "\xC0\xA0", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xC2\x85",
    };
    // Grows to 1 + 13 + 169 + 2197 + 28561 = 30941 texts. Pieces can also join into new
    // characters: E2 80 followed by 80 makes U+2000.
    std::vector<std::string> texts = {""};
    std::vector<std::string> frontier = {""};
    for (int round = 0; round < 4; ++round) {
        std::vector<std::string> longer;
        for (const auto& text : frontier)
            for (auto piece : pieces) longer.push_back(text + std::string(piece));
        // The copy into texts must come before the move below, which gives the strings away to the
        // next round.
        texts.insert(texts.end(), longer.begin(), longer.end());
        frontier = std::move(longer);
    }
    for (const auto& text : texts) {
        // A view into text. Trimming the start first leaves the end as the only difference that
        // the forward walk has to settle.
        std::string_view start_trimmed = utf8::trim_start_white_space(text);
        EXPECT_EQ(utf8::trim_white_space(text), start_trimmed.substr(0, forward_trimmed_end(start_trimmed)))
            << ::testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace qvn
