#include "upstream/curl_multi.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <vector>

namespace qvn::upstream::curl_multi {

namespace {

// A descriptor by number and by what it refers to, so that a number closed and reused meanwhile
// counts as new.
struct Open {
    int fd;
    dev_t device;
    ino_t inode;
    auto operator<=>(const Open&) const = default;
};

std::vector<Open> open_descriptors() {
    std::vector<Open> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return out;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        int fd = -1;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        auto [at, ec] = std::from_chars(entry->d_name, end, fd);
        if (ec != std::errc() || at != end || fd == own) continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0) out.push_back({fd, st.st_dev, st.st_ino});
    }
    ::closedir(dir);
    std::sort(out.begin(), out.end());
    return out;
}

bool inheritable_unix_stream(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) != 0) return false;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) return false;
    length = sizeof value;
    return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) == 0 && value == SOCK_STREAM;
}

// What waits in a socket: bytes to be read at this end, and bytes written here that the other end
// has not read yet.
struct Queues {
    int unread = 0;
    int unsent = 0;
};

std::optional<Queues> queues(int fd) {
    Queues out;
    if (::ioctl(fd, FIONREAD, &out.unread) != 0 || ::ioctl(fd, SIOCOUTQ, &out.unsent) != 0) return std::nullopt;
    return out;
}

void set_close_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

}  // namespace

// libcurl 7.88 makes a multi handle's wake-up pair with a plain socketpair() and offers no way to
// reach it, so an exec'd child would inherit it. The pair is found without touching a descriptor
// of the host's: among the AF_UNIX stream sockets that appeared during the call and lack
// close-on-exec, curl_multi_wakeup's one byte shows at exactly one reading end and as unread at
// exactly one writing end, and reading it back empties that writer. Nothing here polls the pair
// (curl_multi_poll is never called), so the byte is taken out again.
CURLM* init_close_on_exec(const std::function<CURLM*()>& init) {
    // Two handles made at once would each see the other's byte.
    static std::mutex one_at_a_time;
    std::lock_guard lock(one_at_a_time);
    const auto before = open_descriptors();
    CURLM* multi = init();
    if (multi == nullptr) return nullptr;
    const auto after = open_descriptors();
    std::vector<Open> appeared;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(appeared));

    struct Candidate {
        int fd;
        Queues queued;
    };
    std::vector<Candidate> candidates;
    for (const auto& open : appeared) {
        if (!inheritable_unix_stream(open.fd)) continue;
        if (auto queued = queues(open.fd)) candidates.push_back({open.fd, *queued});
    }
    if (candidates.size() < 2 || curl_multi_wakeup(multi) != CURLM_OK) return multi;

    const Candidate* reader = nullptr;
    const Candidate* writer = nullptr;
    int readers = 0;
    int writers = 0;
    for (const auto& candidate : candidates) {
        auto now = queues(candidate.fd);
        if (!now) return multi;
        if (now->unread == candidate.queued.unread + 1) {
            reader = &candidate;
            ++readers;
        } else if (now->unread != candidate.queued.unread) {
            return multi;
        }
        if (now->unsent > candidate.queued.unsent) {
            writer = &candidate;
            ++writers;
        }
    }
    if (readers != 1 || writers != 1 || reader == writer) return multi;
    char byte = 0;
    if (::recv(reader->fd, &byte, 1, MSG_DONTWAIT) != 1) return multi;
    auto emptied = queues(writer->fd);
    if (!emptied || emptied->unsent != writer->queued.unsent) return multi;
    set_close_on_exec(reader->fd);
    set_close_on_exec(writer->fd);
    return multi;
}

}  // namespace qvn::upstream::curl_multi
