#include "dialects/anthropic.hpp"

#include "dialects.hpp"

namespace qvn::dialects {

// The Anthropic step is not built yet: every frame is refused.
StepResult Normalizer::feed_anthropic(const Frame&) {
    return std::unexpected(malformed("anthropic_messages normalizer is not available"));
}

}  // namespace qvn::dialects
