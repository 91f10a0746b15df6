// Percent-encoding: decoding path segments and form fields, escaping single bytes.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvn::percent {

// Decodes "%XX" escapes (hex digits in either case), and '+' as a space when `plus_is_space`
// (form encoding); nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> decode_utf8(std::string_view text, bool plus_is_space = false);

// Form decoding that never fails, for lenient query readers: '+' is a space and "%XX" one byte,
// a '%' without two hex digits stays itself, and bytes that are not UTF-8 become U+FFFD.
std::string decode_form_lossy(std::string_view text);

// Appends the byte as "%XX" with upper-case digits.
void append_escape(std::string& out, unsigned char byte);

}  // namespace qvn::percent
