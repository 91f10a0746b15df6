/*
 * Checks how streamed tool calls are closed once their argument text stops arriving. The tests
 * build ToolAccumulator values, pass them to a completion or drop function, and look at the events
 * appended, the finished flag and the diagnostic lines caught by DiagCapture. That flag is the
 * state that links the functions: a call closed by one of them is passed over by the others. The
 * later tests walk a map of open calls and pin down the event order, the cut flag and what a
 * failure leaves behind.
 */
#include "dialects/dialects.hpp"
#include "dialects/relay_finish.hpp"
#include "dialects/tool_completion.hpp"
#include "json/diag.hpp"
#include "events/json_view.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"

#include <map>
#include <string>
#include <vector>

using namespace qvn;
using dialects::Events;
using events::Event;
using events::ToolAccumulator;

namespace relay_finish_test {

using qvn::test::DiagCapture;

// Adds the prefix and the newline, so a test that compares with this result checks the whole line,
// including the order of its JSON keys.
std::string line(std::string_view json) { return std::string(diag::kPrefix) + std::string(json) + "\n"; }

// Stores the argument text directly instead of feeding it through push_arguments, so nothing is
// split off into the tail. Tests that need a tail assign it or push the text themselves.
ToolAccumulator tool(std::string arguments, bool started = true, std::string name = "lookup") {
    ToolAccumulator acc;
    acc.call_id = "call_1";
    acc.name = std::move(name);
    acc.arguments = std::move(arguments);
    acc.started = started;
    return acc;
}

// The events as compact JSON views, one per line, for readable comparisons.
std::vector<std::string> views(const Events& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(encode::compact_json(events::simplified_event(e)));
    return out;
}

// Keeps only the type and order of the events. Payloads need their own checks.
std::vector<std::size_t> kinds(const Events& list) {
    std::vector<std::size_t> out;
    for (const auto& e : list) out.push_back(e.kind());
    return out;
}

// Taken from the event type by kind_index, so these stay right if the order of the event kinds
// changes.
constexpr std::size_t kArgs = events::kind_index<Event::ToolArgumentsDelta>;
constexpr std::size_t kServerArgs = events::kind_index<Event::ServerToolArgumentsDelta>;
constexpr std::size_t kCompleted = events::kind_index<Event::ToolCallCompleted>;
constexpr std::size_t kServerCompleted = events::kind_index<Event::ServerToolUseCompleted>;


TEST(CompleteStreamedTool, AnnouncementArgumentsAndKinds) {
    struct Case {
        const char* rule;
        ToolAccumulator call;
        std::vector<std::size_t> kinds;
        std::string final_arguments;
        std::size_t diag_lines;
    };
    ToolAccumulator server = tool("", true);
    server.server_tool = true;
    ToolAccumulator custom_empty = tool("", true);
    custom_empty.custom = true;
    ToolAccumulator phantom_custom = tool("", false);
    phantom_custom.custom = true;
    // Being announced or having arguments is enough to complete a call; with neither, it is a
    // phantom and leaves only a diagnostic line. For an announced call that is not custom, empty
    // arguments become {} and go out as a delta first, so the deltas joined together still equal
    // the completed arguments. Custom input is free text, so its empty value stays empty.
    const std::vector<Case> cases = {
        {"announced, no arguments: {} delta then completion", tool(""), {kArgs, kCompleted}, "{}", 0},
        {"announced with an object", tool("{\"q\":1}"), {kCompleted}, "{\"q\":1}", 0},
        {"never announced but with arguments completes", tool("{\"q\":1}", false), {kCompleted}, "{\"q\":1}", 0},
        {"server tool uses the server kinds", server, {kServerArgs, kServerCompleted}, "{}", 0},
        {"announced custom call with empty input: no arguments event", custom_empty, {kCompleted}, "", 0},
        {"phantom: nothing appended, one line", tool("", false), {}, "", 1},
        {"a custom phantom counts the same", phantom_custom, {}, "", 1},
    };
    // Copied on purpose: completion sets finished and may rewrite the arguments, and the table
    // itself is const.
    for (auto c : cases) {
        DiagCapture diag;
        Events out;
        auto done = dialects::complete_streamed_tool(3, c.call, out);
        ASSERT_TRUE(done.has_value()) << c.rule;
        EXPECT_EQ(kinds(out), c.kinds) << c.rule;
        EXPECT_TRUE(c.call.finished) << c.rule;
        EXPECT_EQ(c.call.arguments, c.final_arguments) << c.rule;
        EXPECT_EQ(diag.lines.size(), c.diag_lines) << c.rule;
        // Of these cases only the first gets in here. The server tool case also starts with a {}
        // delta, but of the server kind, which get_if for ToolArgumentsDelta would not match.
        if (!out.empty() && out.front().kind() == kArgs) {
            EXPECT_EQ(out.front().get_if<Event::ToolArgumentsDelta>()->text, "{}");
            EXPECT_EQ(out.front().get_if<Event::ToolArgumentsDelta>()->index, 3u);
        }
    }
}

TEST(CompleteStreamedTool, PhantomLineTellsWhetherTheIdWasSynthesized) {
    for (bool synthesized : {true, false}) {
        DiagCapture diag;
        // Not started and without arguments, which makes the call a phantom. Dropping it is a
        // success for the caller, so the line is the one trace it leaves.
        auto call = tool("", false);
        call.call_id_synthesized = synthesized;
        Events out;
        ASSERT_TRUE(dialects::complete_streamed_tool(0, call, out));
        ASSERT_EQ(diag.lines.size(), 1u);
        EXPECT_EQ(diag.lines[0], line(synthesized ? R"({"event":"tool_call_phantom_dropped","call_id_synthesized":true})"
                                                  : R"({"event":"tool_call_phantom_dropped","call_id_synthesized":false})"));
    }
}

TEST(CompleteStreamedTool, RefusedArgumentsLogAndFailWithTheByteCount) {
    DiagCapture diag;
    // Valid JSON of 5 bytes, but an array. The parse succeeds and the object rule refuses it,
    // which is why the reason speaks of an object and not of invalid JSON.
    auto call = tool("[1,2]", true, "lookup");
    Events out;
    auto done = dialects::complete_streamed_tool(0, call, out);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_EQ(done.error().safe_message, "streamed tool arguments must decode to an object (5 bytes)");
    // The two flags differ: another deployment may be tried, but the same one is not asked again.
    EXPECT_TRUE(done.error().failover_eligible);
    EXPECT_FALSE(done.error().retryable_same_deployment);
    EXPECT_TRUE(out.empty());
    // A refused call is closed too, so a later walk over the open calls will not report the same
    // failure twice.
    EXPECT_TRUE(call.finished);
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0],
              line(R"({"event":"malformed_tool_arguments","name":"lookup","bytes":5,"reason":"streamed tool arguments must decode to an object"})"));
}

TEST(CompleteStreamedTool, ByteCountIncludesTheTailAndNameIsBounded) {
    DiagCapture diag;
    auto call = tool("", true, "bad name/x");
    // The seven bytes close the object, so whatever is pushed after them lands in the tail and not
    // in arguments. The error below counts both parts: 7 + 3 = 10.
    ASSERT_FALSE(call.push_arguments("{\"a\":1}").value_or("").empty());
    call.push_arguments("xyz");  // trails the closed object
    ASSERT_EQ(call.tail, "xyz");
    Events out;
    auto done = dialects::complete_streamed_tool(0, call, out);
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().safe_message.ends_with(" (10 bytes)")) << done.error().safe_message;
    ASSERT_EQ(diag.lines.size(), 1u);
    // The space and the slash keep this name from counting as an identifier, so the line carries a
    // fixed word in place of the text that was received.
    EXPECT_NE(diag.lines[0].find(R"("name":"non-identifier","bytes":10)"), std::string::npos) << diag.lines[0];
}

TEST(CompleteStreamedTool, AFinishedCallIsNeverCompletedAgain) {
    DiagCapture diag;
    auto call = tool("{\"q\":1}");
    Events out;
    ASSERT_TRUE(dialects::complete_streamed_tool(0, call, out));
    ASSERT_EQ(out.size(), 1u);
    // Repeating the call is a success that appends nothing, so callers need not check finished
    // first. The truncated variant obeys the same flag.
    ASSERT_TRUE(dialects::complete_streamed_tool(0, call, out));
    ASSERT_TRUE(dialects::complete_streamed_tool_truncated(0, call, out));
    EXPECT_EQ(out.size(), 1u);

    // A call dropped as cut counts as finished too.
    auto cut = tool("{\"q\":\"abc");
    ASSERT_TRUE(dialects::relay_finish::drop_cut_call(cut, "block_stop"));
    Events none;
    // The text is still cut inside a string and would not parse. This succeeds only because
    // drop_cut_call has already set finished.
    ASSERT_TRUE(dialects::complete_streamed_tool(0, cut, none));
    EXPECT_TRUE(none.empty());
}

TEST(CompleteStreamedToolTruncated, CompletesOnlyWholeObjectsAndCustomCalls) {
    struct Case {
        const char* rule;
        ToolAccumulator call;
        std::vector<std::size_t> kinds;
    };
    // The open brace makes this look like cut JSON, yet custom input is never judged as JSON, so
    // it completes as it stands.
    ToolAccumulator custom = tool("free text {");
    custom.custom = true;
    const std::vector<Case> cases = {
        {"whole object completes", tool("{\"a\":[1]}"), {kCompleted}},
        {"object cut inside a string drops silently", tool("{\"a\":\"ab"), {}},
        {"no arguments drops silently (no {} here)", tool(""), {}},
        {"custom input completes without JSON", custom, {kCompleted}},
        {"an array is not an object: dropped", tool("[1]"), {}},
    };
    for (auto c : cases) {
        DiagCapture diag;
        Events out;
        // Here a bad argument text is a quiet drop and not an error. The array [1] succeeds with
        // no events, while complete_streamed_tool fails on an array and logs a line.
        ASSERT_TRUE(dialects::complete_streamed_tool_truncated(1, c.call, out)) << c.rule;
        EXPECT_EQ(kinds(out), c.kinds) << c.rule;
        EXPECT_TRUE(c.call.finished) << c.rule;
        EXPECT_TRUE(diag.lines.empty()) << c.rule;
    }
}

TEST(DropCutCall, OnlyObjectsThatEndEarly) {
    struct Case {
        const char* rule;
        std::string arguments;
        bool custom;
        bool dropped;
    };
    // The question is whether the text ran out or was wrong. {"a":tru could still become valid
    // with more bytes, so it is a cut; {"a":1,} already breaks the grammar at its last brace, so
    // it is left open for normal completion to refuse.
    const std::vector<Case> cases = {
        {"stops inside a string value", "{\"city\":\"Par", false, true},
        {"stops after a key", "{\"city\"", false, true},
        {"leading spaces and a line break, stops inside an array", "  \n{\"a\":[1,2", false, true},
        {"a leading no-break space passes the brace test but is no JSON white space", "\u00a0{\"a\":1", false, false},
        {"stops inside a literal", "{\"a\":tru", false, true},
        {"complete object", "{\"a\":1}", false, false},
        {"syntax error, not an early end", "{\"a\":1,}", false, false},
        {"unfinished array is not an object", "[1,2", false, false},
        {"empty arguments", "", false, false},
        {"custom call", "{\"a\":", true, false},
        {"text before the brace", "x{\"a\":", false, false},
    };
    for (const auto& c : cases) {
        DiagCapture diag;
        auto call = tool(c.arguments);
        call.custom = c.custom;
        EXPECT_EQ(dialects::relay_finish::drop_cut_call(call, "stream_end"), c.dropped) << c.rule;
        // When nothing is dropped the call must stay open, because the caller still has to
        // complete it or report it as malformed.
        EXPECT_EQ(call.finished, c.dropped) << c.rule;
        EXPECT_EQ(diag.lines.size(), c.dropped ? 1u : 0u) << c.rule;
    }
}

TEST(DropCutCall, LineCarriesNameBytesWithoutTailAndDeclared) {
    DiagCapture diag;
    // {"city":"Par is 12 bytes. The tail set next would make it 19, so the expected 12 shows that
    // this line leaves the tail out, unlike the malformed-arguments line.
    auto call = tool("{\"city\":\"Par", true, "weather");
    call.tail = "ignored";
    ASSERT_TRUE(dialects::relay_finish::drop_cut_call(call, "completed"));
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0],
              line(R"({"event":"tool_arguments_cut_mid_fragment","name":"weather","bytes":12,"declared":"completed"})"));
    // A finished call is never dropped again.
    EXPECT_FALSE(dialects::relay_finish::drop_cut_call(call, "completed"));
    EXPECT_EQ(diag.lines.size(), 1u);
}

TEST(FinishOpenTools, AscendingOrderSkippingFinishedCalls) {
    DiagCapture diag;
    std::map<std::uint32_t, ToolAccumulator> open;
    // Inserted as 5, 1, 3. The map sorts its keys, so the walk meets 1, 3, 5, passes over the
    // finished 3 and yields events for 1 and 5.
    open.emplace(5, tool("{\"b\":2}"));
    open.emplace(1, tool("{\"a\":1}"));
    auto done = tool("{\"c\":3}");
    done.finished = true;
    open.emplace(3, done);
    auto out = dialects::finish_open_tools(open);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(out->at(0).get_if<Event::ToolCallCompleted>()->index, 1u);
    EXPECT_EQ(out->at(1).get_if<Event::ToolCallCompleted>()->index, 5u);
    for (const auto& [index, call] : open) EXPECT_TRUE(call.finished) << index;
}

TEST(FinishOpenTools, FirstFailureDiscardsTheWalk) {
    DiagCapture diag;
    std::map<std::uint32_t, ToolAccumulator> open;
    open.emplace(0, tool("{\"a\":1}"));
    // The trailing comma is a syntax error. The walk completes 0, fails on 1 and stops before 2,
    // and the caller gets the error in place of the event already made for 0.
    open.emplace(1, tool("{\"a\":1,}"));
    open.emplace(2, tool("{\"b\":1}"));
    auto out = dialects::finish_open_tools(open);
    ASSERT_FALSE(out.has_value());
    // Only the start is compared, since the parser's own wording follows the colon.
    EXPECT_TRUE(out.error().safe_message.starts_with("streamed tool arguments are not valid JSON: "));
    EXPECT_TRUE(open.at(0).finished);
    EXPECT_TRUE(open.at(1).finished);
    EXPECT_FALSE(open.at(2).finished);
}

TEST(FinishOpenToolsTruncated, DropsUnfinishedCallsWithoutLines) {
    DiagCapture diag;
    std::map<std::uint32_t, ToolAccumulator> open;
    open.emplace(0, tool("{\"a\":1}"));
    open.emplace(1, tool("{\"a\":"));
    // With no arguments this call is dropped here without a {} delta. The relay walk below
    // completes the same input.
    open.emplace(2, tool(""));
    auto out = dialects::finish_open_tools_truncated(open);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(kinds(*out), std::vector<std::size_t>{kCompleted});
    EXPECT_TRUE(diag.lines.empty());
    for (const auto& [index, call] : open) EXPECT_TRUE(call.finished) << index;
}

TEST(FinishOpenToolsRelay, CutCallsDroppedOthersCompleted) {
    DiagCapture diag;
    std::map<std::uint32_t, ToolAccumulator> open;
    // Three outcomes in one walk: 0 is cut and dropped with a line, 1 completes, and 2 was
    // announced without arguments, so it gets a {} delta before its completion.
    open.emplace(0, tool("{\"a\":\"x"));
    open.emplace(1, tool("{\"b\":1}"));
    open.emplace(2, tool(""));
    auto out = dialects::relay_finish::finish_open_tools_relay(open, "stop");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->cut);
    EXPECT_EQ(views(out->events),
              (std::vector<std::string>{
                  encode::compact_json(events::simplified_event(Event(Event::ToolCallCompleted{
                      1, events::CompletedToolCall{"call_1", "lookup", "{\"b\":1}", {}, {}, {}, false, {}}}))),
                  encode::compact_json(events::simplified_event(Event(Event::ToolArgumentsDelta{2, "{}"}))),
                  encode::compact_json(events::simplified_event(Event(Event::ToolCallCompleted{
                      2, events::CompletedToolCall{"call_1", "lookup", "{}", {}, {}, {}, false, {}}}))),
              }));
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_NE(diag.lines[0].find(R"("declared":"stop")"), std::string::npos);

    // A second walk finds nothing left: no call completes twice.
    auto again = dialects::relay_finish::finish_open_tools_relay(open, "stop");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->events.empty());
    // The flag speaks for the current walk alone; the cut found by the first walk is not
    // remembered in the map.
    EXPECT_FALSE(again->cut);
}

TEST(FinishOpenToolsRelay, NoCutFlagWithoutACut) {
    std::map<std::uint32_t, ToolAccumulator> open;
    // An empty object is already whole, so it completes with one event and no extra {} delta.
    open.emplace(0, tool("{}"));
    auto out = dialects::relay_finish::finish_open_tools_relay(open, "none");
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(out->cut);
    EXPECT_EQ(out->events.size(), 1u);
}

TEST(CompleteStreamedToolOrDropCut, ReportsTheCut) {
    DiagCapture diag;
    auto cut = tool("{\"a\":[");
    Events out;
    auto dropped = dialects::relay_finish::complete_streamed_tool_or_drop_cut(4, cut, out);
    ASSERT_TRUE(dropped.has_value());
    // The result has two layers: an error means malformed arguments, true means the call was
    // dropped as cut, and false means it went through normal completion.
    EXPECT_TRUE(*dropped);
    EXPECT_TRUE(out.empty());
    EXPECT_NE(diag.lines.at(0).find(R"("declared":"completed")"), std::string::npos);

    auto whole = tool("{\"a\":[]}");
    auto kept = dialects::relay_finish::complete_streamed_tool_or_drop_cut(4, whole, out);
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(*kept);
    EXPECT_EQ(kinds(out), std::vector<std::size_t>{kCompleted});

    // The missing colon is a syntax error and not an early end, so the drop is refused and normal
    // completion reports the failure.
    auto broken = tool("{\"a\" 1}");
    auto failed = dialects::relay_finish::complete_streamed_tool_or_drop_cut(4, broken, out);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().failure_class, errors::FailureClass::malformed_response);
}

}  // namespace relay_finish_test
