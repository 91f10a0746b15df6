/*
 * Extracts the one-hour share of the cache writes from a usage object and checks the itemization
 * against the total the caller already holds.
 */
#include "dialects/anthropic/cache_write.hpp"

#include "dialects/step.hpp"
#include "events/usage.hpp"

namespace qvn::dialects::anthropic::cache_write {

std::expected<std::optional<std::uint64_t>, errors::Failure> hour_subset(const boost::json::object& usage,
                                                                          std::uint64_t total) {
    constexpr std::string_view kContext = "Anthropic cache_creation";
    const auto* value = usage.if_contains("cache_creation");
    // No itemization is a valid answer, not an error: the share is simply unknown.
    if (!value || value->is_null()) return std::optional<std::uint64_t>();
    const auto* creation = value->if_object();
    if (!creation) return std::unexpected(malformed("Anthropic cache_creation must be an object"));
    auto five_minutes = events::usage::count_if_present(*creation, "ephemeral_5m_input_tokens", kContext);
    if (!five_minutes) return std::unexpected(malformed(five_minutes.error()));
    auto one_hour = events::usage::count_if_present(*creation, "ephemeral_1h_input_tokens", kContext);
    if (!one_hour) return std::unexpected(malformed(one_hour.error()));
    // Each count is checked alone first, so a single oversized one fails even when the other is
    // missing.
    for (const auto& count : {*five_minutes, *one_hour}) {
        if (count && *count > total) {
            return std::unexpected(malformed("Anthropic cache_creation TTL count exceeds total"));
        }
    }
    // One count is not enough to confirm the split.
    if (!*five_minutes || !*one_hour) return std::optional<std::uint64_t>();
    auto sum = events::usage::bounded_ledger_sum({**five_minutes, **one_hour}, kContext);
    if (!sum) return std::unexpected(malformed(sum.error()));
    // For a total of 100, counts of 60 and 40 return 40, while 60 and 30 fail.
    if (*sum != total) return std::unexpected(malformed("Anthropic cache_creation TTL counts differ from total"));
    return std::optional<std::uint64_t>(**one_hour);
}

}  // namespace qvn::dialects::anthropic::cache_write
