// Capture of the winning attempt: its hidden reasoning, Gemini thought parts, provider tool calls
// and retained log-probabilities, observed from the winner's relay into the request's pending
// entry; and the winner checkpoint, which delivers the prompt before a live winner is exposed.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "admission/observation.hpp"
#include "events/events.hpp"
#include "events/logprob_records.hpp"
#include "failures/errors.hpp"
#include "rt/time.hpp"
#include "waterfall/ladder/outcome.hpp"
#include "waterfall/relay/capture.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::capture::collector {
class Collector;
}

namespace qvn::capture::reasoning {

inline constexpr std::string_view kCheckpointFailed = "capture checkpoint failed";
inline constexpr std::string_view kCheckpointDeadline = "capture checkpoint deadline exceeded";

// Which reasoning kinds the observer keeps.
struct Flags {
    bool reasoning_exposed = false;  // the winning rung passes its reasoning content on
    bool reasoning_hidden = false;   // hidden reasoning is captured and the client does not see it
    bool thinking_visible = false;   // Messages without output guarding: the client sees the thinking
};

// The flags for the rung at `depth` of the admission's route (a depth outside the route has
// none of the rung's own flags and counts as hidden).
Flags flags_for(const admission::Admission& admission, std::size_t depth, bool capture_hidden_reasoning,
                bool messages_route);

// The observer a winning relay carries: it adds what it sees to the request's pending entry and
// never reaches the client; a missing entry is ignored.
class Observer final : public qvn::relay::Observer {
public:
    Observer(std::shared_ptr<collector::Collector> collector, std::string request_id, Flags flags);

    void observe(const events::Event& event) override;
    void logprobs(std::vector<qvn::logprobs::ChoiceLogprobsDelta> deltas, bool truncated) override;

    const Flags& flags() const { return flags_; }

private:
    std::shared_ptr<collector::Collector> collector_;
    std::string request_id_;
    Flags flags_;
};

// The provider tool call object: "call_id", "name", "raw_arguments", "namespace", "caller",
// "custom", "provider_item_id", "provider_status", as compact JSON text.
std::string tool_call_json(const events::CompletedToolCall& call);

// After the checkpoint: attaches the winner's observation to the entry, then feeds the observer
// the events the winner already holds (all events of a collected answer) and, for a live winner,
// the log-probabilities its relay kept before it won, and installs the observer in the relay.
void observe_winner(const std::shared_ptr<collector::Collector>& collector, const admission::Admission& admission,
                    const settlement::observation::Observation& observation, waterfall::Won& won,
                    bool messages_route);

// Before a live winner is exposed, with a collector that requires settlement and a rung whose
// billing is not the customer's: the prompt is delivered as a checkpoint record and awaited
// until `deadline`. On failure the provider transport is closed, the entry finishes without a
// response, the attempt is settled (cancelled after the deadline, failed otherwise) and the
// public error comes back instead of the winner.
boost::asio::awaitable<waterfall::LadderResult> checkpoint_winner(waterfall::Won won, rt::Instant deadline,
                                                                  const admission::Admission& admission,
                                                                  settlement::AttemptGuard& guard,
                                                                  std::shared_ptr<collector::Collector> collector);

// Whether the ladder adds log-probabilities to the request's eligible attempts: the collector
// captures them, some rung of the route may carry them, and the entry has room for a capture.
bool wants_logprobs(const std::shared_ptr<collector::Collector>& collector, const admission::Admission& admission);

}  // namespace qvn::capture::reasoning
