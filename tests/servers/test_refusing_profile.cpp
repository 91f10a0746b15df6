// Runs a command under a seccomp profile that refuses one step of the measuring helper's
// confinement, as a container runtime's profile may: the end-to-end tests start a gateway's host
// through it. "seccomp" refuses the seccomp() system call, "no_new_privs" and "pdeathsig" the
// prctl() options of those names; all with EPERM, everything else allowed.
//
//   qvn_test_refusing_profile seccomp|no_new_privs|pdeathsig command [argument...]
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s seccomp|no_new_privs|pdeathsig command [argument...]\n", argv[0]);
        return 2;
    }
    const std::string_view refused = argv[1];
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (ctx == nullptr) {
        std::fprintf(stderr, "seccomp_init failed\n");
        return 1;
    }
    int rc = 0;
    if (refused == "seccomp") {
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(seccomp), 0);
    } else if (refused == "no_new_privs" || refused == "pdeathsig") {
        const scmp_datum_t option = refused == "no_new_privs" ? PR_SET_NO_NEW_PRIVS : PR_SET_PDEATHSIG;
        rc = seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1, SCMP_A0(SCMP_CMP_EQ, option));
    } else {
        std::fprintf(stderr, "no such profile: %s\n", argv[1]);
        return 2;
    }
    // Without CAP_SYS_ADMIN a filter needs no_new_privs first (and the filter then refuses
    // setting it again, which is what the helper asks).
    if (rc == 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) rc = -errno;
    if (rc == 0) rc = seccomp_load(ctx);
    seccomp_release(ctx);
    if (rc != 0) {
        std::fprintf(stderr, "the profile did not load: %s\n", std::strerror(-rc));
        return 1;
    }
    execvp(argv[2], argv + 2);
    std::fprintf(stderr, "%s: %s\n", argv[2], std::strerror(errno));
    return 127;
}
