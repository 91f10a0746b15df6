// Reading and writing a typical provider chunk with the project's reader and writer,
// beside a plain Boost.JSON parse + serialize of the same bytes as the baseline.
#include "json/writer.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

namespace {

const std::string kChunk =
    R"({"id":"chatcmpl-9xKq2mZ8vT4bR7nL1pW3sY6dF0hJ","object":"chat.completion.chunk","created":1733788800,)"
    R"("model":"gpt-4o-mini-2024-07-18","system_fingerprint":"fp_0ba0d124f1","choices":[{"index":0,"delta":)"
    R"({"content":" the quick brown fox jumps over the lazy dog, \"quoted\" and caf\u00e9"},"logprobs":null,)"
    R"("finish_reason":null}],"usage":{"prompt_tokens":1289,"completion_tokens":17,"total_tokens":1306,)"
    R"("prompt_tokens_details":{"cached_tokens":1024},"completion_tokens_details":{"reasoning_tokens":0}},"t":0.25})";

void BM_ProjectReadWrite(benchmark::State& state) {
    for (auto _ : state) {
        auto value = qvn::json::parse(kChunk);
        auto text = qvn::encode::compact_json(*value);
        benchmark::DoNotOptimize(text);
    }
    // The same input size is charged in all four kernels, even where the work is writing, so their
    // byte rates can be compared directly.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk.size()));
}
BENCHMARK(BM_ProjectReadWrite);

void BM_ProjectRead(benchmark::State& state) {
    for (auto _ : state) {
        auto value = qvn::json::parse(kChunk);
        // The parsed value is also destroyed within the iteration, so this figure covers building
        // and freeing the tree.
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk.size()));
}
BENCHMARK(BM_ProjectRead);

void BM_ProjectWrite(benchmark::State& state) {
    // Parsed once before the loop and reused, which leaves the writer alone in the timed part.
    auto value = *qvn::json::parse(kChunk);
    for (auto _ : state) {
        auto text = qvn::encode::compact_json(value);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk.size()));
}
BENCHMARK(BM_ProjectWrite);

void BM_BaselineBoostParseSerialize(benchmark::State& state) {
    for (auto _ : state) {
        // Parses with the default memory resource and builds a fresh tree per iteration, matching
        // the work of the read and write kernel above.
        auto value = boost::json::parse(kChunk);
        auto text = boost::json::serialize(value);
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk.size()));
}
BENCHMARK(BM_BaselineBoostParseSerialize);

}  // namespace
