/*
 * Seals an answer's reasoning carrier over the bridge, or finds that there is nothing to seal. A
 * collected answer enters with its whole event list and a streamed one with the encoder's carrier
 * state; both check the terminal, obtain a candidate and meet in seal_found. The outcome is an
 * error, null for no carrier, or the sealed text.
 */
#include "routes/reasoning_seal.hpp"

#include <utility>

namespace qvn::route_chat {

namespace asio = boost::asio;
using E = events::Event;

namespace {

// Wraps an outcome that is already known as an awaitable, so the plain functions below can answer
// without starting the sealing.
asio::awaitable<SealOutcome> resolved(SealOutcome outcome) { co_return outcome; }

errors::Failure malformed_continuation() {
    return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kMalformedReasoningContinuation));
}

// The candidate's public error is not shown: the answer fails with the malformed continuation.
asio::awaitable<SealOutcome> seal_found(
    std::expected<std::optional<encode::ReasoningCarrierCandidate>, errors::PublicError> candidate,
    std::shared_ptr<bridge::Bridge> bridge, std::string request_id, std::uint64_t route_depth) {
    if (!candidate) return resolved(std::unexpected(malformed_continuation()));
    // Most answers have nothing to seal: no call, and no frame of the sealing's size.
    if (!*candidate) return resolved(std::nullopt);
    return seal_reasoning_candidate(std::move(*candidate), std::move(bridge), std::move(request_id), route_depth);
}

}  // namespace

// After any other terminal the outcome is null and not an error.
bool carrier_due(const events::Event& terminal) {
    return terminal.is<E::Completed>() || terminal.is<E::CompletedAtStopSequence>();
}

// Takes its arguments by value, so they live in the coroutine's frame and do not depend on the
// caller.
asio::awaitable<SealOutcome> seal_reasoning_candidate(std::optional<encode::ReasoningCarrierCandidate> candidate,
                                                      std::shared_ptr<bridge::Bridge> bridge, std::string request_id,
                                                      std::uint64_t route_depth) {
    if (!candidate) co_return std::nullopt;
    std::string argument = encode::seal_argument(request_id, route_depth, *candidate);
    candidate.reset();  // nothing but the argument text is held across the call
    // The reply starts as an error, so a null bridge takes the same path through sealed_carrier as
    // a failed call.
    bridge::Answer reply = std::unexpected(bridge::internal_bridge_error());
    if (bridge) reply = co_await bridge->call(std::string(encode::kSealReasoningMethod), std::move(argument));
    auto carrier = encode::sealed_carrier(reply);
    if (!carrier) co_return std::unexpected(std::move(carrier.error()));
    co_return std::optional<std::string>(std::move(*carrier));
}

asio::awaitable<SealOutcome> seal_reasoning_events(std::shared_ptr<bridge::Bridge> bridge, std::string request_id,
                                                   const std::vector<events::Event>& events,
                                                   std::uint64_t route_depth) {
    const events::Event* terminal = nullptr;
    // Searches from the back: with two terminals in the list, the later one decides.
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        if (it->is_terminal()) {
            terminal = &*it;
            break;
        }
    }
    if (!terminal || !carrier_due(*terminal)) return resolved(std::nullopt);
    // This is a plain function, so the candidate is taken from events during the call and not when
    // the result is awaited.
    return seal_found(encode::reasoning_carrier_candidate(events), std::move(bridge), std::move(request_id),
                      route_depth);
}

asio::awaitable<SealOutcome> seal_reasoning_at_terminal(const encode::ReasoningCarrierState& state,
                                                        const events::Event& terminal,
                                                        std::shared_ptr<bridge::Bridge> bridge, std::string request_id,
                                                        std::uint64_t route_depth) {
    // Checked before the candidate is asked for, so an answer that ended in a failure does not
    // fail again over its reasoning.
    if (!carrier_due(terminal)) return resolved(std::nullopt);
    return seal_found(state.candidate(), std::move(bridge), std::move(request_id), route_depth);
}

}  // namespace qvn::route_chat
