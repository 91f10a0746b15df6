// The non-streamed answers every route shares.
#pragma once
#include "failures/errors.hpp"
#include "http/response.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::respond {

inline constexpr std::string_view kEventStreamContentType = "text/event-stream; charset=utf-8";

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// 500 "internal_error" of type "api_error" with the generic retry sentence.
errors::PublicError internal_error();

// A JSON answer; an invalid extra header is skipped, an invalid status answers the 500
// internal error (never an empty success).
http::Response json_response(std::uint16_t status, const boost::json::value& body, const HeaderPairs& extra = {});
http::Response error_response(const errors::PublicError& error);
// A replayed answer: an invalid status becomes 500, invalid cached headers are skipped, and a
// content type that cannot be a header value answers the 500 internal error.
http::Response cached_response(std::uint16_t status, std::string_view content_type, const HeaderPairs& headers,
                               std::string body);
// A 200 with the given content type and body; each extra header goes out under its lowercase
// name when name and value are valid, and is left out otherwise. The headers are moved in.
http::Response body_response(std::string_view content_type, HeaderPairs extra, std::string body);
// body_response with the event-stream content type.
http::Response sse_body_response(HeaderPairs extra, std::string body);
// A text answer with one content type (the operational text relays).
http::Response text_response(std::uint16_t status, std::string_view content_type, std::string body);

// The "stream_delivery_end" diagnostic line of a response stream that stopped early.
void log_stream_exit(std::string_view request_id, std::string_view reason);

}  // namespace qvn::respond
