/*
 * Gathers the route reasoning, assistant text and tool calls of one turn, and turns them into the
 * argument of a sealing call and its reply into a carrier string. Events pass one at a time
 * through observe, which refuses contradictory ones as they arrive, and candidate then reads the
 * accumulated state after the last event. The started and completed call maps share the event
 * index as key, and a separate list keeps start order because the maps have none. seal_argument
 * writes a candidate out as JSON, and sealed_carrier reads the answer, telling a refused call from
 * an unusable reply.
 */
#include "encoders/encode/reasoning_carrier.hpp"

#include "json/writer.hpp"
#include "encoders/encode/contract.hpp"
#include "encoders/encode/event_visit.hpp"
#include "json/reader.hpp"
#include "json/fault.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qvn::encode {

namespace {

constexpr std::string_view kRouteChanged = "Chat reasoning content changed provider route.";
constexpr std::string_view kBoundExceeded = "Chat reasoning content exceeded the gateway carrier bound.";
constexpr std::string_view kStartedTwice = "A Chat tool-call ID was started twice.";
constexpr std::string_view kIdentityChanged = "Chat tool completion changed or duplicated its identity.";
constexpr std::string_view kIncompleteCalls = "Chat reasoning content requires complete unique tool calls.";

}  // namespace

std::expected<void, errors::PublicError> ReasoningCarrierState::observe(const events::Event& event) {
    using E = events::Event;
    using Result = std::expected<void, errors::PublicError>;
    return encode::visit(
        event,
        [&](const E::TextDelta& e) -> Result {
            assistant_text_ += e.text;
            return {};
        },
        [&](const E::ReasoningContentDelta& e) -> Result {
            // The first reasoning delta fixes the route, even if its text is empty; a later delta
            // from another route is an error, so reasoning from two routes is never joined.
            if (route_identity_ && *route_identity_ != e.route_sha256)
                return std::unexpected(protocol_violation(kRouteChanged));
            // Comparing with the room left avoids overflow in a sum, and the subtraction cannot
            // wrap because this check keeps reasoning_ within the bound. With 8,388,600 bytes
            // held, 8 more are accepted and 9 are refused.
            if (e.text.size() > kReasoningCarrierBound - reasoning_.size())
                return std::unexpected(protocol_violation(kBoundExceeded));
            if (!route_identity_) route_identity_ = e.route_sha256;
            reasoning_ += e.text;
            return {};
        },
        [&](const E::ToolCallStarted& e) -> Result {
            // Index and call ID must both be new. Index 1 reusing the ID of index 0 is refused
            // just as a second start of index 0 is.
            if (started_calls_.contains(e.index) || started_ids_.contains(e.call_id))
                return std::unexpected(protocol_violation(kStartedTwice));
            started_calls_.emplace(e.index, Started{e.call_id, e.name});
            started_ids_.insert(e.call_id);
            // The only record of start order; candidate walks it to list the calls.
            tool_order_.push_back(e.index);
            return {};
        },
        [&](const E::ToolCallCompleted& e) -> Result {
            auto found = started_calls_.find(e.index);
            // The end test must stay first, since the next operands dereference found. A
            // completion has to repeat the ID and name of its start, and a second completion of
            // the same index is refused.
            if (found == started_calls_.end() || found->second.call_id != e.call.call_id ||
                found->second.name != e.call.name || completed_calls_.contains(e.index))
                return std::unexpected(protocol_violation(kIdentityChanged));
            completed_calls_.emplace(e.index, e.call);
            return {};
        },
        // Not part of what the carrier replays to the provider.
        [](const OneOf<E::GeminiThoughtPart, E::ProviderTextDelta, E::Image, E::RefusalDelta, E::ChoiceLogprobsDelta,
                       E::ProviderResponsesLogprobs, E::ProviderRefusalDelta, E::ProviderOutputItemStarted,
                       E::ProviderOutputItemCompleted, E::ReasoningSummaryDelta, E::ThinkingDelta,
                       E::ThinkingSignature, E::RedactedThinking, E::EncryptedReasoning, E::ReasoningTextDelta,
                       E::ToolArgumentsDelta, E::ServerToolUseStarted, E::ServerToolArgumentsDelta,
                       E::ServerToolUseCompleted, E::ServerToolResult, E::HostedToolItemStarted,
                       E::HostedToolItemProgress, E::HostedToolItemCompleted, E::ProviderTextAnnotation,
                       E::TextBlockStarted, E::CitationDelta, E::SafeguardResults, E::Usage, E::Completed,
                       E::Incomplete, E::CompletedAtStopSequence, E::PausedTurn, E::Failed> auto&) -> Result {
            return {};
        });
}

std::expected<std::optional<ReasoningCarrierCandidate>, errors::PublicError> ReasoningCarrierState::candidate()
    const {
    // This test comes before the completeness check, so a turn without reasoning may leave calls
    // unfinished and still yield an empty candidate instead of an error.
    if (reasoning_.empty() || started_calls_.empty()) return std::optional<ReasoningCarrierCandidate>();
    // Comparing sizes is enough because observe completes only started indexes, once each: three
    // started and two completed means one is open. Equal sizes mean equal keys, so the at()
    // lookups below find every index.
    if (completed_calls_.size() != started_calls_.size()) return std::unexpected(protocol_violation(kIncompleteCalls));
    ReasoningCarrierCandidate candidate;
    candidate.route_sha256 = route_identity_.value_or(std::string());
    candidate.content = reasoning_;
    if (!assistant_text_.empty()) candidate.assistant_content = assistant_text_;
    candidate.tool_calls.reserve(tool_order_.size());
    for (auto index : tool_order_) {
        const auto& call = completed_calls_.at(index);
        candidate.tool_calls.push_back({call.call_id, call.name, call.raw_arguments});
    }
    return std::optional<ReasoningCarrierCandidate>(std::move(candidate));
}

std::expected<std::optional<ReasoningCarrierCandidate>, errors::PublicError> reasoning_carrier_candidate(
    const std::vector<events::Event>& events) {
    ReasoningCarrierState state;
    for (const auto& event : events) {
        // The first violation ends the walk, and its error is returned in place of a candidate.
        auto observed = state.observe(event);
        if (!observed) return std::unexpected(std::move(observed.error()));
    }
    return state.candidate();
}

std::string seal_argument(std::string_view request_id, std::uint64_t route_depth,
                          const ReasoningCarrierCandidate& candidate) {
    boost::json::object argument;
    argument.reserve(6);
    argument["request_id"] = request_id;
    argument["route_depth"] = route_depth;
    argument["route_sha256"] = candidate.route_sha256;
    argument["content"] = candidate.content;
    if (candidate.assistant_content) {
        argument["assistant_content"] = *candidate.assistant_content;
    } else {
        // The member is written as an explicit null, so the argument has the same six members
        // whether or not the turn had text.
        argument["assistant_content"] = nullptr;
    }
    boost::json::array calls;
    calls.reserve(candidate.tool_calls.size());
    for (const auto& call : candidate.tool_calls) {
        boost::json::object entry;
        entry.reserve(3);
        entry["call_id"] = call.call_id;
        entry["name"] = call.name;
        entry["raw_arguments"] = call.raw_arguments;
        calls.emplace_back(std::move(entry));
    }
    argument["tool_calls"] = std::move(calls);
    return compact_json(argument);
}

std::expected<std::string, errors::Failure> sealed_carrier(
    const std::expected<std::string, errors::PublicError>& reply) {
    // The reply's own error is not passed on; the caller gets a malformed_response failure with a
    // fixed message. The unusable replies below are classed as internal instead.
    if (!reply)
        return std::unexpected(errors::Failure::make(errors::FailureClass::malformed_response,
                                                     std::string(kCarrierNotAuthenticated)));
    auto parsed = json::parse(*reply);
    if (!parsed) {
        json::write_refused_reply(kSealReasoningMethod, json::unreadable(parsed.error().message));
        return std::unexpected(errors::Failure::make(errors::FailureClass::internal,
                                                     "gateway returned an invalid reasoning carrier response"));
    }
    const auto* object = parsed->if_object();
    const auto* carrier = object ? object->if_contains("carrier") : nullptr;
    if (!carrier || !carrier->is_string()) {
        // The fault recorded tells three cases apart: the reply is not an object, carrier is
        // present but not a string, or carrier is missing. The returned failure is the same for
        // each.
        json::write_refused_reply(kSealReasoningMethod, !object   ? json::fault_at("", "expected an object")
                                                        : carrier ? json::fault_at("carrier", "expected a string")
                                                                  : json::fault_at("carrier", "missing"));
        return std::unexpected(errors::Failure::make(errors::FailureClass::internal,
                                                     "gateway omitted the authenticated reasoning carrier"));
    }
    return std::string(carrier->get_string());
}

}  // namespace qvn::encode
