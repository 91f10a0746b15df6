/*
 * Drives a Normalizer set to the bedrock_converse_stream dialect with small hand-built messages
 * and checks the events, errors and internal state that come back. Step builders make a name and a
 * JSON payload, frame() turns them into one decoded message, and feed() returns either a list of
 * events or an error. Message order matters: a stop reason alone yields nothing, and the terminal
 * event follows once metadata brings the usage or the body ends. The fixture corpus takes a longer
 * path, in which messages are encoded to event-stream bytes and cut into chunks. Tests that reach
 * into open tools, byte counters or BedrockStep pin the state left between messages.
 */
#include "dialects/dialects.hpp"
#include "framing/frame_decoder.hpp"
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"
#include "state_access.hpp"

#include "support/stream_corpus.hpp"
#include <zlib.h>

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
using dialects::bedrock::BedrockStep;
using events::Event;
namespace bj = boost::json;

namespace dialect_bedrock_test {

using qvn::test::DiagCapture;

// Index of an event alternative as a constant, in the same numbering that Event::kind() returns,
// so tables can list expected events without building them.
template <class Kind>
constexpr std::size_t K = events::kind_index<Kind>;

// Reduces events to their kinds in order, so a single vector comparison checks number, order and
// type at once and leaves the contents to separate checks.
std::vector<std::size_t> kinds(const Events& list) {
    std::vector<std::size_t> out;
    for (const auto& e : list) out.push_back(e.kind());
    return out;
}

// Counts matches wherever they stand in the list, for tests where the number of completions
// matters and their position does not.
std::size_t count_kind(const Events& list, std::size_t kind) {
    return static_cast<std::size_t>(
        std::count_if(list.begin(), list.end(), [&](const Event& e) { return e.kind() == kind; }));
}

// One decoded event-stream message: its event (or exception) name and payload.
Frame frame(std::optional<std::string> name, std::string payload) { return Frame{std::move(payload), std::move(name)}; }

// The name is a plain string, so a Step cannot itself say that a message has no event name.
// all_events passes an empty name on as present but empty; only the malformed-event table turns it
// into nullopt.
struct Step {
    std::string name;
    std::string payload;
};

// Feeds the steps in order to the caller's normalizer, so state left by earlier calls carries
// over, and joins the returned lists into one. A failed feed is reported as a non-fatal failure
// and ends the loop, which means the caller goes on with the events gathered so far.
Events all_events(Normalizer& n, const std::vector<Step>& steps) {
    Events out;
    for (const auto& s : steps) {
        auto got = n.feed(frame(s.name, s.payload));
        EXPECT_TRUE(got.has_value()) << s.name << " " << s.payload << ": " << (got ? "" : got.error().safe_message);
        // Leaves before the dereference below, which needs a result that holds a list.
        if (!got) break;
        for (auto& e : *got) out.push_back(std::move(e));
    }
    return out;
}

// Builds a text delta. append_json_string has to supply the quotes as well as the escapes, because
// the surrounding literals have none: text(0, "hi") gives
// {"contentBlockIndex":0,"delta":{"text":"hi"}}. The two closing braces end delta and the outer
// object.
Step text(int index, std::string_view t) {
    std::string payload = R"({"contentBlockIndex":)" + std::to_string(index) + R"(,"delta":{"text":)";
    encode::append_json_string(payload, t);
    return {"contentBlockDelta", payload + "}}"};
}
// The id is pasted between quotes without escaping, so pass only ids that need none. The default
// id lets tests that open a single tool leave it out.
Step tool_start(int index, std::string_view id = "tooluse_1") {
    return {"contentBlockStart", R"({"contentBlockIndex":)" + std::to_string(index) +
                                     R"(,"start":{"toolUse":{"toolUseId":")" + std::string(id) +
                                     R"(","name":"lookup"}}})"};
}
// The tool input is JSON text carried inside a JSON string, so its own quotes must be escaped:
// {"a":1} travels as "{\"a\":1}". Fragments need not be valid JSON by themselves. Three braces
// close toolUse, delta and the outer object.
Step tool_input(int index, std::string_view input) {
    std::string payload = R"({"contentBlockIndex":)" + std::to_string(index) + R"(,"delta":{"toolUse":{"input":)";
    encode::append_json_string(payload, input);
    return {"contentBlockDelta", payload + "}}}"};
}
Step block_stop(int index) { return {"contentBlockStop", R"({"contentBlockIndex":)" + std::to_string(index) + "}"}; }
// The reason is inserted unescaped; an empty one still yields a valid payload with an empty
// stopReason.
Step message_stop(std::string_view reason) {
    return {"messageStop", R"({"stopReason":")" + std::string(reason) + R"("})"};
}
// The usage text is spliced in raw rather than as a string, which lets a test supply wrong types,
// negative numbers or values beyond 64-bit signed range.
Step metadata(std::string_view usage = R"({"inputTokens":10,"outputTokens":5})") {
    return {"metadata", R"({"usage":)" + std::string(usage) + R"(,"metrics":{"latencyMs":100}})"};
}

// ---- An event-stream encoder for the fixtures' "messages" form ----

void put_u32(std::string& out, std::uint32_t v) {
    // Writes the most significant byte first, the byte order of event-stream integers: 258 becomes
    // 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}

// Plain zlib CRC-32 started from 0, used for both the prelude checksum and the whole-message
// checksum.
std::uint32_t crc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// Lays out one message as total length, header length, prelude CRC, headers, payload and message
// CRC. A header named "ab" with value "xyz" takes 1+2+1+2+3 = 9 bytes; with the payload "{}" the
// total is 12+9+2+4 = 27.
std::string encode_message(const bj::object& headers, std::string_view payload) {
    std::string head;
    for (const auto& h : headers) {
        // The name length has a single byte, so a header name longer than 255 bytes would be
        // written with a wrong length.
        head += static_cast<char>(h.key().size());
        head.append(h.key().data(), h.key().size());
        // Type tag of a string value in the event-stream format; the two-byte length and the text
        // that follow depend on it.
        head += static_cast<char>(7);
        const auto& value = h.value().as_string();
        // High byte first. Only 16 bits are kept, so a value must stay below 65536 bytes for its
        // length to be right.
        head += static_cast<char>((value.size() >> 8) & 0xFF);
        head += static_cast<char>(value.size() & 0xFF);
        head.append(value.data(), value.size());
    }
    std::string out;
    // The total counts itself, the header length and both checksums: 12 bytes of prelude in front
    // and 4 bytes of CRC at the end.
    put_u32(out, static_cast<std::uint32_t>(12 + head.size() + payload.size() + 4));
    put_u32(out, static_cast<std::uint32_t>(head.size()));
    // The checksum is computed before put_u32 appends to the string, so it covers just the eight
    // bytes of the two lengths.
    put_u32(out, crc(out));
    out += head;
    out += payload;
    // Covers everything written so far, the prelude CRC included, so it has to come after the
    // headers and the payload.
    put_u32(out, crc(out));
    return out;
}

// Turns a fixture's messages into the byte chunks a transport would deliver. The messages are
// first joined into one body, then optionally shortened and split, so a cut can fall anywhere,
// including inside a length field or between two messages.
std::vector<std::string> chunks_from_fixture(const bj::object& fixture) {
    std::string body;
    for (const auto& message : fixture.at("messages").as_array()) {
        const auto& m = message.as_object();
        // A raw string is sent as it is, any other JSON value compactly; no payload is empty.
        const bj::value* payload = m.if_contains("payload");
        const std::string text = !payload               ? std::string()
                                 : payload->is_string() ? std::string(payload->as_string())
                                                        : encode::compact_json(*payload);
        body += encode_message(m.at("headers").as_object(), text);
    }
    // Drops bytes from the end, before splitting, so split offsets refer to the shortened body.
    // The count must not exceed the body size, or the unsigned subtraction wraps around.
    if (const auto* cut = fixture.if_contains("truncate")) body.resize(body.size() - cut->to_number<std::size_t>());
    std::vector<std::string> chunks;
    std::size_t start = 0;
    // Split offsets are absolute positions in the body and must not decrease. For a 20-byte body,
    // [3, 10] gives chunks of 3, 7 and 10 bytes, and a repeated offset gives an empty chunk.
    if (const auto* split = fixture.if_contains("split")) {
        for (const auto& at : split->as_array()) {
            const auto offset = at.to_number<std::size_t>();
            chunks.push_back(body.substr(start, offset - start));
            start = offset;
        }
    }
    // Without a split the whole body is one chunk, and an empty body gives none. After a split the
    // rest is added even when it is empty, so an offset equal to the body size ends with an empty
    // chunk.
    if (start < body.size() || !chunks.empty()) chunks.push_back(body.substr(start));
    return chunks;
}

// ---- The fixture corpus, run as normalize_stream_fixture runs it ----


TEST(BedrockFixtures, EveryCaseGivesItsExpectedResult) {
    // The lower bound makes the test fail when the helper returns a small number, even if no
    // single fixture reported a mismatch.
    EXPECT_GE(test::check_stream_corpus("bedrock_converse_stream", chunks_from_fixture), 20u);
}

// ---- Malformed events ----

TEST(BedrockMalformed, EachBrokenEventNamesWhatBroke) {
    // A valid start for block 0, put in front of the cases whose error can only arise while a tool
    // is open.
    const Step tool = tool_start(0);
    // The steps must hold at least one entry, since the last is read with back(); those before it
    // have to succeed.
    struct Case {
        std::vector<Step> steps;  // the last one fails
        std::string message;
    };
    // Several rows pin which check comes first. A bad toolUse delta without an open tool is
    // reported as arguments before a start, and as a wrong shape once the tool is open; a second
    // start of the wrong shape fails on its shape, not as a repeat. Limits are hit just past the
    // edge: index 4294967296 is 2^32, 9223372036854775808 is 2^63, and 2^63-1 plus one cached
    // token overflows the sum. Names and keys that are not identifiers appear in the message as
    // "non-identifier", so "message stop" is not echoed.
    const std::vector<Case> cases = {
        {{{"", "{}"}}, "Bedrock stream emitted an unsupported event (type non-identifier)"},
        {{{"messageStops", "{}"}}, "Bedrock stream emitted an unsupported event (type messageStops)"},
        {{{"message stop", "{}"}}, "Bedrock stream emitted an unsupported event (type non-identifier)"},
        {{{"accessDeniedException", "{}"}}, "Bedrock stream emitted an unsupported event (type accessDeniedException)"},
        {{{"contentBlockStart", "[]"}}, "provider stream event must be a JSON object"},
        {{{"contentBlockStart", R"({"start":{}})"}}, "Bedrock contentBlockIndex must be a non-negative integer"},
        {{{"contentBlockStart", R"({"contentBlockIndex":-1})"}},
         "Bedrock contentBlockIndex must be a non-negative integer"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":"0","delta":{}})"}},
         "Bedrock contentBlockIndex must be a non-negative integer"},
        {{{"contentBlockStop", R"({"contentBlockIndex":1.0})"}},
         "Bedrock contentBlockIndex must be a non-negative integer"},
        {{{"contentBlockStop", R"({"contentBlockIndex":4294967296})"}},
         "Bedrock contentBlockIndex exceeds the supported range"},
        {{{"contentBlockStart", R"({"contentBlockIndex":0,"start":null})"}},
         "Bedrock contentBlockStart.start must be an object"},
        {{{"contentBlockStart", R"({"contentBlockIndex":0,"start":"toolUse"})"}},
         "Bedrock contentBlockStart.start must be an object"},
        {{{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":[]}})"}},
         "Bedrock toolUse start must be an object"},
        {{{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":{"name":"x"}}})"}},
         "Bedrock toolUseId must be text"},
        {{{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":{"toolUseId":"t","name":1}}})"}},
         "Bedrock tool name must be text"},
        {{{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"image":{"format":"png"}}})"}},
         "Bedrock content block start is unsupported (key image)"},
        {{{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":null}})"}},
         "Bedrock content block start is unsupported (key toolUse)"},
        {{tool, tool_start(0, "tooluse_2")}, "Bedrock stream repeated a tool-call start"},
        {{tool, {"contentBlockStart", R"({"contentBlockIndex":0,"start":{"toolUse":7}})"}},
         "Bedrock toolUse start must be an object"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0})"}}, "Bedrock contentBlockDelta.delta must be an object"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":"hi"})"}},
         "Bedrock contentBlockDelta.delta must be an object"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":{"input":"{}"}}})"}},
         "Bedrock emitted arguments before a tool start"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":"x"}})"}},
         "Bedrock emitted arguments before a tool start"},
        {{tool, {"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":"x"}})"}},
         "Bedrock toolUse delta must be an object"},
        {{tool, {"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":{"input":{}}}})"}},
         "Bedrock tool input delta must be text"},
        {{tool, {"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":{}}})"}},
         "Bedrock tool input delta must be text"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"citation":{"title":"x"}}})"}},
         "Bedrock content block delta is unsupported (key citation)"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":5}})"}},
         "Bedrock content block delta is unsupported (key text)"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"toolUse":null}})"}},
         "Bedrock content block delta is unsupported (key toolUse)"},
        {{{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{}})"}},
         "Bedrock content block delta is unsupported (key non-identifier)"},
        {{{"messageStop", R"({})"}}, "Bedrock stopReason must be text"},
        {{{"messageStop", R"({"stopReason":1})"}}, "Bedrock stopReason must be text"},
        {{{"metadata", R"({})"}}, "Bedrock metadata.usage must be an object"},
        {{{"metadata", R"({"usage":[]})"}}, "Bedrock metadata.usage must be an object"},
        {{metadata(R"({"inputTokens":-1})")}, "Bedrock usage.inputTokens must be a non-negative integer"},
        {{metadata(R"({"outputTokens":"5"})")}, "Bedrock usage.outputTokens must be a non-negative integer"},
        {{metadata(R"({"outputTokens":9223372036854775808})")},
         "Bedrock usage.outputTokens must be a non-negative integer"},
        {{metadata(R"({"cacheReadInputTokens":1.5})")}, "Bedrock cacheReadInputTokens must be a non-negative integer"},
        {{metadata(R"({"cacheWriteInputTokens":true})")},
         "Bedrock cacheWriteInputTokens must be a non-negative integer"},
        {{metadata(R"({"inputTokens":9223372036854775807,"cacheReadInputTokens":1})")},
         "Bedrock input token total overflows a persistable count"},
        {{metadata(R"({"cacheWriteInputTokens":10,"cacheDetails":{}})")}, "Bedrock cacheDetails must be an array"},
        {{metadata(R"({"cacheWriteInputTokens":10,"cacheDetails":[{"ttl":"1h","inputTokens":20}]})")},
         "Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens"},
    };
    DiagCapture quiet;
    for (const auto& c : cases) {
        // A new normalizer for each row, so a tool opened by one case cannot alter the error of
        // the next.
        Normalizer n(Dialect::bedrock_converse_stream);
        std::vector<Step> steps = c.steps;
        // A step with an empty name stands for a message without an event name.
        auto out = [&] {
            // Adding 1 to i, rather than subtracting 1 from the size, avoids unsigned wraparound
            // and makes a single-step case skip the loop.
            for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
                EXPECT_TRUE(n.feed(frame(steps[i].name, steps[i].payload)).has_value()) << c.message;
            }
            const Step& last = steps.back();
            return n.feed(
                frame(last.name.empty() ? std::nullopt : std::optional<std::string>(last.name), last.payload));
        }();
        // Fatal, because the lines below read error(), which is meaningful only when feed failed.
        ASSERT_FALSE(out.has_value()) << c.message;
        EXPECT_EQ(out.error().safe_message, c.message);
        EXPECT_EQ(out.error().failure_class, errors::FailureClass::malformed_response) << c.message;
        // A malformed event comes back as a feed error that may fail over to another deployment
        // but not retry on the same one. Failures the provider declares take another path, as
        // Failed events with both flags false.
        EXPECT_TRUE(out.error().failover_eligible) << c.message;
        EXPECT_FALSE(out.error().retryable_same_deployment) << c.message;
    }
}

// Passes a name that is present but empty, whereas the table above passes none for its empty name.
// Both must end in the same message.
TEST(BedrockMalformed, AnEmptyEventNameIsNotIdentified) {
    Normalizer n(Dialect::bedrock_converse_stream);
    auto out = n.feed(frame(std::string(), "{}"));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().safe_message, "Bedrock stream emitted an unsupported event (type non-identifier)");
}

// The payload is not JSON, so success shows that this event is accepted without parsing; for
// contentBlockStart, even valid JSON that is not an object is an error.
TEST(BedrockMalformed, MessageStartPayloadIsNotRead) {
    Normalizer n(Dialect::bedrock_converse_stream);
    auto out = n.feed(frame("messageStart", "not json"));
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
}

// ---- Content ----

TEST(BedrockContent, DeltasAndStarts) {
    struct Case {
        Step step;
        std::vector<std::size_t> kinds;
    };
    // Accepted input need not produce an event. Empty text and empty reasoning give an empty list
    // instead of an empty delta, and signatures, redacted reasoning and starts without a tool pass
    // silently. A null reasoningContent is tolerated here, while a null toolUse is an error in the
    // malformed table. The messageStop row is empty because the terminal waits for metadata.
    const std::vector<Case> cases = {
        {text(0, "hi"), {K<Event::TextDelta>}},
        {text(0, ""), {}},
        {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"why"}}})"},
         {K<Event::ReasoningTextDelta>}},
        {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":""}}})"}, {}},
        {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"signature":"s"}}})"}, {}},
        {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"redactedContent":"AA=="}}})"},
         {}},
        {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":null}})"}, {}},
        // A text member that is not text is passed over for the next rule.
        {{"contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"text":null,"reasoningContent":{"text":"r"}}})"},
         {K<Event::ReasoningTextDelta>}},
        {{"contentBlockStart", R"({"contentBlockIndex":0})"}, {}},
        {{"contentBlockStart", R"({"contentBlockIndex":0,"start":{}})"}, {}},
        {{"contentBlockStart", R"({"contentBlockIndex":0,"start":{"reasoningContent":{}}})"}, {}},
        {{"contentBlockStop", R"({"contentBlockIndex":0})"}, {}},
        {{"messageStart", R"({"role":"assistant"})"}, {}},
        {message_stop("end_turn"), {}},
    };
    for (const auto& c : cases) {
        // Each step is the first message its normalizer sees, so a delta or a stop is accepted
        // here with no start before it.
        Normalizer n(Dialect::bedrock_converse_stream);
        auto out = n.feed(frame(c.step.name, c.step.payload));
        ASSERT_TRUE(out.has_value()) << c.step.payload << ": " << out.error().safe_message;
        EXPECT_EQ(kinds(*out), c.kinds) << c.step.payload;
    }
}

TEST(BedrockContent, ReasoningTextIsChargedAsSummaryBytes) {
    Normalizer n(Dialect::bedrock_converse_stream);
    ASSERT_TRUE(
        n.feed(frame("contentBlockDelta", R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"abcd"}}})"))
            .has_value());
    // The four bytes of "abcd" go to the summary counter.
    EXPECT_EQ(n.frame().summary_bytes(), 4u);
    EXPECT_FALSE(n.output_seen());  // reasoning text is not client-visible output
}

// Uses index 7 for the first and only tool, so a normalizer that numbered tools by arrival would
// report 0 and fail.
TEST(BedrockContent, BlockIndexKeysTheSameTool) {
    Normalizer n(Dialect::bedrock_converse_stream);
    auto events = all_events(n, {tool_start(7), tool_input(7, "{\"a\":1}")});
    ASSERT_EQ(kinds(events), (std::vector<std::size_t>{K<Event::ToolCallStarted>, K<Event::ToolArgumentsDelta>}));
    EXPECT_EQ(events[1].get_if<Event::ToolArgumentsDelta>()->index, 7u);
    EXPECT_EQ(n.frame().tools().at(7).arguments, "{\"a\":1}");
    // The argument text {"a":1} is 7 bytes long; that it equals the block index is a coincidence.
    EXPECT_EQ(n.frame().tool_bytes(), 7u);
    // The second start has a different id but the same block index, and is still refused: repeats
    // are detected by index, not by id.
    auto repeated = n.feed(frame("contentBlockStart", tool_start(7, "tooluse_2").payload));
    ASSERT_FALSE(repeated.has_value());
    EXPECT_EQ(repeated.error().safe_message, "Bedrock stream repeated a tool-call start");
}

// ---- Usage ----

TEST(BedrockUsage, MetadataUsage) {
    struct Case {
        std::string usage;
        events::Usage expected;
    };
    // Builds the expected usage. An omitted optional stays unset, which differs from zero, while
    // the cached count is a plain number and is 0 when the payload has none.
    auto u = [](std::optional<std::uint64_t> in, std::optional<std::uint64_t> out, std::uint64_t cached,
                std::optional<std::uint64_t> writes = std::nullopt, std::optional<std::uint64_t> hour = std::nullopt) {
        events::Usage v;
        v.input_tokens = in;
        v.output_tokens = out;
        v.cached_input_tokens = cached;
        v.cache_creation_input_tokens = writes;
        v.cache_creation_1h_input_tokens = hour;
        return v;
    };
    // Input tokens are the sum of fresh, cache-read and cache-write tokens: 10+20+30 = 60. Without
    // inputTokens the total stays unset, even with 3 cached tokens. The one-hour share is kept
    // only when the details account for the writes: 40+60 matches 100 and gives 40, but falls
    // short of 120, so the share is left unset. Details exceeding the writes are an error, covered
    // in the malformed table. Null cache counts behave like absent ones.
    const std::vector<Case> cases = {
        {R"({"inputTokens":10,"outputTokens":5,"cacheReadInputTokens":20,"cacheWriteInputTokens":30})",
         u(60, 5, 20, 30)},
        {R"({"inputTokens":10,"outputTokens":5})", u(10, 5, 0)},
        {R"({"inputTokens":10,"outputTokens":5,"cacheReadInputTokens":null,"cacheWriteInputTokens":null})",
         u(10, 5, 0)},
        {R"({"outputTokens":5,"cacheReadInputTokens":3})", u(std::nullopt, 5, 3)},
        {R"({"inputTokens":1,"cacheWriteInputTokens":100,"cacheDetails":[{"ttl":"1h","inputTokens":40},)"
         R"({"ttl":"5m","inputTokens":60}]})",
         u(101, std::nullopt, 0, 100, 40)},
        {R"({"inputTokens":1,"cacheWriteInputTokens":120,"cacheDetails":[{"ttl":"1h","inputTokens":40},)"
         R"({"ttl":"5m","inputTokens":60}]})",
         u(121, std::nullopt, 0, 120)},
        {R"({"inputTokens":1,"cacheWriteInputTokens":0,"cacheDetails":[]})", u(1, std::nullopt, 0, 0)},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::bedrock_converse_stream);
        auto out = n.feed(frame("metadata", metadata(c.usage).payload));
        ASSERT_TRUE(out.has_value()) << c.usage << ": " << out.error().safe_message;
        ASSERT_EQ(kinds(*out), std::vector<std::size_t>{K<Event::Usage>}) << c.usage;
        EXPECT_EQ(out->front().get_if<Event::Usage>()->usage, c.expected) << c.usage;
        // No messageStop came first, so usage alone must not end the stream.
        EXPECT_FALSE(n.terminal_seen());
    }
}

// ---- Tool calls and the terminal ----

TEST(BedrockTerminal, StopReasons) {
    // The class, message and reason are compared only when the terminal is a Failed event; the
    // completed and incomplete rows carry fillers there.
    struct Case {
        std::string stop_reason;
        std::size_t terminal;
        errors::FailureClass failure_class;
        std::string message;
        std::optional<errors::RefusalReason> reason;
    };
    using FC = errors::FailureClass;
    // Reasons fall into four groups: completed, cut short, refused on content policy, and unknown.
    // An unknown reason such as "pause_turn", or an empty one, becomes a provider_internal failure
    // rather than a completion, so a new stop reason needs its own mapping to count as success.
    const std::vector<Case> cases = {
        {"end_turn", K<Event::Completed>, FC::internal, "", std::nullopt},
        {"tool_use", K<Event::Completed>, FC::internal, "", std::nullopt},
        {"stop_sequence", K<Event::Completed>, FC::internal, "", std::nullopt},
        {"max_tokens", K<Event::Incomplete>, FC::internal, "", std::nullopt},
        {"model_context_window_exceeded", K<Event::Incomplete>, FC::internal, "", std::nullopt},
        {"content_filtered", K<Event::Failed>, FC::refusal, "provider refused the request: content policy",
         errors::RefusalReason::content_policy},
        {"guardrail_intervened", K<Event::Failed>, FC::refusal, "provider refused the request: content policy",
         errors::RefusalReason::content_policy},
        {"pause_turn", K<Event::Failed>, FC::provider_internal, "provider ended the stream unexpectedly", std::nullopt},
        {"", K<Event::Failed>, FC::provider_internal, "provider ended the stream unexpectedly", std::nullopt},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::bedrock_converse_stream);
        auto events = all_events(n, {text(0, "x"), message_stop(c.stop_reason), metadata()});
        // One text delta, one usage and one terminal. The messageStop in between adds nothing, and
        // usage has to precede the terminal.
        ASSERT_EQ(events.size(), 3u) << c.stop_reason;
        EXPECT_TRUE(events[1].is<Event::Usage>());
        EXPECT_EQ(events[2].kind(), c.terminal) << c.stop_reason;
        if (const auto* failed = events[2].get_if<Event::Failed>()) {
            EXPECT_EQ(failed->failure.failure_class, c.failure_class) << c.stop_reason;
            EXPECT_EQ(failed->failure.safe_message, c.message) << c.stop_reason;
            EXPECT_EQ(failed->failure.refusal_reason, c.reason) << c.stop_reason;
            EXPECT_FALSE(failed->failure.provider_detail.has_value());
            EXPECT_FALSE(failed->failure.failover_eligible);
            EXPECT_FALSE(failed->failure.retryable_same_deployment);
        }
        EXPECT_TRUE(n.terminal_seen());
        // Emitting the terminal also clears the stored stop reason, so later metadata cannot find
        // it again.
        EXPECT_FALSE(n.step<BedrockStep>()->stop_reason().has_value());
    }
}

// An Anthropic model on Bedrock names the sequence it stopped at among its own response fields;
// anything else there (no fields, no text, an empty text, another stop reason) is a completion.
TEST(BedrockTerminal, ANamedStopSequenceEndsAtThatSequence) {
    // An unset sequence means that a plain Completed event is expected.
    struct Case {
        std::string payload;
        std::optional<std::string> sequence;
    };
    // The sequence counts only when the stop reason is stop_sequence and the fields are an object
    // holding non-empty text. In the last row the field is ignored because the reason is end_turn,
    // and an array or null in place of the object is not an error.
    const std::vector<Case> cases = {
        {R"({"stopReason":"stop_sequence","additionalModelResponseFields":{"stop_sequence":"END"}})", "END"},
        {R"({"stopReason":"stop_sequence","additionalModelResponseFields":{"stop_sequence":null}})", std::nullopt},
        {R"({"stopReason":"stop_sequence","additionalModelResponseFields":{"stop_sequence":""}})", std::nullopt},
        {R"({"stopReason":"stop_sequence","additionalModelResponseFields":["END"]})", std::nullopt},
        {R"({"stopReason":"stop_sequence","additionalModelResponseFields":null})", std::nullopt},
        {R"({"stopReason":"stop_sequence"})", std::nullopt},
        {R"({"stopReason":"end_turn","additionalModelResponseFields":{"stop_sequence":"END"}})", std::nullopt},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::bedrock_converse_stream);
        auto events = all_events(n, {text(0, "x"), Step{"messageStop", c.payload}, metadata()});
        ASSERT_EQ(events.size(), 3u) << c.payload;
        // The two outcomes are different event kinds, so a missing sequence is not reported as an
        // empty one.
        if (c.sequence) {
            const auto* stopped = events[2].get_if<Event::CompletedAtStopSequence>();
            ASSERT_NE(stopped, nullptr) << c.payload;
            EXPECT_EQ(stopped->stop_sequence, *c.sequence);
        } else {
            EXPECT_TRUE(events[2].is<Event::Completed>()) << c.payload;
        }
    }
}

// A tool that stops without any input is not completed at once. It stays open and is marked as
// stopped until the terminal, when the stop reason decides whether it is completed or dropped.
TEST(BedrockTerminal, StoppedInputlessToolFollowsTheStopReason) {
    struct Case {
        std::string stop_reason;
        std::vector<std::size_t> after_usage;
    };
    // Both completing reasons first supply an argument delta for the call that had none, then
    // complete it. A truncated or refused answer drops the pending call, leaving the terminal as
    // the only event after usage.
    const std::vector<Case> cases = {
        {"tool_use", {K<Event::ToolArgumentsDelta>, K<Event::ToolCallCompleted>, K<Event::Completed>}},
        {"end_turn", {K<Event::ToolArgumentsDelta>, K<Event::ToolCallCompleted>, K<Event::Completed>}},
        {"max_tokens", {K<Event::Incomplete>}},
        {"content_filtered", {K<Event::Failed>}},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::bedrock_converse_stream);
        all_events(n, {tool_start(0), block_stop(0)});
        // The block is recorded as stopped while its tool remains in the frame, the state that the
        // terminal step resolves.
        EXPECT_TRUE(n.step<BedrockStep>()->stopped_blocks().contains(0));
        ASSERT_TRUE(n.frame().tools().contains(0));
        all_events(n, {message_stop(c.stop_reason)});
        auto out = n.feed(frame("metadata", metadata().payload));
        ASSERT_TRUE(out.has_value());
        // Guards both front() and the begin() + 1 below, which need at least one event.
        ASSERT_FALSE(out->empty());
        EXPECT_TRUE(out->front().is<Event::Usage>());
        EXPECT_EQ(kinds(Events(out->begin() + 1, out->end())), c.after_usage) << c.stop_reason;
        // Holds for dropped calls too: no tool may remain open after the terminal.
        EXPECT_TRUE(n.frame().tools().empty()) << c.stop_reason;
    }
}

TEST(BedrockTerminal, FailedCompletionOfAStoppedToolDiscardsTheOthers) {
    DiagCapture diag;
    Normalizer n(Dialect::bedrock_converse_stream);
    // Both blocks stop before any input; the input arrives after the stop.
    all_events(n, {tool_start(0, "t0"), block_stop(0), tool_start(1, "t1"), block_stop(1), tool_start(2, "t2"),
                   block_stop(2), tool_input(1, "[1]"), message_stop("tool_use")});
    auto out = n.feed(frame("metadata", metadata().payload));
    ASSERT_TRUE(out.has_value());
    // Tools 0 and 2 could have completed with no input, but tool 1 holds "[1]", an array. Its
    // failure replaces the whole set of completions, including that of tool 0, which comes
    // earlier, so a consumer does not see some calls of a failed turn complete.
    ASSERT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::Usage>, K<Event::Failed>}));
    const auto& failure = out->back().get_if<Event::Failed>()->failure;
    EXPECT_EQ(failure.safe_message, "streamed tool arguments must decode to an object (3 bytes)");
    EXPECT_TRUE(diag.has("\"event\":\"malformed_tool_arguments\""));
    EXPECT_TRUE(n.step<BedrockStep>()->stopped_blocks().empty());
}

// Here the input arrives before the stop, so the arguments are checked at the stop. The failure is
// held back instead of being returned, and the stop reason decides its fate: end_turn turns it
// into Failed, while max_tokens ends in Incomplete, since truncation takes precedence over the bad
// arguments.
TEST(BedrockTerminal, DeferredFailureEndsTheListUnlessTruncated) {
    struct Case {
        std::string stop_reason;
        std::size_t terminal;
    };
    for (const auto& c : std::vector<Case>{{"end_turn", K<Event::Failed>}, {"max_tokens", K<Event::Incomplete>}}) {
        DiagCapture quiet;
        Normalizer n(Dialect::bedrock_converse_stream);
        auto events = all_events(n, {tool_start(0), tool_input(0, "[1]"), block_stop(0)});
        // all_events has already checked that each feed succeeded, so the bad block stop neither
        // raised an error nor completed the call.
        EXPECT_EQ(count_kind(events, K<Event::ToolCallCompleted>), 0u);
        ASSERT_TRUE(n.step<BedrockStep>()->deferred_failure().has_value());
        EXPECT_TRUE(n.frame().tools().empty());
        all_events(n, {message_stop(c.stop_reason)});
        auto out = n.feed(frame("metadata", metadata().payload));
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(out->back().kind(), c.terminal) << c.stop_reason;
        // The held failure is cleared in both outcomes, even when Incomplete was sent in its
        // place.
        EXPECT_FALSE(n.step<BedrockStep>()->deferred_failure().has_value());
    }
}

// Covers the ways one call could be completed again: a repeated block stop, the metadata step and
// the end of the body. Completions are counted over the whole stream, not per message.
TEST(BedrockTerminal, NoCallCompletesTwice) {
    DiagCapture quiet;
    struct Case {
        std::vector<Step> steps;
        std::size_t completions;
        bool metadata_terminal;  // false: the body ends without metadata
    };
    const std::vector<Case> cases = {
        // Completed at its block stop; the metadata does not complete it again.
        {{tool_start(0), tool_input(0, "{}"), block_stop(0), block_stop(0), message_stop("tool_use")}, 1, true},
        // Cut at its block stop, then the body ends: no completion at the end either.
        {{tool_start(0), tool_input(0, "{\"a\":"), block_stop(0), message_stop("tool_use")}, 0, false},
        // Stopped twice without input: one completion with "{}".
        {{tool_start(0), block_stop(0), block_stop(0), message_stop("tool_use")}, 1, true},
        {{tool_start(0), block_stop(0), block_stop(0), message_stop("tool_use")}, 1, false},
        // Input after the stop: completed once, at metadata.
        {{tool_start(0), block_stop(0), tool_input(0, "{\"b\":2}"), message_stop("tool_use")}, 1, true},
    };
    // The ending is chosen per case: metadata or on_stream_end(). Both must return a list and mark
    // the terminal as seen.
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Normalizer n(Dialect::bedrock_converse_stream);
        Events events = all_events(n, cases[i].steps);
        Events end;
        if (cases[i].metadata_terminal) {
            auto out = n.feed(frame("metadata", metadata().payload));
            ASSERT_TRUE(out.has_value()) << i;
            end = std::move(*out);
        } else {
            auto out = n.on_stream_end();
            ASSERT_TRUE(out.has_value()) << i;
            end = std::move(*out);
        }
        // Joins the events of the ending to the earlier ones, since a duplicate may be split
        // between the block stop and the end.
        for (auto& e : end) events.push_back(std::move(e));
        EXPECT_EQ(count_kind(events, K<Event::ToolCallCompleted>), cases[i].completions) << "case " << i;
        EXPECT_TRUE(n.terminal_seen()) << i;
    }
}

TEST(BedrockTerminal, MetadataWithoutStopReasonYieldsOnlyUsage) {
    DiagCapture diag;
    Normalizer n(Dialect::bedrock_converse_stream);
    // Metadata comes before the stop reason here. The later messageStop does not trigger a
    // terminal by itself, so the stream stays open until its end is signalled.
    auto events = all_events(n, {text(0, "a"), metadata(), message_stop("end_turn")});
    EXPECT_EQ(kinds(events), (std::vector<std::size_t>{K<Event::TextDelta>, K<Event::Usage>}));
    EXPECT_FALSE(n.terminal_seen());
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    // The end of the body repeats the usage and closes with Incomplete, although end_turn had
    // arrived by then. Output had already been seen, which the diagnostic below records along with
    // zero open tools.
    EXPECT_EQ(kinds(*end), (std::vector<std::size_t>{K<Event::Usage>, K<Event::Incomplete>}));
    EXPECT_TRUE(diag.has(R"({"event":"stream_ended_without_terminal_after_output","dialect":"bedrock_converse_stream",)"
                         R"("open_tools":0,"verdict":"incomplete"})"));
}

TEST(BedrockTerminal, ToolBudgetsApply) {
    Normalizer n(Dialect::bedrock_converse_stream);
    // Indexes 0 to 4095 open 4096 tools without closing any; the next start goes over the budget.
    // It fails as provider_internal, not as the malformed_response used for broken events.
    for (int i = 0; i < 4096; ++i) ASSERT_TRUE(n.feed(frame("contentBlockStart", tool_start(i).payload)).has_value());
    auto over = n.feed(frame("contentBlockStart", tool_start(4096).payload));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().failure_class, errors::FailureClass::provider_internal);

    Normalizer m(Dialect::bedrock_converse_stream);
    ASSERT_TRUE(m.feed(frame("contentBlockStart", tool_start(0).payload)).has_value());
    // Sets the byte counter directly, which avoids feeding input up to the limit. Two bytes of
    // "{}" then land exactly on the limit and are accepted, and a single space more is refused, so
    // the bound is inclusive.
    dialects::StateAccess::tool_bytes(m) = dialects::kRetainedBytesLimit - 2;
    ASSERT_TRUE(m.feed(frame("contentBlockDelta", tool_input(0, "{}").payload)).has_value());
    auto full = m.feed(frame("contentBlockDelta", tool_input(0, " ").payload));
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().safe_message, "provider output exceeded the gateway response limit");
}

// ---- Exceptions ----

TEST(BedrockExceptions, EachExceptionIsOneFailedEvent) {
    // The detail flag states both whether the failure carries provider_detail and whether a
    // provider_declared_failure diagnostic is written; the two must agree.
    struct Case {
        std::string name;
        errors::FailureClass failure_class;
        std::string message;
        bool detail;
    };
    using FC = errors::FailureClass;
    // A validationException is the one row that carries no detail, though its payload has a
    // message like the others. Just the listed names are exercised here: accessDeniedException
    // appears in the malformed table as an unsupported event.
    const std::vector<Case> cases = {
        {"throttlingException", FC::throttled, "provider throttled the request", true},
        {"validationException", FC::invalid_request, "provider rejected the request", false},
        {"modelTimeoutException", FC::timeout, "provider request timed out", true},
        {"internalServerException", FC::provider_internal, "provider stream failed", true},
        {"modelStreamErrorException", FC::provider_internal, "provider stream failed", true},
        {"serviceUnavailableException", FC::provider_internal, "provider stream failed", true},
    };
    for (const auto& c : cases) {
        DiagCapture diag;
        Normalizer n(Dialect::bedrock_converse_stream);
        auto out = n.feed(frame(c.name, R"({"message":"Too many requests"})"));
        // feed succeeds and delivers the exception as an event, unlike a malformed message, which
        // makes feed itself fail.
        ASSERT_TRUE(out.has_value()) << c.name;
        ASSERT_EQ(kinds(*out), std::vector<std::size_t>{K<Event::Failed>}) << c.name;
        const auto& failure = out->front().get_if<Event::Failed>()->failure;
        EXPECT_EQ(failure.failure_class, c.failure_class) << c.name;
        EXPECT_EQ(failure.safe_message, c.message) << c.name;
        EXPECT_EQ(failure.provider_detail.has_value(), c.detail) << c.name;
        EXPECT_EQ(diag.has("\"event\":\"provider_declared_failure\",\"dialect\":\"bedrock_converse_stream\""), c.detail)
            << c.name;
        EXPECT_FALSE(failure.failover_eligible) << c.name;
        EXPECT_FALSE(failure.retryable_same_deployment) << c.name;
        // An exception ends the stream by itself, with no messageStop or metadata.
        EXPECT_TRUE(n.terminal_seen()) << c.name;
    }
}

TEST(BedrockExceptions, PayloadWithoutMessageGivesNoDetail) {
    // Invalid JSON, a missing message, an empty one, a number and an empty payload. None may turn
    // the exception into a parse error: the Failed event still comes, only without detail.
    for (std::string payload : {"not json", "{}", R"({"message":""})", R"({"message":5})", ""}) {
        DiagCapture diag;
        Normalizer n(Dialect::bedrock_converse_stream);
        auto out = n.feed(frame("internalServerException", payload));
        ASSERT_TRUE(out.has_value()) << payload;
        EXPECT_FALSE(out->front().get_if<Event::Failed>()->failure.provider_detail.has_value()) << payload;
        // With no detail to record, the diagnostic is skipped altogether instead of being written
        // with an empty text.
        EXPECT_TRUE(diag.lines.empty()) << payload;
    }
}

}  // namespace dialect_bedrock_test
