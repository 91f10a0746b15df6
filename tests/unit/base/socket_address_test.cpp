/*
 * Checks how a raw sockaddr and its length become a Boost.Asio IP address. Each test fills a
 * zeroed structure of one family, passes it through the generic pointer type and looks at the
 * result, which tests false when no IP address could be read.
 */
#include "base/socket_address.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

namespace qvn {
namespace {

TEST(SocketAddress, ReadsIpv4) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(443);
    ASSERT_EQ(inet_pton(AF_INET, "203.0.113.7", &in.sin_addr), 1);
    auto ip = socket_address::ip(reinterpret_cast<const sockaddr*>(&in), sizeof in);
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->to_string(), "203.0.113.7");
}

TEST(SocketAddress, ReadsIpv6WithItsScopeId) {
    struct Case {
        const char* text;
        std::uint32_t scope;
    };
    // The last address is IPv4-mapped and must stay an IPv6 address instead of turning into
    // 192.0.2.1.
    for (const Case& c : {Case{"2001:db8::1", 0}, Case{"fe80::1", 3}, Case{"::ffff:192.0.2.1", 0}}) {
        sockaddr_in6 in6{};
        in6.sin6_family = AF_INET6;
        in6.sin6_scope_id = c.scope;
        ASSERT_EQ(inet_pton(AF_INET6, c.text, &in6.sin6_addr), 1) << c.text;
        auto ip = socket_address::ip(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
        ASSERT_TRUE(ip) << c.text;
        ASSERT_TRUE(ip->is_v6()) << c.text;
        auto expected = boost::asio::ip::make_address_v6(c.text);
        // The text carries no scope, so it is set by hand before comparing.
        expected.scope_id(c.scope);
        EXPECT_EQ(ip->to_v6(), expected) << c.text;  // equal addresses have equal scope ids
        EXPECT_EQ(ip->to_v6().scope_id(), c.scope) << c.text;
    }
}

TEST(SocketAddress, RefusesOtherFamiliesAndShortLengths) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    sockaddr_un un{};
    un.sun_family = AF_UNIX;
    EXPECT_FALSE(socket_address::ip(nullptr, sizeof in6));
    // The right family is not enough: a length one byte short of the family's structure is
    // refused.
    EXPECT_FALSE(socket_address::ip(reinterpret_cast<const sockaddr*>(&in), sizeof in - 1));
    EXPECT_FALSE(socket_address::ip(reinterpret_cast<const sockaddr*>(&in6), sizeof in6 - 1));
    // The length is ample here, so the family alone causes the refusal.
    EXPECT_FALSE(socket_address::ip(reinterpret_cast<const sockaddr*>(&un), sizeof un));
}

}  // namespace
}  // namespace qvn
