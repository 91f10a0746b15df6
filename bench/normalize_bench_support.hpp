// The shared runners of the normalizer benchmarks: a fresh normalizer per pass over a recorded
// stream of decoded frames, and the baseline that only parses the same frames' JSON.
#pragma once
#include "dialects/dialects.hpp"
#include "json/writer.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::bench {

struct DecodedStream {
    std::vector<dialects::Frame> frames;
    // The events one pass must produce; 0 takes whatever the first pass produces.
    std::size_t events = 0;
};

inline std::string quoted(std::string_view text) {
    std::string out;
    encode::append_json_string(out, text);
    return out;
}

namespace detail {

// One pass: every frame fed, then the clean end when asked. The event count, or -1 on a failure.
inline std::int64_t normalize_once(dialects::Dialect dialect, const DecodedStream& s, bool end_stream,
                                   benchmark::State& state) {
    dialects::Normalizer n(dialect);
    std::int64_t produced = 0;
    for (const dialects::Frame& f : s.frames) {
        auto out = n.feed(f);
        if (!out) {
            state.SkipWithError(out.error().safe_message.c_str());
            return -1;
        }
        produced += static_cast<std::int64_t>(out->size());
        benchmark::DoNotOptimize(out->data());
    }
    if (end_stream) {
        auto end = n.on_stream_end();
        if (!end) {
            state.SkipWithError(end.error().safe_message.c_str());
            return -1;
        }
        produced += static_cast<std::int64_t>(end->size());
        benchmark::DoNotOptimize(end->data());
    }
    return produced;
}

inline void report(benchmark::State& state, const DecodedStream& s, std::int64_t events) {
    state.SetItemsProcessed(state.iterations() * events);
    state.counters["frames"] = static_cast<double>(s.frames.size());
    state.counters["ns_per_event"] = benchmark::Counter(
        static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace detail

// Normalizes the stream per iteration (end_stream: then on_stream_end, for a dialect that holds
// its terminal back). Items are events.
inline void normalize_frames(benchmark::State& state, dialects::Dialect dialect, const DecodedStream& s,
                             bool end_stream = false) {
    const std::int64_t events = detail::normalize_once(dialect, s, end_stream, state);
    if (events < 0) return;
    if (s.events != 0 && static_cast<std::size_t>(events) != s.events) {
        state.SkipWithError("unexpected event count");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(detail::normalize_once(dialect, s, end_stream, state));
    detail::report(state, s, events);
}

// Parses every frame's JSON ("[DONE]" is not JSON and is skipped); items are the same events.
inline void parse_frames(benchmark::State& state, dialects::Dialect dialect, const DecodedStream& s,
                         bool end_stream = false) {
    const std::int64_t events = detail::normalize_once(dialect, s, end_stream, state);
    if (events < 0) return;
    for (auto _ : state) {
        for (const dialects::Frame& f : s.frames) {
            if (f.data == "[DONE]") continue;
            auto parsed = json::parse(f.data);
            if (!parsed) {
                state.SkipWithError("a frame did not parse");
                return;
            }
            benchmark::DoNotOptimize(parsed);
        }
    }
    detail::report(state, s, events);
}

}  // namespace qvn::bench
