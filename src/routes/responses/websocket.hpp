// The Responses route over a WebSocket, GET /v1/responses: authentication before the upgrade,
// then one connection task that takes "response.create" frames one at a time, runs each through
// the Responses handler in process and relays its answer as one text frame per event. A reader
// task keeps the socket read for the whole connection, so pings are answered and frames that
// arrive while a response runs are queued within their limits.
#pragma once
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"
#include "routes/text_pipeline.hpp"

#include <boost/asio/awaitable.hpp>

namespace qvn::route_responses_ws {

// 426 without an upgrade; the Bearer key and "authenticate" before it; then the upgrade, with
// the connection task started once it completes.
boost::asio::awaitable<http::Response> responses_ws(text_route::TextRouteState state, http::Request request);
// Registers the WebSocket mode on GET /v1/responses with the state.
void register_responses_ws(http::Router& router, text_route::TextRouteState state);

// The connection task: owns the upgraded socket, the forwarded headers and the upgrade
// connection's peer (the client address of every in-process request unless a trusted proxy
// speaks for the client) until the connection ends.
boost::asio::awaitable<void> serve_socket(http::WebSocket socket, text_route::TextRouteState state,
                                          http::Headers headers, http::Peer peer);

}  // namespace qvn::route_responses_ws
