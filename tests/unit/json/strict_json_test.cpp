// The strict reader: the reader's grammar with repeated member names refused at any depth,
// non-finite numbers refused, a nesting budget that leaves one unit over, and the offset behind
// the value for the caller to check what follows.
#include "json/strict_json.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace strict_json_test {

// Depth 2 gives "[[]]". Depth 0 gives an empty text, which holds no value at all, so a caller that
// wants "no nesting" has to supply a scalar instead.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "ok <compact JSON>" or "error <text>".
std::string outcome(std::string_view text, std::size_t budget = 128) {
    // Folding both results into one string lets a table row state acceptance or refusal in a
    // single field, and one comparison then checks the kind of result and its exact text.
    auto read = strict_json::read_whole(text, budget);
    if (!read) return "error " + read.error();
    return "ok " + encode::compact_json(read->value);
}

TEST(StrictJson, AcceptedAndRefusedTexts) {
    struct Case {
        std::string text;
        std::string outcome;
    };
    // The refusal text is one constant. The row with "secret key!" expects the same text as the
    // others, so the message cannot quote the member name from the input.
    const std::string duplicate = "error " + std::string(strict_json::kDuplicateKey);
    const std::string non_finite = "error " + std::string(strict_json::kNonFiniteNumber);
    // Columns count from 1 and restart after a line feed. A misplaced character is told at its own
    // column, as in "[1,]" at 4, while an early end is told at the count of characters read on
    // that line: "nul" gives 3, and an empty text gives 0. A misspelt literal is told at its first
    // letter, so "nulL" gives 1.
    const std::vector<Case> cases = {
        {R"({"a":1,"a":1})", duplicate},
        {R"({"a":1,"b":2,"a":3})", duplicate},
        {R"([{"x":{"a":1,"a":1}}])", duplicate},
        {R"({"a":[{"b":true,"b":false}]})", duplicate},
        {R"({"a":1,"\u0061":2})", duplicate},
        {R"({"":1,"":1})", duplicate},
        {R"({"secret key!":1,"secret key!":2})", duplicate},
        {R"([{"a":1},{"a":2}])", R"(ok [{"a":1},{"a":2}])"},
        {R"({"a":{"a":{"a":1}}})", R"(ok {"a":{"a":{"a":1}}})"},
        {R"({"b":1,"a":2})", R"(ok {"b":1,"a":2})"},
        {"1e400", non_finite},
        {"-1e400", non_finite},
        {R"({"p":[0.5,1e309]})", non_finite},
        {"1.7976931348623157e308", "ok 1.7976931348623157e308"},
        // Too long even to convert: the reader's own refusal, not the non-finite one.
        {"1e99999999999999999999", "error number out of range at line 1 column 12"},
        {"-", "error EOF while parsing a value at line 1 column 1"},
        {"  \t\r\n{\"a\":null}", R"(ok {"a":null})"},
        {"[1,2]  \n", "ok [1,2]"},
        {"", "error EOF while parsing a value at line 1 column 0"},
        {" \n\t", "error EOF while parsing a value at line 2 column 1"},
        {"[1,]", "error syntax error at line 1 column 4"},
        {R"({"a":1,})", "error syntax error at line 1 column 8"},
        {R"({"a" 1})", "error syntax error at line 1 column 6"},
        {"nul", "error EOF while parsing a value at line 1 column 3"},
        {"nulL", "error syntax error at line 1 column 1"},
        {"truex", "error trailing characters at line 1 column 5"},
        {"x", "error syntax error at line 1 column 1"},
        {"\"\\q\"", "error syntax error at line 1 column 3"},
        {"\"\xff\"", "error syntax error at line 1 column 2"},
        {"\"open", "error EOF while parsing a value at line 1 column 5"},
        {"{} {}", "error trailing characters at line 1 column 4"},
        {"1 x", "error trailing characters at line 1 column 3"},
        {"{}\f", "error trailing characters at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

// The spelling of a number decides its kind before its value does: a fraction or an exponent gives
// a double even when the value is whole, as with "1.0" and "1e0".
TEST(StrictJson, NumbersKeepIntegerAndFractionApart) {
    struct Case {
        std::string text;
        boost::json::kind kind;
    };
    // Integer texts take the first kind that holds them. 9223372036854775807 is the int64 maximum,
    // 18446744073709551615 needs uint64, and one more falls back to double. Below zero there is no
    // unsigned step, so one less than the int64 minimum goes straight to double.
    const std::vector<Case> cases = {
        {"1", boost::json::kind::int64},
        {"-1", boost::json::kind::int64},
        {"1.0", boost::json::kind::double_},
        {"1e0", boost::json::kind::double_},
        {"-0", boost::json::kind::int64},
        {"-0.0", boost::json::kind::double_},
        {"9223372036854775807", boost::json::kind::int64},
        {"18446744073709551615", boost::json::kind::uint64},
        {"18446744073709551616", boost::json::kind::double_},
        {"-9223372036854775808", boost::json::kind::int64},
        {"-9223372036854775809", boost::json::kind::double_},
    };
    for (const auto& c : cases) {
        auto read = strict_json::read_whole(c.text, 128);
        // The fatal form is needed because the next line reads the value, and a refused text has
        // none.
        ASSERT_TRUE(read.has_value()) << c.text;
        EXPECT_EQ(read->value.kind(), c.kind) << c.text;
    }
    // The kind alone would not show a rounded value, so the largest unsigned number is also read
    // back exactly.
    EXPECT_EQ(strict_json::read_whole("18446744073709551615", 128)->value.get_uint64(), UINT64_MAX);
}

// Containers are accepted when their depth is less than the budget: 127 passes under 128, and 128
// does not. A scalar opens no container and spends nothing, so it is read even with a budget of 0.
TEST(StrictJson, TheBudgetLeavesOneUnitOver) {
    struct Case {
        std::size_t budget;
        std::size_t depth;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {128, 127, true}, {128, 128, false}, {2, 1, true}, {2, 2, false},
        {1, 0, true},     {1, 1, false},     {0, 0, true}, {0, 1, false},
    };
    for (const auto& c : cases) {
        const std::string text = c.depth == 0 ? std::string("7") : nested(c.depth);
        auto read = strict_json::read_whole(text, c.budget);
        EXPECT_EQ(read.has_value(), c.accepted) << "budget " << c.budget << " depth " << c.depth;
        if (!read) {
            // Just the start of the message is compared, since the position after it depends on
            // the depth of the row.
            EXPECT_TRUE(read.error().starts_with("recursion limit exceeded at ")) << read.error();
        }
    }
    // Objects spend the budget as arrays do.
    std::string objects;
    // This opens 127 objects, each the value of the one before, around a scalar that costs
    // nothing. The depth is 127, the deepest that a budget of 128 lets through.
    for (int i = 0; i < 127; ++i) objects += "{\"a\":";
    objects += "1" + std::string(127, '}');
    EXPECT_TRUE(strict_json::read_whole(objects, 128).has_value());
    // One array around the same text brings the depth to 128 and tips it over, so arrays and
    // objects draw on one shared budget.
    EXPECT_FALSE(strict_json::read_whole("[" + objects + "]", 128).has_value());
}

// Unlike read_whole, read stops after the first value and accepts what follows. In "true," the
// comma is left to the caller and is not reported as trailing characters.
TEST(StrictJson, OneValueAndWhereItEnds) {
    struct Case {
        std::string text;
        std::string value;
        std::string rest;  // what follows the offset
    };
    const std::vector<Case> cases = {
        {"{\"a\":1} {\"b\":2}", R"({"a":1})", "{\"b\":2}"},
        {"  [1] x", "[1]", "x"},
        {"true,", "true", ","},
        {"\"s\"", "\"s\"", ""},
    };
    for (const auto& c : cases) {
        auto read = strict_json::read(c.text, 128);
        ASSERT_TRUE(read.has_value()) << c.text;
        EXPECT_EQ(encode::compact_json(read->unique.value), c.value) << c.text;
        // This has to hold before the substr below, which throws when its start lies past the end
        // of the text. An offset equal to the size is allowed and leaves an empty rest, as for the
        // lone string.
        ASSERT_LE(read->end, c.text.size());
        // The offset may stand before white space that follows the value, never past the next token.
        std::string_view rest = std::string_view(c.text).substr(read->end);
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
        EXPECT_EQ(rest, c.rest) << c.text;
    }
    // The refusals apply to the first value itself, so they come out the same although more text
    // follows it.
    EXPECT_EQ(strict_json::read(R"({"a":1,"a":2} {})", 128).error(), strict_json::kDuplicateKey);
    EXPECT_EQ(strict_json::read("1e999 1", 128).error(), strict_json::kNonFiniteNumber);
}

// Here json::parse is called directly, to check the fault code that travels with a refusal instead
// of its text.
TEST(JsonReadFault, TheReaderTellsWhatRefusedTheText) {
    struct Case {
        std::string text;
        json::Duplicates duplicates;
        json::ReadFault fault;
    };
    // The duplicate policy does not soften the number check: 1e400 is refused under last_wins too.
    // A number too long to convert and nesting past the limit have no code of their own and count
    // as malformed. In the row with "a":[] the second "a" is refused before "b" is reached, so its
    // 1e400 plays no part.
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", json::Duplicates::refuse, json::ReadFault::duplicate_key},
        {R"([{"k y":1,"k y":2}])", json::Duplicates::refuse, json::ReadFault::duplicate_key},
        {"[1e400]", json::Duplicates::refuse, json::ReadFault::non_finite_number},
        {"[1e400]", json::Duplicates::last_wins, json::ReadFault::non_finite_number},
        {"1e99999999999999999999", json::Duplicates::refuse, json::ReadFault::malformed},
        {"[1,]", json::Duplicates::refuse, json::ReadFault::malformed},
        {nested(129), json::Duplicates::refuse, json::ReadFault::malformed},
        // The first refusal met is the one told: a member's value is read before its name is
        // checked against the object's others.
        {R"({"a":1,"a":1e400})", json::Duplicates::refuse, json::ReadFault::non_finite_number},
        {R"({"a":1,"a":[],"b":1e400})", json::Duplicates::refuse, json::ReadFault::duplicate_key},
        {R"({"a":1e400,"a":1})", json::Duplicates::refuse, json::ReadFault::non_finite_number},
    };
    for (const auto& c : cases) {
        auto read = json::parse(c.text, json::ReadOptions{c.duplicates, false, 128, {}});
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error().fault, c.fault) << c.text;
    }
}

}  // namespace
}  // namespace qvn
