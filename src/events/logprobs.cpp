/*
 * Validates the token log probabilities of a provider's choice, merges them across events and
 * writes them back as JSON. Control in parse runs downwards: it calls records for each channel,
 * which calls token_record for each entry, which calls candidate for each alternative, with number
 * and bytes checking the leaves. The first fault stops the parse and travels up unchanged as a
 * Failure. Throughout, an absent list and an empty list are different values, and the writers keep
 * them apart as null and [].
 */
#include "events/logprobs.hpp"

#include "json/fields.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>

namespace qvn::logprobs {
namespace {

namespace bj = boost::json;

constexpr std::string_view kNotANumber = "logprob must be a number";

// The single source of failures here, so each one has the same class. The failover flag is set
// after make, which overrides whatever make put there.
errors::Failure fail(std::string message) {
    auto failure = errors::Failure::make(errors::FailureClass::malformed_response, std::move(message));
    failure.failover_eligible = true;
    return failure;
}

// An empty token is accepted; only a missing or non-string one fails.
std::expected<std::string, errors::Failure> token_text(const bj::object& object) {
    const bj::value* token = object.if_contains("token");
    if (!token || !token->is_string()) return std::unexpected(fail("logprob token must be text"));
    return std::string(token->get_string());
}

// Members are checked in the order token, logprob, bytes, so an object with several faults reports
// the first of these. Other keys are ignored.
std::expected<LogprobCandidate, errors::Failure> candidate(const bj::value& value) {
    if (!value.is_object()) return std::unexpected(fail("logprob candidate must be an object"));
    const auto& object = value.get_object();
    LogprobCandidate out;
    auto token = token_text(object);
    if (!token) return std::unexpected(std::move(token.error()));
    out.token = std::move(*token);
    auto logprob = number(object.if_contains("logprob"));
    if (!logprob) return std::unexpected(std::move(logprob.error()));
    out.logprob = *logprob;
    auto raw = bytes(object.if_contains("bytes"));
    if (!raw) return std::unexpected(std::move(raw.error()));
    out.bytes = std::move(*raw);
    return out;
}

std::expected<TokenLogprob, errors::Failure> token_record(const bj::value& value) {
    if (!value.is_object()) return std::unexpected(fail("token logprob must be an object"));
    const auto& object = value.get_object();
    const bj::value* top = object.if_contains("top_logprobs");
    // The array is required even when there are no alternatives: [] passes, while null or a
    // missing key fails.
    if (!top || !top->is_array()) return std::unexpected(fail("token logprob top_logprobs must be an array"));
    const auto& top_array = top->get_array();
    // Checked before any candidate is parsed or space reserved: 20 entries pass and 21 fail.
    if (top_array.size() > kMaxTopLogprobs) return std::unexpected(fail("top_logprobs is too large"));
    TokenLogprob out;
    auto token = token_text(object);
    if (!token) return std::unexpected(std::move(token.error()));
    out.token = std::move(*token);
    auto logprob = number(object.if_contains("logprob"));
    if (!logprob) return std::unexpected(std::move(logprob.error()));
    out.logprob = *logprob;
    auto raw = bytes(object.if_contains("bytes"));
    if (!raw) return std::unexpected(std::move(raw.error()));
    out.bytes = std::move(*raw);
    out.top_logprobs.reserve(top_array.size());
    for (const auto& element : top_array) {
        auto c = candidate(element);
        if (!c) return std::unexpected(std::move(c.error()));
        out.top_logprobs.push_back(std::move(*c));
    }
    return out;
}

// Absent bytes become null and an empty list becomes [], the same distinction that bytes makes
// when reading.
bj::value bytes_json(const std::optional<std::vector<std::uint8_t>>& bytes) {
    if (!bytes) return nullptr;
    bj::array out;
    out.reserve(bytes->size());
    for (auto b : *bytes) out.emplace_back(static_cast<std::int64_t>(b));
    return out;
}

// Handles only absence; a present channel, even an empty one, is written as an array by
// token_list_json.
bj::value channel_json(const std::optional<std::vector<TokenLogprob>>& channel) {
    if (!channel) return nullptr;
    return token_list_json(*channel);
}

}  // namespace

errors::Failure malformed() { return fail("choice logprobs has too many token records"); }

// Takes a pointer so that callers can pass the result of if_contains directly; a missing key and a
// value of the wrong type give the same error. Integers are accepted because JSON may write a
// whole logprob as 0 or -1, which Boost.JSON stores as an integer and not a double.
std::expected<double, errors::Failure> number(const bj::value* value) {
    if (!value) return std::unexpected(fail(std::string(kNotANumber)));
    double out;
    if (value->is_int64()) {
        out = static_cast<double>(value->get_int64());
    } else if (value->is_uint64()) {
        out = static_cast<double>(value->get_uint64());
    } else if (value->is_double()) {
        out = value->get_double();
    } else {
        return std::unexpected(fail(std::string(kNotANumber)));
    }
    if (!std::isfinite(out)) return std::unexpected(fail("logprob must be finite"));
    return out;
}

// Missing and null both succeed as absent. The range check must precede the narrowing cast, or 256
// would be stored as 0.
std::expected<std::optional<std::vector<std::uint8_t>>, errors::Failure> bytes(const bj::value* value) {
    if (!value || value->is_null()) return std::optional<std::vector<std::uint8_t>>{};
    if (!value->is_array()) return std::unexpected(fail("logprob bytes must be an array"));
    const auto& array = value->get_array();
    std::vector<std::uint8_t> out;
    out.reserve(array.size());
    for (const auto& element : array) {
        auto n = json::as_u64(element);
        if (!n) return std::unexpected(fail("logprob bytes must be integers"));
        if (*n > 255) return std::unexpected(fail("logprob bytes must be in range 0..255"));
        out.push_back(static_cast<std::uint8_t>(*n));
    }
    return std::optional<std::vector<std::uint8_t>>(std::move(out));
}

std::expected<std::optional<std::vector<TokenLogprob>>, errors::Failure> records(const bj::value* value) {
    if (!value || value->is_null()) return std::optional<std::vector<TokenLogprob>>{};
    if (!value->is_array()) return std::unexpected(fail("logprob channel must be an array"));
    const auto& array = value->get_array();
    // The limit is tested before the reserve, so an oversized channel costs no allocation here.
    if (array.size() > kMaxTokenRecords) return std::unexpected(fail("logprob channel is too large"));
    std::vector<TokenLogprob> out;
    out.reserve(array.size());
    for (const auto& element : array) {
        auto record = token_record(element);
        if (!record) return std::unexpected(std::move(record.error()));
        out.push_back(std::move(*record));
    }
    return std::optional<std::vector<TokenLogprob>>(std::move(out));
}

// Has three successful outcomes. A null pointer, meaning no such key, gives no delta at all; a
// JSON null gives a delta that has its choice_index but no logprobs; an object gives a delta with
// both channels filled in or absent.
std::expected<std::optional<ChoiceLogprobsDelta>, errors::Failure> parse(const bj::value* value,
                                                                         std::uint32_t choice_index) {
    if (!value) return std::optional<ChoiceLogprobsDelta>{};
    ChoiceLogprobsDelta delta;
    delta.choice_index = choice_index;
    if (value->is_null()) return std::optional<ChoiceLogprobsDelta>(std::move(delta));
    if (!value->is_object()) return std::unexpected(fail("choice logprobs must be an object"));
    const auto& object = value->get_object();
    ChoiceLogprobs logprobs;
    auto content = records(object.if_contains("content"));
    if (!content) return std::unexpected(std::move(content.error()));
    logprobs.content = std::move(*content);
    auto refusal = records(object.if_contains("refusal"));
    if (!refusal) return std::unexpected(std::move(refusal.error()));
    logprobs.refusal = std::move(*refusal);
    std::size_t total = (logprobs.content ? logprobs.content->size() : 0) +
                        (logprobs.refusal ? logprobs.refusal->size() : 0);
    // Each channel has passed its own limit by now, but the two share it as well: 3000 content and
    // 2000 refusal records are fine separately and fail here as 5000.
    if (total > kMaxTokenRecords) return std::unexpected(malformed());
    delta.logprobs = std::move(logprobs);
    return std::optional<ChoiceLogprobsDelta>(std::move(delta));
}

// Appends the records of all deltas in event order, without regard to choice_index. The result
// stays empty if no delta carried logprobs, and a channel is created as soon as one delta has it,
// even with no records. The events are only read, so the records are copied.
std::optional<ChoiceLogprobs> aggregate(const std::vector<events::Event>& events) {
    std::optional<ChoiceLogprobs> out;
    for (const auto& event : events) {
        const auto* delta = event.get_if<events::Event::ChoiceLogprobsDelta>();
        if (!delta || !delta->logprobs) continue;
        if (!out) out.emplace();
        if (delta->logprobs->content) {
            if (!out->content) out->content.emplace();
            out->content->insert(out->content->end(), delta->logprobs->content->begin(),
                                 delta->logprobs->content->end());
        }
        if (delta->logprobs->refusal) {
            if (!out->refusal) out->refusal.emplace();
            out->refusal->insert(out->refusal->end(), delta->logprobs->refusal->begin(),
                                 delta->logprobs->refusal->end());
        }
    }
    return out;
}

// Empty refusal text or an empty refusal channel does not count, so a delta that merely opens the
// channel is not taken for a refusal.
bool is_refusal(const events::Event& event) {
    if (const auto* e = event.get_if<events::Event::RefusalDelta>()) return !e->text.empty();
    if (const auto* e = event.get_if<events::Event::ProviderRefusalDelta>()) return !e->text.empty();
    if (const auto* e = event.get_if<events::Event::ChoiceLogprobsDelta>()) {
        return e->logprobs && e->logprobs->refusal && !e->logprobs->refusal->empty();
    }
    return false;
}

// Produces the shape that token_record accepts. In particular, top_logprobs is written even when
// empty, since the reader rejects a record without it.
bj::value token_list_json(const std::vector<TokenLogprob>& list) {
    bj::array out;
    out.reserve(list.size());
    for (const auto& record : list) {
        bj::object entry;
        entry.reserve(4);
        entry.emplace("token", record.token);
        entry.emplace("logprob", record.logprob);
        entry.emplace("bytes", bytes_json(record.bytes));
        bj::array top;
        top.reserve(record.top_logprobs.size());
        for (const auto& candidate : record.top_logprobs) {
            bj::object c;
            c.reserve(3);
            c.emplace("token", candidate.token);
            c.emplace("logprob", candidate.logprob);
            c.emplace("bytes", bytes_json(candidate.bytes));
            top.emplace_back(std::move(c));
        }
        entry.emplace("top_logprobs", std::move(top));
        out.emplace_back(std::move(entry));
    }
    return out;
}

// Both keys are always present, with null for an absent channel, which records reads back as
// absent.
bj::value to_json(const ChoiceLogprobs& logprobs) {
    bj::object out;
    out.reserve(2);
    out.emplace("content", channel_json(logprobs.content));
    out.emplace("refusal", channel_json(logprobs.refusal));
    return out;
}

}  // namespace qvn::logprobs
