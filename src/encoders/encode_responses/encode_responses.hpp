// The Responses stream encoder: normalized events to the numbered "response.*" server-sent
// events, with the output-item state machines and the response object they carry.
#pragma once
#include "encoders/encode/contract.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "encoders/encode_responses/state.hpp"
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qvn::encode_responses {

namespace output {
class EventFrame;
}

// The event index of the gateway's own web-search item (the largest unsigned 32-bit value).
inline constexpr std::uint32_t kGatewayWebSearchIndex = 4294967295u;

struct WebSearchSource {
    std::string url;
    std::string title;
};

// The gateway-hosted web search of an answer as the Responses encoder needs it.
struct WebSearch {
    std::string query;
    std::uint32_t requests = 0;
    std::vector<WebSearchSource> results;
    bool include_sources = false;
    // The Responses-shaped url_citation annotations of the citation markers in the answer text
    // (supplied by the hosted-search module); unset finds none.
    std::function<std::vector<boost::json::value>(std::string_view text, const std::vector<WebSearchSource>& results)>
        url_citations;
};

// The events of the gateway's tool-search rounds that open the answer, and their number.
struct ToolSearchPrelude {
    std::vector<events::Event> events;
    std::uint32_t rounds = 0;
};

class ResponsesSseEncoder {
public:
    // C++ spelling of the system's `new`.
    static ResponsesSseEncoder make(std::string_view request_id, std::string_view model, std::int64_t created_at,
                                    envelope::ResponsesEnvelope envelope);

    // Set before start.
    std::optional<WebSearch> web_search;
    std::optional<ToolSearchPrelude> prelude;
    // The sealed carrier of the route reasoning; set before the terminal event is fed.
    std::optional<std::string> sealed_reasoning;

    // The encoder contract: start once, then feed until a terminal. A refused call appends
    // nothing to `out`; state changes made before the refusal stay.
    std::expected<void, errors::PublicError> start(encode::FrameBuffer& out);
    std::expected<void, errors::PublicError> feed(const events::Event& event, encode::FrameBuffer& out);
    std::expected<std::vector<std::string>, errors::PublicError> start();
    std::expected<std::vector<std::string>, errors::PublicError> feed(const events::Event& event);

    // The terminal step for "completed", "incomplete" or "failed" (feed calls it for the five
    // terminal kinds): closes open items in output order, then the "response.<status>" event.
    std::expected<void, errors::PublicError> finish(std::string_view status, const errors::Failure* failure,
                                                    encode::FrameBuffer& out);

    // The frame writer: {"type": name, "sequence_number": n} followed by the payload's members
    // (a member of the same name replaces the value in place).
    void event(std::string_view name, const boost::json::value& payload, encode::FrameBuffer& out);
    std::string event(std::string_view name, const boost::json::value& payload);

    // The response object for a status, from the current state (a snapshot).
    boost::json::object response(std::string_view status, const errors::Failure* failure) const;
    // The same object as compact JSON appended to `out`, written without building it: the
    // bytes `encode::append_json` gives for `response(status, failure)`.
    void append_response(std::string& out, std::string_view status, const errors::Failure* failure) const;
    // The response object of the terminal event, once finished (made from the final state on
    // each call: nothing changes it after the terminal).
    std::optional<boost::json::object> terminal_response() const;

    const std::string& response_id() const noexcept { return response_id_; }
    const std::string& message_id() const noexcept { return message_id_; }
    const envelope::ResponsesEnvelope& envelope() const noexcept { return envelope_; }
    envelope::ResponsesEnvelope& envelope() noexcept { return envelope_; }
    const std::optional<events::Usage>& usage() const noexcept { return usage_; }
    const std::vector<state::OutputSlot>& slots() const noexcept { return slots_; }
    std::uint64_t sequence_number() const noexcept { return sequence_number_; }
    bool started() const noexcept { return started_; }
    bool finished() const noexcept { return finished_; }

private:
    using Result = std::expected<void, errors::PublicError>;
    using FrameBuffer = encode::FrameBuffer;

    explicit ResponsesSseEncoder(envelope::ResponsesEnvelope envelope) : envelope_(std::move(envelope)) {}

    output::EventFrame begin_event(FrameBuffer& out, std::string_view name);
    Result dispatch(const events::Event& event, FrameBuffer& out);
    boost::json::value usage_object() const;
    void append_usage(std::string& out) const;

    // Message items (output.cpp).
    Result ensure_message(state::MessageKey key, const std::string* item_id, FrameBuffer& out);
    Result content_delta(state::MessageKey key, const std::string* item_id, bool is_text, std::string_view delta,
                         FrameBuffer& out);
    Result text_annotation(std::uint32_t output_index, const std::string& item_id, std::string_view annotation,
                           FrameBuffer& out);
    void close_message(state::MessageKey key, state::StatusCode code, FrameBuffer& out);

    // Tool-call items (output.cpp).
    std::expected<state::ToolState*, errors::PublicError> open_tool(std::uint32_t index);
    Result tool_started(const events::Event::ToolCallStarted& started, FrameBuffer& out);
    Result tool_arguments(std::uint32_t index, std::string_view fragment, FrameBuffer& out);
    Result tool_completed(std::uint32_t index, const events::CompletedToolCall& call, FrameBuffer& out);
    void close_tool(std::uint32_t index, state::StatusCode closing, FrameBuffer& out);

    // Reasoning items (route_reasoning.cpp).
    Result ensure_reasoning(std::uint32_t key, std::string_view item_id, FrameBuffer& out);
    Result reasoning_summary_delta(std::uint32_t key, std::uint32_t summary_index, std::string_view item_id,
                                   std::string_view delta, FrameBuffer& out);
    Result encrypted_reasoning(std::uint32_t key, std::string_view item_id, std::string_view content,
                               FrameBuffer& out);
    Result thinking_delta(std::uint32_t block_index, std::string_view delta, FrameBuffer& out);
    Result displayed_reasoning(std::string_view text, FrameBuffer& out);
    Result route_reasoning(std::string_view route_identity, std::string_view text, FrameBuffer& out);
    void close_reasoning(std::uint32_t key, state::StatusCode code, FrameBuffer& out);
    void summary_deltas(state::ReasoningState& reasoning, std::uint32_t summary_index, std::string_view delta,
                        FrameBuffer& out);
    void summary_done_events(const state::ReasoningState& reasoning, FrameBuffer& out);

    // Hosted tool items, provider output items and probability records (provider.cpp).
    Result hosted_started(std::uint32_t index, std::string_view item, FrameBuffer& out);
    Result hosted_progress(std::uint32_t index, std::string_view event_type, std::string_view payload,
                           FrameBuffer& out);
    Result hosted_completed(std::uint32_t index, std::string_view item, FrameBuffer& out);
    Result provider_output_item_started(std::uint32_t output_index, const std::optional<std::string>& item_id,
                                        events::ProviderOutputItemKind kind,
                                        std::optional<events::ProviderOutputItemStatus> status,
                                        std::optional<events::MessagePhase> phase, FrameBuffer& out);
    Result provider_output_item_completed(std::uint32_t output_index, const std::optional<std::string>& item_id,
                                          events::ProviderOutputItemKind kind,
                                          std::optional<events::ProviderOutputItemStatus> status,
                                          std::optional<events::MessagePhase> phase, FrameBuffer& out);
    Result probability_records(const events::Event::ProviderResponsesLogprobs& event, FrameBuffer& out);

    // The route-reasoning item at the terminal (close.cpp).
    void close_route_reasoning(state::StatusCode code, FrameBuffer& out);

    std::optional<events::Usage> usage_;
    std::string response_id_;
    std::string message_id_;
    std::string model_;
    envelope::ResponsesEnvelope envelope_;
    std::vector<state::OutputSlot> slots_;
    std::optional<state::ReasoningState> route_reasoning_;
    std::optional<std::string> route_identity_;
    std::optional<std::uint32_t> displayed_reasoning_index_;
    std::unordered_map<std::uint32_t, state::ToolState> tools_;
    std::unordered_map<std::uint32_t, state::ReasoningState> reasoning_;
    std::unordered_map<std::uint32_t, state::HostedToolState> hosted_;
    std::unordered_map<state::MessageKey, state::MessageState, state::MessageKeyHash> messages_;
    std::unordered_map<std::uint32_t, state::ProviderOutputStart> provider_starts_;
    std::int64_t created_at_ = 0;
    std::uint64_t sequence_number_ = 0;
    bool started_ = false;
    bool finished_ = false;
    // The terminal's status and failure, from which the terminal response object is made.
    std::string terminal_status_;
    std::optional<errors::Failure> terminal_failure_;
};

}  // namespace qvn::encode_responses
