// Tolerant reading of provider error documents and extraction of the provider's own words
// (message, code, parameter) from the shapes the OpenAI family of APIs and its imitators use.
#pragma once
#include "base/utf8.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qvn::error_envelope {

// The words of one provider error. `message` and `nested_error` borrow from the parsed
// document, which must outlive the envelope.
struct ErrorEnvelope {
    std::optional<std::string_view> message;
    std::optional<std::string> code;  // or the error type, reason or status code
    std::optional<std::string> param;  // possibly empty
    const boost::json::object* nested_error = nullptr;

    // The relaying service's metadata: the nested error's "metadata" when it is an object.
    const boost::json::value* relay_metadata() const;
};

// The first JSON value of the text (leading JSON white space skipped; what follows an
// object, array or string is ignored, a bare scalar must end at a delimiter), or nothing.
std::optional<boost::json::value> parse_error_document(std::string_view text);

std::optional<ErrorEnvelope> openai_family_envelope(const boost::json::value& document);

// A number's JSON text or a non-empty string; nothing for anything else (or no value).
std::optional<std::string> token(const boost::json::value* value);

// Unicode white-space trimming, also under the names the dialect normalizers use.
using utf8::trim_start_white_space;
using utf8::trim_white_space;

}  // namespace qvn::error_envelope
