/*
 * Carries failures between their JSON form, the Failure struct and the error shown to a client.
 * read_failure fills a Failure member by member through read_member, while the factories build the
 * common ones directly. public_error then maps the failure class to a status, code, type and
 * message, which json_body wraps for the client and error_payload writes as flat text that
 * read_public_error can read. The name tables serve both reading and writing and are indexed by
 * enum value, so their order must match the enums.
 */
#include "failures/errors.hpp"

#include "json/diag.hpp"
#include "json/writer.hpp"
#include "base/utf8.hpp"
#include "json/fields.hpp"
#include "json/reader.hpp"

namespace qvn::errors {
namespace {

// The position is the enum's number. Moving a name changes what failure_class_name returns and
// what a numeric class means to read_enum. Raising the count without adding a name would leave an
// empty entry at the end, which empty text would then match.
constexpr std::array<std::string_view, kFailureClassCount> kFailureClassNames = {
    "invalid_request", "unsupported_capability", "authentication", "authorization", "quota_exceeded",
    "throttled", "transport", "timeout", "provider_authentication", "provider_not_found",
    "provider_quota", "refusal", "empty_completion", "malformed_response", "provider_internal",
    "cancelled", "guardrail", "internal", "unavailable",
};

constexpr std::array<std::string_view, kRefusalReasonCount> kRefusalReasonNames = {
    "cyber_policy", "cbrn", "content_policy", "recitation", "data_inspection", "unspecified",
};

// Runs parallel to kRefusalReasonNames, so a new reason needs an entry at the same index in both.
// Failure::refusal puts this wording after a colon for each reason except unspecified.
constexpr std::array<std::string_view, kRefusalReasonCount> kRefusalWording = {
    "cybersecurity policy", "biological/chemical safety policy", "content policy",
    "recitation of copyrighted material", "data inspection", "",
};

// Lists the accepted names but not the rejected value: "unknown failure class, expected one of
// `invalid_request`, `unsupported_capability`, ...".
template <std::size_t N>
std::string unknown_variant(std::string_view what, const std::array<std::string_view, N>& names) {
    std::string out = "unknown ";
    out += what;
    out += ", expected one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

// Accepts a name as plain text or as the single key of an object whose value is null, so "timeout"
// and {"timeout": null} read alike. With allow_number an integer is taken as the table index.
// Names must match exactly, including case.
template <typename Enum, std::size_t N>
std::expected<Enum, std::string> read_enum(const boost::json::value& value, const std::array<std::string_view, N>& names,
                                           std::string_view what, bool allow_number) {
    std::string_view name;
    if (value.is_string()) {
        name = std::string_view(value.get_string().data(), value.get_string().size());
    } else if (value.is_object() && value.get_object().size() == 1 &&
               value.get_object().begin()->value().is_null()) {
        const auto& key = value.get_object().begin()->key();
        name = std::string_view(key.data(), key.size());
    } else if (allow_number && json::is_integer(value)) {
        auto index = json::as_u64(value);
        // The bound keeps the cast within the named values. For failure classes 5 gives throttled,
        // while a negative number or one at or past N gets the unknown-variant message.
        if (index && *index < N) return static_cast<Enum>(*index);
        return std::unexpected(unknown_variant(what, names));
    } else {
        return std::unexpected(std::string("invalid type for ") + std::string(what) + ": expected a string, found " +
                               std::string(json::type_name(value)));
    }
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == name) return static_cast<Enum>(i);
    return std::unexpected(unknown_variant(what, names));
}

// This order is a contract in three places: the positions of the array form, the case numbers in
// read_member, and the rule in read_failure that the first two are required. Append new keys at
// the end, or stored arrays change meaning.
constexpr std::array<std::string_view, 11> kFailureKeys = {
    "failure_class", "safe_message", "retryable_same_deployment", "failover_eligible", "rejected_parameter",
    "provider_detail", "retry_after_seconds", "customer_owned", "decision_provider_rejected", "refusal_reason",
    "rate_limit_headers",
};

// Reads one member of a Failure by its position in the field order; `v` is never absent here.
std::expected<void, std::string> read_member(Failure& f, std::size_t index, const boost::json::value& v) {
    std::string_view key = kFailureKeys[index];
    // A flag has no "absent" value, so null is an error here, unlike in want_text.
    auto want_flag = [&](bool& out) -> std::expected<void, std::string> {
        if (!v.is_bool()) return std::unexpected(json::invalid_type(key, "a boolean", v));
        out = v.get_bool();
        return {};
    };
    auto want_text = [&](std::optional<std::string>& out) -> std::expected<void, std::string> {
        // Null leaves the optional as it was, which in a fresh Failure means its default.
        if (v.is_null()) return {};
        if (!v.is_string()) return std::unexpected(json::invalid_type(key, "a string", v));
        out = std::string(v.get_string());
        return {};
    };
    switch (index) {
        case 0: {
            // Numbers are refused here, so a failure document must spell its class by name.
            auto c = read_enum<FailureClass>(v, kFailureClassNames, "failure class", false);
            if (!c) return std::unexpected(c.error());
            f.failure_class = *c;
            return {};
        }
        case 1:
            if (!v.is_string()) return std::unexpected(json::invalid_type(key, "a string", v));
            f.safe_message = std::string(v.get_string());
            return {};
        case 2: return want_flag(f.retryable_same_deployment);
        case 3: return want_flag(f.failover_eligible);
        case 4: return want_text(f.rejected_parameter);
        case 5: return want_text(f.provider_detail);
        case 6: {
            if (v.is_null()) return {};
            auto n = json::as_u64(v);
            // Without the upper bound the cast below would drop high bits: 4294967296 would turn
            // into a wait of 0 seconds.
            if (!n || *n > UINT32_MAX)
                return std::unexpected(json::invalid_type(key, "an integer from 0 to 4294967295", v));
            f.retry_after_seconds = static_cast<std::uint32_t>(*n);
            return {};
        }
        case 7: return want_flag(f.customer_owned);
        case 8: return want_flag(f.decision_provider_rejected);
        case 9: {
            if (v.is_null()) return {};
            auto r = read_enum<RefusalReason>(v, kRefusalReasonNames, "refusal reason", false);
            if (!r) return std::unexpected(r.error());
            f.refusal_reason = *r;
            return {};
        }
        case 10:
            if (v.is_null()) return {};
            if (!v.is_object()) return std::unexpected(json::invalid_type(key, "an object", v));
            // Only the outer type is checked; the header members are copied as they came.
            f.rate_limit_headers = v.get_object();
            return {};
    }
    return {};
}

}  // namespace

// The value is used as an index without a check, so it must be one of the declared enumerators.
std::string_view failure_class_name(FailureClass value) { return kFailureClassNames[static_cast<std::size_t>(value)]; }

// Exact match only; an unknown name gives nothing, with no message. read_failure_class is the
// variant that explains the failure.
std::optional<FailureClass> failure_class_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kFailureClassCount; ++i)
        if (kFailureClassNames[i] == name) return static_cast<FailureClass>(i);
    return std::nullopt;
}

std::string_view refusal_reason_name(RefusalReason value) { return kRefusalReasonNames[static_cast<std::size_t>(value)]; }

std::optional<RefusalReason> refusal_reason_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kRefusalReasonCount; ++i)
        if (kRefusalReasonNames[i] == name) return static_cast<RefusalReason>(i);
    return std::nullopt;
}

std::string_view refusal_policy_wording(RefusalReason value) { return kRefusalWording[static_cast<std::size_t>(value)]; }

std::expected<FailureClass, std::string> read_failure_class(const boost::json::value& value, bool allow_number) {
    return read_enum<FailureClass>(value, kFailureClassNames, "failure class", allow_number);
}

std::expected<RefusalReason, std::string> read_refusal_reason(const boost::json::value& value, bool allow_number) {
    return read_enum<RefusalReason>(value, kRefusalReasonNames, "refusal reason", allow_number);
}

// Sets only the class and the message. The other fields keep their defaults, so a factory that
// wants retry or failover must set those flags itself, as empty_completion does.
Failure Failure::make(FailureClass failure_class, std::string safe_message) {
    Failure f;
    f.failure_class = failure_class;
    f.safe_message = std::move(safe_message);
    return f;
}

Failure Failure::execution_deadline() {
    return make(FailureClass::timeout, std::string(kExecutionDeadlineMessage));
}

Failure Failure::empty_completion() {
    Failure f = make(FailureClass::empty_completion,
                     "the model ended its turn without producing any output; adjust the request (for example, end "
                     "the conversation on a user turn or ask for a text answer) and resend");
    // Both flags are set, so the failure is marked for another try on the same deployment as well
    // as for failover. If it still reaches the client, public_error makes it a 400.
    f.retryable_same_deployment = true;
    f.failover_eligible = true;
    return f;
}

Failure Failure::refusal(RefusalReason reason) {
    std::string message(kRefusedMessage);
    // For content_policy the message is kRefusedMessage followed by ": content policy"; for
    // unspecified it is kRefusedMessage alone.
    if (reason != RefusalReason::unspecified) {
        message += ": ";
        message += refusal_policy_wording(reason);
    }
    Failure f = make(FailureClass::refusal, std::move(message));
    f.refusal_reason = reason;
    return f;
}

// Null is a successful read with no failure in it, which callers must tell apart from the error
// result. Anything else must be an array in kFailureKeys order or an object with those keys.
std::expected<std::optional<Failure>, std::string> read_failure(const boost::json::value& value) {
    if (value.is_null()) return std::optional<Failure>{};
    Failure f;
    if (value.is_array()) {
        const auto& array = value.get_array();
        if (array.size() > kFailureKeys.size())
            return std::unexpected(std::string("invalid length ") + std::to_string(array.size()) +
                                   ", expected at most 11 elements");
        // The array's size is also the index of the first missing key: an empty array reports
        // failure_class, and one element reports safe_message.
        if (array.size() < 2) return std::unexpected(json::missing_field(kFailureKeys[array.size()]));
        // An array may stop early, from two elements on; the fields it does not reach keep their
        // defaults.
        for (std::size_t i = 0; i < array.size(); ++i) {
            // A null flag in the positional form is as wrong as in the object form.
            auto r = read_member(f, i, array[i]);
            if (!r) return std::unexpected(r.error());
        }
        return std::optional<Failure>(std::move(f));
    }
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a failure object, found ") +
                                                   std::string(json::type_name(value)));
    const auto& object = value.get_object();
    // Walks the known keys rather than the object's members, so unknown members are ignored and,
    // with several bad members, the first in key order is reported.
    for (std::size_t i = 0; i < kFailureKeys.size(); ++i) {
        const auto* member = object.if_contains(kFailureKeys[i]);
        if (!member) {
            // Only a missing member is handled here. A null one goes on to read_member, which
            // refuses it for these two keys and for the flags.
            if (i < 2) return std::unexpected(json::missing_field(kFailureKeys[i]));
            continue;
        }
        auto r = read_member(f, i, *member);
        if (!r) return std::unexpected(r.error());
    }
    // This flag has no entry in kFailureKeys, so a member of that name in the document has no
    // effect.
    f.encrypted_content_rejected = false;
    return std::optional<Failure>(std::move(f));
}

std::expected<Failure, std::string> read_required_failure(const boost::json::value& value) {
    auto f = read_failure(value);
    if (!f) return std::unexpected(f.error());
    // The outer result succeeded but holds no failure, which happens only for null; this caller
    // needs one.
    if (!*f) return std::unexpected(std::string("invalid type: expected a failure object, found null"));
    return std::move(**f);
}

std::string_view default_error_type() { return "invalid_request_error"; }

// Param, retry time and refusal reason are not arguments; callers that need them set them on the
// returned value.
PublicError PublicError::make(std::uint16_t status_code, std::string_view code, std::string_view message,
                              std::string_view error_type) {
    PublicError e;
    e.status_code = status_code;
    e.code = code;
    e.message = message;
    e.error_type = error_type;
    return e;
}

// Takes no cause, so the text is the same for each internal error and carries no detail of what
// went wrong.
PublicError PublicError::internal() {
    return make(500, "internal_error",
                "The gateway request failed. Retry the request; if this persists, ask the gateway operator to "
                "inspect the server logs.",
                "api_error");
}

// Builds {"error": {...}}. "param" is written as null when absent, so clients find the key either
// way, while "refusal_reason" appears only when set. The status code and the retry time are not
// part of the body.
boost::json::value PublicError::json_body() const {
    boost::json::object inner;
    // Five is the most this object can hold: four fixed members and the optional refusal reason.
    inner.reserve(5);
    inner["message"] = message;
    inner["type"] = error_type;
    if (param) {
        inner["param"] = *param;
    } else {
        inner["param"] = nullptr;
    }
    inner["code"] = code;
    if (refusal_reason) inner["refusal_reason"] = refusal_reason_name(*refusal_reason);
    boost::json::object outer;
    outer["error"] = std::move(inner);
    return outer;
}

// Unlike json_body, this flat form keeps the status code and retry time, so read_public_error can
// restore the whole error. known_unbilled and refusal_reason are left out when unset.
std::string error_payload(const PublicError& error) {
    try {
        boost::json::object o;
        o["status_code"] = error.status_code;
        o["code"] = error.code;
        o["message"] = error.message;
        o["error_type"] = error.error_type;
        if (error.param) {
            o["param"] = *error.param;
        } else {
            o["param"] = nullptr;
        }
        if (error.retry_after_seconds) {
            o["retry_after_seconds"] = *error.retry_after_seconds;
        } else {
            o["retry_after_seconds"] = nullptr;
        }
        if (error.known_unbilled) o["known_unbilled"] = true;
        if (error.refusal_reason) o["refusal_reason"] = refusal_reason_name(*error.refusal_reason);
        // A failed write gives the same "{}" as an exception does. That text is no usable error
        // for read_public_error, which requires status_code, code and message.
        return encode::write_json(o).value_or("{}");
    } catch (...) {
        return "{}";
    }
}

std::expected<PublicError, std::string> read_public_error(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(parsed.error().message);
    if (!parsed->is_object())
        return std::unexpected(std::string("invalid type: expected a public error object, found ") +
                               std::string(json::type_name(*parsed)));
    const auto& o = parsed->get_object();
    PublicError e;
    // The bound is the largest 16-bit value, so the cast below loses nothing. It is not a check
    // for a real HTTP status: 0 or 60000 would pass.
    auto status = json::required_u64(o, "status_code", 65535);
    if (!status) return std::unexpected(status.error());
    e.status_code = static_cast<std::uint16_t>(*status);
    auto code = json::required_string(o, "code");
    if (!code) return std::unexpected(code.error());
    e.code = std::move(*code);
    auto message = json::required_string(o, "message");
    if (!message) return std::unexpected(message.error());
    e.message = std::move(*message);
    // A missing type falls back to the default, but an explicit null is refused because it is not
    // a string.
    if (const auto* t = o.if_contains("error_type")) {
        if (!t->is_string()) return std::unexpected(json::invalid_type("error_type", "a string", *t));
        e.error_type = std::string(t->get_string());
    } else {
        e.error_type = default_error_type();
    }
    auto param = json::optional_string(o, "param");
    if (!param) return std::unexpected(param.error());
    e.param = std::move(*param);
    auto retry = json::optional_u64(o, "retry_after_seconds", UINT32_MAX);
    if (!retry) return std::unexpected(retry.error());
    // The first star opens the expected, the second the optional inside it; an absent retry time
    // leaves the field unset.
    if (*retry) e.retry_after_seconds = static_cast<std::uint32_t>(**retry);
    auto unbilled = json::flag(o, "known_unbilled");
    if (!unbilled) return std::unexpected(unbilled.error());
    e.known_unbilled = *unbilled;
    // Null counts as missing, whereas an unknown reason fails the whole read.
    if (const auto* r = o.if_contains("refusal_reason"); r && !r->is_null()) {
        auto reason = read_refusal_reason(*r);
        if (!reason) return std::unexpected(reason.error());
        e.refusal_reason = *reason;
    }
    return e;
}

PublicError Failure::public_error() const {
    // Must come before the switch: there provider_quota and provider_authentication end in the
    // general 502, while a customer's own account or credential problem has to come back as a 400.
    // Each class other than provider_quota is reported as a rejected credential.
    if (customer_owned) {
        return PublicError::make(400,
                                 failure_class == FailureClass::provider_quota ? "provider_account_quota"
                                                                               : "provider_credential_rejected",
                                 safe_message, "invalid_request_error");
    }
    switch (failure_class) {
        case FailureClass::invalid_request: {
            std::string message = safe_message;
            if (provider_detail) {
                std::string_view head = safe_message;
                // Keeps the message up to its first semicolon and puts the provider's words in
                // place of the rest: "Request rejected; check the fields" with detail "bad tool"
                // becomes "Request rejected: bad tool". With no semicolon, find returns npos and
                // the whole message is kept.
                head = utf8::trim_white_space(head.substr(0, head.find(';')));
                message = std::string(head) + ": " + *provider_detail;
            }
            PublicError e = PublicError::make(400, "invalid_request", message, "invalid_request_error");
            e.param = rejected_parameter;
            return e;
        }
        case FailureClass::unsupported_capability:
            return PublicError::make(400, "unsupported_capability", safe_message, "invalid_request_error");
        case FailureClass::authentication:
            return PublicError::make(401, "invalid_key", safe_message, "authentication_error");
        case FailureClass::authorization:
            return PublicError::make(403, "model_not_granted", safe_message, "permission_error");
        case FailureClass::quota_exceeded: {
            PublicError e = PublicError::make(429, "insufficient_quota", safe_message, "insufficient_quota");
            // A fixed hour; the failure's own retry_after_seconds is not consulted for this class.
            e.retry_after_seconds = 3600;
            return e;
        }
        case FailureClass::throttled: {
            PublicError e = PublicError::make(429, "unavailable_route", safe_message, "api_error");
            // Five seconds is both the default and the floor: absent gives 5, 2 gives 5, and 30
            // stays 30.
            e.retry_after_seconds = std::max<std::uint32_t>(retry_after_seconds.value_or(5), 5);
            return e;
        }
        case FailureClass::timeout: {
            PublicError e = PublicError::make(503, "deadline_exceeded", safe_message, "api_error");
            e.retry_after_seconds = 2;
            return e;
        }
        case FailureClass::unavailable: {
            PublicError e = PublicError::make(503, "gateway_unavailable", safe_message, "api_error");
            e.retry_after_seconds = 2;
            return e;
        }
        case FailureClass::cancelled:
            return PublicError::make(499, "request_cancelled", safe_message, "api_error");
        case FailureClass::refusal: {
            PublicError e = PublicError::make(400, "refusal", safe_message, "invalid_request_error");
            // Filled even when the failure names no reason, so json_body writes "refusal_reason"
            // for each refusal that takes this path.
            e.refusal_reason = refusal_reason.value_or(RefusalReason::unspecified);
            return e;
        }
        case FailureClass::empty_completion:
            return PublicError::make(400, "empty_completion", safe_message, "invalid_request_error");
        case FailureClass::guardrail:
            return PublicError::make(400, "content_filter", safe_message, "invalid_request_error");
        // These classes share the 502 after the switch. They are listed without a default label,
        // so a compiler that warns about unhandled enum values can point out a newly added class.
        case FailureClass::transport:
        case FailureClass::provider_authentication:
        case FailureClass::provider_not_found:
        case FailureClass::provider_quota:
        case FailureClass::malformed_response:
        case FailureClass::provider_internal:
        case FailureClass::internal:
            break;
    }
    return PublicError::make(502, "all_routes_failed", safe_message, "api_error");
}

// Swaps the specific text of a malformed response for the fixed public one, after logging the
// original. Other classes pass through unchanged. So does a failure already carrying the fixed
// text, which makes a second call harmless: it neither logs again nor overwrites the saved detail.
Failure Failure::boundary() const {
    if (failure_class != FailureClass::malformed_response || safe_message == kMalformedResponseMessage) return *this;
    auto line = diag::event("malformed_response_boundary");
    line["reason"] = safe_message;
    diag::write(line);
    Failure f = make(FailureClass::malformed_response, std::string(kMalformedResponseMessage));
    // The original reason survives here for internal use. public_error adds provider_detail only
    // for invalid_request, so it does not reach the client by that path.
    f.provider_detail = safe_message;
    // The new failure starts from defaults, so the retry and failover decisions have to be copied
    // over or they would be lost.
    f.retryable_same_deployment = retryable_same_deployment;
    f.failover_eligible = failover_eligible;
    return f;
}

}  // namespace qvn::errors
