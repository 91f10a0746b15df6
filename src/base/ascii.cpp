/*
 * Lower-cases and compares text by the ASCII rule of `lower(char)`, whatever the locale, and trims
 * spaces and tabs.
 */
#include "base/ascii.hpp"

#include "base/swar.hpp"

namespace qvn::ascii {

std::string lower(std::string_view text) {
    std::string out(text);
    lower_in_place(out);
    return out;
}

void lower_in_place(std::string& text) noexcept {
    // Most names come lowercase: eight bytes at a time until a word holds an uppercase letter.
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        if (swar::upper(swar::load(text.data() + i))) break;
    }
    // Resumes at the word that stopped the loop above, and also covers the last size % 8 bytes: a
    // 7-byte name is handled here alone.
    for (; i < text.size(); ++i) text[i] = lower(text[i]);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The result is a view into the caller's text, so it lives no longer than that text.
std::string_view trim_blanks(std::string_view text) noexcept {
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace qvn::ascii
