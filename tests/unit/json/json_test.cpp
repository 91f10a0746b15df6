/*
 * These tests pin down how JSON text is read into Boost.JSON trees and written back as compact
 * text. Strict, lenient and key-by-key reads are run over the same inputs and compared with one
 * another, so that they differ only in what they do with repeated keys. The writer serves as a
 * check on the reader, because compact text shows member order that comparing trees does not. It
 * is itself checked against a plain byte-by-byte escaper, and the object text builder against
 * trees filled in the same order. The last test covers the typed field readers, which work on an
 * object that has already been parsed.
 */
#include "json/fields.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <string>

namespace qvn {
namespace {

// Gives arrays within arrays, the innermost empty, so depth is the exact number of open containers
// at the deepest point.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonReader, DepthLimitIs128) {
    EXPECT_TRUE(json::parse(nested(128)).has_value());
    auto too_deep = json::parse(nested(129));
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_NE(too_deep.error().message.find("recursion limit exceeded"), std::string::npos);
}

TEST(JsonReader, MalformedTextsGiveLocatedErrorsThatDoNotEchoInput) {
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count bytes from 1 and start again after a newline. At the end of the input the
    // column is the number of bytes on that line: the unfinished secret_value text is 16 bytes
    // long, so it reports column 16, and an empty text reports 0. Otherwise the column is that of
    // the byte that could not be accepted, such as the 1 after the missing colon at column 6.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"secret_value\":", "EOF while parsing a value at line 1 column 16"},
        {"{\"a\":1} x", "trailing characters at line 1 column 9"},
        {"{\"a\":1}\n\nzz", "trailing characters at line 3 column 1"},
        {"[1e400]", "number out of range at line 1 column 6"},
        {"{\"a\" 1}", "syntax error at line 1 column 6"},
        {"\"\xff\"", "syntax error at line 1 column 2"},
        {"\"\\q\"", "syntax error at line 1 column 3"},
    };
    for (const auto& c : cases) {
        auto r = json::parse(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error().message, c.message) << c.text;
        EXPECT_EQ(r.error().message.find("secret_value"), std::string::npos);
    }
}

TEST(JsonReader, DuplicateKeysRefusedOrLastWins) {
    auto refused = json::parse(R"({"host":"a","port":1,"host":"b"})");
    ASSERT_FALSE(refused.has_value());
    // The key is reported once reading has moved on to its value: the repeated host stands at
    // columns 22 to 27 and its value "b" at 29 to 31.
    EXPECT_EQ(refused.error().message, "duplicate key `host` at line 1 column 30");

    // This key holds a space and a newline, and the message leaves it out instead of quoting it.
    auto weird = json::parse("{\"a b\\n\":1,\"a b\\n\":2}");
    ASSERT_FALSE(weird.has_value());
    EXPECT_EQ(weird.error().message.rfind("duplicate key at line", 0), 0u) << weird.error().message;

    auto nested_dup = json::parse(R"({"x":{"k":1,"k":2}})");
    EXPECT_FALSE(nested_dup.has_value());

    auto lenient = json::parse_lenient(R"({"a":1,"b":2,"a":3})");
    ASSERT_TRUE(lenient.has_value());
    // The repeated key a keeps its first place, before b, and takes the last value, 3.
    const auto& o = lenient->get_object();
    ASSERT_EQ(o.size(), 2u);
    EXPECT_EQ(o.begin()->key(), "a");
    EXPECT_EQ(o.begin()->value().as_int64(), 3);
    EXPECT_EQ((o.begin() + 1)->key(), "b");
}

TEST(JsonReader, LargeContainersKeepOrderAndDuplicateRules) {
    // Past the sizes where objects switch to a hashed table and containers regrow.
    for (std::size_t members : {1u, 4u, 5u, 17u, 18u, 19u, 40u, 300u}) {
        std::string text = "{";
        // A value is an array holding one number of i % 7 ones, so member 3 has [111], while
        // members 0 and 7 have an empty array.
        for (std::size_t i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\":[" + std::string(i % 7, '1') + "],";
        // The text still ends in a comma here, which lets the repeated k0 follow directly. This
        // must come before the next line turns that comma into the closing brace.
        std::string lenient_text = text + "\"k0\":\"last\"}";
        text.back() = '}';
        auto read = json::parse(text);
        ASSERT_TRUE(read.has_value()) << members;
        const auto& object = read->get_object();
        ASSERT_EQ(object.size(), members);
        std::size_t i = 0;
        for (const auto& member : object) {
            EXPECT_EQ(member.key(), "k" + std::to_string(i)) << members;
            // An index divisible by 7 gave no digits, hence no element.
            EXPECT_EQ(member.value().get_array().size(), i % 7 == 0 ? 0u : 1u) << members;
            ++i;
        }
        EXPECT_EQ(encode::compact_json(*read), text) << members;

        auto refused = json::parse(lenient_text);
        ASSERT_FALSE(refused.has_value()) << members;
        // Searching backwards from position 0 tests for a prefix. The column is left open because
        // it depends on the number of members.
        EXPECT_EQ(refused.error().message.rfind("duplicate key `k0` at line 1", 0), 0u) << refused.error().message;
        auto lenient = json::parse_lenient(lenient_text);
        ASSERT_TRUE(lenient.has_value()) << members;
        // The repeated k0 replaces a value and does not add a member, however many members lie
        // between the two.
        ASSERT_EQ(lenient->get_object().size(), members);
        EXPECT_EQ(lenient->get_object().begin()->key(), "k0");
        EXPECT_EQ(lenient->get_object().begin()->value().get_string(), "last");
    }
    std::string elements = "[";
    for (int i = 0; i < 1000; ++i) elements += std::to_string(i) + ",";
    elements.back() = ']';
    auto array = json::parse(elements);
    ASSERT_TRUE(array.has_value());
    ASSERT_EQ(array->get_array().size(), 1000u);
    EXPECT_EQ(array->get_array()[999].get_int64(), 999);
}

// Reads where later duplicates win build their trees another way (each container at its end):
// without duplicates they must give what the strict read gives, value for value and error for
// error, and with them keep the first position and the last value at every depth.
TEST(JsonReader, LenientReadsMatchStrictReadsWithoutDuplicates) {
    // Three hundred members, each with a nested object and array, take the comparison past small
    // containers.
    std::string big = "{";
    for (int i = 0; i < 300; ++i) big += "\"k" + std::to_string(i) + "\":{\"v\":[" + std::to_string(i) + ",\"s\"]},";
    big.back() = '}';
    // Good and bad texts are mixed on purpose, as the reads must agree on errors too. The list has
    // integers at and beyond 64 bits, a lone surrogate, a bad byte, and nesting both at the limit
    // and one past it.
    const std::vector<std::string> texts = {
        "{}", "[]", "null", "true", " 7 ", "-0", "18446744073709551615", "99999999999999999999999",
        "[0.1, 2.5e-308, 1.7976931348623157e308, 5e-324, 0.30000000000000004, -1.5E+3]",
        R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
        R"(["a\"b\\c\u00e9\ud83d\ude00", "\u0000", "a long string that does not fit inline at all"])",
        R"({"a":{"b":{"c":[[],[{}],{"d":[1,{"e":null}]}]}}})", big, "[1e400]", "", "  ", R"({"a" 1})",
        "{\"a\":1} x", "\"\xff\"", R"(["\ud83d"])", nested(128), nested(129), R"({"secret_value":)",
    };
    for (const auto& text : texts) {
        auto strict = json::parse(text);
        auto lenient = json::parse_lenient(text);
        // The options ask for a decision on each repeated key, the whole text instead of its first
        // value, a depth limit of 128, and no rule to call.
        auto decided = json::read_document(text, {json::Duplicates::decide, false, 128, {}});
        // These checks must stop the test on a mismatch, since the branches below read the value
        // or the error of all three results.
        ASSERT_EQ(strict.has_value(), lenient.has_value()) << text;
        ASSERT_EQ(strict.has_value(), decided.has_value()) << text;
        if (strict) {
            EXPECT_EQ(*strict, *lenient) << text;
            // Boost.JSON compares objects without regard to member order, so the written text is
            // compared as well to catch members that were moved.
            EXPECT_EQ(encode::compact_json(*strict), encode::compact_json(*lenient)) << text;
            EXPECT_EQ(*strict, decided->value) << text;
        } else {
            EXPECT_EQ(strict.error().message, lenient.error().message) << text;
            EXPECT_EQ(strict.error().message, decided.error().message) << text;
        }
    }
    // In the first object the second a drops the subtree it replaces and still stands before b,
    // and inside b the key x is replaced too. In the second object a occurs three times and only 3
    // remains.
    auto repeated = json::parse_lenient(R"([{"a":1,"b":{"x":1,"x":[2]},"a":{"y":3}},{"a":1,"a":2,"a":3}])");
    ASSERT_TRUE(repeated.has_value());
    EXPECT_EQ(encode::compact_json(*repeated), R"([{"a":{"y":3},"b":{"x":[2]}},{"a":3}])");
    // A read after a failed one starts clean.
    EXPECT_FALSE(json::parse_lenient(R"({"a":[1,2,{"b":)").has_value());
    // The failed text stops with three containers still open, and nothing from them may turn up in
    // this result.
    auto after = json::parse_lenient(R"({"c":[3]})");
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(encode::compact_json(*after), R"({"c":[3]})");
}

// However deep a repeated key sits, and whatever it replaces (a scalar, a subtree holding
// objects, a value that moves to the first position), a read that refuses it fails at it, and
// one that decides key by key gets its own answer.
TEST(JsonReader, RepeatedKeysAreFoundAtAnyDepth) {
    struct Case {
        std::string text;
        std::string last_wins;
    };
    // In the first case a scalar replaces a subtree, and in the second a subtree replaces a
    // scalar. In the fourth the later a has to move ahead of b, whose value was already complete.
    const std::vector<Case> cases = {
        {R"({"a":{"x":{}},"a":1})", R"({"a":1})"},
        {R"({"a":1,"a":{"x":{"y":{}}}})", R"({"a":{"x":{"y":{}}}})"},
        {R"([{"b":{"c":1,"c":2}}])", R"([{"b":{"c":2}}])"},
        {R"({"a":{"x":1},"b":{},"a":{"y":1,"z":2}})", R"({"a":{"y":1,"z":2},"b":{}})"},
        {R"({"k":[{"a":1},{"a":2,"b":3,"a":4}],"z":{}})", R"({"k":[{"a":1},{"a":4,"b":3}],"z":{}})"},
    };
    for (const auto& c : cases) {
        auto refused = json::parse(c.text);
        ASSERT_FALSE(refused.has_value()) << c.text;
        EXPECT_EQ(refused.error().message.rfind("duplicate key `", 0), 0u) << refused.error().message;
        auto lenient = json::parse_lenient(c.text);
        ASSERT_TRUE(lenient.has_value()) << c.text;
        EXPECT_EQ(encode::compact_json(*lenient), c.last_wins) << c.text;
        // The rule gives the same answer for any key: refusing must fail as the strict read does,
        // and accepting must give the same text as the lenient read.
        for (bool refuse : {false, true}) {
            json::ReadOptions options{json::Duplicates::decide, false, 128,
                                      [refuse](std::span<const json::PathStep>, std::string_view) { return refuse; }};
            auto decided = json::read_document(c.text, options);
            ASSERT_EQ(decided.has_value(), !refuse) << c.text;
            if (!refuse) {
                EXPECT_EQ(encode::compact_json(decided->value), c.last_wins) << c.text;
            }
        }
    }
    // The repeated key fails the read before a later syntax error is reached.
    auto first_fault = json::parse(R"({"a":1,"a":2,"b":})");
    ASSERT_FALSE(first_fault.has_value());
    // Column 12 is the second value of a. The missing value of b would only be noticed at column
    // 18.
    EXPECT_EQ(first_fault.error().message, "duplicate key `a` at line 1 column 12");
}

// ObjectText writes members in call order, and the tree keeps insertion order. The two lists must
// therefore be kept in the same order when a member is added.
TEST(JsonObjectText, WritesTheBytesOfTheSameObjectBuiltKeyByKey) {
    boost::json::object nested;
    nested["x"] = 1.5;
    nested["y"] = boost::json::array{1, "two", nullptr};
    boost::json::object tree;
    tree["text"] = "a \"quoted\"\n\xc3\xa9";
    tree["none"] = nullptr;
    tree["given"] = "g";
    tree["absent"] = nullptr;
    tree["yes"] = true;
    tree["no"] = false;
    tree["negative"] = -7;
    tree["large"] = std::uint64_t{18446744073709551615u};
    tree["object"] = nested;
    tree["value"] = boost::json::value(nested);
    tree["raw"] = boost::json::array{"r"};

    encode::ObjectText text;
    // An empty optional is written as null and its key is kept. The raw member takes text that is
    // already JSON, so it is given the array's written form and not a string to escape.
    text.string("text", "a \"quoted\"\n\xc3\xa9")
        .null("none")
        .string_or_null("given", std::optional<std::string>("g"))
        .string_or_null("absent", std::optional<std::string_view>())
        .boolean("yes", true)
        .boolean("no", false)
        .number("negative", -7)
        .unsigned_number("large", 18446744073709551615u)
        .value("object", nested)
        .value("value", boost::json::value(nested))
        .raw("raw", R"(["r"])");
    // The text is moved out, so the builder is not used again after this.
    EXPECT_EQ(std::move(text).take(), encode::compact_json(tree));
    EXPECT_EQ(encode::compact_json(tree), encode::compact_json(boost::json::value(tree)));
    EXPECT_EQ(encode::compact_json(boost::json::object()), "{}");
    EXPECT_EQ(encode::ObjectText().take(), "{}");

    // Keys that need escaping, first and later, and one long enough for the word-wide scan.
    boost::json::object escaped;
    escaped["we\"ird"] = 1;
    escaped["plain"] = nullptr;
    escaped["tab\there and a long tail"] = true;
    encode::ObjectText keys;
    keys.number("we\"ird", 1).null("plain").boolean("tab\there and a long tail", true);
    EXPECT_EQ(std::move(keys).take(), encode::compact_json(escaped));

    // Past the text's first capacity, so that members are added while it grows.
    boost::json::object many;
    encode::ObjectText grown;
    // Each member adds 37 or 38 bytes, which makes about 1500 bytes in all.
    for (int i = 0; i < 40; ++i) {
        const std::string key = "cache_creation_input_tokens_" + std::to_string(i);
        many[key] = nullptr;
        grown.null(key);
    }
    EXPECT_EQ(std::move(grown).take(), encode::compact_json(many));
}

// Byte by byte, the escaping JSON requires: controls, '"' and '\\'; every other byte as is.
std::string reference_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    // The byte is taken as unsigned: where char is signed, bytes from 0x80 up would be negative
    // and would pass the control test below.
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

TEST(JsonWriter, StringsEscapeExactlyWhatJsonRequiresAtEveryPlace) {
    // Every byte value alone, then special bytes at every place of texts around the word size,
    // appended after text already there.
    for (int c = 0; c < 256; ++c) {
        // The length is given explicitly so that byte 0 makes a text of one byte and not an empty
        // one.
        const std::string text(1, static_cast<char>(c));
        std::string out = "x";
        encode::append_json_string(out, text);
        EXPECT_EQ(out, "x" + reference_string(text)) << c;
    }
    for (std::size_t length = 0; length <= 40; ++length) {
        // 0x1f is the last control that needs escaping, while 0x7f and 0xc3 are near misses that
        // must pass through unchanged.
        for (char special : {'"', '\\', '\n', '\x01', '\x1f', '\x7f', '\xc3'}) {
            // When at equals length no special byte is placed, which covers the plain text of that
            // length.
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text(length, 'a');
                if (at < length) text[at] = special;
                // A second special byte two places on checks that scanning resumes correctly after
                // an escape. With length 10 and at 3, places 3 and 5 are special and place 4 is
                // plain.
                if (length > 2 && at + 2 < length) text[at + 2] = special;
                std::string out = "prefix";
                encode::append_json_string(out, text);
                EXPECT_EQ(out, "prefix" + reference_string(text)) << length << " " << at << " " << int(special);
            }
        }
    }
}

TEST(JsonReader, NumbersKeepIntegerVersusFraction) {
    // The spelling decides the kind: 1.0 and 1e2 are doubles although they are whole, and -0
    // remains an integer. The third number is too large for a signed 64-bit integer but fits an
    // unsigned one.
    auto v = json::parse("[1, -2, 18446744073709551615, 1.0, 1e2, 99999999999999999999999, -0]");
    ASSERT_TRUE(v.has_value());
    const auto& a = v->get_array();
    EXPECT_TRUE(a[0].is_int64());
    EXPECT_TRUE(a[1].is_int64());
    EXPECT_TRUE(a[2].is_uint64());
    EXPECT_TRUE(a[3].is_double());
    EXPECT_TRUE(a[4].is_double());
    EXPECT_TRUE(a[5].is_double());  // beyond 64 bits: not an integer any more
    EXPECT_FALSE(json::is_integer(a[5]));
    EXPECT_TRUE(json::is_integer(a[6]));
}

TEST(JsonReader, FirstValueModeStopsAfterTheValue) {
    auto doc = json::read_document("  {\"a\":[1,2]} trailing words", {json::Duplicates::last_wins, true, 128});
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(doc->value.get_object().at("a").get_array().size(), 2u);
    std::string_view rest = std::string_view("  {\"a\":[1,2]} trailing words").substr(doc->consumed);
    // Spaces are skipped before comparing, so the test does not settle whether consumed includes
    // the space after the value.
    EXPECT_EQ(rest.substr(rest.find_first_not_of(' ')), "trailing words");
    auto first = json::parse_first_value("{\"error\":{\"message\":\"x\"}}{\"more\":1}");
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(first->get_object().contains("error"));
    // Stopping early only excuses what follows a complete value; a value cut short is still an
    // error.
    EXPECT_FALSE(json::parse_first_value("{\"a\":").has_value());
}

TEST(JsonReader, StringsSplitAcrossEscapesAndUnicode) {
    auto v = json::parse(R"(["a\"b\\c\u00e9\ud83d\ude00", "\u0000"])");
    ASSERT_TRUE(v.has_value());
    // The two surrogate escapes form one code point, written as the four UTF-8 bytes f0 9f 98 80.
    EXPECT_EQ(v->get_array()[0].get_string(), "a\"b\\c\xc3\xa9\xf0\x9f\x98\x80");
    // The size is checked because a zero byte would end a plain C string, and the string must
    // really hold it.
    EXPECT_EQ(v->get_array()[1].get_string().size(), 1u);
    EXPECT_FALSE(json::parse(R"(["\ud83d"])").has_value());  // lone surrogate
}

TEST(JsonFields, TypedReadersNameTheKey) {
    auto v = json::parse(R"({"s":"x","n":null,"f":true,"i":7,"neg":-1,"big":4294967296,"d":2.5})");
    ASSERT_TRUE(v.has_value());
    const auto& o = v->get_object();
    EXPECT_EQ(*json::required_string(o, "s"), "x");
    EXPECT_EQ(json::required_string(o, "missing").error(), "missing field `missing`");
    EXPECT_EQ(json::required_string(o, "i").error(), "invalid type for `i`: expected a string, found an integer");
    // Null means no value for an optional reader, but flag refuses it and gives false only for an
    // absent key.
    EXPECT_FALSE(json::optional_string(o, "n")->has_value());
    EXPECT_EQ(json::flag(o, "n").error(), "invalid type for `n`: expected a boolean, found null");
    EXPECT_TRUE(*json::flag(o, "f"));
    EXPECT_FALSE(*json::flag(o, "absent"));
    // The outer dereference takes the result and the inner one the optional value. The last
    // argument is the largest value allowed, so 7 passes under 10, and 4294967296 fails below by
    // one.
    EXPECT_EQ(**json::optional_u64(o, "i", 10), 7u);
    EXPECT_FALSE(json::optional_u64(o, "neg").has_value());
    EXPECT_FALSE(json::optional_u64(o, "big", UINT32_MAX).has_value());
    EXPECT_FALSE(json::optional_u64(o, "d").has_value());
    EXPECT_DOUBLE_EQ(**json::optional_number(o, "d"), 2.5);
    // A number reader accepts an integer and widens it, whereas the integer reader above refuses
    // 2.5.
    EXPECT_DOUBLE_EQ(**json::optional_number(o, "i"), 7.0);
}

}  // namespace
}  // namespace qvn
