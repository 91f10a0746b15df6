/*
 * Exercises the accumulator that gathers the fragments of one streamed tool call and decides
 * whether they make a usable call. push_arguments splits incoming text into arguments and a tail
 * that starts after the top-level value has closed. complete then judges the tail, the JSON and
 * the sizes, and returns the finished call or an error text. complete_once and mark_dropped add a
 * finished flag, so a call is handed out at most once however often the open calls are walked.
 * Custom tools take free text and bypass the splitting and the JSON check.
 */
#include "json/diag.hpp"
#include "events/tool_arguments.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"

#include <map>
#include <string>
#include <vector>

using namespace qvn;
using events::ToolAccumulator;

namespace {

// Captures diagnostic lines for the life of a test.
using qvn::test::DiagCapture;

// Id and name are already valid here, so the size checks in complete pass and a test can
// concentrate on the arguments. Tests of missing or oversized values start from a bare accumulator
// instead.
ToolAccumulator call(std::string name = "lookup") {
    ToolAccumulator acc;
    acc.call_id = "call_1";
    acc.name = std::move(name);
    return acc;
}

// Pushes each fragment; the returned parts as text, "-" for nothing.
std::vector<std::string> push_all(ToolAccumulator& acc, const std::vector<std::string>& fragments) {
    std::vector<std::string> out;
    for (const auto& f : fragments) {
        auto r = acc.push_arguments(f);
        // Nothing and an empty string are different answers: an empty fragment returns "", while a
        // fragment that went wholly to the tail returns no value and is shown as "-".
        out.push_back(r ? *r : "-");
    }
    return out;
}

// The fill constructor of std::string repeats a single byte, which cannot build a run of
// multi-byte characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

}  // namespace

TEST(ToolAccumulatorPush, SplitsArgumentsFromTail) {
    struct Case {
        const char* rule;
        // Scanner state has to survive from one fragment to the next. One case ends a fragment on
        // a backslash, and the quote that opens the following fragment must still count as
        // escaped.
        std::vector<std::string> fragments;
        // What each push hands back is the part that joined the arguments. Leaving out the "-"
        // entries, these parts joined together equal the expected arguments.
        std::vector<std::string> returned;
        std::string arguments;
        std::string tail;
    };
    // In the first case the second fragment closes the object. The third then gives its leading
    // space to the arguments, which is all that push returns, and its remaining 7 bytes to the
    // tail. That split applies while the tail is empty: after "{}x" the fragment " y" goes to the
    // tail whole, giving "x y". A bare 42 opens no bracket, so nothing ever closes and " 43" still
    // counts as arguments.
    const std::vector<Case> cases = {
        {"object over two fragments, then a space and a duplicate",
         {"{\"a\":", "1}", " {\"a\":1}"},
         {"{\"a\":", "1}", " "},
         "{\"a\":1} ",
         "{\"a\":1}"},
        {"letter after the object in one fragment", {"{\"a\":1}x"}, {"{\"a\":1}"}, "{\"a\":1}", "x"},
        {"whitespace right after the close stays with the arguments", {"{}  \n[]"}, {"{}  \n"}, "{}  \n", "[]"},
        {"brace inside a string does not close", {"{\"a\":\"}\"", "}"}, {"{\"a\":\"}\"", "}"}, "{\"a\":\"}\"}", ""},
        {"escaped quote split across fragments", {"{\"a\":\"\\", "\"}", "\"}"}, {"{\"a\":\"\\", "\"}", "\"}"},
         "{\"a\":\"\\\"}\"}", ""},
        {"stray closing bracket is ignored", {"]{\"a\":[1]", "}"}, {"]{\"a\":[1]", "}"}, "]{\"a\":[1]}", ""},
        {"once the tail holds text, leading whitespace goes to the tail too", {"{}x", " y"}, {"{}", "-"}, "{}", "x y"},
        {"after the close a fragment without leading whitespace goes to the tail", {"{}", "[]"}, {"{}", "-"}, "{}", "[]"},
        {"empty fragment", {"", "{"}, {"", "{"}, "{", ""},
        {"scalar top-level never closes", {"42", " 43"}, {"42", " 43"}, "42 43", ""},
    };
    for (const auto& c : cases) {
        auto acc = call();
        EXPECT_EQ(push_all(acc, c.fragments), c.returned) << c.rule;
        EXPECT_EQ(acc.arguments, c.arguments) << c.rule;
        EXPECT_EQ(acc.tail, c.tail) << c.rule;
    }
}

TEST(ToolAccumulatorPush, CustomToolTakesFreeText) {
    auto acc = call();
    // With this flag set, text after a balanced "{}" stays in the arguments and the tail is never
    // started.
    acc.custom = true;
    EXPECT_EQ(push_all(acc, {"{} trailing", "", "}"}), (std::vector<std::string>{"{} trailing", "", "}"}));
    EXPECT_EQ(acc.arguments, "{} trailing}");
    EXPECT_TRUE(acc.tail.empty());
}

TEST(ToolAccumulatorComplete, TailsAndJson) {
    struct Case {
        const char* rule;
        std::vector<std::string> fragments;
        std::string result;  // raw arguments, or "error: ..."
        std::vector<std::string> diag;
    };
    // The 7 bytes are the length of the repeated object. The space before it already belongs to
    // the arguments and is not counted.
    const std::string dup_line =
        R"(qvn-gateway-native: {"event":"tool_arguments_tail_dropped","name":"lookup","shape":"duplicate_value","tail_bytes":7})"
        "\n";
    // A tail is dropped with a diagnostic when it merely repeats the arguments, or when the
    // arguments are empty and the tail holds empty literals: [] "" {} with its two spaces makes 8
    // bytes. Other text makes the call fail, and the column points at the first byte after the
    // closed value, 8 for the 7-byte object. A no-break space is not JSON whitespace, so it starts
    // a tail, yet complete treats that tail as blank and reports nothing. For "[1]" sent twice the
    // tail is dropped first and the array refused afterwards.
    const std::vector<Case> cases = {
        {"duplicate tail dropped", {"{\"a\":", "1}", " {\"a\":1}"}, "{\"a\":1} ", {dup_line}},
        {"several duplicates with whitespace", {"{\"a\":1}{\"a\":1} {\"a\":1}\n"}, "{\"a\":1}",
         {R"(qvn-gateway-native: {"event":"tool_arguments_tail_dropped","name":"lookup","shape":"duplicate_value","tail_bytes":16})"
          "\n"}},
        {"empty literals dropped", {"{} [] \"\" {}"}, "{} ",
         {R"(qvn-gateway-native: {"event":"tool_arguments_tail_dropped","name":"lookup","shape":"empty_literals","tail_bytes":8})"
          "\n"}},
        {"empty literals need empty arguments", {"{\"a\":1}[]"}, "error: streamed tool arguments are not valid JSON: trailing characters at line 1 column 8", {}},
        {"a lone character after literals is junk", {"{}[]x"},
         "error: streamed tool arguments are not valid JSON: trailing characters at line 1 column 3", {}},
        {"letter in the tail", {"{\"a\":1}x"},
         "error: streamed tool arguments are not valid JSON: trailing characters at line 1 column 8", {}},
        {"whitespace-only tail after a tail began", {"{}", "\xC2\xA0"}, "{}", {}},
        {"empty arguments", {}, "error: streamed tool arguments are not valid JSON: EOF while parsing a value at line 1 column 0", {}},
        {"array arguments refused", {"[1,2]"}, "error: streamed tool arguments must decode to an object", {}},
        {"array with duplicate tail is dropped, then refused", {"[1]", "[1]"},
         "error: streamed tool arguments must decode to an object",
         {R"(qvn-gateway-native: {"event":"tool_arguments_tail_dropped","name":"lookup","shape":"duplicate_value","tail_bytes":3})"
          "\n"}},
        {"unfinished object", {"{\"a\":"}, "error: streamed tool arguments are not valid JSON: EOF while parsing a value at line 1 column 5", {}},
        {"nested object", {"{\"a\":{\"b\":[1,{}]}}"}, "{\"a\":{\"b\":[1,{}]}}", {}},
    };
    for (const auto& c : cases) {
        // Created anew for each case and before complete runs, so the captured lines belong to
        // this case alone.
        DiagCapture capture;
        auto acc = call();
        push_all(acc, c.fragments);
        auto before_args = acc.arguments;
        auto r = acc.complete();
        std::string got = r ? r->raw_arguments : "error: " + r.error();
        EXPECT_EQ(got, c.result) << c.rule;
        EXPECT_EQ(capture.lines, c.diag) << c.rule;
        EXPECT_EQ(acc.arguments, before_args) << c.rule << ": complete does not change the call";
    }
}

TEST(ToolAccumulatorComplete, CustomToolSkipsJson) {
    auto acc = call();
    acc.custom = true;
    // No fragment has arrived, and a custom call still completes with empty text, where a JSON
    // call would fail with an end-of-input error.
    auto r = acc.complete();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->raw_arguments, "");
    EXPECT_TRUE(r->custom);

    // complete does not set a barrier: more text may follow, and a second call returns the longer
    // result.
    acc.push_arguments("not json at all");
    EXPECT_EQ(acc.complete()->raw_arguments, "not json at all");
}

TEST(ToolAccumulatorComplete, SizeLimitsCountCharacters) {
    // Used to tell characters from bytes: 65,536 of these take 131,072 bytes and must still pass
    // as a call id.
    const std::string e = "\xC3\xA9";  // one character, two bytes
    struct Case {
        const char* rule;
        std::string call_id;
        std::string name;
        // Absent is accepted, but a namespace that is present must hold 1 to 256 characters, the
        // same range as the name.
        std::optional<std::string> ns;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"call id of 65,536 characters", std::string(65536, 'c'), "n", std::nullopt, true},
        {"call id of 65,537 characters", std::string(65537, 'c'), "n", std::nullopt, false},
        {"call id of 65,536 two-byte characters", repeat(e, 65536), "n", std::nullopt, true},
        {"empty call id", "", "n", std::nullopt, false},
        {"name of 256 multi-byte characters", "c", repeat(e, 256), std::nullopt, true},
        {"name of 257 characters", "c", std::string(257, 'n'), std::nullopt, false},
        {"empty name", "c", "", std::nullopt, false},
        {"present but empty namespace", "c", "n", std::string(), false},
        {"namespace of 256 characters", "c", "n", std::string(256, 's'), true},
        {"namespace of 257 characters", "c", "n", std::string(257, 's'), false},
    };
    for (const auto& c : cases) {
        ToolAccumulator acc;
        acc.call_id = c.call_id;
        acc.name = c.name;
        acc.namespace_ = c.ns;
        // Valid JSON, so a refusal below can come from the sizes alone.
        acc.push_arguments("{}");
        auto r = acc.complete();
        EXPECT_EQ(r.has_value(), c.ok) << c.rule;
        // The second condition avoids reading an error from a result that unexpectedly succeeded;
        // the expectation above has already reported that.
        if (!c.ok && !r) {
            EXPECT_EQ(r.error(), "streamed tool call is incomplete") << c.rule;
        }
    }
}

TEST(ToolAccumulatorComplete, ArgumentLimitAndJsonBeforeSizes) {
    auto acc = call();
    acc.custom = true;
    // Exactly at the limit, which is inclusive; the single character pushed next tips it over. The
    // call is custom because this text would not parse as JSON.
    acc.push_arguments(std::string(4'000'000, 'a'));
    EXPECT_TRUE(acc.complete());
    acc.push_arguments("a");
    EXPECT_EQ(acc.complete().error(), "streamed tool call is incomplete");

    ToolAccumulator nameless;  // both JSON and sizes wrong: the JSON complaint comes first
    nameless.push_arguments("[]");
    EXPECT_EQ(nameless.complete().error(), "streamed tool arguments must decode to an object");
}

TEST(ToolAccumulatorComplete, CarriesTheCallFacts) {
    auto acc = call();
    acc.namespace_ = "crm";
    acc.item_id = "fc_1";
    boost::json::object caller;
    caller["type"] = "program";
    acc.caller = caller;
    // The status is carried along as a fact and does not make complete refuse the call.
    acc.status = events::ProviderOutputItemStatus::incomplete;
    acc.push_arguments("{\"q\":1}");
    auto r = acc.complete();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->call_id, "call_1");
    EXPECT_EQ(r->name, "lookup");
    EXPECT_EQ(r->namespace_, "crm");
    EXPECT_EQ(r->item_id, "fc_1");
    EXPECT_EQ(r->caller->at("type").as_string(), "program");
    EXPECT_FALSE(r->custom);
    EXPECT_EQ(r->status, events::ProviderOutputItemStatus::incomplete);
}

// A cut call dropped at a declared finish must not be completed by a later pass over the
// open calls: dropping marks it finished, and completion passes skip finished calls.
TEST(ToolAccumulatorFinish, DroppedCallIsNeverCompletedAgain) {
    std::map<std::uint32_t, ToolAccumulator> open;
    open[0] = call("first");
    open[0].push_arguments("{\"a\":1}");
    open[1] = call("cut");
    // The text stops inside a string, so completing it would yield an error. The empty refused
    // list below therefore proves that the call was skipped and not merely rejected.
    open[1].push_arguments("{\"query\":\"unfini");
    open[1].mark_dropped();  // the stream-end walk found it cut mid-fragment
    EXPECT_TRUE(open[1].finished);

    std::vector<std::string> completed;
    std::vector<std::string> refused;
    // The second pass must add nothing: the first call marked itself finished during pass one.
    for (int pass = 0; pass < 2; ++pass) {
        for (auto& [index, acc] : open) {
            // Three outcomes are possible: no value means the call was already finished, a value
            // holding a call means it completed now, and a value holding an error means it was
            // refused now.
            auto r = acc.complete_once();
            if (!r) continue;
            if (*r) {
                completed.push_back((*r)->name);
            } else {
                refused.push_back(r->error());
            }
        }
    }
    EXPECT_EQ(completed, std::vector<std::string>{"first"}) << "each call completes once, the dropped one never";
    EXPECT_TRUE(refused.empty());
    EXPECT_TRUE(open[0].finished);
}

TEST(ToolAccumulatorFinish, RefusedCompletionStaysFinished) {
    auto acc = call();
    acc.push_arguments("[1]");
    auto first = acc.complete_once();
    // The outer check says that the call was offered, the inner one that it was refused. Refusal
    // sets the finished flag just as success does.
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    EXPECT_TRUE(acc.finished);
    EXPECT_FALSE(acc.complete_once()) << "a refused call is not offered again";
}

TEST(RequireJsonObjectText, Cases) {
    using events::tool_arguments::require_json_object_text;
    struct Case {
        const char* text;
        // nullptr means the text is accepted.
        const char* error;
    };
    // Surrounding whitespace and repeated keys are accepted. Unlike the accumulator, this check
    // drops no tail: in "{} {}" the second object starts at column 4 and is reported as trailing
    // characters.
    for (const auto& c : std::vector<Case>{
             {"{}", nullptr},
             {"  {\"a\": [1, 2]}\n", nullptr},
             {"{\"a\":1,\"a\":2}", nullptr},
             {"[]", "streamed tool arguments must decode to an object"},
             {"\"text\"", "streamed tool arguments must decode to an object"},
             {"{} {}", "streamed tool arguments are not valid JSON: trailing characters at line 1 column 4"},
             {"{", "streamed tool arguments are not valid JSON: EOF while parsing a value at line 1 column 1"},
         }) {
        auto r = require_json_object_text(c.text);
        if (c.error) {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        } else {
            EXPECT_TRUE(r) << c.text;
        }
    }
}
