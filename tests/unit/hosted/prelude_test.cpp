// The hosted-tool replays as events: tool-search rounds for Messages and Responses, and the
// web-search replay for Messages, each checked value for value.
#include "encoders/encode/encode.hpp"
#include "hosted/tool_search_prelude.hpp"
#include "hosted/web_search.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

namespace bj = boost::json;
using events::Event;
using tool_search::ToolSearchRound;

// One line per event: kind, key as a signed number, then its texts.
std::string describe(const Event& event) {
    // Prelude keys sit at the top of the unsigned range, so they cannot be read easily as they
    // are. The cast prints 4294967295 as -1 and 4294967294 as -2, the form used in the expected
    // lists.
    auto key = [](std::uint32_t k) { return std::to_string(static_cast<std::int32_t>(k)); };
    if (const auto* e = event.get_if<Event::ServerToolUseStarted>())
        return "use_started " + key(e->index) + " " + e->call_id + " " + e->name;
    if (const auto* e = event.get_if<Event::ServerToolArgumentsDelta>())
        return "use_arguments " + key(e->index) + " " + e->text;
    if (const auto* e = event.get_if<Event::ServerToolUseCompleted>()) {
        const auto& c = e->call;
        // A replayed call should carry no optional facts. If one is set, the line gains " +facts"
        // and no longer equals the expected text, so the check needs no extra assertion in the
        // tests.
        bool bare = !c.namespace_ && !c.item_id && !c.caller && !c.custom && !c.status;
        return "use_completed " + key(e->index) + " " + c.call_id + " " + c.name + " " + c.raw_arguments +
               (bare ? "" : " +facts");
    }
    if (const auto* e = event.get_if<Event::ServerToolResult>()) return "result " + key(e->index) + " " + e->block;
    if (const auto* e = event.get_if<Event::HostedToolItemStarted>())
        return "item_started " + key(e->output_index) + " " + e->item_id + " " + e->item_type + " " + e->item;
    if (const auto* e = event.get_if<Event::HostedToolItemCompleted>())
        return "item_completed " + key(e->output_index) + " " + e->item_id + " " + e->item_type + " " + e->item;
    // An unexpected kind still yields a line, so it breaks the list comparison instead of
    // vanishing from it.
    return "other";
}

// Gives one line per event in order, so comparing two such lists checks the number and the order
// of events as well as their contents.
std::vector<std::string> describe(const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) out.push_back(describe(event));
    return out;
}

// Leaves matched_tools empty; a test that needs full tool definitions sets them on the returned
// round.
ToolSearchRound round_of(std::string call_id, std::optional<std::string> query, std::optional<std::string> pattern,
                         std::vector<std::string> matched = {}, std::optional<std::string> declared = std::nullopt) {
    ToolSearchRound round;
    round.call_id = std::move(call_id);
    round.query = std::move(query);
    round.pattern = std::move(pattern);
    round.matched = std::move(matched);
    round.declared_name = std::move(declared);
    return round;
}

// The hex digits depend on the seed named at the end of the line, not on the prefix: the Responses
// test expects the same digits behind "tsc_" for round 0.
const std::string kUse0 = "srvtoolu_a7d083274c390411301640ef992a062d";  // req-1:tool_search:0
const std::string kUse1 = "srvtoolu_56c768a1b944b51fe906062e761480f7";  // req-1:tool_search:1

// Each round replays as four events under one key: started, arguments, completed and result. Keys
// count down from -2, one per round, which leaves -1 to the web-search replay below.
TEST(ToolSearchPrelude, MessagesReplayOfTwoRounds) {
    // The first round has a query and becomes the bm25 tool; the second has only a pattern and
    // becomes the regex tool. The second also matched nothing, which must still give a result,
    // with an empty tool_references list.
    const std::vector<ToolSearchRound> rounds = {
        round_of("call_a", "weather tools", std::nullopt, {"get_weather", "get_forecast"}),
        round_of("call_b", std::nullopt, "^db_", {}),
    };
    // The seed joins the request id and the zero-based round number. Changing its format changes
    // the public ids, so it is pinned here apart from the events.
    EXPECT_EQ(tool_search::round_seed("req-1", 0), "req-1:tool_search:0");
    EXPECT_EQ(encode::stable_public_id("srvtoolu", "req-1:tool_search:0"), kUse0);
    const std::vector<std::string> expected = {
        "use_started -2 " + kUse0 + " tool_search_tool_bm25",
        R"(use_arguments -2 {"query":"weather tools"})",
        "use_completed -2 " + kUse0 + R"( tool_search_tool_bm25 {"query":"weather tools"})",
        R"(result -2 {"type":"tool_search_tool_result","tool_use_id":")" + kUse0 +
            R"(","content":{"type":"tool_search_tool_search_result","tool_references":[{"type":"tool_reference","tool_name":"get_weather"},{"type":"tool_reference","tool_name":"get_forecast"}]}})",
        "use_started -3 " + kUse1 + " tool_search_tool_regex",
        R"(use_arguments -3 {"pattern":"^db_"})",
        "use_completed -3 " + kUse1 + R"( tool_search_tool_regex {"pattern":"^db_"})",
        R"(result -3 {"type":"tool_search_tool_result","tool_use_id":")" + kUse1 +
            R"(","content":{"type":"tool_search_tool_search_result","tool_references":[]}})",
    };
    EXPECT_EQ(describe(tool_search::messages_prelude_events(rounds, "req-1")), expected);
}

// The Messages tool name and input of one round, by kind and declared name.
TEST(ToolSearchPrelude, MessagesNameAndInputByRound) {
    // The input text is expected twice per round, once as the arguments delta and once as the
    // completed call's raw arguments.
    struct Case {
        ToolSearchRound round;
        std::string name;
        std::string input;
    };
    // A query wins over a pattern, and a round with neither becomes a bm25 search with an empty
    // query. A declared name is used when it begins with "tool_search": "tool_search_custom" and
    // "tool_search" are kept, while "tool_searc" and "my_tool_search" fall back to the default
    // name for the kind. The last case holds a real quote and a real newline, which must come out
    // escaped as JSON.
    const std::vector<Case> cases = {
        {round_of("c", "q", "p"), "tool_search_tool_bm25", R"({"query":"q"})"},
        {round_of("c", std::nullopt, std::nullopt), "tool_search_tool_bm25", R"({"query":""})"},
        {round_of("c", "", std::nullopt), "tool_search_tool_bm25", R"({"query":""})"},
        {round_of("c", std::nullopt, "x|y"), "tool_search_tool_regex", R"({"pattern":"x|y"})"},
        {round_of("c", "q", std::nullopt, {}, "tool_search_custom"), "tool_search_custom", R"({"query":"q"})"},
        {round_of("c", "q", std::nullopt, {}, "tool_search"), "tool_search", R"({"query":"q"})"},
        {round_of("c", std::nullopt, "p", {}, "tool_searc"), "tool_search_tool_regex", R"({"pattern":"p"})"},
        {round_of("c", "q", std::nullopt, {}, "my_tool_search"), "tool_search_tool_bm25", R"({"query":"q"})"},
        {round_of("c", "say \"hi\"\n", std::nullopt), "tool_search_tool_bm25", R"({"query":"say \"hi\"\n"})"},
    };
    for (const auto& c : cases) {
        auto events = tool_search::messages_prelude_events(std::vector<ToolSearchRound>{c.round}, "r");
        ASSERT_EQ(events.size(), 4u);
        const auto* started = events[0].get_if<Event::ServerToolUseStarted>();
        const auto* completed = events[2].get_if<Event::ServerToolUseCompleted>();
        // Both pointers are checked before use, because get_if gives null when the event is of
        // another kind; a change in event order stops the test here.
        ASSERT_TRUE(started && completed);
        EXPECT_EQ(started->name, c.name) << c.input;
        EXPECT_EQ(completed->call.name, c.name) << c.input;
        EXPECT_EQ(completed->call.raw_arguments, c.input);
        EXPECT_EQ(events[1].get_if<Event::ServerToolArgumentsDelta>()->text, c.input);
    }
}

TEST(ToolSearchPrelude, ResponsesReplayOfTwoRounds) {
    // This round has both a matched name and full definitions. The definitions win, so "ignored"
    // must not appear in the output, and the plain value 7 shows that entries are passed on
    // without being checked for shape.
    ToolSearchRound with_tools = round_of("call_b", std::nullopt, "^db_", {"ignored"});
    with_tools.matched_tools = {*json::parse(R"({"type":"function","name":"db_read","parameters":{}})"), bj::value(7)};
    const std::vector<ToolSearchRound> rounds = {
        round_of("call_a", "weather", std::nullopt, {"get_weather"}),
        with_tools,
    };
    // The call item and the output item of one round use the same seed, so their ids differ only
    // in the prefix, "tsc" against "tso".
    const std::string call0 = encode::stable_public_id("tsc", "req-1:tool_search:0");
    const std::string out0 = encode::stable_public_id("tso", "req-1:tool_search:0");
    const std::string call1 = encode::stable_public_id("tsc", "req-1:tool_search:1");
    const std::string out1 = encode::stable_public_id("tso", "req-1:tool_search:1");
    EXPECT_EQ(call0, "tsc_a7d083274c390411301640ef992a062d");
    // Responses names the query "goal", where the Messages replay calls it "query"; a pattern
    // keeps its name in both. The call_id is the round's own, while the item id is derived from
    // the seed.
    const std::string call_item0 = R"({"type":"tool_search_call","id":")" + call0 +
                                   R"(","call_id":"call_a","status":"completed","execution":"server","arguments":{"goal":"weather"}})";
    // A round that has only matched names gets a stub definition per name, with just a type and a
    // name.
    const std::string out_item0 = R"({"type":"tool_search_output","id":")" + out0 +
                                  R"(","call_id":"call_a","status":"completed","execution":"server","tools":[{"type":"function","name":"get_weather"}]})";
    const std::string call_item1 = R"({"type":"tool_search_call","id":")" + call1 +
                                   R"(","call_id":"call_b","status":"completed","execution":"server","arguments":{"pattern":"^db_"}})";
    const std::string out_item1 = R"({"type":"tool_search_output","id":")" + out1 +
                                  R"(","call_id":"call_b","status":"completed","execution":"server","tools":[{"type":"function","name":"db_read","parameters":{}},7]})";
    // Each round takes two keys here, one for the call and one for the output, so round 0 uses -2
    // and -3 and round 1 uses -4 and -5. The started event already carries the finished item, so
    // both events of a pair hold the same text.
    const std::vector<std::string> expected = {
        "item_started -2 " + call0 + " tool_search_call " + call_item0,
        "item_completed -2 " + call0 + " tool_search_call " + call_item0,
        "item_started -3 " + out0 + " tool_search_output " + out_item0,
        "item_completed -3 " + out0 + " tool_search_output " + out_item0,
        "item_started -4 " + call1 + " tool_search_call " + call_item1,
        "item_completed -4 " + call1 + " tool_search_call " + call_item1,
        "item_started -5 " + out1 + " tool_search_output " + out_item1,
        "item_completed -5 " + out1 + " tool_search_output " + out_item1,
    };
    EXPECT_EQ(describe(tool_search::responses_prelude_events(rounds, "req-1")), expected);
}

TEST(ToolSearchPrelude, ResponsesArgumentsAndTools) {
    struct Case {
        ToolSearchRound round;
        std::string arguments;
        std::string tools;
    };
    // The same choice of query over pattern as in the Messages replay, and the same fallback to an
    // empty query. No matches give an empty tools array rather than a missing member.
    const std::vector<Case> cases = {
        {round_of("c", "q", "p"), R"({"goal":"q"})", "[]"},
        {round_of("c", std::nullopt, std::nullopt), R"({"goal":""})", "[]"},
        {round_of("c", std::nullopt, "p", {"a", "b"}), R"({"pattern":"p"})",
         R"([{"type":"function","name":"a"},{"type":"function","name":"b"}])"},
    };
    for (const auto& c : cases) {
        auto events = tool_search::responses_prelude_events(std::vector<ToolSearchRound>{c.round}, "r");
        ASSERT_EQ(events.size(), 4u);
        // Events come in started and completed pairs, so index 0 is the start of the call item and
        // index 2 the start of the output item.
        auto call = json::parse(events[0].get_if<Event::HostedToolItemStarted>()->item);
        auto output = json::parse(events[2].get_if<Event::HostedToolItemStarted>()->item);
        ASSERT_TRUE(call && output);
        EXPECT_EQ(encode::compact_json(call->at("arguments")), c.arguments);
        EXPECT_EQ(encode::compact_json(output->at("tools")), c.tools);
    }
}

TEST(ToolSearchPrelude, NoRoundsNoEventsAndStableIdentifiers) {
    EXPECT_TRUE(tool_search::messages_prelude_events({}, "req-1").empty());
    EXPECT_TRUE(tool_search::responses_prelude_events({}, "req-1").empty());
    // The two rounds are equal in content, even in call_id, so only their position can tell their
    // public ids apart.
    const std::vector<ToolSearchRound> twice = {round_of("c", "q", std::nullopt), round_of("c", "q", std::nullopt)};
    auto first = describe(tool_search::messages_prelude_events(twice, "req-9"));
    auto again = describe(tool_search::messages_prelude_events(twice, "req-9"));
    EXPECT_EQ(first, again);
    // "use_started " is 12 characters long, so the search from position 12 finds the space after
    // the key. What remains is the id and the tool name; the keys, which differ anyway, are cut
    // off. Entry 4 is the start of the second round, and since the names are equal, the ids must
    // differ.
    EXPECT_NE(first[0].substr(first[0].find(' ', 12)), first[4].substr(first[4].find(' ', 12)));
    auto responses = describe(tool_search::responses_prelude_events(twice, "req-9"));
    EXPECT_EQ(responses, describe(tool_search::responses_prelude_events(twice, "req-9")));
    EXPECT_NE(responses[0], responses[4]);
}

TEST(WebSearchPrelude, MessagesReplayListsEverySource) {
    // The second source has no URL but is still listed, with an empty url member. The request
    // count of 2 appears nowhere in these events.
    const web_search::WebSearchAdmission block{
        "rust async", 2, {{"https://a.example/1", "First"}, {"", "No URL"}}, false};
    const std::string id = "srvtoolu_9456bdfa12ea76959c94a3572f5d91c7";  // over the request id itself
    const std::vector<std::string> expected = {
        "use_started -1 " + id + " web_search",
        R"(use_arguments -1 {"query":"rust async"})",
        "use_completed -1 " + id + R"( web_search {"query":"rust async"})",
        R"(result -1 {"type":"web_search_tool_result","tool_use_id":")" + id +
            R"(","content":[{"type":"web_search_result","url":"https://a.example/1","title":"First","encrypted_content":"","page_age":null},{"type":"web_search_result","url":"","title":"No URL","encrypted_content":"","page_age":null}]})",
    };
    EXPECT_EQ(describe(web_search::web_search_prelude_events(block, "req-1")), expected);

    // A default block still replays as the full four events, with an empty query and an empty
    // content array. The id is unchanged, because it depends on the request and not on the block's
    // contents.
    auto empty = describe(web_search::web_search_prelude_events(web_search::WebSearchAdmission{}, "req-1"));
    ASSERT_EQ(empty.size(), 4u);
    EXPECT_EQ(empty[1], R"(use_arguments -1 {"query":""})");
    EXPECT_EQ(empty[3], R"(result -1 {"type":"web_search_tool_result","tool_use_id":")" + id + R"(","content":[]})");
    // Its identifier differs from every tool-search identifier of the same request.
    EXPECT_NE(id, kUse0);
}

}  // namespace
}  // namespace qvn
