// The attempt ladder of the text routes: asks the control plane which rung to try
// ("start_attempt"), checks it against the retry contract and the budgets, runs one attempt and
// turns its outcome into settle, re-dial, retry, failover, a search round or the end.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/wire.hpp"
#include "hosted/tool_search.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace qvn::waterfall {

inline constexpr std::string_view kStartAttemptMethod = "start_attempt";

// The failures the ladder settles or abandons with when the control plane or the admission
// breaks the retry contract (all class internal).
inline constexpr std::string_view kRetryContractMessage = "gateway retry policy contract failed";
inline constexpr std::string_view kWireContractMessage = "gateway attempt wire contract failed";
inline constexpr std::string_view kFailoverOnlyMessage =
    "gateway attempt wire contract failed: failover-only rung reserved outside its rules";
inline constexpr std::string_view kBeyondBudgetMessage = "gateway reserved beyond the request attempt budget";
// Class invalid_request: a search round asked for when no attempt is left for it.
inline constexpr std::string_view kAttemptLimitsMessage =
    "The request exhausted gateway.retry attempt limits before producing an answer. Increase the limits and resend.";

// How the ladder runs one attempt: `attempt::run_attempt` on the server; a script in tests.
using AttemptRunner = std::function<boost::asio::awaitable<attempt::AttemptOutcome>(
    const AttemptContext& context, settlement::AttemptGuard& guard, const wire::DeploymentWire& wire,
    std::optional<boost::json::value>& repaired_payload, std::size_t depth,
    std::span<const tool_search::ToolSearchRound> rounds, bool reasoning_repair)>;

// The winner, or the client's error with the request already closed with the control plane.
// The guard is the ladder's alone while it runs and is rebound to each attempt.
boost::asio::awaitable<LadderResult> acquire_attempt(const AttemptContext& context, settlement::AttemptGuard& guard);
boost::asio::awaitable<LadderResult> acquire_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                                     AttemptRunner runner);

}  // namespace qvn::waterfall
