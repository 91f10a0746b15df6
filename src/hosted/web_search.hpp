// Hosted web search: the search the control plane made for a request, shown to the client as a
// server-side search before the provider's answer, and the usage it reports.
#pragma once
#include "encoders/encode/chat_body.hpp"
#include "encoders/encode_responses/encode_responses.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "json/reader.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::web_search {

// One source: url and title. The type is the Responses encoder's own, so that a block's
// sources reach it without a copy of another shape.
using WebSearchSource = encode_responses::WebSearchSource;

// Members in declaration order (the order of the array form).
struct WebSearchAdmission {
    std::string query;
    std::uint32_t requests = 0;           // reported in usage
    std::vector<WebSearchSource> results;  // marker [1] cites the first
    bool include_sources = false;          // the Responses item lists the sources
};

bool operator==(const WebSearchAdmission& a, const WebSearchAdmission& b);

// An object (unknown keys ignored) or an array of the values in declaration order; any error
// makes the block unreadable. The text is for tests.
std::expected<WebSearchAdmission, std::string> read_admission_block(const boost::json::value& value);

// Repeated keys, for json::Duplicates::decide, with `path` from the block's own root: a key
// of the block, or of a source in its results, given twice in that object is refused.
bool refuses_repeated_admission_key(std::span<const json::PathStep> path, std::string_view key);

// {"web_search_requests": count}
boost::json::value server_tool_use_details(std::uint32_t count);

// OpenAI-style usage (Chat Completions, Responses): with a block and an object usage,
// "server_tool_use_details" becomes server_tool_use_details(requests), in place or appended.
void annotate_usage_details(boost::json::value& usage, const WebSearchAdmission* block);

// Anthropic-style usage (Messages): "server_tool_use" becomes {"web_search_requests": count}
// the same way. Returns the usage.
boost::json::value& annotate_messages_usage(boost::json::value& usage, std::uint32_t count);

// The event key of both web-search replays (-1 in the events' unsigned fields).
inline constexpr std::uint32_t kPreludeKey = 4'294'967'295u;

// The Messages replay, key -1: a "web_search" server tool use started, its one argument
// fragment {"query": q}, completed, and the "web_search_tool_result" block listing every
// source. Its id is encode::stable_public_id("srvtoolu", request id).
std::vector<events::Event> web_search_prelude_events(const WebSearchAdmission& block, std::string_view request_id);

// The collected Messages answer with the replay in front when there is a block; the replayed
// "web_search" is reported among the server tools only when the provider's own events
// completed one, and the body's usage gets annotate_messages_usage(requests).
std::expected<encode::AggregatedCompletion, errors::PublicError> completed_messages_body_with_web_search(
    std::string_view request_id, std::string_view alias, const std::vector<events::Event>& events,
    const std::vector<std::string>& ignored_parameters, const std::optional<std::string>& carrier,
    bool pass_route_reasoning, bool display_reasoning, const WebSearchAdmission* block);

// Removes every `name` from the reported tool names unless one of `events` completed a
// server tool use of that name.
void drop_replayed_tool_name(std::vector<std::string>& tool_names, std::string_view name,
                             const std::vector<events::Event>& events);

}  // namespace qvn::web_search
