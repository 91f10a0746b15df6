// OpenAI-compatible chunk-stream normalization over already-decoded frames, beside a baseline
// that only parses the same frames' JSON: the difference is what the dialect step costs per event.
#include "dialects/dialects.hpp"
#include "normalize_bench_support.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qvn::dialects::Frame;

std::string chunk(const std::string& delta, const char* finish = nullptr) {
    std::string out =
        R"({"id":"chatcmpl-AkR2xq9Jd0mV7pTz","object":"chat.completion.chunk","created":1733300000,)"
        R"("model":"accounts/fireworks/models/qwen3-235b","system_fingerprint":"fp_3e1a9c","choices":[{"index":0,"delta":)" +
        delta + R"(,"logprobs":null,"finish_reason":)" + (finish ? "\"" + std::string(finish) + "\"" : "null") + "}]}";
    return out;
}

// A reasoning model answering with text and one tool call, as an OpenAI-compatible endpoint
// streams it: 200 events (12 reasoning deltas, 160 text deltas, a call with its start and 24
// argument fragments, its completion, the usage and the terminal).
using Stream = qvn::bench::DecodedStream;

const Stream& stream() {
    static const Stream s = [] {
        static const char* const kWords[] = {"The ",  "gateway ", "normalizes ", "each ",    "chunk ", "of ",
                                             "the ",  "stream, ", "keeping ",    "usage ",   "and ",   "holding ",
                                             "its ", "terminal ", "caf\u00e9 ",  "\u2014 "};
        Stream out;
        out.frames.push_back({chunk(R"({"role":"assistant","content":""})"), std::nullopt});
        for (int i = 0; i < 12; ++i) {
            out.frames.push_back({chunk(R"({"reasoning_content":"Considering step )" + std::to_string(i) +
                                        R"( of the plan before answering. "})"),
                                  std::nullopt});
            ++out.events;
        }
        for (int i = 0; i < 160; ++i) {
            std::string text = std::string(kWords[i % 16]) + kWords[(i + 5) % 16] + kWords[(i + 11) % 16];
            out.frames.push_back({chunk(R"({"content":")" + text + R"("})"), std::nullopt});
            ++out.events;
        }
        out.frames.push_back(
            {chunk(R"({"tool_calls":[{"index":0,"id":"call_9fQe2LmZ","type":"function","function":{"name":"get_weather","arguments":"{\"city\":\""}}]})"),
             std::nullopt});
        out.events += 2;
        for (int i = 0; i < 22; ++i) {
            out.frames.push_back({chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"Paris-)" + std::to_string(i) +
                                        R"("}}]})"),
                                  std::nullopt});
            ++out.events;
        }
        out.frames.push_back({chunk(R"({"tool_calls":[{"index":0,"function":{"arguments":"\"}"}}]})"), std::nullopt});
        ++out.events;
        out.frames.push_back({chunk("{}", "tool_calls"), std::nullopt});
        out.frames.push_back(
            {R"({"id":"chatcmpl-AkR2xq9Jd0mV7pTz","object":"chat.completion.chunk","created":1733300000,"choices":[],)"
             R"("usage":{"prompt_tokens":1834,"completion_tokens":612,"total_tokens":2446,)"
             R"("prompt_tokens_details":{"cached_tokens":1536},"completion_tokens_details":{"reasoning_tokens":96}}})",
             std::nullopt});
        out.frames.push_back({"[DONE]", std::nullopt});
        out.events += 3;  // completion, usage and terminal at [DONE]
        return out;
    }();
    return s;
}

void BM_NormalizeOpenAiCompatible(benchmark::State& state) {
    qvn::bench::normalize_frames(state, qvn::dialects::Dialect::openai_compatible, stream());
}
BENCHMARK(BM_NormalizeOpenAiCompatible);

// Baseline: parsing the same frames' JSON and nothing else.
void BM_ParseFramesOnly(benchmark::State& state) {
    qvn::bench::parse_frames(state, qvn::dialects::Dialect::openai_compatible, stream());
}
BENCHMARK(BM_ParseFramesOnly);

}  // namespace
