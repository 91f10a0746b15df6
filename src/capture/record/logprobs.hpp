// Token log probabilities captured from the winning attempt, as the record keeps them.
#pragma once
#include "events/logprob_records.hpp"

#include <cstdint>
#include <vector>

namespace qvn::capture::record {
struct Record;
}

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

// Drops the record's logprob capture unless its response is a clean success; with `keep` (the
// response is judged later) nothing changes. Answers the bytes released.
std::uint64_t align_with_response(record::Record& record, bool keep);

}  // namespace qvn::capture::logprobs
