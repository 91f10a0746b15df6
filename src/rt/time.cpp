/*
 * Converts seconds and milliseconds to nanosecond durations and does deadline arithmetic that
 * clamps instead of overflowing. Limits are tested before a value is converted or added, since an
 * out-of-range result would be meaningless. The sleeps build on the same helpers: sleep_for makes
 * a deadline, and sleep_until caps the time left before arming its timer.
 */
#include "rt/time.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <cmath>

namespace qvn::rt {

namespace {
// 3,153,600,000 seconds, or about 3.15e18 ns against the 9.22e18 that 63 bits hold.
constexpr double kFarFutureSeconds = static_cast<double>(kFarFuture.count()) / 1e9;

Duration from_finite_seconds(double seconds) {
    // seconds is in [0, kFarFutureSeconds]; nanoseconds then fit comfortably in 63 bits.
    return Duration(static_cast<Duration::rep>(std::llround(seconds * 1e9)));
}
}  // namespace

std::expected<Duration, std::string> seconds_checked(double seconds) {
    if (std::isnan(seconds)) return std::unexpected(std::string("must be a number of seconds, not NaN"));
    if (std::isinf(seconds)) return std::unexpected(std::string("must be a finite number of seconds"));
    if (seconds < 0) return std::unexpected(std::string("must not be negative"));
    if (seconds > kFarFutureSeconds) return std::unexpected(std::string("is too large for a duration"));
    return std::min(from_finite_seconds(seconds), kFarFuture);
}

Duration seconds_saturating(double seconds) {
    // Tested first because NaN fails both comparisons below and would reach the integer
    // conversion.
    if (std::isnan(seconds)) return kFarFuture;
    if (seconds <= 0) return Duration::zero();
    if (seconds >= kFarFutureSeconds) return kFarFuture;
    return std::min(from_finite_seconds(seconds), kFarFuture);
}

Duration millis_saturating(std::uint64_t milliseconds) {
    constexpr auto kMaxMillis = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(kFarFuture).count());
    // Compared while still unsigned: a huge value cast to int64_t first could turn negative.
    if (milliseconds >= kMaxMillis) return kFarFuture;
    return std::chrono::milliseconds(static_cast<std::int64_t>(milliseconds));
}

Instant deadline_after(Duration d, Instant from) {
    if (d < Duration::zero()) d = Duration::zero();
    if (d > kFarFuture) d = kFarFuture;
    // The steady clock counts from boot, far below the representable range; guard anyway.
    auto headroom = Instant::max() - from;
    // Compares against the room left, as adding first could overflow.
    if (d > headroom) return Instant::max();
    return from + d;
}

Duration remaining(Instant deadline, Instant now) {
    if (deadline <= now) return Duration::zero();
    // Both are steady-clock instants; their difference cannot overflow unless one is max().
    if (deadline == Instant::max()) return kFarFuture;
    return std::min<Duration>(deadline - now, kFarFuture);
}

Duration saturating_add(Duration a, Duration b) {
    // Clamping both inputs bounds the sum at about 6.3e18 ns, which still fits.
    a = std::clamp(a, Duration::zero(), kFarFuture);
    b = std::clamp(b, Duration::zero(), kFarFuture);
    return std::min(a + b, kFarFuture);  // each at most kFarFuture: the sum fits
}

Duration saturating_mul(Duration a, double factor) {
    if (std::isnan(factor) || factor <= 0 || a <= Duration::zero()) return Duration::zero();
    double product = static_cast<double>(a.count()) * factor;
    // Written as a negation so that an infinite product is capped as well. One second times 1.5
    // passes as 1.5e9 ns, and the cast below cuts off any fraction of a nanosecond.
    if (!(product < static_cast<double>(kFarFuture.count()))) return kFarFuture;
    return Duration(static_cast<Duration::rep>(product));
}

double to_seconds(Duration d) {
    return std::chrono::duration<double>(d).count();
}

boost::asio::awaitable<void> sleep_until(Instant deadline) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    auto now = Clock::now();
    // One reading of now serves both calls, so a past deadline expires at now and Instant::max()
    // becomes now plus kFarFuture.
    timer.expires_at(deadline_after(remaining(deadline, now), now));
    co_await timer.async_wait(boost::asio::use_awaitable);
}

boost::asio::awaitable<void> sleep_for(Duration d) {
    // The deadline is taken when the coroutine first runs, not when sleep_for is called.
    co_await sleep_until(deadline_after(d));
}

}  // namespace qvn::rt
