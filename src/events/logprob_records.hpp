// Chat-style token log probability records (a ChoiceLogprobsDelta event's payload) and their retained size.
// In logprobs' namespace, where callers know them; apart so events need not include logprobs, which reads events.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvn::logprobs {

inline constexpr std::size_t kMaxTopLogprobs = 20;
inline constexpr std::size_t kMaxTokenRecords = 4096;

struct LogprobCandidate {
    std::string token;
    double logprob = 0.0;
    std::optional<std::vector<std::uint8_t>> bytes;
    friend bool operator==(const LogprobCandidate&, const LogprobCandidate&) = default;
};

struct TokenLogprob {
    std::string token;
    double logprob = 0.0;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::vector<LogprobCandidate> top_logprobs;  // at most 20, in provider order
    friend bool operator==(const TokenLogprob&, const TokenLogprob&) = default;
};

// The two channels; each and both together hold at most 4,096 records.
struct ChoiceLogprobs {
    std::optional<std::vector<TokenLogprob>> content;
    std::optional<std::vector<TokenLogprob>> refusal;
    friend bool operator==(const ChoiceLogprobs&, const ChoiceLogprobs&) = default;
};

// The payload of a ChoiceLogprobsDelta event; absent logprobs mean the provider sent null.
struct ChoiceLogprobsDelta {
    std::uint32_t choice_index = 0;
    std::optional<ChoiceLogprobs> logprobs;

    // Upper estimate of the bytes the delta keeps in memory and in JSON (saturating).
    static std::uint64_t retained_bytes(const ChoiceLogprobsDelta& delta);
    friend bool operator==(const ChoiceLogprobsDelta&, const ChoiceLogprobsDelta&) = default;
};

}  // namespace qvn::logprobs
