// The attempt guard: one per admitted request, the only way an attempt's end reaches the
// control plane (`settle` per attempt, `abandon` for a request with nothing left to settle),
// and the keeper of the request counters, which it closes exactly once. Released while still
// armed, it settles or abandons by itself in a counted background task on the runtime it was
// created on.
#pragma once
#include "admission/observation.hpp"
#include "admission/settlement.hpp"
#include "bridge/bridge.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "rt/oneshot.hpp"
#include "rt/spawner.hpp"
#include "rt/time.hpp"
#include "rt/tracked.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::guardrails::input {
class InputGate;
}

namespace qvn::settlement {

// The failure settled for an attempt whose input checks did not approve the request.
inline constexpr std::string_view kCancelledBeforeApprovalMessage = "Generation cancelled before input approval.";

// What a settlement with a preceding call gives: whether the settlement was taken (or none was
// due), and the preceding call's answer (absent when no call was given).
struct JointSettlement {
    bool settled = false;
    std::optional<bridge::Answer> preceding;
};

class AttemptGuard {
public:
    // Armed, no attempt bound, a fresh observation; counts the request as served and active.
    // Work left at release runs on `executor` (the request's runtime).
    AttemptGuard(boost::asio::any_io_executor executor, std::shared_ptr<bridge::Bridge> bridge,
                 std::shared_ptr<rt::TaskCounter> in_flight, std::string request_id, rt::Instant started);
    // The guard moves with the request (into its stream task); a moved-from guard may only be
    // destroyed, which does nothing.
    AttemptGuard(AttemptGuard&& other) noexcept;
    AttemptGuard& operator=(AttemptGuard&&) = delete;
    AttemptGuard(const AttemptGuard&) = delete;
    AttemptGuard& operator=(const AttemptGuard&) = delete;
    // Release: an armed guard hands its settle or abandon to a background task; never blocks,
    // never throws, from any thread.
    ~AttemptGuard();

    const std::string& request_id() const;
    const std::optional<std::string>& attempt_id() const;
    const std::optional<std::string>& prepared_settlement() const;
    rt::Instant started() const;
    bool armed() const;
    bool finished() const;
    bool opened() const;
    bool dispatched() const;
    const std::shared_ptr<bridge::Bridge>& bridge() const;
    const std::shared_ptr<rt::TaskCounter>& in_flight() const;

    // Written by the attempt ladder and the routes.
    std::optional<boost::json::object>& rate_limit_headers();
    std::optional<std::string>& upstream_provider();
    std::optional<observation::WallTime>& first_token_at();
    std::shared_ptr<guardrails::input::InputGate>& input_gate();
    std::uint32_t& web_search_requests();
    std::uint32_t& tool_search_requests();
    // A hosted tool-search round is asked of the host: until `rounds_taken`, a settlement of the
    // attempt (the input gate failed while the host runs the round) or a release of the guard
    // (the client gone meanwhile) is made only once the returned sender has given the request's
    // tool-search count as the host's answer makes it, or has gone without (the count stays),
    // so that the rounds the host ran are counted.
    rt::oneshot::Sender<std::uint32_t> await_rounds();
    // The request read the round's answer itself.
    void rounds_taken();
    // The request was sent to the provider.
    void mark_dispatched();
    // The provider's response opened (so it was also dispatched).
    void mark_opened();
    // The opened response was given up before any output to be asked again (it stays dispatched).
    void clear_opened();

    // The current attempt's observation (a handle sharing its state).
    observation::Observation observation() const;
    // The ladder may replace it with one started at dispatch.
    void install_observation(observation::Observation observation);

    // Binds the next attempt with a fresh observation. A settlement of the previous attempt that
    // was never taken is first handed to the background delivery.
    void rebind(std::string attempt_id);
    // Asks the control plane for the next attempt (`method` with the argument); the caller binds
    // what it grants. A caller that stops waiting once the host has the call leaves its answer to
    // the request's end: the request then ends once, when both the guard's end and that answer
    // are known (an attempt granted to nobody is settled as the request's close, no abandon goes
    // with it); a call withdrawn before the host saw it leaves the close to the guard.
    boost::asio::awaitable<bridge::Answer> start_attempt(std::string method, std::string argument);
    // Closes the request counters once: cancelled, else by the outcome.
    void record_terminal(std::string_view outcome, bool cancelled);
    // The control plane ended the request itself: counts it failed, sends nothing for it.
    void disarm_finalized();

    // Settles the bound attempt after the input gate (when one is pending) decided. True when
    // the control plane took it or nothing had to be sent; false when delivery gave up.
    boost::asio::awaitable<bool> settle(std::string outcome, std::vector<std::string> tool_names,
                                        std::optional<events::Usage> usage, std::optional<errors::Failure> failure,
                                        bool finalize);
    // `settle`, with a call (when given) that the control plane runs just before the settlement,
    // in the same bridge job, so that the pair costs one hand-off: the order the host sees stays
    // that call, then `settle`, and a failure of that call does not stop the settlement. The call
    // is made on its own first (never retried) when the settlement does not go at once: nothing
    // is due (disarmed, no attempt bound) or an input decision is still awaited.
    boost::asio::awaitable<JointSettlement> settle_after(std::optional<bridge::Call> preceding, std::string outcome,
                                                         std::vector<std::string> tool_names,
                                                         std::optional<events::Usage> usage,
                                                         std::optional<errors::Failure> failure, bool finalize);
    // Settles a request whose client went away (abandons it when no attempt is bound).
    boost::asio::awaitable<bool> settle_cancelled(std::vector<std::string> tool_names,
                                                  std::optional<events::Usage> usage);
    // Closes the request with no attempt left to settle; sends even when disarmed.
    boost::asio::awaitable<bool> abandon(errors::Failure failure);
    // Ends the request with a failure before any output reached the client.
    boost::asio::awaitable<void> fail_before_release(errors::Failure failure);
    // The "stream_meter_at_cancel" line of a snapshot.
    void log_cancelled_meter(const observation::Observed& snapshot) const;

    struct State;

private:
    boost::asio::awaitable<bool> settle_with(std::string outcome, std::vector<std::string> tool_names,
                                             std::optional<events::Usage> usage,
                                             std::optional<errors::Failure> failure, bool finalize,
                                             std::optional<bridge::Call>* preceding,
                                             std::optional<bridge::Answer>* preceding_answer);

    std::unique_ptr<State> state_;
};

// Marks the guard's attempt dispatched when it goes out of scope, unless withdrawn because the
// open reported that its request never left the process: held across an open, so a wait dropped
// while the request is in flight counts as dispatched.
class DispatchMark {
public:
    explicit DispatchMark(AttemptGuard& guard) : guard_(&guard) {}
    ~DispatchMark() {
        if (guard_) guard_->mark_dispatched();
    }
    DispatchMark(const DispatchMark&) = delete;
    DispatchMark& operator=(const DispatchMark&) = delete;
    void withdraw() noexcept { guard_ = nullptr; }

private:
    AttemptGuard* guard_;
};

// Orphan actions (`bridge::Orphan`) for calls whose answer opens something with the control
// plane that the caller, gone before it arrived, would have closed. Each closes it with the texts
// a released guard sends, in a counted background task on the executor's runtime (given up and
// written when that runtime has stopped). They hold the bridge weakly: a bridge thread never
// keeps the bridge alive.
//
// An `admit` answer that reads as an admission: that request is abandoned as cancelled.
bridge::Orphan orphaned_admission(boost::asio::any_io_executor executor, const std::shared_ptr<bridge::Bridge>& bridge,
                                  std::shared_ptr<rt::TaskCounter> in_flight);
// A `start_attempt` answer for `request_id` that grants an attempt: that attempt is settled as
// cancelled (as a released guard settles an attempt that never dialled).
bridge::Orphan orphaned_attempt(boost::asio::any_io_executor executor, const std::shared_ptr<bridge::Bridge>& bridge,
                                std::shared_ptr<rt::TaskCounter> in_flight, std::string request_id);

// Settles an attempt whose collected answer failed at the output-guardrail stage (final, outcome
// "failed", the answer's tool names and usage), then gives up the request's replay lease when the
// slot holds one. The lease belongs to the replay layer above this one: any type with an awaitable
// `abandon()` serves.
template <class Lease>
boost::asio::awaitable<void> settle_guarded_failure(AttemptGuard& guard, std::vector<std::string> tool_names,
                                                    std::optional<events::Usage> usage,
                                                    std::optional<Lease>& lease_slot, errors::Failure failure) {
    co_await guard.settle(std::string(kOutcomeFailed), std::move(tool_names), std::move(usage), std::move(failure),
                          true);
    std::optional<Lease> lease = std::exchange(lease_slot, std::nullopt);
    if (lease) co_await lease->abandon();
}

}  // namespace qvn::settlement
