// One attempt of the text ladder on one rung: dispatch signing, the explicit cache step, the
// open with its deadlines, the relay's settings, and reading until the first client-visible
// output commits it or the turn ends without one. Never returns an error: every end is an outcome.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/wire.hpp"
#include "hosted/tool_search.hpp"
#include "rt/time.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <span>

namespace qvn::waterfall::attempt {

// When the provider must have sent its first byte and its first token.
struct Deadlines {
    rt::Instant first_byte{};
    rt::Instant first_token{};
};

// From `now`: each base (the rung's when it has one, else the context's) plus the per-million
// input-token rate times the estimated input, at least 1 ms, and never after the context's
// pre-first-byte deadline.
Deadlines attempt_deadlines(const AttemptContext& context, const wire::DeploymentWire& rung, rt::Instant now);

// `wire` is the ladder's override for the rung when it has one, else the route's rung;
// `repaired_payload` is the rung's slot, kept by the ladder across its attempts. Every reference
// must outlive the call (the ladder awaits it in place).
boost::asio::awaitable<AttemptOutcome> run_attempt(const AttemptContext& context, settlement::AttemptGuard& guard,
                                                   const wire::DeploymentWire& wire,
                                                   std::optional<boost::json::value>& repaired_payload,
                                                   std::size_t depth,
                                                   std::span<const tool_search::ToolSearchRound> rounds,
                                                   bool reasoning_repair);

}  // namespace qvn::waterfall::attempt
