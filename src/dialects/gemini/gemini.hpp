// The Gemini / Vertex AI generateContent dialect: its step's own state and the prompt-block reader.
// The step (Normalizer::feed_gemini) holds its terminal back for the usage that trails it.
#pragma once
#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace qvn::dialects::gemini {

// Fields of the Gemini step beyond the normalizer's common ones (usage marks, held terminal).
struct DialectState {
    std::uint32_t tool_count = 0;  // the next function call's tool index (wraps)
};

// "promptFeedback"."blockReason" when it is text.
std::optional<std::string> gemini_block_reason(const boost::json::object& chunk);

}  // namespace qvn::dialects::gemini
