// Socket addresses as the kernel and libcurl hand them over, read as Asio IP addresses.
#pragma once
#include <boost/asio/ip/address.hpp>

#include <sys/socket.h>

#include <cstddef>
#include <optional>

namespace qvn::socket_address {

// The address of an IPv4 or IPv6 socket address `length` bytes long; an IPv6 address keeps its
// scope id. Nothing for another family, a null pointer or a length too short for the family.
std::optional<boost::asio::ip::address> ip(const sockaddr* address, std::size_t length);

}  // namespace qvn::socket_address
