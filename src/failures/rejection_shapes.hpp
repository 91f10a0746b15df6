// Recognisers of provider refusals whose shape the generic error classification cannot see:
// filtered choices, relayed and undecodable intermediary errors, refused encrypted reasoning,
// blocked accounts and missing stored references.
#pragma once
#include "failures/account_policy_block.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qvn::rejection_shapes {

struct FilteredChoice {
    std::string reason;                  // the refusal code, else "safety" or "content_filter"
    std::optional<std::string> message;  // the filter error's message, untrimmed
};

struct DecodeFailure {
    std::optional<std::string> code;
    std::string message;
};

// A chat body whose first choice a content filter stopped.
std::optional<FilteredChoice> filtered_choice(const boost::json::value& body);

// The first text of error.message, message, detail, error; trimmed, empty counting as none.
std::optional<std::string> json_error_sentence(const boost::json::value& document);

// The provider's own message behind an intermediary's "Provider returned error".
std::optional<std::string> upstream_relayed_message(const boost::json::value& metadata, std::string_view message);

// "Failed to decode error response: … raw: <provider text>" from an intermediary.
std::optional<DecodeFailure> relayed_decode_failure(std::string_view text);

// The provider's words when it refuses encrypted reasoning content it could not verify: the
// error code, or a sentence that opens with the first quote and holds the second.
inline constexpr std::string_view kEncryptedContentCode = "invalid_encrypted_content";
inline constexpr std::string_view kEncryptedContentQuoteStart = "The encrypted content ";
inline constexpr std::string_view kEncryptedContentQuoteEnd = " could not be verified";

// The code or the message (leading white space ignored) says the encrypted content was refused.
bool encrypted_content_refused(std::optional<std::string_view> code, std::optional<std::string_view> message);

// The provider refused encrypted reasoning content it could not verify (also when relayed).
bool encrypted_reasoning_verdict(const boost::json::value& document);

// For an OpenAI error object: the request names a stored item, response or conversation
// that does not exist.
bool rejected_caller_reference_not_found(const boost::json::value& error);

}  // namespace qvn::rejection_shapes
