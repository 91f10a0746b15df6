// Collecting a committed attempt's whole answer for a non-streamed response: the memory budget
// the collected events are held to, the tool and usage bookkeeping of each event, and the
// client's error when the budget is exceeded.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "rt/time.hpp"
#include "waterfall/relay/relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::relay {

// The payload one collected answer may hold.
inline constexpr std::uint64_t kCollectLimitBytes = 67'108'864;

inline constexpr std::string_view kOutputTooLargeCode = "provider_output_too_large";
inline constexpr std::string_view kOutputTooLargeMessage =
    "Provider output exceeded the gateway response limit. Request less output, for example with a lower max_tokens "
    "value.";

// The bytes an event keeps in memory while an answer is collected. A JSON value larger than
// 1 MiB counts as more than the whole limit.
std::uint64_t event_retained_bytes(const events::Event& event);

// Adds the tool a completed call, server tool use or hosted "_call" item names to the list
// (once), and keeps a usage that has both token counts.
void track_event(const events::Event& event, std::optional<events::Usage>& usage, std::vector<std::string>& tool_names);

// Appends the event while the running total stays within the limit; past it the event is dropped
// and the answer fails with the response-limit failure.
std::expected<void, errors::Failure> collect_step(events::Event event, std::uint64_t& retained,
                                                  std::vector<events::Event>& collected);

// The whole answer of a committed attempt: the events read before the commit, then the relay's
// until a terminal, each within the budget; the usage slot and tool names follow the events read
// here, and the slot takes the normalizer's latest usage when the stream fails or ends. The
// references must outlive the wait (the caller awaits it in place).
boost::asio::awaitable<std::expected<std::vector<events::Event>, errors::Failure>> collect_committed(
    UpstreamRelay& relay, std::vector<events::Event> before_commit, std::optional<events::Usage>& usage,
    std::vector<std::string>& tool_names, rt::Instant deadline, rt::Duration idle_timeout, rt::Instant started_at);

// 502 "provider_output_too_large" for the response-limit failure, else the failure's own error.
errors::PublicError collection_public_error(const errors::Failure& failure);
// The same for a failure as it was produced and its boundary form: the response-limit message is
// looked for in the produced one (the boundary replaces a malformed response's message), and any
// other error is the boundary form's.
errors::PublicError collection_public_error(const errors::Failure& produced, const errors::Failure& shown);

}  // namespace qvn::relay
