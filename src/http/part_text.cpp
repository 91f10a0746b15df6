/*
 * Turns the raw bytes of a part into UTF-8 text. A byte order mark at the start decides the
 * encoding; otherwise the charset parameter of the content type does, and UTF-8 is the fallback
 * when that is absent or unknown. UTF-16 and windows-1252 input is decoded to code points here and
 * re-encoded one at a time, while UTF-8 input goes through utf8::lossy.
 */
#include "http/part_text.hpp"

#include "base/ascii.hpp"
#include "base/utf8.hpp"

#include <array>
#include <cstdint>

namespace qvn::http::multipart {

namespace {

// The code points of bytes 0x80 to 0x9F in windows-1252; 0 where the byte is unassigned (it then
// stands for the C1 control of its own value, as the WHATWG mapping has it).
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

constexpr char32_t kReplacement = 0xFFFD;

// Writes one code point as one to four UTF-8 bytes. 0x20AC falls in the three-byte range: 0x20AC
// >> 12 is 2, giving E2, and the two lower groups of six bits give 82 and AC. Surrogates are not
// checked for here; from_utf16() replaces lone ones beforehand.
void append_scalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string from_utf16(std::string_view bytes, bool little_endian) {
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t at) -> char16_t {
        // The unsigned type prevents sign extension from spoiling the combined unit: the bytes AC
        // 20 read as little endian give 0x20AC.
        const auto a = static_cast<unsigned char>(bytes[at]);
        const auto b = static_cast<unsigned char>(bytes[at + 1]);
        return static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b));
    };
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        const char16_t first = unit(at);
        at += 2;
        if (first < 0xD800 || first > 0xDFFF) {
            append_scalar(out, first);
        } else if (first <= 0xDBFF && at + 1 < bytes.size() && unit(at) >= 0xDC00 && unit(at) <= 0xDFFF) {
            const char16_t second = unit(at);
            at += 2;
            // The units D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200, which is 0x1F600.
            append_scalar(out, 0x10000 + ((static_cast<char32_t>(first) - 0xD800) << 10) + (second - 0xDC00));
        } else {
            // Only the one unit is replaced. The unit after it has not been consumed, so it is
            // decoded on its own in the next pass.
            append_scalar(out, kReplacement);  // a lone surrogate
        }
    }
    if (at < bytes.size()) append_scalar(out, kReplacement);  // an odd byte at the end
    return out;
}

std::string from_windows1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (const char byte : bytes) {
        const auto b = static_cast<unsigned char>(byte);
        char32_t c = b;
        // Byte 0x80 maps to 0x20AC and 0x81, whose entry is 0, stays 0x81. Outside this range the
        // byte value is already the code point, so 0xE9 becomes C3 A9.
        if (b >= 0x80 && b <= 0x9F && kWindows1252High[b - 0x80] != 0) c = kWindows1252High[b - 0x80];
        append_scalar(out, c);
    }
    return out;
}

// substr clamps to the available bytes, so input shorter than the mark compares unequal.
bool starts_with(std::string_view bytes, std::string_view mark) { return bytes.substr(0, mark.size()) == mark; }

}  // namespace

// Labels are matched in lower case with surrounding blanks removed. Plain "utf-16" means little
// endian, and the ASCII and Latin-1 labels all select windows-1252, as in the WHATWG encoding
// labels. An unknown label gives nothing, leaving the fallback to the caller.
std::optional<Charset> charset_of_label(std::string_view label) {
    const std::string name = ascii::lower(ascii::trim_blanks(label));
    for (std::string_view utf8 : {"utf-8", "utf8", "unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8",
                                  "x-unicode20utf8"}) {
        if (name == utf8) return Charset::utf8;
    }
    for (std::string_view le : {"utf-16", "utf-16le", "unicode", "csunicode", "iso-10646-ucs-2", "ucs-2",
                                "unicodefeff"}) {
        if (name == le) return Charset::utf16le;
    }
    if (name == "utf-16be" || name == "unicodefffe") return Charset::utf16be;
    for (std::string_view latin : {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
                                   "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
                                   "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252", "x-cp1252"}) {
        if (name == latin) return Charset::windows1252;
    }
    return std::nullopt;
}

std::optional<std::string> charset_parameter(std::string_view content_type) {
    // At the top of each pass `at` is on a ';', so the media type before the first one is never
    // taken for a parameter.
    std::size_t at = content_type.find(';');
    while (at != std::string_view::npos && at < content_type.size()) {
        ++at;
        const std::size_t equals = content_type.find_first_of("=;", at);
        if (equals == std::string_view::npos) return std::nullopt;
        // A parameter without a value ends at this ';', which then opens the next one.
        if (content_type[equals] == ';') {
            at = equals;
            continue;
        }
        const std::string_view name = ascii::trim_blanks(content_type.substr(at, equals - at));
        std::size_t i = equals + 1;
        while (i < content_type.size() && (content_type[i] == ' ' || content_type[i] == '\t')) ++i;
        std::string value;
        if (i < content_type.size() && content_type[i] == '"') {
            for (++i; i < content_type.size() && content_type[i] != '"'; ++i) {
                // The backslash is dropped and the next character kept, so an escaped quote does
                // not end the value.
                if (content_type[i] == '\\' && i + 1 < content_type.size()) ++i;
                value += content_type[i];
            }
            // Starting from the closing quote skips any ';' inside the quotes. Text between that
            // quote and the next ';' is ignored.
            at = content_type.find(';', i);
        } else {
            at = content_type.find(';', i);
            value = std::string(ascii::trim_blanks(content_type.substr(i, at == std::string_view::npos ? at : at - i)));
        }
        // The first charset parameter is returned even if its value is empty or its quote is
        // unclosed.
        if (ascii::iequals(name, "charset")) return value;
    }
    return std::nullopt;
}

std::string part_text(std::string_view bytes, const std::optional<std::string>& content_type) {
    constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
    constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
    constexpr std::string_view kUtf16BeMark = "\xFE\xFF";
    // Marks are tested before the declared charset and therefore override it. The mark itself is
    // cut off, so it does not show up in the text.
    if (starts_with(bytes, kUtf8Mark)) return utf8::lossy(bytes.substr(kUtf8Mark.size()));
    if (starts_with(bytes, kUtf16LeMark)) return from_utf16(bytes.substr(kUtf16LeMark.size()), true);
    if (starts_with(bytes, kUtf16BeMark)) return from_utf16(bytes.substr(kUtf16BeMark.size()), false);
    std::optional<Charset> charset;
    if (content_type) {
        if (auto label = charset_parameter(*content_type)) charset = charset_of_label(*label);
    }
    // A missing content type, a missing charset and an unknown label all leave `charset` empty and
    // are read as UTF-8.
    switch (charset.value_or(Charset::utf8)) {
        case Charset::utf16le: return from_utf16(bytes, true);
        case Charset::utf16be: return from_utf16(bytes, false);
        case Charset::windows1252: return from_windows1252(bytes);
        case Charset::utf8: break;
    }
    return utf8::lossy(bytes);
}

}  // namespace qvn::http::multipart
