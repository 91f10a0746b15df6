#include "base/ascii.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qvn {
namespace {

TEST(Ascii, LowersOnlyTheLettersAToZ) {
    struct Case {
        std::string_view text;
        std::string_view lowered;
    };
    constexpr Case kCases[] = {
        {"", ""},
        {"Content-Type", "content-type"},
        {"ALREADY lower 123", "already lower 123"},
        {"@[`{", "@[`{"},                              // the neighbours of A-Z and a-z
        {"\xC3\x89T\xC3\x89", "\xC3\x89t\xC3\x89"},  // bytes above 0x7F stay
    };
    for (const Case& c : kCases) EXPECT_EQ(ascii::lower(c.text), c.lowered) << c.text;
    static_assert(ascii::lower('Q') == 'q' && ascii::lower('q') == 'q' && ascii::lower('\xC9') == '\xC9');
}

// In place, the same letters wherever they stand in a text read eight bytes at a time.
TEST(Ascii, LowersInPlaceAsByteByByte) {
    for (int value = 0; value < 256; ++value) {
        for (std::size_t place = 0; place < 21; ++place) {
            std::string text(21, 'x');
            text[place] = static_cast<char>(value);
            std::string expected = text;
            for (char& c : expected) c = ascii::lower(c);
            ascii::lower_in_place(text);
            EXPECT_EQ(text, expected) << value << ' ' << place;
        }
    }
    std::string mixed = "x-gateway-Route-DEPTH";
    ascii::lower_in_place(mixed);
    EXPECT_EQ(mixed, "x-gateway-route-depth");
}

TEST(Ascii, ComparesIgnoringAsciiCaseOnly) {
    struct Case {
        std::string_view a;
        std::string_view b;
        bool equal;
    };
    constexpr Case kCases[] = {
        {"", "", true},
        {"Idempotency-Key", "idempotency-key", true},
        {"X-API-KEY", "x-api-key", true},
        {"key", "keys", false},
        {"keys", "key", false},
        {"@", "`", false},                // 0x40 and 0x60 differ by the case bit but are not letters
        {"[", "{", false},
        {"\xC3\x89", "\xC3\xA9", false},  // no case folding beyond ASCII
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(ascii::iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
        EXPECT_EQ(ascii::iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
}

TEST(Ascii, TrimsSpacesAndTabsOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    constexpr Case kCases[] = {
        {"", ""},
        {" \t ", ""},
        {"\t Bearer  key \t", "Bearer  key"},
        {"\r\nvalue\r\n", "\r\nvalue\r\n"},  // line ends are not optional white space
        {"\xC2\xA0value", "\xC2\xA0value"},
    };
    for (const Case& c : kCases) EXPECT_EQ(ascii::trim_blanks(c.text), c.trimmed) << c.text;
}

}  // namespace
}  // namespace qvn
