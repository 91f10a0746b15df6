#include "rt/event.hpp"
#include "rt/tracked.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace rt_event_test {

using namespace qvn::rt;

// A registered call runs on every set, at once when the event is already set, and never once
// forgotten; the stop request of a task counter reaches its registrations the same way.
TEST(EventCallbacks, RunOnEverySetUntilForgotten) {
    Event event;
    int calls = 0;
    const auto id = event.on_set([&calls] { ++calls; });
    EXPECT_EQ(calls, 0);
    event.set();
    event.reset();
    event.set();
    EXPECT_EQ(calls, 2);
    event.forget(id);
    event.forget(id);  // twice is harmless
    event.set();
    EXPECT_EQ(calls, 2);

    int late = 0;
    const auto late_id = event.on_set([&late] { ++late; });
    EXPECT_EQ(late, 1);  // set already
    event.forget(late_id);

    auto counter = std::make_shared<TaskCounter>();
    int stops = 0;
    int forgotten = 0;
    counter->on_stop([&stops] { ++stops; });
    counter->forget_stop(counter->on_stop([&forgotten] { ++forgotten; }));
    counter->request_stop();
    EXPECT_TRUE(counter->stop_requested());
    EXPECT_EQ(stops, 1);
    EXPECT_EQ(forgotten, 0);
}

// Many registrations forgotten in any order (one per open stream on the server's stop): exactly
// the ones kept run, once each.
TEST(EventCallbacks, ManyForgottenInAnyOrderLeaveExactlyTheKeptOnes) {
    Event event;
    constexpr int kCount = 1000;
    std::vector<int> calls(kCount, 0);
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < kCount; ++i) ids.push_back(event.on_set([&calls, i] { ++calls[i]; }));
    // Every third kept; the others forgotten from both ends inwards.
    std::vector<int> order;
    for (int lo = 0, hi = kCount - 1; lo <= hi; ++lo, --hi) {
        order.push_back(lo);
        if (hi != lo) order.push_back(hi);
    }
    for (int i : order) {
        if (i % 3 != 0) event.forget(ids[i]);
    }
    event.set();
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(calls[i], i % 3 == 0 ? 1 : 0) << i;
}

}  // namespace rt_event_test
