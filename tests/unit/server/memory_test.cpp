#include "server/memory.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace qvn {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

memory::IdleInputs inputs(std::size_t permits) {
    return {rt::Semaphore::create(permits), permits, std::make_shared<rt::TaskCounter>(),
            std::make_shared<std::atomic<std::uint64_t>>(0)};
}

TEST(IdleRelease, NeedsFreePermitsNothingInFlightAndNewActivity) {
    auto idle = inputs(2);
    EXPECT_FALSE(memory::should_release(idle, 0, 0));  // never served
    EXPECT_TRUE(memory::should_release(idle, 0, 3));
    {
        auto permit = idle.admission->try_acquire();
        ASSERT_TRUE(permit.has_value());
        EXPECT_FALSE(memory::should_release(idle, 0, 3));
    }
    EXPECT_TRUE(memory::should_release(idle, 0, 3));
    idle.in_flight->add();
    EXPECT_FALSE(memory::should_release(idle, 0, 3));
    idle.in_flight->sub();
    EXPECT_TRUE(memory::should_release(idle, 2, 3));
    EXPECT_FALSE(memory::should_release(idle, 3, 3));
}

TEST(IdleRelease, ReleasesOnceAfterEachPeriodOfActivity) {
    asio::io_context io;
    rt::BlockingPool pool(1);
    auto idle = inputs(1);
    std::atomic<int> releases{0};
    asio::co_spawn(io, memory::reclaim_when_idle(idle, pool, 2ms, [&] { releases.fetch_add(1); }), asio::detached);
    auto run_for = [&](std::chrono::milliseconds d) {
        io.restart();
        io.run_for(d);
    };
    run_for(30ms);
    EXPECT_EQ(releases.load(), 0);  // no activity yet
    idle.activity->fetch_add(1);
    run_for(30ms);
    EXPECT_EQ(releases.load(), 1);
    run_for(30ms);
    EXPECT_EQ(releases.load(), 1);  // idle again: quiet
    idle.in_flight->add();           // a stream still running holds it back
    idle.activity->fetch_add(5);
    run_for(30ms);
    EXPECT_EQ(releases.load(), 1);
    idle.in_flight->sub();
    run_for(30ms);
    EXPECT_EQ(releases.load(), 2);
    io.stop();
}

}  // namespace
}  // namespace qvn
