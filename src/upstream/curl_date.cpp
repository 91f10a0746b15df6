#include "upstream/curl_date.hpp"

#include <curl/curl.h>

#include <ctime>
#include <string>

namespace qvn::upstream {

std::optional<std::int64_t> curl_date(std::string_view text) {
    // curl_getdate reads a C string: an embedded NUL would cut the text.
    if (text.find('\0') != std::string_view::npos) return std::nullopt;
    const std::string owned(text);
    const time_t value = curl_getdate(owned.c_str(), nullptr);
    if (value == static_cast<time_t>(-1)) return std::nullopt;
    return static_cast<std::int64_t>(value);
}

}  // namespace qvn::upstream
