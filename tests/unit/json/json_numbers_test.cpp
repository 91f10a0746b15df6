// Doubles read as the nearest double to their text, so that a number read and written again
// keeps its text (Boost.JSON's own conversion misses by one unit in the last place on these).
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cstdint>
#include <string>

namespace qvn {
namespace {

TEST(JsonNumbers, DoublesAreTheNearestAndWriteBackUnchanged) {
    // The texts must already be in the form the writer gives, since the last check compares bytes.
    // They include negative zero, the smallest subnormal and the largest finite double.
    for (std::string text : {"-25.983700679624018", "-27.767248797864998", "-22.506662297498714",
                             "1.2397275638706523e-142", "4.913709438955651e252", "0.1", "-0.0", "5e-324",
                             "1.7976931348623157e308", "1.8446744073709552e19"}) {
        double nearest = 0;
        // from_chars rounds to the nearest double, which makes it the measure for the reader.
        std::from_chars(text.data(), text.data() + text.size(), nearest);
        // The number is read alone, before a bracket and before a brace, so it ends once at the
        // end of the input and twice at a following byte.
        for (const std::string& document : {text, "[" + text + "]", "{\"logprob\":" + text + "}"}) {
            auto value = json::parse(document);
            ASSERT_TRUE(value.has_value()) << document;
            const auto& number = value->is_double()   ? *value
                                 : value->is_array() ? value->get_array().front()
                                                     : value->get_object().at("logprob");
            ASSERT_TRUE(number.is_double()) << document;
            // Bits are compared because == would accept 0.0 for -0.0.
            EXPECT_EQ(std::bit_cast<std::uint64_t>(number.get_double()), std::bit_cast<std::uint64_t>(nearest))
                << document;
            EXPECT_EQ(encode::compact_json(*value), document) << document;
        }
    }
}

TEST(JsonNumbers, IntegersBeyond64BitsAndTinyOrHugeDoubles) {
    // This is 2^64, one more than an unsigned 64-bit integer holds, and a double represents it
    // exactly.
    auto big = json::parse("18446744073709551616");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->get_double(), 18446744073709551616.0);
    // Too small a number becomes zero, but too large a one is refused, as JSON has no infinity to
    // write back.
    auto tiny = json::parse("1e-400");
    ASSERT_TRUE(tiny.has_value());
    EXPECT_EQ(tiny->get_double(), 0.0);
    auto huge = json::parse("[1e400]");
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().message, "number out of range at line 1 column 6");
}

}  // namespace
}  // namespace qvn
