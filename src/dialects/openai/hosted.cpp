#include "dialects/openai/hosted.hpp"

#include <algorithm>
#include <array>

namespace qvn::dialects::openai::hosted {

bool is_openai_hosted_item_type(std::string_view type) noexcept {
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

}  // namespace qvn::dialects::openai::hosted
