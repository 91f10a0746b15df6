// Anthropic Messages encoder: the event stream with its content-block scheduling, the terminal,
// usage and error shapes, and the non-streamed message body, compared byte for byte.
#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "encoders/encode_messages/aggregate.hpp"
#include "encoders/encode_messages/terminal.hpp"
#include "json/reader.hpp"
#include "support/fixture_files.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace encode_messages_test {

using encode_messages::MessagesSseEncoder;
using E = events::Event;

// The request id is the one input behind the message id, so the expected frames and bodies can be
// built without running an encoder.
const std::string kRequest = "req-1";
// Derived with encode::stable_public_id, so the comparisons below prove that the encoder builds
// its id from the prefix msg and the request id. They say nothing about what such an id looks
// like.
const std::string kId = encode::stable_public_id("msg", kRequest);

// ---- event builders ----
E text(std::string t) { return E::TextDelta{std::move(t)}; }
E refusal(std::string t) { return E::RefusalDelta{std::move(t)}; }
// The index ties a start to its later fragments and completion. It is the provider's numbering,
// not the position of the content block in the output, which start_of and its siblings take.
E tool_start(std::uint32_t i, std::string id, std::string name, bool custom = false) {
    E::ToolCallStarted e;
    e.index = i;
    e.call_id = std::move(id);
    e.name = std::move(name);
    e.custom = custom;
    return e;
}
// A fragment is a raw piece of the argument text and need not be valid JSON by itself: the tables
// cut one object into {"a": and 1}.
E tool_args(std::uint32_t i, std::string fragment) { return E::ToolArgumentsDelta{i, std::move(fragment)}; }
// Shared by tool_done and server_done, since both completions carry the same record of id, name
// and whole argument text.
events::CompletedToolCall call(std::string id, std::string name, std::string args, bool custom = false) {
    events::CompletedToolCall c;
    c.call_id = std::move(id);
    c.name = std::move(name);
    c.raw_arguments = std::move(args);
    c.custom = custom;
    return c;
}
// A completion repeats what was streamed, and the encoder compares the two. After a start with id
// c, name f and the fragment {"a":1}, a completion carrying {"a":2} is refused, so a passing case
// has to repeat the joined fragments byte for byte.
E tool_done(std::uint32_t i, std::string id, std::string name, std::string args, bool custom = false) {
    return E::ToolCallCompleted{i, call(std::move(id), std::move(name), std::move(args), custom)};
}
E server_start(std::uint32_t i, std::string id, std::string name) {
    return E::ServerToolUseStarted{i, std::move(id), std::move(name)};
}
E server_args(std::uint32_t i, std::string fragment) { return E::ServerToolArgumentsDelta{i, std::move(fragment)}; }
E server_done(std::uint32_t i, std::string id, std::string name, std::string args) {
    return E::ServerToolUseCompleted{i, call(std::move(id), std::move(name), std::move(args))};
}
// The block is raw JSON text, which the encoder parses and writes again in compact form. Cases may
// therefore contain spaces in the input that the expected frame lacks, and text that does not
// parse is a refusal.
E server_result(std::string block) { return E::ServerToolResult{0, std::move(block)}; }
// The index groups thinking text with its signature. A new index closes the open thinking block
// and starts another, as the Scheduling table shows with indexes 0 and 1.
E thinking(std::uint32_t i, std::string t) { return E::ThinkingDelta{i, std::move(t)}; }
E signature(std::uint32_t i, std::string s) { return E::ThinkingSignature{i, std::move(s)}; }
E citation(std::string c) { return E::CitationDelta{0, std::move(c)}; }
// The route has to stay the same through one answer: a second delta with another route is refused.
// Together with a completed tool call this event makes the encoder demand sealed_reasoning at a
// normal end.
E route_reasoning(std::string route, std::string t) { return E::ReasoningContentDelta{std::move(route), std::move(t)}; }
// An argument of nullopt leaves that count unreported, which differs from zero: a report without
// input tokens is dropped and does not overwrite an earlier one.
E usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) {
    E::Usage u;
    u.usage.input_tokens = in;
    u.usage.output_tokens = out;
    return u;
}
E completed() { return E::Completed{}; }
// Ends the turn with the stop reason max_tokens, even when a tool call was started.
E incomplete() { return E::Incomplete{}; }
E paused() { return E::PausedTurn{}; }
// The text is reported back in stop_sequence, with the stop reason stop_sequence; completed()
// leaves that field null.
E stop_at(std::string s) { return E::CompletedAtStopSequence{std::move(s)}; }

// ---- expected frames ----
std::string ev(std::string_view name, std::string_view data) {
    // The blank line ends a server-sent event, so both trailing newlines are part of the frame and
    // of the byte comparison.
    return "event: " + std::string(name) + "\ndata: " + std::string(data) + "\n\n";
}
// Here i is the block's position in the message, counted from 0 across text, thinking and tool
// blocks alike. A tool with provider index 0 that follows a text block would be block 1.
std::string start_of(int i, std::string_view block) {
    return ev("content_block_start",
              "{\"type\":\"content_block_start\",\"index\":" + std::to_string(i) + ",\"content_block\":" +
                  std::string(block) + "}");
}
std::string delta_of(int i, std::string_view delta) {
    return ev("content_block_delta",
              "{\"type\":\"content_block_delta\",\"index\":" + std::to_string(i) + ",\"delta\":" + std::string(delta) +
                  "}");
}
// The argument is a finished JSON string, with its quotes and escapes, and is pasted in unchanged.
// A caller passes "\"Hi\"" and not "Hi"; the plain word would give a frame that is not JSON.
std::string text_of(int i, std::string_view json_text) {
    return delta_of(i, "{\"type\":\"text_delta\",\"text\":" + std::string(json_text) + "}");
}
// The argument text travels as a JSON string, so its own quotes are escaped once more: the
// fragment {"a": has to appear as "{\"a\":" in the frame.
std::string args_of(int i, std::string_view json_text) {
    return delta_of(i, "{\"type\":\"input_json_delta\",\"partial_json\":" + std::string(json_text) + "}");
}
std::string stop_of(int i) {
    return ev("content_block_stop", "{\"type\":\"content_block_stop\",\"index\":" + std::to_string(i) + "}");
}
const std::string kTextBlock = R"({"type":"text","text":""})";
const std::string kThinkingBlock = R"({"type":"thinking","thinking":"","signature":""})";
// The four counts are present even when nothing was reported, so a change to the key order or to a
// default breaks nearly every expectation that ends in a message_delta.
const std::string kZeroUsage =
    R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0})";
// The delta argument is the whole object with its braces, because stop reason, stop sequence and
// safeguard results share it. Usage sits beside the delta, not inside it.
std::string message_delta(std::string_view delta, std::string_view usage = kZeroUsage) {
    return ev("message_delta", "{\"type\":\"message_delta\",\"delta\":" + std::string(delta) +
                                   ",\"usage\":" + std::string(usage) + "}");
}
const std::string kMessageStop = ev("message_stop", R"({"type":"message_stop"})");
const std::string kEndTurn = R"({"stop_reason":"end_turn","stop_sequence":null})";

// Builds a new encoder for each call. An encoder serves one answer: a second start and events
// after the terminal are refused, so cases cannot share one.
MessagesSseEncoder encoder(std::vector<std::string> ignored = {}) {
    return MessagesSseEncoder::new_with_ignored(kRequest, "claude-test", std::move(ignored));
}

// Holds what one encoder wrote up to its first refusal. When error is set, frames still contains
// what the earlier events produced.
struct Run {
    std::vector<std::string> frames;  // after message_start and ping
    std::optional<errors::PublicError> error;
};

// Starts the encoder and feeds the events in order, stopping at the first refusal. The encoder
// comes in by reference so that a test can set its options beforehand and read its counters or
// feed it more events afterwards. Since run calls start itself, the encoder must not have been
// started yet.
Run run(MessagesSseEncoder& enc, const std::vector<E>& events) {
    Run r;
    auto started = enc.start();
    if (!started) {
        r.error = started.error();
        return r;
    }
    // Skips message_start and ping, which StartFrames compares in full. The iterator arithmetic
    // relies on start having returned at least these two frames; blocks from a hosted prelude
    // would follow them and be kept.
    r.frames.assign(started->begin() + 2, started->end());
    for (const auto& e : events) {
        auto fed = enc.feed(e);
        if (!fed) {
            r.error = fed.error();
            return r;
        }
        r.frames.insert(r.frames.end(), fed->begin(), fed->end());
    }
    return r;
}

// Each frame names the type of its compact JSON object.
void expect_well_formed(const std::vector<std::string>& frames) {
    // An ASSERT in a helper leaves only the helper, not the test that called it, so the caller
    // goes on to its next check after a failure here.
    for (const auto& frame : frames) {
        ASSERT_TRUE(frame.starts_with("event: ")) << frame;
        ASSERT_TRUE(frame.ends_with("\n\n")) << frame;
        auto newline = frame.find('\n');
        // The prefix "event: " is 7 characters long. In "event: ping\n" the newline is at 11, so
        // the name is the 4 characters from 7 on.
        std::string name = frame.substr(7, newline - 7);
        std::string_view data(frame);
        data.remove_prefix(newline + 1);
        ASSERT_TRUE(data.starts_with("data: ")) << frame;
        // Cuts the 6 characters of "data: " in front and the 2 newlines behind, leaving the JSON
        // alone. The check for a newline after this must come second, or the frame's own ending
        // would trip it.
        data.remove_prefix(6);
        data.remove_suffix(2);
        // A raw newline inside the data would begin another line of the event and cut the JSON
        // short for a reader. Newlines in text have to arrive as the escape \n.
        ASSERT_EQ(data.find('\n'), std::string_view::npos) << frame;
        auto parsed = json::parse(data);
        ASSERT_TRUE(parsed) << frame;
        // Parsing and writing again must return the same bytes, which rules out stray spaces and
        // any escaping that differs from the shared writer's.
        EXPECT_EQ(encode::compact_json(*parsed), data);
        EXPECT_EQ(parsed->at("type").as_string(), name);
    }
}

// Stream violations share one status, code and type, so only the message tells them apart. The
// error is optional so that a call which unexpectedly succeeded can be passed as nullopt; the
// first assertion then reports it and returns before the value is read.
void expect_violation(const std::optional<errors::PublicError>& error, std::string_view message) {
    ASSERT_TRUE(error.has_value()) << "expected refusal: " << message;
    EXPECT_EQ(error->status_code, 502);
    EXPECT_EQ(error->code, "invalid_provider_stream");
    EXPECT_EQ(error->error_type, "api_error");
    EXPECT_EQ(error->message, message);
}

// ---- start ----

TEST(MessagesStream, StartFrames) {
    // The usage_json column is the complete usage object of message_start, and disclosure is the
    // text expected right behind it, including its leading comma, or empty when no parameter was
    // ignored.
    struct Case {
        std::string name;
        std::optional<std::uint64_t> estimate;
        std::optional<events::Usage> usage;
        std::vector<std::string> ignored;
        std::string usage_json;
        std::string disclosure;
    };
    // Input tokens include the cached ones here, while the Messages shape reports them apart: 100
    // with 30 cached becomes input_tokens 70 and cache_read_input_tokens 30. The third case also
    // sets an estimate of 25, which must not show.
    events::Usage known;
    known.input_tokens = 100;
    known.output_tokens = 1;
    known.cached_input_tokens = 30;
    std::vector<Case> cases = {
        {"nothing known", std::nullopt, std::nullopt, {}, kZeroUsage, ""},
        {"estimate", 25, std::nullopt, {},
         R"({"input_tokens":25,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1})", ""},
        {"usage wins over the estimate", 25, known, {"top_k"},
         R"({"input_tokens":70,"cache_creation_input_tokens":0,"cache_read_input_tokens":30,"output_tokens":1})",
         R"(,"x-quorvane-ignored-parameters":["top_k"])"},
    };
    for (const auto& c : cases) {
        auto enc = encoder(c.ignored);
        // Estimate and usage have to be in place before start, because message_start already
        // carries a usage object. With only an estimate, output_tokens is given as 1 rather than
        // 0.
        enc.input_token_estimate = c.estimate;
        enc.set_usage(c.usage);
        auto frames = enc.start();
        ASSERT_TRUE(frames) << c.name;
        std::vector<std::string> expected = {
            ev("message_start", "{\"type\":\"message_start\",\"message\":{\"id\":\"" + kId +
                                    "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-test\","
                                    "\"content\":[],\"stop_reason\":null,\"stop_sequence\":null,\"usage\":" +
                                    c.usage_json + c.disclosure + "}}"),
            "event: ping\ndata: {\"type\":\"ping\"}\n\n",
        };
        EXPECT_EQ(*frames, expected) << c.name;
        EXPECT_EQ(enc.prelude_blocks(), 0u);
    }
}

// A refused call leaves the encoder usable: after the early feed it can still be started, and
// after the second start it still accepts its terminal.
TEST(MessagesStream, LifecycleRefusals) {
    auto enc = encoder();
    auto early = enc.feed(text("x"));
    // The conditional turns the result into what expect_violation takes: nullopt if the call
    // succeeded, otherwise its error.
    expect_violation(early ? std::nullopt : std::optional(early.error()),
                     "Messages stream must be started before provider events.");
    ASSERT_TRUE(enc.start());
    auto twice = enc.start();
    expect_violation(twice ? std::nullopt : std::optional(twice.error()), "Messages stream was started more than once.");
    ASSERT_TRUE(enc.feed(completed()));
    // Both an ordinary event and a second terminal are tried, since the end of the message must
    // hold against either.
    for (const auto& late : std::vector<E>{text("x"), completed()}) {
        auto fed = enc.feed(late);
        expect_violation(fed ? std::nullopt : std::optional(fed.error()),
                         "Messages stream received an event after its terminal.");
    }
}

// ---- block scheduling ----

TEST(MessagesStream, Scheduling) {
    // Covers the order in which blocks are opened and closed. The frames column leaves out
    // message_start and ping, as run does, but includes message_delta and message_stop.
    struct Case {
        std::string name;
        std::vector<E> events;
        std::vector<std::string> frames;
    };
    // The input of a started tool is written as an empty object; the real arguments follow as
    // input_json_delta frames.
    const std::string tool0 = R"({"type":"tool_use","id":"c0","name":"f","input":{}})";
    const std::string tool1 = R"({"type":"tool_use","id":"c1","name":"g","input":{}})";
    const std::string tool_use = R"({"stop_reason":"tool_use","stop_sequence":null})";
    // One block is open at a time. With two parallel tools, {"b" and :2} for the second are held
    // while the first is open; once tool 0 completes, block 0 stops, block 1 starts, and the held
    // pieces leave as the single delta {"b":2}. Text waits the same way, so "after" and " more"
    // become one delta. A thinking or text block, unlike a tool, is closed as soon as another
    // block begins, and what arrives for it later is not written.
    std::vector<Case> cases = {
        {"one text delta",
         {text("Hi"), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"Hi\""), stop_of(0), message_delta(kEndTurn), kMessageStop}},
        {"two text deltas",
         {text("He"), text("llo"), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"He\""), text_of(0, "\"llo\""), stop_of(0), message_delta(kEndTurn),
          kMessageStop}},
        {"parallel tools hold the second",
         {tool_start(0, "c0", "f"), tool_start(1, "c1", "g"), tool_args(0, "{\"a\":"), tool_args(1, "{\"b\""),
          tool_args(0, "1}"), tool_args(1, ":2}"), tool_done(0, "c0", "f", "{\"a\":1}"),
          tool_done(1, "c1", "g", "{\"b\":2}"), completed()},
         {start_of(0, tool0), args_of(0, R"("{\"a\":")"), args_of(0, R"("1}")"), stop_of(0), start_of(1, tool1),
          args_of(1, R"("{\"b\":2}")"), stop_of(1), message_delta(tool_use), kMessageStop}},
        {"text waits for the open tool",
         {tool_start(0, "c0", "f"), text("after"), text(" more"), tool_args(0, "{}"), tool_done(0, "c0", "f", "{}"),
          completed()},
         {start_of(0, tool0), args_of(0, R"("{}")"), stop_of(0), start_of(1, kTextBlock), text_of(1, "\"after more\""),
          stop_of(1), message_delta(tool_use), kMessageStop}},
        {"started tool closed by the terminal",
         {tool_start(0, "c0", "f"), tool_args(0, "{"), completed()},
         {start_of(0, tool0), args_of(0, R"("{")"), stop_of(0), message_delta(tool_use), kMessageStop}},
        {"thinking closes when text starts; late signature never written",
         {thinking(0, "hmm"), text("answer"), signature(0, "late-sig"), completed()},
         {start_of(0, kThinkingBlock), delta_of(0, R"({"type":"thinking_delta","thinking":"hmm"})"), stop_of(0),
          start_of(1, kTextBlock), text_of(1, "\"answer\""), stop_of(1), message_delta(kEndTurn), kMessageStop}},
        {"signature while open is written at close",
         {thinking(0, "a"), signature(0, "s1"), thinking(0, "b"), signature(0, "s2"), completed()},
         {start_of(0, kThinkingBlock), delta_of(0, R"({"type":"thinking_delta","thinking":"a"})"),
          delta_of(0, R"({"type":"thinking_delta","thinking":"b"})"),
          delta_of(0, R"({"type":"signature_delta","signature":"s1s2"})"), stop_of(0), message_delta(kEndTurn),
          kMessageStop}},
        {"thinking of an earlier index waits in its block",
         {thinking(0, "x"), thinking(1, "y"), thinking(0, "z"), completed()},
         {start_of(0, kThinkingBlock), delta_of(0, R"({"type":"thinking_delta","thinking":"x"})"), stop_of(0),
          start_of(1, kThinkingBlock), delta_of(1, R"({"type":"thinking_delta","thinking":"y"})"), stop_of(1),
          message_delta(kEndTurn), kMessageStop}},
        {"redacted thinking",
         {E::RedactedThinking{0, "opaque"}, text("t"), completed()},
         {start_of(0, R"({"type":"redacted_thinking","data":"opaque"})"), stop_of(0), start_of(1, kTextBlock),
          text_of(1, "\"t\""), stop_of(1), message_delta(kEndTurn), kMessageStop}},
        {"text block start splits text",
         {text("a"), E::TextBlockStarted{1}, text("b"), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"a\""), stop_of(0), start_of(1, kTextBlock), text_of(1, "\"b\""),
          stop_of(1), message_delta(kEndTurn), kMessageStop}},
        {"citation on the open block",
         {text("Paris"), citation(R"({ "type": "char_location", "cited_text": "P" })"), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"Paris\""),
          delta_of(0, R"({"type":"citations_delta","citation":{"type":"char_location","cited_text":"P"}})"),
          stop_of(0), message_delta(kEndTurn), kMessageStop}},
        {"citation on a closed block is never written",
         {text("a"), thinking(0, "t"), citation(R"({"n":1})"), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"a\""), stop_of(0), start_of(1, kThinkingBlock),
          delta_of(1, R"({"type":"thinking_delta","thinking":"t"})"), stop_of(1), message_delta(kEndTurn),
          kMessageStop}},
        {"citation without a text block makes one",
         {citation(R"({"n":1})"), completed()},
         {start_of(0, kTextBlock), delta_of(0, R"({"type":"citations_delta","citation":{"n":1}})"), stop_of(0),
          message_delta(kEndTurn), kMessageStop}},
        {"empty text after a tool makes an empty block",
         {tool_start(0, "c0", "f"), tool_done(0, "c0", "f", ""), text(""), completed()},
         {start_of(0, tool0), stop_of(0), start_of(1, kTextBlock), stop_of(1), message_delta(tool_use), kMessageStop}},
        {"server tool use and result",
         {server_start(0, "srv_1", "web_search"), server_args(0, "{\"query\":\"q\"}"),
          server_done(0, "srv_1", "web_search", "{\"query\":\"q\"}"),
          server_result(R"({"type": "web_search_tool_result", "tool_use_id": "srv_1", "content": []})"), text("x"),
          completed()},
         {start_of(0, R"({"type":"server_tool_use","id":"srv_1","name":"web_search","input":{}})"),
          args_of(0, R"("{\"query\":\"q\"}")"), stop_of(0),
          start_of(1, R"({"type":"web_search_tool_result","tool_use_id":"srv_1","content":[]})"), stop_of(1),
          start_of(2, kTextBlock), text_of(2, "\"x\""), stop_of(2), message_delta(kEndTurn), kMessageStop}},
        {"server result stays open while last",
         {server_result(R"({"type":"r"})"), completed()},
         {start_of(0, R"({"type":"r"})"), stop_of(0), message_delta(kEndTurn), kMessageStop}},
        {"provider text, encrypted reasoning, annotations and output items",
         {E::ProviderOutputItemStarted{}, E::ProviderTextDelta{0, "i", "p"}, E::EncryptedReasoning{0, "r", "e"},
          E::ProviderTextAnnotation{0, "i", "{}"}, E::ProviderOutputItemCompleted{}, completed()},
         {start_of(0, kTextBlock), text_of(0, "\"p\""), stop_of(0), message_delta(kEndTurn), kMessageStop}},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        auto r = run(enc, c.events);
        // The message after the assertion is evaluated only when it fails, so reading r.error
        // there is valid: a failure means the error is present.
        ASSERT_FALSE(r.error) << c.name << ": " << r.error->message;
        EXPECT_EQ(r.frames, c.frames) << c.name;
        // The byte comparison alone would pass if an expected string and the output were malformed
        // in the same way, so the frames are parsed as well.
        expect_well_formed(r.frames);
        // Bytes that arrived for a block already closed stay counted although they are not
        // written: {"n":1} is 7 bytes, late-sig is 8 and z is 1. Other cases must end with nothing
        // held. The case is picked by the beginning of its name, so renaming one of these three
        // changes the count expected of it.
        EXPECT_EQ(enc.buffered_bytes(), c.name.starts_with("citation on a closed") ? 7u
                                        : c.name.starts_with("thinking closes")   ? 8u
                                        : c.name.starts_with("thinking of an")    ? 1u
                                                                                  : 0u)
            << c.name;
    }
}

// Reasoning text and summaries appear only with display_reasoning, and route reasoning here only
// with pass_route_reasoning. In the last case the first switch is off and the second on, so "one"
// is dropped and "two" is shown.
TEST(MessagesStream, DisplayedReasoningBlocks) {
    struct Case {
        std::string name;
        bool display;
        bool pass_route;
        std::vector<E> events;
        std::vector<std::string> frames;
    };
    auto think = [](int i, std::string_view t) {
        return delta_of(i, "{\"type\":\"thinking_delta\",\"thinking\":" + std::string(t) + "}");
    };
    // A summary part that follows reasoning text in the same block is set off by a blank line,
    // hence "\n\ntwo". After the text block a new thinking block begins, and "three" has no
    // separator because nothing stands before it there.
    std::vector<Case> cases = {
        {"display splits around text", true, false,
         {E::ReasoningTextDelta{"one"}, E::ReasoningSummaryDelta{0, 0, "s", "two"}, text("t"),
          E::ReasoningSummaryDelta{0, 1, "s", "three"}, completed()},
         {start_of(0, kThinkingBlock), think(0, "\"one\""), think(0, "\"\\n\\ntwo\""), stop_of(0),
          start_of(1, kTextBlock), text_of(1, "\"t\""), stop_of(1), start_of(2, kThinkingBlock),
          think(2, "\"three\""), stop_of(2), message_delta(kEndTurn), kMessageStop}},
        {"nothing shown without display", false, false,
         {E::ReasoningTextDelta{"one"}, route_reasoning("r", "two"), completed()},
         {message_delta(kEndTurn), kMessageStop}},
        {"route reasoning shown when passed through", false, true,
         {E::ReasoningTextDelta{"one"}, route_reasoning("r", "two"), completed()},
         {start_of(0, kThinkingBlock), think(0, "\"two\""), stop_of(0), message_delta(kEndTurn), kMessageStop}},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        // Set before run, because run starts the encoder and feeds the whole turn in one go.
        enc.display_reasoning = c.display;
        enc.pass_route_reasoning = c.pass_route;
        auto r = run(enc, c.events);
        ASSERT_FALSE(r.error) << c.name;
        EXPECT_EQ(r.frames, c.frames) << c.name;
    }
}

// Pins the limit on held bytes at its edge, then shows that it limits what is waiting and not the
// length of an answer.
TEST(MessagesStream, HeldBackBound) {
    encode::FrameBuffer out;
    {
        // One byte short of the bound, so that "y" brings the total to exactly the limit, which is
        // accepted, and "z" would take it one byte past, which is refused.
        const E big = text(std::string(encode_messages::kMaxBufferedBytes - 1, 'x'));
        auto enc = encoder();
        ASSERT_TRUE(enc.start(out));
        ASSERT_TRUE(enc.feed(tool_start(0, "c0", "f"), out));  // keeps block 0 open
        ASSERT_TRUE(enc.feed(big, out));
        ASSERT_TRUE(enc.feed(text("y"), out));  // exactly the bound
        EXPECT_EQ(enc.buffered_bytes(), encode_messages::kMaxBufferedBytes);
        auto over = enc.feed(text("z"), out);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message, "Messages stream buffered blocks exceeded the gateway response limit.");
    }
    // Written bytes no longer count: an open text block streams more than the bound.
    const E part = text(std::string(encode_messages::kMaxBufferedBytes / 2 + 1, 'x'));
    // Each part is half the bound plus one, so two of them together exceed it whether the bound is
    // even or odd. No other block is open before this one, so the text goes straight out and the
    // held count is 0 after each feed.
    auto open = encoder();
    ASSERT_TRUE(open.start(out));
    for (int i = 0; i < 2; ++i) {
        // Empties the caller's buffer between rounds; the count checked below belongs to the
        // encoder and not to this buffer.
        out.clear();
        ASSERT_TRUE(open.feed(part, out));
        EXPECT_EQ(open.buffered_bytes(), 0u);
    }
}

// Each case is a sequence that must end in a refusal with exactly the given message. Events before
// the offending one are there to bring the encoder into the state that makes it wrong.
TEST(MessagesStream, EveryBrokenSequenceIsRefused) {
    struct Case {
        std::string name;
        std::vector<E> events;
        std::string message;
    };
    // The cases marked carrier get their wording from the check on reasoning continuation, which
    // is why they speak of Chat. That check sees tool events even without route reasoning: two
    // starts at index 0 are refused by it although their ids, a and b, differ. The last two cases
    // differ in the tool calls: one left open makes the turn incomplete, while with every call
    // completed only the seal is lacking.
    std::vector<Case> cases = {
        {"image", {E::Image{"data:image/png;base64,AA"}},
         "Generated image output requires Chat Completions or the Images API."},
        {"chat logprobs", {E::ChoiceLogprobsDelta{}}, "Chat token probabilities cannot be projected on this surface."},
        {"responses logprobs", {E::ProviderResponsesLogprobs{}},
         "Responses probability events cannot be projected on this surface."},
        {"hosted start", {E::HostedToolItemStarted{}}, "Messages cannot represent a provider-hosted Responses tool item."},
        {"hosted progress", {E::HostedToolItemProgress{}},
         "Messages cannot represent a provider-hosted Responses tool item."},
        {"hosted done", {E::HostedToolItemCompleted{}}, "Messages cannot represent a provider-hosted Responses tool item."},
        {"citation not json", {text("a"), citation("{")}, "Messages citation was not valid JSON."},
        {"result not json", {server_result("nope")}, "Messages server tool result was not valid JSON."},
        {"arguments before start", {tool_args(3, "{}")}, "Messages tool arguments arrived before tool-call start."},
        {"arguments after completion", {tool_start(3, "c", "f"), tool_done(3, "c", "f", ""), tool_args(3, "{}")},
         "Messages tool arguments arrived after completion."},
        {"completion bytes changed", {tool_start(3, "c", "f"), tool_args(3, "{\"a\":1}"), tool_done(3, "c", "f", "{\"a\":2}")},
         "Messages tool completion changed streamed identity or bytes."},
        {"custom completion", {tool_start(0, "c", "f", true), tool_done(0, "c", "f", "", true)},
         "Messages cannot represent a custom tool call."},
        {"tool index twice (carrier)", {tool_start(0, "a", "f"), tool_start(0, "b", "f")},
         "A Chat tool-call ID was started twice."},
        {"completion never started (carrier)", {tool_done(0, "a", "f", "")},
         "Chat tool completion changed or duplicated its identity."},
        {"server index twice", {server_start(0, "s", "w"), server_start(0, "t", "w")},
         "A Messages server tool index was started twice."},
        {"server arguments before start", {server_args(0, "{}")},
         "Messages server tool arguments arrived before its start."},
        {"server arguments after completion", {server_start(0, "s", "w"), server_done(0, "s", "w", ""), server_args(0, "x")},
         "Messages server tool arguments arrived after completion."},
        {"server completion never started", {server_done(0, "s", "w", "")},
         "Messages server tool completion omitted its started tool use."},
        {"server completion twice", {server_start(0, "s", "w"), server_done(0, "s", "w", ""), server_done(0, "s", "w", "")},
         "Messages server tool completion omitted its started tool use."},
        {"server completion renamed", {server_start(0, "s", "w"), server_done(0, "s", "x", "")},
         "Messages server tool completion changed streamed identity or bytes."},
        {"route changed (carrier)", {route_reasoning("a", "x"), route_reasoning("b", "y")},
         "Chat reasoning content changed provider route."},
        {"carrier incomplete",
         {route_reasoning("r", "w"), tool_start(0, "a", "f"), tool_start(1, "b", "f"), tool_done(0, "a", "f", ""),
          completed()},
         "Chat reasoning content requires complete unique tool calls."},
        {"carrier not sealed",
         {route_reasoning("r", "w"), tool_start(0, "a", "f"), tool_done(0, "a", "f", ""), stop_at("S")},
         "Messages reasoning content was not sealed by the gateway authority."},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        encode::FrameBuffer out;
        ASSERT_TRUE(enc.start(out));
        std::optional<errors::PublicError> error;
        for (const auto& e : c.events) {
            // The mark is taken before each feed so that a refusal can be shown to have added
            // neither bytes nor frames. A caller can then send the buffer on without having to cut
            // off half of an event.
            auto before = out.mark();
            auto fed = enc.feed(e, out);
            if (!fed) {
                error = fed.error();
                EXPECT_EQ(out.mark().bytes, before.bytes) << c.name << ": a refusal wrote frames";
                EXPECT_EQ(out.mark().frames, before.frames) << c.name;
                break;
            }
        }
        // If no event was refused, error is still empty and this fails with the message that was
        // expected, which names the case well enough.
        expect_violation(error, c.message);
    }
}

// ---- terminals ----

TEST(MessagesStream, TerminalTable) {
    // Usage defaults to the zero object, so only the cases that report tokens have to spell it
    // out.
    struct Case {
        std::string name;
        std::vector<E> events;
        std::string delta;
        std::string usage = kZeroUsage;
    };
    // In the usage case the second report has no input count and is dropped whole: output stays 7
    // and does not become 9. The same report alone leaves the zero usage. An incomplete turn says
    // max_tokens even though a tool was started, and of two safeguard results only the second is
    // written.
    std::vector<Case> cases = {
        {"end turn", {completed()}, kEndTurn},
        {"stop sequence", {stop_at("###")}, R"({"stop_reason":"stop_sequence","stop_sequence":"###"})"},
        {"pause", {paused()}, R"({"stop_reason":"pause_turn","stop_sequence":null})"},
        {"max tokens with tools", {tool_start(0, "c", "f"), incomplete()},
         R"({"stop_reason":"max_tokens","stop_sequence":null})"},
        {"safeguard: the last one wins",
         {E::SafeguardResults{boost::json::object{{"n", 1}}}, E::SafeguardResults{boost::json::object{{"n", 2}}},
          completed()},
         R"({"stop_reason":"end_turn","stop_sequence":null,"safeguard_results":{"n":2}})"},
        {"usage", {usage(100, 7), usage(std::nullopt, 9), completed()}, kEndTurn,
         R"({"input_tokens":100,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":7})"},
        {"output-only usage is dropped", {usage(std::nullopt, 9), completed()}, kEndTurn},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        auto r = run(enc, c.events);
        ASSERT_FALSE(r.error) << c.name;
        // Guards the subtraction below: with fewer than two frames, size() - 2 would wrap around
        // and index far outside the vector.
        ASSERT_GE(r.frames.size(), 2u);
        EXPECT_EQ(r.frames[r.frames.size() - 2], message_delta(c.delta, c.usage)) << c.name;
        EXPECT_EQ(r.frames.back(), kMessageStop) << c.name;
    }
}

// Refusal text is part of the message: an answer refused after writing text ends like any
// other, an answer refused without a word of text is told as the refusal.
TEST(MessagesStream, RefusalEndsAsTheMessageItWrote) {
    // The complete expected ending of an answer refused without text: one error event, with
    // neither message_delta nor message_stop after it.
    const std::string refused_event = ev(
        "error",
        R"({"type":"error","error":{"type":"invalid_request_error","message":"provider refused the request","refusal_reason":"unspecified"}})");
    struct Case {
        std::string name;
        std::vector<E> events;
        std::vector<std::string> frames;
    };
    // An empty refusal marks the answer as refused but adds no text, so the ending depends on what
    // was written. After "Partial answer" the message closes with end_turn; with no text at all
    // the error event takes its place. A tool block does not count as text, and it gets no
    // content_block_stop before the error.
    std::vector<Case> cases = {
        {"text, refusal text, more text",
         {text("Sure"), refusal("I can't"), text(" more"), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"Sure\""), text_of(0, "\"I can't\""), text_of(0, "\" more\""),
          stop_of(0), message_delta(kEndTurn), kMessageStop}},
        {"refusal text alone (a Chat provider's refusal)",
         {refusal("I can't help"), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"I can't help\""), stop_of(0), message_delta(kEndTurn), kMessageStop}},
        {"text, then a refusal declared at the end",
         {text("Partial answer"), refusal(""), completed()},
         {start_of(0, kTextBlock), text_of(0, "\"Partial answer\""), stop_of(0), message_delta(kEndTurn),
          kMessageStop}},
        {"a provider's refusal text",
         {E::ProviderRefusalDelta{0, "i", "No."}, completed()},
         {start_of(0, kTextBlock), text_of(0, "\"No.\""), stop_of(0), message_delta(kEndTurn), kMessageStop}},
        {"refused without text", {refusal(""), completed()}, {refused_event}},
        {"refused with only a tool call",
         {tool_start(0, "c", "f"), refusal(""), completed()},
         {start_of(0, R"({"type":"tool_use","id":"c","name":"f","input":{}})"), refused_event}},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        auto r = run(enc, c.events);
        ASSERT_FALSE(r.error) << c.name;
        EXPECT_EQ(r.frames, c.frames) << c.name;
        // Both endings count as finished, the normal one and the single error event.
        EXPECT_TRUE(enc.finished()) << c.name;
    }
}

// A refused answer seals no reasoning continuation, even with route reasoning and a completed call.
TEST(MessagesStream, RefusedAnswerAsksForNoSealedCarrier) {
    auto enc = encoder();
    // Route reasoning with a completed call would normally need sealed_reasoning, and this encoder
    // has none. Without the refusal the last event would be refused as not sealed; with it the
    // turn must end normally.
    auto r = run(enc, {route_reasoning("r", "w"), tool_start(0, "c", "f"), tool_args(0, "{}"),
                       tool_done(0, "c", "f", "{}"), refusal("no"), completed()});
    ASSERT_FALSE(r.error) << r.error->message;
    ASSERT_GE(r.frames.size(), 2u);
    EXPECT_EQ(r.frames.back(), kMessageStop);
    for (const auto& frame : r.frames) EXPECT_EQ(frame.find("redacted_thinking"), std::string::npos) << frame;
}

// The tool block is still open when the failure arrives. The result is the error event alone,
// without a stop for the block or a message_delta, and the throttled class becomes
// rate_limit_error.
TEST(MessagesStream, FailedTerminalIsOneErrorEvent) {
    auto enc = encoder();
    ASSERT_TRUE(enc.start());
    ASSERT_TRUE(enc.feed(tool_start(0, "c", "f")));
    auto frames = enc.feed(E::Failed{errors::Failure::make(errors::FailureClass::throttled, "slow down")});
    ASSERT_TRUE(frames);
    EXPECT_EQ(*frames, std::vector<std::string>{ev(
                           "error", R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})")});
}

TEST(MessagesStream, SealedCarrierIsTheLastBlock) {
    // Gives two visible blocks, text at 0 and the tool at 1, since route reasoning is not shown by
    // default. The sealed block must therefore take index 2.
    std::vector<E> turn = {route_reasoning("r", "why"), text("Checking."), tool_start(0, "c", "f"), tool_args(0, "{}"),
                           tool_done(0, "c", "f", "{}")};
    auto enc = encoder();
    auto r = run(enc, turn);
    ASSERT_FALSE(r.error);
    // The order matters: feed the turn, take the candidate from the carrier, store its sealed
    // form, and only then feed the terminal. A terminal fed with sealed_reasoning unset would be
    // refused.
    auto candidate = enc.carrier().candidate();
    // Two checks in one: the carrier accepted the turn, and the turn does have something to seal.
    ASSERT_TRUE(candidate && *candidate);
    enc.sealed_reasoning = "SEALED";
    auto end = enc.feed(completed());
    ASSERT_TRUE(end);
    // No stop for block 1 is expected here, because the completed tool call already closed it
    // during run.
    std::vector<std::string> expected = {
        start_of(2, R"({"type":"redacted_thinking","data":"SEALED"})"), stop_of(2),
        message_delta(R"({"stop_reason":"tool_use","stop_sequence":null})"), kMessageStop};
    EXPECT_EQ(*end, expected);

    // Neither terminal needs a seal when the tool calls are complete: sealed_reasoning is unset
    // here, yet the feed succeeds and writes no redacted_thinking block. An unfinished call is
    // another matter, as the paused case in the body table shows.
    for (const auto& terminal : std::vector<E>{paused(), incomplete()}) {
        auto other = encoder();
        auto rr = run(other, turn);
        auto fed = other.feed(terminal);
        ASSERT_TRUE(fed) << "no carrier step for paused or incomplete turns";
        for (const auto& f : *fed) EXPECT_EQ(f.find("redacted_thinking"), std::string::npos);
    }
}

TEST(MessagesStream, HostedPreludeBlocksAndUsage) {
    auto enc = encoder();
    // A prelude pairs events to be written right after ping with a request count for usage. It has
    // to be set before start, which writes those events.
    enc.web_search = encode_messages::HostedPrelude{
        {server_start(0, "srvtoolu_1", "web_search"), server_args(0, "{\"query\":\"x\"}"),
         server_done(0, "srvtoolu_1", "web_search", "{\"query\":\"x\"}"),
         server_result(R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]})")},
        1};
    // A prelude without events adds no block but still contributes its count to server_tool_use.
    enc.tool_search = encode_messages::HostedPrelude{{}, 2};
    auto started = enc.start();
    ASSERT_TRUE(started);
    const std::string usage =
        R"({"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":1,"tool_search_requests":2}})";
    EXPECT_NE((*started)[0].find(usage), std::string::npos) << (*started)[0];
    ASSERT_EQ(started->size(), 6u);  // message_start, ping, start, delta, stop, start (the result stays open)
    EXPECT_EQ((*started)[2], start_of(0, R"({"type":"server_tool_use","id":"srvtoolu_1","name":"web_search","input":{}})"));
    EXPECT_EQ((*started)[5],
              start_of(1, R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[]})"));
    // The tool use and its result make two blocks, so the model's own text begins at index 2.
    EXPECT_EQ(enc.prelude_blocks(), 2u);
    // The result block was left open, so the first text has to close it before its own block may
    // start.
    auto rest = enc.feed(text("x"));
    ASSERT_TRUE(rest);
    EXPECT_EQ((*rest)[0], stop_of(1));
    EXPECT_EQ((*rest)[1], start_of(2, kTextBlock));
    auto end = enc.feed(completed());
    ASSERT_TRUE(end);
    // Frame 0 closes the text block and frame 1 is the message_delta. Its usage repeats the server
    // tool counts already given in message_start.
    EXPECT_EQ((*end)[1], message_delta(kEndTurn, usage));
    EXPECT_EQ(enc.block_count(), 3u);
}

TEST(MessagesStream, MeteredUsageAnnotations) {
    auto enc = encoder();
    // The arguments are input, cache creation, cache read and output, in the order of the keys.
    // Each call makes a new object, so no annotation carries over from one check to the next.
    auto base = [] { return encode_messages::usage::usage_object(1, 2, 3, 4); };
    EXPECT_EQ(encode::compact_json(enc.metered(base())),
              R"({"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4})");
    // Only the prelude that is set gets a key: web_search_requests does not appear with a zero.
    // Without a prelude the whole server_tool_use object is left out.
    enc.tool_search = encode_messages::HostedPrelude{{}, 5};
    EXPECT_EQ(encode::compact_json(enc.metered(base())),
              R"({"input_tokens":1,"cache_creation_input_tokens":2,"cache_read_input_tokens":3,"output_tokens":4,"server_tool_use":{"tool_search_requests":5}})");
    // A value that is not an object has no place for the counts and comes back unchanged.
    EXPECT_EQ(encode::compact_json(enc.metered(boost::json::value("not an object"))), R"("not an object")");
}

// ---- terminal, usage and error shapes ----

TEST(MessagesShapes, AnthropicErrorBody) {
    // Inputs are the fields of a public error; body is the full expected JSON, with m standing as
    // the message in each case.
    struct Case {
        std::uint16_t status;
        std::string type;
        std::optional<std::string> param;
        std::optional<errors::RefusalReason> reason;
        std::string body;
    };
    // For 404, 413, 429 and 503 the status decides: 404 with invalid_request_error gives
    // not_found_error. A type that is not known, as with 499, falls back to api_error. A parameter
    // is appended to the message, but an empty one is treated as absent. That case needs the raw
    // string delimiter J because its text contains a closing parenthesis followed by a quote,
    // which would end a plain raw string.
    std::vector<Case> cases = {
        {401, "authentication_error", {}, {}, R"({"type":"error","error":{"type":"authentication_error","message":"m"}})"},
        {403, "permission_error", {}, {}, R"({"type":"error","error":{"type":"permission_error","message":"m"}})"},
        {404, "invalid_request_error", {}, {}, R"({"type":"error","error":{"type":"not_found_error","message":"m"}})"},
        {413, "invalid_request_error", {}, {}, R"({"type":"error","error":{"type":"request_too_large","message":"m"}})"},
        {429, "insufficient_quota", {}, {}, R"({"type":"error","error":{"type":"rate_limit_error","message":"m"}})"},
        {503, "api_error", {}, {}, R"({"type":"error","error":{"type":"overloaded_error","message":"m"}})"},
        {400, "invalid_request_error", "max_tokens", {},
         R"J({"type":"error","error":{"type":"invalid_request_error","message":"m (param: max_tokens)"}})J"},
        {400, "invalid_request_error", "", {}, R"({"type":"error","error":{"type":"invalid_request_error","message":"m"}})"},
        {502, "api_error", {}, {}, R"({"type":"error","error":{"type":"api_error","message":"m"}})"},
        {500, "api_error", {}, {}, R"({"type":"error","error":{"type":"api_error","message":"m"}})"},
        {499, "something_else", {}, {}, R"({"type":"error","error":{"type":"api_error","message":"m"}})"},
        {400, "invalid_request_error", {}, errors::RefusalReason::content_policy,
         R"({"type":"error","error":{"type":"invalid_request_error","message":"m","refusal_reason":"content_policy"}})"},
    };
    for (const auto& c : cases) {
        // The second argument, the error code, has no place in this body and appears in none of
        // the expected strings.
        auto error = errors::PublicError::make(c.status, "code", "m", c.type);
        error.param = c.param;
        error.refusal_reason = c.reason;
        EXPECT_EQ(encode::compact_json(encode_messages::errors::anthropic_error_body(error)), c.body) << c.status;
    }
    EXPECT_EQ(encode_messages::event_frame("ping", boost::json::object{{"type", "ping"}}),
              "event: ping\ndata: {\"type\":\"ping\"}\n\n");
}

// Checks the limits of the usage conversion and the precedence of stop reasons without running a
// stream.
TEST(MessagesShapes, UsageAndDelta) {
    events::Usage u;
    u.input_tokens = 100;
    u.output_tokens = 5;
    u.cached_input_tokens = 30;
    // Chosen so that the cached parts exceed the total: 100 - 30 - 80 is -10, and input_tokens
    // must come out as 0 and not as a huge unsigned number. The one-hour and reasoning counts set
    // below have no key of their own in the result.
    u.cache_creation_input_tokens = 80;
    u.cache_creation_1h_input_tokens = 10;
    u.reasoning_tokens = 3;
    EXPECT_EQ(encode::compact_json(encode_messages::usage::messages_usage(&u)),
              R"({"input_tokens":0,"cache_creation_input_tokens":80,"cache_read_input_tokens":30,"output_tokens":5})");
    // Without an output count the whole report is treated as unknown: the input of 100 and the
    // cache counts disappear as well, the same as for a null pointer.
    u.output_tokens.reset();
    EXPECT_EQ(encode::compact_json(encode_messages::usage::messages_usage(&u)), kZeroUsage);
    EXPECT_EQ(encode::compact_json(encode_messages::usage::messages_usage(nullptr)), kZeroUsage);
    boost::json::value results = boost::json::array{1};
    // The flag says that the answer used tools. It turns a completed turn into tool_use, but an
    // incomplete one stays max_tokens.
    EXPECT_EQ(encode::compact_json(encode_messages::terminal::message_delta_body(completed(), true, &results)),
              R"({"stop_reason":"tool_use","stop_sequence":null,"safeguard_results":[1]})");
    EXPECT_EQ(encode::compact_json(encode_messages::terminal::message_delta_body(incomplete(), true, nullptr)),
              R"({"stop_reason":"max_tokens","stop_sequence":null})");
    boost::json::object message{{"id", "x"}};
    // An empty list adds no key at all, so that clients do not see an empty disclosure.
    encode_messages::disclose_ignored_parameters(message, {});
    EXPECT_EQ(encode::compact_json(message), R"({"id":"x"})");
    encode_messages::disclose_ignored_parameters(message, {"a", "b"});
    EXPECT_EQ(encode::compact_json(message), R"({"id":"x","x-quorvane-ignored-parameters":["a","b"]})");
}

// ---- non-streamed body ----

std::string message_body(const std::vector<E>& events, std::optional<std::string> sealed = std::nullopt,
                         bool pass = false, bool display = false, std::vector<std::string> ignored = {}) {
    // Reduces the three outcomes, a refused sequence, a provider failure and a finished body, to
    // one string, so that the table needs a single expected column.
    auto body = encode_messages::aggregate::completed_messages_body_with_reasoning(kRequest, "claude-test", events,
                                                                                   ignored, sealed, pass, display);
    if (!body) return "error " + std::to_string(body.error().status_code) + " " + body.error().code + ": " +
                      body.error().message;
    // Has to come before the body is written out, because a result with a failure carries a null
    // body.
    if (body->failure) return "failure: " + body->failure->safe_message;
    return encode::compact_json(body->body);
}

// Content and stop are pasted in as JSON, so a stop reason needs its own quotes. The rest goes
// behind usage and must begin with a comma. The stop sequence is fixed to null and the usage to
// zero, so cases with other values write out the whole body.
std::string body(std::string_view content, std::string_view stop = "\"end_turn\"", std::string_view rest = "") {
    return "{\"id\":\"" + kId + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":\"claude-test\",\"content\":" +
           std::string(content) + ",\"stop_reason\":" + std::string(stop) + ",\"stop_sequence\":null,\"usage\":" +
           kZeroUsage + std::string(rest) + "}";
}

TEST(MessagesBody, Table) {
    // The sealed and display columns are the settings a case needs; pass-through of route
    // reasoning stays off for the whole table.
    struct Case {
        std::string name;
        std::vector<E> events;
        std::string expected;
        std::optional<std::string> sealed = std::nullopt;
        bool display = false;
    };
    // The body is built from the full event list and so may differ from the stream. Late thinking
    // joins its block: t1 and t2 become t1t2. A citation still reaches the last text block after
    // thinking has begun. A tool takes the place where it started but appears only once completed,
    // so a call that was only started leaves an empty content and end_turn, where the stream says
    // tool_use. Images and hosted items are skipped, where the stream refuses them.
    std::vector<Case> cases = {
        {"text, thinking, text; late thinking joins its block",
         {text("a"), thinking(0, "t1"), text("b"), thinking(0, "t2"), signature(0, "sig"), completed()},
         body(R"([{"type":"text","text":"a"},{"type":"thinking","thinking":"t1t2","signature":"sig"},{"type":"text","text":"b"}])")},
        {"text block start splits", {text("a"), E::TextBlockStarted{1}, text("b"), completed()},
         body(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])")},
        {"tool use at its start position",
         {text("x"), tool_start(0, "c", "f"), text("y"), tool_args(0, "{\"k\": [1]}"), tool_done(0, "c", "f", "{\"k\": [1]}"),
          tool_start(1, "d", "g"), completed()},
         body(R"([{"type":"text","text":"x"},{"type":"tool_use","id":"c","name":"f","input":{"k":[1]}},{"type":"text","text":"y"}])",
              "\"tool_use\"")},
        {"started only", {tool_start(0, "c", "f"), completed()}, body("[]")},
        {"server tool only is end_turn",
         {server_start(0, "s", "web_search"), server_done(0, "s", "web_search", "{\"q\":1}"),
          server_result(R"({"type":"web_search_tool_result","content":[]})"), completed()},
         body(R"([{"type":"server_tool_use","id":"s","name":"web_search","input":{"q":1}},{"type":"web_search_tool_result","content":[]}])")},
        {"incomplete", {text("a"), incomplete()}, body(R"([{"type":"text","text":"a"}])", "\"max_tokens\"")},
        {"citation attaches to the last text block",
         {text("a"), thinking(0, "t"), citation(R"({"n":1})"), citation(R"({"n":2})"), completed()},
         body(R"([{"type":"text","text":"a","citations":[{"n":1},{"n":2}]},{"type":"thinking","thinking":"t","signature":""}])")},
        {"citation without text", {citation(R"({"n":1})"), completed()},
         body(R"([{"type":"text","text":"","citations":[{"n":1}]}])")},
        {"redacted", {E::RedactedThinking{0, "d"}, completed()}, body(R"([{"type":"redacted_thinking","data":"d"}])")},
        {"images and hosted items are ignored",
         {E::Image{"data:x"}, E::HostedToolItemStarted{}, text("t"), completed()},
         body(R"([{"type":"text","text":"t"}])")},
        {"displayed reasoning",
         {E::ReasoningTextDelta{"a"}, E::ReasoningSummaryDelta{0, 0, "s", "b"}, text("t"), E::ReasoningTextDelta{"c"},
          completed()},
         body(R"([{"type":"thinking","thinking":"a\n\nb","signature":""},{"type":"text","text":"t"},{"type":"thinking","thinking":"c","signature":""}])"),
         std::nullopt, true},
        {"sealed carrier last",
         {route_reasoning("r", "w"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), stop_at("S")},
         "{\"id\":\"" + kId +
             R"(","type":"message","role":"assistant","model":"claude-test","content":[{"type":"tool_use","id":"c","name":"f","input":{}},{"type":"redacted_thinking","data":"SEALED"}],"stop_reason":"stop_sequence","stop_sequence":"S","usage":)" +
             kZeroUsage + "}",
         "SEALED"},
        {"safeguard and usage",
         {E::SafeguardResults{boost::json::object{{"a", 1}}}, usage(10, 2), usage(std::nullopt, 3), completed()},
         "{\"id\":\"" + kId +
             R"(","type":"message","role":"assistant","model":"claude-test","content":[],"stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":10,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":2},"safeguard_results":{"a":1}})"},
        {"refusal text is text", {text("a"), refusal("no"), completed()}, body(R"([{"type":"text","text":"ano"}])")},
        {"a refusal declared after the text", {text("a"), refusal(""), completed()},
         body(R"([{"type":"text","text":"a"}])")},
        {"refused without text", {refusal(""), completed()}, "failure: provider refused the request"},
        {"refused with only a tool call", {tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), refusal(""), completed()},
         "failure: provider refused the request"},
        {"refused: no carrier is asked for",
         {route_reasoning("r", "w"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), refusal("no"), completed()},
         body(R"([{"type":"tool_use","id":"c","name":"f","input":{}},{"type":"text","text":"no"}])", "\"tool_use\"")},
        {"failed", {text("a"), E::Failed{errors::Failure::make(errors::FailureClass::transport, "cut")}},
         "failure: cut"},
        {"no terminal", {text("a")}, "error 502 all_routes_failed: Provider stream ended without a terminal result."},
        {"empty", {}, "error 502 all_routes_failed: Provider stream ended without a terminal result."},
        {"not sealed", {route_reasoning("r", "w"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), completed()},
         "error 502 invalid_provider_stream: Messages reasoning content was not sealed by the gateway authority."},
        {"carrier refusal on a paused turn", {route_reasoning("r", "w"), tool_start(0, "c", "f"), paused()},
         "error 502 invalid_provider_stream: Chat reasoning content requires complete unique tool calls."},
        {"arguments not json", {tool_start(0, "c", "f"), tool_done(0, "c", "f", "{nope"), completed()},
         "error 500 internal_error: The gateway request failed. Retry the request; if this persists, ask the gateway "
         "operator to inspect the server logs."},
        {"citation not json", {text("a"), citation("{"), completed()},
         "error 500 internal_error: The gateway request failed. Retry the request; if this persists, ask the gateway "
         "operator to inspect the server logs."},
    };
    // A sealed value has to be supplied up front here, since the whole turn is handled in one call
    // and there is no moment between events to set it.
    for (const auto& c : cases)
        EXPECT_EQ(message_body(c.events, c.sealed, false, c.display), c.expected) << c.name;
    // With no content, the disclosure is the last key of the body, behind usage.
    EXPECT_EQ(message_body({completed()}, std::nullopt, false, false, {"top_p"}),
              body("[]", "\"end_turn\"", R"(,"x-quorvane-ignored-parameters":["top_p"])"));
}

// Checks the fields beside the body, which the table reduces to a string, and then the slot lookup
// for thinking.
TEST(MessagesBody, ResultRecord) {
    // The empty refusal comes with finished tools but no text, so the result is a failure,
    // although the terminal is an incomplete one.
    auto refused = encode_messages::aggregate::completed_messages_body_with_reasoning(
        kRequest, "m", {tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), server_start(0, "s", "w"),
                        server_done(0, "s", "w", "{}"), E::ProviderRefusalDelta{0, "i", ""}, usage(3, 4), incomplete()},
        {}, std::nullopt, false, false);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->failure);
    EXPECT_EQ(refused->failure->failure_class, errors::FailureClass::refusal);
    // The provider gave no reason, so the record leaves it empty; the word unspecified in the
    // stream's error event is not stored here.
    EXPECT_FALSE(refused->failure->refusal_reason);
    // Callers must look at failure first: the body is null in that case, while the incomplete
    // flag, tool names and usage are still filled in.
    EXPECT_TRUE(refused->body.is_null());
    EXPECT_TRUE(refused->incomplete);
    // Names of client and server tools share one list, in the order of the events.
    EXPECT_EQ(refused->tool_names, (std::vector<std::string>{"f", "w"}));
    EXPECT_TRUE(refused->usage);

    encode_messages::aggregate::ContentSlots slots;
    encode_messages::aggregate::ThinkingSlots thinking;
    slots.emplace_back(boost::json::object{{"type", "text"}});
    // The 7 is the provider's thinking index and the result is a position in slots. One text slot
    // exists, so the first call appends at 1; the second finds the same index again and returns 1
    // without appending.
    EXPECT_EQ(encode_messages::aggregate::thinking_slot(slots, thinking, 7), 1u);
    EXPECT_EQ(encode_messages::aggregate::thinking_slot(slots, thinking, 7), 1u);
    EXPECT_EQ(slots.size(), 2u);
    // A new thinking slot begins with empty text and signature, the same shape the stream gives
    // when it starts such a block.
    EXPECT_EQ(encode::compact_json(*slots[1]), R"({"type":"thinking","thinking":"","signature":""})");
}

// ---- representative scenarios: stream and body fixtures for the SDK tests ----

struct Scenario {
    std::string name;
    std::vector<E> events;
    std::vector<std::string> ignored = {};
    std::optional<std::string> sealed = std::nullopt;
};

// Scenario names become file names and part of the request id. Renaming one changes the message id
// inside its fixtures as well as the files looked up.
std::vector<Scenario> scenarios() {
    // The fixed cache counts add up to 7 and are taken out of the input, as UsageAndDelta shows:
    // 20 in leaves 13, while the 5 of the length scenario is below 7 and leaves 0.
    auto full_usage = [](std::uint64_t in, std::uint64_t out) {
        E::Usage u;
        u.usage.input_tokens = in;
        u.usage.output_tokens = out;
        u.usage.cached_input_tokens = 3;
        u.usage.cache_creation_input_tokens = 4;
        return E(u);
    };
    return {
        {"text", {text("Hello"), text(", world \u00e9\u2603 \"quoted\"\n"), full_usage(20, 5), completed()}},
        {"tool_calls",
         {text("Let me check."), tool_start(0, "toolu_a", "get_weather"), tool_args(0, "{\"city\":"),
          tool_args(0, "\"Paris\"}"), tool_done(0, "toolu_a", "get_weather", "{\"city\":\"Paris\"}"),
          full_usage(30, 12), completed()},
         {"temperature"}},
        {"parallel_tools",
         {tool_start(0, "toolu_a", "get_weather"), tool_start(1, "toolu_b", "get_time"), tool_args(0, "{\"city\":"),
          tool_args(1, "{\"tz\":\"UTC\"}"), tool_args(0, "\"Oslo\"}"),
          tool_done(0, "toolu_a", "get_weather", "{\"city\":\"Oslo\"}"),
          tool_done(1, "toolu_b", "get_time", "{\"tz\":\"UTC\"}"), full_usage(40, 20), completed()}},
        {"thinking",
         {thinking(0, "Let me think"), thinking(0, " carefully."), signature(0, "c2lnbmF0dXJl"), text("Answer: 4"),
          E::RedactedThinking{1, "cmVkYWN0ZWQ="}, text("."), full_usage(10, 30), stop_at("END")}},
        {"citations",
         {text("Paris is the capital."),
          citation(R"({"type":"char_location","cited_text":"Paris","document_index":0,"document_title":"Doc","start_char_index":0,"end_char_index":5})"),
          full_usage(50, 6), completed()}},
        {"server_tools",
         {server_start(0, "srvtoolu_1", "web_search"), server_args(0, "{\"query\":\"weather\"}"),
          server_done(0, "srvtoolu_1", "web_search", "{\"query\":\"weather\"}"),
          server_result(R"({"type":"web_search_tool_result","tool_use_id":"srvtoolu_1","content":[{"type":"web_search_result","url":"https://example.com","title":"Example","encrypted_content":"abc","page_age":null}]})"),
          text("It is sunny."), full_usage(60, 8), completed()}},
        {"length", {text("A very long ans"), full_usage(5, 16), incomplete()}},
        {"carrier",
         {route_reasoning("route-hash", "Need weather."), tool_start(0, "toolu_r", "get_weather"),
          tool_args(0, "{\"city\":\"Rome\"}"), tool_done(0, "toolu_r", "get_weather", "{\"city\":\"Rome\"}"),
          full_usage(9, 9), completed()},
         {},
         "sealed-carrier-v1"},
        {"refused", {text("Sure, "), refusal("I can't help with that."), completed()}},
        // Answers without a body: the route answers with the error instead.
        {"refused_without_text", {refusal(""), full_usage(5, 0), completed()}},
        {"failed", {text("Partial"), E::Failed{errors::Failure::make(errors::FailureClass::throttled, "slow down")}}},
    };
}

// The encoder's fixture of that name (rewritten instead with QVN_UPDATE_FIXTURES=1).
void check_fixture(const std::string& name, const std::string& bytes) {
    test::check_fixture(std::string(QVN_FIXTURES_DIR) + "/encode/" + name, bytes);
}

// Runs each scenario twice, once event by event and once as a whole, and compares both results
// with stored files. The same request id goes to both, so the message ids agree.
TEST(MessagesScenarios, StreamAndBodyFixtures) {
    for (const auto& s : scenarios()) {
        encode::FrameBuffer out;
        auto enc = MessagesSseEncoder::new_with_ignored("req-" + s.name, "claude-test", s.ignored);
        // Usage is not known at the start, so message_start shows this estimate as its input
        // count, while message_delta carries the counts the scenario reports.
        enc.input_token_estimate = 7;
        // Set before the first event, which is early enough: the value is needed only when the
        // terminal arrives.
        enc.sealed_reasoning = s.sealed;
        ASSERT_TRUE(enc.start(out));
        for (const auto& e : s.events) {
            auto fed = enc.feed(e, out);
            ASSERT_TRUE(fed) << s.name << ": " << fed.error().message;
        }
        // Runs before the file comparison, so a malformed frame is reported even when the fixtures
        // are being rewritten from this very output.
        expect_well_formed(out.to_vector());
        // A stream file exists for refused and failed scenarios too, since their error event is
        // part of the stream.
        check_fixture(s.name + ".messages.sse", std::string(out.text()));

        auto body = encode_messages::aggregate::completed_messages_body_with_reasoning(
            "req-" + s.name, "claude-test", s.events, s.ignored, s.sealed, false, false);
        ASSERT_TRUE(body) << s.name;
        // These scenarios have no body to compare; a null would be written to the file otherwise.
        if (body->failure) continue;
        // The newline at the end belongs to the fixture file and not to the body.
        check_fixture(s.name + ".messages.json", encode::compact_json(body->body) + "\n");
    }
}

}  // namespace
}  // namespace qvn
