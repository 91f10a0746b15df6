/*
 * Checks how durations are counted and summed, the exact JSON of an empty registry and how
 * escalation reasons are sorted into classes. The histogram and registry tests build their own
 * objects, so counts from elsewhere in the process cannot reach them. The bucket and sum tests
 * take a new histogram for each duration, because observations add up within one.
 */
#include "bridge/metrics.hpp"

#include <gtest/gtest.h>

namespace qvn {
namespace {

using namespace std::chrono_literals;

TEST(MetricsHistogram, BucketsByWholeMillisecondsRoundedUp) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        std::size_t bucket;
    };
    // A limit belongs to its own bucket: exactly 1ms stays in bucket 0, while 1ms + 1ns rounds up
    // to 2ms and lands in bucket 1. Likewise 2001us rounds up to 3ms, past the 2ms limit, into
    // bucket 2. Negative durations count in bucket 0, and anything above 60s in bucket 15, which
    // has no limit; the largest duration shows that rounding up does not overflow.
    const std::vector<Case> cases = {
        {0ns, 0},          {-5ms, 0},           {1ms, 0},           {1ms + 1ns, 1},      {1500us, 1},
        {2ms, 1},          {2001us, 2},         {10ms, 3},          {999ms, 9},          {1s, 9},
        {60s, 14},         {60s + 1ns, 15},     {60500ms, 15},      {std::chrono::nanoseconds::max(), 15},
    };
    for (const auto& c : cases) {
        metrics::Histogram h;
        h.observe(c.elapsed);
        // Looks at all 16 buckets, since each holds its own observations and not those of the
        // smaller ones: one duration may raise just one of them.
        for (std::size_t i = 0; i < 16; ++i) {
            EXPECT_EQ(h.buckets[i].load(), i == c.bucket ? 1u : 0u) << c.elapsed.count() << "ns bucket " << i;
        }
        EXPECT_EQ(h.count.load(), 1u);
    }
}

TEST(MetricsHistogram, SumIsMicrosecondsWrittenAsMilliseconds) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        double sum_ms;
    };
    // The sum drops what is below a microsecond, so 999ns adds 0, and it is not rounded up to
    // milliseconds as the buckets are: 1500us gives 1.5.
    for (auto [elapsed, sum_ms] : std::vector<Case>{{1ms, 1.0}, {1500us, 1.5}, {60500ms, 60500.0}, {999ns, 0.0}}) {
        metrics::Histogram h;
        h.observe(elapsed);
        EXPECT_EQ(h.snapshot().at("sum_ms").as_double(), sum_ms);
    }
}

TEST(MetricsRegistry, FreshSnapshotShape) {
    metrics::Registry fresh;
    std::string histogram = R"({"count":0,"sum_ms":0.0,"buckets":[{"le_ms":1,"count":0},{"le_ms":2,"count":0},)"
                            R"({"le_ms":5,"count":0},{"le_ms":10,"count":0},{"le_ms":25,"count":0},)"
                            R"({"le_ms":50,"count":0},{"le_ms":100,"count":0},{"le_ms":250,"count":0},)"
                            R"({"le_ms":500,"count":0},{"le_ms":1000,"count":0},{"le_ms":2500,"count":0},)"
                            R"({"le_ms":5000,"count":0},{"le_ms":10000,"count":0},{"le_ms":30000,"count":0},)"
                            R"({"le_ms":60000,"count":0},{"le_ms":null,"count":0}]})";
    // Compared as text, so the order of the members, the 0.0 of an empty sum and the null limit of
    // the last bucket are checked too.
    EXPECT_EQ(metrics::snapshot_json(fresh),
              R"({"requests":{"completed":0,"incomplete":0,"failed":0,"cancelled":0},"served_requests":0,)"
              R"("escalated_requests":{"project_alias":0,"deployment_pool":0,"provider_dialect":0,"host_policy":0,"other":0},)"
              R"("open_retries":0,"encrypted_reasoning_stripped":0,"encrypted_reasoning_stripped_proactive":0,)"
              R"("settlement_retries":0,"settlement_give_ups":0,"active_requests":0,"time_to_first_byte_ms":)" +
                  histogram + R"(,"request_duration_ms":)" + histogram + R"(,"permit_wait_ms":)" + histogram +
                  R"(,"bridge_call_ms":)" + histogram + "}");
}

TEST(MetricsRegistry, EscalationClassification) {
    struct Case {
        const char* reason;
        std::size_t member;
    };
    // The first reason mentions both an alias and a multi-deployment and expects 0, so the alias
    // takes precedence. Case matters: "No Native dialect" is not recognised and falls to 4, as
    // does the empty reason.
    for (auto [reason, member] : std::vector<Case>{{"project-backed alias and multi-deployment", 0},
                                                    {"a multi-deployment pool", 1},
                                                    {"no native wire profile", 2},
                                                    {"no native dialect", 2},
                                                    {"No Native dialect", 4},
                                                    {"Native dialect", 4},
                                                    {"host policy says no", 3},
                                                    {"", 4}}) {
        EXPECT_EQ(metrics::classify_escalation(reason), member) << reason;
    }
}

}  // namespace
}  // namespace qvn
