// The process-wide registry of request counters and latency histograms: lock-free atomic
// writes on the request path, one compact JSON snapshot for the host.
#pragma once
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace qvn::metrics {

inline constexpr std::array<std::uint64_t, 15> kBucketBoundsMs = {1,   2,    5,    10,   25,    50,    100,  250,
                                                                  500, 1000, 2500, 5000, 10000, 30000, 60000};

class Histogram {
public:
    void observe(std::chrono::nanoseconds elapsed);
    // Time from `start` to now on the monotonic clock; a start in the future counts as zero.
    void observe_since(std::chrono::steady_clock::time_point start);
    // {"count","sum_ms","buckets":[{"le_ms","count"}…]}
    boost::json::object snapshot() const;

    std::array<std::atomic<std::uint64_t>, 16> buckets{};
    std::atomic<std::uint64_t> count{0};
    std::atomic<std::uint64_t> sum_us{0};
};

struct Registry {
    Histogram time_to_first_byte_ms;
    Histogram request_duration_ms;
    Histogram permit_wait_ms;
    Histogram bridge_call_ms;

    std::atomic<std::uint64_t> completed{0};
    std::atomic<std::uint64_t> incomplete{0};
    std::atomic<std::uint64_t> failed{0};
    std::atomic<std::uint64_t> cancelled{0};
    std::atomic<std::uint64_t> served_requests{0};
    // "escalated_requests" members, indexed by classify_escalation.
    std::array<std::atomic<std::uint64_t>, 5> escalated{};
    std::atomic<std::uint64_t> open_retries{0};
    std::atomic<std::uint64_t> encrypted_reasoning_stripped{0};
    std::atomic<std::uint64_t> encrypted_reasoning_stripped_proactive{0};
    std::atomic<std::uint64_t> settlement_retries{0};
    std::atomic<std::uint64_t> settlement_give_ups{0};
    std::atomic<std::uint64_t> active_requests{0};
};

// Zero at process start, never reset or freed.
extern Registry METRICS;

// 0 project_alias, 1 deployment_pool, 2 provider_dialect, 3 host_policy, 4 other.
std::size_t classify_escalation(std::string_view reason);

// The whole registry as compact JSON, keys in the snapshot order.
std::string snapshot_json(const Registry& registry = METRICS);

}  // namespace qvn::metrics
