// Sealing the reasoning carrier: an answer that streamed route reasoning and ended with tool
// calls carries that reasoning in a form the control plane authenticated; the gateway sends the
// candidate to "seal_reasoning_content" and passes the opaque carrier it gets back on.
#pragma once
#include "bridge/bridge.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::route_chat {

// The failure when the answer's reasoning and tool calls cannot form a candidate.
inline constexpr std::string_view kMalformedReasoningContinuation =
    "provider returned malformed reasoning continuation data";

// The carrier text (an empty text is a carrier), none, or the failure that ends the answer.
using SealOutcome = std::expected<std::optional<std::string>, errors::Failure>;

// Whether an answer that ended with this event is due a carrier: a completion or a stop-sequence
// end (the encoders require a sealed carrier after either).
bool carrier_due(const events::Event& terminal);

// No candidate: none, without a call. Otherwise one "seal_reasoning_content" call; a refusal is
// `malformed_response`, an unreadable answer or one without a text "carrier" is `internal`.
boost::asio::awaitable<SealOutcome> seal_reasoning_candidate(std::optional<encode::ReasoningCarrierCandidate> candidate,
                                                             std::shared_ptr<bridge::Bridge> bridge,
                                                             std::string request_id, std::uint64_t route_depth);

// A collected answer: the last terminal event decides whether a carrier is due; the candidate is
// taken from the whole list (a malformed one fails the answer) and sealed. The events are read at
// the call; the awaitable keeps no reference to them.
boost::asio::awaitable<SealOutcome> seal_reasoning_events(std::shared_ptr<bridge::Bridge> bridge,
                                                          std::string request_id,
                                                          const std::vector<events::Event>& events,
                                                          std::uint64_t route_depth);

// A stream at its terminal event: the candidate of the encoder's carrier state, sealed when the
// terminal is due a carrier (a malformed candidate fails the stream). The state is read at the
// call; the awaitable keeps no reference to it.
boost::asio::awaitable<SealOutcome> seal_reasoning_at_terminal(const encode::ReasoningCarrierState& state,
                                                               const events::Event& terminal,
                                                               std::shared_ptr<bridge::Bridge> bridge,
                                                               std::string request_id, std::uint64_t route_depth);

}  // namespace qvn::route_chat
