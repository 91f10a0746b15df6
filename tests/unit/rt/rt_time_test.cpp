/*
 * Pins down how seconds and milliseconds become durations and how deadline arithmetic behaves at
 * its limits. Conversion comes in two kinds: a checked one that refuses bad input with a message,
 * and saturating ones that always give a duration between zero and kFarFuture. The deadline
 * helpers take the current instant as an argument, so exact results can be compared.
 */
#include "rt/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

using namespace qvn::rt;
using namespace std::chrono_literals;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(Seconds, CheckedAcceptsOnlyFiniteNonNegativeRepresentable) {
    struct Case {
        double seconds;
        bool ok;
        Duration expected;
    };
    // Negative zero passes because it compares equal to zero. The value 9.3e9 is finite and
    // positive but amounts to about 295 years, so it is refused for its size alone.
    for (auto [seconds, ok, expected] : std::vector<Case>{
             {0.0, true, 0ns},
             {0.001, true, 1ms},
             {1.5, true, 1500ms},
             {120.0, true, 120s},
             {1e-9, true, 1ns},
             {-0.0, true, 0ns},
             {-1.0, false, {}},
             {kNaN, false, {}},
             {kInf, false, {}},
             {-kInf, false, {}},
             {1e300, false, {}},
             {9.3e9, false, {}},  // beyond 100 years
         }) {
        auto got = seconds_checked(seconds);
        EXPECT_EQ(got.has_value(), ok) << seconds;
        // Reads the value only if it was both expected and present; a mismatch has already been
        // reported above.
        if (ok && got) {
            EXPECT_EQ(*got, expected) << seconds;
        }
        if (!ok && !got) {
            EXPECT_FALSE(got.error().empty());
        }
    }
}

TEST(Seconds, SaturatingNeverFails) {
    struct Case {
        double seconds;
        Duration expected;
    };
    // NaN goes to the far end here, while the smallest positive double is far below a nanosecond
    // and becomes zero.
    for (auto [seconds, expected] : std::vector<Case>{
             {0.25, 250ms},
             {-5.0, 0ns},
             {-kInf, 0ns},
             {kInf, kFarFuture},
             {kNaN, kFarFuture},
             {1e300, kFarFuture},
             {std::numeric_limits<double>::max(), kFarFuture},
             {std::numeric_limits<double>::denorm_min(), 0ns},
         }) {
        EXPECT_EQ(seconds_saturating(seconds), expected) << seconds;
    }
}

TEST(Seconds, MillisSaturate) {
    EXPECT_EQ(millis_saturating(0), 0ns);
    EXPECT_EQ(millis_saturating(1500), 1500ms);
    EXPECT_EQ(millis_saturating(std::numeric_limits<std::uint64_t>::max()), kFarFuture);
}

TEST(Deadlines, AdditionAndRemainingSaturate) {
    auto now = Clock::now();
    EXPECT_EQ(deadline_after(5s, now), now + 5s);
    EXPECT_EQ(deadline_after(-5s, now), now);
    EXPECT_EQ(deadline_after(Duration::max(), now), now + kFarFuture);
    // Only 10ns are left before the largest instant, so adding 1s would overflow; the result stops
    // at the maximum.
    EXPECT_EQ(deadline_after(1s, Instant::max() - 10ns), Instant::max());
    EXPECT_EQ(remaining(now + 3s, now), 3s);
    EXPECT_EQ(remaining(now - 3s, now), 0ns);
    EXPECT_EQ(remaining(Instant::max(), now), kFarFuture);
    EXPECT_EQ(saturating_add(kFarFuture, kFarFuture), kFarFuture);
    // A negative operand counts as zero, so the sum is 1s and not 0s.
    EXPECT_EQ(saturating_add(1s, -1s), 1s);
    EXPECT_EQ(saturating_mul(2s, 0.75), 1500ms);
    // A NaN factor gives zero, unlike a NaN number of seconds, which saturates upwards.
    EXPECT_EQ(saturating_mul(2s, kNaN), 0ns);
    EXPECT_EQ(saturating_mul(2s, 1e300), kFarFuture);
    EXPECT_DOUBLE_EQ(to_seconds(1500ms), 1.5);
}
