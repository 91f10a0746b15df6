// The OpenAI-compatible (Chat Completions chunk) dialect: its step's own state and its readers:
// synthesized tool-call ids, metadata-only frames, optional text and bounded frame key names.
#pragma once
#include "failures/errors.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::dialects::openai::compatible {

// Fields of the compatible step beyond the normalizer's common ones (usage accumulator,
// service tier, upstream provider and the logprob setting are common). The retained
// logprob store for capture belongs here once capture provides it.
struct DialectState {};

// Process-wide count of synthesized tool-call ids; never reset.
extern std::atomic<std::uint64_t> SYNTHESIZED_CALL_IDS;

// "call_gw" + index + "_" + wall-clock nanoseconds (hex) + "_" + pid (hex) + "_" + counter (hex).
std::string synthesized_call_id(std::uint32_t index);
// The same id from given parts (the nanoseconds as an unsigned 128-bit value).
std::string format_synthesized_call_id(std::uint32_t index, unsigned __int128 nanoseconds, std::uint64_t pid,
                                       std::uint64_t counter);

// true when none of the top-level keys is a content key (an empty object is metadata-only).
bool is_metadata_only_frame(const boost::json::object& frame) noexcept;

// Absent (nullptr) or null: nothing; text: the text; else label + " must be text".
std::expected<std::optional<std::string>, errors::Failure> wire_text(const boost::json::value* value,
                                                                     std::string_view label);

// Each top-level key in frame order: its first 32 characters when it is a non-empty run of
// ASCII letters, digits, "-", "." and "_", else "non-identifier".
std::vector<std::string> frame_key_names(const boost::json::object& frame);

// "OpenAI-compatible choices must be an array (frame keys: ...)" with the sorted names, at most
// eight, "none" when there are none and ", …" when some were left out.
errors::Failure choices_must_be_array(const boost::json::object& frame);

}  // namespace qvn::dialects::openai::compatible
