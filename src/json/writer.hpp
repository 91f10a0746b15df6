// Compact JSON: the only way a JSON value becomes text.
#pragma once
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::encode {

// Compact JSON: no whitespace, keys in insertion order, RFC 8259 escaping only, shortest
// round-trip floats (plain decimal for 1e-5 <= |x| < 1e16 with ".0" kept on integral
// values, otherwise d.ddde[-]N), non-finite numbers as null. Nothing when the text cannot be
// built (memory ran out).
std::optional<std::string> write_json(const boost::json::value& value);

// `write_json`, with the text "null" when it gives nothing: for wire texts that must be JSON.
std::string compact_json(const boost::json::value& value);
// The same for an object, written in place (a value made of it would copy it first).
std::string compact_json(const boost::json::object& object);

// Appends the compact form of the value to `out` (the hot-path form of compact_json).
void append_json(std::string& out, const boost::json::value& value);
// The same for an object or an array, written in place (a value made of it would copy it first).
void append_json(std::string& out, const boost::json::object& object);
void append_json(std::string& out, const boost::json::array& array);
// Appends an integer's digits (the text a JSON number of it has).
void append_json_integer(std::string& out, std::int64_t value);
void append_json_integer(std::string& out, std::uint64_t value);
// Appends a JSON string literal (quotes included) of the given UTF-8 text.
void append_json_string(std::string& out, std::string_view text);
// Appends a JSON array of string literals, one for each text of the range, in order.
template <class Texts>
void append_json_string_array(std::string& out, const Texts& texts) {
    out += '[';
    bool first = true;
    for (const auto& text : texts) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, text);
    }
    out += ']';
}
// Appends a number in the float layout above.
void append_json_double(std::string& out, double value);

// A destination for JSON text that arrives in pieces: `write` answers false to stop the writer
// (a byte budget ran out).
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool write(std::string_view bytes) = 0;
};

// The compact form of the value (the bytes `append_json` gives), handed to the sink in pieces of
// a few KiB so that a large value never becomes one string first. False when the sink refused a
// piece; nothing is written after that.
bool write_json(Sink& sink, const boost::json::value& value);

// One object's compact text written member by member, in the order given: the bytes
// `compact_json` gives for the same object built key by key, without building the tree.
// Keys are written as given; a caller never repeats one.
class ObjectText {
public:
    ObjectText();

    ObjectText& string(std::string_view key, std::string_view text);
    // The text, or null.
    ObjectText& string_or_null(std::string_view key, const std::optional<std::string_view>& text);
    ObjectText& string_or_null(std::string_view key, const std::optional<std::string>& text);
    ObjectText& boolean(std::string_view key, bool value);
    ObjectText& number(std::string_view key, std::int64_t value);
    ObjectText& unsigned_number(std::string_view key, std::uint64_t value);
    ObjectText& null(std::string_view key);
    ObjectText& value(std::string_view key, const boost::json::value& value);
    ObjectText& value(std::string_view key, const boost::json::object& object);
    // A member whose value is already compact JSON text.
    ObjectText& raw(std::string_view key, std::string_view json_text);

    // The finished text.
    std::string take() &&;

private:
    void open(std::string_view key);

    std::string text_;
};

}  // namespace qvn::encode
