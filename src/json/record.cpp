/*
 * Turns parsed JSON values into typed C++ values and hands failures back as error texts.
 * `Record::open` settles once whether the fields come from an object or an array and keeps one of
 * two pointers; `get` turns that choice and a field index into a pointer to a value, or nullptr.
 * The typed accessors then treat a missing value as an error, as a default (`defaulted`) or as an
 * empty optional (`optional_of`), and pass a present one to a free `read_*` function that checks
 * its type. The 32-bit accessors are narrowings of the 64-bit ones.
 */
#include "json/record.hpp"

namespace qvn::json {
namespace {

std::string range_text(std::uint64_t max) { return "an integer from 0 to " + std::to_string(max); }

// A 1-element array against a minimum of 2 gives "invalid length 1, expected at least 2 elements".
std::string length_error(std::size_t size, std::string_view bound, std::size_t limit) {
    std::string out = "invalid length ";
    out += std::to_string(size);
    out += ", expected ";
    out += bound;
    out += ' ';
    out += std::to_string(limit);
    out += " elements";
    return out;
}

// Absent or null: nothing; otherwise the reader's result.
template <typename T, typename Read>
std::expected<std::optional<T>, std::string> optional_of(const Value* value, Read read) {
    // Null has to be caught before the reader runs, because readers such as `read_text` report
    // null as a wrong type.
    if (!value || value->is_null()) return std::optional<T>{};
    auto got = read(*value);
    if (!got) return std::unexpected(std::move(got.error()));
    return std::optional<T>(std::move(*got));
}

// Absent: the default; otherwise the reader's result (null is a wrong type for it).
template <typename T, typename Read>
std::expected<T, std::string> defaulted(const Value* value, T absent, Read read) {
    // The default goes out as given, without passing through the reader, so a bound such as `max`
    // in `u64_or` applies only to values found in the input.
    if (!value) return absent;
    return read(*value);
}

}  // namespace

std::expected<std::string, std::string> read_text(const Value& value, std::string_view key) {
    if (!value.is_string()) return std::unexpected(invalid_type(key, "a string", value));
    return std::string(value.get_string());
}

std::expected<bool, std::string> read_flag(const Value& value, std::string_view key) {
    if (!value.is_bool()) return std::unexpected(invalid_type(key, "a boolean", value));
    return value.get_bool();
}

std::expected<std::uint64_t, std::string> read_u64(const Value& value, std::string_view key, std::uint64_t max) {
    auto n = as_u64(value);
    // A value that yields no integer and one above `max` share one error, which states the
    // accepted range. The empty case must be tested first, since `*n` needs a value.
    if (!n || *n > max) return std::unexpected(invalid_type(key, range_text(max), value));
    return *n;
}

std::expected<double, std::string> read_number(const Value& value, std::string_view key) {
    if (value.is_double()) return value.get_double();
    // Integers are stored apart from doubles, so each kind is converted here. Beyond 2^53 the
    // conversion can round: 9007199254740993 becomes 9007199254740992.
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    return std::unexpected(invalid_type(key, "a number", value));
}

std::expected<std::vector<std::string>, std::string> read_texts(const Value& value, std::string_view key) {
    if (!value.is_array()) return std::unexpected(invalid_type(key, "an array of strings", value));
    std::vector<std::string> out;
    out.reserve(value.get_array().size());
    for (const Value& element : value.get_array()) {
        // Elements are read under the array's own key, so an error names the field but not the
        // position. The first element that is not a string, null included, fails the whole read.
        auto text = read_text(element, key);
        if (!text) return std::unexpected(std::move(text.error()));
        out.push_back(std::move(*text));
    }
    return out;
}

std::expected<std::string_view, std::string> read_unit_variant(const Value& value, std::string_view key) {
    if (value.is_string()) return std::string_view(value.get_string().data(), value.get_string().size());
    // The size test guards `begin()`, which must not be dereferenced on an empty object. `{"a":
    // null}` yields "a", while `{}`, `{"a": 1}` and an object with two keys are refused.
    if (value.is_object() && value.get_object().size() == 1 && value.get_object().begin()->value().is_null()) {
        const auto& name = value.get_object().begin()->key();
        return std::string_view(name.data(), name.size());
    }
    return std::unexpected(invalid_type(key, "a string", value));
}

// Exactly one of the two pointers is set on success, and `get` relies on that. The record also
// keeps the span of names without copying them, so the array behind `shape.names` must outlive it.
std::expected<Record, std::string> Record::open(const Value& value, const RecordShape& shape) {
    if (value.is_object()) return Record(shape.names, &value.get_object(), nullptr);
    if (value.is_array()) {
        const Array& array = value.get_array();
        // With three names and `min_positional` 1, arrays of 1 to 3 values pass; 0 and 4 are
        // refused. An extra value would have no name to be read under.
        if (array.size() < shape.min_positional)
            return std::unexpected(length_error(array.size(), "at least", shape.min_positional));
        if (array.size() > shape.names.size())
            return std::unexpected(length_error(array.size(), "at most", shape.names.size()));
        return Record(shape.names, nullptr, &array);
    }
    std::string out = "invalid type: expected ";
    out += shape.what;
    out += ", found ";
    out += type_name(value);
    return std::unexpected(std::move(out));
}

std::expected<void, std::string> Record::refuse_unknown() const {
    if (!object_) return {};
    for (const auto& member : *object_) {
        const std::string_view key(member.key().data(), member.key().size());
        bool declared = false;
        // Once true, `declared` stays true for the rest of the names. The match is exact, so a key
        // differing only in case counts as unknown.
        for (std::string_view name : names_) declared = declared || name == key;
        if (declared) continue;
        std::string out = "unknown field, expected one of ";
        for (std::size_t i = 0; i < names_.size(); ++i) {
            if (i > 0) out += ", ";
            out += '`';
            out += names_[i];
            out += '`';
        }
        return std::unexpected(std::move(out));
    }
    return {};
}

const Value* Record::get(std::size_t field) const {
    // For the array `[1]` and three names, field 0 gives the value and field 1 gives nullptr. A
    // null held in the array comes back as a pointer to it, leaving its meaning to the caller.
    // `field` must be a valid index into the names, which is not checked.
    if (array_) return field < array_->size() ? &(*array_)[field] : nullptr;
    return object_->if_contains(names_[field]);
}

std::expected<const Value*, std::string> Record::present_value(std::size_t field, const Value& value) const {
    if (value.is_null()) return std::unexpected(invalid_type(names_[field], "a value", value));
    return &value;
}

std::expected<const Value*, std::string> Record::required(std::size_t field) const {
    const Value* value = get(field);
    // Absence and null are both refused, but with different errors: a missing field here, a wrong
    // type from `present_value`.
    if (!value) return std::unexpected(missing_field(names_[field]));
    return present_value(field, *value);
}

const Value* Record::optional(std::size_t field) const {
    const Value* value = get(field);
    return value && !value->is_null() ? value : nullptr;
}

std::expected<std::string, std::string> Record::text(std::size_t field) const {
    const Value* value = get(field);
    if (!value) return std::unexpected(missing_field(names_[field]));
    // Null needs no test of its own, as `read_text` refuses it as not a string.
    return read_text(*value, names_[field]);
}

std::expected<std::string, std::string> Record::text_or(std::size_t field, std::string_view absent) const {
    return defaulted<std::string>(get(field), std::string(absent),
                                  [&](const Value& v) { return read_text(v, names_[field]); });
}

std::expected<std::optional<std::string>, std::string> Record::optional_text(std::size_t field) const {
    return optional_of<std::string>(get(field), [&](const Value& v) { return read_text(v, names_[field]); });
}

std::expected<bool, std::string> Record::flag(std::size_t field) const {
    const Value* value = get(field);
    if (!value) return std::unexpected(missing_field(names_[field]));
    return read_flag(*value, names_[field]);
}

std::expected<bool, std::string> Record::flag_or(std::size_t field, bool absent) const {
    return defaulted<bool>(get(field), absent, [&](const Value& v) { return read_flag(v, names_[field]); });
}

std::expected<std::uint64_t, std::string> Record::u64(std::size_t field, std::uint64_t max) const {
    const Value* value = get(field);
    if (!value) return std::unexpected(missing_field(names_[field]));
    return read_u64(*value, names_[field], max);
}

std::expected<std::uint64_t, std::string> Record::u64_or(std::size_t field, std::uint64_t absent,
                                                         std::uint64_t max) const {
    return defaulted<std::uint64_t>(get(field), absent,
                                    [&](const Value& v) { return read_u64(v, names_[field], max); });
}

std::expected<std::optional<std::uint64_t>, std::string> Record::optional_u64(std::size_t field,
                                                                              std::uint64_t max) const {
    return optional_of<std::uint64_t>(get(field), [&](const Value& v) { return read_u64(v, names_[field], max); });
}

std::expected<std::uint32_t, std::string> Record::u32(std::size_t field) const {
    auto n = u64(field, UINT32_MAX);
    if (!n) return std::unexpected(std::move(n.error()));
    // The cast loses nothing because `u64` was given UINT32_MAX as its bound: 4294967296 is
    // refused instead of wrapping to 0.
    return static_cast<std::uint32_t>(*n);
}

std::expected<std::uint32_t, std::string> Record::u32_or(std::size_t field, std::uint32_t absent) const {
    auto n = u64_or(field, absent, UINT32_MAX);
    if (!n) return std::unexpected(std::move(n.error()));
    return static_cast<std::uint32_t>(*n);
}

std::expected<std::optional<std::uint32_t>, std::string> Record::optional_u32(std::size_t field) const {
    auto n = optional_u64(field, UINT32_MAX);
    if (!n) return std::unexpected(std::move(n.error()));
    // `*n` is the inner optional, not the number, so a field holding 0 still returns an optional
    // containing 0.
    if (!*n) return std::optional<std::uint32_t>{};
    return std::optional<std::uint32_t>(static_cast<std::uint32_t>(**n));
}

std::expected<double, std::string> Record::number(std::size_t field) const {
    const Value* value = get(field);
    if (!value) return std::unexpected(missing_field(names_[field]));
    return read_number(*value, names_[field]);
}

std::expected<std::optional<double>, std::string> Record::optional_number(std::size_t field) const {
    return optional_of<double>(get(field), [&](const Value& v) { return read_number(v, names_[field]); });
}

std::expected<std::vector<std::string>, std::string> Record::texts_or_empty(std::size_t field) const {
    // An absent field and `[]` both give an empty vector; null is an error.
    return defaulted<std::vector<std::string>>(get(field), {},
                                               [&](const Value& v) { return read_texts(v, names_[field]); });
}

std::expected<std::optional<std::vector<std::string>>, std::string> Record::optional_texts(std::size_t field) const {
    // Here absence can be told from emptiness: an absent or null field gives no vector, `[]` gives
    // an empty one.
    return optional_of<std::vector<std::string>>(get(field),
                                                 [&](const Value& v) { return read_texts(v, names_[field]); });
}

}  // namespace qvn::json
