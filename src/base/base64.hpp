// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding): a strict decoder that
// accepts only the canonical encoding, and the encoder that produces it.
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::base64 {

std::string encode(std::string_view bytes);
// The encoding of `bytes` appended to `out`. Pieces whose sizes are multiples of three, appended
// one after another, give the encoding of the whole (only the last may carry padding).
void encode_append(std::string& out, std::string_view bytes);
// Encodes bytes that arrive in pieces of any size: whole groups of three go out as they come,
// up to two bytes wait for the next piece, and `finish` writes what is left with its padding.
class StreamEncoder {
public:
    void append(std::string& out, std::string_view bytes);
    void finish(std::string& out);

private:
    char carry_[2] = {};
    std::size_t carried_ = 0;
};
// The length of the encoding of n bytes.
constexpr std::size_t encoded_size(std::size_t n) { return (n / 3 + (n % 3 != 0)) * 4; }

// The decoded bytes, or nothing unless the text is canonical: a length that is a multiple
// of 4, only alphabet characters (no white space or line breaks), "=" only as the one or
// two final padding characters, and zero unused bits before the padding. Callers bound
// the text length before calling; the result is at most three quarters of it.
std::optional<std::string> decode(std::string_view text);

}  // namespace qvn::base64
