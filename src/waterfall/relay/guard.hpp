// The relay's release guard: every per-attempt rule that must see the raw event stream, applied
// to one event at a time on its way from the normalizer to the consumer, in a fixed order.
#pragma once
#include "admission/wire.hpp"
#include "events/events.hpp"
#include "events/stop_sequences.hpp"
#include "failures/errors.hpp"
#include "hosted/tool_search.hpp"
#include "rt/time.hpp"
#include "waterfall/relay/progress.hpp"
#include "waterfall/relay/queue.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::relay {

inline constexpr std::string_view kTranslatedCustomToolMessage =
    "translated custom tool requires an object with a string input";

// One tool call at a time: the first call's index, and the later calls dropped whole.
struct ToolCallSerializer {
    std::optional<std::uint32_t> first;
    std::set<std::uint32_t> suppressed;
};

// Provider-facing tool names shown to the client under their own names; calls of custom tools
// have their argument deltas held back and delivered at completion.
struct NativeToolInverter {
    std::map<std::string, waterfall::wire::NativeToolTranslation, std::less<>> map;
    std::set<std::uint32_t> buffered;
};

// The state the guard reads and writes; the relay owns one and the attempt sets its rules.
struct ReleaseGuard {
    // The rung's provider when its credential belongs to the customer: failures say so.
    std::optional<std::string> customer_credential;
    progress::ProviderTools provider_tools;
    // The rung's dialect is "anthropic_messages": streaming client tool calls are tracked.
    bool anthropic = false;
    progress::BufferedToolArguments open_client_tools;
    std::optional<rt::Instant> last_progress_at;
    // Set when the attempt commits: progress then ends the wait for the first token.
    bool count_first_token = false;
    bool awaiting_first_token = true;
    tool_search::ToolSearchWithholder tool_search_withholder;
    std::optional<ToolCallSerializer> tool_serializer;
    NativeToolInverter native_tool_inverter;
    std::optional<stop_sequences::StopSequenceGuard> stop_guard;

    // Passes one event taken from the normalizer's output: what it releases is appended to
    // `ready` (nothing when the event is dropped). The only failure is a translated custom tool
    // whose arguments carry no string "input".
    std::expected<void, errors::Failure> release(events::Event event, rt::Instant now, EventQueue& ready);

private:
    // The stop guard's output for one event, kept to reuse its storage.
    std::vector<events::Event> scratch_;
};

}  // namespace qvn::relay
