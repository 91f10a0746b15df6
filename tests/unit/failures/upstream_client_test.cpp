// The provider client against HTTP/1.1 servers of its own on 127.0.0.1 (plain and TLS): the
// request it sends, status mapping, Retry-After, the header deadline, body streaming with
// back-pressure, stalls, cuts, aborts, and the public-egress checks. Nothing is dialled but
// 127.0.0.1.
#include "base/ascii.hpp"
#include "json/writer.hpp"
#include "rt/runtime.hpp"
#include "upstream/network.hpp"
#include "failures/open.hpp"
#include "support/loopback_listener.hpp"
#include "support/upstream_test_support.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace qvn;
using namespace std::chrono_literals;
using upstream::Clock;
using upstream::testing::Runtime;
using upstream::testing::TableResolver;

// --- a small HTTP/1.1 server --------------------------------------------------------------

struct RecordedRequest {
    std::string method;
    // The text between the two spaces of the request line. It is a path for a direct request and
    // the whole URL when the client talks to this server as a proxy.
    std::string target;
    // Repeated names are kept as separate entries, which lets a test prove that a header was sent
    // exactly once.
    upstream::http::Headers headers;
    // Holds as many bytes as Content-Length announced, and stays empty when the request had no
    // such header.
    std::string body;
};

// Repeats send until the view is empty, because one call may take only part of it. MSG_NOSIGNAL
// turns a write to a closed connection into an error return; without it SIGPIPE could end the
// whole test process.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        // If 10 bytes were offered and 6 taken, the view now holds the last 4 and the loop goes
        // round again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string response_text(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                           std::string_view body, bool with_length = true) {
    // The reason phrase is the same word for every status, so tests can depend on the number only.
    std::string out = "HTTP/1.1 " + std::to_string(status) + " Status\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    // The length tells the client where the body ends without the connection being closed, so
    // keep-alive tests need it. It is left out for 204, which has no body.
    if (with_length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "\r\n";
    out.append(body);
    return out;
}

// Waits until the peer closes its side (or the time runs out).
bool wait_peer_close(int fd, std::chrono::milliseconds limit, const std::atomic<bool>& stopping) {
    auto until = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    // The flag is looked at between polls of 20 ms, so a server being destroyed does not have to
    // sit out the full limit.
    while (std::chrono::steady_clock::now() < until && !stopping) {
        // POLLRDHUP also reports a peer that has closed only its sending side.
        pollfd p{fd, POLLIN | POLLRDHUP, 0};
        if (::poll(&p, 1, 20) > 0) {
            // Reading discards whatever the peer still sends; otherwise unread bytes would keep
            // poll returning at once. A result of 0 is an orderly close, and an error other than
            // EAGAIN, such as a reset, counts as closed too.
            ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN)) return true;
        }
    }
    // Reached both when the time is up and when the server is stopping, so false does not tell the
    // two apart.
    return false;
}

// One thread accepts connections and each connection gets a worker that reads a request, records
// it and hands it to the script. Scripts therefore run on worker threads, several at once when
// there are several connections, and anything they share with the test has to allow for that. The
// lists are guarded by the mutex, while the counters and flags are atomics that can be read
// without it.
class Http1Server {
public:
    // Writes the answer to one request; returns whether the connection stays open for more.
    using Script = std::function<bool(int fd, const RecordedRequest& request, Http1Server& server)>;

    // The accepting thread starts last: it uses the listener, and through its workers every other
    // member, so all of them must be ready before it runs.
    explicit Http1Server(Script script) : script_(std::move(script)) {
        const auto listener = qvn::test::listen_on_loopback(64);
        listener_ = listener.fd;
        port_ = listener.port;
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    // Shuts down in a fixed order: the flag, the listener, the accepting thread, the open
    // connections, then the workers. Once the accepting thread is joined no new worker can appear,
    // which makes it sound to walk the worker list without the lock.
    ~Http1Server() {
        // Set before the listener is shut down, so that the failing accept is taken as the end and
        // not as something to retry.
        stopping = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        acceptor_.join();
        {
            // Workers may be blocked in recv, and shutting their sockets down wakes them. The
            // block ends before the joins because a worker may need this same mutex to record its
            // request.
            std::lock_guard lock(mutex_);
            for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();
    }

    std::uint16_t port() const { return port_; }
    // The path needs its leading slash. An empty path gives the bare address, which is the form
    // the proxy variables take.
    std::string url(std::string_view path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    // Counts accepted connections, not requests, so the reuse of a connection shows as a number
    // smaller than that of the requests.
    int connections() const { return connections_; }
    // Counts workers that have finished with their connection; the number goes up just before the
    // descriptor is closed.
    int closed() const { return closed_; }
    // Returns a copy made under the lock, so the caller can inspect it while workers go on
    // recording.
    std::vector<RecordedRequest> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Polls every 5 ms and gives up at the limit. A script may call this from a worker, since
    // serve has released the mutex by the time the script runs.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (requests().size() >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }
    // Tests use this to see that the client really let go of a connection: a script that waits for
    // the peer ends, and is counted, once the client closes.
    bool wait_for_closed(int count, std::chrono::milliseconds limit) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (closed_ >= count) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Public so that scripts with long waits or loops can watch it and end early when the server
    // is destroyed.
    std::atomic<bool> stopping{false};
    // Left to the script to update; the server itself does not touch it. The back-pressure test
    // reads it while its script is still sending.
    std::atomic<std::size_t> bytes_sent{0};

private:
    void accept_loop() {
        while (!stopping) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // A failed accept ends the thread only while stopping; at other times it is tried
            // again.
            if (fd < 0) {
                if (stopping) return;
                continue;
            }
            ++connections_;
            // The lock covers both lists, so a connection's descriptor and its worker are added
            // together.
            std::lock_guard lock(mutex_);
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads one request and leaves what follows it in pending, which the next call on the same
    // connection starts from. Returns nothing when the peer closes, a read fails or the head grows
    // too large.
    std::optional<RecordedRequest> read_request(int fd, std::string& pending) {
        while (pending.find("\r\n\r\n") == std::string::npos) {
            char buffer[8192];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(n));
            // Checked after each read of the head: more than 1,048,576 bytes gives the connection
            // up instead of letting the buffer grow.
            if (pending.size() > (1 << 20)) return std::nullopt;
        }
        std::size_t end = pending.find("\r\n\r\n");
        std::string head = pending.substr(0, end);
        // The 4 drops the blank line that ends the head, so pending now begins with the body.
        pending.erase(0, end + 4);
        RecordedRequest request;
        // Without any header there is no line break left in the head. The result is then npos, and
        // the substr below takes the whole head as the request line.
        std::size_t line_end = head.find("\r\n");
        std::string first = head.substr(0, line_end);
        std::size_t s1 = first.find(' ');
        std::size_t s2 = first.find(' ', s1 + 1);
        request.method = first.substr(0, s1);
        // For "POST /v1 HTTP/1.1" the spaces are at 4 and 8, so the target starts at 5 and is 8 -
        // 4 - 1 = 3 characters long: "/v1".
        request.target = first.substr(s1 + 1, s2 - s1 - 1);
        // A head made of the request line alone puts the position at the end, and the header loop
        // does not run.
        std::size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
        std::size_t content_length = 0;
        while (at < head.size()) {
            std::size_t next = head.find("\r\n", at);
            // The last header has no line break after it because the head was cut in front of the
            // blank line.
            if (next == std::string::npos) next = head.size();
            std::string line = head.substr(at, next - at);
            std::size_t colon = line.find(':');
            std::string name = line.substr(0, colon);
            // A line without a colon becomes a name with an empty value, since substr up to npos
            // has already taken the whole line as the name.
            std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.erase(0, 1);
            // Header names are case-insensitive, so any spelling of the length has to be found
            // here; otherwise the body would be taken for the next request.
            if (ascii::iequals(name, "content-length")) content_length = std::stoul(value);
            request.headers.append(name, value);
            at = next + 2;
        }
        // Part of the body, or all of it, may have arrived with the head, so only the missing
        // bytes are waited for.
        while (pending.size() < content_length) {
            char buffer[65536];
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) return std::nullopt;
            pending.append(buffer, static_cast<std::size_t>(n));
        }
        request.body = pending.substr(0, content_length);
        // With 15 bytes pending and a length of 12, the last 3 stay behind as the start of the
        // next request.
        pending.erase(0, content_length);
        return request;
    }

    void serve(int fd) {
        // Lives as long as the connection, because a single read can bring the end of one request
        // and the start of the next.
        std::string pending;
        while (!stopping) {
            auto request = read_request(fd, pending);
            if (!request) break;
            {
                // Recorded before the script runs, so a test can wait for a request that is not
                // going to be answered.
                std::lock_guard lock(mutex_);
                requests_.push_back(*request);
            }
            // False ends the connection, but the client gets up to 3 seconds to close its side
            // first. A script that returns the result of send_all keeps the connection open as
            // long as its writes succeed.
            if (!script_(fd, *request, *this)) {
                wait_peer_close(fd, 3s, stopping);
                break;
            }
        }
        ++closed_;
        ::close(fd);
    }

    // Set before the first thread starts and not changed afterwards, so the workers can call it
    // without the lock.
    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    // Mutable because requests() is const and still has to lock it.
    mutable std::mutex mutex_;
    // Added to by the accepting thread alone, and joined by the destructor after that thread has
    // ended.
    std::vector<std::thread> workers_;
    // Kept so that the destructor can reach connections whose workers are blocked in a read.
    std::vector<int> open_;
    std::vector<RecordedRequest> requests_;
    std::atomic<int> connections_{0};
    std::atomic<int> closed_{0};
};

// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port() {
    // Port 0 makes the kernel choose a free port; getsockname reads its number, and closing the
    // socket leaves the port without a listener, so a connection to it is refused.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Takes the settings by value, so a test can pass its own or rely on the defaults. Creation can
// fail, and without a client there is nothing to return, hence the abort in place of a test
// expectation.
upstream::network::UpstreamClient make_client(Runtime& runtime, upstream::network::ClientSettings settings = {}) {
    auto client = upstream::network::UpstreamClient::create(runtime.io.get_executor(), std::move(settings));
    if (!client) std::abort();
    return std::move(*client);
}

// Reads to the end of the body and returns the text. On an error it returns what arrived before
// it, so a caller that does not pass the failure pointer cannot tell a cut body from a complete
// one.
asio::awaitable<std::string> drain(upstream::engine::BodyStream& body, std::optional<errors::Failure>* failure = nullptr) {
    std::string all;
    while (true) {
        auto chunk = co_await upstream::next_chunk(body);
        if (!chunk) {
            if (failure) *failure = chunk.error();
            co_return all;
        }
        // An empty optional inside a successful result is the regular end of the body, as opposed
        // to the error handled above.
        if (!*chunk) co_return all;
        all += **chunk;
    }
}

// Shared by most requests below; the tests that look at the body compare it with the compact form
// of this value.
const boost::json::value kPayload = boost::json::parse(R"({"model":"gpt-test","stream":true})");

// --- the request that leaves ---------------------------------------------------------------

TEST(UpstreamClient, OpenSendsTheRequestAndStreamsTheBody) {
    // The body is sent in two chunks with a pause between them, so the client has to pass on a
    // body that is still arriving.
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        // The chunk size 6 counts the blank after "hello". The header name written in two cases
        // checks that both lines are found under one name.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Twice: a\r\nx-twice: b\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n");
        std::this_thread::sleep_for(50ms);
        send_all(fd, "5\r\nworld\r\n0\r\n\r\n");
        return true;
    });
    Runtime runtime;
    {
        auto client = make_client(runtime);
        // The map brings its own idempotency key in another case. The one named in the request
        // must replace it and not be sent beside it.
        upstream::HeaderMap headers = {{"Authorization", "Bearer sk-test"},
                                       {"IDEMPOTENCY-KEY", "from-the-rung"},
                                       {"anthropic-version", "2023-06-01"}};
        // The lambda is called at once and its coroutine refers to locals through the closure.
        // That closure lives until the full expression ends, so it outlasts the run.
        std::string text = runtime.run([&]() -> asio::awaitable<std::string> {
            upstream::OpenRequest request{server.url("/v1/chat/completions"), headers, "key-1", kPayload, std::nullopt,
                                          dialects::Dialect::openai_compatible};
            auto opened = co_await upstream::open_stream(5s, client, std::move(request));
            if (!opened) co_return "failed: " + opened.error().safe_message;
            EXPECT_EQ(opened->status, 200);
            EXPECT_EQ(opened->headers.get("content-type"), std::optional<std::string_view>("text/event-stream"));
            // Repeated headers stay separate values in the order of arrival, whatever case is used
            // to ask for them.
            EXPECT_EQ(opened->headers.get_all("X-TWICE"), (std::vector<std::string_view>{"a", "b"}));
            co_return co_await drain(opened->body);
        }());
        EXPECT_EQ(text, "hello world");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    // Comparing the full list, not just the first value, is what proves that the key from the map
    // is gone.
    EXPECT_EQ(request.headers.get_all("idempotency-key"), (std::vector<std::string_view>{"key-1"}));
    EXPECT_EQ(request.headers.get("authorization"), std::optional<std::string_view>("Bearer sk-test"));
    EXPECT_EQ(request.headers.get("anthropic-version"), std::optional<std::string_view>("2023-06-01"));
    EXPECT_EQ(request.headers.get("content-type"), std::optional<std::string_view>("application/json"));
    // curl can add "Expect: 100-continue" to a request with a body and then wait for an interim
    // answer, which this server does not give.
    EXPECT_FALSE(request.headers.get("expect").has_value());
    EXPECT_EQ(request.body, encode::compact_json(kPayload));
}

// Three requests in one run: a raw body sent byte for byte, a raw body that is empty, and a
// decision request that must carry no idempotency key.
TEST(UpstreamClient, RawBodiesAndTheDecisionDialect) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, "{}"));
        return true;
    });
    Runtime runtime;
    {
        auto client = make_client(runtime);
        const upstream::HeaderMap signed_headers = {{"x-signed", "1"}};
        const upstream::HeaderMap rung_key = {{"Idempotency-Key", "x"}};
        runtime.run([&]() -> asio::awaitable<int> {
            // The explicit length 10 keeps the five characters after the zero byte; built from the
            // literal alone, the string would end at "raw ".
            upstream::OpenRequest raw_request{server.url("/raw"), signed_headers, "key-2", kPayload, std::string("raw \0bytes", 10), dialects::Dialect::openai_compatible};
            auto raw = co_await upstream::open_stream(5s, client, std::move(raw_request));
            EXPECT_TRUE(raw.has_value());
            // An empty string is a body in its own right, unlike nullopt, so the payload must not
            // be sent in its place.
            upstream::OpenRequest empty_request{server.url("/empty"), {}, "key-3", kPayload, std::string(), dialects::Dialect::openai_compatible};
            auto empty = co_await upstream::open_stream(5s, client, std::move(empty_request));
            EXPECT_TRUE(empty.has_value());
            // The key is offered twice, in the header map and as the request's own, and this
            // dialect has to drop both.
            upstream::OpenRequest decision_request{server.url("/decide"), rung_key, "key-4", kPayload, std::nullopt, dialects::Dialect::veltrane_orbitalis};
            auto decision = co_await upstream::open_upstream(5s, client, std::move(decision_request));
            EXPECT_TRUE(decision.has_value());
            co_return 0;
        }());
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].body, std::string("raw \0bytes", 10));
    // Raw bytes get no content type of their own accord: the JSON type belongs to bodies the
    // client encodes itself.
    EXPECT_FALSE(requests[0].headers.get("content-type").has_value());
    EXPECT_EQ(requests[0].headers.get("idempotency-key"), std::optional<std::string_view>("key-2"));
    EXPECT_EQ(requests[1].body, "");
    // The empty body is still announced, with a length of 0, so the receiver does not have to
    // guess whether one follows.
    EXPECT_EQ(requests[1].headers.get("content-length"), std::optional<std::string_view>("0"));
    EXPECT_EQ(requests[2].body, encode::compact_json(kPayload));
    EXPECT_FALSE(requests[2].headers.get("idempotency-key").has_value());
}

// Works one level below open_stream, on the client itself, where the method, the body and the
// content type are set by hand.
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
            // This call takes a point in time, whereas open_stream takes a duration.
            auto head = co_await client.open(std::move(request), Clock::now() + 5s);
            if (!head) co_return "failed";
            co_return co_await drain(head->body);
        }());
        EXPECT_EQ(text, R"({"expireTime":"2030-01-01T00:00:00Z"})");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // curl has no dedicated mode for PATCH, so the method name and the presence of the body are
    // both worth checking.
    EXPECT_EQ(requests[0].method, "PATCH");
    EXPECT_EQ(requests[0].target, "/v1beta/cachedContents/c1?updateMask=expireTime");
    EXPECT_EQ(requests[0].body, R"({"expireTime":"2030-01-01T00:00:00Z"})");
    EXPECT_EQ(requests[0].headers.get("content-type"), std::optional<std::string_view>("application/json"));
    EXPECT_EQ(requests[0].headers.get("x-goog-api-key"), std::optional<std::string_view>("k"));
}

// Each bad input must fail while the request is being built. The proof is the last line: after
// every attempt the server has seen no connection at all.
TEST(UpstreamClient, InvalidHeaderValuesFailTheOpenBeforeSending) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, "{}"));
        return true;
    });
    Runtime runtime;
    // A line break inside a value would let it start a header of its own, and a zero byte could
    // cut it short. The length 3 keeps that zero byte and the "b" after it in the string.
    for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        auto client = make_client(runtime);
        auto result = runtime.run(upstream::open_stream(5s, client, {server.url("/v1"), {{"x-api-key", value}}, "k",
                                                        kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().failure_class, errors::FailureClass::transport);
        EXPECT_EQ(result.error().safe_message, "provider transport failed; retry the request");
        // The failure belongs to the transport class and carries that class's usual flags, so it
        // counts as retryable although the header itself is at fault.
        EXPECT_TRUE(result.error().retryable_same_deployment);
        EXPECT_EQ(result.error().provider_detail, std::optional<std::string>("open failed: failed to parse header value"));
    }
    auto client = make_client(runtime);
    // A header name is a token and cannot contain a blank; the detail names the name, not the
    // value, as the cause.
    auto bad_name = runtime.run(upstream::open_stream(5s, client, {server.url("/v1"), {{"bad name", "v"}}, "k",
                                                      kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().provider_detail, std::optional<std::string>("open failed: invalid HTTP header name"));
    auto bad_url = runtime.run(upstream::open_stream(5s, client, {"::not a url::", {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(bad_url.has_value());
    EXPECT_EQ(bad_url.error().failure_class, errors::FailureClass::transport);
    ASSERT_TRUE(bad_url.error().provider_detail.has_value());
    // Only the prefix is compared, because the rest is the wording of whatever refused the URL.
    EXPECT_TRUE(bad_url.error().provider_detail->starts_with("open failed: ")) << *bad_url.error().provider_detail;
    // curl itself can read local files through this scheme, so the client has to limit what it
    // accepts.
    auto other_scheme = runtime.run(upstream::open_stream(5s, client, {"file:///etc/hostname", {}, "k", kPayload,
                                                          std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(other_scheme.has_value());
    EXPECT_EQ(other_scheme.error().failure_class, errors::FailureClass::transport);
    EXPECT_EQ(server.connections(), 0);
}

// --- status mapping ------------------------------------------------------------------------

std::string imf_date(std::time_t t) {
    // The date is broken down in UTC, as the fixed "GMT" requires. For 0 the result is "Thu, 01
    // Jan 1970 00:00:00 GMT"; the English day and month names come from the default C locale.
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

// Pads a valid JSON error with blanks to an exact size; blanks after the value leave it valid. The
// size must not be smaller than the JSON text, since the subtraction is unsigned and would wrap.
std::string padded_error(std::size_t size) {
    std::string body = R"({"error":{"message":"bad temperature","param":"temperature","code":"invalid_value"}})";
    body.append(size - body.size(), ' ');
    return body;
}

// One server plays many providers, with the path choosing the answer. The same paths are then
// opened again under the decision dialect, which maps the same statuses to other flags.
TEST(UpstreamClient, StatusMapping) {
    Http1Server server([](int fd, const RecordedRequest& request, Http1Server&) {
        const std::string& t = request.target;
        if (t == "/503") return send_all(fd, response_text(503, {{"Retry-After", "30"}}, "{\"error\":{}}"));
        if (t == "/429") return send_all(fd, response_text(429, {{"retry-after", "7"}}, ""));
        if (t == "/429-zero") return send_all(fd, response_text(429, {{"retry-after", "0"}}, ""));
        // Dated from the real clock, because the client compares the date with its own current
        // time.
        if (t == "/429-date") {
            return send_all(fd, response_text(429, {{"Retry-After", imf_date(std::time(nullptr) + 4)}}, ""));
        }
        if (t == "/429-quota") {
            return send_all(fd, response_text(429, {}, R"({"error":{"code":"insufficient_quota","message":"pay"}})"));
        }
        if (t == "/302") return send_all(fd, response_text(302, {{"Location", "/elsewhere"}}, ""));
        if (t == "/204") return send_all(fd, response_text(204, {}, "", false));
        // The two sizes differ by one byte: an error body of 16,384 bytes is still examined, one
        // of 16,385 is not.
        if (t == "/400-big") return send_all(fd, response_text(400, {}, padded_error(16'385)));
        if (t == "/400-exact") return send_all(fd, response_text(400, {}, padded_error(16'384)));
        if (t == "/400-latin1") {
            std::string body = padded_error(200);
            // Byte 150 lies in the padding, behind the JSON text. A lone 0xE9 is not valid UTF-8,
            // so this shows that the body is judged as a whole even though its JSON part is
            // intact.
            body[150] = '\xe9';
            return send_all(fd, response_text(400, {}, body));
        }
        if (t == "/404") return send_all(fd, response_text(404, {}, "{}"));
        if (t == "/401") return send_all(fd, response_text(401, {}, "{}"));
        if (t == "/403") return send_all(fd, response_text(403, {}, "{}"));
        if (t == "/422") return send_all(fd, response_text(422, {}, "{}"));
        if (t == "/500") return send_all(fd, response_text(500, {}, "{}"));
        // A path that is not listed succeeds, so a misspelt one fails the test's expectation of an
        // error.
        return send_all(fd, response_text(200, {}, "unexpected"));
    });
    Runtime runtime;
    auto client = make_client(runtime);
    // Runs one request to its end and returns the result, so the calls below follow one another on
    // the same client.
    auto open = [&](std::string path, dialects::Dialect dialect = dialects::Dialect::openai_compatible) {
        return runtime.run(upstream::open_stream(5s, client, {server.url(path), {}, "k", kPayload, std::nullopt,
                                                 dialect}));
    };

    auto unavailable = open("/503");
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_TRUE(unavailable.error().retryable_same_deployment);
    // A 503 does not give a delay in seconds although it sent the header; the header's text is
    // still kept with the other rate-limit headers.
    EXPECT_FALSE(unavailable.error().retry_after_seconds.has_value());
    EXPECT_EQ(unavailable.error().provider_detail, std::optional<std::string>("http 503"));
    ASSERT_TRUE(unavailable.error().rate_limit_headers.has_value());
    EXPECT_EQ(unavailable.error().rate_limit_headers->at("retry-after"), "30");

    auto throttled = open("/429");
    ASSERT_FALSE(throttled.has_value());
    EXPECT_EQ(throttled.error().failure_class, errors::FailureClass::throttled);
    // The header was sent in lower case here and capitalized in the dated answer, and both must be
    // found.
    EXPECT_EQ(throttled.error().retry_after_seconds, std::optional<std::uint32_t>(7));

    auto zero = open("/429-zero");
    ASSERT_FALSE(zero.has_value());
    // A delay of zero says nothing useful, so it is treated as no hint instead of being passed on
    // as 0.
    EXPECT_FALSE(zero.error().retry_after_seconds.has_value());

    auto dated = open("/429-date");
    ASSERT_FALSE(dated.has_value());
    ASSERT_TRUE(dated.error().retry_after_seconds.has_value());
    // The date lies 4 seconds ahead in whole seconds, and time passes before it is read, so one
    // second either way is allowed.
    EXPECT_GE(*dated.error().retry_after_seconds, 3u);
    EXPECT_LE(*dated.error().retry_after_seconds, 5u);

    auto quota = open("/429-quota");
    ASSERT_FALSE(quota.has_value());
    // The body's code outranks the status: 429 would mean throttled, but an exhausted quota does
    // not pass with waiting.
    EXPECT_EQ(quota.error().failure_class, errors::FailureClass::provider_quota);

    // A redirect is reported as an unexpected status and not followed; the check at the end
    // confirms that its target was not requested.
    auto redirect = open("/302");
    ASSERT_FALSE(redirect.has_value());
    EXPECT_EQ(redirect.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(redirect.error().safe_message, "provider returned an unexpected status; retry the request");
    EXPECT_EQ(redirect.error().provider_detail, std::optional<std::string>("http 302"));

    auto empty = runtime.run([&]() -> asio::awaitable<std::string> {
        upstream::OpenRequest opened_request{server.url("/204"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        if (!opened) co_return "failed";
        // Any body-less success has to open normally, and draining it then ends at once with an
        // empty text.
        EXPECT_EQ(opened->status, 204);
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(empty, "");

    auto big = open("/400-big");
    ASSERT_FALSE(big.has_value());
    // The class comes from the status and survives; only the parameter, which would have to be
    // read from the body, is missing.
    EXPECT_EQ(big.error().failure_class, errors::FailureClass::invalid_request);
    EXPECT_FALSE(big.error().rejected_parameter.has_value());

    auto exact = open("/400-exact");
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().failure_class, errors::FailureClass::invalid_request);
    // Exactly at the limit the body is still parsed, blanks and all, and the parameter is found.
    EXPECT_EQ(exact.error().rejected_parameter, std::optional<std::string>("temperature"));

    auto latin1 = open("/400-latin1");
    ASSERT_FALSE(latin1.has_value());
    EXPECT_FALSE(latin1.error().rejected_parameter.has_value());

    struct DecisionCase {
        std::string path;
        bool failover;
        bool rejected;
    };
    // No row may be retried on the same deployment. Only 401 allows a failover, and 429 and 500
    // are not counted as a rejection by the provider.
    for (const auto& [path, failover, rejected] : std::vector<DecisionCase>{
             {"/404", false, true},
             {"/401", true, true},
             {"/403", false, true},
             {"/422", false, true},
             {"/429", false, false},
             {"/500", false, false},
         }) {
        auto decision = open(path, dialects::Dialect::veltrane_orbitalis);
        ASSERT_FALSE(decision.has_value()) << path;
        EXPECT_FALSE(decision.error().retryable_same_deployment) << path;
        EXPECT_EQ(decision.error().failover_eligible, failover) << path;
        EXPECT_EQ(decision.error().decision_provider_rejected, rejected) << path;
    }
    // Looks at the whole history of the server, so a redirect followed by any of the requests
    // above would be noticed.
    for (const auto& request : server.requests()) EXPECT_NE(request.target, "/elsewhere");
}

// --- deadlines, stalls, cuts and aborts -------------------------------------------------------

TEST(UpstreamClient, HeaderDeadline) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        // Returns when the client closes the connection, which is what the wait at the end of the
        // test relies on.
        wait_peer_close(fd, 10s, self.stopping);  // never answers
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    auto started = std::chrono::steady_clock::now();
    // The limit of 300 ms covers the wait for the response headers, which this server does not
    // send.
    auto result = runtime.run(upstream::open_stream(300ms, client, {server.url("/stall"), {}, "k", kPayload,
                                                    std::nullopt, dialects::Dialect::openai_compatible}));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().failure_class, errors::FailureClass::timeout);
    EXPECT_EQ(result.error().safe_message, "provider did not send response headers in time");
    // Unlike a 408 answer, a missed deadline does not allow another try on the same deployment,
    // but another deployment may take over.
    EXPECT_FALSE(result.error().retryable_same_deployment);
    EXPECT_TRUE(result.error().failover_eligible);
    EXPECT_FALSE(result.error().provider_detail.has_value());
    // The lower bound catches a deadline that fires early. The upper one is generous so that a
    // slow machine does not fail the test.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 3s);
    // The abandoned request is cancelled: the connection goes away.
    EXPECT_TRUE(server.wait_for_closed(1, 3s));
}

// Adding the largest duration to the current time does not fit the clock's range, so the sum has
// to be limited. A wrapped deadline would lie in the past and fail the request at once.
TEST(UpstreamClient, HugeHeaderTimeoutDoesNotOverflow) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        // The pause makes the client really wait, so a deadline that has already passed cannot go
        // unnoticed.
        std::this_thread::sleep_for(50ms);
        return send_all(fd, response_text(200, {}, "late"));
    });
    Runtime runtime;
    auto client = make_client(runtime);
    auto result = runtime.run(upstream::open_stream(Clock::duration::max(), client, {server.url("/late"), {}, "k",
                                                    kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    EXPECT_TRUE(result.has_value());
}

TEST(UpstreamClient, ConnectionRefused) {
    Runtime runtime;
    auto client = make_client(runtime);
    auto started = std::chrono::steady_clock::now();
    // Nothing listens on this port, so the refusal comes from the kernel at once.
    auto result = runtime.run(upstream::open_stream(10s, client, {"http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", {},
                                                    "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(result.has_value());
    // Well below the 10 seconds allowed for the headers: the error must be reported when it
    // happens and not held until the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.error().failure_class, errors::FailureClass::transport);
    EXPECT_TRUE(result.error().retryable_same_deployment);
    EXPECT_TRUE(result.error().failover_eligible);
    ASSERT_TRUE(result.error().provider_detail.has_value());
    EXPECT_TRUE(result.error().provider_detail->starts_with("open connect failed")) << *result.error().provider_detail;
}

// A body that ends before its announced length must be reported as a failure, and the bytes that
// did arrive must still be delivered.
TEST(UpstreamClient, BodyCutMidway) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        // Announces 1000 bytes and sends 10, so the client cannot take the close for the end of
        // the body.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        // Gives the client time to receive the ten bytes before the cut, so that the text and the
        // failure are seen one after the other.
        std::this_thread::sleep_for(50ms);
        ::shutdown(fd, SHUT_RDWR);  // cut while the client waits for the rest
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    std::optional<errors::Failure> failure;
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        upstream::OpenRequest opened_request{server.url("/cut"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        if (!opened) co_return "failed";
        // Cut the connection from the server side while the client waits for more.
        co_return co_await drain(opened->body, &failure);
    }());
    EXPECT_EQ(text, "0123456789");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failure_class, errors::FailureClass::transport);
    EXPECT_EQ(failure->safe_message, "provider transport failed; retry the request");
    EXPECT_TRUE(failure->retryable_same_deployment);
    ASSERT_TRUE(failure->provider_detail.has_value());
    // The prefix separates a failure while reading the body from one while opening, whose detail
    // begins with "open".
    EXPECT_TRUE(failure->provider_detail->starts_with("stream body read failed")) << *failure->provider_detail;
}

TEST(UpstreamClient, StalledBodyReadsUntilADeadlineAndDroppingAborts) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        // Sends 5 of 1000 bytes and then goes quiet, which leaves the client with an open body and
        // nothing to read.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst");
        wait_peer_close(fd, 10s, self.stopping);
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    runtime.run([&]() -> asio::awaitable<int> {
        upstream::OpenRequest opened_request{server.url("/stall"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return 0;
        // The result has three layers: whether anything came before the deadline, whether it is a
        // chunk or an error, and whether it is data or the end. Each must be checked before the
        // next is opened.
        auto first = co_await opened->body.read_until(Clock::now() + 2s);
        EXPECT_TRUE(first && *first && **first);
        if (first && *first && **first) {
            EXPECT_EQ(***first, "first");
        }
        auto started = Clock::now();
        auto nothing = co_await opened->body.read_until(Clock::now() + 200ms);
        // The outer layer is empty, which means the deadline passed; a stall is not an error of
        // the stream by itself.
        EXPECT_FALSE(nothing.has_value());
        EXPECT_GE(Clock::now() - started, 200ms);
        co_return 0;  // the response is dropped here
    }());
    // The server only waits for its peer, so this count can rise within 3 seconds only because the
    // client closed the connection.
    EXPECT_TRUE(server.wait_for_closed(1, 3s));
}

TEST(UpstreamClient, DroppingThePendingRequestAbortsIt) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        wait_peer_close(fd, 10s, self.stopping);
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    {
        // Building the request can already fail, for instance on a bad URL, hence the check before
        // the builder is used.
        auto builder = client.post(server.url("/slow"));
        ASSERT_TRUE(builder.has_value());
        builder->json("{}");
        // The request starts here although nothing awaits it; the server's record on the next line
        // proves that it went out.
        auto pending = std::move(*builder).send();
        ASSERT_TRUE(server.wait_for_requests(1, 3s));
    }
    // Leaving the block destroyed the pending request, and that alone has to close the connection.
    EXPECT_TRUE(server.wait_for_closed(1, 3s));
}

// A read is cancelled while the body is silent, and the data that comes later must reach the next
// read. Losing it, or leaving the stream failed, would make the last checks fail.
TEST(UpstreamClient, CancelledReadsLoseNothing) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // Much longer than the client's timer of 50 ms, so the timer wins the race reliably.
        std::this_thread::sleep_for(300ms);
        send_all(fd, "4\r\nlate\r\n0\r\n\r\n");
        return true;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        using namespace asio::experimental::awaitable_operators;
        upstream::OpenRequest opened_request{server.url("/late"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        if (!opened) co_return "failed";
        asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
        // The operator waits for whichever finishes first and cancels the other, here the read.
        auto raced = co_await (opened->body.read() || timer.async_wait(asio::use_awaitable));
        EXPECT_EQ(raced.index(), 1u);  // the timer won; the read was cancelled
        std::optional<errors::Failure> failure;
        // Reads on from the same body, which must still be usable after the cancelled read.
        auto rest = co_await drain(opened->body, &failure);
        EXPECT_FALSE(failure.has_value()) << failure->provider_detail.value_or("");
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
    // Each body is drained to its end before the next request starts; a connection with an
    // unfinished answer could not be used again.
    for (int i = 0; i < 3; ++i) {
        auto text = runtime.run([&]() -> asio::awaitable<std::string> {
            upstream::OpenRequest opened_request{server.url("/again"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
            auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
            if (!opened) co_return "failed";
            co_return co_await drain(opened->body);
        }());
        EXPECT_EQ(text, "ok");
    }
    // Three requests over one connection: opening a fresh one each time would make this 3.
    EXPECT_EQ(server.connections(), 1);
}

// The process's open descriptors, leaving out the sockets of the test's own server (bound to
// `server_port`), which its threads close on their own schedule.
std::size_t open_descriptors(std::uint16_t server_port) {
    std::size_t count = 0;
    // Walking the directory opens a descriptor of its own, which is listed as well. Each count
    // includes it, so comparing two counts is unaffected.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        int fd = std::stoi(entry.path().filename().string());
        sockaddr_in address{};
        socklen_t length = sizeof address;
        // The call fails for anything that is not a socket, and such descriptors are counted. The
        // client's ends of the connections have another local port and are counted too.
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 && address.sin_family == AF_INET &&
            ntohs(address.sin_port) == server_port)
            continue;
        ++count;
    }
    return count;
}

// Descriptors of a transfer that failed are let go by tasks of their own: counted again until
// they are at most `limit`, for at most two seconds.
std::size_t settled_descriptors(std::uint16_t server_port, std::size_t limit) {
    auto until = std::chrono::steady_clock::now() + 2s;
    std::size_t count = open_descriptors(server_port);
    // When the time runs out the last count is returned even if it is still too high, so the
    // caller's expectation can show the number.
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
        // False makes the worker wait for the client to close as well, so the server's side ends
        // only after the client has let go.
        return false;
    });
    Runtime runtime;
    auto request = [&](upstream::network::UpstreamClient& client) {
        return runtime.run([&]() -> asio::awaitable<std::string> {
            upstream::OpenRequest request{server.url("/closing"), {}, "k", kPayload, std::nullopt,
                                          dialects::Dialect::openai_compatible};
            auto opened = co_await upstream::open_stream(5s, client, std::move(request));
            if (!opened) co_return "failed";
            co_return co_await drain(opened->body);
        }());
    };
    {
        // The libraries open what they keep for the process on first use.
        auto first = make_client(runtime);
        // This first client also accounts for one of the 20 connections counted at the end.
        EXPECT_EQ(request(first), "ok");
    }
    // Taken after the first client is gone, so it holds what the process keeps anyway and nothing
    // that belongs to a client.
    const std::size_t without_client = open_descriptors(server.port());
    {
        auto client = make_client(runtime);
        std::size_t settled = 0;  // with the client's own descriptors and one connection
        // Starts at 1, so it makes 19 requests; with the one from the first client that is 20.
        for (int i = 1; i < 20; ++i) {
            std::string text;
            // curl learns of the close when it takes the kept connection up again; a request that
            // lost the race with the provider's close is answered by the next.
            for (int round = 0; round < 2 && text != "ok"; ++round) text = request(client);
            EXPECT_EQ(text, "ok") << "request " << i;
            // Measured once, after the first request. Every later one replaces the kept
            // connection, so the count must not climb above this value.
            if (i == 1) settled = open_descriptors(server.port());
            EXPECT_LE(settled_descriptors(server.port(), settled), settled) << "request " << i;
        }
    }
    // One connection per answered request: a kept connection that the server has closed must not
    // carry another answer.
    EXPECT_EQ(server.connections(), 20);
    EXPECT_TRUE(server.wait_for_closed(20, 3s));
    // With the client destroyed, the count has to fall back to what it was before the client
    // existed.
    EXPECT_LE(settled_descriptors(server.port(), without_client), without_client);
}

// The URL is taken by value so that it lives in the coroutine's frame; callers pass temporaries
// that may be gone before the coroutine runs. The client is held by reference and has to outlive
// the call.
asio::awaitable<std::string> open_and_drain(upstream::network::UpstreamClient& client, std::string url) {
    upstream::OpenRequest request{std::move(url), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
    auto opened = co_await upstream::open_stream(5s, client, std::move(request));
    if (!opened) co_return "failed: " + opened.error().safe_message;
    co_return co_await drain(opened->body);
}

// With an engine core per worker, a request runs on the core of the worker it started on: each
// worker keeps its own kept-alive connection, and a caller that is no worker is served too.
TEST(UpstreamClient, RequestsRunOnTheCoreOfTheWorkerTheyStartOn) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        return send_all(fd, response_text(200, {}, "ok"));
    });
    rt::Runtime workers(2);
    auto executors = workers.executors();
    // Given a list of executors instead of a single one, the client sets up its work for each of
    // the two workers.
    auto client = upstream::network::UpstreamClient::create(executors, {});
    ASSERT_TRUE(client.has_value());
    for (int round = 0; round < 2; ++round) {
        for (auto& executor : executors) {
            // Waits for the answer before going on, so the requests do not overlap and each can
            // find its worker's connection free.
            auto text = asio::co_spawn(executor, open_and_drain(*client, server.url("/worker")), asio::use_future).get();
            EXPECT_EQ(text, "ok");
        }
    }
    // Two rounds on two workers make four requests. One connection would mean the workers share
    // it, and four that nothing is reused.
    EXPECT_EQ(server.connections(), 2);
    // This runtime's executor was not in the list given to the client, so the request comes from
    // outside its workers.
    Runtime outside(1);
    EXPECT_EQ(outside.run(open_and_drain(*client, server.url("/outside"))), "ok");
}

// Requests started together to one cleartext host each get a connection while the others stream,
// rather than waiting for one of them to end: the server holds every answer open until it has
// seen all the requests.
TEST(UpstreamClient, RequestsStartedTogetherDoNotWaitForEachOthersStreams) {
    constexpr std::size_t kRequests = 8;
    // Declared before the server, whose scripts write to it through a reference; the server is
    // destroyed first, and its threads end with it.
    std::atomic<bool> held_back{false};
    Http1Server server([&held_back](int fd, const RecordedRequest&, Http1Server& self) {
        // Announces 10 bytes and sends the first 5; the other 5 are "-last", sent further down.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 10\r\n\r\nfirst");
        // Each answer is held until the server has seen 8 requests. If one request waited for
        // another's stream to end, the count could not reach 8, and after 5 seconds the flag is
        // set. Once it is set the other scripts skip the wait.
        if (!held_back && !self.wait_for_requests(kRequests, 5s)) held_back = true;
        return send_all(fd, "-last");
    });
    Runtime runtime;
    auto client = make_client(runtime);
    std::vector<std::future<std::string>> answers;
    for (std::size_t i = 0; i < kRequests; ++i) {
        // Only starts the request. The answers are collected after the loop, so that the eight
        // streams are open at the same time.
        answers.push_back(asio::co_spawn(runtime.io, open_and_drain(client, server.url("/stream")), asio::use_future));
    }
    for (auto& answer : answers) EXPECT_EQ(answer.get(), "first-last");
    EXPECT_FALSE(held_back) << "a request was held back until another stream ended";
    EXPECT_EQ(server.connections(), static_cast<int>(kRequests));
}

// --- back-pressure -------------------------------------------------------------------------

constexpr std::size_t kLargeBody = 64u << 20;

// The pattern repeats every 23 characters, which does not divide the block size of 65,536. A lost
// or doubled block shifts the letters by 9 places and is noticed, which a pattern of 32 characters
// would miss.
char pattern_at(std::size_t i) { return static_cast<char>('a' + i % 23); }

// The client stops reading for a while, and the server's progress shows whether the transfer
// stopped with it. Afterwards the rest is read and compared letter by letter, so pausing must
// neither lose nor repeat data.
TEST(UpstreamClient, SlowReadersPauseTheTransfer) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        // A small send buffer keeps the kernel from accepting much data on the server's side,
        // which would hide whether the client has paused.
        int small = 64 * 1024;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) + "\r\n\r\n")) return false;
        std::string block(64 * 1024, '\0');
        std::size_t offset = 0;
        while (offset < kLargeBody && !self.stopping) {
            for (std::size_t i = 0; i < block.size(); ++i) block[i] = pattern_at(offset + i);
            if (!send_all(fd, block)) return false;
            offset += block.size();
            // Counts what the kernel has accepted, which may be ahead of what the client has read;
            // the limit checked below leaves room for that.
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
        upstream::OpenRequest opened_request{server.url("/large"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return 0;
        auto first = co_await upstream::next_chunk(opened->body);
        EXPECT_TRUE(first && *first);
        if (!first || !*first) co_return 0;
        // The counter is both the position in the pattern and the number of bytes received, so it
        // has to run on through the later chunks.
        for (char c : **first) intact = intact && c == pattern_at(total++);
        // Read nothing for a while: the server must stall far short of the whole body.
        asio::steady_timer timer(co_await asio::this_coro::executor, 700ms);
        co_await timer.async_wait(asio::use_awaitable);
        // Taken after a pause of 700 ms without reads and before the reading resumes, because from
        // then on the server moves again.
        sent_while_paused = server.bytes_sent;
        while (true) {
            auto chunk = co_await upstream::next_chunk(opened->body);
            EXPECT_TRUE(chunk.has_value());
            if (!chunk || !*chunk) break;
            for (char c : **chunk) intact = intact && c == pattern_at(total++);
        }
        co_return 0;
    }());
    // The limit of 24 MiB allows for data held in socket buffers and in the client, yet stays far
    // below the 64 MiB that a transfer without a pause could reach.
    EXPECT_LT(sent_while_paused, 24u << 20) << "the transfer did not pause";
    EXPECT_EQ(total, kLargeBody);
    EXPECT_TRUE(intact);
}

// --- public egress ---------------------------------------------------------------------------

TEST(PublicEgress, RefusedEndpointsNeverLeave) {
    Runtime runtime;
    upstream::network::ClientSettings settings;
    settings.public_upstreams_only = true;
    auto client = make_client(runtime, settings);
    // One reason for refusal per URL: no TLS, IPv4 loopback, a private address, IPv6 loopback, and
    // a user name with a password in the URL.
    for (std::string url : {std::string("http://127.0.0.1:9/v1"), std::string("https://127.0.0.1:9/v1"),
                            std::string("https://10.0.0.8/v1"), std::string("https://[::1]:9/v1"),
                            std::string("https://u:p@api.example.com/v1")}) {
        auto result = runtime.run(upstream::open_stream(5s, client, {url, {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error().safe_message, "provider endpoint is not allowed; configure a public HTTPS endpoint");
        // The endpoint would be refused again, so a retry is pointless, but another deployment may
        // have one that is allowed.
        EXPECT_FALSE(result.error().retryable_same_deployment);
        EXPECT_TRUE(result.error().failover_eligible);
    }
}

TEST(PublicEgress, NamesMustResolveToPublicAddressesOnly) {
    Runtime runtime;
    // A single private address among public ones is enough to refuse the name, and an answer
    // without addresses is refused with the same message.
    for (auto answer : std::vector<std::vector<asio::ip::address>>{
             {asio::ip::make_address("8.8.8.8"), asio::ip::make_address("10.0.0.1")},
             {asio::ip::make_address("127.0.0.1")},
             {},
         }) {
        // A new table for each answer, so the record of names asked starts empty and must end with
        // exactly one entry.
        auto table = std::make_shared<TableResolver>(answer);
        upstream::network::ClientSettings settings;
        settings.public_upstreams_only = true;
        // The wrapper is what judges the addresses; the table inside it only supplies them.
        settings.resolver = std::make_shared<upstream::network::PublicResolver>(table);
        auto client = make_client(runtime, settings);
        auto result = runtime.run(upstream::open_stream(5s, client, {"https://provider.invalid/v1", {}, "k", kPayload,
                                                        std::nullopt, dialects::Dialect::openai_compatible}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().failure_class, errors::FailureClass::transport);
        EXPECT_TRUE(result.error().failover_eligible);
        EXPECT_EQ(result.error().provider_detail,
                  std::optional<std::string>("open connect failed: provider DNS must resolve only to public addresses"));
        // Shows that the name went through the configured resolver, and only once.
        EXPECT_EQ(table->asked(), std::vector<std::string>{"provider.invalid"});
    }
}

TEST(PublicEgress, TheDialledAddressIsCheckedAgain) {
    // A resolver that (wrongly) answers with loopback is caught when the socket is opened.
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        return send_all(fd, response_text(200, {}, "reached"));
    });
    Runtime runtime;
    upstream::network::ClientSettings settings;
    settings.public_upstreams_only = true;
    // The table is used without the PublicResolver wrapper, so its loopback answer gets past the
    // first check and only the second one can stop it.
    settings.resolver = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
    auto client = make_client(runtime, settings);
    auto result = runtime.run(upstream::open_stream(
        5s, client, {"https://localhost:" + std::to_string(server.port()) + "/v1", {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().provider_detail.has_value());
    EXPECT_TRUE(result.error().provider_detail->starts_with("open connect failed")) << *result.error().provider_detail;
    // Both checks end in the same sentence, so the reader of the failure sees one cause wherever
    // it was caught.
    EXPECT_TRUE(result.error().provider_detail->ends_with("provider DNS must resolve only to public addresses"))
        << *result.error().provider_detail;
    // The server was listening and would have answered, so a count of zero shows that the address
    // was refused before connecting.
    EXPECT_EQ(server.connections(), 0);
}

// --- TLS with pinned addresses -------------------------------------------------------------------

// One TLS connection on 127.0.0.1 answered with a fixed response.
class TlsServer {
public:
    // Prepares the context and the listener before the thread starts, since the thread uses both
    // without a lock.
    explicit TlsServer(const upstream::testing::TestCertificate& certificate) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        upstream::testing::use_certificate(ctx_, certificate);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::listen(listener_, 8);
        thread_ = std::thread([this] { serve_one(); });
    }
    // Shutting the listener down wakes the thread if no client ever came. The context is freed
    // after the join because the thread's session depends on it.
    ~TlsServer() {
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    std::uint16_t port() const { return port_; }
    // Stays empty until a handshake has succeeded and the thread has read the headers, which the
    // test with the untrusted certificate relies on.
    std::string request() const {
        std::lock_guard lock(mutex_);
        return request_;
    }

private:
    void serve_one() {
        // Serves a single connection; the thread ends after it, so a test can make only one
        // request.
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        // Reads give up after 5 seconds, so a client that falls silent cannot keep the destructor
        // waiting in its join.
        timeval tv{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        // A client that rejects the certificate makes the handshake fail, and nothing is recorded.
        if (SSL_accept(ssl) == 1) {
            std::string received;
            char buffer[4096];
            // Reads up to the end of the headers only; the answer does not depend on the body.
            while (received.find("\r\n\r\n") == std::string::npos) {
                int n = SSL_read(ssl, buffer, sizeof buffer);
                if (n <= 0) break;
                received.append(buffer, static_cast<std::size_t>(n));
            }
            {
                std::lock_guard lock(mutex_);
                request_ = received;
            }
            // The header announces that the connection ends here, so the client does not keep it
            // for another request.
            std::string answer = response_text(200, {{"Connection", "close"}}, "over tls");
            SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
            // Sends the closing TLS alert, which lets the client tell a regular end from a cut
            // connection.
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

// Follows one request through the whole public path: the name is resolved by the table, the
// address is checked, and the certificate is verified for the name "localhost".
TEST(PublicEgress, TlsToAPinnedAddress) {
    auto certificate = upstream::testing::make_certificate();
    std::string ca_file = upstream::testing::write_ca_file(certificate, "client");
    TlsServer server(certificate);

    Runtime runtime;
    auto table = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
    // The address check runs on whichever thread dials, so the list needs a lock. Both are
    // declared before the client, which holds references to them through the check, and so outlive
    // it.
    std::mutex dialled_mutex;
    std::vector<asio::ip::address> dialled;
    upstream::network::ClientSettings settings;
    settings.public_upstreams_only = true;
    // The test's own certificate is signed by no public authority, so the client has to be told to
    // trust it.
    settings.ca_file = ca_file;
    settings.resolver = table;
    // Loopback stands in for a public address here; the check itself is what is exercised.
    settings.address_check = [&](const asio::ip::address& address) {
        std::lock_guard lock(dialled_mutex);
        dialled.push_back(address);
        return address == asio::ip::make_address("127.0.0.1");
    };
    auto client = make_client(runtime, settings);
    const upstream::HeaderMap credentials = {{"x-api-key", "secret"}};
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        upstream::OpenRequest opened_request{"https://localhost:" + std::to_string(server.port()) + "/v1/messages", credentials, "k", kPayload, std::nullopt, dialects::Dialect::anthropic_messages};
        auto opened = co_await upstream::open_stream(
            5s, client, std::move(opened_request));
        if (!opened) co_return "failed: " + opened.error().provider_detail.value_or("");
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(text, "over tls");
    // The table was asked for the name in the URL, so the address that was dialled is the one it
    // gave.
    EXPECT_EQ(table->asked(), std::vector<std::string>{"localhost"});
    // Declared after the client, so it is released before the client is destroyed and cannot block
    // a check that is still running.
    std::lock_guard lock(dialled_mutex);
    EXPECT_EQ(dialled, std::vector{asio::ip::make_address("127.0.0.1")});
    EXPECT_NE(server.request().find("POST /v1/messages HTTP/1.1"), std::string::npos);
    std::remove(ca_file.c_str());
}

TEST(PublicEgress, UntrustedCertificatesAreRefused) {
    // Two separate certificates: the server presents one while the client trusts only the other.
    auto served = upstream::testing::make_certificate();
    auto trusted = upstream::testing::make_certificate();  // another key: not the server's
    std::string ca_file = upstream::testing::write_ca_file(trusted, "client_other");
    TlsServer server(served);
    Runtime runtime;
    auto resolver = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
    auto client = make_client(runtime, upstream::testing::pinned_tls_settings(ca_file, resolver));
    auto result = runtime.run(upstream::open_stream(5s, client, {"https://localhost:" + std::to_string(server.port()) + "/v1", {},
                                                    "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().provider_detail.has_value());
    EXPECT_TRUE(result.error().provider_detail->starts_with("open connect failed")) << *result.error().provider_detail;
    // The handshake must fail before the request is sent, so neither headers nor body may have
    // arrived.
    EXPECT_TRUE(server.request().empty());
    std::remove(ca_file.c_str());
}

// --- proxies -------------------------------------------------------------------------------

// Sets environment variables for one test and restores them after.
class ScopedEnvironment {
public:
    // Remembers each old value before changing it. A value of nullopt removes the variable, which
    // is not the same as setting it to an empty text.
    ScopedEnvironment(std::vector<std::pair<std::string, std::optional<std::string>>> values) {
        for (auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            // Copied into a string at once, because the pointer from getenv may no longer be valid
            // after setenv.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    // A variable that did not exist before is removed again, so later tests in the same process
    // see the environment as it was.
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
    // Nothing listens at the target itself, so an answer can only have come by way of the proxy.
    std::string unreachable = "http://127.0.0.1:" + std::to_string(closed_port()) + "/v1";
    ScopedEnvironment environment({{"http_proxy", proxy.url("")}, {"no_proxy", std::nullopt},
                                   {"NO_PROXY", std::nullopt}});
    Runtime runtime;
    auto client = make_client(runtime);
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        upstream::OpenRequest opened_request{unreachable, {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        if (!opened) co_return "failed: " + opened.error().provider_detail.value_or("");
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(text, "via proxy");
    auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // A proxy is given the whole URL of a plain HTTP request instead of the path, since it has to
    // learn which host is meant.
    EXPECT_EQ(requests[0].target, unreachable);
}

// With public egress the client must dial the address it has checked itself. Through a proxy, the
// proxy would choose the final address and the check would mean nothing.
TEST(Proxies, PublicEgressIgnoresTheProxyEnvironment) {
    Http1Server proxy([](int fd, const RecordedRequest&, Http1Server&) {
        // Answers with an error, so a request that strayed to the proxy would show in the text as
        // well as in the connection count.
        return send_all(fd, response_text(502, {}, "proxied"));
    });
    auto certificate = upstream::testing::make_certificate();
    std::string ca_file = upstream::testing::write_ca_file(certificate, "client_proxy");
    TlsServer server(certificate);
    // Both spellings of each variable are set, because curl reads these in lower and in upper
    // case.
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
        upstream::OpenRequest opened_request{"https://localhost:" + std::to_string(server.port()) + "/v1", {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        if (!opened) co_return "failed: " + opened.error().provider_detail.value_or("");
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(text, "over tls");
    // Even an attempt to open a tunnel through the proxy would count as a connection, so zero
    // rules that out too.
    EXPECT_EQ(proxy.connections(), 0);
    std::remove(ca_file.c_str());
}

}  // namespace
