// Classification of what a provider said about an error (code, message, raw text) into one
// kind, and of that kind into the failure the attempt ladder acts on.
#pragma once
#include "failures/errors.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace qvn::stream_errors {

// The message of a provider stream that failed without saying how.
inline constexpr std::string_view kStreamFailedMessage = "provider stream failed";

class StreamErrorKind {
public:
    struct Rejected {
        bool operator==(const Rejected&) const = default;
    };
    struct Refusal {
        errors::RefusalReason reason = errors::RefusalReason::unspecified;
        bool operator==(const Refusal&) const = default;
    };
    struct Throttled {
        bool operator==(const Throttled&) const = default;
    };
    struct ProviderQuota {
        bool operator==(const ProviderQuota&) const = default;
    };
    struct ProviderAuthentication {
        bool operator==(const ProviderAuthentication&) const = default;
    };
    struct DeploymentNotFound {
        bool operator==(const DeploymentNotFound&) const = default;
    };
    struct StreamFailed {
        bool operator==(const StreamFailed&) const = default;
    };
    using Case = std::variant<Rejected, Refusal, Throttled, ProviderQuota, ProviderAuthentication, DeploymentNotFound,
                              StreamFailed>;

    template <typename T>
        requires std::is_constructible_v<Case, T>
    StreamErrorKind(T value) : value_(std::move(value)) {}  // NOLINT: each case converts implicitly

    const Case& value() const { return value_; }
    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(value_);
    }
    // The reason of a Refusal; nothing for the other cases.
    std::optional<errors::RefusalReason> refusal_reason() const;
    // "Rejected", "Refusal(content_policy)", …, for tests and messages.
    std::string describe() const;

    bool operator==(const StreamErrorKind&) const = default;

private:
    Case value_;
};

// All three texts optional; the first rule that decides wins, StreamFailed at worst.
StreamErrorKind classify_stream_error_with_raw_message(std::optional<std::string_view> code,
                                                       std::optional<std::string_view> message,
                                                       std::optional<std::string_view> raw_message);

// `provider_detail` must already be bounded by the caller.
errors::Failure stream_failure(const StreamErrorKind& kind, std::optional<std::string> provider_detail);

// Never nothing: `unspecified` is the fallback.
errors::RefusalReason refusal_reason(std::optional<std::string_view> code, std::optional<std::string_view> message);

bool is_refusal_code(std::optional<std::string_view> code);
bool is_quota_code(std::optional<std::string_view> code);
// Compared as given: "value_error", "type_error", "validation_error", or one of them
// followed by "." and more (the dotted types of field validators).
bool is_validation_code(std::optional<std::string_view> code);

// A Gemini prompt block relayed by another provider.
std::optional<errors::RefusalReason> relayed_gemini_refusal(std::optional<std::string_view> code,
                                                            std::optional<std::string_view> message);

// Rewrites a credential or quota failure of a provider connection the customer owns;
// other classes come back unchanged.
errors::Failure customer_credential_failure(errors::Failure failure, std::string_view provider_name);

}  // namespace qvn::stream_errors
