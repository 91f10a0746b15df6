// The ladder raced against the input gate: the provider is asked at once while the control
// plane's input checks still run, and the winner is handed out only once the gate allowed it.
#pragma once
#include "admission/attempt_guard.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/ladder.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

namespace qvn::guardrails::input {

// The ladder's result as the route may use it; an error has already closed the request with the
// control plane. Without `input_pending` it is the ladder's result unchanged.
boost::asio::awaitable<waterfall::LadderResult> acquire_guarded_attempt(const waterfall::AttemptContext& context,
                                                                        settlement::AttemptGuard& guard,
                                                                        bool input_pending);
// The same with the ladder running its attempts through `runner`.
boost::asio::awaitable<waterfall::LadderResult> acquire_guarded_attempt(const waterfall::AttemptContext& context,
                                                                        settlement::AttemptGuard& guard,
                                                                        bool input_pending,
                                                                        waterfall::AttemptRunner runner);

}  // namespace qvn::guardrails::input
