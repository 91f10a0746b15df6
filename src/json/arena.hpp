// Reading a short text whose tree is read and dropped as a whole (a control-plane reply): the
// tree is carved from one block sized for the text instead of one allocation per key, string
// and container.
#pragma once
#include "json/reader.hpp"

#include <boost/json/storage_ptr.hpp>

#include <cstddef>
#include <expected>
#include <string_view>

namespace qvn::json {

// Storage for the tree of a text of `text_size` bytes: one block that lives as long as any value
// (or copy made by copy construction) still refers to it. What does not fit in it comes from the
// heap and goes back there when freed; it is safe to allocate from on several threads. A text too
// large for a block gets the default storage.
boost::json::storage_ptr text_arena(std::size_t text_size);

// parse and parse_lenient with the tree in a text_arena of the text's size. A value assigned
// into a longer-lived value (operator=) is copied into that value's storage; one made by copy
// construction shares the block and keeps it alive.
std::expected<boost::json::value, ReadError> parse_in_arena(std::string_view text, const ReadOptions& options = {});
std::expected<boost::json::value, ReadError> parse_lenient_in_arena(std::string_view text);

}  // namespace qvn::json
