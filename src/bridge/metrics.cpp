/*
 * Sorts durations into fixed buckets, maps escalation reasons to counter indexes and renders the
 * registry as JSON. Each observation adds to one bucket, so the bucket counts are not cumulative.
 * Writers and the snapshot take no common lock: each atomic is loaded by itself, so a snapshot
 * taken amid updates can show a count that differs from the sum of its buckets.
 */
#include "bridge/metrics.hpp"

#include "json/writer.hpp"

#include <limits>

namespace qvn::metrics {

Registry METRICS;

void Histogram::observe(std::chrono::nanoseconds elapsed) {
    std::uint64_t ns = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
    // Rounded up so that a bucket's bound holds exactly: 1,000,001 ns becomes 2 ms and misses the
    // 1 ms bucket. Zero and negative durations land in the first.
    std::uint64_t ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
    // Starts at the index past the last bound, which keeps durations above 60000 ms.
    std::size_t bucket = kBucketBoundsMs.size();
    for (std::size_t i = 0; i < kBucketBoundsMs.size(); ++i) {
        if (ms <= kBucketBoundsMs[i]) {
            bucket = i;
            break;
        }
    }
    buckets[bucket].fetch_add(1);
    count.fetch_add(1);
    // Whole microseconds only, the rest dropped per observation: 1500 ns adds 1.
    sum_us.fetch_add(ns / 1000);
}

void Histogram::observe_since(std::chrono::steady_clock::time_point start) {
    auto now = std::chrono::steady_clock::now();
    observe(now > start ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - start) : std::chrono::nanoseconds(0));
}

boost::json::object Histogram::snapshot() const {
    boost::json::object o;
    o["count"] = count.load();
    o["sum_ms"] = static_cast<double>(sum_us.load()) / 1000.0;
    boost::json::array list;
    list.reserve(buckets.size());
    for (std::size_t i = 0; i < buckets.size(); ++i) {
        boost::json::object b;
        if (i < kBucketBoundsMs.size()) {
            b["le_ms"] = kBucketBoundsMs[i];
        } else {
            // A null bound marks the overflow bucket.
            b["le_ms"] = nullptr;
        }
        b["count"] = buckets[i].load();
        list.emplace_back(std::move(b));
    }
    o["buckets"] = std::move(list);
    return o;
}

std::size_t classify_escalation(std::string_view reason) {
    // The first match wins, so a reason naming both "project-backed" and "host policy" gives 0.
    // The search is case-sensitive, and a reworded reason falls through to 4 without any error.
    if (reason.find("project-backed") != std::string_view::npos) return 0;
    if (reason.find("multi-deployment") != std::string_view::npos) return 1;
    if (reason.find("native wire profile") != std::string_view::npos) return 2;
    if (reason.find("native dialect") != std::string_view::npos) return 2;
    if (reason.find("host policy") != std::string_view::npos) return 3;
    return 4;
}

std::string snapshot_json(const Registry& r) {
    boost::json::object o;
    boost::json::object requests;
    requests["completed"] = r.completed.load();
    requests["incomplete"] = r.incomplete.load();
    requests["failed"] = r.failed.load();
    requests["cancelled"] = r.cancelled.load();
    o["requests"] = std::move(requests);
    o["served_requests"] = r.served_requests.load();
    boost::json::object escalated;
    // The order must follow classify_escalation's indexes, since position alone ties a name to its
    // counter.
    constexpr std::array<std::string_view, 5> names = {"project_alias", "deployment_pool", "provider_dialect",
                                                       "host_policy", "other"};
    for (std::size_t i = 0; i < names.size(); ++i) escalated[names[i]] = r.escalated[i].load();
    o["escalated_requests"] = std::move(escalated);
    o["open_retries"] = r.open_retries.load();
    o["encrypted_reasoning_stripped"] = r.encrypted_reasoning_stripped.load();
    o["encrypted_reasoning_stripped_proactive"] = r.encrypted_reasoning_stripped_proactive.load();
    o["settlement_retries"] = r.settlement_retries.load();
    o["settlement_give_ups"] = r.settlement_give_ups.load();
    o["active_requests"] = r.active_requests.load();
    o["time_to_first_byte_ms"] = r.time_to_first_byte_ms.snapshot();
    o["request_duration_ms"] = r.request_duration_ms.snapshot();
    o["permit_wait_ms"] = r.permit_wait_ms.snapshot();
    o["bridge_call_ms"] = r.bridge_call_ms.snapshot();
    return encode::compact_json(o);
}

}  // namespace qvn::metrics
