// Responses token probability records: validation against fixed bounds and the events that
// carry them per content part and source (deltas, done texts and parts, done items, terminal).
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

namespace qvn::dialects::responses_logprobs {

inline constexpr std::uint64_t kMaxRecordsBytes = 1'048'576;
inline constexpr std::size_t kMaxTokenChars = 256;
inline constexpr std::size_t kMaxTokenBytes = 4'096;
inline constexpr std::size_t kMaxCandidates = 20;

inline constexpr std::string_view kInvalidRecords = "OpenAI Responses probability records are invalid";
inline constexpr std::string_view kUnsupportedShape = "Responses probability records exceeded the supported shape";

// The payload's "logprobs" (any value, null included), else its object "part"'s "logprobs";
// nullptr when neither is there.
const boost::json::value* payload_records(const boost::json::object& payload) noexcept;

// A records array within every bound. The lenient check also takes null "top_logprobs" and
// candidates without "token" or "logprob".
bool records_are_bounded(const boost::json::value& value, bool lenient);

struct RetainedBytes {
    bool within_limit = false;  // at most 1 MiB
    std::uint64_t bytes = 0;    // compact JSON length, saturating
    // The length when the value is within the bound; nothing when it cannot be retained.
    std::optional<std::uint64_t> measured() const noexcept {
        return within_limit ? std::optional<std::uint64_t>(bytes) : std::nullopt;
    }
};

// The byte length of the value's compact JSON text, counted without writing it.
RetainedBytes records_retained_bytes(const boost::json::value& value);

// The same length without the bound (saturating).
std::uint64_t compact_json_length(const boost::json::value& value) noexcept;

// A position taken from array order as u32: label + " exceeds the supported range" above it.
std::expected<std::uint32_t, errors::Failure> bounded_position(std::uint64_t position, std::string_view label);

// The records of a done message item's content parts, phase "item_done".
std::expected<std::vector<events::Event>, errors::Failure> item_done_events(std::uint32_t output_index,
                                                                            const boost::json::object& item);

// The records of the terminal response's message items, phase "terminal".
std::expected<std::vector<events::Event>, errors::Failure> terminal_events(const boost::json::object& response);

}  // namespace qvn::dialects::responses_logprobs
