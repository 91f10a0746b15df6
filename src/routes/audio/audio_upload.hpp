// The transcription route's upload: the audio and the request's other fields, read from a
// multipart/form-data upload (one "file" part and text fields) or from a JSON body carrying
// Base64 "input_audio"; and its playing time, measured on the blocking pool.
#pragma once
#include "failures/errors.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/semaphore.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::audio_upload {

// The route's body limit; the JSON form reads with it too.
inline constexpr std::size_t kBodyLimit = 36'001'108;
inline constexpr std::size_t kAudioLimit = 26'214'400;
inline constexpr std::size_t kFilenameCharacters = 256;
inline constexpr std::size_t kContentTypeCharacters = 128;
inline constexpr std::size_t kTextFieldBytes = 16'384;
inline constexpr std::size_t kFieldKeys = 32;
inline constexpr std::size_t kArrayFieldValues = 2;

struct AudioUpload {
    std::string bytes;
    std::string filename;
    std::string content_type;
};

// The upload and the request's other fields (insertion-ordered).
struct ReadUpload {
    boost::json::object fields;
    AudioUpload upload;
};

// Takes the multipart form when the Content-Type (visible ASCII, lower-cased) begins with
// "multipart/form-data", else the JSON form; then refuses audio over 26,214,400 bytes (413).
// Every refusal is an "invalid_request_error". It may be abandoned at any wait.
boost::asio::awaitable<std::expected<ReadUpload, errors::PublicError>> read_upload(http::Request& request);

// The multipart form: parts in order, one "file" part, text fields placed by their names.
boost::asio::awaitable<std::expected<ReadUpload, errors::PublicError>> parse_multipart(http::Request& request);

// The content of the current part as a text field named `name`: at most 16,384 bytes, UTF-8.
boost::asio::awaitable<std::expected<std::string, errors::PublicError>> read_text_field(
    http::multipart::Reader& reader, std::string_view name);

// The JSON form's body, at most 36,001,108 bytes (413 otherwise, or when it cannot be read).
boost::asio::awaitable<std::expected<std::string, errors::PublicError>> read_bounded_upload(http::Request& request);

// The JSON form: the body object without "input_audio", whose "data" is the audio and whose
// "format" (default "wav") names the file and its content type.
std::expected<ReadUpload, errors::PublicError> parse_json_upload(std::string_view body);

struct Measured {
    std::optional<std::uint64_t> duration_milli;  // none: could not be measured
    rt::Permit permit;                            // the permit handed in (empty if the job failed)
};

// Measures a copy of the audio on the blocking pool, the file name's extension as the hint.
// The permit travels with the job and comes back with its result, so it stays held while the
// job runs, even when the caller is gone. A job that fails counts as not measured.
boost::asio::awaitable<Measured> measure_upload(rt::BlockingPool& pool, const AudioUpload& upload, rt::Permit permit);

}  // namespace qvn::audio_upload
