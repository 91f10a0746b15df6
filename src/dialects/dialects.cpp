#include "dialects/dialects.hpp"

#include "dialects/relay_finish.hpp"
#include "json/diag.hpp"
#include "failures/error_envelope.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "failures/param_attribution.hpp"
#include "failures/rejection_shapes.hpp"
#include "failures/stream_errors.hpp"

#include <algorithm>
#include <limits>

namespace qvn::dialects {
namespace {

namespace bj = boost::json;
using events::Event;


constexpr std::size_t kDetailChars = 240;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// One UTF-8 code point at `at`: {code point, length}; a byte that does not start a valid
// sequence reads as itself with length 1 (provider text reaching here is already UTF-8).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t at) noexcept {
    auto b = static_cast<unsigned char>(s[at]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || at + len > s.size()) return {b, 1};
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t i = 1; i < len; ++i) {
        auto cont = static_cast<unsigned char>(s[at + i]);
        if ((cont & 0xC0) != 0x80) return {b, 1};
        c = (c << 6) | (cont & 0x3F);
    }
    return {c, len};
}

bool is_control(char32_t c) noexcept { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The White_Space property.
bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// The first `chars` Unicode scalar values of UTF-8 text.
std::string_view first_chars(std::string_view s, std::size_t chars) noexcept {
    std::size_t at = 0;
    std::size_t n = 0;
    while (at < s.size() && n < chars) {
        at += decode_at(s, at).second;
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

bool holds_terminal(const Events& list) {
    return std::any_of(list.begin(), list.end(), [](const Event& e) { return e.is_terminal(); });
}

// Usage (pending taken) then the terminal.
void append_final(Events& out, std::optional<events::Usage>& pending, Event terminal) {
    if (pending) {
        out.emplace_back(Event::Usage{std::move(*pending)});
        pending.reset();
    }
    out.push_back(std::move(terminal));
}

bool normal_declared_stop(bool refusal_seen, const std::optional<std::string>& stop_reason) {
    if (refusal_seen || !stop_reason) return false;
    const std::string& s = *stop_reason;
    return s == "end_turn" || s == "tool_use" || s == "pause_turn" || s == "stop_sequence";
}

}  // namespace

// ---- Dialect ----


// ---- Normalizer: owner interface ----

Normalizer::Normalizer(Dialect d) : dialect(d) {}

StepResult Normalizer::feed(const Frame& frame) {
    return run_step([&] { return dispatch(frame); });
}

StepResult Normalizer::dispatch(const Frame& frame) {
    switch (dialect) {
        case Dialect::openai_responses: return feed_openai_responses(frame);
        case Dialect::anthropic_messages: return feed_anthropic(frame);
        case Dialect::openai_compatible: return feed_openai_compatible(frame);
        case Dialect::gemini_generate_content: return feed_gemini(frame);
        case Dialect::bedrock_converse_stream: return feed_bedrock(frame);
        case Dialect::veltrane_orbitalis: break;
    }
    return std::unexpected(malformed(kDecisionNoChatStreams));
}

StepResult Normalizer::after_step(StepResult result, std::optional<events::Usage> remembered) {
    // A frame that reports only some counts never loses counts an earlier frame reported.
    if (pending_usage) {
        events::Usage folded = remembered ? std::move(*remembered) : events::Usage{};
        events::Usage::merge_observed(folded, *pending_usage);
        pending_usage = std::move(folded);
    } else {
        pending_usage = std::move(remembered);
    }
    if (!result) return result;

    // Every Usage event leaves carrying the cumulative usage of the attempt.
    std::optional<events::Usage> running = pending_usage;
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
    if (running) pending_usage = std::move(running);
    if (output) output_seen = true;
    if (terminal) terminal_seen = true;
    return result;
}

std::size_t Normalizer::unfinished_tools() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(open_tools.begin(), open_tools.end(), [](const auto& entry) { return !entry.second.finished; }));
}

void Normalizer::log_stream_end(std::string_view verdict) const {
    auto line = diag::event("stream_ended_without_terminal_after_output");
    line.emplace("dialect", dialect.name());
    line.emplace("open_tools", static_cast<std::uint64_t>(unfinished_tools()));
    line.emplace("verdict", verdict);
    diag::write(line);
}

StepResult Normalizer::on_stream_end() {
    if (terminal_seen) return Events{};
    if (metadata_drain) return finish_metadata_drain();
    if (dialect == Dialect::openai_compatible && finish_reason) {
        log_stream_end("declared_finish");
        StepResult finished = finish_openai_compatible_stream();
        if (finished && holds_terminal(*finished)) terminal_seen = true;
        return finished;
    }
    if (!output_seen) return Events{};

    Events out;
    if (dialect == Dialect::gemini_generate_content) {
        append_final(out, pending_usage, Event::Completed{});
        terminal_seen = true;
        return out;
    }

    log_stream_end("incomplete");
    if (dialect == Dialect::openai_responses) {
        out = openai_close_unfinished_items(events::ProviderOutputItemStatus::incomplete);
    }
    const bool normal = normal_declared_stop(refusal_seen, stop_reason);
    const std::set<std::uint32_t>* stopped = dialect == Dialect::anthropic_messages       ? &anthropic_stopped_blocks
                                             : dialect == Dialect::bedrock_converse_stream ? &bedrock_stopped_blocks
                                                                                          : nullptr;
    for (auto& [index, tool] : open_tools) {
        if (tool.finished || tool.custom || !tool.arguments.empty()) continue;
        // A stopped tool block of a normally declared stop still completes (with "{}").
        if (stopped && normal && stopped->contains(index)) continue;
        tool.mark_dropped();
    }
    auto finished = relay_finish::finish_open_tools_relay(open_tools, "stream_end");
    if (!finished) return std::unexpected(std::move(finished.error()));
    if (finished->cut) cut_call_dropped = true;
    for (Event& event : finished->events) out.push_back(std::move(event));
    append_final(out, pending_usage, Event::Incomplete{});
    terminal_seen = true;
    return out;
}

std::optional<errors::Failure> Normalizer::stream_ended(bool terminal) const {
    if (terminal) return std::nullopt;
    return errors::Failure::make(errors::FailureClass::malformed_response, std::string(kNoTerminalMessage));
}

StepResult Normalizer::recover_abnormal_end(errors::Failure failure) {
    if (metadata_drain && !terminal_seen) {
        // A held terminal ends the stream; without one the failure must not be swallowed.
        if (Events released = finish_metadata_drain(); !released.empty()) return released;
    }
    const bool unrecoverable = failure.safe_message == kResponseLimitMessage ||
                               (failure.failure_class == errors::FailureClass::malformed_response &&
                                !failure.retryable_same_deployment && !failure.failover_eligible);
    if (unrecoverable || terminal_seen || dialect != Dialect::gemini_generate_content) {
        return std::unexpected(std::move(failure));
    }
    if (!output_seen) {
        auto transport = errors::Failure::make(errors::FailureClass::transport, std::string(kTransportFailedMessage));
        transport.retryable_same_deployment = true;
        transport.failover_eligible = true;
        transport.provider_detail = std::move(failure.provider_detail);
        return std::unexpected(std::move(transport));
    }
    Events out;
    append_final(out, pending_usage, Event::Incomplete{});
    terminal_seen = true;
    return out;
}

Events Normalizer::finish_metadata_drain() {
    if (!held_terminal) return {};
    Event terminal = std::move(*held_terminal);
    held_terminal.reset();
    terminal_seen = true;
    Events out;
    if (pending_usage) out.emplace_back(Event::Usage{*pending_usage});
    out.push_back(std::move(terminal));
    return out;
}

// ---- Budgets ----

std::expected<void, errors::Failure> Normalizer::reserve_bytes(std::uint64_t& counter, std::uint64_t n) {
    counter = saturating_add(counter, n);
    if (saturating_add(saturating_add(tool_bytes, image_bytes), summary_bytes) > kRetainedBytesLimit) {
        return std::unexpected(response_limit_failure());
    }
    return {};
}

std::expected<void, errors::Failure> Normalizer::reserve_tool_bytes(std::uint64_t n) {
    return reserve_bytes(tool_bytes, n);
}
std::expected<void, errors::Failure> Normalizer::reserve_image_bytes(std::uint64_t n) {
    return reserve_bytes(image_bytes, n);
}
std::expected<void, errors::Failure> Normalizer::reserve_summary_bytes(std::uint64_t n) {
    return reserve_bytes(summary_bytes, n);
}

std::size_t Normalizer::entries_held() const noexcept {
    return open_tools.size() + summary_parts.size() + output_items.size() + hosted_items.size();
}

std::expected<void, errors::Failure> Normalizer::reserve_tool_entry(std::uint32_t index) const {
    if (open_tools.contains(index)) return {};
    if (entries_held() >= kEntryLimit) return std::unexpected(response_limit_failure());
    return {};
}

std::expected<void, errors::Failure> Normalizer::reserve_summary_entry(std::uint32_t output_index,
                                                                       std::uint32_t summary_index) const {
    if (summary_parts.contains({output_index, summary_index})) return {};
    if (entries_held() >= kEntryLimit) return std::unexpected(response_limit_failure());
    return {};
}

// ---- Shared step routines ----

void Normalizer::complete_tool_deferring_failure(std::uint32_t index, events::ToolAccumulator& tool, Events& events) {
    if (tool.finished) return;
    // A call without argument text may still complete at the end of the stream.
    if (!tool.custom && tool.arguments.empty()) return;
    if (relay_finish::drop_cut_call(tool, "block_stop")) {
        cut_call_dropped = true;
        return;
    }
    Events own;
    auto completed = complete_streamed_tool(index, tool, own);
    if (!completed) {
        if (!deferred_failure) deferred_failure = std::move(completed.error());
        return;
    }
    for (Event& event : own) events.push_back(std::move(event));
}

errors::Failure Normalizer::provider_stream_failure(std::string_view dialect_name,
                                                    std::optional<std::string_view> code,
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
    auto detail = provider_error_detail(code, used, mask_keep_list);
    if (detail) log_provider_declared_failure(dialect_name, *detail);
    auto kind = stream_errors::classify_stream_error_with_raw_message(code, used, raw_text);
    errors::Failure failure = stream_errors::stream_failure(kind, std::move(detail));
    if (dialect_name == "openai_responses") {
        bool rejected = code && *code == "invalid_encrypted_content";
        if (!rejected && used) {
            std::string_view text = error_envelope::trim_start_white_space(*used);
            rejected = text.starts_with("The encrypted content ") &&
                       text.find(" could not be verified") != std::string_view::npos;
        }
        failure.encrypted_content_rejected = rejected;
    }
    return failure;
}

// ---- Responses output items ----

std::expected<bool, errors::Failure> Normalizer::bind_openai_output_item(std::uint32_t output_index,
                                                                         events::ProviderOutputItemKind kind,
                                                                         std::optional<std::string_view> item_id) {
    static constexpr std::string_view kChanged = "OpenAI output item changed identity or type during streaming";
    if (hosted_items.contains(output_index)) return std::unexpected(malformed(kChanged));
    if (auto found = output_items.find(output_index); found != output_items.end()) {
        const OpenAiOutputItem& bound = found->second;
        const bool same_id = bound.item_id.has_value() == item_id.has_value() &&
                             (!item_id || *bound.item_id == *item_id);
        if (bound.kind == kind && same_id) return false;
        return std::unexpected(malformed(kChanged));
    }
    if (entries_held() >= kEntryLimit) return std::unexpected(response_limit_failure());
    OpenAiOutputItem item{kind, item_id ? std::optional<std::string>(std::string(*item_id)) : std::nullopt};
    output_items.emplace(output_index, std::move(item));
    return true;
}

Events Normalizer::openai_close_unfinished_items(events::ProviderOutputItemStatus status) {
    Events out;
    for (const auto& [index, item] : output_items) {
        if (completed_outputs.contains(index)) continue;
        if (item.kind == events::ProviderOutputItemKind::function_call) {
            if (auto tool = open_tools.find(index); tool != open_tools.end()) tool->second.status = status;
        }
        completed_outputs.insert(index);
        out.emplace_back(Event::ProviderOutputItemCompleted{index, item.kind, item.item_id, status, std::nullopt});
    }
    openai_sweep_hosted_items(out);
    return out;
}

void Normalizer::openai_sweep_hosted_items(Events& events) {
    for (const auto& [index, item] : hosted_items) {
        if (completed_outputs.contains(index)) continue;
        completed_outputs.insert(index);
        events.emplace_back(Event::HostedToolItemCompleted{index, item.item_id, item.item_type, item.item});
    }
}

// ---- Failures and readers ----

errors::Failure malformed(std::string_view message) {
    auto failure = errors::Failure::make(errors::FailureClass::malformed_response, std::string(message));
    failure.failover_eligible = true;
    return failure;
}

errors::Failure response_limit_failure() {
    return errors::Failure::make(errors::FailureClass::provider_internal, std::string(kResponseLimitMessage));
}

errors::Failure refusal_failure() {
    return errors::Failure::make(errors::FailureClass::refusal, std::string(kRefusedMessage));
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
            auto [c, len] = decode_at(text, at);
            if (is_control(c)) break;
            if (is_unicode_space(c)) {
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

std::optional<errors::Failure> recover_or_report(bj::array& event_views, Normalizer& normalizer,
                                                 errors::Failure failure) {
    auto recovered = normalizer.recover_abnormal_end(std::move(failure));
    if (!recovered) return std::move(recovered.error());
    for (const Event& event : *recovered) event_views.emplace_back(events::simplified_event(event));
    return std::nullopt;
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

StepResult finish_open_tools(std::map<std::uint32_t, events::ToolAccumulator>& open_tools) {
    Events out;
    for (auto& [index, tool] : open_tools) {
        if (tool.finished) continue;
        if (auto done = complete_streamed_tool(index, tool, out); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return out;
}

StepResult finish_open_tools_truncated(std::map<std::uint32_t, events::ToolAccumulator>& open_tools) {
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
