// The bound on open connections: at it, a new connection evicts the connection waiting longest
// for a request (also one holding part of its head, or of the HTTP/2 preface; the registry's
// units show the order), and the count of open connections stays at the bound; a connection being
// served is never evicted and the new one is closed at once instead. An eviction is a claim: what
// arrives on the connection after it is not served. The new connection waits for the one it
// evicted to close (other clients wait in the backlog meanwhile), for a bound at most; a stop ends
// that wait at once. A connection's worker is held where a test needs an eviction to be claimed
// before the connection can act on anything. Raw sockets on 127.0.0.1.
#include "http/body.hpp"
#include "http/server.hpp"
#include "rt/channel.hpp"
#include "rt/event.hpp"
#include "support/eventually.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace http_server_bound_test {

using namespace qvn;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::eventually;

constexpr std::string_view kAsk = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The server's accepted connections on `port` as the kernel lists them: not listening, and owned
// by a descriptor (a connection still in the backlog, or closed and orphaned, has inode 0).
std::size_t taken_on(std::uint16_t port) {
    std::size_t count = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos) continue;
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port || state == "0A" || inode == "0") continue;
            ++count;
        }
    }
    return count;
}

std::uint16_t peer_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
    return ntohs(address.sin_port);
}

// A server whose connections go to two workers in turn (the first accepted to worker 0), each a
// thread of its own, so that a test can hold one worker while the accept loop runs on.
class Bounded {
public:
    explicit Bounded(http::ServerOptions options) {
        auto router = std::make_shared<http::Router>();
        router->get("/ok", [this](http::Request) -> asio::awaitable<http::Response> {
            ++served;
            co_return http::Response::with_body(200, "text/plain", "ok");
        });
        router->get("/hold", [this](http::Request) -> asio::awaitable<http::Response> {
            ++holding;
            co_await released.wait();
            co_return http::Response::with_body(200, "text/plain", "held");
        });
        // Pieces until released, then the end: an answer being written for as long as a test needs.
        router->get("/stream", [this](http::Request) -> asio::awaitable<http::Response> {
            auto [sender, body] = http::channel_stream(4);
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](rt::channel::Sender<std::string> out, Bounded* self) -> asio::awaitable<void> {
                    if (!co_await out.send("first;")) co_return;
                    co_await self->released.wait();
                    (void)co_await out.send("last;");
                }(std::move(sender), this),
                asio::detached);
            co_return http::Response::streamed(200, {}, std::move(body));
        });
        options.workers = {workers_[0].get_executor(), workers_[1].get_executor()};
        options.on_accept = [this](int fd) {
            std::lock_guard lock(mutex_);
            accepted_.push_back(peer_port(fd));
        };
        auto bound = http::Server::bind(io_.get_executor(), router, std::move(options));
        EXPECT_TRUE(bound.has_value()) << bound.error();
        server = std::move(*bound);
        asio::co_spawn(
            io_, [this]() -> asio::awaitable<void> { result_.set_value(co_await server->run(stop_.wait())); },
            asio::detached);
        io_thread_ = std::thread([this] { io_.run(); });
        for (int i = 0; i < 2; ++i) start_worker(i);
    }
    ~Bounded() {
        released.set();
        stop_.set();
        server->abort_connections();
        guards_.clear();
        io_thread_.join();
        for (auto& thread : worker_threads_)
            if (thread.joinable()) thread.join();
        server.reset();
    }
    std::uint16_t port() const { return server->port(); }
    std::vector<std::uint16_t> accepted() {
        std::lock_guard lock(mutex_);
        return accepted_;
    }
    std::future<std::expected<void, std::string>> result() { return result_.get_future(); }

    // Worker `i` stops until let go: nothing of its connections runs meanwhile (what is queued for
    // them waits).
    class Hold {
    public:
        Hold(Bounded& server, int i) : server_(server), i_(i) { server_.stop_worker(i_); }
        ~Hold() { let_go(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        // Runs here what the held worker has ready, once it has some: a connection just handed to
        // it takes its first step, up to its first wait.
        bool run_ready() {
            return eventually([&] { return server_.workers_[i_].poll() > 0; });
        }
        void let_go() {
            if (!released_) server_.start_worker(i_);
            released_ = true;
        }

    private:
        Bounded& server_;
        int i_;
        bool released_ = false;
    };
    std::unique_ptr<Hold> hold(int worker) { return std::make_unique<Hold>(*this, worker); }

    std::shared_ptr<http::Server> server;
    std::atomic<int> served{0};
    std::atomic<int> holding{0};
    rt::Event released;

private:
    void start_worker(int i) {
        workers_[i].restart();
        worker_threads_[i] = std::thread([this, i] { workers_[i].run(); });
    }
    void stop_worker(int i) {
        workers_[i].stop();
        worker_threads_[i].join();
        workers_[i].restart();
    }

    asio::io_context io_;
    std::array<asio::io_context, 2> workers_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_ = [this] {
        std::vector<asio::executor_work_guard<asio::io_context::executor_type>> out;
        for (auto& worker : workers_) out.push_back(asio::make_work_guard(worker));
        return out;
    }();
    rt::Event stop_;
    std::promise<std::expected<void, std::string>> result_;
    std::mutex mutex_;
    std::vector<std::uint16_t> accepted_;
    std::thread io_thread_;
    std::array<std::thread, 2> worker_threads_;
};

using Client = test::RawClient;

// An answered request on a kept-alive connection: the connection then waits for the next.
void answered(Client& client) {
    ASSERT_TRUE(client.send(kAsk));
    auto got = client.read_until("ok");
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
}

using test::h2_frame;

constexpr std::uint8_t kHeaders = 0x1, kReset = 0x3, kSettings = 0x4, kGoaway = 0x7;
constexpr std::uint8_t kEndStream = 0x1, kEndHeaders = 0x4;

// :method GET, :scheme http, :path `path`, :authority x (HPACK, no Huffman coding).
std::string h2_get(std::string_view path) {
    std::string block = "\x82\x86";
    block += '\x44';
    block += static_cast<char>(path.size());
    block += path;
    block += std::string("\x41\x01x", 3);
    return block;
}

struct Frame {
    std::uint8_t type;
    std::uint32_t stream;
    std::string payload;
};

std::vector<Frame> h2_frames(const std::string& bytes) {
    std::vector<Frame> frames;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        const std::size_t length = (static_cast<unsigned char>(bytes[at]) << 16) |
                                   (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                                   static_cast<unsigned char>(bytes[at + 2]);
        if (at + 9 + length > bytes.size()) break;
        std::uint32_t stream = 0;
        for (int i = 5; i < 9; ++i) stream = (stream << 8) | static_cast<unsigned char>(bytes[at + i]);
        frames.push_back({static_cast<std::uint8_t>(bytes[at + 3]), stream & 0x7fffffff, bytes.substr(at + 9, length)});
        at += 9 + length;
    }
    return frames;
}

bool has_frame(const std::string& bytes, std::uint8_t type) {
    auto frames = h2_frames(bytes);
    return std::any_of(frames.begin(), frames.end(), [&](const Frame& f) { return f.type == type; });
}

// An HTTP/2 connection by prior knowledge, once the server's SETTINGS came: its session runs.
void h2_started(Client& client) {
    ASSERT_TRUE(client.send(std::string(kPreface) + h2_frame(kSettings, 0, 0, "")));
    auto got = client.read_while([](const std::string& bytes) { return !has_frame(bytes, kSettings); });
    ASSERT_TRUE(has_frame(got.bytes, kSettings)) << "no SETTINGS from the server";
}

http::ServerOptions bounded(std::size_t bound) {
    http::ServerOptions options;
    options.max_connections = bound;
    return options;
}

// Whether the server took the client in (it reached the accept hook) rather than closing it at
// once: at the bound a connection that has just been answered counts as served until it begins
// to wait for its next request, so a client may be closed at once, and tries again.
bool taken(Bounded& server, Client& client) {
    auto in = [&] {
        auto accepted = server.accepted();
        return std::find(accepted.begin(), accepted.end(), client.port()) != accepted.end();
    };
    EXPECT_TRUE(eventually([&] { return in() || client.closed_now(); }));
    return in();
}

// Rounds of `bound` new clients, each served once on a kept-alive connection (or not at all) and
// then holding part of a request: each new one evicts a connection waiting for a request, so after
// every round the bound's worth of clients are open, every other one was closed without a byte,
// and the count of open connections is the bound. (Without the claim it grew by the bound each
// round: an eviction that found bytes of a head did nothing, and the new connection was let in
// all the same.) Which ones are evicted follows when each began to wait, which a busy machine may
// shift past a client's answer; the order itself is a unit of the registry.
TEST(HttpBound, ClientsHoldingPartOfARequestAreEvictedAndTheCountStaysAtTheBound) {
    struct Case {
        const char* name;
        bool answered_first;
        std::string_view held;
    };
    const std::vector<Case> cases = {
        {"part of a next head", true, "GET /health/live HTTP/1.1\r\nhost: 12"},
        {"part of a first head", false, "GET /ok HTTP/1.1\r\nHo"},
        {"part of the HTTP/2 preface", false, kPreface.substr(0, 16)},
    };
    for (const auto& c : cases) {
        for (std::size_t bound : {1, 2, 4}) {
            Bounded server(bounded(bound));
            std::vector<std::unique_ptr<Client>> everyone;
            std::vector<bool> closed;
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < bound;) {
                    auto client = std::make_unique<Client>(server.port());
                    if (!taken(server, *client)) continue;
                    if (c.answered_first) {
                        ASSERT_NO_FATAL_FAILURE(answered(*client)) << c.name;
                    }
                    ASSERT_TRUE(client->send(c.held)) << c.name;
                    everyone.push_back(std::move(client));
                    closed.push_back(false);
                    ++i;
                }
                // A closed client saw no byte after its answer (closed_now reads what came).
                auto open = [&] {
                    std::size_t n = 0;
                    for (std::size_t k = 0; k < everyone.size(); ++k) {
                        if (!closed[k]) closed[k] = everyone[k]->closed_now();
                        n += !closed[k];
                    }
                    return n;
                };
                EXPECT_TRUE(eventually([&] { return open() == bound; }))
                    << c.name << ", bound " << bound << ", round " << round << ": " << open() << " open";
                EXPECT_EQ(server.server->open_connections(), bound) << c.name << ", round " << round;
                EXPECT_TRUE(eventually([&] { return taken_on(server.port()) == bound; }))
                    << c.name << ", bound " << bound << ", round " << round << ": " << taken_on(server.port());
            }
            EXPECT_EQ(server.server->evicted_connections(), 4 * bound) << c.name;
        }
    }
}

// A client waiting for its first request on worker 0, held: the worker is stopped before the
// client connects, the connection's first step (up to the wait) is run here, and nothing more of
// it runs until let go.
struct HeldWaiting {
    explicit HeldWaiting(Bounded& server) : held(server.hold(0)), client(server.port()) {
        EXPECT_TRUE(eventually([&] { return server.accepted().size() == 1; }));
        EXPECT_TRUE(held->run_ready()) << "the connection took no first step";
    }
    std::unique_ptr<Bounded::Hold> held;
    Client client;
};

// The waiting connection's worker is held, so the claim certainly comes first, and what it sends
// next arrives after the claim: nothing of it is served (no 400 for a malformed head, no HTTP/2
// session for a preface: the session would count as a connection that no eviction frees), while
// the new connection is.
TEST(HttpBound, WhatArrivesAfterTheClaimIsNotServed) {
    struct Case {
        const char* name;
        bool session_first;  // an HTTP/2 session runs before the claim
        std::string after;
    };
    const std::vector<Case> cases = {
        {"an HTTP/1.1 request", false, std::string(kAsk)},
        {"a malformed HTTP/1.1 head", false, "NOT A REQUEST\r\n\r\n"},
        {"the HTTP/2 preface and a request", false,
         std::string(kPreface) + h2_frame(kSettings, 0, 0, "") +
             h2_frame(kHeaders, kEndStream | kEndHeaders, 1, h2_get("/ok"))},
        {"an HTTP/2 request", true, h2_frame(kHeaders, kEndStream | kEndHeaders, 1, h2_get("/ok"))},
    };
    for (const auto& c : cases) {
        Bounded server(bounded(1));
        std::unique_ptr<Bounded::Hold> held;
        if (!c.session_first) held = server.hold(0);
        Client waiting(server.port());  // on worker 0
        std::string before;
        if (c.session_first) {
            // An HTTP/2 session counts as waiting before its SETTINGS go out.
            ASSERT_NO_FATAL_FAILURE(h2_started(waiting));
            held = server.hold(0);
        } else {
            ASSERT_TRUE(eventually([&] { return server.accepted().size() == 1; }));
            ASSERT_TRUE(held->run_ready());
        }
        const int served_before = server.served.load();
        Client newcomer(server.port());  // on worker 1
        ASSERT_TRUE(eventually([&] { return server.server->evicted_connections() == 1; })) << c.name;
        waiting.send(c.after);
        ASSERT_TRUE(newcomer.send(kAsk));
        held->let_go();
        auto got = waiting.read_until_closed();
        EXPECT_TRUE(got.closed) << c.name;
        if (c.session_first) {
            EXPECT_FALSE(has_frame(got.bytes, kHeaders)) << c.name << ": the request was answered";
        } else {
            EXPECT_EQ(got.bytes, "") << c.name;
        }
        auto answer = newcomer.read_until("ok");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << c.name << ": " << answer;
        EXPECT_EQ(server.served.load(), served_before + 1) << c.name << ": only the newcomer was served";
        EXPECT_EQ(server.server->open_connections(), 1u) << c.name;
    }
}

// A request begun before the claim makes its connection busy: the new connection is closed at
// once, and the request is answered. Busy are an HTTP/1.1 request in its handler, an HTTP/1.1
// answer being streamed and an HTTP/2 stream in its handler.
TEST(HttpBound, ConnectionsBeingServedAreNeverEvicted) {
    Bounded server(bounded(3));
    Client holding(server.port());
    Client streaming(server.port());
    Client h2(server.port());
    ASSERT_TRUE(holding.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(streaming.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(streaming.read_until("first;\r\n").find("first;"), std::string::npos);
    ASSERT_NO_FATAL_FAILURE(h2_started(h2));
    h2.send(h2_frame(kHeaders, kEndStream | kEndHeaders, 1, h2_get("/hold")));
    ASSERT_TRUE(eventually([&] { return server.holding.load() == 2; }));
    for (int i = 0; i < 20; ++i) {
        Client refused(server.port());
        refused.send(kAsk);
        auto read = refused.read_until_closed();
        EXPECT_TRUE(read.closed) << i;
        EXPECT_EQ(read.bytes, "") << i;
        EXPECT_EQ(server.server->open_connections(), 3u) << i;
    }
    EXPECT_EQ(server.server->evicted_connections(), 0u);
    server.released.set();
    EXPECT_TRUE(holding.read_until("held").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(streaming.read_until("last;\r\n0\r\n\r\n").ends_with("last;\r\n0\r\n\r\n"));
    auto answer = h2.read_while([](const std::string& bytes) {
        auto frames = h2_frames(bytes);
        return std::none_of(frames.begin(), frames.end(), [](const Frame& f) { return f.type == kHeaders && f.stream == 1; });
    });
    EXPECT_TRUE(has_frame(answer.bytes, kHeaders)) << "the HTTP/2 stream was not answered";
    EXPECT_FALSE(answer.closed);
}

// While a new connection waits for the one it evicted (whose worker is held, so it cannot close),
// the loop takes no other: a client connecting meanwhile waits in the backlog, not refused. A stop
// ends the wait at once, far within its bound: the waiting connection closes unserved, and run
// completes once the evicted one has closed.
TEST(HttpBound, AStopWhileWaitingForTheEvictedToCloseEndsTheWaitAtOnce) {
    auto options = bounded(1);
    options.eviction_wait = 600s;
    Bounded server(std::move(options));
    HeldWaiting evicted_one(server);
    auto& evicted = evicted_one.client;
    Client waiting(server.port());
    ASSERT_TRUE(eventually([&] { return server.server->evicted_connections() == 1; }));
    Client queued(server.port());  // connected: the backlog holds it
    EXPECT_EQ(taken_on(server.port()), 2u) << "a connection was taken while the loop waited";
    EXPECT_EQ(server.accepted(), std::vector<std::uint16_t>{evicted.port()});
    auto result = server.result();
    server.server->shutdown();
    auto read = waiting.read_until_closed(30s);
    EXPECT_TRUE(read.closed) << "the stop did not end the wait";
    EXPECT_EQ(read.bytes, "");
    EXPECT_TRUE(queued.read_until_closed(30s).closed);
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "run ended with a connection open";
    evicted_one.held->let_go();
    ASSERT_EQ(result.wait_for(30s), std::future_status::ready);
    auto completed = result.get();
    EXPECT_TRUE(completed.has_value()) << completed.error();
    EXPECT_EQ(server.accepted(), std::vector<std::uint16_t>{evicted.port()});
}

// The evicted connection cannot close (its worker is held): past the wait's bound the new one is
// served all the same, the count one over the bound until the evicted one has closed. A client
// that connected during the wait is taken after it, in turn.
TEST(HttpBound, PastTheWaitsBoundTheNewConnectionIsServed) {
    auto options = bounded(1);
    options.eviction_wait = 200ms;
    Bounded server(std::move(options));
    HeldWaiting evicted_one(server);
    auto& evicted = evicted_one.client;
    Client newcomer(server.port());
    ASSERT_TRUE(newcomer.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(eventually([&] { return server.holding.load() == 1; })) << "the new connection was not served";
    EXPECT_FALSE(evicted.closed_now());
    EXPECT_EQ(server.server->open_connections(), 2u);
    // At the bound with none waiting for a request: the next is taken and closed at once.
    Client refused(server.port());
    EXPECT_TRUE(refused.read_until_closed().closed);
    evicted_one.held->let_go();
    EXPECT_TRUE(evicted.read_until_closed().closed);
    EXPECT_TRUE(eventually([&] { return server.server->open_connections() == 1; }));
    server.released.set();
    EXPECT_TRUE(newcomer.read_until("held").starts_with("HTTP/1.1 200"));
    EXPECT_EQ(server.accepted(), (std::vector<std::uint16_t>{evicted.port(), newcomer.port()}));
}

// An HTTP/2 session whose idle timeout already sent GOAWAY but that stays open (a header block is
// left unfinished, which only the head timeout ends) is still closed by an eviction: the new
// connection is served long before the head timeout.
TEST(HttpBound, AnHttp2SessionThatAlreadySentGoawayIsClosedByAnEviction) {
    auto options = bounded(1);
    options.idle_timeout = 100ms;
    options.header_timeout = 600s;
    Bounded server(std::move(options));
    Client h2(server.port());
    ASSERT_NO_FATAL_FAILURE(h2_started(h2));
    ASSERT_TRUE(h2.send(h2_frame(kHeaders, 0, 1, h2_get("/ok"))));  // no END_HEADERS
    auto got = h2.read_while([](const std::string& bytes) { return !has_frame(bytes, kGoaway); });
    ASSERT_TRUE(has_frame(got.bytes, kGoaway)) << "no GOAWAY from the idle timeout";
    EXPECT_FALSE(got.closed);
    Client newcomer(server.port());
    ASSERT_TRUE(newcomer.send(kAsk));
    EXPECT_TRUE(newcomer.read_until("ok").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(h2.read_until_closed().closed);
    EXPECT_EQ(server.server->evicted_connections(), 1u);
    EXPECT_EQ(server.served.load(), 1);
}

// An idle HTTP/2 session evicted: GOAWAY, then the close; a stream it opens after the claim (its
// worker held until then) is refused, never answered.
TEST(HttpBound, AnEvictedHttp2SessionSaysGoawayAndRefusesWhatComesAfter) {
    Bounded server(bounded(1));
    Client h2(server.port());
    ASSERT_NO_FATAL_FAILURE(h2_started(h2));
    auto held = server.hold(0);
    Client newcomer(server.port());
    ASSERT_TRUE(eventually([&] { return server.server->evicted_connections() == 1; }));
    ASSERT_TRUE(h2.send(h2_frame(kHeaders, kEndStream | kEndHeaders, 1, h2_get("/ok")) +
                        h2_frame(kHeaders, kEndStream | kEndHeaders, 3, h2_get("/ok"))));
    held->let_go();
    auto got = h2.read_until_closed();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(has_frame(got.bytes, kGoaway));
    EXPECT_FALSE(has_frame(got.bytes, kHeaders));
    // A reset, when the stream was seen at all, is REFUSED_STREAM: safe for the client to retry.
    for (const auto& frame : h2_frames(got.bytes)) {
        if (frame.type != kReset) continue;
        EXPECT_EQ(frame.payload, std::string("\0\0\0\x07", 4)) << frame.stream;
    }
    ASSERT_TRUE(newcomer.send(kAsk));
    EXPECT_TRUE(newcomer.read_until("ok").starts_with("HTTP/1.1 200"));
    EXPECT_EQ(server.served.load(), 1);
}

}  // namespace http_server_bound_test
