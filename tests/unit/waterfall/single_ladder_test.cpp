// The single-answer attempt loop: the "start_attempt" exchange, one request per reserved rung,
// the bounded read of its answer, failover between rungs, what each failure is settled and
// answered with, and the guard's marks of a winning attempt.
#include "waterfall/single/ladder.hpp"

#include "admission/settlement.hpp"
#include "admission/start_response.hpp"
#include "bridge/metrics.hpp"
#include "dialects/step.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "ladder_test_support.hpp"
#include "support/fake_plane.hpp"
#include "support/fake_provider.hpp"
#include "waterfall/ladder/ladder.hpp"
#include "waterfall/relay/collect.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn::waterfall::single {
namespace single_ladder_test {

namespace bj = boost::json;
using namespace std::chrono_literals;
using errors::Failure;
using errors::FailureClass;
using test::FakeAnswer;
using test::FakeProvider;
using Chunks = std::vector<test::fake_provider::Chunk>;
using testing::QuietDiag;
using testing::reserve;
using Reply = test::FakeControlPlane::Reply;

// These three texts reach the loop through EchoRung or BodyTexts and come back in starts,
// settlements and public errors. Because each differs from the others, a comparison also shows
// which path failed: a broken connection, a late body or a refused answer.
constexpr std::string_view kChunkError = "provider connection failed while sending the echo response";
constexpr std::string_view kLateBody = "provider did not finish the echo response in time";
constexpr std::string_view kRejected = "echo response was refused";

// A rung whose client body is the answer's text; the text "refuse" is a malformed answer.
struct EchoRung {
    using Body = std::string;
    // The request is built from the rung's own wire data, so the URL, key and payload a test sees
    // at the provider come from the route entry the control plane reserved.
    upstream::OpenRequest request(const wire::DeploymentWire& rung) const { return json_request(rung); }
    BodyTexts body_texts() const { return BodyTexts{kChunkError, kLateBody}; }
    // The text "refuse" gives a test a malformed answer that arrived intact, as opposed to one the
    // bounded read gave up on. The output count is taken before the body is moved out, since a
    // moved-from string no longer has a dependable size. For "hello" the usage is 3 input and 5
    // output tokens.
    std::expected<RungAnswer<std::string>, Failure> read(ProviderAnswer answer) const {
        if (answer.body == "refuse") return std::unexpected(dialects::malformed(kRejected));
        RungAnswer<std::string> out;
        out.usage.input_tokens = 3;
        out.usage.output_tokens = answer.body.size();
        out.body = std::move(answer.body);
        return out;
    }
};
// Checked at compile time, so a change to the Rung concept that EchoRung no longer meets stops
// here with a short message instead of inside run_ladder.
static_assert(Rung<EchoRung>);

// The body travels as a single chunk without a delay or a content-length header, so the read can
// only end by reaching the end of the body.
FakeAnswer ok(std::string body) { return FakeAnswer::respond(200, {}, Chunks{{std::move(body)}}); }

// The public error's facts in one line.
std::string describe(const errors::PublicError& e) {
    // Folding the facts into one string lets a single comparison cover status, code, type,
    // message, retry time and billing, and a mismatch prints both sides whole. A missing retry
    // time is written as "-", which keeps it apart from a retry time of 0.
    return std::to_string(e.status_code) + " " + e.code + " " + e.error_type + " " + e.message +
           " retry_after=" + (e.retry_after_seconds ? std::to_string(*e.retry_after_seconds) : "-") +
           " unbilled=" + (e.known_unbilled ? "1" : "0");
}

std::string error_text(const errors::PublicError& e) { return describe(e); }

// The public answer to an oversized body. It is a 502 with its own code and message, although the
// attempt is settled under the ordinary malformed-response text.
const std::string kTooLarge = describe(
    errors::PublicError::make(502, relay::kOutputTooLargeCode, relay::kOutputTooLargeMessage, "api_error"));

// The error is taken by value, so marking it leaves the caller's object as it was.
errors::PublicError unbilled(errors::PublicError e) {
    e.known_unbilled = true;
    return e;
}

// What one "settle" carried: "<attempt> <outcome> final|more <class>: <message> opened=<b> dispatched=<b>".
std::string settle_line(const std::string& text) {
    // Text that is no JSON object comes back behind the word "unreadable", so the comparison fails
    // and shows what was sent. Past that check the members are read with at(), which throws if one
    // is missing: a settlement must carry each of them. A null failure becomes "-", as in "att_1
    // completed final - opened=1 dispatched=1".
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) return "unreadable " + text;
    const auto& o = parsed->get_object();
    std::string line = std::string(o.at("attempt_id").as_string()) + " " + std::string(o.at("outcome").as_string()) +
                       (o.at("finalize").as_bool() ? " final " : " more ");
    const auto& failure = o.at("failure");
    line += failure.is_null() ? std::string("-")
                              : std::string(failure.at("failure_class").as_string()) + ": " +
                                    std::string(failure.at("safe_message").as_string());
    line += std::string(" opened=") + (o.at("opened").as_bool() ? "1" : "0");
    line += std::string(" dispatched=") + (o.at("dispatched").as_bool() ? "1" : "0");
    return line;
}

// The "failure" object a "start_attempt" argument carries, written as the loop writes it.
std::string start_failure_text(FailureClass failure_class, std::string_view message, bool retryable, bool failover,
                               std::string_view detail = {}) {
    // The JSON is put together by hand because the tests compare the sent text itself, so member
    // order and spacing count. Nothing is escaped: a message or detail holding a quote or a
    // backslash would give broken JSON here. An empty detail is written as null, not as an empty
    // string.
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    return R"({"failure_class":")" + std::string(errors::failure_class_name(failure_class)) +
           R"(","safe_message":")" + std::string(message) + R"(","retryable_same_deployment":)" + flag(retryable) +
           R"(,"failover_eligible":)" + flag(failover) + R"(,"rejected_parameter":null,"provider_detail":)" +
           (detail.empty() ? std::string("null") : "\"" + std::string(detail) + "\"") + "}";
}

// Depth and failure are passed as ready JSON text, which lets the same helper write null for a
// first start and a number or an object for a later one. start_text(1, "2", f) is the second start
// after an attempt on route index 2 failed with f.
std::string start_text(int ordinal, std::string depth, std::string failure) {
    return R"({"request_id":"req_1","raw_key":"key_1","attempt_ordinal":)" + std::to_string(ordinal) +
           R"(,"current_depth":)" + depth + R"(,"failure":)" + failure + "}";
}

// The opening request of a loop: ordinal 0, with no rung tried yet and so neither a depth nor a
// failure to report.
const std::string kFirstStart = start_text(0, "null", "null");

// One request: a control plane taking every settle and abandon, a route of rungs named "rung<i>"
// with their own URL, key and payload, a scripted provider and the request's guard.
struct Single {
    // Members are destroyed in reverse order, and the guard is built on the plane's executor,
    // bridge and in-flight record. It therefore has to stay declared after the plane, or it would
    // outlive what it was built on.
    QuietDiag diag;
    test::Plane plane;
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::vector<wire::DeploymentWire> route;
    LoopRequest request;
    std::optional<settlement::AttemptGuard> guard;

    // Each rung carries its index in its provider, deployment, URL, key and payload, so a request
    // that mixed the data of two rungs would show. The default limits, 4 attempts in total and 2
    // on one rung, leave room for failover and for one retry; tests lower them where a limit is
    // the subject.
    explicit Single(std::size_t rungs = 3, bool accept_settlements = true) {
        for (std::size_t i = 0; i < rungs; ++i) {
            wire::DeploymentWire rung;
            rung.provider = "rung" + std::to_string(i);
            rung.deployment_id = "dep" + std::to_string(i);
            rung.dialect = "openai_responses";
            rung.url = "http://rung" + std::to_string(i) + ".test/v1/embeddings";
            rung.headers = {{"authorization", "Bearer pk" + std::to_string(i)}};
            rung.idempotency_key = "idem" + std::to_string(i);
            rung.upstream_payload = bj::object{{"model", "m" + std::to_string(i)}};
            rung.timeout_seconds = 5;
            route.push_back(std::move(rung));
        }
        // Far enough ahead that only the tests which move the deadline can meet it.
        request.deadline = rt::Clock::now() + 30s;
        request.provider = provider;
        request.request_id = "req_1";
        request.raw_key = "key_1";
        request.route = route;
        request.maximum_total_attempts = 4;
        request.maximum_same_deployment_attempts = 2;
        if (!accept_settlements) {
            // Every try of the first settlement fails; the guard's background delivery of it is taken.
            const auto busy = errors::PublicError::make(503, "busy", "Busy.", "api_error");
            for (std::size_t i = 0; i < settlement::kDeliverySchedule.size(); ++i) plane.reply("settle", Reply::error(busy));
        }
        // These follow the error replies queued above, so a refused settlement meets the errors
        // first and "{}" after them. One queued "{}" is enough for a test that settles two
        // attempts.
        plane.reply("settle", "{}");
        plane.reply("abandon", "{}");
        // Built last, once the replies are queued and the plane is ready. It starts without an
        // attempt; the loop binds one when a start is answered with a reservation.
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
    }
    // A run that ends with a winner leaves its settlement to the caller, and most tests here make
    // none. Disarming first keeps the guard's destruction from counting as a dropped attempt, and
    // resetting it before plane.settled() means the plane is judged with no guard left to add
    // work.
    ~Single() {
        if (guard && guard->armed()) guard->disarm_finalized();
        guard.reset();
        EXPECT_TRUE(plane.settled());
    }
    // The guard is tied to this object's own plane, so a copy would hold a guard that works on
    // another object's plane.
    Single(const Single&) = delete;
    Single& operator=(const Single&) = delete;

    // Replies are queued in the order given, one for each start the loop is expected to send. It
    // returns the object so that a call can be chained.
    Single& starts(std::vector<std::string> replies) {
        for (auto& reply : replies) plane.reply(kStartAttemptMethod, std::move(reply));
        return *this;
    }

    // The route is handed over again here because tests edit it after construction. Two results
    // are nested: the outer one says whether the coroutine ran to its end, the inner one is the
    // loop's answer. If the loop throws, the test is marked failed and a 599 is returned, a status
    // no case expects, so it cannot pass for a real answer.
    std::expected<Served<std::string>, errors::PublicError> run() {
        request.route = route;
        const EchoRung rung;
        auto result = plane.runtime.block_on(run_ladder(request, *guard, rung));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        if (!result) return std::unexpected(errors::PublicError::make(599, "test", "the loop threw", "test"));
        return std::move(*result);
    }

    std::vector<std::string> starts_sent() const { return of(kStartAttemptMethod); }
    // Keeps the order of sending, so index 0 is the first call of that method and index 1 the
    // second, whatever other methods were called between them.
    std::vector<std::string> of(std::string_view method) const {
        std::vector<std::string> out;
        for (const auto& sent : plane.sent())
            if (sent.method == method) out.push_back(sent.argument);
        return out;
    }
    std::vector<std::string> methods() const { return plane.control->methods(); }
    std::vector<std::string> settles() const {
        std::vector<std::string> out;
        for (const auto& text : of("settle")) out.push_back(settle_line(text));
        return out;
    }
    // The rungs the provider was asked, in order.
    std::vector<std::string> dialled() const {
        // Requests are recorded at the provider, so a rung that was reserved but refused before
        // dialling does not appear.
        std::vector<std::string> out;
        for (const auto& sent : provider->requests()) out.push_back(sent.url);
        return out;
    }
};

TEST(SingleLoop, FirstRungWinsAndIsLeftToTheCallerWithBothMarksSet) {
    Single single;
    // The reserved depth is a zero-based route index: depth 1 picks rung1, not the first rung.
    // Starting away from index 0 proves that the loop follows the reservation and does not simply
    // begin at the front of the route.
    single.starts({reserve("att_1", 1)});
    single.provider->then(ok("hello"));
    auto served = single.run();
    ASSERT_TRUE(served.has_value()) << error_text(served.error());
    EXPECT_EQ(served->body, "hello");
    EXPECT_EQ(served->route_depth, 1u);
    EXPECT_EQ(served->usage.input_tokens, 3u);
    EXPECT_EQ(served->usage.output_tokens, 5u);

    // The loop asked once and settled nothing: the winner is the caller's to settle.
    EXPECT_EQ(single.methods(), std::vector<std::string>{"start_attempt"});
    EXPECT_EQ(single.starts_sent(), std::vector<std::string>{kFirstStart});
    // The attempt is still bound after the loop returns. The caller needs that id and both marks
    // to settle it.
    EXPECT_EQ(single.guard->attempt_id(), std::optional<std::string>("att_1"));
    EXPECT_TRUE(single.guard->dispatched());
    EXPECT_TRUE(single.guard->opened());

    // The rung's prepared request: its URL, headers (sensitive), the key, the payload as JSON.
    auto requests = single.provider->requests();
    // The count is asserted, not just expected, because the lines below index the first request.
    // The header pointers are asserted for the same reason before they are followed.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://rung1.test/v1/embeddings");
    EXPECT_EQ(requests[0].body, R"({"model":"m1"})");
    EXPECT_EQ(requests[0].content_type, std::optional<std::string>("application/json"));
    ASSERT_NE(requests[0].header("authorization"), nullptr);
    EXPECT_EQ(requests[0].header("authorization")->value, "Bearer pk1");
    EXPECT_TRUE(requests[0].header("authorization")->sensitive);
    ASSERT_NE(requests[0].header("Idempotency-Key"), nullptr);
    EXPECT_EQ(requests[0].header("Idempotency-Key")->value, "idem1");

    // Settled as the route settles a winner, the attempt reports both marks.
    auto settled = single.plane.runtime.block_on(single.guard->settle("completed", {}, served->usage, std::nullopt, true));
    ASSERT_TRUE(settled.has_value());
    EXPECT_EQ(single.settles(), std::vector<std::string>{"att_1 completed final - opened=1 dispatched=1"});
}

TEST(SingleLoop, FailedRungsAreSettledAndReportedToTheNextStart) {
    // Each provider failure of the first rung (route index 2), what the next "start_attempt"
    // hears of it, and the marks its failed settlement carries. The second attempt wins on rung 3.
    struct Case {
        std::string name;
        FakeAnswer first;
        std::string reported;  // the "failure" member of the second "start_attempt"
        std::string settled;   // the failed attempt's settlement
        // Two cases shorten this to 0.05 s, so that a missing head or a chunk 2000 ms away runs
        // out of time quickly. The others keep 5 s and fail for their own reason well before it.
        double timeout_seconds = 5;
    };
    // A malformed answer has two wordings. The next start hears the rung's own text, kRejected,
    // while the settlement carries this general one. Transport and timeout failures use the same
    // text in both places.
    const auto boundary = std::string(errors::kMalformedResponseMessage);
    // The marks show how far an attempt got. A failed connection leaves both at 0. A missing head
    // or an error status leaves dispatched=1 and opened=0, since the request went out but no
    // usable answer began. Once a 200 head has arrived both are 1, however the body ends. The
    // flags differ too: a lost connection and a 500 may be retried on the same rung, while a
    // timeout or a malformed answer may only move on.
    const std::vector<Case> cases = {
        {"a malformed answer", ok("refuse"),
         start_failure_text(FailureClass::malformed_response, kRejected, false, true),
         "att_1 failed more malformed_response: " + boundary + " opened=1 dispatched=1"},
        {"an error status", FakeAnswer::respond(500, {}, Chunks{{"{}"}}),
         start_failure_text(FailureClass::provider_internal, "provider service failed; retry after a short delay", true,
                            true, "http 500"),
         "att_1 failed more provider_internal: provider service failed; retry after a short delay opened=0 dispatched=1"},
        {"no connection", FakeAnswer::transport(test::fake_provider::connect_failure()),
         start_failure_text(FailureClass::transport, "provider transport failed; retry the request", true, true,
                            upstream::transport_error_detail("open", test::fake_provider::connect_failure())),
         "att_1 failed more transport: provider transport failed; retry the request opened=0 dispatched=0"},
        {"no head in time", FakeAnswer::head_timeout(),
         start_failure_text(FailureClass::timeout, upstream::kHeaderTimeoutMessage, false, true),
         "att_1 failed more timeout: provider did not send response headers in time opened=0 dispatched=1", 0.05},
        {"a body broken off", FakeAnswer::respond(200, {}, Chunks{{"hel"}}).cut_with(test::fake_provider::body_cut()),
         start_failure_text(FailureClass::transport, kChunkError, true, true),
         "att_1 failed more transport: " + std::string(kChunkError) + " opened=1 dispatched=1"},
        {"a body that stalls", FakeAnswer::respond(200, {}, Chunks{{"hel"}, {"lo", 2000ms}}),
         start_failure_text(FailureClass::timeout, kLateBody, false, true),
         "att_1 failed more timeout: " + std::string(kLateBody) + " opened=1 dispatched=1", 0.05},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh plane, provider and guard, so queued replies and marks cannot
        // leak from one case into the next. Only rung 2 receives the case's timeout; rung 3 keeps
        // 5 s, so the second attempt is not hurried.
        Single single(4);
        single.route[2].timeout_seconds = c.timeout_seconds;
        single.starts({reserve("att_1", 2), reserve("att_2", 3)});
        single.provider->then(c.first).then(ok("second"));
        auto served = single.run();
        ASSERT_TRUE(served.has_value()) << error_text(served.error());
        EXPECT_EQ(served->body, "second");
        EXPECT_EQ(served->route_depth, 3u);
        // The second start has ordinal 1 and names depth 2, the index of the rung that failed, not
        // that of the rung to be tried next. The control plane then chooses depth 3.
        EXPECT_EQ(single.starts_sent(), (std::vector<std::string>{kFirstStart, start_text(1, "2", c.reported)}));
        EXPECT_EQ(single.settles(), std::vector<std::string>{c.settled});
        EXPECT_EQ(single.dialled(),
                  (std::vector<std::string>{"http://rung2.test/v1/embeddings", "http://rung3.test/v1/embeddings"}));
        // The winner's marks are its own: the failed attempt's were cleared by the rebind.
        EXPECT_TRUE(single.guard->dispatched());
        EXPECT_TRUE(single.guard->opened());
    }
}

TEST(SingleLoop, TheLastFailureEndsWithItsPublicError) {
    // One rung and one attempt: the failure is settled final in its boundary form and answered.
    struct Case {
        std::string name;
        FakeAnswer answer;
        // The settlement and the public error are checked apart because they can differ: an
        // oversized answer is settled as malformed but answered with kTooLarge.
        std::string settled;
        std::string error;
    };
    const auto boundary = std::string(errors::kMalformedResponseMessage);
    // The first announced length is one byte over the limit of 67108864 although the body is a
    // single byte, so the header alone must cause the refusal. The second does not fit 64 bits and
    // must still count as too large. Both are opened=1, because the length is looked at after the
    // answer has been opened.
    const std::vector<Case> cases = {
        {"an announced oversized answer", FakeAnswer::respond(200, {{"content-length", "67108865"}}, Chunks{{"x"}}),
         "att_1 failed final malformed_response: " + boundary + " opened=1 dispatched=1",
         kTooLarge},
        {"an oversized answer past counting", FakeAnswer::respond(200, {{"content-length", "99999999999999999999999"}}),
         "att_1 failed final malformed_response: " + boundary + " opened=1 dispatched=1",
         kTooLarge},
        {"a malformed answer", ok("refuse"),
         "att_1 failed final malformed_response: " + boundary + " opened=1 dispatched=1",
         describe(dialects::malformed(kRejected).boundary().public_error())},
        {"a body broken off", FakeAnswer::respond(200, {}, Chunks{}).cut_with(test::fake_provider::body_cut()),
         "att_1 failed final transport: " + std::string(kChunkError) + " opened=1 dispatched=1",
         describe(Failure::make(FailureClass::transport, std::string(kChunkError)).public_error())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Single single(1);
        // One rung alone would not make the failure final: a broken connection may be retried on
        // the same rung, and the same-rung limit is still 2. A total of 1 leaves no successor for
        // any of the cases.
        single.request.maximum_total_attempts = 1;
        single.starts({reserve("att_1", 0)});
        single.provider->then(c.answer);
        auto served = single.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(describe(served.error()), c.error);
        EXPECT_EQ(single.settles(), std::vector<std::string>{c.settled});
        // A final settlement ends the exchange. No further start is sent and no abandon follows
        // it.
        EXPECT_EQ(single.methods(), (std::vector<std::string>{"start_attempt", "settle"}));
        EXPECT_FALSE(single.guard->armed());
    }
}

TEST(SingleLoop, ExhaustedRepliesEndWithTheChosenFailure) {
    struct Case {
        std::string name;
        bool fail_first;  // one attempt fails ("refuse" on rung 0) before the exhausted reply
        std::string reply;
        std::string error;
    };
    // The class here is provider_internal, yet the expected answer is kTooLarge. The response
    // limit is therefore recognised by its message, not by its class.
    const std::string limit_failure = R"({"failure_class":"provider_internal","safe_message":")" +
                                      std::string(dialects::kResponseLimitMessage) + R"("})";
    // The cases fix an order of choice. A failure in the exhausted reply wins, even over the
    // loop's own last one: "refuse" followed by a throttled reply answers as throttled. Without
    // one, the last attempt's failure is used in its boundary form, and if nothing was tried, the
    // general exhaustion failure. The unbilled mark is added only when the reply says true; false
    // gives the same answer as leaving it out.
    const std::vector<Case> cases = {
        {"nothing failed", false, R"({"exhausted":true})",
         describe(exhaustion_failure().public_error())},
        {"nothing failed, known unbilled", false, R"({"exhausted":true,"known_unbilled":true})",
         describe(unbilled(exhaustion_failure().public_error()))},
        {"after a failed attempt", true, R"({"exhausted":true})",
         describe(dialects::malformed(kRejected).boundary().public_error())},
        {"the reply's failure", true,
         R"({"exhausted":true,"failure":{"failure_class":"throttled","safe_message":"slow down"}})",
         describe(Failure::make(FailureClass::throttled, "slow down").public_error())},
        {"known unbilled false", false,
         R"({"exhausted":true,"known_unbilled":false,"failure":{"failure_class":"quota_exceeded","safe_message":"over"}})",
         describe(Failure::make(FailureClass::quota_exceeded, "over").public_error())},
        {"the response limit in the reply's failure", false, R"({"exhausted":true,"failure":)" + limit_failure + "}",
         kTooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Single single;
        if (c.fail_first) {
            // Both replies are queued up front: the first start gets the reservation, and the
            // start that follows the failed attempt gets the exhausted reply.
            single.starts({reserve("att_1", 0), c.reply});
            single.provider->then(ok("refuse"));
        } else {
            single.starts({c.reply});
        }
        auto served = single.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(error_text(served.error()), c.error);
        // The control plane ended the request: the guard sends nothing more.
        EXPECT_FALSE(single.guard->armed());
        // The failed attempt was settled before the second start, so when that start comes back
        // exhausted no attempt is open and neither a settle nor an abandon is due.
        std::vector<std::string> expected;
        if (c.fail_first) expected = {"start_attempt", "settle", "start_attempt"};
        else expected = {"start_attempt"};
        EXPECT_EQ(single.methods(), expected);
    }
}

TEST(SingleLoop, RepliesThatBreakTheWireContractCloseTheRequest) {
    // Compared as text, so member order matters. The same failure is abandoned with even when the
    // call was refused with a 429; in that case only the caller's answer differs, since it
    // receives the refusal itself.
    const std::string abandon =
        R"({"request_id":"req_1","failure":{"failure_class":"internal","safe_message":"gateway attempt wire contract failed"}})";
    struct Case {
        std::string name;
        std::size_t rungs;
        Reply reply;
        std::vector<std::string> methods;
        std::string error;
    };
    const auto generic = describe(errors::PublicError::internal());
    const auto refusal = errors::PublicError::make(429, "rate_limited", "Slow down.", "rate_limit_error");
    // What closes the request depends on whether the reply named an attempt. Without a readable id
    // and depth there is nothing to settle, so the whole request is abandoned. With both, an
    // attempt is reserved and must be settled, even if its depth has no rung: depth 3 in a route
    // of indexes 0 to 2, or depth 0 in an empty one.
    const std::vector<Case> cases = {
        {"not a reply", 3, Reply::text("[1,2"), {"start_attempt", "abandon"}, generic},
        {"no attempt id", 3, Reply::text(R"({"route_depth":0})"), {"start_attempt", "abandon"}, generic},
        {"no route depth", 3, Reply::text(R"({"attempt_id":"att_1"})"), {"start_attempt", "abandon"}, generic},
        {"the call fails", 3, Reply::error(refusal), {"start_attempt", "abandon"}, describe(refusal)},
        {"a depth past the route", 3, Reply::text(reserve("att_1", 3)), {"start_attempt", "settle"}, generic},
        {"any depth of an empty route", 0, Reply::text(reserve("att_1", 0)), {"start_attempt", "settle"}, generic},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Single single(c.rungs);
        single.plane.reply(kStartAttemptMethod, c.reply);
        auto served = single.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(describe(served.error()), c.error);
        EXPECT_EQ(single.methods(), c.methods);
        if (c.methods.back() == "abandon") {
            EXPECT_EQ(single.of("abandon"), std::vector<std::string>{abandon});
        } else {
            // Both marks are 0 because the bad depth is noticed before a rung is chosen, so no
            // request could have been dispatched.
            EXPECT_EQ(single.settles(), std::vector<std::string>{"att_1 failed final internal: " +
                                                                 std::string(kWireContractMessage) +
                                                                 " opened=0 dispatched=0"});
        }
        EXPECT_TRUE(single.provider->requests().empty());
        EXPECT_FALSE(single.guard->armed());
    }
}

TEST(SingleLoop, AnEmptyRouteEndsWithTheExhaustedAnswer) {
    // An empty route is not a failure by itself. The control plane is still asked, and its
    // exhausted reply gives the answer; only a reservation against an empty route is a breach.
    Single single(0);
    single.starts({R"({"exhausted":true})"});
    auto served = single.run();
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(describe(served.error()), describe(exhaustion_failure().public_error()));
    EXPECT_EQ(single.starts_sent(), std::vector<std::string>{kFirstStart});
}

TEST(SingleLoop, ARungTimeoutThatIsNoDurationFailsBeforeAnythingIsSent) {
    // The settlement is final although the limits would allow further attempts and two more rungs
    // exist. A broken wire contract is not something another rung could cure.
    const std::string breach = "att_1 failed final internal: " + std::string(kWireContractMessage) +
                               " opened=0 dispatched=0";
    // The value 18446744073709551616 is 2 to the power 64 and the boundary on the large side: it
    // is refused, while 1.8e19 below it is still accepted further down. NaN and both infinities
    // have no place on a duration scale.
    for (double timeout : {1e20, 18446744073709551616.0, std::nan(""), std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(timeout);
        Single single;
        single.route[0].timeout_seconds = timeout;
        single.starts({reserve("att_1", 0)});
        auto served = single.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(describe(served.error()),
                  describe(Failure::make(FailureClass::internal, std::string(kWireContractMessage)).public_error()));
        EXPECT_TRUE(single.provider->requests().empty());
        EXPECT_EQ(single.settles(), std::vector<std::string>{breach});
    }
    // Large and tiny time-outs that are durations are sent.
    for (double timeout : {1.8e19, 1e9, 0.0, -5.0}) {
        SCOPED_TRACE(timeout);
        Single single;
        single.route[0].timeout_seconds = timeout;
        single.starts({reserve("att_1", 0)});
        single.provider->then(ok("sent"));
        auto served = single.run();
        ASSERT_TRUE(served.has_value()) << error_text(served.error());
        EXPECT_EQ(single.dialled(), std::vector<std::string>{"http://rung0.test/v1/embeddings"});
    }
}

TEST(SingleLoop, AnOversizedAnswerMovesOnOnlyToARungThatListsItsClass) {
    // The response-limit failure has no flags: no later rung is open to it but one whose failover
    // rules name malformed responses.
    Single single(4);
    single.route[3].failover_only_on = std::vector<std::string>{"malformed_response"};
    // The second reservation jumps from depth 0 to depth 3, past rungs 1 and 2, which carry no
    // such rule. The first attempt is settled as "more" because rung 3 is open to it.
    single.starts({reserve("att_1", 0), reserve("att_2", 3)});
    single.provider->then(FakeAnswer::respond(200, {{"content-length", "67108865"}}, Chunks{{"x"}})).then(ok("second"));
    auto served = single.run();
    ASSERT_TRUE(served.has_value()) << error_text(served.error());
    EXPECT_EQ(served->route_depth, 3u);
    // Both flags reach the control plane as false although a successor follows. Without rung 3's
    // list, a failure with these flags would have been final.
    EXPECT_EQ(single.starts_sent()[1],
              start_text(1, "0",
                         start_failure_text(FailureClass::malformed_response, dialects::kResponseLimitMessage, false,
                                            false)));
    EXPECT_EQ(single.settles(), std::vector<std::string>{"att_1 failed more malformed_response: " +
                                                         std::string(errors::kMalformedResponseMessage) +
                                                         " opened=1 dispatched=1"});
}

TEST(SingleLoop, LimitsOfZeroAreSpentAsOne) {
    // A failure retryable on its rung, with a later rung open: only the limits stop a successor.
    struct Case {
        std::string name;
        std::uint32_t total;
        std::uint32_t same;
        std::size_t rungs;
        bool successor;
    };
    // With a total of 0 the first attempt still runs and is then final, exactly as with 1; a total
    // of 2 allows one retry. The same-rung cases use a single rung, so that failover cannot hide
    // the limit: 0 permits one attempt and no more, and 2 permits the retry.
    const std::vector<Case> cases = {
        {"total 0", 0, 4, 2, false},
        {"total 1", 1, 4, 2, false},
        {"total 2", 2, 4, 2, true},
        {"same-rung 0 on the last rung", 4, 0, 1, false},
        {"same-rung 2 on the last rung", 4, 2, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Single single(c.rungs);
        single.request.maximum_total_attempts = c.total;
        single.request.maximum_same_deployment_attempts = c.same;
        // A second reservation and a second answer are queued in each case. If a limit were
        // ignored, the loop would succeed with "again" and the check below would fail, instead of
        // stopping for lack of a reply.
        single.starts({reserve("att_1", 0), reserve("att_2", 0)});
        single.provider->then(FakeAnswer::respond(503, {}, Chunks{{"{}"}})).then(ok("again"));
        auto served = single.run();
        EXPECT_EQ(served.has_value(), c.successor);
        const std::string first = "att_1 failed " + std::string(c.successor ? "more" : "final") +
                                  " provider_internal: provider service failed; retry after a short delay opened=0 "
                                  "dispatched=1";
        // One line is expected even when the retry succeeds, because the winning second attempt is
        // left unsettled.
        EXPECT_EQ(single.settles(), std::vector<std::string>{first});
    }
}

TEST(SingleLoop, TheSameRungAskedAgainCountsAnOpenRetry) {
    Single single;
    // Both reservations name depth 1, so the second attempt is a retry of the same rung and not a
    // failover.
    single.starts({reserve("att_1", 1), reserve("att_2", 1)});
    single.provider->then(FakeAnswer::respond(503, {}, Chunks{{"{}"}})).then(ok("again"));
    // The counter belongs to the whole process and may already have been raised by earlier tests,
    // so the difference is checked and not the value.
    const auto before = metrics::METRICS.open_retries.load();
    auto served = single.run();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(metrics::METRICS.open_retries.load() - before, 1u);
    // After the retry the guard must hold the second attempt. A settlement under "att_1" would
    // name one that is already closed.
    EXPECT_EQ(single.guard->attempt_id(), std::optional<std::string>("att_2"));
}

TEST(SingleLoop, AnAttemptPastTheDeadlineDialsNothing) {
    Single single;
    // The deadline is checked after the reservation, so the start is still sent and att_1 still
    // has to be settled. It is settled final, since a later attempt would have no time either.
    single.request.deadline = rt::Clock::now() - 1s;
    single.starts({reserve("att_1", 0)});
    auto served = single.run();
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(describe(served.error()), describe(Failure::execution_deadline().public_error()));
    EXPECT_TRUE(single.provider->requests().empty());
    EXPECT_EQ(single.settles(), std::vector<std::string>{"att_1 failed final timeout: " +
                                                         std::string(errors::kExecutionDeadlineMessage) +
                                                         " opened=0 dispatched=0"});
}

TEST(SingleLoop, ARefusedSettlementEndsWithTheGenericError) {
    // The plane refuses each try of the first settlement that the guard makes before handing it to
    // its background delivery.
    Single single(3, false);
    single.starts({reserve("att_1", 0), reserve("att_2", 1)});
    // The second reservation and answer are there to be left unused. If the loop went on despite
    // the refused settlement, it would succeed with "second".
    single.provider->then(ok("refuse")).then(ok("second"));
    auto served = single.run();
    ASSERT_FALSE(served.has_value());
    EXPECT_EQ(describe(served.error()), describe(errors::PublicError::internal()));
    // No second attempt: the control plane never took the first one's end.
    EXPECT_EQ(single.starts_sent().size(), 1u);
    EXPECT_EQ(single.provider->requests().size(), 1u);
}

// --- the bounded read -------------------------------------------------------------------

struct Read {
    rt::Runtime runtime{1, 1};
    // Shared with each scripted body this reader creates, and lent to the test that builds its own
    // stream.
    std::shared_ptr<test::fake_provider::Tally> tally = std::make_shared<test::fake_provider::Tally>();

    // The default deadline is worked out anew at each call, so several reads on one object each
    // get a full 30 s. The order of the parameters means that a test changing the deadline also
    // has to state the wait.
    std::expected<std::string, Failure> run(Chunks chunks, std::vector<std::pair<std::string, std::string>> headers = {},
                                            std::optional<upstream::http::HttpError> cut = std::nullopt,
                                            rt::Duration timeout = 5s, rt::Instant deadline = rt::Clock::now() + 30s) {
        // The stream and the header list are locals that the read works on. That holds because
        // block_on returns only when the read has ended.
        upstream::engine::BodyStream body(
            std::make_unique<test::fake_provider::ScriptedBody>(std::move(chunks), std::move(cut), tally));
        upstream::http::Headers list;
        for (auto& [name, value] : headers) list.append(std::move(name), std::move(value));
        auto result = runtime.block_on(read_bounded_body(body, list, timeout, deadline, BodyTexts{kChunkError, kLateBody}));
        EXPECT_TRUE(result.has_value());
        if (!result) return std::unexpected(Failure::make(FailureClass::internal, "the read threw"));
        return std::move(*result);
    }
};

// A success is told by its size alone, which keeps a failed comparison of a 64 MiB body readable.
// A flag is named only when it is set, so a line without flags also proves that both are false.
std::string outcome(const std::expected<std::string, Failure>& read) {
    if (read) return "bytes " + std::to_string(read->size());
    const auto& f = read.error();
    return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message +
           (f.retryable_same_deployment ? " retryable" : "") + (f.failover_eligible ? " failover" : "");
}

TEST(SingleAnswerRead, TheResponseLimitIsTheLastByteAccepted) {
    const std::string limit = "malformed_response: " + std::string(dialects::kResponseLimitMessage);
    // Bodies of the limit's size are made per case and moved, never copied in a table.
    auto halves = [](std::string more) {
        Chunks chunks;
        chunks.push_back({std::string(kResponseLimitBytes / 2, 'x')});
        chunks.push_back({std::string(kResponseLimitBytes / 2, 'x')});
        if (!more.empty()) chunks.push_back({std::move(more)});
        return chunks;
    };
    {
        Read read;
        EXPECT_EQ(outcome(read.run(halves(""))), "bytes 67108864");
        EXPECT_EQ(outcome(read.run(halves("y"))), limit);
    }
    struct Case {
        std::string name;
        Chunks chunks;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string outcome;
    };
    // An announced length can refuse a body early but is not compared with what arrives: 67108864
    // announced and 3 bytes sent is a success. A number too large to count is refused like any
    // other excess, while "12a" is ignored and the bytes themselves are counted. An empty body is
    // a success of 0 bytes, not a failure.
    const std::vector<Case> cases = {
        {"exactly the limit, announced", Chunks{{"abc"}}, {{"content-length", "67108864"}}, "bytes 3"},
        {"one byte more, announced", Chunks{{"y"}}, {{"content-length", "67108865"}}, limit},
        {"a length too large to count", Chunks{{"y"}}, {{"content-length", "184467440737095516160"}}, limit},
        {"a length that is no number is not looked at", Chunks{{"abc"}}, {{"content-length", "12a"}}, "bytes 3"},
        {"an empty body", Chunks{}, {}, "bytes 0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Read read;
        EXPECT_EQ(outcome(read.run(c.chunks, c.headers)), c.outcome);
    }
}

TEST(SingleAnswerRead, EachPauseIsBoundedNotTheWholeBody) {
    Read read;
    // Three chunks 60 ms apart with a 200 ms wait: the body takes longer than one wait, each
    // pause does not.
    EXPECT_EQ(outcome(read.run(Chunks{{"a", 60ms}, {"b", 60ms}, {"c", 60ms}, {"d", 60ms}}, {}, std::nullopt, 200ms)),
              "bytes 4");
    EXPECT_EQ(outcome(read.run(Chunks{{"a"}, {"b", 2000ms}}, {}, std::nullopt, 50ms)),
              "timeout: " + std::string(kLateBody) + " failover");
    // The request deadline bounds a wait the attempt timeout would allow.
    EXPECT_EQ(outcome(read.run(Chunks{{"a"}, {"b", 2000ms}}, {}, std::nullopt, 30s, rt::Clock::now() + 50ms)),
              "timeout: " + std::string(kLateBody) + " failover");
    // The byte already received does not soften the failure: a broken body is discarded, not
    // returned in part.
    EXPECT_EQ(outcome(read.run(Chunks{{"a"}}, {}, test::fake_provider::body_cut())),
              "transport: " + std::string(kChunkError) + " retryable failover");
}

TEST(SingleAnswerRead, AMemberWithoutEligibilityFailsWithoutFlags) {
    Read read;
    // The stream is built by hand because Read::run leaves the third member of BodyTexts at its
    // default. With that member false, the same cut that is marked retryable and open to failover
    // above carries neither flag, while its class and message stay the same.
    upstream::engine::BodyStream body(std::make_unique<test::fake_provider::ScriptedBody>(
        Chunks{{"a"}}, test::fake_provider::body_cut(), read.tally));
    auto result = read.runtime.block_on(
        read_bounded_body(body, {}, 5s, rt::Clock::now() + 30s, BodyTexts{kChunkError, kLateBody, false}));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(outcome(*result), "transport: " + std::string(kChunkError));
}

TEST(SingleAnswerRead, AnnouncedLengths) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::uint64_t> length;
    };
    // Header names match in either case and blanks around the number are dropped. Text that is no
    // plain decimal number gives no length at all. A number past 64 bits becomes the largest value
    // instead: were it treated as absent, the caller would begin reading a body announced as
    // enormous.
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{{"Content-Length", "42"}}, 42},
        {{{"content-length", " 7 "}}, 7},
        {{{"content-length", ""}}, std::nullopt},
        {{{"content-length", "-1"}}, std::nullopt},
        {{{"content-length", "1e3"}}, std::nullopt},
        {{{"content-length", "99999999999999999999999"}}, std::numeric_limits<std::uint64_t>::max()},
    };
    for (const auto& c : cases) {
        upstream::http::Headers headers;
        for (const auto& [name, value] : c.headers) headers.append(name, value);
        EXPECT_EQ(announced_length(headers), c.length) << (c.headers.empty() ? "" : c.headers[0].second);
    }
}

// --- a member's departures ----------------------------------------------------------------

// The echo rung with every departure a member may state: its own wire-contract text, the decision
// keys of the last failure, the budget check, a late-start failure, a rung check refusing the
// dialect "refused", harvested rate-limit headers, and a gate that clears the flags and tells
// in the detail whether the rung was spent.
struct RuledRung : EchoRung {
    // The three callbacks and values below are read by the loop from the returned object. The
    // lambdas capture nothing, so they do not depend on this rung staying alive.
    MemberRules rules() const {
        MemberRules rules;
        rules.wire_contract_message = "echo wire contract failed";
        // This choice adds "customer_owned" and "retry_after_seconds" to the failure in the next
        // start, after the members the plain form already has.
        rules.failure_keys = StartFailureKeys::decision;
        rules.budget_check = true;
        // Used when no time is left at the start of an attempt, in place of the general
        // execution-deadline failure.
        rules.late_start = Failure::make(FailureClass::timeout, "echo began too late");
        rules.harvest_rate_limits = true;
        // Runs before the rung is dialled, so a refusal costs no provider request and leaves both
        // marks at 0.
        rules.check_rung = [](const wire::DeploymentWire& rung) -> std::expected<void, Failure> {
            if (rung.dialect == "refused") return std::unexpected(Failure::make(FailureClass::internal, "echo rung refused"));
            return {};
        };
        // Setting failover_eligible lets even an internal refusal move on to the next rung. The
        // detail is overwritten, so "http 500" does not survive; what the next start shows instead
        // is the rung the gate was given and whether it was spent.
        rules.gate = [](Failure failure, const wire::DeploymentWire& rung, bool spent) {
            failure.retryable_same_deployment = false;
            failure.failover_eligible = true;
            failure.provider_detail = rung.provider + (spent ? " spent" : " open");
            return failure;
        };
        return rules;
    }
};
// Confirms that the rules member has the shape the loop's concept looks for, so that the tests
// below really exercise these departures.
static_assert(RungWithRules<RuledRung>);

// The counterpart of Single::run for the ruled rung. If the loop throws, the returned error equals
// a genuine breach answer, so it is the expectation before it that makes the test fail.
std::expected<Served<std::string>, errors::PublicError> run_ruled(Single& single) {
    single.request.route = single.route;
    const RuledRung rung;
    auto result = single.plane.runtime.block_on(run_ladder(single.request, *single.guard, rung));
    EXPECT_TRUE(result.has_value());
    if (!result) return std::unexpected(errors::PublicError::internal());
    return std::move(*result);
}

TEST(SingleLoopRules, TheGatedFailureIsWhatTheNextStartHears) {
    Single single;
    // One attempt uses up a rung, which is why the details below read "rung0 spent" and "rung1
    // spent". With the default of 2, a single failure would leave the rung open.
    single.request.maximum_same_deployment_attempts = 1;
    single.route[0].dialect = "refused";
    single.starts({reserve("att_1", 0), reserve("att_2", 1), reserve("att_3", 2)});
    // The failed and the winning answer carry different values, 9 and 8. The final check can then
    // tell whether the guard kept the winner's header or the earlier one.
    single.provider->then(FakeAnswer::respond(500, {{"x-ratelimit-remaining-requests", "9"}}, Chunks{{"{}"}}))
        .then(FakeAnswer::respond(200, {{"x-ratelimit-remaining-requests", "8"}}, Chunks{{"won"}}));
    auto served = run_ruled(single);
    ASSERT_TRUE(served.has_value()) << error_text(served.error());
    EXPECT_EQ(served->route_depth, 2u);
    // The refused rung dialled nothing; the gate saw each rung spent (one attempt of one allowed).
    EXPECT_EQ(single.dialled(),
              (std::vector<std::string>{"http://rung1.test/v1/embeddings", "http://rung2.test/v1/embeddings"}));
    const auto starts = single.starts_sent();
    // The two starts below are indexed, so the count has to hold before they are read.
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[1],
              start_text(1, "0",
                         R"({"failure_class":"internal","safe_message":"echo rung refused","retryable_same_deployment":false,)"
                         R"("failover_eligible":true,"rejected_parameter":null,"provider_detail":"rung0 spent","customer_owned":false,"retry_after_seconds":null})"));
    EXPECT_EQ(starts[2],
              start_text(2, "1",
                         R"({"failure_class":"provider_internal","safe_message":"provider service failed; retry after a short delay",)"
                         R"("retryable_same_deployment":false,"failover_eligible":true,"rejected_parameter":null,"provider_detail":"rung1 spent","customer_owned":false,"retry_after_seconds":null})"));
    // The winner's rate-limit headers are the guard's.
    ASSERT_TRUE(single.guard->rate_limit_headers().has_value());
    EXPECT_EQ(encode::compact_json(*single.guard->rate_limit_headers()), R"({"x-ratelimit-remaining-requests":"8"})");
}

TEST(SingleLoopRules, BreachesAndLateStartsInTheMembersWords) {
    // Kept without an attempt id because the breach falls on the second attempt in one block and
    // on the first in the others.
    const std::string breach = "failed final internal: echo wire contract failed opened=0 dispatched=0";
    {
        SCOPED_TRACE("a reservation past the same-rung limit");
        Single single;
        single.request.maximum_same_deployment_attempts = 1;
        // The first failure may move on, since the gate opens failover and rungs 1 and 2 are free.
        // The control plane names rung 0 again instead, whose single attempt is used up, so the
        // second reservation is a breach and is settled without a dial.
        single.starts({reserve("att_1", 0), reserve("att_2", 0)});
        single.provider->then(FakeAnswer::respond(500, {}, Chunks{{"{}"}}));
        auto served = run_ruled(single);
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(describe(served.error()), describe(errors::PublicError::internal()));
        const auto settles = single.settles();
        ASSERT_EQ(settles.size(), 2u);
        EXPECT_EQ(settles[1], "att_2 " + breach);
    }
    {
        SCOPED_TRACE("a route index out of range");
        Single single;
        // Index 7 is outside the route of three. The breach is settled under the member's own
        // text, where a rung without rules would use kWireContractMessage.
        single.starts({reserve("att_1", 7)});
        auto served = run_ruled(single);
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(single.settles(), std::vector<std::string>{"att_1 " + breach});
    }
    {
        SCOPED_TRACE("a rung time-out that is no duration");
        Single single;
        // With one attempt in total the settlement has to be final, whatever the gate does to the
        // failure's flags.
        single.request.maximum_total_attempts = 1;
        single.route[0].timeout_seconds = std::nan("");
        single.starts({reserve("att_1", 0)});
        auto served = run_ruled(single);
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(single.settles(), std::vector<std::string>{"att_1 " + breach});
    }
    {
        SCOPED_TRACE("no time left");
        Single single;
        single.request.deadline = rt::Clock::now() - 1s;
        single.starts({reserve("att_1", 0)});
        auto served = run_ruled(single);
        ASSERT_FALSE(served.has_value());
        EXPECT_TRUE(single.provider->requests().empty());
        // The time ran out as in the plain rung's deadline test, but the message is the one from
        // late_start.
        EXPECT_EQ(single.settles(),
                  std::vector<std::string>{"att_1 failed final timeout: echo began too late opened=0 dispatched=0"});
    }
}

}  // namespace
}  // namespace qvn::waterfall::single
