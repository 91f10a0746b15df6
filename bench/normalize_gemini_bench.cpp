// Gemini stream normalization over already-decoded frames, beside a baseline that only parses
// the same frames' JSON: the difference is what the dialect step itself costs per event.
#include "dialects/dialects.hpp"
#include "normalize_bench_support.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qvn::dialects::Frame;

std::string usage_metadata(int candidates, int thoughts) {
    return R"("usageMetadata": {"promptTokenCount": 1834, "candidatesTokenCount": )" + std::to_string(candidates) +
           R"(, "thoughtsTokenCount": )" + std::to_string(thoughts) +
           R"(, "totalTokenCount": )" + std::to_string(1834 + candidates + thoughts) +
           R"(, "promptTokensDetails": [{"modality": "TEXT", "tokenCount": 1834}]})";
}

std::string chunk(const std::string& parts, const std::string& usage, const char* finish = nullptr) {
    std::string out = R"({"candidates": [{"content": {"parts": )" + parts + R"(, "role": "model"})";
    if (finish) out += std::string(R"(, "finishReason": ")") + finish + "\"";
    out += R"(, "index": 0}], )" + usage + R"(, "modelVersion": "gemini-2.5-flash", "responseId": "mW5WaLe8Dq6Sz7IP2sPq4Ac"})";
    return out;
}

// A thinking model answering with text and two function calls, as streamed with alt=sse:
// 200 events (8 reasoning deltas, a signed part, 182 text deltas, 2 calls of 3 events each,
// the usage and the terminal released at the end).
using Stream = qvn::bench::DecodedStream;

const Stream& stream() {
    static const Stream s = [] {
        static const char* const kWords[] = {"The ",  "gateway ", "normalizes ", "each ",    "chunk ", "of ",
                                             "the ",  "stream, ", "keeping ",    "usage ",   "and ",   "holding ",
                                             "its ", "terminal ", "caf\u00e9 ",  "\u2014 "};
        Stream out;
        int thoughts = 0;
        int candidates = 0;
        for (int i = 0; i < 8; ++i) {
            thoughts += 40;
            out.frames.push_back({chunk(R"([{"text": "**Weighing the options** considering step )" +
                                            std::to_string(i) + R"( of the plan before answering.", "thought": true}])",
                                        usage_metadata(candidates, thoughts)),
                                  std::nullopt});
            ++out.events;
        }
        out.frames.push_back({chunk(R"([{"text": "Here is the answer. ", "thoughtSignature": "CiQB0e2Kb7Xz9q0mYwZr+3l8s0dmOHVhQ2VZbmVhcXFOa0dCcz0K"}])",
                                    usage_metadata(++candidates, thoughts)),
                              std::nullopt});
        out.events += 2;
        for (int i = 0; i < 182; ++i) {
            candidates += 3;
            std::string text = std::string(kWords[i % 16]) + kWords[(i + 5) % 16] + kWords[(i + 11) % 16];
            out.frames.push_back({chunk(R"([{"text": ")" + text + R"("}])", usage_metadata(candidates, thoughts)),
                                  std::nullopt});
            ++out.events;
        }
        candidates += 30;
        out.frames.push_back(
            {chunk(R"([{"functionCall": {"name": "get_weather", "args": {"city": "Paris", "days": 3, "unit": "celsius"}}},)"
                   R"( {"functionCall": {"id": "call_7f3a", "name": "search_docs", "args": {"query": "tide tables", "filters": {"lang": ["fr", "en"], "open": true}}}}])",
                   usage_metadata(candidates, thoughts), "STOP"),
             std::nullopt});
        out.events += 6;
        out.frames.push_back({R"({"candidates": [{"content": {"parts": [{"text": ""}], "role": "model"}, "index": 0}], )" +
                                  usage_metadata(candidates + 2, thoughts) + "}",
                              std::nullopt});
        out.events += 2;  // usage and terminal, released at the end of the body
        return out;
    }();
    return s;
}

void BM_NormalizeGemini(benchmark::State& state) {
    qvn::bench::normalize_frames(state, qvn::dialects::Dialect::gemini_generate_content, stream(), true);
}
BENCHMARK(BM_NormalizeGemini);

// The same frames, parsed and nothing else.
void BM_ParseGeminiFramesBaseline(benchmark::State& state) {
    qvn::bench::parse_frames(state, qvn::dialects::Dialect::gemini_generate_content, stream(), true);
}
BENCHMARK(BM_ParseGeminiFramesBaseline);

}  // namespace
