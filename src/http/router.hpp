// Path and method routing: routes tried in registration order, "{name}" segments as path
// parameters, GET routes answering HEAD, 405 with Allow for a known path, a fallback otherwise.
#pragma once
#include "base/percent.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::http {

// A route handler: a coroutine run on its connection's strand, one per request (per stream on
// HTTP/2).
//
// It learns that its client left only through per-operation cancellation of its coroutine
// (terminal): the Asio operation it is suspended in ends with operation_aborted, thrown as
// boost::system::system_error (the rt primitives' waits end the same way), and every later await
// of an Asio operation throws too. Whatever it returns or throws after that is dropped. So
// cleanup belongs in destructors, and work that must outlive the client goes to a tracked task.
// When that cancellation comes:
//  - HTTP/1.1: from the moment the request body has been read to its end (at once for a request
//    without one) the connection watches its socket, and the peer's end of stream or a socket
//    error cancels the handler; so does aborting the server's connections. Before the body's end
//    there is no watch: a client that leaves shows as the body read failing (BodyError::failed)
//    and the handler is not cancelled for it. Bytes of a pipelined next request end the watch; a client
//    that leaves after sending them is seen only when writing the answer fails.
//  - HTTP/2: a reset of the stream, or the connection closing (or being aborted), cancels the
//    handler, read body or not; reading a body that had not fully arrived then fails
//    (BodyError::failed), which a handler waiting on it may see before its cancellation.
// What a handler throws while its client is still there is answered 500 (`Router::handler_failed`).
using Handler = std::function<boost::asio::awaitable<Response>(Request)>;

class Router {
public:
    struct Match {
        enum class Kind : unsigned char { route, method_not_allowed, fallback, bad_parameter };
        Kind kind = Kind::fallback;
        const Handler* handler = nullptr;                           // route (and fallback when set)
        std::vector<std::pair<std::string, std::string>> params;    // route: decoded parameters
        std::string allow;                                          // method_not_allowed: "GET,HEAD,POST"
    };

    // pattern: "/v1/models/{model_id}"; each "{name}" matches one non-empty segment.
    Router& route(std::string_view method, std::string_view pattern, Handler handler);
    Router& get(std::string_view pattern, Handler handler) { return route("GET", pattern, std::move(handler)); }
    Router& post(std::string_view pattern, Handler handler) { return route("POST", pattern, std::move(handler)); }
    Router& fallback(Handler handler);
    // How long after dispatch a matched route may wait for its request body (the server's request
    // timeout): reads still waiting then end with BodyError::timed_out. Unbounded when not set.
    Router& body_time_limit(rt::Duration limit);
    // The process's bound on request-body bytes held in memory, handed to every matched request
    // (see Request::set_body_memory). Unbounded when not set.
    Router& body_memory(std::shared_ptr<rt::Semaphore> budget);
    // The answer to a request whose handler threw; without one, 500 with an empty body.
    Router& on_handler_exception(std::function<Response()> answer);

    // Pure matching on the still-encoded path.
    Match match(std::string_view method, std::string_view path) const;

    // Matches the request and runs its handler. 405 is answered with an empty body and an Allow
    // header; a parameter that does not percent-decode to UTF-8 gets 400 with a text body; no
    // fallback registered means 404 with an empty body.
    boost::asio::awaitable<Response> dispatch(Request request) const;

    // For the connections, when a handler threw while its client was still there: writes one
    // "handler_exception" diagnostic line (the request path and the exception's what(), at most
    // 240 characters) and gives the exception answer, always with status 500.
    Response handler_failed(std::string_view path, std::exception_ptr error) const;

private:
    struct Segment {
        std::string text;
        bool parameter = false;
    };
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<Segment> segments;
        Handler handler;
    };
    std::vector<Route> routes_;
    Handler fallback_;
    std::function<Response()> exception_answer_;
    std::optional<rt::Duration> body_time_limit_;
    std::shared_ptr<rt::Semaphore> body_memory_;
};

}  // namespace qvn::http
