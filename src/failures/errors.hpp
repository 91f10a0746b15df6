// The internal failure value, its classes and refusal reasons, and the client-visible
// public error with the mapping between them.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::errors {

enum class FailureClass : std::uint8_t {
    invalid_request,
    unsupported_capability,
    authentication,
    authorization,
    quota_exceeded,
    throttled,
    transport,
    timeout,
    provider_authentication,
    provider_not_found,
    provider_quota,
    refusal,
    empty_completion,
    malformed_response,
    provider_internal,
    cancelled,
    guardrail,
    internal,
    unavailable,
};
inline constexpr std::size_t kFailureClassCount = 19;

enum class RefusalReason : std::uint8_t {
    cyber_policy,
    cbrn,
    content_policy,
    recitation,
    data_inspection,
    unspecified,
};
inline constexpr std::size_t kRefusalReasonCount = 6;

std::string_view failure_class_name(FailureClass value);
std::optional<FailureClass> failure_class_from_name(std::string_view name);
std::string_view refusal_reason_name(RefusalReason value);
std::optional<RefusalReason> refusal_reason_from_name(std::string_view name);
// "cybersecurity policy", …; empty for unspecified.
std::string_view refusal_policy_wording(RefusalReason value);

// Reads an enumeration value: its name as a string, or {"name": null}; with allow_number
// also its index (for answers first held as generic JSON). Errors list the accepted names.
std::expected<FailureClass, std::string> read_failure_class(const boost::json::value& value, bool allow_number = false);
std::expected<RefusalReason, std::string> read_refusal_reason(const boost::json::value& value,
                                                              bool allow_number = false);

struct PublicError;

inline constexpr std::string_view kMalformedResponseMessage =
    "provider returned a malformed response; retry the request";
// A refusal's message, followed by ": <policy wording>" when the reason is known.
inline constexpr std::string_view kRefusedMessage = "provider refused the request";
// The request's execution deadline passed (the relay's reads, the explicit cache's steps).
inline constexpr std::string_view kExecutionDeadlineMessage = "gateway execution deadline exceeded";

struct Failure {
    FailureClass failure_class = FailureClass::internal;
    std::string safe_message;
    bool retryable_same_deployment = false;
    bool failover_eligible = false;
    std::optional<std::string> rejected_parameter;
    std::optional<std::string> provider_detail;
    std::optional<std::uint32_t> retry_after_seconds;
    bool customer_owned = false;
    bool decision_provider_rejected = false;
    std::optional<RefusalReason> refusal_reason;
    std::optional<boost::json::object> rate_limit_headers;
    // Set only by the Responses normalizer; never read from or written to JSON.
    bool encrypted_content_rejected = false;
    // Set where a failure is built that must end the attempt as it is: recovery at the end of a
    // stream never turns it into events. In memory only; never read from or written to JSON.
    bool unrecoverable = false;

    // C++ spelling of the system's `new`.
    static Failure make(FailureClass failure_class, std::string safe_message);
    static Failure empty_completion();
    // The request's own execution deadline passed (class timeout, kExecutionDeadlineMessage).
    static Failure execution_deadline();
    static Failure refusal(RefusalReason reason);

    // Maps to the client-visible error (without the boundary).
    PublicError public_error() const;
    // The failure that may be shown: a precise malformed-response message moves to
    // provider_detail (and to a diagnostic line) behind the generic sentence.
    Failure boundary() const;
    // Attaches harvested rate-limit facts and a Retry-After hint (see the envelope module).
    Failure with_rate_limit_facts(std::optional<boost::json::object> rate_limit_headers,
                                  std::optional<std::uint32_t> retry_after_hint) const;
};

// Reads a Failure from a JSON value: null gives nothing; an object or an array of the
// eleven members in field order gives a Failure; anything else is an error.
std::expected<std::optional<Failure>, std::string> read_failure(const boost::json::value& value);
// Reads a required Failure (null is an error).
std::expected<Failure, std::string> read_required_failure(const boost::json::value& value);

std::string_view default_error_type();  // "invalid_request_error"

struct PublicError {
    std::uint16_t status_code = 500;
    std::string code;
    std::string message;
    std::string error_type;
    std::optional<std::string> param;
    std::optional<std::uint32_t> retry_after_seconds;
    bool known_unbilled = false;
    std::optional<RefusalReason> refusal_reason;

    // C++ spelling of the system's `new`.
    static PublicError make(std::uint16_t status_code, std::string_view code, std::string_view message,
                            std::string_view error_type);

    // 500 "internal_error": the answer to anything the gateway itself got wrong.
    static PublicError internal();

    // {"error":{"message","type","param","code"[,"refusal_reason"]}}
    boost::json::value json_body() const;
};

// Compact JSON of every field for Python; "{}" if writing fails.
std::string error_payload(const PublicError& error);

// Reads the `public_error_json` of a control-plane exception.
std::expected<PublicError, std::string> read_public_error(std::string_view text);

}  // namespace qvn::errors
