// Declarative reading of control-plane records: a record is a JSON object read by key, or a
// JSON array holding its values in declaration order, with strict types and one null rule:
// optional fields take null as absent, required and defaulted fields refuse it.
#pragma once
#include "json/fault.hpp"
#include "json/fields.hpp"

#include <boost/json/array.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::json {

using Array = boost::json::array;

struct RecordShape {
    std::string_view what;                    // the record's name in error texts
    std::span<const std::string_view> names;  // field names in declaration order
    // Values an array must hold: through the last required field. It may hold up to one value
    // per field; the missing trailing ones take their defaults.
    std::size_t min_positional = 0;
};

// Field access by declaration index, whatever form the record came in. Keys an object holds
// beyond the shape's names are never looked at. Errors name the field; none quotes the input.
class Record {
public:
    // An object or an array of the right length; anything else is an error.
    // The record refers to the value, which must outlive it.
    static std::expected<Record, std::string> open(const Value& value, const RecordShape& shape);
    static std::expected<Record, std::string> open(const Value&& value, const RecordShape& shape) = delete;

    bool positional() const { return array_ != nullptr; }
    // For the strict readers: an object holding a key the shape does not declare is refused
    // ("unknown field, expected one of `a`, `b`"; the key itself is not quoted). An array
    // always passes: its length was checked by `open`.
    std::expected<void, std::string> refuse_unknown() const;
    std::string_view name(std::size_t field) const { return names_[field]; }
    // The field's value; nullptr when absent (no such key, or past the array's end).
    const Value* get(std::size_t field) const;

    // Required: present and not null, for a nested reader.
    std::expected<const Value*, std::string> required(std::size_t field) const;
    // Optional: nullptr when absent or null.
    const Value* optional(std::size_t field) const;

    std::expected<std::string, std::string> text(std::size_t field) const;
    std::expected<std::string, std::string> text_or(std::size_t field, std::string_view absent = {}) const;
    std::expected<std::optional<std::string>, std::string> optional_text(std::size_t field) const;

    std::expected<bool, std::string> flag(std::size_t field) const;
    std::expected<bool, std::string> flag_or(std::size_t field, bool absent = false) const;

    // Integers written without fraction or exponent, from 0 to max.
    std::expected<std::uint64_t, std::string> u64(std::size_t field, std::uint64_t max = UINT64_MAX) const;
    std::expected<std::uint64_t, std::string> u64_or(std::size_t field, std::uint64_t absent,
                                                     std::uint64_t max = UINT64_MAX) const;
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::size_t field,
                                                                          std::uint64_t max = UINT64_MAX) const;
    std::expected<std::uint32_t, std::string> u32(std::size_t field) const;
    std::expected<std::uint32_t, std::string> u32_or(std::size_t field, std::uint32_t absent) const;
    std::expected<std::optional<std::uint32_t>, std::string> optional_u32(std::size_t field) const;

    // Any JSON number as a double (an integer converted).
    std::expected<double, std::string> number(std::size_t field) const;
    std::expected<std::optional<double>, std::string> optional_number(std::size_t field) const;

    // Arrays of texts.
    std::expected<std::vector<std::string>, std::string> texts_or_empty(std::size_t field) const;
    std::expected<std::optional<std::vector<std::string>>, std::string> optional_texts(std::size_t field) const;

private:
    Record(std::span<const std::string_view> names, const Object* object, const Array* array)
        : names_(names), object_(object), array_(array) {}
    // Present and not null, or the error a defaulted or required field gives for null.
    std::expected<const Value*, std::string> present_value(std::size_t field, const Value& value) const;

    std::span<const std::string_view> names_;
    const Object* object_ = nullptr;
    const Array* array_ = nullptr;
};

// Moves field values into their destinations, keeping the first error: a record reader lists
// its fields once, in declaration order, and looks at the outcome at the end. The error keeps
// the member it concerns (`fault()`), for the line that tells a host what its reply got wrong.
class Assign {
public:
    // A field read of the record: its text names the field.
    template <typename T, typename Out>
    Assign& operator()(Out& out, std::expected<T, std::string> got) {
        if (error_) return *this;
        if (!got) {
            error_ = fault_of(std::move(got.error()));
        } else {
            out = std::move(*got);
        }
        return *this;
    }
    // A nested reader's result: its failure concerns `member` as a whole.
    template <typename T, typename Out>
    Assign& operator()(std::string_view member, Out& out, std::expected<T, std::string> got) {
        if (error_) return *this;
        if (!got) {
            error_ = fault_in(member, std::move(got.error()));
        } else {
            out = std::move(*got);
        }
        return *this;
    }
    // A reader that places its own failures, relative to `member` (empty: the record itself).
    template <typename T, typename Out>
    Assign& operator()(std::string_view member, Out& out, std::expected<T, Fault> got) {
        if (error_) return *this;
        if (!got) {
            error_ = within(member, std::move(got.error()));
        } else {
            out = std::move(*got);
        }
        return *this;
    }
    // Records a failure found outside a field read (the first one still wins).
    void fail(std::string error) {
        if (!error_) error_ = fault_of(std::move(error));
    }
    void fail(Fault fault) {
        if (!error_) error_ = std::move(fault);
    }
    bool ok() const { return !error_; }
    std::string& error() { return error_->text; }
    Fault& fault() { return *error_; }

private:
    std::optional<Fault> error_;
};

// Value readers shared by the record accessors and the readers of nested values; `key` names
// the value in the error.
std::expected<std::string, std::string> read_text(const Value& value, std::string_view key);
std::expected<bool, std::string> read_flag(const Value& value, std::string_view key);
std::expected<std::uint64_t, std::string> read_u64(const Value& value, std::string_view key,
                                                   std::uint64_t max = UINT64_MAX);
std::expected<double, std::string> read_number(const Value& value, std::string_view key);
std::expected<std::vector<std::string>, std::string> read_texts(const Value& value, std::string_view key);

// The name of a unit variant: a text, or an object holding that one key with a null value.
// The name refers into the value.
std::expected<std::string_view, std::string> read_unit_variant(const Value& value, std::string_view key);
std::expected<std::string_view, std::string> read_unit_variant(const Value&& value, std::string_view key) = delete;

}  // namespace qvn::json
