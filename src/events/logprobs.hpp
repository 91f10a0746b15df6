// Chat-style token log probabilities: the strict reader of a choice's "logprobs", their
// JSON form and their aggregation over an answer (the records are in logprob_records).
#pragma once
#include "events/events.hpp"
#include "events/logprob_records.hpp"
#include "failures/errors.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace qvn::logprobs {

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
