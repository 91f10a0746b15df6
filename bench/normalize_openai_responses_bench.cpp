// The OpenAI Responses normalizer over a representative 200-frame stream (reasoning summary,
// text, a function call, a hosted search, the terminal), beside a baseline that only parses
// the same frames' JSON. Read the normalizer's cost as a ratio to the baseline.
#include "dialects/dialects.hpp"
#include "normalize_bench_support.hpp"
#include "json/reader.hpp"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

using namespace qvn;

namespace {

// Counts frames, not events: the fill loop in representative_stream() pads up to this number and
// stream() aborts on any other. The event count is measured separately by the shared runner.
constexpr std::size_t kFrames = 200;

// Already-decoded frames, as the server-sent-events decoder hands them over.
std::vector<dialects::Frame> representative_stream() {
    // The JSON texts are gathered first because data.size() later decides how many argument
    // fragments are still needed.
    std::vector<std::string> data;
    data.push_back(R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_1","object":"response","status":"in_progress","output":[]}})");
    data.push_back(R"({"type":"response.in_progress","sequence_number":1,"response":{"id":"resp_1","object":"response","status":"in_progress","output":[]}})");
    data.push_back(R"({"type":"response.output_item.added","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[]}})");
    for (int i = 0; i < 20; ++i) {
        data.push_back(
            R"({"type":"response.reasoning_summary_text.delta","item_id":"rs_1","output_index":0,"summary_index":0,"delta":"step )" +
            std::to_string(i) + R"( of the plan "})");
    }
    // Rebuilds the concatenation of the 20 deltas above, so the done frame repeats exactly what
    // was streamed. A change to the delta wording has to be made here too.
    std::string summary;
    for (int i = 0; i < 20; ++i) summary += "step " + std::to_string(i) + " of the plan ";
    data.push_back(R"({"type":"response.reasoning_summary_text.done","item_id":"rs_1","output_index":0,"summary_index":0,"text":")" +
                   summary + R"("})");
    data.push_back(R"({"type":"response.output_item.done","output_index":0,"item":{"id":"rs_1","type":"reasoning","summary":[],"encrypted_content":"gAAAAABoZ2F0ZXdheS1iZW5jaG1hcmstZW5jcnlwdGVkLXJlYXNvbmluZw=="}})");
    data.push_back(R"({"type":"response.output_item.added","output_index":1,"item":{"id":"msg_1","type":"message","status":"in_progress","role":"assistant","content":[]}})");
    data.push_back(R"({"type":"response.content_part.added","item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":"","annotations":[]}})");
    // Collects every delta, since the three closing frames of this item each carry the full text.
    // With 120 words, "word0 " to "word119 ", that is 850 bytes apiece, so these frames are far
    // larger than the deltas.
    std::string text;
    for (int i = 0; i < 120; ++i) {
        std::string piece = "word" + std::to_string(i) + " ";
        text += piece;
        data.push_back(R"({"type":"response.output_text.delta","item_id":"msg_1","output_index":1,"content_index":0,"delta":")" +
                       piece + R"(","logprobs":[]})");
    }
    data.push_back(R"({"type":"response.output_text.done","item_id":"msg_1","output_index":1,"content_index":0,"text":")" + text +
                   R"(","logprobs":[]})");
    data.push_back(R"({"type":"response.content_part.done","item_id":"msg_1","output_index":1,"content_index":0,"part":{"type":"output_text","text":")" +
                   text + R"(","annotations":[]}})");
    data.push_back(R"({"type":"response.output_item.done","output_index":1,"item":{"id":"msg_1","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":")" +
                   text + R"(","annotations":[]}]}})");
    data.push_back(R"({"type":"response.output_item.added","output_index":2,"item":{"id":"ws_1","type":"web_search_call","status":"in_progress"}})");
    data.push_back(R"({"type":"response.web_search_call.in_progress","output_index":2,"item_id":"ws_1"})");
    data.push_back(R"({"type":"response.web_search_call.searching","output_index":2,"item_id":"ws_1"})");
    data.push_back(R"({"type":"response.web_search_call.completed","output_index":2,"item_id":"ws_1"})");
    data.push_back(R"({"type":"response.output_item.done","output_index":2,"item":{"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"gateway benchmark"}}})");
    data.push_back(R"({"type":"response.output_item.added","output_index":3,"item":{"id":"fc_1","type":"function_call","status":"in_progress","arguments":"","call_id":"call_1","name":"lookup"}})");
    // In a raw string the backslashes stay in the bytes, where they escape the quotes inside the
    // enclosing JSON string. A parser therefore reads this fragment as {"items":[ and the frame
    // remains valid JSON.
    std::string arguments = R"({\"items\":[)";
    data.push_back(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":3,"delta":")" + arguments +
                   R"("})");
    // Must equal the number of push_back calls after the fill loop; adding or removing a closing
    // frame means changing it as well.
    const std::size_t fixed_tail = 4;  // arguments done, item done, completed, plus the closing fragment
    std::size_t index = 0;
    // Pads with argument fragments until only the tail is left. 157 frames exist at this point, so
    // the loop adds 39 and stops at 196, and the four closing frames make 200. Frames added
    // earlier simply shorten this run, until more than 196 are there and the total overshoots.
    while (data.size() + fixed_tail < kFrames) {
        // The comma leads every number but the first, giving "0", ",1", ",2" up to ",38", so the
        // joined arguments form a valid array with no trailing comma.
        std::string piece = (index ? "," : "") + std::to_string(index);
        arguments += piece;
        data.push_back(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":3,"delta":")" + piece +
                       R"("})");
        ++index;
    }
    data.push_back(R"({"type":"response.function_call_arguments.delta","item_id":"fc_1","output_index":3,"delta":"]}"})");
    // Completes the accumulated copy with the fragment just sent, because the two frames below
    // repeat the whole argument string.
    arguments += "]}";
    data.push_back(R"({"type":"response.function_call_arguments.done","item_id":"fc_1","output_index":3,"arguments":")" +
                   arguments + R"("})");
    data.push_back(R"({"type":"response.output_item.done","output_index":3,"item":{"id":"fc_1","type":"function_call","status":"completed","arguments":")" +
                   arguments + R"(","call_id":"call_1","name":"lookup"}})");
    data.push_back(R"({"type":"response.completed","response":{"id":"resp_1","object":"response","status":"completed","output":[],"usage":{"input_tokens":1200,"input_tokens_details":{"cached_tokens":1024},"output_tokens":420,"output_tokens_details":{"reasoning_tokens":96},"total_tokens":1620},"service_tier":"default"}})");

    std::vector<dialects::Frame> frames;
    frames.reserve(data.size());
    // Moves each text out of data, which is not read again afterwards.
    for (auto& d : data) frames.push_back(dialects::Frame{std::move(d), std::nullopt});
    return frames;
}

// Builds and checks the stream once, on the first call, and returns the same vector to both
// benchmarks. A failed check ends the whole process instead of skipping one benchmark.
const std::vector<dialects::Frame>& stream() {
    static const std::vector<dialects::Frame> frames = [] {
        auto built = representative_stream();
        // The stream must normalize cleanly to a terminal, or the figures mean nothing.
        dialects::Normalizer check(dialects::Dialect::openai_responses);
        for (const auto& f : built) {
            if (!check.feed(f)) std::abort();
        }
        // The terminal has to be seen from the frames alone, without on_stream_end(), because the
        // benchmarks below leave end_stream at false.
        if (built.size() != kFrames || !check.terminal_seen()) std::abort();
        return built;
    }();
    return frames;
}

void BM_NormalizeResponsesStream(benchmark::State& state) {
    // Copies the frames once and keeps them across repeated calls of this function. The 0 turns
    // off the fixed event check, so the count comes from the runner's untimed first pass.
    static const qvn::bench::DecodedStream decoded{stream(), 0};
    qvn::bench::normalize_frames(state, dialects::Dialect::openai_responses, decoded);
}
BENCHMARK(BM_NormalizeResponsesStream);

// Baseline: the JSON parse every frame needs anyway.
void BM_ParseResponsesFramesOnly(benchmark::State& state) {
    static const qvn::bench::DecodedStream decoded{stream(), 0};
    // The runner also normalizes the stream once before timing, only to get the event count, so
    // both benchmarks divide by the same number and their ns_per_event can be compared.
    qvn::bench::parse_frames(state, dialects::Dialect::openai_responses, decoded);
}
BENCHMARK(BM_ParseResponsesFramesOnly);

}  // namespace
