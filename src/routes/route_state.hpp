// What the model routes share for the life of one serve (the server's state, the replay store,
// capture's hooks, the guarded attempt ladder, the guardrail detectors); handlers get cheap
// copies.
#pragma once
#include "admission/attempt_guard.hpp"
#include "guardrails/detector.hpp"
#include "replay/replay.hpp"
#include "routes/capture_hooks.hpp"
#include "server/app_state.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>

namespace qvn::text_route {

// The guarded attempt acquisition: the ladder raced against the input gate on the server; a
// script in tests.
using GuardedAcquisition = std::function<boost::asio::awaitable<waterfall::LadderResult>(
    const waterfall::AttemptContext& context, settlement::AttemptGuard& guard, bool input_pending)>;

struct TextRouteState {
    server::AppState app;
    std::shared_ptr<replay::ReplayStore> replay;
    std::shared_ptr<const capture_hooks::CaptureHooks> capture = capture_hooks::pass_through();
    GuardedAcquisition acquire;
    // The host's compiled guardrail detectors (never null on a serving state).
    std::shared_ptr<const guardrails::DetectorMap> detectors = std::make_shared<const guardrails::DetectorMap>();
};

}  // namespace qvn::text_route
