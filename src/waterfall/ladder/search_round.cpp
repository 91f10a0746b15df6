/*
 * Settles a provider attempt that stopped for tool searches and obtains the rung for the next one.
 * negotiate sends the withheld calls and the usage over the bridge, and the reply reads either as
 * a rejection or as a grant. The reply's rounds join the caller's list, their count is put on the
 * guard before it settles, and the attempt is settled as failed or completed. The caller gets the
 * grant only once that settlement was accepted; other endings become a public error.
 */
#include "waterfall/ladder/search_round.hpp"

#include "admission/settlement.hpp"
#include "admission/start_response.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "waterfall/relay/collect.hpp"
#include "json/fault.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <limits>
#include <utility>

namespace qvn::waterfall::search_round {
namespace {

constexpr json::RecordShape kRejectionShape{"a tool search round rejection", kRejectionKeys, kRejectionKeys.size()};
// Positions in kRejectionKeys, so they have to follow the order of that array.
constexpr std::size_t kInspectionFailure = 0;
constexpr std::size_t kRounds = 1;

// A key of the rejection form, or of a round in its list, given twice in its object.
bool refuses_repeated_rejection_key(std::span<const json::PathStep> path, std::string_view key) {
    if (path.empty()) return rejection_field(key).has_value();
    // A path of the rounds key and then a list element lies inside one round. Dropping those two
    // steps leaves the path as the round's own check expects it.
    if (path.size() >= 2 && !path[0].element && path[0].key == kRejectionKeys[kRounds] && path[1].element)
        return tool_search::refuses_repeated_round_key(path.subspan(2), key);
    return false;
}

std::expected<Rejected, std::string> read_rejected(std::string_view text) {
    json::ReadOptions options;
    // The callback decides about each repeated key, so repeats outside the rejection form and its
    // rounds do not fail the parse.
    options.duplicates = json::Duplicates::decide;
    options.refuse_repeated = refuses_repeated_rejection_key;
    auto value = json::parse(text, options);
    if (!value) return std::unexpected(std::move(value.error().message));
    auto record = json::Record::open(*value, kRejectionShape);
    if (!record) return std::unexpected(std::move(record.error()));
    auto failure = record->required(kInspectionFailure);
    if (!failure) return std::unexpected(std::move(failure.error()));
    auto inspection_failure = errors::read_required_failure(**failure);
    if (!inspection_failure) return std::unexpected(std::move(inspection_failure.error()));
    auto listed = record->required(kRounds);
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto rounds = tool_search::read_rounds(**listed, kRejectionKeys[kRounds]);
    if (!rounds) return std::unexpected(std::move(rounds.error()));
    return Rejected{std::move(*inspection_failure), std::move(*rounds)};
}

// The rung is read in a second step from the reply's wire part, and an error there fails the whole
// form even when the rounds were readable.
std::expected<Granted, std::string> read_granted(std::string_view text) {
    auto reply = tool_search::read_round_reply_text(text, wire::is_wire_key);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto rung = wire::read_wire(reply->wire);
    if (!rung) return std::unexpected(std::move(rung.error()));
    return Granted{std::move(*rung), std::move(reply->rounds), reply->exhausted};
}

// An unknown count is sent as null, which keeps it apart from a known count of zero.
boost::json::value count(const std::optional<std::uint64_t>& tokens) {
    return tokens ? boost::json::value(*tokens) : boost::json::value(nullptr);
}

// The usage as the round reports it; its billed units stay with the settlement.
boost::json::value usage_json(const std::optional<events::Usage>& usage) {
    if (!usage) return nullptr;
    boost::json::object object;
    object.reserve(6);
    object["input_tokens"] = count(usage->input_tokens);
    object["output_tokens"] = count(usage->output_tokens);
    object["cached_input_tokens"] = count(usage->cached_input_tokens);
    object["cache_creation_input_tokens"] = count(usage->cache_creation_input_tokens);
    object["cache_creation_1h_input_tokens"] = count(usage->cache_creation_1h_input_tokens);
    object["reasoning_tokens"] = count(usage->reasoning_tokens);
    return object;
}

// A size beyond 32 bits is held at the maximum, since a plain cast would wrap to a small count.
std::uint32_t round_count(const std::vector<tool_search::ToolSearchRound>& rounds) {
    return static_cast<std::uint32_t>(
        std::min<std::size_t>(rounds.size(), std::numeric_limits<std::uint32_t>::max()));
}

// The rounds of a reply, either form.
std::size_t reply_rounds(const RoundReply& reply) {
    return std::visit([](const auto& form) { return form.rounds.size(); }, reply);
}

// What a round's answer that found its request gone still tells the request's settlement: the
// count the round would have set (the rounds before it and the reply's own). An answer that is
// no round reply sends nothing, which leaves the count where a failed round leaves it.
bridge::Orphan counted_if_orphaned(rt::oneshot::Sender<std::uint32_t> count, std::size_t rounds_before) {
    // The lambda is not mutable, so a sender captured directly would be const inside it. Through
    // the shared pointer it can still send, and the lambda can be copied.
    auto shared = std::make_shared<rt::oneshot::Sender<std::uint32_t>>(std::move(count));
    return [shared, rounds_before](bridge::Answer answer) {
        if (!answer) return;
        try {
            auto read = read_round_reply(*answer);
            if (!read) return;
            // With 2 rounds before and 1 in the reply, 3 is sent: the total for the request, not
            // the increase.
            const std::size_t total = rounds_before + reply_rounds(*read);
            shared->send(static_cast<std::uint32_t>(
                std::min<std::size_t>(total, std::numeric_limits<std::uint32_t>::max())));
        } catch (...) {
            // Out of memory: the count stays where it was.
        }
    };
}

}  // namespace

// The rejection form is tried first, so a text that fits both forms counts as rejected. When
// neither fits, both reading errors are joined, as either form may have been the one intended.
std::expected<RoundReply, std::string> read_round_reply(std::string_view text) {
    auto rejected = read_rejected(text);
    if (rejected) return RoundReply(std::move(*rejected));
    auto granted = read_granted(text);
    if (granted) return RoundReply(std::move(*granted));
    return std::unexpected("neither form of a tool search round reply reads: " + rejected.error() + "; " +
                           granted.error());
}

std::string round_argument(std::string_view request_id, std::size_t route_depth, std::uint32_t round,
                           std::span<const tool_search::WithheldSearchCall> calls,
                           const std::optional<events::Usage>& usage) {
    boost::json::array sent;
    sent.reserve(calls.size());
    for (const auto& call : calls) sent.push_back(tool_search::withheld_call_json(call));
    boost::json::object argument;
    argument.reserve(5);
    argument["request_id"] = request_id;
    argument["route_depth"] = static_cast<std::uint64_t>(route_depth);
    argument["round"] = round;
    argument["calls"] = std::move(sent);
    // The key is present even without usage and then holds null.
    argument["usage"] = usage_json(usage);
    return encode::compact_json(argument);
}

// The list of rounds belongs to the caller and grows only when a reply was read. The names and the
// usage are moved into a settlement, which is possible because each path settles once and then
// returns.
boost::asio::awaitable<std::expected<Granted, errors::PublicError>> negotiate(
    const AttemptContext& context, settlement::AttemptGuard& guard,
    std::span<const tool_search::WithheldSearchCall> calls, std::vector<std::string> tool_names,
    std::size_t route_depth, std::optional<events::Usage> usage, std::vector<tool_search::ToolSearchRound>& rounds,
    std::uint32_t round) {
    std::optional<RoundReply> reply;
    if (context.bridge) {
        // The usage is written into the argument and the number of earlier rounds is taken here,
        // before the usage is moved and the list grows.
        auto call = context.bridge->call(std::string(kRoundMethod),
                                         round_argument(context.request_id, route_depth, round, calls, usage),
                                         counted_if_orphaned(guard.await_rounds(), rounds.size()));
        auto answer = co_await std::move(call);
        // Called as soon as the answer is back, whether it succeeded or not; from here the count
        // is set directly on the guard.
        guard.rounds_taken();
        // The control plane's own error is not the client's: any failed round answers the same.
        if (answer) {
            auto read = read_round_reply(*answer);
            if (read) {
                reply = std::move(*read);
            } else {
                json::write_refused_reply(kRoundMethod, json::fault_of(std::move(read.error())));
            }
        }
    }

    // No bridge, a failed call and an unreadable reply all end here, with the count covering the
    // earlier rounds only. The settlement's result is not examined, because the client gets the
    // internal error either way.
    if (!reply) {
        errors::Failure failure =
            errors::Failure::make(errors::FailureClass::internal, std::string(kRoundFailedMessage));
        guard.tool_search_requests() = round_count(rounds);
        std::string outcome(settlement::kOutcomeFailed);
        co_await guard.settle(std::move(outcome), std::move(tool_names), std::move(usage), std::move(failure), true);
        co_return std::unexpected(errors::PublicError::internal());
    }

    if (auto* rejected = std::get_if<Rejected>(&*reply)) {
        rounds.insert(rounds.end(), std::make_move_iterator(rejected->rounds.begin()),
                      std::make_move_iterator(rejected->rounds.end()));
        guard.tool_search_requests() = round_count(rounds);
        std::string outcome(settlement::kOutcomeFailed);
        // A copy goes to the settlement, since the original is still needed for the client's error
        // below.
        errors::Failure settled = rejected->inspection_failure;
        const bool accepted = co_await guard.settle(std::move(outcome), std::move(tool_names), std::move(usage),
                                                    std::move(settled), true);
        // A settlement that was not accepted takes precedence: the client then sees the internal
        // error and not the reason for the rejection.
        if (!accepted) co_return std::unexpected(errors::PublicError::internal());
        co_return std::unexpected(relay::collection_public_error(rejected->inspection_failure.boundary()));
    }

    Granted& granted = std::get<Granted>(*reply);
    // Copied and not moved, because the grant is returned to the caller with its rounds still in
    // it.
    rounds.insert(rounds.end(), granted.rounds.begin(), granted.rounds.end());
    guard.tool_search_requests() = round_count(rounds);
    std::string outcome(settlement::kOutcomeCompleted);
    // The finished attempt is settled before the grant is handed over, so the next rung is not
    // available to the caller while this attempt is still open.
    const bool accepted =
        co_await guard.settle(std::move(outcome), std::move(tool_names), std::move(usage), std::nullopt, false);
    if (!accepted) co_return std::unexpected(errors::PublicError::internal());
    co_return std::move(granted);
}

// Only builds the failure; unlike negotiate, it settles nothing.
errors::Failure budget_exhausted() {
    return errors::Failure::make(errors::FailureClass::internal, std::string(kBudgetExhaustedMessage));
}

}  // namespace qvn::waterfall::search_round
