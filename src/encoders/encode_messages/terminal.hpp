// The fixed shapes of an Anthropic Messages answer: the closing message_delta body, the usage
// object, and the Anthropic error body (the error shape of the whole Messages surface).
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>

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

// The four counts of a usage object, in its member order.
struct UsageCounts {
    std::uint64_t input = 0;
    std::uint64_t cache_creation = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t output = 0;
};
// The counts `messages_usage` writes.
UsageCounts messages_usage_counts(const events::Usage* usage);
// The usage object of the counts as compact JSON appended to `out` (the bytes of `usage_object`).
void append_usage_object(std::string& out, const UsageCounts& counts);

}  // namespace usage

namespace errors {

// {"type":"error","error":{"type","message"[,"refusal_reason"]}}
boost::json::value anthropic_error_body(const qvn::errors::PublicError& error);

}  // namespace errors

}  // namespace qvn::encode_messages
