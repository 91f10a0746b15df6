// The non-streamed Responses body: the stream encoder run over a collected event list, keeping
// the response object of its terminal event.
#pragma once
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::encode_responses::aggregate {

// 502 "all_routes_failed" "Responses encoding produced no terminal result." of type "api_error".
errors::PublicError no_terminal_result_error();

// Distinct, in order of first occurrence: the names of completed tool calls and the item types
// ending in "_call" of completed hosted tool items.
std::vector<std::string> responses_tool_names(const std::vector<events::Event>& events);

// The body is exactly the "response" of the terminal frame a stream of the same inputs ends
// with; a failed terminal returns its failure without running the encoder.
std::expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_with_gateway_tools(
    std::string_view request_id, std::string_view model, std::int64_t created_at,
    envelope::ResponsesEnvelope envelope, const std::vector<events::Event>& events,
    const std::optional<std::string>& sealed_carrier, const WebSearch* web_search,
    const ToolSearchPrelude* prelude);

}  // namespace qvn::encode_responses::aggregate
