// The Gemini / Vertex AI generateContent dialect: its step and the prompt-block reader. The step
// holds its terminal back in the frame for the usage that trails it.
#pragma once
#include "dialects/frame.hpp"
#include "dialects/gemini/usage.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace qvn::dialects::gemini {

class GeminiStep {
public:
    // A chunk may report only some counts: the frame keeps the others.
    static constexpr bool kKeepsEarlierCounts = true;
    // A stream cut after output ends incomplete instead of failing.
    static constexpr bool kRecoversCutStream = true;

    // explicit_cache_writes: input tokens this attempt wrote into an explicit context cache.
    explicit GeminiStep(std::optional<std::uint64_t> explicit_cache_writes);

    StepResult feed(NormalizerFrame& n, const Frame& frame);
    // After output without a finish reason the answer is complete.
    StepResult end(NormalizerFrame& n);

    // One "usageMetadata": the marks move and the frame gets the derived usage (defined in
    // gemini/usage). A failure changes nothing.
    std::expected<void, errors::Failure> observe_usage(NormalizerFrame& n, const boost::json::value& usage_metadata);
    // One "functionCall" part: started, arguments and completed at once, under the next index.
    StepResult tool_events(NormalizerFrame& n, const boost::json::value& function_call);

    const usage::StreamState& usage_marks() const noexcept { return marks_; }
    // The index the next function call takes (it wraps at 2^32).
    std::uint32_t next_tool_index() const noexcept { return tool_count_; }

private:
    friend struct dialects::StateAccess;

    std::expected<void, errors::Failure> part_events(NormalizerFrame& n, boost::json::value& part_value,
                                                     Events& out);

    usage::StreamState marks_;
    std::uint32_t tool_count_ = 0;
};

// "promptFeedback"."blockReason" when it is text.
std::optional<std::string> gemini_block_reason(const boost::json::object& chunk);

}  // namespace qvn::dialects::gemini
