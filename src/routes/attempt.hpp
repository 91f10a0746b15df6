// The guarded attempt of an admitted request, and the facts of the winning rung that every
// delivery reads: its idle timeout, its reasoning flags and how the answer is delivered.
#pragma once
#include "admission/admission.hpp"
#include "admission/attempt_guard.hpp"
#include "routes/route_state.hpp"
#include "routes/text_pipeline.hpp"
#include "rt/time.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace qvn::text_route {

// The idle timeout when the committed rung lies outside the route.
inline constexpr rt::Duration kOutOfRouteIdleTimeout = std::chrono::seconds(60);
inline constexpr double kInputTokensPerBodyByte = 0.25;

// The route's settings of the attempt context.
struct AttemptSettings {
    bool chat_surface = true;
    // The pre-commit output inspection builds its hosted-tool prelude in the Responses shape.
    bool responses_prelude = false;
    // The Messages route: capture leaves out thinking the client sees anyway.
    bool messages_route = false;
    std::optional<std::string> remember_text;
};

// The attempt context of an admitted request. It refers into `admitted`, which must outlive it.
waterfall::AttemptContext attempt_context(const TextRouteState& state, const Admitted& admitted,
                                          const AttemptSettings& settings);

// The guarded attempt, the tool-search bookkeeping, and capture's checkpoint and observation.
// The state must outlive the wait (the handler awaits it in place).
boost::asio::awaitable<waterfall::LadderResult> acquire_attempt(const TextRouteState& state, Admitted& admitted,
                                                                AttemptSettings settings);

// The committed attempt's search calls will never be answered: the client is told.
void disclose_dropped_search(admission::Admission& admission, const waterfall::CommittedAttempt& committed);

// The committed rung's idle timeout: at least 1 ms; 60 s outside the route.
rt::Duration idle_timeout(const admission::Admission& admission, std::uint64_t depth);

struct ReasoningFlags {
    bool pass_route_reasoning = false;  // the rung's reasoning_output_exposed
    bool display_reasoning = false;     // no output guarding and the rung does not hide reasoning
};
ReasoningFlags reasoning_flags(const admission::Admission& admission, std::uint64_t depth);

// Output guardrail "off" and no output plan.
bool unguarded(const admission::Admission& admission);

enum class Delivery : std::uint8_t {
    stream,   // an incremental stream fed by a task
    collect,  // collected without the buffered guardrail
    guarded,  // collected, then inspected by the buffered guardrail
};
Delivery delivery_mode(const admission::Admission& admission, std::uint64_t depth);

// Copies the relay's first-output time into the guard when the guard has none.
void take_first_token(settlement::AttemptGuard& guard, const waterfall::CommittedAttempt& committed);

}  // namespace qvn::text_route
