// What a non-success answer becomes, and the short transport-error detail.
#include "failures/non_success.hpp"
#include "failures/open.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace qvn;
using errors::FailureClass;
using upstream::http::ErrorKind;
using upstream::http::HttpError;

// The outcome a test demands of one failure. An empty detail is a demand as well: the failure must
// then carry no provider_detail, so it doesn't mean "not checked".
struct Expected {
    FailureClass failure_class;
    std::string message;
    bool retryable;
    bool failover;
    std::optional<std::string> detail;
};

// Uses EXPECT rather than ASSERT, so one call reports every field that differs, each tagged with
// the label. It doesn't look at refusal_reason, retry_after_seconds, rate_limit_headers or
// rejected_parameter; a test that cares about those checks them itself.
void expect_failure(const errors::Failure& failure, const Expected& expected, const std::string& label) {
    EXPECT_EQ(failure.failure_class, expected.failure_class) << label;
    EXPECT_EQ(failure.safe_message, expected.message) << label;
    EXPECT_EQ(failure.retryable_same_deployment, expected.retryable) << label;
    EXPECT_EQ(failure.failover_eligible, expected.failover) << label;
    EXPECT_EQ(failure.provider_detail, expected.detail) << label;
}

// The whole classification, given what the body read produced.
errors::Failure classify(std::uint16_t status, std::string_view dialect, std::optional<std::string> body,
                         upstream::RateLimitFacts facts = {}, const boost::json::value* payload = nullptr) {
    // First step: a verdict from the status and rate-limit facts, before the body or the dialect
    // has a say.
    auto base = upstream::base_failure(status, facts);
    // The body counts only past this gate. When it says no, the base verdict is final, even if the
    // caller passed a body. The gate has to run before base is moved from below.
    if (!upstream::reads_error_body(status, dialect, base)) return base;
    // The view borrows from the by-value body parameter, which lives until classify returns. A
    // missing body stays nullopt instead of turning into an empty view, so "no body" and "empty
    // body" remain different inputs.
    return upstream::refine_failure(status, dialect, std::move(base),
                                    body ? std::optional<std::string_view>(*body) : std::nullopt, payload, facts);
}

// These texts are compared in full, so a change of wording in the failure code must be repeated
// here. This one is expected for 401 and 403, and also for a 400 whose body says the key was
// blocked.
const std::string kAuth =
    "provider authentication failed; ask the gateway operator to verify the provider connection credential";
// Expected for a plain 402 and for a 429, 403 or 400 whose body points to quota or billing.
const std::string kQuota =
    "provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider account";
// Expected for a 404 and also for a 400 with code model_not_found, so the body can override what
// the status suggests.
const std::string kNotFound =
    "provider deployment was not found; ask the gateway operator to verify the deployment model ID in the catalog";
const std::string kRejected =
    "provider rejected the request; verify the request fields against the model alias capabilities";
// The text is fixed: it mentions Retry-After even in the cases below where no hint was supplied.
const std::string kThrottled = "provider throttled the request; retry after the delay in the Retry-After header";

// Statuses that are settled without a body. They fall into two groups: 408, 409, 425, 500 and 503
// allow both a retry on the same deployment and failover, while 401, 402, 302 and 101 allow
// failover alone. The detail is just "http" and the number.
TEST(NonSuccess, StatusOnlyVerdicts) {
    struct Case {
        std::uint16_t status;
        Expected expected;
    };
    // The temporary vector is the range expression itself, so it lives for the whole loop and the
    // bound references stay valid.
    for (const auto& [status, expected] : std::vector<Case>{
             {401, {FailureClass::provider_authentication, kAuth, false, true, "http 401"}},
             {402, {FailureClass::provider_quota, kQuota, false, true, "http 402"}},
             {408, {FailureClass::timeout, "provider request timed out; retry the request", true, true, "http 408"}},
             {409, {FailureClass::provider_internal, "provider reported a transient conflict; retry the request", true,
                    true, "http 409"}},
             {425, {FailureClass::provider_internal, "provider reported a transient conflict; retry the request", true,
                    true, "http 425"}},
             {500, {FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true,
                    "http 500"}},
             {503, {FailureClass::provider_internal, "provider service failed; retry after a short delay", true, true,
                    "http 503"}},
             {302, {FailureClass::provider_internal, "provider returned an unexpected status; retry the request", false,
                    true, "http 302"}},
             {101, {FailureClass::provider_internal, "provider returned an unexpected status; retry the request", false,
                    true, "http 101"}},
         }) {
        auto base = upstream::base_failure(status, {});
        // Checked with a dialect that does read bodies for 400 and 403, as
        // DecisionDialectNeverReadsTheBody shows, so a false here comes from the status and not
        // from the dialect.
        EXPECT_FALSE(upstream::reads_error_body(status, "openai_compatible", base)) << status;
        expect_failure(base, expected, std::to_string(status));
    }
}

// The same facts object goes through two statuses: the 503 must drop the hint of 30, the 429 must
// keep its hint of 7.
TEST(NonSuccess, RetryAfterOnlyLandsOnThrottling) {
    upstream::RateLimitFacts facts;
    facts.retry_after = 30;
    auto unavailable = classify(503, "openai_compatible", std::nullopt, facts);
    EXPECT_EQ(unavailable.failure_class, FailureClass::provider_internal);
    EXPECT_FALSE(unavailable.retry_after_seconds.has_value());
    EXPECT_EQ(unavailable.provider_detail, std::optional<std::string>("http 503"));

    // classify takes the facts by value, so the object can be changed and reused. A new number
    // also keeps the two halves distinguishable if one of them fails.
    facts.retry_after = 7;
    auto throttled = classify(429, "openai_compatible", std::nullopt, facts);
    expect_failure(throttled, {FailureClass::throttled, kThrottled, false, true, "http 429"}, "429");
    EXPECT_EQ(throttled.retry_after_seconds, std::optional<std::uint32_t>(7));
}

// Status and base stay the same while the dialect changes, so the two 403 answers can differ only
// because of the dialect.
TEST(NonSuccess, DecisionDialectNeverReadsTheBody) {
    // base_failure isn't told the dialect. Its 403 verdict is already a complete authentication
    // failure, which is why it can stand when the body is not read.
    auto base = upstream::base_failure(403, {});
    EXPECT_FALSE(upstream::reads_error_body(403, "veltrane_orbitalis", base));
    expect_failure(base, {FailureClass::provider_authentication, kAuth, false, true, "http 403"}, "decision 403");
    EXPECT_TRUE(upstream::reads_error_body(403, "openai_compatible", base));
    EXPECT_TRUE(upstream::reads_error_body(400, "openai_compatible", upstream::base_failure(400, {})));
}

// Each row sends one status, dialect and body through both steps of classify. Rows come in near
// pairs that differ in one respect, such as a blank failed_routing_step or another dialect, to pin
// the exact condition that changes the verdict. When adding a rule, add the row that just misses
// it too.
TEST(NonSuccess, BodyRefinements) {
    // An error hidden in an event stream. The first data line holds nothing useful, the second is
    // indented and the lines end in CRLF, so finding the error means going past the first event
    // and tolerating the spaces. The expected detail is the nested message, "blocked by the
    // filter", not the code beside it.
    const std::string filtered_stream =
        "data: {\"choices\":[{\"delta\":{}}]}\r\n"
        "\r\n"
        "  data: {\"choices\":[{\"finish_reason\":\"content_filter\",\"content_filter_results\":{\"error\":"
        "{\"code\":\"content_filter\",\"message\":\"blocked by the filter\"}}}]}\r\n";
    struct Case {
        std::string label;
        std::uint16_t status;
        std::string dialect;
        // nullopt stands for a body that was not obtained; such rows expect the same verdict as a
        // body that adds nothing.
        std::optional<std::string> body;
        Expected expected;
    };
    // How details are built: throttled, quota and authentication rows put the status first and add
    // a specific code, so insufficient_quota gives "http 429: insufficient_quota", while the
    // generic invalid_request_error gives plain "http 429". Rejected 400 requests show the
    // provider's message without the status, then a specific code, else nothing. Failover is
    // mostly off for invalid requests, but the system message row turns it on. A 404 about a
    // previous response or input item blames the request and stops failover, unless the code is
    // model_not_found or the dialect is anthropic_messages.
    std::vector<Case> cases = {
        {"429 quota code", 429, "openai_compatible",
         R"({"error":{"message":"You exceeded your current quota","code":"insufficient_quota"}})",
         {FailureClass::provider_quota, kQuota, false, true, "http 429: insufficient_quota"}},
        {"429 specific code", 429, "openai_compatible", R"({"error":{"message":"slow","code":"rate_limit_exceeded"}})",
         {FailureClass::throttled, kThrottled, false, true, "http 429: rate_limit_exceeded"}},
        {"429 generic code", 429, "openai_compatible", R"({"error":{"message":"slow","code":"invalid_request_error"}})",
         {FailureClass::throttled, kThrottled, false, true, "http 429"}},
        {"429 no body", 429, "openai_compatible", std::nullopt,
         {FailureClass::throttled, kThrottled, false, true, "http 429"}},
        {"403 account block", 403, "anthropic_messages",
         R"({"error":{"message":"This organization has been blocked for a previous policy violation."}})",
         {FailureClass::provider_authentication, kAuth, false, true, "http 403: account_policy_block"}},
        {"400 account block", 400, "openai_compatible", "Your key has been blocked for a previous policy violation",
         {FailureClass::provider_authentication, kAuth, false, true, "http 400: account_policy_block"}},
        {"403 routing funnel", 403, "openai_compatible",
         R"({"error":{"message":"no","metadata":{"routing_funnel":["a"],"failed_routing_step":"region"}}})",
         {FailureClass::provider_not_found,
          "provider does not route this model for the gateway's account; ask the gateway operator to change or "
          "disable the lane",
          false, true, std::nullopt}},
        {"403 blank routing step", 403, "openai_compatible",
         R"({"error":{"message":"no","metadata":{"routing_funnel":["a"],"failed_routing_step":"  "}}})",
         {FailureClass::provider_authentication, kAuth, false, true, "http 403"}},
        {"403 routing funnel, other dialect", 403, "openai_responses",
         R"({"error":{"message":"no","metadata":{"routing_funnel":["a"],"failed_routing_step":"region"}}})",
         {FailureClass::provider_authentication, kAuth, false, true, "http 403"}},
        {"403 quota code", 403, "openai_responses", R"({"error":{"message":"no money","code":"billing_not_active"}})",
         {FailureClass::provider_quota, kQuota, false, true, "http 403: billing_not_active"}},
        {"403 plain", 403, "openai_responses", R"({"error":{"message":"forbidden","code":"forbidden"}})",
         {FailureClass::provider_authentication, kAuth, false, true, "http 403"}},
        {"404 previous response", 404, "openai_responses",
         R"({"error":{"type":"invalid_request_error","message":"Previous response with id 'resp_1' not found.","param":"previous_response_id"}})",
         {FailureClass::invalid_request, std::string(upstream::kProviderReferenceMessage), false, false,
          "Previous response with id 'resp_1' not found."}},
        {"404 input item", 404, "openai_compatible",
         R"({"error":{"type":"invalid_request_error","message":"Item not here","param":"input"}})",
         {FailureClass::invalid_request, std::string(upstream::kProviderReferenceMessage), false, false,
          "Item not here"}},
        {"404 model missing", 404, "openai_responses",
         R"({"error":{"type":"invalid_request_error","message":"Response with id x","code":"model_not_found"}})",
         {FailureClass::provider_not_found, kNotFound, false, true, "http 404"}},
        {"404 other dialect", 404, "anthropic_messages",
         R"({"error":{"type":"invalid_request_error","message":"Previous response with id x"}})",
         {FailureClass::provider_not_found, kNotFound, false, true, "http 404"}},
        {"400 model not found", 400, "openai_compatible",
         R"({"error":{"message":"The model does not exist","code":"model_not_found"}})",
         {FailureClass::provider_not_found, kNotFound, false, true, "http 400: model_not_found"}},
        {"400 filtered stream", 400, "openai_compatible", filtered_stream,
         {FailureClass::refusal, "", false, false, "blocked by the filter"}},
        {"400 quota phrase", 400, "openai_compatible",
         R"({"error":{"message":"INSUFFICIENT_QUOTA: Insufficient Quota"}})",
         {FailureClass::provider_quota, kQuota, false, true, "http 400: INSUFFICIENT_QUOTA: Insufficient Quota"}},
        {"400 system message", 400, "openai_compatible",
         R"({"error":{"message":"System message must be at the beginning of the conversation."}})",
         {FailureClass::invalid_request, kRejected, false, true,
          "System message must be at the beginning of the conversation."}},
        {"400 plain", 400, "openai_compatible", R"({"error":{"message":"bad","code":"invalid_request_error"}})",
         {FailureClass::invalid_request, kRejected, false, false, "bad"}},
        {"400 code only", 400, "openai_compatible", R"({"error":{"code":"unsupported_value"}})",
         {FailureClass::invalid_request, kRejected, false, false, "unsupported_value"}},
        {"400 generic code only", 400, "openai_compatible", R"({"error":{"code":"invalid_request_error"}})",
         {FailureClass::invalid_request, kRejected, false, false, std::nullopt}},
        {"400 no body", 400, "openai_compatible", std::nullopt,
         {FailureClass::invalid_request, kRejected, false, false, std::nullopt}},
        {"422 refusal code", 422, "openai_compatible", R"({"error":{"message":"no","code":"cyber_policy"}})",
         {FailureClass::refusal, "", false, false, "no"}},
    };
    for (const auto& c : cases) {
        auto failure = classify(c.status, c.dialect, c.body);
        // Refusal rows take their own path: class, detail and the presence of a reason are
        // compared. The empty message and the two flags in those rows are not.
        if (c.expected.failure_class == FailureClass::refusal) {
            EXPECT_EQ(failure.failure_class, FailureClass::refusal) << c.label;
            EXPECT_EQ(failure.provider_detail, c.expected.detail) << c.label;
            // Presence is enough here; RefusalReasons checks which reason is chosen.
            EXPECT_TRUE(failure.refusal_reason.has_value()) << c.label;
            // Without this, expect_failure would compare the refusal's message with the empty
            // string in the table.
            continue;
        }
        expect_failure(failure, c.expected, c.label);
        // The reverse rule: in the remaining rows a failure of another class must not carry a
        // refusal reason.
        EXPECT_FALSE(failure.refusal_reason.has_value()) << c.label;
    }
}

// Three ways to reach a refusal: a finish reason, a phrase in the message and an error code. The
// first two give content_policy, the last cyber_policy.
TEST(NonSuccess, RefusalReasons) {
    // This body has no error object at all; finish_reason alone makes it a refusal. With no
    // message to quote, the detail falls back to "content_filter".
    auto filtered = classify(400, "openai_compatible",
                             R"({"choices":[{"finish_reason":"content_filter"}]})");
    EXPECT_EQ(filtered.failure_class, FailureClass::refusal);
    EXPECT_EQ(filtered.refusal_reason, std::optional(errors::RefusalReason::content_policy));
    EXPECT_EQ(filtered.provider_detail, std::optional<std::string>("content_filter"));

    // The code only repeats the status, so the message has to decide. A plain 403 would end as
    // provider_authentication, as the "403 plain" row shows.
    auto gemini = classify(403, "openai_compatible",
                           R"({"error":{"code":"403","message":"Gemini blocked the request: PROHIBITED_CONTENT"}})");
    EXPECT_EQ(gemini.failure_class, FailureClass::refusal);
    EXPECT_EQ(gemini.refusal_reason, std::optional(errors::RefusalReason::content_policy));

    auto cyber = classify(400, "openai_compatible", R"({"error":{"message":"no","code":"cyber_policy"}})");
    EXPECT_EQ(cyber.refusal_reason, std::optional(errors::RefusalReason::cyber_policy));
}

TEST(NonSuccess, RejectedParameterAndModelMasking) {
    // Represents the request that was sent. It is passed by pointer, so it must outlive the
    // classify call.
    boost::json::value payload = boost::json::parse(R"({"model":"gpt-4o-mini-2024","temperature":9})");
    // The empty braces stand for default facts and are needed to reach the payload argument. The
    // param in the error, "temperature", is also a key of the payload, and it comes back as
    // rejected_parameter.
    auto failure = classify(400, "openai_compatible",
                            R"({"error":{"message":"bad temperature","param":"temperature","code":"invalid_value"}})",
                            {}, &payload);
    EXPECT_EQ(failure.failure_class, FailureClass::invalid_request);
    EXPECT_EQ(failure.rejected_parameter, std::optional<std::string>("temperature"));
    // Requires some detail but leaves its wording open.
    EXPECT_TRUE(failure.provider_detail.has_value());
}

// One error wrapped inside another: the outer message carries the inner JSON as text after "raw:".
// The inner code rate_limit_exceeded turns a 400 into a throttled failure. The detail mixes both
// levels, the outer status with the inner message: "http 400: Rate limit reached".
TEST(NonSuccess, RelayedDecodeFailure) {
    auto failure = classify(
        400, "openai_compatible",
        R"({"error":{"message":"Failed to decode error response: bad json raw: {\"error\":{\"message\":\"Rate limit reached\",\"code\":\"rate_limit_exceeded\"}}"}})");
    EXPECT_EQ(failure.failure_class, FailureClass::throttled);
    EXPECT_EQ(failure.provider_detail, std::optional<std::string>("http 400: Rate limit reached"));
}

// Headers are kept whatever the class, while the retry hint depends on it, so the two are checked
// apart.
TEST(NonSuccess, EveryReturnedFailureCarriesTheRateLimitFacts) {
    upstream::RateLimitFacts facts;
    facts.headers = boost::json::object{{"x-ratelimit-remaining-requests", "0"}};
    facts.retry_after = 4;
    // A 429 that the body turns into a quota failure. The hint of 4 must be gone, which shows that
    // it follows the final class and not the status.
    auto quota = classify(429, "openai_compatible", R"({"error":{"code":"insufficient_quota"}})", facts);
    EXPECT_EQ(quota.failure_class, FailureClass::provider_quota);
    EXPECT_EQ(quota.rate_limit_headers, facts.headers);
    EXPECT_FALSE(quota.retry_after_seconds.has_value());  // only throttling takes the hint
    auto rejected = classify(400, "openai_compatible", R"({"error":{"message":"bad"}})", facts);
    EXPECT_EQ(rejected.rate_limit_headers, facts.headers);
}

// Calls the body predicates directly. A missing body or one that isn't JSON must answer false
// instead of failing, because error bodies come from outside and can be anything.
TEST(ErrorBodyTests, MessageTests) {
    EXPECT_TRUE(upstream::is_quota_message(R"({"error":{"message":"INSUFFICIENT_QUOTA: Insufficient Quota"}})",
                                           "openai_compatible"));
    // The bare word "quota" is not enough to count as exhausted quota.
    EXPECT_FALSE(upstream::is_quota_message(R"({"error":{"message":"quota"}})", "openai_compatible"));
    EXPECT_FALSE(upstream::is_quota_message(std::nullopt, "openai_compatible"));
    EXPECT_FALSE(upstream::is_quota_message("not json", "openai_compatible"));
    // A different wording from the "400 system message" row, so more than one phrase has to be
    // recognised.
    EXPECT_TRUE(upstream::is_system_message_placement(
        R"({"error":{"message":"Only the first message can be a system message"}})", "openai_responses"));
    EXPECT_FALSE(upstream::is_encrypted_reasoning_rejection("{not json", "openai_responses"));
    EXPECT_FALSE(upstream::is_encrypted_reasoning_rejection(std::nullopt, "openai_responses"));
    EXPECT_EQ(upstream::detail_with_status("rate limited", 429), std::optional<std::string>("http 429: rate limited"));
    // No detail in, no detail out: the helper doesn't produce a bare "http 429" by itself.
    EXPECT_FALSE(upstream::detail_with_status(std::nullopt, 429).has_value());
}

// Builds an error by hand, so no network is needed. The order of the causes matters:
// transport_error_detail quotes the last one.
HttpError error(ErrorKind kind, bool timeout, std::vector<upstream::http::ErrorCause> causes) {
    HttpError e;
    e.kind = kind;
    e.timeout = timeout;
    e.causes = std::move(causes);
    return e;
}

// The detail is put together as stage, words for the kind, then the last cause after a colon.
TEST(TransportErrorDetail, KindWordsAndCauses) {
    struct Case {
        std::string stage;
        HttpError error;
        std::string detail;
    };
    // In the first row the timeout flag wins over the words for a request error, "outer" is passed
    // over for the last cause, and its double space and line break shrink to single spaces: "open
    // timed out: waited too long". In the second, the flagged connect cause changes the words
    // though the quoted text is the later "refused". A cause of nothing but whitespace is dropped
    // together with its colon, giving "open failed".
    for (const auto& [stage, e, detail] : std::vector<Case>{
             {"open", error(ErrorKind::request, true, {{"outer", false}, {"waited  too\n long", false}}),
              "open timed out: waited too long"},
             {"open", error(ErrorKind::request, false, {{"Couldn't connect to server", true}, {"refused", false}}),
              "open connect failed: refused"},
             {"open", error(ErrorKind::request, false, {{"Failure when receiving data", false}}),
              "open request failed: Failure when receiving data"},
             {"stream", error(ErrorKind::body, false, {{"Transferred a partial file", false}}),
              "stream body read failed: Transferred a partial file"},
             {"stream", error(ErrorKind::decode, false, {}), "stream decode failed"},
             {"open", error(ErrorKind::redirect, false, {}), "open redirect refused"},
             {"open", error(ErrorKind::builder, false, {{"builder error", false}, {"failed to parse header value", false}}),
              "open failed: failed to parse header value"},
             {"open", error(ErrorKind::status, false, {{"  \n ", false}}), "open failed"},
             {"open", error(ErrorKind::other, false, {}), "open failed"},
         }) {
        EXPECT_EQ(upstream::transport_error_detail(stage, e), detail);
    }
}

// The limit counts characters, not bytes. The accented letter takes two bytes in UTF-8, so 120
// bytes of this text would hold just 100 characters and the count below would expose a cut by
// bytes.
TEST(TransportErrorDetail, CutsTheCauseAt120Characters) {
    std::string cause;
    for (int i = 0; i < 30; ++i) cause += "caf\xc3\xa9 ";  // 5 characters and a space each
    auto detail = upstream::transport_error_detail("stream", error(ErrorKind::body, false, {{cause, false}}));
    const std::string head = "stream body read failed: ";
    // ASSERT stops the test here, because substr would throw if the detail were shorter than the
    // head.
    ASSERT_TRUE(detail.starts_with(head));
    std::string text = detail.substr(head.size());
    std::size_t characters = 0;
    // UTF-8 continuation bytes have the top bits 10, so counting the other bytes counts
    // characters. The two-byte letter adds one.
    for (unsigned char c : text) characters += (c & 0xC0) != 0x80;
    EXPECT_EQ(characters, 120u);
    EXPECT_TRUE(text.starts_with("caf\xc3\xa9 caf\xc3\xa9"));
}

// A header timeout allows failover but no retry on the same deployment, unlike the provider's own
// 408, which allows both.
TEST(OpenFailures, FixedFailures) {
    auto timeout = upstream::header_timeout_failure();
    expect_failure(timeout,
                   {FailureClass::timeout, "provider did not send response headers in time", false, true, std::nullopt},
                   "header timeout");
    // The function takes no stage, yet the detail begins with "stream", so it supplies that word
    // itself.
    auto stream = upstream::stream_transport_failure(error(ErrorKind::body, false, {{"cut", false}}));
    expect_failure(stream,
                   {FailureClass::transport, "provider transport failed; retry the request", true, true,
                    "stream body read failed: cut"},
                   "stream");
}

}  // namespace
