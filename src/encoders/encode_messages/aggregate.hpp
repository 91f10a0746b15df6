// The non-streamed Anthropic "message" body from the collected events of one attempt: the
// content array built slot by slot in event order.
#pragma once
#include "encoders/encode/chat_body.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvn::encode_messages::aggregate {

// A slot holds a block, or is reserved (empty) for a tool call that has not completed yet.
using ContentSlots = std::vector<std::optional<boost::json::value>>;
using ThinkingSlots = std::unordered_map<std::uint32_t, std::size_t>;

// The slot of the thinking block of that index, appending an empty thinking block first when
// the index has none.
std::size_t thinking_slot(ContentSlots& slots, ThinkingSlots& thinking_slots, std::uint32_t index);

std::expected<encode::AggregatedCompletion, qvn::errors::PublicError> completed_messages_body_with_reasoning(
    std::string_view request_id, std::string_view model, const std::vector<events::Event>& events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& sealed_carrier,
    bool pass_route_reasoning, bool display_reasoning);

}  // namespace qvn::encode_messages::aggregate
