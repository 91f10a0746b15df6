/*
 * Checks an OpenAI-format decision answer against the questions it was asked and reads the usage
 * it reports. `check_answers` pairs answers with questions by position, sends each pair to the
 * check for its type, and reads the usage once every pair has passed. The first fault ends the
 * work. Faults fall into two kinds: a question that is not in the expected form gives
 * `wire_failure`, while a fault in the provider's answer gives a `malformed` failure with its own
 * message. Nothing is changed in the answer, so the caller can still move its parts into the
 * client body.
 */
#include "routes/decision/openai_answers.hpp"

#include "base/saturating.hpp"
#include "routes/decision/decision_answers.hpp"
#include "routes/decision/decision_checks.hpp"

#include <boost/json/object.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qvn::route_decisions::openai {

namespace {

namespace bj = boost::json;
using errors::Failure;

// The view points into the JSON value's own storage, so it is valid only while that value lives
// unchanged.
std::optional<std::string_view> text_of(const bj::value& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_string().data(), value.get_string().size());
}

// Null is refused, and since `member` gives null for an absent key or a non-object, this one test
// covers those cases too.
bool choice_value(const bj::value& value) { return value.is_string() || value.is_bool(); }

// The position of the first choice whose `value` equals the given one.
std::optional<std::size_t> choice_position(const bj::array& choices, const bj::value& value) {
    // Reads each choice as an object with a `value`, without testing it; callers must have
    // verified the choices first, as `validate_choice` does.
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (json_equal(choices[i].get_object().at("value"), value)) return i;
    return std::nullopt;
}

// A reported cache count: absent or null is not reported.
std::expected<std::optional<std::uint64_t>, Failure> cache_count(const bj::value& details, std::string_view key) {
    // Keeps "not reported" apart from a reported zero: null gives an empty optional, 0 gives an
    // optional holding 0, and anything else that is not a token count fails.
    const bj::value& value = member(details, key);
    if (value.is_null()) return std::nullopt;
    const auto count = token_count(value);
    if (!count) return std::unexpected(malformed(kUsageNotIntegers));
    return count;
}

}  // namespace

std::expected<void, Failure> validate_choice(const bj::value& question, const bj::value& answer) {
    const bj::value& choices_value = member(question, "choices");
    if (!choices_value.is_array()) return std::unexpected(wire_failure());
    const bj::array& choices = choices_value.get_array();
    for (const auto& choice : choices) {
        // Also establishes that every choice is an object with a `value`, which `choice_position`
        // relies on below.
        if (!choice_value(member(choice, "value"))) return std::unexpected(wire_failure());
    }

    const bj::value& list_value = member(answer, "probabilities");
    if (!list_value.is_array()) return std::unexpected(malformed(kNoProbabilityList));
    const bj::array& list = list_value.get_array();
    if (list.size() != choices.size()) return std::unexpected(malformed(kValuesDiffer));
    // Slots follow the order of the question's choices, whatever order the provider used. With
    // choices a, b, c and a list of b 0.2, a 0.7, c 0.1, the slots end as 0.7, 0.2, 0.1. An empty
    // optional marks a slot not yet filled, so a stated probability of 0 still counts as given
    // when a value is repeated.
    std::vector<std::optional<double>> given(choices.size());
    for (const auto& element : list) {
        const bj::value& value = member(element, "value");
        if (!choice_value(value)) return std::unexpected(malformed(kNoProbabilityValue));
        const auto position = choice_position(choices, value);
        if (!position) return std::unexpected(malformed(kValuesDiffer));
        if (given[*position]) return std::unexpected(malformed(kRepeatedValue));
        auto read = probability(member(element, "probability"));
        if (!read) return std::unexpected(std::move(read.error()));
        given[*position] = *read;
    }
    // As many elements as choices, none twice: every choice holds one probability.
    std::vector<double> probabilities;
    probabilities.reserve(given.size());
    // The fallback is never reached, because every slot is filled by now.
    for (const auto& p : given) probabilities.push_back(p.value_or(0.0));
    if (auto total = unit_total(probabilities); !total) return std::unexpected(std::move(total.error()));

    const bj::value& choice = member(answer, "choice");
    // A choice that is neither text nor a boolean skips the lookup and ends in the same failure as
    // a value that was not among the choices.
    const auto position = choice_value(choice) ? choice_position(choices, choice) : std::nullopt;
    if (!position) return std::unexpected(malformed(kNotRequestedValue));
    if (!probability(member(answer, "confidence"))) return std::unexpected(malformed(kProbabilityMessage));
    // The position indexes the question's choices, which works here because the probabilities were
    // put in that same order above.
    if (!choice_can_be_highest(*position, probabilities)) return std::unexpected(malformed(kNotHighestValue));
    return {};
}

// Unlike the choice check, this one is positional: element i must carry the label of level i, so a
// correct set of levels in another order fails.
std::expected<void, Failure> validate_score(const bj::value& question, const bj::value& answer) {
    const bj::value& levels_value = member(question, "levels");
    if (!levels_value.is_array()) return std::unexpected(wire_failure());
    const bj::array& levels = levels_value.get_array();

    const auto score = number_value(member(answer, "score"));
    if (!answer.is_object() || !score || !std::isfinite(*score)) return std::unexpected(malformed(kScoreNotFinite));
    if (!probability(member(answer, "confidence"))) return std::unexpected(malformed(kProbabilityMessage));
    const bj::value& list_value = member(answer, "probabilities");
    if (!list_value.is_array()) return std::unexpected(malformed(kNoProbabilityList));
    const bj::array& list = list_value.get_array();
    if (list.size() != levels.size()) return std::unexpected(malformed(kLevelsDiffer));

    std::vector<double> probabilities;
    probabilities.reserve(list.size());
    std::uint64_t base = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto* element = list[i].if_object();
        const auto* level = levels[i].if_object();
        const auto* label = element ? element->if_contains("label") : nullptr;
        const auto* wanted = level ? level->if_contains("label") : nullptr;
        // Looks labels up by pointer rather than through `member`, so a label missing on either
        // side is a mismatch and two absent labels do not pass as equal nulls.
        if (!label || !wanted || !json_equal(*label, *wanted)) return std::unexpected(malformed(kLevelsDiffer));
        const bj::value& number = member(list[i], "value");
        const bool integer = number.is_int64() || number.is_uint64();
        // Sorts out what is no level number at all: a missing value, text, a number written as
        // 1.0, or an unsigned one above 2^63 - 1. A negative integer passes this test and fails
        // the position test below, with that test's message.
        if (!integer || (number.is_uint64() && !token_count(number))) {
            return std::unexpected(malformed(kNoLevelValue));
        }
        // A negative level number is never a position.
        const auto position = token_count(number);
        // The first number decides whether the provider counts from 0 or from 1, and the rest must
        // follow without gaps. Numbers 1, 2, 3 set the base to 1 and pass; 1, 3 fails at the
        // second element, where 1 + 1 = 2 is wanted.
        if (i == 0) {
            if (!position || *position > 1) return std::unexpected(malformed(kNotLevelPositions));
            base = *position;
        } else if (!position || *position != base + i) {
            return std::unexpected(malformed(kNotLevelPositions));
        }
        auto read = probability(member(list[i], "probability"));
        if (!read) return std::unexpected(std::move(read.error()));
        probabilities.push_back(*read);
    }
    if (auto total = unit_total(probabilities); !total) return std::unexpected(std::move(total.error()));
    // Shifts the score to levels counted from 0, as the distribution check expects. With base 1,
    // probabilities 0.2, 0.5, 0.3 and a score of 2.1, the measured score is 1.1, which equals 0 ×
    // 0.2 + 1 × 0.5 + 2 × 0.3. A mismatch message shows this shifted score, not the one the
    // provider stated.
    const double measured = *score - static_cast<double>(base);
    if (!score_matches_distribution(probabilities, measured)) {
        return std::unexpected(score_mismatch(kScoreMismatch, probabilities, measured));
    }
    return {};
}

// Extends the plain usage with the two cache counts. A details member that is absent or not an
// object leaves both unset and is no failure.
std::expected<events::Usage, Failure> openai_decision_usage(const bj::value& answer) {
    auto usage = decision_usage(answer);
    if (!usage) return std::unexpected(std::move(usage.error()));
    const bj::value& details = member(member(answer, "usage"), "input_tokens_details");
    std::optional<std::uint64_t> cached;
    std::optional<std::uint64_t> written;
    if (details.is_object()) {
        auto cached_read = cache_count(details, "cached_tokens");
        if (!cached_read) return std::unexpected(std::move(cached_read.error()));
        auto written_read = cache_count(details, "cache_write_tokens");
        if (!written_read) return std::unexpected(std::move(written_read.error()));
        cached = *cached_read;
        written = *written_read;
    }
    // Cached and written tokens are treated as parts of the input, so together they may equal it
    // but not exceed it: with 100 input tokens, 60 and 30 pass, while 80 and 30 fail. An
    // unreported count weighs as zero in this sum only; the usage keeps it unset.
    if (saturating::add(cached.value_or(0), written.value_or(0)) > *usage->input_tokens) {
        return std::unexpected(malformed(kCachedExceedInput));
    }
    usage->cached_input_tokens = cached;
    usage->cache_creation_input_tokens = written;
    return usage;
}

std::expected<events::Usage, Failure> check_answers(const bj::value& answer, const bj::array& questions) {
    const bj::value& answers_value = member(answer, "answers");
    if (!answers_value.is_array()) return std::unexpected(malformed(kNoAnswersArray));
    const bj::array& answers = answers_value.get_array();
    if (answers.size() != questions.size()) return std::unexpected(malformed(kAnswerCountDiffers));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const bj::value& question = questions[i];
        const bj::value& given = answers[i];
        const auto question_type = text_of(member(question, "type"));
        if (!question_type) return std::unexpected(wire_failure());
        const auto* given_name = given.is_object() ? given.get_object().if_contains("name") : nullptr;
        // The object access is sound here because a `type` text was just read from the question,
        // which only an object can give.
        const auto* wanted_name = question.get_object().if_contains("name");
        // Names are compared only when both sides have one; an answer whose name is absent or null
        // is accepted on its position alone.
        if (given_name && !given_name->is_null() && wanted_name && !json_equal(*given_name, *wanted_name)) {
            return std::unexpected(malformed(kNamesDiffer));
        }
        const auto answer_type = text_of(member(given, "type"));
        if (!answer_type) return std::unexpected(malformed(kAnswerTypeDiffers));
        // Placed before the type comparison so that a question of any type may be refused. A
        // refusal skips the type's checks, but its name has already been compared.
        if (*answer_type == "refusal") continue;
        if (*answer_type != *question_type) return std::unexpected(malformed(kAnswerTypeDiffers));
        // Stays in place when the two types agree but are none of the three known below, so an
        // unknown question type counts as a broken wire contract rather than a bad answer.
        std::expected<void, Failure> checked = std::unexpected(wire_failure());
        if (*question_type == "score") {
            checked = validate_score(question, given);
        } else if (*question_type == "choice") {
            checked = validate_choice(question, given);
        } else if (*question_type == "predicate") {
            checked = probability(member(given, "probability")) ? std::expected<void, Failure>()
                                                                 : std::unexpected(malformed(kProbabilityMessage));
        }
        if (!checked) return std::unexpected(std::move(checked.error()));
    }
    // Read last, so a fault in an answer is reported ahead of a fault in the usage.
    return openai_decision_usage(answer);
}

}  // namespace qvn::route_decisions::openai
