/*
 * Counts the CPUs open to the calling thread, and takes a mutex by spinning before it blocks.
 */
#include "base/cpus.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace qvn::cpus {

std::size_t available() {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
        const int count = CPU_COUNT(&mask);
        if (count > 0) return static_cast<std::size_t>(count);
    }
    // `hardware_concurrency` may return 0 when the count is unknown.
    return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

std::unique_lock<std::mutex> lock_briefly(std::mutex& mutex) {
    for (int round = 0; round < 64; ++round) {
        // `try_lock` already holds the mutex, so the guard adopts it instead of locking again.
        if (mutex.try_lock()) return std::unique_lock<std::mutex>(mutex, std::adopt_lock);
        relax();
    }
    return std::unique_lock<std::mutex>(mutex);
}

}  // namespace qvn::cpus
