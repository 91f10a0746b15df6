/*
 * Classifies stream events for the relay's clocks and keeps no state of its own. The release guard
 * asks counts_as_progress about each event it takes and stamps the time of the last progress,
 * while tracked_hosted_item picks the hosted items that hold off the idle failure. The relay asks
 * is_visible_output as it hands an event out, to fix the time of the first output.
 */
#include "waterfall/relay/progress.hpp"

#include <boost/json/value.hpp>

namespace qvn::relay::progress {

namespace {

using E = events::Event;

// A missing key, a value of another JSON type and an empty string all give false.
bool non_empty_string_member(const boost::json::object& object, std::string_view key) {
    const auto* value = object.if_contains(key);
    return value && value->is_string() && !value->get_string().empty();
}

}  // namespace

// Being a suffix test, it takes in further call types without a change: "web_search_call" matches,
// "message" does not. "mcp_list_tools" lacks the suffix and so is named in full.
bool tracked_hosted_item(std::string_view item_type) noexcept {
    return item_type.ends_with("_call") || item_type == "mcp_list_tools";
}

// Kinds not listed fall to the last branch, so Usage and the terminals do not restart the idle
// time-out. A new event kind counts only once it is added here.
bool counts_as_progress(const events::Event& event) noexcept {
    return std::visit(
        [](const auto& e) -> bool {
            using K = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<K, E::ToolCallStarted> || std::is_same_v<K, E::ToolCallCompleted> ||
                          std::is_same_v<K, E::ServerToolUseStarted> ||
                          std::is_same_v<K, E::ServerToolUseCompleted> || std::is_same_v<K, E::ServerToolResult> ||
                          std::is_same_v<K, E::HostedToolItemStarted> ||
                          std::is_same_v<K, E::HostedToolItemProgress> ||
                          std::is_same_v<K, E::HostedToolItemCompleted> ||
                          std::is_same_v<K, E::ProviderTextAnnotation> || std::is_same_v<K, E::CitationDelta>) {
                return true;
            } else if constexpr (std::is_same_v<K, E::TextDelta> || std::is_same_v<K, E::RefusalDelta> ||
                                 std::is_same_v<K, E::ReasoningTextDelta> || std::is_same_v<K, E::ThinkingDelta> ||
                                 std::is_same_v<K, E::ToolArgumentsDelta> ||
                                 std::is_same_v<K, E::ServerToolArgumentsDelta> ||
                                 std::is_same_v<K, E::ProviderTextDelta> ||
                                 std::is_same_v<K, E::ProviderRefusalDelta> ||
                                 std::is_same_v<K, E::ReasoningContentDelta> ||
                                 std::is_same_v<K, E::ReasoningSummaryDelta>) {
                // Empty fragments do not count, so a stream of nothing but empty deltas still runs
                // into the idle time-out while no provider tool is open.
                return !e.text.empty();
            } else if constexpr (std::is_same_v<K, E::Image>) {
                return !e.url.empty();
            } else if constexpr (std::is_same_v<K, E::ThinkingSignature>) {
                return !e.signature.empty();
            } else if constexpr (std::is_same_v<K, E::RedactedThinking>) {
                return !e.data.empty();
            } else if constexpr (std::is_same_v<K, E::EncryptedReasoning>) {
                return !e.encrypted_content.empty();
            } else if constexpr (std::is_same_v<K, E::GeminiThoughtPart>) {
                // An absent part and one that is not an object both end as null and give false.
                // {"text":"","thoughtSignature":"x"} counts, {"text":""} does not.
                const auto* part = e.part ? e.part->if_object() : nullptr;
                return part && (non_empty_string_member(*part, "text") ||
                                non_empty_string_member(*part, "thoughtSignature"));
            } else {
                return false;
            }
        },
        static_cast<const events::EventVariant&>(event));
}

// Narrower than counts_as_progress, which accepts whatever this accepts. Signatures, redacted or
// encrypted reasoning, Gemini thought parts, citations and completions are progress only, so a
// stream that opens with them has no first-output time yet.
bool is_visible_output(const events::Event& event) noexcept {
    return std::visit(
        [](const auto& e) -> bool {
            using K = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<K, E::ToolCallStarted> || std::is_same_v<K, E::ServerToolUseStarted> ||
                          std::is_same_v<K, E::HostedToolItemStarted>) {
                return true;
            } else if constexpr (std::is_same_v<K, E::TextDelta> || std::is_same_v<K, E::RefusalDelta> ||
                                 std::is_same_v<K, E::ReasoningTextDelta> ||
                                 std::is_same_v<K, E::ProviderTextDelta> ||
                                 std::is_same_v<K, E::ProviderRefusalDelta> ||
                                 std::is_same_v<K, E::ReasoningContentDelta> ||
                                 std::is_same_v<K, E::ReasoningSummaryDelta> ||
                                 std::is_same_v<K, E::ThinkingDelta> || std::is_same_v<K, E::ToolArgumentsDelta> ||
                                 std::is_same_v<K, E::ServerToolArgumentsDelta>) {
                // The first-output time is set once, so an empty delta must not be the event that
                // fixes it.
                return !e.text.empty();
            } else if constexpr (std::is_same_v<K, E::Image>) {
                return !e.url.empty();
            } else {
                return false;
            }
        },
        static_cast<const events::EventVariant&>(event));
}

}  // namespace qvn::relay::progress
