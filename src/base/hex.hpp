// Hexadecimal digits: writing bytes and numbers, reading one digit.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace qvn::hex {

inline constexpr char kLowerDigits[] = "0123456789abcdef";
inline constexpr char kUpperDigits[] = "0123456789ABCDEF";

// Two lower-case digits a byte, high nibble first.
void append_lower(std::string& out, std::span<const unsigned char> bytes);
std::string lower(std::span<const unsigned char> bytes);
// The number in lower-case digits without leading zeros ("0" for zero).
void append_number(std::string& out, unsigned __int128 value);
// The value of one hex digit in either case; -1 for any other byte.
int digit_value(char c);

}  // namespace qvn::hex
