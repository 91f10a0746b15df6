// Output guarding of an answer that streams incrementally: answer and refusal text is held back
// and reaches the client only in the pieces the control plane's segment calls release.
#pragma once
#include "bridge/bridge.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "json/fault.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::guardrails {

inline constexpr std::string_view kSegmentMethod = "enforce_output_segment";

namespace channels {

struct Text {
    friend bool operator==(const Text&, const Text&) = default;
};
struct Refusal {
    friend bool operator==(const Refusal&, const Refusal&) = default;
};
// Text of one provider message output item.
struct ProviderText {
    std::uint32_t output_index = 0;
    std::string item_id;
    friend bool operator==(const ProviderText&, const ProviderText&) = default;
};
struct ProviderRefusal {
    std::uint32_t output_index = 0;
    std::string item_id;
    friend bool operator==(const ProviderRefusal&, const ProviderRefusal&) = default;
};

}  // namespace channels

using TextChannelVariant =
    std::variant<channels::Text, channels::Refusal, channels::ProviderText, channels::ProviderRefusal>;

// Where held text belongs. Two channels are the same when their kinds are equal and, for the
// provider kinds, their output indexes and item ids too.
struct TextChannel : TextChannelVariant {
    using TextChannelVariant::TextChannelVariant;
    using TextChannelVariant::operator=;

    using Text = channels::Text;
    using Refusal = channels::Refusal;
    using ProviderText = channels::ProviderText;
    using ProviderRefusal = channels::ProviderRefusal;

    friend bool operator==(const TextChannel& a, const TextChannel& b) {
        return static_cast<const TextChannelVariant&>(a) == static_cast<const TextChannelVariant&>(b);
    }
};

// The event that carries released text on a channel: a text, refusal, provider text or
// provider refusal delta (the provider kinds with the channel's output index and item id).
events::Event released_events(const TextChannel& channel, std::string text);

// The reply of "enforce_output_segment".
struct SegmentDecision {
    std::string action;
    std::string release;  // "" when absent
    std::string pending;  // "" when absent
    std::optional<errors::Failure> failure;
};

// An object, or an array of the fields in declaration order (at least `action`). Unknown keys
// are ignored; `release` and `pending` refuse null; a key given twice, a wrong type, a missing
// `action` or text after the value make the reply unreadable (the error never quotes it).
std::expected<SegmentDecision, std::string> read_segment_decision(std::string_view text);
// The same reader with the refusal placed, for the diagnostic line the redactor writes.
std::expected<SegmentDecision, json::Fault> read_segment_decision_located(std::string_view text);

// {"request_id","pending","final","settled_bytes"}, compact.
std::string segment_argument(std::string_view request_id, std::string_view pending, bool final,
                             std::uint64_t settled_bytes);

// Events to hand to the encoder, or the failure that ends the stream.
using ReleasedEvents = std::expected<std::vector<events::Event>, errors::Failure>;
using ReleasedText = std::expected<std::optional<std::string>, errors::Failure>;

// The held-back text of one guarded stream. Owned by the stream's task and used one call at a
// time; it must stay in place (not moved or destroyed) while one of its calls is running.
class StreamRedactor {
public:
    explicit StreamRedactor(std::string request_id);

    const std::string& request_id() const { return request_id_; }
    const std::string& pending() const { return pending_; }
    const std::optional<TextChannel>& channel() const { return channel_; }
    // Bytes that have left the pending text over the whole stream (released or rewritten away).
    std::uint64_t settled_bytes() const { return settled_bytes_; }

    // Classifies one event: text is held back and what the control plane releases of it comes
    // out instead; boundaries flush first; kinds this mode cannot inspect fail before any call.
    boost::asio::awaitable<ReleasedEvents> admit(std::shared_ptr<bridge::Bridge> bridge, events::Event event);
    // One segment call (none when nothing is held and `final` is false); the released text, if
    // any. Any answer other than "allow" leaves the held text as it was.
    boost::asio::awaitable<ReleasedText> release(std::shared_ptr<bridge::Bridge> bridge, bool final);
    // Releases what the open channel still holds with a final call and closes the channel (kept
    // open on failure); at most one event, and no call without an open channel.
    boost::asio::awaitable<ReleasedEvents> flush(std::shared_ptr<bridge::Bridge> bridge);

private:
    std::string request_id_;
    std::string pending_;
    std::optional<TextChannel> channel_;
    std::uint64_t settled_bytes_ = 0;
};

// The guard every event of an incrementally streamed answer passes on its way to the encoder:
// nothing when no output guarding applies, else one redactor.
class StreamGuardrails {
public:
    StreamGuardrails() = default;  // unguarded
    static StreamGuardrails guarded(std::string request_id);
    // The admission's `stream_incremental` for the serving rung decides: a stream that is
    // incremental only because no output guarding applies has no redactor.
    static StreamGuardrails for_stream(std::string request_id, bool stream_incremental);

    StreamRedactor* redactor() { return redactor_ ? &*redactor_ : nullptr; }
    const StreamRedactor* redactor() const { return redactor_ ? &*redactor_ : nullptr; }

    // Called once per event in stream order, `terminal` set for the five terminal kinds (held
    // text is flushed before them). Unguarded, the event comes back alone and unchanged. The
    // guard must stay in place while a call is running.
    boost::asio::awaitable<ReleasedEvents> release(std::shared_ptr<bridge::Bridge> bridge, events::Event event,
                                                   bool terminal);

private:
    std::optional<StreamRedactor> redactor_;
};

}  // namespace qvn::guardrails
