// An HTTP/2 connection by prior knowledge (nghttp2): one handler task per stream on the
// connection's strand, request bodies under flow control, streamed responses pulled as the window allows, GOAWAY on a
// graceful stop.
#pragma once
#include "http/connection.hpp"
#include "http/request.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace qvn::http::h2_session {

// Starts the session on the socket's executor (a strand). `initial` holds the bytes already read,
// beginning with the client preface.
void start(boost::asio::ip::tcp::socket socket, std::string initial, std::shared_ptr<connection::ServerContext> context,
           connection::Registry::Guard guard, Peer peer);

}  // namespace qvn::http::h2_session
