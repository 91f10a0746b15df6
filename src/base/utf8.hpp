// Strict UTF-8 decoding, one Unicode scalar value at a time (no overlong forms, surrogates
// or values above U+10FFFF).
#pragma once
#include <cstddef>
#include <optional>
#include <string_view>

namespace qvn::utf8 {

// Whether the bytes are strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid(std::string_view bytes);

// Decodes the scalar that starts at byte `i` (which must be < text.size()) and moves `i` past
// it; an invalid or truncated sequence yields nothing and moves `i` by one byte only.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i);

}  // namespace qvn::utf8
