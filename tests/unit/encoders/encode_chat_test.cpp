// Chat Completions encoder: stream frames, usage objects, reasoning carrier and the
// non-streamed body, compared byte for byte.
#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "json/reader.hpp"
#include "support/diag_capture.hpp"
#include "support/fixture_files.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

using encode::ChatSseEncoder;
using E = events::Event;

// The expected strings below spell this value out as 1700000000, so changing it here alone breaks
// the byte comparisons.
constexpr std::int64_t kCreated = 1700000000;
const std::string kRequest = "req-1";
// Derived with the same function, prefix and request that the expected frames assume, so the id
// must depend on nothing that varies between runs. It reads kRequest and must stay below it:
// namespace variables in one source file are initialised in the order they are defined.
const std::string kId = encode::stable_public_id("chatcmpl", kRequest);

// ---- event builders ----
E text(std::string t) { return E::TextDelta{std::move(t)}; }
// Index and item id are fixed. A client sees this text just like text(), but the reasoning carrier
// does not count it as assistant content.
E provider_text(std::string t) { return E::ProviderTextDelta{0, "msg_1", std::move(t)}; }
E refusal(std::string t) { return E::RefusalDelta{std::move(t)}; }
// The custom flag decides the wire shape for the whole call: false gives "function" with
// "arguments", true gives "custom" with "input".
E tool_start(std::uint32_t i, std::string id, std::string name, bool custom = false) {
    E::ToolCallStarted e;
    e.index = i;
    e.call_id = std::move(id);
    e.name = std::move(name);
    e.custom = custom;
    return e;
}
// A fragment carries just the index, so the encoder has to know from the earlier start whether the
// call is a function or a custom tool.
E tool_args(std::uint32_t i, std::string fragment) { return E::ToolArgumentsDelta{i, std::move(fragment)}; }
// The argument text is the whole of it, not a last piece. Where fragments were fed to the stream
// encoder it must equal them joined: "{\"a\":" and "1}" need a completion with "{\"a\":1}".
E tool_done(std::uint32_t i, std::string id, std::string name, std::string args, bool custom = false) {
    E::ToolCallCompleted e;
    e.index = i;
    e.call.call_id = std::move(id);
    e.call.name = std::move(name);
    e.call.raw_arguments = std::move(args);
    e.call.custom = custom;
    return e;
}
// The first argument identifies the provider route. It has to stay the same for the whole answer,
// even on a delta whose text is empty.
E route_reasoning(std::string route, std::string t) { return E::ReasoningContentDelta{std::move(route), std::move(t)}; }
// Either side may be left unset to build a partial report, which the encoder treats differently
// from a complete one.
E usage(std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) {
    E::Usage u;
    u.usage.input_tokens = in;
    u.usage.output_tokens = out;
    return u;
}
E completed() { return E::Completed{}; }
E incomplete() { return E::Incomplete{}; }
E paused() { return E::PausedTurn{}; }
E stop_at(std::string s) { return E::CompletedAtStopSequence{std::move(s)}; }
E failed(errors::FailureClass c, std::string m) { return E::Failed{errors::Failure::make(c, std::move(m))}; }

// ---- expected frames ----
std::string head() {
    // Stops right after "delta": with the object still open, so the caller must append the delta,
    // the remaining choice fields and the closing brackets.
    return "data: {\"id\":\"" + kId +
           "\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt-test\",\"choices\":[{"
           "\"index\":0,\"delta\":";
}
// The arguments are raw JSON, pasted in as they are. A finish reason therefore needs its own
// quotes, as in "\"stop\"", while the default null is the bare literal. A disclosure goes between
// the closed choices array and the final brace, so it must begin with a comma.
std::string chunk(std::string_view delta, std::string_view finish = "null", std::string_view logprobs = "null",
                  std::string_view disclosure = "") {
    // For example, chunk("{}", "\"stop\"") ends in
    // "delta":{},"finish_reason":"stop","logprobs":null}]} followed by the blank line that ends a
    // server-sent event.
    return head() + std::string(delta) + ",\"finish_reason\":" + std::string(finish) + ",\"logprobs\":" +
           std::string(logprobs) + "}]" + std::string(disclosure) + "}\n\n";
}
const std::string kDone = "data: [DONE]\n\n";

// The defaults give a stream with no usage chunk and no ignored-parameter disclosure. Other
// switches are public fields, which the tests set on the returned encoder before feeding the
// events that depend on them.
ChatSseEncoder encoder(bool include_usage = false, std::vector<std::string> ignored = {}) {
    return ChatSseEncoder::new_with_ignored(kRequest, "gpt-test", kCreated, include_usage, std::move(ignored));
}

// On a refusal, frames keeps what was written before the refused call, and error holds the reason.
// An empty error means that the whole list was accepted.
struct Run {
    std::vector<std::string> frames;
    std::optional<errors::PublicError> error;
};

// Starts the encoder and feeds the events in order, stopping at the first refusal, so events after
// a refused one are not tried. Because start() comes first, frames[0] is the role chunk and the
// first event's output begins at frames[1].
Run run(ChatSseEncoder& enc, const std::vector<E>& events) {
    Run r;
    auto started = enc.start();
    if (!started) {
        r.error = started.error();
        return r;
    }
    r.frames = *started;
    for (const auto& e : events) {
        auto fed = enc.feed(e);
        if (!fed) {
            r.error = fed.error();
            return r;
        }
        // One event may give no frame, one, or several (a terminal gives at least the final chunk
        // and the sentinel), so frame positions do not line up with event positions.
        r.frames.insert(r.frames.end(), fed->begin(), fed->end());
    }
    return r;
}

// Every data line is compact JSON: reading it back and writing it again gives the same bytes.
void expect_compact(const std::vector<std::string>& frames) {
    // A failed ASSERT leaves just this helper, not the test that called it, so the caller goes on
    // with its remaining checks.
    for (const auto& frame : frames) {
        ASSERT_TRUE(frame.starts_with("data: ")) << frame;
        ASSERT_TRUE(frame.ends_with("\n\n")) << frame;
        std::string_view data(frame);
        // Six is the length of "data: " and two that of the closing blank line. The two checks
        // above make both cuts valid: the prefix ends in a space, so it cannot overlap the
        // newlines and the frame has at least eight characters.
        data.remove_prefix(6);
        data.remove_suffix(2);
        // A raw newline inside the payload would end the data line early for an event-stream
        // reader. Newlines in text must therefore arrive escaped as \n.
        ASSERT_EQ(data.find('\n'), std::string_view::npos);
        // The sentinel is not JSON and would fail the parse below.
        if (data == "[DONE]") continue;
        auto parsed = json::parse(data);
        ASSERT_TRUE(parsed) << frame;
        EXPECT_EQ(encode::compact_json(*parsed), data);
    }
}

// Protocol refusals share the status, code and type checked here, so the message is what tells one
// from another. The ASSERT comes first because the lines below read through the optional.
void expect_violation(const std::optional<errors::PublicError>& error, std::string_view message) {
    ASSERT_TRUE(error.has_value()) << "expected refusal: " << message;
    EXPECT_EQ(error->status_code, 502);
    EXPECT_EQ(error->code, "invalid_provider_stream");
    EXPECT_EQ(error->error_type, "api_error");
    EXPECT_FALSE(error->param.has_value());
    EXPECT_EQ(error->message, message);
}

// ---- lifecycle ----

TEST(ChatStream, TextStreamIsByteExact) {
    auto enc = encoder();
    auto r = run(enc, {text("Hel"), text("lo"), completed()});
    ASSERT_FALSE(r.error);
    // The first frame is written out without head() or chunk(), which ties the envelope those
    // helpers build to a literal. The role goes out alone in this opening chunk and is not
    // repeated with the text.
    std::vector<std::string> expected = {
        "data: {\"id\":\"" + kId +
            "\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt-test\",\"choices\":[{"
            "\"index\":0,\"delta\":{\"role\":\"assistant\"},\"finish_reason\":null,\"logprobs\":null}]}\n\n",
        chunk(R"({"content":"Hel"})"),
        chunk(R"({"content":"lo"})"),
        chunk("{}", "\"stop\""),
        kDone,
    };
    EXPECT_EQ(r.frames, expected);
    // The expected frames contain kId itself, so a change in the id's length would go unnoticed by
    // the comparison above. This line catches it.
    EXPECT_EQ(kId.size(), 41u);
    expect_compact(r.frames);
}

TEST(ChatStream, LifecycleRefusals) {
    auto enc = encoder();
    // Fed before start() to show that the encoder refuses it.
    auto early = enc.feed(text("x"));
    // Turns the result into an optional error: success becomes nullopt, which expect_violation
    // reports as a missing refusal.
    expect_violation(early ? std::nullopt : std::optional(early.error()),
                     "Chat stream must be started before provider events.");
    // The refused early event must not have marked the stream as started or finished, or this call
    // would fail.
    ASSERT_TRUE(enc.start());
    auto twice = enc.start();
    expect_violation(twice ? std::nullopt : std::optional(twice.error()), "Chat stream was started more than once.");
    // A second start is refused without ending the stream, so a terminal is still accepted here.
    ASSERT_TRUE(enc.feed(completed()));
    // After one terminal the stream is closed to ordinary text, to a repeated terminal and to a
    // late failure alike.
    for (const auto& late : std::vector<E>{text("x"), completed(), failed(errors::FailureClass::transport, "t")}) {
        auto fed = enc.feed(late);
        expect_violation(fed ? std::nullopt : std::optional(fed.error()),
                         "Chat stream received an event after its terminal.");
    }
}

// Uses the overloads that append to a caller's buffer. Such a buffer may already hold frames, so a
// refused call must leave it byte for byte as it was, with no half-written chunk at the end.
TEST(ChatStream, RefusedCallLeavesNoFrameInTheBuffer) {
    auto enc = encoder();
    encode::FrameBuffer out;
    ASSERT_TRUE(enc.start(out));
    ASSERT_TRUE(enc.feed(text("a"), out));
    // Copied into its own string so that the later comparison is with the contents before the
    // refused call, not with the buffer's current state.
    auto before = std::string(out.text());
    // Index 7 has had no tool start, which makes its arguments a protocol violation.
    auto refused = enc.feed(tool_args(7, "{}"), out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(out.text(), before);
    // Two frames: the role chunk from start() and the chunk for "a".
    EXPECT_EQ(out.size(), 2u);
}

// ---- one event, one chunk ----

TEST(ChatStream, DeltaPerEventKind) {
    logprobs::ChoiceLogprobs lp;
    // One token with its log probability, its bytes and an empty list of alternatives. The refusal
    // list stays unset, so it is written as null, whereas the empty alternatives are written as
    // [].
    lp.content = std::vector<logprobs::TokenLogprob>{{"Hi", -0.5, std::vector<std::uint8_t>{72, 105}, {}}};
    struct Case {
        std::string name;
        E event;
        std::vector<std::string> frames;
    };
    // An empty frame list means the event is accepted and writes nothing. Reasoning falls in that
    // group because display and pass-through are both off by default, and usage because it is held
    // back until the terminal. A logprobs event without records still gives a chunk with an empty
    // delta.
    std::vector<Case> cases = {
        {"text", text("a\"b\n"), {chunk(R"({"content":"a\"b\n"})")}},
        {"provider text", provider_text("p"), {chunk(R"({"content":"p"})")}},
        {"refusal", refusal("no"), {chunk(R"({"refusal":"no"})")}},
        {"provider refusal", E::ProviderRefusalDelta{1, "i", "nope"}, {chunk(R"({"refusal":"nope"})")}},
        {"image", E::Image{"data:image/png;base64,AAAA"},
         {chunk(R"({"images":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})")}},
        {"logprobs without records", E::ChoiceLogprobsDelta{0, std::nullopt}, {chunk("{}")}},
        {"logprobs", E::ChoiceLogprobsDelta{0, lp},
         {chunk("{}", "null",
                R"({"content":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}],"refusal":null})")}},
        {"tool start", tool_start(0, "call_1", "lookup"),
         {chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"lookup","arguments":""}}]})")}},
        {"custom tool start", tool_start(2, "call_2", "patch", true),
         {chunk(R"({"tool_calls":[{"index":2,"id":"call_2","type":"custom","custom":{"name":"patch","input":""}}]})")}},
        {"gemini thought", events::gemini_thought_part(boost::json::object{{"thought", true}}), {}},
        {"output item", E::ProviderOutputItemStarted{}, {}},
        {"output item done", E::ProviderOutputItemCompleted{}, {}},
        {"thinking without display", E::ThinkingDelta{0, "hmm"}, {}},
        {"signature", E::ThinkingSignature{0, "sig"}, {}},
        {"redacted", E::RedactedThinking{0, "x"}, {}},
        {"encrypted", E::EncryptedReasoning{0, "rs", "enc"}, {}},
        {"route reasoning hidden", route_reasoning("r", "secret"), {}},
        {"annotation", E::ProviderTextAnnotation{0, "i", "{}"}, {}},
        {"text block", E::TextBlockStarted{0}, {}},
        {"citation", E::CitationDelta{0, "{}"}, {}},
        {"safeguard", E::SafeguardResults{boost::json::object{}}, {}},
        {"usage", usage(1, 2), {}},
    };
    for (const auto& c : cases) {
        // A fresh encoder for each case, since started tool calls and the reasoning route are
        // remembered and would leak into the next case.
        auto enc = encoder();
        ASSERT_TRUE(enc.start());
        auto fed = enc.feed(c.event);
        // Acceptance is checked apart from the frames, so that a refused event cannot pass as one
        // that merely writes nothing.
        ASSERT_TRUE(fed) << c.name << ": " << fed.error().message;
        EXPECT_EQ(*fed, c.frames) << c.name;
        expect_compact(*fed);
    }
}

TEST(ChatStream, ToolArgumentsCarryNeitherIdNorType) {
    auto enc = encoder();
    // Fragments of two open calls are interleaved. Each goes out as it arrives, with the index as
    // its link to the call, and the completions must match the joined fragments: "{\"a\":" plus
    // "1}" for call 0, "raw text" for call 1.
    auto r = run(enc, {tool_start(0, "c0", "f"), tool_start(1, "c1", "g", true), tool_args(0, "{\"a\":"),
                       tool_args(1, "raw text"), tool_args(0, "1}"), tool_done(0, "c0", "f", "{\"a\":1}"),
                       tool_done(1, "c1", "g", "raw text", true), completed()});
    ASSERT_FALSE(r.error) << r.error->message;
    // The role chunk, two starts, three fragments, the final chunk and the sentinel make eight.
    // The two completions are checked against the stream but write no frame of their own.
    ASSERT_EQ(r.frames.size(), 8u);
    EXPECT_EQ(r.frames[3], chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]})"));
    // The kind was given at the start of call 1, so its fragment goes under custom.input rather
    // than function.arguments.
    EXPECT_EQ(r.frames[4], chunk(R"({"tool_calls":[{"index":1,"custom":{"input":"raw text"}}]})"));
    EXPECT_EQ(r.frames[5], chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"));
    EXPECT_EQ(r.frames[6], chunk("{}", "\"tool_calls\""));
    EXPECT_EQ(r.frames[7], kDone);
}

TEST(ChatStream, FinishReasonByTerminal) {
    struct Case {
        std::string name;
        std::vector<E> events;
        std::string finish;
    };
    // An incomplete answer gives "length" whether or not there are tools. Otherwise a started tool
    // call gives "tool_calls", even if it never completed, and without one the result is "stop".
    // The non-streamed body differs on one point: a call that was started but not completed does
    // not count there, as the "started only" case of ChatBody shows.
    std::vector<Case> cases = {
        {"completed", {text("a"), completed()}, "\"stop\""},
        {"stop sequence", {text("a"), stop_at("END")}, "\"stop\""},
        {"paused", {paused()}, "\"stop\""},
        {"completed tool", {tool_start(0, "c", "f"), tool_args(0, "{}"), tool_done(0, "c", "f", "{}"), completed()},
         "\"tool_calls\""},
        {"started tool never completed", {tool_start(0, "c", "f"), completed()}, "\"tool_calls\""},
        {"paused with tool", {tool_start(0, "c", "f"), paused()}, "\"tool_calls\""},
        {"incomplete with tool", {tool_start(0, "c", "f"), incomplete()}, "\"length\""},
        {"incomplete", {incomplete()}, "\"length\""},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        auto r = run(enc, c.events);
        ASSERT_FALSE(r.error) << c.name << ": " << r.error->message;
        // Guards the index arithmetic below, which would wrap around on a shorter list.
        ASSERT_GE(r.frames.size(), 2u);
        // With usage chunks off, the final chunk sits directly before the sentinel. Its delta is
        // empty, since the finish reason travels apart from any content.
        EXPECT_EQ(r.frames[r.frames.size() - 2], chunk("{}", c.finish)) << c.name;
        EXPECT_EQ(r.frames.back(), kDone) << c.name;
        EXPECT_TRUE(enc.finished());
    }
}

TEST(ChatStream, EveryBrokenSequenceIsRefused) {
    struct Case {
        std::string name;
        std::vector<E> events;
        bool pass_route_reasoning;
        std::string message;
    };
    auto server_started = E::ServerToolUseStarted{0, "srv", "web_search"};
    E::ServerToolUseCompleted server_done;
    // Most cases are refused at the offending event, the carrier cases at the terminal. Index and
    // call id must each be unique: indexes 0 and 1 sharing the id "a" are refused. A route change
    // counts even when the new delta is empty. Passing reasoning through lifts the need for a
    // seal, but not the need for every started call to be complete.
    std::vector<Case> cases = {
        {"responses logprobs", {E::ProviderResponsesLogprobs{}}, false,
         "Responses probability events require the Responses encoder"},
        {"server tool start", {server_started}, false, "Chat cannot represent a provider server tool."},
        {"server tool args", {E::ServerToolArgumentsDelta{0, "{}"}}, false,
         "Chat cannot represent a provider server tool."},
        {"server tool done", {server_done}, false, "Chat cannot represent a provider server tool."},
        {"server tool result", {E::ServerToolResult{0, "{}"}}, false, "Chat cannot represent a provider server tool."},
        {"hosted start", {E::HostedToolItemStarted{}}, false,
         "Chat cannot represent a provider-hosted Responses tool item."},
        {"hosted progress", {E::HostedToolItemProgress{}}, false,
         "Chat cannot represent a provider-hosted Responses tool item."},
        {"hosted done", {E::HostedToolItemCompleted{}}, false,
         "Chat cannot represent a provider-hosted Responses tool item."},
        {"arguments before start", {tool_args(3, "{}")}, false, "Chat tool arguments arrived before tool-call start."},
        {"index started twice", {tool_start(0, "a", "f"), tool_start(0, "b", "f")}, false,
         "A Chat tool-call ID was started twice."},
        {"call id started twice", {tool_start(0, "a", "f"), tool_start(1, "a", "g")}, false,
         "A Chat tool-call ID was started twice."},
        {"completion never started", {tool_done(0, "a", "f", "{}")}, false,
         "Chat tool completion changed or duplicated its identity."},
        {"completion renamed", {tool_start(0, "a", "f"), tool_done(0, "a", "g", "")}, false,
         "Chat tool completion changed or duplicated its identity."},
        {"completion twice",
         {tool_start(0, "a", "f"), tool_args(0, "{}"), tool_done(0, "a", "f", "{}"), tool_done(0, "a", "f", "{}")},
         false, "Chat tool completion changed or duplicated its identity."},
        {"custom kind changed", {tool_start(0, "a", "f"), tool_done(0, "a", "f", "", true)}, false,
         "Chat tool completion changed its custom tool kind."},
        {"bytes changed", {tool_start(0, "a", "f"), tool_args(0, "{\"x\":1}"), tool_done(0, "a", "f", "{\"x\":2}")},
         false, "Chat tool completion changed streamed identity or bytes."},
        {"route changed", {route_reasoning("r1", "a"), route_reasoning("r2", "")}, false,
         "Chat reasoning content changed provider route."},
        {"carrier incomplete calls",
         {route_reasoning("r", "why"), tool_start(0, "a", "f"), tool_start(1, "b", "g"), tool_args(0, "{}"),
          tool_done(0, "a", "f", "{}"), completed()},
         false, "Chat reasoning content requires complete unique tool calls."},
        {"carrier incomplete calls even when passed through",
         {route_reasoning("r", "why"), tool_start(0, "a", "f"), stop_at("x")}, true,
         "Chat reasoning content requires complete unique tool calls."},
        {"carrier not sealed",
         {route_reasoning("r", "why"), tool_start(0, "a", "f"), tool_args(0, "{}"), tool_done(0, "a", "f", "{}"),
          completed()},
         false, "Chat reasoning content was not sealed by the gateway authority."},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        // Has to be set before the run, because it decides both how route reasoning is written and
        // whether the terminal asks for a sealed carrier.
        enc.pass_route_reasoning = c.pass_route_reasoning;
        auto r = run(enc, c.events);
        expect_violation(r.error, c.message);
        // A terminal closes the stream even when it is itself refused. Text sent afterwards gets
        // the after-terminal message, not the carrier error again.
        if (c.events.back().is_terminal()) {
            auto late = enc.feed(text("x"));
            ASSERT_FALSE(late) << c.name;
            EXPECT_EQ(late.error().message, "Chat stream received an event after its terminal.") << c.name;
        }
    }
}

TEST(ChatStream, RouteReasoningBound) {
    // The two halves add up to the bound only if it is even. With an odd bound the division would
    // leave them one byte short, and the extra "x" further down would still fit.
    std::string half(encode::kReasoningCarrierBound / 2, 'r');
    auto enc = encoder();
    ASSERT_TRUE(enc.start());
    // The encoder collects route reasoning for the carrier although neither display nor
    // pass-through is on, so the bound applies to text the client does not see.
    ASSERT_TRUE(enc.feed(route_reasoning("r", half)));
    ASSERT_TRUE(enc.feed(route_reasoning("r", half)));  // exactly the bound
    // The limit is on the running total, not on one delta: a single byte is refused once the total
    // stands at the bound.
    auto over = enc.feed(route_reasoning("r", "x"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message, "Chat reasoning content exceeded the gateway carrier bound.");
}

// ---- failure ----

TEST(ChatStream, FailedTerminalWritesErrorBodyThenSentinel) {
    // Usage is asked for and a complete report arrives, yet a failed stream writes no usage chunk.
    // The four frames are the role, the text, the error and the sentinel.
    auto enc = encoder(true);
    auto r = run(enc, {text("partial"), usage(3, 4), failed(errors::FailureClass::timeout, "provider timed out")});
    ASSERT_FALSE(r.error);
    ASSERT_EQ(r.frames.size(), 4u);
    // The error replaces the final chunk and has no id, choices or finish reason around it. A
    // timeout keeps the general "api_error" type and is told apart by its code.
    EXPECT_EQ(r.frames[2],
              "data: {\"error\":{\"message\":\"provider timed out\",\"type\":\"api_error\",\"param\":null,"
              "\"code\":\"deadline_exceeded\"}}\n\n");
    EXPECT_EQ(r.frames[3], kDone);
    EXPECT_TRUE(enc.finished());
}

TEST(ChatStream, RefusalFailureCarriesItsReason) {
    auto enc = encoder();
    auto r = run(enc, {E::Failed{errors::Failure::refusal(errors::RefusalReason::content_policy)}});
    ASSERT_FALSE(r.error);
    // With no text before the failure, the error directly follows the role chunk.
    ASSERT_EQ(r.frames.size(), 3u);
    // Compares just the end of the frame, so the wording of the message is left open while the
    // code, the reason and their order are fixed.
    EXPECT_NE(r.frames[1].find(R"("code":"refusal","refusal_reason":"content_policy"}})"), std::string::npos)
        << r.frames[1];
}

// ---- usage ----

TEST(ChatUsage, StreamChunkOnlyWithIncludeUsageAndACompleteUsage) {
    // The choices array is empty and the total is 10 + 5 = 15. Details the provider left out are
    // written as 0 but named in unreported_token_details, so a client can tell a reported zero
    // from a missing figure.
    std::string usage_frame =
        "data: {\"id\":\"" + kId +
        "\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt-test\",\"choices\":[],"
        "\"usage\":{\"prompt_tokens\":10,\"completion_tokens\":5,\"total_tokens\":15,\"prompt_tokens_details\":{"
        "\"cached_tokens\":0},\"completion_tokens_details\":{\"reasoning_tokens\":0},\"unreported_token_details\":["
        "\"cached_tokens\",\"cache_write_tokens\",\"reasoning_tokens\"]}}\n\n";
    struct Case {
        std::string name;
        bool include_usage;
        std::vector<E> events;
        bool usage_chunk;
    };
    // A report without input tokens is dropped and does not disturb an earlier complete one: after
    // 10/5, a lone output of 9 still leaves 10/5. A later complete report replaces the earlier one
    // instead of adding to it, so 1/1 followed by 10/5 gives 10/5, not 11/6.
    std::vector<Case> cases = {
        {"included", true, {usage(10, 5), completed()}, true},
        {"not asked", false, {usage(10, 5), completed()}, false},
        {"output only dropped", true, {usage(std::nullopt, 5), completed()}, false},
        {"later partial keeps the complete", true, {usage(10, 5), usage(std::nullopt, 9), completed()}, true},
        {"latest complete wins", true, {usage(1, 1), usage(10, 5), completed()}, true},
        {"incomplete terminal", true, {usage(10, 5), incomplete()}, true},
        {"failed terminal", true, {usage(10, 5), failed(errors::FailureClass::transport, "t")}, false},
    };
    for (const auto& c : cases) {
        // An ignored parameter is set in each case although usage_frame has no disclosure, so a
        // usage chunk that carried one would not match.
        auto enc = encoder(c.include_usage, {"seed"});
        auto r = run(enc, c.events);
        ASSERT_FALSE(r.error) << c.name;
        bool found = std::find(r.frames.begin(), r.frames.end(), usage_frame) != r.frames.end();
        EXPECT_EQ(found, c.usage_chunk) << c.name;
        if (c.usage_chunk) {
            EXPECT_EQ(r.frames[r.frames.size() - 2], usage_frame) << c.name;  // just before [DONE]
        }
    }
}

TEST(ChatUsage, DetailsTable) {
    struct Case {
        std::string name;
        events::Usage usage;
        std::string stream_usage;
        std::string completed_usage;
    };
    // Input and output stay at 10 and 5 while the optional details vary. An empty value means that
    // the provider did not report the figure, which is not the same as zero.
    auto make = [](std::optional<std::uint64_t> cached, std::optional<std::uint64_t> writes,
                   std::optional<std::uint64_t> writes_1h, std::optional<std::uint64_t> reasoning, bool fold) {
        events::Usage u;
        u.input_tokens = 10;
        u.output_tokens = 5;
        u.cached_input_tokens = cached;
        u.cache_creation_input_tokens = writes;
        u.cache_creation_1h_input_tokens = writes_1h;
        u.reasoning_tokens = reasoning;
        u.fold_cache_writes = fold;
        return u;
    };
    // Folding adds cache writes to the cached figure: 3 cached and 4 written give cached_tokens 7,
    // with the 4 still listed, while unfolded they stay 3 and 4. The prompt total is 10 either
    // way. Folding does not make up for a missing report: with 4 written and no cached figure,
    // cached_tokens is 4 but stays in the unreported list. The body has no such list and writes a
    // details group with nothing reported as null.
    std::vector<Case> cases = {
        {"nothing reported", make({}, {}, {}, {}, false),
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":0},"completion_tokens_details":{"reasoning_tokens":0},"unreported_token_details":["cached_tokens","cache_write_tokens","reasoning_tokens"]})",
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":null,"completion_tokens_details":null})"},
        {"folded cache writes", make(3, 4, {}, 2, true),
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":7,"cache_write_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}})",
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":7,"cache_write_tokens":4},"completion_tokens_details":{"reasoning_tokens":2}})"},
        {"unfolded cache writes", make(3, 4, 1, 2, false),
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":3,"cache_write_tokens":4,"cache_write_1h_tokens":1},"completion_tokens_details":{"reasoning_tokens":2}})",
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":3,"cache_write_tokens":4,"cache_write_1h_tokens":1},"completion_tokens_details":{"reasoning_tokens":2}})"},
        {"folded writes without cached", make({}, 4, {}, {}, true),
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":4},"completion_tokens_details":{"reasoning_tokens":0},"unreported_token_details":["cached_tokens","reasoning_tokens"]})",
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":4,"cache_write_tokens":4},"completion_tokens_details":null})"},
        {"cached only", make(6, {}, {}, {}, false),
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":6},"completion_tokens_details":{"reasoning_tokens":0},"unreported_token_details":["cache_write_tokens","reasoning_tokens"]})",
         R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":6},"completion_tokens_details":null})"},
    };
    for (const auto& c : cases) {
        auto enc = encoder(true);
        // Called directly on an encoder that was not started, so building a usage chunk does not
        // depend on the stream's progress.
        auto frame = enc.usage_chunk(c.usage);
        auto expected_frame = "data: {\"id\":\"" + kId +
                              "\",\"object\":\"chat.completion.chunk\",\"created\":1700000000,\"model\":\"gpt-test\","
                              "\"choices\":[],\"usage\":" +
                              c.stream_usage + "}\n\n";
        EXPECT_EQ(frame, expected_frame) << c.name;
        EXPECT_EQ(encode::completed_chat_usage(&c.usage), c.completed_usage) << c.name;
    }
    // Output tokens are still missing here, so the result is the JSON literal null as text, the
    // same as for no usage at all.
    events::Usage partial;
    partial.input_tokens = 4;
    EXPECT_EQ(encode::completed_chat_usage(&partial), "null");
    EXPECT_EQ(encode::completed_chat_usage(nullptr), "null");
    // A plain 64-bit sum of this maximum and 2 would wrap around to 1. The total is expected to
    // stop at the largest value instead.
    partial.input_tokens = UINT64_MAX;
    partial.output_tokens = 2;
    EXPECT_NE(encode::completed_chat_usage(&partial).find("\"total_tokens\":18446744073709551615"),
              std::string::npos);
}

TEST(ChatUsage, HostedSearchAnnotations) {
    // Each detail is reported, as zero, so no unreported list is written and the tail of each case
    // follows directly on the completion details.
    events::Usage u;
    u.input_tokens = 1;
    u.output_tokens = 1;
    u.cached_input_tokens = 0;
    u.cache_creation_input_tokens = 0;
    u.reasoning_tokens = 0;
    struct Case {
        std::string name;
        bool web;
        std::uint32_t tool_search;
        std::string tail;
    };
    std::vector<Case> cases = {
        {"none", false, 0, "}"},
        {"web", true, 0, R"(,"server_tool_use_details":{"web_search_requests":2}})"},
        {"tool search", false, 3, R"(,"server_tool_use_details":{"tool_search_requests":3}})"},
        {"both", true, 3, R"(,"server_tool_use_details":{"web_search_requests":2,"tool_search_requests":3}})"},
    };
    for (const auto& c : cases) {
        auto enc = encoder(true);
        // Just the request count, 2, shows up in usage. The second member, which finds annotations
        // in the answer, is left empty here.
        if (c.web) enc.web_search = encode::ChatWebSearch{2, {}};
        // A count of zero leaves its key out instead of writing a 0, and with neither search used
        // the whole server_tool_use_details object is absent.
        enc.tool_search_requests = c.tool_search;
        auto frame = enc.usage_chunk(u);
        std::string expected_usage =
            R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2,"prompt_tokens_details":{"cached_tokens":0,"cache_write_tokens":0},"completion_tokens_details":{"reasoning_tokens":0})" +
            c.tail + "}\n\n";
        EXPECT_TRUE(frame.ends_with(expected_usage)) << c.name << "\n" << frame;
    }
}

// ---- disclosure ----

TEST(ChatStream, IgnoredParametersOnEveryChunkButUsage) {
    // Switches on each optional chunk at once, so the disclosure is checked on reasoning, tools,
    // text, carrier, annotations and the final chunk in a single stream.
    auto enc = encoder(true, {"temperature", "top_k"});
    enc.display_reasoning = true;
    enc.web_search = encode::ChatWebSearch{
        1, [](std::string_view) { return std::vector<boost::json::value>{boost::json::object{{"type", "url_citation"}}}; }};
    // May be set this early because the encoder does not write it until the terminal.
    enc.sealed_reasoning = "sealed";
    auto r = run(enc, {E::ReasoningTextDelta{"think"}, route_reasoning("r", "why"), tool_start(0, "c", "f"),
                       tool_args(0, "{}"), tool_done(0, "c", "f", "{}"), text("t"), usage(1, 1), completed()});
    ASSERT_FALSE(r.error) << r.error->message;
    // Begins with a comma because it is pasted in after the choices array.
    const std::string disclosure = R"(,"x-quorvane-ignored-parameters":["temperature","top_k"])";
    // Role, two displayed reasoning chunks, tool start, arguments and text are frames 0 to 5. The
    // terminal then adds the carrier, the annotations, the final chunk, the usage and the sentinel
    // as frames 6 to 10. The tool completion and the usage event write nothing when they arrive.
    ASSERT_EQ(r.frames.size(), 11u);
    // With eleven frames this covers 0 to 8 and leaves out the usage chunk at 9, which has no
    // disclosure, and the sentinel at 10.
    for (std::size_t i = 0; i + 2 < r.frames.size(); ++i)
        EXPECT_TRUE(r.frames[i].ends_with("}]" + disclosure + "}\n\n")) << i << ": " << r.frames[i];
    EXPECT_EQ(r.frames[9].find("x-quorvane"), std::string::npos);
    EXPECT_EQ(r.frames[6], chunk(R"({"reasoning_content":"sealed"})", "null", "null", disclosure));
    EXPECT_EQ(r.frames[7], chunk(R"({"annotations":[{"type":"url_citation"}]})", "null", "null", disclosure));
    EXPECT_EQ(r.frames[8], chunk("{}", "\"tool_calls\"", "null", disclosure));
    expect_compact(r.frames);
}

// ---- reasoning ----

TEST(ChatStream, SealedCarrierPrecedesAnnotationsAndFinal) {
    // Declared before the encoder because the callback below holds a reference to it, so it has to
    // outlive the encoder.
    std::string seen_answer;
    auto enc = encoder();
    enc.web_search = encode::ChatWebSearch{1, [&](std::string_view answer) {
                                               seen_answer = answer;
                                               return std::vector<boost::json::value>{};
                                           }};
    // The terminal is left out of this list on purpose of order: the candidate can be read once
    // the calls are complete, and its seal must be in place before the terminal is fed.
    ASSERT_TRUE(enc.start());
    for (const auto& e : std::vector<E>{route_reasoning("r", "why"), text("A "), provider_text("[1]"),
                                        tool_start(0, "c", "f"), tool_args(0, "{}"), tool_done(0, "c", "f", "{}")})
        ASSERT_TRUE(enc.feed(e));
    auto candidate = enc.carrier().candidate();
    // There are two layers: the outer one fails on a broken sequence, and the inner one is empty
    // when the answer needs no carrier.
    ASSERT_TRUE(candidate && *candidate);
    EXPECT_EQ((*candidate)->assistant_content, "A ");  // provider message text is not assistant text
    enc.sealed_reasoning = "opaque==";
    // Ending at a stop sequence counts as a completion, so the carrier is written here as it would
    // be after an ordinary one. Without the value set above, this call would be refused as not
    // sealed.
    auto end = enc.feed(stop_at("STOP"));
    ASSERT_TRUE(end);
    ASSERT_EQ(end->size(), 3u);  // no annotations: the finder found none
    EXPECT_EQ((*end)[0], chunk(R"({"reasoning_content":"opaque=="})"));
    EXPECT_EQ((*end)[1], chunk("{}", "\"tool_calls\""));
    // The annotation finder gets the text as the client saw it, provider text included, and so
    // sees more than the "A " kept in the carrier.
    EXPECT_EQ(seen_answer, "A [1]");
}

TEST(ChatStream, CarrierStepOnlyForCompletions) {
    struct Case {
        std::string name;
        E terminal;
        bool pass_route;
        std::size_t frames_after_start;
    };
    // For the first two cases the four frames are tool start, arguments, final chunk and sentinel.
    // The pass-through case has a fifth, because "why" goes out as reasoning_content when it
    // arrives.
    std::vector<Case> cases = {
        {"paused never needs a carrier", paused(), false, 4},
        {"incomplete never needs a carrier", incomplete(), false, 4},
        {"passed through needs no carrier", completed(), true, 5},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        enc.pass_route_reasoning = c.pass_route;
        auto r = run(enc, {route_reasoning("r", "why"), tool_start(0, "c", "f"), tool_args(0, "{}"),
                           tool_done(0, "c", "f", "{}"), c.terminal});
        ASSERT_FALSE(r.error) << c.name << ": " << r.error->message;
        // Takes off the role chunk written by start().
        EXPECT_EQ(r.frames.size() - 1, c.frames_after_start) << c.name;
        for (const auto& f : r.frames) EXPECT_EQ(f.find("opaque"), std::string::npos);
    }
}

TEST(ChatStream, ReasoningPassThroughAndDisplay) {
    struct Case {
        std::string name;
        bool pass_route;
        bool display;
        std::vector<std::string> deltas;
    };
    // No terminal is fed, so the carrier rules do not apply and the frames show the deltas alone.
    // The empty route fragment must give no chunk.
    std::vector<E> events = {E::ReasoningSummaryDelta{0, 0, "rs", "plan"}, E::ReasoningSummaryDelta{0, 1, "rs", "more"},
                             E::ThinkingDelta{0, "think"}, route_reasoning("r", "route"), route_reasoning("r", ""),
                             E::ReasoningTextDelta{"txt"}};
    // A new source or summary part begins with a blank line, except the first text shown. With
    // both switches on, route text goes out as reasoning_content and is not repeated under
    // reasoning, yet the text after it still gets its separator.
    std::vector<Case> cases = {
        {"nothing shown", false, false, {}},
        {"displayed", false, true,
         {R"({"reasoning":"plan"})", R"({"reasoning":"\n\nmore"})", R"({"reasoning":"\n\nthink"})",
          R"({"reasoning":"\n\nroute"})", R"({"reasoning":"\n\ntxt"})"}},
        {"passed through", true, false, {R"({"reasoning_content":"route"})"}},
        {"both", true, true,
         {R"({"reasoning":"plan"})", R"({"reasoning":"\n\nmore"})", R"({"reasoning":"\n\nthink"})",
          R"({"reasoning_content":"route"})", R"({"reasoning":"\n\ntxt"})"}},
    };
    for (const auto& c : cases) {
        auto enc = encoder();
        enc.pass_route_reasoning = c.pass_route;
        enc.display_reasoning = c.display;
        auto r = run(enc, events);
        ASSERT_FALSE(r.error) << c.name;
        // Takes the role chunk from the actual output, so this comparison is about the deltas; the
        // chunk itself is checked in TextStreamIsByteExact.
        std::vector<std::string> expected = {r.frames.front()};
        for (const auto& d : c.deltas) expected.push_back(chunk(d));
        EXPECT_EQ(r.frames, expected) << c.name;
    }
    auto enc = encoder();
    enc.display_reasoning = true;
    // With no earlier reasoning there is nothing to separate, so the text stands alone. The call
    // works before start().
    EXPECT_EQ(enc.displayed_reasoning(E::ReasoningTextDelta{"x"}), std::vector<std::string>{chunk(R"({"reasoning":"x"})")});
    EXPECT_TRUE(enc.displayed_reasoning(text("not reasoning")).empty());
}

TEST(ChatStream, ChunkWithLogprobsWritesTheGivenDelta) {
    auto enc = encoder();
    // This function takes the finish reason as plain text and quotes it itself, unlike the chunk()
    // helper, which wants ready JSON. A null logprobs pointer is written as null.
    EXPECT_EQ(enc.chunk_with_logprobs(boost::json::object{{"content", "x"}}, "stop", nullptr),
              chunk(R"({"content":"x"})", "\"stop\""));
    logprobs::ChoiceLogprobs lp;
    // A present but empty list must be written as [], and the unset content list as null.
    lp.refusal = std::vector<logprobs::TokenLogprob>{};
    EXPECT_EQ(enc.chunk_with_logprobs(boost::json::object{}, std::nullopt, &lp),
              chunk("{}", "null", R"({"content":null,"refusal":[]})"));
}

// ---- reasoning carrier ----

TEST(ReasoningCarrier, CandidateTable) {
    struct Case {
        std::string name;
        std::vector<E> events;
        std::optional<std::string> candidate_json;  // nullopt: no candidate
        std::optional<std::string> refusal;
    };
    // Compares a candidate by the JSON argument built for the sealing call, which also fixes field
    // names and order. The 2 appears there as route_depth.
    auto seal = [](const encode::ReasoningCarrierCandidate& c) { return encode::seal_argument("req-1", 2, c); };
    // A candidate needs both reasoning and tool calls, but no terminal. Calls are listed in start
    // order, not by index or completion: index 1 starts first, so c1 comes before c0 although c0
    // completes first. Reasoning is joined across other events, "wh" and "y" giving "why". Without
    // assistant text the content is null, not an empty string. If one of several calls is left
    // open the result is an error, not a shorter list.
    std::vector<Case> cases = {
        {"reasoning without tools", {route_reasoning("r", "why"), text("a"), completed()}, std::nullopt, std::nullopt},
        {"tools without reasoning", {tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}")}, std::nullopt, std::nullopt},
        {"start order kept",
         {route_reasoning("r", "wh"), tool_start(1, "c1", "f"), tool_start(0, "c0", "g"), text("hi"),
          tool_done(0, "c0", "g", "{\"b\":2}"), route_reasoning("r", "y"), tool_done(1, "c1", "f", "{}")},
         R"({"request_id":"req-1","route_depth":2,"route_sha256":"r","content":"why","assistant_content":"hi","tool_calls":[{"call_id":"c1","name":"f","raw_arguments":"{}"},{"call_id":"c0","name":"g","raw_arguments":"{\"b\":2}"}]})",
         std::nullopt},
        {"provider text is not assistant content",
         {route_reasoning("r", "w"), provider_text("p"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}")},
         R"({"request_id":"req-1","route_depth":2,"route_sha256":"r","content":"w","assistant_content":null,"tool_calls":[{"call_id":"c","name":"f","raw_arguments":"{}"}]})",
         std::nullopt},
        {"one of two completed", {route_reasoning("r", "w"), tool_start(0, "a", "f"), tool_start(1, "b", "f"),
                                  tool_done(0, "a", "f", "{}")},
         std::nullopt, "Chat reasoning content requires complete unique tool calls."},
        {"empty fragment of another route", {route_reasoning("r", ""), route_reasoning("s", "")}, std::nullopt,
         "Chat reasoning content changed provider route."},
    };
    for (const auto& c : cases) {
        auto candidate = encode::reasoning_carrier_candidate(c.events);
        if (c.refusal) {
            ASSERT_FALSE(candidate) << c.name;
            expect_violation(candidate.error(), *c.refusal);
            // A refused result holds no candidate, so the checks below must be skipped.
            continue;
        }
        ASSERT_TRUE(candidate) << c.name << ": " << candidate.error().message;
        // Compares presence first, so the double dereference below is reached with a value in both
        // layers.
        ASSERT_EQ(candidate->has_value(), c.candidate_json.has_value()) << c.name;
        if (c.candidate_json) {
            EXPECT_EQ(seal(**candidate), *c.candidate_json) << c.name;
        }
    }
}

TEST(ReasoningCarrier, SealedCarrierReply) {
    using Reply = std::expected<std::string, errors::PublicError>;
    struct Case {
        std::string name;
        Reply reply;
        std::optional<std::string> carrier;
        errors::FailureClass failure_class;
        std::string message;
    };
    // A failed bridge call and an unusable reply are told apart: the first becomes
    // malformed_response, the second internal. Unknown keys such as "extra" are ignored, but
    // "carrier" has to be a string, so the number 1 counts as missing. The class and message in
    // the success row are fillers that are not compared.
    std::vector<Case> cases = {
        {"carrier", Reply(R"({"carrier":"abc","extra":1})"), "abc", {}, ""},
        {"bridge error", Reply(std::unexpected(errors::PublicError::make(500, "internal_error", "x", "api_error"))),
         std::nullopt, errors::FailureClass::malformed_response,
         "provider reasoning continuation could not be authenticated"},
        {"not json", Reply("carrier"), std::nullopt, errors::FailureClass::internal,
         "gateway returned an invalid reasoning carrier response"},
        {"not an object", Reply("[]"), std::nullopt, errors::FailureClass::internal,
         "gateway omitted the authenticated reasoning carrier"},
        {"carrier not text", Reply(R"({"carrier":1})"), std::nullopt, errors::FailureClass::internal,
         "gateway omitted the authenticated reasoning carrier"},
    };
    for (const auto& c : cases) {
        // Created anew for each case so that lines captured in one do not count in the next.
        test::DiagCapture diag;
        auto sealed = encode::sealed_carrier(c.reply);
        if (c.carrier) {
            ASSERT_TRUE(sealed) << c.name;
            EXPECT_EQ(*sealed, *c.carrier);
            EXPECT_TRUE(diag.lines.empty()) << c.name;
            continue;
        }
        ASSERT_FALSE(sealed) << c.name;
        // A reply the gateway read and refused is named on standard error; a failed call is not a reply.
        EXPECT_EQ(diag.has(R"("method":"seal_reasoning_content")"), c.reply.has_value()) << c.name;
        EXPECT_EQ(sealed.error().failure_class, c.failure_class) << c.name;
        EXPECT_EQ(sealed.error().safe_message, c.message) << c.name;
        // Neither kind of failure may lead to another attempt, on the same deployment or on a
        // different one.
        EXPECT_FALSE(sealed.error().retryable_same_deployment);
        EXPECT_FALSE(sealed.error().failover_eligible);
    }
}

// ---- non-streamed body ----

std::string chat_body(const std::vector<E>& events, std::vector<std::string> ignored = {},
                      std::optional<std::string> sealed = std::nullopt, bool pass = false, bool display = false) {
    // Builds the body in one go from the whole event list, without a stream encoder.
    auto body = encode::completed_chat_body_with_carrier(kRequest, "gpt-test", kCreated, events, ignored, sealed, pass,
                                                         display);
    // An error comes back as text, so a table case that is refused by mistake shows the reason in
    // the failed comparison.
    if (!body) return "error: " + body.error().message;
    return body->text;
}

logprobs::ChoiceLogprobs body_logprobs() {
    logprobs::ChoiceLogprobs lp;
    lp.content = std::vector<logprobs::TokenLogprob>{{"Hi", -0.5, std::vector<std::uint8_t>{72, 105}, {}}};
    return lp;
}

// The body uses the same id as the stream, but the object is "chat.completion" and the choice has
// a "message" in place of a "delta". The text ends there, with the object open, for the case to
// continue.
std::string body_prefix() {
    return "{\"id\":\"" + kId + "\",\"object\":\"chat.completion\",\"created\":1700000000,\"model\":\"gpt-test\","
                                 "\"choices\":[{\"index\":0,\"message\":";
}

TEST(ChatBody, Table) {
    struct Case {
        std::string name;
        std::vector<E> events;
        std::string message_and_rest;  // after the prefix
        std::optional<std::string> sealed = std::nullopt;
        bool pass = false;
        bool display = false;
    };
    // Pieces are joined per field: "Hel" and the provider's "lo" become "Hello", and the two
    // refusal parts one refusal. Calls that did not complete are left out and do not affect the
    // finish reason, so "started only" ends in "stop". A given seal is written only when there is
    // a candidate, which reasoning without tools does not make. Thinking blocks 0 and 1 are
    // separated by a blank line, as in the stream.
    std::vector<Case> cases = {
        {"text", {text("Hel"), provider_text("lo"), completed()},
         R"({"role":"assistant","content":"Hello","refusal":null},"finish_reason":"stop","logprobs":null}],"usage":null})"},
        {"refusal", {refusal("I "), E::ProviderRefusalDelta{0, "i", "can't"}, completed()},
         R"({"role":"assistant","content":null,"refusal":"I can't"},"finish_reason":"stop","logprobs":null}],"usage":null})"},
        {"tool calls",
         {tool_start(0, "c0", "f"), tool_args(0, "{}"), tool_done(0, "c0", "f", "{}"), tool_start(1, "c1", "p", true),
          tool_done(1, "c1", "p", "diff", true), tool_start(2, "c2", "never"), usage(7, 3), completed()},
         R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c0","type":"function","function":{"name":"f","arguments":"{}"}},{"id":"c1","type":"custom","custom":{"name":"p","input":"diff"}}]},"finish_reason":"tool_calls","logprobs":null}],"usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":10,"prompt_tokens_details":null,"completion_tokens_details":null}})"},
        {"started only", {tool_start(0, "c0", "f"), text("x"), completed()},
         R"({"role":"assistant","content":"x","refusal":null},"finish_reason":"stop","logprobs":null}],"usage":null})"},
        {"incomplete with tools", {tool_start(0, "c0", "f"), tool_done(0, "c0", "f", "{}"), incomplete()},
         R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c0","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"length","logprobs":null}],"usage":null})"},
        {"image", {E::Image{"data:image/gif;base64,R0"}, completed()},
         R"({"role":"assistant","content":null,"refusal":null,"images":[{"type":"image_url","image_url":{"url":"data:image/gif;base64,R0"}}]},"finish_reason":"stop","logprobs":null}],"usage":null})"},
        {"two images, escaped text and probabilities",
         {text("a\"b\n\u00e9"), E::Image{"data:image/gif;base64,R0"}, E::Image{"data:image/png;base64,AA"},
          E::ChoiceLogprobsDelta{0, body_logprobs()}, completed()},
         R"({"role":"assistant","content":"a\"b\né","refusal":null,"images":[{"type":"image_url","image_url":{"url":"data:image/gif;base64,R0"}},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA"}}]},"finish_reason":"stop","logprobs":{"content":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}],"refusal":null}}],"usage":null})"},
        {"sealed carrier",
         {route_reasoning("r", "why"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), stop_at("S")},
         R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"SEALED"},"finish_reason":"tool_calls","logprobs":null}],"usage":null})",
         "SEALED"},
        {"carrier without candidate is not written", {route_reasoning("r", "why"), completed()},
         R"({"role":"assistant","content":null,"refusal":null},"finish_reason":"stop","logprobs":null}],"usage":null})",
         "SEALED"},
        {"passed through",
         {route_reasoning("r", "wh"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), route_reasoning("r", "y"),
          completed()},
         R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}],"reasoning_content":"why"},"finish_reason":"tool_calls","logprobs":null}],"usage":null})",
         std::nullopt, true},
        {"paused with carrier candidate needs none",
         {route_reasoning("r", "why"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), paused()},
         R"({"role":"assistant","content":null,"refusal":null,"tool_calls":[{"id":"c","type":"function","function":{"name":"f","arguments":"{}"}}]},"finish_reason":"tool_calls","logprobs":null}],"usage":null})"},
        {"displayed reasoning",
         {E::ThinkingDelta{0, "a"}, E::ThinkingDelta{1, "b"}, route_reasoning("r", "c"), text("x"), completed()},
         R"({"role":"assistant","content":"x","refusal":null,"reasoning":"a\n\nb\n\nc"},"finish_reason":"stop","logprobs":null}],"usage":null})",
         std::nullopt, false, true},
        {"events after the terminal still count", {text("a"), completed(), text("b"), usage(1, 2)},
         R"({"role":"assistant","content":"ab","refusal":null},"finish_reason":"stop","logprobs":null}],"usage":{"prompt_tokens":1,"completion_tokens":2,"total_tokens":3,"prompt_tokens_details":null,"completion_tokens_details":null}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chat_body(c.events, {}, c.sealed, c.pass, c.display), body_prefix() + c.message_and_rest) << c.name;

    // The disclosure is a top-level key here too, placed last, after usage.
    EXPECT_EQ(chat_body({text("a"), completed()}, {"n", "seed"}),
              body_prefix() +
                  R"({"role":"assistant","content":"a","refusal":null},"finish_reason":"stop","logprobs":null}],"usage":null,"x-quorvane-ignored-parameters":["n","seed"]})");
}

TEST(ChatBody, Refusals) {
    struct Case {
        std::string name;
        std::vector<E> events;
        std::uint16_t status;
        std::string code;
        std::string message;
    };
    // A missing terminal is reported as all_routes_failed, unlike a broken sequence, and an empty
    // list is treated the same way. A pause lifts the need for a seal, but with reasoning present
    // an open tool call is still refused.
    std::vector<Case> cases = {
        {"empty", {}, 502, "all_routes_failed", "Provider stream ended without a terminal result."},
        {"no terminal", {text("a")}, 502, "all_routes_failed", "Provider stream ended without a terminal result."},
        {"not sealed", {route_reasoning("r", "w"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), completed()},
         502, "invalid_provider_stream", "Chat reasoning content was not sealed by the gateway authority."},
        {"paused with uncompleted call", {route_reasoning("r", "w"), tool_start(0, "c", "f"), paused()}, 502,
         "invalid_provider_stream", "Chat reasoning content requires complete unique tool calls."},
    };
    for (const auto& c : cases) {
        auto body = encode::completed_chat_body_with_carrier(kRequest, "m", 0, c.events, {}, std::nullopt, false, false);
        ASSERT_FALSE(body) << c.name;
        EXPECT_EQ(body.error().status_code, c.status) << c.name;
        EXPECT_EQ(body.error().code, c.code) << c.name;
        EXPECT_EQ(body.error().error_type, "api_error") << c.name;
        EXPECT_EQ(body.error().message, c.message) << c.name;
    }
}

TEST(ChatBody, ResultRecord) {
    // A failed terminal is not an error of this function: it returns a record with failure set,
    // and the tool names and usage gathered before the failure stay in it.
    auto failed_body = encode::completed_chat_body_with_carrier(
        kRequest, "m", 0,
        {text("a"), tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), tool_start(1, "d", "f"),
         tool_done(1, "d", "f", "{}"), usage(4, 5), failed(errors::FailureClass::transport, "cut")},
        {}, std::nullopt, false, false);
    ASSERT_TRUE(failed_body);
    ASSERT_TRUE(failed_body->failure);
    EXPECT_EQ(failed_body->failure->safe_message, "cut");
    // A failed answer has neither a JSON value nor text, so callers must look at failure before
    // using either.
    EXPECT_TRUE(failed_body->body.is_null());
    EXPECT_TRUE(failed_body->text.empty());
    EXPECT_FALSE(failed_body->incomplete);
    // Both calls use the tool "f", and the name is listed once.
    EXPECT_EQ(failed_body->tool_names, std::vector<std::string>{"f"});
    ASSERT_TRUE(failed_body->usage);
    EXPECT_EQ(failed_body->usage->output_tokens, 5u);

    auto cut = encode::completed_chat_body_with_carrier(kRequest, "m", 0, {text("a"), incomplete()}, {}, std::nullopt,
                                                        false, false);
    ASSERT_TRUE(cut);
    // Being cut short is a flag on an otherwise normal result, not a failure.
    EXPECT_TRUE(cut->incomplete);
    EXPECT_FALSE(cut->failure);
}

// ---- representative scenarios: the stream and the body must agree; fixtures for SDK tests ----

struct Scenario {
    // Goes into the fixture file names and the request id, so it must be unique among the
    // scenarios.
    std::string name;
    std::vector<E> events;
    // Affects the stream alone, since the body function takes no such switch.
    bool include_usage = true;
    std::vector<std::string> ignored = {};
    // Given to both the stream encoder and the body function, so that both write the same carrier.
    std::optional<std::string> sealed = std::nullopt;
};

std::vector<Scenario> scenarios() {
    // Cached and reasoning tokens are reported but cache writes are not, so the stream's usage
    // chunk names cache_write_tokens as unreported.
    auto with_usage = [](std::uint64_t in, std::uint64_t out) {
        E::Usage u;
        u.usage.input_tokens = in;
        u.usage.output_tokens = out;
        u.usage.cached_input_tokens = 2;
        u.usage.reasoning_tokens = 1;
        return E(u);
    };
    // The text scenario mixes two-byte and three-byte UTF-8 characters with quotes and a newline
    // to exercise escaping. The parallel calls interleave their fragments and complete in the
    // opposite order to their starts. The carrier scenario supplies its seal up front.
    return {
        {"text", {text("Hello"), text(", "), text("world \u00e9\u2603 \"quoted\"\n"), with_usage(12, 4), completed()}},
        {"tool_calls",
         {text("Let me check."), tool_start(0, "call_a", "get_weather"), tool_args(0, "{\"city\":"),
          tool_args(0, "\"Paris\"}"), tool_done(0, "call_a", "get_weather", "{\"city\":\"Paris\"}"), with_usage(30, 12),
          completed()},
         true,
         {"temperature"}},
        {"parallel_tools",
         {tool_start(0, "call_a", "get_weather"), tool_start(1, "call_b", "get_time"), tool_args(0, "{\"city\":"),
          tool_args(1, "{\"tz\":\"UTC\"}"), tool_args(0, "\"Oslo\"}"),
          tool_done(1, "call_b", "get_time", "{\"tz\":\"UTC\"}"),
          tool_done(0, "call_a", "get_weather", "{\"city\":\"Oslo\"}"), with_usage(40, 20), completed()}},
        {"refusal", {refusal("I can't "), refusal("help with that."), completed()}, false},
        {"length", {text("A very long ans"), with_usage(5, 16), incomplete()}},
        {"carrier",
         {route_reasoning("route-hash", "Need weather."), tool_start(0, "call_r", "get_weather"),
          tool_args(0, "{\"city\":\"Rome\"}"), tool_done(0, "call_r", "get_weather", "{\"city\":\"Rome\"}"),
          with_usage(9, 9), completed()},
         true,
         {},
         "sealed-carrier-v1"},
        // A failed answer has no body: the route answers with the error instead.
        {"failed", {text("Partial"), failed(errors::FailureClass::provider_internal, "provider stream failed")}},
    };
}

// The encoder's fixture of that name (rewritten instead with QVN_UPDATE_FIXTURES=1).
void check_fixture(const std::string& name, const std::string& bytes) {
    // QVN_FIXTURES_DIR is a macro that must be defined as a string when this test is compiled.
    test::check_fixture(std::string(QVN_FIXTURES_DIR) + "/encode/" + name, bytes);
}

TEST(ChatScenarios, StreamAndBodyFixtures) {
    for (const auto& s : scenarios()) {
        // The public id is derived from the request id, so each scenario has its own. The body
        // call below must use the same request, model and creation time for the two fixtures to
        // describe one answer.
        auto enc = ChatSseEncoder::new_with_ignored("req-" + s.name, "gpt-test", kCreated, s.include_usage, s.ignored);
        enc.sealed_reasoning = s.sealed;
        auto r = run(enc, s.events);
        ASSERT_FALSE(r.error) << s.name << ": " << r.error->message;
        expect_compact(r.frames);
        std::string stream;
        // Frames are joined with nothing between them, as each already ends in its blank line.
        for (const auto& f : r.frames) stream += f;
        check_fixture(s.name + ".chat.sse", stream);

        auto body = encode::completed_chat_body_with_carrier("req-" + s.name, "gpt-test", kCreated, s.events, s.ignored,
                                                             s.sealed, false, false);
        ASSERT_TRUE(body) << s.name;
        // A failed scenario therefore has a stream fixture but no body fixture.
        if (body->failure) continue;
        // The newline belongs to the fixture file, not to the body text.
        check_fixture(s.name + ".chat.json", body->text + "\n");
    }
}

}  // namespace
}  // namespace qvn
