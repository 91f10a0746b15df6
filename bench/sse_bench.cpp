// Server-sent-events framing throughput over a realistic provider stream, beside a plain
// memchr line scan of the same bytes in the same chunks (the limit the decoder can reach).
#include "framing/sse.hpp"

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <string_view>

namespace {

// About 4 MB of Chat Completions chunks: small deltas, as a model streams them, with a
// keep-alive comment now and then and a final usage chunk.
std::string chat_stream() {
    static const char* const kWords[] = {"The ", "gateway ", "streams ", "tokens ", "as ", "they ", "arrive, ",
                                         "each ", "in ", "its ", "own ", "event ", "caf\xC3\xA9 ", "\xE2\x80\x94 "};
    std::string body;
    std::size_t i = 0;
    while (body.size() < 4'000'000) {
        body += R"(data: {"id":"chatcmpl-9f8e7d6c5b4a","object":"chat.completion.chunk","created":1718000000,)";
        body += R"("model":"gpt-4o-2024-08-06","system_fingerprint":"fp_0123456789","choices":[{"index":0,)";
        body += R"("delta":{"content":")";
        body += kWords[i % (sizeof kWords / sizeof kWords[0])];
        body += R"("},"logprobs":null,"finish_reason":null}]})";
        body += "\n\n";
        if (++i % 50 == 0) body += ": keep-alive\n\n";
    }
    body += R"(data: {"choices":[],"usage":{"prompt_tokens":1200,"completion_tokens)" R"(":4000,"total_tokens":5200}})";
    body += "\n\ndata: [DONE]\n\n";
    return body;
}

// The Messages shape: an event line before every data line, CRLF line ends.
std::string messages_stream() {
    std::string body;
    while (body.size() < 4'000'000) {
        body += "event: content_block_delta\r\n";
        body += R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"streamed )";
        body += R"(text of a reasonable length"}})";
        body += "\r\n\r\n";
    }
    return body;
}

const std::string& stream(int shape) {
    static const std::string chat = chat_stream();
    static const std::string messages = messages_stream();
    return shape == 0 ? chat : messages;
}

void BM_SseDecoder(benchmark::State& state) {
    const std::string& body = stream(static_cast<int>(state.range(0)));
    const auto chunk = static_cast<std::size_t>(state.range(1));
    std::size_t frames = 0;
    for (auto _ : state) {
        qvn::sse::SseDecoder decoder;
        for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
            auto got = decoder.feed(std::string_view(body).substr(pos, chunk));
            if (!got) state.SkipWithError("decoder failed");
            frames += got->size();
        }
        benchmark::DoNotOptimize(decoder.finish());
    }
    benchmark::DoNotOptimize(frames);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// The limit: finding every line feed of the same chunks and nothing else.
void BM_MemchrLineScan(benchmark::State& state) {
    const std::string& body = stream(static_cast<int>(state.range(0)));
    const auto chunk = static_cast<std::size_t>(state.range(1));
    std::size_t lines = 0;
    for (auto _ : state) {
        for (std::size_t pos = 0; pos < body.size(); pos += chunk) {
            const std::string_view part = std::string_view(body).substr(pos, chunk);
            const char* p = part.data();
            const char* end = p + part.size();
            while (const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                ++lines;
                p = static_cast<const char*>(found) + 1;
            }
        }
        benchmark::DoNotOptimize(lines);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Arguments: stream shape (0 Chat Completions, 1 Messages), chunk size in bytes.
BENCHMARK(BM_SseDecoder)->Args({0, 16'384})->Args({0, 1'400})->Args({1, 16'384});
BENCHMARK(BM_MemchrLineScan)->Args({0, 16'384})->Args({0, 1'400})->Args({1, 16'384});

}  // namespace
