// What the relay's time-outs watch: provider-side tools still running, client tool calls whose
// arguments are still streaming, and which events count as progress or as visible output.
#pragma once
#include "events/events.hpp"

#include <cstdint>
#include <set>
#include <string>
#include <unordered_set>

namespace qvn::relay::progress {

// Provider-side work the client is waiting on; while any is open the provider may stay silent.
struct ProviderTools {
    std::unordered_set<std::string> server_calls;  // server tool call ids
    std::unordered_set<std::string> hosted_items;  // hosted tool item ids

    bool empty() const noexcept { return server_calls.empty() && hosted_items.empty(); }
};

// Call indices of client tool calls whose arguments are still streaming.
using BufferedToolArguments = std::set<std::uint32_t>;

// A server or hosted tool item type that runs on the provider's side: "..._call" (the suffix
// alone included) or "mcp_list_tools".
bool tracked_hosted_item(std::string_view item_type) noexcept;

// The event shows the provider is still producing: tool activity, citations and annotations
// always; text-carrying kinds when their text is not empty; a Gemini thought part with a
// non-empty "text" or "thoughtSignature".
bool counts_as_progress(const events::Event& event) noexcept;

// The event carries output a client sees (for the first-token time): non-empty text, image or
// argument fragments, and started tool calls, server tool uses and hosted tool items.
bool is_visible_output(const events::Event& event) noexcept;

}  // namespace qvn::relay::progress
