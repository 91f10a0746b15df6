/*
 * Decodes percent-escapes in one pass over the text, then deals with UTF-8 on the whole result:
 * the strict decoder refuses bad input, the lossy one replaces it.
 */
#include "base/percent.hpp"

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace qvn::percent {

std::optional<std::string> decode_utf8(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_space) {
            out.push_back(' ');
            continue;
        }
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Both digits must exist: "%4" has 2 characters left and is refused, "%41" has 3 and
        // passes.
        if (2 >= text.size() - i) return std::nullopt;
        const int high = hex::digit_value(text[i + 1]);
        const int low = hex::digit_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    // Checked only at the end, since one character may span several escapes, as in "%C3%A9".
    if (!utf8::valid(out)) return std::nullopt;
    return out;
}

std::string decode_form_lossy(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // `low` is read only after a valid `high`, so `low >= 0` alone means a complete escape. In
        // "%4G" the "%" is kept and the next rounds copy "4" and "G".
        const int high = c == '%' && i + 2 < text.size() ? hex::digit_value(text[i + 1]) : -1;
        const int low = high >= 0 ? hex::digit_value(text[i + 2]) : -1;
        if (c == '+') {
            out += ' ';
        } else if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            out += c;
        }
    }
    return utf8::lossy(out);
}

void append_escape(std::string& out, unsigned char byte) {
    out += '%';
    out += hex::kUpperDigits[byte >> 4];
    out += hex::kUpperDigits[byte & 0x0F];
}

}  // namespace qvn::percent
