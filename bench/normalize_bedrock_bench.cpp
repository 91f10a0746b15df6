// Bedrock ConverseStream normalization over already-decoded event-stream messages, beside a
// baseline that only parses the same payloads' JSON: the difference is what the dialect step
// itself costs per event.
#include "dialects/dialects.hpp"
#include "normalize_bench_support.hpp"
#include "json/writer.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qvn::dialects::Frame;

// The event type travels beside the payload and not in it: these payloads have no "type" member,
// so the second argument is what names the message.
Frame frame(std::string payload, const char* event_type) { return Frame{std::move(payload), std::string(event_type)}; }

using qvn::bench::quoted;

// A reasoning model answering with text and one tool call, as ConverseStream sends it (every
// payload with its "p" padding): 200 events (20 reasoning deltas, 152 text deltas, a tool call
// with 24 input fragments and its completion, the usage and the terminal).
using Stream = qvn::bench::DecodedStream;

// Builds the messages once and shares them between the two benchmarks. The counter follows
// expected events rather than messages: 204 messages stand for 200 events. The opening message,
// the reasoning signature and the stops of blocks 0 and 1 add none. A change to the messages needs
// the matching change to the counter.
const Stream& stream() {
    static const Stream s = [] {
        static const char* const kWords[] = {"The ",  "gateway ", "normalizes ", "each ",  "event ", "of ",
                                             "the ",  "stream, ", "keeping ",    "usage ", "and ",   "every ",
                                             "tool ", "call, ",   "caf\u00e9 ",  "\u2014 "};
        Stream out;
        // Carries nothing but the role, so it is left out of the count.
        out.frames.push_back(
            frame(R"({"p":"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRS","role":"assistant"})", "messageStart"));
        for (int i = 0; i < 20; ++i) {
            out.frames.push_back(frame(R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"text":"Weighing step )" +
                                           std::to_string(i) + R"( of the plan before answering. "}},"p":"abcdefgh"})",
                                       "contentBlockDelta"));
            ++out.events;
        }
        // The signature belongs to reasoning block 0 and is not counted, unlike the 20 reasoning
        // deltas before it.
        out.frames.push_back(frame(R"({"contentBlockIndex":0,"delta":{"reasoningContent":{"signature":)"
                                   R"("EqQBCgIYAhIM1gbcDa9GJwZA4gC2GgyrXnNqD2Zp1tlTUhMiMPbbQv3XkI3P"}},"p":"abc"})",
                                   "contentBlockDelta"));
        out.frames.push_back(frame(R"({"contentBlockIndex":0,"p":"abcdefghijklmnopq"})", "contentBlockStop"));
        // Block 1 opens directly with a delta, as the fixture has a contentBlockStart for the tool
        // call alone. These 152 deltas bring the running count from 20 to 172.
        for (int i = 0; i < 152; ++i) {
            // The three offsets differ, so a text never repeats a word within itself. For example
            // i = 3 joins "each ", "keeping " and the accented word.
            std::string text = std::string(kWords[i % 16]) + kWords[(i + 5) % 16] + kWords[(i + 11) % 16];
            // quoted() provides the surrounding quotes too, since the literal before it stops at
            // the colon and the one after it starts with the closing brace.
            out.frames.push_back(
                frame(R"({"contentBlockIndex":1,"delta":{"text":)" + quoted(text) + R"(},"p":"abcdefghijklmn"})",
                      "contentBlockDelta"));
            ++out.events;
        }
        out.frames.push_back(frame(R"({"contentBlockIndex":1,"p":"abcdefghijklmnopq"})", "contentBlockStop"));
        out.frames.push_back(
            frame(R"({"contentBlockIndex":2,"p":"abcdefghij","start":{"toolUse":{"name":"search_docs",)"
                  R"("toolUseId":"tooluse_kZJMlvQmRJ6eAyJE5GIl7Q"}}})",
                  "contentBlockStart"));
        // Opening the tool call is an event of its own, made from the name and id that arrive
        // before any input.
        ++out.events;
        std::string arguments = R"({"query": "tide tables for the Atlantic coast", "filters": {"lang": ["fr", "en"], )"
                                R"("open": true, "region": "Brittany"}, "limit": 25, "sort": "relevance"})";
        for (std::size_t i = 0; i < 24; ++i) {
            // Cut i runs from i * 152 / 24 to (i + 1) * 152 / 24, rounded down, so pieces are 6 or
            // 7 bytes and each begins where the previous one ended. The last cut ends at exactly
            // 152, whatever the rounding did before.
            const std::size_t from = i * arguments.size() / 24;
            out.frames.push_back(frame(R"({"contentBlockIndex":2,"delta":{"toolUse":{"input":)" +
                                           quoted(arguments.substr(from, (i + 1) * arguments.size() / 24 - from)) +
                                           R"(}},"p":"abcdefg"})",
                                       "contentBlockDelta"));
            ++out.events;
        }
        out.frames.push_back(frame(R"({"contentBlockIndex":2,"p":"abcdefghijklmnopq"})", "contentBlockStop"));
        // Block 2's stop counts because it completes the arguments, which brings the total to 198.
        ++out.events;  // the completed call
        out.frames.push_back(frame(R"({"p":"abcdefghijklmnopqrstuvw","stopReason":"tool_use"})", "messageStop"));
        // Usage comes in a separate message after the stop reason. The figures agree with each
        // other: 810 input, 1024 cache read and 912 output tokens make the total of 2746.
        out.frames.push_back(frame(R"({"metrics":{"latencyMs":2214},"p":"abcdefghijklmnopqrstuvwxyzABCDEF",)"
                                   R"("usage":{"cacheReadInputTokens":1024,"cacheWriteInputTokens":0,)"
                                   R"("inputTokens":810,"outputTokens":912,"totalTokens":2746}})",
                                   "metadata"));
        // Added once for the last two messages together, giving 200.
        out.events += 2;  // usage and terminal
        return out;
    }();
    return s;
}

// The shared stream is built while the arguments are evaluated, before the helper starts its own
// work.
void BM_NormalizeBedrock(benchmark::State& state) {
    qvn::bench::normalize_frames(state, qvn::dialects::Dialect::bedrock_converse_stream, stream());
}
BENCHMARK(BM_NormalizeBedrock);

// The same payloads, parsed and nothing else.
void BM_ParseBedrockFramesBaseline(benchmark::State& state) {
    // Uses the same messages and dialect value as the kernel above, so the two figures differ by
    // the normalization work and not by their input.
    qvn::bench::parse_frames(state, qvn::dialects::Dialect::bedrock_converse_stream, stream());
}
BENCHMARK(BM_ParseBedrockFramesBaseline);

}  // namespace
