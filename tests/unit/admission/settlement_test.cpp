/*
 * Checks the text of the settle and abandon arguments and the outcome chosen when a request is
 * cancelled. settle_argument writes the base object; tier_provenance and then
 * disconnect_provenance take that text and add keys before its closing brace, so the order of the
 * calls is the order of the keys. Most expectations are complete strings, which makes key order,
 * explicit nulls and escaping part of what is fixed here. cancellation_outcome is separate: it
 * turns the terminal event seen so far, or none, into an outcome and an optional failure.
 * Everything runs synchronously, without a runtime or a control plane.
 */
#include "admission/settlement.hpp"

#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace qvn::settlement {
namespace {

using observation::WallTime;
using State = service_tier::ServiceTierObservation::State;

errors::Failure failure(errors::FailureClass c, std::string message) { return errors::Failure::make(c, std::move(message)); }

// A WallTime is given as seconds since the epoch and nanoseconds within the second. The
// nanoseconds are cut to milliseconds, not rounded: 42,999,999 gives .042 and 999,999,999 gives
// .999, where rounding would have to carry into the next second.
TEST(FirstTokenAt, CalendarTimeInUtcWithMilliseconds) {
    struct Case {
        WallTime time;
        const char* text;
    };
    // A negative second count yields the epoch itself and drops the fraction as well, so {-1,
    // 999'999'999} ends in .000. At the upper end the year simply gains digits after 9999, and the
    // largest int64 value must still convert without overflowing on the way.
    const std::vector<Case> cases = {
        {{0, 0}, "1970-01-01T00:00:00.000+00:00"},
        {{0, 42'999'999}, "1970-01-01T00:00:00.042+00:00"},
        {{0, 999'999'999}, "1970-01-01T00:00:00.999+00:00"},
        {{-1, 999'999'999}, "1970-01-01T00:00:00.000+00:00"},           // before 1970: the epoch
        {{-86'400 * 366, 5'000'000}, "1970-01-01T00:00:00.000+00:00"},
        {{std::numeric_limits<std::int64_t>::min(), 0}, "1970-01-01T00:00:00.000+00:00"},
        {{951'782'400, 123'456'789}, "2000-02-29T00:00:00.123+00:00"},  // a leap day
        {{1'700'000'000, 1'000'000}, "2023-11-14T22:13:20.001+00:00"},
        {{4'107'542'399, 0}, "2100-02-28T23:59:59.000+00:00"},          // 2100 is no leap year
        {{4'107'542'400, 0}, "2100-03-01T00:00:00.000+00:00"},
        {{253'402'300'799, 999'999'999}, "9999-12-31T23:59:59.999+00:00"},
        {{253'402'300'800, 0}, "10000-01-01T00:00:00.000+00:00"},
        {{std::numeric_limits<std::int64_t>::max(), 0}, "292277026596-12-04T15:30:07.000+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(first_token_at_text(c.time), c.text) << c.time.seconds;
}

// One row of inputs for settle_argument, with the fields in the order of its parameters after the
// two ids and the outcome. Rows are filled by position, so a new or moved field shifts every row.
// The neighbours finalize and opened share a type, as do web and search; swapping either pair
// still compiles.
struct SettleCase {
    const char* name;
    std::optional<events::Usage> usage;
    std::vector<std::string> tools;
    std::optional<errors::Failure> failure;
    bool finalize;
    bool opened;
    std::optional<WallTime> first_token;
    std::optional<boost::json::object> headers;
    std::optional<std::string> provider;
    // web and search reach the text only when finalize is true and the count is above zero. The
    // non-final row passes 3 and 4 and expects neither key.
    std::uint32_t web;
    std::uint32_t search;
    const char* text;
};

// Twelve keys are present in every row, with null where nothing was reported. The thirteenth and
// fourteenth, web_search_requests and tool_search_requests, are conditional, and each can appear
// without the other.
TEST(SettleArgument, KeysOneToFourteenInOrder) {
    // Only one count is set: the other five token counts are then written as null, while
    // billed_units is left out altogether.
    events::Usage input_only;
    input_only.input_tokens = 12;
    // Each count has its own value from 1 to 6, so two fields swapped in the writer would show up
    // in the text.
    events::Usage full;
    full.input_tokens = 1;
    full.output_tokens = 2;
    full.cached_input_tokens = 3;
    full.cache_creation_input_tokens = 4;
    full.cache_creation_1h_input_tokens = 5;
    full.reasoning_tokens = 6;
    full.billed_units = events::BilledUnits{"image", "hd", 2500};
    // Sets more than the failure object may carry. Six keys go into that object;
    // rejected_parameter and failover_eligible appear nowhere in the text, and
    // decision_provider_rejected moves to the top level, where this is the only row that expects
    // true.
    auto refusal = errors::Failure::refusal(errors::RefusalReason::cbrn);
    // The quotes inside the detail must come out escaped, or the argument would stop being valid
    // JSON.
    refusal.provider_detail = "policy \"x\"";
    refusal.customer_owned = true;
    refusal.retry_after_seconds = 30;
    refusal.decision_provider_rejected = true;
    refusal.rejected_parameter = "messages";
    refusal.failover_eligible = true;
    boost::json::object headers;
    headers["x-ratelimit-remaining-requests"] = "9";

    // An absent failure or usage is written as null rather than dropped. The count 4294967295 is
    // the largest uint32 value and must be printed unsigned.
    const std::vector<SettleCase> cases = {
        {"nothing reported", std::nullopt, {}, std::nullopt, false, false, std::nullopt, std::nullopt, std::nullopt, 0, 0,
         R"({"request_id":"req","attempt_id":"att","outcome":"completed","usage":null,"tool_names":[],"failure":null,)"
         R"("finalize":false,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
         R"("rate_limit_headers":null,"upstream_provider":null})"},
        {"non-final never carries the hosted counts", input_only, {"a", "b"}, std::nullopt, false, true, WallTime{0, 42'999'999},
         headers, "openai", 3, 4,
         R"({"request_id":"req","attempt_id":"att","outcome":"completed","usage":{"input_tokens":12,"output_tokens":null,)"
         R"("cached_input_tokens":null,"cache_creation_input_tokens":null,"cache_creation_1h_input_tokens":null,)"
         R"("reasoning_tokens":null},"tool_names":["a","b"],"failure":null,"finalize":false,"opened":true,)"
         R"("decision_provider_rejected":false,"first_token_at":"1970-01-01T00:00:00.042+00:00",)"
         R"("rate_limit_headers":{"x-ratelimit-remaining-requests":"9"},"upstream_provider":"openai"})"},
        {"final carries both counts above zero", full, {}, std::nullopt, true, true, std::nullopt, std::nullopt, std::nullopt, 3, 4,
         R"({"request_id":"req","attempt_id":"att","outcome":"completed","usage":{"input_tokens":1,"output_tokens":2,)"
         R"("cached_input_tokens":3,"cache_creation_input_tokens":4,"cache_creation_1h_input_tokens":5,)"
         R"("reasoning_tokens":6,"billed_units":{"kind":"image","variant":"hd","quantity_milli":2500}},)"
         R"("tool_names":[],"failure":null,"finalize":true,"opened":true,"decision_provider_rejected":false,)"
         R"("first_token_at":null,"rate_limit_headers":null,"upstream_provider":null,"web_search_requests":3,)"
         R"("tool_search_requests":4})"},
        {"final with web search only", std::nullopt, {}, std::nullopt, true, false, std::nullopt, std::nullopt, std::nullopt, 2, 0,
         R"({"request_id":"req","attempt_id":"att","outcome":"completed","usage":null,"tool_names":[],"failure":null,)"
         R"("finalize":true,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
         R"("rate_limit_headers":null,"upstream_provider":null,"web_search_requests":2})"},
        {"final with tool search only", std::nullopt, {}, std::nullopt, true, false, std::nullopt, std::nullopt, std::nullopt, 0,
         4294967295u,
         R"({"request_id":"req","attempt_id":"att","outcome":"completed","usage":null,"tool_names":[],"failure":null,)"
         R"("finalize":true,"opened":false,"decision_provider_rejected":false,"first_token_at":null,)"
         R"("rate_limit_headers":null,"upstream_provider":null,"tool_search_requests":4294967295})"},
        {"failure object keeps six keys", std::nullopt, {}, refusal, true, true, std::nullopt, std::nullopt, std::nullopt, 0, 0,
         R"({"request_id":"req","attempt_id":"att","outcome":"completed","usage":null,"tool_names":[],)"
         R"("failure":{"failure_class":"refusal","safe_message":"provider refused the request: biological/chemical safety policy",)"
         R"("provider_detail":"policy \"x\"","refusal_reason":"cbrn","customer_owned":true,"retry_after_seconds":30},)"
         R"("finalize":true,"opened":true,"decision_provider_rejected":true,"first_token_at":null,)"
         R"("rate_limit_headers":null,"upstream_provider":null})"},
        {"plain failure", std::nullopt, {}, failure(errors::FailureClass::cancelled, "gateway request was cancelled"), true,
         false, std::nullopt, std::nullopt, std::nullopt, 0, 0,
         R"({"request_id":"req","attempt_id":"att","outcome":"completed","usage":null,"tool_names":[],)"
         R"("failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled","provider_detail":null,)"
         R"("refusal_reason":null,"customer_owned":false,"retry_after_seconds":null},"finalize":true,"opened":false,)"
         R"("decision_provider_rejected":false,"first_token_at":null,"rate_limit_headers":null,"upstream_provider":null})"},
    };
    for (const auto& c : cases) {
        // The outcome passed is kOutcomeCompleted in every row, even those with a failure. The
        // text repeats it, so the writer does not derive the outcome from the failure; keeping the
        // two consistent is up to the caller.
        EXPECT_EQ(settle_argument("req", "att", kOutcomeCompleted, c.usage, c.tools, c.failure, c.finalize, c.opened,
                                  c.first_token, c.headers, c.provider, c.web, c.search),
                  c.text)
            << c.name;
    }
}

// Both provenance functions must keep the earlier text untouched and only add to its end. The
// expectations are therefore built from the earlier text itself plus the new keys.
TEST(SettleArgument, TierAndDisconnectProvenanceAppendInOrder) {
    const std::string base = settle_argument("r", "a", kOutcomeFailed, std::nullopt, {}, std::nullopt, false, false,
                                             std::nullopt, std::nullopt, std::nullopt, 0, 0);
    // Cuts off the closing brace, which leaves a prefix to which the expected keys and a new brace
    // can be added.
    const std::string head = base.substr(0, base.size() - 1);
    struct TierCase {
        State state;
        std::optional<std::string_view> served;
        const char* json;
    };
    // Three of the four states get another word in the text: unobserved becomes missing,
    // consistent becomes confirmed and unrecognized becomes unknown. A served tier is named only
    // in the consistent row; the others write null.
    const std::vector<TierCase> tiers = {
        {State::unobserved, std::nullopt, R"({"served":null,"resolution":"missing"})"},
        {State::consistent, "priority", R"({"served":"priority","resolution":"confirmed"})"},
        {State::unrecognized, std::nullopt, R"({"served":null,"resolution":"unknown"})"},
        {State::conflicting, std::nullopt, R"({"served":null,"resolution":"conflicting"})"},
    };
    for (const auto& t : tiers) {
        service_tier::ServiceTierObservation tier;
        tier.state = t.state;
        tier.tier = t.served;
        EXPECT_EQ(tier_provenance(base, tier), head + ",\"service_tier\":" + t.json + "}");
    }

    // Filled by position: text, reasoning, the overflow counts of each (7 and 8), and the number
    // of images. The accented letter must pass through as it is, while the line break must be
    // escaped as \n.
    observation::StreamedOutput streamed{"hé\n", "why", 7, 8, 2};
    // Whatever a default observation writes is taken as given here; the text only serves as the
    // start of the expected strings below.
    const std::string tiered = tier_provenance(base, {});
    const std::string tiered_head = tiered.substr(0, tiered.size() - 1);
    // The same streamed output is passed to all three calls. Here usage is not incomplete, so it
    // must be left out even though the request was dispatched.
    EXPECT_EQ(disconnect_provenance(tiered, true, false, streamed),
              tiered_head + R"(,"dispatched":true,"usage_incomplete_due_to_disconnect":false})");
    // Only the dispatched flag differs from the call above, which shows that it is written on its
    // own and does not affect the other key.
    EXPECT_EQ(disconnect_provenance(tiered, false, false, streamed),
              tiered_head + R"(,"dispatched":false,"usage_incomplete_due_to_disconnect":false})");
    // The streamed output comes last, only with incomplete usage.
    EXPECT_EQ(disconnect_provenance(tiered, true, true, streamed),
              tiered_head + R"(,"dispatched":true,"usage_incomplete_due_to_disconnect":true,)"
                            R"("streamed_output":{"text":"hé\n","reasoning":"why","text_overflow_chars":7,)"
                            R"("reasoning_overflow_chars":8,"images":2}})");
}

// An abandon closes a request without naming an attempt, so its argument holds the request id and,
// of the failure, just the class and the safe message.
TEST(AbandonArgument, RequestIdAndTwoFailureKeysOnly) {
    struct Case {
        std::string request_id;
        errors::Failure failure;
        const char* text;
    };
    // Carries a provider detail and a retry delay that the expected text does not contain. The
    // refusal reason shows only through the wording of the safe message.
    auto rich = errors::Failure::refusal(errors::RefusalReason::cyber_policy);
    rich.provider_detail = "detail";
    rich.retry_after_seconds = 3;
    // The second row needs escaping in both values: the quote and the backslash in the id, and the
    // line break in the message.
    const std::vector<Case> cases = {
        {"req_1", failure(errors::FailureClass::cancelled, "gateway request was cancelled"),
         R"({"request_id":"req_1","failure":{"failure_class":"cancelled","safe_message":"gateway request was cancelled"}})"},
        {"q\"\\", failure(errors::FailureClass::timeout, "line\nbreak"),
         R"({"request_id":"q\"\\","failure":{"failure_class":"timeout","safe_message":"line\nbreak"}})"},
        {"r", rich,
         R"({"request_id":"r","failure":{"failure_class":"refusal","safe_message":"provider refused the request: cybersecurity policy"}})"},
    };
    for (const auto& c : cases) {
        const auto text = abandon_argument(c.request_id, c.failure);
        EXPECT_EQ(text, c.text);
        // The give-up line for an abandon shows null for these two keys because the argument lacks
        // them; adding either here would change that line as well.
        EXPECT_EQ(text.find("attempt_id"), std::string::npos);
        EXPECT_EQ(text.find("outcome"), std::string::npos);
    }
}

// A terminal event seen before the cancellation decides the outcome. Without one the request
// counts as failed with the cancelled class. Only that case and a Failed event yield a failure;
// the incomplete event and the three kinds of completion yield none.
TEST(CancellationOutcome, FromTheObservedTerminal) {
    // The retry delay is not looked at in the table; the last check of this test uses it to see
    // that more than class and message survives.
    auto provider = failure(errors::FailureClass::provider_internal, "upstream broke");
    provider.retry_after_seconds = 4;
    // This message must not come through. The class stays malformed_response, but the text is
    // replaced by kMalformedResponseMessage, whereas the provider_internal message is passed on
    // unchanged.
    auto malformed = failure(errors::FailureClass::malformed_response, "frame 3 was not JSON");
    struct Case {
        const char* name;
        std::optional<events::Event> terminal;
        std::string_view outcome;
        // nullopt means that no failure may be present, and the message of such a row is not
        // compared.
        std::optional<errors::FailureClass> failure_class;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"none", std::nullopt, kOutcomeFailed, errors::FailureClass::cancelled, "gateway request was cancelled"},
        {"incomplete", events::Event(events::Event::Incomplete{}), kOutcomeIncomplete, std::nullopt, ""},
        {"failed", events::Event(events::Event::Failed{provider}), kOutcomeFailed, errors::FailureClass::provider_internal,
         "upstream broke"},
        {"failed malformed passes the boundary", events::Event(events::Event::Failed{malformed}), kOutcomeFailed,
         errors::FailureClass::malformed_response, std::string(errors::kMalformedResponseMessage)},
        {"completed", events::Event(events::Event::Completed{}), kOutcomeCompleted, std::nullopt, ""},
        {"stop sequence", events::Event(events::Event::CompletedAtStopSequence{"END"}), kOutcomeCompleted, std::nullopt, ""},
        {"paused turn", events::Event(events::Event::PausedTurn{}), kOutcomeCompleted, std::nullopt, ""},
    };
    test::DiagCapture diag;  // the boundary writes its own line
    for (const auto& c : cases) {
        const auto result = cancellation_outcome(c.terminal);
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        // Fatal, because the checks below dereference the failure. Once both sides agree, an empty
        // expected class also means an empty result, and the row can stop at the next line.
        ASSERT_EQ(result.failure.has_value(), c.failure_class.has_value()) << c.name;
        if (!c.failure_class) continue;
        EXPECT_EQ(result.failure->failure_class, *c.failure_class) << c.name;
        EXPECT_EQ(result.failure->safe_message, c.message) << c.name;
    }
    // The cancelled failure carries nothing else.
    const auto none = cancellation_outcome(std::nullopt);
    // Reads the failure without checking for it first: the row "none" made the same call, and its
    // ASSERT would have ended the test had the failure been absent.
    EXPECT_FALSE(none.failure->provider_detail);
    EXPECT_FALSE(none.failure->retry_after_seconds);
    EXPECT_FALSE(none.failure->retryable_same_deployment);
    EXPECT_FALSE(none.failure->failover_eligible);
    EXPECT_FALSE(none.failure->customer_owned);
    // A provider failure is copied whole.
    const auto copied = cancellation_outcome(events::Event(events::Event::Failed{provider}));
    EXPECT_EQ(copied.failure->retry_after_seconds, 4u);
}

}  // namespace
}  // namespace qvn::settlement
