/*
 * Pins down the failure type and the error a client sees. A Failure is built by a constructor
 * function or read from JSON, may pass through boundary(), and is mapped by public_error() to a
 * status, code and message, which json_body() and error_payload() write out. Names, status codes,
 * key order and message texts are compared exactly, so a change to one of them has to be made here
 * too. The readers are strict about types and ranges but ignore unknown keys. The tests share no
 * fixture; the diagnostic sink is the one piece of global state, and those that need it hold a
 * CapturedLines object.
 */
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "failures/errors.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

using errors::Failure;
using errors::FailureClass;
using errors::PublicError;
using errors::RefusalReason;

// Collects diagnostic lines for the life of the object.
class CapturedLines {
public:
    // The sink keeps a pointer to this object, so the object must not be copied or moved while it
    // is installed. Each line arrives as a view and is copied into the vector, because the view
    // need not outlive the call.
    CapturedLines() {
        diag::set_sink_for_tests([this](std::string_view line) { lines.emplace_back(line); });
    }
    // Clearing the sink is essential: a diagnostic written after the test would otherwise call
    // into a destroyed object.
    ~CapturedLines() { diag::set_sink_for_tests({}); }
    std::vector<std::string> lines;
};

// There are three outcomes: an error text, from the parser or the reader; success without a
// failure, which is what JSON null gives; and success with a failure. That is why tests
// dereference the result twice to reach the Failure.
std::expected<std::optional<Failure>, std::string> read_text(std::string_view text) {
    auto value = json::parse(text);
    if (!value) return std::unexpected(value.error().message);
    return errors::read_failure(*value);
}

TEST(FailureClassNames, RoundTripInTableOrder) {
    // The position in this list is the numeric value of the class, so inserting a name in the
    // middle shifts the numbers that read_failure_class accepts.
    const std::vector<std::string_view> names = {
        "invalid_request", "unsupported_capability", "authentication", "authorization", "quota_exceeded",
        "throttled", "transport", "timeout", "provider_authentication", "provider_not_found",
        "provider_quota", "refusal", "empty_completion", "malformed_response", "provider_internal",
        "cancelled", "guardrail", "internal", "unavailable",
    };
    // Stops the test when a class has been added or removed without its name here, before the loop
    // casts indexes to the enum.
    ASSERT_EQ(names.size(), errors::kFailureClassCount);
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto value = static_cast<FailureClass>(i);
        EXPECT_EQ(errors::failure_class_name(value), names[i]);
        EXPECT_EQ(errors::failure_class_from_name(names[i]), value);
    }
    // Names must match exactly, including case; an unknown or empty name gives no value and not
    // some default class.
    EXPECT_FALSE(errors::failure_class_from_name("Throttled"));
    EXPECT_FALSE(errors::failure_class_from_name("THROTTLED"));
    EXPECT_FALSE(errors::failure_class_from_name(""));
}

TEST(RefusalReasons, NamesAndRefusalMessages) {
    struct Case {
        RefusalReason reason;
        std::string_view name;
        std::string_view message;
    };
    // The message is derived from the reason alone. The unspecified reason has no suffix, so its
    // text ends before the colon.
    const std::vector<Case> cases = {
        {RefusalReason::cyber_policy, "cyber_policy", "provider refused the request: cybersecurity policy"},
        {RefusalReason::cbrn, "cbrn", "provider refused the request: biological/chemical safety policy"},
        {RefusalReason::content_policy, "content_policy", "provider refused the request: content policy"},
        {RefusalReason::recitation, "recitation", "provider refused the request: recitation of copyrighted material"},
        {RefusalReason::data_inspection, "data_inspection", "provider refused the request: data inspection"},
        {RefusalReason::unspecified, "unspecified", "provider refused the request"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(errors::refusal_reason_name(c.reason), c.name);
        EXPECT_EQ(errors::refusal_reason_from_name(c.name), c.reason);
        // A refusal turns on neither retry nor failover, in contrast to empty_completion, which
        // turns on both.
        Failure f = Failure::refusal(c.reason);
        EXPECT_EQ(f.failure_class, FailureClass::refusal);
        EXPECT_EQ(f.safe_message, c.message);
        EXPECT_EQ(f.refusal_reason, c.reason);
        EXPECT_FALSE(f.retryable_same_deployment);
        EXPECT_FALSE(f.failover_eligible);
        EXPECT_FALSE(f.provider_detail);
        EXPECT_FALSE(f.retry_after_seconds);
    }
}

TEST(FailureConstructors, NewAndEmptyCompletion) {
    Failure f = Failure::make(FailureClass::timeout, "late");
    EXPECT_EQ(f.failure_class, FailureClass::timeout);
    EXPECT_EQ(f.safe_message, "late");
    // Failure::make sets the class and the message and leaves every flag off. Code that wants a
    // retry or a failover has to switch it on afterwards.
    EXPECT_FALSE(f.retryable_same_deployment || f.failover_eligible || f.customer_owned ||
                 f.decision_provider_rejected || f.encrypted_content_rejected);
    EXPECT_FALSE(f.rejected_parameter || f.provider_detail || f.retry_after_seconds || f.refusal_reason ||
                 f.rate_limit_headers);

    Failure empty = Failure::empty_completion();
    EXPECT_EQ(empty.failure_class, FailureClass::empty_completion);
    EXPECT_EQ(empty.safe_message,
              "the model ended its turn without producing any output; adjust the request (for example, end the "
              "conversation on a user turn or ask for a text answer) and resend");
    // An empty answer is worth another attempt, here or on another deployment, so both flags are
    // on from the start.
    EXPECT_TRUE(empty.retryable_same_deployment);
    EXPECT_TRUE(empty.failover_eligible);
    EXPECT_FALSE(empty.refusal_reason || empty.customer_owned);
}

// Each class is mapped with customer_owned off. The customer-owned case overrides this table and
// is tested separately below.
TEST(PublicErrorMapping, EveryClassMapsToItsStatusCodeTypeAndRetryAfter) {
    struct Row {
        FailureClass failure_class;
        std::uint16_t status;
        std::string_view code;
        std::string_view type;
        std::optional<std::uint32_t> retry_after;
    };
    // Seven classes share 502 and all_routes_failed, among them the provider's own authentication
    // and quota troubles, so a client cannot tell them apart by code. The retry times are
    // defaults, as the failures carry none: 3600 for quota_exceeded, 5 for throttled, 2 for
    // timeout and unavailable.
    const std::vector<Row> table = {
        {FailureClass::invalid_request, 400, "invalid_request", "invalid_request_error", std::nullopt},
        {FailureClass::unsupported_capability, 400, "unsupported_capability", "invalid_request_error", std::nullopt},
        {FailureClass::authentication, 401, "invalid_key", "authentication_error", std::nullopt},
        {FailureClass::authorization, 403, "model_not_granted", "permission_error", std::nullopt},
        {FailureClass::quota_exceeded, 429, "insufficient_quota", "insufficient_quota", 3600},
        {FailureClass::throttled, 429, "unavailable_route", "api_error", 5},
        {FailureClass::transport, 502, "all_routes_failed", "api_error", std::nullopt},
        {FailureClass::timeout, 503, "deadline_exceeded", "api_error", 2},
        {FailureClass::provider_authentication, 502, "all_routes_failed", "api_error", std::nullopt},
        {FailureClass::provider_not_found, 502, "all_routes_failed", "api_error", std::nullopt},
        {FailureClass::provider_quota, 502, "all_routes_failed", "api_error", std::nullopt},
        {FailureClass::refusal, 400, "refusal", "invalid_request_error", std::nullopt},
        {FailureClass::empty_completion, 400, "empty_completion", "invalid_request_error", std::nullopt},
        {FailureClass::malformed_response, 502, "all_routes_failed", "api_error", std::nullopt},
        {FailureClass::provider_internal, 502, "all_routes_failed", "api_error", std::nullopt},
        {FailureClass::cancelled, 499, "request_cancelled", "api_error", std::nullopt},
        {FailureClass::guardrail, 400, "content_filter", "invalid_request_error", std::nullopt},
        {FailureClass::internal, 502, "all_routes_failed", "api_error", std::nullopt},
        {FailureClass::unavailable, 503, "gateway_unavailable", "api_error", 2},
    };
    ASSERT_EQ(table.size(), errors::kFailureClassCount);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        // Together with the size check this proves that each class appears exactly once: row i
        // must hold class i, so a duplicate or a gap shifts some row and ends the test.
        ASSERT_EQ(static_cast<std::size_t>(row.failure_class), i) << "table out of class order";
        Failure f = Failure::make(row.failure_class, "say what to do");
        f.rejected_parameter = "temperature";  // only invalid_request passes it on
        PublicError e = f.public_error();
        std::string name(errors::failure_class_name(row.failure_class));
        EXPECT_EQ(e.status_code, row.status) << name;
        EXPECT_EQ(e.code, row.code) << name;
        EXPECT_EQ(e.error_type, row.type) << name;
        EXPECT_EQ(e.retry_after_seconds, row.retry_after) << name;
        EXPECT_EQ(e.message, "say what to do") << name;
        EXPECT_FALSE(e.known_unbilled) << name;
        EXPECT_EQ(e.param.has_value(), row.failure_class == FailureClass::invalid_request) << name;
        // No reason was set on the failure, yet a refusal still reports one, because the mapping
        // fills in the unspecified reason.
        EXPECT_EQ(e.refusal_reason.has_value(), row.failure_class == FailureClass::refusal) << name;
    }
}

// With customer_owned on, the class no longer decides the status: everything here becomes 400
// invalid_request_error, even throttled, which would otherwise be 429.
TEST(PublicErrorMapping, CustomerOwnedFailuresAreTheCustomersToFix) {
    struct Case {
        FailureClass failure_class;
        std::string_view code;
    };
    // Quota has a code of its own, while the other three classes in this table share the
    // rejected-credential code.
    const std::vector<Case> cases = {
        {FailureClass::provider_quota, "provider_account_quota"},
        {FailureClass::provider_authentication, "provider_credential_rejected"},
        {FailureClass::throttled, "provider_credential_rejected"},
        {FailureClass::refusal, "provider_credential_rejected"},
    };
    for (const auto& c : cases) {
        Failure f = Failure::make(c.failure_class, "fix your key");
        f.customer_owned = true;
        // The next three fields are set on purpose so that the test can show they are dropped. A
        // wait of 60 seconds must not reach the client as a retry hint, not even for throttled.
        f.retry_after_seconds = 60;
        f.rejected_parameter = "model";
        f.refusal_reason = RefusalReason::cbrn;
        PublicError e = f.public_error();
        EXPECT_EQ(e.status_code, 400);
        EXPECT_EQ(e.code, c.code);
        EXPECT_EQ(e.error_type, "invalid_request_error");
        EXPECT_EQ(e.message, "fix your key");
        EXPECT_FALSE(e.param || e.retry_after_seconds || e.refusal_reason);
    }
}

// The public value is the larger of the given one and 5, and a missing value counts as 5. So 3
// becomes 5 and 6 stays 6.
TEST(PublicErrorMapping, ThrottledRetryAfterIsAtLeastFive) {
    struct Case {
        std::optional<std::uint32_t> given;
        std::uint32_t sent;
    };
    // UINT32_MAX must come through unchanged; adding to the value instead of taking a maximum
    // would wrap it round.
    for (auto [given, sent] : std::vector<Case>{
             {std::nullopt, 5}, {0, 5}, {3, 5}, {5, 5}, {6, 6}, {120, 120}, {UINT32_MAX, UINT32_MAX}}) {
        auto failure = Failure::make(FailureClass::throttled, "slow down");
        failure.retry_after_seconds = given;
        // An empty optional never equals a plain number, so a lost retry value fails here. In the
        // failure note a missing input is printed as 0.
        EXPECT_EQ(failure.public_error().retry_after_seconds, sent) << "given " << given.value_or(0);
    }
}

TEST(PublicErrorMapping, InvalidRequestMessageJoinsSafeHeadAndProviderDetail) {
    struct Case {
        std::string safe_message;
        std::optional<std::string> detail;
        std::string message;
    };
    // When there is a detail, the safe message is cut at its first semicolon, trimmed, and joined
    // to the detail with a colon: "a; b; c" with "d" gives "a: d". Without a semicolon the whole
    // message is the head. Without a detail the message is passed on untouched, including blanks
    // and semicolons. An empty head is not treated specially and gives ": d".
    const std::vector<Case> cases = {
        {"provider rejected the request ; verify the fields", "temperature too high",
         "provider rejected the request: temperature too high"},
        {"  provider rejected the request;verify", "x", "provider rejected the request: x"},
        {"  no semicolon here  ", "detail", "no semicolon here: detail"},
        {"a; b; c", "d", "a: d"},
        {"  keep; everything  ", std::nullopt, "  keep; everything  "},
        {"\xC2\xA0unicode space\xE3\x80\x80; rest", "d", "unicode space: d"},
        {"; empty head", "d", ": d"},
    };
    for (const auto& c : cases) {
        Failure f = Failure::make(FailureClass::invalid_request, c.safe_message);
        f.provider_detail = c.detail;
        f.rejected_parameter = "messages[0].content";
        PublicError e = f.public_error();
        EXPECT_EQ(e.message, c.message) << c.safe_message;
        // The parameter path is passed on as it stands, whether or not a detail was joined to the
        // message.
        EXPECT_EQ(e.param, "messages[0].content");
    }
}

TEST(PublicErrorMapping, RefusalCarriesItsReasonOrUnspecified) {
    // Failure::make sets no reason, unlike Failure::refusal, so this is the case where the mapping
    // must supply one.
    Failure bare = Failure::make(FailureClass::refusal, "no");
    EXPECT_EQ(bare.public_error().refusal_reason, RefusalReason::unspecified);
    // The refusal reason is a further key at the end of the body. The error in the next test has
    // no reason, and its body lacks the key.
    EXPECT_EQ(encode::compact_json(bare.public_error().json_body()),
              R"({"error":{"message":"no","type":"invalid_request_error","param":null,"code":"refusal","refusal_reason":"unspecified"}})");
    EXPECT_EQ(Failure::refusal(RefusalReason::recitation).public_error().refusal_reason, RefusalReason::recitation);
}

TEST(PublicErrorBody, KeyOrderAndNullParam) {
    PublicError e = PublicError::make(401, "invalid_key", "Send a key.", "authentication_error");
    // An absent param is written as null and not left out, so clients can rely on the key being
    // there.
    EXPECT_EQ(encode::compact_json(e.json_body()),
              R"({"error":{"message":"Send a key.","type":"authentication_error","param":null,"code":"invalid_key"}})");
    e.param = "model";
    EXPECT_EQ(encode::compact_json(e.json_body()),
              R"({"error":{"message":"Send a key.","type":"authentication_error","param":"model","code":"invalid_key"}})");
    // This default is also what read_public_error fills in when a payload has no error_type.
    EXPECT_EQ(errors::default_error_type(), "invalid_request_error");
}

// The payload is a flat form read back by read_public_error, with other key names and another
// order than the nested body sent to clients.
TEST(ErrorPayload, WritesEveryFieldInOrder) {
    struct Case {
        PublicError error;
        std::string text;
    };
    PublicError throttled = Failure::make(FailureClass::throttled, "slow down").public_error();
    // The message mixes a quotation mark, a line break and a non-ASCII character: the first two
    // must be escaped, the last written as raw UTF-8.
    PublicError full = PublicError::make(429, "rate", "wait \"now\"\n\xC3\xA9", "api_error");
    full.param = "p";
    full.retry_after_seconds = 7;
    full.known_unbilled = true;
    full.refusal_reason = RefusalReason::cbrn;
    // Absent members are not all treated alike: param is written as null, while
    // retry_after_seconds, known_unbilled and refusal_reason are left out when unset or false, as
    // the first row shows.
    const std::vector<Case> cases = {
        {throttled,
         R"({"status_code":429,"code":"unavailable_route","message":"slow down","error_type":"api_error","param":null,"retry_after_seconds":5})"},
        {full, "{\"status_code\":429,\"code\":\"rate\",\"message\":\"wait \\\"now\\\"\\n\xC3\xA9\",\"error_type\":"
               "\"api_error\",\"param\":\"p\",\"retry_after_seconds\":7,\"known_unbilled\":true,"
               "\"refusal_reason\":\"cbrn\"}"},
        {Failure::make(FailureClass::quota_exceeded, "q").public_error(),
         R"({"status_code":429,"code":"insufficient_quota","message":"q","error_type":"insufficient_quota","param":null,"retry_after_seconds":3600})"},
    };
    for (const auto& c : cases) EXPECT_EQ(errors::error_payload(c.error), c.text);
}

// Writing and then reading must lose nothing, both when all optional members are set and when none
// is.
TEST(ReadPublicError, PayloadReadsBackToTheSameError) {
    PublicError full = PublicError::make(503, "busy", "Try later \xE2\x9C\x93", "api_error");
    full.param = "input";
    full.retry_after_seconds = UINT32_MAX;
    full.known_unbilled = true;
    full.refusal_reason = RefusalReason::data_inspection;
    // Status 0 and status 65535 are the two ends of the 16-bit range, and the first of them also
    // carries empty strings, which must come back empty and not as defaults.
    for (const PublicError& original :
         {full, PublicError::make(0, "", "", ""), Failure::make(FailureClass::refusal, "r").public_error(),
          PublicError::make(65535, "c", "m", "t")}) {
        auto read = errors::read_public_error(errors::error_payload(original));
        ASSERT_TRUE(read.has_value()) << read.error();
        EXPECT_EQ(read->status_code, original.status_code);
        EXPECT_EQ(read->code, original.code);
        EXPECT_EQ(read->message, original.message);
        EXPECT_EQ(read->error_type, original.error_type);
        EXPECT_EQ(read->param, original.param);
        EXPECT_EQ(read->retry_after_seconds, original.retry_after_seconds);
        EXPECT_EQ(read->known_unbilled, original.known_unbilled);
        EXPECT_EQ(read->refusal_reason, original.refusal_reason);
    }
}

TEST(ReadPublicError, DefaultsAndRefusals) {
    // White space around the object and a key the reader does not know are both accepted, so a
    // payload with additional members can still be read. A missing error_type takes the default.
    auto minimal = errors::read_public_error(R"( {"status_code":401,"code":"invalid_key","message":"m","extra":[1,{}]} )");
    ASSERT_TRUE(minimal.has_value()) << minimal.error();
    EXPECT_EQ(minimal->error_type, "invalid_request_error");
    EXPECT_FALSE(minimal->param || minimal->retry_after_seconds || minimal->refusal_reason);
    EXPECT_FALSE(minimal->known_unbilled);

    // An enumeration may also be given as an object with one key whose value is null. A null param
    // counts as absent.
    auto enum_object = errors::read_public_error(
        R"({"status_code":400,"code":"refusal","message":"m","refusal_reason":{"cbrn":null},"param":null})");
    ASSERT_TRUE(enum_object.has_value()) << enum_object.error();
    EXPECT_EQ(enum_object->refusal_reason, RefusalReason::cbrn);

    // Members with defaults may be missing but not null, as error_type and known_unbilled show.
    // Whole numbers must be written as such, so 400.0 is refused, and they must fit: 65536 is one
    // more than a 16-bit status can hold, 4294967296 one more than a 32-bit wait. A repeated known
    // key, invalid UTF-8, an array instead of an object and nesting 200 levels deep are refused
    // too.
    const std::vector<std::string> refused = {
        R"({"code":"c","message":"m"})",
        R"({"status_code":400,"message":"m"})",
        R"({"status_code":400,"code":"c"})",
        R"({"status_code":65536,"code":"c","message":"m"})",
        R"({"status_code":-1,"code":"c","message":"m"})",
        R"({"status_code":400.0,"code":"c","message":"m"})",
        R"({"status_code":"400","code":"c","message":"m"})",
        R"({"status_code":400,"code":"c","message":"m","error_type":null})",
        R"({"status_code":400,"code":"c","message":"m","known_unbilled":null})",
        R"({"status_code":400,"code":"c","message":"m","retry_after_seconds":4294967296})",
        R"({"status_code":400,"code":"c","message":"m","retry_after_seconds":2.5})",
        R"({"status_code":400,"code":"c","message":"m","refusal_reason":"Cbrn"})",
        R"({"status_code":400,"code":"c","message":"m","param":7})",
        R"({"status_code":400,"code":"c","code":"d","message":"m"})",
        R"([400,"c","m"])",
        R"({"status_code":400,"code":"c","message":"m")",
        "{\"status_code\":400,\"code\":\"\xff\",\"message\":\"m\"}",
        std::string(200, '[') + std::string(200, ']'),
        R"({"status_code":1e999,"code":"c","message":"m"})",
        "",
    };
    for (const auto& text : refused) EXPECT_FALSE(errors::read_public_error(text).has_value()) << text;
}

TEST(ReadFailure, ObjectFormWithDefaults) {
    // The class and the message are the two members a failure cannot do without; everything else
    // falls back to off or absent.
    auto read = read_text(R"({"failure_class":"throttled","safe_message":"slow down"})");
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    const Failure& f = **read;
    EXPECT_EQ(f.failure_class, FailureClass::throttled);
    EXPECT_EQ(f.safe_message, "slow down");
    EXPECT_FALSE(f.retryable_same_deployment || f.failover_eligible || f.customer_owned ||
                 f.decision_provider_rejected);
    EXPECT_FALSE(f.retry_after_seconds || f.rate_limit_headers || f.refusal_reason || f.rejected_parameter ||
                 f.provider_detail);
}

TEST(ReadFailure, EveryMemberIsRead) {
    // The line breaks inside this raw string are ordinary JSON white space. Both enumerations use
    // the object form here, and the wait is the largest that fits in 32 bits.
    auto read = read_text(R"({"failure_class":{"refusal":null},"safe_message":"no","retryable_same_deployment":true,
        "failover_eligible":true,"rejected_parameter":"tools[0]","provider_detail":"said no","retry_after_seconds":4294967295,
        "customer_owned":true,"decision_provider_rejected":true,"refusal_reason":{"recitation":null},
        "rate_limit_headers":{"retry-after":"3","x":[1]},"encrypted_content_rejected":true,"unknown":{"deep":[null]}})");
    ASSERT_TRUE(read.has_value()) << read.error();
    const Failure& f = **read;
    EXPECT_EQ(f.failure_class, FailureClass::refusal);
    EXPECT_TRUE(f.retryable_same_deployment && f.failover_eligible && f.customer_owned && f.decision_provider_rejected);
    EXPECT_EQ(f.rejected_parameter, "tools[0]");
    EXPECT_EQ(f.provider_detail, "said no");
    EXPECT_EQ(f.retry_after_seconds, UINT32_MAX);
    EXPECT_EQ(f.refusal_reason, RefusalReason::recitation);
    ASSERT_TRUE(f.rate_limit_headers);
    // The header object is taken over as it is, without checking that its values are strings, so
    // the array under "x" survives.
    EXPECT_EQ(encode::compact_json(*f.rate_limit_headers), R"({"retry-after":"3","x":[1]})");
    // The input does set this flag to true, but the reader treats the key like any unknown one, so
    // the flag has to be set in code.
    EXPECT_FALSE(f.encrypted_content_rejected) << "no JSON carries this flag";
}

// Null is accepted for members that are optional values. The flags are different: a null
// failover_eligible is refused in a later test.
TEST(ReadFailure, NullMeansAbsentForOptionalMembers) {
    auto read = read_text(R"({"failure_class":"timeout","safe_message":"m","rejected_parameter":null,
        "provider_detail":null,"retry_after_seconds":null,"refusal_reason":null,"rate_limit_headers":null})");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_FALSE((*read)->rejected_parameter || (*read)->provider_detail || (*read)->retry_after_seconds ||
                 (*read)->refusal_reason || (*read)->rate_limit_headers);
    // A JSON null in place of the whole failure is a success meaning "no failure", so callers must
    // check the inner optional as well. read_required_failure turns the same input into an error.
    auto none = read_text("null");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    EXPECT_FALSE(errors::read_required_failure(boost::json::value(nullptr)).has_value());
}

// A failure may also be an array, with its members identified by position alone. Reordering the
// fields in the reader would change the meaning of such arrays without any error about names.
TEST(ReadFailure, ArrayForm) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Two elements are enough, class and message, and eleven are the most; a twelfth is refused.
    // The third position is a flag, so null does not fit there. The class must be a name, because
    // a number such as 4 is not accepted in this place.
    const std::vector<Case> cases = {
        {R"(["timeout","late"])", true},
        {R"(["timeout","late",true,true,"p","d",9,false,true,"cbrn",{"a":"b"}])", true},
        {R"(["timeout"])", false},
        {R"([])", false},
        {R"(["timeout","late",null])", false},
        {R"(["timeout","late",true,true,"p","d",9,false,true,"cbrn",{"a":"b"},1])", false},
        {R"(["Timeout","late"])", false},
        {R"([4,"late"])", false},
    };
    for (const auto& c : cases) {
        auto read = read_text(c.text);
        EXPECT_EQ(read.has_value(), c.ok) << c.text << (read ? "" : " -> " + read.error());
    }
    // The values differ by position so that a swap shows up. The false between 9 and true belongs
    // to customer_owned, and the true after it to decision_provider_rejected.
    auto full = read_text(R"(["timeout","late",true,true,"p","d",9,false,true,"cbrn",{"a":"b"}])");
    ASSERT_TRUE(full.has_value());
    const Failure& f = **full;
    EXPECT_EQ(f.failure_class, FailureClass::timeout);
    EXPECT_TRUE(f.retryable_same_deployment && f.failover_eligible && f.decision_provider_rejected);
    EXPECT_FALSE(f.customer_owned);
    EXPECT_EQ(f.rejected_parameter, "p");
    EXPECT_EQ(f.provider_detail, "d");
    EXPECT_EQ(f.retry_after_seconds, 9u);
    EXPECT_EQ(f.refusal_reason, RefusalReason::cbrn);
}

TEST(ReadFailure, RefusesWhatDoesNotFit) {
    struct Case {
        std::string text;
        std::string error_part;
    };
    // The second column is a part of the error text that has to name the offending member or type.
    // A wait must be written as a plain integer, so 5.0 and 5e0 are refused although their value
    // is whole. The 30-digit number does not even fit in 64 bits and still has to end in an error
    // about this member.
    const std::vector<Case> cases = {
        {R"({"safe_message":"m"})", "failure_class"},
        {R"({"failure_class":"timeout"})", "safe_message"},
        {R"({"failure_class":"Timeout","safe_message":"m"})", "expected one of `invalid_request`"},
        {R"({"failure_class":"TIMEOUT","safe_message":"m"})", "unknown failure class"},
        {R"({"failure_class":7,"safe_message":"m"})", "failure class"},
        {R"({"failure_class":{"timeout":1},"safe_message":"m"})", "failure class"},
        {R"({"failure_class":"timeout","safe_message":3})", "safe_message"},
        {R"({"failure_class":"timeout","safe_message":"m","failover_eligible":null})", "failover_eligible"},
        {R"({"failure_class":"timeout","safe_message":"m","customer_owned":"yes"})", "customer_owned"},
        {R"({"failure_class":"timeout","safe_message":"m","retry_after_seconds":-1})", "retry_after_seconds"},
        {R"({"failure_class":"timeout","safe_message":"m","retry_after_seconds":2.5})", "retry_after_seconds"},
        {R"({"failure_class":"timeout","safe_message":"m","retry_after_seconds":5.0})", "retry_after_seconds"},
        {R"({"failure_class":"timeout","safe_message":"m","retry_after_seconds":5e0})", "retry_after_seconds"},
        {R"({"failure_class":"timeout","safe_message":"m","retry_after_seconds":4294967296})", "retry_after_seconds"},
        {R"({"failure_class":"timeout","safe_message":"m","retry_after_seconds":123456789012345678901234567890})",
         "retry_after_seconds"},
        {R"({"failure_class":"timeout","safe_message":"m","refusal_reason":"nope"})", "refusal reason"},
        {R"({"failure_class":"timeout","safe_message":"m","rate_limit_headers":[]})", "rate_limit_headers"},
        {R"({"failure_class":"timeout","safe_message":"m","provider_detail":false})", "provider_detail"},
        {R"("timeout")", "failure"},
        {R"(17)", "failure"},
    };
    for (const auto& c : cases) {
        auto read = read_text(c.text);
        // ASSERT is needed because the next line reads the error, which exists only when the read
        // failed.
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_NE(read.error().find(c.error_part), std::string::npos) << c.text << " -> " << read.error();
    }
    // A known key given twice fails, and the error names it.
    auto twice = read_text(R"({"failure_class":"timeout","safe_message":"a","safe_message":"b"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_NE(twice.error().find("safe_message"), std::string::npos) << twice.error();
    // Retry-after bounds.
    auto zero = read_text(R"({"failure_class":"timeout","safe_message":"m","retry_after_seconds":0})");
    ASSERT_TRUE(zero.has_value());
    // Zero is kept as a value of its own and is not turned into "absent".
    EXPECT_EQ((*zero)->retry_after_seconds, 0u);
}

// Numbers are accepted when the second argument is true. It is off by default, so an ordinary call
// takes names alone.
TEST(EnumerationReaders, NumbersOnlyWhereAllowed) {
    // There are 19 classes, numbered from 0, so 18 is the last valid number and 19 is refused. A
    // double such as 1.0 is refused although it equals a whole number.
    EXPECT_EQ(errors::read_failure_class(boost::json::value(18), true), FailureClass::unavailable);
    EXPECT_EQ(errors::read_failure_class(boost::json::value(0), true), FailureClass::invalid_request);
    EXPECT_FALSE(errors::read_failure_class(boost::json::value(19), true).has_value());
    EXPECT_FALSE(errors::read_failure_class(boost::json::value(-1), true).has_value());
    EXPECT_FALSE(errors::read_failure_class(boost::json::value(1.0), true).has_value());
    EXPECT_FALSE(errors::read_failure_class(boost::json::value(5)).has_value());
    // The same limit for the six reasons: 5 is the last one and 6 is out of range.
    EXPECT_EQ(errors::read_refusal_reason(boost::json::value(5), true), RefusalReason::unspecified);
    EXPECT_FALSE(errors::read_refusal_reason(boost::json::value(6), true).has_value());
    auto unknown = errors::read_refusal_reason(boost::json::value("nope"));
    ASSERT_FALSE(unknown.has_value());
    // The error for an unknown reason must list every valid name, so whoever reads it can correct
    // the input.
    for (auto name : {"cyber_policy", "cbrn", "content_policy", "recitation", "data_inspection", "unspecified"})
        EXPECT_NE(unknown.error().find(name), std::string::npos) << unknown.error();
}

TEST(FailureBoundary, PreciseMalformedMessageMovesBehindTheGenericSentence) {
    // Declared before boundary() is called, because the line is written during that call and would
    // otherwise miss the sink.
    CapturedLines captured;
    Failure precise = Failure::make(FailureClass::malformed_response, "Gemini candidate must be an object");
    precise.failover_eligible = true;
    precise.retryable_same_deployment = true;
    // Every field is filled, so that the checks below can tell what boundary() keeps from what it
    // clears. The old detail is there to be overwritten.
    precise.provider_detail = "old detail";
    precise.rejected_parameter = "x";
    precise.retry_after_seconds = 3;
    precise.customer_owned = true;
    precise.decision_provider_rejected = true;
    precise.encrypted_content_rejected = true;
    precise.refusal_reason = RefusalReason::cbrn;
    precise.rate_limit_headers = boost::json::object{{"retry-after", "3"}};

    Failure shown = precise.boundary();
    // ASSERT guards the access to lines[0] below, and the count shows that one call writes one
    // line.
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0],
              "qvn-gateway-native: {\"event\":\"malformed_response_boundary\",\"reason\":\"Gemini candidate must be an "
              "object\"}\n");
    EXPECT_EQ(shown.failure_class, FailureClass::malformed_response);
    EXPECT_EQ(shown.safe_message, "provider returned a malformed response; retry the request");
    // The precise message takes the place of the old detail, so it stays available inside the
    // gateway while the safe message becomes generic.
    EXPECT_EQ(shown.provider_detail, "Gemini candidate must be an object");
    // The two flags that steer retry and failover survive, as the attempt loop would otherwise
    // lose its instructions.
    EXPECT_TRUE(shown.failover_eligible);
    EXPECT_TRUE(shown.retryable_same_deployment);
    EXPECT_FALSE(shown.rejected_parameter || shown.retry_after_seconds || shown.rate_limit_headers ||
                 shown.refusal_reason);
    EXPECT_FALSE(shown.customer_owned || shown.decision_provider_rejected || shown.encrypted_content_rejected);

    // Idempotent: a second pass changes nothing and writes nothing.
    Failure again = shown.boundary();
    EXPECT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(again.safe_message, shown.safe_message);
    EXPECT_EQ(again.provider_detail, shown.provider_detail);
    // The code follows the class because boundary() cleared customer_owned; with that flag still
    // on, the mapping would give a customer error with status 400. The detail is not joined to the
    // message, as happens for invalid_request.
    EXPECT_EQ(again.public_error().code, "all_routes_failed");
    EXPECT_EQ(again.public_error().message, "provider returned a malformed response; retry the request");
}

TEST(FailureBoundary, OtherFailuresPassUnchanged) {
    CapturedLines captured;
    for (std::size_t i = 0; i < errors::kFailureClassCount; ++i) {
        auto failure_class = static_cast<FailureClass>(i);
        // malformed_response is the one class that boundary() rewrites, and it is covered
        // separately.
        if (failure_class == FailureClass::malformed_response) continue;
        Failure f = Failure::make(failure_class, "as is");
        f.provider_detail = "kept";
        f.retry_after_seconds = 9;
        // Two passes in a row check both that the first changes nothing and that its result is
        // again left alone.
        Failure shown = f.boundary().boundary();
        EXPECT_EQ(shown.safe_message, "as is");
        EXPECT_EQ(shown.provider_detail, "kept");
        EXPECT_EQ(shown.retry_after_seconds, 9u);
    }
    // A malformed_response that already carries the generic sentence is left alone. Without this
    // exception a second pass would overwrite the useful detail with the generic text.
    Failure generic = Failure::make(FailureClass::malformed_response,
                                    "provider returned a malformed response; retry the request");
    generic.provider_detail = "kept";
    EXPECT_EQ(generic.boundary().provider_detail, "kept");
    // Covers the whole test: neither the other classes nor the already generic failure may write a
    // diagnostic line.
    EXPECT_TRUE(captured.lines.empty());
}

}  // namespace
}  // namespace qvn
