// Collecting a committed answer: what each event weighs, the 64 MiB budget, the tool and usage
// bookkeeping and the client's error for an answer that is too large.
#include "waterfall/relay/collect.hpp"

#include "relay_test_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::relay {
namespace {

using E = events::Event;

// The call id is the same for each call built here, so two results differ only in name and
// arguments. A test that needs distinct calls has to set the id itself.
E completed_call(std::string name, std::string arguments) {
    E::ToolCallCompleted e;
    e.call.call_id = "call_1";
    e.call.name = std::move(name);
    e.call.raw_arguments = std::move(arguments);
    return e;
}

TEST(RelayCollect, WeighsEachEventByWhatItKeeps) {
    const std::string ten(10, 'x');
    logprobs::ChoiceLogprobsDelta no_logprobs;
    // Its expected weight in the table is kCollectLimitBytes + 1 and not its real size of
    // 1,048,578 bytes. A JSON payload this large is charged as more than the whole budget, so it
    // cannot fit even into an empty answer.
    boost::json::value big_json = boost::json::string(std::string(1'048'576, 'y'));  // 1 MiB + 2 quotes
    struct Case {
        E event;
        std::uint64_t bytes;
    };
    // The id is added to the flat 64 bytes of an output item: "msg_12345" has 9 characters, so
    // this event weighs 73, while the same event without an id weighs 64.
    E::ProviderOutputItemStarted item_with_id;
    item_with_id.item_id = "msg_12345";
    // The expected weight is 100 and not 164, so the length of the arguments is not added to the
    // flat 64 bytes that small events are charged.
    E::ServerToolUseCompleted server_done;
    server_done.call.raw_arguments = std::string(100, 'a');
    // Events with a text payload weigh that payload alone: "msg_long_identity" beside ten
    // characters still gives 10. Terminal logprobs add up the item id "msg_1" (5), the serialized
    // array "[1,2]" (5) and "terminal" (8). The Gemini part weighs its JSON form, {"text":"hm"},
    // which is 13 characters. Events with little or no payload get a flat 64, so a long run of
    // them still uses up the budget.
    const std::vector<Case> cases = {
        {E::TextDelta{ten}, 10},
        {E::Image{"data:image/png;base64,AAAA"}, 26},
        {E::ThinkingSignature{0, ten}, 10},
        {E::RedactedThinking{0, ten}, 10},
        {E::ServerToolResult{0, ten}, 10},
        {E::CitationDelta{0, ten}, 10},
        {E::ProviderTextDelta{0, "msg_long_identity", ten}, 10},
        {E::ReasoningContentDelta{"route", ten}, 10},
        {E::EncryptedReasoning{0, "rs_1", ten}, 10},
        {E::ProviderTextAnnotation{0, "msg_1", ten}, 10},
        {E::ChoiceLogprobsDelta{no_logprobs}, 112},
        {E::ProviderResponsesLogprobs{0, "msg_1", 0, "terminal", boost::json::array{1, 2}}, 5 + 5 + 8},
        {events::gemini_thought_part(boost::json::object{{"text", "hm"}}), 13},
        {E::SafeguardResults{big_json}, kCollectLimitBytes + 1},
        {E::ProviderOutputItemStarted{}, 64},
        {item_with_id, 64 + 9},
        {completed_call("f", "{}"), 64},
        {server_done, 100},
        {E::HostedToolItemStarted{0, "ws_1", "web_search_call", ten}, 10},
        {E::HostedToolItemProgress{0, "ws_1", "response.web_search_call.searching", ten}, 10},
        {E::HostedToolItemCompleted{0, "ws_1", "web_search_call", ten}, 10},
        {E::ProviderOutputItemCompleted{}, 64},
        {E::TextBlockStarted{0}, 64},
        {E::Usage{}, 64},
        {E::Completed{}, 64},
        {E::CompletedAtStopSequence{"a much longer stop sequence than sixty-four bytes of text, truly"}, 64},
        {E::Failed{errors::Failure::make(errors::FailureClass::internal, ten)}, 64},
    };
    for (const auto& c : cases) EXPECT_EQ(event_retained_bytes(c.event), c.bytes) << testing::brief(c.event);
}

TEST(RelayCollect, HoldsAnAnswerToSixtyFourMebibytes) {
    // The first number is what the answer already holds before the last event, and the second is
    // the size of that last event's text.
    struct Case {
        std::uint64_t first;
        std::uint64_t second;
        bool fits;
    };
    // The limit itself still fits: 64 bytes left take a text of 64 but not one of 65. The last row
    // starts with a full budget, where a single byte is refused.
    for (auto [first, second, fits] : std::vector<Case>{{kCollectLimitBytes - 64, 64, true},
                                                        {kCollectLimitBytes - 64, 65, false},
                                                        {kCollectLimitBytes - 1, 1, true},
                                                        {kCollectLimitBytes, 1, false}}) {
        // Both variables are passed to each step by reference and carry the running answer, so
        // they must start fresh for every row.
        std::uint64_t retained = 0;
        std::vector<E> collected;
        // The text is 64 bytes short of the wanted size because the Completed event below adds the
        // rest. For the full budget this is 67,108,800 + 64 = 67,108,864 bytes.
        ASSERT_TRUE(collect_step(E::TextDelta{std::string(first - 64, 'a')}, retained, collected));
        ASSERT_TRUE(collect_step(E::Completed{}, retained, collected)) << first;  // 64 bytes
        auto last = collect_step(E::TextDelta{std::string(second, 'b')}, retained, collected);
        EXPECT_EQ(last.has_value(), fits) << first << " + " << second;
        // A refused event is not stored: the answer keeps the two events it had before the limit
        // was hit.
        EXPECT_EQ(collected.size(), fits ? 3u : 2u);
        if (!fits) {
            EXPECT_EQ(last.error().failure_class, errors::FailureClass::provider_internal);
            EXPECT_EQ(last.error().safe_message, "provider output exceeded the gateway response limit");
            // Neither flag may be set, so an oversized answer is not tried again on the same
            // deployment or on another one.
            EXPECT_FALSE(last.error().retryable_same_deployment || last.error().failover_eligible);
        }
    }
}

TEST(RelayCollect, TracksToolNamesOnceAndCompleteUsage) {
    events::Usage partial;
    partial.input_tokens = 5;
    // The copy is taken after the input count is set, so this usage has both counts while the
    // partial one lacks its output count.
    events::Usage complete = partial;
    complete.output_tokens = 7;
    std::optional<events::Usage> usage;
    std::vector<std::string> tools;
    // The list has a repeated client tool, a server tool and three hosted items whose types differ
    // in their ending, with an incomplete usage last.
    const std::vector<E> stream = {
        completed_call("get_weather", "{}"),
        completed_call("get_weather", "{}"),
        E::ServerToolUseCompleted{0, {"srvtoolu_1", "web_search", "{}"}},
        E::HostedToolItemCompleted{0, "ws_1", "web_search_call", "{}"},
        E::HostedToolItemCompleted{1, "mcp_1", "mcp_list_tools", "{}"},
        E::HostedToolItemCompleted{2, "x_1", "_call", "{}"},
        E::Usage{partial},
    };
    for (const auto& event : stream) track_event(event, usage, tools);
    // Names stay in the order they were first seen and the second "get_weather" adds nothing.
    // Hosted items are recorded by their type: the two ending in "_call" appear, even the bare
    // "_call", and "mcp_list_tools" does not.
    EXPECT_EQ(tools, (std::vector<std::string>{"get_weather", "web_search", "web_search_call", "_call"}));
    // The partial usage at the end of the stream has no output count, so it is not stored at all.
    EXPECT_FALSE(usage);
    track_event(E::Usage{complete}, usage, tools);
    EXPECT_EQ(usage, complete);
    // An incomplete usage arriving late must not replace the complete one, or the output count of
    // 7 would be lost.
    track_event(E::Usage{partial}, usage, tools);
    EXPECT_EQ(usage, complete);
}

TEST(RelayCollect, AnswersAnAnswerTooLargeWithItsOwnError) {
    auto limit = collection_public_error(dialects::response_limit_failure());
    EXPECT_EQ(limit.status_code, 502);
    EXPECT_EQ(limit.code, "provider_output_too_large");
    EXPECT_EQ(limit.message,
              "Provider output exceeded the gateway response limit. Request less output, for example with a lower "
              "max_tokens value.");
    EXPECT_EQ(limit.error_type, "api_error");

    // A failure other than the response limit takes the ordinary mapping, here 503 with its own
    // code.
    auto timeout = errors::Failure::make(errors::FailureClass::timeout, "gateway execution deadline exceeded");
    auto other = collection_public_error(timeout);
    EXPECT_EQ(other.status_code, 503);
    EXPECT_EQ(other.code, "deadline_exceeded");
}

TEST(RelayCollect, LooksForTheResponseLimitBeforeTheBoundary) {
    // A malformed response's message is replaced at the boundary: the failure as it was produced
    // tells the response limit, its boundary form gives every other answer.
    using errors::Failure;
    using errors::FailureClass;
    // Status, code and message are joined into one string so that a single comparison covers all
    // three.
    auto describe = [](const errors::PublicError& e) {
        return std::to_string(e.status_code) + " " + e.code + " " + e.message;
    };
    const std::string too_large = "502 provider_output_too_large " + std::string(kOutputTooLargeMessage);
    struct Case {
        std::string name;
        Failure produced;
        std::string error;
    };
    // The first and third rows share a failure class and differ only in message, so the message
    // has to tell them apart. The third row's own text does not reach the client, which gets
    // kMalformedResponseMessage. The time-out keeps its text.
    const std::vector<Case> cases = {
        {"a malformed answer over the limit",
         Failure::make(FailureClass::malformed_response, std::string(dialects::kResponseLimitMessage)), too_large},
        {"the stream's own limit", dialects::response_limit_failure(), too_large},
        {"another malformed answer", Failure::make(FailureClass::malformed_response, "images response is not JSON"),
         "502 all_routes_failed " + std::string(errors::kMalformedResponseMessage)},
        {"a time-out", Failure::make(FailureClass::timeout, "provider did not finish the images response in time"),
         "503 deadline_exceeded provider did not finish the images response in time"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Failure shown = c.produced.boundary();
        // Both forms are passed: the produced failure is checked for the response limit, and the
        // boundary form supplies the answer when it is something else.
        EXPECT_EQ(describe(collection_public_error(c.produced, shown)), c.error);
    }
    // The boundary form alone no longer tells a malformed answer over the limit.
    const Failure malformed = Failure::make(FailureClass::malformed_response, std::string(dialects::kResponseLimitMessage));
    EXPECT_NE(describe(collection_public_error(malformed.boundary())), too_large);
}

}  // namespace
}  // namespace qvn::relay
