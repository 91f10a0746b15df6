// Header values are Latin-1: their bytes as UTF-8 text and back.
#pragma once
#include <string>
#include <string_view>

namespace qvn::latin1 {

// Each byte as the code point of the same value, written as UTF-8.
std::string text(std::string_view bytes);

// Code points up to U+00FF as one byte each; anything else (and any byte that does not start
// a sequence) becomes "?".
std::string bytes(std::string_view text);

}  // namespace qvn::latin1
