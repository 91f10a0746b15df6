// The JSON reader and the compact writer. The four reader modes agree with one another (strict
// and last-wins duplicates, whole text and first value), errors are one of the fixed texts with
// a location inside the input, parse -> write -> parse is a fixed point, the depth limit sits
// exactly at 128 containers, and the writer's strings and doubles read back as themselves.
#include "base/utf8.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "check.hpp"
#include "json_depth.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <string>
#include <span>
#include <string_view>

namespace {

namespace json = qvn::json;
namespace encode = qvn::encode;
namespace bj = boost::json;

constexpr std::size_t kDepthLimit = 128;

using qvn::fuzz::check;

bool nameable(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '.';
    });
}

// An error is one of the reader's fixed texts (a duplicate key is named only when it is a plain
// identifier), then the location it also reports in its fields, which lies within the text.
void check_error(const json::ReadError& error, std::string_view text) {
    static constexpr std::array<std::string_view, 11> kTexts = {
        "syntax error",        "trailing characters",        "EOF while parsing a value",
        "invalid escape",      "invalid unicode code point", "recursion limit exceeded",
        "number out of range", "value too large",            "invalid JSON",
        "duplicate key",       "out of memory while reading JSON",
    };
    const std::string suffix = " at line " + std::to_string(error.line) + " column " + std::to_string(error.column);
    std::string_view message = error.message;
    check(message.ends_with(suffix));
    message.remove_suffix(suffix.size());
    bool known = std::find(kTexts.begin(), kTexts.end(), message) != kTexts.end();
    if (!known && message.starts_with("duplicate key `") && message.ends_with("`")) {
        known = nameable(message.substr(15, message.size() - 16));
    }
    check(known);
    const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    check(error.line >= 1 && error.line <= lines);
    check(error.column <= text.size());
}

bool is_duplicate(const json::ReadError& error) { return error.message.starts_with("duplicate key"); }

using qvn::fuzz::depth;

bool all_utf8(const bj::value& value) {
    if (const auto* s = value.if_string()) return qvn::utf8::valid(std::string_view(s->data(), s->size()));
    if (const auto* array = value.if_array()) {
        return std::all_of(array->begin(), array->end(), [](const bj::value& v) { return all_utf8(v); });
    }
    if (const auto* object = value.if_object()) {
        return std::all_of(object->begin(), object->end(), [](const bj::key_value_pair& member) {
            return qvn::utf8::valid(std::string_view(member.key().data(), member.key().size())) &&
                   all_utf8(member.value());
        });
    }
    return true;
}

std::string nest(std::string_view inner, std::size_t levels) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// What a read value must satisfy, whatever the mode that read it.
void check_value(const bj::value& value) {
    check(all_utf8(value));
    const std::size_t levels = depth(value);
    check(levels <= kDepthLimit);

    auto written = encode::write_json(value);
    check(written.has_value());
    check(qvn::utf8::valid(*written));
    check(encode::compact_json(value) == *written);
    // The writer's text is strict JSON with unique keys and reads back to the same value,
    // which writes to the same bytes (key order included).
    auto again = json::parse(*written);
    check(again.has_value());
    check(*again == value);
    check(encode::write_json(*again) == written);

    // The depth limit counts containers: exactly 128 read, 129 do not.
    if (written->size() <= 4096) {
        check(json::parse(nest(*written, kDepthLimit - levels)).has_value());
        auto too_deep = json::parse(nest(*written, kDepthLimit - levels + 1));
        check(!too_deep.has_value());
        check(too_deep.error().message.starts_with("recursion limit exceeded at "));
    }
}

void check_first_value(std::string_view text, json::Duplicates duplicates,
                       const std::expected<bj::value, json::ReadError>& whole) {
    auto first = json::read_document(text, json::ReadOptions{duplicates, true, kDepthLimit});
    if (whole) {
        // A text that is one value is also its own first value.
        check(first.has_value());
        check(first->value == *whole);
    }
    if (!first) {
        check_error(first.error(), text);
        return;
    }
    check_value(first->value);
    // What the first value consumed reads alone as that value.
    check(first->consumed <= text.size());
    auto prefix = json::parse(text.substr(0, first->consumed), json::ReadOptions{duplicates, false, kDepthLimit});
    check(prefix.has_value());
    check(*prefix == first->value);
}

// The writer alone: any UTF-8 text is written as a string literal that reads back as itself, and
// any finite double is written in a form that reads back to the same bits.
void check_writer(std::string_view bytes) {
    if (qvn::utf8::valid(bytes)) {
        std::string literal;
        encode::append_json_string(literal, bytes);
        auto back = json::parse(literal);
        check(back.has_value() && back->is_string());
        check(std::string_view(back->get_string().data(), back->get_string().size()) == bytes);
    }
    for (std::size_t at = 0; at + 8 <= bytes.size() && at < 64; at += 8) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, bytes.data() + at, sizeof bits);
        const double d = std::bit_cast<double>(bits);
        std::string text;
        encode::append_json_double(text, d);
        if (!std::isfinite(d)) {
            check(text == "null");
            continue;
        }
        auto back = json::parse(text);
        check(back.has_value() && back->is_double());
        check(std::bit_cast<std::uint64_t>(back->get_double()) == bits);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto strict = json::parse(text);
    auto lenient = json::parse_lenient(text);
    if (strict) {
        check(lenient.has_value());
        check(*lenient == *strict);
        check(encode::write_json(*lenient) == encode::write_json(*strict));
    } else {
        check_error(strict.error(), text);
        // Refusing duplicates fails where last-wins fails, or earlier at a duplicate.
        if (lenient) check(is_duplicate(strict.error()));
        else check(is_duplicate(strict.error()) || strict.error().message == lenient.error().message);
    }
    if (lenient) check_value(*lenient);
    else check_error(lenient.error(), text);

    // Repeated keys decided by a rule land between the two modes: whatever the rule accepts
    // reads as last-wins does, and every refusal it adds is a duplicate.
    json::ReadOptions ruled_options{json::Duplicates::decide, false, kDepthLimit,
                                    [](std::span<const json::PathStep> path, std::string_view key) {
                                        return path.size() <= 1 && !key.empty() && key[0] < 'n';
                                    }};
    auto ruled = json::parse(text, ruled_options);
    if (ruled) {
        check(lenient.has_value());
        check(*ruled == *lenient);
    } else {
        check_error(ruled.error(), text);
        if (lenient) check(is_duplicate(ruled.error()));
        else check(is_duplicate(ruled.error()) || ruled.error().message == lenient.error().message);
    }
    if (strict) check(ruled.has_value());

    check_first_value(text, json::Duplicates::refuse, strict);
    check_first_value(text, json::Duplicates::last_wins, lenient);
    check(json::parse_first_value(text).has_value() ==
          json::read_document(text, json::ReadOptions{json::Duplicates::last_wins, true, kDepthLimit}).has_value());

    check_writer(text);
    return 0;
}
