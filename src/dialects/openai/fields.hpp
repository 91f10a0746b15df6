// Typed readers of OpenAI Responses fields: indexes, identities, item status, message phase,
// tool caller and error code.
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::dialects::openai {

// The labels of the indexes Responses frames and items carry.
inline constexpr std::string_view kOutputIndexLabel = "OpenAI output_index";
inline constexpr std::string_view kContentIndexLabel = "OpenAI content_index";

// A non-negative integer up to 4,294,967,295: label + " must be a non-negative integer"
// (also when absent) or label + " exceeds the supported range".
std::expected<std::uint32_t, errors::Failure> openai_index(const boost::json::object& object, std::string_view key,
                                                           std::string_view label);

// Text of 1 to 256 characters (Unicode scalar values): label + " must be text" or
// label + " must contain between 1 and 256 characters".
std::expected<std::string, errors::Failure> openai_identity(const boost::json::object& object, std::string_view key,
                                                            std::string_view label);

// Absent or null: nothing; otherwise as openai_identity.
std::expected<std::optional<std::string>, errors::Failure> optional_openai_identity(const boost::json::object& object,
                                                                                    std::string_view key,
                                                                                    std::string_view label);

// The item's "status": absent or null gives nothing.
std::expected<std::optional<events::ProviderOutputItemStatus>, errors::Failure> openai_status(
    const boost::json::object& item);

// The message item's "phase": absent or null gives nothing.
std::expected<std::optional<events::MessagePhase>, errors::Failure> openai_message_phase(
    const boost::json::object& item);

// The item's "caller": absent or null gives nothing, an object a copy, else label + " must be an object".
std::expected<std::optional<boost::json::object>, errors::Failure> optional_openai_caller(
    const boost::json::object& item, std::string_view label);

// Text as given, a signed 64-bit integer as its decimal text; nothing for anything else.
std::optional<std::string> error_code_text(const boost::json::value& value);
std::optional<std::string> error_code_text(const boost::json::value* value);

}  // namespace qvn::dialects::openai
