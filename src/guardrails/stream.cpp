/*
 * Holds back streamed answer text, sends it to the control plane in segment calls and emits what
 * those calls release. StreamGuardrails::release is the entry: without a redactor it returns the
 * event as it came, otherwise it flushes before a terminal and passes the event to admit. A
 * compile-time table tells admit whether to hold, flush, pass or refuse each kind. Held text
 * gathers in one pending buffer for one open channel, and a change of channel flushes first. A
 * reply that is not a readable "allow" becomes a failure. Calls on one redactor must not overlap,
 * because they share that buffer across suspensions.
 */
#include "guardrails/stream.hpp"

#include "base/saturating.hpp"
#include "guardrails/plan.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

#include <boost/json/object.hpp>

#include <algorithm>
#include <array>
#include <type_traits>
#include <utility>

namespace qvn::guardrails {

namespace asio = boost::asio;
using events::Event;

namespace {

// Compared exactly, so an unknown or differently cased action counts as a refusal.
constexpr std::string_view kAllow = "allow";

constexpr std::array<std::string_view, 4> kDecisionNames = {"action", "release", "pending", "failure"};
// The 1 lets an array reply stop after `action`, unlike the plan shapes, which need all their
// fields.
constexpr json::RecordShape kDecisionShape{"a segment decision", kDecisionNames, 1};

constexpr std::string_view kRequestIdKey = "request_id";
constexpr std::string_view kPendingKey = "pending";
constexpr std::string_view kFinalKey = "final";
constexpr std::string_view kSettledBytesKey = "settled_bytes";

// What the redactor does with each event kind.
enum class Handling : std::uint8_t { unset, held, boundary, passed, refused };

using HandlingTable = std::array<Handling, Event::kKindCount>;

// Writes one handling into the slot of each listed kind. A kind listed in two calls would silently
// keep the later handling.
template <class... Kinds>
constexpr void mark(HandlingTable& table, Handling handling) {
    ((table[events::kind_index<Kinds>] = handling), ...);
}

constexpr HandlingTable kHandling = [] {
    HandlingTable table{};
    mark<Event::TextDelta, Event::RefusalDelta, Event::ProviderTextDelta, Event::ProviderRefusalDelta>(
        table, Handling::held);
    // These kinds start or end a piece of output, so the text held before them has to leave first
    // to keep its place in the stream.
    mark<Event::ProviderOutputItemStarted, Event::ProviderOutputItemCompleted, Event::TextBlockStarted>(
        table, Handling::boundary);
    // Passed kinds do not flush, so they can overtake text that is still held. The terminal kinds
    // at the end of this list rely on StreamGuardrails::release having flushed before them.
    mark<Event::GeminiThoughtPart, Event::ThinkingSignature, Event::RedactedThinking, Event::EncryptedReasoning,
         Event::ReasoningTextDelta, Event::SafeguardResults, Event::Usage, Event::Completed, Event::Incomplete,
         Event::CompletedAtStopSequence, Event::PausedTurn, Event::Failed>(table, Handling::passed);
    // Content the segment calls cannot inspect as text: letting it through would bypass the guard.
    mark<Event::Image, Event::ChoiceLogprobsDelta, Event::ProviderResponsesLogprobs, Event::ReasoningSummaryDelta,
         Event::ThinkingDelta, Event::ReasoningContentDelta, Event::ToolCallStarted, Event::ToolArgumentsDelta,
         Event::ToolCallCompleted, Event::ServerToolUseStarted, Event::ServerToolArgumentsDelta,
         Event::ServerToolUseCompleted, Event::ServerToolResult, Event::HostedToolItemStarted,
         Event::HostedToolItemProgress, Event::HostedToolItemCompleted, Event::ProviderTextAnnotation,
         Event::CitationDelta>(table, Handling::refused);
    return table;
}();

static_assert(Event::kKindCount == std::variant_size_v<events::EventVariant>);
// A value-initialised table is all `unset`, so a kind added to the variant stops the build until
// it is marked above.
static_assert(std::ranges::none_of(kHandling, [](Handling handling) { return handling == Handling::unset; }),
              "every event kind has a handling");

struct HeldText {
    TextChannel channel;
    std::string text;
};

// The channel and text of a held-back kind.
HeldText held_text(Event&& event) {
    if (auto* delta = event.get_if<Event::TextDelta>()) return {TextChannel::Text{}, std::move(delta->text)};
    if (auto* delta = event.get_if<Event::RefusalDelta>()) return {TextChannel::Refusal{}, std::move(delta->text)};
    if (auto* delta = event.get_if<Event::ProviderTextDelta>())
        return {TextChannel::ProviderText{delta->output_index, std::move(delta->item_id)}, std::move(delta->text)};
    // The last held kind is assumed here. Marking another kind as held without adding a branch
    // would make std::get throw.
    auto& delta = std::get<Event::ProviderRefusalDelta>(event);
    return {TextChannel::ProviderRefusal{delta.output_index, std::move(delta.item_id)}, std::move(delta.text)};
}

}  // namespace

// The inverse of held_text: each channel maps back to the delta kind it came from. The item id is
// copied rather than moved, because the channel may stay open and label later releases.
Event released_events(const TextChannel& channel, std::string text) {
    return std::visit(
        [&](const auto& kind) -> Event {
            using Kind = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<Kind, TextChannel::Text>) {
                return Event::TextDelta{std::move(text)};
            } else if constexpr (std::is_same_v<Kind, TextChannel::Refusal>) {
                return Event::RefusalDelta{std::move(text)};
            } else if constexpr (std::is_same_v<Kind, TextChannel::ProviderText>) {
                return Event::ProviderTextDelta{kind.output_index, kind.item_id, std::move(text)};
            } else {
                return Event::ProviderRefusalDelta{kind.output_index, kind.item_id, std::move(text)};
            }
        },
        static_cast<const TextChannelVariant&>(channel));
}

std::expected<SegmentDecision, json::Fault> read_segment_decision_located(std::string_view text) {
    // The strict reader refuses repeated keys and anything after the value.
    auto parsed = json::parse(text);
    // The parser's message is wrapped as a fault, so bad JSON and bad fields reach the caller in
    // the same form.
    if (!parsed) return std::unexpected(json::unreadable(std::move(parsed.error().message)));
    auto record = json::Record::open(*parsed, kDecisionShape);
    if (!record) return std::unexpected(json::fault_of(std::move(record.error())));
    SegmentDecision decision;
    json::Assign assign;
    assign(decision.action, record->text(0))(decision.release, record->text_or(1))(decision.pending,
                                                                                    record->text_or(2));
    // Skipped after an earlier error, so that error is the one kept. Without the field, `failure`
    // stays empty and release falls back to the general failure.
    if (const json::Value* failure = assign.ok() ? record->optional(3) : nullptr)
        assign(record->name(3), decision.failure, errors::read_failure(*failure));
    if (!assign.ok()) return std::unexpected(std::move(assign.fault()));
    return decision;
}

std::expected<SegmentDecision, std::string> read_segment_decision(std::string_view text) {
    auto decision = read_segment_decision_located(text);
    if (!decision) return std::unexpected(std::move(decision.error().text));
    return std::move(*decision);
}

// With 5 bytes settled and "abc" held, a non-final call carries
// {"request_id":"r1","pending":"abc","final":false,"settled_bytes":5}.
std::string segment_argument(std::string_view request_id, std::string_view pending, bool final,
                             std::uint64_t settled_bytes) {
    boost::json::object argument;
    argument[kRequestIdKey] = request_id;
    argument[kPendingKey] = pending;
    argument[kFinalKey] = final;
    argument[kSettledBytesKey] = settled_bytes;
    return encode::compact_json(argument);
}

StreamRedactor::StreamRedactor(std::string request_id) : request_id_(std::move(request_id)) {}

asio::awaitable<ReleasedText> StreamRedactor::release(std::shared_ptr<bridge::Bridge> bridge, bool final) {
    // A final call goes out even with nothing held, which tells the control plane that the channel
    // is ending.
    if (pending_.empty() && !final) co_return std::optional<std::string>{};
    if (!bridge) co_return std::unexpected(plan::error_failure());
    // Taken before the reply replaces the pending text. If 10 bytes were sent and 4 stay pending,
    // the settled count grows by 6; if 12 come back, the subtraction stops at 0.
    const std::uint64_t sent = pending_.size();
    // The argument gets its own copy of the held text, so a failed call leaves the buffer intact.
    std::string argument = segment_argument(request_id_, pending_, final, settled_bytes_);
    auto answer = co_await bridge->call(std::string(kSegmentMethod), std::move(argument));
    if (!answer) co_return std::unexpected(plan::error_failure());
    auto decision = read_segment_decision_located(*answer);
    if (!decision) {
        json::write_refused_reply(kSegmentMethod, decision.error());
        co_return std::unexpected(plan::error_failure());
    }
    if (decision->action != kAllow) {
        // The control plane's own failure takes precedence over the general one.
        if (decision->failure) co_return std::unexpected(std::move(*decision->failure));
        co_return std::unexpected(plan::error_failure());
    }
    // A control plane that lengthened the held text settled nothing this time.
    settled_bytes_ = saturating::add(settled_bytes_, saturating::sub(sent, decision->pending.size()));
    // Must follow the settled count, which still needs the size of the new pending text before it
    // is moved away.
    pending_ = std::move(decision->pending);
    // An empty release becomes no value, so callers do not emit empty deltas.
    if (decision->release.empty()) co_return std::optional<std::string>{};
    co_return std::optional<std::string>(std::move(decision->release));
}

asio::awaitable<ReleasedEvents> StreamRedactor::flush(std::shared_ptr<bridge::Bridge> bridge) {
    std::vector<Event> out;
    if (!channel_) co_return out;
    auto released = co_await release(std::move(bridge), true);
    if (!released) co_return std::unexpected(std::move(released.error()));
    // Reached only after a successful final call. The channel is moved out to label the released
    // text, and the reset is needed because a moved-from optional still counts as holding a value.
    TextChannel closed = std::move(*channel_);
    channel_.reset();
    if (*released) out.push_back(released_events(closed, std::move(**released)));
    co_return out;
}

asio::awaitable<ReleasedEvents> StreamRedactor::admit(std::shared_ptr<bridge::Bridge> bridge, Event event) {
    switch (kHandling[event.kind()]) {
        case Handling::passed: {
            std::vector<Event> out;
            out.push_back(std::move(event));
            co_return out;
        }
        case Handling::boundary: {
            // The flushed text goes ahead of the boundary event; if the flush fails, the event is
            // dropped and the failure is returned.
            auto flushed = co_await flush(std::move(bridge));
            if (!flushed) co_return std::unexpected(std::move(flushed.error()));
            flushed->push_back(std::move(event));
            co_return std::move(*flushed);
        }
        case Handling::held: break;
        case Handling::refused:
        // The table's static check rules out `unset`; it shares the refusing branch so that the
        // switch covers each handling.
        case Handling::unset: co_return std::unexpected(plan::error_failure());
    }
    HeldText held = held_text(std::move(event));
    std::vector<Event> out;
    // Text of two channels must not mix in the one buffer, so the old channel is closed under its
    // own label first. The bridge is copied for this flush because the release below needs it
    // again.
    if (channel_ && !(*channel_ == held.channel)) {
        auto flushed = co_await flush(bridge);
        if (!flushed) co_return std::unexpected(std::move(flushed.error()));
        out = std::move(*flushed);
    }
    // Set before the call, so that the channel is open for a later flush even when nothing is
    // released now.
    channel_ = std::move(held.channel);
    // Joining lets the control plane see text split across deltas: if "my em" was left pending and
    // "ail" arrives, it receives "my email".
    pending_ += held.text;
    auto released = co_await release(std::move(bridge), false);
    if (!released) co_return std::unexpected(std::move(released.error()));
    if (*released) out.push_back(released_events(*channel_, std::move(**released)));
    co_return out;
}

StreamGuardrails StreamGuardrails::guarded(std::string request_id) {
    StreamGuardrails guardrails;
    guardrails.redactor_.emplace(std::move(request_id));
    return guardrails;
}

StreamGuardrails StreamGuardrails::for_stream(std::string request_id, bool stream_incremental) {
    // The default guard has no redactor, so its release hands events straight back and makes no
    // call.
    if (!stream_incremental) return StreamGuardrails{};
    return guarded(std::move(request_id));
}

asio::awaitable<ReleasedEvents> StreamGuardrails::release(std::shared_ptr<bridge::Bridge> bridge, Event event,
                                                          bool terminal) {
    std::vector<Event> out;
    if (!redactor_) {
        out.push_back(std::move(event));
        co_return out;
    }
    if (terminal) {
        // Held text has to come out ahead of the terminal. If this flush fails, the terminal is
        // not emitted and the caller gets the failure instead.
        auto flushed = co_await redactor_->flush(bridge);
        if (!flushed) co_return std::unexpected(std::move(flushed.error()));
        out = std::move(*flushed);
    }
    // Terminal kinds are marked as passed, so admit returns them without another segment call, and
    // they land after the flushed text.
    auto admitted = co_await redactor_->admit(std::move(bridge), std::move(event));
    if (!admitted) co_return std::unexpected(std::move(admitted.error()));
    for (auto& admitted_event : *admitted) out.push_back(std::move(admitted_event));
    co_return out;
}

}  // namespace qvn::guardrails
