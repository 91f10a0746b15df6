#include "failures/rate_limit_headers.hpp"

#include "base/ascii.hpp"
#include "failures/errors.hpp"

#include <array>

namespace qvn::rate_limit_headers {
namespace {

bool printable(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

// Each name's first value, in table order.
using FirstValues = std::array<std::optional<std::string_view>, kRateLimitHeaderNames.size()>;

// The first letters of the table's names: a header starting otherwise is none of them.
constexpr std::array<bool, 256> kInitials = [] {
    std::array<bool, 256> initials{};
    for (std::string_view name : kRateLimitHeaderNames) initials[static_cast<unsigned char>(name.front())] = true;
    return initials;
}();

// The qualifying values as facts, or nothing when none qualified.
std::optional<boost::json::object> facts_from(const FirstValues& values) {
    boost::json::object facts;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!values[i] || !printable(*values[i])) continue;
        facts[kRateLimitHeaderNames[i]] = *values[i];
    }
    if (facts.empty()) return std::nullopt;
    return facts;
}

}  // namespace

std::optional<std::string_view> first_header_value(HeaderList headers, std::string_view name) {
    for (const auto& [header, value] : headers)
        if (ascii::iequals(header, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<boost::json::object> harvest_rate_limit_headers(const HeaderLookup& headers) {
    FirstValues values;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = headers(kRateLimitHeaderNames[i]);
    return facts_from(values);
}

std::optional<boost::json::object> harvest_rate_limit_headers(HeaderList headers) {
    // One pass over the list, which every provider answer goes through; most carry none of the
    // names.
    FirstValues values;
    for (const auto& [header, value] : headers) {
        if (header.empty() || !kInitials[static_cast<unsigned char>(ascii::lower(header.front()))]) continue;
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] || !ascii::iequals(header, kRateLimitHeaderNames[i])) continue;
            values[i] = value;
            break;
        }
    }
    return facts_from(values);
}

}  // namespace qvn::rate_limit_headers

namespace qvn::errors {

Failure Failure::with_rate_limit_facts(std::optional<boost::json::object> rate_limit_headers,
                                       std::optional<std::uint32_t> retry_after_hint) const {
    Failure failure = *this;
    failure.rate_limit_headers = std::move(rate_limit_headers);
    if (failure.failure_class == FailureClass::throttled && !failure.retry_after_seconds)
        failure.retry_after_seconds = retry_after_hint;
    return failure;
}

}  // namespace qvn::errors
