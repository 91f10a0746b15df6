// The non-streamed Responses body: terminal selection, usage and tool names over the whole
// list, failed answers, and the errors of the aggregation.
#include "encoders/encode_responses/aggregate.hpp"
#include "support/encode_responses_support.hpp"

namespace qvn::responses_test {
namespace {

using encode_responses::aggregate::completed_responses_body_with_gateway_tools;

// Runs the aggregation with one request id, model and creation time, so a test varies just the
// events, the envelope and the sealed carrier. The two null pointers stand for no web search and
// no tool-search prelude, which the fixture tests cover instead.
auto aggregate(const std::vector<E>& events, ResponsesEnvelope envelope = {},
               std::optional<std::string> sealed = std::nullopt) {
    return completed_responses_body_with_gateway_tools(kRequest, "gpt-test", kCreated, std::move(envelope), events,
                                                       sealed, nullptr, nullptr);
}

TEST(ResponsesAggregate, TextAndCompletionGiveTheCompletedObject) {
    auto result = aggregate({text("Hi"), usage(10, 5), completed()});
    ASSERT_TRUE(result.has_value());
    EXPECT_FALSE(result->failure.has_value());
    EXPECT_FALSE(result->incomplete);
    ASSERT_TRUE(result->usage.has_value());
    EXPECT_EQ(result->usage->input_tokens, 10u);
    // The output is compared as compact text, so the order of the members is checked as well as
    // their values.
    EXPECT_EQ(compact(result->body.at("output")),
              "[{\"id\":\"" + M +
                  "\",\"type\":\"message\",\"role\":\"assistant\",\"status\":\"completed\",\"content\":[{\"type\":"
                  "\"output_text\",\"text\":\"Hi\",\"annotations\":[]}]}]");
    EXPECT_EQ(result->body.at("status").as_string(), "completed");
}

// A failed terminal is found before any encoding is done. The result still counts as a success of
// the aggregation: the failure travels inside the value, not in the error.
TEST(ResponsesAggregate, AFailedTerminalReturnsItsFailureWithoutEncoding) {
    // The refusal before the failure would fail the encoder: it is never run.
    auto result = aggregate({usage(3, 4), E::Image{"data:,"}, tool_done(0, call("c", "lookup", "{}")), failed("boom")});
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->failure.has_value());
    EXPECT_EQ(result->failure->safe_message, "boom");
    // The null body is the sign of a failed answer. Usage and tool names are filled all the same,
    // because they are gathered from the events and not from the encoder.
    EXPECT_TRUE(result->body.is_null());
    EXPECT_FALSE(result->incomplete);
    EXPECT_EQ(result->usage->output_tokens, 4u);
    EXPECT_EQ(result->tool_names, std::vector<std::string>{"lookup"});
}

TEST(ResponsesAggregate, IncompleteTerminal) {
    auto result = aggregate({text("cut"), incomplete()});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->incomplete);
    EXPECT_EQ(result->body.at("status").as_string(), "incomplete");
}

// Two readings of one list are set against each other. The facts beside the body cover all the
// events, while the body stops at the first terminal.
TEST(ResponsesAggregate, UsageAndToolNamesCountTheWholeList) {
    auto result = aggregate({tool_start(0, "c1", "lookup"), tool_done(0, call("c1", "lookup", "")),
                             hosted_started(5, R"({"id":"ws_1"})"), hosted_completed(5, R"({"id":"ws_1"})"),
                             hosted_started(6, R"({"id":"x_1"})", "image_generation"),
                             hosted_completed(6, R"({"id":"x_1"})", "mcp_list_tools"), usage(10, 5),
                             usage(7, std::nullopt), completed(),
                             // after the first terminal: not fed, still counted
                             tool_done(1, call("c2", "lookup", "")), tool_done(2, call("c3", "search", "")),
                             hosted_completed(9, R"({"id":"y"})", "file_search_call"), usage(20, 30)});
    ASSERT_TRUE(result.has_value()) << result.error().message;
    // Names stand in order of first appearance and a repeat is dropped: c1 and c2 both call
    // lookup, which is listed once. Items 5 and 9 count under their hosted type, but item 6 adds
    // neither image_generation nor mcp_list_tools.
    EXPECT_EQ(result->tool_names, (std::vector<std::string>{"lookup", "web_search_call", "search", "file_search_call"}));
    // The 20 comes from the report after completed(), which the encoder never sees. The body keeps
    // 10 because the later report of 7 input tokens does not lower it.
    EXPECT_EQ(result->usage->input_tokens, 20u);
    // The body is the object of the first terminal, with the usage seen before it.
    EXPECT_EQ(result->body.at("usage").at("input_tokens").to_number<int>(), 10);
}

// With several terminals the flags and the body can disagree: the body is that of the first
// terminal, the flags follow the last.
TEST(ResponsesAggregate, TheLastTerminalDecidesFailureAndIncomplete) {
    auto result = aggregate({text("a"), completed(), incomplete()});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->incomplete);  // the last terminal is incomplete
    EXPECT_EQ(result->body.at("status").as_string(), "completed");
    // A late failure also wins over a finished answer, so a caller has to look at the failure
    // before it uses the body.
    auto failed_last = aggregate({text("a"), completed(), failed("late")});
    ASSERT_TRUE(failed_last.has_value());
    EXPECT_TRUE(failed_last->failure.has_value());
}

// An error here means that no result exists at all, unlike a failed terminal, which is returned as
// a value.
TEST(ResponsesAggregate, Errors) {
    struct Case {
        std::vector<E> events;
        std::uint16_t status;
        std::string code;
        std::string message;
    };
    // The first two cases lack a terminal, once with no events and once with some. The last two do
    // have one, but the encoder refuses an earlier event and its error comes through unchanged.
    std::vector<Case> cases = {
        {{}, 502, "all_routes_failed", "Provider stream ended without a terminal result."},
        {{text("a"), usage(1, 1)}, 502, "all_routes_failed", "Provider stream ended without a terminal result."},
        {{text("a"), refusal("b"), completed()}, 502, "invalid_provider_stream",
         "Responses output cannot mix text and refusal deltas."},
        {{tool_args(0, "x"), completed()}, 502, "invalid_provider_stream",
         "Responses tool event arrived before tool-call start."},
    };
    for (const auto& c : cases) {
        auto result = aggregate(c.events);
        ASSERT_FALSE(result.has_value()) << c.message;
        EXPECT_EQ(result.error().status_code, c.status);
        EXPECT_EQ(result.error().code, c.code);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().error_type, "api_error");
    }
}

// The same events are run twice and differ just in the carrier. Route reasoning that must be
// returned encrypted is refused without it, and with it the carrier text becomes the item's
// encrypted_content as given.
TEST(ResponsesAggregate, TheSealedCarrierIsTheStreamsSeal) {
    ResponsesEnvelope envelope;
    envelope.reasoning_exposed = true;
    envelope.include_encrypted_reasoning = true;
    std::vector<E> events = {route_text("r", "why"), tool_start(0, "c1", "f"), completed()};
    auto unsealed = aggregate(events, envelope);
    ASSERT_FALSE(unsealed.has_value());
    EXPECT_EQ(unsealed.error().message, "Responses Fireworks reasoning was not sealed by gateway authority.");
    auto sealed = aggregate(events, envelope, "carrier");
    ASSERT_TRUE(sealed.has_value());
    EXPECT_EQ(sealed->body.at("output").as_array()[0].at("encrypted_content").as_string(), "carrier");
}

// This error shares its status and code with the one for a list without a terminal, so the message
// alone tells them apart.
TEST(ResponsesAggregate, NoTerminalResultError) {
    auto error = encode_responses::aggregate::no_terminal_result_error();
    EXPECT_EQ(error.status_code, 502);
    EXPECT_EQ(error.code, "all_routes_failed");
    EXPECT_EQ(error.message, "Responses encoding produced no terminal result.");
    EXPECT_EQ(error.error_type, "api_error");
}

}  // namespace
}  // namespace qvn::responses_test
