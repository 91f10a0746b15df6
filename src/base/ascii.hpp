// ASCII case: lower-casing and case-insensitive comparison (header names, codes, tokens).
// Bytes outside A-Z are left as they are. Also the trimming of spaces and tabs.
#pragma once
#include <string>
#include <string_view>

namespace qvn::ascii {

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text);
// Lower-cases `text` in place (no copy when it is lowercase already, as most names are).
void lower_in_place(std::string& text) noexcept;

bool iequals(std::string_view a, std::string_view b) noexcept;

// The text without leading and trailing spaces and horizontal tabs (HTTP's optional white
// space around header values and list elements).
std::string_view trim_blanks(std::string_view text) noexcept;

}  // namespace qvn::ascii
