// The decision pieces of the retry ladder after a failed attempt: the jitter unit, whether any
// further attempt is possible, a rung's expected time to first byte, the re-dial of a throttled
// rung and the same-rung retry under the admission's backoff. Pure functions of their arguments
// and the `now` they are given.
#pragma once
#include "admission/request_policy.hpp"
#include "admission/throttle_backoff.hpp"
#include "admission/wire.hpp"
#include "failures/errors.hpp"
#include "rt/time.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace qvn::throttle_backoff {

// A float in [0, 1): SipHash-1-3 of the key, 0xFF and `n` (4 bytes little-endian) under the
// calling thread's random keys, which change after every call.
double jitter_unit(std::string_view key, std::uint32_t n);

// SipHash-1-3 of `bytes` under the key words (k0, k1), each read as 8 bytes little-endian.
std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

// The jitter unit under the given key words, leaving the thread's own untouched.
double jitter_unit_keyed(std::uint64_t k0, std::uint64_t k1, std::string_view key, std::uint32_t n);

struct JitterKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
    friend bool operator==(const JitterKeys&, const JitterKeys&) = default;
};

// The key words the calling thread's next `jitter_unit` will use (drawn first when it has none).
JitterKeys thread_jitter_keys();

}  // namespace qvn::throttle_backoff

namespace qvn::request_policy {

// The request's timing inputs, taken by the ladder from its attempt context.
struct Timing {
    rt::Instant request_deadline{};
    std::optional<rt::Instant> pre_first_byte_deadline;
    rt::Duration first_byte_timeout{};
    double first_byte_seconds_per_million_input_tokens = 0;
    double estimated_input_tokens = 0;
    std::string_view request_id;
    std::optional<Backoff> backoff;
    std::optional<throttle_backoff::ThrottleRedial> throttle_redial;
};

struct RetryNotApplicable {
    friend bool operator==(const RetryNotApplicable&, const RetryNotApplicable&) = default;
};
struct RetryRefused {
    friend bool operator==(const RetryRefused&, const RetryRefused&) = default;
};
// Not applicable, refused (the failure is then reported as not retryable), or the delay.
using SameRungRetry = std::variant<RetryNotApplicable, RetryRefused, rt::Duration>;

// `same_rung_attempts` counts the failed attempt.
SameRungRetry same_rung_retry(const Timing& timing, const waterfall::wire::DeploymentWire& rung,
                              const errors::Failure& failure, std::uint32_t same_rung_attempts,
                              std::uint32_t maximum_same_deployment_attempts, rt::Instant now);

}  // namespace qvn::request_policy

namespace qvn::throttle_backoff {

// The delay before re-dialling a throttled rung; nothing when it is not re-dialled.
std::optional<rt::Duration> redial_decision(const request_policy::Timing& timing,
                                            const waterfall::wire::DeploymentWire& rung, const errors::Failure& failure,
                                            std::uint32_t redials_done, std::uint32_t attempts, rt::Instant now);

}  // namespace qvn::throttle_backoff

namespace qvn::waterfall {

// base + rate × tokens / 1e6 (the rung's values over the configured ones), at least 1 ms.
rt::Duration expected_first_byte(const request_policy::Timing& timing, const wire::DeploymentWire& rung);

namespace successor {

// Whether another attempt can follow the failure: on the same rung, or on a later rung its
// failover rules admit.
bool successor_possible(std::uint32_t maximum_total_attempts, std::uint32_t same_rung_limit,
                        std::span<const wire::DeploymentWire> route, rt::Instant deadline, std::uint32_t attempts,
                        std::uint32_t same_rung_attempts, std::optional<std::size_t> current_depth,
                        const errors::Failure& failure, bool refusal_failover, rt::Instant now);

}  // namespace successor

}  // namespace qvn::waterfall
