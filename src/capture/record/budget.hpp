// Capture's byte budgets: the bounded buffer every capture JSON text is written into, the JSON
// writer over it, and the size figures of JSON values (exact encoded length, estimated heap).
//
// Capacities are the figures this module tracks itself (a text or list counts its length, the
// bounded buffer its own capacity), never the standard library's, so that every build gives the
// same figures and reservations return exactly what they took.
#pragma once
#include "json/writer.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::capture::budget {

inline constexpr std::string_view kBudgetExceeded = "capture record exceeds storage budget";

// A growable byte buffer that never holds more than `limit` bytes: growth doubles but stops at
// the limit, so an oversized record costs at most `limit` bytes before it is refused.
class Limited final : public encode::Sink {
public:
    explicit Limited(std::size_t limit) : limit_(limit) {}

    // Appends all the bytes or none ("capture record exceeds storage budget").
    std::expected<void, std::string> write_all(std::string_view bytes);
    bool write(std::string_view bytes) override { return write_all(bytes).has_value(); }

    std::size_t size() const { return length_; }
    std::size_t capacity() const { return capacity_; }
    std::size_t limit() const { return limit_; }
    std::string_view view() const { return {data_.get(), length_}; }
    std::string take() &&;

private:
    std::unique_ptr<char[]> data_;
    std::size_t length_ = 0;
    std::size_t capacity_ = 0;
    std::size_t limit_;
};

// The JSON writer over a Limited buffer. The first failing write is kept and every later call
// writes nothing, so a record stops at its first error.
class Writer {
public:
    explicit Writer(Limited& out) : out_(out) {}

    void raw(std::string_view bytes);
    void string(std::string_view text);
    void value(const boost::json::value& value);
    void unsigned_number(std::uint64_t n);
    // Shortest round-trip form; null when not finite.
    void float_number(double d);
    void boolean(bool b) { raw(b ? "true" : "false"); }
    void null() { raw("null"); }
    void fail(std::string error) {
        if (!error_) error_ = std::move(error);
    }

    // Members: a comma unless `first`, then the key and a colon.
    void key(std::string_view key, bool first);

    bool failed() const { return error_.has_value(); }
    std::expected<void, std::string> result() const;

private:
    Limited& out_;
    std::optional<std::string> error_;
    // Where a string or number is formatted before it goes out: one allocation per record
    // rather than one per value.
    std::string scratch_;
};

// The compact text of the value when it fits in `limit` bytes.
std::optional<std::string> encode(const boost::json::value& value, std::size_t limit);

// Estimated heap bytes of a value: 448 per object member, 72 per array slot, plus text lengths.
std::uint64_t heap_bytes(const boost::json::value& value);
// The exact length of the value's compact text.
std::uint64_t json_bytes(const boost::json::value& value);
// The length of a text written as a JSON string literal (quotes and escapes included).
std::uint64_t string_json_bytes(std::string_view text);
// Decimal digits of an unsigned integer.
std::uint64_t digits(std::uint64_t n);

}  // namespace qvn::capture::budget
