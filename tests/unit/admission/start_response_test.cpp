// The start-attempt reply, the exhaustion failure and the keys of the round reply's rejection form.
#include "admission/start_response.hpp"

#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

// Renders a reply as one line so that a table row can state the whole expectation. An absent
// optional prints as "-", which keeps an absent id ("id=-") apart from an empty one ("id="). Of
// the failure only the class and message are shown; its other members need direct checks, as in
// ReadFailureKeepsEveryMemberItCarries.
std::string describe(const waterfall::StartResponse& r) {
    std::string out = r.attempt_id ? "id=" + *r.attempt_id : std::string("id=-");
    out += r.route_depth ? " depth=" + std::to_string(*r.route_depth) : std::string(" depth=-");
    out += r.exhausted ? " exhausted" : "";
    out += r.known_unbilled ? " unbilled" : "";
    if (r.failure) {
        out += " failure=";
        out += errors::failure_class_name(r.failure->failure_class);
        out += ":" + r.failure->safe_message;
    }
    return out;
}

// The reply reads from an object or from an array whose positions are attempt_id, route_depth,
// exhausted, known_unbilled and failure. Trailing positions may be left off, so ["att_2",0] reads,
// but a sixth value is refused.
TEST(StartResponse, ReadsTheWholeReplyText) {
    struct Case {
        std::string text;
        std::string expected;  // "refused" when it cannot be read
    };
    // The two flags may be absent but not null, while the other three members take null as absent.
    // That is why [null,null,null] is refused: its third position is a flag. The depth must be
    // written as an integer from 0 to 18446744073709551615 (2^64 - 1), so one more, -1, 1.5 and
    // even 1.0 are refused. White space may surround the reply, but other text after it may not.
    const std::vector<Case> cases = {
        {"{}", "id=- depth=-"},
        {"  {} \n\t ", "id=- depth=-"},
        {R"({"attempt_id":"att_1","route_depth":2})", "id=att_1 depth=2"},
        {R"({"attempt_id":null,"route_depth":null,"failure":null})", "id=- depth=-"},
        {R"({"exhausted":true,"known_unbilled":true,"failure":{"failure_class":"throttled","safe_message":"slow"}})",
         "id=- depth=- exhausted unbilled failure=throttled:slow"},
        {R"({"route_depth":18446744073709551615,"future_key":[1,{"x":null}]})", "id=- depth=18446744073709551615"},
        {R"([])", "id=- depth=-"},
        {R"(["att_2",0])", "id=att_2 depth=0"},
        {R"(["att_2",0,true,false,{"failure_class":"internal","safe_message":"m"}])",
         "id=att_2 depth=0 exhausted failure=internal:m"},
        {R"([null,null,false,false,null])", "id=- depth=-"},
        // A key the reply does not name may repeat; repeats inside the failure's header map keep the last.
        {R"({"note":1,"note":2,"attempt_id":"a"})", "id=a depth=-"},
        {R"({"exhausted":true,"failure":{"failure_class":"throttled","safe_message":"s","rate_limit_headers":{"a":"1","a":"2"}}})",
         "id=- depth=- exhausted failure=throttled:s"},
        // Refusals.
        {R"({"exhausted":null})", "refused"},
        {R"({"known_unbilled":null})", "refused"},
        {R"({"exhausted":"true"})", "refused"},
        {R"({"route_depth":-1})", "refused"},
        {R"({"route_depth":1.5})", "refused"},
        {R"({"route_depth":1.0})", "refused"},
        {R"({"route_depth":"1"})", "refused"},
        {R"({"route_depth":18446744073709551616})", "refused"},
        {R"({"attempt_id":7})", "refused"},
        {R"({"failure":{"failure_class":"throttled"}})", "refused"},
        {R"({"failure":"throttled"})", "refused"},
        {R"({"attempt_id":"a","attempt_id":"b"})", "refused"},
        {R"({"exhausted":true,"exhausted":true})", "refused"},
        {R"({} x)", "refused"},
        {R"({}{})", "refused"},
        {R"({"attempt_id":"a"} ,)", "refused"},
        {R"(["a",1,false,false,null,1])", "refused"},
        {R"([null,null,null])", "refused"},
        {"", "refused"},
        {"null", "refused"},
        {R"("att_1")", "refused"},
    };
    for (const auto& c : cases) {
        auto read = waterfall::read_start_response(c.text);
        // Any read error becomes the word "refused", so a row fixes that the text is rejected but
        // not which error message comes back.
        EXPECT_EQ(read ? describe(*read) : std::string("refused"), c.expected) << c.text;
    }
}

TEST(StartResponse, ReadFailureKeepsEveryMemberItCarries) {
    auto read = waterfall::read_start_response(
        R"({"exhausted":true,"failure":{"failure_class":"refusal","safe_message":"no","retryable_same_deployment":true,"failover_eligible":true,"rejected_parameter":"p","retry_after_seconds":7,"customer_owned":true,"refusal_reason":"cbrn","rate_limit_headers":{"x-ratelimit-remaining-requests":"0"}}})");
    // These assertions stop the test before read or its failure is dereferenced without a value,
    // and the first prints the reader's error.
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->failure.has_value());
    const auto& f = *read->failure;
    EXPECT_EQ(f.failure_class, errors::FailureClass::refusal);
    EXPECT_TRUE(f.retryable_same_deployment);
    EXPECT_TRUE(f.failover_eligible);
    EXPECT_EQ(f.rejected_parameter, "p");
    EXPECT_EQ(f.retry_after_seconds, 7u);
    EXPECT_TRUE(f.customer_owned);
    EXPECT_EQ(f.refusal_reason, errors::RefusalReason::cbrn);
    ASSERT_TRUE(f.rate_limit_headers.has_value());
    // Only the number of header entries is checked here, not the name or the value.
    EXPECT_EQ(f.rate_limit_headers->size(), 1u);
}

// Fixes the message word for word and every other member listed here as unset or false, so a new
// default in the failure shows up as a change here.
TEST(ExhaustionFailure, IsProviderInternalWithNothingElseSet) {
    auto f = waterfall::exhaustion_failure();
    EXPECT_EQ(f.failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(f.safe_message, "all exact-model deployments are unavailable");
    EXPECT_FALSE(f.retryable_same_deployment);
    EXPECT_FALSE(f.failover_eligible);
    // For an optional member this asks whether it holds a value at all: a retry_after_seconds of 0
    // would fail its check below, because a held zero still counts as present.
    EXPECT_FALSE(f.rejected_parameter);
    EXPECT_FALSE(f.provider_detail);
    EXPECT_FALSE(f.retry_after_seconds);
    EXPECT_FALSE(f.customer_owned);
    EXPECT_FALSE(f.decision_provider_rejected);
    EXPECT_FALSE(f.refusal_reason);
    EXPECT_FALSE(f.rate_limit_headers);
    EXPECT_FALSE(f.encrypted_content_rejected);
}

// The result is the key's position in the rejection form, so inspection_failure at 0 must stay
// distinct from no match, which is nullopt. Matching is exact: "Rounds" is not "rounds".
TEST(RoundReplyRejection, RecognisesItsTwoKeysInOrder) {
    struct Case {
        std::string key;
        std::optional<std::size_t> field;
    };
    const std::vector<Case> cases = {
        {"inspection_failure", 0}, {"rounds", 1}, {"wire", std::nullopt}, {"exhausted", std::nullopt},
        {"Rounds", std::nullopt},  {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(waterfall::search_round::rejection_field(c.key), c.field) << c.key;
}

// Each key set starts with the same six keys. Ladder then adds customer_owned, refusal_reason and
// retry_after_seconds; decision adds the same without refusal_reason; routing adds nothing, even
// though the failure carries those values.
TEST(StartResponse, TheLastFailureAsTheArgumentReportsIt) {
    auto failure = errors::Failure::make(errors::FailureClass::throttled, "slow down");
    failure.retryable_same_deployment = true;
    failure.provider_detail = "http 429";
    failure.customer_owned = true;
    failure.retry_after_seconds = 7;
    failure.refusal_reason = errors::RefusalReason::cbrn;
    // The closing brace is left off so that each expectation can append its own further keys. The
    // comparison is on the written text, which makes key order part of what is tested.
    const std::string routing =
        R"({"failure_class":"throttled","safe_message":"slow down","retryable_same_deployment":true,)"
        R"("failover_eligible":false,"rejected_parameter":null,"provider_detail":"http 429")";
    using waterfall::StartFailureKeys;
    EXPECT_EQ(encode::compact_json(waterfall::start_failure(failure, StartFailureKeys::routing)), routing + "}");
    EXPECT_EQ(encode::compact_json(waterfall::start_failure(failure, StartFailureKeys::ladder)),
              routing + R"(,"customer_owned":true,"refusal_reason":"cbrn","retry_after_seconds":7})");
    EXPECT_EQ(encode::compact_json(waterfall::start_failure(failure, StartFailureKeys::decision)),
              routing + R"(,"customer_owned":true,"retry_after_seconds":7})");
    // With the wait cleared and the flag false, both keys are still written, as null and false, so
    // a consumer finds the same keys in each decision object.
    failure.retry_after_seconds.reset();
    failure.customer_owned = false;
    EXPECT_EQ(encode::compact_json(waterfall::start_failure(failure, StartFailureKeys::decision)),
              routing + R"(,"customer_owned":false,"retry_after_seconds":null})");
    // Having no failure at all gives a bare JSON null under each of the three key sets, not an
    // object full of nulls.
    EXPECT_EQ(encode::compact_json(waterfall::start_failure(std::nullopt, StartFailureKeys::routing)), "null");
    EXPECT_EQ(encode::compact_json(waterfall::start_failure(std::nullopt, StartFailureKeys::decision)), "null");
    EXPECT_EQ(encode::compact_json(waterfall::start_failure(std::nullopt, StartFailureKeys::ladder)), "null");
}

}  // namespace
}  // namespace qvn
