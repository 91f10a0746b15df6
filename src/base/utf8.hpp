// UTF-8: strict validation and decoding (no overlong forms, surrogates or values above
// U+10FFFF), a lenient decoder for text already known to be UTF-8, the White_Space property,
// and the small text operations built on them (repair, counting, cutting, trimming).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::utf8 {

// A byte that continues a sequence (10xxxxxx) rather than starting one.
constexpr bool is_continuation(unsigned char byte) noexcept { return (byte & 0xC0U) == 0x80U; }

// Whether the bytes are strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool valid(std::string_view bytes);

// Decodes the scalar that starts at byte `i` (which must be < text.size()) and moves `i` past
// it; an invalid or truncated sequence yields nothing and moves `i` by one byte only.
std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i);

// Decodes the sequence that starts at byte `at` (< text.size()) by its lead byte and
// continuation bytes alone: {code point, length}. A byte that does not start a complete
// sequence reads as itself with length 1. For text already checked to be UTF-8.
std::pair<char32_t, std::size_t> decode_lenient(std::string_view text, std::size_t at) noexcept;

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text with every byte that does not start a valid sequence replaced by U+FFFD, one
// replacement per byte; valid text comes back unchanged.
std::string lossy(std::string_view bytes);

// Characters (Unicode scalar values) of valid UTF-8 text: the bytes that are not continuation
// bytes.
std::size_t character_count(std::string_view text) noexcept;

// The first `count` characters of the text; a byte that does not start a valid sequence
// counts as one character.
std::string_view first_characters(std::string_view text, std::size_t count);

// The text without its leading, or leading and trailing, White_Space characters. A byte that
// does not start a valid sequence is not white space, so trimming stops there.
std::string_view trim_start_white_space(std::string_view text);
std::string_view trim_white_space(std::string_view text);

}  // namespace qvn::utf8
