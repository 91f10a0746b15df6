/*
 * Recognises provider-hosted tool items and their progress frames by exact name, and relays
 * progress as opaque compact JSON. The step uses the two name tables to route frames and items
 * here instead of to the typed message, reasoning and function-call paths. A progress frame is
 * matched by output index against the hosted items already started, checked for a conflicting item
 * id, charged to the tool byte budget and returned as one event. The item tables are only read
 * here; starting and completing hosted items is done by the step.
 */
#include "dialects/openai/hosted.hpp"

#include "dialects/openai/fields.hpp"
#include "json/writer.hpp"

#include <algorithm>
#include <array>

namespace qvn::dialects {
namespace openai {
namespace hosted {
namespace {

namespace bj = boost::json;

// "<message> (<frame type as a bounded token>)"
errors::Failure quoting_type(std::string_view message, std::string_view frame_type) {
    std::string text(message);
    text += " (";
    text += bounded_wire_token(frame_type);
    text += ')';
    return malformed(text);
}

}  // namespace

bool is_openai_hosted_item_type(std::string_view type) noexcept {
    // The size must match the list. A size larger than the list would leave empty entries, which
    // would then match the empty type that stands for an item without a text type.
    static constexpr std::array<std::string_view, 24> kTypes = {
        "program",
        "mcp_call",
        "shell_call",
        "compaction",
        "computer_call",
        "mcp_list_tools",
        "program_output",
        "web_search_call",
        "file_search_call",
        "local_shell_call",
        "apply_patch_call",
        "tool_search_call",
        "additional_tools",
        "shell_call_output",
        "tool_search_output",
        "computer_call_output",
        "mcp_approval_request",
        "function_call_output",
        "code_interpreter_call",
        "image_generation_call",
        "mcp_approval_response",
        "local_shell_call_output",
        "apply_patch_call_output",
        "custom_tool_call_output",
    };
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

bool is_openai_hosted_progress_type(std::string_view type) noexcept {
    // handler_of asks this table after its own names, so a progress type left out here is silently
    // ignored by the stream. The size must match the list, as for the item types.
    static constexpr std::array<std::string_view, 28> kTypes = {
        "response.web_search_call.in_progress",
        "response.web_search_call.searching",
        "response.web_search_call.completed",
        "response.file_search_call.in_progress",
        "response.file_search_call.searching",
        "response.file_search_call.completed",
        "response.code_interpreter_call.in_progress",
        "response.code_interpreter_call.interpreting",
        "response.code_interpreter_call.completed",
        "response.code_interpreter_call_code.delta",
        "response.code_interpreter_call_code.done",
        "response.image_generation_call.in_progress",
        "response.image_generation_call.generating",
        "response.image_generation_call.completed",
        "response.image_generation_call.partial_image",
        "response.mcp_call_arguments.delta",
        "response.mcp_call_arguments.done",
        "response.mcp_call.in_progress",
        "response.mcp_call.completed",
        "response.mcp_call.failed",
        "response.mcp_list_tools.in_progress",
        "response.mcp_list_tools.completed",
        "response.mcp_list_tools.failed",
        "response.shell_call_command.added",
        "response.shell_call_command.delta",
        "response.shell_call_command.done",
        "response.shell_call_output_content.delta",
        "response.shell_call_output_content.done",
    };
    return std::find(kTypes.begin(), kTypes.end(), type) != kTypes.end();
}

std::string compact_object(const bj::object& object) {
    std::string out;
    out += '{';
    // Puts a comma before each member but the first: two members give {"a":1,"b":2} and an empty
    // object gives {}.
    bool first = true;
    for (const auto& member : object) {
        if (!first) out += ',';
        first = false;
        encode::append_json_string(out, std::string_view(member.key().data(), member.key().size()));
        out += ':';
        encode::append_json(out, member.value());
    }
    out += '}';
    return out;
}

StepResult progress(NormalizerFrame& n, const ResponsesItems& items, const bj::object& frame,
                    std::string_view frame_type) {
    auto index = openai_index(frame, "output_index", kOutputIndexLabel);
    if (!index) return std::unexpected(std::move(index.error()));
    // Late progress after the item's completion is dropped.
    if (items.completed_outputs().contains(*index)) return Events{};
    // An index bound to a message, reasoning or function call is not in this table, so progress
    // for it fails as having no hosted item.
    auto found = items.hosted_items().find(*index);
    if (found == items.hosted_items().end()) {
        return std::unexpected(quoting_type("OpenAI hosted tool event arrived before its output item", frame_type));
    }
    const OpenAiHostedItem& item = found->second;
    // The id is optional here: an absent or non-text item_id is tolerated, and only text that
    // differs from the stored id fails.
    if (const bj::value* named = frame.if_contains("item_id")) {
        if (const bj::string* text = named->if_string();
            text && std::string_view(text->data(), text->size()) != item.item_id) {
            return std::unexpected(quoting_type("OpenAI hosted tool event changed item identity", frame_type));
        }
    }
    // The budget is charged for the rewritten JSON, whose length can differ from the bytes
    // received.
    std::string payload = compact_object(frame);
    // Reserving comes before the event is built, so a frame over the budget yields a failure and
    // no event.
    if (auto reserved = n.reserve_tool_bytes(payload.size()); !reserved) {
        return std::unexpected(std::move(reserved.error()));
    }
    Events out;
    // The id comes from the stored item, so the event carries one even when the frame named none.
    out.emplace_back(
        events::Event::HostedToolItemProgress{*index, item.item_id, std::string(frame_type), std::move(payload)});
    return out;
}

}  // namespace hosted
}  // namespace openai
}  // namespace qvn::dialects
