// Typed readers of object members: each names the key in its error so the callers can
// produce the failure their answer reader demands.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::json {

using Object = boost::json::object;
using Value = boost::json::value;

// JSON type name as the error texts give it: "null", "a boolean", "an integer", "a number",
// "a string", "an array", "an object".
std::string_view type_name(const Value& value);

// An integer written without fraction or exponent (int64 or uint64 in the tree).
bool is_integer(const Value& value);
// The value as an unsigned integer, when it is a non-negative integer.
std::optional<std::uint64_t> as_u64(const Value& value);

// nullptr when absent.
const Value* find(const Object& object, std::string_view key);

std::string missing_field(std::string_view key);                          // "missing field `key`"
std::string invalid_type(std::string_view key, std::string_view expected,  // "invalid type for `key`: expected E, found T"
                         const Value& found);

std::expected<std::string, std::string> required_string(const Object& object, std::string_view key);
// Absent or null: nothing.
std::expected<std::optional<std::string>, std::string> optional_string(const Object& object, std::string_view key);
// Absent: the default. Null is an error.
std::expected<bool, std::string> flag(const Object& object, std::string_view key, bool absent = false);
// Absent or null: nothing. Otherwise an integer from 0 to max.
std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const Object& object, std::string_view key,
                                                                      std::uint64_t max = UINT64_MAX);
std::expected<std::uint64_t, std::string> required_u64(const Object& object, std::string_view key,
                                                       std::uint64_t max = UINT64_MAX);
// A number of any kind (integer or fraction) as a double; absent or null: nothing.
std::expected<std::optional<double>, std::string> optional_number(const Object& object, std::string_view key);

}  // namespace qvn::json
