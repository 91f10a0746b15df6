// HTTP/2 header lists at the byte level: a request's fields as nghttp2 hands them over (after
// its own checks of names, values and pseudo-header order), and the fields a response carries.
#pragma once
#include "http/headers.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::http {

// A request head as the fields of its HEADERS frames arrive.
struct H2RequestHead {
    std::string method;
    std::string path;
    Headers headers;
    std::size_t field_bytes = 0;  // name + value + 32 per field, as HPACK sizes a header list
};

// Takes one field of a request: :method and :path are kept, other pseudo-headers dropped, the
// rest appended in arrival order. False once the list has passed `limit` bytes: the stream is
// to be refused and the field is not taken.
bool take_h2_request_field(H2RequestHead& head, std::string_view name, std::string_view value, std::size_t limit);

// The length a request's content-length declares: digits only, within 64 bits; nothing otherwise.
std::optional<std::uint64_t> h2_declared_length(const Headers& headers);

// Fields a response must not carry over HTTP/2: the connection-specific ones, te (a request's
// field only), and content-length, which the session writes itself.
bool h2_connection_specific(std::string_view name);

// ":status" and then the response headers HTTP/2 can carry, in order, with lower-case names and
// values without surrounding spaces and tabs: those that are not connection-specific and have a
// valid name and value.
std::vector<std::pair<std::string, std::string>> h2_response_fields(unsigned status, const Headers& headers);

}  // namespace qvn::http
