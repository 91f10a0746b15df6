/*
 * Turns a raw socket address into an Asio address: the family picks the struct, the length must
 * cover it, and anything else gives nothing.
 */
#include "base/socket_address.hpp"

#include <netinet/in.h>

#include <cstring>

namespace qvn::socket_address {

std::optional<boost::asio::ip::address> ip(const sockaddr* address, std::size_t length) {
    if (address == nullptr) return std::nullopt;
    // Copied out rather than cast: the bytes need not be aligned for the family's struct.
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        sockaddr_in in{};
        std::memcpy(&in, address, sizeof in);
        return boost::asio::ip::address_v4(ntohl(in.sin_addr.s_addr));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, address, sizeof in6);
        boost::asio::ip::address_v6::bytes_type bytes{};
        std::memcpy(bytes.data(), in6.sin6_addr.s6_addr, bytes.size());
        return boost::asio::ip::address_v6(bytes, in6.sin6_scope_id);
    }
    return std::nullopt;
}

}  // namespace qvn::socket_address
