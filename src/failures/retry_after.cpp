/*
 * Turns one Retry-After header value into a whole number of seconds to wait, or into nothing when
 * no usable wait can be read. Plain digits are tried first; text that does not yield a number in
 * range is read as an HTTP-date. A date passes two readers: a strict field-by-field check of its
 * shape, then curl's parser, and both must name the same instant. The wait is then the distance
 * from the caller's `now`, rounded up. Nothing is kept between calls.
 */
#include "failures/retry_after.hpp"

#include "base/ascii.hpp"
#include "base/calendar.hpp"
#include "upstream/curl_date.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>
#include <limits>
#include <string>

namespace qvn::upstream {

namespace {

// Empty text is refused, so a field with no characters never passes as a number.
bool digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The digits test comes first because from_chars would accept a leading minus sign. Reading is
// decimal, so "08" gives 8, and a value too large for int gives nothing.
std::optional<int> number(std::string_view text) {
    if (!digits(text)) return std::nullopt;
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Case matters: "Nov" sits at index 10 and gives 11, "nov" gives nothing.
std::optional<int> month_number(std::string_view name) {
    static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (std::size_t i = 0; i < kMonths.size(); ++i) {
        if (kMonths[i] == name) return static_cast<int>(i) + 1;
    }
    return std::nullopt;
}

// Checks the spelling only; the weekday is not compared with the date.
bool short_day(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kDays = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    return std::find(kDays.begin(), kDays.end(), name) != kDays.end();
}

bool long_day(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kDays = {"Monday", "Tuesday", "Wednesday", "Thursday",
                                                              "Friday", "Saturday", "Sunday"};
    return std::find(kDays.begin(), kDays.end(), name) != kDays.end();
}

// "HH:MM:SS" as seconds into the day.
std::optional<int> time_of_day(std::string_view text) {
    if (text.size() != 8 || text[2] != ':' || text[5] != ':') return std::nullopt;
    auto h = number(text.substr(0, 2));
    auto m = number(text.substr(3, 2));
    auto s = number(text.substr(6, 2));
    // A leap second such as 23:59:60 is refused here.
    if (!(h && m && s && *h < 24 && *m < 60 && *s < 60)) return std::nullopt;
    // 08:49:37 becomes 28800 + 2940 + 37 = 31777.
    return *h * 3600 + *m * 60 + *s;
}

// `month` must be 1 to 12, which month_number ensures.
bool valid_day(int year, int month, int day) {
    return day >= 1 && day <= static_cast<int>(calendar::month_length(year, static_cast<unsigned>(month)));
}

// The calendar fields a date names (an RFC 850 year below 70 is 20xx, otherwise 19xx).
struct NamedDate {
    int year = 0;
    int month = 0;
    int day = 0;
    int seconds = 0;  // into the day
};

// One of the three forms, checked field by field before curl's lenient date parser sees it.
std::optional<NamedDate> named_date(std::string_view t) {
    // The length picks the form: 29 here, 24 for asctime, while the RFC 850 form runs from 30
    // (Sunday) to 33 (Wednesday). It also keeps the fixed offsets below in bounds.
    if (t.size() == 29) {  // Sun, 06 Nov 1994 08:49:37 GMT
        auto day = number(t.substr(5, 2));
        auto month = month_number(t.substr(8, 3));
        auto year = number(t.substr(12, 4));
        auto time = time_of_day(t.substr(17, 8));
        // The optionals are tested before valid_day dereferences them, so the order of this chain
        // matters.
        if (short_day(t.substr(0, 3)) && t.substr(3, 2) == ", " && day && t[7] == ' ' && month && t[11] == ' ' &&
            year && t[16] == ' ' && time && t.substr(25) == " GMT" && valid_day(*year, *month, *day))
            return NamedDate{*year, *month, *day, *time};
        return std::nullopt;
    }
    if (t.size() == 24 && t[3] == ' ') {  // Sun Nov  6 08:49:37 1994
        std::string_view day_text = t.substr(8, 2);
        // asctime pads a one-digit day with a space: " 6" becomes "6".
        if (day_text[0] == ' ') day_text.remove_prefix(1);
        auto day = number(day_text);
        auto month = month_number(t.substr(4, 3));
        auto year = number(t.substr(20, 4));
        auto time = time_of_day(t.substr(11, 8));
        if (short_day(t.substr(0, 3)) && month && t[7] == ' ' && day && t[10] == ' ' && time && t[19] == ' ' &&
            year && valid_day(*year, *month, *day))
            return NamedDate{*year, *month, *day, *time};
        return std::nullopt;
    }
    auto comma = t.find(", ");  // Sunday, 06-Nov-94 08:49:37 GMT
    if (comma == std::string_view::npos || !long_day(t.substr(0, comma))) return std::nullopt;
    std::string_view rest = t.substr(comma + 2);
    // 9 for the date, 1 space, 8 for the time and 4 for " GMT" make 22; the indexing below relies
    // on it.
    if (rest.size() != 22) return std::nullopt;
    auto day = number(rest.substr(0, 2));
    auto month = month_number(rest.substr(3, 3));
    auto year = number(rest.substr(7, 2));
    if (!day || !month || !year || rest[2] != '-' || rest[6] != '-' || rest[9] != ' ') return std::nullopt;
    // 94 becomes 1994, 69 becomes 2069 and 70 becomes 1970.
    int full_year = *year < 70 ? 2000 + *year : 1900 + *year;
    auto time = time_of_day(rest.substr(10, 8));
    if (time && rest.substr(18) == " GMT" && valid_day(full_year, *month, *day))
        return NamedDate{full_year, *month, *day, *time};
    return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> parse_http_date(std::string_view text) {
    auto named = named_date(text);
    if (!named) return std::nullopt;
    auto read = curl_date(text);
    if (!read) return std::nullopt;
    const time_t value = static_cast<time_t>(*read);
    // curl reads some years its own way (a four-digit year below 100 as a two-digit one, the
    // RFC 850 year 70 as 2070): the instant it found must be the one the fields name.
    std::tm utc{};
    if (gmtime_r(&value, &utc) == nullptr) return std::nullopt;
    // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
    if (utc.tm_year + 1900 != named->year || utc.tm_mon + 1 != named->month || utc.tm_mday != named->day ||
        utc.tm_hour * 3600 + utc.tm_min * 60 + utc.tm_sec != named->seconds)
        return std::nullopt;
    return static_cast<std::int64_t>(value);
}

std::optional<std::uint32_t> retry_after_seconds(std::string_view value, std::chrono::system_clock::time_point now) {
    // Runs over the whole value before trimming, so a control byte at either end also rejects it.
    for (unsigned char c : value) {
        if ((c < 0x20 || c > 0x7E) && c != '\t') return std::nullopt;
    }
    value = ascii::trim_blanks(value);
    if (value.empty()) return std::nullopt;
    // Only the numeric reading drops the plus sign; the date reading below still gets the value
    // with it.
    std::string_view numeric = value.starts_with('+') ? value.substr(1) : value;
    if (digits(numeric)) {
        std::uint64_t seconds = 0;
        auto [end, ec] = std::from_chars(numeric.data(), numeric.data() + numeric.size(), seconds);
        // A larger number, such as 4294967296, falls through to the date reading, which refuses
        // bare digits, so the result is nothing.
        if (ec == std::errc() && end == numeric.data() + numeric.size() && seconds <= 0xFFFF'FFFFull) {
            if (seconds == 0) return std::nullopt;
            return static_cast<std::uint32_t>(seconds);
        }
    }
    auto date = parse_http_date(value);
    if (!date) return std::nullopt;
    auto now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // Seconds from now until the date, rounded up; done in nanoseconds to keep the fraction.
    constexpr std::int64_t kNs = 1'000'000'000;
    // Keeps dates to about the year 2262, where nanoseconds still fit 64 bits; one in the year
    // 9999 gives nothing.
    if (*date > std::numeric_limits<std::int64_t>::max() / kNs - 1) return std::nullopt;
    // Wider than 64 bits: a date centuries back times 10^9 does not fit.
    const __int128 ahead = static_cast<__int128>(*date) * kNs - now_ns;
    if (ahead <= 0) return std::nullopt;
    // 1.5 seconds ahead is 1,500,000,000 ns; adding 999,999,999 before dividing gives 2, so the
    // wait never ends before the date.
    const __int128 seconds = (ahead + kNs - 1) / kNs;
    if (seconds < 1 || seconds > 0xFFFF'FFFFll) return std::nullopt;
    return static_cast<std::uint32_t>(seconds);
}

}  // namespace qvn::upstream
