// The public-egress rule: endpoint URLs, the public-address tables and the resolvers.
#include "upstream/network.hpp"

#include "support/upstream_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace qvn;
using upstream::network::public_address;
using upstream::testing::TableResolver;

asio::ip::address ip(const char* text) { return asio::ip::make_address(text); }

TEST(PublicAddress, Ipv4Table) {
    struct Case {
        const char* address;
        bool is_public;
    };
    for (auto [address, is_public] : std::vector<Case>{
             {"8.8.8.8", true},
             {"0.0.0.0", false},
             {"0.255.255.255", false},
             {"10.0.0.8", false},
             {"100.63.255.255", true},
             {"100.64.0.1", false},
             {"100.127.255.255", false},
             {"100.128.0.1", true},
             {"127.0.0.1", false},
             {"127.255.255.254", false},
             {"169.254.169.254", false},
             {"172.15.255.255", true},
             {"172.16.0.1", false},
             {"172.31.255.255", false},
             {"172.32.0.1", true},
             {"192.0.0.1", false},
             {"192.0.1.1", true},
             {"192.0.2.1", false},
             {"192.88.99.1", false},
             {"192.88.100.1", true},
             {"192.168.1.1", false},
             {"198.17.255.255", true},
             {"198.18.0.1", false},
             {"198.19.255.255", false},
             {"198.20.0.1", true},
             {"198.51.100.7", false},
             {"203.0.113.9", false},
             {"203.0.114.1", true},
             {"223.255.255.255", true},
             {"224.0.0.1", false},
             {"240.0.0.1", false},
             {"255.255.255.255", false},
         }) {
        EXPECT_EQ(public_address(ip(address)), is_public) << address;
    }
}

TEST(PublicAddress, Ipv6Table) {
    struct Case {
        const char* address;
        bool is_public;
    };
    for (auto [address, is_public] : std::vector<Case>{
             {"2606:4700::1", true},
             {"2a00:1450:4001::1", true},
             {"3ffe::1", true},
             {"::", false},
             {"::1", false},
             {"::ffff:8.8.8.8", false},    // IPv4-mapped: outside 2000::/3
             {"::ffff:127.0.0.1", false},
             {"64:ff9b::808:808", false},  // NAT64: outside 2000::/3
             {"fc00::1", false},
             {"fd00::1", false},
             {"fe80::1", false},
             {"ff02::1", false},
             {"2001::1", false},           // 2001::/23
             {"2001:1ff::1", false},
             {"2001:200::1", true},
             {"2001:db8::1", false},
             {"2001:db9::1", true},
             {"2002::1", false},           // 6to4
             {"2003::1", true},
             {"3fff::1", false},
             {"3fff:fff::1", false},
             {"3fff:1000::1", true},
             {"4000::1", false},
         }) {
        EXPECT_EQ(public_address(ip(address)), is_public) << address;
    }
}

TEST(EndpointRule, RefusedUrls) {
    for (std::string url : std::vector<std::string>{
             "http://api.example.com/v1",
             "https://user@api.example.com/v1",
             "https://user:secret@api.example.com/v1",
             "https://:secret@api.example.com/v1",
             "https://api.example.com/v1#frag",
             "https://api.example.com/v1#",
             "https://api.example.com:0/v1",
             " https://api.example.com/v1",
             "https://api.example.com/v1\n",
             "https://api.example.com/v1\t",
             "https://api.example.com\\v1",
             "https://api.example.com/a\\b",
             "https://api.example.com/\x7f",
             std::string("https://api.example.com/\0x", 26),
             "https://10.0.0.8/v1",
             "https://127.0.0.1/v1",
             "https://0x7f.1/v1",          // normalised to 127.0.0.1
             "https://169.254.169.254/latest",
             "https://[::1]/v1",
             "https://[fd00::1]/v1",
             "https://[2001:db8::1]/v1",
             "https://[3fff::1]/v1",
             "https://[::ffff:127.0.0.1]/v1",
             "https://[fe80::1%25eth0]/v1",
             "ftp://api.example.com/v1",
             "api.example.com/v1",
             "https://",
             "not a url",
             "https://api.example.com:65536/v1",
         }) {
        auto result = upstream::network::public_endpoint(url);
        ASSERT_FALSE(result.has_value()) << url;
    }
}

TEST(EndpointRule, AcceptedUrls) {
    for (std::string url : std::vector<std::string>{
             "https://api.example.com/v1/chat/completions",
             "https://api.example.com:443/v1",
             "https://api.example.com:8443/v1",
             "https://API.Example.com/v1",
             "https://@api.example.com/v1",  // an empty user name is no user name
             "https://api.example.com/v1?key=abc&alt=sse",
             "https://8.8.8.8/v1",
             "https://100.128.0.1/v1",
             "https://[2606:4700::1]/v1",
             "https://xn--bcher-kva.example/v1",
             "https://api.example.com/caf\xc3\xa9",  // bytes above 0x7F pass the scan
         }) {
        auto result = upstream::network::public_endpoint(url);
        EXPECT_TRUE(result.has_value()) << url;
    }
}

TEST(EndpointRule, IpLiteralWithOrWithoutBrackets) {
    EXPECT_EQ(upstream::http::ip_literal("[2606:4700::1]"), ip("2606:4700::1"));
    EXPECT_EQ(upstream::http::ip_literal("2606:4700::1"), ip("2606:4700::1"));
    EXPECT_EQ(upstream::http::ip_literal("10.0.0.8"), ip("10.0.0.8"));
    EXPECT_FALSE(upstream::http::ip_literal("api.example.com").has_value());
    EXPECT_FALSE(upstream::http::ip_literal("[]").has_value());
}

TEST(EndpointRule, PostFollowsTheFlag) {
    asio::io_context io;
    {
        auto open = upstream::network::UpstreamClient::create(io.get_executor(), {});
        ASSERT_TRUE(open.has_value());
        EXPECT_FALSE(open->public_upstreams_only());
        // A plain-HTTP loopback URL is taken as it is (nothing is sent by post).
        EXPECT_TRUE(open->post("http://127.0.0.1:9/v1").has_value());
        // Not even a URL: the send reports it later.
        EXPECT_TRUE(open->post("::not a url::").has_value());

        upstream::network::ClientSettings settings;
        settings.public_upstreams_only = true;
        auto strict = upstream::network::UpstreamClient::create(io.get_executor(), settings);
        ASSERT_TRUE(strict.has_value());
        EXPECT_TRUE(strict->public_upstreams_only());
        EXPECT_FALSE(strict->post("http://127.0.0.1:9/v1").has_value());
        EXPECT_FALSE(strict->post("https://10.0.0.8/v1").has_value());
        EXPECT_TRUE(strict->post("https://api.example.com/v1").has_value());
    }
    io.run();
}

class FailingResolver final : public upstream::http::Resolver {
public:
    asio::awaitable<upstream::http::ResolveResult> resolve(std::string) const override {
        co_return std::unexpected(upstream::http::ResolveError{std::errc::io_error, "lookup failed"});
    }
};

upstream::http::ResolveResult resolve_with(std::shared_ptr<const upstream::http::Resolver> inner,
                                           const std::string& host) {
    asio::io_context io;
    upstream::network::PublicResolver resolver(std::move(inner));
    auto future = asio::co_spawn(io, resolver.resolve(host), asio::use_future);
    io.run();
    return future.get();
}

TEST(PublicResolver, EveryAddressMustBePublic) {
    auto ok = resolve_with(std::make_shared<TableResolver>(std::vector{ip("8.8.8.8"), ip("2606:4700::1")}), "a.test");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(*ok, (std::vector{ip("8.8.8.8"), ip("2606:4700::1")}));

    for (auto answer : std::vector<std::vector<asio::ip::address>>{
             {ip("8.8.8.8"), ip("10.0.0.1")},
             {ip("127.0.0.1")},
             {ip("::ffff:8.8.8.8")},
             {},
         }) {
        auto refused = resolve_with(std::make_shared<TableResolver>(answer), "a.test");
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().code, std::errc::permission_denied);
        EXPECT_EQ(refused.error().message, "provider DNS must resolve only to public addresses");
    }
}

TEST(PublicResolver, PassesTheInnerErrorOn) {
    auto failed = resolve_with(std::make_shared<FailingResolver>(), "a.test");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, std::errc::io_error);
    EXPECT_EQ(failed.error().message, "lookup failed");
}

TEST(SystemResolver, AnswersLiteralsWithoutALookup) {
    asio::io_context io;
    upstream::network::SystemResolver resolver;
    auto v4 = asio::co_spawn(io, resolver.resolve("127.0.0.1"), asio::use_future);
    auto v6 = asio::co_spawn(io, resolver.resolve("[::1]"), asio::use_future);
    io.run();
    EXPECT_EQ(v4.get(), upstream::http::ResolveResult(std::vector{ip("127.0.0.1")}));
    EXPECT_EQ(v6.get(), upstream::http::ResolveResult(std::vector{ip("::1")}));
}

TEST(SystemResolver, LooksUpLocalhostOffTheCallingThread) {
    asio::io_context io;
    upstream::network::SystemResolver resolver;
    auto future = asio::co_spawn(io, resolver.resolve("localhost"), asio::use_future);
    io.run();
    auto result = future.get();
    ASSERT_TRUE(result.has_value()) << result.error().message;
    ASSERT_FALSE(result->empty());
    for (const auto& address : *result) EXPECT_TRUE(address.is_loopback()) << address.to_string();
}

}  // namespace
