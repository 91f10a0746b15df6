// Percent-decoding of path parameters: byte-level, apart from the router so that it is tested
// and fuzzed without a server.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qvn::http {

// Percent-decodes a path segment; nullopt when an escape is malformed or the result is not UTF-8.
std::optional<std::string> percent_decode_utf8(std::string_view text);

}  // namespace qvn::http
