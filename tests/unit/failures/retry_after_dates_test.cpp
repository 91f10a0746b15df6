// HTTP dates that curl reads otherwise than their fields say, and dates too far back for
// nanosecond arithmetic in 64 bits: neither gives a Retry-After hint.
#include "failures/retry_after.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qvn;
using std::chrono::system_clock;

// 2023-11-14T22:13:20.500Z
const system_clock::time_point kNow = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500));

TEST(HttpDate, TheInstantTheFieldsName) {
    struct Case {
        std::string text;
        std::optional<std::int64_t> seconds;
    };
    for (const auto& [text, seconds] : std::vector<Case>{
             {"Fri, 31 Dec 9999 23:59:59 GMT", 253402300799},
             {"Sat, 01 Jan 1583 00:00:00 GMT", -12212553600},
             {"Sat, 01 Jan 1600 00:00:00 GMT", -11676096000},
             {"Wednesday, 31-Dec-69 00:00:00 GMT", 3155673600},  // two-digit years below 70 are 20xx
             {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
             // curl reads a four-digit year below 100 as a two-digit one (0030 as 2030).
             {"Mon, 01 Jan 0001 00:00:00 GMT", std::nullopt},
             {"Tue, 01 Jan 0030 00:00:00 GMT", std::nullopt},
             {"Thu Jan  1 00:00:00 0070", std::nullopt},
             // curl reads the RFC 850 year 70 as 2070, not 1970.
             {"Thursday, 01-Jan-70 00:00:00 GMT", std::nullopt},
             // curl answers 0 for the second before 1970.
             {"Wed, 31 Dec 1969 23:59:59 GMT", std::nullopt},
             {"Fri, 01 Jan 1582 00:00:00 GMT", std::nullopt},
         }) {
        EXPECT_EQ(upstream::parse_http_date(text), seconds) << text;
    }
}

TEST(RetryAfter, DatesLongPastOrMisreadGiveNoHint) {
    for (const char* value : {"Sat, 01 Jan 1600 00:00:00 GMT", "Sat, 01 Jan 1583 00:00:00 GMT",
                              "Tue, 01 Jan 0030 00:00:00 GMT", "Thursday, 01-Jan-70 00:00:00 GMT"}) {
        EXPECT_EQ(upstream::retry_after_seconds(value, kNow), std::nullopt) << value;
    }
    EXPECT_EQ(upstream::retry_after_seconds("Tue, 01 Jan 2030 00:00:00 GMT", kNow),
              std::optional<std::uint32_t>(1893456000 - 1700000000));
}

}  // namespace
