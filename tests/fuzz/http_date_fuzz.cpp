// HTTP dates and Retry-After. A date that parses is the instant its fields name (checked against
// a civil-calendar computation of this target's own), and every instant from 1970 to 9999 written
// in any of the three forms parses back to itself. A Retry-After hint is the delta it spells or
// the seconds until its date, rounded up, within 1 to 2^32-1, whatever white space surrounds it.
//
// Input: eight bytes picking the wall-clock time (2000 to 2100), eight picking an instant to
// write as a date, then the header value.
#include "failures/retry_after.hpp"
#include "check.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace {

using qvn::upstream::parse_http_date;
using qvn::upstream::retry_after_seconds;
using std::chrono::system_clock;

constexpr std::int64_t kNs = 1'000'000'000;
constexpr std::int64_t kYear2000 = 946'684'800;
constexpr std::int64_t kYear2100 = 4'102'444'800;
constexpr std::int64_t kYear10000 = 253'402'300'800;

using qvn::fuzz::check;

std::uint64_t u64(const std::uint8_t* bytes) {
    std::uint64_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    return v;
}

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
    y -= m <= 2 ? 1 : 0;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146'097 + doe - 719'468;
}

int digits(std::string_view text) {
    int v = 0;
    for (char c : text) {
        if (c == ' ') continue;
        v = v * 10 + (c - '0');
    }
    return v;
}

int month(std::string_view name) {
    static constexpr std::string_view kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
    return static_cast<int>(kMonths.find(name) / 3) + 1;
}

std::int64_t instant(std::int64_t year, int mon, int day, std::string_view hms) {
    return days_from_civil(year, mon, day) * 86'400 + digits(hms.substr(0, 2)) * 3'600 + digits(hms.substr(3, 2)) * 60 +
           digits(hms.substr(6, 2));
}

// The instant a text that parsed names, read from its fields by position.
std::int64_t named_instant(std::string_view t) {
    if (t.size() == 29) {  // Sun, 06 Nov 1994 08:49:37 GMT
        return instant(digits(t.substr(12, 4)), month(t.substr(8, 3)), digits(t.substr(5, 2)), t.substr(17, 8));
    }
    if (t.size() == 24) {  // Sun Nov  6 08:49:37 1994
        return instant(digits(t.substr(20, 4)), month(t.substr(4, 3)), digits(t.substr(8, 2)), t.substr(11, 8));
    }
    std::string_view rest = t.substr(t.find(", ") + 2);  // Sunday, 06-Nov-94 08:49:37 GMT
    const int yy = digits(rest.substr(7, 2));
    return instant(yy < 70 ? 2000 + yy : 1900 + yy, month(rest.substr(3, 3)), digits(rest.substr(0, 2)),
                   rest.substr(10, 8));
}

std::string format(std::int64_t seconds, const char* layout) {
    std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    const std::size_t n = std::strftime(buffer, sizeof buffer, layout, &tm);
    return std::string(buffer, n);
}

// The hint a date gives at `now_ns`, computed without any chance of overflow.
std::optional<std::uint32_t> hint_for(std::int64_t date, std::int64_t now_ns) {
    const __int128 ahead = static_cast<__int128>(date) * kNs - now_ns;
    if (ahead <= 0) return std::nullopt;
    const __int128 seconds = (ahead + kNs - 1) / kNs;
    if (seconds > 0xFFFF'FFFF) return std::nullopt;
    return static_cast<std::uint32_t>(seconds);
}

bool trimmable(char c) { return c == ' ' || c == '\t'; }

void check_retry_after(std::string_view value, system_clock::time_point now, std::int64_t now_ns) {
    const auto hint = retry_after_seconds(value, now);
    if (hint) check(*hint >= 1);
    for (unsigned char c : value) {
        if ((c < 0x20 || c > 0x7E) && c != '\t') {
            check(!hint);
            return;
        }
    }
    // More white space around the value changes nothing.
    check(retry_after_seconds(" \t" + std::string(value) + "\t ", now) == hint);

    std::string_view trimmed = value;
    while (!trimmed.empty() && trimmable(trimmed.front())) trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmable(trimmed.back())) trimmed.remove_suffix(1);
    std::string_view numeric = trimmed.starts_with('+') ? trimmed.substr(1) : trimmed;
    const bool all_digits =
        !numeric.empty() && numeric.find_first_not_of("0123456789") == std::string_view::npos;
    if (all_digits) {
        // Delta seconds: 1 to 2^32-1, leading zeros allowed.
        const auto significant = numeric.find_first_not_of('0');
        std::optional<std::uint32_t> expected;
        if (significant != std::string_view::npos && numeric.size() - significant <= 10) {
            const std::uint64_t n = std::stoull(std::string(numeric.substr(significant)));
            if (n <= 0xFFFF'FFFFull) expected = static_cast<std::uint32_t>(n);
        }
        check(hint == expected);
        return;
    }
    const auto date = parse_http_date(trimmed);
    check(hint == (date ? hint_for(*date, now_ns) : std::nullopt));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 16) return 0;
    const std::int64_t now_ns =
        (kYear2000 + static_cast<std::int64_t>(u64(data) % static_cast<std::uint64_t>(kYear2100 - kYear2000))) * kNs +
        static_cast<std::int64_t>(u64(data) >> 40) % kNs;
    const system_clock::time_point now{std::chrono::duration_cast<system_clock::duration>(std::chrono::nanoseconds(now_ns))};
    const std::string_view text(reinterpret_cast<const char*>(data) + 16, size - 16);

    if (auto date = parse_http_date(text)) check(*date == named_instant(text));
    check_retry_after(text, now, now_ns);

    // An instant from 1970 to 9999, in each form that can name it.
    const auto seconds = static_cast<std::int64_t>(u64(data + 8) % static_cast<std::uint64_t>(kYear10000));
    const std::string imf = format(seconds, "%a, %d %b %Y %H:%M:%S GMT");
    const std::string asctime = format(seconds, "%a %b %e %H:%M:%S %Y");
    check(parse_http_date(imf) == seconds);
    check(parse_http_date(asctime) == seconds);
    // RFC 850 names 1970 to 2069 with two digits; curl reads "70" as 2070, so that year is refused.
    if (seconds >= days_from_civil(1971, 1, 1) * 86'400 && seconds < days_from_civil(2070, 1, 1) * 86'400) {
        check(parse_http_date(format(seconds, "%A, %d-%b-%y %H:%M:%S GMT")) == seconds);
    }
    check_retry_after(imf, now, now_ns);
    return 0;
}
