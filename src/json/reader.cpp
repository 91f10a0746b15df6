#include "json/reader.hpp"

#include "json/arena.hpp"
#include "json/value_handler.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace qvn::json {
namespace {

namespace bj = boost::json;

// A key may be named in an error only when it is a plain identifier, so that the error
// text never carries arbitrary client bytes.
bool nameable(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    for (unsigned char c : key) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '-' || c == '.';
        if (!ok) return false;
    }
    return true;
}

// The careful reader: builds the tree member by member, so that a repeated key is refused or
// decided at its place. Used again for the texts StackHandler could not settle.
class TreeHandler {
public:
    static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
    static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

    explicit TreeHandler(const ReadOptions& options)
        : duplicates_(options.duplicates), refuse_repeated_(&options.refuse_repeated) {
        frames_.reserve(kReservedFrames);
    }

    bool on_document_begin(bj::error_code&) { return true; }
    bool on_document_end(bj::error_code&) { return true; }

    bool on_array_begin(bj::error_code&) {
        frames_.push_back(Frame{bj::value(bj::array_kind), {}});
        return true;
    }
    bool on_array_end(std::size_t, bj::error_code& ec) { return close(ec); }
    bool on_object_begin(bj::error_code&) {
        frames_.push_back(Frame{bj::value(bj::object_kind), {}});
        return true;
    }
    bool on_object_end(std::size_t, bj::error_code& ec) { return close(ec); }

    bool on_string_part(bj::string_view s, std::size_t, bj::error_code&) {
        buffer_.append(s.data(), s.size());
        return true;
    }
    bool on_string(bj::string_view s, std::size_t, bj::error_code& ec) {
        if (buffer_.empty()) return put(bj::value(bj::string(s)), ec);
        buffer_.append(s.data(), s.size());
        bj::value v(bj::string(bj::string_view(buffer_.data(), buffer_.size())));
        buffer_.clear();
        return put(std::move(v), ec);
    }
    bool on_key_part(bj::string_view s, std::size_t, bj::error_code&) {
        buffer_.append(s.data(), s.size());
        return true;
    }
    bool on_key(bj::string_view s, std::size_t, bj::error_code&) {
        if (buffer_.empty()) {
            frames_.back().key.assign(s.data(), s.size());
            return true;
        }
        buffer_.append(s.data(), s.size());
        frames_.back().key.assign(buffer_);
        buffer_.clear();
        return true;
    }
    bool on_number_part(bj::string_view s, bj::error_code&) {
        buffer_.append(s.data(), s.size());
        return true;
    }
    bool on_int64(std::int64_t i, bj::string_view, bj::error_code& ec) {
        buffer_.clear();
        return put(bj::value(i), ec);
    }
    bool on_uint64(std::uint64_t u, bj::string_view, bj::error_code& ec) {
        buffer_.clear();
        return put(bj::value(u), ec);
    }
    bool on_double(double d, bj::string_view s, bj::error_code& ec) {
        auto nearest = nearest_double(d, std::string_view(s.data(), s.size()), buffer_);
        buffer_.clear();
        if (!nearest) return fail("number out of range", ReadFault::non_finite_number, ec);
        return put(bj::value(*nearest), ec);
    }
    bool on_bool(bool b, bj::error_code& ec) { return put(bj::value(b), ec); }
    bool on_null(bj::error_code& ec) { return put(bj::value(nullptr), ec); }
    bool on_comment_part(bj::string_view, bj::error_code&) { return true; }
    bool on_comment(bj::string_view, bj::error_code&) { return true; }

    bj::value take_root() { return std::move(root_); }
    const std::string& custom_error() const { return custom_error_; }
    ReadFault fault() const { return fault_; }

private:
    struct Frame {
        bj::value container;
        std::string key;
    };

    bool fail(std::string message, ReadFault fault, bj::error_code& ec) {
        custom_error_ = std::move(message);
        fault_ = fault;
        ec = bj::error::exception;
        return false;
    }

    bool close(bj::error_code& ec) {
        bj::value done = std::move(frames_.back().container);
        frames_.pop_back();
        return put(std::move(done), ec);
    }

    bool put(bj::value&& v, bj::error_code& ec) {
        if (frames_.empty()) {
            root_ = std::move(v);
            return true;
        }
        Frame& top = frames_.back();
        if (auto* array = top.container.if_array()) {
            array->emplace_back(std::move(v));
            return true;
        }
        bj::object& obj = top.container.get_object();
        // One look-up: a key already present leaves `v` untouched.
        auto [existing, inserted] = obj.emplace(top.key, std::move(v));
        if (inserted) return true;
        if (refuses_repeated(top.key)) {
            return fail(nameable(top.key) ? "duplicate key `" + top.key + "`" : std::string("duplicate key"),
                        ReadFault::duplicate_key, ec);
        }
        existing->value() = std::move(v);
        return true;
    }

    bool refuses_repeated(const std::string& key) {
        if (duplicates_ == Duplicates::refuse) return true;
        if (duplicates_ == Duplicates::last_wins || !*refuse_repeated_) return false;
        // The path to the object on top: each open container names the step into the next one
        // (an array's next element sits at its current size).
        std::vector<PathStep> path;
        path.reserve(frames_.size() - 1);
        for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
            const Frame& frame = frames_[i];
            if (frame.container.is_array()) {
                path.push_back(PathStep{{}, frame.container.get_array().size(), true});
            } else {
                path.push_back(PathStep{frame.key, 0, false});
            }
        }
        return (*refuse_repeated_)(std::span<const PathStep>(path), key);
    }

    static constexpr std::size_t kReservedFrames = 8;

    Duplicates duplicates_;
    const RefuseRepeated* refuse_repeated_;
    std::vector<Frame> frames_;
    std::string buffer_;
    std::string custom_error_;
    ReadFault fault_ = ReadFault::malformed;
    bj::value root_;
};

// Texts up to this size leave the stack's buffer with the thread for the next read.
constexpr std::size_t kKeptStackText = 64 * 1024;

// Every read starts here: values are collected on a stack and each container is built at its
// end, at its final size, in one allocation (Boost's own object construction keeps the first
// position and the last value of a repeated key, as TreeHandler does). The stack's buffer is kept
// per thread, so a read allocates only what the tree holds. Where a repeated key may fail the
// read, TreeHandler reads the text again when this read met one.
class StackHandler : public ValueHandler<StackHandler> {
public:
    // `object_sizes`, when given, receives each object's member count as read, innermost first.
    // The tree is built in `storage`.
    StackHandler(bj::value_stack& stack, std::vector<std::size_t>* object_sizes, bj::storage_ptr storage)
        : ValueHandler(stack), object_sizes_(object_sizes) {
        stack_.reset(std::move(storage));
        if (object_sizes_) object_sizes_->clear();
    }

    bool on_object_end(std::size_t n, bj::error_code& ec) {
        if (object_sizes_) object_sizes_->push_back(n);
        return ValueHandler::on_object_end(n, ec);
    }
    bool fail_number_out_of_range(bj::error_code& ec) {
        custom_error_ = "number out of range";
        fault_ = ReadFault::non_finite_number;
        ec = bj::error::exception;
        return false;
    }

    const std::string& custom_error() const { return custom_error_; }
    ReadFault fault() const { return fault_; }

private:
    std::vector<std::size_t>* object_sizes_;
    std::string custom_error_;
    ReadFault fault_ = ReadFault::malformed;
};

std::string describe(const bj::error_code& ec) {
    if (ec == bj::error::syntax) return "syntax error";
    if (ec == bj::error::extra_data) return "trailing characters";
    if (ec == bj::error::incomplete) return "EOF while parsing a value";
    if (ec == bj::error::too_deep) return "recursion limit exceeded";
    if (ec == bj::error::invalid_escape || ec == bj::error::expected_hex_digit) return "invalid escape";
    if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate)
        return "invalid unicode code point";
    if (ec == bj::error::exponent_overflow) return "number out of range";
    if (ec == bj::error::object_too_large || ec == bj::error::array_too_large || ec == bj::error::key_too_large ||
        ec == bj::error::string_too_large)
        return "value too large";
    return "invalid JSON";
}

}  // namespace

std::optional<double> nearest_double(double d, std::string_view s, std::string& parts) {
    if (!std::isfinite(d)) return std::nullopt;
    std::string_view text = s;
    if (!parts.empty()) {
        parts.append(s.data(), s.size());
        text = parts;
    }
    double nearest = 0;
    auto [end, rc] = std::from_chars(text.data(), text.data() + text.size(), nearest);
    if (rc == std::errc() && end == text.data() + text.size()) return nearest;
    return d;
}

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
    if (offset > text.size()) offset = text.size();
    std::size_t line = 1;
    std::size_t column = 0;
    for (std::size_t i = 0; i < offset; ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return {line, column};
}

std::string located(std::string_view message, std::string_view text, std::size_t offset) {
    auto [line, column] = line_column(text, offset);
    std::string out(message);
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

namespace {

template <class Handler, class... Arguments>
std::expected<Document, ReadError> read_with(std::string_view text, const ReadOptions& options,
                                             Arguments&&... arguments) {
    bj::parse_options parse_options;
    parse_options.max_depth = options.max_depth;
    bj::basic_parser<Handler> parser(parse_options, std::forward<Arguments>(arguments)...);
    bj::error_code ec;
    std::size_t consumed = 0;
    try {
        consumed = parser.write_some(false, text.data(), text.size(), ec);
    } catch (const std::bad_alloc&) {
        return std::unexpected(ReadError{"out of memory while reading JSON", 0, 0, ReadFault::malformed});
    }
    auto error_at = [&](std::string message, std::size_t offset, ReadFault fault = ReadFault::malformed) {
        auto [line, column] = line_column(text, offset);
        return std::unexpected(ReadError{located(message, text, offset), line, column, fault});
    };
    if (ec) {
        if (ec == bj::error::exception && !parser.handler().custom_error().empty()) {
            return error_at(parser.handler().custom_error(), consumed, parser.handler().fault());
        }
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return error_at("EOF while parsing a value", text.size());
        }
        // Point at the offending character itself (columns count from 1).
        return error_at(describe(ec), std::min(consumed + 1, text.size()));
    }
    if (!parser.done()) return error_at("EOF while parsing a value", text.size());
    if (!options.first_value) {
        std::size_t rest = consumed;
        while (rest < text.size() && json::is_white_space(text[rest])) ++rest;
        if (rest != text.size()) return error_at("trailing characters", rest + 1);
    }
    return Document{parser.handler().custom_error().empty() ? parser.handler().take_root()
                                                              : bj::value(),
                    consumed};
}

// Whether every object of `value` kept every member it was read with (`sizes`, innermost first,
// as StackHandler records them). An object that lost one to a repeated key is smaller than read,
// and one whose repeated key dropped a subtree leaves recorded objects unvisited.
bool kept_every_member(const bj::value& value, const std::vector<std::size_t>& sizes, std::size_t& next) {
    if (const auto* array = value.if_array()) {
        for (const auto& element : *array)
            if (!kept_every_member(element, sizes, next)) return false;
        return true;
    }
    const auto* object = value.if_object();
    if (!object) return true;
    for (const auto& member : *object)
        if (!kept_every_member(member.value(), sizes, next)) return false;
    return next < sizes.size() && sizes[next++] == object->size();
}

// read_document with the tree in `storage` (a tree read again the careful way, rare, takes
// the default storage).
std::expected<Document, ReadError> read_document_in(std::string_view text, const ReadOptions& options,
                                                    bj::storage_ptr storage) {
    thread_local std::optional<bj::value_stack> stack;
    thread_local std::vector<std::size_t> object_sizes;
    if (!stack) stack.emplace();
    const bool last_wins = options.duplicates == Duplicates::last_wins ||
                           (options.duplicates == Duplicates::decide && !options.refuse_repeated);
    auto read = read_with<StackHandler>(text, options, *stack, last_wins ? nullptr : &object_sizes, std::move(storage));
    // A large text grew the stack: its memory goes back rather than stay with the thread.
    if (text.size() > kKeptStackText) {
        stack.reset();
        std::vector<std::size_t>().swap(object_sizes);
    }
    if (last_wins) return read;
    // Where a repeated key may fail the read, the text is read the careful way whenever the quick
    // read failed or met a repeated key (rare): its result and its error, with the place of the
    // repeated key, are the ones that stand.
    std::size_t next = 0;
    if (read && kept_every_member(read->value, object_sizes, next) && next == object_sizes.size()) return read;
    return read_with<TreeHandler>(text, options, options);
}

}  // namespace

std::expected<Document, ReadError> read_document(std::string_view text, const ReadOptions& options) {
    return read_document_in(text, options, {});
}

std::expected<boost::json::value, ReadError> parse(std::string_view text, const ReadOptions& options) {
    auto doc = read_document(text, options);
    if (!doc) return std::unexpected(std::move(doc.error()));
    return std::move(doc->value);
}

std::expected<boost::json::value, ReadError> parse_lenient(std::string_view text) {
    return parse(text, ReadOptions{Duplicates::last_wins, false, 128, {}});
}

std::expected<boost::json::value, ReadError> parse_first_value(std::string_view text, Duplicates duplicates) {
    return parse(text, ReadOptions{duplicates, true, 128, {}});
}

std::expected<boost::json::value, ReadError> parse_in_arena(std::string_view text, const ReadOptions& options) {
    auto doc = read_document_in(text, options, text_arena(text.size()));
    if (!doc) return std::unexpected(std::move(doc.error()));
    return std::move(doc->value);
}

std::expected<boost::json::value, ReadError> parse_lenient_in_arena(std::string_view text) {
    return parse_in_arena(text, ReadOptions{Duplicates::last_wins, false, 128, {}});
}

}  // namespace qvn::json
