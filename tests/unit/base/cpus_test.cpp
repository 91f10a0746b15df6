#include "base/cpus.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace qvn {
namespace cpus_test {

TEST(LockBriefly, TakesAFreeMutexAndWaitsForAHeldOnePastItsSpin) {
    std::mutex mutex;
    {
        auto lock = cpus::lock_briefly(mutex);
        EXPECT_TRUE(lock.owns_lock());
        EXPECT_FALSE(mutex.try_lock());
    }
    // Released with the lock: free again.
    ASSERT_TRUE(mutex.try_lock());

    // Held far longer than the spin: the taker sleeps until the holder lets go, then owns it.
    std::atomic<bool> released{false};
    auto taker = std::async(std::launch::async, [&] {
        auto lock = cpus::lock_briefly(mutex);
        return lock.owns_lock() && released.load();
    });
    EXPECT_EQ(taker.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    released = true;
    mutex.unlock();
    EXPECT_TRUE(taker.get());
}

}  // namespace cpus_test
}  // namespace qvn
