// Fake servers the provider-client tests run on 127.0.0.1: a scripted HTTP/1.1 server that
// records every request, and a TLS server answering one connection. Nothing here is dialled but
// loopback.
#pragma once
#include "base/ascii.hpp"
#include "support/loopback_listener.hpp"
#include "support/upstream_test_support.hpp"
#include "upstream/http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qvn::upstream::testing {

// One request as the server read it.
struct RecordedRequest {
    std::string method;
    std::string target;
    upstream::http::Headers headers;
    std::string body;
};

// Whether every byte went out (a peer that went away ends it early).
inline bool send_all(int fd, std::string_view bytes) {
    // A send may take only part of the bytes, so the view shrinks from the front until it is
    // empty. Empty input succeeds without a call.
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// A whole HTTP/1.1 answer; the reason phrase is always "Status".
inline std::string response_text(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                                 std::string_view body, bool with_length = true) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // Written after the caller's headers, so a caller that supplies its own framing passes
    // with_length as false. For status 200, a "Connection: close" header and the body "over tls",
    // this line adds "Content-Length: 8".
    if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out.append(body);
    return out;
}

// Waits until the peer closes its side (or the time runs out).
inline bool wait_peer_close(int fd, std::chrono::milliseconds limit, const std::atomic<bool>& stopping) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < until && !stopping) {
        // Waits in slices of 20 ms so that a server being destroyed is noticed long before the
        // limit.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0) {
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // Zero bytes means the peer closed, and an error other than EAGAIN, such as a reset,
            // counts as closed too. Bytes that do arrive are read and dropped.
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
    }
    return false;
}

// Accepts any number of connections, each served on a thread of its own: every request is
// recorded, then answered by the script.
class Http1Server {
public:
    // Writes the answer to one request; returns whether the connection stays open for more.
    using Script = std::function<bool(int fd, const RecordedRequest& request, Http1Server& server)>;

    explicit Http1Server(Script script) : script_(std::move(script)) {
        const auto listener = qvn::test::listen_on_loopback(64);
        listener_ = listener.fd;
        port_ = listener.port;
        // Started last, because the thread uses the listener at once.
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Http1Server() {
        // Set before the sockets are shut down, so that each thread woken by a shutdown sees it
        // and leaves its loop.
        stopping = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Once the acceptor is gone, no connection can be added to open_ or workers_ behind the
        // steps below.
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            // Wakes threads blocked in recv, which has no timeout here. The lock is released
            // before the joins, because a connection thread may still need it to record a request.
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    std::uint16_t port() const { return port_; }
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    int connections() const { return connections_; }
    int closed() const { return closed_; }
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Looks every 5 ms until the limit. With a limit of zero it returns false without looking.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (requests().size() >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    // Counts connections whose serving loop has ended, whichever side ended it.
    bool wait_for_closed(int count, std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (closed_ >= count) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Public so that a script which waits can poll it through its server argument; a script that
    // blocks without doing so holds up the destructor's join.
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> bytes_sent{0};

private:
    void accept_loop() {
        while (!stopping) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping) return;
                continue;
            }
            ++connections_;
            std::lock_guard lock(mutex_);
            // Kept so that the destructor can shut the socket down and wake the thread started
            // next.
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads one request from the socket. Bytes received past its end stay in `pending` for the
    // next call, so requests sent back to back are split correctly. Gives nothing when the peer
    // closes, a read fails or more than 1 MiB has piled up while looking for the end of the head.
    std::optional<RecordedRequest> read_request(int fd, std::string& pending) {
        while (pending.find("\r\n\r\n") == std::string::npos) {
            char buffer[8192];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(n));
            if (pending.size() > (1 << 20)) return std::nullopt;
        }
        std::size_t end = pending.find("\r\n\r\n");
        std::string head = pending.substr(0, end);
        pending.erase(0, end + 4);
        RecordedRequest request;
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        std::size_t s1 = first.find(' ');
        std::size_t s2 = first.find(' ', s1 + 1);
        request.method = first.substr(0, s1);
        // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, so the target is the 3 characters from
        // index 4, "/ok".
        request.target = first.substr(s1 + 1, s2 - s1 - 1);
        // A head that is only a request line has no line break left in it; starting at its size
        // skips the header loop.
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        std::size_t content_length = 0;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(at, next - at);
            std::size_t colon = line.find(':');
            // A line without a colon is kept as a name with an empty value.
            std::string name = line.substr(0, colon);
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            if (ascii::iequals(name, "content-length")) content_length = std::stoul(value);
            request.headers.append(name, value);
            at = next + 2;
        }
        // Part or all of the body may have come with the head, so only the missing bytes are read.
        // Without a Content-Length the body is recorded as empty.
        while (pending.size() < content_length) {
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        request.body = pending.substr(0, content_length);
        pending.erase(0, content_length);
        return request;
    }

    void serve(int fd) {
        std::string pending;
        while (!stopping) {
            auto request = read_request(fd, pending);
            if (!request) break;
            {
                // Recorded before the script answers, so a client that has its answer can rely on
                // the request being in requests().
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            if (!script_(fd, *request, *this)) {
                // Gives the client up to 3 seconds to close first and drains what it still sends,
                // since closing a socket with unread bytes can reset the connection and lose the
                // end of the answer. A script whose body ends with the connection must shut down
                // the socket itself, or the client waits for that end.
                wait_peer_close(fd, std::chrono::seconds(3), stopping);
                break;
            }
        }
        ++closed_;
        ::close(fd);
    }

    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    // Guards requests_ and open_, and workers_ while the acceptor is running.
    mutable std::mutex mutex_;
    std::vector<std::thread> workers_;
    std::vector<int> open_;
    std::vector<RecordedRequest> requests_;
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
};

// A port on 127.0.0.1 that nothing listens on.
inline std::uint16_t closed_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so bind() picks a free one and getsockname() then tells which. listen()
    // is never called on it.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One TLS connection on 127.0.0.1 answered with a fixed response.
class TlsServer {
public:
    explicit TlsServer(const TestCertificate& certificate) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        use_certificate(ctx_, certificate);
        const auto listener = qvn::test::listen_on_loopback(8);
        listener_ = listener.fd;
        port_ = listener.port;
        thread_ = std::thread([this] { serve_one(); });
    }
    ~TlsServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        // Shutting the listener down wakes the thread if no client ever came. The context is freed
        // only after the join, as the thread makes its SSL object from it.
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve_one() {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Limits each receive to 5 seconds, in the handshake as well as the read loop, so a silent
        // client cannot keep the destructor waiting forever.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string received;
            char buffer[4096];
            // Reads up to the blank line that ends the head. Body bytes are kept only if they came
            // in the same reads.
            while (received.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                // Stored before the answer is written, so request() is filled by the time the
                // client has its response. It stays empty if the handshake fails.
                request_ = received;
            }
            std::string answer = response_text(200, {{"Connection", "close"}}, "over tls");
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX* ctx_ = nullptr;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::string request_;
};

}  // namespace qvn::upstream::testing
