/*
 * Writes request counts into a usage object under a member the caller names. The web-search setter
 * replaces that whole member while the tool-search setter adds to it, so when both counts go under
 * one member, web search must be set first or the tool-search count is lost.
 */
#include "encoders/encode/server_tool_usage.hpp"

namespace qvn::encode::server_tool_usage {
namespace {

constexpr std::string_view kWebSearchRequests = "web_search_requests";
constexpr std::string_view kToolSearchRequests = "tool_search_requests";

}  // namespace

boost::json::value web_search_details(std::uint32_t count) { return boost::json::object{{kWebSearchRequests, count}}; }

void set_web_search(boost::json::object& usage, std::string_view member, std::uint32_t count) {
    usage.insert_or_assign(member, web_search_details(count));
}

void set_web_search(boost::json::value& usage, std::string_view member, std::uint32_t count) {
    if (auto* object = usage.if_object()) set_web_search(*object, member, count);
}

void set_tool_search(boost::json::object& usage, std::string_view member, std::uint32_t count) {
    auto* details = usage.if_contains(member);
    // emplace returns an iterator to the new member, so details points into usage itself.
    if (!details) details = &usage.emplace(member, boost::json::object()).first->value();
    // Other fields of the member, such as a web-search count, are kept.
    if (auto* fields = details->if_object()) fields->insert_or_assign(kToolSearchRequests, count);
}

void set_tool_search(boost::json::value& usage, std::string_view member, std::uint32_t count) {
    if (auto* object = usage.if_object()) set_tool_search(*object, member, count);
}

}  // namespace qvn::encode::server_tool_usage
