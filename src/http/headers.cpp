/*
 * Stores header entries in one vector and finds them by linear scan with ASCII case-insensitive
 * name comparison, so duplicates and their order survive until a removal. Lookups hand out views
 * into the stored strings instead of copies. The free functions beside it keep no state: one
 * searches a comma-separated value for a token, the others check names and values byte by byte.
 */
#include "http/headers.hpp"

#include "base/ascii.hpp"
#include "base/swar.hpp"

#include <algorithm>
#include <array>

namespace qvn::http {

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        // For "keep-alive, Close" and the token "close", the first pass compares "keep-alive", the
        // second the trimmed "Close". Without a comma, substr takes the whole remainder.
        auto comma = list.find(',');
        if (ascii::iequals(ascii::trim_blanks(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

void Headers::remove(std::string_view name) {
    std::erase_if(entries_, [&](const Header& h) { return ascii::iequals(h.name, name); });
}

// The view points into the stored entry, so appending to or removing from the list can leave it
// dangling.
std::optional<std::string_view> Headers::first(std::string_view name) const {
    for (const auto& h : entries_)
        if (ascii::iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : entries_)
        if (ascii::iequals(h.name, name)) out.emplace_back(h.value);
    return out;
}

namespace {

// The token characters of a header name, by byte.
constexpr std::array<bool, 256> kTokenByte = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (int c = 'A'; c <= 'Z'; ++c) table[static_cast<std::size_t>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) table[static_cast<unsigned char>(c)] = true;
    return table;
}();

}  // namespace

bool valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    // The unsigned type keeps bytes from 0x80 up as indexes 128 to 255, where the table holds
    // false.
    for (unsigned char c : name) {
        if (!kTokenByte[c]) return false;
    }
    return true;
}

bool valid_header_value(std::string_view value) {
    // Eight bytes at a time while none is a control byte (a tab included); from the first word
    // that holds one, byte by byte.
    const char* p = value.data();
    std::size_t i = 0;
    for (; i + 8 <= value.size(); i += 8) {
        const auto word = swar::load(p + i);
        if (swar::below(word, 0x20) | swar::equal(word, 0x7F)) break;
    }
    // A 20-byte value without control bytes has 16 bytes tested as words and its last four here.
    return std::none_of(value.begin() + static_cast<std::ptrdiff_t>(i), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

}  // namespace qvn::http
