/*
 * Translates between dialects and their configuration names through one table indexed by the
 * enum's number.
 */
#include "failures/dialect.hpp"

namespace qvn::dialects {

namespace {

// Entry i must name the value numbered i; "gemini_generate_content" stands at 3, as in the enum.
constexpr std::array<std::string_view, Dialect::kCount> kDialectNames = {
    "openai_responses",        "anthropic_messages",      "openai_compatible",
    "gemini_generate_content", "bedrock_converse_stream", "veltrane_orbitalis",
};

}  // namespace

std::optional<Dialect> Dialect::from_str(std::string_view text) noexcept {
    for (std::size_t i = 0; i < kCount; ++i) {
        if (kDialectNames[i] == text) return Dialect(static_cast<Value>(i));
    }
    return std::nullopt;
}

std::string_view Dialect::name() const noexcept { return kDialectNames[static_cast<std::size_t>(value_)]; }

}  // namespace qvn::dialects
