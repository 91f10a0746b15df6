// Completing streamed tool calls: one call, or every open call at a stream's end.
#pragma once
#include "dialects/step.hpp"
#include "failures/errors.hpp"
#include "events/tool_arguments.hpp"

#include <cstdint>
#include <expected>

namespace qvn::dialects {

// Completes one call: "{}" for an announced call without arguments, a phantom dropped with
// "tool_call_phantom_dropped", refused arguments with "malformed_tool_arguments" and the failure.
// A call that is already finished yields nothing: no call is completed twice.
std::expected<void, errors::Failure> complete_streamed_tool(std::uint32_t index, events::ToolAccumulator& tool,
                                                            Events& events);
// A truncated response: custom calls and complete JSON objects complete, others drop silently.
std::expected<void, errors::Failure> complete_streamed_tool_truncated(std::uint32_t index,
                                                                      events::ToolAccumulator& tool, Events& events);
// Every unfinished call in index order; the first failure discards the list.
StepResult finish_open_tools(ToolCalls& open_tools);
StepResult finish_open_tools_truncated(ToolCalls& open_tools);

}  // namespace qvn::dialects
