// A multi handle's own descriptors are close-on-exec, and finding libcurl's wake-up pair touches
// no descriptor of the host's: sockets and pipes it made before or during the call, with bytes
// waiting in them or not, keep their flags and their bytes.
#include "upstream/curl_multi.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace curl_multi_test {

using namespace qvn::upstream;

// Each call takes a fresh snapshot from /proc/self/fd. The result is sorted because appeared_since
// runs a binary search over it.
std::vector<int> descriptors() {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::stoi(entry->d_name);
        // Listing the directory opens a descriptor of its own, which is closed before the return,
        // so it is kept out of the snapshot.
        if (fd != ::dirfd(dir)) out.push_back(fd);
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

// Compares by number only, so before must be a sorted snapshot from descriptors(). With {0, 1, 2}
// before and {0, 1, 2, 5, 6} now, the result is {5, 6}; a number closed and reused in between
// doesn't count as new.
std::vector<int> appeared_since(const std::vector<int>& before) {
    std::vector<int> out;
    for (int fd : descriptors())
        if (!std::binary_search(before.begin(), before.end(), fd)) out.push_back(fd);
    return out;
}

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// getsockopt fails on anything that isn't a socket, so pipes give false here rather than an error.
bool unix_socket(int fd) {
    int domain = 0;
    socklen_t length = sizeof domain;
    return ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
}

// n stays at -1 if the ioctl fails, which keeps a failure apart from an empty descriptor's 0.
int unread(int fd) {
    int n = -1;
    ::ioctl(fd, FIONREAD, &n);
    return n;
}

// Owns the handle, so it is cleaned up even when a failed ASSERT or a skip leaves the test early.
struct Multi {
    CURLM* handle;
    ~Multi() {
        if (handle != nullptr) curl_multi_cleanup(handle);
    }
};

// Descriptors the host made: both ends of a pair (or pipe) without close-on-exec, optionally with
// a byte written into it.
struct Decoy {
    int fds[2] = {-1, -1};
    Decoy(int domain_or_pipe, int type, bool with_byte) {
        // A negative domain selects a pipe, and type is then ignored.
        const int made = domain_or_pipe < 0 ? ::pipe(fds) : ::socketpair(domain_or_pipe, type, 0, fds);
        EXPECT_EQ(made, 0);
        if (with_byte) {
            // fds[1] is the write end of a pipe, and either end of a socket pair can be written,
            // so in both cases the byte waits at fds[0].
            EXPECT_EQ(::write(fds[1], "h", 1), 1);
        }
    }
    ~Decoy() {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

TEST(CurlMulti, TheWakeUpPairIsCloseOnExecEmptyAndStillWakes) {
    auto before = descriptors();
    {
        // A plain handle shows what libcurl does by itself. If nothing new appeared, all_of is
        // true for the empty list and the test is skipped too.
        Multi plain{curl_multi_init()};
        auto made = appeared_since(before);
        if (std::all_of(made.begin(), made.end(), close_on_exec)) GTEST_SKIP() << "this libcurl leaves nothing inheritable";
    }
    // Taken again once the plain handle is gone, so that only descriptors of the second handle
    // count as new.
    before = descriptors();
    Multi multi{curl_multi::init_close_on_exec()};
    ASSERT_NE(multi.handle, nullptr);
    auto made = appeared_since(before);
    std::vector<int> pair;
    for (int fd : made) {
        EXPECT_TRUE(close_on_exec(fd)) << "descriptor " << fd;
        if (unix_socket(fd)) pair.push_back(fd);
    }
    ASSERT_EQ(pair.size(), 2u);
    // The ends are in numeric order, which doesn't tell which one libcurl reads from, so both
    // counts are added. After the wake-up one end holds a byte and the other none: 1 + 0 = 1.
    EXPECT_EQ(unread(pair[0]) + unread(pair[1]), 0) << "the byte used to find the pair was left in it";
    ASSERT_EQ(curl_multi_wakeup(multi.handle), CURLM_OK);
    EXPECT_EQ(unread(pair[0]) + unread(pair[1]), 1);
}

TEST(CurlMulti, TheHostsDescriptorsKeepTheirFlagsAndBytes) {
    constexpr int kPipe = -1;
    enum class When { before, during_before_init, during_after_init };
    struct Case {
        const char* name;
        When when;
        int domain;
        int type;
        bool with_byte;
    };
    for (const auto& c : std::vector<Case>{
             {"a pair made before, a byte in it", When::before, AF_UNIX, SOCK_STREAM, true},
             {"a pair made during the call", When::during_before_init, AF_UNIX, SOCK_STREAM, false},
             {"a pair made during the call, a byte in it", When::during_before_init, AF_UNIX, SOCK_STREAM, true},
             {"a pair made after curl's, a byte in it", When::during_after_init, AF_UNIX, SOCK_STREAM, true},
             {"a pair made after curl's", When::during_after_init, AF_UNIX, SOCK_STREAM, false},
             {"a datagram pair made during the call, a byte in it", When::during_before_init, AF_UNIX, SOCK_DGRAM,
              true},
             {"a pipe made during the call, a byte in it", When::during_before_init, kPipe, 0, true},
         }) {
        SCOPED_TRACE(c.name);
        // Declared outside the callback so that the descriptors outlive the call and can be
        // checked after it.
        std::optional<Decoy> decoy;
        if (c.when == When::before) decoy.emplace(c.domain, c.type, c.with_byte);
        // A decoy made before the call is already in this snapshot; one made during it will show
        // up as new and has to be skipped in the last loop.
        auto before = descriptors();
        Multi multi{curl_multi::init_close_on_exec([&]() -> CURLM* {
            // New descriptors take the lowest free numbers, so making the decoy before or after
            // curl_multi_init varies where its numbers fall relative to curl's.
            if (c.when == When::during_before_init) decoy.emplace(c.domain, c.type, c.with_byte);
            CURLM* made = curl_multi_init();
            if (c.when == When::during_after_init) decoy.emplace(c.domain, c.type, c.with_byte);
            return made;
        })};
        ASSERT_NE(multi.handle, nullptr);
        for (int fd : decoy->fds) EXPECT_FALSE(close_on_exec(fd)) << "the host's descriptor " << fd;
        // A byte taken from the decoy would give 0 where 1 is expected, and one left in an empty
        // decoy 1 where 0 is expected.
        EXPECT_EQ(unread(decoy->fds[0]), c.with_byte ? 1 : 0);
        for (int fd : appeared_since(before)) {
            if (fd == decoy->fds[0] || fd == decoy->fds[1]) continue;
            EXPECT_TRUE(close_on_exec(fd)) << "curl's descriptor " << fd;
        }
    }
}

TEST(CurlMulti, NoHandleIsNoHandle) {
    Decoy decoy(AF_UNIX, SOCK_STREAM, true);
    // A null from the callback must come back as null, with the decoy's flag and waiting byte
    // unchanged.
    EXPECT_EQ(curl_multi::init_close_on_exec([]() -> CURLM* { return nullptr; }), nullptr);
    EXPECT_FALSE(close_on_exec(decoy.fds[0]));
    EXPECT_EQ(unread(decoy.fds[0]), 1);
}

}  // namespace curl_multi_test
