/*
 * Reads tool-search records from JSON, holds back the search calls in a provider's event stream,
 * and keeps the ledger of rounds. Each reader opens a record against a fixed shape, collects its
 * fields and returns either the complete value or an error text. During a turn, events go through
 * the withholder one by one; its state then tells how the turn ended, and the calls it kept can be
 * taken out. The ledger counts rounds as they begin and gathers the finished ones.
 */
#include "hosted/tool_search.hpp"

#include "base/saturating.hpp"
#include "json/record.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <limits>

namespace qvn::tool_search {
namespace {

using E = events::Event;

// The position of a name is the field index the reader passes to the record, so reordering this
// list means changing those indexes too. The same list decides which repeated keys are refused.
constexpr std::array<std::string_view, 4> kAdmissionNames = {"tool_name", "max_rounds", "deferred", "surface_shape"};
constexpr json::RecordShape kAdmissionShape{"a tool_search block", kAdmissionNames, 1};

constexpr std::array<std::string_view, 6> kRoundNames = {"call_id", "query",         "pattern",
                                                         "matched", "matched_tools", "declared_name"};
constexpr json::RecordShape kRoundShape{"a tool search round", kRoundNames, 1};

// Besides giving the field indexes, the first two entries are used by position as path keys when
// repeated keys are checked.
constexpr std::array<std::string_view, 3> kReplyNames = {"wire", "rounds", "exhausted"};
constexpr json::RecordShape kReplyShape{"a tool search round reply", kReplyNames, 1};

constexpr std::string_view kOverflowMessage = "gateway tool search calls exceeded the per-dial bound";

bool names(std::span<const std::string_view> list, std::string_view key) {
    return std::find(list.begin(), list.end(), key) != list.end();
}

// A list of JSON values kept as given: absent is empty, anything but an array is refused.
std::expected<std::vector<boost::json::value>, std::string> values_or_empty(const json::Record& record,
                                                                            std::size_t field) {
    const json::Value* value = record.get(field);
    if (!value) return std::vector<boost::json::value>{};
    if (!value->is_array()) return std::unexpected(json::invalid_type(record.name(field), "an array", *value));
    const auto& array = value->get_array();
    return std::vector<boost::json::value>(array.begin(), array.end());
}

// A rung record: an object or an array, read further by the ladder.
std::expected<boost::json::value, std::string> rung_value(const json::Record& record, std::size_t field) {
    auto value = record.required(field);
    if (!value) return std::unexpected(std::move(value.error()));
    if (!(*value)->is_object() && !(*value)->is_array())
        return std::unexpected(json::invalid_type(record.name(field), "a rung", **value));
    // The required field arrives as a pointer inside an expected, so the double dereference copies
    // the JSON out of the record.
    return **value;
}

// Path of a round inside a list of rounds: [<list key>, element].
bool in_round_list(std::span<const json::PathStep> path, std::string_view list_key) {
    // For the second entry of "rounds" the path is the key "rounds" followed by an array element.
    // A key nested deeper, for instance inside a matched tool, has a longer path and does not
    // qualify.
    return path.size() == 2 && !path[0].element && path[0].key == list_key && path[1].element;
}

}  // namespace

std::expected<ToolSearchAdmission, std::string> read_admission_block(const boost::json::value& value) {
    auto record = json::Record::open(value, kAdmissionShape);
    if (!record) return std::unexpected(std::move(record.error()));
    ToolSearchAdmission block;
    json::Assign assign;
    assign(block.tool_name, record->text(0))
        (block.max_rounds, record->u32_or(1, kDefaultMaxRounds))
        (block.deferred, record->u32_or(2, 0))
        (block.surface_shape, record->text_or(3));
    // One check after the chain covers all four fields; on failure the partly filled block is
    // dropped and only the error goes back.
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return block;
}

std::expected<ToolSearchRound, std::string> read_round(const boost::json::value& value) {
    auto record = json::Record::open(value, kRoundShape);
    if (!record) return std::unexpected(std::move(record.error()));
    ToolSearchRound round;
    json::Assign assign;
    assign(round.call_id, record->text(0))
        (round.query, record->optional_text(1))
        (round.pattern, record->optional_text(2))
        (round.matched, record->texts_or_empty(3))
        (round.matched_tools, values_or_empty(*record, 4))
        (round.declared_name, record->optional_text(5));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return round;
}

std::expected<std::vector<ToolSearchRound>, std::string> read_rounds(const boost::json::value& value,
                                                                      std::string_view key) {
    if (!value.is_array()) return std::unexpected(json::invalid_type(key, "an array of rounds", value));
    std::vector<ToolSearchRound> rounds;
    rounds.reserve(value.get_array().size());
    for (const auto& element : value.get_array()) {
        auto round = read_round(element);
        // The first bad round ends the read, and the rounds already read are discarded with it.
        if (!round) return std::unexpected(std::move(round.error()));
        rounds.push_back(std::move(*round));
    }
    return rounds;
}

std::expected<ToolSearchRoundReply, std::string> read_round_reply(const boost::json::value& value) {
    auto record = json::Record::open(value, kReplyShape);
    if (!record) return std::unexpected(std::move(record.error()));
    ToolSearchRoundReply reply;
    json::Assign assign;
    assign(reply.wire, rung_value(*record, 0));
    // Rounds are read only once the wire value has been accepted. If they are absent, the reply
    // keeps its initial rounds.
    if (assign.ok()) {
        if (const json::Value* rounds = record->get(1)) assign(reply.rounds, read_rounds(*rounds, kReplyNames[1]));
    }
    assign(reply.exhausted, record->flag_or(2));
    if (!assign.ok()) return std::unexpected(std::move(assign.error()));
    return reply;
}

bool refuses_repeated_admission_key(std::span<const json::PathStep> path, std::string_view key) {
    // An empty path means the top level of the block, so a repeated key inside a nested value is
    // not refused here.
    return path.empty() && names(kAdmissionNames, key);
}

bool refuses_repeated_round_key(std::span<const json::PathStep> path, std::string_view key) {
    return path.empty() && names(kRoundNames, key);
}

bool refuses_repeated_reply_key(std::span<const json::PathStep> path, std::string_view key,
                                const std::function<bool(std::string_view)>& wire_key) {
    if (path.empty()) return names(kReplyNames, key);
    // Keys directly inside the wire object are judged by the caller's predicate. An empty
    // predicate refuses none of them; the test before the call matters because calling an empty
    // std::function throws.
    if (path.size() == 1 && !path[0].element && path[0].key == kReplyNames[0]) return wire_key && wire_key(key);
    return in_round_list(path, kReplyNames[1]) && names(kRoundNames, key);
}

std::expected<ToolSearchRoundReply, std::string> read_round_reply_text(
    std::string_view text, const std::function<bool(std::string_view)>& wire_key) {
    json::ReadOptions options;
    options.duplicates = json::Duplicates::decide;
    // Capturing by reference is enough here, since the options are local and the predicate
    // outlives the parse below.
    options.refuse_repeated = [&wire_key](std::span<const json::PathStep> path, std::string_view key) {
        return refuses_repeated_reply_key(path, key, wire_key);
    };
    auto value = json::parse(text, options);
    if (!value) return std::unexpected(std::move(value.error().message));
    return read_round_reply(*value);
}

boost::json::value withheld_call_json(const WithheldSearchCall& call) {
    boost::json::object object;
    object.reserve(3);
    object["call_id"] = call.call_id;
    object["name"] = call.name;
    object["arguments"] = call.arguments;
    return object;
}

errors::Failure withheld_overflow_failure() {
    return errors::Failure::make(errors::FailureClass::internal, std::string(kOverflowMessage));
}

void disclose_dropped(std::vector<std::string>& ignored_parameters) {
    // The search before the append makes repeated calls harmless: the name is listed once however
    // often something is dropped.
    if (std::find(ignored_parameters.begin(), ignored_parameters.end(), kDroppedAfterOutput) ==
        ignored_parameters.end())
        ignored_parameters.emplace_back(kDroppedAfterOutput);
}

void ToolSearchWithholder::set_tool_name(std::optional<std::string_view> name) {
    // An empty name counts as no name, so the stored name is never empty and cannot match a call
    // that has an empty name.
    if (name && !name->empty()) {
        tool_name_.emplace(*name);
    } else {
        tool_name_.reset();
    }
}

// Returns true when the event belongs to a search call and must not be forwarded. A matching start
// at index 2 records that index, later argument deltas for 2 are swallowed, and its completion
// removes the index and stores the call. After true, a completed event may have had its strings
// moved out.
bool ToolSearchWithholder::pass(events::Event& event) {
    if (!tool_name_) return false;
    if (const auto* started = event.get_if<E::ToolCallStarted>()) {
        if (started->name != *tool_name_) return false;
        in_flight_.insert(started->index);
        return true;
    }
    if (const auto* delta = event.get_if<E::ToolArgumentsDelta>()) return in_flight_.contains(delta->index);
    if (auto* completed = event.get_if<E::ToolCallCompleted>()) {
        // A call started as a search call stays one whatever name its completion reports.
        const bool started_here = in_flight_.erase(completed->index) > 0;
        // A completion whose start was not recorded is judged by name, so a search call reported
        // only by its completion is withheld as well.
        if (!started_here && completed->call.name != *tool_name_) return false;
        withhold(completed->index, completed->call);
        return true;
    }
    return false;
}

void ToolSearchWithholder::withhold(std::uint32_t index, events::CompletedToolCall& call) {
    // The size is added before the limits are tested, even for a call that is then refused, and
    // taking the calls out does not lower it. Saturating addition keeps a huge total from wrapping
    // back under the limit.
    withheld_bytes_ = saturating::add(withheld_bytes_, call.raw_arguments.size());
    // The count uses >= because this call is not in the list yet, and the bytes use > because its
    // size is already included; a call that lands exactly on either limit is kept.
    if (withheld_.size() >= kMaxWithheldCalls || withheld_bytes_ > kMaxWithheldBytes) {
        // A refused call is still swallowed by pass, so this flag is what tells the caller that
        // something was lost.
        overflowed_ = true;
        return;
    }
    withheld_.push_back(
        WithheldSearchCall{std::move(call.call_id), std::move(call.name), std::move(call.raw_arguments), index});
}

std::vector<WithheldSearchCall> ToolSearchWithholder::take_withheld() {
    std::vector<WithheldSearchCall> out;
    // Swapping with an empty list hands over the stored calls without copying and leaves none
    // behind, so they are not delivered twice.
    out.swap(withheld_);
    return out;
}

TurnEnd completed_turn(const ToolSearchWithholder& withholder) {
    // Overflow is tested first because calls accepted before the limit may still be held; the turn
    // would otherwise pass for a normal search with an incomplete list.
    if (withholder.overflowed()) return TurnEnd::overflowed;
    if (withholder.has_withheld()) return TurnEnd::search;
    return TurnEnd::usual;
}

std::uint32_t RoundLedger::begin_round() noexcept {
    // At the largest value the counter stays put, since wrapping to 0 would make a long run look
    // like a fresh one.
    if (negotiated_ < std::numeric_limits<std::uint32_t>::max()) ++negotiated_;
    return negotiated_;
}

void RoundLedger::record(std::vector<ToolSearchRound> rounds, bool exhausted) {
    rounds_.reserve(rounds_.size() + rounds.size());
    for (auto& round : rounds) rounds_.push_back(std::move(round));
    // An exhausted reply uses up the remaining allowance at once: with a maximum of 5 and 2 rounds
    // begun, the counter jumps to 5.
    if (exhausted) negotiated_ = max_rounds_;
}

}  // namespace qvn::tool_search
