// Token log probabilities captured from the winning attempt, as the record keeps them.
#pragma once
#include "events/logprob_records.hpp"

#include <cstdint>
#include <vector>

namespace qvn::capture::logprobs {

struct Captured {
    std::vector<qvn::logprobs::TokenLogprob> content;
    std::vector<qvn::logprobs::TokenLogprob> refusal;
    std::uint64_t retained_bytes = 0;  // for accounting only; never written
    bool logprobs_injected = false;
    bool truncated = false;
    bool nul_replaced = false;
};

// The memory a logprob capture is charged beside its retained bytes.
inline constexpr std::uint64_t kCapturedOverhead = 64;

}  // namespace qvn::capture::logprobs
