/*
 * Adds up a size estimate for a logprobs delta, from its records down to their candidates. Sums
 * and products go through saturating helpers, so huge input cannot wrap to a small cost.
 */
#include "events/logprob_records.hpp"

#include "base/saturating.hpp"

namespace qvn::logprobs {
namespace {

std::uint64_t bytes_cost(const std::optional<std::vector<std::uint8_t>>& bytes) {
    return saturating::mul(4, bytes ? bytes->size() : 0);
}

std::uint64_t candidate_cost(const LogprobCandidate& candidate) {
    using saturating::add, saturating::mul;
    return add(add(mul(6, candidate.token.size()), 112), bytes_cost(candidate.bytes));
}

// A record with a 5-byte token, no bytes and no candidates costs 6 * 5 + 160 = 190.
std::uint64_t record_cost(const TokenLogprob& record) {
    using saturating::add, saturating::mul;
    std::uint64_t cost = add(add(mul(6, record.token.size()), 160), bytes_cost(record.bytes));
    for (const auto& candidate : record.top_logprobs) cost = add(cost, candidate_cost(candidate));
    return cost;
}

}  // namespace

std::uint64_t ChoiceLogprobsDelta::retained_bytes(const ChoiceLogprobsDelta& delta) {
    std::uint64_t cost = 112;
    if (!delta.logprobs) return cost;
    // An absent channel adds nothing; that record alone gives 112 + 190 = 302.
    for (const auto* channel : {&delta.logprobs->content, &delta.logprobs->refusal}) {
        if (!*channel) continue;
        for (const auto& record : **channel) cost = saturating::add(cost, record_cost(record));
    }
    return cost;
}

}  // namespace qvn::logprobs
