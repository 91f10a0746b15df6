// The hosted-tool replays, citations and usage counts handed to the encoders: encoder set-up
// for every surface, the collected Responses and Messages bodies with the replays in front,
// the one-piece Responses event stream, and the collected Chat Completions annotations.
#pragma once
#include "encoders/encode/chat.hpp"
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode_messages/encode_messages.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "encoders/encode_responses/envelope.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "hosted/tool_search.hpp"
#include "hosted/web_search.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::tool_search {

// What these operations read of an admission (which lives in a layer above): its request id,
// alias, web-search block, completed rounds (filled by the route before any call here) and
// ignored-parameter names. The admission hands one out; it refers into the admission.
struct HostedRequest {
    std::string_view request_id;
    std::string_view alias;
    const web_search::WebSearchAdmission* web_search = nullptr;
    std::span<const ToolSearchRound> rounds;
    std::span<const std::string> ignored_parameters;

    // The number of rounds, as the usage reports it.
    std::uint32_t rounds_count() const noexcept;
};

// OpenAI-style usage (Chat Completions, Responses): nothing when count is 0; otherwise
// "server_tool_use_details" (appended empty when absent) gets "tool_search_requests": count.
void annotate_tool_search_usage_details(boost::json::value& usage, std::uint32_t count);
// Anthropic-style usage (Messages): the same on "server_tool_use", whatever the count.
boost::json::value& annotate_messages_tool_search_usage(boost::json::value& usage, std::uint32_t count);

// The Messages encoder's replays: web search (events and requests) when there is a block,
// tool search (events and rounds count) when there are rounds; earlier ones are discarded.
void configure_messages_encoder_for(encode_messages::MessagesSseEncoder& encoder, const HostedRequest& request);

// The Responses encoder's web-search block (with the flat citations of each closed message)
// and tool-search replay with its rounds count, or none of each.
void configure_responses_encoder(encode_responses::ResponsesSseEncoder& encoder, const HostedRequest& request);

// The Chat stream's web search: its request count and the nested citations over the whole
// answer; none without a block. The encoder's tool-search count is set with it.
std::optional<encode::ChatWebSearch> chat_web_search(const HostedRequest& request);
void configure_chat_encoder(encode::ChatSseEncoder& encoder, const HostedRequest& request);

// One Responses event-stream body: an encoder made with the request id, the alias as the
// model, the created time and the envelope (the admission's for the serving rung), set up as
// above, given the carrier, started and fed every event; the frames concatenated. The first
// refusal is returned instead, without the frames before it.
std::expected<std::string, errors::PublicError> encode_responses_sse(
    const HostedRequest& request, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    const std::vector<events::Event>& events, const std::optional<std::string>& carrier);

// The collected Responses body with the web-search block and the tool-search replay.
std::expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_for(
    const HostedRequest& request, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    const std::vector<events::Event>& events, const std::optional<std::string>& carrier);

// The collected Messages answer: the tool-search replay (when there are rounds) and then the
// given events, with the web-search replay in front of all; the replayed search tool names
// are reported only when the provider's own events completed a server tool use of that name;
// the usage gets the rounds count after the web-search count.
std::expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_for(
    const HostedRequest& request, const std::vector<events::Event>& events, const std::optional<std::string>& carrier,
    bool pass_route_reasoning, bool display_reasoning);

// A collected Chat Completions body: with a web-search block, choices[0].message gets
// "annotations" (the nested citations of its text content, even when none) and the usage the
// web-search count; then the usage gets the rounds count. Other shapes pass unannotated, and
// the body of a request with nothing hosted stays as written.
void annotate_chat_completion_for(std::string& body, const HostedRequest& request);

}  // namespace qvn::tool_search
