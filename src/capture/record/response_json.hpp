// The JSON helpers every capture reader shares: wide numbers, the NUL rule, the SSE frame reader
// and the source texts kept beside frames the writer would not give back as read.
#pragma once
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::capture::response {

// (frame index, data text as received), in frame order, at most one per frame.
using SourceList = std::vector<std::pair<std::size_t, std::string>>;

// Any string or object key, at any depth, holds U+0000.
bool contains_nul(const boost::json::value& value);
// Any number is held as a double at or beyond 2^64, or at or below -2^63: the writer would not
// give back the text it was read from.
bool contains_wide_number(const boost::json::value& value);
// Replaces every U+0000 in strings by U+FFFD; a key holding one is moved to the end of its
// object under the replaced key, with "~1", "~2", ... added while that key is taken.
void normalize(boost::json::value& value);
// When the value holds U+0000: its compact text as it was, and the value normalized in place.
// Otherwise nothing, and the value is left alone.
std::optional<std::string> lossless_projection(boost::json::value& value);

// The data of each complete event of an SSE body, as JSON (a text that is not one JSON value
// becomes a string); frames holding a wide number keep their data text in the source list.
std::pair<boost::json::array, SourceList> data_frames_with_sources(std::string_view body);
// "[" + each frame's source text (or compact JSON) joined by "," + "]".
std::string source_frames(const boost::json::array& frames, const SourceList& sources);

}  // namespace qvn::capture::response
