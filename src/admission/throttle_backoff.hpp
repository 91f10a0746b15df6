// The re-dial policy for a rung the provider throttled, given by the admission or by a rung.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>

namespace qvn::throttle_backoff {

struct ThrottleRedial {
    std::uint32_t max_attempts = 0;
    std::uint64_t base_delay_ms = 0;
    std::uint64_t max_delay_ms = 0;
};

// An object with the three keys (others ignored) or an array of the three values in order.
std::expected<ThrottleRedial, std::string> read_throttle_redial(const boost::json::value& value);

}  // namespace qvn::throttle_backoff
