// Percent-decoding of path parameters: a decoded parameter is UTF-8 and as long as the escapes
// say, the case of hex digits does not matter, and re-encoding a decoded parameter (every byte,
// or only those outside the unreserved set) decodes to it again.
#include "base/percent.hpp"
#include "base/utf8.hpp"
#include "check.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using qvn::fuzz::check;

bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

char flip_case(char c) {
    if (c >= 'a' && c <= 'f') return static_cast<char>(c - 'a' + 'A');
    if (c >= 'A' && c <= 'F') return static_cast<char>(c - 'A' + 'a');
    return c;
}

bool unreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

std::string encode(std::string_view bytes, bool every_byte, bool lower_hex) {
    const char* digits = lower_hex ? "0123456789abcdef" : "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!every_byte && unreserved(c)) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = qvn::percent::decode_utf8(text);

    if (text.find('%') == std::string_view::npos) {
        // Nothing to decode: the text itself when it is UTF-8.
        check(decoded.has_value() == qvn::utf8::valid(text));
        if (decoded) check(*decoded == text);
    }
    if (decoded) {
        check(qvn::utf8::valid(*decoded));
        const auto escapes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '%'));
        check(decoded->size() == text.size() - 2 * escapes);
    }

    // Upper- and lower-case hex digits are the same escape.
    std::string flipped(text);
    for (std::size_t i = 0; i + 2 < flipped.size(); ++i) {
        if (flipped[i] == '%' && hex(flipped[i + 1]) && hex(flipped[i + 2])) {
            flipped[i + 1] = flip_case(flipped[i + 1]);
            flipped[i + 2] = flip_case(flipped[i + 2]);
        }
    }
    check(qvn::percent::decode_utf8(flipped) == decoded);

    // Whatever decodes, re-encoded in any of the usual ways, decodes to the same bytes; and a
    // UTF-8 text fully encoded decodes to itself.
    if (decoded) {
        check(qvn::percent::decode_utf8(encode(*decoded, true, false)) == decoded);
        check(qvn::percent::decode_utf8(encode(*decoded, false, true)) == decoded);
    }
    const auto raw = qvn::percent::decode_utf8(encode(text, true, size % 2 == 0));
    check(raw.has_value() == qvn::utf8::valid(text));
    if (raw) check(*raw == text);
    return 0;
}
