/*
 * Turns Boost JSON values into compact text appended to a string, or passed to a sink in pieces.
 * Two mutually recursive functions walk the tree, and strings and doubles go through their own
 * appenders, which the other writers share. The piecewise writer walks containers itself and
 * leaves scalars to the same functions, so its bytes match the one-string form. ObjectText skips
 * the tree: each member call writes a key and then its value, and take closes the object.
 */
#include "json/writer.hpp"

#include "base/hex.hpp"
#include "base/swar.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace qvn::encode {
namespace {

// Declared ahead because values and objects call each other; the recursion goes as deep as the
// tree is nested.
void append_object(std::string& out, const boost::json::object& object);

void append_value(std::string& out, const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: out += "null"; return;
        case boost::json::kind::bool_: out += value.get_bool() ? "true" : "false"; return;
        case boost::json::kind::int64: {
            // The longest 64-bit integer texts have 20 characters, such as -9223372036854775808,
            // so the conversion cannot run out of room and its error code is not read.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_int64());
            out.append(buf, r.ptr);
            return;
        }
        case boost::json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, value.get_uint64());
            out.append(buf, r.ptr);
            return;
        }
        case boost::json::kind::double_: append_json_double(out, value.get_double()); return;
        case boost::json::kind::string: {
            const auto& s = value.get_string();
            append_json_string(out, std::string_view(s.data(), s.size()));
            return;
        }
        case boost::json::kind::array: {
            out += '[';
            bool first = true;
            for (const auto& element : value.get_array()) {
                if (!first) out += ',';
                first = false;
                append_value(out, element);
            }
            out += ']';
            return;
        }
        case boost::json::kind::object: append_object(out, value.get_object()); return;
    }
}

void append_object(std::string& out, const boost::json::object& object) {
    out += '{';
    bool first = true;
    for (const auto& member : object) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, std::string_view(member.key().data(), member.key().size()));
        out += ':';
        append_value(out, member.value());
    }
    out += '}';
}

}  // namespace

namespace {

// True when one of the eight bytes is below 0x20, '"' or '\\'.
constexpr bool word_needs_escape(std::uint64_t w) noexcept {
    return (swar::below(w, 0x20) | swar::equal(w, '"') | swar::equal(w, '\\')) != 0;
}

// Whether a byte must be escaped: controls, '"' and '\\'.
constexpr std::array<bool, 256> kEscaped = [] {
    // Bytes from 0x80 up stay false, so multi-byte UTF-8 sequences are copied through unescaped.
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = true;
    table['"'] = true;
    table['\\'] = true;
    return table;
}();

// Bytes from `from` up to the first one that must be escaped (or the end).
std::size_t plain_run(std::string_view text, std::size_t from) noexcept {
    // `from` must not exceed the size, or the unsigned `n - i` below would wrap. The word loop
    // stops at a word that holds a byte to escape or when fewer than eight bytes remain; the byte
    // loop then finds the exact position.
    const std::size_t n = text.size();
    std::size_t i = from;
    // Provider text is mostly plain: skip it a word at a time.
    while (n - i >= 8 && !word_needs_escape(swar::load(text.data() + i))) i += 8;
    while (i < n && !kEscaped[static_cast<unsigned char>(text[i])]) ++i;
    return i;
}

void append_escape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            // Two fixed zeros are enough because the callers send only bytes that need escaping,
            // and those left here are controls below 0x20: 0x1F splits into the digits 1 and 15.
            const char escape[6] = {'\\', 'u', '0', '0', hex::kLowerDigits[c >> 4], hex::kLowerDigits[c & 0xF]};
            out.append(escape, sizeof escape);
        }
    }
}

}  // namespace

// `text` must not view `out` itself, since growing `out` may move the buffer it points into.
void append_json_string(std::string& out, std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = plain_run(text, 0);
    const std::size_t old = out.size();
    if (i == n) {
        // Nothing to escape (keys and most values): one copy between the quotes.
        out.resize_and_overwrite(old + n + 2, [&](char* buffer, std::size_t) {
            // The first `old` bytes are the text already there; writing starts right behind them.
            buffer[old] = '"';
            std::memcpy(buffer + old + 1, text.data(), n);
            buffer[old + n + 1] = '"';
            return old + n + 2;
        });
        return;
    }
    // Only a lower bound: each escaped byte takes at least two characters, so the string may still
    // grow.
    out.reserve(old + n + 2);
    out += '"';
    // `run` marks the start of the plain bytes not yet copied, and `i` the next byte to escape.
    // For a"b, `i` is 1: a is copied, the quote escaped, `run` becomes 2 and the scan reaches the
    // end, leaving b for the append after the loop.
    std::size_t run = 0;
    while (i < n) {
        out.append(text.data() + run, i - run);
        append_escape(out, static_cast<unsigned char>(text[i]));
        run = ++i;
        i = plain_run(text, i);
    }
    out.append(text.data() + run, n - run);
    out += '"';
}

void append_json_double(std::string& out, double value) {
    // JSON has no token for NaN or the infinities.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Shortest round-trip digits in scientific form, then laid out by magnitude.
    char buf[48];
    auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    bool negative = false;
    if (!sci.empty() && sci.front() == '-') {
        negative = true;
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    int exponent = 0;
    // std::from_chars accepts a minus sign but not a plus, so a plus is stepped over: e+03 reads
    // as 3 and e-05 as -5.
    std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    std::string digits;
    digits.reserve(20);
    for (char c : mantissa)
        if (c != '.') digits += c;
    if (negative) out += '-';
    double magnitude = std::fabs(value);
    // Zero is named separately because it lies below the lower bound; it comes out as 0.0, or -0.0
    // when the sign bit is set.
    if (magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16)) {
        int point = exponent + 1;  // digits before the decimal point
        if (point <= 0) {
            // 0.00012 has the digits 12 and exponent -4, so `point` is -3 and three zeros go
            // before the digits.
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (static_cast<std::size_t>(point) >= digits.size()) {
            // 1500 has the digits 15 and `point` 4, so two zeros fill it up to 1500.0.
            out += digits;
            out.append(static_cast<std::size_t>(point) - digits.size(), '0');
            out += ".0";
        } else {
            // 12.5 has the digits 125 and `point` 2, so the split falls after 12.
            out.append(digits, 0, static_cast<std::size_t>(point));
            out += '.';
            out.append(digits, static_cast<std::size_t>(point), std::string::npos);
        }
        return;
    }
    // 1e16 has a single digit and gets no decimal point; 1.5e-7 does. Writing the parsed exponent
    // again drops the plus sign and the padding zero of e+16 and e-07.
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1, std::string::npos);
    }
    out += 'e';
    char ebuf[8];
    auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exponent);
    out.append(ebuf, er.ptr);
}

void append_json(std::string& out, const boost::json::value& value) { append_value(out, value); }

void append_json(std::string& out, const boost::json::object& object) { append_object(out, object); }

// Repeats the array case of append_value for a bare array, so a change to the layout belongs in
// both, and in PieceWriter.
void append_json(std::string& out, const boost::json::array& array) {
    out += '[';
    bool first = true;
    for (const auto& element : array) {
        if (!first) out += ',';
        first = false;
        append_value(out, element);
    }
    out += ']';
}

void append_json_integer(std::string& out, std::int64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void append_json_integer(std::string& out, std::uint64_t value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

namespace {

// Pieces are gathered up to this size before the sink sees them.
constexpr std::size_t kSinkPiece = 4096;

// Once `failed` is set it stays set: the walk unwinds and the sink is not called again.
struct PieceWriter {
    Sink& sink;
    std::string pending;
    bool failed = false;

    // The size is checked only between appends, so a piece can be larger than the limit: 4000
    // waiting bytes and a plain string of 10000 leave as one piece of 14002.
    void flush_if_full() {
        if (pending.size() >= kSinkPiece) flush();
    }
    void flush() {
        // The sink sees a view of `pending` that is cleared right after the call, so it must use
        // or copy the bytes before returning.
        if (!failed && !pending.empty() && !sink.write(pending)) failed = true;
        pending.clear();
    }

    void value(const boost::json::value& v) {
        if (failed) return;
        switch (v.kind()) {
            case boost::json::kind::array: {
                pending += '[';
                bool first = true;
                for (const auto& element : v.get_array()) {
                    if (!first) pending += ',';
                    first = false;
                    value(element);
                    if (failed) return;
                }
                pending += ']';
                break;
            }
            case boost::json::kind::object: {
                pending += '{';
                bool first = true;
                for (const auto& member : v.get_object()) {
                    if (!first) pending += ',';
                    first = false;
                    append_json_string(pending, std::string_view(member.key().data(), member.key().size()));
                    pending += ':';
                    // Checked after the key too, since a nested container reaches the check below
                    // only at its end and the keys leading down to it would pile up.
                    flush_if_full();
                    value(member.value());
                    if (failed) return;
                }
                pending += '}';
                break;
            }
            default: append_value(pending, v); break;
        }
        flush_if_full();
    }
};

}  // namespace

bool write_json(Sink& sink, const boost::json::value& value) {
    PieceWriter writer{sink, {}, false};
    writer.pending.reserve(kSinkPiece * 2);
    writer.value(value);
    // Sends what stayed below the piece size. This write can fail as well, so the result is read
    // after it.
    writer.flush();
    return !writer.failed;
}

std::optional<std::string> write_json(const boost::json::value& value) {
    std::string out;
    out.reserve(128);
    try {
        append_value(out, value);
    } catch (...) {
        // Whatever was written before the failure is dropped, so no caller receives half a value.
        return std::nullopt;
    }
    return out;
}

std::string compact_json(const boost::json::value& value) { return write_json(value).value_or("null"); }

std::string compact_json(const boost::json::object& object) {
    std::string out;
    out.reserve(128);
    try {
        append_object(out, object);
    } catch (...) {
        return "null";
    }
    return out;
}

ObjectText::ObjectText() {
    text_.reserve(256);
    text_ += '{';
}

// Leaves the text ending in a colon, so each caller must append exactly one value next.
void ObjectText::open(std::string_view key) {
    // Until the first member the text is just the opening brace, so a length above one means a
    // member came before.
    const bool comma = text_.size() > 1;
    if (plain_run(key, 0) == key.size()) {
        // Keys are plain text: the separator, the quoted key and the colon in one append.
        const std::size_t old = text_.size();
        // `comma` counts as 0 or 1, and the 3 covers two quotes and the colon. With {"a":1 written
        // and the key b, that is 6 + 1 + 1 + 3 = 11.
        const std::size_t size = old + comma + key.size() + 3;
        // The length is returned as computed: libstdc++ 12 passes the grown capacity, not the
        // size asked for, when the text has to grow.
        text_.resize_and_overwrite(size, [&](char* buffer, std::size_t) {
            char* at = buffer + old;
            if (comma) *at++ = ',';
            *at++ = '"';
            std::memcpy(at, key.data(), key.size());
            at += key.size();
            *at++ = '"';
            *at = ':';
            return size;
        });
        return;
    }
    if (comma) text_ += ',';
    append_json_string(text_, key);
    text_ += ':';
}

ObjectText& ObjectText::string(std::string_view key, std::string_view text) {
    open(key);
    append_json_string(text_, text);
    return *this;
}

ObjectText& ObjectText::string_or_null(std::string_view key, const std::optional<std::string_view>& text) {
    return text ? string(key, *text) : null(key);
}

ObjectText& ObjectText::string_or_null(std::string_view key, const std::optional<std::string>& text) {
    return text ? string(key, std::string_view(*text)) : null(key);
}

ObjectText& ObjectText::boolean(std::string_view key, bool value) {
    open(key);
    if (value) text_.append("true", 4);
    else text_.append("false", 5);
    return *this;
}

namespace {

template <class Integer>
void append_integer(std::string& text, Integer value) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    text.append(buf, r.ptr);
}

}  // namespace

ObjectText& ObjectText::number(std::string_view key, std::int64_t value) {
    open(key);
    append_integer(text_, value);
    return *this;
}

ObjectText& ObjectText::unsigned_number(std::string_view key, std::uint64_t value) {
    open(key);
    append_integer(text_, value);
    return *this;
}

ObjectText& ObjectText::null(std::string_view key) {
    open(key);
    text_.append("null", 4);
    return *this;
}

ObjectText& ObjectText::value(std::string_view key, const boost::json::value& value) {
    open(key);
    append_value(text_, value);
    return *this;
}

ObjectText& ObjectText::value(std::string_view key, const boost::json::object& object) {
    open(key);
    append_object(text_, object);
    return *this;
}

// The text is copied unchecked, so it must be one complete JSON value; an empty one would leave
// the key without a value.
ObjectText& ObjectText::raw(std::string_view key, std::string_view json_text) {
    open(key);
    text_ += json_text;
    return *this;
}

// Called on an rvalue because it ends the object's use: the text is moved out, and the opening
// brace that `open` counts on goes with it.
std::string ObjectText::take() && {
    text_ += '}';
    return std::move(text_);
}

}  // namespace qvn::encode
