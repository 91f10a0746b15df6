// The numeric core of decision validation, shared by both decision wires: probabilities, totals
// that may have been rounded to whole percentages, whether a choice could be the most probable
// category, whether a score could be the expectation of its distribution, and the failures these
// checks give. Everything here is pure.
#pragma once
#include "failures/errors.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::route_decisions {

inline constexpr std::string_view kProbabilityMessage =
    "decision probability or confidence must be finite and between zero and one";
inline constexpr std::string_view kNoProbabilityObject = "decision omitted its probability object";
inline constexpr std::string_view kProbabilityKeysOrTotal = "decision probability keys or total do not match the request";
inline constexpr std::string_view kNotUnitTotal = "decision probabilities do not sum to one";
inline constexpr std::string_view kWireFailureMessage = "gateway decision wire contract failed";

// Stated and computed values closer than this (or exactly this far apart) agree.
inline constexpr double kTolerance = 0.000001;

// Class malformed_response with the message, every flag false and nothing else set.
errors::Failure malformed(std::string_view message);
// Class internal, kWireFailureMessage, every flag false: the admission's questions or the rung
// broke the decision wire contract.
errors::Failure wire_failure();

// JSON values of the same type and value: strings byte for byte, arrays element by element,
// objects with the same names and equal values in any order, numbers of the same kind (integer,
// or written with a fraction or exponent) and value, so 1 differs from 1.0.
bool json_equal(const boost::json::value& a, const boost::json::value& b);

// The member, or null when the value is no object or lacks it: an absent member counts as null.
const boost::json::value& member(const boost::json::value& value, std::string_view key);

// An integer from 0 to 2^63 - 1 written without fraction or exponent.
std::optional<std::uint64_t> token_count(const boost::json::value& value);

// A JSON number as a double (an integer converted); nothing for any other value.
std::optional<double> number_value(const boost::json::value& value);

// The probability test: a JSON number whose double is finite and from 0 to 1, else the failure
// kProbabilityMessage.
std::expected<double, errors::Failure> probability(const boost::json::value& value);

// The native wire's distribution: an object holding exactly the expected keys, each a
// probability, whose total is one (or could be, rounded to whole percentages). A missing key
// fails the probability test; an extra key or a wrong total kProbabilityKeysOrTotal; a value
// that is not an object kNoProbabilityObject. The probabilities come in the keys' order.
std::expected<std::vector<double>, errors::Failure> distribution(const boost::json::value& value,
                                                                 std::span<const std::string_view> keys);

// Whether the list could be a distribution: not empty, and its total within the tolerance of one
// or every value a whole percentage whose rounding bounds can meet 100 percent.
bool total_is_one(std::span<const double> probabilities);
// The total test as a failure (kNotUnitTotal).
std::expected<void, errors::Failure> unit_total(std::span<const double> probabilities);

// Per value, in half-percent units, the exact values that round to its whole percentage:
// (max(2r - 1, 0), min(2r + 1, 200)) for r percent. Nothing when a value is not a whole
// percentage (or lies beyond any percentage a probability can be).
using Bounds = std::vector<std::pair<std::int64_t, std::int64_t>>;
std::optional<Bounds> rounding_bounds(std::span<const double> values);

// Whether the category at position k (a valid position) is, or could be after rounding, a most
// probable one; a tie counts as highest.
bool choice_can_be_highest(std::size_t k, std::span<const double> probabilities);

// In units of 1/200 of a level, the smallest and largest expectation of an exact distribution
// that rounds to the stated whole percentages (level 0 first); nothing when there is none.
std::optional<std::pair<std::int64_t, std::int64_t>> score_envelope(std::span<const double> probabilities);

// Whether the score is the expectation of the distribution within the tolerance, or, stated with
// at most three decimals, could round from a value inside its rounding envelope. A score outside
// the levels, or one whose scaled value passes 2^53, fails without integer arithmetic.
bool score_matches_distribution(std::span<const double> probabilities, double score);

// Class malformed_response: the message, then " (score=S, expected=E, probabilities=[..],
// rounding_envelope=[lo,hi]|none, tolerance=0.000001)".
errors::Failure score_mismatch(std::string_view message, std::span<const double> probabilities, double score);

// The shortest digits that read back as the same double, written without an exponent (zeros pad
// a large value) and without a fractional part when whole; for a finite value.
std::string decimal_text(double value);

}  // namespace qvn::route_decisions
