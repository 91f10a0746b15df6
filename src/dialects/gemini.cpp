#include "dialects/gemini.hpp"

#include "dialects.hpp"

namespace qvn::dialects {
namespace gemini {

std::optional<std::string> gemini_block_reason(const boost::json::object& chunk) {
    const auto* feedback = chunk.if_contains("promptFeedback");
    const auto* object = feedback ? feedback->if_object() : nullptr;
    const auto* reason = object ? object->if_contains("blockReason") : nullptr;
    if (!reason || !reason->is_string()) return std::nullopt;
    return std::string(reason->get_string().data(), reason->get_string().size());
}

}  // namespace gemini

// The Gemini step is not built yet: every frame is refused.
StepResult Normalizer::feed_gemini(const Frame&) {
    return std::unexpected(malformed("gemini_generate_content normalizer is not available"));
}

}  // namespace qvn::dialects
