// One hosted tool-search round: the withheld provider calls and the attempt's usage sent to the
// control plane ("tool_search_round"), the attempt settled, and the rung the answer continues on.
#pragma once
#include "admission/attempt_guard.hpp"
#include "admission/wire.hpp"
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "hosted/tool_search.hpp"
#include "waterfall/ladder/attempt_context.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qvn::waterfall::search_round {

inline constexpr std::string_view kRoundMethod = "tool_search_round";
inline constexpr std::string_view kRoundFailedMessage = "gateway tool search round failed";
inline constexpr std::string_view kBudgetExhaustedMessage = "gateway tool search round budget exhausted";

// A granted round with its rung read.
struct Granted {
    wire::DeploymentWire wire;
    std::vector<tool_search::ToolSearchRound> rounds;
    bool exhausted = false;
};

struct Rejected {
    errors::Failure inspection_failure;
    std::vector<tool_search::ToolSearchRound> rounds;
};

using RoundReply = std::variant<Rejected, Granted>;

// The reply text in its two forms, the rejection tried first; a member of a form given twice
// makes that form not match. The error is for tests and never quotes the reply.
std::expected<RoundReply, std::string> read_round_reply(std::string_view text);

// The "tool_search_round" argument text.
std::string round_argument(std::string_view request_id, std::size_t route_depth, std::uint32_t round,
                           std::span<const tool_search::WithheldSearchCall> calls,
                           const std::optional<events::Usage>& usage);

// Runs the round and settles the attempt that asked for it; `rounds` gains the reply's rounds.
boost::asio::awaitable<std::expected<Granted, errors::PublicError>> negotiate(
    const AttemptContext& context, settlement::AttemptGuard& guard,
    std::span<const tool_search::WithheldSearchCall> calls, std::vector<std::string> tool_names,
    std::size_t route_depth, std::optional<events::Usage> usage, std::vector<tool_search::ToolSearchRound>& rounds,
    std::uint32_t round);

// Class internal, "gateway tool search round budget exhausted".
errors::Failure budget_exhausted();

}  // namespace qvn::waterfall::search_round
