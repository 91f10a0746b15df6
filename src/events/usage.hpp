// Readers of provider usage objects with strict consistency checks: the shared field readers,
// the cumulative OpenAI usage accumulator, the cache-subset checks and Bedrock's one-hour share.
#pragma once
#include "events/events.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::events::usage {

using Count = std::optional<std::uint64_t>;

// The object's "index" member as a non-negative integer, else label + " must be a non-negative integer".
std::expected<std::uint64_t, std::string> require_u64(const boost::json::object& object, std::string_view label);

// Anthropic's "cache_read_input_tokens": missing or null is 0.
std::expected<std::uint64_t, std::string> count_or_zero(const boost::json::object& object);

// The member's text, else label + " must be text".
std::expected<std::string, std::string> require_string(const boost::json::object& object, std::string_view key,
                                                       std::string_view label);

// Missing or null: absent; a persistable non-negative integer: the count; else
// context + "." + key + " must be a non-negative integer".
std::expected<Count, std::string> count_if_present(const boost::json::object& object, std::string_view key,
                                                   std::string_view context);

// A count inside the object's details member (object[details_key][field]).
std::expected<Count, std::string> optional_usage_detail(const boost::json::object& object,
                                                        std::string_view details_key, std::string_view field,
                                                        std::string_view label);

// counts[0] + counts[1], plus counts[2] unless terms is 2; above the persistable bound:
// label + " token total overflows a persistable count".
std::expected<std::uint64_t, std::string> bounded_ledger_sum(const std::array<std::uint64_t, 3>& counts,
                                                             std::size_t terms, std::string_view label);
// The sum of all the given counts, with the same bound and message.
std::expected<std::uint64_t, std::string> bounded_ledger_sum(std::initializer_list<std::uint64_t> counts,
                                                             std::string_view label);

enum class ReasoningMode : std::uint8_t { included, separate, undetermined };

// Adds the reasoning count to the output count when the provider reports them apart.
std::expected<std::uint64_t, std::string> fold_openai_shaped_reasoning(std::uint64_t output, Count reasoning,
                                                                       ReasoningMode mode);

namespace cache_subsets {

struct CacheSubsets {
    Count cached;  // "cached_tokens"
    Count writes;  // "cache_write_tokens"
};

// Reads "cached_tokens" and "cache_write_tokens" of object[input_details_key] and checks them
// against the input count: disjoint subsets normally; with cache_writes_within_reads the
// writes may lie inside the cached count.
std::expected<CacheSubsets, std::string> cache_subsets(const boost::json::object& object,
                                                       std::string_view input_details_key, Count input,
                                                       bool cache_writes_within_reads = false);

// The invariants every returned usage keeps: one-hour writes within writes, reads plus writes
// within the input count.
std::expected<void, std::string> validate_cache_subsets(const Usage& usage);

}  // namespace cache_subsets

// Bedrock's "cacheDetails": the one-hour share of the cache writes when the details add up
// exactly to the cache-write total, else absent.
std::expected<Count, std::string> bedrock_cache_hour_subset(const boost::json::object& usage,
                                                            std::uint64_t cache_write_total);

// The per-attempt reader of cumulative OpenAI-shaped usage objects (Chat and Responses).
struct OpenAiUsageAccumulator {
    Usage running;  // as reported; output never folded here
    Count first_total;
    Count pending_one_hour;
    ReasoningMode reasoning_mode = ReasoningMode::undetermined;
    bool reasoning_mode_locked = false;
    bool totals_conflict = false;
    bool input_changed = false;
    bool cache_writes_within_reads = false;

    // Folds one report and returns the cumulative usage; a failed report changes nothing.
    std::expected<Usage, std::string> update(const boost::json::object& usage, bool chat);

    // The optional "usage" member of a Responses object (nullptr when missing).
    std::expected<std::optional<Usage>, std::string> update_responses(const boost::json::value* usage);
};

}  // namespace qvn::events::usage
