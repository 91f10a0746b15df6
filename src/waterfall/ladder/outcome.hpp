// What one attempt ends with and what the ladder hands the route: a committed attempt whose
// relay is still reading, an answer already settled, or the reason the ladder moves on.
#pragma once
#include "events/events.hpp"
#include "failures/errors.hpp"
#include "hosted/tool_search.hpp"
#include "rt/time.hpp"
#include "waterfall/relay/relay.hpp"

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qvn::waterfall {

// An attempt whose first client-visible output arrived: the route owns its relay from here.
struct CommittedAttempt {
    std::unique_ptr<relay::UpstreamRelay> relay;
    std::optional<events::Usage> usage;  // seen before the commit
    std::vector<events::Event> prefix;   // released at the commit, in order
    std::vector<std::string> tool_names;
    std::vector<tool_search::ToolSearchRound> rounds;  // filled by the ladder
    std::size_t depth = 0;
    bool refusal = false;  // the prefix holds refusal text
    bool repaired = false;
    bool search_pending = false;  // the withholder still held search calls at the commit
    // The rung in use's pause between signs of progress, for the route's further reads.
    rt::Duration idle_timeout{};
};

// An answer that needs no further provider reading.
struct SettledAttempt {
    std::vector<events::Event> events;
    std::vector<tool_search::ToolSearchRound> rounds;
    std::size_t depth = 0;
    bool repaired = false;
    bool empty_completion = false;  // the empty completion given up on at the last attempt
};

using Won = std::variant<std::unique_ptr<CommittedAttempt>, SettledAttempt>;
using LadderResult = std::expected<Won, errors::PublicError>;

namespace attempt {

struct Failed {
    std::optional<events::Usage> usage;
    errors::Failure failure;
    std::vector<events::Event> events;  // delivered when no other attempt follows
    std::vector<std::string> tool_names;
    bool refusal_failover = false;
    bool opened = false;
    bool repaired = false;
};

struct SearchRoundNeeded {
    std::optional<events::Usage> usage;
    std::vector<tool_search::WithheldSearchCall> calls;
    std::vector<std::string> tool_names;
};

struct RepairRetry {
    std::optional<events::Usage> usage;
    errors::Failure failure;
    std::vector<std::string> tool_names;
};

// The attempt's settlement was not accepted: the ladder answers the generic 500, settling nothing.
struct Internal {};

struct Rejected {
    errors::PublicError error;
};

using AttemptOutcome = std::variant<std::unique_ptr<CommittedAttempt>, SettledAttempt, Failed, SearchRoundNeeded,
                                    RepairRetry, Internal, Rejected>;

}  // namespace attempt

}  // namespace qvn::waterfall
