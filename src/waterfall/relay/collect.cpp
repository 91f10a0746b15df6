/*
 * Gathers a committed attempt's events into one list for a response that is not streamed. Events
 * read before the commit go in first, then those pulled from the relay, and each passes through
 * collect_step, which charges its estimated size to one running total. The loop ends at a terminal
 * event, a relay error, a stream that stops without a terminal, or an exceeded budget; only the
 * first returns the list. The collection_public_error overloads turn a failure into the client's
 * error.
 */
#include "waterfall/relay/collect.hpp"

#include "admission/observation.hpp"
#include "base/saturating.hpp"
#include "dialects/responses_logprobs.hpp"
#include "dialects/frame.hpp"
#include "dialects/step.hpp"

#include <algorithm>

namespace qvn::relay {

namespace {

using E = events::Event;

// Structural events: a fixed estimate of what their fields keep.
constexpr std::uint64_t kFixedEventBytes = 64;

std::uint64_t json_bytes(const boost::json::value& value) {
    auto measured = dialects::responses_logprobs::records_retained_bytes(value);
    // One more than the whole limit, so a single oversized value fails collect_step even when
    // nothing else has been collected.
    return measured.within_limit ? measured.bytes : kCollectLimitBytes + 1;
}

// The stream ended without saying how: retryable here and elsewhere.
errors::Failure no_terminal_failure() {
    auto failure =
        errors::Failure::make(errors::FailureClass::malformed_response, std::string(dialects::kNoTerminalMessage));
    failure.retryable_same_deployment = true;
    failure.failover_eligible = true;
    return failure;
}

}  // namespace

std::uint64_t event_retained_bytes(const events::Event& event) {
    // The branch is chosen at compile time by event type. A type without a branch of its own
    // counts as the fixed 64 bytes however much it holds, so a new event with a sizeable payload
    // needs a branch here.
    return std::visit(
        [](const auto& e) -> std::uint64_t {
            using K = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<K, E::TextDelta> || std::is_same_v<K, E::RefusalDelta> ||
                          std::is_same_v<K, E::ThinkingDelta> || std::is_same_v<K, E::ReasoningTextDelta> ||
                          std::is_same_v<K, E::ToolArgumentsDelta> || std::is_same_v<K, E::ServerToolArgumentsDelta> ||
                          std::is_same_v<K, E::ProviderTextDelta> || std::is_same_v<K, E::ProviderRefusalDelta> ||
                          std::is_same_v<K, E::ReasoningContentDelta> ||
                          std::is_same_v<K, E::ReasoningSummaryDelta>) {
                return e.text.size();
            } else if constexpr (std::is_same_v<K, E::Image>) {
                return e.url.size();
            } else if constexpr (std::is_same_v<K, E::ThinkingSignature>) {
                return e.signature.size();
            } else if constexpr (std::is_same_v<K, E::RedactedThinking>) {
                return e.data.size();
            } else if constexpr (std::is_same_v<K, E::ServerToolResult>) {
                return e.block.size();
            } else if constexpr (std::is_same_v<K, E::CitationDelta>) {
                return e.citation.size();
            } else if constexpr (std::is_same_v<K, E::EncryptedReasoning>) {
                return e.encrypted_content.size();
            } else if constexpr (std::is_same_v<K, E::ProviderTextAnnotation>) {
                return e.annotation.size();
            } else if constexpr (std::is_same_v<K, E::ChoiceLogprobsDelta>) {
                return logprobs::ChoiceLogprobsDelta::retained_bytes(e);
            } else if constexpr (std::is_same_v<K, E::ProviderResponsesLogprobs>) {
                return saturating::add(saturating::add(json_bytes(e.records), e.item_id.size()), e.phase.size());
            } else if constexpr (std::is_same_v<K, E::GeminiThoughtPart>) {
                // A missing part is measured as a JSON null.
                return e.part ? json_bytes(*e.part) : json_bytes(boost::json::value());
            } else if constexpr (std::is_same_v<K, E::SafeguardResults>) {
                return json_bytes(e.results);
            } else if constexpr (std::is_same_v<K, E::ProviderOutputItemStarted>) {
                // A 20-byte item id counts as 84 bytes, a missing one as 64.
                return kFixedEventBytes + (e.item_id ? e.item_id->size() : 0);
            } else if constexpr (std::is_same_v<K, E::ToolCallCompleted> || std::is_same_v<K, E::ServerToolUseCompleted>) {
                // The larger of the two, not their sum: 10 bytes of arguments count as 64, 500
                // bytes as 500.
                return std::max<std::uint64_t>(e.call.raw_arguments.size(), kFixedEventBytes);
            } else if constexpr (std::is_same_v<K, E::HostedToolItemStarted> ||
                                 std::is_same_v<K, E::HostedToolItemCompleted>) {
                return e.item.size();
            } else if constexpr (std::is_same_v<K, E::HostedToolItemProgress>) {
                return e.payload.size();
            } else {
                return kFixedEventBytes;
            }
        },
        static_cast<const events::EventVariant&>(event));
}

void track_event(const events::Event& event, std::optional<events::Usage>& usage, std::vector<std::string>& tool_names) {
    if (const auto* report = event.get_if<E::Usage>()) {
        // An incomplete report leaves the earlier usage in place. Either way a usage event ends
        // here and does not reach the tool names.
        if (report->usage.is_complete()) usage = report->usage;
        return;
    }
    settlement::observation::track_event(tool_names, event);
}

std::expected<void, errors::Failure> collect_step(events::Event event, std::uint64_t& retained,
                                                  std::vector<events::Event>& collected) {
    // The total grows before the check and is not taken back on failure, so once past the limit
    // every later call with the same total fails too. Exactly 67,108,864 bytes still passes, and
    // the saturating sum cannot wrap round to a small number.
    retained = saturating::add(retained, event_retained_bytes(event));
    if (retained > kCollectLimitBytes) return std::unexpected(dialects::response_limit_failure());
    collected.push_back(std::move(event));
    return {};
}

boost::asio::awaitable<std::expected<std::vector<events::Event>, errors::Failure>> collect_committed(
    UpstreamRelay& relay, std::vector<events::Event> before_commit, std::optional<events::Usage>& usage,
    std::vector<std::string>& tool_names, rt::Instant deadline, rt::Duration idle_timeout, rt::Instant started_at) {
    std::vector<events::Event> collected;
    std::uint64_t retained = 0;
    // These events are charged to the budget but not passed to track_event, so the usage and tool
    // names they carry must already be in the caller's slots.
    for (auto& event : before_commit) {
        if (auto kept = collect_step(std::move(event), retained, collected); !kept) {
            co_return std::unexpected(std::move(kept.error()));
        }
    }
    // The answer was already complete before the commit, so the relay is not asked for more.
    if (!collected.empty() && collected.back().is_terminal()) co_return collected;
    for (;;) {
        // What the relay gives without waiting is taken without a coroutine of its own.
        std::optional<NextEvent> ready = relay.poll_next_event(deadline, idle_timeout, started_at);
        if (!ready) ready = co_await relay.next_event(deadline, idle_timeout, started_at);
        NextEvent& next = *ready;
        // Three outcomes end in failure: an error, an end without an event, and a Failed event.
        // The usage is settled for all of them before any return below, since the caller reads it
        // through the reference even when no list comes back.
        if (!next || !*next || (*next)->is<E::Failed>()) usage = relay.usage_before_failure(std::move(usage));
        if (!next) co_return std::unexpected(std::move(next.error()));
        if (!*next) co_return std::unexpected(no_terminal_failure());
        // A Failed event gets no error return of its own; it is tracked and collected like any
        // other event.
        events::Event event = std::move(**next);
        track_event(event, usage, tool_names);
        // Read before the move below, which leaves the event unusable.
        const bool terminal = event.is_terminal();
        if (auto kept = collect_step(std::move(event), retained, collected); !kept) {
            co_return std::unexpected(std::move(kept.error()));
        }
        // Checked after the budget, so a terminal event that passes the limit still fails the
        // answer.
        if (terminal) co_return collected;
    }
}

errors::PublicError collection_public_error(const errors::Failure& failure) {
    // The limit failure is recognised by its message text alone, so any code that rewrites the
    // message before this call loses the 502 with its own code.
    if (failure.safe_message == dialects::kResponseLimitMessage) {
        return errors::PublicError::make(502, kOutputTooLargeCode, kOutputTooLargeMessage, "api_error");
    }
    return failure.public_error();
}

errors::PublicError collection_public_error(const errors::Failure& produced, const errors::Failure& shown) {
    // The produced failure is passed on here because the shown one may no longer carry the message
    // the other overload compares.
    if (produced.safe_message == dialects::kResponseLimitMessage) return collection_public_error(produced);
    return collection_public_error(shown);
}

}  // namespace qvn::relay
