// The Chat Completions route's own decisions: the control-plane arguments, the facts of the
// winning rung, the answers before the ladder, the settled answers, and the collected answer's
// order of sealing, settlement and replay, with a scripted control plane and a scripted ladder.
#include "routes/answer.hpp"
#include "routes/attempt.hpp"
#include "routes/chat/collected.hpp"
#include "routes/chat/route.hpp"
#include "routes/text_pipeline.hpp"

#include "admission/settlement.hpp"
#include "bridge/metrics.hpp"
#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"
#include "support/route_harness.hpp"
#include "unit/admission/settlement_support.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <cmath>
#include <deque>
#include <limits>
#include <string>
#include <vector>

namespace qvn {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using events::Event;
using test::FakeControlPlane;
using test::Body;
using test::Plane;
using Reply = FakeControlPlane::Reply;

// ---- Pure pieces ----------------------------------------------------------------------------

TEST(CaptureSessionId, VisibleAsciiOfOneTo512Bytes) {
    // A header without a value means that none is sent; an id without a value means that the
    // request names no session.
    struct Case {
        std::optional<std::string> header;
        std::optional<std::string> id;
    };
    // Visible ASCII runs from ! to ~, so a space, a tab, DEL and an accented letter are refused
    // rather than stripped. Length is bounded at both ends: 512 bytes pass, 513 and an empty value
    // do not.
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"sess-1", "sess-1"},
        {"has space", std::nullopt},
        {"tab\there", std::nullopt},
        {std::string(512, 'a'), std::string(512, 'a')},
        {std::string(513, 'a'), std::nullopt},
        {"caf\xc3\xa9", std::nullopt},
        {"del\x7f", std::nullopt},
        {"~!{}", "~!{}"},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        if (c.header) headers.append("X-Session-Id", *c.header);
        EXPECT_EQ(capture_hooks::session_id(headers), c.id) << c.header.value_or("<absent>");
    }
}

// Two headers name no session even when they agree or the second is empty, so the result cannot
// depend on which one is read first. The names differ in case here and still count as the same
// header.
TEST(CaptureSessionId, RepeatedHeaderNamesNoSession) {
    for (const auto& [first, second] : std::vector<std::pair<std::string, std::string>>{
             {"sess-1", "sess-1"}, {"sess-1", "sess-2"}, {"sess-1", ""}}) {
        http::Headers headers;
        headers.append("x-session-id", first);
        headers.append("X-Session-Id", second);
        EXPECT_EQ(capture_hooks::session_id(headers), std::nullopt) << first << " / " << second;
    }
}

// The argument is compared as text, so the order of its keys is fixed as well as their values. An
// absent text is sent as null, not left out, with one exception: claimed_guardrail_revision does
// not appear at all for the request without a key.
TEST(AdmitArgument, KeysInTheirOrderWithNullsForAbsentTexts) {
    auto chat = route_chat::chat_surface();
    http::Headers headers{{"user-agent", "curl/8"}};
    text_route::AdmitArgument unkeyed;
    unkeyed.raw_key = "k";
    unkeyed.body = "{}";
    EXPECT_EQ(text_route::admit_argument(chat, unkeyed, headers),
              R"({"raw_key":"k","body":"{}","idempotency_key":null,"client_request_id":null,"client_ip":null,)"
              R"("capture_session_id":null,"app_referer":null,"app_title":null,"user_agent":"curl/8",)"
              R"("originator":null})");

    // Once the request owns its idempotency key, claimed_guardrail_revision appears between
    // capture_session_id and app_referer, as null until a revision is known.
    text_route::AdmitArgument keyed = unkeyed;
    keyed.idempotency_key = "idem";
    keyed.client_request_id = "client-1";
    keyed.client_ip = "10.0.0.9";
    keyed.capture_session_id = "s1";
    keyed.owns_key = true;
    EXPECT_EQ(text_route::admit_argument(chat, keyed, {}),
              R"({"raw_key":"k","body":"{}","idempotency_key":"idem","client_request_id":"client-1",)"
              R"("client_ip":"10.0.0.9","capture_session_id":"s1","claimed_guardrail_revision":null,)"
              R"("app_referer":null,"app_title":null,"user_agent":null,"originator":null})");
    keyed.claimed_guardrail_revision = "g-7";
    EXPECT_NE(text_route::admit_argument(chat, keyed, {}).find(R"("claimed_guardrail_revision":"g-7","app_referer")"),
              std::string::npos);

    // The responses surface adds its name after the body. Chat sends no surface key, so a change
    // to the shared builder must leave chat's text without one.
    auto responses = text_route::openai_surface("responses", false);
    EXPECT_TRUE(text_route::admit_argument(responses, unkeyed, {})
                    .starts_with(R"({"raw_key":"k","body":"{}","surface":"responses","idempotency_key":null,)"));
    EXPECT_EQ(text_route::claim_scope_argument(chat, "k", "{}", "idem", std::nullopt),
              R"({"raw_key":"k","body":"{}","idempotency_key":"idem","client_request_id":null})");
}

waterfall::wire::DeploymentWire rung_with(double timeout, bool exposed = false, bool hidden = false) {
    waterfall::wire::DeploymentWire rung;
    rung.provider = "openai";
    rung.deployment_id = "dep";
    rung.timeout_seconds = timeout;
    rung.reasoning_output_exposed = exposed;
    rung.reasoning_output_hidden = hidden;
    return rung;
}

// A timeout taken from the rung is raised to at least one millisecond: zero, a negative number,
// NaN and the half millisecond of 0.0005 seconds give 1 ms, while 0.25 gives 250 ms. NaN needs its
// own case because ordering comparisons with it are false.
TEST(CommittedRung, IdleTimeoutIsAtLeastOneMillisecondAndSixtySecondsOutsideTheRoute) {
    using std::chrono::milliseconds;
    struct Case {
        double seconds;
        rt::Duration expected;
    };
    for (auto [seconds, expected] : std::vector<Case>{{5.0, std::chrono::seconds(5)},
                                                      {0.0, milliseconds(1)},
                                                      {-3.0, milliseconds(1)},
                                                      {std::nan(""), milliseconds(1)},
                                                      {0.0005, milliseconds(1)},
                                                      {0.25, milliseconds(250)}}) {
        admission::Admission admission;
        admission.route.push_back(rung_with(seconds));
        EXPECT_EQ(text_route::idle_timeout(admission, 0), expected) << seconds;
        // The route has one rung, at index 0, so depth 1 lies outside it and gets 60 seconds
        // whatever that rung says.
        EXPECT_EQ(text_route::idle_timeout(admission, 1), std::chrono::seconds(60)) << seconds;
    }
}

// In these cases route reasoning passes when the rung exposes it and the depth lies in the route.
// Reasoning is displayed when the guardrail is off, there is no output plan and the rung neither
// exposes nor hides it. Delivery is guarded under a plan, in buffer mode, and in stream mode when
// the client does not stream or route reasoning passes; otherwise the client's stream flag chooses
// between stream and collect.
TEST(CommittedRung, ReasoningFlagsAndDeliveryMode) {
    using Mode = admission::OutputGuardrailMode;
    using text_route::Delivery;
    struct Case {
        Mode mode;
        bool plan;
        bool stream;
        bool exposed;
        bool hidden;
        // The route below has one rung, so depth 3 finds none: both reasoning flags come out
        // false, although that rung exposes reasoning.
        std::uint64_t depth;
        bool pass;
        bool display;
        Delivery delivery;
    };
    std::vector<Case> cases = {
        {Mode::off, false, true, false, false, 0, false, true, Delivery::stream},
        {Mode::off, false, false, false, false, 0, false, true, Delivery::collect},
        {Mode::off, false, true, true, true, 0, true, false, Delivery::stream},
        {Mode::off, true, true, false, false, 0, false, false, Delivery::guarded},
        {Mode::buffer, false, true, false, false, 0, false, false, Delivery::guarded},
        {Mode::buffer, false, false, false, false, 0, false, false, Delivery::guarded},
        {Mode::stream, false, true, false, false, 0, false, false, Delivery::stream},
        {Mode::stream, false, false, false, false, 0, false, false, Delivery::guarded},
        {Mode::stream, false, true, true, false, 0, true, false, Delivery::guarded},
        {Mode::off, false, true, true, false, 3, false, false, Delivery::stream},
    };
    for (const auto& c : cases) {
        admission::Admission admission;
        admission.output_guardrail = c.mode;
        if (c.plan) admission.guardrail_output_plan.emplace();
        admission.stream = c.stream;
        admission.route.push_back(rung_with(1, c.exposed, c.hidden));
        auto flags = text_route::reasoning_flags(admission, c.depth);
        std::string label = std::string(admission::output_guardrail_mode_name(c.mode)) + " stream " +
                            std::to_string(c.stream) + " exposed " + std::to_string(c.exposed) + " depth " +
                            std::to_string(c.depth);
        EXPECT_EQ(flags.pass_route_reasoning, c.pass) << label;
        EXPECT_EQ(flags.display_reasoning, c.display) << label;
        EXPECT_EQ(text_route::delivery_mode(admission, c.depth), c.delivery) << label;
    }
}

// A value with a line break must not reach the response head, where it would end the header line
// early. sorted_headers just orders by name and keeps it.
TEST(StreamHead, InvalidServedHeadersAreLeftOutWhileTheSortedCopyKeepsThem) {
    admission::HeaderList served = {{"x-request-id", "req-1"}, {"x-gateway-alias", "bad\nvalue"},
                                     {"x-client-request-id", "c"}};
    // content-type is written first and the served headers follow in their own order, unsorted.
    auto head = text_route::stream_head(served, http::channel_stream(1).body);
    EXPECT_EQ(head.status, 200);
    std::vector<std::pair<std::string, std::string>> written;
    for (const auto& header : head.headers) written.emplace_back(header.name, header.value);
    EXPECT_EQ(written, (std::vector<std::pair<std::string, std::string>>{
                           {"content-type", "text/event-stream; charset=utf-8"},
                           {"x-request-id", "req-1"},
                           {"x-client-request-id", "c"}}));
    EXPECT_TRUE(head.stream);
    EXPECT_EQ(text_route::sorted_headers(served),
              (admission::HeaderList{{"x-client-request-id", "c"}, {"x-gateway-alias", "bad\nvalue"},
                                     {"x-request-id", "req-1"}}));
}

Event failed(errors::FailureClass failure_class, std::string message = "refused") {
    return Event::Failed{errors::Failure::make(failure_class, std::move(message))};
}

// A refusal is rewritten when the last event is a failure of class refusal and refusal text came
// before it. Ordinary text does not count, nor does another failure class, nor refusal text that
// follows the failure.
TEST(RefusalRewrite, OnlyARefusalEndingAnAnswerWithRefusalText) {
    using C = errors::FailureClass;
    struct Case {
        std::vector<Event> events;
        bool rewritten;
    };
    std::vector<Case> cases;
    cases.push_back({{Event::RefusalDelta{"no"}, failed(C::refusal)}, true});
    cases.push_back({{Event::ProviderRefusalDelta{}, Event::TextDelta{"x"}, failed(C::refusal)}, true});
    cases.push_back({{Event::TextDelta{"x"}, failed(C::refusal)}, false});
    cases.push_back({{Event::RefusalDelta{"no"}, failed(C::provider_internal)}, false});
    cases.push_back({{Event::RefusalDelta{"no"}, Event::Completed{}}, false});
    cases.push_back({{failed(C::refusal), Event::RefusalDelta{"no"}}, false});
    cases.push_back({{}, false});
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // rewrite_refusal changes the events in place, so it gets a copy and the table keeps the
        // original for the size check.
        auto events = cases[i].events;
        auto refusal = text_route::rewrite_refusal(events);
        EXPECT_EQ(refusal.has_value(), cases[i].rewritten) << "case " << i;
        if (cases[i].rewritten) {
            // The closing failure becomes a Completed, so the events encode as an ordinary answer,
            // while the returned failure keeps the refusal for the settlement.
            EXPECT_TRUE(events.back().is<Event::Completed>()) << "case " << i;
            EXPECT_EQ(refusal->failure_class, C::refusal);
        } else {
            EXPECT_EQ(events.size(), cases[i].events.size());
        }
    }
}

// Fits the replies scripted below: rev-1 is the alias revision that a claim_scope reply must name
// for a keyed request to go through, and the request id gives the answer its public id. The single
// rung puts the served answer at depth 0.
admission::Admission chat_admission(bool stream = false) {
    admission::Admission admission;
    admission.request_id = "req-1";
    admission.alias = "alias-a";
    admission.alias_revision_id = "rev-1";
    admission.exact_model_id = "canonical";
    admission.route_reason = "primary";
    admission.stream = stream;
    admission.maximum_total_attempts = 1;
    admission.maximum_same_deployment_attempts = 1;
    admission.route.push_back(rung_with(30));
    return admission;
}

TEST(EncodeChatSse, AnEncoderRefusalIsTheGenericInternalError) {
    auto admission = chat_admission(true);
    // The Chat encoder refuses ProviderResponsesLogprobs, although text came first and a Completed
    // follows. The text already encoded is not returned; the body equals that of the generic
    // internal error, so the client learns no encoder detail.
    std::vector<Event> refused = {Event::TextDelta{"a"}, Event::ProviderResponsesLogprobs{}, Event::Completed{}};
    auto body = route_chat::encode_chat_sse(admission, 7, refused);
    ASSERT_FALSE(body);
    EXPECT_EQ(respond::error_response(body.error()).body,
              respond::error_response(errors::PublicError::internal()).body);

    auto ok = route_chat::encode_chat_sse(admission, 7, {Event::TextDelta{"a"}, Event::Completed{}});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->ends_with("data: [DONE]\n\n")) << *ok;
}

// ---- The handler and the collected answers on a scripted control plane -----------------------

http::Request chat_request(std::string body, std::vector<http::Header> extra = {}) {
    // extra is appended to the two default headers and replaces neither, so a test without a key
    // must build its request by hand.
    http::Headers headers{{"authorization", "Bearer key-1"}, {"content-type", "application/json"}};
    for (auto& header : extra) headers.append(std::move(header.name), std::move(header.value));
    return test::post(route_chat::kChatPath, std::move(body), std::move(headers));
}

struct Route : test::RouteHarness {
    // With settlements false a settle call does not succeed, which the test of the undelivered
    // settlement uses.
    explicit Route(bool settlements = true) : RouteHarness(route_chat::chat, settlements) {}

    void admit(const admission::Admission& admission) {
        // The qualified name is needed because this admit hides the harness's own, which takes the
        // admission as JSON.
        RouteHarness::admit(test::admission_json(admission, "openai", "openai_compatible",
                                                 "https://provider.example/v1/chat/completions"));
    }
};

std::string header(const http::Response& response, std::string_view name) {
    return std::string(response.headers.first(name).value_or("<absent>"));
}

std::string error_code(const http::Response& response) {
    return std::string(bj::parse(response.body).at("error").at("code").as_string());
}

// The list of calls fixes the order: the key is checked first, then the body, and the control
// plane is not asked to admit a body that is not UTF-8.
TEST(ChatHandler, BodyThatIsNotUtf8IsRefusedAfterAuthentication) {
    Route route;
    auto response = route.serve(chat_request("{\"a\":\"\xff\"}"));
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body,
              R"({"error":{"message":"Request body must contain valid JSON. Re-encode the payload and resend.",)"
              R"("type":"invalid_request_error","param":null,"code":"invalid_json"}})");
    EXPECT_EQ(route.methods(), (std::vector<std::string>{"authenticate"}));
}

// Neither refusal reaches the ladder: the count of its calls at the end covers both requests. The
// control plane's error keeps its own status and code.
TEST(ChatHandler, MissingKeyAndBridgeErrorsAreAnsweredAsTheyAre) {
    Route route;
    http::Request keyless("POST", "/v1/chat/completions", http::Headers{}, std::make_shared<Body>("{}"),
                          http::Peer{}, 11);
    auto response = route.serve(std::move(keyless));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(error_code(response), "invalid_key");

    auto refused = errors::PublicError::make(403, "forbidden_model", "nope", "permission_error");
    route.plane.control->script("admit", Reply::error(refused));
    response = route.serve(chat_request("{}"));
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(error_code(response), "forbidden_model");
    EXPECT_EQ(route.script->calls, 0);
}

// An escalate reply is answered with the message about native serving and counted by its class; a
// number in place of a reason falls into class 4. A reply of unexpected shape counts nothing. It
// leads to an abandon when it names a request, since without an id there is nothing to give up.
TEST(ChatHandler, EscalationCountsItsClassAndWireDriftAbandonsOnlyANamedRequest) {
    struct Case {
        std::string reply;
        int status;
        std::string message_start;
        std::size_t counter;  // escalation class, or 5 for none
        bool abandoned;
    };
    const std::string generic = "The gateway request failed.";
    const std::string native = "The gateway cannot serve this request natively.";
    std::vector<Case> cases = {
        {R"({"escalate":5})", 500, native, 4, false},
        {R"({"escalate":"needs a project-backed alias"})", 500, native, 0, false},
        {R"("just text")", 500, generic, 5, false},
        {R"(not json)", 500, generic, 5, false},
        {R"({"request_id":"req-9"})", 500, generic, 5, true},
    };
    for (const auto& c : cases) {
        Route route;
        route.plane.control->script("admit", Reply::text(c.reply));
        // The counters belong to the whole process and keep what earlier cases added, so the test
        // compares with the value before the call. The remainder turns 5, the mark for none, into
        // a valid index; that reading is then not used.
        auto before = metrics::METRICS.escalated[c.counter % 5].load();
        auto response = route.serve(chat_request("{}"));
        EXPECT_EQ(response.status, c.status) << c.reply;
        auto message = std::string(bj::parse(response.body).at("error").at("message").as_string());
        EXPECT_TRUE(message.starts_with(c.message_start)) << c.reply << " -> " << message;
        if (c.counter < 5) {
            EXPECT_EQ(metrics::METRICS.escalated[c.counter].load(), before + 1) << c.reply;
        }
        auto abandons = route.arguments("abandon");
        EXPECT_EQ(abandons.size(), c.abandoned ? 1u : 0u) << c.reply;
        if (c.abandoned) {
            EXPECT_EQ(encode::compact_json(abandons[0]),
                      R"({"request_id":"req-9","failure":{"failure_class":"internal",)"
                      R"("safe_message":"gateway admission wire contract failed"}})");
        }
        EXPECT_EQ(route.script->calls, 0);
    }
}

TEST(ChatHandler, LadderErrorIsAnsweredWithItsRetryAfter) {
    Route route;
    route.admit(chat_admission());
    auto throttled = errors::PublicError::make(429, "rate_limited", "slow down", "rate_limit_error");
    throttled.retry_after_seconds = 7;
    route.refuse_with(throttled);
    // 40 spaces and {} make 42 bytes, and at four bytes a token the estimate handed to the ladder
    // is 10.5. It is not rounded.
    auto response = route.serve(chat_request(std::string(40, ' ') + "{}"));
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(header(response, "retry-after"), "7");
    EXPECT_EQ(route.script->estimated_tokens, (std::vector<double>{10.5}));
    EXPECT_EQ(route.script->chat_probabilities, (std::vector<bool>{true}));
}

// The served headers mix their sources: the request id comes from the admission, the client's id
// is echoed from its own header, and depth 0 is the first rung. The completion id is derived from
// the request id, so the expected value is computed rather than written out.
TEST(ChatHandler, SettledAnswerIsAChatCompletionWithTheServedHeaders) {
    Route route;
    route.admit(chat_admission());
    events::Usage usage;
    usage.input_tokens = 5;
    usage.output_tokens = 2;
    route.settle_with({Event::TextDelta{"Hello"}, Event::Usage{usage}, Event::Completed{}});
    auto response = route.serve(chat_request("{}", {{"x-client-request-id", "client-7"}}));
    ASSERT_EQ(response.status, 200) << response.body;
    auto body = bj::parse(response.body).as_object();
    EXPECT_EQ(body.at("id").as_string(), encode::stable_public_id("chatcmpl", "req-1"));
    EXPECT_EQ(body.at("object").as_string(), "chat.completion");
    EXPECT_EQ(body.at("model").as_string(), "alias-a");
    EXPECT_EQ(encode::compact_json(body.at("choices")),
              R"([{"index":0,"message":{"role":"assistant","content":"Hello","refusal":null},)"
              R"("finish_reason":"stop","logprobs":null}])");
    EXPECT_EQ(header(response, "x-request-id"), "req-1");
    EXPECT_EQ(header(response, "x-client-request-id"), "client-7");
    EXPECT_EQ(header(response, "x-gateway-route-depth"), "0");
}

// The admission's stream flag decides, not the body, which is {} both times. A stream reports the
// failure inside a 200 answer that still ends with [DONE]; without a stream the same events give a
// 502, even though some text had arrived.
TEST(ChatHandler, SettledFailureOfAStreamIsA200StreamAndWithoutAStreamItsError) {
    for (bool stream : {true, false}) {
        Route route;
        route.admit(chat_admission(stream));
        route.settle_with({Event::TextDelta{"partial"},
                           failed(errors::FailureClass::provider_internal, "provider stream failed")});
        auto response = route.serve(chat_request("{}"));
        if (stream) {
            EXPECT_EQ(response.status, 200);
            EXPECT_EQ(header(response, "content-type"), "text/event-stream; charset=utf-8");
            EXPECT_TRUE(response.body.ends_with("data: [DONE]\n\n")) << response.body;
            EXPECT_NE(response.body.find("provider stream failed"), std::string::npos) << response.body;
        } else {
            EXPECT_EQ(response.status, 502) << response.body;
        }
    }
}

// The second request has the same key and body and is answered from the stored result. claim_scope
// runs for both, since it supplies the scope of the key, but admit and the ladder run once.
TEST(ChatHandler, KeyedAnswerIsStoredAndReplayedWithoutAdmission) {
    Route route;
    route.admit(chat_admission());
    route.plane.control->script(
        "claim_scope",
        Reply::text(R"({"organization_id":"o","identity_id":"i","alias_revision_id":"rev-1","surface":"chat",)"
                    R"("caller_operation_sha256":"a","canonical_request_sha256":"c","guardrail_revision":"g-1"})"));
    route.settle_with({Event::TextDelta{"once"}, Event::Completed{}});
    auto first = route.serve(chat_request("{}", {{"idempotency-key", "key-1"}, {"x-client-request-id", "c1"}}));
    auto second = route.serve(chat_request("{}", {{"idempotency-key", "key-1"}, {"x-client-request-id", "c1"}}));
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.body, second.body);
    std::vector<std::string> first_names, second_names;
    for (const auto& h : first.headers) first_names.push_back(h.name + "=" + h.value);
    for (const auto& h : second.headers) second_names.push_back(h.name + "=" + h.value);
    EXPECT_EQ(first_names, second_names);
    // Stored answers carry the served headers sorted by name.
    EXPECT_EQ(first.headers.entries()[1].name, "x-client-request-id");
    EXPECT_EQ(route.script->calls, 1);
    auto admits = route.arguments("admit");
    ASSERT_EQ(admits.size(), 1u);
    EXPECT_EQ(admits[0].at("idempotency_key").as_string(), "key-1");
    // The guardrail revision from the claim_scope reply travels on to admit.
    EXPECT_EQ(admits[0].at("claimed_guardrail_revision").as_string(), "g-1");
    EXPECT_EQ(route.arguments("claim_scope").size(), 2u);
}

// claim_scope names rev-0 while the admission names rev-1. Going on would tie an answer of one
// revision to a key claimed under another, so the request ends in 409, the admitted request is
// abandoned and the ladder is not called.
TEST(ChatHandler, AliasRevisionChangeGivesUpTheKeyAndTheAttempt) {
    Route route;
    route.admit(chat_admission());
    route.plane.control->script(
        "claim_scope",
        Reply::text(R"({"organization_id":"o","identity_id":"i","alias_revision_id":"rev-0","surface":"chat",)"
                    R"("caller_operation_sha256":"a","canonical_request_sha256":"c"})"));
    auto response = route.serve(chat_request("{}", {{"idempotency-key", "key-1"}}));
    EXPECT_EQ(response.status, 409);
    EXPECT_EQ(response.body,
              R"({"error":{"message":"The alias revision changed while the keyed request was admitted. Retry the )"
              R"(request.","type":"api_error","param":"Idempotency-Key","code":"idempotency_replay_unavailable"}})");
    auto abandons = route.arguments("abandon");
    ASSERT_EQ(abandons.size(), 1u);
    EXPECT_EQ(encode::compact_json(abandons[0].at("failure")),
              R"({"failure_class":"internal","safe_message":"the alias revision changed during keyed admission"})");
    EXPECT_EQ(route.script->calls, 0);
    // The key was given up: the same key now starts a new owner.
    route.plane.control->script(
        "claim_scope",
        Reply::text(R"({"organization_id":"o","identity_id":"i","alias_revision_id":"rev-1","surface":"chat",)"
                    R"("caller_operation_sha256":"a","canonical_request_sha256":"c"})"));
    // With matching revisions the same key goes through with 200; a key still owned by the refused
    // request would not start a new run.
    route.settle_with({Event::TextDelta{"x"}, Event::Completed{}});
    EXPECT_EQ(route.serve(chat_request("{}", {{"idempotency-key", "key-1"}})).status, 200);
}

// respond_from_chat_events, called as the handler calls it, with a guard bound to an attempt.
struct Collected {
    Route route;
    // Declared after route, so it is destroyed before the plane whose executor and bridge it was
    // built from.
    std::optional<settlement::AttemptGuard> guard;
    // Left empty: these answers have no idempotency key behind them.
    std::optional<replay::OwnerLease> lease;

    explicit Collected(bool settlements = true) : route(settlements) {
        guard.emplace(route.plane.runtime.executor(), route.plane.bridge, route.plane.in_flight, "req-1",
                      rt::Clock::now());
        guard->rebind("att-1");
    }

    http::Response respond(const admission::Admission& admission, std::vector<Event> events) {
        route_chat::CollectedAnswer answer;
        answer.events = std::move(events);
        answer.created = 11;
        auto response =
            route.run(route_chat::respond_from_chat_events(admission, *guard, lease, std::move(answer)));
        EXPECT_TRUE(response.has_value());
        return std::move(*response);
    }

    std::string settled_outcome() const {
        auto settles = route.arguments("settle");
        return settles.empty() ? "<none>" : std::string(settles.back().at("outcome").as_string());
    }
};

// The events end in Completed, yet the one settle call says failed. The answer therefore has to be
// encoded before it is settled: in the other order it would already be settled as completed when
// the encoder refuses.
TEST(CollectedChat, AnEventStreamTheEncoderCannotFinishIsSettledFailedNotBilled) {
    Collected collected;
    auto admission = chat_admission(true);
    auto response = collected.respond(
        admission, {Event::TextDelta{"a"}, Event::ProviderResponsesLogprobs{}, Event::Completed{}});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, respond::error_response(errors::PublicError::internal()).body);
    auto settles = collected.route.arguments("settle");
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(settles[0].at("outcome").as_string(), "failed");
    EXPECT_EQ(encode::compact_json(settles[0].at("failure").at("failure_class")), R"("internal")");
}

// The answer itself is complete, but it is withheld because no settle call succeeded. Sending it
// would deliver an answer whose settlement was not recorded.
TEST(CollectedChat, SettlementComesBeforeTheAnswerAndAnUndeliveredOneIsA500) {
    Collected collected(false);
    auto response = collected.respond(chat_admission(), {Event::TextDelta{"a"}, Event::Completed{}});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(collected.route.arguments("settle").size(), 4u);  // four tries
}

// Both cases settle as failed; what the client sees depends on the refusal text. With text the
// closing failure is turned into a completion and gives a 200 with finish_reason stop; without
// text there is nothing to show and the failure is answered as a 400.
TEST(CollectedChat, RefusalWithTextIsAnOrdinaryAnswerSettledAsFailed) {
    struct Case {
        std::vector<Event> events;
        int status;
    };
    std::vector<Case> cases = {
        {{Event::RefusalDelta{"I can't"}, failed(errors::FailureClass::refusal, "provider refused the request")}, 200},
        {{failed(errors::FailureClass::refusal, "provider refused the request")}, 400},
    };
    for (auto& c : cases) {
        Collected collected;
        auto response = collected.respond(chat_admission(), c.events);
        EXPECT_EQ(response.status, c.status) << response.body;
        EXPECT_EQ(collected.settled_outcome(), "failed");
        if (c.status == 200) {
            auto message = bj::parse(response.body).at("choices").at(0).at("message");
            EXPECT_EQ(message.at("refusal").as_string(), "I can't");
            EXPECT_EQ(bj::parse(response.body).at("choices").at(0).at("finish_reason").as_string(), "stop");
        }
    }
}

// The events just stop, with neither Completed nor Failed. The settlement and the answer word this
// differently: the attempt is settled as a malformed response, while the client gets a 502 with
// all_routes_failed.
TEST(CollectedChat, NoTerminalIsSettledAsAMalformedStreamAndAnsweredByTheBuilder) {
    Collected collected;
    auto response = collected.respond(chat_admission(), {Event::TextDelta{"a"}});
    EXPECT_EQ(response.status, 502);
    EXPECT_EQ(error_code(response), "all_routes_failed");
    auto settles = collected.route.arguments("settle");
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(settles[0].at("failure").at("safe_message").as_string(),
              "provider returned a malformed response; retry the request");
}

}  // namespace
}  // namespace qvn
