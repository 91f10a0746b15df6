// White-box access to a normalizer's private state, for set-ups no provider stream reaches
// directly (a counter near its limit, full tables, a stop reason without its usage report).
#pragma once
#include "dialects/dialects.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace qvn::dialects {

struct StateAccess {
    // ---- The frame ----

    static bool& output_seen(Normalizer& n) { return n.frame().output_seen_; }
    static bool& terminal_seen(Normalizer& n) { return n.frame().terminal_seen_; }
    static std::optional<events::Usage>& pending_usage(Normalizer& n) { return n.frame().pending_usage_; }
    static std::uint64_t& tool_bytes(Normalizer& n) { return n.frame().tool_bytes_; }
    static std::uint64_t& image_bytes(Normalizer& n) { return n.frame().image_bytes_; }
    static std::uint64_t& summary_bytes(Normalizer& n) { return n.frame().summary_bytes_; }
    static std::optional<events::Event>& held_terminal(Normalizer& n) { return n.frame().held_terminal_; }
    static std::optional<NormalizerFrame::Clock::time_point>& metadata_drain(Normalizer& n) {
        return n.frame().metadata_drain_;
    }

    // ---- The steps ----

    static openai::ResponsesStep& responses(Normalizer& n) { return *n.step<openai::ResponsesStep>(); }
    static std::map<std::pair<std::uint32_t, std::uint32_t>, std::string>& summary_parts(Normalizer& n) {
        return responses(n).summary_parts_;
    }
    static std::map<std::uint32_t, openai::OpenAiOutputItem>& output_items(Normalizer& n) {
        return responses(n).output_items_;
    }
    static std::map<std::uint32_t, openai::OpenAiHostedItem>& hosted_items(Normalizer& n) {
        return responses(n).hosted_items_;
    }
    static std::set<std::uint32_t>& completed_outputs(Normalizer& n) { return responses(n).completed_outputs_; }

    static std::optional<std::string>& finish_reason(Normalizer& n) {
        return n.step<openai::compatible::CompatibleStep>()->finish_reason_;
    }

    // The stop reason, refusal flag and stopped blocks of the dialect that keeps them (the
    // flag only where the dialect has one).
    static void declare_stop(Normalizer& n, std::optional<std::string> stop_reason, bool refusal,
                             const std::set<std::uint32_t>& stopped) {
        if (auto* step = n.step<anthropic::AnthropicStep>()) {
            step->stop_reason_ = std::move(stop_reason);
            step->refusal_seen_ = refusal;
            step->stopped_blocks_ = stopped;
        } else if (auto* bedrock = n.step<bedrock::BedrockStep>()) {
            bedrock->stop_reason_ = std::move(stop_reason);
            bedrock->stopped_blocks_ = stopped;
        } else if (auto* compatible = n.step<openai::compatible::CompatibleStep>()) {
            compatible->refusal_seen_ = refusal;
        }
    }

    static std::uint32_t& gemini_tool_count(Normalizer& n) { return n.step<gemini::GeminiStep>()->tool_count_; }
    static gemini::usage::StreamState& gemini_marks(Normalizer& n) { return n.step<gemini::GeminiStep>()->marks_; }
};

}  // namespace qvn::dialects
