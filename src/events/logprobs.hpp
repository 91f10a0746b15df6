// Chat-style token log probabilities: the strict reader of a choice's "logprobs", their
// JSON form, aggregation over an answer, and the retained-size estimate used by budgets.
#pragma once
#include "failures/errors.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qvn::events {
struct Event;
}

namespace qvn::logprobs {

inline constexpr std::size_t kMaxTopLogprobs = 20;
inline constexpr std::size_t kMaxTokenRecords = 4096;

struct LogprobCandidate {
    std::string token;
    double logprob = 0.0;
    std::optional<std::vector<std::uint8_t>> bytes;
    friend bool operator==(const LogprobCandidate&, const LogprobCandidate&) = default;
};

struct TokenLogprob {
    std::string token;
    double logprob = 0.0;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::vector<LogprobCandidate> top_logprobs;  // at most 20, in provider order
    friend bool operator==(const TokenLogprob&, const TokenLogprob&) = default;
};

// The two channels; each and both together hold at most 4,096 records.
struct ChoiceLogprobs {
    std::optional<std::vector<TokenLogprob>> content;
    std::optional<std::vector<TokenLogprob>> refusal;
    friend bool operator==(const ChoiceLogprobs&, const ChoiceLogprobs&) = default;
};

// The payload of a ChoiceLogprobsDelta event; absent logprobs mean the provider sent null.
struct ChoiceLogprobsDelta {
    std::uint32_t choice_index = 0;
    std::optional<ChoiceLogprobs> logprobs;

    // Upper estimate of the bytes the delta keeps in memory and in JSON (saturating).
    static std::uint64_t retained_bytes(const ChoiceLogprobsDelta& delta);
    friend bool operator==(const ChoiceLogprobsDelta&, const ChoiceLogprobsDelta&) = default;
};

// Reads a choice's "logprobs" member (nullptr when the member is missing): nothing for a
// missing member, a delta without logprobs for null, a delta with logprobs for an object.
std::expected<std::optional<ChoiceLogprobsDelta>, errors::Failure> parse(const boost::json::value* value,
                                                                         std::uint32_t choice_index);

// Element readers (nullptr = member missing).
std::expected<double, errors::Failure> number(const boost::json::value* value);
std::expected<std::optional<std::vector<std::uint8_t>>, errors::Failure> bytes(const boost::json::value* value);
std::expected<std::optional<std::vector<TokenLogprob>>, errors::Failure> records(const boost::json::value* value);

// The failure for more than 4,096 token records in one choice delta.
errors::Failure malformed();

// Joins the logprobs of every ChoiceLogprobsDelta event; nothing when none carries any.
std::optional<ChoiceLogprobs> aggregate(const std::vector<events::Event>& events);

// Refusal text, or logprobs with a non-empty refusal channel.
bool is_refusal(const events::Event& event);

// {"content": [...]|null, "refusal": [...]|null}
boost::json::value to_json(const ChoiceLogprobs& logprobs);
// [{"token","logprob","bytes","top_logprobs"}, ...]
boost::json::value token_list_json(const std::vector<TokenLogprob>& records);

}  // namespace qvn::logprobs
