// Percent-encoding: decoding path segments and form fields, escaping single bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvn::percent {

// Decodes "%XX" escapes (hex digits in either case), and '+' as a space when `plus_is_space`
// (form encoding); nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> decode_utf8(std::string_view text, bool plus_is_space = false);

// Appends the byte as "%XX" with upper-case digits.
void append_escape(std::string& out, unsigned char byte);

}  // namespace qvn::percent
