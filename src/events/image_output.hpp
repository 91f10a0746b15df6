// Validation of model-generated inline images (PNG, JPEG, GIF, WebP) before they become
// image events, and the Chat Completions value that carries one.
#pragma once
#include "failures/errors.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qvn::image_output {

inline constexpr std::size_t kMaxBase64Chars = 16'777'216;
inline constexpr std::uint32_t kMaxDimension = 16'384;
inline constexpr std::uint64_t kMaxDecodedBytes = 67'108'864;
inline constexpr std::uint64_t kMaxWebpArea = 16'777'216;

inline constexpr std::string_view kInvalidImageMessage = "provider returned an invalid generated image";
inline constexpr std::string_view kImageLimitMessage = "provider generated image exceeds validation limits";

// class malformed_response, neither retryable nor failover-eligible, nothing else set.
errors::Failure invalid_image();
errors::Failure image_limit_failure();

// A chat image part: its "/image_url/url" data URL, validated and returned unchanged.
std::expected<std::string, errors::Failure> chat_image(const boost::json::value& part);

// Declared MIME type and Base64 text: "data:" + mime + ";base64," + data once the image
// has passed every check and decoded completely.
std::expected<std::string, errors::Failure> inline_image(std::string_view mime, std::string_view data);

// {"type":"image_url","image_url":{"url":url}}
boost::json::value chat_image_value(std::string_view url);

namespace webp {

struct Canvas {
    bool has_canvas = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Walks a sequence of RIFF chunks (FourCC, little-endian size, payload, pad byte); a VP8X
// chunk sets the canvas for the chunks after it, animation frames are walked with their
// own canvas and not at top level.
std::expected<void, errors::Failure> chunks(std::string_view data, Canvas canvas, bool top_level);

}  // namespace webp

}  // namespace qvn::image_output
