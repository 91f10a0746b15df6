// The two texts that tell the control plane how a request ended (`settle` per attempt,
// `abandon` per request with nothing left to settle), the cancellation outcome of an attempt
// whose client went away, and their delivery, retried on a fixed schedule and never failing
// its caller.
#pragma once
#include "admission/observation.hpp"
#include "bridge/bridge.hpp"
#include "events/events.hpp"
#include "events/service_tier.hpp"
#include "failures/errors.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::settlement {

inline constexpr std::string_view kSettleMethod = "settle";
inline constexpr std::string_view kAbandonMethod = "abandon";

inline constexpr std::string_view kOutcomeCompleted = "completed";
inline constexpr std::string_view kOutcomeIncomplete = "incomplete";
inline constexpr std::string_view kOutcomeFailed = "failed";

// The failure of a request whose client (or handler) went away.
inline constexpr std::string_view kCancelledMessage = "gateway request was cancelled";
errors::Failure cancelled_failure();

// Delays before each of the four tries.
inline constexpr std::array<std::chrono::milliseconds, 4> kDeliverySchedule = {
    std::chrono::milliseconds(0), std::chrono::milliseconds(100), std::chrono::milliseconds(500),
    std::chrono::milliseconds(2000)};

// "YYYY-MM-DDTHH:MM:SS.mmm+00:00" (proleptic Gregorian, UTC); before 1970 the epoch itself.
std::string first_token_at_text(observation::WallTime time);

// Keys 1 to 14 of the settle object.
std::string settle_argument(std::string_view request_id, std::string_view attempt_id, std::string_view outcome,
                            const std::optional<events::Usage>& usage, const std::vector<std::string>& tool_names,
                            const std::optional<errors::Failure>& failure, bool finalize, bool opened,
                            const std::optional<observation::WallTime>& first_token_at,
                            const std::optional<boost::json::object>& rate_limit_headers,
                            const std::optional<std::string>& upstream_provider, std::uint32_t web_search_requests,
                            std::uint32_t tool_search_requests);
// Appends "service_tier".
std::string tier_provenance(std::string settle, const service_tier::ServiceTierObservation& tier);
// Appends "dispatched" and "usage_incomplete_due_to_disconnect", then "streamed_output" when
// the usage is incomplete.
std::string disconnect_provenance(std::string settle, bool dispatched, bool usage_incomplete,
                                  const observation::StreamedOutput& streamed);

// {"request_id","failure":{"failure_class","safe_message"}}
std::string abandon_argument(std::string_view request_id, const errors::Failure& failure);

struct CancellationOutcome {
    std::string_view outcome;
    std::optional<errors::Failure> failure;
};
// From the terminal the attempt's observation holds.
CancellationOutcome cancellation_outcome(const std::optional<events::Event>& terminal);

// Sends the text as `method`, retrying on the schedule; true when one try was taken. After the
// fourth failure the loss is counted and written (`give_up`) and the result is false.
boost::asio::awaitable<bool> deliver(std::shared_ptr<bridge::Bridge> bridge, std::string method,
                                     std::string argument);

// What `deliver_after` gives: the preceding call's answer (when one was given), whether the
// message was taken, and the host's reply to the try that took it.
struct JointDelivery {
    std::optional<bridge::Answer> preceding;
    bool delivered = false;
    std::optional<std::string> reply;
};

// `deliver` for a message whose reply the sender reads: the reply of the try that was taken,
// nothing after the fourth failure (counted and written as `deliver` does).
boost::asio::awaitable<std::optional<std::string>> deliver_for_reply(std::shared_ptr<bridge::Bridge> bridge,
                                                                     std::string method, std::string argument);

// `deliver`, with `preceding` (when given) run by the host just before the first try, in the same
// bridge job (one hand-off for both). The preceding call is made once and never retried; a
// failure of it does not stop the message. Later tries carry the message alone.
boost::asio::awaitable<JointDelivery> deliver_after(std::shared_ptr<bridge::Bridge> bridge,
                                                   std::optional<bridge::Call> preceding, std::string method,
                                                   std::string argument);

// A call that was to precede a settlement, made on its own (no settlement goes with it); the
// internal bridge error without a bridge.
boost::asio::awaitable<bridge::Answer> call_alone(std::shared_ptr<bridge::Bridge> bridge, bridge::Call call);

// Counts a settlement that will not be sent and writes its "settlement_give_up" line.
void give_up(std::string_view method, std::string_view argument) noexcept;

}  // namespace qvn::settlement
