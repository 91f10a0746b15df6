/*
 * Turns what a provider reports into the usage an audio attempt is settled with, and answers a
 * malformed-response failure for anything that cannot be billed. Token counts are read by
 * token_usage and can then be held to a ceiling by within_ceilings; seconds go through
 * metered_seconds, which does its own check against the admitted length. The functions share no
 * state, and failures are returned as values.
 */
#include "routes/audio/audio_metering.hpp"

#include "dialects/step.hpp"

#include <cmath>
#include <limits>

namespace qvn::route_audio {

namespace {

namespace bj = boost::json;

constexpr std::uint64_t kLargestCount = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
// 2^64: the first product that no longer fits.
constexpr double kU64Ceiling = 18'446'744'073'709'551'616.0;

// A missing key, a negative number, a fraction and a string all give none, so token_usage answers
// them with one failure.
std::optional<std::uint64_t> count(const bj::object& usage, std::string_view key) {
    const auto* value = usage.if_contains(key);
    if (value == nullptr) return std::nullopt;
    if (value->is_int64() && value->get_int64() >= 0) return static_cast<std::uint64_t>(value->get_int64());
    if (value->is_uint64() && value->get_uint64() <= kLargestCount) return value->get_uint64();
    return std::nullopt;
}

}  // namespace

std::expected<events::Usage, errors::Failure> token_usage(const bj::object& usage, std::string_view label) {
    const auto input = count(usage, "input_tokens");
    const auto output = count(usage, "output_tokens");
    if (!input || !output) {
        return std::unexpected(dialects::malformed(std::string(label) + " usage omitted its token counts"));
    }
    events::Usage out;
    out.input_tokens = *input;
    out.output_tokens = *output;
    return out;
}

std::expected<events::Usage, errors::Failure> metered_seconds(std::optional<std::uint64_t> admitted_maximum_milli,
                                                              double seconds) {
    if (!std::isfinite(seconds) || seconds < 0) return std::unexpected(dialects::malformed(kNoMeteredDurationMessage));
    // Rounding up bills a started thousandth as a whole one: 1.2345 seconds become 1234.5, then
    // 1235.
    const double product = std::ceil(seconds * 1000.0);
    // Casting a double of 2^64 or more to a 64-bit integer is undefined, so the clamp has to come
    // before the cast.
    const std::uint64_t milli =
        product >= kU64Ceiling ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(product);
    if (!admitted_maximum_milli || milli > *admitted_maximum_milli) {
        return std::unexpected(dialects::malformed(kMeterExceedsMessage));
    }
    events::Usage usage;
    usage.billed_units = events::BilledUnits{std::string(kAudioSecondUnit), std::string(), milli};
    return usage;
}

std::expected<events::Usage, errors::Failure> within_ceilings(events::Usage usage,
                                                              std::optional<TokenCeiling> ceiling,
                                                              std::string_view label) {
    if (!ceiling) return usage;
    // A count equal to its ceiling passes, and an absent count is not compared.
    if ((usage.input_tokens && *usage.input_tokens > ceiling->first) ||
        (usage.output_tokens && *usage.output_tokens > ceiling->second)) {
        return std::unexpected(dialects::malformed(std::string(label) + " usage exceeds the reserved token ceiling"));
    }
    return usage;
}

}  // namespace qvn::route_audio
