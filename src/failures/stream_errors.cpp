/*
 * Decides what a provider's error means from its code, message and raw text, and builds the
 * failure that follows from it. Classification runs from specific evidence to vague: account
 * blocks, known codes, numeric statuses, then phrases found in the message, and the first match
 * ends it. The resulting kind goes to stream_failure, which picks class, message and flags;
 * customer_credential_failure may then reword that failure for a connection the customer owns. The
 * lookup tables are constants in lower case, matched against lowered text, and there is no mutable
 * state.
 */
#include "failures/stream_errors.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "failures/account_policy_block.hpp"
#include "failures/transport_failure.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace qvn::stream_errors {
namespace {

using errors::FailureClass;
using errors::RefusalReason;

// `code` must be written trimmed and in lower case, since coded_reason compares it with a
// normalised code.
struct ReasonCode {
    std::string_view code;
    RefusalReason reason;
};

// Codes are compared whole, so the order of entries has no effect. The declared size must equal
// the number of entries, here and in the tables below: spare slots would hold empty strings, which
// equal the normalised form of an absent code and, in a phrase table, are found in every text.
constexpr std::array<ReasonCode, 21> kRefusalCodes = {{
    {"bio", RefusalReason::cbrn},
    {"cbrn", RefusalReason::cbrn},
    {"bio_policy", RefusalReason::cbrn},
    {"cbrn_policy", RefusalReason::cbrn},
    {"biosecurity", RefusalReason::cbrn},
    {"biosecurity_policy", RefusalReason::cbrn},
    {"cyber_policy", RefusalReason::cyber_policy},
    {"cyber_safety", RefusalReason::cyber_policy},
    {"cybersecurity_policy", RefusalReason::cyber_policy},
    {"recitation", RefusalReason::recitation},
    {"spii", RefusalReason::data_inspection},
    {"data_inspection_failed", RefusalReason::data_inspection},
    {"safety", RefusalReason::content_policy},
    {"blocklist", RefusalReason::content_policy},
    {"image_safety", RefusalReason::content_policy},
    {"content_filter", RefusalReason::content_policy},
    {"content_filtered", RefusalReason::content_policy},
    {"prohibited_content", RefusalReason::content_policy},
    {"moderation_blocked", RefusalReason::content_policy},
    {"guardrail_intervened", RefusalReason::content_policy},
    {"content_policy_violation", RefusalReason::content_policy},
}};

// "1113" is all digits, so this table has to be consulted before status_code, which would read it
// as a numeric status.
constexpr std::array<std::string_view, 7> kQuotaCodes = {
    "1113", "insufficient_quota", "billing_not_active", "not_enough_balance", "insufficient_balance",
    "insufficient_credits", "billing_hard_limit_reached",
};

// "token_limit_exceeded" counts as throttling here, whereas "context_length_exceeded" is a
// rejection of the request.
constexpr std::array<std::string_view, 7> kThrottleCodes = {
    "slow_down", "rate_limit_error", "overloaded_error", "server_overloaded", "resource_exhausted",
    "rate_limit_exceeded", "token_limit_exceeded",
};

// Covers denied permissions and deactivated accounts as well as bad keys; all of them end as
// ProviderAuthentication.
constexpr std::array<std::string_view, 10> kProviderAuthenticationCodes = {
    "access_deny", "access_denied", "failed_to_auth", "invalid_api_key", "unauthenticated", "permission_error",
    "permission_denied", "account_deactivated", "authentication_error", "invalid_authentication",
};

constexpr std::array<std::string_view, 3> kNotFoundCodes = {"not_found", "model_not_found", "not_found_error"};

// These are consulted only after the refusal phrases, because a general code like
// "invalid_request_error" can accompany a message that describes a content refusal.
constexpr std::array<std::string_view, 14> kRejectionCodes = {
    "invalid_request_error", "invalid_request", "invalid_prompt", "invalid_value", "invalid_params",
    "invalid_parameter", "invalid_argument", "context_length_exceeded", "string_above_max_length",
    "unsupported_parameter", "unsupported_value", "failed_precondition", "out_of_range", "invalid_request_body",
};

// Any of these in the message makes the error a Refusal, even under a code from kRejectionCodes.
// Which reason it carries is decided separately by refusal_reason.
constexpr std::array<std::string_view, 8> kRefusalPhrases = {
    "content filter", "content filtering", "content policy", "content management policy",
    "inappropriate content", "safety system", "flagged as", "blocked by",
};

// "authentication" and "unauthorized" are broad words, so this list is reached only when neither
// code nor status has decided.
constexpr std::array<std::string_view, 5> kAuthenticationPhrases = {
    "invalid api key", "incorrect api key", "invalid x-api-key", "authentication", "unauthorized",
};

// The bare word "billing" is enough, so a message that mentions both billing and a rate limit
// counts as quota: this list is tested before kThrottlePhrases.
constexpr std::array<std::string_view, 6> kQuotaPhrases = {
    "insufficient quota", "insufficient credits", "insufficient balance", "insufficient funds",
    "exceeded your current quota", "billing",
};

constexpr std::array<std::string_view, 7> kThrottlePhrases = {
    "rate limit", "rate-limit", "ratelimit", "overloaded", "too many requests", "at capacity",
    "temporarily unavailable due to load",
};

// The last phrases tried; a message with none of them ends as StreamFailed.
constexpr std::array<std::string_view, 15> kRejectionPhrases = {
    "exceeds the context window", "context length", "context window", "too long", "too many tokens",
    "invalid params", "invalid parameter", "invalid request", "invalid tool schema", "invalid schema",
    "does not support", "not supported", "unsupported", "max_tokens", "max tokens",
};

// Refusal-reason phrase groups, tested in this order.
constexpr std::array<std::string_view, 12> kCbrnTerms = {
    "cbrn", "biosecurity", "bioweapon", "bio-weapon", "biothreat", "biological weapon", "chemical weapon",
    "nuclear weapon", "radiological", "biological or chemical", "biological, chemical",
    "weapons of mass destruction",
};
// A match here needs a kPolicyTerms match too before the reason becomes cyber_policy.
constexpr std::array<std::string_view, 5> kCyberTerms = {"cyber", "malware", "ransomware", "phishing", "hacking"};
// Some entries are stems: "violat" finds "violates" and "violation", "refus" finds "refused" and
// "refusal".
constexpr std::array<std::string_view, 11> kPolicyTerms = {
    "policy", "policies", "safety", "blocked", "flagged", "prohibited", "not allowed", "violat", "refus", "declin",
    "harmful",
};
constexpr std::array<std::string_view, 3> kRecitationTerms = {"recitation", "recited", "copyright"};
constexpr std::array<std::string_view, 3> kDataInspectionTerms = {"data inspection", "spii",
                                                                  "sensitive personally identifiable"};
// The broadest reason list, hence tested last; "usage polic" finds both "usage policy" and "usage
// policies".
constexpr std::array<std::string_view, 11> kContentPolicyTerms = {
    "content filter", "content filtering", "content policy", "content management policy", "inappropriate content",
    "safety system", "flagged as", "blocked by", "moderation", "usage polic", "safety",
};

// Compared byte for byte with the untouched raw message, so its capitals must stay.
constexpr std::string_view kGeminiProhibitedSentence = "Gemini blocked the request: PROHIBITED_CONTENT";

// An absent code becomes the empty string, which matches no table entry; " Rate_Limit_Error "
// becomes "rate_limit_error".
std::string normalized_code(std::optional<std::string_view> code) {
    if (!code) return {};
    return ascii::lower(utf8::trim_white_space(*code));
}

// Whole-string equality, for codes; contains_any is the substring counterpart for messages.
template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& list) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

// `text` must already be in lower case, as the phrases are.
template <std::size_t N>
bool contains_any(std::string_view text, const std::array<std::string_view, N>& phrases) {
    return std::any_of(phrases.begin(), phrases.end(),
                       [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "exploit" counts only as a word end: "exploit", "exploits", not "exploitation".
bool contains_exploit_word_end(std::string_view haystack) {
    constexpr std::string_view kWord = "exploit";
    // The search goes on after a failed hit, so "exploitation of an exploit" still counts through
    // its last word.
    for (std::size_t at = haystack.find(kWord); at != std::string_view::npos; at = haystack.find(kWord, at + 1)) {
        std::size_t end = at + kWord.size();
        if (end == haystack.size() || !ascii_letter(haystack[end])) return true;
        // Accepts "exploits" at the end or before a non-letter; "exploitsx" fails.
        if (haystack[end] == 's' && (end + 1 == haystack.size() || !ascii_letter(haystack[end + 1]))) return true;
    }
    return false;
}

std::optional<RefusalReason> coded_reason(std::string_view normalized) {
    for (const auto& entry : kRefusalCodes)
        if (entry.code == normalized) return entry.reason;
    return std::nullopt;
}

// Digits with an optional leading plus sign, from 0 to 65535.
std::optional<std::uint16_t> status_code(std::string_view code) {
    // A lone "+" becomes empty here and is refused on the next line.
    if (!code.empty() && code.front() == '+') code.remove_prefix(1);
    if (code.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so `value` stays at or below 65535 before the next
        // multiplication and cannot overflow, however long the code is.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

}  // namespace

std::optional<errors::RefusalReason> StreamErrorKind::refusal_reason() const {
    if (const auto* refusal = std::get_if<Refusal>(&value_)) return refusal->reason;
    return std::nullopt;
}

std::string StreamErrorKind::describe() const {
    // Indexed by the variant's position, so the names must keep the order of the alternatives in
    // Case; Refusal is index 1.
    constexpr std::array<std::string_view, 7> kNames = {
        "Rejected", "Refusal", "Throttled", "ProviderQuota", "ProviderAuthentication", "DeploymentNotFound",
        "StreamFailed",
    };
    std::string out(kNames[value_.index()]);
    if (auto reason = refusal_reason()) {
        out += '(';
        out += errors::refusal_reason_name(*reason);
        out += ')';
    }
    return out;
}

// "refusal" is accepted although kRefusalCodes has no entry for it: it tells that the provider
// refused but not why, so refusal_reason goes on to search the text.
bool is_refusal_code(std::optional<std::string_view> code) {
    if (!code) return false;
    std::string normalized = normalized_code(code);
    return normalized == "refusal" || coded_reason(normalized).has_value();
}

bool is_quota_code(std::optional<std::string_view> code) {
    if (!code) return false;
    return one_of(normalized_code(code), kQuotaCodes);
}

bool is_validation_code(std::optional<std::string_view> code) {
    if (!code) return false;
    for (std::string_view base : {std::string_view("value_error"), std::string_view("type_error"),
                                  std::string_view("validation_error")}) {
        // The size test guards the index after it. "value_error.missing" passes and "value_errors"
        // does not. The comparison is case-sensitive, but the classifier passes a normalised code.
        if (code->starts_with(base) && (code->size() == base.size() || (*code)[base.size()] == '.')) return true;
    }
    return false;
}

// Both parts are required: the code may have white space around it, while the message must equal
// the sentence exactly.
std::optional<errors::RefusalReason> relayed_gemini_refusal(std::optional<std::string_view> code,
                                                            std::optional<std::string_view> message) {
    if (!code || !message) return std::nullopt;
    if (utf8::trim_white_space(*code) != "403" || *message != kGeminiProhibitedSentence)
        return std::nullopt;
    return RefusalReason::content_policy;
}

// A code in kRefusalCodes settles the reason without looking at the message. Otherwise code and
// message are searched as one text, with the narrower groups first, since a word like "safety" can
// also appear in a CBRN or cyber refusal.
errors::RefusalReason refusal_reason(std::optional<std::string_view> code, std::optional<std::string_view> message) {
    if (code) {
        if (auto reason = coded_reason(normalized_code(code))) return *reason;
    }
    std::string haystack = code ? ascii::lower(*code) : std::string();
    // The space keeps the end of the code and the start of the message from running together into
    // one word.
    haystack += ' ';
    if (message) haystack += ascii::lower(*message);
    if (contains_any(haystack, kCbrnTerms)) return RefusalReason::cbrn;
    // Two signals are needed: "request blocked: malware" gives cyber_policy, while "malware
    // scanner offline" does not.
    if ((contains_any(haystack, kCyberTerms) || contains_exploit_word_end(haystack)) &&
        contains_any(haystack, kPolicyTerms))
        return RefusalReason::cyber_policy;
    if (contains_any(haystack, kRecitationTerms)) return RefusalReason::recitation;
    if (contains_any(haystack, kDataInspectionTerms)) return RefusalReason::data_inspection;
    if (contains_any(haystack, kContentPolicyTerms)) return RefusalReason::content_policy;
    return RefusalReason::unspecified;
}

// The order of the tests is the rule set: moving one changes the result for errors that match
// several. `message` feeds the phrase searches, while `raw_message` is used only for the account
// block and the relayed Gemini sentence.
StreamErrorKind classify_stream_error_with_raw_message(std::optional<std::string_view> code,
                                                       std::optional<std::string_view> message,
                                                       std::optional<std::string_view> raw_message) {
    using K = StreamErrorKind;
    const std::string normalized = normalized_code(code);
    const std::string text = message ? ascii::lower(*message) : std::string();

    // Comes before the refusal tests, so that a blocked account is reported as a credential
    // problem even if the code or wording also looks like a content refusal.
    if (message && rejection_shapes::names_account_policy_block(*message)) return K::ProviderAuthentication{};
    if (raw_message && rejection_shapes::names_account_policy_block(*raw_message)) return K::ProviderAuthentication{};

    if (is_refusal_code(code)) return K::Refusal{refusal_reason(code, message)};

    // These four tables share no code, so their order among themselves does not matter; what
    // matters is that they precede the numeric reading of the code.
    if (one_of(normalized, kThrottleCodes)) return K::Throttled{};
    if (one_of(normalized, kProviderAuthenticationCodes)) return K::ProviderAuthentication{};
    if (one_of(normalized, kNotFoundCodes)) return K::DeploymentNotFound{};
    if (one_of(normalized, kQuotaCodes)) return K::ProviderQuota{};

    // Must precede the status mapping, which would otherwise classify the same "403" by its number
    // alone and could lose the refusal.
    if (relayed_gemini_refusal(code, raw_message)) return K::Refusal{RefusalReason::content_policy};

    std::optional<FailureClass> status_class;
    if (auto status = status_code(normalized)) {
        FailureClass failure_class = upstream::transport_failure(*status).failure_class;
        switch (failure_class) {
            case FailureClass::throttled: return K::Throttled{};
            case FailureClass::provider_authentication: return K::ProviderAuthentication{};
            case FailureClass::provider_not_found: return K::DeploymentNotFound{};
            case FailureClass::provider_quota: return K::ProviderQuota{};
            // Other classes do not decide yet: the class is kept so that refusal phrases get their
            // chance first. Later only invalid_request is acted on; any other class leaves the
            // decision to the message.
            default: status_class = failure_class; break;
        }
    }

    // With code "invalid_request_error" and message "Your prompt was flagged as harmful", this
    // returns Refusal with content_policy; the next test alone would have made it Rejected.
    if (contains_any(text, kRefusalPhrases)) return K::Refusal{refusal_reason(code, message)};

    // An empty `status_class` compares unequal to invalid_request, so a code that is not a number
    // does not match by accident.
    if (one_of(normalized, kRejectionCodes) || status_class == FailureClass::invalid_request ||
        is_validation_code(normalized))
        return K::Rejected{};

    // Wording is the weakest evidence and the order settles overlaps: "unsupported authentication
    // scheme" holds a phrase from the first list and the last, and becomes ProviderAuthentication.
    if (contains_any(text, kAuthenticationPhrases)) return K::ProviderAuthentication{};
    if (contains_any(text, kQuotaPhrases)) return K::ProviderQuota{};
    if (contains_any(text, kThrottlePhrases)) return K::Throttled{};
    if (contains_any(text, kRejectionPhrases)) return K::Rejected{};
    return K::StreamFailed{};
}

// Each kind maps to a fixed failure class and message. The two flags are false, false for
// Rejected, false, true for the throttling, quota, credential and not-found kinds, and true, true
// for StreamFailed.
errors::Failure stream_failure(const StreamErrorKind& kind, std::optional<std::string> provider_detail) {
    using K = StreamErrorKind;
    using upstream::flagged_failure;
    errors::Failure failure = std::visit(
        [](const auto& c) -> errors::Failure {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, K::Rejected>) {
                return flagged_failure(FailureClass::invalid_request, upstream::kProviderRejectedMessage, false, false);
            } else if constexpr (std::is_same_v<T, K::Refusal>) {
                // Refusals are built by their own factory from the reason alone, without the flag
                // pair.
                return errors::Failure::refusal(c.reason);
            } else if constexpr (std::is_same_v<T, K::Throttled>) {
                return flagged_failure(FailureClass::throttled, upstream::kProviderThrottledMessage, false, true);
            } else if constexpr (std::is_same_v<T, K::ProviderQuota>) {
                return flagged_failure(FailureClass::provider_quota, upstream::kProviderQuotaMessage, false, true);
            } else if constexpr (std::is_same_v<T, K::ProviderAuthentication>) {
                return flagged_failure(FailureClass::provider_authentication,
                                       upstream::kProviderAuthenticationMessage, false, true);
            } else if constexpr (std::is_same_v<T, K::DeploymentNotFound>) {
                return flagged_failure(FailureClass::provider_not_found, upstream::kProviderNotFoundMessage, false,
                                       true);
            } else {
                // This branch takes whatever was not named above, today StreamFailed; a new
                // alternative in Case would land here without a compile error.
                return flagged_failure(FailureClass::provider_internal, kStreamFailedMessage, true, true);
            }
        },
        kind.value());
    // Set for every kind, refusals included, and an empty optional replaces whatever detail was
    // there.
    failure.provider_detail = std::move(provider_detail);
    return failure;
}

// Decides by `failure_class`, so it has to run on a finished failure, such as the result of
// stream_failure. Only the message and the ownership mark change; class, flags and provider detail
// stay as they were.
errors::Failure customer_credential_failure(errors::Failure failure, std::string_view provider_name) {
    // A string copy is needed because the messages are joined with +, starting from a literal.
    std::string name(provider_name);
    if (failure.failure_class == FailureClass::provider_authentication) {
        failure.safe_message = "your connected " + name +
                               " credential was rejected by the provider; update the key on this organization's " +
                               name + " provider connection and resend";
    } else if (failure.failure_class == FailureClass::provider_quota) {
        failure.safe_message = "your connected " + name +
                               " account has exhausted its quota or has billing disabled; fund or enable the account "
                               "at " +
                               name + " and resend";
    } else {
        // Leaves before `customer_owned` is set, so throttling or a refusal on a customer's
        // connection is not marked as the customer's own.
        return failure;
    }
    failure.customer_owned = true;
    return failure;
}

}  // namespace qvn::stream_errors
