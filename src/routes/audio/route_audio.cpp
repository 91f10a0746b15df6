/*
 * Takes an audio request from its headers to its answer: the arrival is counted, the key
 * authenticated, a permit taken and the request read, before the admission call is made and the
 * shared single-answer flow runs. A transcription adds a measurement between reading and
 * admission. Both handlers reduce their input to a Prepared, so serve is one path for the two,
 * told apart by whether the upload pointer is set. The deadline fixed at arrival bounds the waits
 * for permit, body and measurement, and what is left of it goes into the admission argument. A
 * failing step ends the request with its own error response.
 */
#include "routes/audio/route_audio.hpp"

#include "admission/permit.hpp"
#include "base/hex.hpp"
#include "base/sha256.hpp"
#include "base/utf8.hpp"
#include "json/fault.hpp"
#include "json/writer.hpp"
#include "routes/audio/audio_rungs.hpp"
#include "routes/body_rule.hpp"
#include "routes/single/flow.hpp"
#include "rt/race.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"

#include <boost/json/string.hpp>

#include <chrono>
#include <utility>

namespace qvn::route_audio {

namespace asio = boost::asio;
namespace bj = boost::json;
using errors::PublicError;

namespace {

constexpr std::string_view kUploadTimeoutMessage = "The audio upload did not arrive before the request deadline.";
constexpr std::string_view kMeasureTimeoutMessage =
    "The audio's duration could not be measured before the request deadline. Send a shorter file or retry later.";
constexpr std::string_view kUnmeasuredMessage =
    "The audio's duration could not be measured. Send one audio track as Opus (ogg or webm), AAC (m4a or mp4), "
    "MP3, FLAC, or WAV.";
constexpr std::string_view kTooLongMessage = "The audio is longer than 4 hours. Split it and transcribe each part.";
constexpr std::string_view kMeasureUnavailableMessage =
    "The audio's duration could not be measured right now. Retry the request shortly.";
// Used both as the param of the 400 errors and as the key the file description is stored under, so
// changing it alters the client's error and the admission argument together.
constexpr std::string_view kFileParam = "file";

PublicError file_error(std::string_view message) {
    auto error = PublicError::make(400, "invalid_request", message, "invalid_request_error");
    error.param = std::string(kFileParam);
    return error;
}

// A read cut off by the deadline's cancellation ends with an error of its own, which may reach
// the race before the timer's: once the deadline has passed, that error is the deadline's.
bool past(rt::Instant deadline) { return rt::Clock::now() >= deadline; }

// The measurements of every caller, process-wide (the blocking pool is shared the same way).
audio_upload::ProbeShares& probe_shares() {
    // Built once, on the first call, and shared by every request: a caller's share has to be
    // counted across all its requests, not within one.
    static audio_upload::ProbeShares shares;
    return shares;
}

// The handler's start: activity counted, the clock started, the key authenticated, the permit
// taken. The error answer ends the request.
struct Started {
    route_steps::Arrival arrival;
    std::string raw_key;
    rt::Permit permit;
};

// The order matters: the arrival supplies the deadline for the permit wait, and a key that fails
// authentication never waits for a permit. Both references are used across suspensions, so the
// awaiting handler has to keep them alive in its own frame.
asio::awaitable<std::expected<Started, http::Response>> start(const server::AppState& state,
                                                              const http::Headers& headers) {
    Started started;
    started.arrival = route_steps::arrive(state);
    auto key = co_await authenticate(state, headers);
    if (!key) co_return std::unexpected(respond::error_response(key.error()));
    started.raw_key = std::move(*key);
    auto waiting = pre_admission_permit(started.arrival.deadline, state);
    auto permit = co_await std::move(waiting);
    if (!permit) co_return std::unexpected(respond::error_response(permit.error()));
    started.permit = std::move(*permit);
    co_return started;
}

}  // namespace

PublicError upload_timeout_error() {
    return PublicError::make(408, "request_timeout", kUploadTimeoutMessage, "invalid_request_error");
}

PublicError measure_timeout_error() {
    return PublicError::make(503, "deadline_exceeded", kMeasureTimeoutMessage, "api_error");
}

PublicError unmeasured_error() { return file_error(kUnmeasuredMessage); }

PublicError too_long_error() { return file_error(kTooLongMessage); }

PublicError measure_unavailable_error() {
    auto error = PublicError::make(503, "gateway_unavailable", kMeasureUnavailableMessage, "api_error");
    error.retry_after_seconds = 2;
    return error;
}

// Only an absent value counts as unmeasured, so a duration of 0 passes. The limit is inclusive:
// 14,400,000 is returned as it is, 14,400,001 is refused as too long.
std::expected<std::uint64_t, PublicError> check_duration(std::optional<std::uint64_t> duration_milli) {
    if (!duration_milli) return std::unexpected(unmeasured_error());
    if (*duration_milli > kMaximumDurationMilli) return std::unexpected(too_long_error());
    return *duration_milli;
}

std::uint64_t remaining_milli(rt::Instant deadline, rt::Instant now) {
    // Without this test a passed deadline would give a negative count, which the cast would turn
    // into a huge allowance. Rounding down means 1.9 ms left gives 1 and 0.4 ms gives 0, so a 0
    // does not prove that the deadline has passed.
    if (now >= deadline) return 0;
    // The clock's ticks fit a 64-bit count, so whole milliseconds of any span do too.
    return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::milliseconds>(deadline - now).count());
}

std::optional<bj::object> file_description(const audio_upload::AudioUpload& upload, std::uint64_t duration_milli) {
    // The whole upload is hashed in place, on the thread that runs the handler and not on the
    // blocking pool, so the cost grows with the file's size.
    auto digest = sha256::of({std::string_view(upload.bytes)});
    if (!digest) return std::nullopt;
    bj::object description;
    description.emplace("bytes", static_cast<std::uint64_t>(upload.bytes.size()));
    description.emplace("filename", upload.filename);
    description.emplace("content_type", upload.content_type);
    description.emplace("sha256", hex::lower(*digest));
    description.emplace("duration_milli", duration_milli);
    return description;
}

// Consumes both objects. With fields {"file": "x", "model": "m"} the text starts with the
// description under "file", then "model"; the client's own "x" is overwritten and never stands in
// for the description.
std::string upload_member(bj::object fields, bj::object description) {
    // Assignment keeps a client's "file" member in its place; a new key goes last.
    fields[kFileParam] = std::move(description);
    return encode::compact_json(bj::value(std::move(fields)));
}

std::expected<AudioAdmission, std::string> read_admission(std::string_view method, const bj::value& reply) {
    auto read = read_audio_admission(reply);
    // The refusal is returned as well as written out, so the caller still has to answer the
    // request.
    if (!read) json::write_refused_reply(method, json::fault_of(read.error()));
    return read;
}

asio::awaitable<std::expected<std::string, PublicError>> authenticate(const server::AppState& state,
                                                                      const http::Headers& headers) {
    auto authenticating = route_steps::authenticate(state, headers, incoming::bearer_key);
    co_return co_await std::move(authenticating);
}

asio::awaitable<std::expected<rt::Permit, PublicError>> pre_admission_permit(rt::Instant deadline,
                                                                             const server::AppState& state) {
    // A free permit is taken without suspending and without a look at the deadline; serve checks
    // the deadline again before admission.
    if (auto permit = state.admission->try_acquire()) co_return std::move(*permit);
    auto taken = co_await state.admission->acquire_before(deadline);
    if (taken) co_return std::move(*taken);
    if (taken.error() == rt::AcquireRefusal::closed) co_return std::unexpected(admission::draining_error());
    // Every refusal other than closed is answered as a deadline that passed in the queue.
    co_return std::unexpected(
        errors::Failure::make(errors::FailureClass::timeout, std::string(admission::kQueueDeadlineMessage))
            .public_error());
}

// The headers are read only before the first suspension, but the coroutine's body starts when it
// is awaited, so they have to be alive until then.
asio::awaitable<http::Response> serve(server::AppState state, const http::Headers& headers, Prepared prepared) {
    // One clock reading serves both the check and the time left sent with the admission, so the
    // two cannot disagree.
    const rt::Instant now = rt::Clock::now();
    if (now >= prepared.arrival.deadline) {
        // An upload that was read and measured did arrive: its time went to the measurement.
        co_return respond::error_response(prepared.upload != nullptr ? measure_timeout_error() : upload_timeout_error());
    }
    single_route::Received received;
    received.arrival = prepared.arrival;
    received.raw_key = std::move(prepared.raw_key);
    received.client_request_id = incoming::latin1_header(headers, admission::kClientRequestIdHeader);
    // The key is read from received because the move above has emptied the one in prepared.
    std::string argument =
        single_route::admission_argument(received.raw_key, remaining_milli(prepared.arrival.deadline, now),
                                         prepared.member_key, prepared.member, headers);
    auto admitting = single_route::admit(state, std::string(prepared.method), std::move(argument));
    auto reply = co_await std::move(admitting);
    // The error is already a finished response. The permit is still in prepared at this point and
    // ends with it.
    if (!reply) co_return std::move(reply.error());
    // Transcription rungs when there is an upload, speech rungs otherwise.
    auto run = [upload = prepared.upload](rt::Instant deadline, const server::AppState& app,
                                          const AudioAdmission& record, std::string_view raw_key,
                                          settlement::AttemptGuard& guard) {
        // The lambda holds a copy of the pointer, not of the upload, so the bytes must outlive
        // every attempt; the frame of transcriptions keeps them.
        return run_ladder(deadline, app, record, raw_key, guard, upload);
    };
    std::optional<rt::Permit> permit(std::move(prepared.permit));
    // The branches differ only in the family, which decides the method name written out when the
    // admission reply cannot be read.
    if (prepared.upload != nullptr) {
        auto serving = single_route::serve_record<TranscriptionFamily>(std::move(state), received, std::move(*reply),
                                                                       std::move(permit), run);
        co_return co_await std::move(serving);
    }
    auto serving =
        single_route::serve_record<SpeechFamily>(std::move(state), received, std::move(*reply), std::move(permit), run);
    co_return co_await std::move(serving);
}

asio::awaitable<http::Response> transcriptions(server::AppState state, std::shared_ptr<audio_measure::Helpers> helpers,
                                               http::Request request) {
    auto starting = start(state, request.headers());
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started.error());
    request.set_body_deadline(started->arrival.deadline);
    auto reading = rt::with_deadline(audio_upload::read_upload(request), started->arrival.deadline);
    auto read = co_await std::move(reading);
    // The outer result belongs to the race and the inner one to the read. An empty outer result is
    // a timeout, and so is an inner error seen after the deadline; an earlier inner error is
    // answered as itself.
    if (!read || (!*read && past(started->arrival.deadline))) {
        co_return respond::error_response(upload_timeout_error());
    }
    if (!*read) co_return respond::error_response(read->error());
    // A reference into read, which stays in this frame until serve has finished. The pointer
    // passed on in Prepared depends on that.
    audio_upload::ReadUpload& upload = **read;

    // The permit goes with the measuring job and comes back with its result.
    if (state.blocking == nullptr) co_return respond::error_response(unmeasured_error());
    // One caller's measurements hold at most its share of the pool's threads; the rest wait for
    // the caller's own running ones, never past the deadline.
    auto sharing = probe_shares().acquire(started->raw_key, audio_upload::probe_share(state.blocking->thread_count()),
                                          started->arrival.deadline);
    // The share is taken under the raw key, so the key must not be moved out of started before
    // this step.
    auto share = co_await std::move(sharing);
    if (!share) co_return respond::error_response(measure_timeout_error());
    auto measuring = audio_upload::measure_upload(*state.blocking, std::move(helpers), upload.upload,
                                                  std::move(started->permit), started->arrival.deadline);
    audio_upload::Measured measured = co_await std::move(measuring);
    // Given back as soon as the measurement ends. Held until the coroutine returns, it would keep
    // the caller's other uploads waiting while this one is admitted and transcribed.
    share.reset();
    // Tested before the duration, because a helper that never ran leaves nothing measured and the
    // file would otherwise be blamed with a 400.
    if (measured.unavailable) co_return respond::error_response(measure_unavailable_error());
    // A duration that arrives after the deadline is dropped too, even when the job itself did not
    // report running out of time.
    if (measured.out_of_time || past(started->arrival.deadline))
        co_return respond::error_response(measure_timeout_error());
    auto duration = check_duration(measured.duration_milli);
    if (!duration) co_return respond::error_response(duration.error());
    auto description = file_description(upload.upload, *duration);
    if (!description) co_return respond::error_response(respond::internal_error());

    // Only the fields are moved out of the upload. The inner upload object stays where it is,
    // since the attempts read it through the pointer.
    Prepared prepared{.arrival = started->arrival,
                      .raw_key = std::move(started->raw_key),
                      .method = kAdmitTranscriptionMethod,
                      .member_key = kUploadMember,
                      .member = upload_member(std::move(upload.fields), std::move(*description)),
                      .permit = std::move(measured.permit),
                      .upload = &upload.upload};
    auto serving = serve(std::move(state), request.headers(), std::move(prepared));
    co_return co_await std::move(serving);
}

asio::awaitable<http::Response> speech(server::AppState state, http::Request request) {
    auto starting = start(state, request.headers());
    auto started = co_await std::move(starting);
    if (!started) co_return std::move(started.error());
    request.set_body_deadline(started->arrival.deadline);
    auto reading = rt::with_deadline(request.read_body(kSpeechBodyLimit), started->arrival.deadline);
    auto read = co_await std::move(reading);
    if (!read || (!*read && past(started->arrival.deadline))) {
        co_return respond::error_response(upload_timeout_error());
    }
    // This case has to come first: every other read error is answered as a request that is too
    // large.
    if (!*read && read->error() == http::BodyError::no_room)
        co_return respond::error_response(incoming::body_memory_full());
    if (!*read) co_return respond::error_response(incoming::request_too_large());
    // The body travels as the text the client sent, so only its encoding is checked here and not
    // whether it is JSON.
    if (!utf8::valid(**read)) co_return respond::error_response(route_steps::invalid_body_error());

    // The null upload makes serve choose the speech family and answer a passed deadline with the
    // 408.
    Prepared prepared{.arrival = started->arrival,
                      .raw_key = std::move(started->raw_key),
                      .method = kAdmitSpeechMethod,
                      .member_key = kBodyMember,
                      .member = std::move(**read),
                      .permit = std::move(started->permit),
                      .upload = nullptr};
    auto serving = serve(std::move(state), request.headers(), std::move(prepared));
    co_return co_await std::move(serving);
}

void register_audio(http::Router& router, const server::AppState& state,
                    std::shared_ptr<audio_measure::Helpers> helpers) {
    // The handler runs once for each request, so helpers is copied into every call; moving it out
    // would leave later requests with a null pointer. The state is copied as well, which lets each
    // coroutine own what it uses.
    router.post(kTranscriptionsPath, [state, helpers = std::move(helpers)](http::Request request) {
        return transcriptions(state, helpers, std::move(request));
    });
    router.post(kSpeechPath, [state](http::Request request) { return speech(state, std::move(request)); });
}

}  // namespace qvn::route_audio
