/*
 * Checks that 64-bit unsigned addition, multiplication and subtraction clamp to the maximum or to
 * zero where plain arithmetic would wrap. One table holds all three expected results for each pair
 * of operands.
 */
#include "base/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace qvn {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(Saturating, StopsAtTheBoundsInsteadOfWrapping) {
    struct Case {
        std::uint64_t a;
        std::uint64_t b;
        std::uint64_t sum;
        std::uint64_t product;
        std::uint64_t difference;
    };
    // 2^32 times 2^31 is 2^63 and still fits, while 2^32 times 2^32 is 2^64, one past kMax, and
    // clamps.
    constexpr Case kCases[] = {
        {0, 0, 0, 0, 0},
        {2, 3, 5, 6, 0},
        {3, 2, 5, 6, 1},
        {kMax, 0, kMax, 0, kMax},
        {0, kMax, kMax, 0, 0},
        {kMax - 1, 1, kMax, kMax - 1, kMax - 2},
        {kMax - 1, 2, kMax, kMax, kMax - 3},
        {kMax, kMax, kMax, kMax, 0},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 31, (std::uint64_t{1} << 32) + (std::uint64_t{1} << 31),
         std::uint64_t{1} << 63, std::uint64_t{1} << 31},
        {std::uint64_t{1} << 32, std::uint64_t{1} << 32, std::uint64_t{1} << 33, kMax, 0},
    };
    for (const Case& c : kCases) {
        EXPECT_EQ(saturating::add(c.a, c.b), c.sum) << c.a << " + " << c.b;
        EXPECT_EQ(saturating::mul(c.a, c.b), c.product) << c.a << " * " << c.b;
        EXPECT_EQ(saturating::sub(c.a, c.b), c.difference) << c.a << " - " << c.b;
    }
    // Compiles only while all three functions stay usable in constant expressions.
    static_assert(saturating::add(kMax, 1) == kMax && saturating::mul(kMax, 2) == kMax && saturating::sub(0, 1) == 0);
}

}  // namespace
}  // namespace qvn
