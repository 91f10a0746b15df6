// Encoding cost per event of the Chat and Messages stream encoders over a 200-event answer,
// with a tree-per-chunk writer as the baseline of the same run.
#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "encoders/encode/chat.hpp"
#include "encoders/encode_messages/encode_messages.hpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

using qvn::events::Event;

// 172 text deltas, one tool call with 24 argument fragments, usage and the terminal: 200 events.
std::vector<Event> answer() {
    std::vector<Event> events;
    events.reserve(200);
    // The quotes in each text make the encoders escape something in every one of these deltas.
    for (int i = 0; i < 170; ++i) events.emplace_back(Event::TextDelta{"token text \"" + std::to_string(i) + "\" and more "});
    Event::ToolCallStarted started;
    started.index = 0;
    started.call_id = "call_0123456789";
    started.name = "get_weather";
    events.emplace_back(started);
    std::string arguments;
    for (int i = 0; i < 24; ++i) {
        // The first fragment opens the object and its string, the last closes both, and 22 pieces
        // of 8 letters lie between. Joined they are valid JSON of 6 + 176 + 2 = 184 bytes, though
        // no fragment is valid alone.
        std::string fragment = i == 0 ? "{\"k\":\"" : i == 23 ? "\"}" : "abcdefgh";
        arguments += fragment;
        events.emplace_back(Event::ToolArgumentsDelta{0, fragment});
    }
    Event::ToolCallCompleted completed;
    completed.index = 0;
    completed.call.call_id = started.call_id;
    completed.call.name = started.name;
    // The completed call carries exactly the text its fragments add up to, under the same index,
    // id and name as the start event, so the sequence agrees with itself.
    completed.call.raw_arguments = arguments;
    events.emplace_back(completed);
    Event::Usage usage;
    usage.usage.input_tokens = 1200;
    usage.usage.output_tokens = 340;
    events.emplace_back(usage);
    // So far there are 170 + 1 + 24 + 1 + 1 + 1 = 198 events. The padding adds two text deltas at
    // the front, because anything appended here would come after the terminal event.
    events.emplace_back(Event::Completed{});
    while (events.size() < 200) events.insert(events.begin(), Event::TextDelta{"pad "});
    return events;
}

// The events are built once, and each iteration encodes the complete answer from start to
// terminal. Items are events, so the cost of making the encoder and of its start is spread over
// the 200.
void BM_ChatStream(benchmark::State& state) {
    auto events = answer();
    qvn::encode::FrameBuffer out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // An encoder follows one stream through to its end, so each iteration needs a new one,
        // started before the first event is fed.
        auto encoder =
            qvn::encode::ChatSseEncoder::new_with_ignored("req-bench", "gpt-bench", 1700000000, true, {"seed"});
        // Cleared each time, so the size read below is that of one answer and not a running sum.
        out.clear();
        (void)encoder.start(out);
        for (const auto& event : events) (void)encoder.feed(event, out);
        bytes = out.text().size();
        benchmark::DoNotOptimize(out.text().data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_ChatStream);

// The same stream through the list-of-texts interface the fixtures use.
void BM_ChatStreamFrameLists(benchmark::State& state) {
    auto events = answer();
    for (auto _ : state) {
        auto encoder =
            qvn::encode::ChatSseEncoder::new_with_ignored("req-bench", "gpt-bench", 1700000000, true, {"seed"});
        auto frames = encoder.start();
        benchmark::DoNotOptimize(frames);
        for (const auto& event : events) {
            // Here each call returns its frames as a list of its own, where the benchmark above
            // appends to one shared buffer; the difference between the two is the price of those
            // lists.
            auto fed = encoder.feed(event);
            benchmark::DoNotOptimize(fed);
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_ChatStreamFrameLists);

// Baseline: one JSON tree per text chunk, written by compact_json.
void BM_ChatTreePerChunkBaseline(benchmark::State& state) {
    auto events = answer();
    // Derived once outside the loop, so the baseline pays only for copying the id into each chunk.
    std::string id = qvn::encode::stable_public_id("chatcmpl", "req-bench");
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const auto& event : events) {
            const auto* text = event.get_if<Event::TextDelta>();
            boost::json::object delta;
            // Events that are not text still produce a chunk, with an empty delta, so the baseline
            // writes one chunk for each of the 200 events.
            if (text) delta["content"] = text->text;
            boost::json::object choice;
            choice["index"] = 0;
            // Subtrees are moved into their parents, so the baseline is not charged for copying
            // them.
            choice["delta"] = std::move(delta);
            choice["finish_reason"] = nullptr;
            choice["logprobs"] = nullptr;
            boost::json::array choices;
            choices.emplace_back(std::move(choice));
            boost::json::object chunk;
            chunk["id"] = id;
            chunk["object"] = "chat.completion.chunk";
            chunk["created"] = 1700000000;
            chunk["model"] = "gpt-bench";
            chunk["choices"] = std::move(choices);
            chunk["x-quorvane-ignored-parameters"] = boost::json::array{"seed"};
            out += qvn::encode::chat_data(chunk);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
}
BENCHMARK(BM_ChatTreePerChunkBaseline);

// Feeds the same events as the Chat benchmark through the same kind of buffer, so the two can be
// compared per event. Byte rates compare less well, since each format wraps the same text in
// frames of a different size.
void BM_MessagesStream(benchmark::State& state) {
    auto events = answer();
    qvn::encode::FrameBuffer out;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Made anew for each answer, as in the Chat benchmark, and started before any event is
        // fed.
        auto encoder = qvn::encode_messages::MessagesSseEncoder::new_with_ignored("req-bench", "claude-bench", {"seed"});
        out.clear();
        (void)encoder.start(out);
        for (const auto& event : events) (void)encoder.feed(event, out);
        bytes = out.text().size();
        benchmark::DoNotOptimize(out.text().data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MessagesStream);

}  // namespace
