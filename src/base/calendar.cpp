/*
 * Converts between dates and day counts with integer arithmetic alone. Both directions split the
 * count into an era and a non-negative position within it, so dates before 1970, or before year 0,
 * take the same path.
 */
#include "base/calendar.hpp"

#include <array>

namespace qvn::calendar {
namespace {

// The arithmetic below counts in 400-year eras of 146,097 days from 0000-03-01, so that the leap
// day is the last of its year; 719,468 days run from there to 1970-01-01.
constexpr std::int64_t kDaysPerEra = 146'097;
constexpr std::int64_t kEpochFromEraStart = 719'468;

// Rounds down where `/` rounds toward zero: floor_div(-1, 400) is -1, not 0. `b` must not be zero.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

bool leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// A month outside 1 to 12 would read past the table.
unsigned month_length(std::int64_t year, unsigned month) {
    static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : kDays[month - 1];
}

std::int64_t days_from_date(const Date& date) {
    const std::int64_t year = date.month <= 2 ? date.year - 1 : date.year;
    const std::int64_t era = floor_div(year, 400);
    const std::int64_t yoe = year - era * 400;
    const std::int64_t mp = date.month > 2 ? date.month - 3 : date.month + 9;
    // (153 * mp + 2) / 5 is the number of days before the month, counting from March as 0: 31 for
    // April.
    const std::int64_t doy = (153 * mp + 2) / 5 + date.day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * kDaysPerEra + doe - kEpochFromEraStart;
}

Date date_from_days(std::int64_t days) {
    const std::int64_t z = days + kEpochFromEraStart;
    const std::int64_t era = floor_div(z, kDaysPerEra);
    const std::int64_t doe = z - era * kDaysPerEra;
    // Takes the leap days out before dividing. On an era's last day, 146,096, this gives (146,096
    // - 100 + 4 - 1) / 365 = 399; without the last term it would be 400.
    const std::int64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    return Date{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace qvn::calendar
