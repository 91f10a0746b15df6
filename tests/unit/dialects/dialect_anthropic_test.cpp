/*
 * Drives the Anthropic Messages dialect one frame at a time through Normalizer::feed and checks
 * the events, failures and retained state that result. Small builders produce the JSON frames, and
 * the feeding helpers run them in stream order: message_start, content blocks, message_delta,
 * message_stop. Each feed returns its own event list or a failure, while token counts, open tools
 * and the stop reason stay in the normalizer until message_stop settles the ending. A provider
 * failure or refusal arrives as a Failed event inside a successful result, whereas a broken frame
 * or an exceeded budget is returned as an error. Tests that need a nearly full budget set the
 * counter through StateAccess.
 */
#include "dialects/dialects.hpp"
#include "framing/frame_decoder.hpp"
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "base/latin1.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"
#include "state_access.hpp"

#include "support/stream_corpus.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qvn;
using dialects::Dialect;
using dialects::Events;
using dialects::Frame;
using dialects::Normalizer;
using dialects::anthropic::AnthropicStep;
using events::Event;
namespace bj = boost::json;

namespace {

using qvn::test::DiagCapture;

// Gives the index of an event alternative at compile time, in the same numbering as Event::kind(),
// so expected sequences can be written as lists of numbers.
template <class Kind>
constexpr std::size_t K = events::kind_index<Kind>;

// Reduces events to their kinds, for tests where order and type matter but the payload does not.
std::vector<std::size_t> kinds(const Events& list) {
    std::vector<std::size_t> out;
    for (const auto& e : list) out.push_back(e.kind());
    return out;
}

// One SSE frame as the decoder yields it: the data text, the event name taken from "type".
Frame frame(std::string data) { return Frame{std::move(data), std::nullopt}; }

// Feeds the frames in order; every frame but the last must succeed. Returns the last result.
dialects::StepResult feed_all(Normalizer& n, const std::vector<std::string>& frames) {
    // Writing the bound as i + 1 < size avoids subtracting from an unsigned size. The list must
    // still hold at least one frame, because the last one is read with back().
    for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        auto out = n.feed(frame(frames[i]));
        EXPECT_TRUE(out.has_value()) << "frame " << i << ": " << (out ? "" : out.error().safe_message);
    }
    return n.feed(frame(frames.back()));
}

// Unlike feed_all, this expects every frame to succeed, the last included. At the first failure it
// records the error and stops, returning the events gathered so far, because feeding a failed
// normalizer further would only blur the cause.
Events all_events(Normalizer& n, const std::vector<std::string>& frames) {
    Events out;
    for (const auto& data : frames) {
        auto got = n.feed(frame(data));
        EXPECT_TRUE(got.has_value()) << data << ": " << (got ? "" : got.error().safe_message);
        if (!got) break;
        for (auto& e : *got) out.push_back(std::move(e));
    }
    return out;
}

std::size_t count_kind(const Events& list, std::size_t kind) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [&](const Event& e) { return e.kind() == kind; }));
}

// Sets the starting counts to 10 input and 1 output tokens. Tests that go on to message_stop
// depend on these counts for the Usage event that precedes the terminal one.
const std::string kStart =
    R"({"type":"message_start","message":{"id":"msg_1","usage":{"input_tokens":10,"output_tokens":1}}})";
// The block starts with an empty input object, and arguments follow as separate deltas. Passing
// server_tool_use as the type reuses the same shape for tools that the provider runs itself.
std::string tool_start(int index, std::string_view id = "toolu_1", std::string_view type = "tool_use") {
    return R"({"type":"content_block_start","index":)" + std::to_string(index) + R"(,"content_block":{"type":")" +
           std::string(type) + R"(","id":")" + std::string(id) + R"(","name":"lookup","input":{}}})";
}
// The fragment is a piece of JSON text carried inside a JSON string, so it has to be escaped. A
// fragment such as {"a would otherwise end the string early and break the frame itself instead of
// testing the arguments.
std::string input(int index, std::string_view partial_json) {
    std::string out = R"({"type":"content_block_delta","index":)" + std::to_string(index) +
                      R"(,"delta":{"type":"input_json_delta","partial_json":)";
    encode::append_json_string(out, partial_json);
    return out + "}}";
}
std::string block_stop(int index) { return R"({"type":"content_block_stop","index":)" + std::to_string(index) + "}"; }
// The stop reason is inserted without escaping, so it must be a plain word. The usage argument is
// raw JSON and by default raises the output count to 5.
std::string message_delta(std::string_view stop_reason, std::string_view usage = R"({"output_tokens":5})") {
    return R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(stop_reason) + R"("},"usage":)" +
           std::string(usage) + "}";
}
const std::string kStop = R"({"type":"message_stop"})";

}  // namespace

// ---- The fixture corpus, run as normalize_stream_fixture runs it ----

TEST(AnthropicFixtures, EveryCaseGivesItsExpectedResult) {
    // The lower bound stops this test from passing when the corpus directory is empty or most of
    // its cases are not found.
    EXPECT_GE(test::check_stream_corpus("anthropic_messages"), 20u);
}

// ---- Malformed frames ----

TEST(AnthropicMalformed, EachBrokenFrameNamesWhatBroke) {
    const std::string start = kStart;
    // Opens a client tool at index 0. Both kinds of tool block share the index space, so a second
    // start there fails even when it is a server tool with another ID. Arguments for index 1 also
    // fail, because no tool was opened at that index.
    const std::string tool = tool_start(0);
    struct Case {
        std::vector<std::string> frames;  // the last one fails
        // Compared in full, since the message must name the field that broke. An unsupported event
        // type is echoed only when it looks like an identifier: message_stopp is shown, while an
        // empty, missing or spaced type becomes "non-identifier", which keeps arbitrary provider
        // text out of the message.
        std::string message;
    };
    // Token counts must be JSON integers from 0 to 9223372036854775807. Negative numbers, strings
    // and even 1.0 are refused, and so is 9223372036854775808. The sum is checked as well: the
    // largest count plus one cached token overflows although each value is valid alone. A one-hour
    // share of 4 cannot exceed a write total of 3.
    const std::vector<Case> cases = {
        {{"[1]"}, "provider stream event must be a JSON object"},
        {{"{}"}, "Anthropic stream emitted an unsupported event (type non-identifier)"},
        {{R"({"type":""})"}, "Anthropic stream emitted an unsupported event (type non-identifier)"},
        {{R"({"type":"message_stopp"})"}, "Anthropic stream emitted an unsupported event (type message_stopp)"},
        {{R"({"type":"message stop"})"}, "Anthropic stream emitted an unsupported event (type non-identifier)"},
        {{R"({"type":"message_start"})"}, "Anthropic message_start.message must be an object"},
        {{R"({"type":"message_start","message":{}})"}, "Anthropic message_start.usage must be an object"},
        {{R"({"type":"message_start","message":{"usage":{"input_tokens":-1}}})"},
         "Anthropic usage.input_tokens must be a non-negative integer"},
        {{R"({"type":"message_start","message":{"usage":{"input_tokens":1,"cache_read_input_tokens":"2"}}})"},
         "Anthropic cache_read_input_tokens must be a non-negative integer"},
        {{R"({"type":"message_start","message":{"usage":{"cache_creation_input_tokens":1.5}}})"},
         "Anthropic cache_creation_input_tokens.cache_creation_input_tokens must be a non-negative integer"},
        {{R"({"type":"message_start","message":{"usage":{"cache_creation_input_tokens":3,"cache_creation":[]}}})"},
         "Anthropic cache_creation must be an object"},
        {{R"({"type":"message_start","message":{"usage":{"cache_creation_input_tokens":3,)"
          R"("cache_creation":{"ephemeral_1h_input_tokens":4}}}})"},
         "Anthropic cache_creation TTL count exceeds total"},
        {{R"({"type":"message_start","message":{"usage":{"output_tokens":9223372036854775808}}})"},
         "Anthropic usage.output_tokens must be a non-negative integer"},
        {{R"({"type":"message_start","message":{"usage":{"input_tokens":9223372036854775807,)"
          R"("cache_read_input_tokens":1}}})"},
         "Anthropic input token total overflows a persistable count"},
        {{start, R"({"type":"message_delta","delta":"end_turn","usage":{}})"},
         "Anthropic message delta must be an object"},
        {{start, R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})"},
         "Anthropic message_delta.usage must be an object"},
        {{start, R"({"type":"message_delta","delta":{},"usage":{"input_tokens":"9"}})"},
         "Anthropic message_delta.input_tokens must be a non-negative integer"},
        {{start, R"({"type":"message_delta","delta":{},"usage":{"output_tokens":1.0}})"},
         "Anthropic usage.output_tokens must be a non-negative integer"},
        {{start, R"({"type":"message_delta","delta":{},"usage":{"cache_read_input_tokens":-3}})"},
         "Anthropic message_delta.cache_read_input_tokens must be a non-negative integer"},
        {{start, R"({"type":"content_block_start","content_block":{"type":"text"}})"},
         "Anthropic content index must be a non-negative integer"},
        {{start, R"({"type":"content_block_start","index":-1,"content_block":{"type":"text"}})"},
         "Anthropic content index must be a non-negative integer"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":null})"},
         "Anthropic content block must be an object"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":1}})"},
         "Anthropic initial text must be text"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":{}}})"},
         "Anthropic initial thinking must be text"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":[]}})"},
         "Anthropic redacted thinking must be text"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"refusal","refusal":true}})"},
         "Anthropic refusal must be text"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","name":"x"}})"},
         "Anthropic tool ID must be text"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t","name":2}})"},
         "Anthropic tool name must be text"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":3}})"},
         "Anthropic server tool ID must be text"},
        {{start, R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"s"}})"},
         "Anthropic server tool name must be text"},
        {{start, tool, tool_start(0, "toolu_2")}, "Anthropic stream repeated a tool-call start"},
        {{start, tool, tool_start(0, "srv_2", "server_tool_use")}, "Anthropic stream repeated a tool-call start"},
        {{start, R"({"type":"content_block_delta","index":0,"delta":[]})"},
         "Anthropic content delta must be an object"},
        {{start, R"({"type":"content_block_delta","index":"0","delta":{}})"},
         "Anthropic content index must be a non-negative integer"},
        {{start, R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})"},
         "Anthropic text delta must be text"},
        {{start, R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":1}})"},
         "Anthropic thinking delta must be text"},
        {{start, R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":1}})"},
         "Anthropic signature delta must be text"},
        {{start, R"({"type":"content_block_delta","index":0,"delta":{"type":"refusal_delta","refusal":1}})"},
         "Anthropic refusal delta must be text"},
        {{start, R"({"type":"content_block_delta","index":0,"delta":{"type":"citations_delta","citation":"c"}})"},
         "Anthropic citations_delta.citation must be an object"},
        {{start, R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":{}}})"},
         "Anthropic argument delta must be text"},
        {{start, input(0, "{}")}, "provider emitted arguments before a tool start"},
        {{start, tool, input(1, "{}")}, "provider emitted arguments before a tool start"},
        {{start, R"({"type":"content_block_stop","index":1.5})"},
         "Anthropic content index must be a non-negative integer"},
    };
    // Captures the diagnostics that the broken frames cause, for as long as the loop runs.
    DiagCapture quiet;
    for (const auto& c : cases) {
        Normalizer n(Dialect::anthropic_messages);
        auto out = feed_all(n, c.frames);
        ASSERT_FALSE(out.has_value()) << c.message;
        EXPECT_EQ(out.error().safe_message, c.message);
        EXPECT_EQ(out.error().failure_class, errors::FailureClass::malformed_response) << c.message;
        // Another deployment may be tried, but the same one is not retried for a malformed answer.
        EXPECT_TRUE(out.error().failover_eligible) << c.message;
        EXPECT_FALSE(out.error().retryable_same_deployment) << c.message;
    }
}

TEST(AnthropicMalformed, TextThatIsNotJsonNamesTheReader) {
    DiagCapture diag;
    Normalizer n(Dialect::anthropic_messages);
    auto out = n.feed(frame("{\"type\":"));
    ASSERT_FALSE(out.has_value());
    // Only the start of the message is compared, because the rest comes from the JSON reader and
    // depends on its wording.
    EXPECT_TRUE(out.error().safe_message.starts_with("provider stream event is not valid JSON: "));
    EXPECT_TRUE(diag.has("\"event\":\"malformed_stream_frame\""));
}

// ---- Usage ----

TEST(AnthropicUsage, InputCountsCacheReadsAndWrites) {
    struct Case {
        std::string usage;
        events::Usage expected;
    };
    // Builds the expected usage. The cached read count is a plain number because it is reported as
    // 0 when missing, while the other counts can be absent.
    auto u = [](std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::uint64_t cached,
                std::optional<std::uint64_t> writes, std::optional<std::uint64_t> hour = std::nullopt) {
        events::Usage v;
        v.input_tokens = in;
        v.output_tokens = out;
        v.cached_input_tokens = cached;
        v.cache_creation_input_tokens = writes;
        v.cache_creation_1h_input_tokens = hour;
        return v;
    };
    // The reported input is the sum of uncached input, cache reads and cache writes: 10 + 5 + 3
    // gives 18, and 1 + 30 gives 31. The one-hour share is part of the write total and is not
    // added again. It is reported when both lifetimes are itemized and the write total is above
    // zero.
    const std::vector<Case> cases = {
        {R"({"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":3,"output_tokens":1})",
         u(18, 1, 5, 3)},
        // With an input count a missing cache-write count is 0; without one it is absent.
        {R"({"input_tokens":10})", u(10, std::nullopt, 0, 0)},
        {R"({"output_tokens":2})", u(std::nullopt, 2, 0, std::nullopt)},
        {R"({"input_tokens":1,"cache_creation_input_tokens":30,"cache_creation":)"
         R"({"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":20}})",
         u(31, std::nullopt, 0, 30, 20)},
        // One lifetime only: no one-hour share.
        {R"({"input_tokens":1,"cache_creation_input_tokens":30,"cache_creation":{"ephemeral_1h_input_tokens":20}})",
         u(31, std::nullopt, 0, 30)},
        // A one-hour share of a zero write total is not reported.
        {R"({"input_tokens":1,"cache_creation_input_tokens":0,"cache_creation":)"
         R"({"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0}})",
         u(1, std::nullopt, 0, 0)},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::anthropic_messages);
        auto out = n.feed(frame(R"({"type":"message_start","message":{"usage":)" + c.usage + "}}"));
        ASSERT_TRUE(out.has_value()) << c.usage << ": " << out.error().safe_message;
        // A message_start produces exactly one event, so front() below is the usage under test.
        ASSERT_EQ(kinds(*out), std::vector<std::size_t>{K<Event::Usage>}) << c.usage;
        EXPECT_EQ(out->front().get_if<Event::Usage>()->usage, c.expected) << c.usage;
    }
}

TEST(AnthropicUsage, MessageDeltaMovesCountsForwardOnly) {
    Normalizer n(Dialect::anthropic_messages);
    auto events = all_events(
        n, {R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":9,)"
            R"("cache_creation_input_tokens":30,"cache_creation":{"ephemeral_5m_input_tokens":10,)"
            R"("ephemeral_1h_input_tokens":20}}}})",
            // Smaller output and input counts are ignored; the same write total keeps the one-hour share.
            message_delta("end_turn", R"({"output_tokens":3,"input_tokens":4,"cache_creation_input_tokens":30})")});
    // A reference into the step's state, so the checks after each later feed see the updated
    // counts without fetching them again.
    const auto& counts = n.step<AnthropicStep>()->counts();
    ASSERT_EQ(counts.output_tokens, 9u);
    ASSERT_EQ(counts.input_tokens, 10u);
    EXPECT_EQ(counts.cache_write_1h_tokens, 20u);
    // A new write total without its itemization clears the share.
    ASSERT_TRUE(n.feed(frame(message_delta("end_turn", R"({"cache_creation_input_tokens":40})"))).has_value());
    EXPECT_EQ(counts.cache_write_tokens, 40u);
    EXPECT_FALSE(counts.cache_write_1h_tokens.has_value());
    // Larger counts are taken.
    ASSERT_TRUE(n.feed(frame(message_delta("end_turn", R"({"output_tokens":12,"input_tokens":11})"))).has_value());
    EXPECT_EQ(counts.output_tokens, 12u);
    // The merged counts are sent here, just before the terminal event, in one Usage event that
    // covers all the message_delta frames above.
    auto last = n.feed(frame(kStop));
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(kinds(*last), (std::vector<std::size_t>{K<Event::Usage>, K<Event::Completed>}));
    const auto& usage = last->front().get_if<Event::Usage>()->usage;
    EXPECT_EQ(usage.input_tokens, 51u);  // 11 + 0 reads + 40 writes
    EXPECT_EQ(usage.output_tokens, 12u);
    EXPECT_EQ(usage.cache_creation_input_tokens, 40u);
    EXPECT_FALSE(usage.cache_creation_1h_input_tokens.has_value());
    EXPECT_TRUE(events.empty() || events.front().is<Event::Usage>());
}

// A message_delta updates the usage held in the frame without announcing it. Sending an event here
// as well would report the same totals twice, since message_stop sends them.
TEST(AnthropicUsage, NoUsageEventAtMessageDelta) {
    Normalizer n(Dialect::anthropic_messages);
    ASSERT_TRUE(n.feed(frame(kStart)).has_value());
    auto out = n.feed(frame(message_delta("end_turn")));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    ASSERT_TRUE(n.frame().usage().has_value());
    EXPECT_EQ(n.frame().usage()->output_tokens, 5u);
}

// ---- Blocks ----

TEST(AnthropicBlocks, BlockKindsAndTheirEvents) {
    struct Case {
        std::string frame;
        std::vector<std::size_t> kinds;
    };
    // Empty input does not behave the same everywhere. An empty text block still announces its
    // start, and an empty refusal still gives a RefusalDelta, because the refusal itself matters;
    // empty text, thinking and signature deltas give nothing. Server results are recognised by the
    // suffix _tool_result with its underscore, so "_tool_result" matches and "tool_result" does
    // not. Unknown block and delta types are skipped without failing, which lets the stream carry
    // kinds this dialect does not handle.
    const std::vector<Case> cases = {
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
         {K<Event::TextBlockStarted>}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"a"}})",
         {K<Event::TextBlockStarted>, K<Event::TextDelta>}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})", {}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"t"}})",
         {K<Event::ThinkingDelta>}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking"}})",
         {K<Event::RedactedThinking>}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"refusal"}})", {K<Event::RefusalDelta>}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"code_execution_tool_result","x":1}})",
         {K<Event::ServerToolResult>}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"_tool_result"}})",
         {K<Event::ServerToolResult>}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_result"}})", {}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":"image"}})", {}},
        {R"({"type":"content_block_start","index":0,"content_block":{"type":7}})", {}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})", {}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":""}})", {}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":""}})", {}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"refusal_delta","refusal":""}})",
         {K<Event::RefusalDelta>}},
        {R"({"type":"content_block_delta","index":0,"delta":{"type":"unknown_delta"}})", {}},
        {R"({"type":"content_block_delta","index":0,"delta":{}})", {}},
        {R"({"type":"content_block_stop","index":0})", {}},
        {R"({"type":"ping"})", {}},
    };
    for (const auto& c : cases) {
        // No message_start comes first, so block frames are accepted without one.
        Normalizer n(Dialect::anthropic_messages);
        auto out = n.feed(frame(c.frame));
        ASSERT_TRUE(out.has_value()) << c.frame << ": " << out.error().safe_message;
        EXPECT_EQ(kinds(*out), c.kinds) << c.frame;
    }
}

TEST(AnthropicBlocks, IndexKeepsItsLow32Bits) {
    Normalizer n(Dialect::anthropic_messages);
    // 4294967297 is 2^32 + 1, so the stored index is 1. Two indexes that differ by a multiple of
    // 2^32 therefore refer to the same block.
    auto out = n.feed(frame(R"({"type":"content_block_start","index":4294967297,"content_block":{"type":"text"}})"));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->front().get_if<Event::TextBlockStarted>()->index, 1u);
}

TEST(AnthropicBlocks, RefusalBlockSetsTheFlagAndEndsWithRefusal) {
    Normalizer n(Dialect::anthropic_messages);
    // The refusal text is empty and the stop reason is an ordinary end_turn. The flag set by the
    // block start still wins at message_stop and turns the ending into a refusal failure.
    auto events = all_events(
        n, {kStart, R"({"type":"content_block_start","index":0,"content_block":{"type":"refusal","refusal":""}})",
            message_delta("end_turn"), kStop});
    EXPECT_TRUE(n.step<AnthropicStep>()->refusal_seen());
    ASSERT_FALSE(events.empty());
    const auto* failed = events.back().get_if<Event::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.failure_class, errors::FailureClass::refusal);
    EXPECT_EQ(failed->failure.safe_message, "provider refused the request");
    // Neither frame gave a reason, so the field stays absent instead of holding an empty string.
    EXPECT_FALSE(failed->failure.refusal_reason.has_value());
}

TEST(AnthropicBlocks, ServerToolResultIsCompactJsonAndCharged) {
    Normalizer n(Dialect::anthropic_messages);
    // The frame has spaces between its tokens on purpose. The stored block is written out again in
    // compact form with the members in their original order, and the charge is the length of that
    // compact text, not of the frame received.
    auto out =
        n.feed(frame(R"({"type":"content_block_start","index":3,"content_block": {"type": "web_search_tool_result",)"
                     R"( "tool_use_id": "s1", "content": [ ]}})"));
    ASSERT_TRUE(out.has_value());
    const auto* result = out->front().get_if<Event::ServerToolResult>();
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->index, 3u);
    EXPECT_EQ(result->block, R"({"type":"web_search_tool_result","tool_use_id":"s1","content":[]})");
    EXPECT_EQ(n.frame().tool_bytes(), result->block.size());
}

// ---- Tool calls ----

TEST(AnthropicTools, ArgumentsAreKeptAsSentAndCompleteAtBlockStop) {
    Normalizer n(Dialect::anthropic_messages);
    // The fragments are joined byte for byte, with the outer spaces kept: 6 bytes and 3 bytes make
    // the 9 charged below. The tool ID and name add nothing to that count.
    auto events = all_events(n, {kStart, tool_start(1), input(1, " {\"a\":"), input(1, "1} "), block_stop(1)});
    ASSERT_EQ(count_kind(events, K<Event::ToolCallCompleted>), 1u);
    const auto* completed = events.back().get_if<Event::ToolCallCompleted>();
    ASSERT_NE(completed, nullptr);
    EXPECT_EQ(completed->call.raw_arguments, " {\"a\":1} ");
    EXPECT_EQ(n.frame().tool_bytes(), 9u);
    EXPECT_TRUE(n.step<AnthropicStep>()->stopped_blocks().contains(1));
    // The call stays among the tools, finished: message_stop completes nothing twice.
    ASSERT_TRUE(n.frame().tools().at(1).finished);
    // The tool_use stop reason would complete a call that is still open. The finished flag keeps
    // this one from being sent a second time.
    auto rest = all_events(n, {message_delta("tool_use"), kStop});
    EXPECT_EQ(count_kind(rest, K<Event::ToolCallCompleted>), 0u);
    EXPECT_EQ(rest.back().kind(), K<Event::Completed>);
}

TEST(AnthropicTools, ACutCallIsNeverCompletedLater) {
    DiagCapture diag;
    // Cut at its block stop, then the body ends without message_stop.
    Normalizer n(Dialect::anthropic_messages);
    // The fragments end inside a string, so the 9 bytes can never form valid arguments. Block stop
    // drops the call and logs it instead of failing the stream, which is why all_events still
    // succeeds here.
    auto events = all_events(n, {kStart, tool_start(0), input(0, "{\"q\":\"wea"), block_stop(0)});
    EXPECT_TRUE(n.frame().cut_call_dropped());
    EXPECT_TRUE(
        diag.has(R"("event":"tool_arguments_cut_mid_fragment","name":"lookup","bytes":9,"declared":"block_stop")"));
    // The body ended with no message_stop. Output had already been received, so the answer is
    // closed as incomplete, with its usage first. The dropped call no longer counts as open, hence
    // open_tools is 0 in the log.
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(kinds(*end), (std::vector<std::size_t>{K<Event::Usage>, K<Event::Incomplete>}));
    EXPECT_TRUE(diag.has(R"({"event":"stream_ended_without_terminal_after_output","dialect":"anthropic_messages",)"
                         R"("open_tools":0,"verdict":"incomplete"})"));
}

// A tool block with no argument fragments may be a call without arguments or one cut off before
// they arrived. Block stop cannot tell these apart, so the decision waits for the stop reason: a
// normal or paused ending completes the call, while a token limit or a refusal discards it.
TEST(AnthropicTools, StopReasonDecidesInputlessCalls) {
    struct Case {
        std::string stop_reason;
        std::size_t completions;
        std::size_t terminal;
    };
    const std::vector<Case> cases = {
        {"tool_use", 1, K<Event::Completed>},      {"end_turn", 1, K<Event::Completed>},
        {"stop_sequence", 1, K<Event::Completed>}, {"pause_turn", 1, K<Event::PausedTurn>},
        {"max_tokens", 0, K<Event::Incomplete>},   {"model_context_window_exceeded", 0, K<Event::Incomplete>},
        {"refusal", 0, K<Event::Failed>},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::anthropic_messages);
        // The block stops before the stop reason is known. Had the call been completed at that
        // point, the max_tokens and refusal cases would count one completion instead of none.
        auto events = all_events(n, {kStart, tool_start(0), block_stop(0), message_delta(c.stop_reason), kStop});
        EXPECT_EQ(count_kind(events, K<Event::ToolCallCompleted>), c.completions) << c.stop_reason;
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().kind(), c.terminal) << c.stop_reason;
    }
}

TEST(AnthropicTools, DeferredFailureIsDroppedWhenTheAnswerIsCut) {
    DiagCapture quiet;
    Normalizer n(Dialect::anthropic_messages);
    // [1] is valid JSON but not an object, so the call cannot be completed. The failure is stored
    // in the step rather than returned at block stop, because the stop reason may still show that
    // the answer was cut.
    auto events = all_events(n, {kStart, tool_start(0), input(0, "[1]"), block_stop(0), message_delta("max_tokens")});
    ASSERT_TRUE(n.step<AnthropicStep>()->deferred_failure().has_value());
    auto out = n.feed(frame(kStop));
    ASSERT_TRUE(out.has_value()) << out.error().safe_message;
    EXPECT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::Usage>, K<Event::Incomplete>}));
    // Taking the cut ending also clears the stored failure, so it cannot surface later.
    EXPECT_FALSE(n.step<AnthropicStep>()->deferred_failure().has_value());
}

TEST(AnthropicTools, OnlyTheFirstCompletionFailureIsKept) {
    DiagCapture quiet;
    Normalizer n(Dialect::anthropic_messages);
    // Both calls are bad in different ways: [1] is not an object, and the second has a trailing
    // comma. The 3 bytes in the message identify the first. Here tool_use says the answer is
    // whole, so the stored failure is returned at message_stop instead of being dropped.
    auto events = all_events(n, {kStart, tool_start(0), input(0, "[1]"), block_stop(0), tool_start(1, "toolu_2"),
                                 input(1, "{\"a\":1,}"), block_stop(1), message_delta("tool_use")});
    auto out = n.feed(frame(kStop));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().safe_message, "streamed tool arguments must decode to an object (3 bytes)");
}

TEST(AnthropicTools, EntryBudgetBoundsToolCount) {
    Normalizer n(Dialect::anthropic_messages);
    // Tools are limited by number as well as by bytes. Indexes 0 to 4095 fill the 4096 entries
    // with no arguments at all, and the next start fails.
    for (int i = 0; i < 4096; ++i) {
        auto out = n.feed(frame(tool_start(i, "toolu_" + std::to_string(i))));
        ASSERT_TRUE(out.has_value()) << i;
    }
    auto out = n.feed(frame(tool_start(4096, "toolu_x")));
    ASSERT_FALSE(out.has_value());
    // Running out of budget is classed as provider_internal, not as a malformed response, because
    // the frame itself is well formed.
    EXPECT_EQ(out.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(out.error().safe_message, "provider output exceeded the gateway response limit");
}

TEST(AnthropicTools, ByteBudgetChargesArgumentFragments) {
    Normalizer n(Dialect::anthropic_messages);
    ASSERT_TRUE(n.feed(frame(tool_start(0))).has_value());
    // Set after the tool start, leaving room for three bytes. The fragment {"a takes all three and
    // reaches the limit exactly, which is allowed; the single quote that follows is one byte too
    // many.
    dialects::StateAccess::tool_bytes(n) = dialects::kRetainedBytesLimit - 3;
    ASSERT_TRUE(n.feed(frame(input(0, "{\"a"))).has_value());  // exactly at the limit
    auto out = n.feed(frame(input(0, "\"")));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().safe_message, "provider output exceeded the gateway response limit");
}

// ---- Terminal ----

TEST(AnthropicTerminal, StopReasons) {
    struct Case {
        std::optional<std::string> stop_reason;
        std::size_t terminal;
        std::string message;  // of a Failed terminal
    };
    // An unrecognized reason such as content_filter and a missing one end the same way, as a
    // failure, so an unclear ending is never passed off as a finished answer.
    const std::vector<Case> cases = {
        {"end_turn", K<Event::Completed>, ""},
        {"stop_sequence", K<Event::Completed>, ""},
        {"tool_use", K<Event::Completed>, ""},
        {"pause_turn", K<Event::PausedTurn>, ""},
        {"max_tokens", K<Event::Incomplete>, ""},
        {"model_context_window_exceeded", K<Event::Incomplete>, ""},
        {"refusal", K<Event::Failed>, "provider refused the request"},
        {"content_filter", K<Event::Failed>, "Anthropic stream ended without a recognized stop reason"},
        {std::nullopt, K<Event::Failed>, "Anthropic stream ended without a recognized stop reason"},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::anthropic_messages);
        std::vector<std::string> frames = {kStart};
        // Without a reason no message_delta is sent at all, and message_stop directly follows
        // message_start.
        if (c.stop_reason) frames.push_back(message_delta(*c.stop_reason));
        auto events = all_events(n, frames);
        auto out = n.feed(frame(kStop));
        // Failed endings also come back as a successful result that holds an event. An error from
        // feed is kept for frames that cannot be processed.
        ASSERT_TRUE(out.has_value()) << c.stop_reason.value_or("none");
        ASSERT_EQ(out->size(), 2u);
        EXPECT_TRUE(out->front().is<Event::Usage>());
        EXPECT_EQ(out->back().kind(), c.terminal) << c.stop_reason.value_or("none");
        if (const auto* failed = out->back().get_if<Event::Failed>()) {
            EXPECT_EQ(failed->failure.safe_message, c.message);
        }
        // Set for failed and incomplete endings as well as completed ones.
        EXPECT_TRUE(n.terminal_seen());
    }
}

// The sequence the provider says it stopped at reaches the client; without one named (null,
// empty, not text) the answer is an ordinary completion, and only "stop_sequence" reads it.
TEST(AnthropicTerminal, ANamedStopSequenceEndsAtThatSequence) {
    struct Case {
        std::string delta;
        std::optional<std::string> sequence;  // of a CompletedAtStopSequence, else Completed
    };
    const std::vector<Case> cases = {
        {R"({"stop_reason":"stop_sequence","stop_sequence":"END"})", "END"},
        {R"({"stop_reason":"stop_sequence","stop_sequence":"\n\nHuman:"})", "\n\nHuman:"},
        {R"({"stop_reason":"stop_sequence","stop_sequence":null})", std::nullopt},
        {R"({"stop_reason":"stop_sequence","stop_sequence":""})", std::nullopt},
        {R"({"stop_reason":"stop_sequence","stop_sequence":7})", std::nullopt},
        {R"({"stop_reason":"stop_sequence"})", std::nullopt},
        {R"({"stop_reason":"end_turn","stop_sequence":"END"})", std::nullopt},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::anthropic_messages);
        // The delta is spliced in whole, so a case can leave out stop_sequence or give it a value
        // that is not text.
        auto events = all_events(n, {kStart, R"({"type":"message_delta","delta":)" + c.delta +
                                                 R"(,"usage":{"output_tokens":5}})"});
        auto out = n.feed(frame(kStop));
        ASSERT_TRUE(out.has_value()) << c.delta;
        ASSERT_FALSE(out->empty()) << c.delta;
        if (c.sequence) {
            // The sequence must come back decoded: the JSON escape \n\n in the second case reaches
            // the event as two real line breaks.
            const auto* stopped = out->back().get_if<Event::CompletedAtStopSequence>();
            ASSERT_NE(stopped, nullptr) << c.delta;
            EXPECT_EQ(stopped->stop_sequence, *c.sequence);
        } else {
            EXPECT_TRUE(out->back().is<Event::Completed>()) << c.delta;
        }
    }
    // A refusal or a cut answer keeps its own ending whatever sequence is named.
    for (const auto* stop : {"refusal", "max_tokens"}) {
        Normalizer n(Dialect::anthropic_messages);
        auto events = all_events(n, {kStart, R"({"type":"message_delta","delta":{"stop_reason":")" + std::string(stop) +
                                                 R"(","stop_sequence":"END"},"usage":{"output_tokens":5}})"});
        auto out = n.feed(frame(kStop));
        ASSERT_TRUE(out.has_value()) << stop;
        EXPECT_FALSE(out->back().is<Event::CompletedAtStopSequence>()) << stop;
    }
}

TEST(AnthropicTerminal, ProviderErrorEvent) {
    struct Case {
        std::string frame;
        errors::FailureClass failure_class;
        std::optional<std::string> detail;
    };
    // The provider's error type selects the failure class: overloaded_error counts as throttling
    // and invalid_request_error as a bad request. An error with no usable type falls back to
    // provider_internal. The detail joins type and message with a colon, and is absent when
    // neither is text.
    const std::vector<Case> cases = {
        {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
         errors::FailureClass::throttled, "overloaded_error: Overloaded"},
        {R"({"type":"error","error":{"type":"api_error","message":"Internal server error"}})",
         errors::FailureClass::provider_internal, "api_error: Internal server error"},
        {R"({"type":"error","error":{"type":"invalid_request_error","message":"prompt is too long"}})",
         errors::FailureClass::invalid_request, "invalid_request_error: prompt is too long"},
        {R"({"type":"error"})", errors::FailureClass::provider_internal, std::nullopt},
        {R"({"type":"error","error":{"type":5,"message":null}})", errors::FailureClass::provider_internal,
         std::nullopt},
    };
    for (const auto& c : cases) {
        // Created anew for each case, so a log line from an earlier error cannot satisfy the check
        // for a later one.
        DiagCapture diag;
        Normalizer n(Dialect::anthropic_messages);
        auto out = n.feed(frame(c.frame));
        ASSERT_TRUE(out.has_value()) << c.frame;
        ASSERT_EQ(kinds(*out), std::vector<std::size_t>{K<Event::Failed>}) << c.frame;
        const auto& failure = out->front().get_if<Event::Failed>()->failure;
        EXPECT_EQ(failure.failure_class, c.failure_class) << c.frame;
        EXPECT_EQ(failure.provider_detail, c.detail) << c.frame;
        // The log line is expected exactly when there is a detail to report; an error event
        // without one still fails the stream but logs nothing of this kind.
        EXPECT_EQ(diag.has("\"event\":\"provider_declared_failure\",\"dialect\":\"anthropic_messages\""),
                  c.detail.has_value())
            << c.frame;
        // An error event ends the stream by itself, with no message_stop after it.
        EXPECT_TRUE(n.terminal_seen());
    }
}

TEST(AnthropicTerminal, RefusalStopReasonAnnouncesOnce) {
    Normalizer n(Dialect::anthropic_messages);
    // The refusal is announced as soon as message_delta names it, ahead of the Failed event that
    // message_stop brings.
    auto first = n.feed(frame(message_delta("refusal")));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(kinds(*first), std::vector<std::size_t>{K<Event::RefusalDelta>});
    // A stream may send more than one message_delta. The refusal is already recorded, so repeating
    // the reason adds no second event.
    auto second = n.feed(frame(message_delta("refusal")));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->empty());
}
