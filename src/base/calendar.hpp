// The proleptic Gregorian calendar: leap years, month lengths, and dates to and from days since
// 1970-01-01.
#pragma once
#include <cstdint>

namespace qvn::calendar {

struct Date {
    std::int64_t year = 1970;
    unsigned month = 1;  // 1 to 12
    unsigned day = 1;    // 1 to the month's length
};

bool leap_year(std::int64_t year);
// The days of a month (1 to 12) of the year.
unsigned month_length(std::int64_t year, unsigned month);

// Days since 1970-01-01 of a valid date; negative before it.
std::int64_t days_from_date(const Date& date);
// The date that many days after 1970-01-01 (or before it, when negative).
Date date_from_days(std::int64_t days);

}  // namespace qvn::calendar
