/*
 * Decides after a failed attempt whether to try again and how long to wait first. A same-rung
 * retry and the re-dial of a throttled rung both start from a jitter value, a keyed hash of the
 * request id and a counter, and give up when the wait and the expected first byte do not fit
 * before the request's deadline. The jitter keys belong to the thread and move on with each draw,
 * so repeated decisions with equal arguments can give different delays. Whether any attempt can
 * follow at all is judged separately, without computing a delay.
 */
#include "waterfall/ladder/retry_timing.hpp"

#include "waterfall/ladder/fallback_rules.hpp"

#include <sys/random.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace qvn::throttle_backoff {
namespace {

// The four-word SipHash state. One round per message word and three at the end are what make this
// the 1-3 variant.
struct SipState {
    std::uint64_t v0, v1, v2, v3;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }

    // The word goes into v3 before the round and into v0 after it; swapping the two gives a
    // different hash.
    void compress(std::uint64_t m) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
};

// Builds the word by shifts, so the result does not depend on the host's byte order: the bytes 01
// 02 give 0x0201. At most 8 bytes fit.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
    std::uint64_t word = 0;
    for (std::size_t i = 0; i < n; ++i) word |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return word;
}

// The incremental hasher, so that a message in several parts is hashed without joining them.
class SipHasher13 {
public:
    SipHasher13(std::uint64_t k0, std::uint64_t k1)
        : state_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
                 k1 ^ 0x7465646279746573ULL} {}

    // Gathers bytes in the tail and compresses each time eight are there, so the hash depends on
    // the bytes and not on how they were split. Writing 5 bytes and then 6 takes 3 of the second
    // part to fill the word, compresses it and keeps the other 3.
    void write(const unsigned char* data, std::size_t size) {
        length_ += size;
        while (size > 0) {
            const std::size_t take = std::min<std::size_t>(size, 8 - tail_size_);
            // The tail holds at most 7 bytes here, so the shift is at most 56.
            tail_ |= load_le(data, take) << (8 * tail_size_);
            tail_size_ += take;
            data += take;
            size -= take;
            if (tail_size_ == 8) {
                state_.compress(tail_);
                tail_ = 0;
                tail_size_ = 0;
            }
        }
    }

    std::uint64_t finish() {
        // At most 7 tail bytes remain, which leaves the top byte free for the message length
        // modulo 256. This changes the state, so a hasher can be finished only once.
        state_.compress(tail_ | (static_cast<std::uint64_t>(length_ & 0xff) << 56));
        state_.v2 ^= 0xff;
        for (int i = 0; i < 3; ++i) state_.round();
        return state_.v0 ^ state_.v1 ^ state_.v2 ^ state_.v3;
    }

private:
    SipState state_;
    std::uint64_t tail_ = 0;
    std::size_t tail_size_ = 0;
    std::uint64_t length_ = 0;
};

// Spreads a change in a few bits over the whole word. Each step can be undone, so different inputs
// give different outputs.
std::uint64_t mix64(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

JitterKeys draw_keys() {
    unsigned char bytes[16];
    std::size_t filled = 0;
    while (filled < sizeof bytes) {
        // The call may fill only part of the buffer or be interrupted by a signal; both go round
        // again for what is missing. Another error leaves the loop with the buffer short, which
        // selects the fallback below.
        const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled == sizeof bytes) return {load_le(bytes, 8), load_le(bytes + 8, 8)};
    // No random source: the jitter only spreads retries, so clock and thread address will do.
    static thread_local const int anchor = 0;
    const auto ticks = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&anchor));
    // Setting the lowest bit keeps the multiplier odd and so never zero; the product and the sum
    // wrap as unsigned arithmetic.
    return {mix64(ticks ^ address), mix64(ticks + 0x9e3779b97f4a7c15ULL * (address | 1))};
}

// Drawn once per thread, on its first jitter.
thread_local std::optional<JitterKeys> thread_keys;

// The keys are thread-local, so drawing and advancing them needs no lock. The reference must stay
// within the calling thread.
JitterKeys& keys_of_this_thread() {
    if (!thread_keys) thread_keys = draw_keys();
    return *thread_keys;
}

}  // namespace

std::uint64_t siphash_1_3(std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
    SipHasher13 hasher(k0, k1);
    hasher.write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hasher.finish();
}

// Hashes the key, one 0xff byte and the counter in four bytes. UTF-8 text never contains 0xff, so
// with such keys the end of the key cannot be confused with the start of the counter.
double jitter_unit_keyed(std::uint64_t k0, std::uint64_t k1, std::string_view key, std::uint32_t n) {
    SipHasher13 hasher(k0, k1);
    hasher.write(reinterpret_cast<const unsigned char*>(key.data()), key.size());
    const unsigned char separator = 0xff;
    hasher.write(&separator, 1);
    const unsigned char count[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                                    static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
    hasher.write(count, sizeof count);
    // The top 53 bits: every value is an exact double below 1.
    return static_cast<double>(hasher.finish() >> 11) * 0x1p-53;
}

JitterKeys thread_jitter_keys() { return keys_of_this_thread(); }

double jitter_unit(std::string_view key, std::uint32_t n) {
    JitterKeys& keys = keys_of_this_thread();
    // The copy is taken before the increment, so the draw uses exactly the keys that
    // thread_jitter_keys would have reported. The increment makes the next draw differ even for
    // the same key and counter.
    const JitterKeys used = keys;
    ++keys.k0;  // unsigned: wraps
    return jitter_unit_keyed(used.k0, used.k1, key, n);
}

}  // namespace qvn::throttle_backoff

namespace qvn {
namespace {

// Negative durations count as zero. The part below a second is divided by 1e9, so a tick is taken
// to be a nanosecond: 1.5 s becomes 1 + 500000000 / 1e9.
double seconds_of(rt::Duration d) {
    if (d <= rt::Duration::zero()) return 0;
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
    return static_cast<double>(whole.count()) + static_cast<double>((d - whole).count()) / 1e9;
}

rt::Duration whole_seconds(std::uint32_t seconds) {
    return std::min<rt::Duration>(std::chrono::seconds(seconds), rt::kFarFuture);
}

// A Retry-After longer than the backoff's longest delay is not worth waiting for here.
bool retry_after_too_long(std::optional<std::uint32_t> retry_after, std::uint64_t max_delay_ms) {
    // The division drops the fraction: with a longest delay of 2500 ms, a Retry-After of 2 passes
    // and 3 is too long.
    return retry_after && *retry_after > max_delay_ms / 1000;
}

// The delay the admission's backoff gives the n-th retry, or nothing when the failure's
// Retry-After refuses it.
std::optional<rt::Duration> backoff_delay(const request_policy::Backoff& backoff,
                                          std::optional<std::uint32_t> retry_after, std::uint32_t n, double u) {
    if (backoff.is_none()) {
        // Without a backoff there is no wait to offer, so a positive Retry-After refuses the
        // retry, while zero or none means an immediate one.
        if (retry_after && *retry_after > 0) return std::nullopt;
        return rt::Duration::zero();
    }
    if (retry_after_too_long(retry_after, backoff.exponential->max_delay_ms)) return std::nullopt;
    rt::Duration delay = backoff.delay(n, u);
    // Retry-After is a lower bound: it can lengthen the computed delay but not shorten it.
    if (retry_after) delay = std::max(delay, whole_seconds(*retry_after));
    return delay;
}

// What is left of the request after the first byte it can expect; nothing when not even that fits.
std::optional<rt::Duration> slack_after_first_byte(const request_policy::Timing& timing,
                                                   const waterfall::wire::DeploymentWire& rung, rt::Instant now) {
    const rt::Duration remaining = rt::remaining(timing.request_deadline, now);
    const rt::Duration ttfb = waterfall::expected_first_byte(timing, rung);
    // When exactly the first byte time is left the slack is zero. Both callers want a delay
    // strictly below the slack, so even an immediate retry is then refused.
    if (remaining < ttfb) return std::nullopt;
    return remaining - ttfb;
}

}  // namespace

namespace request_policy {

SameRungRetry same_rung_retry(const Timing& timing, const waterfall::wire::DeploymentWire& rung,
                              const errors::Failure& failure, std::uint32_t same_rung_attempts,
                              std::uint32_t maximum_same_deployment_attempts, rt::Instant now) {
    // These cases are not a refusal: this kind of retry does not come into question. With a
    // maximum of 2, the first failure goes on to the timing checks and the second stops here.
    if (!failure.retryable_same_deployment || same_rung_attempts >= maximum_same_deployment_attempts ||
        !timing.backoff)
        return RetryNotApplicable{};
    // The backoff counts retries from 0, so the first failed attempt gives n = 0. The test for
    // zero keeps the unsigned subtraction from wrapping to 4294967295.
    const std::uint32_t n = same_rung_attempts == 0 ? 0 : same_rung_attempts - 1;
    const double u = throttle_backoff::jitter_unit(timing.request_id, n);
    const auto slack = slack_after_first_byte(timing, rung, now);
    if (!slack) return RetryRefused{};
    const auto delay = backoff_delay(*timing.backoff, failure.retry_after_seconds, n, u);
    if (!delay || *delay >= *slack) return RetryRefused{};
    return *delay;
}

}  // namespace request_policy

namespace throttle_backoff {

std::optional<rt::Duration> redial_decision(const request_policy::Timing& timing,
                                            const waterfall::wire::DeploymentWire& rung, const errors::Failure& failure,
                                            std::uint32_t redials_done, std::uint32_t attempts, rt::Instant now) {
    // The rung's own policy replaces the request's as a whole; the two are not merged field by
    // field.
    const auto& chosen = rung.throttle_redial ? rung.throttle_redial : timing.throttle_redial;
    if (!chosen) return std::nullopt;
    const ThrottleRedial& policy = *chosen;
    if (rung.throttle_redial_budget == 0) return std::nullopt;
    // The smaller limit holds: a policy of 5 with a rung budget of 2 ends after two re-dials.
    const std::uint32_t limit = std::min(policy.max_attempts, rung.throttle_redial_budget);
    if (failure.failure_class != errors::FailureClass::throttled || redials_done >= limit) return std::nullopt;

    // With an admission backoff, the delay and the Retry-After limit come from it, and the re-dial
    // policy only bounds the number of re-dials.
    if (timing.backoff) {
        const auto slack = slack_after_first_byte(timing, rung, now);
        if (!slack) return std::nullopt;
        const double u = jitter_unit(timing.request_id, redials_done);
        const auto delay = backoff_delay(*timing.backoff, failure.retry_after_seconds, redials_done, u);
        if (!delay || *delay >= *slack) return std::nullopt;
        return delay;
    }

    // The re-dial's own doubling, jittered over its upper half.
    const double u = std::clamp(jitter_unit(timing.request_id, attempts), 0.0, 1.0);
    // The factor is 1, 2, 4 and so on; from 32 re-dials on it stays at 2^32 - 1, because a shift
    // by 64 or more is undefined.
    const std::uint64_t factor = redials_done >= 32 ? 0xffffffffULL : (std::uint64_t{1} << redials_done);
    std::uint64_t doubled_ms = 0;
    // An overflowing product is unbounded, so the maximum applies.
    if (__builtin_mul_overflow(policy.base_delay_ms, factor, &doubled_ms)) doubled_ms = policy.max_delay_ms;
    // With a base of 500 ms and three re-dials done, the doubling gives 4000 ms. A maximum of 3000
    // ms cuts that to 3 s, so half is 1.5 s and u = 0.5 makes the delay 2.25 s.
    const rt::Duration d = rt::millis_saturating(std::min(doubled_ms, policy.max_delay_ms));
    const rt::Duration half = d / 2;
    rt::Duration delay = rt::saturating_add(half, rt::seconds_saturating(seconds_of(half) * u));
    if (retry_after_too_long(failure.retry_after_seconds, policy.max_delay_ms)) return std::nullopt;
    if (failure.retry_after_seconds) delay = std::max(delay, whole_seconds(*failure.retry_after_seconds));

    const rt::Duration ttfb = waterfall::expected_first_byte(timing, rung);
    const rt::Duration remaining = rt::remaining(timing.request_deadline, now);
    // The wait may not be longer than the expected first byte, and both together must fit into
    // what is left. Equality passes here: 2 s for the first byte and a 1.5 s delay fit into
    // exactly 3.5 s.
    if (delay > ttfb || rt::saturating_add(ttfb, delay) > remaining) return std::nullopt;
    return delay;
}

}  // namespace throttle_backoff

namespace waterfall {

rt::Duration expected_first_byte(const request_policy::Timing& timing, const wire::DeploymentWire& rung) {
    // A rung without a base of its own starts from the full configured first-byte timeout. For
    // example, a base of 2 s, a rate of 10 s per million and 300000 tokens give 5 s.
    const double base = rung.time_to_first_byte_base_seconds.value_or(seconds_of(timing.first_byte_timeout));
    const double rate = rung.time_to_first_byte_seconds_per_million_input_tokens.value_or(
        timing.first_byte_seconds_per_million_input_tokens);
    // fmax drops a NaN operand: unknown tokens count as none, a NaN sum as the floor.
    const double expected = base + rate * std::fmax(timing.estimated_input_tokens, 0.0) / 1'000'000.0;
    return rt::seconds_saturating(std::fmax(expected, 0.001));
}

namespace successor {

// Answers only whether the limits and the route leave room for another attempt. Backoff and
// Retry-After are not looked at, so a true result does not promise that a retry's delay will fit.
bool successor_possible(std::uint32_t maximum_total_attempts, std::uint32_t same_rung_limit,
                        std::span<const wire::DeploymentWire> route, rt::Instant deadline, std::uint32_t attempts,
                        std::uint32_t same_rung_attempts, std::optional<std::size_t> current_depth,
                        const errors::Failure& failure, bool refusal_failover, rt::Instant now) {
    if (attempts >= maximum_total_attempts) return false;
    if (rt::remaining(deadline, now) == rt::Duration::zero()) return false;
    if (failure.retryable_same_deployment && same_rung_attempts < same_rung_limit) return true;
    // Keeps the subspan below within the route. On the last rung, depth 2 of 3, first becomes 3
    // and the empty rest gives false.
    if (current_depth && *current_depth >= route.size()) return false;
    const std::size_t first = current_depth ? *current_depth + 1 : 0;
    const bool any_open_rung = refusal_failover || failure.failover_eligible;
    for (const auto& rung : route.subspan(first)) {
        const auto eligibility =
            fallback_rules::rung_eligibility(rung, failure.refusal_reason, failure.failure_class);
        // A rung whose rules admit this failure is enough by itself; an unrestricted rung counts
        // only when the failure may fail over or a refusal is being failed over.
        if (eligibility == fallback_rules::Eligibility::admitted) return true;
        if (any_open_rung && eligibility == fallback_rules::Eligibility::unrestricted) return true;
    }
    return false;
}

}  // namespace successor

}  // namespace waterfall

}  // namespace qvn
