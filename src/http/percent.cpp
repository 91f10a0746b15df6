/*
 * Copies plain bytes and turns each %XX into its byte, then checks the finished string as UTF-8,
 * since one character may span several escapes.
 */
#include "http/percent.hpp"

#include "base/utf8.hpp"

namespace qvn::http {

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percent_decode_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must be there: at i = 0, "%4" leaves 2 bytes and fails, "%41" leaves 3 and
        // gives 'A'.
        if (2 >= text.size() - i) return std::nullopt;
        int hi = hex_value(text[i + 1]);
        int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    if (!utf8::valid(out)) return std::nullopt;
    return out;
}

}  // namespace qvn::http
