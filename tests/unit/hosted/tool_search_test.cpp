// Tool-search records, the round reply, the withholder's bounds and the round budget.
#include "hosted/tool_search.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include <string>
#include <vector>

namespace qvn {
namespace tool_search_test {

namespace bj = boost::json;
using events::Event;
using tool_search::ToolSearchAdmission;
using tool_search::ToolSearchRound;
using tool_search::ToolSearchWithholder;
using tool_search::WithheldSearchCall;

// A text that does not parse marks the test as failed but returns a null value instead of
// stopping, so the caller still runs on; the offending text is printed with the failure.
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

TEST(ToolSearchAdmissionReader, FieldsAndDefaults) {
    struct Case {
        std::string text;
        // Empty when the reader must refuse the text.
        std::optional<ToolSearchAdmission> read;
    };
    // Missing members take the defaults, 3 rounds, 0 deferred and an empty shape, and unknown keys
    // such as "x" are skipped. An array is read by position and may hold one to four entries. Zero
    // rounds and an empty name are accepted as given. 4294967295 is the largest 32-bit value, so
    // one more is refused, as is 2.0, which is a number but not an integer.
    const std::vector<Case> cases = {
        {R"({"tool_name":"finder"})", ToolSearchAdmission{"finder", 3, 0, ""}},
        {R"({"tool_name":"","max_rounds":0})", ToolSearchAdmission{"", 0, 0, ""}},
        {R"({"tool_name":"f","max_rounds":4294967295,"deferred":7,"surface_shape":"chat","x":[1]})",
         ToolSearchAdmission{"f", 4294967295u, 7, "chat"}},
        {R"(["f"])", ToolSearchAdmission{"f", 3, 0, ""}},
        {R"(["f",1,2,"s"])", ToolSearchAdmission{"f", 1, 2, "s"}},
        // Refusals: a missing or mistyped member, a width overflow, null for a defaulted member.
        {R"({})", std::nullopt},
        {R"({"tool_name":null})", std::nullopt},
        {R"({"tool_name":5})", std::nullopt},
        {R"({"tool_name":"f","max_rounds":4294967296})", std::nullopt},
        {R"({"tool_name":"f","max_rounds":-1})", std::nullopt},
        {R"({"tool_name":"f","max_rounds":2.0})", std::nullopt},
        {R"({"tool_name":"f","max_rounds":null})", std::nullopt},
        {R"({"tool_name":"f","deferred":"1"})", std::nullopt},
        {R"({"tool_name":"f","surface_shape":1})", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["f",1,2,"s",5])", std::nullopt},
        {R"("finder")", std::nullopt},
        {R"(true)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = tool_search::read_admission_block(parsed(c.text));
        // Stops when only one side has a value, so the comparison below never dereferences an
        // empty expectation.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(*read, *c.read) << c.text;
        }
    }
    // The message is compared in full, so its wording, with the member named in backquotes, is
    // part of what the reader promises.
    EXPECT_EQ(tool_search::read_admission_block(parsed("{}")).error(), "missing field `tool_name`");
}

TEST(ToolSearchRoundReader, FieldsAndRefusals) {
    // Sets each member once. A null pattern reads as absent, and matched_tools keeps its entries
    // as raw JSON, so the bare 7 is accepted beside an object.
    auto full = tool_search::read_round(parsed(
        R"({"call_id":"c1","query":"weather","pattern":null,"matched":["a","b"],"matched_tools":[{"type":"function","name":"a"},7],"declared_name":"tool_search_x"})"));
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->call_id, "c1");
    EXPECT_EQ(full->query, "weather");
    EXPECT_FALSE(full->pattern);
    EXPECT_EQ(full->matched, (std::vector<std::string>{"a", "b"}));
    ASSERT_EQ(full->matched_tools.size(), 2u);
    EXPECT_EQ(encode::compact_json(full->matched_tools[0]), R"({"type":"function","name":"a"})");
    EXPECT_EQ(full->declared_name, "tool_search_x");
    // The query is present and the pattern is null, so this is not a regex round.
    EXPECT_FALSE(full->is_regex());

    struct Case {
        std::string text;
        bool reads;
        // Stays false for refused texts, where it is not looked at.
        bool regex = false;
    };
    // A round is a regex round when it has a pattern and no query; a null query counts as none.
    // The optional texts accept null, but the two lists do not: they may be missing or empty,
    // never null. The array form has six positions, so the text with seven entries is refused even
    // though each entry would fit.
    const std::vector<Case> cases = {
        {R"({"call_id":"c"})", true},
        {R"({"call_id":"c","pattern":"^a"})", true, true},
        {R"({"call_id":"c","pattern":"^a","query":null})", true, true},
        {R"({"call_id":"c","pattern":"^a","query":"q"})", true, false},
        {R"({"call_id":"c","query":"q"})", true, false},
        {R"(["c",null,"p"])", true, true},
        {R"({"call_id":"c","matched":[],"matched_tools":[]})", true},
        {R"({})", false},
        {R"({"call_id":null})", false},
        {R"({"call_id":1})", false},
        {R"({"call_id":"c","query":1})", false},
        {R"({"call_id":"c","pattern":[]})", false},
        {R"({"call_id":"c","matched":null})", false},
        {R"({"call_id":"c","matched":[1]})", false},
        {R"({"call_id":"c","matched":"a"})", false},
        {R"({"call_id":"c","matched_tools":null})", false},
        {R"({"call_id":"c","matched_tools":{}})", false},
        {R"({"call_id":"c","declared_name":false})", false},
        {R"(["c",null,null,[],[],null,null])", false},
        {R"("c")", false},
    };
    for (const auto& c : cases) {
        auto read = tool_search::read_round(parsed(c.text));
        ASSERT_EQ(read.has_value(), c.reads) << c.text;
        if (read) {
            EXPECT_EQ(read->is_regex(), c.regex) << c.text;
        }
    }
}

TEST(ToolSearchRoundReply, ReadsTheWireRoundsAndExhaustion) {
    struct Case {
        std::string text;
        bool reads;
        std::size_t rounds = 0;
        bool exhausted = false;
    };
    // The wire member is required and must be an object or an array; its contents are not checked
    // here, so {} gets past it. Missing rounds read as an empty list and a missing exhausted as
    // false, but null is refused for both. One bad round refuses the whole reply, as with [{}],
    // which lacks a call_id.
    const std::vector<Case> cases = {
        {R"({"wire":{"provider":"p"}})", true, 0, false},
        {R"({"wire":["p"],"rounds":[{"call_id":"a"},{"call_id":"b"}],"exhausted":true})", true, 2, true},
        {R"([{"provider":"p"},[{"call_id":"a"}]])", true, 1, false},
        {R"({"wire":{"provider":"p"},"rounds":[],"exhausted":false,"other":1})", true, 0, false},
        {R"({})", false},
        {R"({"wire":null})", false},
        {R"({"wire":"p"})", false},
        {R"({"wire":{},"rounds":null})", false},
        {R"({"wire":{},"rounds":{}})", false},
        {R"({"wire":{},"rounds":[{}]})", false},
        {R"({"wire":{},"exhausted":1})", false},
        {R"({"wire":{},"exhausted":null})", false},
    };
    for (const auto& c : cases) {
        auto read = tool_search::read_round_reply(parsed(c.text));
        ASSERT_EQ(read.has_value(), c.reads) << c.text;
        if (!read) continue;
        EXPECT_EQ(read->rounds.size(), c.rounds) << c.text;
        EXPECT_EQ(read->exhausted, c.exhausted) << c.text;
    }
    // The wire value is kept as it came, including the empty headers object and the order of its
    // keys.
    auto reply = tool_search::read_round_reply(parsed(R"({"wire":{"provider":"p","headers":{}}})"));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(encode::compact_json(reply->wire), R"({"provider":"p","headers":{}})");
}

// A key given twice in a record is refused; the rung refuses its own keys only, and repeats
// inside payloads and tool definitions keep their last value.
TEST(ToolSearchRoundReply, RepeatedRecordKeysAreRefusedInText) {
    // Stands in for the owner of the wire's keys: the reader asks it which repeated keys inside
    // wire to refuse. It knows two names, so a repeated "future" there is let through.
    auto wire_key = [](std::string_view key) { return key == "provider" || key == "headers"; };
    struct Case {
        std::string text;
        bool reads;
    };
    // A repeat is refused for keys the record knows, even when both values agree, as with
    // "exhausted" given twice as true. Unknown keys may repeat. The rule covers each record's own
    // level only: a key repeated inside headers or inside a tool definition is accepted. Text
    // after the closing brace is refused too.
    const std::vector<Case> cases = {
        {R"({"wire":{"provider":"p"},"rounds":[{"call_id":"a"}]})", true},
        {R"({"wire":{"provider":"p"},"wire":{"provider":"p"}})", false},
        {R"({"wire":{"provider":"p"},"exhausted":true,"exhausted":true})", false},
        {R"({"wire":{"provider":"p"},"rounds":[],"rounds":[]})", false},
        {R"({"wire":{"provider":"p","provider":"q"}})", false},
        {R"({"wire":{"provider":"p","future":1,"future":2}})", true},
        {R"({"wire":{"provider":"p","headers":{"a":"1","a":"2"}}})", true},
        {R"({"wire":{"provider":"p"},"rounds":[{"call_id":"a","call_id":"b"}]})", false},
        {R"({"wire":{"provider":"p"},"rounds":[{"call_id":"a","query":"x","query":"y"}]})", false},
        {R"({"wire":{"provider":"p"},"rounds":[{"call_id":"a","matched":[],"matched":[]}]})", false},
        {R"({"wire":{"provider":"p"},"rounds":[{"call_id":"a","matched_tools":[{"name":"x","name":"y"}]}]})", true},
        {R"({"wire":{"provider":"p"},"rounds":[{"call_id":"a","future":1,"future":1}]})", true},
        {R"({"wire":{"provider":"p"},"future":1,"future":2})", true},
        {R"({"wire":{"provider":"p"}} trailing)", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_search::read_round_reply_text(c.text, wire_key).has_value(), c.reads) << c.text;
    // Accepting a repeat is not enough; this reads one back to show that the later value, "y",
    // replaced the earlier one.
    auto last = tool_search::read_round_reply_text(
        R"({"wire":{"provider":"p"},"rounds":[{"call_id":"a","matched_tools":[{"name":"x","name":"y"}]}]})", wire_key);
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(encode::compact_json(last->rounds[0].matched_tools[0]), R"({"name":"y"})");
}

TEST(ToolSearchAdmissionReader, RepeatedKeysByPath) {
    json::PathStep results{"rounds"};
    // An array step, at position 0, whereas the step above names an object member. Together they
    // form the path rounds[0].
    json::PathStep element{{}, 0, true};
    std::vector<json::PathStep> root;
    std::vector<json::PathStep> nested = {results, element};
    // An empty path means the record's own level. The two functions know different key sets, so
    // call_id is no concern of the admission reader, and tool_name none of the round reader.
    EXPECT_TRUE(tool_search::refuses_repeated_admission_key(root, "tool_name"));
    EXPECT_TRUE(tool_search::refuses_repeated_admission_key(root, "surface_shape"));
    EXPECT_FALSE(tool_search::refuses_repeated_admission_key(root, "call_id"));
    EXPECT_FALSE(tool_search::refuses_repeated_admission_key(nested, "tool_name"));
    EXPECT_TRUE(tool_search::refuses_repeated_round_key(root, "declared_name"));
    EXPECT_FALSE(tool_search::refuses_repeated_round_key(root, "tool_name"));
    // The path is relative to the round itself, so a call_id two steps below its root belongs to
    // something else and may repeat.
    EXPECT_FALSE(tool_search::refuses_repeated_round_key(nested, "call_id"));
}

TEST(ToolSearchDisclosure, DroppedAfterOutputIsAddedOnce) {
    struct Case {
        std::vector<std::string> given;
        std::vector<std::string> expected;
    };
    const std::string dropped = "tool_search->dropped(after_output)";
    // Entries are compared as whole strings. A note already present keeps its place at the front,
    // while one with a trailing space does not count as the same and the exact text is added after
    // it.
    const std::vector<Case> cases = {
        {{}, {dropped}},
        {{"seed"}, {"seed", dropped}},
        {{dropped, "seed"}, {dropped, "seed"}},
        {{"tool_search->dropped(after_output) "}, {"tool_search->dropped(after_output) ", dropped}},
    };
    // Each case is copied because disclose_dropped changes the list in place.
    for (auto c : cases) {
        // Called twice so that the second call proves the note is not added again.
        tool_search::disclose_dropped(c.given);
        tool_search::disclose_dropped(c.given);
        EXPECT_EQ(c.given, c.expected);
    }
}

// The two flags must be false, so this failure neither retries on the same deployment nor moves to
// another. The optional details are checked to be unset together in one expression.
TEST(ToolSearchOverflow, FailureCarriesOnlyClassAndMessage) {
    auto failure = tool_search::withheld_overflow_failure();
    EXPECT_EQ(failure.failure_class, errors::FailureClass::internal);
    EXPECT_EQ(failure.safe_message, "gateway tool search calls exceeded the per-dial bound");
    EXPECT_FALSE(failure.retryable_same_deployment);
    EXPECT_FALSE(failure.failover_eligible);
    EXPECT_FALSE(failure.rejected_parameter || failure.provider_detail || failure.retry_after_seconds ||
                 failure.rate_limit_headers || failure.refusal_reason);
}

// The call id is built from the index here and in completed below, so a start and a completion
// with the same index describe the same call.
Event started(std::uint32_t index, std::string name) {
    return Event::ToolCallStarted{index, "call_" + std::to_string(index), std::move(name)};
}
Event delta(std::uint32_t index, std::string text) { return Event::ToolArgumentsDelta{index, std::move(text)}; }
Event completed(std::uint32_t index, std::string name, std::string arguments = "{}") {
    events::CompletedToolCall call;
    call.call_id = "call_" + std::to_string(index);
    call.name = std::move(name);
    call.raw_arguments = std::move(arguments);
    return Event::ToolCallCompleted{index, std::move(call)};
}

// Which events a withholder hands on, given a tool name and a sequence.
TEST(ToolSearchWithholder, ConsumesSearchCallsAndHandsOnTheRest) {
    struct Case {
        std::string name;
        // A view and not a string: the table uses literals, which outlive the withholder that is
        // given them.
        std::optional<std::string_view> tool_name;
        std::vector<Event> events;
        std::vector<bool> consumed;
        std::vector<std::uint32_t> withheld;  // indices, in completion order
        // True when a search call has started but its completion never came, so it is neither
        // withheld nor forgotten.
        bool in_flight_left = false;
    };
    // A start is matched by name and its index is remembered; later deltas and the completion are
    // then matched by index. That is why the completion renamed to "other" is still taken, and why
    // interleaved calls stay apart. A completion without a start is matched by its own name.
    // "Search" and "search " differ from "search" and go through.
    const std::vector<Case> cases = {
        {"no tool name", std::nullopt,
         {started(0, "search"), delta(0, "{}"), completed(0, "search")},
         {false, false, false},
         {}},
        {"empty tool name", "",
         {started(0, "search"), completed(0, "search")},
         {false, false},
         {}},
        {"a search call", "search",
         {started(0, "search"), delta(0, "{\"q\":1}"), completed(0, "search")},
         {true, true, true},
         {0}},
        {"another tool", "search",
         {started(1, "lookup"), delta(1, "{}"), completed(1, "lookup"), Event::TextDelta{"hi"}},
         {false, false, false, false},
         {}},
        {"completion without start, by name", "search", {completed(4, "search")}, {true}, {4}},
        {"completion renamed after a search start", "search",
         {started(2, "search"), completed(2, "other")},
         {true, true},
         {2}},
        {"names compared byte for byte", "search",
         {started(3, "Search"), completed(3, "Search"), completed(5, "search ")},
         {false, false, false},
         {}},
        {"started and not completed", "search", {started(6, "search"), delta(6, "{")}, {true, true}, {}, true},
        {"interleaved", "search",
         {started(0, "search"), started(1, "lookup"), delta(1, "{}"), delta(0, "{}"), completed(1, "lookup"),
          completed(0, "search")},
         {true, false, false, true, false, true},
         {0}},
    };
    for (const auto& c : cases) {
        ToolSearchWithholder withholder;
        withholder.set_tool_name(c.tool_name);
        // The loop indexes both lists with one counter, so a table row with unequal lengths must
        // stop the test first.
        ASSERT_EQ(c.events.size(), c.consumed.size()) << c.name;
        for (std::size_t i = 0; i < c.events.size(); ++i) {
            // pass gets a copy it may change, which leaves the table's event intact for the kind
            // comparison below.
            Event event = c.events[i];
            EXPECT_EQ(withholder.pass(event), c.consumed[i]) << c.name << " event " << i;
            if (!c.consumed[i]) {
                EXPECT_EQ(event.kind(), c.events[i].kind()) << c.name;
            }
        }
        std::vector<std::uint32_t> indices;
        for (const auto& call : withholder.withheld()) indices.push_back(call.index);
        EXPECT_EQ(indices, c.withheld) << c.name;
        EXPECT_EQ(withholder.in_flight().empty(), !c.in_flight_left) << c.name;
        // Calls in flight count as held just like completed ones, so a stream that breaks off
        // after a start still reports that it holds something.
        EXPECT_EQ(withholder.holds_calls(), !c.withheld.empty() || c.in_flight_left) << c.name;
        EXPECT_FALSE(withholder.overflowed()) << c.name;
    }
}

TEST(ToolSearchWithholder, KeepsTheCompletedCallAndHandsItOut) {
    ToolSearchWithholder withholder;
    withholder.set_tool_name("search");
    Event start = started(7, "search");
    // The completion carries another name than the start. It is withheld because index 7 is in
    // flight, and the name kept is the completion's, "other".
    Event done = completed(7, "other", R"({"query":"x"})");
    EXPECT_TRUE(withholder.pass(start));
    EXPECT_TRUE(withholder.pass(done));
    // Must be asked before take_withheld: taking the calls empties the withholder, and the same
    // question then answers usual.
    EXPECT_EQ(tool_search::completed_turn(withholder), tool_search::TurnEnd::search);
    auto calls = withholder.take_withheld();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (WithheldSearchCall{"call_7", "other", R"({"query":"x"})", 7}));
    // The index is left out of the JSON. The arguments stay a string holding JSON text, not a
    // nested object, hence the escaped quotes.
    EXPECT_EQ(encode::compact_json(tool_search::withheld_call_json(calls[0])),
              R"({"call_id":"call_7","name":"other","arguments":"{\"query\":\"x\"}"})");
    EXPECT_FALSE(withholder.holds_calls());
    EXPECT_EQ(tool_search::completed_turn(withholder), tool_search::TurnEnd::usual);
}

// The bound: 8 calls and 65,536 bytes of argument text per dial.
TEST(ToolSearchWithholder, BoundsOfOneDial) {
    struct Case {
        std::string name;
        std::vector<std::size_t> argument_sizes;
        // How many calls the withholder still holds at the end, which is fewer than were sent once
        // a bound is passed.
        std::size_t kept;
        bool overflowed;
    };
    // Both bounds are inclusive: 30,000 + 35,536 = 65,536 bytes fit, and one more byte does not. A
    // call that would pass a bound is dropped whole, while those kept before it stay. In the last
    // case the 1-byte call would fit by itself, but after the overflow nothing more is kept.
    const std::vector<Case> cases = {
        {"eight calls", std::vector<std::size_t>(8, 2), 8, false},
        {"the ninth call", std::vector<std::size_t>(9, 2), 8, true},
        {"exactly 65,536 bytes", {65'536}, 1, false},
        {"65,537 bytes", {65'537}, 0, true},
        {"65,536 bytes in two calls", {30'000, 35'536}, 2, false},
        {"one byte more in a third call", {30'000, 35'536, 1}, 2, true},
        {"an oversized call, then a small one", {65'537, 1}, 0, true},
    };
    for (const auto& c : cases) {
        ToolSearchWithholder withholder;
        withholder.set_tool_name("search");
        std::size_t total = 0;
        for (std::size_t i = 0; i < c.argument_sizes.size(); ++i) {
            Event event = completed(static_cast<std::uint32_t>(i), "search", std::string(c.argument_sizes[i], 'a'));
            // A call beyond the bound is still consumed, so it does not reach the client as an
            // ordinary tool call.
            EXPECT_TRUE(withholder.pass(event)) << c.name;
            total += c.argument_sizes[i];
        }
        EXPECT_EQ(withholder.withheld().size(), c.kept) << c.name;
        EXPECT_EQ(withholder.overflowed(), c.overflowed) << c.name;
        // The byte count includes calls that were not kept: the last case counts 65,537 + 1 =
        // 65,538 with no call held.
        EXPECT_EQ(withholder.withheld_bytes(), total) << c.name;
        // Overflow outranks the calls that were kept: nine calls leave eight in hand, yet the turn
        // ends as overflowed and not as a search.
        EXPECT_EQ(tool_search::completed_turn(withholder),
                  c.overflowed ? tool_search::TurnEnd::overflowed : tool_search::TurnEnd::search)
            << c.name;
    }
}

TEST(ToolSearchRoundLedger, BudgetAndRounds) {
    struct Case {
        std::string name;
        std::uint32_t max_rounds;
        std::vector<std::pair<std::size_t, bool>> replies;  // rounds in the reply, exhausted
        std::uint32_t negotiated;
        bool may_negotiate;
        std::size_t rounds;
    };
    // The budget counts replies, not the rounds inside them: replies with 1, 2 and 0 rounds spend
    // three and record 1 + 2 + 0 = 3 rounds. An exhausted reply raises the spent count to the
    // maximum, so one reply out of five leaves negotiated at 5 and no further negotiation.
    const std::vector<Case> cases = {
        {"fresh default budget", 3, {}, 0, true, 0},
        {"zero budget", 0, {}, 0, false, 0},
        {"a reply without rounds or exhaustion", 3, {{0, false}}, 1, true, 0},
        {"three replies spend the default budget", 3, {{1, false}, {2, false}, {0, false}}, 3, false, 3},
        {"an exhausted reply spends the rest", 5, {{1, true}}, 5, false, 1},
    };
    for (const auto& c : cases) {
        tool_search::RoundLedger ledger(c.max_rounds);
        std::uint32_t number = 0;
        for (auto [count, exhausted] : c.replies) {
            // The order of use is to ask, begin, then record; a row with more replies than its
            // budget allows stops here.
            ASSERT_TRUE(ledger.may_negotiate()) << c.name;
            // begin_round returns the number of the round it opens, starting from 1.
            EXPECT_EQ(ledger.begin_round(), ++number) << c.name;
            std::vector<ToolSearchRound> rounds;
            for (std::size_t i = 0; i < count; ++i) rounds.push_back(ToolSearchRound{"c" + std::to_string(number)});
            ledger.record(std::move(rounds), exhausted);
        }
        EXPECT_EQ(ledger.negotiated(), c.negotiated) << c.name;
        EXPECT_EQ(ledger.may_negotiate(), c.may_negotiate) << c.name;
        EXPECT_EQ(ledger.rounds().size(), c.rounds) << c.name;
    }
    // A ledger built without a number has the same budget of 3 that an admission record gets when
    // max_rounds is missing.
    EXPECT_EQ(tool_search::RoundLedger().max_rounds(), 3u);

    tool_search::RoundLedger ledger;
    auto reply = tool_search::read_round_reply(parsed(R"({"wire":{},"rounds":[{"call_id":"a"},{"call_id":"b"}]})"));
    ASSERT_TRUE(reply.has_value());
    ledger.begin_round();
    // This overload takes the whole reply, its rounds together with its exhausted flag, instead of
    // the two separate arguments used above.
    ledger.record(*reply);
    // Hands the recorded rounds out in the order they came in the reply, which matters because the
    // replay ids are built from a round's position.
    auto taken = ledger.take_rounds();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].call_id, "a");
    EXPECT_EQ(taken[1].call_id, "b");
}

}  // namespace
}  // namespace qvn
