// The output guardrail of an answer that goes out without a committed relay: the hosted-search
// prelude in front of the collected events, when the control plane is asked at all, and how its
// decision is judged (any change blocks).
#include "waterfall/ladder/output_guardrails.hpp"

#include "guardrails/output.hpp"
#include "guardrails/plan.hpp"
#include "hosted/tool_search_prelude.hpp"
#include "hosted/web_search.hpp"
#include "settling_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::waterfall {
namespace {

using events::Event;
using Events = std::vector<Event>;
using testing::Harness;
using testing::kRequestId;
using testing::Reply;
using testing::views;

// The guardrail context keeps only a pointer to this block, so a test holds it in a local that
// outlives the inspection.
web_search::WebSearchAdmission web_block() {
    web_search::WebSearchAdmission block;
    block.query = "weather in Lyon";
    block.requests = 1;
    block.results = {{"https://example.com/lyon", "Lyon weather"}};
    return block;
}

// One round with a query and a matched tool, enough for the Messages and Responses preludes to
// differ, which the first test asserts before relying on it.
std::vector<tool_search::ToolSearchRound> one_round() {
    tool_search::ToolSearchRound round;
    round.call_id = "call_s1";
    round.query = "weather";
    round.matched = {"get_weather"};
    return {round};
}

Events answer(std::string text) { return {Event::TextDelta{std::move(text)}, Event::Completed{}}; }

// The head is taken by value and extended, so the same web-search prelude can be reused in several
// expectations.
Events joined(Events head, const Events& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Runs the inspection to its end on the harness's runtime. No failure means the answer may go out,
// and a coroutine that threw returns the same empty value, so the expectation below is what tells
// the two apart.
std::optional<errors::Failure> inspect(Harness& h, const std::vector<tool_search::ToolSearchRound>& rounds,
                                       const Events& events) {
    auto result = h.plane.runtime.block_on(output_guardrails::inspect_outward(h.context, rounds, events));
    EXPECT_TRUE(result.has_value());
    return result ? *result : std::nullopt;
}

TEST(OutputGuardrailPrelude, WebSearchFirstThenTheToolSearchOfTheSurface) {
    const auto block = web_block();
    const auto rounds = one_round();
    const Events web = web_search::web_search_prelude_events(block, kRequestId);
    const Events responses = tool_search::responses_prelude_events(rounds, kRequestId);
    const Events messages = tool_search::messages_prelude_events(rounds, kRequestId);
    // These two assertions give the table its force: with an empty web prelude, or with equal
    // shapes on both surfaces, a wrong order or a wrong surface could pass unnoticed.
    ASSERT_FALSE(web.empty());
    ASSERT_NE(views(responses), views(messages));
    struct Case {
        std::string name;
        bool web_search;
        bool responses_surface;
        std::vector<tool_search::ToolSearchRound> rounds;
        Events expected;
    };
    // The expected events follow from the flags: web search always stands in front, and the
    // surface only decides the shape of the rounds behind it. Without rounds the surface makes no
    // difference, as the second case shows.
    const std::vector<Case> cases = {
        {"nothing", false, false, {}, {}},
        {"web search alone", true, true, {}, web},
        {"Messages rounds", false, false, rounds, messages},
        {"Responses rounds", false, true, rounds, responses},
        {"web search, then Messages rounds", true, false, rounds, joined(web, messages)},
        {"web search, then Responses rounds", true, true, rounds, joined(web, responses)},
    };
    for (const auto& c : cases) {
        output_guardrails::OutputGuardrailContext context;
        // A null pointer stands for a request without hosted web search, so its prelude is left
        // out.
        context.web_search = c.web_search ? &block : nullptr;
        context.responses_surface = c.responses_surface;
        EXPECT_EQ(views(context.events(kRequestId, c.rounds)), views(c.expected)) << c.name;
    }
}

TEST(OutputGuardrailInspection, WithoutAGuardrailTheControlPlaneIsNotAsked) {
    Harness h;
    // Rounds and an answer are both present, so the missing guardrail is the only reason why no
    // call is made.
    EXPECT_EQ(inspect(h, one_round(), answer("hello")), std::nullopt);
    EXPECT_TRUE(h.methods().empty());
}

TEST(OutputGuardrailInspection, NothingCollectedIsNotSent) {
    Harness h;
    // The guardrail is on, but there is no web search, no round and no event. With nothing to
    // show, the answer passes without a call.
    h.context.output_guardrail.emplace();
    EXPECT_EQ(inspect(h, {}, {}), std::nullopt);
    EXPECT_TRUE(h.methods().empty());
}

// No events, but rounds: the prelude alone is the output shown, in the surface's shape.
TEST(OutputGuardrailInspection, PreludeAloneIsInspected) {
    for (bool responses : {false, true}) {
        // A new harness for each surface, so the recorded arguments hold the one call of this
        // pass.
        Harness h;
        h.plane.control->script("enforce_output", Reply::text(R"({"action":"allow"})"));
        h.context.output_guardrail.emplace();
        h.context.output_guardrail->responses_surface = responses;
        const auto rounds = one_round();
        EXPECT_EQ(inspect(h, rounds, {}), std::nullopt) << responses;
        const Events prelude = responses ? tool_search::responses_prelude_events(rounds, kRequestId)
                                         : tool_search::messages_prelude_events(rounds, kRequestId);
        // The whole argument is compared, so an extra event, a missing one or the shape of the
        // other surface would fail the test.
        EXPECT_EQ(h.arguments_of("enforce_output"),
                  std::vector<std::string>{guardrails::output_argument(kRequestId, prelude)})
            << responses;
    }
}

// The guardrail is shown the web-search prelude, then the collected events, in order.
TEST(OutputGuardrailInspection, ShownPreludeThenEvents) {
    Harness h;
    h.plane.control->script("enforce_output", Reply::text(R"({"action":"allow"})"));
    const auto block = web_block();
    h.context.output_guardrail.emplace();
    h.context.output_guardrail->web_search = &block;
    const Events events = answer("sunny [1]");
    EXPECT_EQ(inspect(h, {}, events), std::nullopt);
    // The expected text is built from the prelude and the events with the same output_argument()
    // helper, so the test pins which events are shown and in what order, not how they are written
    // as JSON.
    const Events shown = joined(web_search::web_search_prelude_events(block, kRequestId), events);
    EXPECT_EQ(h.arguments_of("enforce_output"),
              std::vector<std::string>{guardrails::output_argument(kRequestId, shown)});
}

TEST(OutputGuardrailInspection, DecisionsAreJudgedByWhatTheGuardrailWouldBeShown) {
    // Expected texts use the "class: message" form that describe() gives, so one string checks
    // both the failure class and the message.
    const std::string blocked = "guardrail: " + std::string(output_guardrails::kBlockedMessage);
    // An unreadable decision and a failed call both end in this failure, so an answer that could
    // not be judged is not let through.
    const std::string not_completed = testing::describe(guardrails::plan::error_failure());
    struct Case {
        std::string name;
        // Either the text of a reply or an error from the control plane; the loop below scripts
        // whichever one is held.
        std::variant<std::string, errors::PublicError> reply;
        bool rounds;
        std::string expected;  // empty: allowed
    };
    // Every case inspects the answer "hello". A replacement "hello" therefore changes nothing and
    // passes, while "goodbye" blocks. With a round in front, the same "hello" no longer equals all
    // that was shown, so it blocks too.
    const std::vector<Case> cases = {
        {"allowed", R"({"action":"allow"})", false, ""},
        {"allowed with rounds", R"({"action":"allow"})", true, ""},
        {"rewritten to the same text", R"({"action":"modify","replacement_text":"hello"})", false, ""},
        {"rewritten to another text", R"({"action":"modify","replacement_text":"goodbye"})", false, blocked},
        // The rewrite drops the prelude: a change like any other.
        {"rewritten with rounds in front", R"({"action":"modify","replacement_text":"hello"})", true, blocked},
        {"blocked", R"({"action":"block"})", false, blocked},
        {"the decision's own failure",
         R"({"action":"block","failure":{"failure_class":"refusal","safe_message":"not this"}})", false,
         "refusal: not this"},
        {"unreadable decision", "not json", false, not_completed},
        {"control-plane error", errors::PublicError::make(503, "busy", "Busy.", "api_error"), false, not_completed},
    };
    for (const auto& c : cases) {
        Harness h;
        if (const auto* text = std::get_if<std::string>(&c.reply)) {
            h.plane.control->script("enforce_output", Reply::text(*text));
        } else {
            h.plane.control->script("enforce_output", Reply::error(std::get<errors::PublicError>(c.reply)));
        }
        h.context.output_guardrail.emplace();
        auto verdict = inspect(h, c.rounds ? one_round() : std::vector<tool_search::ToolSearchRound>{},
                               answer("hello"));
        // An allowed answer is written as an empty string, which lets a single comparison cover
        // both allowed and blocked cases.
        EXPECT_EQ(verdict ? testing::describe(*verdict) : "", c.expected) << c.name;
        // Exactly one call in each case: neither the unreadable reply nor the 503 error makes the
        // inspection ask again.
        EXPECT_EQ(h.methods(), std::vector<std::string>{"enforce_output"}) << c.name;
    }
}

// The block of a changed answer sets nothing but its class and message.
TEST(OutputGuardrailInspection, ChangedAnswerBlocksWithTheFixedFailure) {
    Harness h;
    h.plane.control->script("enforce_output", Reply::text(R"({"action":"modify","replacement_text":"other"})"));
    h.context.output_guardrail.emplace();
    auto verdict = inspect(h, {}, answer("hello"));
    // Stops the test here when nothing was blocked, because the lines below read the failure
    // through the optional.
    ASSERT_TRUE(verdict.has_value());
    EXPECT_EQ(verdict->failure_class, errors::FailureClass::guardrail);
    EXPECT_EQ(verdict->safe_message, output_guardrails::kBlockedMessage);
    // With neither flag set, nothing in the failure allows a retry on the same rung or a failover
    // to another.
    EXPECT_FALSE(verdict->retryable_same_deployment || verdict->failover_eligible || verdict->customer_owned ||
                 verdict->decision_provider_rejected);
    // None of the optional details may be filled in either, so the failure carries nothing about a
    // provider, a refusal or a rate limit.
    EXPECT_FALSE(verdict->rejected_parameter || verdict->provider_detail || verdict->retry_after_seconds ||
                 verdict->refusal_reason || verdict->rate_limit_headers);
}

}  // namespace
}  // namespace qvn::waterfall
