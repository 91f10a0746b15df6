// Monotonic time for deadlines and time-outs: saturating conversions from seconds (as read from
// configuration and control-plane JSON) and deadline arithmetic that never overflows.
#pragma once
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

namespace qvn::rt {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;
using Instant = Clock::time_point;

// The longest duration the system uses: 100 years. Every saturating conversion and deadline stops
// here, so "now + kFarFuture" is representable for as long as any process can run.
inline constexpr Duration kFarFuture = std::chrono::hours(24 * 365 * 100);

// Strict reading of a configured number of seconds: finite, not negative and at most kFarFuture.
// NaN, infinities, negative and larger values yield an error text naming the problem.
std::expected<Duration, std::string> seconds_checked(double seconds);

// Lenient reading: negative values and -inf become zero; +inf, NaN and values beyond kFarFuture
// become kFarFuture ("no limit"). Fractions are rounded to the nearest nanosecond.
Duration seconds_saturating(double seconds);

// Milliseconds (control-plane "_ms" values), capped at kFarFuture.
Duration millis_saturating(std::uint64_t milliseconds);

// from + d, capped at from + kFarFuture (d is taken as 0 when negative).
Instant deadline_after(Duration d, Instant from = Clock::now());

// deadline - now, never negative.
Duration remaining(Instant deadline, Instant now = Clock::now());

// a + b and a * factor for durations, capped at [0, kFarFuture].
Duration saturating_add(Duration a, Duration b);
Duration saturating_mul(Duration a, double factor);

// Whole and fractional seconds of a duration (for JSON and diagnostics).
double to_seconds(Duration d);

// Timers on the awaiting coroutine's executor.
boost::asio::awaitable<void> sleep_until(Instant deadline);
boost::asio::awaitable<void> sleep_for(Duration d);

}  // namespace qvn::rt
