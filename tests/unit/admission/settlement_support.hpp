// Shared pieces of the admission tests: the fake plane (a runtime with a scripted control plane
// behind a real bridge) answering settlements, the request counters read as deltas, diagnostic
// lines captured under a lock (background deliveries write them from runtime threads), and the
// usage event an attempt reports.
#pragma once
#include "bridge/bridge.hpp"
#include "bridge/metrics.hpp"
#include "events/events.hpp"
#include "json/diag.hpp"
#include "rt/runtime.hpp"
#include "rt/tracked.hpp"
#include "support/eventually.hpp"
#include "support/fake_plane.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::test {

// The process-wide counters these modules touch; tests compare two readings.
struct Counters {
    std::uint64_t completed = 0;
    std::uint64_t incomplete = 0;
    std::uint64_t failed = 0;
    std::uint64_t cancelled = 0;
    std::uint64_t served = 0;
    std::uint64_t active = 0;
    std::uint64_t durations = 0;
    std::uint64_t retries = 0;
    std::uint64_t give_ups = 0;
    std::uint64_t permit_waits = 0;
    std::uint64_t permit_wait_us = 0;
    std::uint64_t permit_wait_first_bucket = 0;

    static Counters read() {
        const auto& m = metrics::METRICS;
        return Counters{m.completed.load(),
                        m.incomplete.load(),
                        m.failed.load(),
                        m.cancelled.load(),
                        m.served_requests.load(),
                        m.active_requests.load(),
                        m.request_duration_ms.count.load(),
                        m.settlement_retries.load(),
                        m.settlement_give_ups.load(),
                        m.permit_wait_ms.count.load(),
                        m.permit_wait_ms.sum_us.load(),
                        m.permit_wait_ms.buckets[0].load()};
    }
    // What grew since `before` (every counter here only grows, but active_requests).
    Counters since(const Counters& before) const {
        Counters d;
        d.completed = completed - before.completed;
        d.incomplete = incomplete - before.incomplete;
        d.failed = failed - before.failed;
        d.cancelled = cancelled - before.cancelled;
        d.served = served - before.served;
        d.active = active - before.active;
        d.durations = durations - before.durations;
        d.retries = retries - before.retries;
        d.give_ups = give_ups - before.give_ups;
        d.permit_waits = permit_waits - before.permit_waits;
        d.permit_wait_us = permit_wait_us - before.permit_wait_us;
        d.permit_wait_first_bucket = permit_wait_first_bucket - before.permit_wait_first_bucket;
        return d;
    }
};

// Diagnostic lines written while it lives, from any thread.
class LockedDiag {
public:
    LockedDiag() {
        diag::set_sink_for_tests([this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~LockedDiag() { diag::set_sink_for_tests({}); }
    LockedDiag(const LockedDiag&) = delete;
    LockedDiag& operator=(const LockedDiag&) = delete;

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // The lines of one event, in order.
    std::vector<std::string> of(std::string_view event) const {
        const std::string key = "{\"event\":\"" + std::string(event) + "\"";
        std::vector<std::string> out;
        for (const auto& line : lines())
            if (line.find(key) != std::string::npos) out.push_back(line);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Every settle and abandon is taken.
inline void answer_settlements(Plane& plane) {
    plane.reply("settle", "{}").reply("abandon", "{}");
}

inline events::Event usage_event(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output) {
    events::Usage u;
    u.input_tokens = input;
    u.output_tokens = output;
    return events::Event::Usage{u};
}

inline std::string diag_line(std::string_view json) {
    return std::string(diag::kPrefix) + std::string(json) + "\n";
}

}  // namespace qvn::test
