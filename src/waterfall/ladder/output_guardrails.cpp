/*
 * Has an answer that was collected whole checked by the output guardrail before it goes out. The
 * context's guardrail builds the hosted-search events that stand in front; inspect_outward appends
 * the answer's own events, has the lot enforced, and compares the text form before and after. The
 * caller gets back only a verdict, not events, so a decision that alters the answer has to end as
 * a block.
 */
#include "waterfall/ladder/output_guardrails.hpp"

#include "guardrails/output.hpp"
#include "guardrails/plan.hpp"
#include "hosted/tool_search_prelude.hpp"
#include "hosted/web_search.hpp"

#include <iterator>
#include <string>
#include <utility>

namespace qvn::waterfall::output_guardrails {

std::vector<events::Event> OutputGuardrailContext::events(std::string_view request_id,
                                                          std::span<const tool_search::ToolSearchRound> rounds) const {
    std::vector<events::Event> prelude;
    if (web_search) prelude = web_search::web_search_prelude_events(*web_search, request_id);
    // Tool search events follow those of the web search, in the event form of the surface the
    // client called.
    auto searches = responses_surface ? tool_search::responses_prelude_events(rounds, request_id)
                                      : tool_search::messages_prelude_events(rounds, request_id);
    prelude.insert(prelude.end(), std::make_move_iterator(searches.begin()), std::make_move_iterator(searches.end()));
    return prelude;
}

boost::asio::awaitable<std::optional<errors::Failure>> inspect_outward(
    const AttemptContext& context, std::span<const tool_search::ToolSearchRound> rounds,
    std::span<const events::Event> events) {
    if (!context.output_guardrail) co_return std::nullopt;
    std::vector<events::Event> collected = context.output_guardrail->events(context.request_id, rounds);
    collected.insert(collected.end(), events.begin(), events.end());
    if (collected.empty()) co_return std::nullopt;

    // What the guardrail is shown; a decision that shows anything else was a modification.
    const std::string shown = guardrails::output_argument(context.request_id, collected);
    // The events are moved away here, so the text to compare against has to be taken before this
    // line.
    auto enforce = guardrails::enforce_collected_output(std::move(collected), context.bridge, context.request_id);
    auto decision = co_await std::move(enforce);
    if (!decision) co_return std::move(decision.error());
    // A collected answer never goes out in modified form.
    if (guardrails::output_argument(context.request_id, *decision) != shown)
        co_return guardrails::plan::block_failure();
    co_return std::nullopt;
}

}  // namespace qvn::waterfall::output_guardrails
