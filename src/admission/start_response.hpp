// The control plane's answer to `start_attempt`, the last failure its argument reports, the
// failure an exhausted request ends with when no attempt failed, and the keys of the
// tool-search round reply's rejection form.
#pragma once
#include "failures/errors.hpp"
#include "json/fault.hpp"

#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::waterfall {

struct StartResponse {
    std::optional<std::string> attempt_id;
    std::optional<std::uint64_t> route_depth;  // index of the rung in the admission's route
    bool exhausted = false;
    bool known_unbilled = false;  // copied onto the public error of an exhausted request
    std::optional<errors::Failure> failure;
};

// The whole reply: one object (or array of the five values in order), white space after it
// allowed and nothing else. A key the reply names given twice is refused.
std::expected<StartResponse, std::string> read_start_response(std::string_view text);
// The same reader with the refusal placed, for the diagnostic line.
std::expected<StartResponse, json::Fault> read_start_response_located(std::string_view text);

// Class `provider_internal`, "all exact-model deployments are unavailable", nothing else set.
errors::Failure exhaustion_failure();

// Which members of the last failure a "start_attempt" argument reports.
enum class StartFailureKeys : std::uint8_t {
    // "failure_class", "safe_message", "retryable_same_deployment", "failover_eligible",
    // "rejected_parameter", "provider_detail" (the single-answer loops).
    routing,
    // The routing six, then "customer_owned", "refusal_reason", "retry_after_seconds" (the text ladder).
    ladder,
    // The routing six, then "customer_owned", "retry_after_seconds" (the decision loop).
    decision,
};

// The "failure" member of a "start_attempt" argument: null without a failure.
boost::json::value start_failure(const std::optional<errors::Failure>& failure, StartFailureKeys keys);

namespace search_round {

// The rejection form of the tool-search round reply, keys in field order.
inline constexpr std::array<std::string_view, 2> kRejectionKeys = {"inspection_failure", "rounds"};

// The field of the rejection form a key names; nothing for a key the form ignores.
std::optional<std::size_t> rejection_field(std::string_view key);

}  // namespace search_round

}  // namespace qvn::waterfall
