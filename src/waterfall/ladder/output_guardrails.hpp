// The output guardrail of an answer that reaches the client without a committed relay: the
// collected events (behind the hosted-search prelude) shown to the control plane as one whole.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "guardrails/plan.hpp"
#include "hosted/tool_search.hpp"
#include "waterfall/ladder/attempt_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <span>
#include <string_view>

namespace qvn::waterfall::output_guardrails {

using guardrails::plan::kBlockedMessage;

// Nothing: the answer may go out. A failure: the guardrail's verdict (any change of the answer
// blocks it). No call when the context has no output guardrail or nothing was collected.
boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
    const AttemptContext& context, std::span<const tool_search::ToolSearchRound> rounds,
    std::span<const events::Event> events);

}  // namespace qvn::waterfall::output_guardrails
