// Response projection: JSON bodies, and the Chat Completions, Messages and Responses stream
// folds with their verdicts, on the gateway encoders' own frames and on hand-made edge cases.
#include "capture/record/fold.hpp"
#include "capture/record/projection.hpp"
#include "capture/record/response_json.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode/encode.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace qvn::capture {
namespace {

namespace bj = boost::json;
using E = events::Event;
using projection::CapturedResponse;
using record::Protocol;

// A parse failure is recorded without stopping the test, and the caller receives a JSON null. Code
// that then asks for an object or array will fail on that null, so the message streamed here,
// which prints the text, is the one to read first.
bj::value parse(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? *parsed : bj::value();
}

// The SSE body of frames given as data texts.
std::string body_of(const std::vector<std::string>& data) {
    // Each text becomes one event, and the blank line after it ends that event. A text must stay
    // on one line, since a line break inside it would cut the data field short.
    std::string out;
    for (const auto& d : data) out += "data: " + d + "\n\n";
    return out;
}

// Splits the body back into data frames before folding, so the tests cover the framing as well as
// the fold. The sources returned beside the frames are dropped. The keep flag decides whether a
// wide tool input keeps its source text beside the parsed value, which the end of the Messages
// fold test checks.
CapturedResponse project(Protocol protocol, const std::string& body, bool keep = true) {
    auto [frames, sources] = response::data_frames_with_sources(body);
    return CapturedResponse::sse(protocol, frames, keep);
}

// Encoder frames already carry their own SSE framing, so they are concatenated with nothing in
// between. Bare data texts must go through body_of instead.
std::string joined(const std::vector<std::string>& frames) {
    std::string out;
    for (const auto& f : frames) out += f;
    return out;
}

// Sets just the two totals and leaves the detail counts unset. The Chat test depends on that: it
// expects zero for cached and reasoning tokens and their names listed under
// unreported_token_details.
E usage(std::uint64_t in, std::uint64_t out) {
    E::Usage u;
    u.usage.input_tokens = in;
    u.usage.output_tokens = out;
    return u;
}

// The index ties this event to the argument deltas and the completion that follow, so a test has
// to pass the same one to all of them.
E tool_start(std::uint32_t i, std::string id, std::string name) {
    E::ToolCallStarted e;
    e.index = i;
    e.call_id = std::move(id);
    e.name = std::move(name);
    return e;
}

// Carries the whole argument text again, after the deltas have already streamed it in pieces. The
// tests expect that text once in the projection, so the repeat must not be added to the joined
// pieces.
E tool_done(std::uint32_t i, std::string id, std::string name, std::string args) {
    events::CompletedToolCall call;
    call.call_id = std::move(id);
    call.name = std::move(name);
    call.raw_arguments = std::move(args);
    return E::ToolCallCompleted{i, std::move(call)};
}

// Drives an encoder through a whole stream: start once, then feed the events in order, collecting
// the frames that each step returns. The encoder is taken by reference so that a caller can still
// query it afterwards, as the Responses test does for the terminal response.
template <class Encoder>
std::string encoded(Encoder& encoder, const std::vector<E>& events) {
    std::vector<std::string> frames;
    auto started = encoder.start();
    // These checks do not stop the run. A failed step adds no frames and the later events are
    // still fed, so the body comes out short and the caller's own checks may fail too.
    EXPECT_TRUE(started);
    if (started) frames = *started;
    for (const auto& event : events) {
        auto fed = encoder.feed(event);
        EXPECT_TRUE(fed) << event.kind();
        if (fed) frames.insert(frames.end(), fed->begin(), fed->end());
    }
    return joined(frames);
}

// ---- the encoders' own streams ----

TEST(CaptureProjectionChat, EncoderStreamFoldsToTheCompletion) {
    auto encoder = encode::ChatSseEncoder::new_with_ignored("req-1", "gpt-test", 1700000000, true, {});
    const std::string body = encoded(encoder, {E::TextDelta{"Hel"}, E::TextDelta{"lo"}, usage(3, 2), E::Completed{}});
    auto projected = project(Protocol::chat_completions, body);
    EXPECT_TRUE(projected.completed);
    EXPECT_TRUE(projected.successful);
    // Compares the whole text, so member order counts as well as values: usage must come before
    // choices. The total of 5 is the 3 input plus 2 output tokens fed above, and "Hel" plus "lo"
    // gives the content. The id comes from the encoder's own helper, so the test does not fix how
    // it is derived.
    EXPECT_EQ(encode::compact_json(projected.value),
              R"({"id":")" + encode::stable_public_id("chatcmpl", "req-1") +
                  R"(","object":"chat.completion","model":"gpt-test","created":1700000000,)"
                  R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5,"prompt_tokens_details":{"cached_tokens":0},)"
                  R"("completion_tokens_details":{"reasoning_tokens":0},"unreported_token_details":["cached_tokens",)"
                  R"("cache_write_tokens","reasoning_tokens"]},)"
                  R"("choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})");
}

TEST(CaptureProjectionChat, EncoderToolCallsAreJoined) {
    auto encoder = encode::ChatSseEncoder::new_with_ignored("req-2", "gpt-test", 1700000000, false, {});
    // The three deltas {"q":, "x" and } join to {"q":"x"}, the same text that the completed call
    // carries. If that final copy were appended as well, the arguments would appear twice and the
    // comparison below would fail.
    const std::string body =
        encoded(encoder, {tool_start(0, "call_1", "lookup"), E::ToolArgumentsDelta{0, "{\"q\":"},
                          E::ToolArgumentsDelta{0, "\"x\""}, E::ToolArgumentsDelta{0, "}"},
                          tool_done(0, "call_1", "lookup", R"({"q":"x"})"), E::Completed{}});
    auto projected = project(Protocol::chat_completions, body);
    EXPECT_TRUE(projected.completed);
    EXPECT_TRUE(projected.successful);
    const auto& message = projected.value.at("choices").at(0).at("message");
    // Stops here with the projection printed, because the lookup on the next line would throw if
    // the member were missing.
    ASSERT_TRUE(message.as_object().contains("tool_calls")) << encode::compact_json(projected.value);
    const auto& call = message.at("tool_calls").at(0);
    EXPECT_EQ(call.at("id"), "call_1");
    EXPECT_EQ(call.at("function").at("name"), "lookup");
    // Chat arguments stay a string of JSON text, whereas the Messages projection turns them into
    // an object.
    EXPECT_EQ(call.at("function").at("arguments"), R"({"q":"x"})");
    // The terminal event is the same plain Completed as in the text test. The different finish
    // reason follows from the tool call in the stream.
    EXPECT_EQ(projected.value.at("choices").at(0).at("finish_reason"), "tool_calls");
}

TEST(CaptureProjectionMessages, EncoderStreamFoldsToTheMessage) {
    auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored("req-1", "claude-test", {});
    // The text deltas have no index, while the tool events use 1. The expected content has the
    // text block first and the tool block second.
    const std::string body =
        encoded(encoder, {E::TextDelta{"Hel"}, E::TextDelta{"lo"}, tool_start(1, "toolu_1", "lookup"),
                          E::ToolArgumentsDelta{1, "{\"a\":"}, E::ToolArgumentsDelta{1, "1}"},
                          tool_done(1, "toolu_1", "lookup", R"({"a":1})"), usage(10, 7), E::Completed{}});
    auto projected = project(Protocol::messages, body);
    EXPECT_TRUE(projected.completed) << body;
    EXPECT_TRUE(projected.successful) << body;
    const auto& message = projected.value.as_object();
    // Boost.JSON objects iterate in insertion order, so this pins usage as the first member of the
    // projection.
    EXPECT_EQ(message.begin()->key(), "usage");
    EXPECT_EQ(message.at("usage").at("output_tokens"), 7);
    const auto& content = message.at("content").as_array();
    // Must be fatal, since indexing a Boost.JSON array with brackets does no bounds check and the
    // lines below read both elements.
    ASSERT_EQ(content.size(), 2u) << encode::compact_json(projected.value);
    EXPECT_EQ(content[0].at("text"), "Hello");
    // The pieces {"a": and 1} are not valid JSON on their own. They are joined first and then
    // parsed, so input is an object here and not a string.
    EXPECT_EQ(encode::compact_json(content[1].at("input")), R"({"a":1})");
    EXPECT_EQ(message.at("stop_reason"), "tool_use");
}

TEST(CaptureProjectionResponses, EncoderTerminalResponseIsTheProjection) {
    struct Case {
        E terminal;
        // The two verdicts are independent: an incomplete response counts as successful although
        // it did not complete, while a failed one is neither.
        bool completed;
        bool successful;
    };
    for (const auto& c : std::vector<Case>{
             {E::Completed{}, true, true},
             {E::Incomplete{}, false, true},
             {E::Failed{errors::Failure::make(errors::FailureClass::provider_internal, "boom")}, false, false},
         }) {
        // Built anew for each case, because the encoder keeps the terminal response of the stream
        // it has encoded.
        auto encoder = encode_responses::ResponsesSseEncoder::make("req-1", "gpt-test", 1700000000, {});
        const std::string body = encoded(encoder, {E::TextDelta{"Hi"}, usage(1, 1), c.terminal});
        auto projected = project(Protocol::responses, body);
        EXPECT_EQ(projected.completed, c.completed) << c.terminal.kind();
        EXPECT_EQ(projected.successful, c.successful) << c.terminal.kind();
        // Guards the dereference on the next line, which needs a terminal response to be present.
        ASSERT_TRUE(encoder.terminal_response());
        bj::value expected(*encoder.terminal_response());
        // For a failed stream the projection holds this fixed text as its error, not the encoder's
        // detail such as "boom". Assigning through the key keeps the member's place if it already
        // exists, which matters because the comparison is made on text.
        if (!c.successful) expected.as_object()["error"] = "provider stream error";
        EXPECT_EQ(encode::compact_json(projected.value), encode::compact_json(expected)) << c.terminal.kind();
    }
}

// ---- hand-made edge cases ----

struct StreamCase {
    // Printed with a failed check, as the shared loop gives no other hint of which case broke.
    std::string name;
    // Bare data texts without SSE framing, which body_of adds.
    std::vector<std::string> frames;
    // Compact JSON compared character by character, so members must be listed in the order the
    // fold writes them.
    std::string projected;
    bool completed;
    bool successful;
};

// The checks are non-fatal, so one broken case does not hide the results of the cases after it.
void run_cases(Protocol protocol, const std::vector<StreamCase>& cases, bool keep = true) {
    for (const auto& c : cases) {
        auto projected = project(protocol, body_of(c.frames), keep);
        EXPECT_EQ(encode::compact_json(projected.value), c.projected) << c.name;
        EXPECT_EQ(projected.completed, c.completed) << c.name;
        EXPECT_EQ(projected.successful, c.successful) << c.name;
    }
}

// The one chunk of this set that carries the model, the creation time and the role. The later
// chunks repeat the id, which must stay "c1" and not be joined like content.
const std::string kChunk0 = R"({"id":"c1","model":"m","created":5,"choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})";
const std::string kChunk1 = R"({"id":"c1","choices":[{"index":0,"delta":{"content":"lo"}}]})";
// An empty delta adds nothing to the message; the chunk serves to set the finish reason.
const std::string kChunkEnd = R"({"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})";
const std::string kHello =
    R"({"id":"c1","object":"chat.completion","model":"m","created":5,"choices":[{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}]})";

// The [DONE] frame decides completed: without it the folded value is the same but both verdicts
// are false. With it, an error chunk, a chunk lacking choices, a bad index or a frame such as 7
// leaves completed true and clears successful. An empty choices array costs nothing, and usage is
// taken from the chunk in either case.
TEST(CaptureProjectionChat, Folds) {
    // Choices are ordered by index, not arrival, so 1 then 0 comes out as 0 then 1. Content is
    // appended but role is replaced, and null content adds no member. Tool fragments {"a, ": and
    // 1} join to {"a":1}. Indexes -1 and 0.5 are skipped while later chunks still fold. Content 5
    // conflicts with the earlier "x", so the rest of that element is dropped and its finish_reason
    // stays null even though the chunk says stop.
    run_cases(Protocol::chat_completions,
              {
                  {"hello", {kChunk0, kChunk1, kChunkEnd, "[DONE]"}, kHello, true, true},
                  {"no done", {kChunk0, kChunk1, kChunkEnd}, kHello, false, false},
                  {"empty", {}, R"({"id":null,"object":"chat.completion","model":null,"created":null,"choices":[]})",
                   false, false},
                  {"interleaved choices",
                   {R"({"id":"c","model":"m","choices":[{"index":1,"delta":{"content":"b"},"finish_reason":"stop"}]})",
                    R"({"choices":[{"index":0,"delta":{"content":"a"},"finish_reason":"stop"}]})", "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"choices":[)"
                   R"({"index":0,"message":{"role":"assistant","content":"a"},"finish_reason":"stop"},)"
                   R"({"index":1,"message":{"role":"assistant","content":"b"},"finish_reason":"stop"}]})",
                   true, true},
                  {"tool fragments",
                   {R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t1","type":"function","function":{"name":"f","arguments":"{\"a"}}]}}]})",
                    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\":"}}]}}]})",
                    R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
                    "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"choices":[{"index":0,"message":)"
                   R"({"role":"assistant","tool_calls":[{"type":"function","function":{"name":"f","arguments":"{\"a\":1}"},"id":"t1"}]},)"
                   R"("finish_reason":"tool_calls"}]})",
                   true, true},
                  {"role replaced, null content ignored",
                   {R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":null}}]})",
                    R"({"choices":[{"index":0,"delta":{"role":"tool"},"finish_reason":"stop"}]})", "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"choices":[{"index":0,"message":{"role":"tool"},"finish_reason":"stop"}]})",
                   true, true},
                  {"usage chunk with empty choices",
                   {R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})",
                    R"({"choices":[],"usage":{"total_tokens":3}})", "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"usage":{"total_tokens":3},"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}]})",
                   true, true},
                  {"chunk without choices",
                   {R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})",
                    R"({"usage":{"total_tokens":3}})", "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"usage":{"total_tokens":3},"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":"stop"}]})",
                   true, false},
                  {"bad index skipped, later chunks fold",
                   {R"({"id":"c","model":"m","choices":[{"index":-1,"delta":{"content":"x"}},{"index":0.5,"delta":{}}]})",
                    R"({"choices":[{"index":0,"delta":{"content":"y"},"finish_reason":"stop"}]})", "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"choices":[{"index":0,"message":{"role":"assistant","content":"y"},"finish_reason":"stop"}]})",
                   true, false},
                  {"conflict abandons the element",
                   {R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]})",
                    R"({"choices":[{"index":0,"delta":{"content":5},"finish_reason":"stop"}]})", "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}]})",
                   true, false},
                  {"error chunk",
                   {R"({"id":"c","model":"m","choices":[{"index":0,"delta":{"content":"x"}}]})",
                    R"({"error":{"message":"bad","code":"e"}})", "[DONE]"},
                   R"({"id":"c","object":"chat.completion","model":"m","created":null,"error":{"message":"bad","code":"e"},"choices":[{"index":0,"message":{"role":"assistant","content":"x"},"finish_reason":null}]})",
                   true, false},
                  {"frame that is not an object", {kChunk0, "7", kChunk1, kChunkEnd, "[DONE]"}, kHello, true, false},
              });
}

// Opens with an output count of 1 and a null stop reason, both of which the later message_delta
// overwrites.
const std::string kStart =
    R"({"type":"message_start","message":{"id":"m1","type":"message","role":"assistant","content":[],"model":"c","stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})";
const std::string kTextStart = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
const std::string kHel = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})";
const std::string kLo = R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})";
const std::string kStop0 = R"({"type":"content_block_stop","index":0})";
// Reports the output count alone, so the input count of 10 has to survive from message_start.
const std::string kDelta =
    R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":7}})";
const std::string kMessageStop = R"({"type":"message_stop"})";
// Output is 7, not 8: the later count replaces the first and is not added to it. The stop_sequence
// member was absent at the start, so it lands at the end.
const std::string kHelloMessage =
    R"({"usage":{"input_tokens":10,"output_tokens":7},"id":"m1","type":"message","role":"assistant",)"
    R"("content":[{"type":"text","text":"Hello"}],"model":"c","stop_reason":"end_turn","stop_sequence":null})";

TEST(CaptureProjectionMessages, Folds) {
    // The block opens with an empty input object, which stays in the projection if the streamed
    // pieces never form valid JSON.
    const std::string tool_start =
        R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":"f","input":{}}})";
    // Encodes the fragment as a JSON string, so its quotes are escaped and broken JSON such as
    // {"a": can travel inside a valid frame.
    const auto partial = [](std::string_view text) {
        return R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
               encode::compact_json(bj::value(text)) + "}}";
    };
    // Here message_stop decides completed. A ping is harmless, but an unknown event, a block never
    // stopped, a delta for a block never started or a first block at index 2 clears successful. A
    // cut tool input keeps {} and puts the raw text in capture_partial_input, with both verdicts
    // still true. The wide number is 2^64, one above the largest unsigned 64-bit value, so it
    // becomes a rounded double and the exact text is kept beside it.
    run_cases(Protocol::messages,
              {
                  {"hello", {kStart, kTextStart, kHel, R"({"type":"ping"})", kLo, kStop0, kDelta, kMessageStop},
                   kHelloMessage, true, true},
                  {"no message_stop", {kStart, kTextStart, kHel, kLo, kStop0, kDelta}, kHelloMessage, false, false},
                  {"block never stopped", {kStart, kTextStart, kHel, kLo, kDelta, kMessageStop}, kHelloMessage, true,
                   false},
                  {"unknown event", {kStart, kTextStart, kHel, kLo, kStop0, R"({"type":"mystery"})", kDelta, kMessageStop},
                   kHelloMessage, true, false},
                  {"empty", {}, R"({"usage":{},"content":[]})", false, false},
                  {"tool input",
                   {kStart, tool_start, partial("{\"a\":"), partial("1}"), kStop0, kDelta, kMessageStop},
                   R"({"usage":{"input_tokens":10,"output_tokens":7},"id":"m1","type":"message","role":"assistant",)"
                   R"("content":[{"type":"tool_use","id":"t","name":"f","input":{"a":1}}],"model":"c","stop_reason":"end_turn","stop_sequence":null})",
                   true, true},
                  {"partial tool input",
                   {kStart, tool_start, partial("{\"a\":"), kStop0, kDelta, kMessageStop},
                   R"({"usage":{"input_tokens":10,"output_tokens":7},"id":"m1","type":"message","role":"assistant",)"
                   R"("content":[{"type":"tool_use","id":"t","name":"f","input":{},"capture_partial_input":"{\"a\":"}],"model":"c","stop_reason":"end_turn","stop_sequence":null})",
                   true, true},
                  {"wide tool input",
                   {kStart, tool_start, partial("{\"n\":18446744073709551616}"), kStop0, kDelta, kMessageStop},
                   R"({"usage":{"input_tokens":10,"output_tokens":7},"id":"m1","type":"message","role":"assistant",)"
                   R"("content":[{"type":"tool_use","id":"t","name":"f","input":{"n":1.8446744073709552e19},"capture_input_source_json":"{\"n\":18446744073709551616}"}],"model":"c","stop_reason":"end_turn","stop_sequence":null})",
                   true, true},
                  {"delta for a block never started",
                   {kStart, kHel, kStop0, kDelta, kMessageStop},
                   R"({"usage":{"input_tokens":10,"output_tokens":7},"id":"m1","type":"message","role":"assistant",)"
                   R"("content":[{"text":"Hel"}],"model":"c","stop_reason":"end_turn","stop_sequence":null})",
                   true, false},
                  {"block started out of order",
                   {kStart, R"({"type":"content_block_start","index":2,"content_block":{"type":"text","text":""}})",
                    R"({"type":"content_block_stop","index":2})", kDelta, kMessageStop},
                   R"({"usage":{"input_tokens":10,"output_tokens":7},"id":"m1","type":"message","role":"assistant",)"
                   R"("content":[{"type":"text","text":""}],"model":"c","stop_reason":"end_turn","stop_sequence":null})",
                   true, false},
                  {"error event",
                   {kStart, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"},
                   R"({"usage":{"input_tokens":10,"output_tokens":1},"id":"m1","type":"message","role":"assistant",)"
                   R"("content":[],"model":"c","stop_reason":null,"error":{"type":"overloaded_error","message":"busy"}})",
                   false, false},
              });
    // The local sink's projection keeps no source text beside a wide tool input.
    auto local = project(Protocol::messages,
                         body_of({kStart, tool_start, partial("{\"n\":18446744073709551616}"), kStop0, kDelta, kMessageStop}),
                         false);
    EXPECT_FALSE(local.value.at("content").at(0).as_object().contains("capture_input_source_json"));
    // Leaving out the source text affects the stored value, not the verdict.
    EXPECT_TRUE(local.successful);
}

// This fold takes its value from the response inside a terminal event and does not rebuild one
// from deltas. A stream cut after a text delta therefore gives just the capture_incomplete marker,
// and the earlier response.created object is ignored.
TEST(CaptureProjectionResponses, Folds) {
    const std::string completed = R"({"type":"response.completed","response":{"id":"r","status":"completed","output":[]}})";
    // With two terminals the later one supplies both value and verdicts. A completed event lacking
    // its response still counts as completed, but not successful. A failed response has its nested
    // error object replaced by the fixed text, while an error event's own error member is kept as
    // sent; without that member the fixed text is used.
    run_cases(Protocol::responses,
              {
                  {"completed", {R"({"type":"response.created","response":{"status":"in_progress"}})", completed},
                   R"({"id":"r","status":"completed","output":[]})", true, true},
                  {"incomplete", {R"({"type":"response.incomplete","response":{"status":"incomplete"}})"},
                   R"({"status":"incomplete"})", false, true},
                  {"failed without top-level error",
                   {R"({"type":"response.failed","response":{"status":"failed","error":{"code":"x"}}})"},
                   R"({"status":"failed","error":"provider stream error"})", false, false},
                  {"cut", {R"({"type":"response.output_text.delta","delta":"x"})"}, R"({"capture_incomplete":true})",
                   false, false},
                  {"cut after an error event",
                   {R"({"type":"error","code":"e","message":"m"})"},
                   R"({"capture_incomplete":true,"error":"provider stream error"})", false, false},
                  {"error member wins",
                   {R"({"type":"error","error":{"code":"e"}})"},
                   R"({"capture_incomplete":true,"error":{"code":"e"}})", false, false},
                  {"two terminals: the later one",
                   {R"({"type":"response.incomplete","response":{"status":"incomplete"}})", completed},
                   R"({"id":"r","status":"completed","output":[]})", true, true},
                  {"completed without a response object", {R"({"type":"response.completed"})"},
                   R"({"capture_incomplete":true})", true, false},
                  {"empty", {}, R"({"capture_incomplete":true})", false, false},
              });
}

// With no stream to judge, the verdicts come from the body alone. An error that is not null clears
// successful but leaves completed, and a type of response.failed does the same to a completed
// status. An empty stop reason is treated differently by protocol: in Chat both verdicts are
// false, in Messages the body is still successful, though a null there makes both false.
TEST(CaptureProjectionJson, VerdictsOfJsonBodies) {
    struct Case {
        Protocol protocol;
        std::string body;
        bool completed;
        bool successful;
    };
    for (const auto& c : std::vector<Case>{
             {Protocol::chat_completions, R"({"choices":[{"finish_reason":"stop"}]})", true, true},
             {Protocol::chat_completions, R"({"choices":[{"finish_reason":""}]})", false, false},
             {Protocol::chat_completions, R"({"choices":[]})", false, false},
             {Protocol::chat_completions, R"({"choices":[{"finish_reason":"stop"}],"error":{"m":1}})", true, false},
             {Protocol::chat_completions, R"({"choices":[{"finish_reason":"stop"}],"error":null})", true, true},
             {Protocol::responses, R"({"status":"completed"})", true, true},
             {Protocol::responses, R"({"status":"incomplete"})", false, true},
             {Protocol::responses, R"({"status":"completed","type":"response.failed"})", true, false},
             {Protocol::responses, R"({"status":"failed"})", false, false},
             {Protocol::messages, R"({"type":"message","content":[],"stop_reason":"end_turn"})", true, true},
             {Protocol::messages, R"({"type":"message","content":[],"stop_reason":""})", false, true},
             {Protocol::messages, R"({"type":"message","content":[],"stop_reason":null})", false, false},
             {Protocol::messages, R"({"type":"error","error":{}})", false, false},
             {Protocol::messages, "[1]", false, false},
         }) {
        auto projected = CapturedResponse::json(c.protocol, parse(c.body));
        EXPECT_EQ(projected.completed, c.completed) << c.body;
        EXPECT_EQ(projected.successful, c.successful) << c.body;
        // A JSON body must pass through unchanged, including a null error or a body that is not an
        // object. The expected side is parsed afresh because the first parse was handed to the
        // projection.
        EXPECT_EQ(encode::compact_json(projected.value), encode::compact_json(parse(c.body)));
    }
}

// Strings and arrays are extended, so "xy" plus "ab" gives "xyab" and [1,2] plus [3] gives one
// flat array. Equal numbers merge without change, while 5 against 6, or values of different kinds,
// are refused. Null is accepted and changes nothing, and a missing key is added after the existing
// members.
TEST(CaptureProjectionAppend, MergeRules) {
    struct Case {
        std::string before;
        std::string value;
        // The expected return value. True does not mean the object changed: adding null or an
        // equal number also returns true.
        bool merged;
        std::string after;
    };
    for (const auto& c : std::vector<Case>{
             {R"({"k":"xy"})", R"("ab")", true, R"({"k":"xyab"})"},
             {R"({"k":[1,2]})", "[3]", true, R"({"k":[1,2,3]})"},
             {R"({"k":5})", "5", true, R"({"k":5})"},
             {R"({"k":5})", "6", false, R"({"k":5})"},
             {R"({"k":"x"})", "1", false, R"({"k":"x"})"},
             {R"({"k":[1]})", R"("x")", false, R"({"k":[1]})"},
             {R"({"k":5})", "null", true, R"({"k":5})"},
             {R"({"a":1})", R"({"z":1})", true, R"({"a":1,"k":{"z":1}})"},
             {R"({"k":{"z":1}})", R"({"z":1})", true, R"({"k":{"z":1}})"},
         }) {
        auto object = parse(c.before);
        EXPECT_EQ(fold::append(object.as_object(), "k", parse(c.value)), c.merged) << c.before << " + " << c.value;
        // Checked for refused merges too, since a false return must leave the object exactly as it
        // was.
        EXPECT_EQ(encode::compact_json(object), c.after) << c.before << " + " << c.value;
    }
}

}  // namespace
}  // namespace qvn::capture
