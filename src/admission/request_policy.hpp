// The retry delay policy of a request, as the admission carries it.
#pragma once
#include <boost/json/value.hpp>

#include <chrono>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qvn::request_policy {

// Retry delays min(base_delay_ms × multiplier^n, max_delay_ms), jittered by the ladder.
struct Exponential {
    std::uint64_t base_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;
    double multiplier = 0;
};

// Tagged by "type": "none" (no delay policy) or "exponential". Ranges are the ladder's to check.
struct Backoff {
    std::optional<Exponential> exponential;  // nothing: the "none" policy

    bool is_none() const { return !exponential; }
    // "exponential": min(base × multiplier^n, max) ms × (0.5 + 0.5 × clamp(u, 0, 1)); "none": 0.
    std::chrono::nanoseconds delay(std::uint32_t n, double u) const;
};

// An object tagged by "type", or an array whose first element is the tag and whose further
// elements are the variant's values. The exponential form refuses keys it does not name.
std::expected<Backoff, std::string> read_backoff(const boost::json::value& value);

}  // namespace qvn::request_policy
