// POST /v1/audio/transcriptions and POST /v1/audio/speech: the audio members of the
// single-answer flow. Their handlers take the execution permit before anything is admitted and
// read the request within the deadline (the upload, measured and hashed, or the speech text);
// `serve` then admits it with the time left and joins the shared flow from the record on.
#pragma once
#include "failures/errors.hpp"
#include "http/headers.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "routes/admission_steps.hpp"
#include "routes/audio/audio_admission.hpp"
#include "routes/audio/audio_upload.hpp"
#include "rt/semaphore.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::route_audio {

inline constexpr std::string_view kTranscriptionsPath = "/v1/audio/transcriptions";
inline constexpr std::string_view kSpeechPath = "/v1/audio/speech";
inline constexpr std::string_view kAdmitTranscriptionMethod = "admit_transcription";
inline constexpr std::string_view kAdmitSpeechMethod = "admit_speech";
inline constexpr std::string_view kUploadMember = "upload";
inline constexpr std::string_view kBodyMember = "body";
// The speech body is read whole up to this many bytes (exactly this many pass).
inline constexpr std::size_t kSpeechBodyLimit = 131'072;
// Four hours: the longest audio a transcription takes (exactly this passes).
inline constexpr std::uint64_t kMaximumDurationMilli = 14'400'000;

// 408 "request_timeout": the request was not read (or not admitted) before its deadline.
errors::PublicError upload_timeout_error();
// 503 "deadline_exceeded": the upload arrived but its duration was not measured before the
// deadline (the measurement, or the wait for a probe thread, ran out of time).
errors::PublicError measure_timeout_error();
// 400 "invalid_request" with param "file": the duration could not be measured, or is over 4 hours.
errors::PublicError unmeasured_error();
errors::PublicError too_long_error();
// 503 "gateway_unavailable" (retry-after 2): no measuring helper could be started (its
// executable missing, or the machine out of processes or memory): the gateway's fault, not the
// upload's.
errors::PublicError measure_unavailable_error();

// The duration as the route takes it: refused when unmeasured or over four hours.
std::expected<std::uint64_t, errors::PublicError> check_duration(std::optional<std::uint64_t> duration_milli);

// Whole milliseconds from `now` to the deadline (truncated); 0 once it has passed.
std::uint64_t remaining_milli(rt::Instant deadline, rt::Instant now);

// {"bytes", "filename", "content_type", "sha256" (64 lowercase hex digits), "duration_milli"};
// nothing when the digest cannot be computed.
std::optional<boost::json::object> file_description(const audio_upload::AudioUpload& upload,
                                                    std::uint64_t duration_milli);
// The upload object's compact JSON text: the fields with the description under "file" (in the
// place of a "file" field the client sent, else last).
std::string upload_member(boost::json::object fields, boost::json::object description);

// The Bearer key authenticated with "authenticate"; either refusal unchanged.
boost::asio::awaitable<std::expected<std::string, errors::PublicError>> authenticate(const server::AppState& state,
                                                                                     const http::Headers& headers);

// A permit of the admission semaphore taken before admission, waiting until the deadline: 503
// "deadline_exceeded" (retry-after 2) when it passes first, the draining 503 when the server
// stops taking work. No attempt exists yet, so nothing is abandoned, and the wait is not timed.
boost::asio::awaitable<std::expected<rt::Permit, errors::PublicError>> pre_admission_permit(
    rt::Instant deadline, const server::AppState& state);

// The admission record read from the reply of `method`; a refusal writes the diagnostic line
// naming the method and what was wrong.
std::expected<AudioAdmission, std::string> read_admission(std::string_view method, const boost::json::value& reply);

// Each route's admission record as a member of the single-answer family.
struct TranscriptionFamily {
    using Record = AudioAdmission;
    static std::expected<Record, std::string> read(const boost::json::value& reply) {
        return read_admission(kAdmitTranscriptionMethod, reply);
    }
};
struct SpeechFamily {
    using Record = AudioAdmission;
    static std::expected<Record, std::string> read(const boost::json::value& reply) {
        return read_admission(kAdmitSpeechMethod, reply);
    }
};

// What an audio handler hands to `serve`: the request as read, its route member and the permit.
struct Prepared {
    route_steps::Arrival arrival;
    std::string raw_key;
    std::string_view method;      // "admit_transcription" or "admit_speech"
    std::string_view member_key;  // "upload" or "body"
    std::string member;
    rt::Permit permit;
    const audio_upload::AudioUpload* upload = nullptr;  // transcription only; outlives the wait
};

// The deadline checked again (408 once it has passed, before the control plane hears of the
// request), the admission call with the time left, then the shared flow from the record on with
// the handler's permit and the audio attempt loop; the answer is the loop's bytes with its
// content type after the served headers.
boost::asio::awaitable<http::Response> serve(server::AppState state, const http::Headers& headers, Prepared prepared);

boost::asio::awaitable<http::Response> transcriptions(server::AppState state,
                                                      std::shared_ptr<audio_measure::Helpers> helpers,
                                                      http::Request request);
boost::asio::awaitable<http::Response> speech(server::AppState state, http::Request request);

// POST /v1/audio/transcriptions (its upload read under the 36,001,108-byte limit, measured by
// `helpers`; none answers every upload 503) and POST /v1/audio/speech.
void register_audio(http::Router& router, const server::AppState& state,
                    std::shared_ptr<audio_measure::Helpers> helpers);

}  // namespace qvn::route_audio
