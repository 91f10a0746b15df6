// Compact JSON: the only way a JSON value becomes text.
#pragma once
#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace qvn::encode {

// Compact JSON: no whitespace, keys in insertion order, RFC 8259 escaping only, shortest
// round-trip floats (plain decimal for 1e-5 <= |x| < 1e16 with ".0" kept on integral
// values, otherwise d.ddde[-]N), non-finite numbers as null. Nothing when the text cannot be
// built (memory ran out).
std::optional<std::string> write_json(const boost::json::value& value);

// `write_json`, with the text "null" when it gives nothing: for wire texts that must be JSON.
std::string compact_json(const boost::json::value& value);

// Appends the compact form of the value to `out` (the hot-path form of compact_json).
void append_json(std::string& out, const boost::json::value& value);
// Appends a JSON string literal (quotes included) of the given UTF-8 text.
void append_json_string(std::string& out, std::string_view text);
// Appends a number in the float layout above.
void append_json_double(std::string& out, double value);

}  // namespace qvn::encode
