// Function and custom tool calls of the OpenAI Responses dialect: their output items, argument
// and input fragments, final texts and completion, checked against what was streamed.
#pragma once
#include "dialects/frame.hpp"
#include "dialects/openai/items.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <optional>

namespace qvn::dialects::openai::responses_tools {

// "response.output_item.added" of a "function_call" (custom false) or "custom_tool_call" item.
StepResult item_added(NormalizerFrame& n, ResponsesItems& items, std::uint32_t output_index, bool custom,
                      std::optional<events::ProviderOutputItemStatus> status, const boost::json::object& item);

// "response.output_item.done" of such an item, after its index was marked completed.
StepResult item_done(NormalizerFrame& n, ResponsesItems& items, std::uint32_t output_index, bool custom,
                     std::optional<events::ProviderOutputItemStatus> status, const boost::json::object& item);

// "response.function_call_arguments.delta" (custom false), "response.custom_tool_call_input.delta".
StepResult fragment(NormalizerFrame& n, const boost::json::object& frame, bool custom);

// "response.function_call_arguments.done" (custom false), "response.custom_tool_call_input.done".
StepResult final_text(NormalizerFrame& n, const boost::json::object& frame, bool custom);

// A final argument or input text checked against the streamed fragments; fills a call that
// streamed none (its delta appended to `events`).
std::expected<void, errors::Failure> reconcile_arguments(NormalizerFrame& n, std::uint32_t index,
                                                         std::string_view final_text, Events& events);

}  // namespace qvn::dialects::openai::responses_tools
