// The failures of the provider transport: a connection or body that broke, and what a
// non-success HTTP status becomes before any body is read.
#pragma once
#include "failures/errors.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::upstream {

inline constexpr std::string_view kTransportFailedMessage = "provider transport failed; retry the request";

// Sentences shared with the classification of errors a provider declares in its stream.
inline constexpr std::string_view kProviderAuthenticationMessage =
    "provider authentication failed; ask the gateway operator to verify the provider connection credential";
inline constexpr std::string_view kProviderQuotaMessage =
    "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider "
    "account";
inline constexpr std::string_view kProviderNotFoundMessage =
    "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the catalog";
inline constexpr std::string_view kProviderThrottledMessage =
    "provider throttled the request; retry after the delay in the Retry-After header";
inline constexpr std::string_view kProviderRejectedMessage =
    "provider rejected the request; verify the request fields against the model alias capabilities";

// A failure of the class and message with the two flags the attempt ladder reads.
errors::Failure flagged_failure(errors::FailureClass failure_class, std::string_view message,
                                bool retryable_same_deployment, bool failover_eligible);

// The connection or the response body broke: class transport, retryable on the same
// deployment and failover-eligible.
errors::Failure transport_failed(std::optional<std::string> provider_detail);

// No provider detail, rejected parameter, retry-after value, rate-limit headers or refusal
// reason: callers attach those from the body and headers afterwards.
errors::Failure transport_failure(std::uint16_t status);

}  // namespace qvn::upstream
