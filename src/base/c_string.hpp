// Texts that reach the C library as NUL-terminated strings (paths, host names): one holding a
// NUL would be cut there, so it is refused, with Python's own words for it.
#pragma once
#include <string_view>

namespace qvn::c_string {

inline constexpr std::string_view kEmbeddedNullByte = "embedded null byte";

inline bool embeds_null(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace qvn::c_string
