// ElevenLabs speech-to-text answers turned into the client's transcription body (text, the
// short JSON object, or the detailed one with its words) and metered by their audio seconds.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "routes/audio/audio_metering.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::audio_elevenlabs {

struct Transcript {
    events::Usage usage;  // billed audio seconds only
    route_audio::AudioBody body;
};

// The answer checked in this order: a rung billed by tokens, an answer that is not an object,
// its "text", its "audio_duration_secs" (metered against the admitted maximum); then the body
// the client's response format asks for ("text", "verbose_json", anything else or none).
std::expected<Transcript, errors::Failure> elevenlabs_transcription(const boost::json::value& answer,
                                                                    std::string_view billing_mode,
                                                                    std::optional<std::uint64_t> maximum_audio_milli,
                                                                    const std::optional<std::string>& response_format);

// {"word","start","end"} for each item of the answer's "words" whose "type" is "word", in order;
// a member the item lacks is null.
std::vector<boost::json::object> words(const boost::json::object& answer);

}  // namespace qvn::audio_elevenlabs
