// The Anthropic Messages stream encoder: normalized events to named server-sent events, with
// content blocks opened strictly one at a time and whatever cannot be written yet held back.
#pragma once
#include "encoders/encode/contract.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/reasoning_display.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvn::encode_messages {

// Bytes that may be held back in blocks not yet written.
inline constexpr std::uint64_t kMaxBufferedBytes = 67'108'864;
// The thinking key of the block that shows displayed reasoning.
inline constexpr std::uint32_t kDisplayedThinkingKey = 4'294'967'295U;

inline constexpr std::string_view kMessagesReasoningNotSealed =
    "Messages reasoning content was not sealed by the gateway authority.";

// One content block of the answer, from its first event until it is closed.
struct PendingBlock {
    enum class Kind : std::uint8_t { text, tool_use, thinking, redacted_thinking, server_tool_use, server_tool_result };

    std::string buffer;                  // content not yet written
    std::string signature;               // thinking: signature not yet written
    std::vector<std::string> citations;  // text: citation JSON texts not yet written, as received
    std::optional<std::string> data;     // redacted_thinking: taken out when the block opens
    std::optional<std::string> result;   // server_tool_result: taken out when the block opens
    std::optional<std::uint32_t> index;  // the public index, once opened
    Kind kind = Kind::text;
    std::uint32_t key = 0;  // tool index, thinking index or kDisplayedThinkingKey
};

// A hosted search the gateway ran before the provider answered: the prelude events replayed
// after the ping, and the request count the usage annotation reports.
struct HostedPrelude {
    std::vector<events::Event> events;
    std::uint32_t requests = 0;
};

// "event: " + name + "\n" + "data: " + compact JSON + "\n\n".
std::string event_frame(std::string_view name, const boost::json::value& value);
// The "error" event of the failure's public error in the Anthropic shape.
std::string error_frame(const qvn::errors::Failure& failure);
// Sets "x-quorvane-ignored-parameters" on the message object when there are names.
void disclose_ignored_parameters(boost::json::object& object, const std::vector<std::string>& names);
// The refusal of a provider that answered with refusal text: class refusal,
// "provider refused the request", nothing else set.
qvn::errors::Failure refused_answer_failure();

class MessagesSseEncoder {
public:
    static MessagesSseEncoder new_with_ignored(std::string_view request_id, std::string_view model,
                                               std::vector<std::string> ignored_parameters);

    // Set by the route before start.
    std::optional<std::uint64_t> input_token_estimate;
    bool pass_route_reasoning = false;
    bool display_reasoning = false;
    std::optional<HostedPrelude> web_search;
    std::optional<HostedPrelude> tool_search;
    // Set by the route between the last non-terminal event and the terminal.
    std::optional<std::string> sealed_reasoning;
    // The usage message_start reports when one is known before start; later replaced by every
    // usage event that reports input and output.
    void set_usage(std::optional<events::Usage> usage) { usage_ = std::move(usage); }

    // The encoder contract: start once, then feed until a terminal. A refused call appends
    // nothing to `out`.
    std::expected<void, qvn::errors::PublicError> start(encode::FrameBuffer& out);
    std::expected<void, qvn::errors::PublicError> feed(const events::Event& event, encode::FrameBuffer& out);
    std::expected<std::vector<std::string>, qvn::errors::PublicError> start();
    std::expected<std::vector<std::string>, qvn::errors::PublicError> feed(const events::Event& event);

    // The usage value with the hosted web-search and tool-search annotations.
    boost::json::value metered(boost::json::value usage) const;

    const std::string& id() const noexcept { return id_; }
    const encode::ReasoningCarrierState& carrier() const noexcept { return carrier_; }
    const std::optional<events::Usage>& usage() const noexcept { return usage_; }
    std::size_t block_count() const noexcept { return blocks_.size(); }
    std::size_t prelude_blocks() const noexcept { return prelude_blocks_; }
    std::uint64_t buffered_bytes() const noexcept { return buffered_bytes_; }
    bool started() const noexcept { return started_; }
    bool finished() const noexcept { return finished_; }

private:
    using Result = std::expected<void, qvn::errors::PublicError>;

    struct Tool {
        std::string id;
        std::string name;
        std::string arguments;  // every fragment streamed so far
        std::size_t block = 0;  // position of its block
        bool completed = false;
    };

    MessagesSseEncoder() = default;

    Result dispatch(const events::Event& event, encode::FrameBuffer& out);
    Result terminal(const events::Event& event, encode::FrameBuffer& out);

    // Block operations; each ends with the scheduler (and a flush where content may be due).
    Result count(std::size_t bytes);
    void release(std::size_t bytes) noexcept;
    Result text_delta(std::string_view text, encode::FrameBuffer& out);
    void new_text_block(encode::FrameBuffer& out);
    Result citation_delta(std::string_view citation, encode::FrameBuffer& out);
    std::size_t thinking_position(std::uint32_t key);
    Result thinking_delta(std::uint32_t key, std::string_view text, encode::FrameBuffer& out);
    Result thinking_signature(std::uint32_t key, std::string_view signature, encode::FrameBuffer& out);
    Result redacted_thinking(std::string_view data, encode::FrameBuffer& out);
    Result server_tool_result(std::string_view result, encode::FrameBuffer& out);
    Result tool_started(std::uint32_t key, std::string_view id, std::string_view name, encode::FrameBuffer& out);
    Result tool_arguments_delta(std::uint32_t key, std::string_view fragment, encode::FrameBuffer& out);
    Result tool_completed(std::uint32_t key, const events::CompletedToolCall& call, encode::FrameBuffer& out);
    Result server_tool_started(std::uint32_t key, std::string_view id, std::string_view name,
                               encode::FrameBuffer& out);
    Result server_tool_arguments_delta(std::uint32_t key, std::string_view fragment, encode::FrameBuffer& out);
    Result server_tool_completed(std::uint32_t key, const events::CompletedToolCall& call, encode::FrameBuffer& out);
    Result displayed_thinking(const events::Event& event, encode::FrameBuffer& out);

    // The scheduler: opens blocks in list order, closes the open one when it can no longer grow.
    void advance(encode::FrameBuffer& out);
    void flush_open(encode::FrameBuffer& out);
    void flush_citations(PendingBlock& block, encode::FrameBuffer& out);
    void write_block_start(PendingBlock& block, encode::FrameBuffer& out);
    void write_delta(const PendingBlock& block, std::string_view type, std::string_view key, std::string_view text,
                     encode::FrameBuffer& out) const;

    std::string id_;
    std::string model_;
    std::vector<std::string> ignored_parameters_;
    std::optional<events::Usage> usage_;
    encode::ReasoningCarrierState carrier_;
    std::optional<boost::json::value> safeguard_results_;
    std::size_t prelude_blocks_ = 0;
    bool started_ = false;
    bool finished_ = false;
    bool refusal_seen_ = false;
    bool text_written_ = false;  // answer text (refusal text included) has been fed

    std::vector<PendingBlock> blocks_;
    std::optional<std::size_t> open_block_;
    std::size_t next_block_ = 0;
    std::uint32_t next_index_ = 0;
    std::uint64_t buffered_bytes_ = 0;
    bool finishing_ = false;
    std::unordered_map<std::uint32_t, Tool> tools_;
    std::unordered_map<std::uint32_t, Tool> server_tools_;
    bool tool_use_started_ = false;
    reasoning_display::DisplayJoiner display_joiner_;
};

}  // namespace qvn::encode_messages
