// The wall clock's readings as Unix time: whole seconds, nanoseconds and fractional seconds,
// and a time before the epoch read as the epoch.
#include "rt/wall_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace rt_wall_clock_test {

using qvn::wall_clock::Time;

// Builds a reading from a signed count of nanoseconds since the epoch; negative counts lie before
// it.
Time at(std::int64_t nanoseconds) { return Time(std::chrono::nanoseconds(nanoseconds)); }

TEST(WallClock, UnixForms) {
    struct Case {
        std::int64_t nanoseconds;
        std::int64_t seconds;
        std::int64_t nanos;
        double time;
    };
    // One nanosecond before the epoch must read as 0 seconds, not -1 as rounding down would give.
    // The fractions .5 and .25 are exact in binary, which is why the doubles can be compared for
    // equality.
    for (const auto& c : std::vector<Case>{
             {0, 0, 0, 0.0},
             {1'500'000'000, 1, 1'500'000'000, 1.5},
             {1'700'000'000'250'000'000, 1'700'000'000, 1'700'000'000'250'000'000, 1'700'000'000.25},
             {-1, 0, 0, 0.0},
             {-2'000'000'000, 0, 0, 0.0},
         }) {
        EXPECT_EQ(qvn::wall_clock::unix_seconds(at(c.nanoseconds)), c.seconds) << c.nanoseconds;
        EXPECT_EQ(qvn::wall_clock::unix_nanos(at(c.nanoseconds)), c.nanos) << c.nanoseconds;
        EXPECT_EQ(qvn::wall_clock::unix_time(at(c.nanoseconds)), c.time) << c.nanoseconds;
    }
}

TEST(WallClock, NowIsAfterTheEpoch) {
    const Time now = qvn::wall_clock::now();
    EXPECT_GT(qvn::wall_clock::unix_seconds(now), 1'600'000'000);
    // Both forms come from the same reading, so whole seconds must equal the nanoseconds divided
    // with the remainder dropped.
    EXPECT_EQ(qvn::wall_clock::unix_seconds(now), qvn::wall_clock::unix_nanos(now) / 1'000'000'000);
}

}  // namespace rt_wall_clock_test
