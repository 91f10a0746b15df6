// Opening provider requests through the provider client against HTTP/1.1 servers of its own on
// 127.0.0.1 (plain and TLS): the request that leaves, every status and transport error as the
// failure it becomes, the header deadline, a body cut midway, and the egress refusals. Nothing
// is dialled but 127.0.0.1.
#include "json/writer.hpp"
#include "upstream/network.hpp"
#include "failures/open.hpp"
#include "support/http1_test_server.hpp"
#include "support/upstream_test_support.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <cstdio>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace qvn;
using namespace std::chrono_literals;
using upstream::Clock;
using upstream::testing::closed_port;
using upstream::testing::Http1Server;
using upstream::testing::make_client;
using upstream::testing::RecordedRequest;
using upstream::testing::response_text;
using upstream::testing::Runtime;
using upstream::testing::send_all;
using upstream::testing::TableResolver;
using upstream::testing::TlsServer;
using upstream::testing::wait_peer_close;

// The body through the relay's pull shape, up to its end or up to the failure a broken read
// becomes (kept when asked for).
asio::awaitable<std::string> drain(upstream::engine::BodyStream& body, std::optional<errors::Failure>* failure = nullptr) {
    std::string all;
    while (true) {
        auto chunk = co_await upstream::next_chunk(body);
        if (!chunk) {
            // The text read before the break is still returned, so a caller can check both what
            // arrived and how the read ended. Without a `failure` pointer a broken body looks the
            // same as a short one.
            if (failure) *failure = chunk.error();
            co_return all;
        }
        // The result has two layers: an error means the read broke, and a value holding an empty
        // optional means the body ended normally. Only a filled optional carries bytes.
        if (!*chunk) co_return all;
        all += **chunk;
    }
}

// Shared by nearly all the opens here. Tests compare the recorded body with compact_json of this
// same value, so its text can change without touching the expectations.
const boost::json::value kPayload = boost::json::parse(R"({"model":"gpt-test","stream":true})");

// --- the request that leaves ---------------------------------------------------------------

TEST(UpstreamClient, OpenSendsTheRequestAndStreamsTheBody) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        // The chunk size counts the trailing space: "hello " is 6 bytes. The second write adds 5
        // bytes and the zero chunk that ends the body. The same header name is sent twice in
        // different case to test lookup and order.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nX-Twice: a\r\nx-twice: b\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n");
        // The pause keeps the second chunk apart from the first write, so the client has to join a
        // body that arrives in pieces.
        std::this_thread::sleep_for(50ms);
        send_all(fd, "5\r\nworld\r\n0\r\n\r\n");
        return true;
    });
    Runtime runtime;
    {
        // The inner scope destroys the client before the server's record is read.
        auto client = make_client(runtime);
        // The caller's headers carry an idempotency key of their own, in capitals, which competes
        // with the "key-1" given in the request. The check on the recorded headers expects "key-1"
        // alone.
        upstream::HeaderMap headers = {{"Authorization", "Bearer sk-test"},
                                       {"IDEMPOTENCY-KEY", "from-the-rung"},
                                       {"anthropic-version", "2023-06-01"}};
        // The coroutine reaches its captures through the closure, a temporary that lives until the
        // end of this full expression. That is long enough because run hands back the finished
        // string, so the coroutine is done by then.
        std::string text = runtime.run([&]() -> asio::awaitable<std::string> {
            upstream::OpenRequest request{server.url("/v1/chat/completions"), headers, "key-1", kPayload, std::nullopt,
                                          dialects::Dialect::openai_compatible};
            auto opened = co_await upstream::open_stream(5s, client, std::move(request));
            // Returning the message as text makes the comparison with "hello world" fail and print
            // the reason.
            if (!opened) co_return "failed: " + opened.error().safe_message;
            // EXPECT is used inside coroutines because the fatal ASSERT macros expand to a plain
            // return, which a coroutine may not contain.
            EXPECT_EQ(opened->status, 200);
            EXPECT_EQ(opened->headers.get("content-type"), std::optional<std::string_view>("text/event-stream"));
            // Both spellings are found under a third one, in the order they were received.
            EXPECT_EQ(opened->headers.get_all("X-TWICE"), (std::vector<std::string_view>{"a", "b"}));
            co_return co_await drain(opened->body);
        }());
        EXPECT_EQ(text, "hello world");
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    // get_all rather than get, so that a second key left over from the caller's headers would show
    // up as an extra element.
    EXPECT_EQ(request.headers.get_all("idempotency-key"), (std::vector<std::string_view>{"key-1"}));
    EXPECT_EQ(request.headers.get("authorization"), std::optional<std::string_view>("Bearer sk-test"));
    EXPECT_EQ(request.headers.get("anthropic-version"), std::optional<std::string_view>("2023-06-01"));
    EXPECT_EQ(request.headers.get("content-type"), std::optional<std::string_view>("application/json"));
    // An Expect: 100-continue header asks for an interim reply before the body is sent, and this
    // handler gives none.
    EXPECT_FALSE(request.headers.get("expect").has_value());
    EXPECT_EQ(request.body, encode::compact_json(kPayload));
}

// Covers which body is sent. An engaged raw body replaces the JSON payload even when it is empty,
// and nullopt selects the payload. The last request also shows that the decision dialect drops the
// idempotency key.
TEST(UpstreamClient, RawBodiesAndTheDecisionDialect) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, "{}"));
        return true;
    });
    Runtime runtime;
    {
        auto client = make_client(runtime);
        const upstream::HeaderMap signed_headers = {{"x-signed", "1"}};
        const upstream::HeaderMap rung_key = {{"Idempotency-Key", "x"}};
        runtime.run([&]() -> asio::awaitable<int> {
            // The explicit length keeps the NUL inside the body: 4 bytes of "raw ", the NUL, then
            // 5 of "bytes" make 10. Built from the literal alone, the string would stop at "raw ".
            upstream::OpenRequest raw_request{server.url("/raw"), signed_headers, "key-2", kPayload, std::string("raw \0bytes", 10), dialects::Dialect::openai_compatible};
            auto raw = co_await upstream::open_stream(5s, client, std::move(raw_request));
            EXPECT_TRUE(raw.has_value());
            // An empty string is not the same as nullopt: the server must see a zero-length body,
            // not kPayload.
            upstream::OpenRequest empty_request{server.url("/empty"), {}, "key-3", kPayload, std::string(), dialects::Dialect::openai_compatible};
            auto empty = co_await upstream::open_stream(5s, client, std::move(empty_request));
            EXPECT_TRUE(empty.has_value());
            // The key is offered twice, in the caller's headers and as "key-4", so its absence at
            // the server shows that both sources are suppressed. This request goes through
            // open_upstream, unlike the two before it.
            upstream::OpenRequest decision_request{server.url("/decide"), rung_key, "key-4", kPayload, std::nullopt, dialects::Dialect::veltrane_orbitalis};
            auto decision = co_await upstream::open_upstream(5s, client, std::move(decision_request));
            EXPECT_TRUE(decision.has_value());
            co_return 0;
        }());
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Indexing by position works because each open is awaited before the next one starts, so the
    // record follows the order of the calls.
    EXPECT_EQ(requests[0].body, std::string("raw \0bytes", 10));
    // The JSON content type belongs to the encoded payload; a raw body gets no such header unless
    // the caller supplies one.
    EXPECT_FALSE(requests[0].headers.get("content-type").has_value());
    EXPECT_EQ(requests[0].headers.get("idempotency-key"), std::optional<std::string_view>("key-2"));
    EXPECT_EQ(requests[1].body, "");
    // The empty body is still announced with an explicit length of 0.
    EXPECT_EQ(requests[1].headers.get("content-length"), std::optional<std::string_view>("0"));
    EXPECT_EQ(requests[2].body, encode::compact_json(kPayload));
    EXPECT_FALSE(requests[2].headers.get("idempotency-key").has_value());
}

TEST(UpstreamClient, ALentPayloadIsSentInPlaceOfTheOwnedOne) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, "{}"));
        return true;
    });
    // The request holds only a pointer to this value, so it is declared outside the client's scope
    // and outlives the open. Its text differs from kPayload, so the recorded body tells which of
    // the two was sent.
    const boost::json::value lent = boost::json::parse(R"({"model":"lent-model","messages":[]})");
    Runtime runtime;
    {
        auto client = make_client(runtime);
        runtime.run([&]() -> asio::awaitable<int> {
            upstream::OpenRequest request{server.url("/lent"), {}, "key-5", kPayload, std::nullopt,
                                          dialects::Dialect::openai_compatible};
            // The owned payload stays filled in, which makes this a test of precedence: the
            // borrowed one wins when both are present.
            request.borrowed_payload = &lent;
            auto opened = co_await upstream::open_stream(5s, client, std::move(request));
            EXPECT_TRUE(opened.has_value());
            co_return 0;
        }());
    }
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].body, encode::compact_json(lent));
}

// Each bad input must come back as a transport failure from open_stream, not as an exception or a
// request with altered headers. The detail text tells the cases apart, while the safe message
// stays general.
TEST(UpstreamClient, InvalidHeaderValuesFailTheOpenBeforeSending) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        send_all(fd, response_text(200, {}, "{}"));
        return true;
    });
    Runtime runtime;
    // A CR LF would end the header line and turn the rest into a second header. The bare LF and
    // the NUL are checked separately; the NUL needs the length 3, or the value would be just "a".
    for (std::string value : {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
        auto client = make_client(runtime);
        auto result = runtime.run(upstream::open_stream(5s, client, {server.url("/v1"), {{"x-api-key", value}}, "k",
                                                        kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().failure_class, errors::FailureClass::transport);
        EXPECT_EQ(result.error().safe_message, "provider transport failed; retry the request");
        // The failure is marked retryable although nothing was sent: header errors share the
        // general transport classification.
        EXPECT_TRUE(result.error().retryable_same_deployment);
        EXPECT_EQ(result.error().provider_detail, std::optional<std::string>("open failed: failed to parse header value"));
    }
    auto client = make_client(runtime);
    // A space is not allowed in a header name, and names have their own error text, distinct from
    // the one for values.
    auto bad_name = runtime.run(upstream::open_stream(5s, client, {server.url("/v1"), {{"bad name", "v"}}, "k",
                                                      kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().provider_detail, std::optional<std::string>("open failed: invalid HTTP header name"));
    auto bad_url = runtime.run(upstream::open_stream(5s, client, {"::not a url::", {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(bad_url.has_value());
    EXPECT_EQ(bad_url.error().failure_class, errors::FailureClass::transport);
    ASSERT_TRUE(bad_url.error().provider_detail.has_value());
    // Only the prefix is fixed here; the rest of the detail may vary with how the URL is rejected.
    EXPECT_TRUE(bad_url.error().provider_detail->starts_with("open failed: ")) << *bad_url.error().provider_detail;
    // This URL is well formed, so it shows that the scheme is checked as well as the syntax.
    auto other_scheme = runtime.run(upstream::open_stream(5s, client, {"file:///etc/hostname", {}, "k", kPayload,
                                                          std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(other_scheme.has_value());
    EXPECT_EQ(other_scheme.error().failure_class, errors::FailureClass::transport);
    // Four opens above, three bad values and one bad name, were aimed at this server. Zero
    // connections proves that headers are checked before dialling.
    EXPECT_EQ(server.connections(), 0);
}

// --- status mapping ------------------------------------------------------------------------

std::string imf_date(std::time_t t) {
    std::tm tm{};
    // HTTP dates are in GMT, so local time would shift the result by the zone offset. The day and
    // month names from strftime are English in the C locale, which applies unless the program sets
    // another. The text is 29 characters, well within the buffer.
    gmtime_r(&t, &tm);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buffer;
}

// Pads a valid error body to an exact size with trailing spaces, which JSON allows, so only the
// length or a deliberately changed byte can affect parsing. The JSON itself is 84 bytes and size
// must be at least that: the subtraction is unsigned and would wrap to a huge count.
std::string padded_error(std::size_t size) {
    std::string body = R"({"error":{"message":"bad temperature","param":"temperature","code":"invalid_value"}})";
    body.append(size - body.size(), ' ');
    return body;
}

TEST(UpstreamClient, StatusMapping) {
    // The path picks the reply, so one server and one client serve all the cases. An unlisted path
    // gets a 200, which makes a mistyped case fail its has_value check.
    Http1Server server([](int fd, const RecordedRequest& request, Http1Server&) {
        const std::string& t = request.target;
        if (t == "/503") return send_all(fd, response_text(503, {{"Retry-After", "30"}}, "{\"error\":{}}"));
        if (t == "/429") return send_all(fd, response_text(429, {{"retry-after", "7"}}, ""));
        if (t == "/429-zero") return send_all(fd, response_text(429, {{"retry-after", "0"}}, ""));
        if (t == "/429-date") {
            // A date four seconds ahead tests the second form of Retry-After, which the client
            // must turn into a number of seconds.
            return send_all(fd, response_text(429, {{"Retry-After", imf_date(std::time(nullptr) + 4)}}, ""));
        }
        if (t == "/429-quota") {
            return send_all(fd, response_text(429, {}, R"({"error":{"code":"insufficient_quota","message":"pay"}})"));
        }
        if (t == "/302") return send_all(fd, response_text(302, {{"Location", "/elsewhere"}}, ""));
        if (t == "/204") return send_all(fd, response_text(204, {}, "", false));
        // One byte above 16,384, paired with the exact size on the next line, to pin both sides of
        // the limit on how much of an error body is used.
        if (t == "/400-big") return send_all(fd, response_text(400, {}, padded_error(16'385)));
        if (t == "/400-exact") return send_all(fd, response_text(400, {}, padded_error(16'384)));
        if (t == "/400-latin1") {
            std::string body = padded_error(200);
            // Byte 150 lies in the padding, which runs from 84 to 199, so the error fields are
            // intact. The lone 0xE9 is neither JSON whitespace nor valid UTF-8, and it spoils the
            // body as a whole.
            body[150] = '\xe9';
            return send_all(fd, response_text(400, {}, body));
        }
        if (t == "/404") return send_all(fd, response_text(404, {}, "{}"));
        if (t == "/401") return send_all(fd, response_text(401, {}, "{}"));
        if (t == "/403") return send_all(fd, response_text(403, {}, "{}"));
        if (t == "/422") return send_all(fd, response_text(422, {}, "{}"));
        if (t == "/500") return send_all(fd, response_text(500, {}, "{}"));
        return send_all(fd, response_text(200, {}, "unexpected"));
    });
    Runtime runtime;
    auto client = make_client(runtime);
    // Blocks until the open has finished, so the cases run one after another. The dialect defaults
    // to the ordinary one, and the table of decision cases below passes its own.
    auto open = [&](std::string path, dialects::Dialect dialect = dialects::Dialect::openai_compatible) {
        return runtime.run(upstream::open_stream(5s, client, {server.url(path), {}, "k", kPayload, std::nullopt,
                                                 dialect}));
    };

    auto unavailable = open("/503");
    ASSERT_FALSE(unavailable.has_value());
    EXPECT_EQ(unavailable.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_TRUE(unavailable.error().retryable_same_deployment);
    // The server sent Retry-After: 30, but on a 503 it does not become a retry delay. It is only
    // kept among the rate limit headers, under its lower-case name.
    EXPECT_FALSE(unavailable.error().retry_after_seconds.has_value());
    EXPECT_EQ(unavailable.error().provider_detail, std::optional<std::string>("http 503"));
    ASSERT_TRUE(unavailable.error().rate_limit_headers.has_value());
    EXPECT_EQ(unavailable.error().rate_limit_headers->at("retry-after"), "30");

    auto throttled = open("/429");
    ASSERT_FALSE(throttled.has_value());
    EXPECT_EQ(throttled.error().failure_class, errors::FailureClass::throttled);
    EXPECT_EQ(throttled.error().retry_after_seconds, std::optional<std::uint32_t>(7));

    auto zero = open("/429-zero");
    ASSERT_FALSE(zero.has_value());
    // A wait of zero is reported as no wait at all, not as 0.
    EXPECT_FALSE(zero.error().retry_after_seconds.has_value());

    auto dated = open("/429-date");
    ASSERT_FALSE(dated.has_value());
    ASSERT_TRUE(dated.error().retry_after_seconds.has_value());
    // The date has whole seconds and the clock moves on before the client reads it. Sent at 100.9,
    // it says 104, so about 3.1 seconds remain and rounding may give 3 or 4. The range allows for
    // that.
    EXPECT_GE(*dated.error().retry_after_seconds, 3u);
    EXPECT_LE(*dated.error().retry_after_seconds, 5u);

    auto quota = open("/429-quota");
    ASSERT_FALSE(quota.has_value());
    // The same status as the throttled case: the code in the body alone moves it to the quota
    // class.
    EXPECT_EQ(quota.error().failure_class, errors::FailureClass::provider_quota);

    auto redirect = open("/302");
    ASSERT_FALSE(redirect.has_value());
    EXPECT_EQ(redirect.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(redirect.error().safe_message, "provider returned an unexpected status; retry the request");
    // The redirect is reported as a failure with its own status instead of being followed; the
    // last loop of this test confirms that its target was not requested.
    EXPECT_EQ(redirect.error().provider_detail, std::optional<std::string>("http 302"));

    // A 204 is a success, so this case needs its own coroutine to read the body. The stream must
    // end at once although no bytes come.
    auto empty = runtime.run([&]() -> asio::awaitable<std::string> {
        upstream::OpenRequest opened_request{server.url("/204"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        if (!opened) co_return "failed";
        EXPECT_EQ(opened->status, 204);
        co_return co_await drain(opened->body);
    }());
    EXPECT_EQ(empty, "");

    auto big = open("/400-big");
    ASSERT_FALSE(big.has_value());
    EXPECT_EQ(big.error().failure_class, errors::FailureClass::invalid_request);
    // The class still comes from the status when the body is too long; only the detail taken from
    // the body is lost.
    EXPECT_FALSE(big.error().rejected_parameter.has_value());

    auto exact = open("/400-exact");
    ASSERT_FALSE(exact.has_value());
    EXPECT_EQ(exact.error().failure_class, errors::FailureClass::invalid_request);
    EXPECT_EQ(exact.error().rejected_parameter, std::optional<std::string>("temperature"));

    auto latin1 = open("/400-latin1");
    ASSERT_FALSE(latin1.has_value());
    EXPECT_FALSE(latin1.error().rejected_parameter.has_value());

    // What a decision failure should say: whether another deployment may be tried, and whether the
    // provider counts as having rejected the request.
    struct DecisionCase {
        std::string path;
        bool failover;
        bool rejected;
    };
    // Only the 401 allows failover. The four 4xx statuses other than 429 count as rejections,
    // while 429 and 500 do not.
    for (const auto& [path, failover, rejected] : std::vector<DecisionCase>{
             {"/404", false, true},
             {"/401", true, true},
             {"/403", false, true},
             {"/422", false, true},
             {"/429", false, false},
             {"/500", false, false},
         }) {
        auto decision = open(path, dialects::Dialect::veltrane_orbitalis);
        ASSERT_FALSE(decision.has_value()) << path;
        // No status in the table is retryable here, the 500 included, whereas the 503 above was
        // retryable under the default dialect.
        EXPECT_FALSE(decision.error().retryable_same_deployment) << path;
        EXPECT_EQ(decision.error().failover_eligible, failover) << path;
        EXPECT_EQ(decision.error().decision_provider_rejected, rejected) << path;
    }
    for (const auto& request : server.requests()) EXPECT_NE(request.target, "/elsewhere");
}

// --- deadlines, refusals and cuts -----------------------------------------------------------

TEST(UpstreamClient, HeaderDeadline) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server& self) {
        wait_peer_close(fd, 10s, self.stopping);  // never answers
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    // A steady clock, so a change of system time cannot disturb the measurement. The lower bound
    // shows the deadline does not fire early; the upper one shows the open does not sit out the
    // handler's 10 seconds.
    auto started = std::chrono::steady_clock::now();
    auto result = runtime.run(upstream::open_stream(300ms, client, {server.url("/stall"), {}, "k", kPayload,
                                                    std::nullopt, dialects::Dialect::openai_compatible}));
    auto elapsed = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().failure_class, errors::FailureClass::timeout);
    EXPECT_EQ(result.error().safe_message, "provider did not send response headers in time");
    // Unlike a transport failure, a timeout is not retried on the same deployment, though failover
    // to another remains open.
    EXPECT_FALSE(result.error().retryable_same_deployment);
    EXPECT_TRUE(result.error().failover_eligible);
    EXPECT_FALSE(result.error().provider_detail.has_value());
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 3s);
    // The abandoned request is cancelled: the connection goes away.
    EXPECT_TRUE(server.wait_for_closed(1, 3s));
}

TEST(UpstreamClient, HugeHeaderTimeoutDoesNotOverflow) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        std::this_thread::sleep_for(50ms);
        return send_all(fd, response_text(200, {}, "late"));
    });
    Runtime runtime;
    auto client = make_client(runtime);
    // Adding the largest duration to the current time would overflow and could give a deadline
    // already in the past. The server waits 50ms before it answers, so such a deadline would
    // expire first and fail the open.
    auto result = runtime.run(upstream::open_stream(Clock::duration::max(), client, {server.url("/late"), {}, "k",
                                                    kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    EXPECT_TRUE(result.has_value());
}

TEST(UpstreamClient, ConnectionRefused) {
    Runtime runtime;
    auto client = make_client(runtime);
    auto started = std::chrono::steady_clock::now();
    auto result = runtime.run(upstream::open_stream(10s, client, {"http://127.0.0.1:" + std::to_string(closed_port()) + "/v1", {},
                                                    "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(result.has_value());
    // Staying well under the 10 second header timeout shows that the refusal itself ended the
    // open, as does the transport class below.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(result.error().failure_class, errors::FailureClass::transport);
    EXPECT_TRUE(result.error().retryable_same_deployment);
    EXPECT_TRUE(result.error().failover_eligible);
    ASSERT_TRUE(result.error().provider_detail.has_value());
    EXPECT_TRUE(result.error().provider_detail->starts_with("open connect failed")) << *result.error().provider_detail;
}

TEST(UpstreamClient, BodyCutMidway) {
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        // Promises 1000 bytes and sends 10, so the client can tell that the body is incomplete
        // when the connection ends.
        send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n0123456789");
        std::this_thread::sleep_for(50ms);
        ::shutdown(fd, SHUT_RDWR);  // cut while the client waits for the rest
        return false;
    });
    Runtime runtime;
    auto client = make_client(runtime);
    // Declared outside the coroutine, which fills it by reference; it is read only after run has
    // returned.
    std::optional<errors::Failure> failure;
    auto text = runtime.run([&]() -> asio::awaitable<std::string> {
        upstream::OpenRequest opened_request{server.url("/cut"), {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible};
        auto opened = co_await upstream::open_stream(5s, client, std::move(opened_request));
        if (!opened) co_return "failed";
        // Cut the connection from the server side while the client waits for more.
        co_return co_await drain(opened->body, &failure);
    }());
    // Bytes received before the cut are delivered first, and the failure follows on a later read.
    EXPECT_EQ(text, "0123456789");
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->failure_class, errors::FailureClass::transport);
    EXPECT_EQ(failure->safe_message, "provider transport failed; retry the request");
    EXPECT_TRUE(failure->retryable_same_deployment);
    ASSERT_TRUE(failure->provider_detail.has_value());
    // The prefix separates a break in the body from a failed open, whose details start with
    // "open".
    EXPECT_TRUE(failure->provider_detail->starts_with("stream body read failed")) << *failure->provider_detail;
}

// --- public egress ---------------------------------------------------------------------------

TEST(PublicEgress, RefusedEndpointsNeverLeave) {
    Runtime runtime;
    upstream::network::ClientSettings settings;
    settings.public_upstreams_only = true;
    auto client = make_client(runtime, settings);
    // Each URL has its own reason: plain HTTP, then loopback, private and IPv6 loopback addresses
    // over HTTPS, and finally user info in front of a host name.
    for (std::string url : {std::string("http://127.0.0.1:9/v1"), std::string("https://127.0.0.1:9/v1"),
                            std::string("https://10.0.0.8/v1"), std::string("https://[::1]:9/v1"),
                            std::string("https://u:p@api.example.com/v1")}) {
        auto result = runtime.run(upstream::open_stream(5s, client, {url, {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
        ASSERT_FALSE(result.has_value()) << url;
        EXPECT_EQ(result.error().safe_message, "provider endpoint is not allowed; configure a public HTTPS endpoint");
        // Asking the same endpoint again would meet the same refusal, so only failover to another
        // one is offered.
        EXPECT_FALSE(result.error().retryable_same_deployment);
        EXPECT_TRUE(result.error().failover_eligible);
    }
}

TEST(PublicEgress, NamesMustResolveToPublicAddressesOnly) {
    Runtime runtime;
    // One private address spoils an answer that also holds a public one, so the client may not
    // simply pick the good entry. An answer with no addresses is refused with the same message.
    for (auto answer : std::vector<std::vector<asio::ip::address>>{
             {asio::ip::make_address("8.8.8.8"), asio::ip::make_address("10.0.0.1")},
             {asio::ip::make_address("127.0.0.1")},
             {},
         }) {
        // The table is kept in its own variable so the test can ask it afterwards which names were
        // looked up through the PublicResolver around it.
        auto table = std::make_shared<TableResolver>(answer);
        upstream::network::ClientSettings settings;
        settings.public_upstreams_only = true;
        settings.resolver = std::make_shared<upstream::network::PublicResolver>(table);
        auto client = make_client(runtime, settings);
        // The .invalid domain is reserved and does not exist in real DNS, so only the table can
        // answer for it.
        auto result = runtime.run(upstream::open_stream(5s, client, {"https://provider.invalid/v1", {}, "k", kPayload,
                                                        std::nullopt, dialects::Dialect::openai_compatible}));
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().failure_class, errors::FailureClass::transport);
        EXPECT_TRUE(result.error().failover_eligible);
        EXPECT_EQ(result.error().provider_detail,
                  std::optional<std::string>("open connect failed: provider DNS must resolve only to public addresses"));
        // One lookup for one open, with the bare host name and no scheme or port.
        EXPECT_EQ(table->asked(), std::vector<std::string>{"provider.invalid"});
    }
}

TEST(PublicEgress, TheDialledAddressIsCheckedAgain) {
    // A resolver that (wrongly) answers with loopback is caught when the socket is opened.
    Http1Server server([](int fd, const RecordedRequest&, Http1Server&) {
        return send_all(fd, response_text(200, {}, "reached"));
    });
    Runtime runtime;
    upstream::network::ClientSettings settings;
    settings.public_upstreams_only = true;
    // The table is installed without the PublicResolver around it, so the loopback answer gets
    // past name resolution and only the check at the socket can stop it.
    settings.resolver = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
    auto client = make_client(runtime, settings);
    auto result = runtime.run(upstream::open_stream(
        5s, client, {"https://localhost:" + std::to_string(server.port()) + "/v1", {}, "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().provider_detail.has_value());
    EXPECT_TRUE(result.error().provider_detail->starts_with("open connect failed")) << *result.error().provider_detail;
    // The start and the end of the detail are checked separately, which leaves room for other text
    // between them.
    EXPECT_TRUE(result.error().provider_detail->ends_with("provider DNS must resolve only to public addresses"))
        << *result.error().provider_detail;
    // The server is really listening on the dialled port, so zero connections means the refusal
    // came before the connect and not from a failed handshake.
    EXPECT_EQ(server.connections(), 0);
}

TEST(PublicEgress, UntrustedCertificatesAreRefused) {
    // Two separate certificates: the server presents the first, while the client's CA file holds
    // only the second. The chain therefore cannot be verified, though both come from the same
    // helper.
    auto served = upstream::testing::make_certificate();
    auto trusted = upstream::testing::make_certificate();  // another key: not the server's
    std::string ca_file = upstream::testing::write_ca_file(trusted, "client_other");
    TlsServer server(served);
    Runtime runtime;
    // Maps the name to loopback, so the client reaches the local TLS server and the outcome
    // depends on its certificate.
    auto resolver = std::make_shared<TableResolver>(std::vector{asio::ip::make_address("127.0.0.1")});
    auto client = make_client(runtime, upstream::testing::pinned_tls_settings(ca_file, resolver));
    auto result = runtime.run(upstream::open_stream(5s, client, {"https://localhost:" + std::to_string(server.port()) + "/v1", {},
                                                    "k", kPayload, std::nullopt, dialects::Dialect::openai_compatible}));
    ASSERT_FALSE(result.has_value());
    ASSERT_TRUE(result.error().provider_detail.has_value());
    EXPECT_TRUE(result.error().provider_detail->starts_with("open connect failed")) << *result.error().provider_detail;
    // The handshake fails before any HTTP is written, so neither the headers nor the payload reach
    // a server the client could not verify.
    EXPECT_TRUE(server.request().empty());
    std::remove(ca_file.c_str());
}

}  // namespace
