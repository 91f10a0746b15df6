#include "dialects/frame.hpp"

#include "dialects/relay_finish.hpp"
#include "failures/transport_failure.hpp"
#include "base/saturating.hpp"
#include "base/utf8.hpp"
#include "json/diag.hpp"
#include "json/reader.hpp"
#include "failures/param_attribution.hpp"
#include "failures/rejection_shapes.hpp"
#include "failures/stream_errors.hpp"

#include <algorithm>

namespace qvn::dialects {
namespace {

namespace bj = boost::json;
using events::Event;

constexpr std::size_t kDetailChars = 240;

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The first `chars` Unicode scalar values of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t chars) noexcept {
    std::size_t at = 0;
    std::size_t n = 0;
    while (at < s.size() && n < chars) {
        at += utf8::decode_lenient(s, at).second;
        ++n;
    }
    return s.substr(0, at);
}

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
    pending_usage_.reset();
    return taken;
}

StepResult NormalizerFrame::after_step(StepResult result, std::optional<events::Usage> remembered) {
    // A frame that reports only some counts never loses counts an earlier frame reported.
    if (pending_usage_) {
        events::Usage folded = remembered ? std::move(*remembered) : events::Usage{};
        events::Usage::merge_observed(folded, *pending_usage_);
        pending_usage_ = std::move(folded);
    } else {
        pending_usage_ = std::move(remembered);
    }
    if (!result) return result;

    // Every Usage event leaves carrying the cumulative usage of the attempt.
    std::optional<events::Usage> running = pending_usage_;
    bool output = false;
    bool terminal = false;
    for (Event& event : *result) {
        if (auto* usage = event.get_if<Event::Usage>()) {
            if (!running) running = events::Usage{};
            events::Usage::merge_observed(*running, usage->usage);
            usage->usage = *running;
        }
        output = output || text_not_empty(event);
        terminal = terminal || event.is_terminal();
    }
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
    const bool unrecoverable = failure.unrecoverable ||
                               (failure.failure_class == errors::FailureClass::malformed_response &&
                                !failure.retryable_same_deployment && !failure.failover_eligible);
    if (unrecoverable || terminal_seen_ || !recovers_cut_stream) return std::unexpected(std::move(failure));
    if (!output_seen_) {
        return std::unexpected(upstream::transport_failed(std::move(failure.provider_detail)));
    }
    return end_with(Event::Incomplete{});
}

// ---- Budgets ----

std::expected<void, errors::Failure> NormalizerFrame::reserve_bytes(std::uint64_t& counter, std::uint64_t n) {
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
    if (entries_held(step_entries) >= kEntryLimit) return std::unexpected(response_limit_failure());
    return {};
}

std::expected<void, errors::Failure> NormalizerFrame::reserve_tool_entry(std::uint32_t index,
                                                                         std::size_t step_entries) const {
    if (tools_.contains(index)) return {};
    return reserve_entry(step_entries);
}

// ---- The held terminal ----

void NormalizerFrame::hold_terminal(Event terminal) {
    held_terminal_ = std::move(terminal);
    metadata_drain_ = Clock::now();
}

Events NormalizerFrame::release_held_terminal() {
    if (!held_terminal_) return {};
    Event terminal = std::move(*held_terminal_);
    held_terminal_.reset();
    terminal_seen_ = true;
    Events out;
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
    Events own;
    auto completed = complete_streamed_tool(index, tool, own);
    if (!completed) {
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
    Events last = end_with(Event::Incomplete{});
    for (Event& event : last) out.push_back(std::move(event));
    return out;
}

Events NormalizerFrame::end_with(Event terminal) {
    Events out;
    if (pending_usage_) {
        out.emplace_back(Event::Usage{std::move(*pending_usage_)});
        pending_usage_.reset();
    }
    out.push_back(std::move(terminal));
    terminal_seen_ = true;
    return out;
}

// ---- Failures and readers ----

errors::Failure malformed(std::string_view message) {
    auto failure = errors::Failure::make(errors::FailureClass::malformed_response, std::string(message));
    failure.failover_eligible = true;
    return failure;
}

errors::Failure response_limit_failure() {
    auto failure = errors::Failure::make(errors::FailureClass::provider_internal, std::string(kResponseLimitMessage));
    failure.unrecoverable = true;
    return failure;
}

errors::Failure refusal_failure() {
    return errors::Failure::make(errors::FailureClass::refusal, std::string(errors::kRefusedMessage));
}

std::expected<bj::object, errors::Failure> parse_object(std::string_view data) {
    auto parsed = json::parse_lenient(data);
    if (!parsed) {
        const std::string& reason = parsed.error().message;
        auto line = diag::event("malformed_stream_frame");
        line.emplace("bytes", static_cast<std::uint64_t>(data.size()));
        line.emplace("reason", reason);
        diag::write(line);
        std::string message = "provider stream event is not valid JSON: ";
        message += reason;
        message += " (";
        message += std::to_string(data.size());
        message += " bytes)";
        return std::unexpected(malformed(message));
    }
    if (!parsed->is_object()) return std::unexpected(malformed("provider stream event must be a JSON object"));
    return std::move(parsed->get_object());
}

std::expected<std::string, errors::Failure> optional_text(const bj::object& object, std::string_view key,
                                                          std::string_view label) {
    const bj::value* value = object.if_contains(key);
    if (!value || value->is_null()) return std::string();
    if (const auto* text = value->if_string()) return std::string(text->data(), text->size());
    std::string message(label);
    message += " must be text";
    return std::unexpected(malformed(message));
}

std::string bounded_wire_token(std::string_view text) {
    const bool ok = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
    return ok ? std::string(text) : std::string("non-identifier");
}

std::optional<std::string> provider_error_detail(std::optional<std::string_view> code,
                                                 std::optional<std::string_view> message,
                                                 std::span<const std::string> mask_keep_list) {
    std::optional<std::string> code_part;
    if (code && !code->empty()) code_part = bounded_wire_token(*code);

    std::optional<std::string> message_part;
    if (message) {
        // The first line only (a control character ends it); white space collapsed.
        std::string joined;
        bool gap = false;
        const std::string_view text = *message;
        for (std::size_t at = 0; at < text.size();) {
            auto [c, len] = utf8::decode_lenient(text, at);
            if (is_control(c)) break;
            if (utf8::is_white_space(c)) {
                gap = true;
            } else {
                if (gap && !joined.empty()) joined += ' ';
                gap = false;
                joined.append(text.substr(at, len));
            }
            at += len;
        }
        if (!joined.empty()) {
            std::string masked = param_attribution::bounded_masked_line(joined, mask_keep_list);
            if (!masked.empty()) message_part = std::move(masked);
        }
    }

    std::string detail;
    if (code_part && message_part) {
        detail = *code_part + ": " + *message_part;
    } else if (code_part) {
        detail = std::move(*code_part);
    } else if (message_part) {
        detail = std::move(*message_part);
    } else {
        return std::nullopt;
    }
    return std::string(first_chars(detail, kDetailChars));
}

void log_provider_declared_failure(std::string_view dialect_name, std::string_view detail) {
    auto line = diag::event("provider_declared_failure");
    line.emplace("dialect", dialect_name);
    line.emplace("detail", detail);
    diag::write(line);
}

// ---- Tool-call completion ----

std::expected<void, errors::Failure> complete_streamed_tool(std::uint32_t index, events::ToolAccumulator& tool,
                                                            Events& events) {
    if (tool.finished) return {};
    if (tool.started) {
        if (tool.arguments.empty() && !tool.custom) {
            tool.arguments = "{}";
            if (tool.server_tool) {
                events.emplace_back(Event::ServerToolArgumentsDelta{index, "{}"});
            } else {
                events.emplace_back(Event::ToolArgumentsDelta{index, "{}"});
            }
        }
    } else if (tool.arguments.empty()) {
        // Never announced and never given arguments: a slot the provider opened and abandoned.
        auto line = diag::event("tool_call_phantom_dropped");
        line.emplace("call_id_synthesized", tool.call_id_synthesized);
        diag::write(line);
        tool.mark_dropped();
        return {};
    }
    auto completed = tool.complete_once();
    if (!completed) return {};
    if (*completed) {
        if (tool.server_tool) {
            events.emplace_back(Event::ServerToolUseCompleted{index, std::move(**completed)});
        } else {
            events.emplace_back(Event::ToolCallCompleted{index, std::move(**completed)});
        }
        return {};
    }
    const std::string& reason = completed->error();
    const std::uint64_t bytes = static_cast<std::uint64_t>(tool.arguments.size()) + tool.tail.size();
    auto line = diag::event("malformed_tool_arguments");
    line.emplace("name", bounded_wire_token(tool.name));
    line.emplace("bytes", bytes);
    line.emplace("reason", reason);
    diag::write(line);
    return std::unexpected(malformed(reason + " (" + std::to_string(bytes) + " bytes)"));
}

std::expected<void, errors::Failure> complete_streamed_tool_truncated(std::uint32_t index,
                                                                      events::ToolAccumulator& tool, Events& events) {
    if (tool.finished) return {};
    if (tool.custom || events::tool_arguments::require_json_object_text(tool.arguments)) {
        return complete_streamed_tool(index, tool, events);
    }
    tool.mark_dropped();
    return {};
}

StepResult finish_open_tools(ToolCalls& open_tools) {
    Events out;
    for (auto& [index, tool] : open_tools) {
        if (tool.finished) continue;
        if (auto done = complete_streamed_tool(index, tool, out); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return out;
}

StepResult finish_open_tools_truncated(ToolCalls& open_tools) {
    Events out;
    for (auto& [index, tool] : open_tools) {
        if (tool.finished) continue;
        if (auto done = complete_streamed_tool_truncated(index, tool, out); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return out;
}

}  // namespace qvn::dialects
