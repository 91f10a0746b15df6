#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string_view>

namespace qvn {
namespace {

struct Case {
    std::string_view name;
    std::string_view text;
    std::optional<char32_t> scalar;  // what the first sequence decodes to
    std::size_t advance;             // bytes consumed by that one call
};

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
