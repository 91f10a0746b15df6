// One accepted TCP connection: sniffs the HTTP/2 preface, then serves HTTP/1.1 requests one at a
// time (handing HTTP/2 connections to the HTTP/2 session and upgrades to the WebSocket).
#pragma once
#include "http/connection.hpp"

#include <boost/asio/ip/tcp.hpp>

namespace qvn::http::h1_connection {

// Starts serving the socket (whose executor must be a strand) on its executor.
void start(boost::asio::ip::tcp::socket socket, std::shared_ptr<connection::ServerContext> context,
           connection::Registry::Guard guard);

}  // namespace qvn::http::h1_connection
