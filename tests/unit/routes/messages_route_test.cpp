// The Messages route's own decisions: the key, the Anthropic error answer, token counting, the
// control-plane arguments, the answers before the ladder, the settled answers and the collected
// answer, with a scripted control plane and a scripted ladder.
#include "routes/messages/collected.hpp"
#include "routes/messages/key.hpp"
#include "routes/messages/route.hpp"
#include "routes/text_pipeline.hpp"

#include "admission/settlement.hpp"
#include "bridge/metrics.hpp"
#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "server/incoming.hpp"
#include "support/route_harness.hpp"
#include "unit/admission/settlement_support.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qvn {
namespace messages_route_test {

namespace asio = boost::asio;
namespace bj = boost::json;
using events::Event;
using test::FakeControlPlane;
using test::Plane;
using Reply = FakeControlPlane::Reply;

// Expected text of the error that stands in for any internal failure. It is spelled out here
// rather than read from errors::PublicError::internal(), so a change of the public wording fails
// these tests instead of passing through them.
const std::string kGeneric =
    "The gateway request failed. Retry the request; if this persists, ask the gateway operator to inspect the "
    "server logs.";
// The safe_message expected in the settlement of an empty completion. The client is not shown it
// as an error: the answer stays a 200 with a warning header, and this text goes to the control
// plane.
const std::string kEmptyMessage =
    "the model ended its turn without producing any output; adjust the request (for example, end the conversation "
    "on a user turn or ask for a text answer) and resend";

// Builds the expected error envelope as exact text. Bodies are compared as strings, so member
// order counts: "type" before "error" outside, "type" before "message" inside. boost::json objects
// keep insertion order, which is what makes the result predictable.
std::string anthropic(std::string_view type, std::string_view message) {
    bj::object inner{{"type", type}, {"message", message}};
    return encode::compact_json(bj::object{{"type", "error"}, {"error", inner}});
}

// Turns a missing header into the marker "<absent>", so a table row can state absence as an
// ordinary expected string, and a header that is present but empty still compares as different.
std::string header(const http::Response& response, std::string_view name) {
    return std::string(response.headers.first(name).value_or("<absent>"));
}

// ---- The key, the error answer, the arguments -------------------------------------------------

TEST(MessagesApiKey, XApiKeyBeforeTheBearerHeader) {
    // Headers are held as a list rather than a map because some rows repeat a name, and the order
    // of the repeats decides the result.
    struct Case {
        const char* name;
        std::vector<http::Header> headers;
        std::string key;  // empty: refused
    };
    // A value that is blank after trimming, or holds a byte outside visible ASCII, counts as if
    // the header were not there, and the Bearer key is tried next. Only the first x-api-key is
    // looked at: with "   " then "k-2" and "Bearer b" the key is "b", not "k-2".
    const std::vector<Case> cases = {
        {"x-api-key alone", {{"x-api-key", "k-1"}}, "k-1"},
        {"x-api-key wins over Bearer", {{"authorization", "Bearer b-1"}, {"x-api-key", "k-1"}}, "k-1"},
        {"trimmed", {{"x-api-key", " \tk-1 \t"}}, "k-1"},
        {"blank falls back to Bearer", {{"x-api-key", "   "}, {"authorization", "Bearer b-1"}}, "b-1"},
        {"empty falls back to Bearer", {{"x-api-key", ""}, {"authorization", "Bearer b-1"}}, "b-1"},
        {"not visible ASCII falls back", {{"x-api-key", "k\x01"}, {"authorization", "Bearer b-1"}}, "b-1"},
        {"latin-1 byte falls back", {{"x-api-key", "k\xe9"}, {"authorization", "Bearer b-1"}}, "b-1"},
        {"the first x-api-key counts", {{"x-api-key", "   "}, {"x-api-key", "k-2"}, {"authorization", "Bearer b"}},
         "b"},
        {"Bearer alone", {{"authorization", "Bearer b-1"}}, "b-1"},
        {"neither", {}, ""},
        {"blank and no Bearer", {{"x-api-key", " "}}, ""},
        {"blank and a malformed authorization", {{"x-api-key", " "}, {"authorization", "Basic abc"}}, ""},
    };
    for (const auto& c : cases) {
        http::Headers headers;
        // append keeps duplicates, which the row with two x-api-key headers depends on; an
        // operation that replaced the value would leave "k-2" alone and change the expected key.
        for (const auto& h : c.headers) headers.append(h.name, h.value);
        auto key = route_messages::messages_api_key(headers);
        // An empty expected key stands for a refusal. The ASSERT has to come before key.error() is
        // read, since a result that holds a key has no error to look at; a failed ASSERT ends the
        // whole test, not just this row.
        if (c.key.empty()) {
            ASSERT_FALSE(key) << c.name;
            EXPECT_EQ(key.error().status_code, 401) << c.name;
            EXPECT_EQ(key.error().code, "invalid_key") << c.name;
            EXPECT_EQ(key.error().error_type, "authentication_error") << c.name;
            EXPECT_EQ(key.error().message, "A valid API key is required: send x-api-key or Authorization: Bearer.");
        } else {
            ASSERT_TRUE(key) << c.name;
            EXPECT_EQ(*key, c.key) << c.name;
        }
    }
}

// Checks how an error becomes a response: the status is kept unless it cannot be an HTTP status,
// the delay becomes a header, and a parameter name is folded into the message because the
// Anthropic body has no member of its own for it.
TEST(MessagesErrorResponse, StatusRetryAfterAndTheAnthropicBody) {
    struct Case {
        const char* name;
        errors::PublicError error;
        int status;
        // The marker from header() when no retry-after is expected; the header count below relies
        // on the same marker.
        std::string retry_after;
        std::string body;
    };
    auto throttled = errors::PublicError::make(429, "rate_limited", "slow down", "rate_limit_error");
    throttled.retry_after_seconds = 30;
    // Set so that the check on x-gateway-admission-refused means something: even an error flagged
    // as unbilled must not produce that header on this route.
    throttled.known_unbilled = true;
    // 1000 is not a three-digit status, so the response falls back to 500 while the error type and
    // message stay those of the original error.
    auto odd = errors::PublicError::make(1000, "odd", "odd status", "invalid_request_error");
    auto named = errors::PublicError::make(400, "invalid_parameter", "bad value", "invalid_request_error");
    named.param = "temperature";
    auto blank_param = errors::PublicError::make(400, "invalid_parameter", "bad value", "invalid_request_error");
    // A parameter that is present but empty must read like no parameter at all. Otherwise the
    // message would end in "(param: )".
    blank_param.param = "";
    const std::vector<Case> cases = {
        {"429 with a delay", throttled, 429, "30", anthropic("rate_limit_error", "slow down")},
        {"a status outside 100 to 999", odd, 500, "<absent>", anthropic("invalid_request_error", "odd status")},
        {"a named parameter", named, 400, "<absent>",
         anthropic("invalid_request_error", "bad value (param: temperature)")},
        {"an empty parameter", blank_param, 400, "<absent>", anthropic("invalid_request_error", "bad value")},
        {"the generic 500", errors::PublicError::internal(), 500, "<absent>", anthropic("api_error", kGeneric)},
    };
    for (const auto& c : cases) {
        auto response = route_messages::messages_error_response(c.error);
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(header(response, "retry-after"), c.retry_after) << c.name;
        EXPECT_EQ(header(response, "content-type"), "application/json") << c.name;
        EXPECT_EQ(header(response, "x-gateway-admission-refused"), "<absent>") << c.name;
        // Counts the headers as well as checking known names, so an unexpected extra one fails:
        // content-type alone, or content-type plus retry-after when the error carries a delay.
        EXPECT_EQ(response.headers.entries().size(), c.retry_after == "<absent>" ? 1u : 2u) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
    }
}

// The arguments are compared as whole strings, so both the set of members and their order are
// fixed. Adding, dropping or moving a member in the argument builders needs the same change here.
TEST(MessagesArguments, AdmitAndCountTokensKeysInTheirOrder) {
    auto surface = route_messages::messages_surface();
    // The two anthropic-beta values are separated by another header on purpose: the join must
    // gather them by name in arrival order, giving "one,two", not merge neighbours.
    http::Headers headers{{"anthropic-beta", "one"}, {"user-agent", "sdk/1"}, {"anthropic-beta", "two"}};
    text_route::AdmitArgument given;
    given.raw_key = "k";
    given.body = "{}";
    // Filled in to show that this surface leaves it out: the expected JSON below has no member for
    // it.
    given.client_request_id = "ignored";
    given.client_ip = "10.0.0.9";
    EXPECT_EQ(text_route::admit_argument(surface, given, headers),
              R"({"raw_key":"k","body":"{}","surface":"messages","anthropic_beta":"one,two","client_ip":"10.0.0.9",)"
              R"("capture_session_id":null,"app_referer":null,"app_title":null,"user_agent":"sdk/1",)"
              R"("originator":null})");
    // With no headers the members taken from them turn into null but stay in place, while the key,
    // body and client address, which come from the argument struct, are unchanged.
    EXPECT_EQ(text_route::admit_argument(surface, given, {}),
              R"({"raw_key":"k","body":"{}","surface":"messages","anthropic_beta":null,"client_ip":"10.0.0.9",)"
              R"("capture_session_id":null,"app_referer":null,"app_title":null,"user_agent":null,"originator":null})");

    // The client's body travels as a JSON string, not as a nested object, so its quotes are
    // escaped and the control plane gets the text as the client sent it.
    EXPECT_EQ(route_messages::count_tokens_argument("k", "{\"a\":1}", std::string("one,two")),
              R"({"raw_key":"k","body":"{\"a\":1}","anthropic_beta":"one,two"})");
    // A missing beta value is written as null, not left out, so the argument has the same three
    // members either way.
    EXPECT_EQ(route_messages::count_tokens_argument("k", "{}", std::nullopt),
              R"({"raw_key":"k","body":"{}","anthropic_beta":null})");
}

// ---- The empty-completion test of a collected answer ------------------------------------------

TEST(AggregatedEmptyCompletion, AsTheRuleStatesIt) {
    // The counts are optional because absent and zero are different cases: an output of zero can
    // mean the model had nothing to say, while an absent count is no count at all.
    auto usage = [](std::optional<std::uint64_t> output, std::optional<std::uint64_t> reasoning = {}) {
        events::Usage u;
        u.input_tokens = 4;
        u.output_tokens = output;
        u.reasoning_tokens = reasoning;
        return u;
    };
    // Passing null makes a body without a content member, which is a different case from a content
    // member that is not an array.
    auto body = [](bj::value content) {
        bj::object object{{"type", "message"}};
        if (!content.is_null()) object["content"] = std::move(content);
        return bj::value(std::move(object));
    };
    // The list holds a text delta and a usage event of 12 output tokens on purpose. Rows that use
    // it still expect an answer set by the body's content and by the two usages given beside it,
    // so neither event in the list may sway the result.
    const std::vector<Event> text_usage_completed = {Event::TextDelta{"x"}, Event::Usage{usage(12)},
                                                     Event::Completed{}};
    struct Case {
        const char* name;
        std::vector<Event> events;
        bj::value body;
        std::optional<events::Usage> own;    // the aggregated completion's usage
        std::optional<events::Usage> given;  // the usage passed in
        bool empty;
    };
    // An answer is empty when the last terminal event is Completed, content is an empty array, and
    // the usage does not speak against it. Usage (0 output, 3 reasoning) is empty, since tokens
    // were spent with nothing to show; (0 output, 0 reasoning) is not. No usage at all counts as
    // empty, but a usage without an output count does not. With own usage 5 and given usage 0, the
    // 5 decides and the answer is empty.
    const std::vector<Case> cases = {
        {"empty content, 12 output tokens", text_usage_completed, body(bj::array{}), usage(12), {}, true},
        {"empty content, 0 output and no reasoning", text_usage_completed, body(bj::array{}), usage(0), {}, false},
        {"empty content, output absent", text_usage_completed, body(bj::array{}), usage(std::nullopt), {}, false},
        {"empty content, reasoning tokens", text_usage_completed, body(bj::array{}), usage(0, 3), {}, true},
        {"empty content, zero reasoning", text_usage_completed, body(bj::array{}), usage(0, 0), {}, false},
        {"no usage anywhere", text_usage_completed, body(bj::array{}), {}, {}, true},
        {"the usage passed in when the body has none", text_usage_completed, body(bj::array{}), {}, usage(0), false},
        {"the body's usage before the one passed in", text_usage_completed, body(bj::array{}), usage(5), usage(0),
         true},
        {"last terminal incomplete", {Event::Completed{}, Event::Incomplete{}}, body(bj::array{}), {}, {}, false},
        {"stop sequence", {Event::CompletedAtStopSequence{"END"}}, body(bj::array{}), {}, {}, false},
        {"paused turn", {Event::PausedTurn{}}, body(bj::array{}), {}, {}, false},
        {"failed", {Event::Failed{errors::Failure::make(errors::FailureClass::internal, "x")}}, body(bj::array{}), {},
         {}, false},
        {"trailing non-terminal events are passed over", {Event::Completed{}, Event::Usage{usage(3)}},
         body(bj::array{}), {}, {}, true},
        {"no terminal", {Event::TextDelta{"x"}}, body(bj::array{}), {}, {}, false},
        {"one content block", text_usage_completed, body(bj::array{bj::object{{"type", "text"}}}), usage(12), {},
         false},
        {"content not an array", text_usage_completed, body(bj::object{}), usage(12), {}, false},
        {"no content member", text_usage_completed, body(nullptr), usage(12), {}, false},
        {"body not an object", text_usage_completed, bj::value(nullptr), usage(12), {}, false},
        {"an empty event list", {}, body(bj::array{}), {}, {}, false},
    };
    // The aggregate is filled by hand instead of being built from the events, so rows can pair a
    // body with events that would not have produced it.
    for (const auto& c : cases) {
        encode::AggregatedCompletion aggregated;
        aggregated.body = c.body;
        aggregated.usage = c.own;
        EXPECT_EQ(route_messages::aggregated_empty_completion(c.events, aggregated, c.given), c.empty) << c.name;
    }
}

// ---- The handler on a scripted control plane and a scripted ladder ----------------------------

http::Request request_to(std::string_view path, std::string body, http::Headers headers) {
    return test::post(path, std::move(body), std::move(headers));
}

// Extra headers are appended after the defaults and do not replace them. A test that adds an
// authorization header therefore sends two keys, and "key-1" is the one expected to win.
http::Request messages_request(std::string body, std::vector<http::Header> extra = {}) {
    http::Headers headers{{"x-api-key", "key-1"}, {"content-type", "application/json"}};
    for (auto& h : extra) headers.append(std::move(h.name), std::move(h.value));
    return request_to(route_messages::kMessagesPath, std::move(body), std::move(headers));
}

// One rung of the route, with the timeout left to the caller; fields not set here keep their
// defaults.
waterfall::wire::DeploymentWire rung_with(double timeout) {
    waterfall::wire::DeploymentWire rung;
    rung.provider = "anthropic";
    rung.deployment_id = "dep";
    rung.timeout_seconds = timeout;
    return rung;
}

// Whether the answer is streamed is decided by the admission, not by the request: the tests send
// the body "{}" throughout and switch between JSON and event stream with this flag alone.
admission::Admission messages_admission(bool stream = false) {
    admission::Admission admission;
    admission.request_id = "req-1";
    admission.alias = "alias-a";
    admission.alias_revision_id = "rev-1";
    admission.exact_model_id = "canonical";
    admission.route_reason = "primary";
    admission.stream = stream;
    // One rung and one attempt, so the scripted ladder's single outcome is the whole story of a
    // request.
    admission.maximum_total_attempts = 1;
    admission.maximum_same_deployment_attempts = 1;
    admission.route.push_back(rung_with(30));
    return admission;
}

struct Route : test::RouteHarness {
    // Each default can be turned into a fault: settlements false gives a control plane on which a
    // settlement is not delivered, zero permits refuses the request before the ladder, and the
    // authenticate reply can be an error that ends the request at its first call.
    explicit Route(bool settlements = true, std::size_t permits = 4, Reply authenticate = Reply::text("{}"))
        : RouteHarness(route_messages::messages, settlements, permits, std::move(authenticate)) {}

    // This overload hides the base class's admit, so the base one has to be called by its
    // qualified name. It fills in the provider, dialect and upstream address that every admission
    // here shares.
    void admit(const admission::Admission& admission) {
        RouteHarness::admit(test::admission_json(admission, "anthropic", "anthropic_messages",
                                                 "https://provider.example/v1/messages"));
    }

    // The harness is built around the messages handler, so serve() cannot reach count_tokens. This
    // runs that handler directly on the same app state, which lets methods() and raw() be read
    // afterwards in the same way.
    http::Response count(http::Request request) {
        auto answer = run(route_messages::messages_count_tokens(state.app, std::move(request)));
        EXPECT_TRUE(answer.has_value());
        return std::move(*answer);
    }
};

TEST(MessagesHandler, AKeylessRequestIsRefusedBeforeAnyControlPlaneCall) {
    Route route;
    auto response = route.serve(request_to(route_messages::kMessagesPath, "{}", http::Headers{}));
    EXPECT_EQ(response.status, 401);
    EXPECT_EQ(response.body, anthropic("authentication_error",
                                       "A valid API key is required: send x-api-key or Authorization: Bearer."));
    // Not even authenticate is called: the key is read from the headers first, and without one
    // there is nothing to ask the control plane.
    EXPECT_TRUE(route.methods().empty());
    // The activity counter still goes to 1, so a refused request counts as activity just as a
    // served one does.
    EXPECT_EQ(route.state.app.activity->load(), 1u);
}

TEST(MessagesHandler, TheKeyAndTheJoinedBetaValuesReachTheControlPlane) {
    Route route;
    route.admit(messages_admission());
    route.settle_with({Event::TextDelta{"Hi"}, Event::Completed{}});
    // Sends two competing keys, a split beta header, a client request id and an idempotency key in
    // one request, so the exact arguments checked below show which of them are used and which are
    // dropped.
    auto response = route.serve(messages_request(
        "{}", {{"authorization", "Bearer bearer-key"}, {"anthropic-beta", "one"}, {"anthropic-beta", "two"},
               {"x-client-request-id", "client-1"}, {"idempotency-key", "idem-1"}}));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(route.raw("authenticate"), std::vector<std::string>{R"({"raw_key":"key-1"})"});
    // The client request id and the idempotency key must not appear here. The comparison covers
    // the whole list of admit calls, so a second call would fail it too.
    EXPECT_EQ(route.raw("admit"),
              std::vector<std::string>{R"({"raw_key":"key-1","body":"{}","surface":"messages",)"
                                       R"("anthropic_beta":"one,two","client_ip":"203.0.113.5",)"
                                       R"("capture_session_id":null,"app_referer":null,"app_title":null,)"
                                       R"("user_agent":null,"originator":null})"});
    EXPECT_EQ(route.methods(), (std::vector<std::string>{"authenticate", "admit", "settle"}));
    // One entry means the ladder ran once, and it was handed false.
    EXPECT_EQ(route.script->chat_probabilities, std::vector<bool>{false});
    // Never echoed, and the served headers keep their order.
    std::vector<std::string> names;
    // Collects the names in order, so the comparison catches a reordered header, an echoed client
    // header or a stray warning alike.
    for (const auto& h : response.headers) names.push_back(h.name);
    EXPECT_EQ(names, (std::vector<std::string>{"content-type", "x-request-id", "x-gateway-alias",
                                               "x-gateway-alias-revision", "x-gateway-canonical-model",
                                               "x-gateway-provider", "x-gateway-deployment", "x-gateway-route-depth",
                                               "x-gateway-route-reason"}));
}

TEST(MessagesHandler, AnIdempotencyKeyIsIgnored) {
    Route route;
    route.admit(messages_admission());
    // Two different outcomes are queued, one for each request. If the second request were answered
    // by replaying the first, the bodies would match and the second outcome would stay unused.
    route.settle_with({Event::TextDelta{"one"}, Event::Completed{}});
    route.settle_with({Event::TextDelta{"two"}, Event::Completed{}});
    auto first = route.serve(messages_request("{}", {{"idempotency-key", "idem-1"}}));
    auto second = route.serve(messages_request("{}", {{"idempotency-key", "idem-1"}}));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(second.status, 200);
    EXPECT_NE(first.body, second.body);
    EXPECT_EQ(route.raw("admit").size(), 2u);
    EXPECT_TRUE(route.raw("claim_scope").empty());
    // Two ladder calls prove that the work was done twice; together with the missing claim_scope
    // call this shows the key is neither claimed nor replayed.
    EXPECT_EQ(route.script->calls, 2);
}

TEST(MessagesHandler, ErrorsBeforeTheLadderAreAnthropicShaped) {
    struct Case {
        const char* name;
        // Left empty when the request must be turned away before admit; no reply is scripted then,
        // and the expected method list shows that admit was not called.
        std::optional<Reply> admit;
        std::string body;
        int status;
        std::string answer;
        std::vector<std::string> methods;
        std::string abandoned;  // the abandon argument, or empty
    };
    auto refused = errors::PublicError::make(403, "forbidden_model", "not for you", "permission_error");
    const std::string native =
        "The gateway cannot serve this request natively. Ask the gateway operator to inspect the server logs.";
    // Each row stops one step further along. A body that is not UTF-8 fails after authenticate and
    // before admit. A reply that is no valid admission but names "req-9" must be abandoned under
    // that id, so the control plane is not left with an open request; "[]" names no request, so
    // there is nothing to abandon.
    const std::vector<Case> cases = {
        {"body not UTF-8", std::nullopt, "{\"a\":\"\xff\"}", 400,
         anthropic("invalid_request_error", "Request body must contain valid JSON. Re-encode the payload and resend."),
         {"authenticate"}, ""},
        {"admit refused", Reply::error(refused), "{}", 403, anthropic("permission_error", "not for you"),
         {"authenticate", "admit"}, ""},
        {"admit reply not JSON", Reply::text("not json"), "{}", 500, anthropic("api_error", kGeneric),
         {"authenticate", "admit"}, ""},
        {"escalate of any value", Reply::text(R"({"escalate":5})"), "{}", 500, anthropic("api_error", native),
         {"authenticate", "admit"}, ""},
        {"not an admission, naming a request", Reply::text(R"({"request_id":"req-9"})"), "{}", 500,
         anthropic("api_error", kGeneric), {"authenticate", "admit", "abandon"},
         R"({"request_id":"req-9","failure":{"failure_class":"internal",)"
         R"("safe_message":"gateway admission wire contract failed"}})"},
        {"an empty array", Reply::text("[]"), "{}", 500, anthropic("api_error", kGeneric), {"authenticate", "admit"},
         ""},
    };
    for (const auto& c : cases) {
        Route route;
        if (c.admit) route.plane.control->script("admit", *c.admit);
        // The metrics are shared by the whole process and other tests may have raised this
        // counter, so the test compares against its value before the request and not against a
        // fixed number.
        const auto other = metrics::METRICS.escalated[metrics::classify_escalation("")].load();
        auto response = route.serve(messages_request(c.body));
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.answer) << c.name;
        EXPECT_EQ(route.methods(), c.methods) << c.name;
        if (!c.abandoned.empty()) {
            EXPECT_EQ(route.raw("abandon"), std::vector<std::string>{c.abandoned}) << c.name;
        }
        // The match is on the row's name, so renaming that row silently switches this check off.
        // The escalate value is 5, not a string, and it is expected in the same bucket as an empty
        // reason.
        if (std::string_view(c.name) == "escalate of any value") {
            EXPECT_EQ(metrics::METRICS.escalated[metrics::classify_escalation("")].load(), other + 1);
        }
        EXPECT_EQ(route.script->calls, 0) << c.name;
    }
}

TEST(MessagesHandler, APermitRefusalKeepsTheGatewaysOwnErrorBody) {
    Route route(true, 0);
    // No permit can be had with a count of zero, so the timeout is cut to 20 ms to keep the test
    // from sitting out the normal one.
    route.state.app.request_timeout = std::chrono::milliseconds(20);
    route.admit(messages_admission());
    auto response = route.serve(messages_request("{}"));
    EXPECT_NE(response.status, 200);
    auto body = bj::parse(response.body).as_object();
    // The Anthropic envelope has "type" beside "error" at the top level. A lone "error" member
    // therefore shows that the gateway's own shape was passed on without conversion.
    EXPECT_EQ(body.size(), 1u);
    EXPECT_TRUE(body.contains("error"));
    EXPECT_FALSE(body.contains("type"));
    EXPECT_EQ(route.script->calls, 0);
}

TEST(MessagesHandler, ALadderErrorIsAnthropicShapedWithItsRetryAfter) {
    Route route;
    route.admit(messages_admission());
    auto throttled = errors::PublicError::make(429, "rate_limited", "slow down", "rate_limit_error");
    throttled.retry_after_seconds = 7;
    // The ladder itself returns the error here, after a good admission, so this covers the
    // conversion on the far side of the ladder; the 7 seconds must survive as the retry-after
    // header.
    route.refuse_with(throttled);
    auto response = route.serve(messages_request("{}"));
    EXPECT_EQ(response.status, 429);
    EXPECT_EQ(header(response, "retry-after"), "7");
    EXPECT_EQ(response.body, anthropic("rate_limit_error", "slow down"));
}

// Shortens the tables of both the handler tests and the collected tests: a terminal event with the
// failure class that decides the status, and the message that reaches the client or the
// settlement.
Event failed(errors::FailureClass failure_class, std::string message) {
    return Event::Failed{errors::Failure::make(failure_class, std::move(message))};
}

TEST(MessagesHandler, SettledAnswers) {
    struct Case {
        const char* name;
        bool stream;
        std::vector<Event> events;
        // The ladder's own verdict, handed over with the events. The handler turns it into the
        // warning header and keeps the 200 and the body as they are.
        bool empty_completion;
        int status;
        std::string content_type;
        std::string contains;  // in the body
        std::string warning;
    };
    // Read the rows in pairs. The same provider failure is a 502 with a JSON error when not
    // streamed, but a 200 whose stream ends in "event: error" when streamed. A refusal after the
    // text "no" is a normal message, while one with an empty delta, or with none, is a 400.
    const std::vector<Case> cases = {
        {"a message", false, {Event::TextDelta{"Hello"}, Event::Completed{}}, false, 200, "application/json",
         R"("content":[{"type":"text","text":"Hello"}])", "<absent>"},
        // Refusal text is the message's text; a refusal that wrote none is the refusal error.
        {"a refusal after refusal text is an ordinary message", false,
         {Event::RefusalDelta{"no"}, failed(errors::FailureClass::refusal, "provider refused the request")}, false,
         200, "application/json", R"("content":[{"type":"text","text":"no"}],"stop_reason":"end_turn")", "<absent>"},
        {"a refusal after refusal text streamed ends as a message", true,
         {Event::RefusalDelta{"no"}, failed(errors::FailureClass::refusal, "provider refused the request")}, false,
         200, "text/event-stream; charset=utf-8", "event: message_stop\n", "<absent>"},
        {"an empty refusal with no text is the answer builder's refusal", false,
         {Event::RefusalDelta{""}, failed(errors::FailureClass::refusal, "provider refused the request")}, false,
         400, "application/json", R"("refusal_reason":"unspecified")", "<absent>"},
        {"a refusal without refusal text is its error", false,
         {failed(errors::FailureClass::refusal, "provider refused the request")}, false, 400, "application/json",
         R"("type":"error")", "<absent>"},
        {"a failure without a stream is its error", false,
         {Event::TextDelta{"partial"}, failed(errors::FailureClass::provider_internal, "provider stream failed")},
         false, 502, "application/json", "provider stream failed", "<absent>"},
        {"a failure of a stream is a 200 stream ending in its error event", true,
         {Event::TextDelta{"partial"}, failed(errors::FailureClass::provider_internal, "provider stream failed")},
         false, 200, "text/event-stream; charset=utf-8", "event: error\n", "<absent>"},
        {"an empty completion the ladder gave up on", false, {Event::Completed{}}, true, 200, "application/json",
         R"("content":[])", "empty_completion"},
        {"a stream", true, {Event::TextDelta{"Hello"}, Event::Completed{}}, false, 200,
         "text/event-stream; charset=utf-8", "event: message_stop\n", "<absent>"},
    };
    for (const auto& c : cases) {
        Route route;
        route.admit(messages_admission(c.stream));
        // The ladder is scripted to have settled already, so the handler receives finished events
        // and has only the answer left to build.
        route.settle_with(c.events, c.empty_completion);
        auto response = route.serve(messages_request("{}"));
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
        EXPECT_EQ(header(response, "content-type"), c.content_type) << c.name;
        // Checks a telling fragment instead of the whole body; the body is printed on failure,
        // since the fragment alone would not show what came back.
        EXPECT_NE(response.body.find(c.contains), std::string::npos) << c.name << ": " << response.body;
        EXPECT_EQ(header(response, "x-gateway-warning"), c.warning) << c.name;
        // Nothing is settled here: the ladder's one settlement is the only one.
        EXPECT_EQ(route.raw("settle").size(), 1u) << c.name;
    }
}

// ---- count_tokens -----------------------------------------------------------------------------

TEST(MessagesCountTokens, RelaysTheControlPlanesReply) {
    struct Case {
        const char* name;
        Reply reply;
        int status;
        std::string body;
    };
    // The reply is parsed and written again, so " {\n \"input_tokens\" : 12 }\n" comes out as
    // {"input_tokens":12} with member order kept. Its shape is not checked: a bare 7 is relayed as
    // it is. Text that does not parse becomes the generic 500 and none of it reaches the client.
    const std::vector<Case> cases = {
        {"an object, written again compactly", Reply::text(" {\n \"input_tokens\" : 12 }\n"), 200,
         R"({"input_tokens":12})"},
        {"a bare number", Reply::text("7"), 200, "7"},
        {"members in the reply's order", Reply::text(R"({"b":1,"a":{"y":2,"x":1}})"), 200,
         R"({"b":1,"a":{"y":2,"x":1}})"},
        {"not JSON", Reply::text("tokens: 7"), 500, anthropic("api_error", kGeneric)},
        {"refused",
         Reply::error(errors::PublicError::make(400, "invalid_request", "bad model", "invalid_request_error")), 400,
         anthropic("invalid_request_error", "bad model")},
    };
    for (const auto& c : cases) {
        Route route;
        route.plane.control->script("count_tokens", c.reply);
        // Both kinds of key are sent, so the authenticate check also covers this route's choice of
        // x-api-key over Bearer.
        auto response = route.count(request_to(route_messages::kCountTokensPath, R"({"model":"m"})",
                                               http::Headers{{"x-api-key", "key-1"},
                                                             {"authorization", "Bearer other"},
                                                             {"anthropic-beta", "one"},
                                                             {"anthropic-beta", "two"}}));
        EXPECT_EQ(response.status, c.status) << c.name;
        EXPECT_EQ(response.body, c.body) << c.name;
        EXPECT_EQ(header(response, "content-type"), "application/json") << c.name;
        EXPECT_EQ(route.raw("authenticate"), std::vector<std::string>{R"({"raw_key":"key-1"})"}) << c.name;
        // Checked for the failing rows too: what the control plane is asked does not depend on how
        // it answers.
        EXPECT_EQ(route.raw("count_tokens"),
                  std::vector<std::string>{
                      R"({"raw_key":"key-1","body":"{\"model\":\"m\"}","anthropic_beta":"one,two"})"})
            << c.name;
        EXPECT_EQ(route.state.app.activity->load(), 1u) << c.name;
    }
}

TEST(MessagesCountTokens, RefusalsBeforeTheCount) {
    {
        Route route;
        auto response = route.count(request_to(route_messages::kCountTokensPath, "{}", http::Headers{}));
        EXPECT_EQ(response.status, 401);
        EXPECT_TRUE(route.methods().empty());
    }
    {
        Route route;
        // A good reply is scripted so that a wrongly made count would succeed and be noticed; the
        // method list then shows that the call did not happen.
        route.plane.control->script("count_tokens", Reply::text("1"));
        auto response = route.count(
            request_to(route_messages::kCountTokensPath, "{\xff}", http::Headers{{"authorization", "Bearer b"}}));
        EXPECT_EQ(response.status, 400);
        EXPECT_EQ(response.body, anthropic("invalid_request_error",
                                           "Request body must contain valid JSON. Re-encode the payload and resend."));
        // Authentication comes before the body is checked, so a bad body from an unknown key is
        // answered as a key problem and not as a JSON problem.
        EXPECT_EQ(route.methods(), std::vector<std::string>{"authenticate"});
        EXPECT_EQ(route.raw("authenticate"), std::vector<std::string>{R"({"raw_key":"b"})"});
    }
    {
        auto limited = errors::PublicError::make(429, "rate_limited", "slow down", "rate_limit_error");
        limited.retry_after_seconds = 3;
        // Here the refusal comes from authenticate itself. Its status, delay and message pass
        // through in the same shape as an error from a later step.
        Route route(true, 4, Reply::error(limited));
        auto response =
            route.count(request_to(route_messages::kCountTokensPath, "{}", http::Headers{{"x-api-key", "k"}}));
        EXPECT_EQ(response.status, 429);
        EXPECT_EQ(header(response, "retry-after"), "3");
        EXPECT_EQ(response.body, anthropic("rate_limit_error", "slow down"));
    }
}

// ---- The collected answer -----------------------------------------------------------------------

struct Collected {
    // Declared before the guard because members are destroyed in reverse order: the guard is built
    // on this route's bridge and in-flight state and must go first.
    Route route;
    // Optional so that it can be built in the constructor body, once the route it depends on
    // exists.
    std::optional<settlement::AttemptGuard> guard;

    explicit Collected(bool settlements = true) : route(settlements) {
        guard.emplace(route.plane.runtime.executor(), route.plane.bridge, route.plane.in_flight, "req-1",
                      rt::Clock::now());
        // These tests call the answer builder directly and run no ladder, so the attempt has to be
        // bound to the guard here, before a settlement is made through it.
        guard->rebind("att-1");
    }

    // Skips the handler and the control plane's admit: the admission goes straight in. The usage
    // argument is separate from any Usage event in the list, which lets a row supply one without
    // the other.
    http::Response respond(const admission::Admission& admission, std::vector<Event> events,
                           std::optional<events::Usage> usage = {}) {
        route_messages::CollectedMessages answer;
        answer.events = std::move(events);
        answer.usage = std::move(usage);
        auto response = route.run(route_messages::respond_from_messages_events(admission, *guard, std::move(answer)));
        EXPECT_TRUE(response.has_value());
        return std::move(*response);
    }

    // "outcome class message" of each settlement.
    std::vector<std::string> settles() const {
        // A completed settlement has no failure object, so its line is the outcome alone,
        // "completed". A failed one reads like "failed provider_internal upstream broke". Keeping
        // one line per settle call means a repeated settlement shows up as an extra entry.
        std::vector<std::string> out;
        for (const auto& argument : route.raw("settle")) {
            auto object = bj::parse(argument).as_object();
            std::string line(object.at("outcome").as_string());
            if (const auto* failure = object.at("failure").if_object()) {
                line += " " + std::string(failure->at("failure_class").as_string()) + " " +
                        std::string(failure->at("safe_message").as_string());
            }
            out.push_back(std::move(line));
        }
        return out;
    }
};

// Leaves the reasoning count unset, so the emptiness of an answer with this usage depends on the
// output count alone.
events::Usage usage_of(std::uint64_t input, std::uint64_t output) {
    events::Usage usage;
    usage.input_tokens = input;
    usage.output_tokens = output;
    return usage;
}

// One turn that thinks and then calls a tool. The index and call id must agree between start,
// delta and completion, and the arguments appear both as a delta and in the finished call. The
// reasoning beside a tool call is what makes the answer builder ask the control plane to seal it.
std::vector<Event> reasoning_with_call() {
    Event::ToolCallStarted start;
    start.index = 0;
    start.call_id = "toolu_1";
    start.name = "lookup";
    Event::ToolCallCompleted done;
    done.index = 0;
    done.call.call_id = "toolu_1";
    done.call.name = "lookup";
    done.call.raw_arguments = R"({"q":1})";
    return {Event::ReasoningContentDelta{"route-sha", "think"}, start, Event::ToolArgumentsDelta{0, R"({"q":1})"},
            done, Event::Completed{}};
}

TEST(CollectedMessages, EachAnswerAndItsSettlement) {
    const std::string empty = "failed empty_completion " + kEmptyMessage;
    struct Case {
        const char* name;
        bool stream;
        std::vector<Event> events;
        std::optional<events::Usage> usage;
        int status;
        std::string contains;  // in the body
        // The exact list of settle calls. One entry per row means each answer settles once,
        // whatever the client is told.
        std::vector<std::string> settles;
        std::string warning = "<absent>";
        // Runs before respond(), because a control plane reply has to be scripted before the
        // sealing call asks for it. The default does nothing, so rows that need no reply can leave
        // out both this and the warning.
        std::function<void(Route&)> arrange = [](Route&) {};
    };
    // What the client gets and what is settled can differ. A refusal after "no" is a 200 message
    // settled as failed, and so is an empty completion, with a warning header added. With no
    // content, 5 input and 3 output tokens is an empty completion, but 5 and 0 is completed. The
    // stream that cannot be encoded is a 502, not a broken 200, so encoding has to finish before
    // the status is chosen.
    const std::vector<Case> cases = {
        {"a completed message", false, {Event::TextDelta{"Hi"}, Event::Usage{usage_of(5, 2)}, Event::Completed{}},
         {}, 200, R"("content":[{"type":"text","text":"Hi"}])", {"completed"}},
        {"an incomplete message", false, {Event::TextDelta{"Hi"}, Event::Incomplete{}}, {}, 200,
         R"("stop_reason":"max_tokens")", {"incomplete"}},
        {"a stop sequence", false, {Event::TextDelta{"Hi"}, Event::CompletedAtStopSequence{"END"}}, {}, 200,
         R"("stop_reason":"stop_sequence","stop_sequence":"END")", {"completed"}},
        {"sealing fails", false, reasoning_with_call(), {}, 502, R"("type":"error")",
         {"failed malformed_response provider reasoning continuation could not be authenticated"}, "<absent>",
         [](Route& route) {
             // The control plane's 400 must not reach the client as such. Failing to seal is
             // treated as a malformed provider response, hence the 502 and the malformed_response
             // settlement.
             route.plane.control->script("seal_reasoning_content",
                                         Reply::error(errors::PublicError::make(400, "refused", "no", "x")));
         }},
        {"a sealed carrier", false, reasoning_with_call(), {}, 200,
         R"({"type":"redacted_thinking","data":"sealed-carrier"})", {"completed"}, "<absent>",
         [](Route& route) {
             // The carrier text is expected unchanged as the data of a redacted_thinking block, in
             // place of the plain reasoning "think".
             route.plane.control->script("seal_reasoning_content", Reply::text(R"({"carrier":"sealed-carrier"})"));
         }},
        {"no terminal: the body cannot be built", false, {Event::TextDelta{"Hi"}}, {}, 502, R"("type":"error")",
         {"failed malformed_response provider returned a malformed response; retry the request"}},
        {"the body carries a failure", false,
         {Event::TextDelta{"Hi"}, failed(errors::FailureClass::provider_internal, "upstream broke")}, {}, 502,
         "upstream broke", {"failed provider_internal upstream broke"}},
        {"a refusal after refusal text: the message, settled failed with the refusal", false,
         {Event::RefusalDelta{"no"}, failed(errors::FailureClass::refusal, "provider refused the request")}, {}, 200,
         R"("content":[{"type":"text","text":"no"}],"stop_reason":"end_turn")",
         {"failed refusal provider refused the request"}},
        {"text, then a refusal declared at the end: the message of that text", false,
         {Event::TextDelta{"Hi"}, Event::RefusalDelta{""},
          failed(errors::FailureClass::refusal, "provider refused the request")},
         {}, 200, R"("content":[{"type":"text","text":"Hi"}])", {"failed refusal provider refused the request"}},
        {"a refusal without any text: the answer builder's refusal", false,
         {Event::RefusalDelta{""}, failed(errors::FailureClass::refusal, "provider refused the request")}, {}, 400,
         R"("refusal_reason":"unspecified")", {"failed refusal provider refused the request"}},
        {"an empty completion", false, {Event::Usage{usage_of(5, 3)}, Event::Completed{}}, {}, 200,
         R"("content":[])", {empty}, "empty_completion"},
        {"an empty completion streamed", true, {Event::Usage{usage_of(5, 3)}, Event::Completed{}}, {}, 200,
         "event: message_stop\n", {empty}, "empty_completion"},
        {"an empty completion with no usage at all", false, {Event::Completed{}}, {}, 200, R"("content":[])",
         {empty}, "empty_completion"},
        {"no content and no output tokens: completed", false, {Event::Usage{usage_of(5, 0)}, Event::Completed{}},
         {}, 200, R"("content":[])", {"completed"}},
        {"the collected usage decides when the events carry none", false, {Event::Completed{}}, usage_of(5, 0), 200,
         R"("content":[])", {"completed"}},
        {"a stream", true, {Event::TextDelta{"Hi"}, Event::Completed{}}, {}, 200, "event: message_stop\n",
         {"completed"}},
        {"an event stream the encoder cannot finish is settled failed", true,
         {Event::TextDelta{"Hi"}, Event::ProviderResponsesLogprobs{}, Event::Completed{}}, {}, 502,
         R"("type":"error")", {"failed internal gateway could not encode the provider stream"}},
    };
    for (const auto& c : cases) {
        // A fresh fixture for each row, so the scripted replies and the recorded settle calls of
        // one row cannot leak into the next.
        Collected collected;
        c.arrange(collected.route);
        auto response = collected.respond(messages_admission(c.stream), c.events, c.usage);
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
        EXPECT_NE(response.body.find(c.contains), std::string::npos) << c.name << ": " << response.body;
        EXPECT_EQ(collected.settles(), c.settles) << c.name;
        EXPECT_EQ(header(response, "x-gateway-warning"), c.warning) << c.name;
    }
}

TEST(CollectedMessages, ASettlementNotDeliveredIsA500EvenWithABody) {
    // With settlements off the events are still good and a body could be built, so a 500 here can
    // only come from the settlement that did not get through.
    Collected collected(false);
    auto response = collected.respond(messages_admission(), {Event::TextDelta{"Hi"}, Event::Completed{}});
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.body, anthropic("api_error", kGeneric));
    // Each delivery attempt is recorded as its own settle call, so the count shows that the whole
    // schedule was used up before giving up. Reading the size from the schedule keeps the test
    // right when the number of tries changes.
    EXPECT_EQ(collected.settles().size(), settlement::kDeliverySchedule.size());
}

}  // namespace
}  // namespace qvn
