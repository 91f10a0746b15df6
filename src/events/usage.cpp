/*
 * Reads token counts from provider usage objects, checks that they can be true together and merges
 * repeated reports of one answer into a running usage. The small readers separate an unknown count
 * from zero and turn bad values into error text, and the sum and subset checks build on them. The
 * accumulator does its work on a copy: it validates a report, compares it with earlier ones, folds
 * it in and derives the returned usage, committing only when every step succeeds. Adjustments for
 * cache writes and reasoning touch only the returned usage, so the running counts stay as
 * reported.
 */
#include "events/usage.hpp"

#include "base/saturating.hpp"
#include "json/fields.hpp"

#include <boost/json/array.hpp>

#include <array>

namespace qvn::events::usage {
namespace {

namespace bj = boost::json;

constexpr std::string_view kOpenAiContext = "OpenAI usage";
constexpr std::string_view kPositiveUnreported = "an unreported token detail cannot contain a positive count";
constexpr std::string_view kOneHourExceeds = "one-hour cache writes exceed total cache writes";
constexpr std::string_view kReadWriteExceed = "cache read and write tokens exceed total input tokens";
constexpr std::string_view kReadExceed = "cache read tokens exceed total input tokens";

std::string text(std::string_view a, std::string_view b) {
    std::string out;
    out.reserve(a.size() + b.size());
    out += a;
    out += b;
    return out;
}

// A persistable non-negative integer.
std::optional<std::uint64_t> persistable(const bj::value& value) {
    // A value above the limit gives the same empty result as a wrong type, so callers report both
    // as not being a non-negative integer.
    auto n = json::as_u64(value);
    if (!n || *n > kPersistableCountMax) return std::nullopt;
    return n;
}

// An unknown count disagrees with nothing, so a report that leaves a field out causes no conflict.
bool differ(const Count& a, const Count& b) { return a && b && *a != *b; }

Count larger(const Count& a, const Count& b) {
    if (!a) return b;
    if (!b) return a;
    return *a >= *b ? a : b;
}

// Checks that cache reads and writes fit into the input. With within set, writes may already be
// part of the cached count: cached 80, writes 30 and input 100 pass, while as separate parts their
// sum of 110 is refused. An unknown input skips the comparison with it.
std::expected<void, std::string> check_subsets(Count cached, Count writes, Count input, bool within) {
    auto disjoint = [&]() -> std::expected<void, std::string> {
        // Unknown parts count as 0 here. The sum is bounded even when the input is unknown, so an
        // overflow is still refused.
        auto sum = bounded_ledger_sum({cached.value_or(0), writes.value_or(0)}, "cache subsets");
        if (!sum) return std::unexpected(std::move(sum.error()));
        if (input && *input < *sum) return std::unexpected(std::string(kReadWriteExceed));
        return {};
    };
    if (!within) return disjoint();
    // With no cached count there is nothing for the writes to be part of, so they are compared
    // with the input alone.
    if (!cached) {
        if (writes && input && *writes > *input) return std::unexpected(std::string(kReadWriteExceed));
        return {};
    }
    if (writes.value_or(0) <= *cached) {
        if (input && *cached > *input) return std::unexpected(std::string(kReadExceed));
        return {};
    }
    // More writes than cached tokens cannot lie within them, so the two are treated as separate
    // parts even in this mode.
    return disjoint();
}

// Finds out whether the output count includes reasoning by seeing which sum gives the total. For
// input 100, output 50 and reasoning 20, a total of 150 means included, 170 means separate, and
// 160 settles nothing. Zero reasoning is left undetermined because both sums would be equal.
ReasoningMode recompute_mode(const Usage& running, Count first_total) {
    if (!running.input_tokens || !running.output_tokens || !running.reasoning_tokens || *running.reasoning_tokens == 0 ||
        !first_total) {
        return ReasoningMode::undetermined;
    }
    // The total is a persistable count, below where a saturated sum stops: a sum that
    // saturated never matches it.
    const std::uint64_t io = saturating::add(*running.input_tokens, *running.output_tokens);
    if (io == *first_total) return ReasoningMode::included;
    if (saturating::add(io, *running.reasoning_tokens) == *first_total) return ReasoningMode::separate;
    return ReasoningMode::undetermined;
}

struct KeyNames {
    std::string_view input;
    std::string_view output;
    std::string_view input_details;
    std::string_view output_details;
};
constexpr KeyNames kChatKeys{"prompt_tokens", "completion_tokens", "prompt_tokens_details",
                             "completion_tokens_details"};
constexpr KeyNames kResponsesKeys{"input_tokens", "output_tokens", "input_tokens_details", "output_tokens_details"};

// Single bits, so one mask records which details were named and also exposes a repeated name.
enum Unreported : unsigned { kCached = 1, kWrites = 2, kWrites1h = 4, kReasoning = 8 };

}  // namespace

// The member read is "index" whatever the label says; the label only names the value in the error.
// Missing and null both fail, and the persistable limit is not applied.
std::expected<std::uint64_t, std::string> require_u64(const bj::object& object, std::string_view label) {
    const bj::value* member = object.if_contains("index");
    std::optional<std::uint64_t> n = member ? json::as_u64(*member) : std::nullopt;
    if (!n) return std::unexpected(text(label, " must be a non-negative integer"));
    return *n;
}

// Missing and null become 0 here, whereas count_if_present keeps them unknown.
std::expected<std::uint64_t, std::string> count_or_zero(const bj::object& object) {
    const bj::value* member = object.if_contains("cache_read_input_tokens");
    if (!member || member->is_null()) return std::uint64_t{0};
    auto n = persistable(*member);
    if (!n) return std::unexpected(std::string("Anthropic cache_read_input_tokens must be a non-negative integer"));
    return *n;
}

std::expected<std::string, std::string> require_string(const bj::object& object, std::string_view key,
                                                       std::string_view label) {
    const bj::value* member = object.if_contains(key);
    if (!member || !member->is_string()) return std::unexpected(text(label, " must be text"));
    return std::string(member->get_string());
}

std::expected<Count, std::string> count_if_present(const bj::object& object, std::string_view key,
                                                   std::string_view context) {
    const bj::value* member = object.if_contains(key);
    // An empty Count means not reported. It must stay distinct from 0, because later merging and
    // agreement checks treat the two differently.
    if (!member || member->is_null()) return Count{};
    auto n = persistable(*member);
    if (!n) {
        std::string message(context);
        message += '.';
        message += key;
        message += " must be a non-negative integer";
        return std::unexpected(std::move(message));
    }
    return n;
}

std::expected<Count, std::string> optional_usage_detail(const bj::object& object, std::string_view details_key,
                                                        std::string_view field, std::string_view label) {
    const bj::value* details = object.if_contains(details_key);
    // A missing details object leaves the field unknown, but one of the wrong type is an error
    // even if the caller could do without the field.
    if (!details || details->is_null()) return Count{};
    if (!details->is_object()) return std::unexpected(text(label, " details must be an object"));
    const bj::value* member = details->get_object().if_contains(field);
    if (!member || member->is_null()) return Count{};
    auto n = persistable(*member);
    if (!n) return std::unexpected(text(label, " must be a non-negative integer"));
    return n;
}

std::expected<std::uint64_t, std::string> bounded_ledger_sum(const std::array<std::uint64_t, 3>& counts,
                                                             std::size_t terms, std::string_view label) {
    // With terms equal to 2 the third count is left out; any other value adds all three.
    if (terms == 2) return bounded_ledger_sum({counts[0], counts[1]}, label);
    return bounded_ledger_sum({counts[0], counts[1], counts[2]}, label);
}

std::expected<std::uint64_t, std::string> bounded_ledger_sum(std::initializer_list<std::uint64_t> counts,
                                                             std::string_view label) {
    std::uint64_t sum = 0;
    for (auto count : counts) {
        // Saturating addition cannot wrap round to a small number, so an overflow is still seen by
        // the limit check. A sum equal to the limit is accepted.
        sum = saturating::add(sum, count);
        if (sum > kPersistableCountMax) return std::unexpected(text(label, " token total overflows a persistable count"));
    }
    return sum;
}

std::expected<std::uint64_t, std::string> fold_openai_shaped_reasoning(std::uint64_t output, Count reasoning,
                                                                       ReasoningMode mode) {
    if (!reasoning || *reasoning == 0) return output;
    // When the mode is undetermined, only an output smaller than the reasoning proves that
    // reasoning is not included. Output 5 with reasoning 20 becomes 25, while output 50 stays 50.
    // The mode included never adds anything.
    bool fold = mode == ReasoningMode::separate || (mode == ReasoningMode::undetermined && output < *reasoning);
    if (!fold) return output;
    return bounded_ledger_sum({output, *reasoning}, "OpenAI output");
}

namespace cache_subsets {

std::expected<CacheSubsets, std::string> cache_subsets(const bj::object& object, std::string_view input_details_key,
                                                       Count input, bool cache_writes_within_reads) {
    auto cached = optional_usage_detail(object, input_details_key, "cached_tokens", "cached_tokens");
    if (!cached) return std::unexpected(std::move(cached.error()));
    auto writes = optional_usage_detail(object, input_details_key, "cache_write_tokens", "cache_write_tokens");
    if (!writes) return std::unexpected(std::move(writes.error()));
    auto checked = check_subsets(*cached, *writes, input, cache_writes_within_reads);
    if (!checked) return std::unexpected(std::move(checked.error()));
    return CacheSubsets{*cached, *writes};
}

std::expected<void, std::string> validate_cache_subsets(const Usage& usage) {
    // Compared only when both counts are known; a one-hour count without a write total passes.
    if (usage.cache_creation_1h_input_tokens && usage.cache_creation_input_tokens &&
        *usage.cache_creation_1h_input_tokens > *usage.cache_creation_input_tokens) {
        return std::unexpected(std::string(kOneHourExceeds));
    }
    // Passing false means reads and writes must already be separate. A caller whose cached count
    // includes the writes has to subtract them first, as update does in step 11.
    return check_subsets(usage.cached_input_tokens, usage.cache_creation_input_tokens, usage.input_tokens, false);
}

}  // namespace cache_subsets

// Gives the one-hour part of the cache writes only when the entries explain the whole total. For a
// total of 100, 60 at "5m" and 40 at "1h" give 40; 50 and 40 give nothing; 70 and 40 are an error
// because 110 exceeds the total.
std::expected<Count, std::string> bedrock_cache_hour_subset(const bj::object& usage, std::uint64_t cache_write_total) {
    const bj::value* details = usage.if_contains("cacheDetails");
    if (!details || details->is_null()) return Count{};
    if (!details->is_array()) return std::unexpected(std::string("Bedrock cacheDetails must be an array"));
    // With no writes to split, the entries are not even validated; only the array type has been
    // checked.
    if (cache_write_total == 0) return Count{};
    const auto& entries = details->get_array();
    std::uint64_t five_minutes = 0;
    std::uint64_t one_hour = 0;
    bool exact = true;
    for (const auto& entry : entries) {
        if (!entry.is_object()) return std::unexpected(std::string("Bedrock cacheDetails entry must be an object"));
        const auto& object = entry.get_object();
        const bj::value* tokens = object.if_contains("inputTokens");
        std::optional<std::uint64_t> count = tokens ? persistable(*tokens) : std::nullopt;
        if (!count) {
            return std::unexpected(std::string("Bedrock cacheDetails inputTokens must be a non-negative integer"));
        }
        const bj::value* ttl = object.if_contains("ttl");
        std::uint64_t* bucket = nullptr;
        if (ttl && ttl->is_string()) {
            if (ttl->get_string() == "5m") bucket = &five_minutes;
            if (ttl->get_string() == "1h") bucket = &one_hour;
        }
        if (!bucket) {
            // An entry with another or missing lifetime is not an error, but the split is then
            // incomplete and no one-hour count is returned. Its token count has already been
            // validated.
            exact = false;
            continue;
        }
        auto sum = bounded_ledger_sum({*bucket, *count}, "Bedrock cacheDetails");
        if (!sum) return std::unexpected(std::move(sum.error()));
        *bucket = *sum;
    }
    auto both = bounded_ledger_sum({five_minutes, one_hour}, "Bedrock cacheDetails");
    if (!both) return std::unexpected(std::move(both.error()));
    // Checked before the inexact cases are let go, so known buckets above the total fail even when
    // other entries were not recognized.
    if (*both > cache_write_total) {
        return std::unexpected(std::string("Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens"));
    }
    if (entries.empty() || !exact || *both != cache_write_total) return Count{};
    return Count{one_hour};
}

std::expected<Usage, std::string> OpenAiUsageAccumulator::update(const bj::object& object, bool chat) {
    // The two APIs differ in the names of the headline counts and detail objects; the detail
    // fields inside have the same names.
    const KeyNames& keys = chat ? kChatKeys : kResponsesKeys;

    // 1. The headline counts.
    auto input = count_if_present(object, keys.input, kOpenAiContext);
    if (!input) return std::unexpected(std::move(input.error()));
    auto output = count_if_present(object, keys.output, kOpenAiContext);
    if (!output) return std::unexpected(std::move(output.error()));

    // 2. Details the provider says it does not report; each must be absent or 0.
    unsigned unreported = 0;
    if (const bj::value* list = object.if_contains("unreported_token_details")) {
        // Unlike the counts, this member may not be null when it is present.
        if (!list->is_array()) return std::unexpected(std::string("unreported_token_details must be an array"));
        for (const auto& entry : list->get_array()) {
            if (!entry.is_string()) return std::unexpected(std::string("unreported_token_details entries must be strings"));
            std::string_view name(entry.get_string().data(), entry.get_string().size());
            unsigned bit = 0;
            std::string_view details_key = keys.input_details;
            if (name == "cached_tokens") {
                bit = kCached;
            } else if (name == "cache_write_tokens") {
                bit = kWrites;
            } else if (name == "cache_write_1h_tokens") {
                bit = kWrites1h;
            } else if (name == "reasoning_tokens") {
                bit = kReasoning;
                // Reasoning is the one detail that sits under the output details; the cache fields
                // keep the input default.
                details_key = keys.output_details;
            } else {
                return std::unexpected(std::string("unreported_token_details contains an unknown field"));
            }
            if (unreported & bit) return std::unexpected(std::string("unreported_token_details contains a duplicate field"));
            unreported |= bit;
            auto detail = optional_usage_detail(object, details_key, name, name);
            if (!detail) return std::unexpected(std::move(detail.error()));
            // An explicit 0 is accepted because some placeholder may be present, but later steps
            // turn it into unknown so it is not taken for a measured zero.
            if (*detail && **detail != 0) return std::unexpected(std::string(kPositiveUnreported));
        }
    }

    // 3. Reasoning.
    auto reasoning_detail =
        optional_usage_detail(object, keys.output_details, "reasoning_tokens", "OpenAI reasoning_tokens");
    if (!reasoning_detail) return std::unexpected(std::move(reasoning_detail.error()));
    Count reasoning = *reasoning_detail;
    if (chat) {
        // Chat reports may also carry reasoning at the top level. It is validated in any case, but
        // used only when the details give no value.
        auto top = count_if_present(object, "reasoning_tokens", kOpenAiContext);
        if (!top) return std::unexpected(std::move(top.error()));
        if ((unreported & kReasoning) && *top && **top != 0) return std::unexpected(std::string(kPositiveUnreported));
        if (!reasoning) reasoning = *top;
    }
    if (unreported & kReasoning) reasoning.reset();

    // 4. Total.
    auto total = count_if_present(object, "total_tokens", kOpenAiContext);
    if (!total) return std::unexpected(std::move(total.error()));

    // 5. Cache subsets of this report.
    auto cached = optional_usage_detail(object, keys.input_details, "cached_tokens", "cached_tokens");
    if (!cached) return std::unexpected(std::move(cached.error()));
    auto writes = optional_usage_detail(object, keys.input_details, "cache_write_tokens", "cache_write_tokens");
    if (!writes) return std::unexpected(std::move(writes.error()));
    // Cleared before the subset check, so a placeholder 0 takes no part in it and does not enter
    // the running usage.
    if (unreported & kCached) cached->reset();
    if (unreported & kWrites) writes->reset();
    if (auto checked = check_subsets(*cached, *writes, *input, cache_writes_within_reads); !checked) {
        return std::unexpected(std::move(checked.error()));
    }

    // 6 and 7. One-hour writes, judged against the best known write total.
    auto one_hour = optional_usage_detail(object, keys.input_details, "cache_write_1h_tokens", "cache_write_1h_tokens");
    if (!one_hour) return std::unexpected(std::move(one_hour.error()));
    if (unreported & kWrites1h) one_hour->reset();
    // A one-hour count may come before the write total it belongs to, so the larger of the waiting
    // and the new one is judged. If 40 arrives without a total it waits; a later total of 100
    // accepts it and a total of 30 fails.
    const Count hour_max = larger(pending_one_hour, *one_hour);
    const Count write_total = *writes ? *writes : running.cache_creation_input_tokens;
    if (hour_max && write_total && *hour_max > *write_total) return std::unexpected(std::string(kOneHourExceeds));

    // Everything below works on a copy so that a failure leaves the accumulator unchanged.
    OpenAiUsageAccumulator next = *this;
    // Once a write total is known the waiting count moves into the observation in step 9; until
    // then it is carried to the next report.
    next.pending_one_hour = write_total ? Count{} : hour_max;

    // 8. Agreement between reports.
    if (differ(*input, running.input_tokens)) next.input_changed = true;
    bool conflict = differ(*input, running.input_tokens) || differ(*output, running.output_tokens) ||
                    differ(reasoning, running.reasoning_tokens) || differ(*total, first_total);
    if (conflict) next.totals_conflict = true;
    // A conflict lasts for all later updates. The remembered total is dropped and not set again,
    // so the total of one report is not matched against counts of another that disagrees.
    if (next.totals_conflict) {
        next.first_total.reset();
    } else if (!next.first_total) {
        next.first_total = *total;
    }

    // 9. Fold this report into the running usage.
    Usage observation;
    observation.input_tokens = *input;
    observation.output_tokens = *output;
    observation.cached_input_tokens = *cached;
    observation.cache_creation_input_tokens = *writes;
    observation.reasoning_tokens = reasoning;
    if (write_total) observation.cache_creation_1h_input_tokens = hour_max;
    Usage::merge_observed(next.running, observation);

    // 10. Whether the output count already holds the reasoning tokens.
    if (!next.reasoning_mode_locked) {
        bool locked = false;
        Count known_input = *input;
        // Input often comes in an earlier report than output. The earlier value may stand in only
        // while no report has changed it; otherwise the sums could mix different states.
        if (!known_input && !next.input_changed) known_input = running.input_tokens;
        if (*output && *total && reasoning && *reasoning != 0 && known_input) {
            const std::uint64_t io = saturating::add(*known_input, **output);
            // Settles the mode from this report's own output, reasoning and total. With input 100
            // known earlier, output 50, reasoning 20 and total 170, io is 150 and adding 20 gives
            // the total, so the mode is separate and locked.
            if (io == **total) {
                next.reasoning_mode = ReasoningMode::included;
                locked = true;
            } else if (saturating::add(io, *reasoning) == **total) {
                next.reasoning_mode = ReasoningMode::separate;
                locked = true;
            }
        }
        next.reasoning_mode_locked = locked;
        // Without proof from one report, the merged counts and first total give a provisional mode
        // that later updates may replace. During a conflict the previous mode is kept.
        if (!locked && !next.totals_conflict) next.reasoning_mode = recompute_mode(next.running, next.first_total);
    }

    // 11. The returned usage reports cache reads only.
    Usage result = next.running;
    // With cached 80 and writes 30 the result shows 50 reads. The running usage keeps 80, or each
    // further update would subtract again. If the writes exceed the cached count they were
    // accepted as separate parts and nothing is subtracted.
    if (next.cache_writes_within_reads && result.cache_creation_input_tokens && *result.cache_creation_input_tokens > 0 &&
        result.cached_input_tokens && *result.cached_input_tokens >= *result.cache_creation_input_tokens) {
        *result.cached_input_tokens -= *result.cache_creation_input_tokens;
    }
    // Runs after the subtraction because it adds reads and writes. A failure here or in step 12
    // returns before the commit, so the report leaves no trace.
    if (auto valid = cache_subsets::validate_cache_subsets(result); !valid) return std::unexpected(std::move(valid.error()));

    // 12. Output including reasoning.
    if (result.output_tokens) {
        // Only the result gets the folded output. Storing it in the running usage would add
        // reasoning twice and make the next report look like a conflict.
        auto folded = fold_openai_shaped_reasoning(*result.output_tokens, result.reasoning_tokens, next.reasoning_mode);
        if (!folded) return std::unexpected(std::move(folded.error()));
        result.output_tokens = *folded;
    }

    // 13. Commit.
    *this = std::move(next);
    return result;
}

std::expected<std::optional<Usage>, std::string> OpenAiUsageAccumulator::update_responses(const bj::value* usage) {
    // A stream event without usage is normal: the caller gets an empty optional and the
    // accumulator is not touched.
    if (!usage || usage->is_null()) return std::optional<Usage>{};
    if (!usage->is_object()) return std::unexpected(std::string("OpenAI usage must be an object"));
    auto result = update(usage->get_object(), false);
    if (!result) return std::unexpected(std::move(result.error()));
    return std::optional<Usage>(std::move(*result));
}

}  // namespace qvn::events::usage
