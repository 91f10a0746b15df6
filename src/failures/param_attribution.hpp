// What a provider's error body says about the request: the rejected parameter, the error
// code, the model-not-found signal and a masked, bounded detail sentence; and the one masking
// step for provider text kept in failures and diagnostic lines.
#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvn::param_attribution {

// Words of provider text that, ignoring ASCII case, equal an entry are never masked.
using KeepList = std::span<const std::string>;

// Every reader takes the attempt's dialect by its wire name ("openai_responses",
// "openai_compatible", "anthropic_messages", "gemini_generate_content",
// "bedrock_converse_stream", "veltrane_orbitalis"); a name with no error shape of its own
// reads like the decision dialect. `body` is the raw error body.
std::optional<std::string> rejected_parameter(std::string_view dialect, std::string_view body);
std::optional<std::string> rejected_code(std::string_view dialect, std::string_view body);
bool generic_error_code(std::string_view code);
std::optional<std::string> rejected_detail(std::string_view dialect, std::string_view body, KeepList keep_list);
bool rejected_model_not_found(std::string_view dialect, std::string_view body);
std::optional<std::string> error_message_field(std::string_view dialect, const boost::json::value& document);

// Trimmed; text holding a control character (but tab) or white space other than space and
// tab is dropped; runs of spaces and tabs collapse; then masked and bounded.
std::optional<std::string> sanitized_detail(std::string_view text, KeepList keep_list);

// Identifier-like words become "[redacted]" and the line is cut to 240 characters (Unicode
// scalar values, the last one an ellipsis when cut). Bytes that are not UTF-8 become U+FFFD.
std::string bounded_masked_line(std::string_view text, KeepList keep_list);

// The text between a leading backquote and the next one.
std::optional<std::string> quoted_leading_name(std::string_view text);

// 'temperature', 'messages[0].content', 'tools[2].function.name'; at most 128 bytes.
bool valid_parameter_path(std::string_view text);

// A word core with at least one ASCII digit and one ASCII letter.
bool carries_provider_identifier(std::string_view core);

}  // namespace qvn::param_attribution
