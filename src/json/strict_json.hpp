// The strict reader for answers that must read one way only: the gateway's JSON reader with
// every repeated member name refused at any depth and every number that is not a finite double
// refused, under a nesting budget the caller gives.
#pragma once
#include <boost/json/value.hpp>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace qvn::strict_json {

inline constexpr std::string_view kDuplicateKey = "duplicate JSON key";
inline constexpr std::string_view kNonFiniteNumber = "non-finite JSON number";

// One value read strictly: objects keep their members in input order, each name once (names
// compared after escapes are resolved). Integers keep the reader's kinds (int64, uint64 above
// INT64_MAX); every other number is a finite double.
struct Unique {
    boost::json::value value;
};

// A value and the offset just behind it in the text it was read from (white space after the
// value may lie before the offset).
struct Read {
    Unique unique;
    std::size_t end = 0;
};

// Reads one value from the start of `text`, white space before it skipped; what follows it is
// the caller's business. Each array or object spends one unit of `budget` while it is read:
// entering one with a single unit left fails, so a budget of 128 admits 127 nested containers.
// The error is kDuplicateKey, kNonFiniteNumber or the reader's own located text.
std::expected<Read, std::string> read(std::string_view text, std::size_t budget);

// The whole text as one strict value followed only by JSON white space; anything else after it
// is the reader's "trailing characters" error.
std::expected<Unique, std::string> read_whole(std::string_view text, std::size_t budget);

}  // namespace qvn::strict_json
