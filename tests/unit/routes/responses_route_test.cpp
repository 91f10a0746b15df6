// The Responses route's own decisions: its control-plane arguments and attempt settings, the
// settled and collected answers, and the collected answer's order of sealing, remembering,
// settling and publishing, with a scripted control plane and a scripted ladder.
#include "routes/responses/collected.hpp"
#include "routes/responses/route.hpp"
#include "routes/text_pipeline.hpp"

#include "admission/settlement.hpp"
#include "encoders/encode/encode.hpp"
#include "json/writer.hpp"
#include "replay/retention.hpp"
#include "server/incoming.hpp"
#include "server/respond.hpp"
#include "support/route_harness.hpp"
#include "unit/admission/settlement_support.hpp"
#include "unit/replay/replay_support.hpp"
#include "unit/waterfall/relay_test_support.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace qvn {
namespace responses_route_test {

namespace asio = boost::asio;
namespace bj = boost::json;
using events::Event;
using test::FakeControlPlane;
using test::Plane;
using Reply = FakeControlPlane::Reply;

// The remember argument for a turn that produced nothing. It is compared as text, so its key order
// and its explicit null and empty lists are part of what is expected.
const std::string kEmptyRemember =
    R"({"request_id":"req-1","text":"","message_outputs":[],"refusal":false,"reasoning_content_carrier":null,)"
    R"("hosted_items":[],"encrypted_reasoning":[],"tool_calls":[]})";
// Computed from the "req-1" in admission_json, so an answer's id can be checked without writing it
// out.
const std::string kResponseId = encode::stable_public_id("resp", "req-1");

// Builds the Failed terminal. The class and the message both matter to the tests: one row below
// gets a different error from the message alone.
Event failed(errors::FailureClass failure_class, std::string message) {
    return Event::Failed{errors::Failure::make(failure_class, std::move(message))};
}

// ---- Arguments and settings --------------------------------------------------------------------

TEST(ResponsesArguments, SurfaceFollowsTheBodyInAdmitAndClaimScope) {
    auto surface = route_responses::responses_surface();
    text_route::AdmitArgument unkeyed;
    unkeyed.raw_key = "k";
    unkeyed.body = "{}";
    // Values that are not given are sent as null and not left out, and surface stands directly
    // after body.
    EXPECT_EQ(text_route::admit_argument(surface, unkeyed, {}),
              R"({"raw_key":"k","body":"{}","surface":"responses","idempotency_key":null,"client_request_id":null,)"
              R"("client_ip":null,"capture_session_id":null,"app_referer":null,"app_title":null,)"
              R"("user_agent":null,"originator":null})");
    // The claim scope takes five fields, without the client details of admit, but with surface in
    // the same place.
    EXPECT_EQ(text_route::claim_scope_argument(surface, "k", "{}", "idem", "c-1"),
              R"({"raw_key":"k","body":"{}","surface":"responses","idempotency_key":"idem",)"
              R"("client_request_id":"c-1"})");
    EXPECT_FALSE(surface.chat_probabilities);
    EXPECT_TRUE(surface.keyed);
}

TEST(ResponsesArguments, TheLadderRemembersAnEmptyTurnAndInspectsInTheResponsesShape) {
    // remember_text is made up front from the request id alone, before there is any output, which
    // is why it describes an empty turn.
    auto settings = route_responses::attempt_settings("req-1");
    EXPECT_FALSE(settings.chat_surface);
    EXPECT_TRUE(settings.responses_prelude);
    EXPECT_EQ(settings.remember_text, kEmptyRemember);
}

// ---- The handler on a scripted control plane and ladder ------------------------------------------

http::Request responses_request(std::string body, std::vector<http::Header> extra = {}) {
    // The key after "Bearer " is what the admit argument later carries as raw_key.
    http::Headers headers{{"authorization", "Bearer key-1"}, {"content-type", "application/json"}};
    for (auto& header : extra) headers.append(std::move(header.name), std::move(header.value));
    return test::post(route_responses::kResponsesPath, std::move(body), std::move(headers));
}

std::string admission_json(bool stream, std::string_view guardrail = "off", std::string extra_rung = "") {
    // extra_rung is pasted in right behind the rung's last field, so it has to be empty or begin
    // with a comma, as in ,"stop_sequences":["END"]. There is one rung and one attempt, so the
    // scripted events decide the result without a second try.
    return R"({"request_id":"req-1","alias":"alias-a","alias_revision_id":"rev-1","stream":)" +
           std::string(stream ? "true" : "false") +
           R"(,"include_usage":false,"exact_model_id":"canonical","route_reason":"primary","route":[)"
           R"({"provider":"openai","deployment_id":"dep","dialect":"openai_compatible",)"
           R"("url":"https://provider.example/v1/responses","headers":{},"timeout_seconds":30,"idempotency_key":"i")" +
           extra_rung + R"(}],"maximum_total_attempts":1,"maximum_same_deployment_attempts":1,"output_guardrail":")" +
           std::string(guardrail) + R"("})";
}

struct Route : test::RouteHarness {
    // Ties the shared harness to the Responses handler. A test sets the admission, the replies and
    // the ladder's events first and calls serve last. Passing false for settlements gives a plane
    // on which a settlement is not delivered.
    explicit Route(bool settlements = true) : RouteHarness(route_responses::responses, settlements) {}
};

std::string header(const http::Response& response, std::string_view name) {
    // The placeholder keeps a missing header apart from one that is present but empty.
    return std::string(response.headers.first(name).value_or("<absent>"));
}

TEST(ResponsesHandler, ACollectedAnswerIsRememberedThenSettledThenAnswered) {
    Route route;
    route.admit(admission_json(false));
    // With commit_with the ladder hands over an answer that is not settled yet, so the route
    // itself has to remember and settle it. With settle_with, used further down, the ladder has
    // done the settling.
    route.commit_with({Event::TextDelta{"Hel"}, Event::TextDelta{"lo"}, Event::Completed{}});
    auto response = route.serve(responses_request(R"({"input":"hi"})", {{"x-client-request-id", "c-9"}}));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(header(response, "content-type"), "application/json");
    auto body = bj::parse(response.body).as_object();
    EXPECT_EQ(body.at("id").as_string(), kResponseId);
    EXPECT_EQ(body.at("object").as_string(), "response");
    EXPECT_EQ(body.at("status").as_string(), "completed");
    EXPECT_EQ(body.at("model").as_string(), "alias-a");
    EXPECT_EQ(header(response, "x-client-request-id"), "c-9");
    // The order is the point: remember comes before settle, so the continuation is already held
    // when the request is closed.
    EXPECT_EQ(route.methods(), (std::vector<std::string>{"authenticate", "admit", "remember", "settle"}));
    // The two deltas "Hel" and "lo" are remembered as one text.
    EXPECT_EQ(route.raw("remember"),
              (std::vector<std::string>{
                  R"({"request_id":"req-1","text":"Hello","message_outputs":[],"refusal":false,)"
                  R"("reasoning_content_carrier":null,"hosted_items":[],"encrypted_reasoning":[],"tool_calls":[]})"}));
    EXPECT_EQ(route.arguments("settle")[0].at("outcome").as_string(), "completed");
    // Only the start is compared; the full argument is covered by the arguments test above. The
    // body goes along as a string, exactly as the client sent it.
    EXPECT_TRUE(route.raw("admit")[0].starts_with(
        R"({"raw_key":"key-1","body":"{\"input\":\"hi\"}","surface":"responses",)"));
    // The ladder was told what the Responses route differs in.
    EXPECT_EQ(route.script->chat_probabilities, (std::vector<bool>{false}));
    EXPECT_EQ(route.script->remember_texts, (std::vector<std::optional<std::string>>{kEmptyRemember}));
    // No prelude value for a plain JSON answer; the buffered stream test below expects true.
    EXPECT_EQ(route.script->responses_preludes, (std::vector<std::optional<bool>>{std::nullopt}));
}

TEST(ResponsesHandler, TheAdmissionTheChatRouteWouldRefuseForProbabilitiesIsServed) {
    Route route;
    route.admit(admission_json(false, "off",
                               R"(,"stop_sequences":["END"],"upstream_payload":{"model":"m","logprobs":true})"));
    // The rung asks for logprobs together with a stop sequence. One ladder call shows that the
    // request got past the route's own checks.
    route.settle_with({Event::TextDelta{"fine"}, Event::Completed{}});
    auto response = route.serve(responses_request("{}"));
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(route.script->calls, 1);
}

TEST(ResponsesHandler, BufferedGuardrailAnswersAStreamAsOneEventStreamBody) {
    Route route;
    route.admit(admission_json(true, "buffer"));
    // "modify" swaps the answer's text for the replacement, so the original must not turn up
    // anywhere in the body.
    route.replies["enforce_output"] = Reply::text(R"({"action":"modify","replacement_text":"[redacted]"})");
    route.commit_with({Event::TextDelta{"secret"}, Event::Completed{}});
    auto response = route.serve(responses_request(R"({"stream":true})"));
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(header(response, "content-type"), "text/event-stream; charset=utf-8");
    // The client asked for a stream, but the guardrail has to see the whole answer first. It
    // therefore goes out as one finished body in event-stream form, with no stream attached.
    EXPECT_FALSE(response.stream);
    EXPECT_NE(response.body.find("[redacted]"), std::string::npos);
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
    EXPECT_NE(response.body.find("event: response.completed\n"), std::string::npos);
    // The guardrail rules before remember and settle, so neither runs on an answer that has not
    // been judged.
    EXPECT_EQ(route.methods(),
              (std::vector<std::string>{"authenticate", "admit", "enforce_output", "remember", "settle"}));
    EXPECT_EQ(route.script->responses_preludes, (std::vector<std::optional<bool>>{true}));
}

TEST(ResponsesHandler, ABlockingBufferedGuardrailIsItsErrorSettledFailed) {
    Route route;
    route.admit(admission_json(false, "buffer"));
    route.replies["enforce_output"] = Reply::text(R"({"action":"block"})");
    route.commit_with({Event::TextDelta{"secret"}, Event::Completed{}});
    auto response = route.serve(responses_request("{}"));
    // The exact status is left open; what counts is that it is an error and that the withheld text
    // is not in it.
    EXPECT_GE(response.status, 400);
    EXPECT_EQ(response.body.find("secret"), std::string::npos);
    auto settles = route.arguments("settle");
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(settles[0].at("failure").at("failure_class").as_string(), "guardrail");
    // Blocked output must not become part of a later turn, so remember is not called at all.
    EXPECT_TRUE(route.raw("remember").empty());
}

TEST(ResponsesHandler, ACollectionFailureIsSettledFailedAndAnswered) {
    Route route;
    route.admit(admission_json(false));
    route.commit_with({Event::TextDelta{"cut"}});  // the body ends without a terminal
    auto response = route.serve(responses_request("{}"));
    // Ending without a terminal counts as the provider's fault: the client gets a 502, and the
    // text "cut" received so far is neither returned nor remembered.
    EXPECT_EQ(response.status, 502) << response.body;
    auto settles = route.arguments("settle");
    ASSERT_EQ(settles.size(), 1u);
    EXPECT_EQ(settles[0].at("outcome").as_string(), "failed");
    EXPECT_TRUE(route.raw("remember").empty());
}

TEST(ResponsesHandler, SettledAnswersAsJsonAndAsEventStream) {
    struct Case {
        bool stream;
        std::vector<Event> events;
        // Handed to the scripted ladder with the events; when true, the answer must carry the
        // x-gateway-warning header.
        bool empty_completion;
        int status;
        std::string check;  // text the body holds
    };
    // A failure becomes a 502 when the client wants JSON, but a 200 with a response.failed event
    // when it wants a stream. The two JSON rows of class provider_internal differ in their message
    // alone, and the one about the response limit comes out as provider_output_too_large. A
    // refusal that has text is answered with 200 and that text, although its terminal is a Failed.
    std::vector<Case> cases = {
        {false, {Event::TextDelta{"Hello"}, Event::Completed{}}, false, 200, R"("text":"Hello")"},
        {true, {Event::TextDelta{"Hello"}, Event::Completed{}}, false, 200, "event: response.completed\n"},
        {false, {Event::Completed{}}, true, 200, R"("status":"completed")"},
        {false, {failed(errors::FailureClass::provider_internal, "provider service failed")}, false, 502,
         "provider service failed"},
        {false,
         {failed(errors::FailureClass::provider_internal, "provider output exceeded the gateway response limit")},
         false,
         502,
         "provider_output_too_large"},
        {true, {Event::TextDelta{"part"}, failed(errors::FailureClass::provider_internal, "provider service failed")},
         false, 200, "event: response.failed\n"},
        {false, {Event::RefusalDelta{"No"}, failed(errors::FailureClass::refusal, "refused")}, false, 200,
         R"("refusal":"No")"},
    };
    for (const auto& c : cases) {
        Route route;
        route.admit(admission_json(c.stream));
        route.settle_with(c.events, c.empty_completion);
        auto response = route.serve(responses_request("{}"));
        EXPECT_EQ(response.status, c.status) << response.body;
        EXPECT_NE(response.body.find(c.check), std::string::npos) << response.body;
        EXPECT_EQ(header(response, "x-gateway-warning"), c.empty_completion ? "empty_completion" : "<absent>");
        // The ladder settled it: nothing is remembered or settled here.
        EXPECT_EQ(route.methods(), (std::vector<std::string>{"authenticate", "admit", "settle"})) << response.body;
    }
}

TEST(ResponsesHandler, AKeyedSettledFailureStreamIsAnsweredButNotKept) {
    Route route;
    route.admit(admission_json(true));
    // The same scope is returned for all three requests, so they compete for one stored answer.
    route.replies["claim_scope"] = (
        Reply::text(R"({"organization_id":"o","identity_id":"i","alias_revision_id":"rev-1","surface":"responses",)"
                    R"("caller_operation_sha256":"a","canonical_request_sha256":"c"})"));
    // The two scripts are used in order: the first request meets the failure, the second the
    // success.
    route.settle_with({failed(errors::FailureClass::provider_internal, "provider service failed")});
    route.settle_with({Event::TextDelta{"again"}, Event::Completed{}});
    auto first = route.serve(responses_request("{}", {{"idempotency-key", "k-1"}}));
    // The status is 200 although the answer failed, so the status alone cannot decide whether an
    // answer is kept.
    EXPECT_EQ(first.status, 200);
    EXPECT_NE(first.body.find("response.failed"), std::string::npos);
    // The key was given up: the same key runs again and its success is kept and replayed.
    auto second = route.serve(responses_request("{}", {{"idempotency-key", "k-1"}}));
    auto third = route.serve(responses_request("{}", {{"idempotency-key", "k-1"}}));
    EXPECT_NE(second.body.find("again"), std::string::npos);
    EXPECT_EQ(second.body, third.body);
    // Three requests but two ladder runs: the third was served from the stored answer.
    EXPECT_EQ(route.script->calls, 2);
    auto admits = route.arguments("claim_scope");
    // The scope is asked for on each request, including the replayed one, since it is needed to
    // find the stored answer.
    ASSERT_EQ(admits.size(), 3u);
    EXPECT_EQ(admits[0].at("surface").as_string(), "responses");
}

// ---- respond_from_responses_events as the handler calls it ------------------------------------

struct Collected {
    // Declared first so that it is destroyed last: the guard, the lease and the store below are
    // set up with its plane's runtime, bridge and in-flight tracking.
    Route route;
    std::optional<settlement::AttemptGuard> guard;
    std::optional<replay::OwnerLease> lease;
    std::shared_ptr<replay::ReplayStore> store;

    // Without keyed the store stays null and the lease empty, so next_claim may be called only on
    // a keyed fixture.
    explicit Collected(bool settlements = true, bool keyed = false) : route(settlements) {
        guard.emplace(route.plane.runtime.executor(), route.plane.bridge, route.plane.in_flight, "req-1",
                      rt::Clock::now());
        // Puts the guard on an attempt before any answer is built, because these tests skip the
        // ladder.
        guard->rebind("att-1");
        if (keyed) {
            store = replay::ReplayStore::create({}, {}, route.plane.in_flight);
            auto claimed = route.plane.runtime.block_on(store->claim(test::key_of("collected")));
            // The first claim in a new store has to make the caller its owner; std::get would
            // throw on any other outcome. The lease is moved out so that it outlives the claim.
            lease.emplace(std::move(std::get<replay::Claim::Owner>((*claimed)->outcome).lease));
        }
    }

    http::Response respond(std::vector<Event> events, bool sse_body = false, bool stream = false) {
        // These tests do not go through serve, so replies set by a test or a row's setup have to
        // be put on the control plane here, before the call.
        route.apply_replies();
        auto admission = *admission::read_admission_text(admission_json(stream));
        route_responses::CollectedAnswer answer;
        answer.events = std::move(events);
        answer.created = 11;
        answer.sse_body = sse_body;
        // The guard and the lease are the fixture's own and not copies, so what the call did to
        // them can be checked afterwards.
        auto response = route.plane.runtime.block_on(route_responses::respond_from_responses_events(
            admission, *guard, lease, std::move(answer)));
        EXPECT_TRUE(response.has_value());
        // Checked before the response is returned, so that the tests read the recorded calls when
        // the plane has settled.
        EXPECT_TRUE(route.plane.settled());
        return std::move(*response);
    }

    // Claims the same key once more. "replay" means the answer was kept; "owner" means the key was
    // given up and a new request would run again.
    std::string next_claim() {
        auto claimed = route.plane.runtime.block_on(store->claim(test::key_of("collected")));
        return test::claim_kind(**claimed);
    }

    // Sums up the last settlement as its outcome, with the failure class behind it if there is
    // one: "completed" or "failed refusal".
    std::string settled() const {
        auto settles = route.arguments("settle");
        if (settles.empty()) return "<none>";
        std::string line(settles.back().at("outcome").as_string());
        // The failure field may be missing or null on a success, so it is read only when it is an
        // object.
        if (const auto* failure = settles.back().if_contains("failure"); failure && failure->is_object())
            line += " " + std::string(failure->at("failure_class").as_string());
        return line;
    }
};

TEST(CollectedResponses, EachOutcomeSettlesRemembersAndAnswersAsItsRowSays) {
    using C = errors::FailureClass;
    struct Case {
        std::string name;
        std::vector<Event> events;
        bool sse_body;
        std::function<void(Collected&)> setup;
        // The complete list of calls in order. There is no authenticate or admit, as the function
        // is called directly and not through the handler.
        std::vector<std::string> methods;
        std::string settled;
        int status;
        // In this table the rows answered with 200 are kept for replay and all others give the key
        // back.
        std::string next_claim;
    };
    auto none = [](Collected&) {};
    // What is settled and what the client gets can differ. A refusal with text is settled as
    // failed but answered with 200 and kept. When remember is refused, the settlement still says
    // completed while the client gets a 503 and the key is freed. The row with text after its
    // Completed fails in the event-stream encoder, and because encoding comes before settling it
    // is recorded as failed. The last row scripts no seal reply, so it stops before remember.
    std::vector<Case> cases = {
        {"completed JSON", {Event::TextDelta{"a"}, Event::Completed{}}, false, none,
         {"remember", "settle"}, "completed", 200, "replay"},
        {"incomplete", {Event::TextDelta{"a"}, Event::Incomplete{}}, false, none,
         {"remember", "settle"}, "incomplete", 200, "replay"},
        {"completed as one event-stream body", {Event::TextDelta{"a"}, Event::Completed{}}, true, none,
         {"remember", "settle"}, "completed", 200, "replay"},
        {"refusal with refusal text: completed answer, settled failed, nothing remembered",
         {Event::RefusalDelta{"No"}, failed(C::refusal, "refused")}, false, none, {"settle"}, "failed refusal", 200,
         "replay"},
        {"refusal without text: its error", {failed(C::refusal, "refused")}, false, none, {"settle"},
         "failed refusal", 400, "owner"},
        {"failed terminal, even for an event-stream body", {Event::TextDelta{"a"}, failed(C::provider_internal, "x")},
         true, none, {"settle"}, "failed provider_internal", 502, "owner"},
        {"no terminal", {Event::TextDelta{"a"}}, false, none, {"settle"}, "failed malformed_response", 502, "owner"},
        {"an event-stream body the encoder cannot finish is settled failed, not billed",
         {Event::TextDelta{"a"}, Event::Completed{}, Event::TextDelta{"after the end"}}, true, none, {"settle"},
         "failed internal", 500, "owner"},
        {"remember refused: settled, then its error", {Event::TextDelta{"a"}, Event::Completed{}}, false,
         [](Collected& c) {
             c.route.replies["remember"] =
                 Reply::error(errors::PublicError::make(503, "unavailable", "down", "api_error"));
         },
         {"remember", "settle"}, "completed", 503, "owner"},
        {"sealing refused",
         {Event::ReasoningContentDelta{"r", "t"}, Event::ToolCallStarted{0, "c1", "f"},
          Event::ToolArgumentsDelta{0, "{}"}, Event::ToolCallCompleted{0, {"c1", "f", "{}"}}, Event::Completed{}},
         false, none, {"seal_reasoning_content", "settle"}, "failed malformed_response", 502, "owner"},
    };
    for (auto& c : cases) {
        Collected collected(true, true);
        // Runs after the fixture is built and before respond, which is where the replies are
        // applied.
        c.setup(collected);
        auto response = collected.respond(c.events, c.sse_body);
        EXPECT_EQ(response.status, c.status) << c.name << ": " << response.body;
        EXPECT_EQ(collected.route.methods(), c.methods) << c.name;
        EXPECT_EQ(collected.settled(), c.settled) << c.name;
        // The lease is used up in each row, whether the answer was stored or the key given up. One
        // left over would keep the key held.
        EXPECT_FALSE(collected.lease) << c.name;
        EXPECT_EQ(collected.next_claim(), c.next_claim) << c.name;
        if (c.status == 500 && c.settled == "failed internal") {
            // The client sees the general internal error, with nothing about what the encoder
            // stumbled on.
            EXPECT_EQ(response.body, respond::error_response(errors::PublicError::internal()).body) << c.name;
        }
    }
}

TEST(CollectedResponses, AnUndeliveredSettlementIsA500AfterTheContinuationWasRemembered) {
    // A plane that does not deliver settlements; no key is involved, so there is no stored answer
    // to look at.
    Collected collected(false);
    auto response = collected.respond({Event::TextDelta{"a"}, Event::Completed{}});
    EXPECT_EQ(response.status, 500);
    auto methods = collected.route.methods();
    ASSERT_FALSE(methods.empty());
    EXPECT_EQ(methods.front(), "remember");
    // One remember, then one settle call for each entry of the delivery schedule. Remember is not
    // repeated along with the settlement tries.
    EXPECT_EQ(methods.size(), 1u + settlement::kDeliverySchedule.size());
}

TEST(CollectedResponses, AStopSequenceEndIsSealedAndTheCarrierRemembered) {
    Collected collected;
    // The value is told apart from any other so that it can be found again in the remember
    // argument.
    collected.route.replies["seal_reasoning_content"] = Reply::text(R"({"carrier":"sealed-9"})");
    auto response = collected.respond({Event::ReasoningContentDelta{"r", "t"}, Event::ToolCallStarted{0, "c1", "f"},
                                       Event::ToolArgumentsDelta{0, "{}"},
                                       Event::ToolCallCompleted{0, {"c1", "f", "{}"}},
                                       Event::CompletedAtStopSequence{"END"}});
    ASSERT_EQ(response.status, 200) << response.body;
    // Sealing has to come first because its carrier is part of what remember sends.
    EXPECT_EQ(collected.route.methods(), (std::vector<std::string>{"seal_reasoning_content", "remember", "settle"}));
    auto remembered = bj::parse(collected.route.raw("remember")[0]).as_object();
    EXPECT_EQ(remembered.at("reasoning_content_carrier").as_string(), "sealed-9");
}

TEST(CollectedResponses, AKeyedAnswerIsStoredWithSortedHeadersAndAnsweredAsStored) {
    Collected collected(true, true);
    // Event-stream body and streaming admission together, so the stored content type is not the
    // JSON default.
    auto response = collected.respond({Event::TextDelta{"a"}, Event::Completed{}}, true, true);
    ASSERT_EQ(response.status, 200);
    std::vector<std::string> names;
    for (const auto& h : response.headers) names.push_back(h.name);
    // Makes sure there is a header behind content-type, so the range from begin() + 1 is valid and
    // holds something to compare.
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0], "content-type");
    // content-type leads and the rest follow by name, so the first answer has the same header
    // order as the stored one.
    EXPECT_TRUE(std::is_sorted(names.begin() + 1, names.end()));
    auto claimed = collected.route.plane.runtime.block_on(collected.store->claim(test::key_of("collected")));
    // The pointer refers into claimed, which has to stay in scope while it is used. It is null
    // when the claim is not a replay, hence the check before it is read.
    auto* replayed = std::get_if<replay::Claim::Replay>(&(*claimed)->outcome);
    ASSERT_TRUE(replayed);
    // The first caller and later ones get the same bytes.
    EXPECT_EQ(replayed->response->body, response.body);
    EXPECT_EQ(replayed->response->content_type, "text/event-stream; charset=utf-8");
}

}  // namespace
}  // namespace qvn
