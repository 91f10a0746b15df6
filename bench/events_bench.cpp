// Cost per event of the hot path: building and moving events, the JSON view, the stop guard
// and tool-argument accumulation. Read the numbers as ratios between these kernels.
#include "json/writer.hpp"
#include "events/events.hpp"
#include "events/json_view.hpp"
#include "events/tool_arguments.hpp"
#include "events/stop_sequences.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

using namespace qvn;
using events::Event;

namespace {

// Events per iteration in the batched kernels. They report iterations times 256 items, so their
// figures read per event, while the two JSON view kernels count one item per iteration.
constexpr std::size_t kBatch = 256;

// The number wraps at 97, so piece(97) is "token 0 " again. The texts are 8 or 9 characters long,
// which the common standard libraries hold inside the std::string itself, without a heap
// allocation.
std::string piece(std::size_t i) { return "token " + std::to_string(i % 97) + " "; }

// A normalizer-like producer: build text deltas and move them through two stages.
void BM_BuildAndMoveTextDeltas(benchmark::State& state) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kBatch; ++i) texts.push_back(piece(i));
    for (auto _ : state) {
        std::vector<Event> produced;
        // Reserving both vectors keeps reallocation, and the extra moves it would bring, out of
        // the figure: 256 events are built and each is moved once.
        produced.reserve(kBatch);
        for (const auto& t : texts) produced.emplace_back(Event::TextDelta{t});
        std::vector<Event> consumed;
        consumed.reserve(kBatch);
        for (auto& e : produced) consumed.push_back(std::move(e));
        benchmark::DoNotOptimize(consumed.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_BuildAndMoveTextDeltas);

void BM_MoveToolCallCompleted(benchmark::State& state) {
    Event source = Event::ToolCallCompleted{0, events::CompletedToolCall{"call_abc", "lookup", R"({"q":"weather"})"}};
    std::vector<Event> events(kBatch, source);
    for (auto _ : state) {
        std::vector<Event> moved;
        moved.reserve(kBatch);
        for (auto& e : events) moved.push_back(std::move(e));
        // The loop above left these events moved-from, so the swap puts the live ones back for the
        // next iteration. The moved-from ones die with the local vector, inside the timed region.
        events.swap(moved);
        benchmark::DoNotOptimize(events.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_MoveToolCallCompleted);

void BM_JsonViewText(benchmark::State& state) {
    Event e = Event::ProviderTextDelta{0, "msg_0123456789abcdef", "Hello there, how are you?"};
    std::string out;
    for (auto _ : state) {
        // append_json adds to the string, so without this the output would grow with the iteration
        // count. Clearing instead of recreating lets later iterations reuse the capacity.
        out.clear();
        encode::append_json(out, events::simplified_event(e));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_JsonViewText);

void BM_JsonViewUsage(benchmark::State& state) {
    events::Usage u;
    u.input_tokens = 1200;
    u.output_tokens = 300;
    u.cached_input_tokens = 1000;
    Event e = Event::Usage{u};
    std::string out;
    for (auto _ : state) {
        out.clear();
        encode::append_json(out, events::simplified_event(e));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_JsonViewUsage);

void BM_StopGuardText(benchmark::State& state) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < kBatch; ++i) texts.push_back(piece(i));
    for (auto _ : state) {
        // The guard is rebuilt per iteration, so its construction is part of the cost. No piece
        // contains "<" or a newline, so neither stop sequence can even begin to match, and the
        // kernel measures text that passes through. The extra reserved slot is for the Completed
        // event.
        stop_sequences::StopSequenceGuard guard({"<|end|>", "\n\nUser:"});
        std::vector<Event> out;
        out.reserve(kBatch + 1);
        for (const auto& t : texts) guard.apply(Event::TextDelta{t}, out);
        guard.apply(Event::Completed{}, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_StopGuardText);

void BM_ToolArgumentsPush(benchmark::State& state) {
    // Joined, the fragments read {"location":"Paris, \"FR\"","days":[1,2,3]}. The cuts fall inside
    // a key and inside a string value as well as between tokens. Seven fragments count as seven
    // items, so the cost of complete() is spread over them.
    std::vector<std::string> fragments = {"{\"loc", "ation\":", "\"Par", "is, \\\"FR\\\"\"", ",\"days\":", "[1,2,3]", "}"};
    for (auto _ : state) {
        events::ToolAccumulator acc;
        acc.call_id = "call_1";
        acc.name = "weather";
        for (const auto& f : fragments) benchmark::DoNotOptimize(acc.push_arguments(f));
        benchmark::DoNotOptimize(acc.complete());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * fragments.size()));
}
BENCHMARK(BM_ToolArgumentsPush);

}  // namespace
