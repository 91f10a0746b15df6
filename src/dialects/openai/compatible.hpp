// The OpenAI-compatible (Chat Completions chunk) dialect: its step and its readers: synthesized
// tool-call ids, metadata-only frames, optional text and bounded frame key names.
#pragma once
#include "dialects/chat_probabilities.hpp"
#include "dialects/frame.hpp"
#include "dialects/openai/plain_chunk.hpp"
#include "failures/errors.hpp"
#include "events/service_tier.hpp"
#include "events/usage.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::dialects {

// What the compatible dialect does with a choice's "logprobs": nothing, emit
// ChoiceLogprobsDelta events, or retain them for capture.
enum class ChatLogprobs : std::uint8_t { off, events, retained };

}  // namespace qvn::dialects

namespace qvn::dialects::openai::compatible {

class CompatibleStep {
public:
    // Usage is read cumulatively by the step's own accumulator.
    static constexpr bool kKeepsEarlierCounts = false;
    static constexpr bool kRecoversCutStream = false;

    // reasoning_content_route: reasoning text becomes ReasoningContentDelta with this identity.
    // cache_writes_within_reads: the rung's provider counts cache writes inside its cached reads.
    // probabilities: in the `retained` mode, where each choice's log-probabilities are kept.
    CompatibleStep(ChatLogprobs logprobs, std::optional<std::string> reasoning_content_route,
                   bool cache_writes_within_reads,
                   std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities = nullptr);

    StepResult feed(NormalizerFrame& n, const Frame& frame);
    // A declared finish ends the stream as "[DONE]" would (even without output); otherwise after
    // output the frame's incomplete end.
    StepResult end(NormalizerFrame& n);

    const service_tier::ServiceTierObservation& service_tier() const noexcept { return service_tier_; }
    // The routing provider an aggregator named first.
    const std::optional<std::string>& upstream_provider() const noexcept { return upstream_provider_; }
    const std::optional<std::string>& finish_reason() const noexcept { return finish_reason_; }
    bool refusal_seen() const noexcept { return refusal_seen_; }

    // Reasoning text (charged to the summary budget) as one delta event; nothing when empty.
    std::expected<void, errors::Failure> push_reasoning_text(NormalizerFrame& n, std::string_view text,
                                                             Events& events);
    // The events of a "content" given as a list of parts (text and thinking parts).
    std::expected<void, errors::Failure> content_part_events(NormalizerFrame& n, const boost::json::array& parts,
                                                             Events& events);

private:
    friend struct dialects::StateAccess;

    StepResult finish_stream(NormalizerFrame& n);
    StepResult plain_chunk_events(PlainChunk chunk);
    // Records a declared finish; a refusal finish says so once.
    void take_finish_reason(std::string reason, Events& out);

    events::usage::OpenAiUsageAccumulator usage_;
    service_tier::ServiceTierObservation service_tier_;
    std::optional<std::string> upstream_provider_;
    std::optional<std::string> finish_reason_;
    std::optional<std::string> reasoning_content_route_;
    ChatLogprobs logprobs_ = ChatLogprobs::off;
    std::shared_ptr<capture::logprobs::ChatProbabilities> probabilities_;
    bool refusal_seen_ = false;
};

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
