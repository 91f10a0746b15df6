// Records read by key or by position with the shared null rules, and repeated keys decided
// key by key with the path that leads to them.
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace qvn {
namespace {

namespace bj = boost::json;

// The order matters: a name's index is both its place in the array form and the number read_sample
// passes to the record's readers.
constexpr std::array<std::string_view, 4> kNames = {"name", "count", "note", "tags"};
// The 2 is the least length of the array form, so name and count must be there while note and tags
// may be left off the end. The four names set the greatest length.
constexpr json::RecordShape kShape{"a sample", kNames, 2};

// A text that cannot be read marks the test as failed and yields null, so the caller can go on
// without touching an empty result.
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

// name: required text; count: required u32; note: optional text; tags: defaulted text list.
std::string read_sample(std::string_view text) {
    const bj::value value = parsed(text);
    auto record = json::Record::open(value, kShape);
    // A wrong kind of value or a wrong array length is reported here, before any field is read.
    // Errors in single fields come later, through assign.
    if (!record) return "error: " + record.error();
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    json::Assign assign;
    // The fields are read in declared order and the first failure is the one reported. The targets
    // must not be used until ok() has been checked.
    assign(name, record->text(0))(count, record->u32(1))(note, record->optional_text(2))(tags,
                                                                                         record->texts_or_empty(3));
    if (!assign.ok()) return "error: " + assign.error();
    // A dash shows that note holds no value, and each tag is followed by a comma. An absent note
    // with no tags therefore ends as "a/1/-/".
    std::string out = name + "/" + std::to_string(count) + "/" + note.value_or("-") + "/";
    for (const auto& tag : tags) out += tag + ",";
    return out;
}

TEST(JsonRecord, ObjectAndArrayFormsShareTheNullRules) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // A null note counts as absent, but tags has a default only when it is left out, so a null
    // there is an error in both forms. Undeclared keys such as other are passed over, and Name
    // does not match name. For count, 4294967295 is the last value that fits, and 2.0 is refused
    // although it is whole, because it was written as a fraction.
    const std::vector<Case> cases = {
        {R"({"name":"a","count":1})", "a/1/-/"},
        {R"({"count":1,"name":"a","note":"n","tags":["x","y"],"other":null})", "a/1/n/x,y,"},
        {R"({"name":"a","count":1,"note":null})", "a/1/-/"},
        {R"({"name":"a","count":1,"tags":null})", "error: invalid type for `tags`: expected an array of strings, found null"},
        {R"({"name":null,"count":1})", "error: invalid type for `name`: expected a string, found null"},
        {R"({"count":1})", "error: missing field `name`"},
        {R"({"name":"a"})", "error: missing field `count`"},
        {R"({"Name":"a","count":1})", "error: missing field `name`"},
        {R"(["a",1])", "a/1/-/"},
        {R"(["a",1,null,["t"]])", "a/1/-/t,"},
        {R"(["a"])", "error: invalid length 1, expected at least 2 elements"},
        {R"(["a",1,"n",[],5])", "error: invalid length 5, expected at most 4 elements"},
        {R"(["a",1,"n",null])", "error: invalid type for `tags`: expected an array of strings, found null"},
        {R"("a")", "error: invalid type: expected a sample, found a string"},
        {"null", "error: invalid type: expected a sample, found null"},
        {R"({"name":"a","count":4294967295})", "a/4294967295/-/"},
        {R"({"name":"a","count":4294967296})",
         "error: invalid type for `count`: expected an integer from 0 to 4294967295, found an integer"},
        {R"({"name":"a","count":-1})",
         "error: invalid type for `count`: expected an integer from 0 to 4294967295, found an integer"},
        {R"({"name":"a","count":2.0})",
         "error: invalid type for `count`: expected an integer from 0 to 4294967295, found a number"},
        {R"({"name":"a","count":"2"})",
         "error: invalid type for `count`: expected an integer from 0 to 4294967295, found a string"},
        {R"({"name":"a","count":1,"tags":["x",1]})",
         "error: invalid type for `tags`: expected a string, found an integer"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_sample(c.text), c.expected) << c.text;
}

TEST(JsonRecord, UnitVariantIsATextOrASingleKeyWithNull) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The object form needs exactly one key and its value must be null, so an empty object, a
    // second key or a value of 1 fails.
    const std::vector<Case> cases = {
        {R"("stream")", "stream"},
        {R"({"stream":null})", "stream"},
        {R"({"stream":1})", "error"},
        {R"({"stream":null,"off":null})", "error"},
        {R"({})", "error"},
        {"1", "error"},
        {"null", "error"},
    };
    for (const auto& c : cases) {
        const bj::value value = parsed(c.text);
        auto name = json::read_unit_variant(value, "mode");
        EXPECT_EQ(name ? std::string(*name) : std::string("error"), c.expected) << c.text;
    }
}

TEST(JsonReaderRepeatedKeys, DecidedKeyByKeyWithThePathToTheirObject) {
    std::vector<std::string> seen;
    json::ReadOptions options;
    options.duplicates = json::Duplicates::decide;
    // The path leads to the object that holds the repeated key and does not include the key
    // itself. Returning true makes the read fail, and returning false lets the later value win.
    options.refuse_repeated = [&](std::span<const json::PathStep> path, std::string_view key) {
        std::string where;
        // A step is either an array index or an object key. For the key k repeated in the second
        // element of rounds, under q, this gives "/rounds/1/q", and the key is added after a
        // colon.
        for (const auto& step : path) where += step.element ? "/" + std::to_string(step.index) : "/" + std::string(step.key);
        seen.push_back(where + ":" + std::string(key));
        // Only url directly inside a top-level wire is refused. The same pair below two arrays has
        // a path of three steps, and a top-level url has an empty path, so both of those are
        // accepted.
        return path.size() == 1 && !path[0].element && path[0].key == "wire" && key == "url";
    };
    struct Case {
        std::string text;
        bool ok;
        std::string seen;
        std::string value;
    };
    const std::vector<Case> cases = {
        {R"({"a":1,"a":2})", true, ":a", R"({"a":2})"},
        {R"({"wire":{"x":1,"x":2}})", true, "/wire:x", R"({"wire":{"x":2}})"},
        {R"({"wire":{"url":"a","url":"b"}})", false, "/wire:url", ""},
        {R"({"rounds":[{"k":1},{"q":{"k":1,"k":3}}]})", true, "/rounds/1/q:k", R"({"rounds":[{"k":1},{"q":{"k":3}}]})"},
        {R"([[0,{"wire":{"url":1,"url":2}}]])", true, "/0/1/wire:url", R"([[0,{"wire":{"url":2}}]])"},
        {R"({"url":1,"url":2})", true, ":url", R"({"url":2})"},
    };
    for (const auto& c : cases) {
        // The callback writes to this one vector by reference, so it is emptied before each read.
        // The size check below then proves that one repetition asks the rule exactly once.
        seen.clear();
        auto value = json::parse(c.text, options);
        EXPECT_EQ(value.has_value(), c.ok) << c.text;
        ASSERT_EQ(seen.size(), 1u) << c.text;
        EXPECT_EQ(seen[0], c.seen) << c.text;
        if (value) {
            EXPECT_EQ(encode::compact_json(*value), c.value) << c.text;
        }
    }
    // Without a rule, deciding is last-wins.
    auto plain = json::parse(R"({"a":1,"a":2})", json::ReadOptions{json::Duplicates::decide, false, 128, {}});
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(encode::compact_json(*plain), R"({"a":2})");
}

}  // namespace
}  // namespace qvn
