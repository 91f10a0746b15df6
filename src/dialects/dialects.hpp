// Provider dialects and the per-attempt normalizer frame: dialect names, common stream state,
// budgets, dispatch of one frame to its dialect step, stream end, recovery, shared helpers.
#pragma once
#include "dialects/anthropic/anthropic.hpp"
#include "dialects/bedrock/bedrock.hpp"
#include "dialects/gemini/gemini.hpp"
#include "dialects/gemini/usage.hpp"
#include "dialects/openai/openai.hpp"
#include "dialects/openai/compatible.hpp"
#include "failures/dialect.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/tool_arguments.hpp"
#include "events/usage.hpp"
#include "events/service_tier.hpp"
#include "framing/sse.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::dialects {

// The unit the frame decoder hands over: one server-sent event, or one event-stream message
// (payload as data, event type or exception type as name).
using Frame = sse::SseEvent;
using Events = std::vector<events::Event>;
using StepResult = std::expected<Events, errors::Failure>;

// Retained tool arguments, images and reasoning text of one attempt, together.
inline constexpr std::uint64_t kRetainedBytesLimit = 67'108'864;
// Tool, summary, output-item and hosted-item entries of one attempt, together.
inline constexpr std::size_t kEntryLimit = 4'096;

inline constexpr std::string_view kResponseLimitMessage = "provider output exceeded the gateway response limit";
inline constexpr std::string_view kNoTerminalMessage = "provider stream ended without a terminal event";
inline constexpr std::string_view kDecisionNoChatStreams = "decision models do not serve chat streams";
inline constexpr std::string_view kTransportFailedMessage = "provider transport failed; retry the request";
inline constexpr std::string_view kRefusedMessage = "provider refused the request";

// One provider-hosted Responses tool item, kept as opaque compact JSON.
struct OpenAiHostedItem {
    std::string item_type;
    std::string item_id;
    std::string item;
};

// The binding of one Responses output index.
struct OpenAiOutputItem {
    events::ProviderOutputItemKind kind = events::ProviderOutputItemKind::message;
    std::optional<std::string> item_id;
};

// What the compatible dialect does with a choice's "logprobs": nothing, emit
// ChoiceLogprobsDelta events, or retain them for capture.
enum class ChatLogprobs : std::uint8_t { off, events, retained };

// The state of one attempt's stream. Built by its owner (the relay or the fixture), fed every
// frame in arrival order, then on_stream_end once at a clean end or recover_abnormal_end once
// after a failure. Owned by one task; all fields are public so the dialect steps, which live in
// their own modules, can work on them.
class Normalizer {
public:
    explicit Normalizer(Dialect dialect);

    // ---- Owner interface ----

    // One frame: nothing after a terminal event; otherwise the dialect step with the common
    // bookkeeping (usage fold, cumulative usage events, output and terminal flags).
    StepResult feed(const Frame& frame);
    // The body ended normally.
    StepResult on_stream_end();
    // The verdict on a stream that is over: the failure when no terminal event was produced.
    std::optional<errors::Failure> stream_ended(bool terminal_seen) const;
    // The body, the frame decoder or a step failed: the events that still finish the stream,
    // or the failure to report.
    StepResult recover_abnormal_end(errors::Failure failure);
    // Releases a terminal held back for trailing usage: [Usage copy,] terminal. Never fails.
    Events finish_metadata_drain();
    // A terminal is held and not yet released (the relay bounds the wait from metadata_drain).
    bool holding_terminal() const noexcept { return metadata_drain.has_value() && !terminal_seen; }

    // The frame bookkeeping around one dialect step (feed runs it with the dialect's step).
    template <class Step>
    StepResult run_step(Step&& step) {
        if (terminal_seen) return Events{};
        std::optional<events::Usage> remembered;
        const bool remembers = dialect != Dialect::openai_responses && dialect != Dialect::openai_compatible;
        if (remembers) remembered = pending_usage;
        StepResult result = std::forward<Step>(step)();
        return after_step(std::move(result), std::move(remembered));
    }

    // ---- Budgets (the dialect steps call them before retaining anything) ----

    std::expected<void, errors::Failure> reserve_tool_bytes(std::uint64_t n);
    std::expected<void, errors::Failure> reserve_image_bytes(std::uint64_t n);
    std::expected<void, errors::Failure> reserve_summary_bytes(std::uint64_t n);
    // Pass at once for a key already held; otherwise fail once 4,096 entries are held.
    // Neither inserts: the caller inserts after a pass.
    std::expected<void, errors::Failure> reserve_tool_entry(std::uint32_t index) const;
    std::expected<void, errors::Failure> reserve_summary_entry(std::uint32_t output_index,
                                                               std::uint32_t summary_index) const;
    std::size_t entries_held() const noexcept;

    // ---- Shared step routines ----

    // A tool's content block stopped (Anthropic, Bedrock): completes it, drops it as cut
    // (setting cut_call_dropped) or keeps its first completion failure in deferred_failure.
    void complete_tool_deferring_failure(std::uint32_t index, events::ToolAccumulator& tool, Events& events);
    // The failure for an error the provider declared inside its stream; the detail is masked
    // with mask_keep_list and logged as "provider_declared_failure".
    errors::Failure provider_stream_failure(std::string_view dialect_name, std::optional<std::string_view> code,
                                            std::optional<std::string_view> raw_text,
                                            std::optional<std::string_view> message) const;
    // "stream_ended_without_terminal_after_output" with the open tool count.
    void log_stream_end(std::string_view verdict) const;

    // ---- Responses output items ----

    // true when bound now, false when already bound exactly so; another binding fails.
    std::expected<bool, errors::Failure> bind_openai_output_item(std::uint32_t output_index,
                                                                 events::ProviderOutputItemKind kind,
                                                                 std::optional<std::string_view> item_id);
    // Closes every output item and hosted item still open, with the given status.
    Events openai_close_unfinished_items(events::ProviderOutputItemStatus status);
    void openai_sweep_hosted_items(Events& events);
    // "response.output_text.delta" (defined with the logprob records).
    StepResult responses_probability_text_delta(const boost::json::object& frame);
    // "response.output_text.done" and "response.content_part.done".
    StepResult responses_probability_part_done(const boost::json::object& frame, std::string_view frame_type);

    // ---- OpenAI-compatible content parts (defined in the compatible module) ----

    std::expected<void, errors::Failure> push_reasoning_text(std::string_view text, Events& events);
    std::expected<void, errors::Failure> content_part_events(const boost::json::array& parts, Events& events);

    // ---- Gemini usage (defined in gemini/usage) ----

    std::expected<void, errors::Failure> observe_gemini_usage(const boost::json::value& usage_metadata);

    // ---- Dialect steps, each defined in its dialect's module ----

    StepResult feed_openai_responses(const Frame& frame);       // dialects/openai.cpp
    StepResult feed_anthropic(const Frame& frame);              // dialects/anthropic.cpp
    StepResult feed_openai_compatible(const Frame& frame);      // dialects/openai/compatible.cpp
    StepResult finish_openai_compatible_stream();               // dialects/openai/compatible.cpp
    StepResult feed_gemini(const Frame& frame);                 // dialects/gemini.cpp
    StepResult feed_bedrock(const Frame& frame);                // dialects/bedrock.cpp

    // Named routines of the dialect steps, declared here and defined with their step.
    StepResult openai_text_annotation(const boost::json::object& frame);
    StepResult openai_hosted_item_added(std::uint32_t output_index, std::string_view item_type,
                                        const boost::json::object& item);
    StepResult openai_hosted_item_done(std::uint32_t output_index, std::string_view item_type,
                                       const boost::json::object& item);
    std::expected<void, errors::Failure> reconcile_openai_tool_arguments(std::uint32_t index,
                                                                         std::string_view final_text, Events& events);
    std::expected<events::Usage, errors::Failure> anthropic_usage() const;
    StepResult gemini_tool_events(const boost::json::value& function_call);

    // ---- Common state ----

    Dialect dialect;
    bool terminal_seen = false;
    bool output_seen = false;
    bool refusal_seen = false;
    bool cut_call_dropped = false;
    std::optional<events::Usage> pending_usage;
    // Every streamed tool call of the attempt, kept after completion (finished set).
    std::map<std::uint32_t, events::ToolAccumulator> open_tools;
    std::uint64_t tool_bytes = 0;
    std::uint64_t image_bytes = 0;
    std::uint64_t summary_bytes = 0;
    // Responses entries; they count against the entry budget.
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> summary_parts;
    std::map<std::uint32_t, OpenAiOutputItem> output_items;
    std::map<std::uint32_t, OpenAiHostedItem> hosted_items;
    std::set<std::uint32_t> completed_outputs;
    std::optional<std::string> stop_reason;
    std::optional<std::string> finish_reason;
    // Given by the relay: reasoning text becomes ReasoningContentDelta with this identity.
    std::optional<std::string> reasoning_content_route;
    std::optional<errors::Failure> deferred_failure;
    // Gemini: the terminal held back for trailing usage, and when it was decided.
    std::optional<events::Event> held_terminal;
    std::optional<std::chrono::steady_clock::time_point> metadata_drain;
    std::set<std::uint32_t> anthropic_stopped_blocks;
    std::set<std::uint32_t> bedrock_stopped_blocks;
    // Words kept unmasked in provider error details (one value of the rung, from the relay).
    std::vector<std::string> mask_keep_list;

    // ---- Settings and observations of the OpenAI dialects ----

    // Its cache_writes_within_reads is set by the attempt for openai_compatible rungs.
    events::usage::OpenAiUsageAccumulator openai_usage;
    service_tier::ServiceTierObservation service_tier;
    std::optional<std::string> upstream_provider;
    // Set by the attempt when the client asked for "message.output_text.logprobs".
    bool keep_responses_logprobs = false;
    ChatLogprobs chat_logprobs = ChatLogprobs::off;

    // Gemini usage marks; the attempt sets gemini_stream.explicit_cache_writes.
    gemini::usage::StreamState gemini_stream;

    // ---- Each dialect's own fields ----

    openai::DialectState responses_state;
    openai::compatible::DialectState compatible_state;
    anthropic::DialectState anthropic_state;
    gemini::DialectState gemini_state;
    bedrock::DialectState bedrock_state;

private:
    StepResult dispatch(const Frame& frame);
    StepResult after_step(StepResult result, std::optional<events::Usage> remembered);
    std::expected<void, errors::Failure> reserve_bytes(std::uint64_t& counter, std::uint64_t n);
    std::size_t unfinished_tools() const noexcept;
};

// ---- Failures and small readers shared by the dialect steps ----

// class malformed_response, failover eligible, not retryable on the same deployment.
errors::Failure malformed(std::string_view message);
// class provider_internal, "provider output exceeded the gateway response limit", no flags.
errors::Failure response_limit_failure();
// class refusal, "provider refused the request", no reason, no flags.
errors::Failure refusal_failure();

// The frame's data as one JSON object (keys in received order). Text that is not JSON writes
// "malformed_stream_frame" and fails; another JSON value fails without a line.
std::expected<boost::json::object, errors::Failure> parse_object(std::string_view data);

// The member's text; empty when absent or null; label + " must be text" otherwise.
std::expected<std::string, errors::Failure> optional_text(const boost::json::object& object, std::string_view key,
                                                          std::string_view label);

// The text itself when it is 1 to 64 bytes of ASCII letters, digits, "-", "." and "_";
// otherwise "non-identifier".
std::string bounded_wire_token(std::string_view text);

// The bounded, masked detail line of a provider-declared error (at most 240 characters).
std::optional<std::string> provider_error_detail(std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 std::span<const std::string> mask_keep_list);

// {"event":"provider_declared_failure","dialect":...,"detail":...}
void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail);

// The fixture's end of run: recovered events are appended as their JSON views and no failure
// is reported; otherwise the list is unchanged and the failure is reported.
std::optional<errors::Failure> recover_or_report(boost::json::array& event_views, Normalizer& normalizer,
                                                 errors::Failure failure);

// ---- Tool-call completion ----

// Completes one call: "{}" for an announced call without arguments, a phantom dropped with
// "tool_call_phantom_dropped", refused arguments with "malformed_tool_arguments" and the failure.
// A call that is already finished yields nothing: no call is completed twice.
std::expected<void, errors::Failure> complete_streamed_tool(std::uint32_t index, events::ToolAccumulator& tool,
                                                            Events& events);
// A truncated response: custom calls and complete JSON objects complete, others drop silently.
std::expected<void, errors::Failure> complete_streamed_tool_truncated(std::uint32_t index,
                                                                      events::ToolAccumulator& tool, Events& events);
// Every unfinished call in index order; the first failure discards the list.
StepResult finish_open_tools(std::map<std::uint32_t, events::ToolAccumulator>& open_tools);
StepResult finish_open_tools_truncated(std::map<std::uint32_t, events::ToolAccumulator>& open_tools);

}  // namespace qvn::dialects
