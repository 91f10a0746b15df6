/*
 * Decides whether a streamed tool call that is still open is completed or dropped because its JSON
 * arguments end too early. drop_cut_call makes that choice and runs before complete_streamed_tool
 * on both paths, so a call it drops never reaches completion. The outcome is marked in the
 * caller's accumulators.
 */
#include "dialects/relay_finish.hpp"

#include "dialects/step.hpp"
#include "dialects/tool_completion.hpp"
#include "json/diag.hpp"
#include "failures/error_envelope.hpp"
#include "json/reader.hpp"

namespace qvn::dialects::relay_finish {
namespace {

// The reader's description when the text ended inside an array, object, string or value.
constexpr std::string_view kEndedEarly = "EOF while parsing";

}  // namespace

bool drop_cut_call(events::ToolAccumulator& tool, std::string_view declared) {
    if (tool.finished || tool.custom || tool.arguments.empty()) return false;
    // Only text that opens an object can count as cut; an unfinished array or string goes on to
    // completion.
    if (!error_envelope::trim_start_white_space(tool.arguments).starts_with('{')) return false;
    auto parsed = json::parse_lenient(tool.arguments);
    // Only an early end counts: {"path":"/tm stops inside a string and is dropped, while other
    // parse errors are left to completion.
    if (parsed || !parsed.error().message.starts_with(kEndedEarly)) return false;
    auto line = diag::event("tool_arguments_cut_mid_fragment");
    line.emplace("name", bounded_wire_token(tool.name));
    line.emplace("bytes", static_cast<std::uint64_t>(tool.arguments.size()));
    line.emplace("declared", declared);
    diag::write(line);
    tool.mark_dropped();
    return true;
}

std::expected<FinishedTools, errors::Failure> finish_open_tools_relay(
    std::map<std::uint32_t, events::ToolAccumulator>& open_tools, std::string_view declared) {
    FinishedTools out;
    for (auto& [index, tool] : open_tools) {
        if (tool.finished) continue;
        if (drop_cut_call(tool, declared)) {
            out.cut = true;
            continue;
        }
        if (auto done = complete_streamed_tool(index, tool, out.events); !done) {
            return std::unexpected(std::move(done.error()));
        }
    }
    return out;
}

std::expected<bool, errors::Failure> complete_streamed_tool_or_drop_cut(std::uint32_t index,
                                                                        events::ToolAccumulator& tool,
                                                                        std::vector<events::Event>& events) {
    if (drop_cut_call(tool, "completed")) return true;
    if (auto done = complete_streamed_tool(index, tool, events); !done) return std::unexpected(std::move(done.error()));
    // Here false means completed, not left open.
    return false;
}

}  // namespace qvn::dialects::relay_finish
