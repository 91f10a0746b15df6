// The provider's rate-limit response headers, harvested as insertion-ordered facts that
// travel with a failure to settlement and the control plane.
#pragma once
#include <boost/json/object.hpp>

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::rate_limit_headers {

inline constexpr std::array<std::string_view, 23> kRateLimitHeaderNames = {
    "retry-after",
    "x-ratelimit-limit-requests",
    "x-ratelimit-remaining-requests",
    "x-ratelimit-limit-tokens",
    "x-ratelimit-remaining-tokens",
    "anthropic-ratelimit-requests-limit",
    "anthropic-ratelimit-requests-remaining",
    "anthropic-ratelimit-tokens-limit",
    "anthropic-ratelimit-tokens-remaining",
    "x-codex-primary-used-percent",
    "x-codex-primary-reset-after-seconds",
    "x-codex-primary-reset-at",
    "x-codex-primary-window-minutes",
    "x-codex-secondary-used-percent",
    "x-codex-secondary-reset-after-seconds",
    "x-codex-secondary-reset-at",
    "x-codex-secondary-window-minutes",
    "anthropic-ratelimit-unified-5h-utilization",
    "anthropic-ratelimit-unified-5h-reset",
    "anthropic-ratelimit-unified-5h-status",
    "anthropic-ratelimit-unified-7d-utilization",
    "anthropic-ratelimit-unified-7d-reset",
    "anthropic-ratelimit-unified-7d-status",
};

// A response's header map as the harvest sees it: the raw bytes of the first value of a
// header, looked up by its lower-case name, or nothing when the header is absent.
using HeaderLookup = std::function<std::optional<std::string_view>(std::string_view lowercase_name)>;

// Header (name, raw value) pairs in arrival order; names compare ignoring ASCII case.
using HeaderList = std::span<const std::pair<std::string, std::string>>;

// The first value of a header in the list, or nothing.
std::optional<std::string_view> first_header_value(HeaderList headers, std::string_view name);

// The qualifying headers (visible ASCII and tab only; empty qualifies) in table order, or
// nothing when none qualified.
std::optional<boost::json::object> harvest_rate_limit_headers(const HeaderLookup& headers);
std::optional<boost::json::object> harvest_rate_limit_headers(HeaderList headers);

}  // namespace qvn::rate_limit_headers
