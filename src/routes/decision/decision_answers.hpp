// The native decision wire's answers: each question's answer checked numerically against its
// question (choice, score or "noul"), the public decision rebuilt in the admission's order, and
// the token usage every decision answer reports.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "routes/decision/decision_admission.hpp"
#include "waterfall/single/ladder.hpp"

#include <boost/json/value.hpp>

#include <expected>
#include <string_view>

namespace qvn::route_decisions {

inline constexpr std::string_view kNoAnswersObject = "decision response omitted its answers object";
inline constexpr std::string_view kQuestionIdsDiffer = "decision response question IDs do not match the request";
inline constexpr std::string_view kAnswerTypeDiffers = "decision answer type does not match the question";
inline constexpr std::string_view kNotRequestedCategory = "decision choice is not a requested category";
inline constexpr std::string_view kNotHighestCategory = "decision choice is not a highest-probability category";
inline constexpr std::string_view kLegendDiffers = "decision score legend does not match the requested criteria";
inline constexpr std::string_view kScoreNotFinite = "decision score is not finite numeric data";
inline constexpr std::string_view kScoreMismatchNative = "decision score does not match its probability distribution";
inline constexpr std::string_view kUsageNotIntegers =
    "decision usage requires nonnegative integer input_tokens and output_tokens within i64";
inline constexpr std::string_view kNoBillableUsage = "decision response reported no billable token usage";

// The prefix of the public decision's id, followed by "_" and a digest of the request id.
inline constexpr std::string_view kDecisionIdPrefix = "decision";

using Answer = waterfall::single::RungAnswer<boost::json::value>;

// `usage.input_tokens` and `usage.output_tokens`: integers from 0 to 2^63 - 1 written without
// fraction or exponent, not both 0. The usage has those two counts and nothing else.
std::expected<events::Usage, errors::Failure> decision_usage(const boost::json::value& answer);

// The provider's parsed answer checked question by question in the admission's order, then its
// usage; the first failed check is the result. The body is {"id","model","answers","usage"}
// with each public answer's members in their fixed order, copied from the provider's answer.
// A question record that breaks the wire gives `wire_failure`.
std::expected<Answer, errors::Failure> public_decisions(boost::json::value answer, const DecisionsAdmission& admission);

}  // namespace qvn::route_decisions
