/*
 * Keeps the state that the steps of one attempt's stream share and applies the same rules around
 * each step. The run template in the header snapshots the usage, calls the step and hands the
 * result to after_step, which folds usage and sets the output and terminal flags. Those flags
 * steer what follows: run does nothing after a terminal, and recover reads both to decide whether
 * a failure stays one or becomes an Incomplete ending. Steps reserve budget before they retain
 * data. A terminal can leave at once through end_with, or be held and released after its trailing
 * usage.
 */
#include "dialects/frame.hpp"

#include "dialects/relay_finish.hpp"
#include "dialects/tool_completion.hpp"
#include "failures/transport_failure.hpp"
#include "base/saturating.hpp"
#include "json/diag.hpp"
#include "failures/rejection_shapes.hpp"
#include "failures/stream_errors.hpp"

#include <algorithm>

namespace qvn::dialects {
namespace {

using events::Event;

// Decides for after_step which events count as output. Deltas count only with text and images only
// with a URL, while a started tool call counts by itself. Other types give false, among them
// ReasoningTextDelta and GeminiThoughtPart, so a stream that sent only those still has
// output_seen_ false.
bool text_not_empty(const Event& event) {
    return std::visit(
        [](const auto& e) -> bool {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, Event::TextDelta> || std::is_same_v<T, Event::RefusalDelta> ||
                          std::is_same_v<T, Event::ProviderTextDelta> ||
                          std::is_same_v<T, Event::ProviderRefusalDelta> ||
                          std::is_same_v<T, Event::ReasoningSummaryDelta> ||
                          std::is_same_v<T, Event::ThinkingDelta> ||
                          std::is_same_v<T, Event::ReasoningContentDelta> ||
                          std::is_same_v<T, Event::ToolArgumentsDelta> ||
                          std::is_same_v<T, Event::ServerToolArgumentsDelta>) {
                return !e.text.empty();
            } else if constexpr (std::is_same_v<T, Event::Image>) {
                return !e.url.empty();
            } else if constexpr (std::is_same_v<T, Event::ToolCallStarted> ||
                                 std::is_same_v<T, Event::ServerToolUseStarted> ||
                                 std::is_same_v<T, Event::HostedToolItemStarted>) {
                return true;
            } else {
                return false;
            }
        },
        static_cast<const events::EventVariant&>(event));
}

}  // namespace

// ---- The frame ----

NormalizerFrame::NormalizerFrame(Dialect dialect, std::vector<std::string> mask_keep_list)
    : dialect_(dialect), mask_keep_list_(std::move(mask_keep_list)) {}

std::optional<events::Usage> NormalizerFrame::take_usage() {
    std::optional<events::Usage> taken = std::move(pending_usage_);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // makes the usage count as taken.
    pending_usage_.reset();
    return taken;
}

StepResult NormalizerFrame::after_step(StepResult result, std::optional<events::Usage> remembered) {
    // A frame that reports only some counts never loses counts an earlier frame reported.
    if (pending_usage_) {
        // The snapshot from before the step is the base and the step's report is merged over it.
        // Without a snapshot the report is merged into an empty Usage.
        events::Usage folded = remembered ? std::move(*remembered) : events::Usage{};
        events::Usage::merge_observed(folded, *pending_usage_);
        pending_usage_ = std::move(folded);
    } else {
        // The step left nothing pending, for instance after take_usage, so the snapshot comes back
        // if there is one.
        pending_usage_ = std::move(remembered);
    }
    // Returns only after the fold, so counts read by a step that then failed are still pending
    // when recover builds an ending.
    if (!result) return result;

    // Every Usage event leaves carrying the cumulative usage of the attempt.
    std::optional<events::Usage> running = pending_usage_;
    bool output = false;
    bool terminal = false;
    for (Event& event : *result) {
        if (auto* usage = event.get_if<Event::Usage>()) {
            if (!running) running = events::Usage{};
            events::Usage::merge_observed(*running, usage->usage);
            // Merging runs in event order, so an event carries the counts up to and including its
            // own.
            usage->usage = *running;
        }
        output = output || text_not_empty(event);
        terminal = terminal || event.is_terminal();
    }
    // Puts back what take_usage or end_with removed during the step, now including the counts of
    // the events themselves.
    if (running) pending_usage_ = std::move(running);
    if (output) output_seen_ = true;
    if (terminal) terminal_seen_ = true;
    return result;
}

StepResult NormalizerFrame::recover(errors::Failure failure, bool recovers_cut_stream) {
    if (holding_terminal()) {
        // A held terminal ends the stream; without one the failure must not be swallowed.
        if (Events released = release_held_terminal(); !released.empty()) return released;
    }
    // A malformed response that allows neither a retry nor failover is as final as one flagged
    // unrecoverable.
    const bool unrecoverable = failure.unrecoverable ||
                               (failure.failure_class == errors::FailureClass::malformed_response &&
                                !failure.retryable_same_deployment && !failure.failover_eligible);
    if (unrecoverable || terminal_seen_ || !recovers_cut_stream) return std::unexpected(std::move(failure));
    // Nothing visible was sent yet, so the cut becomes a transport failure that keeps only the
    // provider detail. After output, the stream ends with Incomplete instead.
    if (!output_seen_) {
        return std::unexpected(upstream::transport_failed(std::move(failure.provider_detail)));
    }
    return end_with(Event::Incomplete{});
}

// ---- Budgets ----

std::expected<void, errors::Failure> NormalizerFrame::reserve_bytes(std::uint64_t& counter, std::uint64_t n) {
    // The counter is one of the three summed below, so the sum already includes n. Saturating
    // addition keeps a huge n from wrapping to a small total. A sum of exactly 67,108,864 passes
    // and one byte more fails; the amount stays added after a refusal, so later reservations fail
    // too.
    counter = saturating::add(counter, n);
    if (saturating::add(saturating::add(tool_bytes_, image_bytes_), summary_bytes_) > kRetainedBytesLimit) {
        return std::unexpected(response_limit_failure());
    }
    return {};
}

std::expected<void, errors::Failure> NormalizerFrame::reserve_tool_bytes(std::uint64_t n) {
    return reserve_bytes(tool_bytes_, n);
}
std::expected<void, errors::Failure> NormalizerFrame::reserve_image_bytes(std::uint64_t n) {
    return reserve_bytes(image_bytes_, n);
}
std::expected<void, errors::Failure> NormalizerFrame::reserve_summary_bytes(std::uint64_t n) {
    return reserve_bytes(summary_bytes_, n);
}

std::expected<void, errors::Failure> NormalizerFrame::reserve_entry(std::size_t step_entries) const {
    // With 4,000 tools and 95 step entries, 4,095 are held and one more passes; with 96 step
    // entries it is refused.
    if (entries_held(step_entries) >= kEntryLimit) return std::unexpected(response_limit_failure());
    return {};
}

std::expected<void, errors::Failure> NormalizerFrame::reserve_tool_entry(std::uint32_t index,
                                                                         std::size_t step_entries) const {
    // A known index adds no entry, so further fragments of that call pass even at the limit.
    if (tools_.contains(index)) return {};
    return reserve_entry(step_entries);
}

// ---- The held terminal ----

void NormalizerFrame::hold_terminal(Event terminal) {
    // terminal_seen_ stays false here, so run keeps calling the step and trailing usage can still
    // be read.
    held_terminal_ = std::move(terminal);
    metadata_drain_ = Clock::now();
}

Events NormalizerFrame::release_held_terminal() {
    if (!held_terminal_) return {};
    Event terminal = std::move(*held_terminal_);
    held_terminal_.reset();
    terminal_seen_ = true;
    Events out;
    // The usage is copied, so usage() still answers after the release.
    if (pending_usage_) out.emplace_back(Event::Usage{*pending_usage_});
    out.push_back(std::move(terminal));
    return out;
}

// ---- Routines the steps share ----

void NormalizerFrame::complete_tool_deferring_failure(std::uint32_t index, events::ToolAccumulator& tool,
                                                      Events& events, std::optional<errors::Failure>& deferred) {
    if (tool.finished) return;
    // A call without argument text may still complete at the end of the stream.
    if (!tool.custom && tool.arguments.empty()) return;
    if (relay_finish::drop_cut_call(tool, "block_stop")) {
        note_cut_call();
        return;
    }
    // Collected apart from the caller's list, so a call that fails to complete leaves none of its
    // partial events there.
    Events own;
    auto completed = complete_streamed_tool(index, tool, own);
    if (!completed) {
        // Only the first failure is kept; the caller can go on with its other tools and report it
        // later.
        if (!deferred) deferred = std::move(completed.error());
        return;
    }
    for (Event& event : own) events.push_back(std::move(event));
}

errors::Failure NormalizerFrame::provider_stream_failure(std::optional<std::string_view> code,
                                                         std::optional<std::string_view> raw_text,
                                                         std::optional<std::string_view> message) const {
    std::optional<std::string_view> used = message ? message : raw_text;
    // An intermediary that could not decode the provider's error carries it inside its text.
    std::optional<rejection_shapes::DecodeFailure> relayed;
    if (used) relayed = rejection_shapes::relayed_decode_failure(*used);
    if (relayed) {
        used = relayed->message;
        // The relayed code wins over the caller's; if the relay carries none, the caller's code
        // stays.
        if (relayed->code) code = *relayed->code;
    }
    auto detail = provider_error_detail(code, used, mask_keep_list_);
    if (detail) log_provider_declared_failure(dialect_.name(), *detail);
    auto kind = stream_errors::classify_stream_error_with_raw_message(code, used, raw_text);
    return stream_errors::stream_failure(kind, std::move(detail));
}

std::size_t NormalizerFrame::unfinished_tools() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(tools_.begin(), tools_.end(), [](const auto& entry) { return !entry.second.finished; }));
}

void NormalizerFrame::log_stream_end(std::string_view verdict) const {
    auto line = diag::event("stream_ended_without_terminal_after_output");
    line.emplace("dialect", dialect_.name());
    line.emplace("open_tools", static_cast<std::uint64_t>(unfinished_tools()));
    line.emplace("verdict", verdict);
    diag::write(line);
}

StepResult NormalizerFrame::end_incomplete(Events out, const std::set<std::uint32_t>* kept_blocks) {
    // Logged before the calls are dropped or finished below, so open_tools shows the state in
    // which the body ended.
    log_stream_end("incomplete");
    for (auto& [index, tool] : tools_) {
        if (tool.finished || tool.custom || !tool.arguments.empty()) continue;
        // A stopped tool block of a normally declared stop still completes (with "{}").
        if (kept_blocks && kept_blocks->contains(index)) continue;
        tool.mark_dropped();
    }
    auto finished = relay_finish::finish_open_tools_relay(tools_, "stream_end");
    if (!finished) return std::unexpected(std::move(finished.error()));
    if (finished->cut) note_cut_call();
    for (Event& event : finished->events) out.push_back(std::move(event));
    // The Usage and Incomplete events go last, after the events of the finished tools.
    Events last = end_with(Event::Incomplete{});
    for (Event& event : last) out.push_back(std::move(event));
    return out;
}

Events NormalizerFrame::end_with(Event terminal) {
    Events out;
    if (pending_usage_) {
        // Unlike release_held_terminal, this moves the usage out. When the events pass through
        // after_step, the Usage event restores it.
        out.emplace_back(Event::Usage{std::move(*pending_usage_)});
        pending_usage_.reset();
    }
    out.push_back(std::move(terminal));
    terminal_seen_ = true;
    return out;
}

}  // namespace qvn::dialects
