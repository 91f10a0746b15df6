// The provider client against HTTP/1.1 servers of its own on 127.0.0.1 (plain and TLS): bodies
// streamed with back-pressure, stalls, cancelled reads and aborts, kept-alive connections and
// the descriptors they hold, engine cores per worker, TLS to a pinned address, and proxies.
// Nothing is dialled but 127.0.0.1.
#include "rt/runtime.hpp"
#include "support/gate.hpp"
#include "support/http1_test_server.hpp"
#include "support/loopback_listener.hpp"
#include "support/upstream_test_support.hpp"
#include "upstream/network.hpp"
#include "upstream/provider_client.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace qvn;
using namespace std::chrono_literals;
using upstream::engine::Clock;
using upstream::testing::closed_port;
using upstream::testing::Http1Server;
using upstream::testing::make_client;
using upstream::testing::RecordedRequest;
using upstream::testing::response_text;
using upstream::testing::Runtime;
using upstream::testing::send_all;
using upstream::testing::TableResolver;
using upstream::testing::TlsServer;
using upstream::testing::wait_peer_close;

// A JSON POST as the request path sends one.
upstream::ProviderRequest json_post(std::string url, std::vector<upstream::engine::OutgoingHeader> headers = {}) {
    upstream::ProviderRequest request{.url = std::move(url), .headers = std::move(headers)};
    request.body = R"({"model":"gpt-test","stream":true})";
    request.content_type = "application/json";
    return request;
}

// Sends the request and waits at most five seconds for its head.
asio::awaitable<upstream::OpenHead> open(const upstream::ProviderClient& client, upstream::ProviderRequest request) {
    auto opening = client.open(std::move(request), Clock::now() + 5s);
    co_return co_await std::move(opening);
}

std::string describe(const upstream::OpenError& error) {
    return error.endpoint_refused ? "endpoint refused" : error.error.describe();
}

// The body up to its end, or up to the read that failed (its error kept when asked for).
asio::awaitable<std::string> drain(upstream::engine::BodyStream& body,
                                   std::optional<upstream::http::HttpError>* failure = nullptr) {
    std::string all;
    while (true) {
        auto chunk = co_await body.read();
        if (!chunk) {
            if (failure) *failure = chunk.error();
            co_return all;
        }
        if (!*chunk) co_return all;
        all += **chunk;
    }
}

// --- bodies, stalls, cancellation and aborts ----------------------------------------------

TEST(UpstreamClient, PatchSendsItsBodyLikeAPost) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, R"({"expireTime":"2030-01-01T00:00:00Z"})"));
        return true;
    });
    Runtime runtime;
    {
        auto client = make_client(runtime);
        std::string text = runtime.run([&]() -> asio::awaitable<std::string> {
            upstream::ProviderRequest request;
            request.url = server.url("/v1beta/cachedContents/c1?updateMask=expireTime");
            request.headers = {{"x-goog-api-key", "k", true}};
            request.body = R"({"expireTime":"2030-01-01T00:00:00Z"})";
            request.content_type = "application/json";
            request.method = upstream::engine::Method::patch;
            auto head = co_await client.open(std::move(request), Clock::now() + 5s);
            if (!head) co_return "failed";
            co_return co_await drain(head->body);
        }());
        EXPECT_EQ(text, R"({"expireTime":"2030-01-01T00:00:00Z"})");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].target, "/v1beta/cachedContents/c1?updateMask=expireTime");
    EXPECT_EQ(requests[0].body, R"({"expireTime":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(requests[0].headers.get("content-type"), std::optional<std::string_view>("application/json"));
    EXPECT_EQ(requests[0].headers.get("x-goog-api-key"), std::optional<std::string_view>("k"));
}

TEST(UpstreamClient, StalledBodyReadsUntilADeadlineAndDroppingAborts) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
        wait_peer_close(fd, 10s, self.stopping);
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    runtime.run([&]() -> asio::awaitable<int> {
        auto opened_request = json_post(server.url("/stall"));
        auto opened = co_await open(client, std::move(opened_request));
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return 0;
        auto first = co_await opened->body.read_until(Clock::now() + 2s);
        EXPECT_TRUE(first && *first && **first);
        if (first && *first && **first) {
            EXPECT_EQ(***first, "first");
        }
        auto started = Clock::now();
        auto nothing = co_await opened->body.read_until(Clock::now() + 200ms);
        EXPECT_FALSE(nothing.has_value());
        EXPECT_GE(Clock::now() - started, 200ms);
        co_return 0;  // the response is dropped here
    }());
    EXPECT_TRUE(server.wait_for_closed(1, 3s));
}

// A listener whose queue is full and that never accepts: the handshake of a further connection
// goes unanswered. Only curl's own timer ends such a connect; the client's deadline is further.
TEST(UpstreamClient, CurlsTimerEndsAConnectThatHangsAndServesTheNextRequest) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    // Fill the queue: connections complete until one waits unanswered.
    std::vector<int> filling;
    for (int i = 0; i < 16; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        filling.push_back(fd);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) continue;
        ASSERT_EQ(errno, EINPROGRESS);
        pollfd waiting{fd, POLLOUT, 0};
        if (::poll(&waiting, 1, 200) == 0) break;  // unanswered: the queue is full
    }
    const std::string hanging = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/v1/chat/completions";
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, "ok"));
        return true;
    });
    Runtime runtime;
    upstream::network::ClientSettings settings;
    settings.connect_timeout_seconds = 0.3;
    auto client = make_client(runtime, settings);
    for (int round = 0; round < 2; ++round) {
        auto started = Clock::now();
        auto failed = runtime.run([&]() -> asio::awaitable<bool> {
            auto opened = co_await open(client, json_post(hanging));
            co_return !opened.has_value();
        }());
        EXPECT_TRUE(failed) << round;
        EXPECT_GE(Clock::now() - started, 250ms) << round;
        EXPECT_LT(Clock::now() - started, 3s) << round;  // the client's own deadline is 5 s
        auto text = runtime.run([&]() -> asio::awaitable<std::string> {
            auto opened = co_await open(client, json_post(server.url("/ok")));
            if (!opened) co_return "failed: " + describe(opened.error());
            co_return co_await drain(opened->body);
        }());
        EXPECT_EQ(text, "ok") << round;
    }
    for (int fd : filling) ::close(fd);
    ::close(listener);
}

TEST(UpstreamClient, DroppingThePendingRequestAbortsIt) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        wait_peer_close(fd, 10s, self.stopping);
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    {
        auto builder = client.post(server.url("/slow"));
        ASSERT_TRUE(builder.has_value());
        builder->json("{}");
        auto pending = std::move(*builder).send();
        ASSERT_TRUE(server.wait_for_requests(1, 3s));
    }
    EXPECT_TRUE(server.wait_for_closed(1, 3s));
}

// The server holds the rest of the body until the test lets it go, which it does only once the
// timer has won its race with the read: the cancelled read must leave the chunk for the next.
TEST(UpstreamClient, CancelledReadsLoseNothing) {
    auto rest_of_body = std::make_shared<test::Gate>();
    Http1Server server([rest_of_body](int fd, const RecordedRequest&, Http1Server& self) {
        send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        while (!rest_of_body->wait_for(20ms)) {
            if (self.stopping) return false;
        }
        send_all(fd, "4\r\nlate\r\n0\r\n\r\n");
        return true;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        auto opened_request = json_post(server.url("/late"));
        auto opened = co_await open(client, std::move(opened_request));
        if (!opened) co_return "failed";
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        auto raced = co_await (opened->body.read() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);  // the timer won; the read was cancelled
        rest_of_body->release();
        std::optional<upstream::http::HttpError> failure;
        auto rest = co_await drain(opened->body, &failure);
        EXPECT_FALSE(failure.has_value()) << failure->describe();
        co_return rest;
    }());
    EXPECT_EQ(text, "late");
}

TEST(UpstreamClient, KeepAliveConnectionsAreReused) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        return send_all(fd, response_text(200, {}, "ok"));
    });
    Runtime runtime;
    auto client = make_client(runtime);
    for (int i = 0; i < 3; ++i) {
        auto text = runtime.run([&]() -> asio::awaitable<std::string> {
            auto opened_request = json_post(server.url("/again"));
            auto opened = co_await open(client, std::move(opened_request));
            if (!opened) co_return "failed";
            co_return co_await drain(opened->body);
        }());
        EXPECT_EQ(text, "ok");
    }
    EXPECT_EQ(server.connections(), 1);
}

// The process's open descriptors, leaving out the sockets of the test's own servers (bound to
// the ports given), which their threads close on their own schedule.
std::size_t open_descriptors(std::initializer_list<std::uint16_t> server_ports) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            std::ranges::find(server_ports, ntohs(address.sin_port)) != server_ports.end())
            continue;
        ++count;
    }
    return count;
}
std::size_t open_descriptors(std::uint16_t server_port) { return open_descriptors({server_port}); }

// A provider connection the client keeps costs the process one descriptor: curl's socket, which
// the engine waits on itself rather than through a duplicate.
TEST(UpstreamClient, AKeptConnectionHoldsOneDescriptor) {
    auto answer = [](int fd, const RecordedRequest&, Http1Server&) { return send_all(fd, response_text(200, {}, "ok")); };
    Http1Server first(answer);
    Http1Server second(answer);
    Runtime runtime;
    auto client = make_client(runtime);
    auto request = [&](const Http1Server& server) {
        return runtime.run([&]() -> asio::awaitable<std::string> {
            auto opened = co_await open(client, json_post(server.url("/kept")));
            if (!opened) co_return "failed";
            co_return co_await drain(opened->body);
        }());
    };
    ASSERT_EQ(request(first), "ok");
    const std::size_t one_kept = open_descriptors({first.port(), second.port()});
    ASSERT_EQ(request(second), "ok");
    EXPECT_EQ(open_descriptors({first.port(), second.port()}), one_kept + 1);
    // Both stay in use: taken up again, neither is opened nor watched anew.
    ASSERT_EQ(request(first), "ok");
    ASSERT_EQ(request(second), "ok");
    EXPECT_EQ(open_descriptors({first.port(), second.port()}), one_kept + 1);
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(second.connections(), 1);
}

// Descriptors of a transfer that failed are let go by tasks of their own: counted again until
// they are at most `limit`, for at most two seconds.
std::size_t settled_descriptors(std::uint16_t server_port, std::size_t limit) {
    auto until = std::chrono::steady_clock::now() + 2s;
    std::size_t count = open_descriptors(server_port);
    while (count > limit && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(5ms);
        count = open_descriptors(server_port);
    }
    return count;
}

// A connection the provider closes while curl keeps it is replaced, and no descriptor stays
// behind: neither curl's socket nor what the engine holds to wait on it, across many requests
// (the new socket usually takes the old one's number) and after the client is gone.
TEST(UpstreamClient, KeptConnectionsClosedByTheProviderLeaveNoDescriptorBehind) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, "ok"));
        ::shutdown(fd, SHUT_WR);  // closes the kept connection once it has answered
        return false;
    });
    Runtime runtime;
    auto request = [&](upstream::network::UpstreamClient& client) {
        return runtime.run([&]() -> asio::awaitable<std::string> {
            auto request = json_post(server.url("/closing"));
            auto opened = co_await open(client, std::move(request));
            if (!opened) co_return "failed";
            co_return co_await drain(opened->body);
        }());
    };
    {
        // The libraries open what they keep for the process on first use.
        auto first = make_client(runtime);
        EXPECT_EQ(request(first), "ok");
    }
    const std::size_t without_client = open_descriptors(server.port());
    {
        auto client = make_client(runtime);
        std::size_t settled = 0;  // with the client's own descriptors and one connection
        for (int i = 1; i < 20; ++i) {
            std::string text;
            // curl learns of the close when it takes the kept connection up again; a request that
            // lost the race with the provider's close is answered by the next.
            for (int round = 0; round < 2 && text != "ok"; ++round) text = request(client);
            EXPECT_EQ(text, "ok") << "request " << i;
            if (i == 1) settled = open_descriptors(server.port());
            EXPECT_LE(settled_descriptors(server.port(), settled), settled) << "request " << i;
        }
    }
    EXPECT_EQ(server.connections(), 20);
    EXPECT_TRUE(server.wait_for_closed(20, 3s));
    EXPECT_LE(settled_descriptors(server.port(), without_client), without_client);
}

asio::awaitable<std::string> open_and_drain(upstream::network::UpstreamClient& client, std::string url) {
    auto request = json_post(std::move(url));
    auto opened = co_await open(client, std::move(request));
    if (!opened) co_return "failed: " + describe(opened.error());
    co_return co_await drain(opened->body);
}

// A provider answering "ok" to every request, and a client with an engine core on each of two
// workers (destroyed in the reverse order: the client, the workers, the provider).
struct OkOnTwoWorkers {
    Http1Server server{[](int fd, const RecordedRequest&, Http1Server&) {
        return send_all(fd, response_text(200, {}, "ok"));
    }};
    rt::Runtime workers{2};
    std::vector<asio::any_io_executor> executors = workers.executors();
    std::expected<upstream::network::UpstreamClient, std::string> client =
        upstream::network::UpstreamClient::create(executors, {});
};

// With an engine core per worker, a request runs on the core of the worker it started on: each
// worker keeps its own kept-alive connection, and a caller that is no worker is served too.
TEST(UpstreamClient, RequestsRunOnTheCoreOfTheWorkerTheyStartOn) {
    OkOnTwoWorkers setup;
    auto& [server, workers, executors, client] = setup;
    ASSERT_TRUE(client.has_value());
    for (int round = 0; round < 2; ++round) {
        for (auto& executor : executors) {
            auto text = asio::co_spawn(executor, open_and_drain(*client, server.url("/worker")), asio::use_future).get();
            EXPECT_EQ(text, "ok");
        }
    }
    EXPECT_EQ(server.connections(), 2);
    Runtime outside(1);
    EXPECT_EQ(outside.run(open_and_drain(*client, server.url("/outside"))), "ok");
}

// The idle release drops the finished handles kept for later transfers; the next requests make
// new ones, on every core, and still reuse the kept connections.
TEST(UpstreamClient, RequestsGoOnAfterTheSpareHandlesAreReleased) {
    OkOnTwoWorkers setup;
    auto& [server, workers, executors, client] = setup;
    ASSERT_TRUE(client.has_value());
    for (int round = 0; round < 3; ++round) {
        for (auto& executor : executors) {
            auto text = asio::co_spawn(executor, open_and_drain(*client, server.url("/spare")), asio::use_future).get();
            EXPECT_EQ(text, "ok") << "round " << round;
        }
        client->release_idle_resources();
    }
    EXPECT_EQ(server.connections(), 2);
}

// Requests started together to one cleartext host each get a connection while the others stream,
// rather than waiting for one of them to end: the server holds every answer open until it has
// seen all the requests.
TEST(UpstreamClient, RequestsStartedTogetherDoNotWaitForEachOthersStreams) {
    constexpr std::size_t kRequests = 8;
    std::atomic<bool> held_back{false};
    Http1Server server([&held_back](int fd, const RecordedRequest&, Http1Server& self) {
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 10\r\n\r\nfirst");
        if (!held_back && !self.wait_for_requests(kRequests, 5s)) held_back = true;
        return send_all(fd, "-last");
    });
    Runtime runtime;
    auto client = make_client(runtime);
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < kRequests; ++i) {
        answers.push_back(asio::co_spawn(runtime.io, open_and_drain(client, server.url("/stream")), asio::use_future));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "first-last");
    EXPECT_FALSE(held_back) << "a request was held back until another stream ended";
    EXPECT_EQ(server.connections(), static_cast<int>(kRequests));
}

// --- back-pressure -------------------------------------------------------------------------

constexpr std::size_t kLargeBody = 64u << 20;

char pattern_at(std::size_t i) { return static_cast<char>('a' + i % 23); }

TEST(UpstreamClient, SlowReadersPauseTheTransfer) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\n\r\n")) return false;
        std::string block(64 * 1024, '\0');
        std::size_t offset = 0;
        while (offset < kLargeBody && !self.stopping) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_at(offset + i);
            if (!send_all(fd, block)) return false;
            offset += block.size();
            self.bytes_sent = offset;
        }
        return true;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    bool intact = true;
    std::size_t total = 0;
    std::size_t sent_while_paused = 0;
    runtime.run([&]() -> asio::awaitable<int> {
        auto opened_request = json_post(server.url("/large"));
        auto opened = co_await open(client, std::move(opened_request));
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return 0;
        auto first = co_await opened->body.read();
        EXPECT_TRUE(first && *first);
        if (!first || !*first) co_return 0;
        for (char c : **first) intact = intact && c == pattern_at(total++);
        // Read nothing for a while: the server must stall far short of the whole body.
        asio::steady_timer timer(co_await asio::this_coro::executor, 700ms);
        co_await timer.async_wait(asio::use_awaitable);
        sent_while_paused = server.bytes_sent;
        while (true) {
            auto chunk = co_await opened->body.read();
            EXPECT_TRUE(chunk.has_value());
            if (!chunk || !*chunk) break;
            for (char c : **chunk) intact = intact && c == pattern_at(total++);
        }
        co_return 0;
    }());
    EXPECT_LT(sent_while_paused, 24u << 20) << "the transfer did not pause";
    EXPECT_EQ(total, kLargeBody);
    EXPECT_TRUE(intact);
}

// A streamed answer is read through a small buffer, so no chunk exceeds it; a handle used for
// one and then kept goes back to curl's own buffer for the next request (and the other way).
TEST(UpstreamClient, StreamedAnswersAreReadInSmallPieces) {
    constexpr std::size_t kBody = 200 * 1024;
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        std::string body(kBody, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = pattern_at(i);
        return send_all(fd, response_text(200, {}, body));
    });
    Runtime runtime;
    auto client = make_client(runtime);
    struct Read {
        std::size_t total = 0;
        std::size_t largest = 0;
        bool intact = true;
    };
    auto read_once = [&](bool streamed) {
        return runtime.run([&]() -> asio::awaitable<Read> {
            Read read;
            auto request = json_post(server.url("/pieces"));
            request.streamed = streamed;
            auto opened = co_await open(client, std::move(request));
            EXPECT_TRUE(opened.has_value());
            if (!opened) co_return read;
            while (true) {
                auto chunk = co_await opened->body.read();
                EXPECT_TRUE(chunk.has_value());
                if (!chunk || !*chunk) break;
                read.largest = std::max(read.largest, (*chunk)->size());
                for (char c : **chunk) read.intact = read.intact && c == pattern_at(read.total++);
            }
            co_return read;
        }());
    };
    for (bool streamed : {false, true, false, true}) {
        Read read = read_once(streamed);
        SCOPED_TRACE(streamed ? "streamed" : "collected");
        EXPECT_EQ(read.total, kBody);
        EXPECT_TRUE(read.intact);
        if (streamed) {
            EXPECT_LE(read.largest, upstream::kStreamedReceiveBuffer);
        } else {
            EXPECT_GT(read.largest, upstream::kStreamedReceiveBuffer);
        }
    }
    EXPECT_EQ(server.connections(), 1);
}

// A provider that answers as soon as it has the request head and reads the body only after that:
// the request body is still going out while the answer streams, and it must arrive whole (the
// client holds its bytes until curl has sent them all).
TEST(UpstreamClient, ABodyStillGoingOutWhenTheAnswerBeginsArrivesWhole) {
    constexpr std::size_t kBody = 8u << 20;
    const auto listener = qvn::test::listen_on_loopback(4);
    std::atomic<bool> stopping{false};
    std::thread provider([&] {
        int fd = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // A small window, so that the upload waits for this side to read.
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string pending;
        std::vector<char> buffer(64 * 1024);
        while (pending.find("\r\n\r\n") == std::string::npos) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) {
                ::close(fd);
                return;
            }
            pending.append(buffer.data(), static_cast<std::size_t>(n));
        }
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
        std::size_t received = 0;
        bool intact = true;
        auto take = [&](std::string_view bytes) {
            for (char c : bytes) intact = intact && c == pattern_at(received++);
        };
        take(pending);
        while (received < kBody) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        std::string verdict = intact && received == kBody ? "whole" : "damaged or short at " + std::to_string(received);
        char size[16];
        std::snprintf(size, sizeof size, "%zx\r\n", verdict.size());
        send_all(fd, std::string(size) + verdict + "\r\n0\r\n\r\n");
        wait_peer_close(fd, 3s, stopping);
        ::close(fd);
    });
    Runtime runtime;
    std::string text;
    {
        auto client = make_client(runtime);
        text = runtime.run([&]() -> asio::awaitable<std::string> {
            upstream::ProviderRequest request{.url = "http://127.0.0.1:" + std::to_string(listener.port) + "/upload"};
            request.body.resize(kBody);
            for (std::size_t i = 0; i < kBody; ++i) request.body[i] = pattern_at(i);
            request.content_type = "application/octet-stream";
            auto opened = co_await open(client, std::move(request));
            if (!opened) co_return "failed: " + describe(opened.error());
            co_return co_await drain(opened->body);
        }());
    }
    stopping = true;
    ::shutdown(listener.fd, SHUT_RDWR);
    provider.join();
    ::close(listener.fd);
    EXPECT_EQ(text, "firstwhole");
}

// --- TLS to a pinned address ----------------------------------------------------------------

TEST(PublicEgress, TlsToAPinnedAddress) {
    auto certificate = upstream::testing::make_certificate();
    std::string ca_file = upstream::testing::write_ca_file(certificate, "client");
    TlsServer server(certificate);

    Runtime runtime;
    auto table = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
    std::mutex dialled_mutex;
    std::vector<asio::ip::address> dialled;
    upstream::network::ClientSettings settings;
    settings.public_upstreams_only = true;
    settings.ca_file = ca_file;
    settings.resolver = table;
    // Loopback stands in for a public address here; the check itself is what is exercised.
    settings.address_check = [&](const asio::ip::address& address) {
        std::lock_guard lock(dialled_mutex);
        dialled.push_back(address);
        return address == asio::ip::make_address("127.0.0.1");
    };
    auto client = make_client(runtime, settings);
    const std::vector<upstream::engine::OutgoingHeader> credentials = {{"x-api-key", "secret", true}};
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        auto opened_request = json_post("https://localhost:" + std::to_string(server.port()) + "/v1/messages", credentials);
        auto opened = co_await open(client, std::move(opened_request));
        if (!opened) co_return "failed: " + describe(opened.error());
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(text, "over tls");
    EXPECT_EQ(table->asked(), std::vector<std::string>{"localhost"});
    std::lock_guard lock(dialled_mutex);
    EXPECT_EQ(dialled, std::vector{asio::ip::make_address("127.0.0.1")});
    EXPECT_NE(server.request().find("POST /v1/messages HTTP/1.1"), std::string::npos);
    std::remove(ca_file.c_str());
}

// --- proxies -------------------------------------------------------------------------------

// Sets environment variables for one test and restores them after.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(Proxies, OpenEgressFollowsTheProxyEnvironment) {
    Http1Server proxy([](int fd, const RecordedRequest&, Http1Server&) {
        return send_all(fd, response_text(200, {}, "via proxy"));
    });
    std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
    ScopedEnvironment environment({{"http_proxy", proxy.url("")}, {"no_proxy", std::nullopt},
                                   {"NO_PROXY", std::nullopt}});
    Runtime runtime;
    auto client = make_client(runtime);
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        auto opened_request = json_post(unreachable);
        auto opened = co_await open(client, std::move(opened_request));
        if (!opened) co_return "failed: " + describe(opened.error());
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(text, "via proxy");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].target, unreachable);
}

TEST(Proxies, PublicEgressIgnoresTheProxyEnvironment) {
    Http1Server proxy([](int fd, const RecordedRequest&, Http1Server&) {
        return send_all(fd, response_text(502, {}, "proxied"));
    });
    auto certificate = upstream::testing::make_certificate();
    std::string ca_file = upstream::testing::write_ca_file(certificate, "client_proxy");
    TlsServer server(certificate);
    ScopedEnvironment environment({{"https_proxy", proxy.url("")},
                                   {"HTTPS_PROXY", proxy.url("")},
                                   {"all_proxy", proxy.url("")},
                                   {"ALL_PROXY", proxy.url("")},
                                   {"no_proxy", std::nullopt},
                                   {"NO_PROXY", std::nullopt}});
    Runtime runtime;
    auto resolver = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
    auto client = make_client(runtime, upstream::testing::pinned_tls_settings(ca_file, resolver));
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        auto opened_request = json_post("https://localhost:" + std::to_string(server.port()) + "/v1");
        auto opened = co_await open(client, std::move(opened_request));
        if (!opened) co_return "failed: " + describe(opened.error());
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(text, "over tls");
    EXPECT_EQ(proxy.connections(), 0);
    std::remove(ca_file.c_str());
}

}  // namespace
