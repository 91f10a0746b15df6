// A provider on 127.0.0.1 for the relay's loopback test and benchmark: it answers every POST
// with a server-sent-events body written piece by piece through a non-blocking socket, counting
// the bytes the client accepted and how long its writes have been refused, and it can fall
// silent while keeping the connection open.
#pragma once
#include "support/loopback_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qvn::relay::loopback {

struct Answer {
    std::vector<std::string> pieces;
    // After the pieces: keep the connection open and send nothing more.
    bool fall_silent = false;
};

class Provider {
public:
    explicit Provider(std::function<Answer()> answer) : answer_(std::move(answer)) {
        const auto listener = qvn::test::listen_on_loopback(16);
        listener_ = listener.fd;
        port_ = listener.port;
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~Provider() {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    std::string url(std::string_view path = "/v1/chat/completions") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Body bytes the client has accepted, over all answers.
    std::uint64_t sent() const { return sent_.load(); }
    // Consecutive 20 ms waits in which the client accepted nothing; 0 while it reads.
    int refused_waits() const { return refused_waits_.load(); }
    int requests() const { return requests_.load(); }

private:
    void accept_loop() {
        while (!stopping_) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Small writes go out at once rather than wait for the client's delayed ACK.
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            std::lock_guard lock(mutex_);
            connections_.push_back(fd);
            workers_.emplace_back([this, fd] {
                serve(fd);
                std::lock_guard inner(mutex_);
                std::erase(connections_, fd);
                ::close(fd);
            });
        }
    }

    // Requests one after another on the connection until the client closes it.
    void serve(int fd) {
        std::string buffer;
        while (!stopping_) {
            if (!read_request(fd, buffer)) return;
            ++requests_;
            Answer answer = answer_();
            std::size_t length = 0;
            for (const auto& piece : answer.pieces) length += piece.size();
            std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n";
            head += answer.fall_silent ? "Connection: close\r\n" : "Content-Length: " + std::to_string(length) + "\r\n";
            head += "\r\n";
            if (!write_all(fd, head, false)) return;
            for (const auto& piece : answer.pieces) {
                if (!write_all(fd, piece, true)) return;
            }
            if (answer.fall_silent) {
                while (!stopping_) {
                    pollfd p{fd, POLLIN, 0};
                    if (::poll(&p, 1, 20) > 0) {
                        char byte;
                        if (::recv(fd, &byte, 1, 0) <= 0) return;
                    }
                }
                return;
            }
        }
    }

    // One request head and its Content-Length body; false when the client went away.
    bool read_request(int fd, std::string& buffer) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!receive(fd, buffer)) return false;
        }
        std::size_t body = 0;
        std::string head = buffer.substr(0, end);
        for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = head.find("content-length:"); at != std::string::npos) {
            body = std::strtoull(head.c_str() + at + 15, nullptr, 10);
        }
        while (buffer.size() < end + 4 + body) {
            if (!receive(fd, buffer)) return false;
        }
        buffer.erase(0, end + 4 + body);
        return true;
    }

    bool receive(int fd, std::string& buffer) {
        char chunk[4096];
        for (;;) {
            if (stopping_) return false;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) == 0) continue;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) return false;
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
    }

    // Writes without blocking, waiting for room in 20 ms steps (counted while the client is
    // refusing bytes).
    bool write_all(int fd, std::string_view bytes, bool counted) {
        while (!bytes.empty()) {
            if (stopping_) return false;
            ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                if (counted) sent_ += static_cast<std::uint64_t>(n);
                refused_waits_ = 0;
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 20) == 0) ++refused_waits_;
        }
        return true;
    }

    std::function<Answer()> answer_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> sent_{0};
    std::atomic<int> refused_waits_{0};
    std::atomic<int> requests_{0};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
};

}  // namespace qvn::relay::loopback
