// Gemini usage accounting: running high-water marks of the counts a stream repeats across
// chunks, cached counts waiting for a prompt count that covers them, and the cache-write allowance.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>

namespace qvn::dialects::gemini::usage {

inline constexpr std::size_t kPendingCacheLimit = 4'096;

struct StreamState {
    std::uint64_t thoughts = 0;
    bool observed = false;  // a usage chunk has been recorded
    std::uint64_t prompt = 0;
    std::uint64_t candidates = 0;
    std::uint64_t cached = 0;  // the largest cached count the prompt mark covers
    std::set<std::uint64_t> pending_cache_counts;  // cached counts above every prompt count so far
    // Input tokens this attempt wrote into an explicit context cache; set by the attempt.
    std::optional<std::uint64_t> explicit_cache_writes;

    // Passes when the count needs no slot or one is free: refuses with "Gemini pending cache
    // counts exceed the size limit" once 4,096 pending counts lie above the bound. Inserts nothing.
    std::expected<void, errors::Failure> reserve_pending_cache(std::uint64_t cached, std::uint64_t bound) const;
};

// Folds one chunk's "usageMetadata" into the marks: the usage to report, nothing while a cached
// count still waits for a prompt count that covers it, or the malformed-usage failure.
std::expected<std::optional<events::Usage>, errors::Failure> observe(StreamState& state,
                                                                    const boost::json::value& usage_metadata);

}  // namespace qvn::dialects::gemini::usage
