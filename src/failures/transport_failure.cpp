#include "failures/transport_failure.hpp"

namespace qvn::upstream {
namespace {

errors::Failure with_flags(errors::FailureClass failure_class, std::string_view message, bool retryable,
                           bool failover) {
    errors::Failure failure = errors::Failure::make(failure_class, std::string(message));
    failure.retryable_same_deployment = retryable;
    failure.failover_eligible = failover;
    return failure;
}

}  // namespace

errors::Failure transport_failure(std::uint16_t status) {
    using errors::FailureClass;
    switch (status) {
        case 401:
        case 403: return with_flags(FailureClass::provider_authentication, kProviderAuthenticationMessage, false, true);
        case 402: return with_flags(FailureClass::provider_quota, kProviderQuotaMessage, false, true);
        case 404: return with_flags(FailureClass::provider_not_found, kProviderNotFoundMessage, false, true);
        case 408: return with_flags(FailureClass::timeout, "provider request timed out; retry the request", true, true);
        case 429: return with_flags(FailureClass::throttled, kProviderThrottledMessage, false, true);
        case 409:
        case 425:
            return with_flags(FailureClass::provider_internal,
                              "provider reported a transient conflict; retry the request", true, true);
        default: break;
    }
    if (status < 400)
        return with_flags(FailureClass::provider_internal, "provider returned an unexpected status; retry the request",
                          false, true);
    if (status < 500) return with_flags(FailureClass::invalid_request, kProviderRejectedMessage, false, false);
    return with_flags(FailureClass::provider_internal, "provider service failed; retry after a short delay", true,
                      true);
}

}  // namespace qvn::upstream
