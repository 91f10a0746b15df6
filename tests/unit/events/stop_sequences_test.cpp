/*
 * Checks the guard that cuts streamed text at a stop sequence even when the sequence arrives in
 * pieces. push_text() releases the text that can no longer be part of a match and holds back a
 * tail that may still begin one; later text either completes the match or sets the tail free. Once
 * a match is committed, it and the text after it are dropped. apply() puts this to work on whole
 * event streams, where terminals, tool calls and item boundaries decide when a held tail is
 * committed or flushed.
 */
#include "json/writer.hpp"
#include "events/json_view.hpp"
#include "events/stop_sequences.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qvn;
using events::Event;
using stop_sequences::Match;
using stop_sequences::StopSequenceGuard;
using stop_sequences::TextStream;

namespace {

// Each event as its compact JSON view, the stop-sequence terminal shown with its text.
std::vector<std::string> show(const std::vector<Event>& events) {
    // The stop-sequence terminal is written by hand so that the expected lists can check which
    // sequence it names.
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* stop = e.get_if<Event::CompletedAtStopSequence>()) {
            out.push_back("stop:" + stop->stop_sequence);
        } else {
            out.push_back(encode::compact_json(events::simplified_event(e)));
        }
    }
    return out;
}

// Inserts the text without JSON escaping, so it fits only text that needs none. Multi-byte
// characters are expected to come out as they are.
std::string text(std::string_view t) { return R"({"kind":"text_delta","text":")" + std::string(t) + R"("})"; }

using Lines = std::vector<std::string>;

}  // namespace

// Pushes go to the same guard one after another, and what each one releases is checked separately.
// With "END", pushing "abcE" releases "abc" and holds "E", "N" extends the tail, and "Dxyz"
// completes the match and loses "xyz".
TEST(StopSequenceGuard, PushTextSteps) {
    struct Push {
        std::string text;
        Lines released;
    };
    struct Case {
        const char* rule;
        std::vector<std::string> sequences;
        std::vector<Push> pushes;
        std::string held;
        std::optional<std::string> matched;
    };
    // The earliest start wins: in "abcd", "bc" at offset 1 beats "cd" at offset 2, although it is
    // listed later. At an equal start the longer sequence gets its chance, so "ab" is held while
    // "abc" is possible; a following "c" matches "abc", and a following "d" settles on "ab" and is
    // dropped.
    const std::vector<Case> cases = {
        {"END arrives in pieces",
         {"END"},
         {{"abcE", {text("abc")}}, {"N", {}}, {"Dxyz", {}}},
         "",
         "END"},
        {"split sequence found in held text",
         {"STOP"},
         {{"ab ST", {text("ab ")}}, {"O", {}}, {"P tail", {}}},
         "",
         "STOP"},
        {"partial prefix that fails is released",
         {"END"},
         {{"xE", {text("x")}}, {"Nope", {text("ENope")}}},
         "",
         std::nullopt},
        {"longer sequence may still complete", {"ab", "abc"}, {{"xab", {text("x")}}, {"c", {}}}, "", "abc"},
        {"longer sequence does not complete", {"ab", "abc"}, {{"xab", {text("x")}}, {"d", {}}}, "", "ab"},
        {"earliest start wins over list order", {"cd", "bc"}, {{"abcd", {text("a")}}}, "", "bc"},
        {"equal length at equal start: first listed", {"ab", "ab"}, {{"ab", {}}}, "", "ab"},
        {"text before a match mid-text", {"<|end|>"}, {{"hello<|end|>more", {text("hello")}}}, "", "<|end|>"},
        {"multi-byte prefix held only on a character boundary",
         {"\xC3\xA9t\xC3\xA9"},
         {{"caf\xC3\xA9", {text("caf")}}, {"x", {text("\xC3\xA9x")}}},
         "",
         std::nullopt},
    };
    for (const auto& c : cases) {
        StopSequenceGuard guard(c.sequences);
        for (const auto& push : c.pushes) {
            EXPECT_EQ(show(guard.push_text(TextStream::plain(), push.text)), push.released)
                << c.rule << " pushing " << push.text;
        }
        // Held text and match are compared after the last push, when each of these cases has
        // either matched or released its tail.
        EXPECT_EQ(guard.held(), c.held) << c.rule;
        EXPECT_EQ(guard.matched(), c.matched) << c.rule;
    }
}

TEST(StopSequenceGuard, MultiByteSuffixNeverSplitsACharacter) {
    // "a" followed by the lead byte of the sequence's second character is never a held
    // prefix: only prefixes that end on a character boundary of the sequence count.
    StopSequenceGuard guard({"a\xC3\xA9"});
    EXPECT_EQ(show(guard.push_text(TextStream::plain(), "xa")), Lines{text("x")});
    EXPECT_EQ(guard.held(), "a");
    // The pushed character shares its first byte, C3, with the one in the sequence but differs in
    // the second, A8 against A9. The held "a" can no longer lead to a match, so both leave in one
    // delta.
    EXPECT_EQ(show(guard.push_text(TextStream::plain(), "\xC3\xA8")), Lines{text("a\xC3\xA8")});
    EXPECT_EQ(guard.held(), "");
}

// Looks at the two steps behind a match separately: earliest_match() reports a candidate in the
// held text, and commit_match() makes it final.
TEST(StopSequenceGuard, EarliestMatchAndCommit) {
    StopSequenceGuard guard({"xyz", "b"});
    EXPECT_EQ(guard.earliest_match(), std::nullopt);
    guard.push_text(TextStream::plain(), "");
    EXPECT_EQ(guard.earliest_match(), std::nullopt);

    StopSequenceGuard tie({"ab", "abc"});
    // "abc" could still follow, so the push leaves "ab" held and uncommitted, although it is
    // already a complete sequence.
    tie.push_text(TextStream::plain(), "ab");
    EXPECT_EQ(tie.earliest_match(), (Match{0, "ab"}));
    // The match starts at offset 0, so there is no text in front of it to release.
    EXPECT_EQ(show(tie.commit_match(0, "ab")), Lines{});
    EXPECT_EQ(tie.matched(), "ab");
    EXPECT_EQ(tie.held(), "");
}

// Held text belongs to the stream it arrived on. A push for another stream first releases the old
// tail under its old identity, so a sequence cannot form across two streams.
TEST(StopSequenceGuard, StreamsDoNotMix) {
    StopSequenceGuard guard({"END"});
    EXPECT_EQ(show(guard.push_text(TextStream::plain(), "abE")), Lines{text("ab")});
    auto out = guard.push_text(TextStream::of_item(1, "msg_1"), "EN");
    EXPECT_EQ(show(out), (Lines{text("E")})) << "held E leaves as plain text; EN waits in the item stream";
    EXPECT_EQ(guard.held(), "EN");
    EXPECT_EQ(show(guard.flush()),
              Lines{R"({"kind":"provider_text_delta","output_index":1,"item_id":"msg_1","text":"EN"})"});
    EXPECT_EQ(guard.stream(), TextStream::of_item(1, "msg_1")) << "flush keeps the stream";

    auto more = guard.push_text(TextStream::of_item(1, "msg_1"), "xEN");
    EXPECT_EQ(show(more), Lines{R"({"kind":"provider_text_delta","output_index":1,"item_id":"msg_1","text":"x"})"});
    // "EN" and "D" would make "END" if joined. The output index differs, though, so "EN" leaves
    // under index 1 and "D" under index 2, without a match.
    auto switched = guard.push_text(TextStream::of_item(2, "msg_1"), "D");
    EXPECT_EQ(show(switched),
              (Lines{R"({"kind":"provider_text_delta","output_index":1,"item_id":"msg_1","text":"EN"})",
                     R"({"kind":"provider_text_delta","output_index":2,"item_id":"msg_1","text":"D"})"}))
        << "another output index is another stream";
    EXPECT_EQ(guard.matched(), std::nullopt);
}

// The relay rule: one input event at a time through apply().
TEST(StopSequenceGuard, ApplySequences) {
    // Expected JSON for events that the guard passes on unchanged, shared by several cases.
    const std::string usage = R"({"kind":"usage","input_tokens":1,"output_tokens":2,"cached_input_tokens":null,"reasoning_tokens":null})";
    const std::string tool = R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"f"})";
    const std::string args = R"({"kind":"tool_arguments_delta","index":0,"text":"{}"})";
    const std::string failed = R"({"kind":"failed","failure_class":"provider_internal","safe_message":"boom"})";
    auto usage_event = [] {
        events::Usage u;
        u.input_tokens = 1;
        u.output_tokens = 2;
        return Event(Event::Usage{u});
    };
    auto failed_event = [] {
        return Event(Event::Failed{errors::Failure::make(errors::FailureClass::provider_internal, "boom")});
    };

    struct Case {
        const char* rule;
        std::vector<std::string> sequences;
        std::vector<Event> input;
        Lines output;
    };
    std::vector<Case> cases;
    {
        std::vector<Event> in;
        // Usage does not release the tail, so "E" stays held and later leaves together with "x" as
        // the single delta "Ex".
        in.emplace_back(Event::TextDelta{"abE"});
        in.push_back(usage_event());
        in.emplace_back(Event::TextDelta{"x"});
        in.emplace_back(Event::Completed{});
        cases.push_back({"usage passes at once while E is held", {"END"}, std::move(in),
                         {text("ab"), usage, text("Ex"), R"({"kind":"completed"})"}});
    }
    {
        std::vector<Event> in;
        // "D" completes "END" across two deltas. The rest of that delta and the next one are
        // dropped, and Completed becomes the stop-sequence terminal, but usage arriving after it
        // still goes out.
        in.emplace_back(Event::TextDelta{"hello EN"});
        in.emplace_back(Event::TextDelta{"D and more"});
        in.emplace_back(Event::TextDelta{"ignored"});
        in.emplace_back(Event::Completed{});
        in.push_back(usage_event());
        cases.push_back({"match across deltas, then terminal replaced and usage still passes", {"END"}, std::move(in),
                         {text("hello "), "stop:END", usage}});
    }
    {
        std::vector<Event> in;
        // "ab" is held only because "abc" might follow. The terminal rules that out, so "ab" is
        // committed and replaces Incomplete.
        in.emplace_back(Event::TextDelta{"xab"});
        in.emplace_back(Event::Incomplete{});
        cases.push_back({"terminal commits a held sequence at once", {"ab", "abc"}, std::move(in),
                         {text("x"), "stop:ab"}});
    }
    {
        std::vector<Event> in;
        in.emplace_back(Event::TextDelta{"xab"});
        // The tool start settles the held "ab", so the later "c" can no longer turn it into "abc".
        // Tool events still pass, and the stop is announced only when the terminal arrives.
        in.emplace_back(Event::ToolCallStarted{0, "c", "f"});
        in.emplace_back(Event::ToolArgumentsDelta{0, "{}"});
        in.emplace_back(Event::TextDelta{"c"});
        in.emplace_back(Event::PausedTurn{});
        cases.push_back({"a tool start commits too; later text dropped, terminal replaced", {"ab", "abc"}, std::move(in),
                         {text("x"), tool, args, "stop:ab"}});
    }
    {
        std::vector<Event> in;
        // "E" alone is no match, so it must go out before the terminal or the end of the answer
        // would be lost.
        in.emplace_back(Event::TextDelta{"aE"});
        in.emplace_back(Event::Completed{});
        cases.push_back({"a partial prefix is flushed before the terminal", {"END"}, std::move(in),
                         {text("a"), text("E"), R"({"kind":"completed"})"}});
    }
    {
        std::vector<Event> in;
        in.emplace_back(Event::TextDelta{"aE"});
        in.push_back(failed_event());
        cases.push_back({"a failure flushes held text and passes unchanged", {"END"}, std::move(in),
                         {text("a"), text("E"), failed}});
    }
    {
        std::vector<Event> in;
        // Unlike the other terminals, a failure is not replaced after a match, so the error still
        // reaches the client and no stop is reported.
        in.emplace_back(Event::TextDelta{"a END b"});
        in.push_back(failed_event());
        cases.push_back({"a failure after a match is delivered unchanged", {"END"}, std::move(in), {text("a "), failed}});
    }
    {
        std::vector<Event> in;
        in.emplace_back(Event::ProviderTextDelta{0, "msg", "aEN"});
        // Completing the item releases "EN" ahead of the completion event, so the item's text
        // stays inside the item.
        in.emplace_back(Event::ProviderOutputItemCompleted{0, events::ProviderOutputItemKind::message, "msg"});
        in.emplace_back(Event::ProviderTextDelta{1, "msg2", "D"});
        cases.push_back({"an item boundary flushes; a sequence cannot span items", {"END"}, std::move(in),
                         {R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg","text":"a"})",
                          R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg","text":"EN"})",
                          R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg"})",
                          R"({"kind":"provider_text_delta","output_index":1,"item_id":"msg2","text":"D"})"}});
    }
    {
        std::vector<Event> in;
        // Reasoning passes at once and does not release "E", so "ND" still completes "END" and the
        // held letter never appears as text.
        in.emplace_back(Event::TextDelta{"aE"});
        in.emplace_back(Event::ReasoningTextDelta{"think"});
        in.emplace_back(Event::TextDelta{"ND"});
        in.emplace_back(Event::Completed{});
        cases.push_back({"held text comes out after events that arrived later", {"END"}, std::move(in),
                         {text("a"), R"({"kind":"reasoning_text_delta","text":"think"})", "stop:END"}});
    }

    {
        std::vector<Event> in;
        in.emplace_back(Event::TextDelta{"aE"});
        // "E" is merely a partial prefix here, so the guard has no match of its own and the
        // terminal keeps naming "STOP".
        in.emplace_back(Event::CompletedAtStopSequence{"STOP"});
        cases.push_back({"the provider's own stop-sequence ending flushes held text and passes", {"END"},
                         std::move(in), {text("a"), text("E"), "stop:STOP"}});
    }
    {
        std::vector<Event> in;
        in.emplace_back(Event::TextDelta{"a END b"});
        in.emplace_back(Event::CompletedAtStopSequence{"STOP"});
        cases.push_back({"the gateway's match names the sequence over the provider's", {"END"}, std::move(in),
                         {text("a "), "stop:END"}});
    }

    // apply() takes each event by move, which uses up the case's input; the loop therefore needs a
    // non-const reference.
    for (auto& c : cases) {
        StopSequenceGuard guard(c.sequences);
        std::vector<Event> out;
        for (auto& e : c.input) guard.apply(std::move(e), out);
        EXPECT_EQ(show(out), c.output) << c.rule;
    }
}

// An empty sequence would match at the start of any text and cut off the whole answer, so the
// constructor drops it and keeps "Z".
TEST(StopSequenceGuard, EmptySequencesAreIgnored) {
    StopSequenceGuard guard({"", "Z"});
    EXPECT_EQ(guard.sequences(), std::vector<std::string>{"Z"});
    EXPECT_EQ(show(guard.push_text(TextStream::plain(), "abc")), Lines{text("abc")});
}
