// The normalized provider event: every dialect's stream becomes a sequence of these values,
// which the guardrails, encoders, settlement and capture consume. Also usage and billed units.
#pragma once
#include "failures/errors.hpp"
#include "events/logprob_records.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::events {

enum class ProviderOutputItemKind : std::uint8_t { reasoning, function_call, custom_tool_call, message };
enum class ProviderOutputItemStatus : std::uint8_t { in_progress, completed, incomplete };
enum class MessagePhase : std::uint8_t { commentary, final_answer };

// JSON names ("function_call", "in_progress", "final_answer", ...).
std::string_view item_kind_name(ProviderOutputItemKind kind);
std::string_view item_status_name(ProviderOutputItemStatus status);
std::string_view message_phase_name(MessagePhase phase);
std::optional<ProviderOutputItemKind> item_kind_from_name(std::string_view name);
std::optional<ProviderOutputItemStatus> item_status_from_name(std::string_view name);
std::optional<MessagePhase> message_phase_from_name(std::string_view name);

// Counts that may be persisted as signed 64-bit values never exceed this.
inline constexpr std::uint64_t kPersistableCountMax = 9'223'372'036'854'775'807ULL;

struct BilledUnits {
    std::string kind;
    std::string variant;
    std::uint64_t quantity_milli = 0;

    // {"kind","variant","quantity_milli"}
    boost::json::object to_json() const;
    friend bool operator==(const BilledUnits&, const BilledUnits&) = default;
};

struct Usage {
    std::optional<std::uint64_t> input_tokens;
    std::optional<std::uint64_t> output_tokens;
    std::optional<std::uint64_t> cached_input_tokens;
    std::optional<std::uint64_t> cache_creation_input_tokens;
    std::optional<std::uint64_t> cache_creation_1h_input_tokens;
    std::optional<std::uint64_t> reasoning_tokens;
    std::optional<BilledUnits> billed_units;
    // In memory only: the Chat usage writers count cache writes into "cached_tokens".
    // Merging ORs it.
    bool fold_cache_writes = false;

    // Folds a newer observation into `pending`: counts as maxima (absent loses), the one-hour
    // cache writes following the total they belong to, the pending billed units kept.
    static void merge_observed(Usage& pending, const Usage& observed);
    void merge_observed(const Usage& observed) { merge_observed(*this, observed); }

    // "cached_tokens", "cache_write_tokens", "reasoning_tokens" for each detail not reported.
    static std::vector<std::string_view> unreported_token_details(const Usage& usage);

    bool is_zero() const;
    // Both the input and the output count are known.
    bool is_complete() const noexcept { return input_tokens.has_value() && output_tokens.has_value(); }
    friend bool operator==(const Usage&, const Usage&) = default;
};

// The capture form of a usage: null without one, else the object with "input_tokens",
// "output_tokens", "cached_input_tokens", ["cache_creation_input_tokens"],
// ["cache_creation_1h_input_tokens"], "reasoning_tokens", ["billed_units"].
boost::json::value usage_json(const Usage* usage);

// A validated client or server tool call.
struct CompletedToolCall {
    std::string call_id;        // 1 to 65,536 characters
    std::string name;           // 1 to 256 characters
    std::string raw_arguments;  // at most 4,000,000 characters
    std::optional<std::string> namespace_;
    std::optional<std::string> item_id;
    std::optional<boost::json::object> caller;
    bool custom = false;
    std::optional<ProviderOutputItemStatus> status;
};

// The payload of each kind, in the fixed kind order (the variant index is the kind number).
namespace kinds {

struct GeminiThoughtPart {
    std::shared_ptr<const boost::json::value> part;  // shared by copies, never changed
};
struct TextDelta {
    std::string text;
};
struct Image {
    std::string url;
};
struct RefusalDelta {
    std::string text;
};
using ChoiceLogprobsDelta = logprobs::ChoiceLogprobsDelta;
struct ProviderTextDelta {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string text;
};
struct ProviderResponsesLogprobs {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::uint32_t content_index = 0;
    std::string phase;  // "item_done" or "terminal"
    boost::json::value records;
};
struct ProviderRefusalDelta {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string text;
};
struct ProviderOutputItemStarted {
    std::uint32_t output_index = 0;
    ProviderOutputItemKind item_type = ProviderOutputItemKind::message;
    std::optional<std::string> item_id;
    std::optional<ProviderOutputItemStatus> status;
    std::optional<MessagePhase> phase;
};
struct ProviderOutputItemCompleted {
    std::uint32_t output_index = 0;
    ProviderOutputItemKind item_type = ProviderOutputItemKind::message;
    std::optional<std::string> item_id;
    std::optional<ProviderOutputItemStatus> status;
    std::optional<MessagePhase> phase;
};
struct ReasoningSummaryDelta {
    std::uint32_t output_index = 0;
    std::uint32_t summary_index = 0;
    std::string item_id;
    std::string text;
};
struct ThinkingDelta {
    std::uint32_t index = 0;
    std::string text;
};
struct ThinkingSignature {
    std::uint32_t index = 0;
    std::string signature;
};
struct RedactedThinking {
    std::uint32_t index = 0;
    std::string data;
};
struct EncryptedReasoning {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string encrypted_content;
};
struct ReasoningTextDelta {
    std::string text;
};
struct ReasoningContentDelta {
    std::string route_sha256;
    std::string text;
};
struct ToolCallStarted {
    std::uint32_t index = 0;
    std::string call_id;
    std::string name;
    bool custom = false;
    std::optional<std::string> namespace_;
    std::optional<boost::json::object> caller;
};
struct ToolArgumentsDelta {
    std::uint32_t index = 0;
    std::string text;
};
struct ToolCallCompleted {
    std::uint32_t index = 0;
    CompletedToolCall call;
};
struct ServerToolUseStarted {
    std::uint32_t index = 0;
    std::string call_id;
    std::string name;
};
struct ServerToolArgumentsDelta {
    std::uint32_t index = 0;
    std::string text;
};
struct ServerToolUseCompleted {
    std::uint32_t index = 0;
    CompletedToolCall call;
};
struct ServerToolResult {
    std::uint32_t index = 0;
    std::string block;  // compact JSON text
};
struct HostedToolItemStarted {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string item_type;
    std::string item;  // JSON text
};
struct HostedToolItemProgress {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string event_type;
    std::string payload;  // JSON text
};
struct HostedToolItemCompleted {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string item_type;
    std::string item;  // JSON text
};
struct ProviderTextAnnotation {
    std::uint32_t output_index = 0;
    std::string item_id;
    std::string annotation;  // JSON text
};
struct TextBlockStarted {
    std::uint32_t index = 0;
};
struct CitationDelta {
    std::uint32_t index = 0;
    std::string citation;  // JSON text
};
struct SafeguardResults {
    boost::json::value results;
};
struct Usage {
    events::Usage usage;
};
struct Completed {};
struct Incomplete {};
struct CompletedAtStopSequence {
    std::string stop_sequence;
};
struct PausedTurn {};
struct Failed {
    errors::Failure failure;
};

}  // namespace kinds

using EventVariant = std::variant<
    kinds::GeminiThoughtPart, kinds::TextDelta, kinds::Image, kinds::RefusalDelta, kinds::ChoiceLogprobsDelta,
    kinds::ProviderTextDelta, kinds::ProviderResponsesLogprobs, kinds::ProviderRefusalDelta,
    kinds::ProviderOutputItemStarted, kinds::ProviderOutputItemCompleted, kinds::ReasoningSummaryDelta,
    kinds::ThinkingDelta, kinds::ThinkingSignature, kinds::RedactedThinking, kinds::EncryptedReasoning,
    kinds::ReasoningTextDelta, kinds::ReasoningContentDelta, kinds::ToolCallStarted, kinds::ToolArgumentsDelta,
    kinds::ToolCallCompleted, kinds::ServerToolUseStarted, kinds::ServerToolArgumentsDelta,
    kinds::ServerToolUseCompleted, kinds::ServerToolResult, kinds::HostedToolItemStarted,
    kinds::HostedToolItemProgress, kinds::HostedToolItemCompleted, kinds::ProviderTextAnnotation,
    kinds::TextBlockStarted, kinds::CitationDelta, kinds::SafeguardResults, kinds::Usage, kinds::Completed,
    kinds::Incomplete, kinds::CompletedAtStopSequence, kinds::PausedTurn, kinds::Failed>;

// One normalized event. It is a std::variant, so std::visit, std::get_if, index() and
// std::holds_alternative work on it directly; `Event::TextDelta` and so on name the kinds.
// Events are built by value and moved along the pipeline; copies are deep except for the
// shared Gemini thought part.
struct Event : EventVariant {
    using EventVariant::EventVariant;
    using EventVariant::operator=;

    using GeminiThoughtPart = kinds::GeminiThoughtPart;
    using TextDelta = kinds::TextDelta;
    using Image = kinds::Image;
    using RefusalDelta = kinds::RefusalDelta;
    using ChoiceLogprobsDelta = kinds::ChoiceLogprobsDelta;
    using ProviderTextDelta = kinds::ProviderTextDelta;
    using ProviderResponsesLogprobs = kinds::ProviderResponsesLogprobs;
    using ProviderRefusalDelta = kinds::ProviderRefusalDelta;
    using ProviderOutputItemStarted = kinds::ProviderOutputItemStarted;
    using ProviderOutputItemCompleted = kinds::ProviderOutputItemCompleted;
    using ReasoningSummaryDelta = kinds::ReasoningSummaryDelta;
    using ThinkingDelta = kinds::ThinkingDelta;
    using ThinkingSignature = kinds::ThinkingSignature;
    using RedactedThinking = kinds::RedactedThinking;
    using EncryptedReasoning = kinds::EncryptedReasoning;
    using ReasoningTextDelta = kinds::ReasoningTextDelta;
    using ReasoningContentDelta = kinds::ReasoningContentDelta;
    using ToolCallStarted = kinds::ToolCallStarted;
    using ToolArgumentsDelta = kinds::ToolArgumentsDelta;
    using ToolCallCompleted = kinds::ToolCallCompleted;
    using ServerToolUseStarted = kinds::ServerToolUseStarted;
    using ServerToolArgumentsDelta = kinds::ServerToolArgumentsDelta;
    using ServerToolUseCompleted = kinds::ServerToolUseCompleted;
    using ServerToolResult = kinds::ServerToolResult;
    using HostedToolItemStarted = kinds::HostedToolItemStarted;
    using HostedToolItemProgress = kinds::HostedToolItemProgress;
    using HostedToolItemCompleted = kinds::HostedToolItemCompleted;
    using ProviderTextAnnotation = kinds::ProviderTextAnnotation;
    using TextBlockStarted = kinds::TextBlockStarted;
    using CitationDelta = kinds::CitationDelta;
    using SafeguardResults = kinds::SafeguardResults;
    using Usage = kinds::Usage;
    using Completed = kinds::Completed;
    using Incomplete = kinds::Incomplete;
    using CompletedAtStopSequence = kinds::CompletedAtStopSequence;
    using PausedTurn = kinds::PausedTurn;
    using Failed = kinds::Failed;

    static constexpr std::size_t kKindCount = 37;
    static constexpr std::size_t kFirstTerminalKind = 32;

    // The kind number, 0 to 36.
    std::size_t kind() const noexcept { return index(); }
    bool is_terminal() const noexcept { return index() >= kFirstTerminalKind; }

    template <class Kind>
    bool is() const noexcept {
        return std::holds_alternative<Kind>(*this);
    }
    template <class Kind>
    Kind* get_if() noexcept {
        return std::get_if<Kind>(static_cast<EventVariant*>(this));
    }
    template <class Kind>
    const Kind* get_if() const noexcept {
        return std::get_if<Kind>(static_cast<const EventVariant*>(this));
    }
};

// The kind number of a payload type.
template <class Kind>
inline constexpr std::size_t kind_index = [] {
    constexpr std::size_t n = std::variant_size_v<EventVariant>;
    std::size_t found = n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((std::is_same_v<Kind, std::variant_alternative_t<I, EventVariant>> ? (found = I, 0) : 0), ...);
    }(std::make_index_sequence<n>{});
    return found;
}();

// The Gemini thought part event, holding the value by shared reference.
Event gemini_thought_part(boost::json::value part);

}  // namespace qvn::events
