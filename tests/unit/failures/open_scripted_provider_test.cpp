// Opening a provider request through a scripted provider client: the request that leaves,
// statuses through the real classifier, the decision dialect, the head deadline, cancellation,
// and a body broken off mid-way as the relay reads it.
#include "failures/non_success.hpp"
#include "failures/open.hpp"
#include "failures/transport_failure.hpp"
#include "rt/race.hpp"
#include "rt/time.hpp"
#include "support/fake_provider.hpp"
#include "support/upstream_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <optional>
#include <string>
#include <vector>

namespace open_scripted_provider_test {

namespace asio = boost::asio;
using namespace qvn;
using namespace std::chrono_literals;
using errors::FailureClass;
using test::FakeAnswer;
using test::FakeProvider;
using upstream::Clock;
using upstream::testing::Runtime;
using Chunks = std::vector<test::fake_provider::Chunk>;
using Headers = std::vector<std::pair<std::string, std::string>>;

const boost::json::value kPayload = boost::json::parse(R"({"model":"gpt-test","stream":true})");
constexpr std::string_view kUrl = "https://provider.test/v1/chat/completions";

upstream::OpenRequest provider_request(dialects::Dialect dialect, upstream::HeaderMap headers = {},
                                       std::optional<std::string> raw_body = std::nullopt) {
    return upstream::OpenRequest{std::string(kUrl), std::move(headers), "idem-1", kPayload, std::move(raw_body), dialect};
}

upstream::OpenResult open(Runtime& runtime, const FakeProvider& provider,
                          dialects::Dialect dialect = dialects::Dialect::openai_compatible,
                          Clock::duration header_timeout = 5s) {
    return runtime.run(upstream::open_stream(header_timeout, provider, provider_request(dialect)));
}

// Every chunk of the body until its end or its failure.
struct Drained {
    std::vector<std::string> chunks;
    std::optional<errors::Failure> failure;
};

asio::awaitable<Drained> drain(upstream::engine::BodyStream body) {
    Drained out;
    for (;;) {
        auto item = co_await upstream::next_chunk(body);
        if (!item) {
            out.failure = std::move(item.error());
            co_return out;
        }
        if (!*item) co_return out;
        out.chunks.push_back(std::move(**item));
    }
}

struct Opened {
    std::uint16_t status = 0;
    Drained body;
};

asio::awaitable<Opened> open_and_drain(const FakeProvider& provider) {
    auto request = provider_request(dialects::Dialect::openai_compatible);
    auto opened = co_await upstream::open_stream(5s, provider, std::move(request));
    if (!opened) co_return Opened{};
    EXPECT_EQ(opened->headers.get("content-type"), std::optional<std::string_view>("text/event-stream"));
    EXPECT_EQ(opened->headers.get_all("x-twice"), (std::vector<std::string_view>{"a", "b"}));
    Opened out{opened->status, {}};
    out.body = co_await drain(std::move(opened->body));
    co_return out;
}

// Which of the open and a short timer finished first.
asio::awaitable<std::size_t> open_against_timer(const FakeProvider& provider) {
    auto request = provider_request(dialects::Dialect::openai_compatible);
    auto raced = co_await rt::race(upstream::open_stream(1h, provider, std::move(request)), rt::sleep_for(20ms));
    co_return raced.index();
}

// A read that meets its deadline, a read that is cancelled, then the chunk and the end.
asio::awaitable<std::vector<std::string>> read_around_deadlines(upstream::engine::BodyStream body) {
    std::vector<std::string> seen;
    auto early = co_await body.read_until(Clock::now() + 5ms);
    seen.push_back(early ? "item" : "deadline");
    // The cancelled read ends with the client's cancellation error, which the race then returns.
    auto raced = co_await rt::race(body.read(), rt::sleep_for(5ms));
    const bool cancelled = raced.index() == 1 || !std::get<0>(raced).has_value();
    seen.push_back(cancelled ? "cancelled" : "item");
    auto item = co_await body.read();
    seen.push_back(item && *item ? **item : "?");
    auto end = co_await body.read();
    seen.push_back(end && !*end ? "end" : "?");
    co_return seen;
}

TEST(OpenScripted, StatusesGoThroughTheClassifier) {
    struct Case {
        std::uint16_t status;
        Headers headers;
        std::string body;
        FailureClass failure_class;
        bool retryable;
        bool failover;
        std::optional<std::string> detail;
        std::optional<std::uint32_t> retry_after;
    };
    const std::string quota = R"({"error":{"code":"insufficient_quota","message":"pay"}})";
    const std::vector<Case> cases = {
        {401, {}, "{}", FailureClass::provider_authentication, false, true, "http 401", std::nullopt},
        {403, {}, "{}", FailureClass::provider_authentication, false, true, "http 403", std::nullopt},
        {404, {}, "{}", FailureClass::provider_not_found, false, true, "http 404", std::nullopt},
        {408, {}, "", FailureClass::timeout, true, true, "http 408", std::nullopt},
        {429, {{"retry-after", "7"}}, "", FailureClass::throttled, false, true, "http 429", 7},
        {429, {}, quota, FailureClass::provider_quota, false, true, "http 429: insufficient_quota", std::nullopt},
        {500, {}, "{}", FailureClass::provider_internal, true, true, "http 500", std::nullopt},
        {503, {{"Retry-After", "30"}}, "{}", FailureClass::provider_internal, true, true, "http 503", std::nullopt},
        {302, {{"Location", "/elsewhere"}}, "", FailureClass::provider_internal, false, true, "http 302", std::nullopt},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        FakeProvider provider;
        provider.then(FakeAnswer::respond(c.status, c.headers, Chunks{{c.body}}));
        auto result = open(runtime, provider);
        const std::string label = std::to_string(c.status) + " " + c.body;
        ASSERT_FALSE(result.has_value()) << label;
        EXPECT_EQ(result.error().failure_class, c.failure_class) << label;
        EXPECT_EQ(result.error().retryable_same_deployment, c.retryable) << label;
        EXPECT_EQ(result.error().failover_eligible, c.failover) << label;
        EXPECT_EQ(result.error().provider_detail, c.detail) << label;
        EXPECT_EQ(result.error().retry_after_seconds, c.retry_after) << label;
        EXPECT_FALSE(result.error().decision_provider_rejected) << label;
        // The error answer's body is not left holding the transfer.
        EXPECT_EQ(provider.bodies_dropped(), provider.bodies_made()) << label;
    }
}

TEST(OpenScripted, WhetherTheRequestMayHaveLeft) {
    using upstream::http::ErrorKind;
    using upstream::http::HttpError;
    struct Case {
        std::string what;
        FakeAnswer answer;
        bool sent;
    };
    const std::vector<Case> cases = {
        {"refused by the egress rule", FakeAnswer::refused(), false},
        {"no connection", FakeAnswer::transport(test::fake_provider::connect_failure()), false},
        {"not built", FakeAnswer::transport(HttpError{ErrorKind::builder, false, {{"builder error", false}}}), false},
        {"failed after connecting",
         FakeAnswer::transport(HttpError{ErrorKind::request, false, {{"error sending request", false}}}), true},
        {"no head in time", FakeAnswer::head_timeout(), true},
        {"an error status", FakeAnswer::respond(500, {}, Chunks{{"{}"}}), true},
        {"a success", FakeAnswer::respond(200), true},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        FakeProvider provider;
        provider.then(c.answer);
        auto opened = runtime.run(upstream::open_stream_sent(
            50ms, provider, provider_request(dialects::Dialect::openai_compatible)));
        EXPECT_EQ(opened.sent, c.sent) << c.what;
        EXPECT_EQ(opened.result.has_value(), c.what == "a success") << c.what;
    }
}

TEST(OpenScripted, RejectedRequestNamesItsParameter) {
    FakeProvider provider;
    provider.then(FakeAnswer::respond(
        400, {}, Chunks{{R"({"error":{"message":"bad temperature","type":"invalid_request_error",)"},
                        {R"("param":"temperature"}})"}}));
    Runtime runtime;
    auto result = open(runtime, provider);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().failure_class, FailureClass::invalid_request);
    EXPECT_FALSE(result.error().retryable_same_deployment);
    EXPECT_FALSE(result.error().failover_eligible);
    EXPECT_EQ(result.error().rejected_parameter, std::optional<std::string>("temperature"));
}

TEST(OpenScripted, SuccessComesBackWithItsBodyUnread) {
    FakeProvider provider;
    provider.then(FakeAnswer::respond(200, {{"Content-Type", "text/event-stream"}, {"x-twice", "a"}, {"X-Twice", "b"}},
                                      Chunks{{"data: 1\n\n"}, {"data: 2\n\n", 20ms}}));
    Runtime runtime;
    auto opened = runtime.run(open_and_drain(provider));
    EXPECT_EQ(opened.status, 200);
    EXPECT_EQ(opened.body.chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
    EXPECT_FALSE(opened.body.failure.has_value());
}

TEST(OpenScripted, TheRequestThatLeaves) {
    using upstream::engine::OutgoingHeader;
    struct Case {
        dialects::Dialect dialect;
        std::optional<std::string> raw_body;
        std::vector<std::tuple<std::string, std::string, bool>> sent;  // name, value, sensitive
        std::string body;
        std::optional<std::string> content_type;
    };
    const upstream::HeaderMap given = {{"Authorization", "Bearer sk-test"},
                                       {"IDEMPOTENCY-KEY", "from-the-rung"},
                                       {"x-extra", "v"},
                                       {"idempotency-key", "again"}};
    const std::string json = R"({"model":"gpt-test","stream":true})";
    const std::vector<Case> cases = {
        // The rung's own idempotency headers never leave; the attempt's key does, not marked sensitive.
        {dialects::Dialect::openai_compatible, std::nullopt,
         {{"Authorization", "Bearer sk-test", true}, {"x-extra", "v", true}, {"Idempotency-Key", "idem-1", false}},
         json, "application/json"},
        {dialects::Dialect::anthropic_messages, std::nullopt,
         {{"Authorization", "Bearer sk-test", true}, {"x-extra", "v", true}, {"Idempotency-Key", "idem-1", false}},
         json, "application/json"},
        // The decision dialect gets no idempotency key at all.
        {dialects::Dialect::veltrane_orbitalis, std::nullopt,
         {{"Authorization", "Bearer sk-test", true}, {"x-extra", "v", true}}, json, "application/json"},
        // A raw body goes as given, without a default content type.
        {dialects::Dialect::bedrock_converse_stream, "raw \x01 bytes",
         {{"Authorization", "Bearer sk-test", true}, {"x-extra", "v", true}, {"Idempotency-Key", "idem-1", false}},
         "raw \x01 bytes", std::nullopt},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        FakeProvider provider;
        const std::string label(c.dialect.name());
        auto result = runtime.run(upstream::open_stream(5s, provider, provider_request(c.dialect, given, c.raw_body)));
        ASSERT_TRUE(result.has_value()) << label;
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), 1u) << label;
        EXPECT_EQ(requests[0].url, kUrl) << label;
        std::vector<std::tuple<std::string, std::string, bool>> sent;
        for (const auto& h : requests[0].headers) sent.emplace_back(h.name, h.value, h.sensitive);
        EXPECT_EQ(sent, c.sent) << label;
        EXPECT_EQ(requests[0].body, c.body) << label;
        EXPECT_EQ(requests[0].content_type, c.content_type) << label;
    }
}

TEST(OpenScripted, DecisionDialectStatusRules) {
    struct Case {
        std::uint16_t status;
        bool failover;
        bool rejected;
    };
    const std::vector<Case> cases = {
        {400, false, true}, {401, true, true},   {403, false, true},  {404, false, true},
        {422, false, true}, {429, false, false}, {500, false, false}, {503, false, false},
    };
    Runtime runtime;
    for (const auto& c : cases) {
        FakeProvider provider;
        // A quota body would turn 429 into a quota failure elsewhere; this dialect never reads it.
        provider.then(FakeAnswer::respond(c.status, {}, Chunks{{R"({"error":{"code":"insufficient_quota"}})"}}));
        auto result = open(runtime, provider, dialects::Dialect::veltrane_orbitalis);
        ASSERT_FALSE(result.has_value()) << c.status;
        EXPECT_FALSE(result.error().retryable_same_deployment) << c.status;
        EXPECT_EQ(result.error().failover_eligible, c.failover) << c.status;
        EXPECT_EQ(result.error().decision_provider_rejected, c.rejected) << c.status;
        EXPECT_NE(result.error().failure_class, FailureClass::provider_quota) << c.status;
    }
}

TEST(OpenScripted, BodyCutBecomesAStreamTransportFailure) {
    FakeProvider provider;
    provider.then(FakeAnswer::respond(200, {}, Chunks{{"data: 1\n\n"}, {"data: 2\n\n", 5ms}})
                      .cut_with(test::fake_provider::body_cut("Connection reset by peer")));
    Runtime runtime;
    auto opened = open(runtime, provider);
    ASSERT_TRUE(opened.has_value());
    auto drained = runtime.run(drain(std::move(opened->body)));
    EXPECT_EQ(drained.chunks, (std::vector<std::string>{"data: 1\n\n", "data: 2\n\n"}));
    ASSERT_TRUE(drained.failure.has_value());
    EXPECT_EQ(drained.failure->failure_class, FailureClass::transport);
    EXPECT_EQ(drained.failure->safe_message, upstream::kTransportFailedMessage);
    EXPECT_TRUE(drained.failure->retryable_same_deployment);
    EXPECT_TRUE(drained.failure->failover_eligible);
    EXPECT_EQ(drained.failure->provider_detail, std::optional<std::string>("stream body read failed: Connection reset by peer"));
}

TEST(OpenScripted, HeadDeadline) {
    struct Case {
        const char* label;
        FakeAnswer answer;
        Clock::duration header_timeout;
        bool times_out;
    };
    std::vector<Case> cases;
    cases.push_back({"late head", FakeAnswer::respond(200).head_after(10s), 50ms, true});
    cases.push_back({"no head", FakeAnswer::head_timeout(), 50ms, true});
    cases.push_back({"head in time", FakeAnswer::respond(200).head_after(10ms), 5s, false});
    cases.push_back({"no bound", FakeAnswer::respond(200).head_after(10ms), Clock::duration::max(), false});
    Runtime runtime;
    for (auto& c : cases) {
        FakeProvider provider;
        provider.then(std::move(c.answer));
        const auto started = Clock::now();
        auto result = open(runtime, provider, dialects::Dialect::openai_compatible, c.header_timeout);
        const auto elapsed = Clock::now() - started;
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), 1u) << c.label;
        EXPECT_GE(requests[0].head_deadline, rt::deadline_after(c.header_timeout, started)) << c.label;
        EXPECT_LE(requests[0].head_deadline, rt::deadline_after(c.header_timeout, started + elapsed)) << c.label;
        if (!c.times_out) {
            EXPECT_TRUE(result.has_value()) << c.label;
            continue;
        }
        ASSERT_FALSE(result.has_value()) << c.label;
        EXPECT_EQ(result.error().failure_class, FailureClass::timeout) << c.label;
        EXPECT_EQ(result.error().safe_message, upstream::kHeaderTimeoutMessage) << c.label;
        EXPECT_FALSE(result.error().retryable_same_deployment) << c.label;
        EXPECT_TRUE(result.error().failover_eligible) << c.label;
        EXPECT_FALSE(result.error().provider_detail.has_value()) << c.label;
        EXPECT_GE(elapsed, c.header_timeout) << c.label;
        EXPECT_LT(elapsed, 5s) << c.label;
    }
}

TEST(OpenScripted, RefusedEndpointAndTransportErrors) {
    Runtime runtime;
    FakeProvider refusing(true);
    refusing.then(FakeAnswer::refused());
    auto refused = open(runtime, refusing);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().failure_class, FailureClass::transport);
    EXPECT_EQ(refused.error().safe_message, upstream::network::kEndpointRefusedMessage);
    EXPECT_FALSE(refused.error().retryable_same_deployment);
    EXPECT_TRUE(refused.error().failover_eligible);

    FakeProvider failing;
    failing.then(FakeAnswer::transport(test::fake_provider::connect_failure("Connection refused")));
    auto failed = open(runtime, failing);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().failure_class, FailureClass::transport);
    EXPECT_EQ(failed.error().safe_message, upstream::kTransportFailedMessage);
    EXPECT_TRUE(failed.error().retryable_same_deployment);
    EXPECT_TRUE(failed.error().failover_eligible);
    EXPECT_EQ(failed.error().provider_detail, std::optional<std::string>("open connect failed: Connection refused"));
}

TEST(OpenScripted, AbandonedOpenCancelsTheHeadWait) {
    FakeProvider provider;
    provider.then(FakeAnswer::head_timeout());
    Runtime runtime;
    auto outcome = runtime.run(open_against_timer(provider));
    EXPECT_EQ(outcome, 1u);
    // The race has waited for the open to give up.
    EXPECT_EQ(provider.opens_cancelled(), 1);
    EXPECT_EQ(provider.bodies_made(), 0);
}

TEST(OpenScripted, LateErrorBodyIsNotWaitedForPastItsLimit) {
    // Throttled answers get a short look at their body: a late quota code is not seen.
    FakeProvider provider;
    provider.then(FakeAnswer::respond(429, {}, Chunks{{R"({"error":{"code":"insufficient_quota"}})", 3s}}));
    Runtime runtime;
    const auto started = Clock::now();
    auto result = open(runtime, provider);
    const auto elapsed = Clock::now() - started;
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().failure_class, FailureClass::throttled);
    EXPECT_GE(elapsed, upstream::kThrottledErrorBodyTimeLimit);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(provider.bodies_dropped(), 1);
}

TEST(OpenScripted, ReadDeadlineAndCancellationLoseNoChunk) {
    FakeProvider provider;
    provider.then(FakeAnswer::respond(200, {}, Chunks{{"late", 100ms}}));
    Runtime runtime;
    auto opened = open(runtime, provider);
    ASSERT_TRUE(opened.has_value());
    auto reads = runtime.run(read_around_deadlines(std::move(opened->body)));
    EXPECT_EQ(reads, (std::vector<std::string>{"deadline", "cancelled", "late", "end"}));
    EXPECT_EQ(provider.reads_cancelled(), 1);
}

}  // namespace
