// A multipart text part decoded as its charset says: byte-order marks first, then the
// Content-Type's charset, UTF-8 otherwise; what does not decode becomes U+FFFD.
#include "http/part_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn::http::multipart {
namespace part_text_test {

// Each case gives raw bytes and an optional content type, and expects UTF-8 whatever the source
// encoding was.
TEST(PartText, DecodesByMarkThenCharsetThenUtf8) {
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::string> content_type;
        std::string text;
    };
    // Texts with zero bytes are built with an explicit length, as a plain literal would end at the
    // first zero. Literals are split after some escapes because a hex escape swallows following
    // hex digits: "\xFF" "b" must not become one number. In the surrogate case the bytes 3D D8 00
    // DE are the units D83D and DE00, which combine to U+1F600. The lone surrogate and the
    // leftover byte give one U+FFFD each.
    const std::vector<Case> cases = {
        {"no content type is UTF-8", "batch caf\xC3\xA9", std::nullopt, "batch caf\xC3\xA9"},
        {"an unknown charset is UTF-8", "caf\xC3\xA9", "text/plain; charset=klingon", "caf\xC3\xA9"},
        {"invalid UTF-8 becomes U+FFFD", "a\xFF" "b", std::nullopt, "a\xEF\xBF\xBD" "b"},
        {"Latin-1 by its charset", "caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"a quoted charset", "caf\xE9", "text/plain; charset=\"latin1\"", "caf\xC3\xA9"},
        {"windows-1252's euro sign", "\x80", "text/plain; charset=us-ascii", "\xE2\x82\xAC"},
        {"UTF-16LE by its charset", std::string("b\0a\0", 4), "text/plain; charset=utf-16le", "ba"},
        {"UTF-16BE by its charset", std::string("\0b\0a", 4), "text/plain; charset=UTF-16BE", "ba"},
        {"a UTF-8 mark is removed", "\xEF\xBB\xBF" "batch", std::nullopt, "batch"},
        {"a UTF-16LE mark decides over the charset", std::string("\xFF\xFE" "b\0", 4), "text/plain; charset=latin1",
         "b"},
        {"a UTF-16BE mark", std::string("\xFE\xFF\0b", 4), std::nullopt, "b"},
        {"a surrogate pair", std::string("\x3D\xD8\x00\xDE", 4), "text/plain; charset=utf-16le", "\xF0\x9F\x98\x80"},
        {"a lone surrogate and an odd byte", std::string("\x00\xD8" "a", 3), "text/plain; charset=utf-16le",
         "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"the empty text", "", "text/plain; charset=utf-16le", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(part_text(c.bytes, c.content_type), c.text);
    }
}

TEST(PartText, CharsetParameterAndLabels) {
    // The parameter's name is matched in any case and its value returned without quotes, so a
    // semicolon inside quotes does not end it.
    EXPECT_EQ(charset_parameter("text/plain; format=flowed; CHARSET=utf-8"), "utf-8");
    EXPECT_EQ(charset_parameter("text/plain; charset=\"a;b\""), "a;b");
    EXPECT_EQ(charset_parameter("text/plain"), std::nullopt);
    // Blanks and case do not matter in a label. Plain "utf-16" is taken as little-endian, and an
    // unknown label gives no charset, which leaves the choice of a fallback to the caller.
    EXPECT_EQ(charset_of_label(" UTF8 "), Charset::utf8);
    EXPECT_EQ(charset_of_label("utf-16"), Charset::utf16le);
    EXPECT_EQ(charset_of_label("windows-1252"), Charset::windows1252);
    EXPECT_EQ(charset_of_label("koi8-r"), std::nullopt);
}

}  // namespace
}  // namespace qvn::http::multipart
