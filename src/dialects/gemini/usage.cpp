/*
 * Turns the repeated "usageMetadata" of a Gemini stream into one usage report that grows with the
 * marks. observe checks a chunk's counts first, then raises the marks in StreamState, moves
 * waiting cached counts into the cached mark, and derives the usage from the marks rather than
 * from the chunk. Every check that can fail runs before the first write, so a failed call leaves
 * the state as it was. reserve_pending_cache bounds the set of waiting cached counts and is asked
 * before each insertion.
 */
#include "dialects/gemini/usage.hpp"

#include "dialects/step.hpp"
#include "events/usage.hpp"

#include <algorithm>
#include <iterator>

namespace qvn::dialects {
namespace gemini::usage {

// A count at or below the bound needs no waiting slot, and one already in the set takes no new
// one. The linear walk further down runs only when the set is full.
std::expected<void, errors::Failure> StreamState::reserve_pending_cache(std::uint64_t count,
                                                                        std::uint64_t bound) const {
    if (count <= bound || pending_cache_counts.contains(count) || pending_cache_counts.size() < kPendingCacheLimit) {
        return {};
    }
    // Entries at or below the bound are about to be drained by observe, so they do not count
    // against the limit. With 4,096 entries of which 10 lie at or below the new prompt mark, 4,086
    // remain and the count passes.
    const auto above = static_cast<std::size_t>(
        std::distance(pending_cache_counts.upper_bound(bound), pending_cache_counts.end()));
    if (above >= kPendingCacheLimit) {
        return std::unexpected(malformed("Gemini pending cache counts exceed the size limit"));
    }
    return {};
}

}  // namespace gemini::usage

namespace {

using Count = std::optional<std::uint64_t>;

// Absent or null: absent; a JSON integer from 0 to 9,223,372,036,854,775,807: the count.
std::expected<Count, errors::Failure> gemini_count(const boost::json::object& usage, std::string_view key,
                                                   std::string_view label) {
    const auto* value = usage.if_contains(key);
    if (!value || value->is_null()) return Count();
    // Boost.JSON holds larger integers as uint64 and numbers such as 5.0 as double, so both fall
    // through to the failure, as negatives do.
    if (value->is_int64() && value->get_int64() >= 0) return Count(static_cast<std::uint64_t>(value->get_int64()));
    return std::unexpected(malformed(std::string(label) + " must be a non-negative integer"));
}

// Runs twice per chunk: on the chunk's own counts, then on the marks, which may combine counts
// from different chunks.
std::expected<std::uint64_t, errors::Failure> output_total(std::uint64_t candidates, std::uint64_t thoughts) {
    auto sum = events::usage::bounded_ledger_sum({candidates, thoughts}, "Gemini output");
    if (!sum) return std::unexpected(malformed(sum.error()));
    return *sum;
}

}  // namespace

std::expected<std::optional<events::Usage>, errors::Failure> gemini::usage::observe(
    StreamState& state, const boost::json::value& usage_metadata) {
    const auto* usage = usage_metadata.if_object();
    if (!usage) return std::unexpected(malformed("Gemini usageMetadata must be an object"));
    auto thoughts = gemini_count(*usage, "thoughtsTokenCount", "Gemini thoughtsTokenCount");
    if (!thoughts) return std::unexpected(std::move(thoughts.error()));
    auto candidates = gemini_count(*usage, "candidatesTokenCount", "Gemini candidatesTokenCount");
    if (!candidates) return std::unexpected(std::move(candidates.error()));
    if (auto sum = output_total(candidates->value_or(0), thoughts->value_or(0)); !sum) {
        return std::unexpected(std::move(sum.error()));
    }
    auto prompt = gemini_count(*usage, "promptTokenCount", "Gemini promptTokenCount");
    if (!prompt) return std::unexpected(std::move(prompt.error()));
    auto cached = gemini_count(*usage, "cachedContentTokenCount", "Gemini cachedContentTokenCount");
    if (!cached) return std::unexpected(std::move(cached.error()));

    const std::uint64_t chunk_cached = cached->value_or(0);
    // A cached count above this chunk's own prompt count cannot be attributed yet.
    if (*prompt && chunk_cached > **prompt) {
        // A chunk with prompt 10 and cached 50 stops here: only the 50 is kept, and the chunk's
        // prompt, candidates and thoughts do not reach the marks.
        if (auto reserved = state.reserve_pending_cache(chunk_cached, state.prompt); !reserved) {
            return std::unexpected(std::move(reserved.error()));
        }
        state.pending_cache_counts.insert(chunk_cached);
        return std::nullopt;
    }

    // The new marks stay in locals until the last check has passed. An absent count never lowers a
    // mark.
    const std::uint64_t prompt_mark = std::max(state.prompt, prompt->value_or(0));
    const std::uint64_t candidates_mark = *candidates ? std::max(state.candidates, **candidates) : state.candidates;
    std::uint64_t thoughts_mark = thoughts->value_or(0);
    if (state.observed && state.thoughts > thoughts_mark) thoughts_mark = state.thoughts;
    // Candidates 10 from one chunk and thoughts 5 from a later one give an output of 15, a sum
    // neither chunk had checked.
    auto output = output_total(candidates_mark, thoughts_mark);
    if (!output) return std::unexpected(std::move(output.error()));
    // The bound is the new prompt mark, not the stored one, because the drain below frees the
    // slots up to it.
    if (auto reserved = state.reserve_pending_cache(chunk_cached, prompt_mark); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }

    state.prompt = prompt_mark;
    state.candidates = candidates_mark;
    state.thoughts = thoughts_mark;
    state.observed = true;
    // The set is ordered, so the loop stops at the first count the prompt does not cover. With 50
    // and 80 waiting and a prompt of 60, 50 goes into the cached mark and 80 stays.
    while (!state.pending_cache_counts.empty() && *state.pending_cache_counts.begin() <= state.prompt) {
        state.cached = std::max(state.cached, *state.pending_cache_counts.begin());
        state.pending_cache_counts.erase(state.pending_cache_counts.begin());
    }
    // Reached only by a chunk without a prompt count, since a given one has already been found to
    // cover the cached count.
    if (chunk_cached > state.prompt) {
        state.pending_cache_counts.insert(chunk_cached);
    } else {
        state.cached = std::max(state.cached, chunk_cached);
    }
    // With a nonzero prompt the report goes out even while larger counts wait; they are simply
    // left out of it.
    if (state.prompt == 0 && !state.pending_cache_counts.empty()) return std::nullopt;

    events::Usage derived;
    derived.input_tokens = state.prompt;
    derived.output_tokens = *output;
    if (state.explicit_cache_writes) {
        // The minimum keeps the subtraction below from wrapping. Cached 80 with an allowance of 30
        // gives 30 written and 50 read; cached 20 with the same allowance gives 20 and 0.
        const std::uint64_t writes = std::min(state.cached, *state.explicit_cache_writes);
        derived.cache_creation_input_tokens = writes;
        derived.cache_creation_1h_input_tokens = 0;
        derived.cached_input_tokens = state.cached - writes;
        derived.fold_cache_writes = true;
    } else {
        derived.cached_input_tokens = state.cached;
    }
    derived.reasoning_tokens = state.thoughts;
    return derived;
}

}  // namespace qvn::dialects
