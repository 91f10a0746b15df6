/*
 * Builds the failures that a provider attempt ends with before its body has been read, either from
 * a broken connection or from an HTTP status. Both builders go through flagged_failure, which
 * takes the class, a fixed sentence and the two retry flags together, so each call states its
 * whole policy in one place.
 */
#include "failures/transport_failure.hpp"

namespace qvn::upstream {

errors::Failure flagged_failure(errors::FailureClass failure_class, std::string_view message,
                                bool retryable_same_deployment, bool failover_eligible) {
    errors::Failure failure = errors::Failure::make(failure_class, std::string(message));
    failure.retryable_same_deployment = retryable_same_deployment;
    failure.failover_eligible = failover_eligible;
    return failure;
}

errors::Failure transport_failed(std::optional<std::string> provider_detail) {
    auto failure = flagged_failure(errors::FailureClass::transport, kTransportFailedMessage, true, true);
    failure.provider_detail = std::move(provider_detail);
    return failure;
}

// Statuses with a meaning of their own are handled in the switch; the rest fall to the range tests
// below, which must stay in ascending order. So 302 becomes provider_internal with failover only,
// 422 becomes invalid_request with neither flag, and 503 becomes provider_internal with both.
errors::Failure transport_failure(std::uint16_t status) {
    using errors::FailureClass;
    switch (status) {
        case 401:
        case 403:
            return flagged_failure(FailureClass::provider_authentication, kProviderAuthenticationMessage, false, true);
        case 402: return flagged_failure(FailureClass::provider_quota, kProviderQuotaMessage, false, true);
        case 404: return flagged_failure(FailureClass::provider_not_found, kProviderNotFoundMessage, false, true);
        case 408:
            return flagged_failure(FailureClass::timeout, "provider request timed out; retry the request", true, true);
        // Failover is allowed, but a repeat on the same deployment is not, unlike the timeout
        // above.
        case 429: return flagged_failure(FailureClass::throttled, kProviderThrottledMessage, false, true);
        case 409:
        case 425:
            return flagged_failure(FailureClass::provider_internal,
                                   "provider reported a transient conflict; retry the request", true, true);
        default: break;
    }
    if (status < 400)
        return flagged_failure(FailureClass::provider_internal,
                               "provider returned an unexpected status; retry the request", false, true);
    if (status < 500) return flagged_failure(FailureClass::invalid_request, kProviderRejectedMessage, false, false);
    return flagged_failure(FailureClass::provider_internal, "provider service failed; retry after a short delay", true,
                           true);
}

}  // namespace qvn::upstream
