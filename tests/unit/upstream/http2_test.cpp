// The provider client over HTTP/2 against an nghttp2 server of its own on 127.0.0.1, over TLS
// with ALPN (the providers' way): concurrent requests multiplexed on one connection (streamed
// answers beside collected ones, none stalled), and a slow reader that still gets every
// byte.
#include "support/h2_test_server.hpp"
#include "support/upstream_test_support.hpp"
#include "upstream/network.hpp"
#include "upstream/provider_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http2_test {

namespace asio = boost::asio;
using namespace qvn;
using namespace std::chrono_literals;
using upstream::engine::Clock;
using upstream::testing::H2Server;
using upstream::testing::h2_script;
using upstream::testing::pattern;
using upstream::testing::Runtime;
using upstream::testing::UpstreamHttp2;

constexpr std::string_view kBody = R"({"model":"m","stream":true})";

// Sends the request and waits at most five seconds for its head.
asio::awaitable<upstream::OpenHead> open(const upstream::ProviderClient& client, upstream::ProviderRequest request) {
    auto opening = client.open(std::move(request), Clock::now() + 5s);
    co_return co_await std::move(opening);
}

// The whole body of a JSON POST; a request that fails, or answers other than 200, fails the test.
// A streamed one keeps curl's own receive buffer over HTTP/2: libcurl 7.88 stalls a stream
// whose buffer is smaller than a DATA frame.
asio::awaitable<std::string> fetch(const upstream::ProviderClient& client, std::string url, bool streamed = false) {
    upstream::ProviderRequest request{.url = std::move(url),
                                      .headers = {{"authorization", "Bearer t", true}},
                                      .body = std::string(kBody),
                                      .content_type = "application/json",
                                      .streamed = streamed};
    auto opened = co_await open(client, std::move(request));
    if (!opened) {
        ADD_FAILURE() << "fetch failed: "
                      << (opened.error().endpoint_refused ? "endpoint refused" : opened.error().error.describe());
        co_return "";
    }
    EXPECT_EQ(opened->status, 200);
    std::string all;
    while (true) {
        auto chunk = co_await opened->body.read();
        if (!chunk) {
            ADD_FAILURE() << "fetch failed: " << chunk.error().describe();
            co_return all;
        }
        if (!*chunk) co_return all;
        all += **chunk;
    }
}

TEST_F(UpstreamHttp2, ConcurrentRequestsShareOneConnection) {
    H2Server server(h2_script, &certificate());
    Runtime runtime;
    auto client = h2_client(runtime);
    // One request first, so the connection is known to multiplex.
    EXPECT_TRUE(runtime.run(fetch(client, server.url("/ok"))) == pattern(100'000));
    std::vector<std::future<std::string>> futures;
    for (int i = 0; i < 4; ++i) {
        futures.push_back(asio::co_spawn(runtime.io, fetch(client, server.url("/ok")), asio::use_future));
    }
    for (auto& f : futures) EXPECT_TRUE(f.get() == pattern(100'000));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(UpstreamHttp2, StreamedAndCollectedAnswersShareOneConnection) {
    H2Server server(h2_script, &certificate());
    Runtime runtime;
    auto client = h2_client(runtime);
    EXPECT_TRUE(runtime.run(fetch(client, server.url("/ok"), true)) == pattern(100'000));
    std::vector<std::future<std::string>> futures;
    for (int i = 0; i < 4; ++i) {
        futures.push_back(asio::co_spawn(runtime.io, fetch(client, server.url("/ok"), i % 2 == 0), asio::use_future));
    }
    for (auto& f : futures) EXPECT_TRUE(f.get() == pattern(100'000));
    EXPECT_EQ(server.connections(), 1);
}

TEST_F(UpstreamHttp2, SlowReaderGetsEveryByte) {
    H2Server server(h2_script, &certificate());
    Runtime runtime;
    auto client = h2_client(runtime);
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        upstream::ProviderRequest request{
            .url = server.url("/large"), .body = std::string(kBody), .content_type = "application/json"};
        auto opened = co_await open(client, std::move(request));
        if (!opened) co_return "";
        std::string all;
        int reads = 0;
        while (true) {
            auto chunk = co_await opened->body.read();
            if (!chunk || !*chunk) break;
            all += **chunk;
            if (++reads % 64 == 1) {
                asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
                co_await timer.async_wait(asio::use_awaitable);
            }
        }
        co_return all;
    }());
    EXPECT_EQ(text.size(), 8u << 20);
    EXPECT_TRUE(text == pattern(8u << 20));
}

}  // namespace
