// Reasoning items of the Responses encoder: provider summaries, thinking blocks, displayed
// reasoning and the one route-reasoning item of an answer (operations in route_reasoning.cpp),
// and the item identifiers they mint.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace qvn::encode_responses::route_reasoning {

// The key of the first displayed-reasoning item; later ones count down from it.
inline constexpr std::uint32_t kFirstDisplayedReasoningKey = 4294967294u;

// "rs" over the response id, ":thinking:" and the thinking block index.
std::string thinking_item_id(std::string_view response_id, std::uint32_t block_index);
// "rs" over the response id and ":fireworks".
std::string route_item_id(std::string_view response_id);
// "item" over the response id, ":reasoning:" and the displayed-reasoning key.
std::string displayed_item_id(std::string_view response_id, std::uint32_t key);

}  // namespace qvn::encode_responses::route_reasoning
