// The listener and the accept loop: the listening socket and every accepted connection are
// close-on-exec (and accepted blocking, as Asio's own accept gives them); a burst is taken whole;
// running out of descriptors waits and goes on; a stop while waiting ends the loop cleanly; any
// other accept error stops the server with its text. Raw sockets on 127.0.0.1.
#include "http/server.hpp"
#include "rt/event.hpp"
#include "support/eventually.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace http_server_accept_test {

using namespace qvn;
namespace asio = boost::asio;
using namespace std::chrono_literals;

struct Accepted {
    bool close_on_exec;
    bool non_blocking;
};

class Served {
public:
    Served() {
        auto router = std::make_shared<http::Router>();
        router->get("/ok", [](http::Request) -> asio::awaitable<http::Response> {
            co_return http::Response::with_body(200, "text/plain", "ok");
        });
        http::ServerOptions options;
        options.on_accept = [this](int fd) {
            std::lock_guard lock(mutex);
            accepted.push_back({(::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0});
        };
        auto bound = http::Server::bind(io.get_executor(), router, std::move(options));
        EXPECT_TRUE(bound.has_value()) << bound.error();
        server = std::move(*bound);
        asio::co_spawn(
            io, [this]() -> asio::awaitable<void> { result.set_value(co_await server->run(stop.wait())); },
            asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~Served() {
        stop.set();
        server->abort_connections();
        thread.join();
        server.reset();
    }
    std::uint16_t port() const { return server->port(); }
    std::size_t accepted_count() {
        std::lock_guard lock(mutex);
        return accepted.size();
    }

    asio::io_context io;
    std::shared_ptr<http::Server> server;
    rt::Event stop;
    std::promise<std::expected<void, std::string>> result;
    std::mutex mutex;
    std::vector<Accepted> accepted;

private:
    std::thread thread;
};

int connect_to(std::uint16_t port, int* error = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (error != nullptr) *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Sends one request that closes the connection; the whole answer.
std::string ask(int fd) {
    const std::string request = "GET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::string out;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        char buffer[4096];
        auto n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// The process's listening socket on `port`.
int listener_on(std::uint16_t port) {
    int found = -1;
    DIR* dir = ::opendir("/proc/self/fd");
    while (const dirent* entry = dir ? ::readdir(dir) : nullptr) {
        if (entry->d_name[0] == '.') continue;
        const int fd = std::atoi(entry->d_name);
        int listening = 0;
        socklen_t length = sizeof listening;
        sockaddr_in address{};
        socklen_t address_length = sizeof address;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) == 0 && listening != 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &address_length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port)
            found = fd;
    }
    if (dir != nullptr) ::closedir(dir);
    return found;
}

TEST(HttpAccept, TheListenerAndTheFirstConnectionAreCloseOnExecAndAcceptedBlocking) {
    Served served;
    const int listener = listener_on(served.port());
    ASSERT_GE(listener, 0);
    EXPECT_NE(::fcntl(listener, F_GETFD) & FD_CLOEXEC, 0);
    int client = connect_to(served.port());
    ASSERT_GE(client, 0);
    EXPECT_TRUE(ask(client).starts_with("HTTP/1.1 200")) << "the first connection is served";
    ::close(client);
    std::lock_guard lock(served.mutex);
    ASSERT_EQ(served.accepted.size(), 1u);
    EXPECT_TRUE(served.accepted[0].close_on_exec);
    EXPECT_FALSE(served.accepted[0].non_blocking);
}

// Connections that all arrived before the loop looks are taken in one wake-up, and each is served.
TEST(HttpAccept, ABurstIsTakenWhole) {
    Served served;
    std::vector<int> clients;
    for (int i = 0; i < 64; ++i) {
        clients.push_back(connect_to(served.port()));
        ASSERT_GE(clients.back(), 0);
    }
    ASSERT_TRUE(test::eventually([&] { return served.accepted_count() == clients.size(); }));
    for (int client : clients) {
        EXPECT_TRUE(ask(client).starts_with("HTTP/1.1 200"));
        ::close(client);
    }
    std::lock_guard lock(served.mutex);
    for (const auto& accepted : served.accepted) EXPECT_TRUE(accepted.close_on_exec);
}

// No connection ever came: the stop closes the listener under the loop's wait, run completes
// without a failure, and the port refuses.
TEST(HttpAccept, AStopWhileWaitingEndsTheLoopCleanly) {
    Served served;
    const auto port = served.port();
    auto result = served.result.get_future();
    served.stop.set();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto completed = result.get();
    EXPECT_TRUE(completed.has_value()) << completed.error();
    int error = 0;
    EXPECT_LT(connect_to(port, &error), 0);
    EXPECT_EQ(error, ECONNREFUSED);
}

// With no descriptor left to take a connection in, it waits in the backlog while the loop retries;
// once there is room again it is served, and the server never stopped.
TEST(HttpAccept, OutOfDescriptorsWaitsAndGoesOn) {
    Served served;
    int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest_free = ::dup(client);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);  // the next descriptor would be past the limit
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(served.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::this_thread::sleep_for(150ms);  // several retries
    const std::size_t taken_while_full = served.accepted_count();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    EXPECT_EQ(taken_while_full, 0u);
    EXPECT_TRUE(ask(client).starts_with("HTTP/1.1 200"));
    ::close(client);
    auto result = served.result.get_future();
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "the server stopped";
}

// A listener that can no longer accept (shut down under the server) is a fatal accept error: the
// server stops and run gives the error's text.
TEST(HttpAccept, AFatalAcceptErrorStopsTheServerWithItsText) {
    Served served;
    const int listener = listener_on(served.port());
    ASSERT_GE(listener, 0);
    auto result = served.result.get_future();
    ASSERT_EQ(::shutdown(listener, SHUT_RD), 0);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    auto completed = result.get();
    ASSERT_FALSE(completed.has_value());
    EXPECT_EQ(completed.error(), std::strerror(EINVAL));
}

}  // namespace http_server_accept_test
