// The hosted-tool counts of a usage object: web-search and tool-search requests, under
// "server_tool_use_details" (Chat Completions, Responses) or "server_tool_use" (Messages).
// The encoders write them here; the hosted-tool modules annotate collected bodies with them.
#pragma once
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <cstdint>
#include <string_view>

namespace qvn::encode::server_tool_usage {

inline constexpr std::string_view kDetailsMember = "server_tool_use_details";
inline constexpr std::string_view kMessagesMember = "server_tool_use";

// {"web_search_requests": count}
boost::json::value web_search_details(std::uint32_t count);

// `member` becomes web_search_details(count): replaced in place when present (whatever it
// held), else appended. A usage that is not an object is left alone.
void set_web_search(boost::json::object& usage, std::string_view member, std::uint32_t count);
void set_web_search(boost::json::value& usage, std::string_view member, std::uint32_t count);

// "tool_search_requests" becomes count inside `member`, which is appended as an empty object
// when absent; a member or usage that is not an object is left alone.
void set_tool_search(boost::json::object& usage, std::string_view member, std::uint32_t count);
void set_tool_search(boost::json::value& usage, std::string_view member, std::uint32_t count);

}  // namespace qvn::encode::server_tool_usage
