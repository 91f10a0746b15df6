#include "base/latin1.hpp"

#include "base/utf8.hpp"

namespace qvn::latin1 {

std::string text(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string bytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto [code, length] = utf8::decode_lenient(text, i);
        // A lone byte above 0x7F starts no sequence; it reads as itself but is not U+0080..U+00FF.
        const bool latin1 = code < 0x80 || (length == 2 && code < 0x100);
        out += latin1 ? static_cast<char>(code) : '?';
        i += length;
    }
    return out;
}

}  // namespace qvn::latin1
