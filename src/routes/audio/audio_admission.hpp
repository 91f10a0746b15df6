// The control plane's admission of one speech or transcription request: the single-answer
// record with what only audio needs (a billing mode and an optional token ceiling per rung,
// the admitted audio duration, the speech's character count, the client's response format).
#pragma once
#include "routes/audio/audio_metering.hpp"
#include "routes/single/single_route.hpp"

#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::route_audio {

inline constexpr std::size_t kAudioFieldCount = 13;

struct AudioAdmission : single_route::Admission {
    // One per rung: "tokens" bills the provider's token usage, anything else the route's meter.
    std::vector<std::string> billing_modes;
    std::optional<std::uint64_t> input_characters;
    std::optional<std::string> response_format;
    std::optional<std::uint64_t> maximum_audio_milli;
    // One per rung (a shorter list leaves later rungs without).
    std::vector<std::optional<TokenCeiling>> token_ceilings;

    // The rung's billing mode; empty (the route's meter) past the list.
    std::string_view billing_mode(std::size_t route_depth) const;
    bool billed_by_tokens(std::size_t route_depth) const { return billing_mode(route_depth) == kTokensBillingMode; }
    std::optional<TokenCeiling> token_ceiling(std::size_t route_depth) const;
};

// The record from the parsed admission reply: an object by key (other keys ignored) or an array
// of exactly thirteen values in field order, each of its type; "token_ceilings" may be absent
// but not null, each item null or an array of two counts. A record whose "billing_modes" and
// "route" differ in length is refused as well. The error text is never shown to a client.
std::expected<AudioAdmission, std::string> read_audio_admission(const boost::json::value& value);

}  // namespace qvn::route_audio
