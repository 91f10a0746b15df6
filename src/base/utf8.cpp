/*
 * Checks, decodes, repairs and trims UTF-8 text. The strict rules are written twice: in a
 * validator that scans a whole buffer quickly, and in a decoder that takes one scalar at a time
 * and steps one byte past anything invalid. Repair, cutting and trimming are loops over that
 * decoder, so they split damaged text the same way. A change to what counts as valid has to be
 * made in both places.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qvn::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

bool valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
    while (i < n) {
        // Provider JSON is mostly ASCII: skip it 32 bytes, then 8 bytes at a time.
        while (n - i >= 32) {
            std::uint64_t words[4];
            std::memcpy(words, p + i, sizeof words);
            // OR-ing the words keeps every high bit, so one test covers all 32 bytes. A hit only
            // ends this loop; the code below finds the byte.
            if (((words[0] | words[1] | words[2] | words[3]) & kHighBits) != 0) break;
            i += 32;
        }
        if (i == n) break;
        if (n - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if ((word & kHighBits) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char lead = p[i];
        if (lead < 0x80U) {
            ++i;
        } else if (lead < 0xC2U) {
            return false;  // continuation byte or overlong two-byte form
        } else if (lead < 0xE0U) {
            if (n - i < 2 || !is_continuation(p[i + 1])) return false;
            i += 2;
        } else if (lead < 0xF0U) {
            if (n - i < 3) return false;
            const unsigned char second = p[i + 1];
            if (!is_continuation(second) || !is_continuation(p[i + 2])) return false;
            // E0 9F BF would give U+07FF, which fits in two bytes; ED A0 80 would give U+D800, the
            // first surrogate.
            if (lead == 0xE0U && second < 0xA0U) return false;  // overlong
            if (lead == 0xEDU && second > 0x9FU) return false;  // surrogate
            i += 3;
        } else if (lead < 0xF5U) {
            if (n - i < 4) return false;
            const unsigned char second = p[i + 1];
            if (!is_continuation(second) || !is_continuation(p[i + 2]) || !is_continuation(p[i + 3])) return false;
            // F0 8F BF BF would give U+FFFF, which fits in three bytes; F4 90 80 80 would give
            // U+110000.
            if (lead == 0xF0U && second < 0x90U) return false;  // overlong
            if (lead == 0xF4U && second > 0x8FU) return false;  // above U+10FFFF
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}


std::optional<char32_t> next_scalar(std::string_view text, std::size_t& i) {
    unsigned char b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t need = 0;
    char32_t cp = 0;
    // The smallest value that needs the sequence's length: C0 80 decodes to 0, below 0x80, and is
    // refused as overlong.
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        need = 1, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        need = 2, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        need = 3, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        return std::nullopt;
    }
    // The last byte needed sits at i + need. With E2 82 ending the text, i + 2 equals the size, so
    // the sequence is truncated.
    if (i + need >= text.size()) {
        ++i;
        return std::nullopt;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        unsigned char b = static_cast<unsigned char>(text[i + k]);
        if (!is_continuation(b)) {
            ++i;
            return std::nullopt;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return std::nullopt;
    }
    i += need + 1;
    return cp;
}

std::pair<char32_t, std::size_t> decode_lenient(std::string_view s, std::size_t at) noexcept {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > s.size()) return {b, 1};
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        auto cont = static_cast<unsigned char>(s[at + i]);
        if (!is_continuation(cont)) return {b, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    // Unlike next_scalar, nothing here checks the range: C0 80 comes back as {0, 2}.
    return {c, len};
}

std::string lossy(std::string_view bytes) {
    if (valid(bytes)) return std::string(bytes);
    std::string out;
    // A guess, not a bound: each invalid byte grows to three, and append reallocates when that is
    // not enough.
    out.reserve(bytes.size() + bytes.size() / 2);
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t at = i;
        if (next_scalar(bytes, i)) {
            out.append(bytes.substr(at, i - at));
        } else {
            out.append(kReplacement);
        }
    }
    return out;
}

std::size_t character_count(std::string_view text) noexcept {
    std::size_t count = 0;
    for (unsigned char c : text) count += !is_continuation(c);
    return count;
}

std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    // The result can be ignored because i moves forward either way, and never past the end.
    for (std::size_t n = 0; n < count && i < text.size(); ++n) next_scalar(text, i);
    return text.substr(0, i);
}

std::string_view trim_start_white_space(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = i;
        auto c = next_scalar(text, i);
        // Cuts at the character's start, as i has already moved past it.
        if (!c || !is_white_space(*c)) return text.substr(at);
    }
    return {};
}

std::string_view trim_white_space(std::string_view text) {
    text = trim_start_white_space(text);
    // Walks back one character at a time. A valid sequence starts at a byte that is not a
    // continuation byte, so the last character starts at the nearest such byte within four
    // bytes of the end, or is a lone invalid byte: the same split a forward walk makes.
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && end - start < 4 && is_continuation(text[start])) --start;
        std::size_t next = start;
        auto c = next_scalar(text, next);
        // The character must end exactly at end. For 20 80 80 the walk back reaches the space,
        // which decodes but stops at 1, not 3, so the stray bytes and the space stay.
        if (!c || next != end || !is_white_space(*c)) break;
        end = start;
    }
    return text.substr(0, end);
}

}  // namespace qvn::utf8
