/*
 * Picks a handler from a request's method and still-encoded path and returns the awaitable that
 * will give the answer. Setup calls fill the route list, the fallback and the body limits;
 * dispatch then asks match for a decision and either calls the chosen handler or builds a 405, 400
 * or 404 itself. What is thrown before a handler's awaitable exists is carried into one, and
 * handler_failed turns an exception into a log line and an answer. A match points at a handler
 * inside the router, so the router must stay alive and unchanged while it is used.
 */
#include "http/router.hpp"

#include "base/utf8.hpp"
#include "json/diag.hpp"

#include <algorithm>
#include <exception>

namespace qvn::http {

namespace {

// Drops one leading slash, cuts at the others and keeps empty pieces: "/a/" gives "a" and "",
// while "/" and "" both give one empty piece. Patterns and request paths share this split, so a
// trailing slash counts on both sides. The pieces are views into the path given.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

Router& Router::route(std::string_view method, std::string_view pattern, Handler handler) {
    Route r;
    r.method = std::string(method);
    r.pattern = std::string(pattern);
    for (auto seg : split_path(pattern)) {
        // "{id}" becomes a parameter named id; braces around only part of a segment, as in
        // "v{id}", stay literal text.
        bool param = seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
        r.segments.push_back(Segment{std::string(param ? seg.substr(1, seg.size() - 2) : seg), param});
    }
    r.handler = std::move(handler);
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::fallback(Handler handler) {
    fallback_ = std::move(handler);
    return *this;
}

Router& Router::on_handler_exception(std::function<Response()> answer) {
    exception_answer_ = std::move(answer);
    return *this;
}

namespace {

constexpr std::size_t kExceptionTextCharacters = 240;
constexpr std::string_view kUnknownException = "unknown exception";

// The first `count` characters (a byte that starts no valid sequence counts as one).
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Steps by whole characters, so the cut never splits a valid multi-byte sequence: with a count
    // of 1, a two-byte character moves the end to 2.
    for (std::size_t n = 0; n < count && at < text.size(); ++n) at += utf8::decode_lenient(text, at).second;
    return text.substr(0, at);
}

std::string exception_text(std::exception_ptr error) {
    if (!error) return std::string(kUnknownException);
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(first_characters(e.what(), kExceptionTextCharacters));
    } catch (...) {
    }
    return std::string(kUnknownException);
}

}  // namespace

Response Router::handler_failed(std::string_view path, std::exception_ptr error) const {
    auto line = diag::event("handler_exception");
    line["path"] = path;
    line["error"] = exception_text(error);
    // Written before the callback runs, so the failure is on record even if the callback throws.
    diag::write(line);
    Response answer = exception_answer_ ? exception_answer_() : Response::empty(500);
    answer.status = 500;
    return answer;
}

namespace {
using RawParams = std::vector<std::pair<std::string, std::string_view>>;

// Decodes the parameters into the match; a bad one turns it into a bad_parameter match.
void decode_params(const RawParams& raw, Router::Match& m) {
    for (const auto& [name, value] : raw) {
        auto decoded = percent::decode_utf8(value);
        if (!decoded) {
            // Only the offending parameter is kept, with its raw value, because dispatch names the
            // first entry in its 400 answer.
            m.kind = Router::Match::Kind::bad_parameter;
            m.params.clear();
            m.params.emplace_back(name, std::string(value));
            return;
        }
        m.params.emplace_back(name, std::move(*decoded));
    }
}
}  // namespace

// Takes the first route whose segments and method both fit, so a literal route must be registered
// before a parameter route that would also match it. Splitting comes before decoding: "a%2Fb"
// stays one segment, and literal segments are compared undecoded. Parameters are decoded only once
// a route is chosen, so a bad escape under a wrong method still gives 405 rather than 400.
Router::Match Router::match(std::string_view method, std::string_view path) const {
    auto segments = split_path(path);
    std::vector<std::string> allowed;
    const Route* head_via_get = nullptr;
    RawParams head_params;
    RawParams params;
    for (const auto& r : routes_) {
        if (r.segments.size() != segments.size()) continue;
        params.clear();
        bool ok = true;
        for (std::size_t i = 0; i < segments.size() && ok; ++i) {
            if (r.segments[i].parameter) {
                // "/v1/models/" ends in an empty segment, so it does not match
                // "/v1/models/{model_id}".
                if (segments[i].empty()) ok = false;
                else params.emplace_back(r.segments[i].text, segments[i]);
            } else if (r.segments[i].text != segments[i]) {
                ok = false;
            }
        }
        if (!ok) continue;
        if (r.method == method) {
            Match m;
            m.kind = Match::Kind::route;
            m.handler = &r.handler;
            decode_params(params, m);
            return m;
        }
        // HEAD goes to the first GET route of the path unless a HEAD route comes later.
        if (method == "HEAD" && r.method == "GET" && !head_via_get) {
            head_via_get = &r;
            // A copy, because params is cleared for the next route tried.
            head_params = params;
        }
        auto add = [&](const std::string& name) {
            if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) allowed.push_back(name);
        };
        add(r.method);
        // A GET route answers HEAD as well; repeats are dropped, so GET and POST routes on one
        // path give "GET,HEAD,POST".
        if (r.method == "GET") add("HEAD");
    }
    Match m;
    if (head_via_get) {
        m.kind = Match::Kind::route;
        m.handler = &head_via_get->handler;
        decode_params(head_params, m);
        return m;
    }
    if (!allowed.empty()) {
        m.kind = Match::Kind::method_not_allowed;
        for (const auto& a : allowed) {
            if (!m.allow.empty()) m.allow += ',';
            m.allow += a;
        }
        return m;
    }
    m.kind = Match::Kind::fallback;
    m.handler = fallback_ ? &fallback_ : nullptr;
    return m;
}

namespace {

// The router's own answers (405, 400, 404), as the awaitable a handler would give.
boost::asio::awaitable<Response> answered(Response response) { co_return response; }

// What was thrown before a handler's coroutine existed, thrown again where its answer is awaited.
boost::asio::awaitable<Response> thrown(std::exception_ptr error) {
    std::rethrow_exception(error);
    // Never reached, but the co_return makes this a coroutine; without it the rethrow would happen
    // at the call instead of at the await.
    co_return Response();
}

}  // namespace

Router& Router::body_time_limit(rt::Duration limit) {
    body_time_limit_ = limit;
    return *this;
}

Router& Router::body_memory(std::shared_ptr<rt::Semaphore> budget) {
    body_memory_ = std::move(budget);
    return *this;
}

// Not a coroutine: a matched handler's own awaitable is handed back as it is, so that a request
// pays for no frame of the router's.
boost::asio::awaitable<Response> Router::dispatch(Request request) const {
    try {
        auto m = match(request.method(), request.path());
        switch (m.kind) {
            case Match::Kind::route:
                request.set_path_params(std::move(m.params));
                // The time runs from this point, and both body limits must be set before the
                // request is moved into the handler. The fallback's request gets neither.
                if (body_time_limit_) request.set_body_deadline(rt::deadline_after(*body_time_limit_));
                if (body_memory_) request.set_body_memory(body_memory_);
                return (*m.handler)(std::move(request));
            case Match::Kind::method_not_allowed: {
                auto r = Response::empty(405);
                r.headers.append("allow", std::move(m.allow));
                return answered(std::move(r));
            }
            case Match::Kind::bad_parameter: {
                auto r = Response::with_body(400, "text/plain; charset=utf-8",
                                             "Invalid URL: path parameter `" + m.params.front().first +
                                                 "` is not percent-encoded UTF-8");
                return answered(std::move(r));
            }
            case Match::Kind::fallback:
                if (m.handler) return (*m.handler)(std::move(request));
                break;
        }
        // Named before it is passed: g++ 12 may relocate a temporary argument of a coroutine
        // bitwise, which breaks strings held in place.
        auto not_found = Response::empty(404);
        return answered(std::move(not_found));
    } catch (...) {
        return thrown(std::current_exception());
    }
}

}  // namespace qvn::http
