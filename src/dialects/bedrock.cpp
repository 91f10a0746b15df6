#include "dialects/bedrock.hpp"

#include "dialects.hpp"
#include "json/reader.hpp"

namespace qvn::dialects {
namespace bedrock {

std::optional<std::string> bedrock_exception_detail(std::string_view payload) {
    auto parsed = json::parse_lenient(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* message = parsed->get_object().if_contains("message");
    if (!message || !message->is_string()) return std::nullopt;
    const auto& text = message->get_string();
    // No word of a Bedrock exception message is exempt from masking.
    auto detail = provider_error_detail(std::nullopt, std::string_view(text.data(), text.size()), {});
    if (detail) log_provider_declared_failure("bedrock_converse_stream", *detail);
    return detail;
}

}  // namespace bedrock

// The Bedrock step is not built yet: every frame is refused.
StepResult Normalizer::feed_bedrock(const Frame&) {
    return std::unexpected(malformed("bedrock_converse_stream normalizer is not available"));
}

}  // namespace qvn::dialects
