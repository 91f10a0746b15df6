// What every dialect step shares beneath the normalizer frame: the step's result types, the
// failures it raises and the small readers of provider frames.
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/tool_arguments.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::dialects {

using Events = std::vector<events::Event>;
using StepResult = std::expected<Events, errors::Failure>;
// Streamed tool calls by index; completed calls stay (the finished set).
using ToolCalls = std::map<std::uint32_t, events::ToolAccumulator>;

inline constexpr std::string_view kResponseLimitMessage = "provider output exceeded the gateway response limit";

// class malformed_response, failover eligible, not retryable on the same deployment.
errors::Failure malformed(std::string_view message);
// class provider_internal, "provider output exceeded the gateway response limit", no flags;
// never recovered at the stream's end.
errors::Failure response_limit_failure();
// class refusal, "provider refused the request", no reason, no flags.
errors::Failure refusal_failure();

// The frame's data as one JSON object (keys in received order). Text that is not JSON writes
// "malformed_stream_frame" and fails; another JSON value fails without a line.
std::expected<boost::json::object, errors::Failure> parse_object(std::string_view data);

// The member's text; empty when absent or null; label + " must be text" otherwise.
std::expected<std::string, errors::Failure> optional_text(const boost::json::object& object, std::string_view key,
                                                          std::string_view label);

// The text itself when it is 1 to 64 bytes of ASCII letters, digits, "-", "." and "_";
// otherwise "non-identifier".
std::string bounded_wire_token(std::string_view text);

// The bounded, masked detail line of a provider-declared error (at most 240 characters).
std::optional<std::string> provider_error_detail(std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 std::span<const std::string> mask_keep_list);

// {"event":"provider_declared_failure","dialect":...,"detail":...}
void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail);

}  // namespace qvn::dialects
