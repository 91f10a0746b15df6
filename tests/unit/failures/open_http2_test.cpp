// Opening provider requests over HTTP/2 against an nghttp2 server of its own on 127.0.0.1: over
// TLS with ALPN (the providers' way) for the request that leaves, statuses, a reset midway and the
// header deadline, and over cleartext with prior knowledge.
#include "json/writer.hpp"
#include "upstream/network.hpp"
#include "failures/open.hpp"
#include "support/h2_test_server.hpp"
#include "support/upstream_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace open_http2_test {

namespace asio = boost::asio;
using namespace qvn;
using namespace std::chrono_literals;
using upstream::Clock;
using upstream::testing::H2Server;
using upstream::testing::h2_script;
using upstream::testing::pattern;
using upstream::testing::Runtime;
using upstream::testing::UpstreamHttp2;

const boost::json::value kPayload = boost::json::parse(R"({"model":"m","stream":true})");
const upstream::HeaderMap kAuthorization = {{"authorization", "Bearer t"}};

asio::awaitable<std::string> fetch(const upstream::network::UpstreamClient& client, std::string url,
                                   std::optional<errors::Failure>* failure = nullptr) {
    std::optional<errors::Failure> local;
    if (failure == nullptr) failure = &local;
    struct Report {
        std::optional<errors::Failure>* failure;
        std::optional<errors::Failure>* local;
        ~Report() {
            if (failure == local && *failure) ADD_FAILURE() << "fetch failed: " << (*failure)->safe_message << " / "
                                                            << (*failure)->provider_detail.value_or("");
        }
    } report{failure, &local};
    upstream::OpenRequest opened_request{url, kAuthorization, "key", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
    auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
    if (!opened) {
        if (failure) *failure = opened.error();
        co_return "";
    }
    std::string all;
    while (true) {
        auto chunk = co_await upstream::next_chunk(opened->body);
        if (!chunk) {
            if (failure) *failure = chunk.error();
            co_return all;
        }
        if (!*chunk) co_return all;
        all += **chunk;
    }
}

TEST_F(UpstreamHttp2, HeadAndBody) {
    H2Server server(h2_script, &certificate());
    Runtime runtime;
    auto client = h2_client(runtime);
    auto result = runtime.run([&]() -> asio::awaitable<int> {
        upstream::OpenRequest opened_request{server.url("/ok"), kAuthorization, "key", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        EXPECT_TRUE(opened.has_value());
        if (!opened) co_return 0;
        EXPECT_EQ(opened->status, 200);
        EXPECT_EQ(opened->headers.get("X-One"), std::optional<std::string_view>("1"));
        std::string all;
        while (true) {
            auto chunk = co_await upstream::next_chunk(opened->body);
            EXPECT_TRUE(chunk.has_value());
            if (!chunk || !*chunk) break;
            all += **chunk;
        }
        EXPECT_TRUE(all == pattern(100'000));
        co_return 1;
    }());
    EXPECT_EQ(result, 1);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, encode::compact_json(kPayload));
    EXPECT_EQ(requests[0].headers["idempotency-key"], "key");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer t");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
}

TEST_F(UpstreamHttp2, StatusMapping) {
    H2Server server(h2_script, &certificate());
    Runtime runtime;
    auto client = h2_client(runtime);
    std::optional<errors::Failure> failure;
    runtime.run(fetch(client, server.url("/throttle"), &failure));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failure_class, errors::FailureClass::throttled);
    EXPECT_EQ(failure->retry_after_seconds, std::optional<std::uint32_t>(7));
    failure.reset();
    runtime.run(fetch(client, server.url("/missing"), &failure));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failure_class, errors::FailureClass::provider_not_found);
}

TEST_F(UpstreamHttp2, ResetMidBody) {
    H2Server server(h2_script, &certificate());
    Runtime runtime;
    auto client = h2_client(runtime);
    std::optional<errors::Failure> failure;
    auto text = runtime.run(fetch(client, server.url("/reset"), &failure));
    EXPECT_EQ(text.size(), 20'000u);
    EXPECT_TRUE(text == pattern(20'000));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failure_class, errors::FailureClass::transport);
    ASSERT_TRUE(failure->provider_detail.has_value());
    EXPECT_TRUE(failure->provider_detail->starts_with("stream body read failed")) << *failure->provider_detail;
}

TEST_F(UpstreamHttp2, HeaderDeadlineLeavesTheConnectionUsable) {
    H2Server server(h2_script, &certificate());
    Runtime runtime;
    auto client = h2_client(runtime);
    EXPECT_TRUE(runtime.run(fetch(client, server.url("/ok"))) == pattern(100'000));
    auto stalled = runtime.run(upstream::open_stream(200ms, client, {server.url("/stall"), {}, "key", kPayload,
                                                     std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().failure_class, errors::FailureClass::timeout);
    EXPECT_TRUE(runtime.run(fetch(client, server.url("/ok"))) == pattern(100'000));
    EXPECT_EQ(server.connections(), 1);
}

}  // namespace

namespace open_http2_test {

TEST(UpstreamHttp2Cleartext, PriorKnowledge) {
    H2Server server(h2_script);
    Runtime runtime;
    upstream::network::ClientSettings settings;
    settings.http2_prior_knowledge = true;
    auto client = upstream::network::UpstreamClient::create(runtime.io.get_executor(), settings);
    ASSERT_TRUE(client.has_value());
    // Small bodies only: libcurl 7.88 can stall a cleartext stream whose frames it buffered
    // across reads (never seen over TLS, the providers' way).
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(runtime.run(fetch(*client, server.url("/small"))) == pattern(1'000));
    std::optional<errors::Failure> failure;
    runtime.run(fetch(*client, server.url("/throttle"), &failure));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->retry_after_seconds, std::optional<std::uint32_t>(7));
    // Connections are not reused without negotiation (the libcurl in use cannot start a second
    // stream on a prior-knowledge connection).
    EXPECT_EQ(server.connections(), 4);
}

}  // namespace
