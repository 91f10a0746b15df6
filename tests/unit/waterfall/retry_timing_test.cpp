// The retry ladder's decisions after a failed attempt: the keyed hash and jitter, the backoff
// delay, the expected first byte, whether anything may follow, the throttled re-dial and the
// same-rung retry.
#include "waterfall/ladder/retry_timing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace qvn {
namespace retry_timing_test {

using namespace std::chrono_literals;
using errors::FailureClass;
using request_policy::Backoff;
using request_policy::Exponential;
using request_policy::RetryNotApplicable;
using request_policy::RetryRefused;
using request_policy::Timing;
using throttle_backoff::ThrottleRedial;
using waterfall::wire::DeploymentWire;

// An arbitrary fixed instant: every decision takes "now" as an argument.
const rt::Instant kNow = rt::Instant{} + 1000h;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Jittered decisions are sampled this often to see both ends of their range.
constexpr int kSamples = 400;

// Key words 00 01 … 0f read little-endian, as the published vectors use them.
constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

// Byte i holds the value i, so length 9 gives 00 01 … 08 and length 0 the empty message. The
// longest use here is 63, well inside the range where the cast keeps the value.
std::string counting_bytes(std::size_t length) {
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<char>(i));
    return bytes;
}

// Ten seconds to the first byte and five minutes to the deadline, no backoff, no re-dial policy.
Timing base_timing() {
    // With the default rung, whose first byte falls back to the 10 s below, this leaves 290 s of
    // slack for a delay. Tests that probe the slack therefore move only the deadline: kNow +
    // 10400ms leaves 400 ms.
    Timing timing;
    timing.request_deadline = kNow + 300s;
    timing.first_byte_timeout = 10s;
    timing.request_id = "req_timing";
    return timing;
}

// The argument order differs from the field order: the maximum comes last here but second in
// Exponential. Swapping them would still compile in places, since the numbers convert.
Backoff exponential(std::uint64_t base_ms, double multiplier, std::uint64_t max_ms) {
    return Backoff{Exponential{base_ms, max_ms, multiplier}};
}

// The class and Retry-After are the only things set here. Tests that depend on the retry or
// failover flags set those themselves afterwards.
errors::Failure failure_of(FailureClass failure_class, std::optional<std::uint32_t> retry_after = std::nullopt) {
    auto failure = errors::Failure::make(failure_class, "failed");
    failure.retry_after_seconds = retry_after;
    return failure;
}

// Same-rung retries need this flag as well as a free attempt and a backoff in the timing. Without
// it same_rung_retry answers "not applicable" before it looks at any delay.
errors::Failure retryable(std::optional<std::uint32_t> retry_after = std::nullopt) {
    auto failure = failure_of(FailureClass::transport, retry_after);
    failure.retryable_same_deployment = true;
    return failure;
}

// The re-dials allowed are the smaller of this budget and the policy's own count. The default of 5
// equals the count in most policies below, so neither one cuts the other short unless a test says
// so.
DeploymentWire redial_rung(std::uint32_t budget = 5) {
    DeploymentWire rung;
    rung.throttle_redial_budget = budget;
    return rung;
}

// Observed bounds of a jittered delay.
struct Spread {
    // Starting low at the largest value and high at the smallest makes the first add() replace
    // both, with no special case for an empty spread.
    rt::Duration low = rt::Duration::max();
    rt::Duration high = rt::Duration::min();
    int count = 0;
    void add(rt::Duration d) {
        low = std::min(low, d);
        high = std::max(high, d);
        ++count;
    }
};

// The count check comes first because the samplers drop refused decisions: one refusal in 400
// leaves 399 and fails here. The range must have some width, since with low equal to high the two
// strict checks on the midpoint cannot both hold.
void expect_within(const Spread& spread, rt::Duration low, rt::Duration high, const std::string& label) {
    EXPECT_EQ(spread.count, kSamples) << label;
    EXPECT_GE(spread.low, low) << label;
    EXPECT_LE(spread.high, high) << label;
    // Many uniform samples leave neither half of the range empty.
    EXPECT_LT(spread.low, low + (high - low) / 2) << label;
    // For 250 ms to 500 ms the midpoint is 375 ms, so some sample must lie above it and another
    // below. A delay stuck at one end would pass the outer bounds but fail one of these.
    EXPECT_GT(spread.high, low + (high - low) / 2) << label;
}

using Bounds = std::pair<rt::Duration, rt::Duration>;

// Wrapped in an optional so that a row can tell "re-dial at once", between(0s, 0s), from "no
// re-dial", which leaves the range empty.
std::optional<Bounds> between(rt::Duration low, rt::Duration high) { return Bounds{low, high}; }

// The microsecond of tolerance absorbs rounding where a delay passes through floating-point
// seconds or milliseconds. It is far below the steps between the expected values, so a wrong power
// or cap still fails.
void expect_near(rt::Duration actual, rt::Duration expected, const std::string& label) {
    EXPECT_LE(std::chrono::abs(actual - expected), 1us) << label << ": " << actual.count() << " ns";
}

// ---- keyed hash and jitter ----

TEST(SipHash13, MatchesReferenceVectors) {
    struct Case {
        std::uint64_t k0, k1;
        std::string bytes;
        std::uint64_t hash;
    };
    // SipHash reads eight-byte words and packs the leftover bytes with the length into a last
    // word, so the lengths sit around those edges: 7 fills the tail, 8 leaves it empty after one
    // full word, 9 starts a new tail. The last row changes the key and uses ordinary text.
    const std::vector<Case> cases = {
        {kK0, kK1, counting_bytes(0), 0xabac0158050fc4dcULL},
        {kK0, kK1, counting_bytes(1), 0xc9f49bf37d57ca93ULL},
        {kK0, kK1, counting_bytes(7), 0xd3927d989bb11140ULL},
        {kK0, kK1, counting_bytes(8), 0x369095118d299a8eULL},
        {kK0, kK1, counting_bytes(9), 0x25a48eb36c063de4ULL},
        {kK0, kK1, counting_bytes(15), 0xd320d86d2a519956ULL},
        {kK0, kK1, counting_bytes(16), 0xcc4fdd1a7d908b66ULL},
        {kK0, kK1, counting_bytes(63), 0x9d199062b7bbb3a8ULL},
        {0x0123456789abcdefULL, 0xfedcba9876543210ULL, "hello, world", 0xf67762c6d8b115c1ULL},
    };
    for (const auto& c : cases)
        EXPECT_EQ(throttle_backoff::siphash_1_3(c.k0, c.k1, c.bytes), c.hash) << "length " << c.bytes.size();
}

// Pins the exact message that is hashed, then the mapping to a fraction. The message is rebuilt by
// hand so that a changed separator, byte order or count width shows up in the hash, apart from any
// error in the conversion to a double.
TEST(JitterUnit, HashesKeySeparatorAndLittleEndianCount) {
    struct Case {
        std::uint64_t k0, k1;
        std::string key;
        std::uint32_t n;
        std::uint64_t hash;
        double unit;
    };
    // The units are the hash divided by 2^64: 0x5ac3… is about 0.3545 and 0xc1f0… about 0.7576.
    // The first two rows differ only by one in k0, yet their values are far apart, which is what
    // stepping k0 between calls relies on.
    const std::vector<Case> cases = {
        {0, 0, "", 0, 0x5ac398e5bae4aeecULL, 0.3545470772613891},
        {1, 0, "", 0, 0x266b97a3e338c917ULL, 0.15007922888910052},
        {kK0, kK1, "req_123", 7, 0x3facbe341be61df8ULL, 0.2487295987338246},
        {kU64Max, 0x0123456789abcdefULL, "\xc3\xbc" "ber-request", kU32Max, 0xc1f00dd03f04100aULL,
         0.7575691827214686},
    };
    for (const auto& c : cases) {
        std::string message = c.key;
        // The byte 0xff cannot occur in UTF-8 text, so it marks the end of the key without doubt,
        // even for the non-ASCII key in the last row.
        message.push_back('\xff');
        // Appends four bytes, lowest first, whatever the machine's own byte order. A count of 7
        // adds 07 00 00 00, and the largest count adds ff four times.
        for (int shift = 0; shift < 32; shift += 8) message.push_back(static_cast<char>((c.n >> shift) & 0xff));
        EXPECT_EQ(throttle_backoff::siphash_1_3(c.k0, c.k1, message), c.hash) << c.key;
        // Compared for exact equality, not nearness: the same keys, text and count must give the
        // same double to the last bit, because later tests recompute a draw and derive the
        // expected delay from it.
        EXPECT_EQ(throttle_backoff::jitter_unit_keyed(c.k0, c.k1, c.key, c.n), c.unit) << c.key;
    }
}

// Establishes the rule the later "jitters by" tests build on: a draw uses the current thread keys
// and then adds one to k0. Reading the keys just before a decision therefore tells which unit that
// decision will draw.
TEST(JitterUnit, UsesTheThreadKeysAndStepsTheFirstAfterEveryCall) {
    // Must be read before the first draw, because afterwards k0 has already moved on and the value
    // could not be recomputed from it directly.
    const auto before = throttle_backoff::thread_jitter_keys();
    EXPECT_EQ(throttle_backoff::thread_jitter_keys(), before) << "reading the keys does not step them";
    const double first = throttle_backoff::jitter_unit("req_a", 3);
    EXPECT_EQ(first, throttle_backoff::jitter_unit_keyed(before.k0, before.k1, "req_a", 3));
    const auto after = throttle_backoff::thread_jitter_keys();
    // Exactly one step per draw. Two draws inside one call would show here as a difference of 2.
    EXPECT_EQ(after.k0, before.k0 + 1);
    EXPECT_EQ(after.k1, before.k1);
    const double second = throttle_backoff::jitter_unit("req_a", 3);
    EXPECT_EQ(second, throttle_backoff::jitter_unit_keyed(before.k0 + 1, before.k1, "req_a", 3));
    EXPECT_NE(first, second) << "the same key and count give another value on the next call";
}

TEST(JitterUnit, EachThreadDrawsItsOwnKeys) {
    const auto here = throttle_backoff::thread_jitter_keys();
    throttle_backoff::JitterKeys there;
    std::thread other([&there] { there = throttle_backoff::thread_jitter_keys(); });
    // The join comes before the comparison so that the other thread's write to the captured
    // variable is complete and visible, and so that the variable outlives its use.
    other.join();
    EXPECT_NE(here, there);
}

// The upper end is open: a unit of exactly 1 must not come out, while 0 may. Only seven different
// counts are used for 20000 draws, so the spread has to come from the key stepping between calls.
TEST(JitterUnit, StaysInTheUnitIntervalAndSpreadsOverIt) {
    constexpr int kDraws = 20000;
    double sum = 0;
    int below_quarter = 0;
    int above_three_quarters = 0;
    for (int i = 0; i < kDraws; ++i) {
        const double u = throttle_backoff::jitter_unit("req_spread", static_cast<std::uint32_t>(i % 7));
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        sum += u;
        // The comparison yields 0 or 1 and is added as a number, which counts the draws in each
        // outer quarter.
        below_quarter += u < 0.25;
        above_three_quarters += u >= 0.75;
    }
    // Generous bounds: a uniform mean strays by about 0.002 here.
    EXPECT_NEAR(sum / kDraws, 0.5, 0.03);
    // A uniform source puts about 5000 of the 20000 draws in each outer quarter; the limit of 4000
    // leaves ample room for chance but catches values that crowd around the middle, which the mean
    // alone would miss.
    EXPECT_GT(below_quarter, kDraws / 5);
    EXPECT_GT(above_three_quarters, kDraws / 5);
}

// ---- backoff delay ----

TEST(BackoffDelay, ScalesCapsAndJittersOverTheUpperHalf) {
    // The full delay is base × multiplier^n, cut to the maximum, and u then picks a point from
    // half of it (u = 0) to all of it (u = 1). With base 100, multiplier 1.5 and n = 2 the full
    // delay is 225 ms and the half is 112.5 ms.
    struct Case {
        Backoff backoff;
        std::uint32_t n;
        double u;
        rt::Duration delay;
    };
    const auto doubling = exponential(1000, 2.0, 60000);
    // The cap applies before the jitter: for n = 6 the doubling gives 64 s, cut to 60 s, so u = 0
    // yields 30 s and not 32 s. A NaN unit counts as 0. A power that overflows to infinity ends at
    // the maximum, and a maximum too large for the duration type ends at kFarFuture.
    const std::vector<Case> cases = {
        {Backoff{}, 0, 0.7, 0ns},
        {Backoff{}, kU32Max, 1.0, 0ns},
        {doubling, 0, 0.0, 500ms},
        {doubling, 0, 0.5, 750ms},
        {doubling, 0, 1.0, 1000ms},
        {doubling, 1, 0.0, 1000ms},
        {doubling, 3, 1.0, 8000ms},
        {doubling, 5, 1.0, 32000ms},
        {doubling, 6, 1.0, 60000ms},  // 64 s capped
        {doubling, 6, 0.0, 30000ms},
        {doubling, 40, 1.0, 60000ms},
        {doubling, kU32Max, 1.0, 60000ms},  // the power is infinite
        {doubling, 0, -3.0, 500ms},         // u clamped to [0, 1]
        {doubling, 0, 7.0, 1000ms},
        {doubling, 0, std::nan(""), 500ms},
        {exponential(100, 1.5, 2000), 2, 1.0, 225ms},
        {exponential(100, 1.5, 2000), 2, 0.0, 112500us},
        {exponential(250, 1.0, 250), 9, 1.0, 250ms},
        {exponential(10000, 4.0, 60000), 1, 1.0, 40000ms},
        {exponential(0, 2.0, 60000), 3, 1.0, 0ns},
        {exponential(0, 2.0, 60000), kU32Max, 1.0, 60000ms},  // 0 × inf: the maximum
        {exponential(kU64Max, 4.0, kU64Max), kU32Max, 1.0, rt::kFarFuture},
    };
    // The rows carry no label of their own, so one is put together from the inputs; is_none()
    // separates the immediate backoff from the exponential one.
    for (const auto& c : cases) {
        const std::string label = (c.backoff.is_none() ? std::string("none") : "exponential") + " n=" +
                                  std::to_string(c.n) + " u=" + std::to_string(c.u);
        expect_near(c.backoff.delay(c.n, c.u), c.delay, label);
    }
}

// ---- expected first byte ----

TEST(ExpectedFirstByte, RungValuesOverConfiguredOnesAtLeastOneMillisecond) {
    // The estimate is base + rate × tokens / 1,000,000 in seconds. With a base of 2, a rate of 240
    // and 500,000 tokens that is 2 + 120 = 122 s. Base and rate fall back to the configured values
    // separately, so a rung may set just one of them.
    struct Case {
        std::optional<double> rung_base, rung_rate;
        rt::Duration timeout;
        double rate;
        double tokens;
        rt::Duration expected;
        std::string label;
    };
    // A rung value of 0.0 counts as set: the "at least one millisecond" row has a configured
    // time-out of 10 s, yet 0 + 0 gives the 1 ms floor. Negative and NaN bases end at the same
    // floor, while sums too large for a duration stop at kFarFuture instead of overflowing.
    const std::vector<Case> cases = {
        {2.0, 240.0, 10s, 0, 500000, 122s, "rung base and rate"},
        {2.0, std::nullopt, 10s, 240, 500000, 122s, "rung base, configured rate"},
        {std::nullopt, 10.0, 10s, 240, 1000000, 20s, "configured time-out, rung rate"},
        {std::nullopt, std::nullopt, 10s, 0, 123456, 10s, "configured time-out alone"},
        {std::nullopt, std::nullopt, 1500ms, 100, 20000, 3500ms, "configured time-out and rate"},
        {std::nullopt, std::nullopt, 2s + 250ms, 0, 0, 2250ms, "fractional time-out"},
        {2.0, 240.0, 10s, 0, -500000, 2s, "negative tokens count as none"},
        {2.0, 240.0, 10s, 0, std::nan(""), 2s, "unknown tokens count as none"},
        {0.0, 0.0, 10s, 0, 500000, 1ms, "at least one millisecond"},
        {std::nullopt, std::nullopt, 0s, 0, 0, 1ms, "no time-out configured"},
        {-30.0, 0.0, 10s, 0, 0, 1ms, "negative base"},
        {std::nan(""), 0.0, 10s, 0, 0, 1ms, "NaN base"},
        {1e300, 0.0, 10s, 0, 0, rt::kFarFuture, "huge base saturates"},
        {2.0, 1e300, 10s, 0, 1e300, rt::kFarFuture, "huge product saturates"},
    };
    for (const auto& c : cases) {
        Timing timing = base_timing();
        timing.first_byte_timeout = c.timeout;
        timing.first_byte_seconds_per_million_input_tokens = c.rate;
        timing.estimated_input_tokens = c.tokens;
        DeploymentWire rung;
        // Assigned as optionals, so an empty one stays empty on the rung and lets the configured
        // time-out or rate through.
        rung.time_to_first_byte_base_seconds = c.rung_base;
        rung.time_to_first_byte_seconds_per_million_input_tokens = c.rung_rate;
        expect_near(waterfall::expected_first_byte(timing, rung), c.expected, c.label);
    }
}

// ---- successor ----

DeploymentWire open_rung() { return DeploymentWire{}; }

// Setting the list, even to an empty one, differs from leaving it unset. An empty list admits no
// failure class, whereas a rung without a list is open to any failure that may fail over.
DeploymentWire failover_only(std::vector<std::string> list) {
    DeploymentWire rung;
    rung.failover_only_on = std::move(list);
    return rung;
}

// First the total limit and the deadline can rule everything out. After that one way forward is
// enough: another try on the same rung, or a later rung that takes the failure. A rung with a list
// goes by the list alone; an open rung needs the failover flag, or a refusal with refusal failover
// switched on.
TEST(SuccessorPossible, LimitsDeadlineSameRungAndLaterRungs) {
    struct Case {
        std::string label;
        // The defaults describe a first attempt on the first rung that failed with no flag set, so
        // each row names only what matters to it and anything unnamed gives no way forward.
        std::uint32_t max_total = 10, same_limit = 3;
        std::vector<DeploymentWire> route;
        rt::Duration deadline_from_now = 60s;
        std::uint32_t attempts = 1, same_attempts = 1;
        std::optional<std::size_t> depth = 0;
        FailureClass failure_class = FailureClass::transport;
        bool retryable = false, failover_eligible = false, refusal_failover = false;
        bool expected = false;
    };
    const auto route = [](std::vector<DeploymentWire> rungs) { return rungs; };
    // The rows for the limit and the deadline set both flags and offer an open rung, so nothing
    // but the limit under test can cause the "no". The largest depth guards the index arithmetic:
    // depth + 1 would wrap to 0 and wrongly make the first rung a candidate.
    const std::vector<Case> cases = {
        {.label = "total limit reached", .route = route({open_rung(), open_rung()}), .attempts = 10,
         .retryable = true, .failover_eligible = true},
        {.label = "total limit passed", .route = route({open_rung(), open_rung()}), .attempts = 11,
         .retryable = true, .failover_eligible = true},
        {.label = "deadline now", .route = route({open_rung(), open_rung()}), .deadline_from_now = 0s,
         .retryable = true, .failover_eligible = true},
        {.label = "deadline passed", .route = route({open_rung(), open_rung()}), .deadline_from_now = -5s,
         .retryable = true, .failover_eligible = true},
        {.label = "one nanosecond left", .route = route({open_rung()}), .deadline_from_now = 1ns,
         .retryable = true, .expected = true},
        {.label = "same rung again", .route = route({open_rung()}), .retryable = true, .expected = true},
        {.label = "same rung used up, no later rung", .route = route({open_rung()}), .same_attempts = 3,
         .retryable = true},
        {.label = "same rung used up, later open rung", .route = route({open_rung(), open_rung()}),
         .same_attempts = 3, .retryable = true, .failover_eligible = true, .expected = true},
        {.label = "failover to an open rung", .route = route({open_rung(), open_rung()}),
         .failover_eligible = true, .expected = true},
        {.label = "no flag, open rung does not count", .route = route({open_rung(), open_rung()})},
        {.label = "no flag, later rung admits the class",
         .route = route({open_rung(), failover_only({"timeout"})}), .failure_class = FailureClass::timeout,
         .expected = true},
        {.label = "no flag, later rung bars the class",
         .route = route({open_rung(), failover_only({"transport"})}), .failure_class = FailureClass::timeout},
        {.label = "refusal failover opens an open rung", .route = route({open_rung(), open_rung()}),
         .failure_class = FailureClass::refusal, .refusal_failover = true, .expected = true},
        {.label = "eligible, later rung barred by an empty list", .route = route({open_rung(), failover_only({})}),
         .failover_eligible = true},
        {.label = "eligible, barred rung then open rung",
         .route = route({open_rung(), failover_only({"timeout"}), open_rung()}), .failover_eligible = true,
         .expected = true},
        {.label = "admitting rung lies before the current depth",
         .route = route({failover_only({"transport"}), open_rung()}), .depth = 1},
        {.label = "depth at the last rung", .route = route({open_rung(), open_rung()}), .depth = 1,
         .failover_eligible = true},
        {.label = "depth beyond the route", .route = route({open_rung(), open_rung()}), .depth = 7,
         .failover_eligible = true},
        {.label = "depth at the largest index", .route = route({open_rung()}),
         .depth = std::numeric_limits<std::size_t>::max(), .failover_eligible = true},
        {.label = "no depth: every rung is a candidate", .route = route({open_rung()}), .depth = std::nullopt,
         .failover_eligible = true, .expected = true},
        {.label = "no depth, admitting first rung", .route = route({failover_only({"transport"})}),
         .depth = std::nullopt, .expected = true},
        {.label = "empty route", .route = {}, .depth = std::nullopt, .failover_eligible = true},
    };
    for (const auto& c : cases) {
        // A refusal is built through its own factory because it carries a reason; the other
        // classes need none.
        auto failure = c.failure_class == FailureClass::refusal ? errors::Failure::refusal(errors::RefusalReason::cbrn)
                                                                : failure_of(c.failure_class);
        // Both flags are overwritten for every row, so whatever the factories set by default for a
        // class cannot affect the outcome.
        failure.retryable_same_deployment = c.retryable;
        failure.failover_eligible = c.failover_eligible;
        const bool possible = waterfall::successor::successor_possible(
            c.max_total, c.same_limit, c.route, kNow + c.deadline_from_now, c.attempts, c.same_attempts, c.depth,
            failure, c.refusal_failover, kNow);
        EXPECT_EQ(possible, c.expected) << c.label;
    }
}

// ---- throttled re-dial ----

Timing redial_timing(ThrottleRedial policy) {
    // The backoff stays unset, which selects the policy's own doubling. Once a test also sets a
    // backoff, that backoff decides the delay and the policy only decides whether and how often to
    // re-dial.
    Timing timing = base_timing();
    timing.throttle_redial = policy;
    return timing;
}

// Collects the delays of 400 decisions with the same number of re-dials done, so the full delay
// stays fixed and only the jitter moves. The attempt count rises with i, and refused decisions are
// left out of the count for expect_within to notice.
Spread redial_spread(const Timing& timing, const DeploymentWire& rung, const errors::Failure& failure,
                     std::uint32_t redials_done) {
    Spread spread;
    for (int i = 0; i < kSamples; ++i) {
        const auto delay = throttle_backoff::redial_decision(timing, rung, failure, redials_done,
                                                             redials_done + 1 + static_cast<std::uint32_t>(i), kNow);
        if (delay) spread.add(*delay);
    }
    return spread;
}

// The full delay is base × 2^(re-dials done), cut to the maximum, and the jitter covers its upper
// half. After one re-dial 500 ms becomes 1000 ms, giving 500 to 1000 ms; after five it would be 16
// s and is cut to 8 s, giving 4 to 8 s.
TEST(RedialDecision, OwnDoublingHalfJitteredAndCapped) {
    struct Case {
        ThrottleRedial policy;
        std::uint32_t redials_done;
        rt::Duration low, high;
        std::string label;
    };
    // A policy reads as re-dials allowed, base and maximum in milliseconds. The rows with huge
    // counts or bases check that neither the power nor the product wraps around to a small delay,
    // and 3 ms checks that halving gives 1.5 ms and not a whole number.
    const std::vector<Case> cases = {
        {{5, 500, 8000}, 0, 250ms, 500ms, "first re-dial"},
        {{5, 500, 8000}, 1, 500ms, 1000ms, "second re-dial"},
        {{5, 500, 8000}, 2, 1000ms, 2000ms, "third re-dial"},
        {{9, 500, 8000}, 5, 4000ms, 8000ms, "capped at the maximum"},
        {{kU32Max, 1, 8000}, 31, 4000ms, 8000ms, "2^31 ms capped"},
        {{kU32Max, 1, 8000}, 40, 4000ms, 8000ms, "the power saturates at 2^32 - 1"},
        {{kU32Max, kU64Max / 2, 8000}, 3, 4000ms, 8000ms, "an overflowing product is unbounded"},
        {{5, 3, 3}, 0, 1500us, 3ms, "an odd number of milliseconds halves exactly"},
    };
    for (const auto& c : cases) {
        // The largest budget keeps the rung from limiting the rows with 31 or 40 re-dials done,
        // leaving the policy's count as the only limit.
        DeploymentWire rung = redial_rung(kU32Max);
        const auto spread = redial_spread(redial_timing(c.policy), rung, failure_of(FailureClass::throttled),
                                          c.redials_done);
        expect_within(spread, c.low, c.high, c.label);
    }
}

// A re-dial needs a throttled failure, a policy, and fewer re-dials done than both policy and
// budget allow. Its delay may not exceed the expected first byte, and both together must fit
// before the deadline. A positive Retry-After up to the policy's maximum gives the delay without
// jitter; above it there is no re-dial.
TEST(RedialDecision, WhetherToRedialAtAll) {
    struct Case {
        std::string label;
        std::optional<ThrottleRedial> admission_policy = ThrottleRedial{5, 500, 8000};
        std::optional<ThrottleRedial> rung_policy;
        std::uint32_t budget = 5;
        FailureClass failure_class = FailureClass::throttled;
        std::uint32_t redials_done = 0;
        std::optional<std::uint32_t> retry_after;
        rt::Duration first_byte_timeout = 10s;
        rt::Duration deadline_from_now = 300s;
        std::optional<rt::Duration> exact;  // the delay when it is not jittered
        bool redial = true;
    };
    // The rows near a limit are chosen so that chance cannot decide them. The first delay is 250
    // to 500 ms: a deadline 10.2 s away leaves 200 ms after the first byte, too little for any
    // draw, and 10.5 s leaves 500 ms, enough for each. With a base of 1000 the shortest delay is
    // 500 ms, above the 300 ms first byte.
    const std::vector<Case> cases = {
        {.label = "policy and budget allow it"},
        {.label = "no policy anywhere", .admission_policy = std::nullopt, .redial = false},
        {.label = "the rung's policy alone", .admission_policy = std::nullopt,
         .rung_policy = ThrottleRedial{1, 500, 8000}},
        {.label = "the rung's policy wins", .rung_policy = ThrottleRedial{1, 500, 8000}, .redials_done = 1,
         .redial = false},
        {.label = "budget 0 disables re-dials", .admission_policy = ThrottleRedial{9, 500, 8000}, .budget = 0,
         .redial = false},
        {.label = "budget limits the policy", .admission_policy = ThrottleRedial{9, 500, 8000}, .budget = 2,
         .redials_done = 2, .redial = false},
        {.label = "policy limits the budget", .admission_policy = ThrottleRedial{2, 500, 8000}, .budget = 9,
         .redials_done = 2, .redial = false},
        {.label = "one re-dial left", .admission_policy = ThrottleRedial{9, 500, 8000}, .budget = 2,
         .redials_done = 1},
        {.label = "not throttled", .failure_class = FailureClass::transport, .redial = false},
        {.label = "Retry-After above the maximum", .retry_after = 30, .redial = false},
        {.label = "Retry-After at the maximum", .retry_after = 8, .exact = 8s},
        {.label = "Retry-After 0 changes nothing", .retry_after = 0},
        {.label = "delay longer than the first byte", .admission_policy = ThrottleRedial{5, 1000, 8000},
         .first_byte_timeout = 300ms, .redial = false},
        {.label = "first byte plus delay past the deadline", .deadline_from_now = 10200ms, .redial = false},
        {.label = "first byte plus delay just fits", .deadline_from_now = 10500ms},
        {.label = "first byte past the deadline", .deadline_from_now = 5s, .redial = false},
        {.label = "deadline passed", .deadline_from_now = -1s, .redial = false},
        {.label = "huge policy values", .admission_policy = ThrottleRedial{5, kU64Max, kU64Max}, .redial = false},
    };
    for (const auto& c : cases) {
        Timing timing = base_timing();
        timing.throttle_redial = c.admission_policy;
        timing.first_byte_timeout = c.first_byte_timeout;
        timing.request_deadline = kNow + c.deadline_from_now;
        DeploymentWire rung = redial_rung(c.budget);
        rung.throttle_redial = c.rung_policy;
        const auto failure = failure_of(c.failure_class, c.retry_after);
        const auto delay = throttle_backoff::redial_decision(timing, rung, failure, c.redials_done, 1, kNow);
        EXPECT_EQ(delay.has_value(), c.redial) << c.label;
        // A missing delay was already judged by the check above, so the row ends here and the
        // optional is not read while empty.
        if (!delay) continue;
        if (c.exact) {
            EXPECT_EQ(*delay, *c.exact) << c.label;
        } else {
            // Picks the policy the way the decision should: the rung's own one if it has one,
            // otherwise the admission's.
            const auto& policy = c.rung_policy ? *c.rung_policy : *c.admission_policy;
            // No cap is needed, because the rows that reach this point have at most one re-dial
            // done and stay below their maximum: 500 << 1 is 1000, so the delay must lie in 500 to
            // 1000 ms.
            const auto full = std::chrono::milliseconds(policy.base_delay_ms << c.redials_done);
            EXPECT_GE(*delay, full / 2) << c.label;
            EXPECT_LE(*delay, full) << c.label;
        }
    }
}

// The admission's policy would give 4 to 8 s, which also fits under the 10 s first byte. Using the
// wrong policy would therefore show as a delay out of range and not as a refusal.
TEST(RedialDecision, RungPolicyReplacesTheAdmissionPolicy) {
    Timing timing = redial_timing({5, 8000, 8000});
    DeploymentWire rung = redial_rung();
    rung.throttle_redial = ThrottleRedial{5, 100, 100};
    const auto spread = redial_spread(timing, rung, failure_of(FailureClass::throttled), 0);
    expect_within(spread, 50ms, 100ms, "the rung's 100 ms, not the admission's 8 s");
}

// One re-dial done and an attempt count of 4 are unequal on purpose: the first sets the doubling,
// the second goes into the hash. Mixing them up would give another unit and miss the expected
// delay.
TEST(RedialDecision, OwnDoublingJittersByTheAttemptCount) {
    const Timing timing = redial_timing({5, 500, 8000});
    // Read before the decision, whose draw steps the thread's first key.
    const auto keys = throttle_backoff::thread_jitter_keys();
    const auto delay =
        throttle_backoff::redial_decision(timing, redial_rung(), failure_of(FailureClass::throttled), 1, 4, kNow);
    ASSERT_TRUE(delay);
    const double u = throttle_backoff::jitter_unit_keyed(keys.k0, keys.k1, timing.request_id, 4);
    // One re-dial done doubles 500 ms to 1 s, so the delay is 500 ms plus up to 500 ms more; a
    // unit of 0.4 would give 700 ms.
    expect_near(*delay, 500ms + rt::seconds_saturating(0.5 * u), "half of 1 s plus its jittered share");
}

// The backoff replaces the policy's doubling and its limits: a 30 s Retry-After is accepted
// although it exceeds both the policy's 8 s and the 10 s first byte. The delay is the larger of
// backoff and Retry-After, a Retry-After above the backoff's maximum stops the re-dial, and
// without an exponential backoff any positive one does.
TEST(RedialDecision, AdmissionBackoffDecidesTheDelay) {
    struct Case {
        std::string label;
        Backoff backoff;
        std::uint32_t redials_done = 0;
        std::optional<std::uint32_t> retry_after;
        rt::Duration deadline_from_now = 300s;
        // Bounds of the delay; nothing when there is no re-dial.
        std::optional<Bounds> range;
    };
    const auto doubling = exponential(1000, 2.0, 60000);
    // The delay must be strictly shorter than the slack, the time to the deadline less the first
    // byte. A 30 s delay with 40 s left has exactly 30 s of slack and is turned down; an immediate
    // re-dial fails with none and passes with one nanosecond.
    const std::vector<Case> cases = {
        {.label = "exponential, first re-dial", .backoff = doubling, .range = between(500ms, 1000ms)},
        {.label = "exponential, third re-dial", .backoff = doubling, .redials_done = 2, .range = between(2s, 4s)},
        {.label = "exponential, Retry-After raises the delay", .backoff = doubling, .retry_after = 30,
         .range = between(30s, 30s)},
        {.label = "exponential, Retry-After at the backoff maximum", .backoff = doubling, .retry_after = 60,
         .range = between(60s, 60s)},
        {.label = "exponential, Retry-After above the backoff maximum", .backoff = doubling, .retry_after = 61},
        {.label = "exponential, Retry-After beyond the slack", .backoff = doubling, .retry_after = 30,
         .deadline_from_now = 40s},
        {.label = "exponential, delay beyond the slack", .backoff = doubling, .deadline_from_now = 10400ms},
        {.label = "exponential, delay within the slack", .backoff = doubling, .deadline_from_now = 11500ms,
         .range = between(500ms, 1000ms)},
        {.label = "none, immediately", .backoff = Backoff{}, .range = between(0s, 0s)},
        {.label = "none, Retry-After 0", .backoff = Backoff{}, .retry_after = 0, .range = between(0s, 0s)},
        {.label = "none, positive Retry-After", .backoff = Backoff{}, .retry_after = 1},
        {.label = "none, no slack left", .backoff = Backoff{}, .deadline_from_now = 10s},
        {.label = "none, one nanosecond of slack", .backoff = Backoff{}, .deadline_from_now = 10s + 1ns,
         .range = between(0s, 0s)},
        {.label = "first byte past the deadline", .backoff = Backoff{}, .deadline_from_now = 5s},
    };
    for (const auto& c : cases) {
        Timing timing = redial_timing({5, 500, 8000});
        timing.backoff = c.backoff;
        timing.request_deadline = kNow + c.deadline_from_now;
        const auto failure = failure_of(FailureClass::throttled, c.retry_after);
        // A hundred draws per row, since one lucky jitter value could hide a refusal or a delay
        // out of bounds.
        for (int i = 0; i < kSamples / 4; ++i) {
            const auto delay = throttle_backoff::redial_decision(timing, redial_rung(), failure, c.redials_done,
                                                                 static_cast<std::uint32_t>(i), kNow);
            // Ends the test on a mismatch, so that past the next line a delay implies a range and
            // reading the bounds is valid.
            ASSERT_EQ(delay.has_value(), c.range.has_value()) << c.label;
            if (!delay) continue;
            EXPECT_GE(*delay, c.range->first) << c.label;
            EXPECT_LE(*delay, c.range->second) << c.label;
        }
    }
}

// The counterpart to the own-doubling test: with the same inputs, one re-dial done and attempt
// count 4, the unit now comes from the re-dial count. That count also sets the power, so the delay
// lies between 1 and 2 s.
TEST(RedialDecision, AdmissionBackoffJittersByTheRedialCount) {
    Timing timing = redial_timing({5, 500, 8000});
    timing.backoff = exponential(1000, 2.0, 60000);
    const auto keys = throttle_backoff::thread_jitter_keys();
    const auto delay =
        throttle_backoff::redial_decision(timing, redial_rung(), failure_of(FailureClass::throttled), 1, 4, kNow);
    ASSERT_TRUE(delay);
    const double u = throttle_backoff::jitter_unit_keyed(keys.k0, keys.k1, timing.request_id, 1);
    expect_near(*delay, timing.backoff->delay(1, u), "the backoff's second delay");
}

// ---- same-rung retry ----

std::string describe(const request_policy::SameRungRetry& retry) {
    // Turns each outcome into text so that a failed comparison prints something readable. An
    // immediate retry reads "0 ns" and so stays distinct from a refusal.
    if (std::holds_alternative<RetryNotApplicable>(retry)) return "not applicable";
    if (std::holds_alternative<RetryRefused>(retry)) return "refused";
    return std::to_string(std::get<rt::Duration>(retry).count()) + " ns";
}

// "Not applicable" is settled before any timing: a failure not retryable here, attempts used up,
// or no backoff gives that answer even past the deadline. "Refused" means a retry was possible but
// its delay or Retry-After does not fit. The power is the same-rung attempts less one, so three
// attempts give 1000 × 2^2 and a delay of 2 to 4 s.
TEST(SameRungRetry, NotApplicableRefusedOrDelayed) {
    struct Case {
        std::string label;
        std::optional<Backoff> backoff = exponential(1000, 2.0, 60000);
        bool retryable = true;
        std::uint32_t same_attempts = 1;
        std::uint32_t maximum = 3;
        std::optional<std::uint32_t> retry_after;
        rt::Duration deadline_from_now = 300s;
        std::string expected;  // "not applicable", "refused", or "low..high" in milliseconds
    };
    const std::vector<Case> cases = {
        {.label = "not retryable on the same deployment", .retryable = false, .expected = "not applicable"},
        {.label = "same-rung attempts at the maximum", .same_attempts = 3, .expected = "not applicable"},
        {.label = "same-rung attempts above the maximum", .same_attempts = 9, .expected = "not applicable"},
        {.label = "no backoff in the admission", .backoff = std::nullopt, .expected = "not applicable"},
        {.label = "no backoff even past the deadline", .backoff = std::nullopt, .deadline_from_now = -1s,
         .expected = "not applicable"},
        {.label = "exponential, first retry", .expected = "500..1000"},
        {.label = "exponential, no attempt counted yet", .same_attempts = 0, .expected = "500..1000"},
        {.label = "exponential, third retry", .same_attempts = 3, .maximum = 5, .expected = "2000..4000"},
        {.label = "exponential, Retry-After raises the delay", .retry_after = 30, .expected = "30000..30000"},
        {.label = "exponential, Retry-After above the maximum", .retry_after = 61, .expected = "refused"},
        {.label = "exponential, delay beyond the slack", .deadline_from_now = 10400ms, .expected = "refused"},
        {.label = "exponential, delay within the slack", .deadline_from_now = 11500ms, .expected = "500..1000"},
        {.label = "none, immediately", .backoff = Backoff{}, .expected = "0..0"},
        {.label = "none, Retry-After 0", .backoff = Backoff{}, .retry_after = 0, .expected = "0..0"},
        {.label = "none, positive Retry-After", .backoff = Backoff{}, .retry_after = 5, .expected = "refused"},
        {.label = "none, no slack", .backoff = Backoff{}, .deadline_from_now = 10s, .expected = "refused"},
        {.label = "exponential, first byte past the deadline", .deadline_from_now = 5s, .expected = "refused"},
        {.label = "none, first byte past the deadline", .backoff = Backoff{}, .deadline_from_now = 5s,
         .expected = "refused"},
        {.label = "deadline passed", .deadline_from_now = -1s, .expected = "refused"},
    };
    for (const auto& c : cases) {
        Timing timing = base_timing();
        timing.backoff = c.backoff;
        timing.request_deadline = kNow + c.deadline_from_now;
        auto failure = retryable(c.retry_after);
        // Overrides the flag that retryable() has just set, so that the one row with a failure not
        // retryable here can switch it off.
        failure.retryable_same_deployment = c.retryable;
        // An empty rung adds no estimate of its own, so the first byte is the configured 10 s and
        // the slack is the row's deadline less that.
        const DeploymentWire rung;
        for (int i = 0; i < kSamples / 4; ++i) {
            const auto retry =
                request_policy::same_rung_retry(timing, rung, failure, c.same_attempts, c.maximum, kNow);
            // Word outcomes are compared as text and leave the loop turn here, because the number
            // parsing further down would throw on them.
            if (c.expected == "not applicable" || c.expected == "refused") {
                EXPECT_EQ(describe(retry), c.expected) << c.label;
                continue;
            }
            // Stops the test if there is no delay, since std::get below would throw on another
            // alternative.
            ASSERT_TRUE(std::holds_alternative<rt::Duration>(retry)) << c.label << ": " << describe(retry);
            // For "500..1000" the dots start at index 3: the first three characters give 500, and
            // skipping two dots leaves 1000.
            const auto split = c.expected.find("..");
            const auto low = std::chrono::milliseconds(std::stoll(c.expected.substr(0, split)));
            const auto high = std::chrono::milliseconds(std::stoll(c.expected.substr(split + 2)));
            EXPECT_GE(std::get<rt::Duration>(retry), low) << c.label;
            EXPECT_LE(std::get<rt::Duration>(retry), high) << c.label;
        }
    }
}

// The table above checks only that delays stay within their bounds; here 400 draws must also reach
// both halves of the range.
TEST(SameRungRetry, FirstExponentialDelaySpreadsBetweenHalfAndOneSecond) {
    Timing timing = base_timing();
    timing.backoff = exponential(1000, 2.0, 60000);
    Spread spread;
    for (int i = 0; i < kSamples; ++i) {
        const auto retry = request_policy::same_rung_retry(timing, DeploymentWire{}, retryable(), 1, 3, kNow);
        // Outcomes without a delay are skipped, and expect_within then finds the count short.
        if (const auto* delay = std::get_if<rt::Duration>(&retry)) spread.add(*delay);
    }
    expect_within(spread, 500ms, 1000ms, "first same-rung retry");
}

// The retries before this one, attempts less one, feed both the hash and the power. Four attempts
// give n = 3 and a delay between 4 and 8 s. Zero attempts must stay at n = 0 and not wrap to the
// largest count, which would jump straight to the 60 s cap.
TEST(SameRungRetry, JittersByTheRetriesBeforeThisOne) {
    Timing timing = base_timing();
    timing.backoff = exponential(1000, 2.0, 60000);
    struct Case {
        std::uint32_t same_attempts;
        std::uint32_t n;
    };
    for (auto [same_attempts, n] : std::vector<Case>{{0, 0}, {1, 0}, {2, 1}, {4, 3}}) {
        // Read anew on each turn, because every decision draws once and moves the keys on.
        const auto keys = throttle_backoff::thread_jitter_keys();
        const auto retry = request_policy::same_rung_retry(timing, DeploymentWire{}, retryable(), same_attempts, 9, kNow);
        ASSERT_TRUE(std::holds_alternative<rt::Duration>(retry)) << describe(retry);
        const double u = throttle_backoff::jitter_unit_keyed(keys.k0, keys.k1, timing.request_id, n);
        expect_near(std::get<rt::Duration>(retry), timing.backoff->delay(n, u),
                    "same-rung attempts " + std::to_string(same_attempts));
    }
}

// The 122 s estimate exceeds the 60 s deadline, while the configured 10 s would have fitted, so
// the refusal shows that the rung's own values are used. The immediate backoff keeps jitter out of
// it.
TEST(SameRungRetry, TheRungsFirstByteEstimateCounts) {
    Timing timing = base_timing();
    timing.backoff = Backoff{};
    timing.request_deadline = kNow + 60s;
    timing.estimated_input_tokens = 500000;
    DeploymentWire rung;
    rung.time_to_first_byte_base_seconds = 2.0;
    rung.time_to_first_byte_seconds_per_million_input_tokens = 240.0;  // 122 s expected
    EXPECT_EQ(describe(request_policy::same_rung_retry(timing, rung, retryable(), 1, 3, kNow)), "refused");
    timing.throttle_redial = ThrottleRedial{5, 500, 8000};
    // Copied while the slow rate is still set, so the re-dial check sees the same 122 s; changing
    // the original rung later does not affect it.
    DeploymentWire throttled_rung = rung;
    throttled_rung.throttle_redial_budget = 5;
    EXPECT_FALSE(throttle_backoff::redial_decision(timing, throttled_rung, failure_of(FailureClass::throttled), 0, 1,
                                                   kNow));
    // At 10 s per million tokens the estimate is 2 + 5 = 7 s, leaving 53 s of slack, and the same
    // call now allows an immediate retry.
    rung.time_to_first_byte_seconds_per_million_input_tokens = 10.0;  // 7 s expected
    EXPECT_EQ(describe(request_policy::same_rung_retry(timing, rung, retryable(), 1, 3, kNow)), "0 ns");
}

}  // namespace
}  // namespace qvn
