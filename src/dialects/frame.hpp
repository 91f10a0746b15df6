// The normalizer frame: what every dialect step shares on one attempt's stream (budgets, usage,
// tool calls, terminal bookkeeping, the terminal held for trailing usage, stream end).
#pragma once
#include "dialects/step.hpp"
#include "failures/dialect.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/tool_arguments.hpp"
#include "events/usage.hpp"
#include "framing/sse.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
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

// Retained tool arguments, images and reasoning text of one attempt, together.
inline constexpr std::uint64_t kRetainedBytesLimit = 67'108'864;
// Tool, summary, output-item and hosted-item entries of one attempt, together.
inline constexpr std::size_t kEntryLimit = 4'096;

inline constexpr std::string_view kNoTerminalMessage = "provider stream ended without a terminal event";
inline constexpr std::string_view kDecisionNoChatStreams = "decision models do not serve chat streams";

// White-box tests reach private state through this; the gateway itself never defines it.
struct StateAccess;

class Normalizer;

// Owned by one normalizer; its steps get it by reference for each frame and at the stream's end.
class NormalizerFrame {
public:
    using Clock = std::chrono::steady_clock;

    NormalizerFrame(Dialect dialect, std::vector<std::string> mask_keep_list);

    Dialect dialect() const noexcept { return dialect_; }
    bool terminal_seen() const noexcept { return terminal_seen_; }
    // Client-visible output was produced (reasoning text alone is none).
    bool output_seen() const noexcept { return output_seen_; }

    // ---- Usage ----

    // The attempt's usage as last reported (cumulative once a step's events leave).
    const std::optional<events::Usage>& usage() const noexcept { return pending_usage_; }
    // A step's new view of the usage; counts it leaves out are kept for the dialects that report
    // them piecemeal.
    void report_usage(events::Usage usage) { pending_usage_ = std::move(usage); }
    // The usage for a Usage event the step emits itself; none is held afterwards.
    std::optional<events::Usage> take_usage();

    // ---- Tool calls ----

    ToolCalls& tools() noexcept { return tools_; }
    const ToolCalls& tools() const noexcept { return tools_; }
    // A call was dropped because its arguments were cut mid-fragment.
    void note_cut_call() noexcept { cut_call_dropped_ = true; }
    bool cut_call_dropped() const noexcept { return cut_call_dropped_; }

    // ---- Budgets (a step reserves before it retains anything) ----

    std::expected<void, errors::Failure> reserve_tool_bytes(std::uint64_t n);
    std::expected<void, errors::Failure> reserve_image_bytes(std::uint64_t n);
    std::expected<void, errors::Failure> reserve_summary_bytes(std::uint64_t n);
    std::uint64_t tool_bytes() const noexcept { return tool_bytes_; }
    std::uint64_t image_bytes() const noexcept { return image_bytes_; }
    std::uint64_t summary_bytes() const noexcept { return summary_bytes_; }

    // Entries are the tool calls plus `step_entries`, the entries the step itself holds.
    std::size_t entries_held(std::size_t step_entries = 0) const noexcept { return tools_.size() + step_entries; }
    // Fails once 4,096 entries are held. Inserts nothing: the caller inserts after a pass.
    std::expected<void, errors::Failure> reserve_entry(std::size_t step_entries) const;
    // Passes at once for a call already held; otherwise as reserve_entry.
    std::expected<void, errors::Failure> reserve_tool_entry(std::uint32_t index, std::size_t step_entries = 0) const;

    // ---- The terminal held back for trailing usage ----

    // The terminal is decided but waits for usage that trails it; the drain starts now.
    void hold_terminal(events::Event terminal);
    // A drain started (it stays started once the terminal is released).
    bool draining() const noexcept { return metadata_drain_.has_value(); }
    bool holding_terminal() const noexcept { return metadata_drain_.has_value() && !terminal_seen_; }
    std::optional<Clock::time_point> drain_started() const noexcept { return metadata_drain_; }
    // [Usage copy,] terminal; nothing when no terminal is held. Never fails.
    Events release_held_terminal();

    // ---- Routines the steps share ----

    // A tool's content block stopped: completes the call, drops it as cut (noting the cut call)
    // or keeps its first completion failure in `deferred`.
    void complete_tool_deferring_failure(std::uint32_t index, events::ToolAccumulator& tool, Events& events,
                                         std::optional<errors::Failure>& deferred);
    // The failure for an error the provider declared inside its stream; the detail is masked
    // with the keep list and logged as "provider_declared_failure".
    errors::Failure provider_stream_failure(std::optional<std::string_view> code,
                                            std::optional<std::string_view> raw_text,
                                            std::optional<std::string_view> message) const;
    // Words kept unmasked in provider error details.
    std::span<const std::string> mask_keep_list() const noexcept { return mask_keep_list_; }
    // "stream_ended_without_terminal_after_output" with the open tool count.
    void log_stream_end(std::string_view verdict) const;
    // The body ended after output without a terminal: logs "incomplete", drops the calls that
    // never got arguments (except those in `kept_blocks`, which complete with "{}"), finishes the
    // others (cut calls dropped) and appends [Usage,] Incomplete to `out`.
    StepResult end_incomplete(Events out, const std::set<std::uint32_t>* kept_blocks);
    // [Usage,] terminal: the end of a stream the step itself decides.
    Events end_with(events::Event terminal);

private:
    friend class Normalizer;
    friend struct StateAccess;

    // The bookkeeping around one step: nothing after a terminal; otherwise the step, then the
    // usage fold, cumulative usage events and the output and terminal flags.
    template <class Step>
    StepResult run(bool keeps_earlier_counts, Step&& step) {
        if (terminal_seen_) return Events{};
        std::optional<events::Usage> remembered;
        if (keeps_earlier_counts) remembered = pending_usage_;
        StepResult result = std::forward<Step>(step)();
        return after_step(std::move(result), std::move(remembered));
    }
    StepResult after_step(StepResult result, std::optional<events::Usage> remembered);
    StepResult recover(errors::Failure failure, bool recovers_cut_stream);
    std::expected<void, errors::Failure> reserve_bytes(std::uint64_t& counter, std::uint64_t n);
    std::size_t unfinished_tools() const noexcept;

    Dialect dialect_;
    bool terminal_seen_ = false;
    bool output_seen_ = false;
    bool cut_call_dropped_ = false;
    std::optional<events::Usage> pending_usage_;
    ToolCalls tools_;
    std::uint64_t tool_bytes_ = 0;
    std::uint64_t image_bytes_ = 0;
    std::uint64_t summary_bytes_ = 0;
    std::optional<events::Event> held_terminal_;
    std::optional<Clock::time_point> metadata_drain_;
    // Words kept unmasked in provider error details (one value of the rung).
    std::vector<std::string> mask_keep_list_;
};

}  // namespace qvn::dialects
