// Path and method routing: routes tried in registration order, "{name}" segments as path
// parameters, GET routes answering HEAD, 405 with Allow for a known path, a fallback otherwise.
#pragma once
#include "http/percent.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvn::http {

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

    // Pure matching on the still-encoded path.
    Match match(std::string_view method, std::string_view path) const;

    // Matches the request and runs its handler. 405 is answered with an empty body and an Allow
    // header; a parameter that does not percent-decode to UTF-8 gets 400 with a text body; no
    // fallback registered means 404 with an empty body.
    boost::asio::awaitable<Response> dispatch(Request request) const;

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
};

}  // namespace qvn::http
