// Encoding cost per event of the Responses stream encoder over a 200-event answer, its
// non-streamed body, and a tree-per-frame writer of the same frames as the baseline of the run.
#include "json/writer.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/aggregate.hpp"

#include <boost/json/object.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qvn::events::Event;
namespace bj = boost::json;

// A reasoning summary of 20 deltas, 150 text deltas, one function call with 24 argument
// fragments, usage and the terminal: 200 events.
std::vector<Event> answer() {
    std::vector<Event> events;
    events.reserve(200);
    for (int i = 0; i < 20; ++i) {
        // The reasoning item takes index 0, which is why the function call below uses index 1.
        events.emplace_back(Event::ReasoningSummaryDelta{0, 0, "rs_bench", "step " + std::to_string(i) + " "});
    }
    Event::ToolCallStarted started;
    started.index = 1;
    started.call_id = "call_0123456789";
    started.name = "get_weather";
    events.emplace_back(started);
    std::string arguments;
    for (int i = 0; i < 24; ++i) {
        // Only the joined fragments form valid JSON: an opening piece, 22 pieces of 8 letters and
        // a closing piece, 184 bytes together.
        std::string fragment = i == 0 ? "{\"k\":\"" : i == 23 ? "\"}" : "abcdefgh";
        arguments += fragment;
        events.emplace_back(Event::ToolArgumentsDelta{1, fragment});
    }
    Event::ToolCallCompleted completed;
    // The start, the 24 fragments and the completion must carry the same index, since it is what
    // ties them to one call.
    completed.index = 1;
    completed.call.call_id = started.call_id;
    completed.call.name = started.name;
    completed.call.raw_arguments = arguments;
    events.emplace_back(completed);
    // The list holds 20 + 1 + 24 + 1 = 46 events here and grows to 197, so the numbers in the
    // texts run from 46 to 196.
    while (events.size() < 197) {
        events.emplace_back(Event::TextDelta{"token text \"" + std::to_string(events.size()) + "\" and more "});
    }
    Event::Usage usage;
    usage.usage.input_tokens = 1200;
    usage.usage.output_tokens = 340;
    events.emplace_back(usage);
    // This is the 199th event. The padding goes in at position 20, right after the reasoning
    // deltas and before the function call, so the order of the items is kept and the terminal
    // event stays last.
    events.emplace_back(Event::Completed{});
    while (events.size() < 200) events.insert(events.begin() + 20, Event::TextDelta{"pad "});
    return events;
}

// Returns a new envelope on each call, so every encoder or collected body starts from the same
// settings. The stream and body benchmarks call it inside their timed loops, and its small cost is
// part of their figures.
qvn::encode_responses::envelope::ResponsesEnvelope envelope() {
    qvn::encode_responses::envelope::ResponsesEnvelope e;
    e.ignored_parameters = {"seed"};
    e.tools = bj::array{bj::object{{"type", "function"}, {"name", "get_weather"}}};
    return e;
}

void BM_ResponsesStream(benchmark::State& state) {
    auto events = answer();
    qvn::encode::FrameBuffer out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoder =
            qvn::encode_responses::ResponsesSseEncoder::make("req-bench", "gpt-bench", 1700000000, envelope());
        // The buffer is shared by all iterations; clearing it makes `bytes` the size of one
        // encoded answer.
        out.clear();
        (void)encoder.start(out);
        for (const auto& event : events) (void)encoder.feed(event, out);
        bytes = out.text().size();
        benchmark::DoNotOptimize(out.text().data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.counters["bytes"] = static_cast<double>(bytes);
    // A rate that is then inverted gives time per event: 1,000 iterations of 200 events in 0.02 s
    // are 200,000 events, so 100 ns each. The value is in seconds and is printed with a prefix, as
    // 100n.
    state.counters["ns_per_event"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(events.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResponsesStream);

// Gives the whole event list to the aggregator in one call, where the stream benchmark feeds it
// event by event. Writing the finished body as text is timed too, so both end in bytes ready to
// send.
void BM_ResponsesCollectedBody(benchmark::State& state) {
    auto events = answer();
    for (auto _ : state) {
        auto body = qvn::encode_responses::aggregate::completed_responses_body_with_gateway_tools(
            "req-bench", "gpt-bench", 1700000000, envelope(), events, std::nullopt, nullptr, nullptr);
        auto text = qvn::encode::compact_json(body->body);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.counters["ns_per_event"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * static_cast<double>(events.size()),
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ResponsesCollectedBody);

// Baseline: every delta frame built as a tree and written with compact_json, as a writer
// without the direct path would.
void BM_TreePerDeltaFrameBaseline(benchmark::State& state) {
    auto events = answer();
    std::string out;
    for (auto _ : state) {
        out.clear();
        // Restarts with each iteration, so every pass writes the same bytes.
        std::uint64_t sequence = 0;
        for (const auto& event : events) {
            const auto* text = event.get_if<Event::TextDelta>();
            // Other events are passed over, since only text deltas are compared with the direct
            // path.
            if (!text) continue;
            bj::object frame;
            frame["type"] = "response.output_text.delta";
            frame["sequence_number"] = sequence++;
            // A fixed id in place of a derived one, so no time goes into making it.
            frame["item_id"] = "msg_9456bdfa12ea76959c94a3572f5d91c7";
            frame["output_index"] = 2;
            frame["content_index"] = 0;
            frame["delta"] = text->text;
            frame["logprobs"] = bj::array();
            out += "event: response.output_text.delta\ndata: ";
            // Appends to `out` directly, without a string in between; the blank line added next is
            // what ends a server-sent event.
            qvn::encode::append_json(out, frame);
            out += "\n\n";
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * 150);
    state.counters["ns_per_event"] = benchmark::Counter(static_cast<double>(state.iterations()) * 150.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TreePerDeltaFrameBaseline);

// The direct path on the same 150 text deltas, for the ratio against the baseline (the
// encoder is made and its message opened outside the timed part).
void BM_DirectTextDeltas(benchmark::State& state) {
    std::vector<Event> events;
    for (int i = 0; i < 150; ++i) {
        events.emplace_back(Event::TextDelta{"token text \"" + std::to_string(i) + "\" and more "});
    }
    qvn::encode::FrameBuffer out;
    for (auto _ : state) {
        // Making the encoder, starting it and feeding an empty delta all happen with the clock
        // stopped. The empty delta opens the message, so the first timed delta does not have to.
        state.PauseTiming();
        auto encoder =
            qvn::encode_responses::ResponsesSseEncoder::make("req-bench", "gpt-bench", 1700000000, envelope());
        (void)encoder.start(out);
        (void)encoder.feed(Event::TextDelta{""}, out);
        // Throws away the opening frames, leaving only the frames of the timed deltas in the
        // buffer. It must come after the empty delta and before the clock starts again.
        out.clear();
        state.ResumeTiming();
        for (const auto& event : events) (void)encoder.feed(event, out);
        benchmark::DoNotOptimize(out.text().data());
    }
    // One item per delta in the list above; this count and the one in the counter below must
    // follow the 150 of the loop that fills it.
    state.SetItemsProcessed(state.iterations() * 150);
    state.counters["ns_per_event"] = benchmark::Counter(static_cast<double>(state.iterations()) * 150.0,
                                                        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DirectTextDeltas);

}  // namespace
