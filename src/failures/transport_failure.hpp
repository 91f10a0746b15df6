// The failure a non-success provider HTTP status becomes before any body is read.
#pragma once
#include "failures/errors.hpp"

#include <cstdint>
#include <string_view>

namespace qvn::upstream {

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

// No provider detail, rejected parameter, retry-after value, rate-limit headers or refusal
// reason: callers attach those from the body and headers afterwards.
errors::Failure transport_failure(std::uint16_t status);

}  // namespace qvn::upstream
