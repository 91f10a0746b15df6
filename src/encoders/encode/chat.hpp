// The Chat Completions stream encoder: normalized events to "chat.completion.chunk" data
// frames ended by the sentinel, and the two forms of the Chat usage object.
#pragma once
#include "encoders/encode/contract.hpp"
#include "encoders/encode/reasoning_carrier.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"
#include "events/logprobs.hpp"
#include "events/reasoning_display.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvn::encode {

inline constexpr std::string_view kIgnoredParametersKey = "x-quorvane-ignored-parameters";
// The frame that ends every Chat Completions stream.
inline constexpr std::string_view kChatSentinel = "data: [DONE]\n\n";
inline constexpr std::string_view kChatReasoningNotSealed =
    "Chat reasoning content was not sealed by the gateway authority.";

// The hosted web search of a request as the Chat stream needs it: the request count its usage
// chunk reports, and the citation finder run over the whole answer text at the end (the
// hosted-search module supplies it; it gives the nested Chat shape of the annotations).
struct ChatWebSearch {
    std::uint32_t requests = 0;
    std::function<std::vector<boost::json::value>(std::string_view answer_text)> url_citations;
};

// The "usage" of a non-streamed completion as compact text: null unless both input and output
// were reported.
std::string completed_chat_usage(const events::Usage* usage);

class ChatSseEncoder {
public:
    static ChatSseEncoder new_with_ignored(std::string_view request_id, std::string_view model, std::int64_t created,
                                           bool include_usage, std::vector<std::string> ignored_parameters);

    // Set by the route before start.
    std::optional<ChatWebSearch> web_search;
    std::uint32_t tool_search_requests = 0;
    bool pass_route_reasoning = false;  // route reasoning goes out verbatim as "reasoning_content"
    bool display_reasoning = false;     // displayed reasoning goes out as "reasoning"
    // Set by the route between the last non-terminal event and the terminal.
    std::optional<std::string> sealed_reasoning;

    // The encoder contract: start once, then feed until a terminal. A refused call appends
    // nothing to `out`.
    std::expected<void, errors::PublicError> start(FrameBuffer& out);
    std::expected<void, errors::PublicError> feed(const events::Event& event, FrameBuffer& out);
    std::expected<std::vector<std::string>, errors::PublicError> start();
    std::expected<std::vector<std::string>, errors::PublicError> feed(const events::Event& event);

    // One chunk with the given delta; logprobs null when absent.
    std::string chunk_with_logprobs(const boost::json::value& delta, std::optional<std::string_view> finish_reason,
                                    const logprobs::ChoiceLogprobs* logprobs) const;
    // The "reasoning" chunk of a reasoning event, when displayed reasoning is on and the
    // joiner shows it.
    std::vector<std::string> displayed_reasoning(const events::Event& event);
    // The usage chunk ("choices": [], no disclosure key).
    std::string usage_chunk(const events::Usage& usage) const;

    const std::string& id() const noexcept { return id_; }
    const ReasoningCarrierState& carrier() const noexcept { return carrier_; }
    const std::optional<events::Usage>& usage() const noexcept { return usage_; }
    bool started() const noexcept { return started_; }
    bool finished() const noexcept { return finished_; }

private:
    struct ToolCall {
        std::string call_id;
        std::string name;
        std::string arguments;
        bool custom = false;
    };

    ChatSseEncoder() = default;

    std::expected<void, errors::PublicError> dispatch(const events::Event& event, FrameBuffer& out);
    std::expected<void, errors::PublicError> terminal(const events::Event& event, FrameBuffer& out);
    void failure_frames(const errors::Failure& failure, FrameBuffer& out) const;

    // Direct writers of one chunk: the fixed head, a delta, then the fixed tail.
    std::string& open_chunk(FrameBuffer& out) const;
    void close_chunk(FrameBuffer& out, std::string_view finish_reason_json, const logprobs::ChoiceLogprobs* logprobs,
                     bool logprobs_present) const;
    void text_chunk(FrameBuffer& out, std::string_view key, std::string_view text) const;
    void display_chunk(const events::Event& event, FrameBuffer& out);

    std::string id_;
    std::string model_;
    std::int64_t created_ = 0;
    bool include_usage_ = false;
    std::vector<std::string> ignored_parameters_;
    std::string chunk_head_;  // `data: {"id":…,"choices":[{"index":0,"delta":`
    std::string chunk_tail_;  // `}]` + disclosure + `}` + "\n\n"

    std::optional<events::Usage> usage_;
    ReasoningCarrierState carrier_;
    std::string answer_text_;
    std::unordered_map<std::uint32_t, ToolCall> tool_calls_;
    reasoning_display::DisplayJoiner display_joiner_;
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace qvn::encode
