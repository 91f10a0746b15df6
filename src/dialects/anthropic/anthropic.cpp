#include "dialects/anthropic/anthropic.hpp"

#include "dialects/dialects.hpp"
#include "dialects/anthropic/cache_write.hpp"
#include "dialects/responses_logprobs.hpp"
#include "json/writer.hpp"
#include "events/usage.hpp"

namespace qvn::dialects {
namespace {

namespace bj = boost::json;
namespace usage_fields = events::usage;
using events::Event;

constexpr std::string_view kDialectName = "anthropic_messages";

std::unexpected<errors::Failure> fail(std::string_view message) { return std::unexpected(malformed(message)); }

// A count that only moves forward: taken when nothing is stored or when it is not smaller.
void keep_larger(std::optional<std::uint64_t>& stored, const usage_fields::Count& reported) {
    if (reported && (!stored || *reported >= *stored)) stored = reported;
}

bool is_server_tool_result(std::string_view type) {
    constexpr std::string_view kSuffix = "_tool_result";
    return type.size() >= kSuffix.size() && type.ends_with(kSuffix);
}

std::string_view view(const bj::string& text) { return {text.data(), text.size()}; }

// The member's text, or nothing when absent or of another kind.
std::optional<std::string_view> text_member(const bj::object& object, std::string_view key) {
    const bj::value* value = object.if_contains(key);
    if (!value || !value->is_string()) return std::nullopt;
    return view(value->get_string());
}

// "index" as a non-negative integer; its low 32 bits address the block.
std::expected<std::uint32_t, errors::Failure> block_index(const bj::object& frame) {
    auto index = usage_fields::require_u64(frame, "Anthropic content index");
    if (!index) return fail(index.error());
    return static_cast<std::uint32_t>(*index);
}

const bj::object* object_member(const bj::object& object, std::string_view key) {
    const bj::value* value = object.if_contains(key);
    return value ? value->if_object() : nullptr;
}

bool recognized_stop(std::string_view stop) {
    return stop == "end_turn" || stop == "tool_use" || stop == "pause_turn" || stop == "stop_sequence" ||
           stop == "refusal" || stop == "max_tokens" || stop == "model_context_window_exceeded";
}

bool normal_stop(std::string_view stop) {
    return stop == "end_turn" || stop == "tool_use" || stop == "pause_turn" || stop == "stop_sequence";
}

bool cut_stop(std::string_view stop) { return stop == "max_tokens" || stop == "model_context_window_exceeded"; }

StepResult provider_error(const Normalizer& n, const bj::object& frame) {
    std::optional<std::string_view> code;
    std::optional<std::string_view> raw_text;
    if (const bj::object* error = object_member(frame, "error")) {
        code = text_member(*error, "type");
        raw_text = text_member(*error, "message");
    }
    Events out;
    out.emplace_back(Event::Failed{n.provider_stream_failure(kDialectName, code, raw_text, std::nullopt)});
    return out;
}

StepResult message_start(Normalizer& n, const bj::object& frame) {
    const bj::object* message = object_member(frame, "message");
    if (!message) return fail("Anthropic message_start.message must be an object");
    const bj::object* usage = object_member(*message, "usage");
    if (!usage) return fail("Anthropic message_start.usage must be an object");
    anthropic::DialectState& s = n.anthropic_state;

    auto input = usage_fields::count_if_present(*usage, "input_tokens", "Anthropic usage");
    if (!input) return fail(input.error());
    s.input_tokens = *input;
    auto cache_read = usage_fields::count_or_zero(*usage);
    if (!cache_read) return fail(cache_read.error());
    s.cache_read_tokens = *cache_read;
    auto cache_write =
        usage_fields::count_if_present(*usage, "cache_creation_input_tokens", "Anthropic cache_creation_input_tokens");
    if (!cache_write) return fail(cache_write.error());
    // With an input count the provider itemizes its cache writes: a missing count means none.
    s.cache_write_tokens = *cache_write;
    if (!s.cache_write_tokens && s.input_tokens) s.cache_write_tokens = 0;
    auto one_hour = anthropic::cache_write::hour_subset(*usage, s.cache_write_tokens.value_or(0));
    if (!one_hour) return std::unexpected(std::move(one_hour.error()));
    s.cache_write_1h_tokens = *one_hour;
    auto output = usage_fields::count_if_present(*usage, "output_tokens", "Anthropic usage");
    if (!output) return fail(output.error());
    keep_larger(s.output_tokens, *output);

    auto total = n.anthropic_usage();
    if (!total) return std::unexpected(std::move(total.error()));
    n.pending_usage = *total;
    Events out;
    out.emplace_back(Event::Usage{std::move(*total)});
    return out;
}

StepResult message_delta(Normalizer& n, const bj::object& frame) {
    const bj::object* delta = object_member(frame, "delta");
    if (!delta) return fail("Anthropic message delta must be an object");
    if (auto stop = text_member(*delta, "stop_reason")) n.stop_reason = std::string(*stop);

    Events out;
    if (const bj::value* results = delta->if_contains("safeguard_results")) {
        auto size = responses_logprobs::records_retained_bytes(*results).measured();
        if (!size) return fail("Anthropic safeguard_results is not JSON");
        if (auto reserved = n.reserve_tool_bytes(*size); !reserved) return std::unexpected(reserved.error());
        out.emplace_back(Event::SafeguardResults{*results});
    }

    const bj::object* usage = object_member(frame, "usage");
    if (!usage) return fail("Anthropic message_delta.usage must be an object");
    anthropic::DialectState& s = n.anthropic_state;
    auto output = usage_fields::count_if_present(*usage, "output_tokens", "Anthropic usage");
    if (!output) return fail(output.error());
    keep_larger(s.output_tokens, *output);
    auto input = usage_fields::count_if_present(*usage, "input_tokens", "Anthropic message_delta");
    if (!input) return fail(input.error());
    keep_larger(s.input_tokens, *input);
    auto cache_read = usage_fields::count_if_present(*usage, "cache_read_input_tokens", "Anthropic message_delta");
    if (!cache_read) return fail(cache_read.error());
    if (*cache_read) s.cache_read_tokens = **cache_read;
    auto cache_write = usage_fields::count_if_present(*usage, "cache_creation_input_tokens", "Anthropic message_delta");
    if (!cache_write) return fail(cache_write.error());
    const std::optional<std::uint64_t> previous_write = s.cache_write_tokens;
    if (*cache_write) s.cache_write_tokens = *cache_write;
    if (usage->contains("cache_creation")) {
        auto one_hour = anthropic::cache_write::hour_subset(*usage, s.cache_write_tokens.value_or(0));
        if (!one_hour) return std::unexpected(std::move(one_hour.error()));
        s.cache_write_1h_tokens = *one_hour;
    } else if (s.cache_write_tokens && s.cache_write_tokens != previous_write) {
        // A new cache-write total without its itemization: the old one-hour share no longer applies.
        s.cache_write_1h_tokens.reset();
    }
    auto total = n.anthropic_usage();
    if (!total) return std::unexpected(std::move(total.error()));
    n.pending_usage = std::move(*total);

    if (n.stop_reason == "refusal" && !n.refusal_seen) {
        n.refusal_seen = true;
        out.emplace_back(Event::RefusalDelta{});
    }
    return out;
}

// A tool_use or server_tool_use block: a new call in open_tools under the block index.
StepResult tool_start(Normalizer& n, std::uint32_t index, const bj::object& block, bool server) {
    auto call_id = usage_fields::require_string(block, "id", server ? "Anthropic server tool ID" : "Anthropic tool ID");
    if (!call_id) return fail(call_id.error());
    auto name =
        usage_fields::require_string(block, "name", server ? "Anthropic server tool name" : "Anthropic tool name");
    if (!name) return fail(name.error());
    if (n.open_tools.contains(index)) return fail("Anthropic stream repeated a tool-call start");
    if (auto reserved = n.reserve_tool_entry(index); !reserved) return std::unexpected(reserved.error());

    events::ToolAccumulator tool;
    tool.call_id = *call_id;
    tool.name = *name;
    tool.server_tool = server;
    tool.started = true;
    n.open_tools.emplace(index, std::move(tool));

    Events out;
    if (server) {
        out.emplace_back(Event::ServerToolUseStarted{index, std::move(*call_id), std::move(*name)});
    } else {
        out.emplace_back(
            Event::ToolCallStarted{index, std::move(*call_id), std::move(*name), false, std::nullopt, std::nullopt});
    }
    return out;
}

StepResult block_start(Normalizer& n, const bj::object& frame) {
    auto index = block_index(frame);
    if (!index) return std::unexpected(std::move(index.error()));
    const bj::object* block = object_member(frame, "content_block");
    if (!block) return fail("Anthropic content block must be an object");
    const auto type = text_member(*block, "type");
    if (!type) return Events{};

    Events out;
    if (*type == "text") {
        auto text = optional_text(*block, "text", "Anthropic initial text");
        if (!text) return std::unexpected(std::move(text.error()));
        out.emplace_back(Event::TextBlockStarted{*index});
        if (!text->empty()) out.emplace_back(Event::TextDelta{std::move(*text)});
    } else if (*type == "thinking") {
        auto thinking = optional_text(*block, "thinking", "Anthropic initial thinking");
        if (!thinking) return std::unexpected(std::move(thinking.error()));
        if (!thinking->empty()) out.emplace_back(Event::ThinkingDelta{*index, std::move(*thinking)});
    } else if (*type == "redacted_thinking") {
        auto data = optional_text(*block, "data", "Anthropic redacted thinking");
        if (!data) return std::unexpected(std::move(data.error()));
        out.emplace_back(Event::RedactedThinking{*index, std::move(*data)});
    } else if (*type == "refusal") {
        auto refusal = optional_text(*block, "refusal", "Anthropic refusal");
        if (!refusal) return std::unexpected(std::move(refusal.error()));
        n.refusal_seen = true;
        out.emplace_back(Event::RefusalDelta{std::move(*refusal)});
    } else if (*type == "tool_use") {
        return tool_start(n, *index, *block, false);
    } else if (*type == "server_tool_use") {
        return tool_start(n, *index, *block, true);
    } else if (is_server_tool_result(*type)) {
        std::string text = encode::compact_json(*block);
        if (auto reserved = n.reserve_tool_bytes(text.size()); !reserved) return std::unexpected(reserved.error());
        out.emplace_back(Event::ServerToolResult{*index, std::move(text)});
    }
    return out;
}

StepResult block_delta(Normalizer& n, const bj::object& frame) {
    auto index = block_index(frame);
    if (!index) return std::unexpected(std::move(index.error()));
    const bj::object* delta = object_member(frame, "delta");
    if (!delta) return fail("Anthropic content delta must be an object");
    const auto type = text_member(*delta, "type");
    if (!type) return Events{};

    Events out;
    if (*type == "text_delta") {
        auto text = optional_text(*delta, "text", "Anthropic text delta");
        if (!text) return std::unexpected(std::move(text.error()));
        if (!text->empty()) out.emplace_back(Event::TextDelta{std::move(*text)});
    } else if (*type == "thinking_delta") {
        auto thinking = optional_text(*delta, "thinking", "Anthropic thinking delta");
        if (!thinking) return std::unexpected(std::move(thinking.error()));
        if (!thinking->empty()) out.emplace_back(Event::ThinkingDelta{*index, std::move(*thinking)});
    } else if (*type == "signature_delta") {
        auto signature = optional_text(*delta, "signature", "Anthropic signature delta");
        if (!signature) return std::unexpected(std::move(signature.error()));
        if (!signature->empty()) out.emplace_back(Event::ThinkingSignature{*index, std::move(*signature)});
    } else if (*type == "refusal_delta") {
        auto refusal = optional_text(*delta, "refusal", "Anthropic refusal delta");
        if (!refusal) return std::unexpected(std::move(refusal.error()));
        n.refusal_seen = true;
        out.emplace_back(Event::RefusalDelta{std::move(*refusal)});
    } else if (*type == "citations_delta") {
        const bj::value* citation = delta->if_contains("citation");
        if (!citation || !citation->is_object()) return fail("Anthropic citations_delta.citation must be an object");
        std::string text = encode::compact_json(*citation);
        if (auto reserved = n.reserve_tool_bytes(text.size()); !reserved) return std::unexpected(reserved.error());
        out.emplace_back(Event::CitationDelta{*index, std::move(text)});
    } else if (*type == "input_json_delta") {
        auto fragment = optional_text(*delta, "partial_json", "Anthropic argument delta");
        if (!fragment) return std::unexpected(std::move(fragment.error()));
        if (auto reserved = n.reserve_tool_bytes(fragment->size()); !reserved) {
            return std::unexpected(reserved.error());
        }
        auto tool = n.open_tools.find(*index);
        if (tool == n.open_tools.end()) return fail("provider emitted arguments before a tool start");
        // Anthropic argument fragments are kept exactly as sent.
        tool->second.arguments += *fragment;
        if (tool->second.server_tool) {
            out.emplace_back(Event::ServerToolArgumentsDelta{*index, std::move(*fragment)});
        } else {
            out.emplace_back(Event::ToolArgumentsDelta{*index, std::move(*fragment)});
        }
    }
    return out;
}

StepResult block_stop(Normalizer& n, const bj::object& frame) {
    auto index = block_index(frame);
    if (!index) return std::unexpected(std::move(index.error()));
    Events out;
    auto tool = n.open_tools.find(*index);
    if (tool == n.open_tools.end()) return out;
    n.anthropic_stopped_blocks.insert(*index);
    // A finished call is skipped inside: no call completes twice.
    n.complete_tool_deferring_failure(*index, tool->second, out);
    return out;
}

StepResult message_stop(Normalizer& n) {
    Events out;
    const std::string_view stop = n.stop_reason ? std::string_view(*n.stop_reason) : std::string_view();
    if (!n.refusal_seen && (!n.stop_reason || !recognized_stop(stop))) {
        auto total = n.anthropic_usage();
        if (!total) return std::unexpected(std::move(total.error()));
        out.emplace_back(Event::Usage{std::move(*total)});
        out.emplace_back(Event::Failed{malformed("Anthropic stream ended without a recognized stop reason")});
        return out;
    }
    const bool cut = n.stop_reason && cut_stop(stop);
    std::optional<errors::Failure> deferred = std::move(n.deferred_failure);
    n.deferred_failure.reset();
    if (deferred && !cut) return std::unexpected(std::move(*deferred));

    if (n.refusal_seen || !n.stop_reason || !normal_stop(stop)) {
        // Calls that never received arguments are not completed with "{}" after an abnormal stop.
        for (auto& [index, tool] : n.open_tools) {
            if (!tool.finished && !tool.custom && tool.arguments.empty()) tool.mark_dropped();
        }
    }
    auto finished = cut ? finish_open_tools_truncated(n.open_tools) : finish_open_tools(n.open_tools);
    if (!finished) return std::unexpected(std::move(finished.error()));
    out = std::move(*finished);

    auto total = n.anthropic_usage();
    if (!total) return std::unexpected(std::move(total.error()));
    out.emplace_back(Event::Usage{std::move(*total)});

    if (n.refusal_seen || stop == "refusal") {
        out.emplace_back(Event::Failed{refusal_failure()});
    } else if (cut) {
        out.emplace_back(Event::Incomplete{});
    } else if (stop == "pause_turn") {
        out.emplace_back(Event::PausedTurn{});
    } else if (n.cut_call_dropped) {
        out.emplace_back(Event::Incomplete{});
    } else {
        out.emplace_back(Event::Completed{});
    }
    return out;
}

}  // namespace

StepResult Normalizer::feed_anthropic(const Frame& frame) {
    auto parsed = parse_object(frame.data);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const bj::object& object = *parsed;

    std::string_view type;
    if (auto named = text_member(object, "type")) {
        type = *named;
    } else if (frame.event) {
        type = *frame.event;
    }
    if (type == "ping") return Events{};
    if (type == "content_block_delta") return block_delta(*this, object);
    if (type == "content_block_start") return block_start(*this, object);
    if (type == "content_block_stop") return block_stop(*this, object);
    if (type == "message_delta") return message_delta(*this, object);
    if (type == "message_start") return message_start(*this, object);
    if (type == "message_stop") return message_stop(*this);
    if (type == "error") return provider_error(*this, object);
    std::string message = "Anthropic stream emitted an unsupported event (type ";
    message += bounded_wire_token(type);
    message += ')';
    return fail(message);
}

std::expected<events::Usage, errors::Failure> Normalizer::anthropic_usage() const {
    const anthropic::DialectState& s = anthropic_state;
    events::Usage usage;
    if (s.input_tokens) {
        // The provider's input count leaves out cache reads and writes; the gateway's includes them.
        auto input = usage_fields::bounded_ledger_sum(
            {*s.input_tokens, s.cache_read_tokens, s.cache_write_tokens.value_or(0)}, "Anthropic input");
        if (!input) return fail(input.error());
        usage.input_tokens = *input;
    }
    usage.output_tokens = s.output_tokens;
    usage.cached_input_tokens = s.cache_read_tokens;
    usage.cache_creation_input_tokens = s.cache_write_tokens;
    if (s.cache_write_tokens && *s.cache_write_tokens != 0)
        usage.cache_creation_1h_input_tokens = s.cache_write_1h_tokens;
    return usage;
}

}  // namespace qvn::dialects
