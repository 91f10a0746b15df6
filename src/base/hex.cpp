#include "base/hex.hpp"

namespace qvn::hex {

void append_lower(std::string& out, std::span<const unsigned char> bytes) {
    // One resize for the whole run: a push per digit checked the capacity every time. The length
    // is returned as computed: libstdc++ 12 passes the grown capacity when the text has to grow.
    const std::size_t old = out.size();
    const std::size_t size = old + 2 * bytes.size();
    out.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
        char* at = buffer + old;
        for (unsigned char byte : bytes) {
            *at++ = kLowerDigits[byte >> 4];
            *at++ = kLowerDigits[byte & 0x0F];
        }
        return size;
    });
}

std::string lower(std::span<const unsigned char> bytes) {
    std::string out;
    append_lower(out, bytes);
    return out;
}

void append_number(std::string& out, unsigned __int128 value) {
    char digits[32];
    std::size_t n = 0;
    do {
        digits[n++] = kLowerDigits[static_cast<unsigned>(value & 0xF)];
        value >>= 4;
    } while (value != 0);
    while (n > 0) out += digits[--n];
}

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace qvn::hex
