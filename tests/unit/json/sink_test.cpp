// The JSON writer's sink form and the record reader's refusal of undeclared keys.
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qvn {
namespace {

namespace bj = boost::json;

// A sink that gathers what the writer hands over. A piece that would pass the limit is refused
// whole, so text holds only complete pieces and never exceeds refuse_after.
struct Collect : encode::Sink {
    std::string text;
    std::size_t pieces = 0;
    std::size_t refuse_after = SIZE_MAX;  // bytes taken before refusing
    bool write(std::string_view bytes) override {
        if (text.size() + bytes.size() > refuse_after) return false;
        text += bytes;
        ++pieces;
        return true;
    }
};

TEST(JsonSinkWriter, SameBytesAsTheStringWriterInPieces) {
    bj::array big;
    // The keys contain a quote and the strings a newline, so escaping is exercised in the sink
    // form as well.
    for (int i = 0; i < 2000; ++i) big.emplace_back(bj::object{{"k\"" + std::to_string(i), bj::array{i, 0.5, nullptr, "t\n"}}});
    for (const bj::value& value : {bj::value(nullptr), bj::value("x"), bj::value(1e300), bj::value(big)}) {
        Collect sink;
        ASSERT_TRUE(encode::write_json(sink, value));
        EXPECT_EQ(sink.text, encode::compact_json(value));
    }
    Collect pieces;
    ASSERT_TRUE(encode::write_json(pieces, big));
    EXPECT_GT(pieces.pieces, 1u);  // a large value is never one string first
}

TEST(JsonSinkWriter, StopsAtTheFirstRefusal) {
    // An element takes 12 bytes with its quotes, plus a comma, so the array needs about 65000
    // bytes and the limit of 10000 is reached midway.
    bj::array big(std::size_t{5000}, bj::value("0123456789"));
    Collect sink;
    sink.refuse_after = 10000;
    EXPECT_FALSE(encode::write_json(sink, big));
    EXPECT_LE(sink.text.size(), 10000u);
    // What was taken must be an unbroken beginning of the full text, which shows that nothing was
    // written after the refusal.
    EXPECT_TRUE(encode::compact_json(big).starts_with(sink.text));
}

TEST(JsonRecordUnknownKeys, RefusedOnRequest) {
    // The names are static, so the shape can refer to them for the whole test.
    static constexpr std::string_view kNames[] = {"a", "b"};
    const json::RecordShape shape{"struct T", kNames, 1};
    struct Case {
        std::string text;
        bool known;
    };
    // The array form has no keys, so there is nothing to refuse. For the object with c, opening
    // still succeeds, and only the separate call to refuse_unknown objects.
    for (const auto& c : std::vector<Case>{{R"({"a":1})", true}, {R"({"a":1,"b":2})", true}, {R"({"a":1,"c":2})", false},
                                           {R"([1,2])", true}}) {
        auto value = json::parse(c.text);
        ASSERT_TRUE(value);
        auto record = json::Record::open(*value, shape);
        ASSERT_TRUE(record);
        auto known = record->refuse_unknown();
        EXPECT_EQ(known.has_value(), c.known) << c.text;
        if (!known) {
            // The message lists the declared names and does not repeat the key that was sent.
            EXPECT_EQ(known.error(), "unknown field, expected one of `a`, `b`");
        }
    }
}

}  // namespace
}  // namespace qvn
