// Retry-After hints: delta seconds and the three HTTP-date forms.
#include "failures/non_success.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace upstream_retry_after_test {

using namespace qvn;
using std::chrono::system_clock;

// 2023-11-14T22:13:20.500Z: half a second past a whole second.
const system_clock::time_point kNow = system_clock::time_point(std::chrono::milliseconds(1'700'000'000'500));

// Formats in UTC through gmtime_r, so the machine's time zone has no effect. Day and month names
// follow the C locale, which is English unless a program changes it. The result is 29 characters
// and fits the buffer.
std::string imf_date(std::int64_t epoch) {
    std::time_t t = static_cast<std::time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

// Spaces and tabs around the number are trimmed and a single plus is accepted. Zero gives no hint,
// and a value above 4294967295 gives none either instead of being capped.
TEST(RetryAfter, DeltaSeconds) {
    struct Case {
        std::string value;
        std::optional<std::uint32_t> hint;
    };
    // Two rows depend on how they are written. The explicit length 2 keeps the NUL, since a plain
    // literal would end at "7" and be valid. The split literal stops the hex escape from
    // swallowing the digit 7.
    for (const auto& [value, hint] : std::vector<Case>{
             {"7", 7},
             {"+7", 7},
             {" 7 ", 7},
             {"\t30\t", 30},
             {"0", std::nullopt},
             {"+0", std::nullopt},
             {"000", std::nullopt},
             {"0007", 7},
             {"4294967295", 4294967295u},
             {"4294967296", std::nullopt},
             {"99999999999999999999999", std::nullopt},
             {"-7", std::nullopt},
             {"+", std::nullopt},
             {"-", std::nullopt},
             {"++7", std::nullopt},
             {"7.5", std::nullopt},
             {"7a", std::nullopt},
             {"7 8", std::nullopt},
             {"", std::nullopt},
             {"   ", std::nullopt},
             {"7\r", std::nullopt},
             {std::string("7\0", 2), std::nullopt},
             {"\xc2\xa0" "7", std::nullopt},
         }) {
        EXPECT_EQ(upstream::retry_after_seconds(value, kNow), hint) << "value [" << value << "]";
    }
}

// The result is the time left from kNow, rounded up to whole seconds; a moment already past gives
// no hint.
TEST(RetryAfter, HttpDates) {
    const std::int64_t now_s = 1'700'000'000;  // kNow is now_s + 0.5
    struct Case {
        std::string value;
        std::optional<std::uint32_t> hint;
    };
    // The fixed strings at 22:13:23 mean now_s + 3, as now_s is 22:13:20. That is 2.5 seconds
    // ahead, hence 3.
    for (const auto& [value, hint] : std::vector<Case>{
             {imf_date(now_s + 3), 3},    // 2.5 s ahead rounds up
             {imf_date(now_s + 1), 1},    // 0.5 s ahead
             {imf_date(now_s + 3601), 3601},
             {imf_date(now_s), std::nullopt},       // half a second ago
             {imf_date(now_s - 60), std::nullopt},
             {" " + imf_date(now_s + 3) + " ", 3},
             {"Tuesday, 14-Nov-23 22:13:23 GMT", 3},  // RFC 850
             {"Tue Nov 14 22:13:23 2023", 3},         // asctime
             {"Tue, 14 Nov 2023 22:13:23 UTC", std::nullopt},
             {"Tue, 14 Nov 2023 22:13:23", std::nullopt},
             {"Tue, 31 Nov 2023 22:13:23 GMT", std::nullopt},
             {"Tue, 14 Nov 2023 24:13:23 GMT", std::nullopt},
             {"2023-11-14T22:13:23Z", std::nullopt},
             {"tomorrow", std::nullopt},
         }) {
        EXPECT_EQ(upstream::retry_after_seconds(value, kNow), hint) << "value [" << value << "]";
    }
}

TEST(RetryAfter, ParsesTheThreeDateForms) {
    // One instant in three spellings; the two-digit year 94 must come out as 1994.
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"}) {
        EXPECT_EQ(upstream::parse_http_date(text), std::optional<std::int64_t>(784111777)) << text;
    }
    EXPECT_EQ(upstream::parse_http_date("Thu, 29 Feb 2024 00:00:00 GMT"), std::optional<std::int64_t>(1709164800));
    EXPECT_FALSE(upstream::parse_http_date("Thu, 29 Feb 2023 00:00:00 GMT").has_value());
    // The day needs two digits in this form, though the asctime form pads with a space.
    EXPECT_FALSE(upstream::parse_http_date("Sun, 6 Nov 1994 08:49:37 GMT").has_value());
    EXPECT_FALSE(upstream::parse_http_date("Funday, 06-Nov-94 08:49:37 GMT").has_value());
}

// The first value, 9, wins over 12 although the names differ in case, so lookup ignores case.
TEST(RetryAfter, FirstHeaderDecides) {
    upstream::http::Headers headers;
    headers.append("Retry-After", "9");
    headers.append("retry-after", "12");
    headers.append("x-ratelimit-remaining-requests", "0");
    auto facts = upstream::rate_limit_facts(headers, kNow);
    EXPECT_EQ(facts.retry_after, std::optional<std::uint32_t>(9));
    ASSERT_TRUE(facts.headers.has_value());
    EXPECT_TRUE(facts.headers->contains("retry-after"));
    EXPECT_TRUE(facts.headers->contains("x-ratelimit-remaining-requests"));

    // With no relevant header, headers stays unset and isn't an empty object.
    upstream::http::Headers none;
    none.append("content-type", "application/json");
    auto empty = upstream::rate_limit_facts(none, kNow);
    EXPECT_FALSE(empty.retry_after.has_value());
    EXPECT_FALSE(empty.headers.has_value());
}

}  // namespace
