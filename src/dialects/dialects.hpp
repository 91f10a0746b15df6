// The per-attempt normalizer: one frame that every dialect shares and the step of the attempt's
// dialect, each step with its own private state; stream end and recovery.
#pragma once
#include "dialects/frame.hpp"
#include "dialects/anthropic/anthropic.hpp"
#include "dialects/bedrock/bedrock.hpp"
#include "dialects/gemini/gemini.hpp"
#include "dialects/openai/compatible.hpp"
#include "dialects/openai/openai.hpp"
#include "failures/dialect.hpp"
#include "failures/errors.hpp"

#include <boost/json/array.hpp>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qvn::dialects {

// The decision dialect serves no chat streams: its step refuses every frame.
class DecisionStep {
public:
    static constexpr bool kKeepsEarlierCounts = true;
    static constexpr bool kRecoversCutStream = false;

    StepResult feed(NormalizerFrame& n, const Frame& frame);
    StepResult end(NormalizerFrame& n);
};

// What a dialect step provides: the step for one frame, the end of a body that ended without a
// terminal, and how the frame treats its usage and a cut stream.
template <class Step>
concept DialectStep = requires(Step& step, NormalizerFrame& n, const Frame& frame) {
    { step.feed(n, frame) } -> std::same_as<StepResult>;
    { step.end(n) } -> std::same_as<StepResult>;
    { Step::kKeepsEarlierCounts } -> std::convertible_to<bool>;
    { Step::kRecoversCutStream } -> std::convertible_to<bool>;
};

// One alternative per dialect; a new dialect does not build until it has its step here and in
// the normalizer's constructor.
using AnyStep = std::variant<openai::ResponsesStep, anthropic::AnthropicStep, openai::compatible::CompatibleStep,
                             gemini::GeminiStep, bedrock::BedrockStep, DecisionStep>;
static_assert(std::variant_size_v<AnyStep> == Dialect::kCount);

// What the attempt decides before the first frame.
struct Settings {
    // Words kept unmasked in provider error details (one value of the rung).
    std::vector<std::string> mask_keep_list;
    // Responses: the client asked for "message.output_text.logprobs".
    bool keep_responses_logprobs = false;
    // OpenAI-compatible: what to do with a choice's "logprobs".
    ChatLogprobs chat_logprobs = ChatLogprobs::off;
    // OpenAI-compatible, `retained`: where the choices' log-probabilities are kept for capture.
    std::shared_ptr<capture::logprobs::ChatProbabilities> chat_probabilities;
    // OpenAI-compatible: reasoning text becomes ReasoningContentDelta with this identity.
    std::optional<std::string> reasoning_content_route;
    // OpenAI-compatible: the rung's provider counts cache writes inside its cached reads.
    bool cache_writes_within_reads = false;
    // Gemini: input tokens this attempt wrote into an explicit context cache.
    std::optional<std::uint64_t> explicit_cache_writes;
};

// The state of one attempt's stream. Built by its owner (the relay or the fixture), fed every
// frame in arrival order, then on_stream_end once at a clean end or recover_abnormal_end once
// after a failure. Owned by one task.
class Normalizer {
public:
    explicit Normalizer(Dialect dialect, Settings settings = {});

    // One frame: nothing after a terminal event; otherwise the dialect's step with the frame's
    // bookkeeping (usage fold, cumulative usage events, output and terminal flags).
    StepResult feed(const Frame& frame);
    // The body ended normally.
    StepResult on_stream_end();
    // The verdict on a stream that is over: the failure when no terminal event was produced.
    std::optional<errors::Failure> stream_ended(bool terminal_seen) const;
    // The body, the frame decoder or a step failed: the events that still finish the stream,
    // or the failure to report.
    StepResult recover_abnormal_end(errors::Failure failure);
    // Releases a terminal held back for trailing usage: [Usage copy,] terminal. Never fails.
    Events finish_metadata_drain() { return frame_.release_held_terminal(); }

    bool terminal_seen() const noexcept { return frame_.terminal_seen(); }
    bool output_seen() const noexcept { return frame_.output_seen(); }
    // A terminal is held and not yet released (the relay bounds the wait from metadata_drain).
    bool holding_terminal() const noexcept { return frame_.holding_terminal(); }
    std::optional<NormalizerFrame::Clock::time_point> metadata_drain() const noexcept {
        return frame_.drain_started();
    }

    // The frame's bookkeeping around any step (feed runs it with the dialect's step).
    template <class Step>
    StepResult run_step(Step&& step) {
        const bool keeps = std::visit([](const auto& s) { return std::decay_t<decltype(s)>::kKeepsEarlierCounts; },
                                      step_);
        return frame_.run(keeps, std::forward<Step>(step));
    }

    NormalizerFrame& frame() noexcept { return frame_; }
    const NormalizerFrame& frame() const noexcept { return frame_; }
    // The dialect's step when it is an S, else nullptr.
    template <class S>
    S* step() noexcept {
        return std::get_if<S>(&step_);
    }
    template <class S>
    const S* step() const noexcept {
        return std::get_if<S>(&step_);
    }

private:
    NormalizerFrame frame_;
    AnyStep step_;
};

// The fixture's end of run: recovered events are appended as their JSON views and no failure
// is reported; otherwise the list is unchanged and the failure is reported.
std::optional<errors::Failure> recover_or_report(boost::json::array& event_views, Normalizer& normalizer,
                                                 errors::Failure failure);

}  // namespace qvn::dialects
