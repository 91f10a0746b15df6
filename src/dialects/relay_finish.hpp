// Closing streamed tool calls at a declared finish: a call whose JSON arguments stop in the
// middle of a fragment is dropped (and reported) instead of failing the whole answer.
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/tool_arguments.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <string_view>
#include <vector>

namespace qvn::dialects::relay_finish {

struct FinishedTools {
    std::vector<events::Event> events;
    bool cut = false;  // a call was dropped because its arguments were cut mid-fragment
};

// true when the unfinished, non-custom call's arguments open an object and end before it is
// complete; the call is then marked finished and "tool_arguments_cut_mid_fragment" is written.
bool drop_cut_call(events::ToolAccumulator& tool, std::string_view declared);

// Every unfinished call in index order: cut calls dropped, the others completed. The first
// completion failure discards the events.
std::expected<FinishedTools, errors::Failure> finish_open_tools_relay(
    std::map<std::uint32_t, events::ToolAccumulator>& open_tools, std::string_view declared);

// One call at its item's end (declared "completed"): true when dropped as cut.
std::expected<bool, errors::Failure> complete_streamed_tool_or_drop_cut(std::uint32_t index,
                                                                        events::ToolAccumulator& tool,
                                                                        std::vector<events::Event>& events);

}  // namespace qvn::dialects::relay_finish
