// The completed tool-search rounds replayed to the client before the provider's answer: a
// server tool use and its result block per round (Messages), a search call item and its output
// item per round (Responses).
#pragma once
#include "events/events.hpp"
#include "hosted/tool_search.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::tool_search {

// The names of the two hosted search tools as their replayed calls show them.
inline constexpr std::string_view kRegexToolName = "tool_search_tool_regex";
inline constexpr std::string_view kQueryToolName = "tool_search_tool_bm25";

// Event keys are negative signed 32-bit values written in the events' unsigned fields; -1
// belongs to the web-search replay.
constexpr std::uint32_t signed_key(std::int64_t key) noexcept { return static_cast<std::uint32_t>(key); }

// request id + ":tool_search:" + position: the seed of a round's identifiers.
std::string round_seed(std::string_view request_id, std::size_t position);

// Four events per round, in round order: server tool use started, its one argument fragment,
// completed, and the "tool_search_tool_result" block; key -2 - i.
std::vector<events::Event> messages_prelude_events(std::span<const ToolSearchRound> rounds,
                                                   std::string_view request_id);

// Four events per round: the "tool_search_call" item started and completed (key -2 - 2i), then
// the "tool_search_output" item started and completed (key -3 - 2i).
std::vector<events::Event> responses_prelude_events(std::span<const ToolSearchRound> rounds,
                                                    std::string_view request_id);

}  // namespace qvn::tool_search
