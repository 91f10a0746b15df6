/*
 * Checks how a router turns a method and target into an answer: the matching handler with its
 * decoded path parameters, 400 for a parameter that does not decode, 405 with the allowed methods,
 * the fallback, or 404 without one. The handlers made by named() echo their name and parameters,
 * so a response body shows which route ran and what it captured. dispatch() drives one request to
 * completion on an io_context of its own. The last test does without that helper for its throwing
 * route, because it needs to see the exception itself.
 */
#include "http/router.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

using namespace qvn;
namespace asio = boost::asio;

namespace {

http::Handler named(std::string name) {
    // The coroutine reads name through the closure, so the handler object must outlive it. The
    // tests keep the router alive until io.run() has returned.
    return [name](http::Request request) -> asio::awaitable<http::Response> {
        std::string body = name;
        for (const auto& [k, v] : request.path_params()) body += " " + k + "=" + v;
        co_return http::Response::with_body(200, "text/plain", body);
    };
}

http::Router sample() {
    // Registration order shows in the results: /v1/responses registers POST before GET, so its 405
    // lists "POST,GET,HEAD". Swapping such a pair means changing the expected allow strings.
    http::Router r;
    r.get("/v1/models", named("models"))
        .get("/v1/models/{model_id}", named("model_detail"))
        .post("/v1/chat/completions", named("chat"))
        .post("/v1/responses", named("responses"))
        .get("/v1/responses", named("responses_ws"))
        .post("/v1/batches", named("batches_create"))
        .get("/v1/batches", named("batches_list"))
        .get("/v1/batches/{batch_id}", named("batches_retrieve"))
        .post("/v1/batches/{batch_id}/cancel", named("batches_cancel"))
        .get("/v1/files/{file_id}/content", named("files_content"))
        .get("/health/live", named("live"))
        .fallback(named("fallback"));
    return r;
}

http::Response dispatch(const http::Router& router, std::string method, std::string target) {
    asio::io_context io;
    http::Response out;
    // detached drops an exception that leaves the coroutine, so a throwing handler would leave out
    // as it was default-constructed.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::Request request(method, target, {}, nullptr, {}, 11);
            out = co_await router.dispatch(std::move(request));
        },
        asio::detached);
    io.run();
    return out;
}

}  // namespace

TEST(Router, Table) {
    struct Case {
        std::string method;
        std::string target;
        unsigned status;
        // Left empty, the body is not compared here; the 405 rows have their own check that it is
        // empty.
        std::string body;   // handler name and parameters, when a handler ran
        std::string allow;  // for 405
    };
    auto router = sample();
    // HEAD is answered by a GET route and listed beside GET in allow, but a POST-only path refuses
    // it with 405. A parameter takes exactly one non-empty segment: "/v1/models/" and
    // "/v1/models/a/b" both reach the fallback. "%G1" is not hex and "%FF" is not UTF-8, so both
    // give 400 instead of the fallback.
    for (const auto& c : std::vector<Case>{
             {"GET", "/v1/models", 200, "models", ""},
             {"HEAD", "/v1/models", 200, "models", ""},
             {"GET", "/v1/models?x=1", 200, "models", ""},
             {"GET", "/v1/models/gpt-x", 200, "model_detail model_id=gpt-x", ""},
             {"GET", "/v1/models/a%2Db", 200, "model_detail model_id=a-b", ""},
             {"GET", "/v1/models/caf%C3%A9", 200, "model_detail model_id=caf\xC3\xA9", ""},
             {"GET", "/v1/models/%FF", 400, "", ""},
             {"GET", "/v1/models/%G1", 400, "", ""},
             {"GET", "/v1/models/", 200, "fallback", ""},
             {"GET", "/v1/models/a/b", 200, "fallback", ""},
             {"POST", "/v1/models", 405, "", "GET,HEAD"},
             {"GET", "/v1/chat/completions", 405, "", "POST"},
             {"HEAD", "/v1/chat/completions", 405, "", "POST"},
             {"POST", "/v1/chat/completions", 200, "chat", ""},
             {"GET", "/v1/responses", 200, "responses_ws", ""},
             {"POST", "/v1/responses", 200, "responses", ""},
             {"PUT", "/v1/responses", 405, "", "POST,GET,HEAD"},
             {"GET", "/v1/batches", 200, "batches_list", ""},
             {"DELETE", "/v1/batches", 405, "", "POST,GET,HEAD"},
             {"POST", "/v1/batches/b1/cancel", 200, "batches_cancel batch_id=b1", ""},
             {"GET", "/v1/batches/b1/cancel", 405, "", "POST"},
             {"GET", "/v1/files/f1/content", 200, "files_content file_id=f1", ""},
             {"GET", "/health/live/", 200, "fallback", ""},
             {"POST", "/health/other", 200, "fallback", ""},
             {"GET", "/", 200, "fallback", ""},
             {"GET", "/V1/models", 200, "fallback", ""},
         }) {
        auto r = dispatch(router, c.method, c.target);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
        }
        if (c.status == 405) {
            EXPECT_EQ(r.headers.first("allow"), std::optional<std::string_view>(c.allow)) << c.method << " " << c.target;
            EXPECT_TRUE(r.body.empty());
        }
    }
}

TEST(Router, NoFallbackMeans404) {
    http::Router r;
    r.get("/a", named("a"));
    EXPECT_EQ(dispatch(r, "GET", "/b").status, 404);
    EXPECT_EQ(dispatch(r, "GET", "/a").status, 200);
}

TEST(Router, FirstRegisteredRouteWins) {
    http::Router r;
    // Both routes match "/items/special", and the literal one gets no preference: a specific path
    // has to be registered before a parameter that would also match it.
    r.get("/items/{id}", named("param")).get("/items/special", named("static"));
    EXPECT_EQ(dispatch(r, "GET", "/items/special").body, "param id=special");
}

TEST(Router, PercentDecoding) {
    EXPECT_EQ(percent::decode_utf8("a%20b"), "a b");
    EXPECT_EQ(percent::decode_utf8("%e2%82%ac"), "\xE2\x82\xAC");
    EXPECT_EQ(percent::decode_utf8("plain"), "plain");
    // In order: two escapes cut short, non-hex digits, an overlong encoding of NUL, a surrogate
    // (U+D800), a value above U+10FFFF (U+110000), and a three-byte sequence missing its last
    // byte.
    for (auto bad : {"%", "%4", "%zz", "%C0%80", "%ED%A0%80", "%F4%90%80%80", "%E2%82"})
        EXPECT_FALSE(percent::decode_utf8(bad)) << bad;
}

// A handler that throws before its coroutine exists (a plain function returning the awaitable):
// the router's call returns, and the throw reaches whoever awaits the answer, as a throw inside
// a coroutine handler would (the HTTP/2 session hands the awaitable to co_spawn, outside any try).
TEST(Router, AHandlerThatThrowsBeforeItsCoroutineFailsWhereItIsAwaited) {
    http::Router r;
    r.get("/eager", [](http::Request) -> asio::awaitable<http::Response> { throw std::runtime_error("eager"); });
    asio::io_context io;
    std::exception_ptr caught;
    bool returned = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            http::Request request("GET", "/eager", {}, nullptr, {}, 11);
            // Kept outside the try: if the call itself threw, returned would stay false and caught
            // empty, which tells that case from a throw at the co_await.
            auto answer = r.dispatch(std::move(request));
            returned = true;
            try {
                co_await std::move(answer);
            } catch (...) {
                caught = std::current_exception();
            }
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(returned);
    // Must stop the test here when nothing was caught, since rethrowing a null exception_ptr is
    // undefined.
    ASSERT_TRUE(caught);
    try {
        std::rethrow_exception(caught);
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "eager");
    }
    // The router still answers after a handler threw; with no fallback registered, an unknown path
    // gives 404.
    EXPECT_EQ(dispatch(r, "GET", "/other").status, 404);
}
