// Beginning a capture: the strict reader of the host's request JSON, and the bounding that keeps
// a request's context within the capture limits (cutting long strings, dropping tool schemas,
// the envelope or the message list, and noting what was cut under "capture_limits").
#pragma once
#include "capture/record/record.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::capture::bounds {

// The message cap, and the bounds the placeholder text calls "4 MiB".
inline constexpr std::uint64_t kMessageCap = 4'110'000;
// Strings this long or shorter are never cut; a cut string keeps at least this much.
inline constexpr std::uint64_t kKeptBytes = 4'096;
inline constexpr std::uint64_t kCutSlack = 64;
inline constexpr std::uint64_t kEnvelopeRoom = 256;

// The raw text of the "context" member of the request object (other members skipped); refuses
// a text that is not an object, lacks the member or repeats it.
std::expected<std::string_view, std::string> context_source(std::string_view text);

// The host's request JSON (an object of exactly the five members, or an array of the five
// values), with the raw context kept under "source_json" when the context holds a number the
// writer would not give back. Nothing when the text is refused.
std::optional<record::Request> read_request(std::string_view text);

// String leaves longer than 4,096 bytes, depth first in document order, each as (byte length,
// JSON Pointer); `pointer` is the pointer of `value`.
void string_leaves(const boost::json::value& value, std::string& pointer,
                   std::vector<std::pair<std::uint64_t, std::string>>& list);

// Cuts the longest strings first until the value's encoded size (`size` on entry) is at most
// `target`: (strings cut, new size). The size may stay above the target.
std::pair<std::uint64_t, std::uint64_t> trim_strings(boost::json::value& value, std::uint64_t target,
                                                     std::uint64_t size);

// {"role":"system","truncated":true,"content":...} for a message list that could not be cut
// enough: in the first pass (against the message cap) or the last (against the request limit).
boost::json::value first_placeholder(std::uint64_t dropped, std::uint64_t bytes);
boost::json::value last_placeholder(std::uint64_t dropped, std::uint64_t bytes);

// Bounds the request's context (copied first when shared) when truncation is on and it is over
// the limit; answers the request's size afterwards.
std::uint64_t bound_request(record::Request& request, bool truncate_request, std::uint64_t maximum_request_bytes);

}  // namespace qvn::capture::bounds
