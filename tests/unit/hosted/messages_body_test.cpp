// The collected Messages answer with the web-search replay in front.
#include "hosted/web_search.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace messages_body_test {

using events::Event;

// Sets only the two token counts and leaves the other usage fields at their defaults; the expected
// body in the first test then shows both cache counters as 0.
events::Usage usage(std::uint64_t input, std::uint64_t output) {
    events::Usage u;
    u.input_tokens = input;
    u.output_tokens = output;
    return u;
}

// A provider's own finished server tool call. The arguments are fixed at {"query":"x"} so that
// they agree with the arguments delta in provider_search below.
Event server_use(std::uint32_t index, std::string id, std::string name) {
    events::CompletedToolCall call;
    call.call_id = std::move(id);
    call.name = std::move(name);
    call.raw_arguments = R"({"query":"x"})";
    return Event::ServerToolUseCompleted{index, std::move(call)};
}

TEST(WebSearchMessagesBody, ReplayInFrontAndUsageAnnotated) {
    // Filled by position: the query, the request count, the sources and a flag. The query and the
    // source come back in the replayed content, while the 2 shows up only in usage as
    // web_search_requests.
    const web_search::WebSearchAdmission block{"q", 2, {{"https://a.example", "A"}}, false};
    const std::vector<Event> events = {Event::TextDelta{"See [1]"}, Event::Usage{usage(10, 3)}, Event::Completed{}};
    // The block goes in by address and last; a null pointer there means that no search was
    // replayed, as the next test shows.
    auto answer = web_search::completed_messages_body_with_web_search("req-1", "fast", events, {}, std::nullopt, false,
                                                                      false, &block);
    ASSERT_TRUE(answer.has_value());
    // The message id and the tool use id share their 32 hex digits and differ only in the prefix,
    // so a change in how ids are derived from "req-1" breaks both.
    const std::string id = "srvtoolu_9456bdfa12ea76959c94a3572f5d91c7";
    // Comparing the compact text pins the member order as well as the values. The two replay
    // blocks must come before the model's text, and the tool use and its result must carry the
    // same id.
    EXPECT_EQ(encode::compact_json(answer->body),
              R"({"id":"msg_9456bdfa12ea76959c94a3572f5d91c7","type":"message","role":"assistant","model":"fast","content":[)"
              R"({"type":"server_tool_use","id":")" + id + R"(","name":"web_search","input":{"query":"q"}},)"
              R"({"type":"web_search_tool_result","tool_use_id":")" + id +
                  R"(","content":[{"type":"web_search_result","url":"https://a.example","title":"A","encrypted_content":"","page_age":null}]},)"
                  R"({"type":"text","text":"See [1]"}],"stop_reason":"end_turn","stop_sequence":null,)"
                  R"("usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":3,)"
                  R"("server_tool_use":{"web_search_requests":2}}})");
    // The replayed search is not reported as a used tool; a name appears here only for the
    // provider's own uses, as in the table below.
    EXPECT_TRUE(answer->tool_names.empty());
}

// The reported server tools and the usage member, by block and by the provider's own uses.
TEST(WebSearchMessagesBody, ReportedNamesAndUsage) {
    // Zero requests and no sources still count as a block: the replay adds its two content blocks,
    // and usage gets a count of 0 instead of dropping the member.
    const web_search::WebSearchAdmission block{"q", 0, {}, false};
    struct Case {
        std::string name;
        const web_search::WebSearchAdmission* block;
        std::vector<Event> events;
        std::vector<std::string> tool_names;
        std::string server_tool_use;  // compact JSON of usage.server_tool_use, "" when absent
        std::size_t blocks;
    };
    const std::vector<Event> plain = {Event::TextDelta{"hi"}, Event::Usage{usage(1, 1)}, Event::Completed{}};
    // Started, delta and completed share index 0 and one call id, so together they make a single
    // content block.
    const std::vector<Event> provider_search = {
        Event::ServerToolUseStarted{0, "srv_p", "web_search"}, Event::ServerToolArgumentsDelta{0, R"({"query":"x"})"},
        server_use(0, "srv_p", "web_search"), Event::TextDelta{"hi"}, Event::Usage{usage(1, 1)}, Event::Completed{}};
    // The block counts add up from one text block, two for the replay and one for the provider's
    // own use. With both searches that is 1 + 2 + 1 = 4, yet web_search_requests stays 0, because
    // the count comes from the block and not from the provider's events.
    const std::vector<Case> cases = {
        {"no block", nullptr, plain, {}, "", 1},
        {"block with zero requests", &block, plain, {}, R"({"web_search_requests":0})", 3},
        {"provider searched too", &block, provider_search, {"web_search"}, R"({"web_search_requests":0})", 4},
        {"provider searched, no block", nullptr, provider_search, {"web_search"}, "", 2},
    };
    for (const auto& c : cases) {
        auto answer = web_search::completed_messages_body_with_web_search("req-1", "fast", c.events, {"seed"},
                                                                          std::nullopt, false, false, c.block);
        ASSERT_TRUE(answer.has_value()) << c.name;
        EXPECT_EQ(answer->tool_names, c.tool_names) << c.name;
        const auto& body = answer->body.as_object();
        // A null pointer means the member is missing, which maps to "" and so stays distinct from
        // a member that reports 0 requests.
        const auto* member = body.at("usage").as_object().if_contains("server_tool_use");
        EXPECT_EQ(member ? encode::compact_json(*member) : "", c.server_tool_use) << c.name;
        EXPECT_EQ(body.at("content").as_array().size(), c.blocks) << c.name;
        // The fourth argument of the call, {"seed"}, comes back under this body member, whether or
        // not a search was replayed.
        EXPECT_EQ(encode::compact_json(body.at("x-quorvane-ignored-parameters")), R"(["seed"])") << c.name;
    }
}

// An aggregator refusal comes back unchanged.
TEST(WebSearchMessagesBody, AggregatorErrorsPassThrough) {
    const web_search::WebSearchAdmission block{"q", 1, {}, false};
    // The events stop after a text delta, with no Completed event, so the answer is refused with
    // 502. Passing a block must not turn that refusal into a body.
    auto answer = web_search::completed_messages_body_with_web_search("req-1", "fast", {Event::TextDelta{"cut"}}, {},
                                                                      std::nullopt, false, false, &block);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().status_code, 502);
}

}  // namespace
}  // namespace qvn
