// The audio routes' rungs of the single-answer loop: a transcription posts the upload as
// multipart/form-data with the fields the control plane prepared and reads a transcript (or an
// ElevenLabs answer); speech posts the prepared JSON and reads audio, or an event stream of
// Base64 audio with its token usage. Both keep each success answer's rate-limit headers on the
// guard and rewrite failures of customer-managed rungs as the customer's.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/wire.hpp"
#include "failures/errors.hpp"
#include "failures/open.hpp"
#include "routes/audio/audio_admission.hpp"
#include "routes/audio/audio_metering.hpp"
#include "routes/audio/audio_upload.hpp"
#include "rt/time.hpp"
#include "server/app_state.hpp"
#include "upstream/http.hpp"
#include "waterfall/single/answer.hpp"
#include "waterfall/single/ladder.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::route_audio {

inline constexpr std::string_view kChunkErrorMessage = "provider connection failed while sending the audio response";
inline constexpr std::string_view kLateBodyMessage = "provider did not finish the audio response in time";
inline constexpr std::string_view kBoundaryPrefix = "qvn-gateway-";

using Answer = waterfall::single::RungAnswer<AudioBody>;
using Served = waterfall::single::Served<AudioBody>;

// A part name or file name as a quoted-string's content: line feeds and carriage returns
// dropped, backslashes and double quotes escaped with a backslash.
std::string escape_quoted(std::string_view text);

// "qvn-gateway-" and the ASCII letters and digits of the request id, in their order.
std::string documented_boundary(std::string_view request_id);

// Sixteen lowercase hexadecimal digits from the operating system's random source.
using SuffixSource = std::function<std::string()>;
std::string random_suffix();

struct MultipartBody {
    std::string boundary;
    std::string bytes;
};

// The transcription body: one text part per number or string member of the payload object
// (per string element of an array member), in the object's order, then the file part and the
// closing delimiter. The boundary is the given one unless "--" and it occur in a part name, a
// value, the file's name or type or its bytes; then "-" and a random suffix are added to it
// (and the body scanned again), so that nothing a client sent can end a part early.
MultipartBody encode_multipart(std::string_view boundary, const audio_upload::AudioUpload& upload,
                               const boost::json::value& payload, const SuffixSource& suffix = random_suffix);

// A transcription answer (any dialect but ElevenLabs, which has its own): JSON object with its
// "text", metered by tokens or by seconds as the billing mode says, and the client body of the
// response format ("text": the bare text; anything else: the provider's object, compact).
std::expected<Answer, errors::Failure> read_transcription_answer(std::string_view body, std::string_view dialect,
                                                                 const AudioAdmission& admission,
                                                                 std::size_t route_depth);

// "aac", "wav", "pcm", "opus" (as Ogg) and "flac" to their audio types; anything else MP3.
std::string_view speech_content_type(std::string_view format);
// The payload's "response_format" string, else "mp3".
std::string speech_format(const boost::json::value& payload);

// A speech answer: audio billed by characters, or (billing mode "tokens") an event stream of
// Base64 audio deltas and the done event's token usage.
std::expected<Answer, errors::Failure> read_speech_answer(const waterfall::single::ProviderAnswer& answer,
                                                          std::string_view format, const AudioAdmission& admission,
                                                          std::size_t route_depth);

// Both audio rungs keep a success answer's rate-limit headers for settlement and rewrite a
// failure on a customer-billed rung as the customer's credential or quota failure.
inline waterfall::single::MemberRules audio_member_rules() {
    waterfall::single::MemberRules rules;
    rules.harvest_rate_limits = true;
    rules.customer_credentials = true;
    return rules;
}

class TranscriptionRung {
public:
    using Body = AudioBody;
    static waterfall::single::MemberRules rules() { return audio_member_rules(); }

    TranscriptionRung(const AudioAdmission& admission, const audio_upload::AudioUpload& upload,
                      SuffixSource suffix = random_suffix)
        : admission_(admission), upload_(upload), suffix_(std::move(suffix)) {}

    upstream::OpenRequest request(const waterfall::wire::DeploymentWire& rung) const;
    waterfall::single::BodyTexts body_texts() const;
    std::expected<Answer, errors::Failure> read(waterfall::single::ProviderAnswer answer,
                                                waterfall::single::RungAt at) const;

private:
    const AudioAdmission& admission_;
    const audio_upload::AudioUpload& upload_;
    SuffixSource suffix_;
};

class SpeechRung {
public:
    using Body = AudioBody;
    static waterfall::single::MemberRules rules() { return audio_member_rules(); }

    explicit SpeechRung(const AudioAdmission& admission) : admission_(admission) {}

    upstream::OpenRequest request(const waterfall::wire::DeploymentWire& rung) const;
    waterfall::single::BodyTexts body_texts() const;
    std::expected<Answer, errors::Failure> read(waterfall::single::ProviderAnswer answer,
                                                waterfall::single::RungAt at) const;

private:
    const AudioAdmission& admission_;
};

// The attempt loop of one admitted audio request: transcription rungs when an upload is given,
// speech rungs otherwise. Every reference outlives the wait.
boost::asio::awaitable<std::expected<Served, errors::PublicError>> run_ladder(
    rt::Instant deadline, const server::AppState& state, const AudioAdmission& admission, std::string_view raw_key,
    settlement::AttemptGuard& guard, const audio_upload::AudioUpload* upload);

}  // namespace qvn::route_audio
