// The Responses encoder's item states (messages, reasoning, tool calls, hosted tool items,
// provider output announcements), its output slots, and the item renderings of each state.
#pragma once
#include "events/events.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::encode_responses::state {

// Item status code: 0 in progress, 1 completed, 2 incomplete.
using StatusCode = std::uint8_t;
inline constexpr StatusCode kInProgress = 0;
inline constexpr StatusCode kCompleted = 1;
inline constexpr StatusCode kIncomplete = 2;

// "in_progress", "completed", "incomplete" (any code above 1 is incomplete).
std::string_view status_name(StatusCode code) noexcept;
StatusCode status_code(events::ProviderOutputItemStatus status) noexcept;

// The gateway's own message (events without a provider item) or a provider's message under
// its output index.
class MessageKey {
public:
    static MessageKey inferred() noexcept { return MessageKey(kInferredBit); }
    static MessageKey provider(std::uint32_t output_index) noexcept { return MessageKey(output_index); }

    bool is_inferred() const noexcept { return key_ == kInferredBit; }
    std::uint32_t output_index() const noexcept { return static_cast<std::uint32_t>(key_); }
    std::uint64_t hash_key() const noexcept { return key_; }
    friend bool operator==(MessageKey, MessageKey) = default;

private:
    static constexpr std::uint64_t kInferredBit = std::uint64_t{1} << 32;
    explicit MessageKey(std::uint64_t key) noexcept : key_(key) {}
    std::uint64_t key_;
};

struct MessageKeyHash {
    std::size_t operator()(MessageKey key) const noexcept { return std::hash<std::uint64_t>{}(key.hash_key()); }
};

// One entry per output item, in output order; the position is the item's output_index.
struct OutputSlot {
    enum class Kind : std::uint8_t { message, tool, reasoning, hosted, route_reasoning };
    Kind kind = Kind::message;
    MessageKey message = MessageKey::inferred();  // for Kind::message
    std::uint32_t index = 0;                      // the event index of tool, reasoning and hosted slots

    static OutputSlot for_message(MessageKey key) noexcept { return {Kind::message, key, 0}; }
    static OutputSlot for_tool(std::uint32_t index) noexcept { return {Kind::tool, MessageKey::inferred(), index}; }
    static OutputSlot for_reasoning(std::uint32_t index) noexcept {
        return {Kind::reasoning, MessageKey::inferred(), index};
    }
    static OutputSlot for_hosted(std::uint32_t index) noexcept {
        return {Kind::hosted, MessageKey::inferred(), index};
    }
    static OutputSlot for_route_reasoning() noexcept { return {Kind::route_reasoning, MessageKey::inferred(), 0}; }
};

struct MessageState {
    std::string item_id;
    std::string text;
    std::string refusal;
    boost::json::array annotations;
    std::uint64_t output_index = 0;
    // Provider probability records of content index 0 by lifecycle phase ("delta",
    // "text_done", "content_part_done", "item_done", "terminal"), the latest per phase.
    std::vector<std::pair<std::string, boost::json::value>> probability_records;
    std::uint64_t probability_bytes = 0;
    bool has_text = false;
    bool has_refusal = false;
    bool done = false;
    std::optional<events::MessagePhase> phase;
    std::optional<StatusCode> status;
    // The frame members of its text deltas up to "delta", written once.
    std::string delta_members;

    const boost::json::value* records_at(std::string_view phase_name) const noexcept;
    void store_records(std::string_view phase_name, boost::json::value records);

    // {"type":"output_text","text","annotations"[,"logprobs"]}
    boost::json::object text_part(const boost::json::value* logprobs) const;
    // {"type":"refusal","refusal"}
    boost::json::object refusal_part() const;
    // The message item; with content, the text part carries the records of the given phase.
    boost::json::object item_at_phase(bool include_content, StatusCode default_status,
                                      std::string_view phase_name) const;

    // The same three as compact JSON appended to `out`: the bytes the objects above are
    // written as, without building them.
    void append_text_part(std::string& out, const boost::json::value* logprobs) const;
    void append_refusal_part(std::string& out) const;
    void append_item_at_phase(std::string& out, bool include_content, StatusCode default_status,
                              std::string_view phase_name) const;
};

struct ReasoningState {
    std::string item_id;
    std::optional<std::string> encrypted_content;
    std::uint64_t output_index = 0;
    std::map<std::uint32_t, std::string> summary;  // ascending summary index
    bool done = false;
    std::optional<StatusCode> status;
    // The frame members of the summary deltas of one part up to "delta", written once per part
    // change.
    std::optional<std::uint32_t> delta_summary_index;
    std::string delta_members;

    // {"id","type":"reasoning","summary","status"[,"encrypted_content"]}
    boost::json::object item(bool include_summary, StatusCode default_status, bool include_encrypted) const;
};

// {"type":"summary_text","text"}
boost::json::object summary_part(std::string_view text);

struct ToolState {
    std::string call_id;
    std::string name;
    std::string arguments;  // the function arguments or the custom tool input
    std::optional<std::string> item_id;
    std::optional<std::string> namespace_;
    std::optional<boost::json::object> caller;
    std::uint64_t output_index = 0;
    bool closed = false;
    bool custom = false;
    std::optional<StatusCode> status;
    // The frame members of its argument deltas up to "delta", written once.
    std::string delta_members;

    // {["id"],"type","call_id","name",["namespace"],["caller"],"arguments"|"input","status"}
    boost::json::object item(StatusCode default_status) const;
};

struct HostedToolState {
    boost::json::object item;  // as last received
    std::string id;
    std::uint64_t output_index = 0;
    bool done = false;
};

struct ProviderOutputStart {
    std::optional<std::string> item_id;
    std::uint64_t output_index = 0;
    bool inferred = false;  // made for a message whose probability records came before its announcement
    std::optional<events::MessagePhase> phase;
    events::ProviderOutputItemKind kind = events::ProviderOutputItemKind::message;
    std::optional<StatusCode> status;
};

}  // namespace qvn::encode_responses::state

namespace qvn::encode_responses::tool_state {
using state::ToolState;
}  // namespace qvn::encode_responses::tool_state
