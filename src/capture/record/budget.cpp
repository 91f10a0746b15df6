/*
 * Writes JSON text into a buffer with a hard limit, and works out how long such text would be
 * without writing it. Writer formats strings and doubles in its scratch buffer and passes them to
 * Limited, while whole values stream straight into it. The size functions keep no state, and
 * json_bytes has to agree with the encoder byte for byte, because the bounding of requests adds
 * and subtracts its figures.
 */
#include "capture/record/budget.hpp"

#include "base/saturating.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qvn::capture::budget {

std::expected<void, std::string> Limited::write_all(std::string_view bytes) {
    const std::size_t n = bytes.size();
    if (n == 0) return {};
    const std::size_t room = limit_ > length_ ? limit_ - length_ : 0;
    // Refused before anything is touched, so the earlier contents stay intact.
    if (n > room) return std::unexpected(std::string(kBudgetExceeded));
    if (length_ + n > capacity_) {
        // Comparing with half the limit keeps the doubling from overflowing.
        const std::size_t doubled = capacity_ > limit_ / 2 ? limit_ : 2 * capacity_;
        // Doubling may fall short of a large write: with limit 100, capacity 40 and length 40,
        // adding 50 bytes gives max(80, 90), so 90.
        const std::size_t grown = std::min(std::max(doubled, length_ + n), limit_);
        auto fresh = std::make_unique_for_overwrite<char[]>(grown);
        // Before the first write data_ is null, and memcpy must not be given a null pointer.
        if (length_ > 0) std::memcpy(fresh.get(), data_.get(), length_);
        data_ = std::move(fresh);
        capacity_ = grown;
    }
    std::memcpy(data_.get() + length_, bytes.data(), n);
    length_ += n;
    return {};
}

// Copies the text out before releasing the buffer it views. The limit stays, so the object is left
// empty but usable.
std::string Limited::take() && {
    std::string out(view());
    data_.reset();
    length_ = capacity_ = 0;
    return out;
}

void Writer::raw(std::string_view bytes) {
    if (error_) return;
    auto written = out_.write_all(bytes);
    if (!written) error_ = std::move(written.error());
}

void Writer::string(std::string_view text) {
    if (error_) return;
    scratch_.clear();
    encode::append_json_string(scratch_, text);
    raw(scratch_);
}

void Writer::value(const boost::json::value& value) {
    if (error_) return;
    // The sink reports just success or failure, so the message is supplied here. Part of the value
    // may already be in the buffer when this happens.
    if (!encode::write_json(out_, value)) error_ = std::string(kBudgetExceeded);
}

void Writer::unsigned_number(std::uint64_t n) {
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, n).ptr;
    raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
}

void Writer::float_number(double d) {
    if (error_) return;
    scratch_.clear();
    encode::append_json_double(scratch_, d);
    raw(scratch_);
}

// Needs no error test of its own, since each call below does nothing after a failure.
void Writer::key(std::string_view key, bool first) {
    if (!first) raw(",");
    string(key);
    raw(":");
}

std::expected<void, std::string> Writer::result() const {
    if (error_) return std::unexpected(*error_);
    return {};
}

std::optional<std::string> encode(const boost::json::value& value, std::size_t limit) {
    Limited out(limit);
    // A name before :: is not looked up among functions, so this reaches the encode namespace
    // despite the enclosing function's name.
    if (!encode::write_json(out, value)) return std::nullopt;
    return std::move(out).take();
}

// Numbers, booleans and null add nothing beyond their slot: {"a":"xyz"} counts 448 + 1 + 3 = 452.
std::uint64_t heap_bytes(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::string: return value.get_string().size();
        case boost::json::kind::array: {
            const auto& array = value.get_array();
            std::uint64_t total = saturating::mul(72, array.size());
            for (const auto& element : array) total = saturating::add(total, heap_bytes(element));
            return total;
        }
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            std::uint64_t total = saturating::mul(448, object.size());
            for (const auto& member : object) {
                total = saturating::add(total, member.key().size());
                total = saturating::add(total, heap_bytes(member.value()));
            }
            return total;
        }
        default: return 0;
    }
}

std::uint64_t digits(std::uint64_t n) {
    // Starts at one because zero is still written with a digit.
    std::uint64_t count = 1;
    while (n >= 10) {
        n /= 10;
        ++count;
    }
    return count;
}

std::uint64_t string_json_bytes(std::string_view text) {
    std::uint64_t total = saturating::add(text.size(), 2);
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            total = saturating::add(total, 1);
        } else if (byte < 0x20) {
            const bool short_escape = byte == 0x08 || byte == 0x09 || byte == 0x0A || byte == 0x0C || byte == 0x0D;
            total = saturating::add(total, short_escape ? 1 : 5);
        }
    }
    return total;
}

std::uint64_t json_bytes(const boost::json::value& value) {
    switch (value.kind()) {
        case boost::json::kind::null: return 4;
        case boost::json::kind::bool_: return value.get_bool() ? 4 : 5;
        case boost::json::kind::int64: {
            const std::int64_t n = value.get_int64();
            if (n >= 0) return digits(static_cast<std::uint64_t>(n));
            // Negating as unsigned also works for the lowest int64, which has no positive
            // counterpart. The leading 1 is the minus sign.
            return 1 + digits(static_cast<std::uint64_t>(0) - static_cast<std::uint64_t>(n));
        }
        case boost::json::kind::uint64: return digits(value.get_uint64());
        case boost::json::kind::double_: {
            std::string text;
            encode::append_json_double(text, value.get_double());
            return text.size();
        }
        case boost::json::kind::string: {
            const auto& text = value.get_string();
            return string_json_bytes(std::string_view(text.data(), text.size()));
        }
        case boost::json::kind::array: {
            const auto& array = value.get_array();
            if (array.empty()) return 2;
            // Two brackets and one comma fewer than the elements make size + 1, so [1,2,3] is 4 +
            // 3 = 7. An empty array would come out as 1, hence the early return.
            std::uint64_t total = saturating::add(array.size(), 1);
            for (const auto& element : array) total = saturating::add(total, json_bytes(element));
            return total;
        }
        case boost::json::kind::object: {
            const auto& object = value.get_object();
            std::uint64_t total = 2 + (object.empty() ? 0 : object.size() - 1);
            for (const auto& member : object) {
                total = saturating::add(total, string_json_bytes(std::string_view(member.key().data(), member.key().size())));
                // The colon after the key.
                total = saturating::add(total, 1);
                total = saturating::add(total, json_bytes(member.value()));
            }
            return total;
        }
    }
    return 0;
}

}  // namespace qvn::capture::budget
