// A Chat Completions chunk of the common kind (one choice whose delta holds text or nothing,
// perhaps a finish reason) read straight from its text, without building a JSON tree. Most
// frames of a stream are of this kind; any other frame, and any text this reader is not sure
// of, is left to the full reader, so what it accepts reads exactly as the full reader reads it.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvn::dialects::openai::compatible {

struct PlainChunk {
    // The choice's delta "content" as text; empty when absent, null or "".
    std::string content;
    // The choice's "finish_reason" when it is text.
    std::optional<std::string> finish_reason;
    // The chunk's "service_tier" when it is text.
    std::optional<std::string> service_tier;
    // Whether "choices" held a choice (an empty list says nothing).
    bool has_choice = false;
};

// The chunk, or nothing when the text is not a plain chunk (or not one this reader takes):
// a JSON object with one text "choices" element at most, no other choice or delta content
// than text, null "usage", "error", "refusal", reasoning, tool calls and images, no
// "provider", no repeated key, and only scalars under keys it does not know.
std::optional<PlainChunk> read_plain_chunk(std::string_view text);

}  // namespace qvn::dialects::openai::compatible
