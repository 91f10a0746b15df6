/*
 * Reads the reply to a start-attempt call and builds the failure values used around it. The reader
 * parses the text in an arena, opens it as a record whose fields are addressed by their position
 * in `kNames`, and fills a `StartResponse` through `Assign`, which carries any fault to the end.
 * `start_failure` works in the other direction, turning the last failure into the JSON member a
 * new request for an attempt reports.
 */
#include "admission/start_response.hpp"

#include "json/arena.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

#include <boost/json/object.hpp>

#include <algorithm>

namespace qvn::waterfall {
namespace {

// The order is part of the format: the reads below use these positions as indices 0 to 4, and the
// array form of the reply follows the same order.
constexpr std::array<std::string_view, 5> kNames = {"attempt_id", "route_depth", "exhausted", "known_unbilled",
                                                     "failure"};
constexpr json::RecordShape kShape{"a start-attempt reply", kNames, 0};

constexpr std::string_view kExhaustedMessage = "all exact-model deployments are unavailable";

// An empty path means the top level of the reply. Repeats of unknown keys, or of keys inside the
// failure object, are not refused here.
bool refuse_repeated(std::span<const json::PathStep> path, std::string_view key) {
    return path.empty() && std::find(kNames.begin(), kNames.end(), key) != kNames.end();
}

}  // namespace

std::expected<StartResponse, json::Fault> read_start_response_located(std::string_view text) {
    json::ReadOptions options;
    // Leaves the verdict on each repeated key to the callback set on the next line.
    options.duplicates = json::Duplicates::decide;
    options.refuse_repeated = refuse_repeated;
    auto value = json::parse_in_arena(text, options);
    if (!value) return std::unexpected(json::unreadable(std::move(value.error().message)));
    auto record = json::Record::open(*value, kShape);
    if (!record) return std::unexpected(json::fault_of(std::move(record.error())));
    StartResponse reply;
    json::Assign assign;
    assign(reply.attempt_id, record->optional_text(0))
        (reply.route_depth, record->optional_u64(1))
        (reply.exhausted, record->flag_or(2))
        (reply.known_unbilled, record->flag_or(3));
    // Read only while the earlier fields are good, so the nested reader does no work for a reply
    // that is already refused.
    if (const json::Value* failure = assign.ok() ? record->optional(4) : nullptr)
        assign(kNames[4], reply.failure, errors::read_required_failure(*failure));
    if (!assign.ok()) return std::unexpected(std::move(assign.fault()));
    return reply;
}

// Keeps the fault's text and drops its place.
std::expected<StartResponse, std::string> read_start_response(std::string_view text) {
    auto reply = read_start_response_located(text);
    if (!reply) return std::unexpected(std::move(reply.error().text));
    return std::move(*reply);
}

errors::Failure exhaustion_failure() {
    return errors::Failure::make(errors::FailureClass::provider_internal, std::string(kExhaustedMessage));
}

// Members are added in the order they are sent: `routing` stops after six, `decision` has eight
// and `ladder` nine.
boost::json::value start_failure(const std::optional<errors::Failure>& failure, StartFailureKeys keys) {
    if (!failure) return nullptr;
    auto optional_text = [](const std::optional<std::string>& text) {
        return text ? boost::json::value(*text) : boost::json::value(nullptr);
    };
    boost::json::object o;
    o["failure_class"] = errors::failure_class_name(failure->failure_class);
    o["safe_message"] = failure->safe_message;
    o["retryable_same_deployment"] = failure->retryable_same_deployment;
    o["failover_eligible"] = failure->failover_eligible;
    o["rejected_parameter"] = optional_text(failure->rejected_parameter);
    o["provider_detail"] = optional_text(failure->provider_detail);
    if (keys == StartFailureKeys::routing) return o;
    o["customer_owned"] = failure->customer_owned;
    // Sits between the two neighbouring members on purpose: a Boost.JSON object keeps insertion
    // order, so moving this block would move the key.
    if (keys == StartFailureKeys::ladder) {
        o["refusal_reason"] = failure->refusal_reason
                                  ? boost::json::value(errors::refusal_reason_name(*failure->refusal_reason))
                                  : boost::json::value(nullptr);
    }
    o["retry_after_seconds"] = failure->retry_after_seconds ? boost::json::value(*failure->retry_after_seconds)
                                                            : boost::json::value(nullptr);
    return o;
}

namespace search_round {

// The index is the position in `kRejectionKeys`, so "rounds" gives 1. Index 0 is a valid match;
// test the optional, not the number.
std::optional<std::size_t> rejection_field(std::string_view key) {
    for (std::size_t i = 0; i < kRejectionKeys.size(); ++i)
        if (kRejectionKeys[i] == key) return i;
    return std::nullopt;
}

}  // namespace search_round

}  // namespace qvn::waterfall
