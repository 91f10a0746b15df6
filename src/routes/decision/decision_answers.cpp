/*
 * Checks a provider's native decision answer against the admitted questions and rebuilds it as the
 * public body. `public_decisions` first proves that both sides carry the same question ids, then
 * sends each answer to the builder for its type, and reads the usage last. The builders move
 * checked values out of the parsed answer, so numbers go out as they came in and the provider's
 * other members are dropped. Faults in an answer become malformed-response failures, while faults
 * in a question record become the internal wire failure.
 */
#include "routes/decision/decision_answers.hpp"

#include "encoders/encode/encode.hpp"
#include "routes/decision/decision_checks.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn::route_decisions {

namespace {

namespace bj = boost::json;
using errors::Failure;

// Moves the member out of the object; null when absent.
bj::value take(bj::object& object, std::string_view key) {
    // The key stays in the object with a moved-from value, so a member can be taken once and the
    // object's size does not change.
    auto* found = object.if_contains(key);
    return found ? std::move(*found) : bj::value();
}

// The view points into the value's own string, so it must not outlive the value or a change to it.
std::optional<std::string_view> text_of(const bj::value& value) {
    if (!value.is_string()) return std::nullopt;
    return std::string_view(value.get_string().data(), value.get_string().size());
}

std::expected<bj::object, Failure> noul_answer(bj::object& answer) {
    bj::value noul = take(answer, "noul");
    // An absent member arrives here as null, which is no number, so it fails like one out of
    // range.
    if (!probability(noul)) return std::unexpected(malformed(kProbabilityMessage));
    bj::object out;
    out["type"] = "noul";
    out["noul"] = std::move(noul);
    return out;
}

std::expected<bj::object, Failure> choice_answer(const bj::object& question, bj::object& answer) {
    const auto* criteria_value = question.if_contains("criteria");
    if (!criteria_value || !criteria_value->is_object()) return std::unexpected(wire_failure());
    const bj::object& criteria = criteria_value->get_object();
    std::vector<std::string_view> ids;
    ids.reserve(criteria.size());
    // The ids are views of the question's keys. Their order fixes the index shared by
    // `probabilities` and `position` below.
    for (const auto& category : criteria) ids.emplace_back(category.key().data(), category.key().size());

    bj::value probabilities_value = take(answer, "probabilities");
    auto probabilities = distribution(probabilities_value, ids);
    if (!probabilities) return std::unexpected(std::move(probabilities.error()));
    // Read in place: `member` takes a value, and an object handed to it would be a copy that dies
    // with the statement.
    const auto* chosen = answer.if_contains("choice");
    const auto choice = chosen ? text_of(*chosen) : std::nullopt;
    std::optional<std::size_t> position;
    if (choice) {
        for (std::size_t i = 0; i < ids.size() && !position; ++i)
            if (ids[i] == *choice) position = i;
    }
    // Covers three cases at once: no choice, a choice that is not a string, and one that names no
    // category.
    if (!position) return std::unexpected(malformed(kNotRequestedCategory));
    bj::value confidence = take(answer, "confidence");
    if (!probability(confidence)) return std::unexpected(malformed(kProbabilityMessage));
    if (!choice_can_be_highest(*position, *probabilities)) return std::unexpected(malformed(kNotHighestCategory));

    bj::object out;
    out["type"] = "choice";
    // The view is still good because `choice` was read in place and never taken out of the answer.
    out["choice"] = *choice;
    out["confidence"] = std::move(confidence);
    out["probabilities"] = std::move(probabilities_value);
    return out;
}

// The level a legend key names: "0" to "n-1" in decimal, no sign, no leading zeros.
std::optional<std::size_t> level_of(std::string_view key, std::size_t levels) {
    // Nineteen digits stay below 10^19, which fits in 64 unsigned bits, so the loop below cannot
    // overflow. "0" passes, while "01" is refused.
    if (key.empty() || key.size() > 19 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
    std::uint64_t level = 0;
    for (char c : key) {
        if (c < '0' || c > '9') return std::nullopt;
        level = level * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (level >= levels) return std::nullopt;
    return static_cast<std::size_t>(level);
}

std::expected<bj::object, Failure> score_answer(const bj::object& question, bj::object& answer) {
    const auto* criteria_value = question.if_contains("criteria");
    if (!criteria_value || !criteria_value->is_array()) return std::unexpected(wire_failure());
    const bj::array& criteria = criteria_value->get_array();
    const std::size_t levels = criteria.size();

    bj::value legend = take(answer, "legend");
    // Equal sizes and one spelling per level together prove a full match: with three levels, three
    // distinct keys that each name a level from 0 to 2 must cover all of them.
    bool legend_matches = legend.is_object() && legend.get_object().size() == levels;
    if (legend_matches) {
        for (const auto& entry : legend.get_object()) {
            const auto level = level_of(std::string_view(entry.key().data(), entry.key().size()), levels);
            if (!level || !json_equal(entry.value(), criteria[*level])) {
                legend_matches = false;
                break;
            }
        }
    }
    if (!legend_matches) return std::unexpected(malformed(kLegendDiffers));

    std::vector<std::string> keys;
    keys.reserve(levels);
    for (std::size_t i = 0; i < levels; ++i) keys.push_back(std::to_string(i));
    // The views borrow from `keys`, which must stay unchanged until `distribution` has returned.
    const std::vector<std::string_view> key_views(keys.begin(), keys.end());
    bj::value probabilities_value = take(answer, "probabilities");
    auto probabilities = distribution(probabilities_value, key_views);
    if (!probabilities) return std::unexpected(std::move(probabilities.error()));
    bj::value confidence = take(answer, "confidence");
    if (!probability(confidence)) return std::unexpected(malformed(kProbabilityMessage));
    bj::value score_value = take(answer, "score");
    const auto score = number_value(score_value);
    if (!score || !std::isfinite(*score)) return std::unexpected(malformed(kScoreNotFinite));
    // The zero case keeps the unsigned subtraction from wrapping. An empty criteria list has
    // already failed by now, since `distribution` rejects an empty set of probabilities.
    const double last = levels == 0 ? 0.0 : static_cast<double>(levels - 1);
    // The range holds on its own, whatever the distribution would allow: with three levels `last`
    // is 2, so a score of 2.1 is refused before the match is tried.
    if (*score < 0 || *score > last || !score_matches_distribution(*probabilities, *score)) {
        return std::unexpected(score_mismatch(kScoreMismatchNative, *probabilities, *score));
    }

    bj::object out;
    out["type"] = "score";
    out["score"] = std::move(score_value);
    out["confidence"] = std::move(confidence);
    out["legend"] = std::move(legend);
    out["probabilities"] = std::move(probabilities_value);
    return out;
}

}  // namespace

std::expected<events::Usage, Failure> decision_usage(const bj::value& answer) {
    const bj::value& usage = member(answer, "usage");
    // A missing `usage`, or one that is no object, reads as null members and so ends in the same
    // error as a bad count.
    const auto input = token_count(member(usage, "input_tokens"));
    const auto output = token_count(member(usage, "output_tokens"));
    if (!input || !output) return std::unexpected(malformed(kUsageNotIntegers));
    // One zero is accepted: 12 input tokens and 0 output tokens pass, 0 and 0 do not.
    if (*input == 0 && *output == 0) return std::unexpected(malformed(kNoBillableUsage));
    events::Usage counted;
    counted.input_tokens = *input;
    counted.output_tokens = *output;
    return counted;
}

std::expected<Answer, Failure> public_decisions(bj::value answer, const DecisionsAdmission& admission) {
    auto* answers_value = answer.is_object() ? answer.get_object().if_contains("answers") : nullptr;
    if (!answers_value || !answers_value->is_object()) return std::unexpected(malformed(kNoAnswersObject));
    bj::object& answers = answers_value->get_object();
    // Keys are unique within an object, so equal sizes plus each given id being known means the
    // two id sets are the same. The lookup by `at` further down depends on this.
    if (answers.size() != admission.questions.size()) return std::unexpected(malformed(kQuestionIdsDiffer));
    for (const auto& given : answers) {
        if (!admission.questions.contains(given.key())) return std::unexpected(malformed(kQuestionIdsDiffer));
    }

    bj::object rebuilt;
    rebuilt.reserve(admission.questions.size());
    for (const auto& [id, question_value] : admission.questions) {
        const auto* question = question_value.if_object();
        const auto question_type = question ? text_of(member(question_value, "type")) : std::nullopt;
        if (!question_type) return std::unexpected(wire_failure());
        bj::value& given = answers.at(id);
        const auto answer_type = text_of(member(given, "type"));
        // A matching type also proves that `given` is an object, because `member` yields null for
        // anything else; `get_object` below relies on it.
        if (!answer_type || *answer_type != *question_type) return std::unexpected(malformed(kAnswerTypeDiffers));
        bj::object& fields = given.get_object();
        // Starts as the wire failure, so a question type that matches none of the branches ends as
        // a fault of the admission record.
        std::expected<bj::object, Failure> rebuilt_answer = std::unexpected(wire_failure());
        if (*question_type == "noul") {
            rebuilt_answer = noul_answer(fields);
        } else if (*question_type == "score") {
            rebuilt_answer = score_answer(*question, fields);
        } else if (*question_type == "choice") {
            rebuilt_answer = choice_answer(*question, fields);
        }
        if (!rebuilt_answer) return std::unexpected(std::move(rebuilt_answer.error()));
        rebuilt[id] = std::move(*rebuilt_answer);
    }

    // Reading usage after the answers were moved from is sound, since it is a separate member that
    // the builders never touch.
    auto usage = decision_usage(answer);
    if (!usage) return std::unexpected(std::move(usage.error()));

    bj::object counts;
    // Both counts are set whenever `decision_usage` succeeds, so the optionals can be
    // dereferenced.
    counts["input_tokens"] = *usage->input_tokens;
    counts["output_tokens"] = *usage->output_tokens;
    bj::object body;
    body["id"] = encode::stable_public_id(kDecisionIdPrefix, admission.request_id);
    // The client sees the alias it was admitted under, not a model name from the provider's
    // answer.
    body["model"] = admission.alias;
    body["answers"] = std::move(rebuilt);
    body["usage"] = std::move(counts);
    return Answer{std::move(*usage), bj::value(std::move(body))};
}

}  // namespace qvn::route_decisions
