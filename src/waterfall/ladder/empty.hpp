// Attempts whose provider turn ended before any client-visible output: the empty-completion
// failure the ladder may retry, and the settlement of a legitimate answer without output.
#pragma once
#include "admission/attempt_guard.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "hosted/tool_search.hpp"
#include "replay/retention.hpp"
#include "waterfall/ladder/attempt_context.hpp"
#include "waterfall/ladder/outcome.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::waterfall::empty {

using responses_retention::kRememberMethod;

// Class empty_completion; both retry flags set unless the rung produces images.
errors::Failure empty_completion_failure(bool image_output);

// Checks the answer (the events, a usage event when usage is known, the terminal) with the
// output guardrail, calls "remember" when the request prepared it and settles the attempt (final)
// in one bridge job, and answers `Settled`, `Internal` or `Rejected`.
boost::asio::awaitable<attempt::AttemptOutcome> settle_output_less(
    std::optional<events::Usage> usage, std::vector<events::Event> events, std::vector<std::string> tool_names,
    events::Event terminal, const AttemptContext& context, settlement::AttemptGuard& guard,
    std::vector<tool_search::ToolSearchRound> rounds, std::size_t depth, bool repaired);

}  // namespace qvn::waterfall::empty
