// The reasoning carrier: route reasoning, assistant text and client tool calls of one turn,
// checked as they stream and handed to the control plane to be sealed into an opaque carrier.
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qvn::encode {

// Route reasoning of one turn, in bytes.
inline constexpr std::size_t kReasoningCarrierBound = 8'388'608;

// The failure of a carrier the control plane would not seal (or an answer could not take).
inline constexpr std::string_view kCarrierNotAuthenticated = "provider reasoning continuation could not be authenticated";

inline constexpr std::string_view kSealReasoningMethod = "seal_reasoning_content";

struct ReasoningCarrierToolCall {
    std::string call_id;
    std::string name;
    std::string raw_arguments;
};

struct ReasoningCarrierCandidate {
    std::string route_sha256;
    std::string content;
    std::vector<ReasoningCarrierToolCall> tool_calls;  // in start order
    std::optional<std::string> assistant_content;     // absent when empty
};

class ReasoningCarrierState {
public:
    // Called for every event of the turn, in order, before the encoder handles it.
    std::expected<void, errors::PublicError> observe(const events::Event& event);
    // Read once at the terminal: nothing without route reasoning or without tool calls.
    std::expected<std::optional<ReasoningCarrierCandidate>, errors::PublicError> candidate() const;

private:
    struct Started {
        std::string call_id;
        std::string name;
    };

    std::string reasoning_;
    std::string assistant_text_;
    std::vector<std::uint32_t> tool_order_;
    std::optional<std::string> route_identity_;
    std::unordered_map<std::uint32_t, Started> started_calls_;
    std::unordered_set<std::string> started_ids_;
    std::unordered_map<std::uint32_t, events::CompletedToolCall> completed_calls_;
};

// A fresh state's observe over the list, then its candidate.
std::expected<std::optional<ReasoningCarrierCandidate>, errors::PublicError> reasoning_carrier_candidate(
    const std::vector<events::Event>& events);

// The argument of the sealing call: {"request_id","route_depth","route_sha256","content",
// "assistant_content","tool_calls":[{"call_id","name","raw_arguments"}]} as compact JSON.
std::string seal_argument(std::string_view request_id, std::uint64_t route_depth,
                          const ReasoningCarrierCandidate& candidate);

// The sealed carrier from the control plane's answer to the sealing call.
std::expected<std::string, errors::Failure> sealed_carrier(
    const std::expected<std::string, errors::PublicError>& reply);

}  // namespace qvn::encode
