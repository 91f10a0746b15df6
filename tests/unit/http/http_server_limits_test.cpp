// What the HTTP/1.1 server refuses from a hostile client and when it gives up on a slow or silent
// one: transfer codings it cannot frame, oversized chunk metadata, invalid chunked bodies, the
// head, idle and body timeouts, and the bound on open connections; and the statuses it will not
// write as an answer. Raw sockets on 127.0.0.1.
#include "http/server.hpp"
#include "rt/event.hpp"
#include "rt/time.hpp"
#include "support/raw_client.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

using namespace qvn;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kEchoLimit = 8 * 1024 * 1024;

// Pieces of which the first `ready` are there without waiting and the rest come through next(),
// under a length declared ahead when one is given (which they may miss).
class ScriptedStream final : public http::BodyStream {
public:
    ScriptedStream(std::vector<std::string> pieces, std::size_t ready, std::optional<std::uint64_t> declared)
        : pieces_(std::move(pieces)), ready_(ready), declared_(declared) {}
    asio::awaitable<std::optional<std::string>> next() override {
        if (next_ == pieces_.size()) co_return std::nullopt;
        co_return pieces_[next_++];
    }
    std::optional<std::string> try_next() override {
        if (next_ == pieces_.size() || next_ >= ready_) return std::nullopt;
        return pieces_[next_++];
    }
    bool ended_now() override { return next_ == pieces_.size() && ready_ >= pieces_.size(); }
    std::optional<std::uint64_t> exact_size() const override { return declared_; }

private:
    std::vector<std::string> pieces_;
    std::size_t next_ = 0;
    std::size_t ready_;
    std::optional<std::uint64_t> declared_;
};

class TestServer {
public:
    explicit TestServer(http::ServerOptions options) {
        auto router = std::make_shared<http::Router>();
        router->post("/echo", [](http::Request request) -> asio::awaitable<http::Response> {
            auto body = co_await request.read_body(kEchoLimit);
            if (!body) {
                switch (body.error()) {
                    case http::BodyError::too_large: co_return http::Response::empty(413);
                    case http::BodyError::invalid: co_return http::Response::empty(400);
                    case http::BodyError::failed: co_return http::Response::empty(500);
                    case http::BodyError::timed_out: co_return http::Response::empty(408);
                    case http::BodyError::no_room: co_return http::Response::empty(503);
                }
            }
            co_return http::Response::with_body(200, "text/plain", std::move(*body));
        });
        // Whether the body was held whole as the request was handed over, then the body read.
        router->post("/arrived", [this](http::Request request) -> asio::awaitable<http::Response> {
            const bool arrived = request.body_arrived();
            ++handed_over;
            auto body = co_await request.read_body(kEchoLimit);
            co_return http::Response::with_body(200, "text/plain", std::string(arrived ? "yes:" : "no:") +
                                                                       (body ? *body : std::string("failed")));
        });
        router->get("/ok", [](http::Request) -> asio::awaitable<http::Response> {
            co_return http::Response::with_body(200, "text/plain", "ok");
        });
        // Answers with the status its path names, as a handler relaying a host's status would.
        router->get("/status/{code}", [](http::Request request) -> asio::awaitable<http::Response> {
            const auto code = static_cast<std::uint16_t>(std::stoi(std::string(*request.path_param("code"))));
            co_return http::Response::with_body(code, "application/json", R"({"error":{}})");
        });
        // Eight pieces 100 ms apart: a response that outlasts every timeout of these tests.
        router->get("/slow", [](http::Request) -> asio::awaitable<http::Response> {
            auto [sender, body] = http::channel_stream(4);
            asio::co_spawn(
                co_await asio::this_coro::executor,
                [](rt::channel::Sender<std::string> out) -> asio::awaitable<void> {
                    for (int i = 0; i < 8; ++i) {
                        co_await rt::sleep_for(100ms);
                        if (!co_await out.send("piece" + std::to_string(i) + ";")) co_return;
                    }
                }(std::move(sender)),
                asio::detached);
            co_return http::Response::streamed(200, {}, std::move(body));
        });
        for (auto [path, pieces] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                 {"/declared/exact", {"he", "llo"}}, {"/declared/short", {"he", "l"}}, {"/declared/over", {"he", "llo!"}}}) {
            router->get(path, [pieces](http::Request) -> asio::awaitable<http::Response> {
                co_return http::Response::streamed(200, {}, std::make_unique<ScriptedStream>(pieces, 0, 5));
            });
        }
        struct Ready {
            std::string path;
            std::vector<std::string> pieces;
            std::size_t ready;
            std::optional<std::uint64_t> declared;
        };
        for (auto ready : std::vector<Ready>{
                 {"/ready/joined", {"ab", "", "cde", "f"}, 4, std::nullopt},
                 {"/ready/then-later", {"ab", "cde", "fg", "h"}, 2, std::nullopt},
                 {"/ready/long", {std::string(300, 'x'), "y"}, 2, std::nullopt},
                 {"/ready/over", {"he", "llo", "!!"}, 3, 5},
             }) {
            router->get(ready.path, [ready](http::Request) -> asio::awaitable<http::Response> {
                co_return http::Response::streamed(
                    200, {}, std::make_unique<ScriptedStream>(ready.pieces, ready.ready, ready.declared));
            });
        }
        // Held until released, deaf to cancellation, then reads the body: a handler that its
        // stream's end has not reached yet.
        router->post("/hold-then-read", [this](http::Request request) -> asio::awaitable<http::Response> {
            auto executor = co_await asio::this_coro::executor;
            co_await asio::this_coro::throw_if_cancelled(false);
            ++holding;
            co_await asio::co_spawn(executor, released.wait(),
                                    asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            auto body = co_await asio::co_spawn(executor, request.read_body(kEchoLimit),
                                                asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
            (body ? read_whole : read_failed)++;
            co_return http::Response::with_body(200, "text/plain", "read");
        });
        router->get("/hold", [this](http::Request) -> asio::awaitable<http::Response> {
            ++holding;
            co_await released.wait();
            co_return http::Response::with_body(200, "text/plain", "held");
        });
        auto bound = http::Server::bind(io.get_executor(), router, std::move(options));
        EXPECT_TRUE(bound.has_value());
        server = std::move(*bound);
        asio::co_spawn(io, run(), asio::detached);
        thread = std::thread([this] { io.run(); });
    }
    ~TestServer() {
        released.set();
        stop.set();
        server->abort_connections();
        thread.join();
        server.reset();
    }
    std::uint16_t port() const { return server->port(); }

    asio::io_context io;
    std::shared_ptr<http::Server> server;
    rt::Event stop;
    rt::Event released;
    std::atomic<int> holding{0};
    std::atomic<int> handed_over{0};
    std::atomic<int> read_whole{0};
    std::atomic<int> read_failed{0};

private:
    asio::awaitable<void> run() {
        co_await server->run(stop.wait());
    }
    std::thread thread;
};

http::ServerOptions short_timeouts() {
    http::ServerOptions options;
    options.header_timeout = 300ms;
    options.idle_timeout = 300ms;
    options.body_timeout = 300ms;
    return options;
}

// Reads wait 3 s unless they say otherwise.
struct Client : test::RawClient {
    explicit Client(std::uint16_t port) : RawClient(port, 3000ms) {}
};

std::size_t responses_in(const std::string& bytes) {
    std::size_t count = 0;
    for (auto at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++count;
    return count;
}

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 3000ms) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (predicate()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

const std::string kSmuggled = "GET /ok HTTP/1.1\r\nHost: x\r\n\r\n";

}  // namespace

TEST(HttpLimits, TransferCodingsWithoutAFinalChunkedAreRefusedAndTheBodyIsNeverARequest) {
    TestServer server({});
    struct Case {
        const char* framing;
        const char* status;
    };
    const std::vector<Case> cases = {
        {"Transfer-Encoding: gzip\r\n", "400"},
        {"Transfer-Encoding: chunked, gzip\r\n", "400"},
        {"Transfer-Encoding: gzip\r\nTransfer-Encoding: identity\r\n", "400"},
        {"Transfer-Encoding: gzip\r\nContent-Length: 29\r\n", "400"},
        // Refused by the parser itself.
        {"Content-Length: 29\r\nTransfer-Encoding: chunked\r\n", "400"},
        {"Transfer-Encoding: chunked\r\nContent-Length: 29\r\n", "400"},
        {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "400"},
    };
    for (const auto& c : cases) {
        Client client(server.port());
        client.send(std::string("POST /echo HTTP/1.1\r\nHost: x\r\n") + c.framing + "\r\n" + kSmuggled);
        auto read = client.read_until_closed();
        EXPECT_TRUE(read.bytes.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.framing << read.bytes;
        EXPECT_EQ(responses_in(read.bytes), 1u) << c.framing << read.bytes;
        EXPECT_TRUE(read.closed) << c.framing;
    }
    // A final chunked coding frames the body, whatever comes before it.
    Client client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    auto answer = client.read_until("hello");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

TEST(HttpLimits, ChunkMetadataIsBoundedAndRefusedWith400) {
    TestServer server({});
    const std::string filler(64 * 1024, 'a');
    const std::string zeros(64 * 1024, '0');
    struct Case {
        const char* label;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"extension", "5;ext=" + filler},
        {"extension after a chunk", "1\r\nx\r\n5;e=" + filler},
        {"zero-padded size", zeros + "5\r\nhello\r\n0\r\n\r\n"},
        {"long but finished extension", "5;e=" + std::string(8192, 'e') + "\r\nhello\r\n0\r\n\r\n"},
        {"trailer field beyond what a field holds", "5\r\nhello\r\n0\r\nx-t: " + std::string(70000, 't') + "\r\n\r\n"},
        {"long but finished trailer", "5\r\nhello\r\n0\r\nx-t: " + std::string(8192, 't') + "\r\n\r\n"},
        {"trailer", "5\r\nhello\r\n0\r\nx-trailer: " + filler},
        {"last-chunk extension", "0;e=" + filler},
    };
    for (const auto& c : cases) {
        Client client(server.port());
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n");
        client.send(c.body);
        auto read = client.read_until_closed();
        EXPECT_TRUE(read.bytes.starts_with("HTTP/1.1 400")) << c.label << ": " << read.bytes;
        EXPECT_TRUE(read.closed) << c.label;
    }
}

TEST(HttpLimits, InvalidChunkedFramingReachesTheHandlerAsInvalid) {
    TestServer server({});
    const std::vector<std::string> bodies = {
        "zz\r\nhello\r\n0\r\n\r\n",
        "5\r\nhelloEXTRA\r\n0\r\n\r\n",
        "5\r\nhello\r\n-1\r\n\r\n",
        "fffffffffffffffffff\r\n",
    };
    for (const auto& body : bodies) {
        Client client(server.port());
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body + kSmuggled);
        auto read = client.read_until_closed();
        EXPECT_TRUE(read.bytes.starts_with("HTTP/1.1 400")) << body << read.bytes;
        EXPECT_NE(read.bytes.find("connection: close"), std::string::npos) << read.bytes;
        EXPECT_EQ(responses_in(read.bytes), 1u) << body << read.bytes;
    }
}

TEST(HttpLimits, NormalChunkedAndLargeBodiesStillStream) {
    TestServer server(short_timeouts());
    {
        Client client(server.port());
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "5;name=value;q=\"quoted\"\r\nhello\r\n0006\r\n world\r\n0\r\nx-trailer: yes\r\n\r\n");
        auto answer = client.read_until("hello world");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    // Megabytes in 64 KiB chunks and as one declared length, on one kept-alive connection.
    std::string data;
    for (int i = 0; data.size() < 3 * 1024 * 1024; ++i) data += std::to_string(i) + ',';
    std::string chunked;
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        auto piece = data.substr(at, 65536);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        chunked += size + piece + "\r\n";
    }
    chunked += "0\r\n\r\n";
    Client client(server.port());
    std::thread writer([&] {
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(data.size()) + "\r\n\r\n" +
                    data);
    });
    auto answers = client.read_while(
        [&](const std::string& got) { return got.size() < 2 * data.size() || !got.ends_with(data); }, 10000ms).bytes;
    writer.join();
    EXPECT_EQ(responses_in(answers), 2u);
    auto first = answers.find("\r\n\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(answers.substr(first + 4, data.size()), data);
    EXPECT_TRUE(answers.ends_with(data));
}

// A stream that knows its length ahead is framed by it, as the same bytes given whole would be;
// one that ends short or runs over is cut at that length and its connection closed, so that the
// client sees the body was not complete.
// A body that came with the head is held whole when the handler gets the request; one still on
// its way, one that waits for "100 Continue" and a chunked one are not known to be.
TEST(HttpLimits, ABodyThatCameWithTheHeadIsKnownToHaveArrived) {
    TestServer server(http::ServerOptions{});
    struct Case {
        std::string name;
        std::string head;
        std::string body;
        bool later;
        std::string answer;
    };
    const std::string post = "POST /arrived HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    const std::vector<Case> cases = {
        {"with the head", post + "Content-Length: 5\r\n\r\n", "hello", false, "yes:hello"},
        {"empty", post + "Content-Length: 0\r\n\r\n", "", false, "yes:"},
        {"after the head", post + "Content-Length: 5\r\n\r\n", "hello", true, "no:hello"},
        {"half with the head", post + "Content-Length: 5\r\n\r\nhe", "llo", true, "no:hello"},
        {"after 100 Continue", post + "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n", "hello", true,
         "no:hello"},
        {"chunked", post + "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", false, "no:hello"},
    };
    for (const auto& c : cases) {
        Client client(server.port());
        if (c.later) {
            // The rest goes only once the handler has the request.
            const int before = server.handed_over.load();
            client.send(c.head);
            EXPECT_TRUE(eventually([&] { return server.handed_over.load() > before; })) << c.name;
            client.send(c.body);
        } else {
            client.send(c.head + c.body);
        }
        auto read = client.read_until_closed();
        EXPECT_TRUE(read.bytes.ends_with("\r\n\r\n" + c.answer)) << c.name << ": " << read.bytes;
    }
}

TEST(HttpLimits, AStreamOfDeclaredLengthIsFramedByIt) {
    TestServer server(http::ServerOptions{});
    struct Case {
        std::string path;
        std::string body;
        bool closed;
    };
    for (const auto& c : std::vector<Case>{
             {"/declared/exact", "hello", false}, {"/declared/short", "hel", true}, {"/declared/over", "hello", true}}) {
        Client client(server.port());
        client.send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n");
        auto read = client.read_until_closed(500ms);
        EXPECT_TRUE(read.bytes.starts_with("HTTP/1.1 200")) << c.path << ": " << read.bytes;
        EXPECT_NE(read.bytes.find("\r\ncontent-length: 5\r\n"), std::string::npos) << c.path;
        EXPECT_EQ(read.bytes.find("transfer-encoding"), std::string::npos) << c.path;
        EXPECT_TRUE(read.bytes.ends_with("\r\n\r\n" + c.body)) << c.path << ": " << read.bytes;
        EXPECT_EQ(read.closed, c.closed) << c.path;
    }
}

// A 1xx head is interim: written as the answer it would leave the client waiting for the final
// one. Every 1xx status goes out as 500 with the body; the connection stays usable.
TEST(HttpLimits, AnInterimStatusIsNeverTheAnswer) {
    TestServer server(http::ServerOptions{});
    struct Case {
        std::string code;
        std::string head;
    };
    for (const auto& c : std::vector<Case>{{"100", "HTTP/1.1 500 "},
                                           {"101", "HTTP/1.1 500 "},
                                           {"102", "HTTP/1.1 500 "},
                                           {"103", "HTTP/1.1 500 "},
                                           {"199", "HTTP/1.1 500 "},
                                           {"200", "HTTP/1.1 200 "},
                                           {"429", "HTTP/1.1 429 "}}) {
        Client client(server.port());
        client.send("GET /status/" + c.code + " HTTP/1.1\r\nHost: x\r\n\r\nGET /ok HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto read = client.read_until_closed();
        EXPECT_TRUE(read.bytes.starts_with(c.head)) << c.code << ": " << read.bytes;
        EXPECT_NE(read.bytes.find("\r\ncontent-length: 12\r\n\r\n{\"error\":{}}HTTP/1.1 200 "), std::string::npos)
            << c.code << ": " << read.bytes;
        EXPECT_TRUE(read.bytes.ends_with("ok")) << c.code;
        EXPECT_TRUE(read.closed) << c.code;
    }
}

// Pieces ready together go out as one chunk whose size line counts them all; pieces that come
// later make chunks of their own; a declared length cuts a group of ready pieces that runs over.
TEST(HttpLimits, ReadyPiecesAreFramedAsOneChunk) {
    TestServer server(http::ServerOptions{});
    struct Case {
        std::string path;
        std::string framing;  // the header that frames the body
        std::string body;     // the bytes after the head
    };
    const std::string chunked = "\r\ntransfer-encoding: chunked\r\n";
    for (const auto& c : std::vector<Case>{
             {"/ready/joined", chunked, "6\r\nabcdef\r\n0\r\n\r\n"},
             {"/ready/then-later", chunked, "5\r\nabcde\r\n2\r\nfg\r\n1\r\nh\r\n0\r\n\r\n"},
             {"/ready/long", chunked, "12d\r\n" + std::string(300, 'x') + "y\r\n0\r\n\r\n"},
             {"/ready/over", "\r\ncontent-length: 5\r\n", "hello"},
         }) {
        Client client(server.port());
        client.send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        auto read = client.read_until_closed();
        EXPECT_TRUE(read.bytes.starts_with("HTTP/1.1 200")) << c.path << ": " << read.bytes;
        EXPECT_NE(read.bytes.find(c.framing), std::string::npos) << c.path;
        const auto head_end = read.bytes.find("\r\n\r\n");
        ASSERT_NE(head_end, std::string::npos) << c.path;
        EXPECT_EQ(read.bytes.substr(head_end + 4), c.body) << c.path;
        EXPECT_TRUE(read.closed) << c.path;
    }
}

TEST(HttpLimits, SilentTricklingAndIdleConnectionsAreClosed) {
    TestServer server(short_timeouts());
    struct Case {
        const char* label;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"nothing sent", ""},
        {"part of a head", "GET /ok HTTP/1.1\r\nHost: x\r\n"},
        {"part of the HTTP/2 preface", "PRI * HTTP/2.0\r\n"},
        {"a body that stops", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n0123456789"},
        {"a chunked body that stops", "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
    };
    for (const auto& c : cases) {
        Client client(server.port());
        client.send(c.sent);
        auto read = client.read_until_closed();
        EXPECT_TRUE(read.closed) << c.label;
        EXPECT_EQ(read.bytes, "") << c.label;
    }
    // Kept alive after an answer, then idle.
    Client client(server.port());
    client.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    auto read = client.read_until_closed();
    EXPECT_TRUE(read.bytes.starts_with("HTTP/1.1 200")) << read.bytes;
    EXPECT_TRUE(read.closed);
    EXPECT_TRUE(eventually([&] { return server.server->open_connections() == 0; }));
}

TEST(HttpLimits, AHeadTrickledByteByByteIsCutAtTheHeadTimeout) {
    TestServer server(short_timeouts());
    Client client(server.port());
    const std::string head = "GET /ok HTTP/1.1\r\nHost: x\r\nX-Padding: " + std::string(100, 'p') + "\r\n\r\n";
    std::size_t sent = 0;
    auto start = std::chrono::steady_clock::now();
    for (; sent < head.size(); ++sent) {
        if (!client.send(head.substr(sent, 1))) break;
        auto read = client.read_until_closed(50ms);
        if (read.closed) break;
    }
    EXPECT_LT(sent, head.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(HttpLimits, SlowButSteadyBodiesAndLongResponsesAreNotCut) {
    TestServer server(short_timeouts());
    {
        // Each gap is below the body timeout; the whole body takes longer than it.
        Client client(server.port());
        client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 8\r\n\r\n");
        for (char c : std::string("abcdefgh")) {
            client.send(std::string(1, c));
            std::this_thread::sleep_for(100ms);
        }
        auto answer = client.read_until("abcdefgh");
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    }
    Client client(server.port());
    client.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = client.read_until("0\r\n\r\n", 5000ms);
    EXPECT_NE(answer.find("piece7;"), std::string::npos) << answer;
}

TEST(HttpLimits, AnIdleHttp2ConnectionGetsGoawayAndIsClosed) {
    TestServer server(short_timeouts());
    Client client(server.port());
    // The preface and an empty SETTINGS frame, then no stream.
    std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    preface += std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
    client.send(preface);
    auto read = client.read_until_closed();
    EXPECT_TRUE(read.closed);
    bool goaway = false;
    for (std::size_t at = 0; at + 9 <= read.bytes.size();) {
        std::size_t length = (static_cast<unsigned char>(read.bytes[at]) << 16) |
                             (static_cast<unsigned char>(read.bytes[at + 1]) << 8) |
                             static_cast<unsigned char>(read.bytes[at + 2]);
        if (read.bytes[at + 3] == 0x7) goaway = true;
        at += 9 + length;
    }
    EXPECT_TRUE(goaway);
}

namespace {

using test::h2_frame;

// The frame types the server sent, in order.
std::vector<int> h2_frame_types(const std::string& bytes) {
    std::vector<int> types;
    for (std::size_t at = 0; at + 9 <= bytes.size();) {
        std::size_t length = (static_cast<unsigned char>(bytes[at]) << 16) |
                             (static_cast<unsigned char>(bytes[at + 1]) << 8) | static_cast<unsigned char>(bytes[at + 2]);
        types.push_back(static_cast<unsigned char>(bytes[at + 3]));
        at += 9 + length;
    }
    return types;
}

}  // namespace

TEST(HttpLimits, AnHttp2BodyThatStopsResetsItsStream) {
    TestServer server(short_timeouts());
    Client client(server.port());
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    out += h2_frame(0x4, 0, 0, "");
    // :method POST, :scheme http, :path /echo, :authority x (HPACK, no Huffman coding).
    std::string block = "\x83\x86";
    block += std::string("\x44\x05/echo", 7);
    block += std::string("\x41\x01x", 3);
    out += h2_frame(0x1, 0x4, 1, block);
    out += h2_frame(0x0, 0, 1, "{\"");
    client.send(out);
    auto read = client.read_until_closed();
    auto types = h2_frame_types(read.bytes);
    EXPECT_NE(std::find(types.begin(), types.end(), 0x3), types.end()) << "no RST_STREAM";
    EXPECT_EQ(std::find(types.begin(), types.end(), 0x1), types.end()) << "a response was sent";
    EXPECT_TRUE(read.closed);
}

// A stream the stop's cut resets before its handler reads the body that the client holds back for
// "100 Continue": the late read fails and no interim answer goes out, whether the handler reads
// once the reset went out or as the cut is still being written.
TEST(HttpLimits, AnHttp2StreamCutBeforeItsBodyIsReadIsNeverInvited) {
    struct Case {
        std::string name;
        bool after_the_reset;
    };
    auto has = [](const std::string& bytes, int type) {
        auto types = h2_frame_types(bytes);
        return std::find(types.begin(), types.end(), type) != types.end();
    };
    for (const auto& c : std::vector<Case>{{"read after the reset", true}, {"read with the cut", false}}) {
        TestServer server(http::ServerOptions{});
        Client client(server.port());
        std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
        out += h2_frame(0x4, 0, 0, "");
        // :method POST, :scheme http, :path /hold-then-read, :authority x, expect: 100-continue.
        std::string block = "\x83\x86";
        block += std::string("\x44\x0f/hold-then-read", 17);
        block += std::string("\x41\x01x", 3);
        block += std::string("\x00\x06" "expect" "\x0c" "100-continue", 21);
        out += h2_frame(0x1, 0x4, 1, block);
        client.send(out);
        ASSERT_TRUE(eventually([&] { return server.holding.load() == 1; })) << c.name;
        std::string got;
        if (c.after_the_reset) {
            server.server->cut_unanswered();
            got = client.read_while([&](const std::string& bytes) { return !has(bytes, 0x3); }).bytes;
            server.released.set();
        } else {
            // On the server's thread: the handler wakes, and reads, before the reset is written.
            asio::post(server.io, [&server] {
                server.released.set();
                server.server->cut_unanswered();
            });
        }
        ASSERT_TRUE(eventually([&] { return server.read_failed.load() == 1; })) << c.name;
        EXPECT_EQ(server.read_whole.load(), 0) << c.name;
        // A PING's acknowledgement comes after anything the late read could have made.
        client.send(h2_frame(0x6, 0, 0, "pingpong"));
        got += client.read_while([&](const std::string& bytes) { return !has(bytes, 0x6); }).bytes;
        EXPECT_TRUE(has(got, 0x3)) << c.name << ": no RST_STREAM";
        EXPECT_TRUE(has(got, 0x6)) << c.name << ": no PING acknowledgement";
        EXPECT_FALSE(has(got, 0x1)) << c.name << ": a header block was sent";
    }
}

TEST(HttpLimits, AtTheConnectionBoundAnIdleConnectionMakesRoom) {
    http::ServerOptions options;
    options.max_connections = 2;
    TestServer server(options);
    EXPECT_EQ(server.server->max_connections(), 2u);
    Client oldest(server.port());
    ASSERT_TRUE(eventually([&] { return server.server->open_connections() == 1; }));
    std::this_thread::sleep_for(20ms);  // so that the two became idle in a known order
    Client younger(server.port());
    ASSERT_TRUE(eventually([&] { return server.server->open_connections() == 2; }));
    std::this_thread::sleep_for(20ms);
    Client newcomer(server.port());
    newcomer.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    auto answer = newcomer.read_until("ok");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
    EXPECT_TRUE(oldest.read_until_closed().closed);
    younger.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(younger.read_until("ok").starts_with("HTTP/1.1 200"));
}

TEST(HttpLimits, AtTheConnectionBoundWithNoneIdleTheNewConnectionIsClosed) {
    http::ServerOptions options;
    options.max_connections = 2;
    TestServer server(options);
    Client first(server.port());
    Client second(server.port());
    first.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    second.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server.holding.load() == 2; }));
    Client refused(server.port());
    refused.send("GET /ok HTTP/1.1\r\nHost: x\r\n\r\n");
    auto read = refused.read_until_closed();
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.bytes, "");
    // The two being served are answered.
    server.released.set();
    EXPECT_TRUE(first.read_until("held").starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(second.read_until("held").starts_with("HTTP/1.1 200"));
}

TEST(HttpLimits, TheDefaultBoundStaysUnderTheDescriptorLimit) {
    TestServer server({});
    auto bound = server.server->max_connections();
    EXPECT_GT(bound, 0u);
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit > 0) {
        EXPECT_LT(bound, static_cast<std::size_t>(limit));
    }
}

namespace qvn::http_server_limits_test {

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

}  // namespace qvn::http_server_limits_test

// Descriptor states made at start leave no descriptor open behind them, and the server they were
// made for serves as usual.
TEST(HttpLimits, ReservedDescriptorStatesLeaveNoDescriptorOpen) {
    const std::size_t before = qvn::http_server_limits_test::open_descriptors();
    auto options = short_timeouts();
    options.reserved_descriptors = 256;
    TestServer server(std::move(options));
    // The listener, the io_context's reactor (epoll and its interrupter) and the server's thread.
    EXPECT_LE(qvn::http_server_limits_test::open_descriptors(), before + 8);
    Client client(server.port());
    client.send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
    auto answer = client.read_until("hello");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
}

// At the stop's first bound the requests not yet answered close without a byte, while an answer
// already being written runs to its end (and its connection then closes).
TEST(HttpLimits, CuttingTheUnansweredLeavesAnswersUnderWayToFinish) {
    TestServer server(http::ServerOptions{});
    Client streaming(server.port());
    Client holding(server.port());
    streaming.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(streaming.read_until("piece0;\r\n").find("piece0;"), std::string::npos);
    holding.send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return server.holding.load() == 1; }));
    server.stop.set();
    server.server->cut_unanswered();
    auto held = holding.read_until_closed();
    EXPECT_TRUE(held.closed);
    EXPECT_EQ(held.bytes, "") << "no byte for a request still in its handler";
    auto streamed = streaming.read_until_closed();
    EXPECT_TRUE(streamed.closed);
    EXPECT_TRUE(streamed.bytes.ends_with("piece7;\r\n0\r\n\r\n")) << streamed.bytes;
}
