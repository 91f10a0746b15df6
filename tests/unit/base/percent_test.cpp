// Percent-decoding of path parameters: escapes in either case, malformed escapes, and the
// strict UTF-8 check on the decoded bytes; the lossy form decoder of lenient query readers.
#include "base/percent.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using qvn::percent::decode_utf8;

TEST(PercentDecode, Table) {
    struct Case {
        std::string text;
        std::optional<std::string> decoded;
    };
    for (const auto& [text, decoded] : std::vector<Case>{
             {"", ""},
             {"plain", "plain"},
             {"a%20b", "a b"},
             {"%2F", "/"},
             {"%2f%2F", "//"},                       // hex digits in either case
             {"%25", "%"},                           // a decoded % is not decoded again
             {"%2541", "%41"},
             {"a+b", "a+b"},                         // + is not a space in a path
             {"%e2%82%ac", "\xE2\x82\xAC"},          // U+20AC
             {"\xE2\x82\xAC", "\xE2\x82\xAC"},       // raw UTF-8 passes
             {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},   // U+1F600
             {"%F4%8F%BF%BF", "\xF4\x8F\xBF\xBF"},   // U+10FFFF
             {"%00", std::string(1, '\0')},          // NUL is UTF-8
             {"%", std::nullopt},
             {"%4", std::nullopt},
             {"a%4", std::nullopt},
             {"%zz", std::nullopt},
             {"%4g", std::nullopt},
             {"%g4", std::nullopt},
             {"% 41", std::nullopt},
             {"%-1", std::nullopt},
             {"%C0%80", std::nullopt},               // overlong NUL
             {"%C1%BF", std::nullopt},               // overlong
             {"%E0%9F%BF", std::nullopt},            // overlong three-byte form
             {"%ED%A0%80", std::nullopt},            // surrogate
             {"%F4%90%80%80", std::nullopt},         // above U+10FFFF
             {"%F5%80%80%80", std::nullopt},
             {"%E2%82", std::nullopt},               // truncated sequence
             {"%80", std::nullopt},                  // lone continuation byte
             {"\xFF", std::nullopt},                 // raw invalid byte
             {"%C3", std::nullopt},
             {"%C3%A9", "\xC3\xA9"},
             {"%C3\xA9", "\xC3\xA9"},                // an escape and a raw byte make one character
         }) {
        EXPECT_EQ(decode_utf8(text), decoded) << "[" << text << "]";
    }
}

TEST(PercentDecode, FormPlusIsASpaceOnlyWhenAsked) {
    struct Case {
        std::string text;
        std::optional<std::string> path;
        std::optional<std::string> form;
    };
    for (const auto& [text, path, form] : std::vector<Case>{
             {"a+b", "a+b", "a b"},
             {"%2B+", "++", "+ "},  // an escaped plus stays a plus
             {"+%", std::nullopt, std::nullopt},
         }) {
        EXPECT_EQ(decode_utf8(text), path) << text;
        EXPECT_EQ(decode_utf8(text, true), form) << text;
    }
}

TEST(PercentDecode, LossyFormKeepsWhatItCannotRead) {
    struct Case {
        std::string text;
        std::string decoded;
    };
    for (const auto& [text, decoded] : std::vector<Case>{
             {"", ""},
             {"a+b%20c%2Fd", "a b c/d"},
             {"%2B+", "+ "},                          // an escaped plus stays a plus
             {"%", "%"},                              // a malformed escape stays itself
             {"%4", "%4"},
             {"a%4g%", "a%4g%"},
             {"%%41", "%A"},                          // the first '%' is not an escape
             {"%FF", "\xEF\xBF\xBD"},                 // a byte that is not UTF-8 becomes U+FFFD
             {"%C3%A9", "\xC3\xA9"},
             {"%00", std::string(1, '\0')},
         }) {
        EXPECT_EQ(qvn::percent::decode_form_lossy(text), decoded) << "[" << text << "]";
    }
}

TEST(PercentEscape, UpperCaseDigitsAndDecodesBack) {
    std::string out;
    for (int byte = 0; byte < 256; ++byte) qvn::percent::append_escape(out, static_cast<unsigned char>(byte));
    EXPECT_EQ(out.substr(0, 9), "%00%01%02");
    EXPECT_EQ(out.substr(out.size() - 6), "%FE%FF");
    std::string ascii;
    for (int byte = 0; byte < 128; ++byte) qvn::percent::append_escape(ascii, static_cast<unsigned char>(byte));
    auto decoded = decode_utf8(ascii);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), 128u);
}

}  // namespace
