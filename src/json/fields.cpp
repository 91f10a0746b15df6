/*
 * Reads typed members out of a JSON object, giving either the value or an error text that names
 * the key. Each reader looks the key up with find, then checks the kind; no string is turned into
 * a number or the reverse. missing_field and invalid_type word the errors, and json/fault.cpp
 * takes those texts apart again, so the wording must change in both places.
 */
#include "json/fields.hpp"

namespace qvn::json {

std::string_view type_name(const Value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return "null";
        case boost::json::kind::bool_: return "a boolean";
        case boost::json::kind::int64:
        case boost::json::kind::uint64: return "an integer";
        case boost::json::kind::double_: return "a number";
        case boost::json::kind::string: return "a string";
        case boost::json::kind::array: return "an array";
        case boost::json::kind::object: return "an object";
    }
    // Reached only by a kind outside the enumerators above.
    return "a value";
}

bool is_integer(const Value& value) { return value.is_int64() || value.is_uint64(); }

// An integer may be held as int64 or uint64, so both are tried: an int64 7 gives 7, while -1 and
// the double 7.0 give nothing.
std::optional<std::uint64_t> as_u64(const Value& value) {
    if (value.is_uint64()) return value.get_uint64();
    if (value.is_int64() && value.get_int64() >= 0) return static_cast<std::uint64_t>(value.get_int64());
    return std::nullopt;
}

// The pointer leads into the object, so it must not be kept across a change to that object.
const Value* find(const Object& object, std::string_view key) { return object.if_contains(key); }

std::string missing_field(std::string_view key) {
    std::string out = "missing field `";
    out += key;
    out += '`';
    return out;
}

std::string invalid_type(std::string_view key, std::string_view expected, const Value& found) {
    std::string out = "invalid type for `";
    out += key;
    out += "`: expected ";
    out += expected;
    out += ", found ";
    out += type_name(found);
    return out;
}

std::expected<std::string, std::string> required_string(const Object& object, std::string_view key) {
    const Value* v = find(object, key);
    if (!v) return std::unexpected(missing_field(key));
    // Null is refused here as a wrong type, not treated as absent.
    if (!v->is_string()) return std::unexpected(invalid_type(key, "a string", *v));
    return std::string(v->get_string());
}

std::expected<std::optional<std::string>, std::string> optional_string(const Object& object, std::string_view key) {
    const Value* v = find(object, key);
    if (!v || v->is_null()) return std::optional<std::string>{};
    if (!v->is_string()) return std::unexpected(invalid_type(key, "a string", *v));
    return std::optional<std::string>(std::string(v->get_string()));
}

std::expected<bool, std::string> flag(const Object& object, std::string_view key, bool absent) {
    const Value* v = find(object, key);
    if (!v) return absent;
    if (!v->is_bool()) return std::unexpected(invalid_type(key, "a boolean", *v));
    return v->get_bool();
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Object& object, std::string_view key,
                                                                      std::uint64_t max) {
    const Value* v = find(object, key);
    if (!v || v->is_null()) return std::optional<std::uint64_t>{};
    auto n = as_u64(*v);
    // With max 100, both 250 and -1 end here as "expected an integer from 0 to 100, found an
    // integer".
    if (!n || *n > max) {
        std::string expected = "an integer from 0 to " + std::to_string(max);
        return std::unexpected(invalid_type(key, expected, *v));
    }
    return std::optional<std::uint64_t>(*n);
}

std::expected<std::uint64_t, std::string> required_u64(const Object& object, std::string_view key,
                                                       std::uint64_t max) {
    const Value* v = find(object, key);
    // Absence is settled first, since optional_u64 gives the same empty result for an absent key
    // and for null; an empty result below therefore means null.
    if (!v) return std::unexpected(missing_field(key));
    auto n = optional_u64(object, key, max);
    if (!n) return std::unexpected(n.error());
    if (!*n) return std::unexpected(invalid_type(key, "an integer from 0 to " + std::to_string(max), *v));
    return **n;
}

std::expected<std::optional<double>, std::string> optional_number(const Object& object, std::string_view key) {
    const Value* v = find(object, key);
    if (!v || v->is_null()) return std::optional<double>{};
    if (v->is_double()) return std::optional<double>(v->get_double());
    // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
    if (v->is_int64()) return std::optional<double>(static_cast<double>(v->get_int64()));
    if (v->is_uint64()) return std::optional<double>(static_cast<double>(v->get_uint64()));
    return std::unexpected(invalid_type(key, "a number", *v));
}

}  // namespace qvn::json
