#include "routes/audio/helper/sandbox.hpp"

#include "routes/audio/helper/wire.hpp"

#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qvn::measure_sandbox {

namespace {

std::string named(std::string_view what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::unexpected<std::string> failed(std::string_view what, int error) { return std::unexpected(named(what, error)); }

std::unexpected<Unconfined> refused(std::string_view what, int error) {
    return std::unexpected(Unconfined{named(what, error)});
}

bool limit(int resource, rlim_t value) {
    const rlimit bound{value, value};
    return setrlimit(resource, &bound) == 0;
}

constexpr rlim_t kStackLimit = 8 << 20;

struct FilterDeleter {
    void operator()(void* filter) const { seccomp_release(filter); }
};

}  // namespace

std::expected<void, Unconfined> confine(pid_t parent) {
    // Asked first, then checked: a parent that died before the request was made is already gone.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return refused("PR_SET_PDEATHSIG", errno);
    if (getppid() != parent) return std::unexpected(Unconfined{"the parent is gone", true});
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return refused("PR_SET_NO_NEW_PRIVS", errno);
    // Not dumpable: no core file or crash handler gets the upload's bytes, and no process of
    // the same user may trace this one.
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return refused("PR_SET_DUMPABLE", errno);
    // The gateway hands over fd 0 alone; whatever else a caller left open goes.
    if (close_range(1, ~0u, 0) != 0) return refused("close_range", errno);
    // fd 1 is the one the upload's memory file arrives as.
    if (!limit(RLIMIT_NOFILE, 2)) return refused("RLIMIT_NOFILE", errno);
    if (!limit(RLIMIT_DATA, measure_wire::kMemoryLimit)) return refused("RLIMIT_DATA", errno);
    // The stack is not counted as data: it keeps the usual bound whatever the host's is.
    if (!limit(RLIMIT_STACK, kStackLimit)) return refused("RLIMIT_STACK", errno);
    if (!limit(RLIMIT_CORE, 0)) return refused("RLIMIT_CORE", errno);
    if (!limit(RLIMIT_FSIZE, 0)) return refused("RLIMIT_FSIZE", errno);
    if (!limit(RLIMIT_MEMLOCK, 0)) return refused("RLIMIT_MEMLOCK", errno);
    return {};
}

std::expected<void, std::string> filter_system_calls() {
    std::unique_ptr<void, FilterDeleter> filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (!filter) {
        // libseccomp says no more than that. It refuses the kill-process action when it cannot
        // ask the kernel about it, as under a parent's profile refusing seccomp(): the kernel's
        // own answer says so. (Its load would fall back to prctl(PR_SET_SECCOMP) there, but only
        // for a filter whose action kills a thread, not the process.)
        std::uint32_t action = SECCOMP_RET_KILL_PROCESS;
        if (syscall(SYS_seccomp, SECCOMP_GET_ACTION_AVAIL, 0, &action) != 0)
            return failed("seccomp_init failed: seccomp", errno);
        return std::unexpected(std::string("seccomp_init failed"));
    }
    void* ctx = filter.get();
    // The kernel's own error from the load, not libseccomp's ECANCELED for any of them.
    (void)seccomp_attr_set(ctx, SCMP_FLTATR_API_SYSRAWRC, 1);
    int rc = 0;
    auto allow = [&](int call, auto... conditions) {
        if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, call, sizeof...(conditions), conditions...);
    };
    // Memory: private, non-executable mappings only, which RLIMIT_DATA counts (a shared or
    // grows-down mapping would escape it).
    const scmp_datum_t kind_bits = MAP_SHARED | MAP_PRIVATE | MAP_GROWSDOWN;
    allow(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0),
          SCMP_A3(SCMP_CMP_MASKED_EQ, kind_bits, MAP_PRIVATE));
    allow(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    allow(SCMP_SYS(munmap));
    allow(SCMP_SYS(mremap));
    allow(SCMP_SYS(madvise));
    allow(SCMP_SYS(brk));
    // The answer goes out on the socket, fd 0; nothing else is written. The C library's last
    // words on a fatal error go to standard error, closed here: they fail rather than kill, so
    // that a kill by the filter means a call the measurement should never make.
    allow(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, 0));
    for (int call : {SCMP_SYS(write), SCMP_SYS(writev)}) {
        if (rc == 0) rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EBADF), call, 1, SCMP_A0(SCMP_CMP_EQ, 2));
    }
    allow(SCMP_SYS(clock_gettime));
    allow(SCMP_SYS(gettimeofday));
    // Locks inside the C library, uncontended in one thread.
    allow(SCMP_SYS(futex));
    // abort() on a failed allocation ends the process with its own signal.
    const auto self = static_cast<scmp_datum_t>(getpid());
    allow(SCMP_SYS(rt_sigprocmask));
    allow(SCMP_SYS(getpid));
    allow(SCMP_SYS(gettid));
    allow(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, self));
    allow(SCMP_SYS(rt_sigreturn));
    allow(SCMP_SYS(exit));
    allow(SCMP_SYS(exit_group));
    if (rc != 0) return failed("seccomp_rule_add", -rc);
    rc = seccomp_load(ctx);
    if (rc != 0) return failed("seccomp_load", -rc);
    return {};
}

}  // namespace qvn::measure_sandbox
