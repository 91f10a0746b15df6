/*
 * Translates one hosted request into what each encoder or finished body needs: replayed tool
 * events, a citation callback and usage counts. Streaming encoders are configured before they
 * start, collected Responses and Messages bodies get the replays as input to their builders, and a
 * collected chat body is parsed, edited and written back. An absent web-search block or an empty
 * list of rounds generally becomes an empty optional or a null pointer.
 */
#include "hosted/encoder_wiring.hpp"

#include "encoders/encode/server_tool_usage.hpp"
#include "encoders/encode_responses/aggregate.hpp"
#include "hosted/citations.hpp"
#include "hosted/tool_search_prelude.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <limits>

namespace qvn::tool_search {
namespace {

namespace bj = boost::json;
namespace usage_counts = encode::server_tool_usage;
using E = events::Event;

constexpr std::string_view kUsageKey = "usage";
constexpr std::string_view kChoicesKey = "choices";
constexpr std::string_view kMessageKey = "message";
constexpr std::string_view kContentKey = "content";
constexpr std::string_view kAnnotationsKey = "annotations";

// No rounds gives no prelude at all, rather than a prelude with no events and a count of 0.
std::optional<encode_responses::ToolSearchPrelude> responses_replay(const HostedRequest& request) {
    if (request.rounds.empty()) return std::nullopt;
    return encode_responses::ToolSearchPrelude{responses_prelude_events(request.rounds, request.request_id),
                                               request.rounds_count()};
}

std::optional<encode_responses::WebSearch> responses_web_search(const HostedRequest& request) {
    if (!request.web_search) return std::nullopt;
    const auto& block = *request.web_search;
    encode_responses::WebSearch search;
    search.query = block.query;
    search.requests = block.requests;
    search.results = block.results;
    search.include_sources = block.include_sources;
    // The callback captures nothing and receives the sources as an argument, so it does not depend
    // on the request staying alive. The final true selects the flat form.
    search.url_citations = [](std::string_view text, const std::vector<web_search::WebSearchSource>& sources) {
        return web_search::url_citations(text, sources, true);
    };
    return search;
}

}  // namespace

std::uint32_t HostedRequest::rounds_count() const noexcept {
    // The comparison is made at full width before narrowing; a bare cast of 4294967296 rounds
    // would report 0.
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(rounds.size() < kMax ? rounds.size() : kMax);
}

void annotate_tool_search_usage_details(bj::value& usage, std::uint32_t count) {
    if (count != 0) usage_counts::set_tool_search(usage, usage_counts::kDetailsMember, count);
}

bj::value& annotate_messages_tool_search_usage(bj::value& usage, std::uint32_t count) {
    usage_counts::set_tool_search(usage, usage_counts::kMessagesMember, count);
    return usage;
}

void configure_messages_encoder_for(encode_messages::MessagesSseEncoder& encoder, const HostedRequest& request) {
    // The two conditions below can only set a replay, so an encoder configured a second time would
    // keep the old one without these resets.
    encoder.web_search.reset();
    encoder.tool_search.reset();
    if (request.web_search)
        encoder.web_search = encode_messages::HostedPrelude{
            web_search::web_search_prelude_events(*request.web_search, request.request_id),
            request.web_search->requests};
    if (!request.rounds.empty())
        encoder.tool_search = encode_messages::HostedPrelude{
            messages_prelude_events(request.rounds, request.request_id), request.rounds_count()};
}

void configure_responses_encoder(encode_responses::ResponsesSseEncoder& encoder, const HostedRequest& request) {
    // Assigning the optionals also clears them: a request without a block or without rounds
    // overwrites whatever the encoder held.
    encoder.web_search = responses_web_search(request);
    encoder.prelude = responses_replay(request);
}

std::optional<encode::ChatWebSearch> chat_web_search(const HostedRequest& request) {
    if (!request.web_search) return std::nullopt;
    encode::ChatWebSearch search;
    search.requests = request.web_search->requests;
    // The results are captured by value because the callback is returned and may run after this
    // function's request reference is gone. The final false selects the nested form.
    search.url_citations = [sources = request.web_search->results](std::string_view answer) {
        return web_search::url_citations(answer, sources, false);
    };
    return search;
}

void configure_chat_encoder(encode::ChatSseEncoder& encoder, const HostedRequest& request) {
    encoder.web_search = chat_web_search(request);
    encoder.tool_search_requests = request.rounds_count();
}

std::expected<std::string, errors::PublicError> encode_responses_sse(
    const HostedRequest& request, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    const std::vector<E>& events, const std::optional<std::string>& carrier) {
    auto encoder =
        encode_responses::ResponsesSseEncoder::make(request.request_id, request.alias, created_at, std::move(envelope));
    // The replays and the carrier are set before start, which is the first call that can write
    // frames.
    configure_responses_encoder(encoder, request);
    if (carrier) encoder.sealed_reasoning = *carrier;
    encode::FrameBuffer frames;
    auto started = encoder.start(frames);
    if (!started) return std::unexpected(std::move(started.error()));
    for (const auto& event : events) {
        auto fed = encoder.feed(event, frames);
        if (!fed) return std::unexpected(std::move(fed.error()));
    }
    return std::string(frames.text());
}

std::expected<encode::AggregatedCompletion, errors::PublicError> completed_responses_body_for(
    const HostedRequest& request, encode_responses::envelope::ResponsesEnvelope envelope, std::int64_t created_at,
    const std::vector<E>& events, const std::optional<std::string>& carrier) {
    // Both optionals are named locals so that the pointers passed below stay valid for the whole
    // call; a null pointer stands for a missing block or replay.
    auto search = responses_web_search(request);
    auto replay = responses_replay(request);
    return encode_responses::aggregate::completed_responses_body_with_gateway_tools(
        request.request_id, request.alias, created_at, std::move(envelope), events, carrier,
        search ? &*search : nullptr, replay ? &*replay : nullptr);
}

std::expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_for(
    const HostedRequest& request, const std::vector<E>& events, const std::optional<std::string>& carrier,
    bool pass_route_reasoning, bool display_reasoning) {
    const std::vector<std::string> ignored(request.ignored_parameters.begin(), request.ignored_parameters.end());
    // With no rounds there are no replayed tool names to remove and no round count to add, so the
    // builder's answer is returned as it is.
    if (request.rounds.empty())
        return web_search::completed_messages_body_with_web_search(request.request_id, request.alias, events, ignored,
                                                                   carrier, pass_route_reasoning, display_reasoning,
                                                                   request.web_search);
    std::vector<E> replayed = messages_prelude_events(request.rounds, request.request_id);
    // The given events are appended to a separate list and left untouched, because the name
    // filtering below must look at them alone. Checked against the joined list, the replay's own
    // calls would count as the provider's.
    replayed.insert(replayed.end(), events.begin(), events.end());
    auto answer = web_search::completed_messages_body_with_web_search(request.request_id, request.alias, replayed,
                                                                      ignored, carrier, pass_route_reasoning,
                                                                      display_reasoning, request.web_search);
    if (!answer) return answer;
    // Names the replay used are the provider's only when its own events used them.
    web_search::drop_replayed_tool_name(answer->tool_names, kQueryToolName, events);
    web_search::drop_replayed_tool_name(answer->tool_names, kRegexToolName, events);
    // The count is written through pointers into the answer's own tree, so no copy has to be
    // stored back. A body that is not an object, or has no usage, is returned without it.
    if (auto* body = answer->body.if_object()) {
        if (auto* usage = body->if_contains(kUsageKey)) annotate_messages_tool_search_usage(*usage, request.rounds_count());
    }
    return answer;
}

void annotate_chat_completion_for(std::string& body_text, const HostedRequest& request) {
    // Only a hosted request reads the body back as a tree; any other keeps its text as written.
    if (!request.web_search && request.rounds_count() == 0) return;
    auto body = json::parse(body_text);
    // The text is replaced only by the last statement, so every early return leaves it exactly as
    // it came in.
    if (!body) return;
    auto* object = body->if_object();
    if (!object) return;
    if (request.web_search) {
        const auto* choices = object->if_contains(kChoicesKey);
        const bj::array* list = choices ? choices->if_array() : nullptr;
        const bj::object* first = list && !list->empty() ? (*list)[0].if_object() : nullptr;
        if (first && first->contains(kMessageKey)) {
            // The lookup above has already shown that the array, its first element and the key
            // exist, so these accessors cannot throw and the subscript does not insert a member.
            bj::value& message = (*object)[kChoicesKey].as_array()[0].as_object()[kMessageKey];
            if (auto* fields = message.if_object()) {
                const auto* content = fields->if_contains(kContentKey);
                // Missing or non-string content, such as null, is treated as empty text, which
                // yields no citations and therefore an empty annotations array.
                std::string_view text = content && content->is_string() ? std::string_view(content->get_string())
                                                                         : std::string_view();
                // The citations are computed before the insertion below because text is a view
                // into this same object, and adding a key may move the object's members.
                auto citations = web_search::url_citations(text, request.web_search->results, false);
                fields->insert_or_assign(kAnnotationsKey, bj::array(citations.begin(), citations.end()));
            }
            // This sits inside the message check, so the web-search count is added only when the
            // first choice has a message; the round count below does not depend on that.
            if (auto* usage = object->if_contains(kUsageKey)) web_search::annotate_usage_details(*usage, request.web_search);
        }
    }
    if (auto* usage = object->if_contains(kUsageKey)) annotate_tool_search_usage_details(*usage, request.rounds_count());
    // The whole body is written again in compact form, so its spacing can change even if no member
    // was added.
    body_text = encode::compact_json(*body);
}

}  // namespace qvn::tool_search
