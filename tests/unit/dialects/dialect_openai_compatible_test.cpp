/*
 * Drives a Normalizer with hand-written OpenAI-compatible stream frames and compares what comes
 * out: events as compact JSON text, a failure when a frame is refused, and diagnostic lines where
 * a test captures them. The local helpers build frames and feed them through one stream, and the
 * tables list input frames beside the exact events or message expected. State lives in the
 * Normalizer, so frame order matters: tool fragments, usage, refusals and the declared finish
 * gather over several frames and are settled at [DONE] or at the end of the body. The last tests
 * leave hand-written frames for the framing chosen per dialect and the recorded corpus.
 */
#include "base/base64.hpp"
#include "json/diag.hpp"
#include "dialects/dialects.hpp"
#include "framing/frame_decoder.hpp"
#include "json/writer.hpp"
#include "events/json_view.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"
#include "state_access.hpp"

#include "support/stream_corpus.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace qvn;
using dialects::ChatLogprobs;
using dialects::Dialect;
using dialects::Normalizer;
using dialects::openai::compatible::CompatibleStep;

namespace {

using qvn::test::DiagCapture;

// What one run gave. Both parts can be filled: when a later frame fails, the events of the earlier
// frames stay in the list, and ChangedIdentityFails relies on that.
struct Outcome {
    // Expected values are compared as text, so key order, spacing and null fields are part of what
    // the tests fix.
    std::vector<std::string> events;  // compact JSON views of every event produced
    // Set when feed or on_stream_end returns an error. A failure the provider declares inside the
    // stream is not put here; it arrives as an event of kind "failed".
    std::optional<errors::Failure> failure;
};

// Feeds the frames in order (stopping at the first failure), then ends the stream when asked.
Outcome run(Normalizer& n, const std::vector<std::string>& frames, bool end = false) {
    // The normalizer belongs to the caller and keeps its state after the return, so a test can
    // call this several times to continue one stream, or inspect the normalizer afterwards.
    Outcome out;
    for (const auto& data : frames) {
        auto fed = n.feed(dialects::Frame{data, std::nullopt});
        if (!fed) {
            // Returning here also skips on_stream_end, so a refused frame is never followed by
            // events for the end of the body.
            out.failure = std::move(fed.error());
            return out;
        }
        // A frame can produce no event, one or several; they are appended in the order given,
        // which lets tests check order within a frame as well as between frames.
        for (const auto& e : *fed) out.events.push_back(encode::compact_json(events::simplified_event(e)));
    }
    // Ending is separate from [DONE]: with end left false, a test sees only what the frames
    // themselves caused, and a stream without [DONE] simply stops with no terminal event.
    if (end) {
        auto ended = n.on_stream_end();
        if (!ended) {
            out.failure = std::move(ended.error());
            return out;
        }
        for (const auto& e : *ended) out.events.push_back(encode::compact_json(events::simplified_event(e)));
    }
    return out;
}

// Uses a new normalizer with default options and discards it, so table cases cannot affect one
// another. Tests that need options or want to look at the state afterwards build their own.
Outcome run(const std::vector<std::string>& frames, bool end = false) {
    Normalizer n(Dialect::openai_compatible);
    return run(n, frames, end);
}

// Both arguments are pasted in as raw JSON. The extra text lands inside the choice object after
// the delta, so it must start with a comma: chunk("{}", ",\"finish_reason\":3") gives a choice of
// {"index":0,"delta":{},"finish_reason":3}.
std::string chunk(std::string_view delta, std::string_view extra = "") {
    std::string out = R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":)";
    out += delta;
    out += extra;
    out += "}]}";
    return out;
}

// The reason is placed between quotes without escaping, so it must be plain text. A null or
// numeric finish reason has to go through the second argument of chunk instead.
std::string finish(std::string_view reason) {
    return R"({"choices":[{"index":0,"delta":{},"finish_reason":")" + std::string(reason) + R"("}]})";
}

// This marker is not JSON, yet it is fed as frame data like the rest, so it has to be recognised
// before any parsing.
const std::string kDone = "[DONE]";

}  // namespace

// ---- Frames that break the protocol ----

TEST(CompatibleMalformed, FramesAreRefusedWithTheirMessage) {
    // The message is compared in full, so rewording one in the dialect code means editing this
    // table too.
    struct Case {
        std::string frame;
        std::string message;
    };
    // The key list in the choices message is bounded. Keys that are not identifiers are replaced
    // by "non-identifier" before sorting, which is why "choices" precedes them. Nine keys show
    // eight and an ellipsis, so "zeta", last in order, is left out. A 36-character key is cut to
    // 32. The delta may be missing only when both content filter fields are objects: one alone, or
    // an array as the second, is still refused.
    const std::vector<Case> cases = {
        {"[1]", "provider stream event must be a JSON object"},
        {R"({"usage":3,"choices":[]})", "OpenAI-compatible usage must be an object"},
        {R"({"delta":{"content":"x"}})", "OpenAI-compatible choices must be an array (frame keys: delta)"},
        {R"({"choices":{}})", "OpenAI-compatible choices must be an array (frame keys: choices)"},
        {R"({"choices":"x","bad key":1,"":2})",
         "OpenAI-compatible choices must be an array (frame keys: choices, non-identifier, non-identifier)"},
        {R"({"choices":1,"zeta":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1})",
         "OpenAI-compatible choices must be an array (frame keys: b, c, choices, d, e, f, g, h, \u2026)"},
        {R"({"choices":1,"abcdefghijklmnopqrstuvwxyz0123456789":1})",
         "OpenAI-compatible choices must be an array (frame keys: abcdefghijklmnopqrstuvwxyz012345, choices)"},
        {R"({"error":null})", "OpenAI-compatible choices must be an array (frame keys: error)"},
        {R"({"choices":[{"delta":{}},{"delta":{}}]})", "OpenAI-compatible stream must contain one choice"},
        {R"({"choices":[1]})", "OpenAI-compatible choice must be an object"},
        {R"({"choices":[{"index":0}]})", "OpenAI-compatible delta must be an object"},
        {R"({"choices":[{"delta":null}]})", "OpenAI-compatible delta must be an object"},
        {R"({"choices":[{"delta":[]}]})", "OpenAI-compatible delta must be an object"},
        {R"({"choices":[{"content_filter_results":{}}]})", "OpenAI-compatible delta must be an object"},
        {R"({"choices":[{"content_filter_results":{},"content_filter_offsets":[]}]})",
         "OpenAI-compatible delta must be an object"},
        {chunk(R"({"content":[3]})"), "OpenAI-compatible content part must be an object"},
        {chunk(R"({"content":[{"type":"text","text":1}]})"), "OpenAI-compatible text part must be text"},
        {chunk(R"({"images":{}})"), "Chat images must be an array"},
        {chunk(R"({"tool_calls":{}})"), "OpenAI-compatible tool_calls must be an array"},
        {chunk(R"({"tool_calls":[1]})"), "OpenAI-compatible tool call must be an object"},
        {chunk(R"({"tool_calls":[{"function":{}}]})"), "OpenAI-compatible tool index must be a non-negative integer"},
        {chunk(R"({"tool_calls":[{"index":-1,"function":{}}]})"),
         "OpenAI-compatible tool index must be a non-negative integer"},
        {chunk(R"({"tool_calls":[{"index":1.5,"function":{}}]})"),
         "OpenAI-compatible tool index must be a non-negative integer"},
        {chunk(R"({"tool_calls":[{"index":"0","function":{}}]})"),
         "OpenAI-compatible tool index must be a non-negative integer"},
        {chunk(R"({"tool_calls":[{"index":0}]})"), "OpenAI-compatible tool function must be an object"},
        {chunk(R"({"tool_calls":[{"index":0,"function":"f"}]})"), "OpenAI-compatible tool function must be an object"},
        {chunk(R"({"tool_calls":[{"index":0,"id":5,"function":{}}]})"), "OpenAI-compatible tool ID must be text"},
        {chunk(R"({"tool_calls":[{"index":0,"function":{"name":["f"]}}]})"),
         "OpenAI-compatible tool name must be text"},
        {chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":{}}}]})"),
         "OpenAI-compatible argument delta must be text"},
    };
    for (const auto& c : cases) {
        // The frame opens its own stream, so the refusal cannot depend on earlier frames.
        Outcome r = run({c.frame});
        // Stops the whole test when a frame is accepted, because the lines below dereference the
        // failure. The streamed frame text shows which row it was.
        ASSERT_TRUE(r.failure.has_value()) << c.frame;
        EXPECT_EQ(r.failure->safe_message, c.message) << c.frame;
        EXPECT_EQ(r.failure->failure_class, errors::FailureClass::malformed_response) << c.frame;
        // The two flags together say that a malformed stream may be moved to another deployment
        // but must not be tried again on the same one.
        EXPECT_TRUE(r.failure->failover_eligible) << c.frame;
        EXPECT_FALSE(r.failure->retryable_same_deployment) << c.frame;
        EXPECT_TRUE(r.events.empty()) << c.frame;
    }
}

// The frame is cut off after the colon. Only the start of the message is fixed, since the parser's
// own detail follows it.
TEST(CompatibleMalformed, TextThatIsNotJson) {
    // Created before the run so that the line written while the frame is being fed is captured.
    DiagCapture diag;
    Outcome r = run({"{\"choices\":"});
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_TRUE(r.failure->safe_message.starts_with("provider stream event is not valid JSON: "))
        << r.failure->safe_message;
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_NE(diag.lines[0].find("\"malformed_stream_frame\""), std::string::npos);
}

// Usage is read even though the choices array is empty. The test asks only that the message names
// the offending field, leaving the rest of the wording to the usage reader.
TEST(CompatibleMalformed, UsageReaderErrorsBecomeTheMessage) {
    Outcome r = run({R"({"usage":{"prompt_tokens":-1},"choices":[]})"});
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->failure_class, errors::FailureClass::malformed_response);
    EXPECT_NE(r.failure->safe_message.find("prompt_tokens"), std::string::npos) << r.failure->safe_message;
}

// The frame holds good text followed by a tool call without its function object. The text must not
// leak out when the later part fails, and the output flag must stay false, or the stream would
// count as having produced output nobody received.
TEST(CompatibleMalformed, AFailingFrameReturnsNoneOfItsEvents) {
    Normalizer n(Dialect::openai_compatible);
    Outcome r = run(n, {chunk(R"({"content":"kept?","tool_calls":[{"index":0}]})")});
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_TRUE(r.events.empty());
    EXPECT_FALSE(n.output_seen());
}

TEST(CompatibleMalformed, ReasoningOfAnotherKindFailsOnlyWithARoute) {
    const std::string frame = chunk(R"({"reasoning_content":{"text":"x"}})");
    // Without a route, a reasoning value that is not text is skipped, and the same frame passes.
    EXPECT_FALSE(run({frame}).failure.has_value());
    Normalizer routed(Dialect::openai_compatible, {.reasoning_content_route = "r"});
    // The routed normalizer is used again below after this failure: a refused frame does not stop
    // it from reading the next one.
    Outcome r = run(routed, {frame});
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->safe_message, "Fireworks reasoning_content delta must be text");
    // "reasoning" is read only when "reasoning_content" is absent or null.
    Outcome fallback = run(routed, {chunk(R"({"reasoning_content":null,"reasoning":7})")});
    // The null lets the number 7 in "reasoning" be read, and the message still names
    // reasoning_content, so one message serves both fields.
    ASSERT_TRUE(fallback.failure.has_value());
    EXPECT_EQ(fallback.failure->safe_message, "Fireworks reasoning_content delta must be text");
}

// Four base64 characters hold three bytes, fewer than the eight-byte PNG signature, so the URL is
// well formed but what it carries cannot be a PNG.
TEST(CompatibleMalformed, AnInvalidImageIsRefused) {
    Outcome r = run({chunk(R"({"images":[{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}]})")});
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_EQ(r.failure->safe_message, "provider returned an invalid generated image");
    EXPECT_EQ(r.failure->failure_class, errors::FailureClass::malformed_response);
}

// ---- Content ----

TEST(CompatibleStream, DeltasBecomeEvents) {
    // The rule names the case in the failure output, which matters because the frames alone do not
    // say what is being checked.
    struct Case {
        const char* rule;
        // An empty events list beside these frames means they are accepted and yield nothing,
        // which is different from being refused.
        std::vector<std::string> frames;
        std::vector<std::string> events;
    };
    // Empty values differ by field: empty content or reasoning gives no event, while an empty
    // refusal gives a refusal_delta with empty text. Presence decides between the reasoning
    // fields, so an empty reasoning_content hides "c" in "reasoning" and nothing is emitted. Usage
    // is held back and sent just before the terminal event. After [DONE] input is dropped before
    // parsing, so "not json" does no harm. A finish frame alone emits nothing; the completed event
    // waits for [DONE].
    const std::vector<Case> cases = {
        {"done alone completes", {kDone}, {R"({"kind":"completed"})"}},
        {"text then done",
         {chunk(R"({"role":"assistant","content":""})"), chunk(R"({"content":"Hel"})"), chunk(R"({"content":"lo"})"),
          finish("stop"), kDone},
         {R"({"kind":"text_delta","text":"Hel"})", R"({"kind":"text_delta","text":"lo"})", R"({"kind":"completed"})"}},
        {"content that is neither text nor array is ignored", {chunk(R"({"content":5})"), chunk(R"({"content":null})")}, {}},
        {"content parts", {chunk(R"({"content":[{"type":"thinking","thinking":"t"},{"type":"text","text":"x"}]})")},
         {R"({"kind":"reasoning_text_delta","text":"t"})", R"({"kind":"text_delta","text":"x"})"}},
        {"reasoning_content and reasoning", {chunk(R"({"reasoning_content":"a"})"), chunk(R"({"reasoning":"b"})"),
                                             chunk(R"({"reasoning_content":"","reasoning":"c"})")},
         {R"({"kind":"reasoning_text_delta","text":"a"})", R"({"kind":"reasoning_text_delta","text":"b"})"}},
        {"metadata frames yield nothing", {R"({"id":"c1","object":"chat.completion.chunk","created":1})", "{}"}, {}},
        {"empty choices yield nothing", {R"({"choices":[],"id":"x"})"}, {}},
        {"a choice with index 1 is read when logprobs are off", {R"({"choices":[{"index":1,"delta":{"content":"x"}}]})"},
         {R"({"kind":"text_delta","text":"x"})"}},
        {"missing delta with both content filter objects",
         {R"({"choices":[{"index":0,"content_filter_results":{},"content_filter_offsets":{}}]})"}, {}},
        {"error null with choices is an ordinary chunk", {R"({"error":null,"choices":[{"delta":{"content":"x"}}]})"},
         {R"({"kind":"text_delta","text":"x"})"}},
        {"refusal text, also empty", {chunk(R"({"refusal":"I can't"})"), chunk(R"({"refusal":""})"),
                                      chunk(R"({"refusal":null})")},
         {R"({"kind":"refusal_delta","text":"I can't"})", R"({"kind":"refusal_delta","text":""})"}},
        {"usage alone, then carried by the terminal",
         {R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})", kDone},
         {R"({"kind":"usage","input_tokens":9,"output_tokens":4,"cached_input_tokens":null,"reasoning_tokens":null})",
          R"({"kind":"completed"})"}},
        {"frames after done are ignored", {kDone, chunk(R"({"content":"late"})"), "not json"},
         {R"({"kind":"completed"})"}},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.frames);
        // The text after the assertion is evaluated only when it fails, that is, when a failure
        // exists, so the dereference is valid.
        ASSERT_FALSE(r.failure.has_value()) << c.rule << ": " << r.failure->safe_message;
        EXPECT_EQ(r.events, c.events) << c.rule;
    }
}

// A route changes the kind from reasoning_text_delta to reasoning_content_delta, adds the route to
// the event and makes the reasoning count as output. ReasoningTextAloneIsNotOutput shows the other
// side.
TEST(CompatibleStream, ReasoningWithARouteCarriesIt) {
    Normalizer n(Dialect::openai_compatible, {.reasoning_content_route = "abc123"});
    Outcome r = run(n, {chunk(R"({"reasoning_content":"why"})")});
    ASSERT_FALSE(r.failure.has_value());
    EXPECT_EQ(r.events, std::vector<std::string>{R"({"kind":"reasoning_content_delta","route_sha256":"abc123","text":"why"})"});
    EXPECT_TRUE(n.output_seen());
}

// Ending the body after unrouted reasoning adds no event and sets no terminal, whereas text in the
// same place would end with "incomplete". That leaves the decision to the stream_ended call, which
// is told that no terminal was seen.
TEST(CompatibleStream, ReasoningTextAloneIsNotOutput) {
    Normalizer n(Dialect::openai_compatible);
    Outcome r = run(n, {chunk(R"({"reasoning_content":"thinking"})")}, true);
    ASSERT_FALSE(r.failure.has_value());
    EXPECT_EQ(r.events, std::vector<std::string>{R"({"kind":"reasoning_text_delta","text":"thinking"})"});
    EXPECT_FALSE(n.terminal_seen());
    EXPECT_TRUE(n.stream_ended(n.terminal_seen()).has_value());
}

TEST(CompatibleStream, ProviderAndServiceTierAreObserved) {
    Normalizer n(Dialect::openai_compatible);
    // The first acceptable provider name is kept, so reading "Fireworks" at the end shows two
    // things: the blank, non-ASCII and numeric values before it were passed over, and "Other"
    // after it did not replace it. The spaces around the name are trimmed.
    Outcome r = run(n, {R"({"provider":"   ","choices":[]})", R"({"provider":"caf\u00e9","choices":[]})",
                    R"({"provider":7,"choices":[]})",
                    R"({"provider":" Fireworks ","service_tier":"default","choices":[]})",
                    R"({"provider":"Other","service_tier":"default","choices":[]})"});
    ASSERT_FALSE(r.failure.has_value());
    EXPECT_EQ(n.step<CompatibleStep>()->upstream_provider(), std::optional<std::string>("Fireworks"));
    EXPECT_EQ(n.step<CompatibleStep>()->service_tier().tier, std::optional<std::string_view>("default"));

    // The limit is 128 characters. The name of 129 is dropped rather than cut, and it does not use
    // up the first-name slot, so the same normalizer still accepts the next one.
    Normalizer long_name(Dialect::openai_compatible);
    run(long_name, {R"({"provider":")" + std::string(129, 'a') + R"(","choices":[]})"});
    EXPECT_FALSE(long_name.step<CompatibleStep>()->upstream_provider().has_value());
    run(long_name, {R"({"provider":")" + std::string(128, 'a') + R"(","choices":[]})"});
    EXPECT_EQ(long_name.step<CompatibleStep>()->upstream_provider(), std::optional<std::string>(std::string(128, 'a')));
}

// With events switched on, the logprobs of a chunk are sent before its text. An explicit null is
// still reported, but a missing key is not.
TEST(CompatibleStream, LogprobEventsComeFirst) {
    Normalizer n(Dialect::openai_compatible, {.chat_logprobs = ChatLogprobs::events});
    Outcome r = run(n, {R"({"choices":[{"index":0,"delta":{"content":"Hi"},"logprobs":{"content":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}]}}]})",
                    R"({"choices":[{"index":0,"delta":{"content":"!"},"logprobs":null}]})",
                    R"({"choices":[{"index":0,"delta":{"content":"?"}}]})"});
    ASSERT_FALSE(r.failure.has_value()) << r.failure->safe_message;
    // The first two frames give two events and the third gives one, so 2 + 2 + 1 = 5. A logprobs
    // event for the missing key would make it 6.
    ASSERT_EQ(r.events.size(), 5u);
    EXPECT_TRUE(r.events[0].starts_with(R"({"kind":"choice_logprobs_delta","choice_index":0,"logprobs":{)")) << r.events[0];
    EXPECT_EQ(r.events[1], R"({"kind":"text_delta","text":"Hi"})");
    EXPECT_EQ(r.events[2], R"({"kind":"choice_logprobs_delta","choice_index":0,"logprobs":null})");
    EXPECT_EQ(r.events[4], R"({"kind":"text_delta","text":"?"})");

    // In this mode the choice index must be 0, because the logprobs event carries an index.
    // DeltasBecomeEvents accepts index 1 with logprobs off.
    Normalizer second(Dialect::openai_compatible, {.chat_logprobs = ChatLogprobs::events});
    Outcome refused = run(second, {R"({"choices":[{"index":1,"delta":{"content":"x"}}]})"});
    ASSERT_TRUE(refused.failure.has_value());
    EXPECT_EQ(refused.failure->safe_message, "OpenAI-compatible stream choice index must be 0");
    Normalizer bad(Dialect::openai_compatible, {.chat_logprobs = ChatLogprobs::events});
    Outcome broken = run(bad, {R"({"choices":[{"index":0,"delta":{},"logprobs":"x"}]})"});
    ASSERT_TRUE(broken.failure.has_value());
    EXPECT_EQ(broken.failure->failure_class, errors::FailureClass::malformed_response);

    // Retained mode is lenient where events mode is strict: index 3 is accepted, the logprobs
    // value is not checked and no logprobs event appears.
    Normalizer retained(Dialect::openai_compatible, {.chat_logprobs = ChatLogprobs::retained});
    Outcome kept = run(retained, {R"({"choices":[{"index":3,"delta":{"content":"x"},"logprobs":"anything"}]})"});
    ASSERT_FALSE(kept.failure.has_value());
    EXPECT_EQ(kept.events, std::vector<std::string>{R"({"kind":"text_delta","text":"x"})"});
}

TEST(CompatibleStream, ValidImagesAreCountedAndEmitted) {
    std::ifstream file(std::string(QVN_FIXTURES_DIR) + "/images/rgba_20x12.png", std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. Stream buffer
    // iterators copy the bytes as they are, without skipping whitespace, which would corrupt the
    // image.
    std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // A file that cannot be opened gives an empty string rather than an error, so a wrong fixture
    // path is caught here and not as a puzzling image refusal.
    ASSERT_FALSE(bytes.empty());
    const std::string url = "data:image/png;base64," + base64::encode(bytes);
    Normalizer n(Dialect::openai_compatible);
    // The unknown images_extra key and the later null images must both pass without an event,
    // leaving the single image event checked below.
    Outcome r = run(n, {chunk(R"({"images":[{"type":"image_url","image_url":{"url":")" + url + R"("}}],"images_extra":null})"),
                    chunk(R"({"images":null})")});
    ASSERT_FALSE(r.failure.has_value()) << r.failure->safe_message;
    EXPECT_EQ(r.events, std::vector<std::string>{R"({"kind":"image","url":")" + url + R"("})"});
    // The count is the length of the whole data URL, with its prefix and base64 text, not the size
    // of the decoded PNG.
    EXPECT_EQ(n.frame().image_bytes(), url.size());
    EXPECT_TRUE(n.output_seen());
}

// ---- Tool calls ----

TEST(CompatibleTools, StreamedCalls) {
    // A call is announced once its name is known. Fragments that arrive earlier are held and sent
    // as one delta right after the start: for index 2 the two pieces join into {"q":"v"}, and the
    // space that comes with the name follows as a delta of its own.
    struct Case {
        const char* rule;
        std::vector<std::string> frames;
        // The deltas of a call joined together equal raw_arguments in its completion. That is why
        // a call without arguments gets a "{}" delta before it completes with "{}", and why the
        // trailing space in the second case is kept.
        std::vector<std::string> events;
    };
    // Calls are settled at the end of the stream in index order, even when index 1 started first.
    // A finish of "length" keeps a call whose object is closed and drops {"a":1, which is not;
    // either way the answer is incomplete. A fragment cut at a normal finish is dropped as well,
    // and turns a would-be completed into incomplete, so a consumer can see a start with no
    // completion. An argument string that is present but empty still gives a delta.
    const std::vector<Case> cases = {
        {"split arguments complete at done",
         {chunk(R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get","arguments":""}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"{\"a\":"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]})"), finish("tool_calls"), kDone},
         {R"({"kind":"tool_call_started","index":0,"call_id":"call_1","name":"get"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":""})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"1}"})",
          R"({"kind":"tool_call_completed","index":0,"call_id":"call_1","name":"get","raw_arguments":"{\"a\":1}"})",
          R"({"kind":"completed"})"}},
        {"arguments before the name are sent with the start",
         {chunk(R"({"tool_calls":[{"index":2,"id":"call_x","function":{"arguments":"{\"q\""}}]})"),
          chunk(R"({"tool_calls":[{"index":2,"function":{"arguments":":\"v\"}"}}]})"),
          chunk(R"({"tool_calls":[{"index":2,"function":{"name":"find","arguments":" "}}]})"), kDone},
         {R"({"kind":"tool_call_started","index":2,"call_id":"call_x","name":"find"})",
          R"({"kind":"tool_arguments_delta","index":2,"text":"{\"q\":\"v\"}"})",
          R"({"kind":"tool_arguments_delta","index":2,"text":" "})",
          R"({"kind":"tool_call_completed","index":2,"call_id":"call_x","name":"find","raw_arguments":"{\"q\":\"v\"} "})",
          R"({"kind":"completed"})"}},
        {"an empty id or name changes nothing; the same name again is accepted",
         {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"id":"","function":{"name":"","arguments":"{}"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f"}}]})"), finish("stop"), kDone},
         {R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"f"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"{}"})",
          R"({"kind":"tool_call_completed","index":0,"call_id":"c","name":"f","raw_arguments":"{}"})",
          R"({"kind":"completed"})"}},
        {"a named call without arguments completes with {}",
         {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"now"}}]})"), kDone},
         {R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"now"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"{}"})",
          R"({"kind":"tool_call_completed","index":0,"call_id":"c","name":"now","raw_arguments":"{}"})",
          R"({"kind":"completed"})"}},
        {"length drops a call whose object is not complete",
         {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":1"}}]})"),
          finish("length"), kDone},
         {R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"f"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":1"})", R"({"kind":"incomplete"})"}},
        {"length keeps a complete call",
         {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":1}"}}]})"),
          finish("length"), kDone},
         {R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"f"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":1}"})",
          R"({"kind":"tool_call_completed","index":0,"call_id":"c","name":"f","raw_arguments":"{\"a\":1}"})",
          R"({"kind":"incomplete"})"}},
        {"a call cut mid-fragment at a normal finish is dropped and the answer is incomplete",
         {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\":"}}]})"),
          finish("tool_calls"), kDone},
         {R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"f"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":"})", R"({"kind":"incomplete"})"}},
        {"two calls complete in index order",
         {chunk(R"({"tool_calls":[{"index":1,"id":"b","function":{"name":"g","arguments":"{}"}},{"index":0,"id":"a","function":{"name":"f","arguments":"{}"}}]})"),
          kDone},
         {R"({"kind":"tool_call_started","index":1,"call_id":"b","name":"g"})",
          R"({"kind":"tool_arguments_delta","index":1,"text":"{}"})",
          R"({"kind":"tool_call_started","index":0,"call_id":"a","name":"f"})",
          R"({"kind":"tool_arguments_delta","index":0,"text":"{}"})",
          R"({"kind":"tool_call_completed","index":0,"call_id":"a","name":"f","raw_arguments":"{}"})",
          R"({"kind":"tool_call_completed","index":1,"call_id":"b","name":"g","raw_arguments":"{}"})",
          R"({"kind":"completed"})"}},
    };
    for (const auto& c : cases) {
        // Nothing is asserted about diagnostics in this table, so the capture is not read;
        // AnUnnamedCallIsAPhantomAtTheEnd checks the line for a dropped call.
        DiagCapture quiet;
        Outcome r = run(c.frames);
        ASSERT_FALSE(r.failure.has_value()) << c.rule << ": " << r.failure->safe_message;
        EXPECT_EQ(r.events, c.events) << c.rule;
    }
}

// Once a call has an ID or name from the provider, a different one is a failure. Repeating the
// same value or sending an empty one is accepted, as StreamedCalls shows.
TEST(CompatibleTools, ChangedIdentityFails) {
    struct Case {
        std::vector<std::string> frames;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"id":"b","function":{}}]})")},
         "OpenAI-compatible stream changed a tool-call ID"},
        {{chunk(R"({"tool_calls":[{"index":0,"id":"a","function":{"name":"f"}}]})"),
          chunk(R"({"tool_calls":[{"index":0,"function":{"name":"g"}}]})")},
         "OpenAI-compatible stream changed a tool-call name"},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.frames);
        ASSERT_TRUE(r.failure.has_value());
        EXPECT_EQ(r.failure->safe_message, c.message);
        // The one event is the start sent for the first frame; the refused second frame adds
        // nothing and takes nothing back.
        EXPECT_EQ(r.events.size(), 1u);
    }
}

// The call has a name but no ID, so it starts under a generated one. The provider's late ID must
// then be ignored: the start has already been sent, and a completion under another ID could not be
// matched to it. Unlike a change between two provider IDs, this is not a failure.
TEST(CompatibleTools, ASynthesizedIdIsKept) {
    Normalizer n(Dialect::openai_compatible);
    Outcome r = run(n, {chunk(R"({"tool_calls":[{"index":0,"function":{"name":"f","arguments":"{}"}}]})"),
                    chunk(R"({"tool_calls":[{"index":0,"id":"call_late","function":{}}]})"), kDone});
    ASSERT_FALSE(r.failure.has_value()) << r.failure->safe_message;
    const auto& tool = n.frame().tools().at(0);
    EXPECT_TRUE(tool.call_id_synthesized);
    EXPECT_TRUE(tool.call_id.starts_with("call_gw0_")) << tool.call_id;
    // The four are start, arguments, call completion and stream completion, so positions 0 and 2
    // below are the two events that carry the ID.
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_NE(r.events[0].find(tool.call_id), std::string::npos);
    EXPECT_NE(r.events[2].find(tool.call_id), std::string::npos);
    EXPECT_EQ(r.events[0].find("call_late"), std::string::npos);
}

// No start was ever sent for a call without a name, so it can vanish without a trace in the
// events, and the stream still ends as completed. A named call cut short ends as incomplete
// instead. The diagnostic line is the only sign of the drop.
TEST(CompatibleTools, AnUnnamedCallIsAPhantomAtTheEnd) {
    DiagCapture diag;
    Outcome r = run({chunk(R"({"tool_calls":[{"index":0,"function":{}}]})"), kDone});
    ASSERT_FALSE(r.failure.has_value());
    EXPECT_EQ(r.events, std::vector<std::string>{R"({"kind":"completed"})"});
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_NE(diag.lines[0].find(R"("event":"tool_call_phantom_dropped","call_id_synthesized":true)"), std::string::npos);
}

// The arguments [1] are complete JSON of the wrong kind. That is a failure, whereas an object that
// was merely cut off is dropped.
TEST(CompatibleTools, InvalidArgumentsFailTheFinish) {
    DiagCapture diag;
    Outcome r = run({chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"[1]"}}]})"), kDone});
    ASSERT_TRUE(r.failure.has_value());
    EXPECT_TRUE(r.failure->safe_message.starts_with("streamed tool arguments must decode to an object"))
        << r.failure->safe_message;
    EXPECT_EQ(r.failure->failure_class, errors::FailureClass::malformed_response);
}

TEST(CompatibleTools, BudgetsBoundWhatIsRetained) {
    Normalizer bytes(Dialect::openai_compatible);
    // Sets the counter directly, so the edge can be reached without sending the whole limit. The
    // escaped fragment is four characters, { " a ", which fills the budget exactly and passes; the
    // single colon after it is one too many. The ID and name in the first frame do not count, or
    // it would already fail.
    dialects::StateAccess::tool_bytes(bytes) = dialects::kRetainedBytesLimit - 4;
    Outcome passes = run(bytes, {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{\"a\""}}]})")});
    ASSERT_FALSE(passes.failure.has_value());
    Outcome fails = run(bytes, {chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":":"}}]})")});
    ASSERT_TRUE(fails.failure.has_value());
    // Going over a budget is classed as provider_internal, not as malformed_response: the frame
    // itself is well formed.
    EXPECT_EQ(fails.failure->failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(fails.failure->safe_message, "provider output exceeded the gateway response limit");

    // The second budget counts calls rather than bytes. Index 7 takes the first entry before the
    // loop fills the rest.
    Normalizer entries(Dialect::openai_compatible);
    Outcome first = run(entries, {chunk(R"({"tool_calls":[{"index":7,"id":"c","function":{"name":"f"}}]})")});
    ASSERT_FALSE(first.failure.has_value());
    // Every other call the stream holds takes an entry too: 4,095 more fill the budget.
    for (std::uint32_t i = 0; i + 1 < dialects::kEntryLimit; ++i) {
        // Starting at 100 keeps the filler calls clear of index 7, which is used again, and of
        // index 8, which must still be new.
        const std::string index = std::to_string(100 + i);
        Outcome held = run(entries, {chunk(R"({"tool_calls":[{"index":)" + index + R"(,"id":"c)" + index +
                                           R"(","function":{"name":"f"}}]})")});
        ASSERT_FALSE(held.failure.has_value()) << index;
    }
    // More arguments for a call already held need no new entry, so a full table still lets open
    // calls continue.
    Outcome same = run(entries, {chunk(R"({"tool_calls":[{"index":7,"function":{"arguments":"{}"}}]})")});
    EXPECT_FALSE(same.failure.has_value());
    // This would be one entry above the limit. The message is the same as for the byte budget.
    Outcome another = run(entries, {chunk(R"({"tool_calls":[{"index":8,"id":"d","function":{"name":"g"}}]})")});
    ASSERT_TRUE(another.failure.has_value());
    EXPECT_EQ(another.failure->safe_message, "provider output exceeded the gateway response limit");

    // Reasoning text has its own counter. Two bytes remain, "ab" uses them up and "c" is refused,
    // so here too the limit itself is still allowed.
    Normalizer reasoning(Dialect::openai_compatible);
    dialects::StateAccess::summary_bytes(reasoning) = dialects::kRetainedBytesLimit - 2;
    EXPECT_FALSE(run(reasoning, {chunk(R"({"reasoning_content":"ab"})")}).failure.has_value());
    EXPECT_TRUE(run(reasoning, {chunk(R"({"reasoning_content":"c"})")}).failure.has_value());
}

// 4294967297 is 2^32 + 1, so its low 32 bits are 1 and the call is stored under key 1. The
// oversized index is accepted, not refused like a negative or fractional one.
TEST(CompatibleTools, TheToolIndexKeepsItsLow32Bits) {
    Normalizer n(Dialect::openai_compatible);
    Outcome r = run(n, {chunk(R"({"tool_calls":[{"index":4294967297,"id":"c","function":{"name":"f"}}]})")});
    ASSERT_FALSE(r.failure.has_value());
    EXPECT_TRUE(n.frame().tools().contains(1));
}

// ---- Finish reasons and refusals ----

TEST(CompatibleFinish, TerminalByDeclaredFinish) {
    // These cases all end with [DONE], so the terminal event depends on the finish reason and on
    // whether a refusal was seen.
    struct Case {
        const char* rule;
        std::vector<std::string> frames;
        std::vector<std::string> events;
    };
    // Expected when the finish reason itself reports filtering (content_filter or safety), even if
    // refusal text came first.
    const std::string refused_policy =
        R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: content policy","refusal_reason":"content_policy"})";
    // Expected when there was refusal text but no filtering finish: the reason stays unspecified
    // and the message names no policy.
    const std::string refused =
        R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request","refusal_reason":"unspecified"})";
    // A filtering finish emits an empty refusal_delta at once, unless refusal text was already
    // sent, and the failed event waits for [DONE]. Refusal text outweighs "stop" and a missing
    // finish. The last declared reason counts, so length followed by stop completes. Unknown text
    // such as "eos" completes, and null or 3 is treated as no finish at all, which at [DONE] also
    // completes.
    const std::vector<Case> cases = {
        {"content_filter refuses at once and fails at done", {chunk(R"({"content":"a"})"), finish("content_filter"), kDone},
         {R"({"kind":"text_delta","text":"a"})", R"({"kind":"refusal_delta","text":""})", refused_policy}},
        {"safety the same", {finish("safety"), kDone}, {R"({"kind":"refusal_delta","text":""})", refused_policy}},
        {"a refusal delta before content_filter adds no second refusal delta",
         {chunk(R"({"refusal":"no"})"), finish("content_filter"), kDone},
         {R"({"kind":"refusal_delta","text":"no"})", refused_policy}},
        {"refusal text with stop", {chunk(R"({"refusal":"no"})"), finish("stop"), kDone},
         {R"({"kind":"refusal_delta","text":"no"})", refused}},
        {"refusal text without finish", {chunk(R"({"refusal":"no"})"), kDone},
         {R"({"kind":"refusal_delta","text":"no"})", refused}},
        {"length", {chunk(R"({"content":"a"})"), finish("length"), kDone},
         {R"({"kind":"text_delta","text":"a"})", R"({"kind":"incomplete"})"}},
        {"another finish text completes", {chunk(R"({"content":"a"})"), finish("eos"), kDone},
         {R"({"kind":"text_delta","text":"a"})", R"({"kind":"completed"})"}},
        {"the last declared finish wins", {finish("length"), finish("stop"), kDone}, {R"({"kind":"completed"})"}},
        {"a finish that is not text is ignored",
         {chunk(R"({"content":"a"})", R"(,"finish_reason":null)"), chunk("{}", R"(,"finish_reason":3)"), kDone},
         {R"({"kind":"text_delta","text":"a"})", R"({"kind":"completed"})"}},
    };
    for (const auto& c : cases) {
        Outcome r = run(c.frames);
        ASSERT_FALSE(r.failure.has_value()) << c.rule << ": " << r.failure->safe_message;
        EXPECT_EQ(r.events, c.events) << c.rule;
    }
}

// There is no [DONE] here, but the finish reason was declared, so the end of the body settles the
// open call, sends the usage and completes as [DONE] would.
TEST(CompatibleFinish, ADeclaredFinishWithoutDoneEndsAtTheBodyEnd) {
    DiagCapture diag;
    Normalizer n(Dialect::openai_compatible);
    Outcome r = run(n, {chunk(R"({"tool_calls":[{"index":0,"id":"c","function":{"name":"f","arguments":"{}"}}]})"),
                    R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})"},
                true);
    ASSERT_FALSE(r.failure.has_value());
    // The first two events are the start and its arguments; the last three come from ending the
    // body, in the order call completion, usage, terminal.
    ASSERT_EQ(r.events.size(), 5u);
    EXPECT_EQ(r.events[2], R"({"kind":"tool_call_completed","index":0,"call_id":"c","name":"f","raw_arguments":"{}"})");
    EXPECT_EQ(r.events[3], R"({"kind":"usage","input_tokens":3,"output_tokens":2,"cached_input_tokens":null,"reasoning_tokens":null})");
    EXPECT_EQ(r.events[4], R"({"kind":"completed"})");
    EXPECT_TRUE(n.terminal_seen());
    ASSERT_EQ(diag.lines.size(), 1u);
    // The whole line is compared, with prefix and newline. open_tools is 1 although the call
    // completes in the same step, so it counts the calls as they stood before being settled.
    EXPECT_EQ(diag.lines[0], std::string(diag::kPrefix) +
                                 R"({"event":"stream_ended_without_terminal_after_output","dialect":"openai_compatible","open_tools":1,"verdict":"declared_finish"})"
                                 "\n");
}

// With neither a finish reason nor [DONE], text already sent cannot be taken for a full answer.
// The same text followed by [DONE] would give completed.
TEST(CompatibleFinish, OutputWithoutFinishEndsIncomplete) {
    DiagCapture diag;
    Outcome r = run({chunk(R"({"content":"a"})")}, true);
    ASSERT_FALSE(r.failure.has_value());
    EXPECT_EQ(r.events, (std::vector<std::string>{R"({"kind":"text_delta","text":"a"})", R"({"kind":"incomplete"})"}));
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_NE(diag.lines[0].find(R"("verdict":"incomplete")"), std::string::npos);
}

// A later report replaces the numbers it carries and leaves the others: output becomes 5, not 1 +
// 5, input stays 10, and the 4 cached tokens survive although the second report omits them.
TEST(CompatibleFinish, UsageIsCumulative) {
    Outcome r = run({R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":4}}})",
                 R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})", kDone});
    ASSERT_FALSE(r.failure.has_value()) << r.failure->safe_message;
    // Two usage frames give a single usage event, sent ahead of completed.
    ASSERT_EQ(r.events.size(), 2u);
    EXPECT_EQ(r.events[0], R"({"kind":"usage","input_tokens":10,"output_tokens":5,"cached_input_tokens":4,"reasoning_tokens":null})");
}

// ---- Errors the provider declares ----

TEST(CompatibleErrors, DeclaredErrorsBecomeOneFailedEvent) {
    // The failed text holds the gateway's own wording. Provider text such as "upstream crashed" or
    // "Model not found" does not reach the event.
    struct Case {
        std::string frame;
        std::string failed;
    };
    // An error may be an object, a plain string with the code beside it, a top-level object of
    // type "error", or a lone detail field. It takes precedence over choices in the same frame, so
    // "never" is not emitted. The two "Provider returned error" rows differ only in metadata: the
    // JSON text nested in "raw" mentions a content policy, which turns invalid_request into a
    // refusal.
    const std::vector<Case> cases = {
        {R"({"error":{"message":"Rate limit reached for requests","type":"requests","code":"rate_limit_exceeded"}})",
         R"({"kind":"failed","failure_class":"throttled","safe_message":"provider throttled the request; retry after the delay in the Retry-After header"})"},
        {R"({"error":"upstream crashed","code":500,"choices":[{"delta":{"content":"never"}}]})",
         R"({"kind":"failed","failure_class":"provider_internal","safe_message":"provider stream failed"})"},
        {R"({"object":"error","message":"This model's maximum context length is 8192 tokens","type":"BadRequestError","code":400})",
         R"({"kind":"failed","failure_class":"invalid_request","safe_message":"provider rejected the request; verify the request fields against the model alias capabilities"})"},
        {R"({"error":{"message":"Provider returned error","code":400,"metadata":{"raw":"{\"error\":{\"message\":\"Request blocked by content policy\"}}","provider_name":"Fireworks"}}})",
         R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: content policy","refusal_reason":"content_policy"})"},
        {R"({"error":{"message":"Provider returned error","code":400}})",
         R"({"kind":"failed","failure_class":"invalid_request","safe_message":"provider rejected the request; verify the request fields against the model alias capabilities"})"},
        {R"({"detail":"Model not found"})",
         R"({"kind":"failed","failure_class":"provider_internal","safe_message":"provider stream failed"})"},
    };
    for (const auto& c : cases) {
        DiagCapture diag;
        Normalizer n(Dialect::openai_compatible);
        // The ordinary chunk after the error must be ignored, because the failed event is already
        // the terminal.
        Outcome r = run(n, {c.frame, chunk(R"({"content":"after"})")});
        // The frame was read successfully, so feed reports no error; the provider's failure
        // travels as an event.
        ASSERT_FALSE(r.failure.has_value()) << c.frame;
        EXPECT_EQ(r.events, std::vector<std::string>{c.failed}) << c.frame;
        EXPECT_TRUE(n.terminal_seen());
        ASSERT_EQ(diag.lines.size(), 1u) << c.frame;
        EXPECT_NE(diag.lines[0].find(R"("event":"provider_declared_failure","dialect":"openai_compatible")"),
                  std::string::npos);
    }
}

// ---- The framing each dialect reads ----

TEST(FrameDecoderFraming, EachDialectHasItsDecoder) {
    using Framing = dialects::FrameDecoder::Framing;
    struct Case {
        Dialect dialect;
        Framing framing;
    };
    // A new dialect needs a row here. Two values stand apart: Bedrock uses event_stream framing,
    // and veltrane_orbitalis has no stream to decode.
    const std::vector<Case> cases = {
        {Dialect::openai_responses, Framing::server_sent_events},
        {Dialect::anthropic_messages, Framing::server_sent_events},
        {Dialect::openai_compatible, Framing::server_sent_events},
        {Dialect::gemini_generate_content, Framing::server_sent_events},
        {Dialect::bedrock_converse_stream, Framing::event_stream},
        {Dialect::veltrane_orbitalis, Framing::no_stream},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dialects::framing_for(c.dialect), c.framing) << c.dialect.name();
        // Checks the lookup and the decoder built from it separately, so a decoder that did not
        // keep the framing it was given would show up here.
        EXPECT_EQ(dialects::FrameDecoder(dialects::framing_for(c.dialect)).framing(), c.framing) << c.dialect.name();
    }
}

// The recorded corpus, run as normalize_stream_fixture runs it (the decision dialect included:
// it refuses every stream).
TEST(CompatibleFixtures, EveryCaseGivesItsExpectedResult) {
    // A lower bound lets recordings be added without touching this line, while a corpus that comes
    // back short fails instead of passing with little compared.
    EXPECT_GE(qvn::test::check_stream_corpus("openai_compatible"), 20u);
    EXPECT_GE(qvn::test::check_stream_corpus("veltrane_orbitalis"), 1u);
}
