// The shared writers: compact JSON (the only way a JSON value becomes text), the
// deterministic public identifiers, and the Chat Completions data frame.
#pragma once
#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace qvn::encode {

// Compact JSON: no whitespace, keys in insertion order, RFC 8259 escaping only, shortest
// round-trip floats (plain decimal for 1e-5 <= |x| < 1e16 with ".0" kept on integral
// values, otherwise d.ddde[-]N), non-finite numbers as null. Never fails: "null" at worst.
std::string compact_json(const boost::json::value& value);

// Appends the compact form of the value to `out` (the hot-path form of compact_json).
void append_json(std::string& out, const boost::json::value& value);
// Appends a JSON string literal (quotes included) of the given UTF-8 text.
void append_json_string(std::string& out, std::string_view text);
// Appends a number in the float layout above.
void append_json_double(std::string& out, double value);

// prefix + "_" + the first 32 lowercase hex digits of SHA-256(hashed).
std::string stable_public_id(std::string_view prefix, std::string_view hashed);

// "data: " + compact JSON + "\n\n".
std::string chat_data(const boost::json::value& value);

}  // namespace qvn::encode
