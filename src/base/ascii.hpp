// ASCII case: lower-casing and case-insensitive comparison (header names, codes, tokens).
// Bytes outside A-Z are left as they are.
#pragma once
#include <string>
#include <string_view>

namespace qvn::ascii {

constexpr char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text);

bool iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace qvn::ascii
