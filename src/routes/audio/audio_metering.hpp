// Audio metering: the usage an audio attempt is settled with, read from what its provider
// reports (token counts, or seconds of audio held to the admitted duration) and held to the
// rung's reserved token ceiling; and the answer an audio rung hands its route.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qvn::route_audio {

inline constexpr std::string_view kTranscriptionLabel = "transcription";
inline constexpr std::string_view kSpeechLabel = "speech";
inline constexpr std::string_view kTokensBillingMode = "tokens";
inline constexpr std::string_view kAudioSecondUnit = "audio_second";
inline constexpr std::string_view kCharacterUnit = "character";
inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";
inline constexpr std::string_view kNoMeteredDurationMessage = "transcription response omitted its metered duration";
inline constexpr std::string_view kMeterExceedsMessage = "transcription meter exceeds the admitted audio duration";

// The input-token and output-token ceilings reserved for one rung.
using TokenCeiling = std::pair<std::uint64_t, std::uint64_t>;

// What the client receives of a served audio request: the bytes and their content type.
struct AudioBody {
    std::string bytes;
    std::string content_type;
};

// The provider's "input_tokens" and "output_tokens", each an integer from 0 to 2^63 - 1 written
// without fraction or exponent; else "<label> usage omitted its token counts".
std::expected<events::Usage, errors::Failure> token_usage(const boost::json::object& usage, std::string_view label);

// The reported seconds as billed thousandths of an audio second, the product with 1000 rounded
// up (saturating). NaN, infinite or negative seconds: the metered-duration failure; more than
// the admitted milliseconds, or none admitted: the admitted-duration failure.
std::expected<events::Usage, errors::Failure> metered_seconds(std::optional<std::uint64_t> admitted_maximum_milli,
                                                              double seconds);

// The usage unchanged when its present token counts stay within the ceiling (or there is
// none); else "<label> usage exceeds the reserved token ceiling".
std::expected<events::Usage, errors::Failure> within_ceilings(events::Usage usage,
                                                              std::optional<TokenCeiling> ceiling,
                                                              std::string_view label);

}  // namespace qvn::route_audio
