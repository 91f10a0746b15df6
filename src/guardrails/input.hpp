// The input gate: the once-taken, shared decision on a request admitted while its input
// guardrail checks were still running, polled from the control plane until final or the
// request deadline.
#pragma once
#include "bridge/bridge.hpp"
#include "failures/errors.hpp"
#include "json/fault.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qvn::guardrails::input {

enum class InputDecision { allow, closed };
enum class InputFailureCode { capture_unavailable };  // written "capture_unavailable"

struct InputFailureDetails {
    std::optional<InputFailureCode> code;
};

struct InputFailure {
    errors::Failure failure;  // every field of the failure
    std::optional<InputFailureDetails> safe_details;
};

using GateResult = std::variant<InputDecision, InputFailure>;

inline constexpr std::string_view kInputStatusMethod = "guardrail_input_status";
inline constexpr std::string_view kInspectionUnavailableMessage = "Content inspection is unavailable. Retry later.";

// Class `unavailable` with kInspectionUnavailableMessage, nothing else; no details.
InputFailure inspection_unavailable();

std::string_view input_failure_code_name(InputFailureCode code);

// One reply of "guardrail_input_status". `action` is kept as sent; only the four actions the
// gate knows mean anything.
struct Decision {
    std::string action;
    std::optional<InputFailure> failure;
};

// Reads a reply text: an object, or the array [action, failure]. Keys given twice, a wrong
// type, a missing `action`, an unknown details code or text after the value make it unreadable
// (the error says why, never quoting the reply).
std::expected<Decision, std::string> read_decision(std::string_view text);
// The same reader with the refusal placed, for the diagnostic line the gate writes.
std::expected<Decision, json::Fault> read_decision_located(std::string_view text);

// The pause before the next poll after `pause`: doubled, at most 10 ms.
rt::Duration next_poll_pause(rt::Duration pause);
inline constexpr rt::Duration kFirstPollPause = std::chrono::milliseconds(1);
inline constexpr rt::Duration kMaxPollPause = std::chrono::milliseconds(10);

class InputGate {
public:
    InputGate(std::string request_id, rt::Instant deadline);
    InputGate(const InputGate&) = delete;
    InputGate& operator=(const InputGate&) = delete;

    const std::string& request_id() const;
    rt::Instant deadline() const;

    // Decides once (polling "guardrail_input_status"), then answers copies. One waiter decides at
    // a time; the others sleep until it has stored the value or gone away (dropped or cancelled:
    // nothing is stored, and the next waiter starts a fresh polling run).
    static boost::asio::awaitable<GateResult> wait(std::shared_ptr<InputGate> gate,
                                                   std::shared_ptr<bridge::Bridge> bridge);

    // A copy of the stored decision, if any (never waits, never calls).
    std::optional<GateResult> decided() const;

private:
    const std::string request_id_;
    const rt::Instant deadline_;
    mutable std::mutex mutex_;
    std::optional<GateResult> decision_;
    // The deciding slot: its one permit is held by the waiter running the polling run, and returns
    // by itself when that waiter's coroutine goes away.
    std::shared_ptr<rt::Semaphore> deciding_;
};

}  // namespace qvn::guardrails::input
