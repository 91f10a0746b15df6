/*
 * Reads a backoff policy from JSON and computes the delay it gives for a retry. `read_backoff`
 * chooses a reader by the kind of value; both readers check the tag, then line up pointers to the
 * three parameters in the order of `kExponentialKeys` for `read_exponential` to check and convert.
 * Errors travel back as text. Nothing here checks how the parameters relate to each other, so
 * `delay` has to cope with extreme values.
 */
#include "admission/request_policy.hpp"

#include "json/record.hpp"
#include "rt/time.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>

namespace qvn::request_policy {
namespace {

constexpr std::string_view kTypeKey = "type";
constexpr std::string_view kNone = "none";
constexpr std::string_view kExponential = "exponential";
// The order matters: `read_exponential` reads by index, and the array form takes its elements in
// this order, so a reordering would change what each position means.
constexpr std::array<std::string_view, 3> kExponentialKeys = {"base_delay_ms", "max_delay_ms", "multiplier"};

std::string unknown_type() { return "unknown variant, expected one of `none`, `exponential`"; }

std::expected<Exponential, std::string> read_exponential(const std::array<const json::Value*, 3>& values) {
    Exponential policy;
    // A null entry means the value was not given. Presence is checked for all three before
    // anything is converted, so a missing multiplier is reported even when the base delay has the
    // wrong type.
    for (std::size_t i = 0; i < kExponentialKeys.size(); ++i)
        if (!values[i]) return std::unexpected(json::missing_field(kExponentialKeys[i]));
    auto base = json::read_u64(*values[0], kExponentialKeys[0]);
    if (!base) return std::unexpected(std::move(base.error()));
    auto max = json::read_u64(*values[1], kExponentialKeys[1]);
    if (!max) return std::unexpected(std::move(max.error()));
    auto multiplier = json::read_number(*values[2], kExponentialKeys[2]);
    if (!multiplier) return std::unexpected(std::move(multiplier.error()));
    policy.base_delay_ms = *base;
    policy.max_delay_ms = *max;
    policy.multiplier = *multiplier;
    return policy;
}

std::expected<Backoff, std::string> from_array(const boost::json::array& array) {
    if (array.empty()) return std::unexpected(json::missing_field(kTypeKey));
    if (!array[0].is_string()) return std::unexpected(json::invalid_type(kTypeKey, "a string", array[0]));
    std::string_view tag(array[0].get_string().data(), array[0].get_string().size());
    if (tag == kNone) {
        // Stricter than the object form: ["none", 1] is refused, while an object tagged "none" may
        // carry other keys.
        if (array.size() != 1)
            return std::unexpected("invalid length " + std::to_string(array.size()) + ", expected 1 element");
        return Backoff{};
    }
    if (tag != kExponential) return std::unexpected(unknown_type());
    // Also keeps the loop below inside the three slots. A short array passes and leaves nulls:
    // ["exponential", 100] fails later with max_delay_ms reported missing.
    if (array.size() > 1 + kExponentialKeys.size())
        return std::unexpected("invalid length " + std::to_string(array.size()) + ", expected 4 elements");
    std::array<const json::Value*, 3> values{};
    for (std::size_t i = 1; i < array.size(); ++i) values[i - 1] = &array[i];
    auto policy = read_exponential(values);
    if (!policy) return std::unexpected(std::move(policy.error()));
    return Backoff{*policy};
}

std::expected<Backoff, std::string> from_object(const boost::json::object& object) {
    const json::Value* type = object.if_contains(kTypeKey);
    if (!type) return std::unexpected(json::missing_field(kTypeKey));
    if (!type->is_string()) return std::unexpected(json::invalid_type(kTypeKey, "a string", *type));
    std::string_view tag(type->get_string().data(), type->get_string().size());
    // "none" holds nothing, so whatever else the object carries is not read.
    if (tag == kNone) return Backoff{};
    if (tag != kExponential) return std::unexpected(unknown_type());
    std::array<const json::Value*, 3> values{};
    for (const auto& member : object) {
        std::string_view key(member.key().data(), member.key().size());
        if (key == kTypeKey) continue;
        std::size_t i = 0;
        while (i < kExponentialKeys.size() && kExponentialKeys[i] != key) ++i;
        // Runs before the check for missing values, so an object with both problems is refused for
        // its unknown key.
        if (i == kExponentialKeys.size()) return std::unexpected(std::string("unknown field in exponential backoff"));
        values[i] = &member.value();
    }
    auto policy = read_exponential(values);
    if (!policy) return std::unexpected(std::move(policy.error()));
    return Backoff{*policy};
}

}  // namespace

// With base 100, multiplier 2 and maximum 1000, n = 3 gives 800 ms, which the jitter spreads from
// 400 (u = 0) to 800 (u = 1). At n = 4 the 1600 is capped to 1000 first, so u = 0.5 gives 750 ms
// and the jitter never lifts a delay above the maximum.
std::chrono::nanoseconds Backoff::delay(std::uint32_t n, double u) const {
    if (!exponential) return std::chrono::nanoseconds::zero();
    // NaN needs its own test, since clamping does not bring it into range; it counts as 0, the
    // shortest delay.
    const double unit = std::isnan(u) ? 0.0 : std::clamp(u, 0.0, 1.0);
    // fmin keeps the maximum when an unchecked policy makes the power NaN (0 × inf).
    const double millis = std::fmin(static_cast<double>(exponential->base_delay_ms) *
                                        std::pow(exponential->multiplier, static_cast<double>(n)),
                                    static_cast<double>(exponential->max_delay_ms));
    // The maximum may be as large as 2^64 - 1 ms, far beyond a 64-bit count of nanoseconds, so a
    // plain cast could overflow here.
    return rt::seconds_saturating(millis / 1000.0 * (0.5 + 0.5 * unit));
}

std::expected<Backoff, std::string> read_backoff(const boost::json::value& value) {
    if (value.is_object()) return from_object(value.get_object());
    if (value.is_array()) return from_array(value.get_array());
    return std::unexpected("invalid type: expected a backoff policy, found " + std::string(json::type_name(value)));
}

}  // namespace qvn::request_policy
