// The JSON reader: Boost.JSON's tree, filled by the project's own parser handler so that
// depth, duplicate keys, trailing text and error wording follow the gateway's rules.
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qvn::json {

enum class Duplicates {
    refuse,     // a key given twice in one object fails the read, naming the key
    last_wins,  // the later value replaces the earlier one, keeping the first position
    decide,     // ReadOptions::refuse_repeated chooses, key by key, between the two
};

// One step from the document's root towards a nested value.
struct PathStep {
    std::string_view key;   // the member's key, when the step enters an object member
    std::size_t index = 0;  // the element's position, when it enters an array element
    bool element = false;
};

// For a key repeated in one object: true fails the read, false lets the later value win.
// `path` leads from the root to the object that holds the key (empty for the root itself).
using RefuseRepeated = std::function<bool(std::span<const PathStep> path, std::string_view key)>;

struct ReadOptions {
    Duplicates duplicates = Duplicates::refuse;
    // Accept a text that holds one JSON value followed by anything; the rest is not read.
    bool first_value = false;
    std::size_t max_depth = 128;
    // Consulted only under Duplicates::decide; without one, repeated keys are last-wins.
    RefuseRepeated refuse_repeated;
};

// What refused a text, for readers that word their own errors.
enum class ReadFault : std::uint8_t {
    malformed,          // the grammar, the depth limit, a size limit or memory
    duplicate_key,      // a key given twice in one object, refused
    non_finite_number,  // a number whose double is infinite (one too long to convert is malformed)
};

struct ReadError {
    // A description that never quotes the input: what went wrong, then "at line L column C".
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    ReadFault fault = ReadFault::malformed;
};

struct Document {
    boost::json::value value;
    // Bytes of the text read to complete the value (leading whitespace included, and possibly
    // whitespace after it); in first-value mode what follows starts here.
    std::size_t consumed = 0;
};

// Numbers: an integer written without fraction or exponent becomes int64 (uint64 above
// INT64_MAX); anything else, including integers too large for 64 bits, becomes a double.
// A number too large for a double is an error. Strings must be UTF-8.
std::expected<Document, ReadError> read_document(std::string_view text, const ReadOptions& options = {});

// The common case: the whole text is one value (whitespace around it allowed).
std::expected<boost::json::value, ReadError> parse(std::string_view text, const ReadOptions& options = {});

// Same, with last-wins duplicate keys.
std::expected<boost::json::value, ReadError> parse_lenient(std::string_view text);

// The value of the first JSON value in the text, ignoring whatever follows it.
std::expected<boost::json::value, ReadError> parse_first_value(std::string_view text,
                                                               Duplicates duplicates = Duplicates::last_wins);

// The double a number's text stands for; none when it is not finite. The parser's conversion
// can land one unit in the last place away from the nearest double: the text (`parts` holds its
// earlier pieces, if any) is read again, correctly rounded, so that a number written back is the
// number that was read. Out of range, Boost's value stands.
std::optional<double> nearest_double(double d, std::string_view text, std::string& parts);

// The four bytes JSON counts as white space between tokens.
constexpr bool is_white_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Line and column (both from 1) of a byte offset, as the error texts give them.
std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset);

// "<message> at line L column C"
std::string located(std::string_view message, std::string_view text, std::size_t offset);

}  // namespace qvn::json
