// A plain client socket on 127.0.0.1 for the server tests: bytes sent as they are (HTTP/2 frames
// built here too), and what arrives read until a condition, the server's close, or a bound.
#pragma once
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::test {

class RawClient {
public:
    // `read_bound`: how long a read waits when the call names no bound of its own.
    explicit RawClient(std::uint16_t port, std::chrono::milliseconds read_bound = std::chrono::seconds(10))
        : read_bound_(read_bound) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        sockaddr_in local{};
        socklen_t length = sizeof local;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    // The client's own port: the server's peer port for this connection.
    std::uint16_t port() const { return port_; }

    // False once the server no longer takes bytes.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    struct Read {
        std::string bytes;
        bool closed = false;  // the server closed (false when the bound ran out first)
    };
    // Reads while `more(bytes)` holds, until the server closes, or until the bound passes.
    template <class More>
    Read read_while(More more, std::optional<std::chrono::milliseconds> bound = std::nullopt) {
        using namespace std::chrono_literals;
        Read out;
        const auto until = std::chrono::steady_clock::now() + bound.value_or(read_bound_);
        while (more(out.bytes)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[16384];
            auto n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0) {
                out.closed = true;
                break;
            }
            out.bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    Read read_until_closed(std::optional<std::chrono::milliseconds> bound = std::nullopt) {
        return read_while([](const std::string&) { return true; }, bound);
    }
    // Reads until what arrived ends with `ending` (the end of the last answer expected).
    std::string read_until(std::string_view ending, std::optional<std::chrono::milliseconds> bound = std::nullopt) {
        return read_while([&](const std::string& got) { return !got.ends_with(ending); }, bound).bytes;
    }
    // Whether the server has closed the connection, without waiting.
    bool closed_now() {
        for (;;) {
            char buffer[4096];
            auto n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::chrono::milliseconds read_bound_;
};

// An HTTP/2 frame as a client writes it: the 9-byte header, then the payload.
inline std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
    std::string out;
    out += static_cast<char>((payload.size() >> 16) & 0xff);
    out += static_cast<char>((payload.size() >> 8) & 0xff);
    out += static_cast<char>(payload.size() & 0xff);
    out += static_cast<char>(type);
    out += static_cast<char>(flags);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((stream >> shift) & 0xff);
    out += payload;
    return out;
}

}  // namespace qvn::test
