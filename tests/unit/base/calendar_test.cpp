// The calendar: leap years and month lengths, and dates to and from days since 1970-01-01 on
// known days and on every day of a long run.
#include "base/calendar.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace calendar_test {

using qvn::calendar::Date;

TEST(Calendar, LeapYearsAndMonthLengths) {
    // 2000, 2400 and 0 divide by 400, the others by 4 but not by 100. Years 0 and -4 show that the
    // rule carries on unchanged below year 1.
    for (std::int64_t year : {1972, 2000, 2024, 2400, 0, -4}) EXPECT_TRUE(qvn::calendar::leap_year(year)) << year;
    for (std::int64_t year : {1970, 1900, 2100, 2023, -1}) EXPECT_FALSE(qvn::calendar::leap_year(year)) << year;
    EXPECT_EQ(qvn::calendar::month_length(2024, 2), 29u);
    EXPECT_EQ(qvn::calendar::month_length(1900, 2), 28u);
    EXPECT_EQ(qvn::calendar::month_length(2023, 1), 31u);
    EXPECT_EQ(qvn::calendar::month_length(2023, 4), 30u);
    EXPECT_EQ(qvn::calendar::month_length(2023, 12), 31u);
}

TEST(Calendar, KnownDays) {
    struct Case {
        Date date;
        std::int64_t days;
    };
    // 2000-03-01 can be worked out by hand: 30 years of 365 days are 10950, the leap days of 1972
    // to 1996 add 7, and January and February 2000 add 31 + 29, giving 11017.
    for (const auto& [date, days] : std::vector<Case>{
             {{1970, 1, 1}, 0},
             {{1970, 1, 2}, 1},
             {{1969, 12, 31}, -1},
             {{1972, 2, 29}, 789},
             {{2000, 3, 1}, 11'017},
             {{2024, 2, 29}, 19'782},
             {{9999, 12, 31}, 2'932'896},
             {{1900, 3, 1}, -25'508},
         }) {
        EXPECT_EQ(qvn::calendar::days_from_date(date), days) << date.year << "-" << date.month << "-" << date.day;
        const Date back = qvn::calendar::date_from_days(days);
        EXPECT_EQ(back.year, date.year) << days;
        EXPECT_EQ(back.month, date.month) << days;
        EXPECT_EQ(back.day, date.day) << days;
    }
}

TEST(Calendar, EveryDayFollowsTheOneBefore) {
    // The run starts at day -135140 and ends in 2079, so it crosses the common century years 1700,
    // 1800 and 1900 as well as the leap year 2000.
    Date expected{1600, 1, 1};
    for (std::int64_t days = qvn::calendar::days_from_date(expected); days < 40'000; ++days) {
        const Date date = qvn::calendar::date_from_days(days);
        ASSERT_EQ(date.year, expected.year) << days;
        ASSERT_EQ(date.month, expected.month) << days;
        ASSERT_EQ(date.day, expected.day) << days;
        ASSERT_EQ(qvn::calendar::days_from_date(date), days);
        // The expected date steps by month lengths alone, not by the conversions under test. From
        // 2023-12-31 the day becomes 32, past 31, and resets to 1; the month becomes 13 and resets
        // to 1; the year becomes 2024.
        if (++expected.day > qvn::calendar::month_length(expected.year, expected.month)) {
            expected.day = 1;
            if (++expected.month > 12) {
                expected.month = 1;
                ++expected.year;
            }
        }
    }
}

}  // namespace calendar_test
