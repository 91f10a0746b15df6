/*
 * Reads the system clock and expresses time points as Unix time, clamping negative spans since the
 * epoch to zero.
 */
#include "rt/wall_clock.hpp"

namespace qvn::wall_clock {

Time now() { return std::chrono::system_clock::now(); }

std::int64_t unix_seconds(Time time) {
    // The cast truncates toward zero, so 12.9 seconds reads as 12.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
    return seconds < 0 ? 0 : static_cast<std::int64_t>(seconds);
}

std::int64_t unix_nanos(Time time) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
    return nanoseconds < 0 ? 0 : static_cast<std::int64_t>(nanoseconds);
}

double unix_time(Time time) {
    const auto since = time.time_since_epoch();
    if (since < decltype(since)::zero()) return 0.0;
    // Whole seconds are exact in a double; only the fraction is rounded.
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(since);
    // The remainder is below one second: 12.25 s splits into 12 and 250,000,000 ns, which add up
    // to 12.25 again.
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - whole);
    return static_cast<double>(whole.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace qvn::wall_clock
