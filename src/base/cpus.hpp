// How many CPUs this process may run on.
#pragma once
#include <cstddef>

namespace qvn::cpus {

// The CPUs in the calling thread's affinity mask (what taskset, cpusets and container CPU sets
// leave it), at least 1; the machine's count when the mask cannot be read. Thread pools sized by
// the machine's count instead oversubscribe a process confined to a few CPUs.
std::size_t available();

}  // namespace qvn::cpus
