/*
 * Turns accumulated tool calls into completion events, changing each accumulator in place while
 * its map entry stays. complete_streamed_tool holds the rules for one call, and the truncated
 * variant decides first whether a call is worth passing to it. The two finish functions apply
 * these to the open calls and return the events as one list.
 */
#include "dialects/tool_completion.hpp"

#include "json/diag.hpp"

namespace qvn::dialects {

using events::Event;

std::expected<void, errors::Failure> complete_streamed_tool(std::uint32_t index, events::ToolAccumulator& tool,
                                                            Events& events) {
    if (tool.finished) return {};
    if (tool.started) {
        // "{}" is sent as a delta as well as stored, because the Chat encoder refuses a completion
        // whose arguments differ from the deltas it streamed. A custom call may stay empty.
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
    // The result is nothing, a finished call that is moved into its event, or the reason the
    // arguments were refused.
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
    // Text still held in tail counts too: 120 bytes of arguments and 3 in tail are reported as
    // 123.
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
    // Arguments cut off at {"a":1 are dropped here, where the plain path would fail the stream;
    // {"a":1} still completes.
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
        // A failure loses the events in out, but the calls handled before it keep their changed
        // state in the map.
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
