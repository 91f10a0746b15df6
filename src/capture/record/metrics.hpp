// Timing and usage of a captured request's winning attempt, as the record keeps them.
#pragma once
#include "events/events.hpp"

#include <optional>

namespace qvn::capture::metrics {

struct Metrics {
    double started_at = 0.0;                    // Unix seconds
    std::optional<double> first_token_at;       // Unix seconds
    std::optional<double> terminal_at;          // Unix seconds
    std::optional<double> duration_ms;          // milliseconds
    std::optional<events::Usage> usage;
    bool usage_complete = false;
};

}  // namespace qvn::capture::metrics
