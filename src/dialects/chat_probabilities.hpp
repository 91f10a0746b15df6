// The Chat log-probabilities one attempt keeps for capture when the gateway added "logprobs" to
// its provider request: read per choice by the OpenAI-compatible normalizer, checked against the
// streamed text, and held in a byte-capped buffer until the relay takes them. Capture's module,
// kept at the normalizer's layer because the normalizer feeds it.
#pragma once
#include "events/logprob_records.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qvn::capture::logprobs {

// One attempt's buffer holds at most this many retained bytes in all.
inline constexpr std::uint64_t kAttemptRetainedBytes = 4'194'304;

struct Buffer {
    std::vector<qvn::logprobs::ChoiceLogprobsDelta> deltas;  // not yet handed on, in arrival order
    std::uint64_t retained = 0;  // every delta ever accepted; not reset when the deltas are taken
    bool truncated = false;      // never cleared

    // Appends the delta while the attempt's cap allows; past it, and once truncated, drops it.
    void push(qvn::logprobs::ChoiceLogprobsDelta delta);
};

// The texts of one choice's delta that its logprobs must reproduce (empty when absent).
struct ChunkText {
    std::string_view content;
    std::string_view refusal;
};

// The tokens' bytes (or their text's UTF-8 when a token has no bytes), in order, are exactly the
// text. Absent tokens reproduce only the empty text.
bool reproduces(const std::optional<std::vector<qvn::logprobs::TokenLogprob>>& tokens, std::string_view text);

// Inactive (keeping nothing) unless activated for an attempt whose request carried injected
// log-probabilities. Used on the task that reads the attempt only.
class ChatProbabilities {
public:
    void activate() { active_ = true; }
    bool active() const { return active_; }

    // One choice of a Chat chunk: its "logprobs" member (nullptr when absent), its index and
    // its delta's texts. Unusable log-probabilities mark the buffer truncated; they never fail
    // the stream.
    void retain(const boost::json::value* value, std::uint32_t choice_index, ChunkText chunk);

    // The deltas kept since the last call, and whether any were ever cut off.
    std::vector<qvn::logprobs::ChoiceLogprobsDelta> take_deltas();
    const Buffer& buffer() const { return buffer_; }

private:
    Buffer buffer_;
    bool active_ = false;
};

}  // namespace qvn::capture::logprobs
