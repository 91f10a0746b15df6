// How many CPUs this process may run on, and how a thread waits on one without leaving it.
#pragma once
#include <cstddef>
#include <mutex>

namespace qvn::cpus {

// The CPUs in the calling thread's affinity mask (what taskset, cpusets and container CPU sets
// leave it), at least 1; the machine's count when the mask cannot be read. Thread pools sized by
// the machine's count instead oversubscribe a process confined to a few CPUs.
std::size_t available();

// One spin-wait pause: the CPU eases off for a moment without giving up the thread's time slice
// (sched_yield gives it away, for milliseconds on a busy machine).
inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes a mutex that is held for a few hundred nanoseconds at a time: a thread that finds it taken
// tries again for about as long before it sleeps, since a sleeping thread is woken only after
// tens of microseconds (a virtual machine's wake-up).
std::unique_lock<std::mutex> lock_briefly(std::mutex& mutex);

}  // namespace qvn::cpus
