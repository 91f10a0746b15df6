/*
 * Numeric and structural checks for decision answers, built to accept probabilities that a
 * provider rounded to whole percents. A check first compares plain doubles within a tolerance; if
 * that fails, `rounding_bounds` gives each probability the integer interval it could have been
 * rounded from, and the question becomes whether some unrounded set fits. Totals, highest choices
 * and scores all rest on those intervals, counted in half percents, so 200 stands for one.
 * Probabilities that are not whole percents get no such second chance. The functions keep no state
 * between calls.
 */
#include "routes/decision/decision_checks.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace qvn::route_decisions {

namespace {

namespace bj = boost::json;
using errors::Failure;
using errors::FailureClass;

constexpr std::int64_t kWhole = 200;  // one hundred percent in half-percent units
// A scaled score up to this is counted in integers; anything larger cannot be a level.
constexpr double kLargestCountedScore = 9'007'199'254'740'992.0;  // 2^53
// The largest percentage a rounding bound is taken from: far beyond any probability, and small
// enough that every sum of bounds stays well inside 64 bits.
constexpr double kLargestPercentage = 4'503'599'627'370'496.0;  // 2^52

// |w - round(w)| <= |w| x 2^-51, round half away from zero: a product like 0.07 x 100 counts as
// the whole number it was meant to be.
bool whole(double w) {
    const double nearest = std::round(w);
    // The allowance grows with the value: 0.07 x 100 gives about 7.000000000000001, off by 9e-16
    // where 3.1e-15 is allowed. Zero passes, and NaN and infinity fail the comparison.
    return std::fabs(w - nearest) <= std::fabs(w) * std::ldexp(1.0, -51);
}

double expectation(std::span<const double> probabilities) {
    double expected = 0;
    // The index is the level, so 0.2, 0.3 and 0.5 give 0 + 0.3 + 1.0 = 1.3.
    for (std::size_t i = 0; i < probabilities.size(); ++i) expected += static_cast<double>(i) * probabilities[i];
    return expected;
}

bool within_tolerance(double a, double b) { return std::fabs(a - b) <= kTolerance; }

}  // namespace

Failure malformed(std::string_view message) {
    return Failure::make(FailureClass::malformed_response, std::string(message));
}

// Marks a fault in the admission's question record, as opposed to one in the provider's answer.
Failure wire_failure() { return Failure::make(FailureClass::internal, std::string(kWireFailureMessage)); }

bool json_equal(const bj::value& a, const bj::value& b) {
    switch (a.kind()) {
        case bj::kind::null: return b.is_null();
        case bj::kind::bool_: return b.is_bool() && a.get_bool() == b.get_bool();
        case bj::kind::string: return b.is_string() && a.get_string() == b.get_string();
        // A double equals only a double, so 1 and 1.0 differ here, although the two integer kinds
        // are compared by value.
        case bj::kind::double_: return b.is_double() && a.get_double() == b.get_double();
        case bj::kind::int64:
            if (b.is_int64()) return a.get_int64() == b.get_int64();
            // The sign is tested before the cast; otherwise -1 would turn into 2^64 - 1 and could
            // equal a huge unsigned number.
            return b.is_uint64() && a.get_int64() >= 0 && static_cast<std::uint64_t>(a.get_int64()) == b.get_uint64();
        case bj::kind::uint64:
            if (b.is_uint64()) return a.get_uint64() == b.get_uint64();
            return b.is_int64() && b.get_int64() >= 0 && static_cast<std::uint64_t>(b.get_int64()) == a.get_uint64();
        case bj::kind::array: {
            if (!b.is_array()) return false;
            const auto& left = a.get_array();
            const auto& right = b.get_array();
            if (left.size() != right.size()) return false;
            for (std::size_t i = 0; i < left.size(); ++i)
                if (!json_equal(left[i], right[i])) return false;
            return true;
        }
        case bj::kind::object: {
            if (!b.is_object()) return false;
            const auto& left = a.get_object();
            const auto& right = b.get_object();
            // With equal sizes, finding each left key on the right is enough, and the order of
            // members does not matter.
            if (left.size() != right.size()) return false;
            for (const auto& member : left) {
                const auto* other = right.if_contains(member.key());
                if (!other || !json_equal(member.value(), *other)) return false;
            }
            return true;
        }
    }
    return false;
}

const bj::value& member(const bj::value& value, std::string_view key) {
    // Static, so the reference returned for a missing member stays valid. A found member lives
    // only as long as the value passed in, so a temporary must not be passed and its result kept.
    static const bj::value kNull;
    const auto* object = value.if_object();
    const auto* found = object ? object->if_contains(key) : nullptr;
    return found ? *found : kNull;
}

std::optional<std::uint64_t> token_count(const bj::value& value) {
    constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    // An unsigned value above 2^63 - 1 is refused, which keeps an accepted count within the signed
    // 64-bit range.
    if (value.is_uint64() && value.get_uint64() <= kLargest) return value.get_uint64();
    return std::nullopt;
}

std::optional<double> number_value(const bj::value& value) {
    if (value.is_double()) return value.get_double();
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    return std::nullopt;
}

std::expected<double, Failure> probability(const bj::value& value) {
    const auto number = number_value(value);
    if (!number || !std::isfinite(*number) || *number < 0 || *number > 1) {
        return std::unexpected(malformed(kProbabilityMessage));
    }
    return *number;
}

std::expected<std::vector<double>, Failure> distribution(const bj::value& value, std::span<const std::string_view> keys) {
    const auto* object = value.if_object();
    if (!object) return std::unexpected(malformed(kNoProbabilityObject));
    std::vector<double> probabilities;
    probabilities.reserve(keys.size());
    // Results follow the order of `keys`, not that of the object, so callers can use their own
    // index. A missing key reads as null and fails as a bad probability.
    for (std::string_view key : keys) {
        auto read = probability(member(value, key));
        if (!read) return std::unexpected(std::move(read.error()));
        probabilities.push_back(*read);
    }
    // All the keys were found by now, so a different size means the object holds extra ones.
    if (keys.size() != object->size() || !total_is_one(probabilities)) {
        return std::unexpected(malformed(kProbabilityKeysOrTotal));
    }
    return probabilities;
}

bool total_is_one(std::span<const double> probabilities) {
    if (probabilities.empty()) return false;
    double total = 0;
    for (double p : probabilities) total += p;
    if (within_tolerance(total, 1.0)) return true;
    // Three times 0.33 gives bounds of 65 to 67 each, 195 to 201 together, so a total of 200 is
    // possible. Three times 0.30 reaches 183 at most and fails.
    const auto bounds = rounding_bounds(probabilities);
    if (!bounds) return false;
    std::int64_t lows = 0;
    std::int64_t highs = 0;
    for (const auto& [low, high] : *bounds) {
        lows += low;
        highs += high;
    }
    return lows <= kWhole && highs >= kWhole;
}

std::expected<void, Failure> unit_total(std::span<const double> probabilities) {
    if (!total_is_one(probabilities)) return std::unexpected(malformed(kNotUnitTotal));
    return {};
}

std::optional<Bounds> rounding_bounds(std::span<const double> values) {
    Bounds bounds;
    bounds.reserve(values.size());
    for (double v : values) {
        const double w = v * 100;
        // One value that is no whole percent, such as 0.125, voids the bounds for the whole set.
        if (!whole(w)) return std::nullopt;
        const double r = std::round(w);
        // Checked before the cast, which would be undefined for a double outside the integer's
        // range.
        if (!(std::fabs(r) <= kLargestPercentage)) return std::nullopt;
        const auto percent = static_cast<std::int64_t>(r);
        // Half a percent either way, cut to 0 and 200: 0.07 becomes 13 to 15, 0 becomes 0 to 1,
        // and 1 becomes 199 to 200.
        bounds.emplace_back(std::max<std::int64_t>(2 * percent - 1, 0), std::min<std::int64_t>(2 * percent + 1, kWhole));
    }
    return bounds;
}

bool choice_can_be_highest(std::size_t k, std::span<const double> probabilities) {
    if (k >= probabilities.size()) return false;
    // Ties count as highest, so several categories can pass for the same distribution.
    if (std::all_of(probabilities.begin(), probabilities.end(), [&](double p) { return probabilities[k] >= p; })) {
        return true;
    }
    const auto bounds = rounding_bounds(probabilities);
    if (!bounds) return false;
    const auto& own = (*bounds)[k];
    // Tries each unrounded value `t` that choice `k` may have had. The others must be able to stay
    // at or below `t` while the total still reaches 200. For 0.33, 0.34, 0.33 and `k` = 0, `t` =
    // 67 works: the lows total 199 and the capped highs 201, so the 0.33 may really have tied for
    // highest.
    for (std::int64_t t = own.first; t <= own.second; ++t) {
        bool feasible = true;
        std::int64_t lows = t;
        std::int64_t capped_highs = t;
        for (std::size_t j = 0; j < bounds->size() && feasible; ++j) {
            if (j == k) continue;
            const auto& [low, high] = (*bounds)[j];
            // A category whose low already exceeds `t` would beat the choice, so this `t` is out.
            feasible = low <= t;
            lows += low;
            capped_highs += std::min(high, t);
        }
        if (feasible && lows <= kWhole && capped_highs >= kWhole) return true;
    }
    return false;
}

std::optional<std::pair<std::int64_t, std::int64_t>> score_envelope(std::span<const double> probabilities) {
    const auto bounds = rounding_bounds(probabilities);
    if (!bounds || bounds->empty()) return std::nullopt;
    std::int64_t lows = 0;
    std::int64_t highs = 0;
    for (const auto& [low, high] : *bounds) {
        lows += low;
        highs += high;
    }
    // No unrounded set can total 200, so there is no envelope. Past this point the spare units can
    // be spent in full.
    if (lows > kWhole || highs < kWhole) return std::nullopt;
    // The lows total at most 200, so these sums stay below 200 times the number of levels.
    const std::int64_t spare = kWhole - lows;
    std::int64_t base = 0;
    // The weighted sum with each level at its low; the two passes below add the spare units to it.
    for (std::size_t i = 0; i < bounds->size(); ++i) base += static_cast<std::int64_t>(i) * (*bounds)[i].first;
    auto spend = [&](std::size_t i, std::int64_t& left, std::int64_t& total) {
        const auto& [low, high] = (*bounds)[i];
        const std::int64_t u = std::min(high - low, left);
        left -= u;
        total += static_cast<std::int64_t>(i) * u;
    };
    std::int64_t minimum = base;
    std::int64_t left = spare;
    // Filling the lowest levels first gives the smallest score, filling the highest first the
    // largest. For three times 0.33, the lows total 195, the base is 195 and 5 units are spare,
    // giving an envelope of 199 to 201, or 0.995 to 1.005 in levels.
    for (std::size_t i = 0; i < bounds->size(); ++i) spend(i, left, minimum);
    std::int64_t maximum = base;
    left = spare;
    for (std::size_t i = bounds->size(); i-- > 0;) spend(i, left, maximum);
    return std::pair{minimum, maximum};
}

bool score_matches_distribution(std::span<const double> probabilities, double score) {
    if (within_tolerance(score, expectation(probabilities))) return true;
    const auto envelope = score_envelope(probabilities);
    if (!envelope) return false;
    // The score may itself be rounded to one, two or three decimals, and the first scale that
    // makes it whole decides. With more decimals, only the tolerance check above can accept it.
    for (const std::int64_t scale : {10, 100, 1000}) {
        const double scaled = score * static_cast<double>(scale);
        if (!whole(scaled)) continue;
        const double rounded = std::round(scaled);
        // The envelope lies between level 0 and the last level, so a score outside them (and so
        // every score too large to count exactly) cannot meet it.
        const double last = static_cast<double>(probabilities.size() - 1) * static_cast<double>(scale);
        if (!(rounded >= 0 && rounded <= last && rounded <= kLargestCountedScore)) return false;
        const auto r = static_cast<std::int64_t>(rounded);
        // Tests whether the score's own rounding interval, half a step each way, meets the
        // envelope, in integers. With 199 to 201 and a score of 1.01, `scale` is 100 and `r` is
        // 101: 20300 >= 19900 and 20100 <= 20100, so it just passes; 1.02 gives 20300 on the
        // right-hand test and fails.
        return 200 * r + 100 >= envelope->first * scale && 200 * r - 100 <= envelope->second * scale;
    }
    return false;
}

Failure score_mismatch(std::string_view message, std::span<const double> probabilities, double score) {
    std::string text(message);
    text += " (score=";
    text += decimal_text(score);
    text += ", expected=";
    text += decimal_text(expectation(probabilities));
    text += ", probabilities=[";
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (i > 0) text += ',';
        text += decimal_text(probabilities[i]);
    }
    text += "], rounding_envelope=";
    if (const auto envelope = score_envelope(probabilities)) {
        text += '[';
        // Divided by 200 to turn half-percent units back into levels, so 199 prints as 0.995.
        text += decimal_text(static_cast<double>(envelope->first) / 200.0);
        text += ',';
        text += decimal_text(static_cast<double>(envelope->second) / 200.0);
        text += ']';
    } else {
        text += "none";
    }
    text += ", tolerance=";
    text += decimal_text(kTolerance);
    text += ')';
    return malformed(text);
}

std::string decimal_text(double value) {
    // The shortest digits that read back as the value, then placed without an exponent: zeros
    // pad a large value, so 1e300 prints as 1 and 300 zeros.
    std::array<char, 32> buffer{};
    const auto [end, error] =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    if (error != std::errc()) return "null";
    const std::string_view scientific(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const auto mark = scientific.find('e');
    std::string_view mantissa = scientific.substr(0, mark);
    std::string text;
    if (!mantissa.empty() && mantissa.front() == '-') {
        text += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    int exponent = 0;
    std::string_view written = scientific.substr(mark + 1);
    // `from_chars` does not accept a leading plus, which scientific notation writes for exponents
    // of zero and up.
    if (!written.empty() && written.front() == '+') written.remove_prefix(1);
    std::from_chars(written.data(), written.data() + written.size(), exponent);
    // Digits before the decimal point.
    const long point = static_cast<long>(exponent) + 1;
    const auto count = static_cast<long>(digits.size());
    if (point <= 0) {
        text += "0.";
        text.append(static_cast<std::size_t>(-point), '0');
        text += digits;
    } else if (point >= count) {
        text += digits;
        text.append(static_cast<std::size_t>(point - count), '0');
    } else {
        text.append(digits, 0, static_cast<std::size_t>(point));
        text += '.';
        text.append(digits, static_cast<std::size_t>(point));
    }
    return text;
}

}  // namespace qvn::route_decisions
