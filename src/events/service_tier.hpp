// The service tier a provider reports over one stream, folded into one verdict: a single
// normalized tier ("default", "flex", "priority"), or none when reports were unusable or disagreed.
#pragma once
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvn::service_tier {

// "default" and "standard" -> "default", "priority" and "fast" -> "priority", "flex" -> "flex".
std::optional<std::string_view> normalize_tier(std::string_view reported);

struct ServiceTierObservation {
    enum class State : std::uint8_t { unobserved, consistent, unrecognized, conflicting };

    std::optional<std::string_view> tier;  // one of the three static names; only when consistent
    State state = State::unobserved;

    // The provider's "service_tier" member (nullptr when missing). Unrecognized and
    // conflicting are final for the stream.
    void observe(const boost::json::value* value);

    friend bool operator==(const ServiceTierObservation&, const ServiceTierObservation&) = default;
};

}  // namespace qvn::service_tier
