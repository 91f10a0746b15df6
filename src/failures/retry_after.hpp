// The Retry-After hint of a provider answer and the HTTP-date it may be written as: byte-level,
// apart from the rest of the status classification so that it is fuzzed without the client.
// The functions keep the namespace they are known by.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::upstream {

// The Retry-After hint of one header value at wall-clock time `now`: delta seconds (an optional
// "+", digits only, 1 to 4,294,967,295) or an HTTP-date in the future (seconds until it,
// rounded up). Values with bytes outside printable ASCII and tab give nothing.
std::optional<std::uint32_t> retry_after_seconds(std::string_view value, std::chrono::system_clock::time_point now);

// An RFC 9110 HTTP-date (IMF-fixdate, RFC 850 or asctime form) as seconds since 1970.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace qvn::upstream
