#include "encoders/encode/reasoning_carrier.hpp"

#include "json/writer.hpp"
#include "encoders/encode/contract.hpp"
#include "json/reader.hpp"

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
    if (const auto* text = event.get_if<E::TextDelta>()) {
        assistant_text_ += text->text;
    } else if (const auto* reasoning = event.get_if<E::ReasoningContentDelta>()) {
        if (route_identity_ && *route_identity_ != reasoning->route_sha256)
            return std::unexpected(protocol_violation(kRouteChanged));
        if (reasoning->text.size() > kReasoningCarrierBound - reasoning_.size())
            return std::unexpected(protocol_violation(kBoundExceeded));
        if (!route_identity_) route_identity_ = reasoning->route_sha256;
        reasoning_ += reasoning->text;
    } else if (const auto* started = event.get_if<E::ToolCallStarted>()) {
        if (started_calls_.contains(started->index) || started_ids_.contains(started->call_id))
            return std::unexpected(protocol_violation(kStartedTwice));
        started_calls_.emplace(started->index, Started{started->call_id, started->name});
        started_ids_.insert(started->call_id);
        tool_order_.push_back(started->index);
    } else if (const auto* completed = event.get_if<E::ToolCallCompleted>()) {
        auto found = started_calls_.find(completed->index);
        if (found == started_calls_.end() || found->second.call_id != completed->call.call_id ||
            found->second.name != completed->call.name || completed_calls_.contains(completed->index))
            return std::unexpected(protocol_violation(kIdentityChanged));
        completed_calls_.emplace(completed->index, completed->call);
    }
    return {};
}

std::expected<std::optional<ReasoningCarrierCandidate>, errors::PublicError> ReasoningCarrierState::candidate()
    const {
    if (reasoning_.empty() || started_calls_.empty()) return std::optional<ReasoningCarrierCandidate>();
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
    if (!reply)
        return std::unexpected(errors::Failure::make(errors::FailureClass::malformed_response,
                                                     "provider reasoning continuation could not be authenticated"));
    auto parsed = json::parse(*reply);
    if (!parsed)
        return std::unexpected(errors::Failure::make(errors::FailureClass::internal,
                                                     "gateway returned an invalid reasoning carrier response"));
    const auto* object = parsed->if_object();
    const auto* carrier = object ? object->if_contains("carrier") : nullptr;
    if (!carrier || !carrier->is_string())
        return std::unexpected(errors::Failure::make(errors::FailureClass::internal,
                                                     "gateway omitted the authenticated reasoning carrier"));
    return std::string(carrier->get_string());
}

}  // namespace qvn::encode
