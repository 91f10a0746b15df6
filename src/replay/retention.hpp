// Responses retention: the output items of one Responses answer, folded from the events the
// client receives, and the control plane's `remember` call that lets a later request continue it.
#pragma once
#include "bridge/bridge.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "server/app_state.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::responses_retention {

// The most a retention keeps, by the events' retained-size estimates (64 MiB; exactly this is kept).
inline constexpr std::uint64_t kRetentionLimit = 67'108'864;

inline constexpr std::string_view kRememberMethod = "remember";

struct RetainedMessage {
    std::string item_id;
    std::string text;  // the item-scoped text deltas, joined
    bool completed = false;
    std::optional<events::MessagePhase> phase;
    std::optional<events::ProviderOutputItemStatus> status;
};

struct RetainedReasoning {
    std::string item_id;
    std::string encrypted_content;  // the last one the item carried; possibly empty
    bool completed = false;
    std::optional<events::ProviderOutputItemStatus> status;
};

struct RetainedHostedItem {
    std::string item;  // the item's JSON text, as the latest hosted-item event carried it
};

struct RetainedToolCall {
    std::uint32_t output_index = 0;
    events::CompletedToolCall call;
    bool index_known = false;  // the index belongs to a started tool-call output item
};

struct ResponsesRetention {
    std::string text;  // text not scoped to an output item
    std::vector<RetainedToolCall> tool_calls;  // in completion order
    // The reasoning carrier, folded from the text, route-reasoning and tool-call events as they
    // arrive (no copy of them is kept), and the first of them it refused.
    encode::ReasoningCarrierState carrier;
    std::optional<errors::PublicError> carrier_refusal;
    std::map<std::uint32_t, RetainedMessage> messages;
    std::set<std::uint32_t> started_tool_items;
    std::set<std::uint32_t> completed_tool_items;
    std::map<std::uint32_t, events::ProviderOutputItemStatus> item_statuses;
    std::map<std::uint32_t, RetainedReasoning> reasoning;
    std::map<std::uint32_t, RetainedHostedItem> hosted_items;
    std::uint64_t retained_bytes = 0;  // saturating
    bool refusal = false;
    bool overflowed = false;  // final: everything was dropped

    // Folds one delivered event in, in delivery order. `retained_size` is the event's
    // retained-size estimate (the relay's `event_retained_bytes`), which the caller computes.
    void track(const events::Event& event, std::uint64_t retained_size);
    // Closes every item still open with the status.
    void finish_open_items(events::ProviderOutputItemStatus status);

    // The reasoning carrier candidate of the retained events (none without route reasoning or
    // tool calls), or the refusal of the first event the carrier could not take.
    std::expected<std::optional<encode::ReasoningCarrierCandidate>, errors::PublicError> carrier_candidate() const;
};

// The `remember` argument as compact JSON: {"request_id","text","message_outputs","refusal",
// "reasoning_content_carrier","hosted_items","encrypted_reasoning","tool_calls"}.
std::string remember_argument(std::string_view request_id, const ResponsesRetention& retention,
                              const std::optional<std::string>& reasoning_content_carrier);

// The `remember` call of the answer, for a settlement to carry (`AttemptGuard::settle_after`);
// none for an answer with a refusal or one that overflowed, which is not remembered.
std::optional<bridge::Call> remember_call(std::string_view request_id, const ResponsesRetention& retention,
                                          const std::optional<std::string>& reasoning_content_carrier);

// Hands the retention to the control plane's `remember`; nothing is sent for an answer with a
// refusal or one that overflowed. The reply text is ignored; a failed call yields its public
// error. Everything it needs is taken before it returns, so the retention may go at once.
boost::asio::awaitable<std::expected<void, errors::PublicError>> remember_continuation(
    const server::AppState& state, std::string_view request_id, const ResponsesRetention& retention,
    const std::optional<std::string>& reasoning_content_carrier);

}  // namespace qvn::responses_retention
