// The listener and the accept loop: the listening socket and every accepted connection are
// close-on-exec (and accepted blocking, as Asio's own accept gives them); a burst is taken whole;
// running out of descriptors waits and goes on; a stop while waiting ends the loop cleanly, and so
// does a stop (or the owner's cancellation of run) while a flood keeps the backlog full, before
// run returns; any other accept error stops the server with its text. Raw sockets on 127.0.0.1.
#include "http/server.hpp"
#include "rt/event.hpp"
#include "rt/race.hpp"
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

// How a Served runs.
struct Setup {
    // How long the accept hook takes, which bounds the rate of accepts.
    std::chrono::microseconds accept_pause{};
    // When set, run is cancelled once this has passed (its owner stops waiting for it).
    std::optional<std::chrono::milliseconds> run_for;
    int threads = 1;  // running the io_context
};

class Served {
public:
    explicit Served(Setup setup = {}) {
        auto router = std::make_shared<http::Router>();
        router->get("/ok", [](http::Request) -> asio::awaitable<http::Response> {
            co_return http::Response::with_body(200, "text/plain", "ok");
        });
        http::ServerOptions options;
        options.on_accept = [this, pause = setup.accept_pause](int fd) {
            if (pause.count() > 0) std::this_thread::sleep_for(pause);
            std::lock_guard lock(mutex);
            accepted.push_back({(::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0, (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0});
        };
        auto bound = http::Server::bind(io.get_executor(), router, std::move(options));
        EXPECT_TRUE(bound.has_value()) << bound.error();
        server = std::move(*bound);
        asio::co_spawn(
            io,
            [this, run_for = setup.run_for]() -> asio::awaitable<void> {
                if (!run_for) {
                    result.set_value(co_await server->run(stop.wait()));
                    co_return;
                }
                const auto port = server->port();
                auto ran = co_await rt::with_deadline(server->run(stop.wait()), rt::deadline_after(*run_for));
                listening_at_return = listener_on(port) >= 0;
                result.set_value(ran ? std::move(*ran) : std::unexpected(std::string("cancelled")));
            },
            asio::detached);
        for (int i = 0; i < setup.threads; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~Served() {
        stop.set();
        server->abort_connections();
        for (auto& thread : threads) thread.join();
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
    std::atomic<bool> listening_at_return{false};  // when run_for ended the run

private:
    std::vector<std::thread> threads;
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

// Clients on threads of their own that connect and reset as fast as they can, for at most a
// minute.
class Flood {
public:
    Flood(std::uint16_t port, int clients) {
        for (int i = 0; i < clients; ++i) threads_.emplace_back([this, port] { run(port); });
    }
    ~Flood() { stop(); }
    void stop() {
        flooding_.store(false);
        for (auto& thread : threads_)
            if (thread.joinable()) thread.join();
    }

private:
    void run(std::uint16_t port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const linger reset{1, 0};
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (flooding_.load() && std::chrono::steady_clock::now() < until) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0) continue;
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            ::close(fd);
        }
    }
    std::atomic<bool> flooding_{true};
    std::vector<std::thread> threads_;
};

// The clients come faster than the server accepts (its accept hook takes a millisecond, as a
// slow hook or a busy machine may), so the backlog never empties: the stop still ends the accept
// loop within a batch, the listener closes and run completes while they go on.
TEST(HttpAccept, AStopDuringAConnectAndResetFloodCompletesWhileItGoesOn) {
    Served served({.accept_pause = 1ms});
    Flood flood(served.port(), 8);
    ASSERT_TRUE(test::eventually([&] { return served.accepted_count() >= 200; }, 30s));
    auto result = served.result.get_future();
    served.stop.set();
    const bool completed = result.wait_for(20s) == std::future_status::ready;
    flood.stop();
    ASSERT_TRUE(completed) << "run had not completed 20 s after the stop";
    auto outcome = result.get();
    EXPECT_TRUE(outcome.has_value()) << outcome.error();
}

// Run's owner stops waiting for it (cancels it) in the same flood, on another thread than the
// accept loop's: run still returns only once the loop has ended and the listener is closed, so
// nothing the loop does outlives the owner's wait.
TEST(HttpAccept, ACancelledRunReturnsOnlyOnceTheAcceptLoopHasEnded) {
    Served served({.accept_pause = 1ms, .run_for = 300ms, .threads = 2});
    Flood flood(served.port(), 8);
    auto result = served.result.get_future();
    const bool returned = result.wait_for(20s) == std::future_status::ready;
    flood.stop();
    ASSERT_TRUE(returned) << "the cancelled run had not returned after 20 s";
    EXPECT_EQ(result.get(), std::unexpected(std::string("cancelled")));
    EXPECT_FALSE(served.listening_at_return.load()) << "run returned with the accept loop still listening";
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
