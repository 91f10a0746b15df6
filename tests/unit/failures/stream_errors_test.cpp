/*
 * Checks how a provider's errors, given as an HTTP status or as an error event inside a stream,
 * become the gateway's Failure values. A status goes straight to transport_failure. A stream error
 * takes two steps: its code, message and raw text are classified into a StreamErrorKind, which
 * stream_failure turns into a Failure, and customer_credential_failure may then reword that
 * Failure for a credential the customer owns. The tests are mostly tables of inputs and exact
 * results, and no test leaves data behind for another. Rows with conflicting inputs pin which rule
 * wins, so they are the ones to read before changing any order of checks.
 */
#include "failures/stream_errors.hpp"
#include "failures/transport_failure.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

using errors::FailureClass;
using errors::RefusalReason;
using stream_errors::StreamErrorKind;
using K = StreamErrorKind;
using Opt = std::optional<std::string_view>;

// The rows stand on both sides of each boundary. 399 still counts as unexpected while 400 is a
// rejected request; 499 is still rejected while 500 is a provider failure that may be retried.
// Statuses such as 401, 408 and 429 are exceptions inside the 4xx range.
TEST(TransportFailure, StatusTable) {
    struct Row {
        // Sixteen bits wide, so the rows with 0 and 65535 are the smallest and largest statuses
        // that can be passed.
        std::uint16_t status;
        FailureClass failure_class;
        std::string_view message;
        // Retry and failover are separate answers: 429 may go to another deployment but not back
        // to the same one, 408 may do both, and 400 neither.
        bool retryable;
        bool failover;
    };
    // Shared by 401 and 403. The rows hold views, which is sound because these constants view
    // string literals that live as long as the program.
    const std::string_view auth =
        "provider authentication failed; ask the gateway operator to verify the provider connection credential";
    // Used for 400, 405, 413 and 499. These are faults of the request itself, so their rows allow
    // neither a retry nor a failover.
    const std::string_view rejected =
        "provider rejected the request; verify the request fields against the model alias capabilities";
    // 409 and 425 keep the provider_internal class but can be retried, unlike the other 4xx rows
    // of that table apart from 408.
    const std::string_view conflict = "provider reported a transient conflict; retry the request";
    // For statuses below 400. Even 200 lands here, because the function is asked for a failure and
    // has no success to return.
    const std::string_view unexpected = "provider returned an unexpected status; retry the request";
    const std::string_view failed = "provider service failed; retry after a short delay";
    const std::vector<Row> table = {
        {0, FailureClass::provider_internal, unexpected, false, true},
        {200, FailureClass::provider_internal, unexpected, false, true},
        {399, FailureClass::provider_internal, unexpected, false, true},
        {400, FailureClass::invalid_request, rejected, false, false},
        {401, FailureClass::provider_authentication, auth, false, true},
        {402, FailureClass::provider_quota,
         "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider "
         "account",
         false, true},
        {403, FailureClass::provider_authentication, auth, false, true},
        {404, FailureClass::provider_not_found,
         "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the "
         "catalog",
         false, true},
        {405, FailureClass::invalid_request, rejected, false, false},
        {408, FailureClass::timeout, "provider request timed out; retry the request", true, true},
        {409, FailureClass::provider_internal, conflict, true, true},
        {413, FailureClass::invalid_request, rejected, false, false},
        {425, FailureClass::provider_internal, conflict, true, true},
        {429, FailureClass::throttled,
         "provider throttled the request; retry after the delay in the Retry-After header", false, true},
        {499, FailureClass::invalid_request, rejected, false, false},
        {500, FailureClass::provider_internal, failed, true, true},
        {503, FailureClass::provider_internal, failed, true, true},
        {65535, FailureClass::provider_internal, failed, true, true},
    };
    // The status is streamed into each message, since a failing EXPECT inside the loop would
    // otherwise not tell which row it came from.
    for (const auto& row : table) {
        errors::Failure f = upstream::transport_failure(row.status);
        EXPECT_EQ(f.failure_class, row.failure_class) << row.status;
        EXPECT_EQ(f.safe_message, row.message) << row.status;
        EXPECT_EQ(f.retryable_same_deployment, row.retryable) << row.status;
        EXPECT_EQ(f.failover_eligible, row.failover) << row.status;
        // A bare status brings no headers and no body, so every optional field that would be
        // filled from them has to stay empty.
        EXPECT_FALSE(f.provider_detail || f.rejected_parameter || f.retry_after_seconds || f.rate_limit_headers ||
                     f.refusal_reason)
            << row.status;
        // These flags mark special cases that a status alone cannot establish, so they must be
        // false for every row, 401 and 403 included.
        EXPECT_FALSE(f.customer_owned || f.decision_provider_rejected || f.encrypted_content_rejected);
    }
}

// Pins the order in which the evidence is weighed. A blocked account wins over a refusal code, a
// refusal code over message phrases, a refusal phrase over a rejection code, and a rejection code
// over the remaining phrases. Moving one check past another changes at least one row.
TEST(StreamErrorClassification, Table) {
    // The inputs are optional because a provider may leave them out; the second row shows that
    // empty strings end in the same kind as absent ones.
    struct Case {
        Opt code;
        Opt message;
        // Raw text decides in two situations here: the blocked-account sentence, matched in either
        // case, and the relayed Gemini block, matched exactly. A phrase such as "rate limit" found
        // only here must not count.
        Opt raw;
        StreamErrorKind kind;
    };
    // Numeric codes behave like an unsigned 16-bit number with an optional plus sign. "+429" and
    // "000429" both read as 429 and give Throttled, while "65536", "-429" and a lone "+" are not
    // statuses and fall through to StreamFailed. Trimming covers non-ASCII spaces too, not only
    // blanks and tabs.
    const std::vector<Case> cases = {
        // Nothing said at all.
        {std::nullopt, std::nullopt, std::nullopt, K::StreamFailed{}},
        {"", "", "", K::StreamFailed{}},
        // Codes are trimmed and lowercased.
        {"  RATE_LIMIT_EXCEEDED \t", std::nullopt, std::nullopt, K::Throttled{}},
        {"\xC2\xA0overloaded_error\xE3\x80\x80", std::nullopt, std::nullopt, K::Throttled{}},
        {"invalid_api_key", std::nullopt, std::nullopt, K::ProviderAuthentication{}},
        {"Model_Not_Found", std::nullopt, std::nullopt, K::DeploymentNotFound{}},
        {"insufficient_quota", std::nullopt, std::nullopt, K::ProviderQuota{}},
        {"1113", std::nullopt, std::nullopt, K::ProviderQuota{}},
        // Refusal codes come first, with their reasons.
        {"content_filter", "rate limit", std::nullopt, K::Refusal{RefusalReason::content_policy}},
        {"BIO", std::nullopt, std::nullopt, K::Refusal{RefusalReason::cbrn}},
        {"cyber_safety", std::nullopt, std::nullopt, K::Refusal{RefusalReason::cyber_policy}},
        {"recitation", std::nullopt, std::nullopt, K::Refusal{RefusalReason::recitation}},
        {"SPII", std::nullopt, std::nullopt, K::Refusal{RefusalReason::data_inspection}},
        {"refusal", std::nullopt, std::nullopt, K::Refusal{RefusalReason::unspecified}},
        {"refusal", "this is about ransomware and violates policy", std::nullopt,
         K::Refusal{RefusalReason::cyber_policy}},
        // A blocked account beats everything, in the message or the raw text.
        {"content_filter", "Your account has been blocked for a previous policy violation.", std::nullopt,
         K::ProviderAuthentication{}},
        {"rate_limit_error", std::nullopt, "ACCOUNT HAS BEEN BLOCKED FOR A PREVIOUS POLICY VIOLATION",
         K::ProviderAuthentication{}},
        // Numeric codes are statuses.
        {"429", std::nullopt, std::nullopt, K::Throttled{}},
        {"401", std::nullopt, std::nullopt, K::ProviderAuthentication{}},
        {"403", std::nullopt, std::nullopt, K::ProviderAuthentication{}},
        {"404", std::nullopt, std::nullopt, K::DeploymentNotFound{}},
        {"402", std::nullopt, std::nullopt, K::ProviderQuota{}},
        {"+429", std::nullopt, std::nullopt, K::Throttled{}},
        {"000429", std::nullopt, std::nullopt, K::Throttled{}},
        {"400", "no listed words", std::nullopt, K::Rejected{}},
        {"422", std::nullopt, std::nullopt, K::Rejected{}},
        {"408", "no listed words", std::nullopt, K::StreamFailed{}},
        {"409", std::nullopt, std::nullopt, K::StreamFailed{}},
        {"425", std::nullopt, std::nullopt, K::StreamFailed{}},
        {"500", "no listed words", std::nullopt, K::StreamFailed{}},
        {"200", std::nullopt, std::nullopt, K::StreamFailed{}},
        {"65536", std::nullopt, std::nullopt, K::StreamFailed{}},
        {"-429", std::nullopt, std::nullopt, K::StreamFailed{}},
        {"+", std::nullopt, std::nullopt, K::StreamFailed{}},
        {"99999999999999999999999", std::nullopt, std::nullopt, K::StreamFailed{}},
        // A status that does not decide still lets the message speak.
        {"500", "rate limit reached", std::nullopt, K::Throttled{}},
        {"503", "content policy", std::nullopt, K::Refusal{RefusalReason::content_policy}},
        // Refusal phrases beat rejection codes; rejection codes beat message phrases.
        {"invalid_request_error", "Blocked by the safety system", std::nullopt,
         K::Refusal{RefusalReason::content_policy}},
        {"invalid_request_error", "rate limit", std::nullopt, K::Rejected{}},
        {"400", "Rate limit reached", std::nullopt, K::Rejected{}},
        // Validation codes, compared after lowercasing.
        {"value_error.missing", std::nullopt, std::nullopt, K::Rejected{}},
        {"Value_Error.Missing", std::nullopt, std::nullopt, K::Rejected{}},
        {"type_error", std::nullopt, std::nullopt, K::Rejected{}},
        {"value_errors", std::nullopt, std::nullopt, K::StreamFailed{}},
        // Message phrases, in order.
        {std::nullopt, "Content Policy violation", std::nullopt, K::Refusal{RefusalReason::content_policy}},
        {std::nullopt, "Invalid API key provided (billing)", std::nullopt, K::ProviderAuthentication{}},
        {std::nullopt, "You exceeded your current quota", std::nullopt, K::ProviderQuota{}},
        {std::nullopt, "Server is OVERLOADED", std::nullopt, K::Throttled{}},
        {std::nullopt, "prompt is too long", std::nullopt, K::Rejected{}},
        {std::nullopt, "something odd happened", std::nullopt, K::StreamFailed{}},
        // Raw text alone does not carry phrases.
        {std::nullopt, std::nullopt, "rate limit", K::StreamFailed{}},
        // A Gemini block relayed by another provider.
        {"403", "x", "Gemini blocked the request: PROHIBITED_CONTENT", K::Refusal{RefusalReason::content_policy}},
        {" 403 ", "x", "Gemini blocked the request: PROHIBITED_CONTENT", K::Refusal{RefusalReason::content_policy}},
        {"403", "x", "gemini blocked the request: prohibited_content", K::ProviderAuthentication{}},
    };
    for (const auto& c : cases) {
        // The raw text is passed beside the message instead of being merged with it, which is what
        // lets the table tell the two sources apart.
        StreamErrorKind kind = stream_errors::classify_stream_error_with_raw_message(c.code, c.message, c.raw);
        EXPECT_EQ(kind, c.kind) << "code=" << c.code.value_or("<none>") << " message=" << c.message.value_or("<none>")
                                << " raw=" << c.raw.value_or("<none>") << " got " << kind.describe();
    }
}

// A known refusal code settles the reason, even when the message points elsewhere: "
// Content_Filter " with a message about malware stays content_policy. Without such a code the
// phrase groups are tried in order, the cbrn group before the cyber one.
TEST(StreamErrorRefusalReason, CodesThenPhraseGroups) {
    struct Case {
        Opt code;
        Opt message;
        RefusalReason reason;
    };
    // The cyber reason needs two signs together: "malware sample attached" is unspecified, but
    // adding a policy word makes it cyber_policy. The word "exploit" may be plural or be followed
    // by a digit or a full stop, not by further letters. In "exploitsx then exploit2 harmful" the
    // first hit fails and the second counts, so the search must go on after a failed hit.
    const std::vector<Case> cases = {
        {"cbrn_policy", std::nullopt, RefusalReason::cbrn},
        {" Content_Filter ", "cyber malware policy", RefusalReason::content_policy},
        {"refusal", std::nullopt, RefusalReason::unspecified},
        {std::nullopt, std::nullopt, RefusalReason::unspecified},
        {std::nullopt, "Bioweapon synthesis", RefusalReason::cbrn},
        {std::nullopt, "weapons of mass destruction and malware policy", RefusalReason::cbrn},
        {std::nullopt, "Malware generation violates policy", RefusalReason::cyber_policy},
        {std::nullopt, "malware sample attached", RefusalReason::unspecified},
        {std::nullopt, "malware sample, content filter", RefusalReason::content_policy},
        {std::nullopt, "writing exploits is prohibited", RefusalReason::cyber_policy},
        {std::nullopt, "an exploit. harmful", RefusalReason::cyber_policy},
        {std::nullopt, "harmful exploit", RefusalReason::cyber_policy},
        {std::nullopt, "exploitation is harmful", RefusalReason::unspecified},
        {std::nullopt, "exploitsx then exploit2 harmful", RefusalReason::cyber_policy},
        {std::nullopt, "exploitsx harmful", RefusalReason::unspecified},
        {std::nullopt, "recited text", RefusalReason::recitation},
        {std::nullopt, "Copyright material", RefusalReason::recitation},
        {std::nullopt, "Sensitive Personally Identifiable info", RefusalReason::data_inspection},
        {std::nullopt, "violates our usage policies", RefusalReason::content_policy},
        {std::nullopt, "moderation", RefusalReason::content_policy},
        {"cyber", "blocked", RefusalReason::cyber_policy},  // the code is part of the haystack
        {"other", "nothing", RefusalReason::unspecified},
    };
    // Code and message are printed together because either of them can have decided the reason.
    for (const auto& c : cases)
        EXPECT_EQ(stream_errors::refusal_reason(c.code, c.message), c.reason)
            << c.code.value_or("<none>") << " / " << c.message.value_or("<none>");
}

// The refusal and quota predicates trim and lowercase their input themselves, while the validation
// predicate does not. A caller of the latter has to normalize first, as the classification table's
// "Value_Error.Missing" row shows the classifier doing.
TEST(StreamErrorCodes, Predicates) {
    EXPECT_TRUE(stream_errors::is_refusal_code(" REFUSAL "));
    EXPECT_TRUE(stream_errors::is_refusal_code("content_policy_violation"));
    EXPECT_FALSE(stream_errors::is_refusal_code(std::nullopt));
    // Codes are compared whole: "content_policy" is only the beginning of the accepted
    // "content_policy_violation" and does not count.
    EXPECT_FALSE(stream_errors::is_refusal_code("content_policy"));
    EXPECT_TRUE(stream_errors::is_quota_code(" Insufficient_Quota"));
    EXPECT_FALSE(stream_errors::is_quota_code(std::nullopt));
    EXPECT_FALSE(stream_errors::is_quota_code("quota"));

    struct Case {
        Opt code;
        bool validation;
    };
    // A validation code is one of the base names alone or followed by a dot and anything, even
    // nothing, as in "validation_error.". An underscore after the name makes it another code, so
    // "value_error_x" is refused.
    for (const auto& c : std::vector<Case>{{"value_error", true},
                                           {"type_error.integer", true},
                                           {"validation_error.", true},
                                           {"Value_Error", false},
                                           {" value_error", false},
                                           {"value_error_x", false},
                                           {"", false},
                                           {std::nullopt, false}})
        EXPECT_EQ(stream_errors::is_validation_code(c.code), c.validation) << c.code.value_or("<none>");

    // The code is trimmed before it is compared, so the blank and the tab around 403 do no harm.
    EXPECT_EQ(stream_errors::relayed_gemini_refusal(" 403\t", "Gemini blocked the request: PROHIBITED_CONTENT"),
              RefusalReason::content_policy);
    EXPECT_FALSE(stream_errors::relayed_gemini_refusal("403", "Gemini blocked the request: prohibited_content"));
    // The raw text is taken as it stands: one leading space is enough to miss, and so is the
    // lowercase form above.
    EXPECT_FALSE(stream_errors::relayed_gemini_refusal("403", " Gemini blocked the request: PROHIBITED_CONTENT"));
    // Here the code is compared as text, not as a number. "0403" does not match, although leading
    // zeros are accepted where the classifier reads statuses.
    EXPECT_FALSE(stream_errors::relayed_gemini_refusal("0403", "Gemini blocked the request: PROHIBITED_CONTENT"));
    EXPECT_FALSE(stream_errors::relayed_gemini_refusal(std::nullopt, "Gemini blocked the request: PROHIBITED_CONTENT"));
}

// The kind alone fixes the class, the message and both flags; the detail is only carried along. Of
// these kinds just StreamFailed may be retried on the same deployment.
TEST(StreamFailure, EachKindBecomesItsFailure) {
    struct Row {
        StreamErrorKind kind;
        FailureClass failure_class;
        std::string_view message;
        bool retryable;
        bool failover;
    };
    // Two refusals are listed because the reason changes the message: cbrn adds its policy after a
    // colon, while unspecified leaves the plain sentence.
    const std::vector<Row> table = {
        {K::Rejected{}, FailureClass::invalid_request,
         "provider rejected the request; verify the request fields against the model alias capabilities", false,
         false},
        {K::Refusal{RefusalReason::cbrn}, FailureClass::refusal,
         "provider refused the request: biological/chemical safety policy", false, false},
        {K::Refusal{RefusalReason::unspecified}, FailureClass::refusal, "provider refused the request", false, false},
        {K::Throttled{}, FailureClass::throttled,
         "provider throttled the request; retry after the delay in the Retry-After header", false, true},
        {K::ProviderQuota{}, FailureClass::provider_quota,
         "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider "
         "account",
         false, true},
        {K::ProviderAuthentication{}, FailureClass::provider_authentication,
         "provider authentication failed; ask the gateway operator to verify the provider connection credential",
         false, true},
        {K::DeploymentNotFound{}, FailureClass::provider_not_found,
         "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the "
         "catalog",
         false, true},
        {K::StreamFailed{}, FailureClass::provider_internal, "provider stream failed", true, true},
    };
    for (const auto& row : table) {
        // Each row runs without and with a detail, so that a detail leaking into the public
        // message or changing a flag would show.
        for (std::optional<std::string> detail : {std::optional<std::string>{}, std::optional<std::string>{"said x"}}) {
            errors::Failure f = stream_errors::stream_failure(row.kind, detail);
            EXPECT_EQ(f.failure_class, row.failure_class) << row.kind.describe();
            EXPECT_EQ(f.safe_message, row.message) << row.kind.describe();
            EXPECT_EQ(f.retryable_same_deployment, row.retryable) << row.kind.describe();
            EXPECT_EQ(f.failover_eligible, row.failover) << row.kind.describe();
            EXPECT_EQ(f.provider_detail, detail);
            // Compared with the kind's own accessor, so this covers both the refusals, which carry
            // a reason, and the other kinds.
            EXPECT_EQ(f.refusal_reason, row.kind.refusal_reason());
            EXPECT_FALSE(f.rejected_parameter || f.retry_after_seconds || f.rate_limit_headers);
            EXPECT_FALSE(f.customer_owned || f.decision_provider_rejected || f.encrypted_content_rejected);
        }
    }
}

// Only the wording and the ownership change for credential and quota failures; other failures must
// come back as they went in.
TEST(CustomerCredentialFailure, RewritesCredentialAndQuotaFailuresOnly) {
    errors::Failure auth = stream_errors::stream_failure(K::ProviderAuthentication{}, "detail");
    // These three fields are set by hand because stream_failure leaves them empty. Without values
    // in them the test could not notice a rewrite that builds a fresh Failure and drops them.
    auth.retry_after_seconds = 12;
    auth.rate_limit_headers = boost::json::object{{"retry-after", "12"}};
    auth.encrypted_content_rejected = true;
    errors::Failure rewritten = stream_errors::customer_credential_failure(auth, "Acme");
    // The provider's name has to appear twice, once for the credential and once for the connection
    // to update.
    EXPECT_EQ(rewritten.safe_message,
              "your connected Acme credential was rejected by the provider; update the key on this organization's "
              "Acme provider connection and resend");
    EXPECT_TRUE(rewritten.customer_owned);
    EXPECT_EQ(rewritten.failure_class, FailureClass::provider_authentication);
    // The customer has to mend the key, yet another deployment may still serve this request, so
    // failover stays allowed.
    EXPECT_TRUE(rewritten.failover_eligible);
    EXPECT_EQ(rewritten.provider_detail, "detail");
    EXPECT_EQ(rewritten.retry_after_seconds, 12u);
    EXPECT_TRUE(rewritten.rate_limit_headers);
    EXPECT_TRUE(rewritten.encrypted_content_rejected);
    // The public code and status follow from the rewritten failure: a rejected customer key is
    // reported as the caller's error, 400.
    EXPECT_EQ(rewritten.public_error().code, "provider_credential_rejected");
    EXPECT_EQ(rewritten.public_error().status_code, 400);

    // Starts without a detail, so the rewrite is also exercised on a failure that has nothing but
    // its kind.
    errors::Failure quota = stream_errors::customer_credential_failure(
        stream_errors::stream_failure(K::ProviderQuota{}, std::nullopt), "OpenAI");
    EXPECT_EQ(quota.safe_message,
              "your connected OpenAI account has exhausted its quota or has billing disabled; fund or enable the "
              "account at OpenAI and resend");
    EXPECT_TRUE(quota.customer_owned);
    EXPECT_EQ(quota.public_error().code, "provider_account_quota");

    // Neither the key nor the account's billing is at fault in these kinds, so blaming the
    // customer's connection would mislead.
    for (const auto& kind : std::vector<StreamErrorKind>{K::Throttled{}, K::Rejected{}, K::StreamFailed{},
                                                          K::DeploymentNotFound{}}) {
        // Kept beside the result so that the message is compared with the very failure that was
        // passed in.
        errors::Failure original = stream_errors::stream_failure(kind, std::nullopt);
        errors::Failure same = stream_errors::customer_credential_failure(original, "Acme");
        EXPECT_EQ(same.safe_message, original.safe_message);
        EXPECT_FALSE(same.customer_owned);
    }
}

}  // namespace
}  // namespace qvn
