// The fixed shapes of an Anthropic Messages answer: the closing message_delta body, the usage
// object, and the Anthropic error body (the error shape of the whole Messages surface).
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <boost/json/value.hpp>

#include <cstdint>

namespace qvn::encode_messages {

namespace terminal {

// {"stop_reason","stop_sequence"[,"safeguard_results"]} for the terminal event.
boost::json::value message_delta_body(const events::Event& terminal, bool tool_use_started,
                                      const boost::json::value* safeguard_results);

// "end_turn", "tool_use", "max_tokens", "stop_sequence" or "pause_turn".
std::string_view stop_reason(const events::Event& terminal, bool tool_use_started);

}  // namespace terminal

namespace usage {

// {"input_tokens","cache_creation_input_tokens","cache_read_input_tokens","output_tokens"}
boost::json::value usage_object(std::uint64_t input, std::uint64_t cache_creation, std::uint64_t cache_read,
                                std::uint64_t output);

// The usage object of a usage (input net of cache reads and writes); zeros without a usage
// that reported both input and output.
boost::json::value messages_usage(const events::Usage* usage);

}  // namespace usage

namespace errors {

// {"type":"error","error":{"type","message"[,"refusal_reason"]}}
boost::json::value anthropic_error_body(const qvn::errors::PublicError& error);

}  // namespace errors

}  // namespace qvn::encode_messages
