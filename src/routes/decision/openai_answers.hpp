// The OpenAI-format decision wire's answers: one answer per question in order, each checked
// numerically against its question (choice, score or predicate; a refusal passes), and the
// usage with its cached and cache-write input tokens. Nothing is rebuilt: the checked answers
// and usage go to the client as the provider wrote them.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <expected>
#include <string_view>

namespace qvn::route_decisions::openai {

inline constexpr std::string_view kNoAnswersArray = "decision response omitted its answers array";
inline constexpr std::string_view kAnswerCountDiffers = "decision response answer count does not match the request";
inline constexpr std::string_view kNamesDiffer = "decision response question names do not match the request";
inline constexpr std::string_view kNoProbabilityList = "decision omitted its probability list";
inline constexpr std::string_view kValuesDiffer = "decision probability values do not match the request";
inline constexpr std::string_view kNoProbabilityValue = "decision probability omitted its value";
inline constexpr std::string_view kRepeatedValue = "decision probability repeats a value";
inline constexpr std::string_view kNotRequestedValue = "decision choice is not a requested value";
inline constexpr std::string_view kNotHighestValue = "decision choice is not a highest-probability value";
inline constexpr std::string_view kLevelsDiffer = "decision score probabilities do not match the requested levels";
inline constexpr std::string_view kNoLevelValue = "decision score probability omitted its level value";
inline constexpr std::string_view kNotLevelPositions = "decision score probability values are not the level positions";
inline constexpr std::string_view kScoreMismatch = "decision score does not match its probabilities";
inline constexpr std::string_view kCachedExceedInput = "decision cached token counts exceed its input tokens";

// A "choice" answer against its question's `choices`: every requested value given one
// probability (in any order), a total of one, a requested `choice` that could be the most
// probable one, a valid `confidence`.
std::expected<void, errors::Failure> validate_choice(const boost::json::value& question,
                                                     const boost::json::value& answer);

// A "score" answer against its question's `levels`: one probability per level in order, labelled
// as the level and numbered consecutively from 0 or 1, a total of one, and a `score` (measured
// from the first level's number) that could be the distribution's expectation.
std::expected<void, errors::Failure> validate_score(const boost::json::value& question,
                                                    const boost::json::value& answer);

// `decision_usage`, then the reported `input_tokens_details.cached_tokens` and
// `cache_write_tokens` (integers from 0 to 2^63 - 1; absent or null is not reported), which
// together may not exceed the input tokens.
std::expected<events::Usage, errors::Failure> openai_decision_usage(const boost::json::value& answer);

// Every answer of the provider's parsed answer against the question at its position, then the
// usage: the usage, or the first failed check. A question record that breaks the wire gives
// `wire_failure`.
std::expected<events::Usage, errors::Failure> check_answers(const boost::json::value& answer,
                                                            const boost::json::array& questions);

}  // namespace qvn::route_decisions::openai
