#include "failures/rate_limit_headers.hpp"

#include "base/ascii.hpp"
#include "failures/errors.hpp"

namespace qvn::rate_limit_headers {
namespace {

bool printable(std::string_view value) {
    for (unsigned char c : value)
        if (!(c == '\t' || (c >= 32 && c <= 126))) return false;
    return true;
}

}  // namespace

std::optional<std::string_view> first_header_value(HeaderList headers, std::string_view name) {
    for (const auto& [header, value] : headers)
        if (ascii::iequals(header, name)) return std::string_view(value);
    return std::nullopt;
}

std::optional<boost::json::object> harvest_rate_limit_headers(const HeaderLookup& headers) {
    boost::json::object facts;
    for (std::string_view name : kRateLimitHeaderNames) {
        auto value = headers(name);
        if (!value || !printable(*value)) continue;
        facts[name] = *value;
    }
    if (facts.empty()) return std::nullopt;
    return facts;
}

std::optional<boost::json::object> harvest_rate_limit_headers(HeaderList headers) {
    // One pass over the list, which every provider answer goes through: most carry none of the
    // names, and a header can only be one of them when it starts as one of them does.
    std::array<std::optional<std::string_view>, kRateLimitHeaderNames.size()> first{};
    bool any = false;
    for (const auto& [header, value] : headers) {
        if (header.empty()) continue;
        const char initial = ascii::lower(header.front());
        if (initial != 'r' && initial != 'x' && initial != 'a') continue;
        for (std::size_t i = 0; i < kRateLimitHeaderNames.size(); ++i) {
            if (first[i] || !ascii::iequals(header, kRateLimitHeaderNames[i])) continue;
            first[i] = value;
            any = true;
            break;
        }
    }
    if (!any) return std::nullopt;
    return harvest_rate_limit_headers(HeaderLookup([&first](std::string_view name) -> std::optional<std::string_view> {
        for (std::size_t i = 0; i < kRateLimitHeaderNames.size(); ++i)
            if (kRateLimitHeaderNames[i] == name) return first[i];
        return std::nullopt;
    }));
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
