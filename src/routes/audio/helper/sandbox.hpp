// The measuring helper's confinement. FFmpeg's demuxers read hostile bytes with an appetite no
// list of shapes bounds, so they run in a process of their own whose memory the kernel caps and
// which can do nothing but measure: no new privileges, no core dump, no descriptor but its
// socket, death with its parent, and once its input is mapped only the system calls measuring
// makes.
#pragma once
#include <sys/types.h>

#include <expected>
#include <string>

namespace qvn::measure_sandbox {

// Why a helper is not confined: the step the kernel (or a profile the helper inherited) refused,
// named as "PR_SET_NO_NEW_PRIVS: Operation not permitted"; or its parent is already gone, and
// nobody is left to tell.
struct Unconfined {
    std::string refused;
    bool parent_gone = false;
};

// Before anything is read: dies with `parent` (and exits when that is no longer its parent),
// gains no privileges, dumps no core, holds no descriptor but fd 0, writes no file, and its
// data (heap and private writable mappings) stays within measure_wire::kMemoryLimit.
std::expected<void, Unconfined> confine(pid_t parent);

// Once the input is mapped and its descriptor closed: any system call but memory management,
// the clock, writing to fd 0 and exiting kills the process (SIGSYS). Shared or executable
// mappings are refused too, so the data limit holds for every page it can get. The error names
// what was refused.
std::expected<void, std::string> filter_system_calls();

}  // namespace qvn::measure_sandbox
