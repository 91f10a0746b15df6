// libcurl's HTTP-date reader, for the callers that put their own checks on top of it.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::upstream {

// Seconds since the Unix epoch of a date libcurl can read (it is lenient: check the form
// first); nothing when it cannot.
std::optional<std::int64_t> curl_date(std::string_view text);

}  // namespace qvn::upstream
