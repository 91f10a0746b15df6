/*
 * Runs one attempt's stream by pairing the shared frame with the step of the chosen dialect, held
 * in a variant. The constructor picks the step once; feed then runs it inside the frame's
 * bookkeeping. A clean end goes to on_stream_end and a broken one to recover_abnormal_end, where
 * the step's constant tells the frame whether a cut stream can be recovered. stream_ended then
 * gives the failure for a stream that produced no terminal.
 */
#include "dialects/dialects.hpp"

#include "events/json_view.hpp"

#include <algorithm>

namespace qvn::dialects {
namespace {

using events::Event;

static_assert(DialectStep<openai::ResponsesStep>);
static_assert(DialectStep<anthropic::AnthropicStep>);
static_assert(DialectStep<openai::compatible::CompatibleStep>);
static_assert(DialectStep<gemini::GeminiStep>);
static_assert(DialectStep<bedrock::BedrockStep>);
static_assert(DialectStep<DecisionStep>);

// Every dialect names its step here; the switch covers them all (a missing one does not build).
AnyStep step_for(Dialect dialect, Settings& settings) {
    switch (dialect) {
        case Dialect::openai_responses: return openai::ResponsesStep(settings.keep_responses_logprobs);
        case Dialect::anthropic_messages: return anthropic::AnthropicStep();
        case Dialect::openai_compatible:
            // The route and the probabilities store are moved out, so the settings no longer hold
            // them after this call.
            return openai::compatible::CompatibleStep(settings.chat_logprobs,
                                                      std::move(settings.reasoning_content_route),
                                                      settings.cache_writes_within_reads,
                                                      std::move(settings.chat_probabilities));
        case Dialect::gemini_generate_content: return gemini::GeminiStep(settings.explicit_cache_writes);
        case Dialect::bedrock_converse_stream: return bedrock::BedrockStep();
        case Dialect::veltrane_orbitalis: return DecisionStep();
    }
    // Reached only by a value outside the cases above; the resulting step refuses every frame.
    return DecisionStep();
}

bool holds_terminal(const Events& list) {
    return std::any_of(list.begin(), list.end(), [](const Event& e) { return e.is_terminal(); });
}

}  // namespace

// ---- The decision dialect ----

StepResult DecisionStep::feed(NormalizerFrame&, const Frame&) {
    return std::unexpected(malformed(kDecisionNoChatStreams));
}

StepResult DecisionStep::end(NormalizerFrame& n) {
    if (!n.output_seen()) return Events{};
    return n.end_incomplete(Events{}, nullptr);
}

// ---- Normalizer ----

Normalizer::Normalizer(Dialect dialect, Settings settings)
    : frame_(dialect, std::move(settings.mask_keep_list)), step_(step_for(dialect, settings)) {}

StepResult Normalizer::feed(const Frame& frame) {
    return std::visit(
        [&](auto& step) {
            return frame_.run(step.kKeepsEarlierCounts, [&] { return step.feed(frame_, frame); });
        },
        step_);
}

StepResult Normalizer::on_stream_end() {
    if (frame_.terminal_seen()) return Events{};
    // A terminal held back for trailing usage is released before the step is asked, so the step's
    // own ending cannot add a second one.
    if (frame_.draining()) return frame_.release_held_terminal();
    StepResult ended = std::visit([&](auto& step) { return step.end(frame_); }, step_);
    // The step's end runs outside the frame's run, which otherwise keeps this flag, so it is set
    // here. Without it a terminal produced at the end would go unnoticed by terminal_seen.
    if (ended && holds_terminal(*ended)) frame_.terminal_seen_ = true;
    return ended;
}

std::optional<errors::Failure> Normalizer::stream_ended(bool terminal) const {
    if (terminal) return std::nullopt;
    return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kNoTerminalMessage));
}

StepResult Normalizer::recover_abnormal_end(errors::Failure failure) {
    // The visitor receives a reference, so decay_t strips it to reach the static constant of the
    // step's type.
    const bool recovers = std::visit(
        [](const auto& step) { return std::decay_t<decltype(step)>::kRecoversCutStream; }, step_);
    return frame_.recover(std::move(failure), recovers);
}

std::optional<errors::Failure> recover_or_report(boost::json::array& event_views, Normalizer& normalizer,
                                                 errors::Failure failure) {
    auto recovered = normalizer.recover_abnormal_end(std::move(failure));
    if (!recovered) return std::move(recovered.error());
    for (const Event& event : *recovered) event_views.emplace_back(events::simplified_event(event));
    return std::nullopt;
}

}  // namespace qvn::dialects
