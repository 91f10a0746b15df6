// The non-streamed Chat Completions body ("chat.completion") from the collected events of one
// attempt, and the result record that the non-streamed bodies share.
#pragma once
#include "failures/errors.hpp"
#include "events/events.hpp"

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::encode {

struct AggregatedCompletion {
    std::optional<events::Usage> usage;   // the last usage that reported input and output
    std::vector<std::string> tool_names;  // distinct, in order of first completion
    std::optional<errors::Failure> failure;
    boost::json::value body;  // null when failure is set, and for Chat, whose body comes as `text`
    std::string text;         // Chat: the body's compact text; empty when failure is set
    bool incomplete = false;
};

// 502 "all_routes_failed" "Provider stream ended without a terminal result." of type "api_error".
errors::PublicError missing_terminal_error();
// The last terminal event of the list; nullptr when there is none.
const events::Event* last_terminal(const std::vector<events::Event>& events);
// Scanning from the end, the first usage that reports both input and output tokens.
std::optional<events::Usage> last_complete_usage(const std::vector<events::Event>& events);

std::expected<AggregatedCompletion, errors::PublicError> completed_chat_body_with_carrier(
    std::string_view request_id, std::string_view model, std::int64_t created,
    const std::vector<events::Event>& events, const std::vector<std::string>& ignored_parameters,
    const std::optional<std::string>& sealed_carrier, bool pass_route_reasoning, bool display_reasoning);

}  // namespace qvn::encode
