// Anthropic Messages stream normalization over already-decoded frames, beside a baseline that
// only parses the same frames' JSON: the difference is what the dialect step itself costs per event.
#include "dialects/dialects.hpp"
#include "normalize_bench_support.hpp"
#include "json/writer.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qvn::dialects::Frame;

// Pairs the JSON text with the event name that the stream sends beside it. In this fixture the
// name repeats the payload's own "type".
Frame frame(std::string data, const char* name) { return Frame{std::move(data), std::string(name)}; }

using qvn::bench::quoted;

// A thinking model answering with text and one tool call, as the Messages API streams it:
// 200 events (usage, 20 thinking deltas and their signature, the text block with 149 deltas,
// a tool call with 24 argument fragments and its completion, the final usage and the terminal),
// with pings in between.
using Stream = qvn::bench::DecodedStream;

// Builds the fixture on the first call and hands the same object to both benchmarks, so they work
// on identical bytes. out.events counts the events expected from normalization, not the frames:
// 207 frames stand for 200 events. The thinking block's start and stop, the text block's stop and
// the four pings add none. When a frame is added or removed, the count must be kept in step by
// hand.
const Stream& stream() {
    static const Stream s = [] {
        static const char* const kWords[] = {"The ",  "gateway ", "normalizes ", "each ",  "event ", "of ",
                                             "the ",  "stream, ", "keeping ",    "usage ", "and ",   "every ",
                                             "tool ", "call, ",   "caf\u00e9 ",  "\u2014 "};
        Stream out;
        out.frames.push_back(
            frame(R"({"type":"message_start","message":{"id":"msg_01XFDUDYJgAACzvnptvVoYEL","type":"message","role":)"
                  R"("assistant","model":"claude-sonnet-4-5","content":[],"stop_reason":null,"stop_sequence":null,)"
                  R"("usage":{"input_tokens":1834,"cache_creation_input_tokens":0,"cache_read_input_tokens":1024,)"
                  R"("output_tokens":1}}})",
                  "message_start"));
        // The opening message already carries input usage, so it counts as an event.
        ++out.events;
        out.frames.push_back(frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking",)"
                                   R"("thinking":"","signature":""}})",
                                   "content_block_start"));
        for (int i = 0; i < 20; ++i) {
            out.frames.push_back(frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta",)"
                                       R"("thinking":"Weighing step )" +
                                           std::to_string(i) + R"( of the plan before answering. "}})",
                                       "content_block_delta"));
            ++out.events;
        }
        out.frames.push_back(frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta",)"
                                   R"("signature":"EqQBCgIYAhIM1gbcDa9GJwZA4gC2GgyrXnNqD2Zp1tlTUhMiMPbbQv3XkI3P"}})",
                                   "content_block_delta"));
        ++out.events;
        out.frames.push_back(frame(R"({"type":"content_block_stop","index":0})", "content_block_stop"));
        out.frames.push_back(
            frame(R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})",
                  "content_block_start"));
        // The start of the text block counts, unlike that of the thinking block above.
        ++out.events;
        for (int i = 0; i < 149; ++i) {
            // Picks three words at offsets 0, 5 and 11, so i = 0 gives "The of every " and i = 15
            // wraps round to the dash, "event " and "and ". The texts repeat after 16 deltas.
            std::string text = std::string(kWords[i % 16]) + kWords[(i + 5) % 16] + kWords[(i + 11) % 16];
            // The literal ends right after "text": with no quote, so quoted() has to supply the
            // quotes as well as the escaping.
            out.frames.push_back(frame(
                R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":)" + quoted(text) + "}}",
                "content_block_delta"));
            ++out.events;
            // Fires at i = 0, 40, 80 and 120. A ping has no event of its own, so the count stays
            // as it is.
            if (i % 40 == 0) out.frames.push_back(frame(R"({"type": "ping"})", "ping"));
        }
        out.frames.push_back(frame(R"({"type":"content_block_stop","index":1})", "content_block_stop"));
        out.frames.push_back(frame(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use",)"
                                   R"("id":"toolu_01T1x1fJ34qAmk2tNTrN7Up6","name":"search_docs","input":{}}})",
                                   "content_block_start"));
        ++out.events;
        std::string arguments = R"({"query": "tide tables for the Atlantic coast", "filters": {"lang": ["fr", "en"], )"
                                R"("open": true, "region": "Brittany"}, "limit": 25, "sort": "relevance"})";
        for (std::size_t i = 0; i < 24; ++i) {
            // Multiplying before dividing spreads the remainder and makes neighbouring cuts meet
            // exactly. The 152 bytes split into pieces of 6 or 7: 0 to 6, 6 to 12, 12 to 19, and
            // finally 145 to 152. No byte is lost or repeated, so the pieces join back into the
            // full arguments.
            const std::size_t from = i * arguments.size() / 24;
            const std::string fragment = arguments.substr(from, (i + 1) * arguments.size() / 24 - from);
            out.frames.push_back(frame(R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta",)"
                                       R"("partial_json":)" +
                                           quoted(fragment) + "}}",
                                       "content_block_delta"));
            ++out.events;
        }
        out.frames.push_back(frame(R"({"type":"content_block_stop","index":2})", "content_block_stop"));
        // For the tool block the stop frame does yield an event, since it is what shows that the
        // arguments are complete.
        ++out.events;  // the completed call
        out.frames.push_back(frame(R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},)"
                                   R"("usage":{"output_tokens":912}})",
                                   "message_delta"));
        out.frames.push_back(frame(R"({"type":"message_stop"})", "message_stop"));
        out.events += 2;  // usage and terminal
        return out;
    }();
    return s;
}

// stream() is evaluated before the helper is entered, so building the fixture stays out of
// whatever the helper times, even in the first benchmark to run.
void BM_NormalizeAnthropic(benchmark::State& state) {
    qvn::bench::normalize_frames(state, qvn::dialects::Dialect::anthropic_messages, stream());
}
BENCHMARK(BM_NormalizeAnthropic);

// The same frames, parsed and nothing else.
void BM_ParseAnthropicFramesBaseline(benchmark::State& state) {
    // Takes the same dialect and frames as the kernel above, so that subtracting one figure from
    // the other leaves the normalization step.
    qvn::bench::parse_frames(state, qvn::dialects::Dialect::anthropic_messages, stream());
}
BENCHMARK(BM_ParseAnthropicFramesBaseline);

}  // namespace
