// The transcription route's upload: the audio and the request's other fields, read from a
// multipart/form-data upload (one "file" part and text fields) or from a JSON body carrying
// Base64 "input_audio"; and its playing time, measured in a helper process.
#pragma once
#include "failures/errors.hpp"
#include "http/multipart.hpp"
#include "http/request.hpp"
#include "routes/audio/audio_measure.hpp"
#include "rt/blocking_pool.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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
    bool out_of_time = false;                     // the deadline passed (or the server stopped) first
    bool unavailable = false;                     // no measuring helper could be started
};

// Measures a copy of the audio in a measuring helper process, waited for on the blocking pool
// (which bounds the measurements under way), the file name's extension as the hint, until the
// deadline, when the helper is killed. The permit travels with the job and comes back with its
// result, so it stays held while the job runs, even when the caller is gone. A job that fails
// counts as not measured.
boost::asio::awaitable<Measured> measure_upload(rt::BlockingPool& pool, std::shared_ptr<audio_measure::Helpers> helpers,
                                                const AudioUpload& upload, rt::Permit permit, rt::Instant deadline);

// The blocking pool's threads one caller's measurements may hold at once, so that one client's
// uploads never take every thread from the others: half of the pool, at least one.
std::size_t probe_share(std::size_t pool_threads);

// Per-caller bounds on measurements running at once. A caller's entry lives while one of its
// measurements holds or waits for a share.
class ProbeShares {
public:
    class Share {
    public:
        Share() = default;
        Share(Share&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              caller_(std::move(other.caller_)),
              semaphore_(std::move(other.semaphore_)),
              permit_(std::move(other.permit_)) {}
        Share& operator=(Share&&) = delete;
        ~Share();

    private:
        friend class ProbeShares;
        ProbeShares* owner_ = nullptr;
        std::string caller_;
        std::shared_ptr<rt::Semaphore> semaphore_;
        rt::Permit permit_;
    };

    // One share for the caller out of `per_caller`, waited for in arrival order until the
    // deadline; nothing when the deadline passes first.
    boost::asio::awaitable<std::optional<Share>> acquire(std::string caller, std::size_t per_caller,
                                                         rt::Instant deadline);
    // Callers with an entry (for tests).
    std::size_t callers() const;

private:
    void leave(std::string_view caller, std::shared_ptr<rt::Semaphore> semaphore);
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<rt::Semaphore>, std::less<>> callers_;
};

}  // namespace qvn::audio_upload
