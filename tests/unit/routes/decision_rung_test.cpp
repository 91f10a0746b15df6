// The decision rung in its attempt loop: the request each wire sends, the strict reading of the
// answer, the usage recorded before the answers are checked, the failure gate that keeps a failed
// decision attempt from moving on unless the decision provider rejected the request (a 401 fails
// over, a 404 ends), the decision loop's own breaches, and the deadline checks.
#include "routes/decision/decision_rung.hpp"

#include "encoders/encode/encode.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "routes/decision/decision_checks.hpp"
#include "support/fake_plane.hpp"
#include "support/fake_provider.hpp"
#include "waterfall/ladder/ladder.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_decisions {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using test::FakeAnswer;
using Chunks = std::vector<test::fake_provider::Chunk>;

// Answers the question q1 that the native fixture asks. The tests look for its 12 input and 3
// output tokens again in the served usage and in the guard's observation.
constexpr std::string_view kNativeAnswer =
    R"({"answers":{"q1":{"type":"noul","noul":0.25}},"usage":{"input_tokens":12,"output_tokens":3}})";
// Usage stands before the answers, and output before input, so a relay that reorders nested
// members or drops the extra "note" shows up in the text comparison.
constexpr std::string_view kOpenaiAnswer =
    R"({"usage":{"output_tokens":4,"input_tokens":15,"input_tokens_details":{"cache_write_tokens":5,"cached_tokens":10}},"answers":[{"probability":0.75,"type":"predicate","note":"kept"}]})";

// The control plane's reply that grants one attempt. The depth is an index into the route, so 0
// picks rung a and 1 picks rung b. The id is inserted without escaping and must be plain text.
std::string reserve(std::string_view attempt_id, std::size_t depth) {
    return R"({"attempt_id":")" + std::string(attempt_id) + R"(","route_depth":)" + std::to_string(depth) + "}";
}

// The status comes first, so a test can check just a prefix such as "502" or compare the whole
// line with that of another error.
std::string describe(const errors::PublicError& e) {
    return std::to_string(e.status_code) + " " + e.code + " " + e.message;
}

// What one "settle" carried: "<attempt> <outcome> final|more <class>: <message> usage=<json>".
std::string settle_line(const std::string& text) {
    auto parsed = json::parse(text);
    // Text that is not a JSON object becomes a line of its own, so the comparison fails with the
    // raw text in view instead of throwing at the member lookups below.
    if (!parsed || !parsed->is_object()) return "unreadable " + text;
    const auto& o = parsed->get_object();
    std::string line = std::string(o.at("attempt_id").as_string()) + " " + std::string(o.at("outcome").as_string()) +
                       (o.at("finalize").as_bool() ? " final " : " more ");
    const auto& failure = o.at("failure");
    line += failure.is_null() ? std::string("-")
                              : std::string(failure.at("failure_class").as_string()) + ": " +
                                    std::string(failure.at("safe_message").as_string());
    // A missing usage member adds nothing, while one that is present but null prints "
    // usage=null". Tests that compare the whole line therefore also check that the member was
    // sent.
    if (const auto* usage = o.if_contains("usage")) line += " usage=" + encode::compact_json(*usage);
    return line;
}

// One decision request: a control plane taking every settle and abandon, a route of two rungs of
// the wire's dialect, a scripted provider and the request's guard.
struct Decision {
    // Declared first and so destroyed last, because the guard further down is built on this
    // plane's executor, bridge and in-flight count.
    test::Plane plane;
    std::shared_ptr<test::FakeProvider> provider = std::make_shared<test::FakeProvider>();
    server::AppState state;
    DecisionsAdmission admission;
    std::optional<settlement::AttemptGuard> guard;
    // Ten seconds are ample for the scripted answers. A test that needs an expired request
    // overwrites this before calling run.
    rt::Instant deadline = rt::Clock::now() + 10s;

    explicit Decision(DecisionWire wire) {
        state.bridge = plane.bridge;
        state.provider = provider;
        state.in_flight = plane.in_flight;
        admission.request_id = "req_1";
        admission.alias = "decide-alias";
        admission.wire = wire;
        // Three attempts in all but one for each deployment: with two rungs, a second reservation
        // of the same rung breaks the per-rung limit before the total is used up.
        admission.maximum_total_attempts = 3;
        admission.maximum_same_deployment_attempts = 1;
        // Just the question set of the chosen wire is filled: an object keyed by question name for
        // the native wire, an array for the OpenAI-format one. The answers are checked against
        // these questions.
        if (wire == DecisionWire::orbitalis) {
            admission.questions = json::parse(R"({"q1":{"type":"noul"}})")->as_object();
        } else {
            admission.openai_questions = json::parse(R"([{"type":"predicate"}])")->as_array();
        }
        for (std::string name : {"a", "b"}) {
            waterfall::wire::DeploymentWire rung;
            rung.provider = "prov_" + name;
            rung.deployment_id = "dep_" + name;
            // Taken from the wire, so both rungs pass the dialect check unless a test changes one
            // afterwards.
            rung.dialect = std::string(required_dialect(wire));
            rung.url = "http://" + name + ".test/v1/decide";
            rung.headers = {{"authorization", "Bearer pk_" + name}};
            rung.idempotency_key = "idem_" + name;
            rung.upstream_payload = bj::object{{"rung", name}};
            rung.timeout_seconds = 2;
            admission.route.push_back(std::move(rung));
        }
        plane.reply("settle", "{}").reply("abandon", "{}");
        // Built last, once the plane has its replies, and under the same request id as the
        // admission.
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
    }
    ~Decision() {
        // A served run sends no settle, which can leave the guard armed. It is disarmed and
        // destroyed here before the plane is asked whether everything is settled, since the guard
        // still works with the plane's bridge and in-flight count.
        if (guard->armed()) guard->disarm_finalized();
        guard.reset();
        EXPECT_TRUE(plane.settled());
    }
    // The guard is tied to this object's own plane, so a copy would have a guard that points at
    // another fixture.
    Decision(const Decision&) = delete;
    Decision& operator=(const Decision&) = delete;

    // Queues the replies in the order the attempts will ask for them: the first string answers the
    // first "start_attempt", the second answers the next one.
    Decision& starts(std::vector<std::string> replies) {
        for (auto& reply : replies) plane.reply(waterfall::kStartAttemptMethod, std::move(reply));
        return *this;
    }

    std::expected<Served, errors::PublicError> run() {
        // Two results are nested here. The outer one says whether the loop itself ran through; the
        // inner one holds either the served answer or the public error the client would get.
        auto result = plane.runtime.block_on(run_ladder(deadline, state, admission, "key_1", *guard));
        EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
        // An outer failure has already been recorded by the expectation above. It is turned into
        // an internal error so that the calling test still gets a value of the expected type.
        if (!result) return std::unexpected(errors::PublicError::internal());
        return std::move(*result);
    }

    std::vector<std::string> of(std::string_view method) const {
        std::vector<std::string> out;
        // The order of sending is kept, so index 1 of the "start_attempt" list is the request made
        // after the first failure.
        for (const auto& sent : plane.sent())
            if (sent.method == method) out.push_back(sent.argument);
        return out;
    }
    std::vector<std::string> settles() const {
        std::vector<std::string> out;
        for (const auto& text : of("settle")) out.push_back(settle_line(text));
        return out;
    }
};

// The "failure" of the second "start_attempt", as the decision loop writes it.
std::string decision_failure(std::string_view failure_class, std::string_view message, bool failover,
                             std::string_view detail, bool customer_owned, std::string_view retry_after) {
    auto flag = [](bool b) { return b ? std::string("true") : std::string("false"); };
    // The result is compared as exact text, so the member order here is part of the check. An
    // empty detail becomes null, and retry_after is inserted as raw JSON, so callers pass "null"
    // or a bare number. The same-deployment retry flag is fixed to false.
    return R"({"failure_class":")" + std::string(failure_class) + R"(","safe_message":")" + std::string(message) +
           R"(","retryable_same_deployment":false,"failover_eligible":)" + flag(failover) +
           R"(,"rejected_parameter":null,"provider_detail":)" +
           (detail.empty() ? std::string("null") : "\"" + std::string(detail) + "\"") + R"(,"customer_owned":)" +
           flag(customer_owned) + R"(,"retry_after_seconds":)" + std::string(retry_after) + "}";
}

TEST(DecisionRung, TheNativeWireSendsNoIdempotencyKeyAndRebuildsTheAnswer) {
    Decision decision(DecisionWire::orbitalis);
    // The reservation names depth 1, so rung b must be dialled although it is the first attempt.
    // The loop follows the control plane's depth and does not simply begin at the top of the
    // route.
    decision.starts({reserve("att_1", 1)});
    // The body comes in two pieces, cut after 20 bytes, with blank characters at the end. It must
    // be joined before it is parsed, and the trailing whitespace must not count as a second value.
    decision.provider->then(FakeAnswer::respond(
        200, {{"x-ratelimit-remaining-requests", "41"}, {"content-type", "application/json"}},
        Chunks{{std::string(kNativeAnswer).substr(0, 20)}, {std::string(kNativeAnswer).substr(20) + " \r\n\t"}}));
    auto served = decision.run();
    ASSERT_TRUE(served.has_value()) << describe(served.error());
    EXPECT_EQ(served->route_depth, 1u);
    // The id is derived from the request id and the model is the alias the client asked for.
    // Neither is in the provider's answer, so the body has to be rebuilt.
    EXPECT_EQ(encode::compact_json(served->body),
              R"({"id":")" + encode::stable_public_id("decision", "req_1") +
                  R"(","model":"decide-alias","answers":{"q1":{"type":"noul","noul":0.25}},"usage":{"input_tokens":12,"output_tokens":3}})");
    EXPECT_EQ(served->usage.input_tokens, 12u);
    EXPECT_EQ(served->usage.output_tokens, 3u);

    const auto requests = decision.provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].url, "http://b.test/v1/decide");
    EXPECT_EQ(requests[0].body, R"({"rung":"b"})");
    // Rung b does carry the key "idem_b", so its absence here comes from the wire and not from an
    // empty field.
    EXPECT_EQ(requests[0].header("Idempotency-Key"), nullptr);
    ASSERT_NE(requests[0].header("authorization"), nullptr);
    EXPECT_EQ(requests[0].header("authorization")->value, "Bearer pk_b");

    // Both marks set, the rate-limit headers kept, the usage observed for the settlement.
    EXPECT_TRUE(decision.guard->dispatched());
    EXPECT_TRUE(decision.guard->opened());
    ASSERT_TRUE(decision.guard->rate_limit_headers().has_value());
    // The answer also had a content-type header. It is missing here, which shows that the headers
    // are filtered before they are kept.
    EXPECT_EQ(encode::compact_json(*decision.guard->rate_limit_headers()), R"({"x-ratelimit-remaining-requests":"41"})");
    const auto observed = decision.guard->observation().snapshot().usage;
    ASSERT_TRUE(observed.has_value());
    EXPECT_EQ(observed->input_tokens, 12u);
    // The loop does not settle a served attempt. It returns with the usage stored on the guard,
    // and the final settlement is left to the guard's owner.
    EXPECT_EQ(decision.of("settle").size(), 0u);
}

TEST(DecisionRung, TheOpenaiWireRelaysTheCheckedAnswerWithTheIdempotencyKey) {
    Decision decision(DecisionWire::openai);
    decision.starts({reserve("att_1", 0)});
    decision.provider->then(FakeAnswer::respond(200, {}, Chunks{{std::string(kOpenaiAnswer)}}));
    auto served = decision.run();
    ASSERT_TRUE(served.has_value()) << describe(served.error());
    EXPECT_EQ(served->route_depth, 0u);
    // The provider's answers and usage as received, members in its order; the top level fixed.
    EXPECT_EQ(encode::compact_json(served->body),
              R"({"model":"decide-alias","answers":[{"probability":0.75,"type":"predicate","note":"kept"}],)"
              R"("usage":{"output_tokens":4,"input_tokens":15,"input_tokens_details":{"cache_write_tokens":5,"cached_tokens":10}}})");
    // The input count stays at the provider's total of 15. The 10 cached and 5 cache-write tokens
    // are read from the details into fields of their own and are not subtracted.
    EXPECT_EQ(served->usage.input_tokens, 15u);
    EXPECT_EQ(served->usage.cached_input_tokens, 10u);
    EXPECT_EQ(served->usage.cache_creation_input_tokens, 5u);
    const auto requests = decision.provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    // The key is the one of the dialled rung: depth 0 is rung a, hence "idem_a".
    ASSERT_NE(requests[0].header("Idempotency-Key"), nullptr);
    EXPECT_EQ(requests[0].header("Idempotency-Key")->value, "idem_a");
}

TEST(DecisionRung, ProviderStatusesThroughTheFailureGate) {
    // The first attempt, on rung a, fails with the provider's status; whether the request moves on
    // to rung b follows the gate, and the next "start_attempt" hears the gated failure.
    struct Case {
        std::string name;
        DecisionWire wire;
        FakeAnswer answer;
        bool customer_managed;
        std::string reported;  // the second start's failure; empty when the request ends
        std::string ended;     // the public error when it ends
    };
    const std::vector<Case> cases = {
        {"a 401 from the decision provider fails over", DecisionWire::orbitalis,
         FakeAnswer::respond(401, {}, Chunks{{R"({"error":{"message":"bad key"}})"}}), false,
         decision_failure("provider_authentication",
                          "provider authentication failed; ask the gateway operator to verify the provider connection "
                          "credential",
                          true, "http 401", false, "null"),
         ""},
        {"a 401 on a customer-billed rung names the customer's credential", DecisionWire::orbitalis,
         FakeAnswer::respond(401, {}, Chunks{{R"({"error":{"message":"bad key"}})"}}), true,
         decision_failure("provider_authentication",
                          "your connected prov_a credential was rejected by the provider; update the key on this "
                          "organization's prov_a provider connection and resend",
                          true, "http 401", true, "null"),
         ""},
        {"a 404 from the decision provider ends the request", DecisionWire::orbitalis,
         FakeAnswer::respond(404, {}, Chunks{{R"({"error":{"message":"no such model"}})"}}), false, "",
         "502 all_routes_failed provider deployment was not found"},
        {"a 503 on the OpenAI-format wire is not moved on", DecisionWire::openai,
         FakeAnswer::respond(503, {}, Chunks{{"{}"}}), false, "",
         "502 all_routes_failed provider service failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decision decision(c.wire);
        // Changed on rung a alone, because that is the rung whose failure is judged. It selects
        // between the operator's and the customer's wording of the same 401.
        decision.admission.route[0].billing_customer_managed = c.customer_managed;
        // A second reservation and a good second answer are queued for every row, including those
        // that must end. A single start therefore shows the gate's decision and not a lack of
        // replies.
        decision.starts({reserve("att_1", 0), reserve("att_2", 1)});
        // The follow-up answer has to fit the row's wire, or rung b would fail its own checks and
        // hide the result of the failover.
        const std::string good(c.wire == DecisionWire::openai ? kOpenaiAnswer : kNativeAnswer);
        decision.provider->then(c.answer).then(FakeAnswer::respond(200, {}, Chunks{{good}}));
        auto served = decision.run();
        const auto starts = decision.of(waterfall::kStartAttemptMethod);
        if (c.reported.empty()) {
            ASSERT_FALSE(served.has_value());
            EXPECT_TRUE(describe(served.error()).starts_with(c.ended)) << describe(served.error());
            EXPECT_EQ(starts.size(), 1u);
            ASSERT_EQ(decision.settles().size(), 1u);
            // "final" means that the settle carried finalize as true: the failed attempt closes
            // the whole request, with no further one expected.
            EXPECT_TRUE(decision.settles()[0].starts_with("att_1 failed final ")) << decision.settles()[0];
        } else {
            ASSERT_TRUE(served.has_value()) << describe(served.error());
            EXPECT_EQ(served->route_depth, 1u);
            ASSERT_EQ(starts.size(), 2u);
            // The whole argument is compared, so the failure must arrive unchanged after the gate.
            // The current depth is 0 because rung a is the one that has just failed.
            EXPECT_EQ(starts[1], R"({"request_id":"req_1","raw_key":"key_1","attempt_ordinal":1,"current_depth":0,"failure":)" +
                                     c.reported + "}");
        }
    }
}

TEST(DecisionRung, FailuresTheAttemptBuildsNeverMoveOn) {
    // Every flag false: without a rung whose failover rules name the class, the request ends.
    struct Case {
        std::string name;
        FakeAnswer answer;
        std::string settled;
        std::string error;
    };
    // Shared by the rows whose body is refused as malformed. The settled line carries this fixed
    // message and none of the provider's text.
    const std::string boundary(errors::kMalformedResponseMessage);
    // In the stalled row the second piece comes after 3000 ms, far beyond the rung's 0.1 s. In the
    // last row the announced 67108865 bytes are 64 MiB plus one, while the body sent has just two
    // bytes, so the excess lies in the header alone.
    const std::vector<Case> cases = {
        {"a repeated member name", FakeAnswer::respond(200, {}, Chunks{{R"({"answers":{},"answers":{}})"}}),
         "att_1 failed final malformed_response: " + boundary, "502"},
        {"a second value after the answer",
         FakeAnswer::respond(200, {}, Chunks{{std::string(kNativeAnswer) + " {}"}}),
         "att_1 failed final malformed_response: " + boundary, "502"},
        {"a body broken off", FakeAnswer::respond(200, {}, Chunks{{"{"}}).cut_with(test::fake_provider::body_cut()),
         "att_1 failed final transport: " + std::string(kChunkErrorMessage), "502"},
        {"a body that stalls", FakeAnswer::respond(200, {}, Chunks{{"{"}, {"}", 3000ms}}),
         "att_1 failed final timeout: " + std::string(kLateMessage), "503"},
        {"an announced body past the limit", FakeAnswer::respond(200, {{"content-length", "67108865"}}, Chunks{{"{}"}}),
         "att_1 failed final malformed_response: " + boundary, "502"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Decision decision(DecisionWire::orbitalis);
        // Short enough to end the stalled body quickly, and well inside the ten seconds of the
        // request, so it is the rung's own limit that runs out.
        decision.admission.route[0].timeout_seconds = 0.1;
        decision.starts({reserve("att_1", 0)});
        decision.provider->then(c.answer);
        auto served = decision.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_TRUE(describe(served.error()).starts_with(c.error)) << describe(served.error());
        ASSERT_EQ(decision.settles().size(), 1u);
        // A prefix is compared here, which leaves the usage at the end of the line out of this
        // test.
        EXPECT_TRUE(decision.settles()[0].starts_with(c.settled)) << decision.settles()[0];
        EXPECT_EQ(decision.of(waterfall::kStartAttemptMethod).size(), 1u);
    }
}

TEST(DecisionRung, AFailureTheRulesNameMovesOnWithItsOwnFacts) {
    // A throttled answer is not the decision provider's rejection: both flags cleared, but a rung
    // that fails over on throttling is still open, and the next start hears the Retry-After.
    Decision decision(DecisionWire::orbitalis);
    // The rule sits on rung b, the one to be entered, and not on rung a that failed. Naming the
    // class there opens b even though the failure itself says it is not eligible for failover.
    decision.admission.route[1].failover_only_on = std::vector<std::string>{"throttled"};
    decision.starts({reserve("att_1", 0), reserve("att_2", 1)});
    // The Retry-After header arrives as the text "7" and must reach the next start as the number
    // 7.
    decision.provider->then(FakeAnswer::respond(429, {{"retry-after", "7"}}, Chunks{{"{}"}}))
        .then(FakeAnswer::respond(200, {}, Chunks{{std::string(kNativeAnswer)}}));
    auto served = decision.run();
    ASSERT_TRUE(served.has_value()) << describe(served.error());
    const auto starts = decision.of(waterfall::kStartAttemptMethod);
    ASSERT_EQ(starts.size(), 2u);
    // Parsed instead of compared as text, so that each fact is checked by name. The size of 8 at
    // the end still catches a member that was added or dropped.
    const auto start = json::parse(starts[1]);
    ASSERT_TRUE(start.has_value());
    const auto& failure = start->at("failure").as_object();
    EXPECT_EQ(failure.at("failure_class"), "throttled");
    EXPECT_EQ(failure.at("retryable_same_deployment"), false);
    EXPECT_EQ(failure.at("failover_eligible"), false);
    EXPECT_EQ(failure.at("customer_owned"), false);
    EXPECT_EQ(failure.at("retry_after_seconds"), 7);
    EXPECT_EQ(failure.size(), 8u);
}

TEST(DecisionRung, AnsweredUsageIsSettledWhenTheAnswersFail) {
    Decision decision(DecisionWire::orbitalis);
    // With one attempt allowed in all, the bad answer has to end the request, and its settle is
    // the single one to look at.
    decision.admission.maximum_total_attempts = 1;
    decision.starts({reserve("att_1", 0)});
    // The body is sound JSON with readable usage, but the value 2 for q1 is refused where 0.25
    // passes in the other tests. The failure thus comes after parsing, when the tokens are already
    // known.
    decision.provider->then(FakeAnswer::respond(
        200, {}, Chunks{{R"({"answers":{"q1":{"type":"noul","noul":2}},"usage":{"input_tokens":12,"output_tokens":3}})"}}));
    auto served = decision.run();
    ASSERT_FALSE(served.has_value());
    ASSERT_EQ(decision.settles().size(), 1u);
    const std::string settled = decision.settles()[0];
    EXPECT_TRUE(settled.starts_with("att_1 failed final malformed_response: ")) << settled;
    // The provider did the work, so the failed attempt still reports 12 input and 3 output tokens.
    // Checking the answers before recording the usage would lose them.
    EXPECT_NE(settled.find(R"("input_tokens":12)"), std::string::npos) << settled;
    EXPECT_NE(settled.find(R"("output_tokens":3)"), std::string::npos) << settled;
}

// Each block builds its own fixture, so one block's replies cannot reach the next and the
// destructor checks each plane separately.
TEST(DecisionRung, TheDecisionLoopsOwnBreaches) {
    const std::string breach = "att_1 failed final internal: gateway decision wire contract failed";
    {
        SCOPED_TRACE("a rung of the other wire's dialect dials nothing");
        Decision decision(DecisionWire::orbitalis);
        // Changed after the constructor gave both rungs the right dialect. The mismatch has to be
        // found before dialling, which is why no request is recorded and the usage is null.
        decision.admission.route[0].dialect = "openai_responses";
        decision.admission.maximum_total_attempts = 1;
        decision.starts({reserve("att_1", 0)});
        auto served = decision.run();
        ASSERT_FALSE(served.has_value());
        // A failed attempt: the request ends with its failure's public error.
        EXPECT_EQ(describe(served.error()), describe(wire_failure().public_error()));
        EXPECT_TRUE(decision.provider->requests().empty());
        EXPECT_EQ(decision.settles(), std::vector<std::string>{breach + " usage=null"});
    }
    {
        SCOPED_TRACE("a rung time-out that is no duration");
        Decision decision(DecisionWire::openai);
        // A finite number, but as nanoseconds it is far beyond a 64-bit count, which ends near
        // 9.2e9 seconds. It has to be refused before it is converted to a duration.
        decision.admission.route[0].timeout_seconds = 1e20;
        decision.admission.maximum_total_attempts = 1;
        decision.starts({reserve("att_1", 0)});
        auto served = decision.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_TRUE(decision.provider->requests().empty());
        EXPECT_EQ(decision.settles(), std::vector<std::string>{breach + " usage=null"});
    }
    {
        SCOPED_TRACE("a reservation past the same-rung limit");
        Decision decision(DecisionWire::orbitalis);
        // Both reservations name depth 0 while the limit for one deployment is 1. The 401 lets the
        // request go on, so the loop does ask again and receives the forbidden second turn on rung
        // a.
        decision.starts({reserve("att_1", 0), reserve("att_2", 0)});
        decision.provider->then(FakeAnswer::respond(401, {}, Chunks{{"{}"}}));
        auto served = decision.run();
        ASSERT_FALSE(served.has_value());
        // Unlike the dialect breach above, this one ends with the plain internal error, because
        // the fault lies in the reservation and not in an attempt that was made.
        EXPECT_EQ(describe(served.error()), describe(errors::PublicError::internal()));
        // The second attempt is never dialled, yet it was reserved, so it needs a settle of its
        // own besides the one for att_1.
        EXPECT_EQ(decision.provider->requests().size(), 1u);
        const auto settles = decision.settles();
        ASSERT_EQ(settles.size(), 2u);
        EXPECT_EQ(settles[1], "att_2 failed final internal: gateway decision wire contract failed usage=null");
        // The guard has already moved to the second attempt when the breach is found, so the
        // settle goes out under att_2.
        EXPECT_EQ(decision.guard->attempt_id(), std::optional<std::string>("att_2"));
    }
    {
        SCOPED_TRACE("an unreadable reply is abandoned with the decision text");
        Decision decision(DecisionWire::orbitalis);
        // Cut-off JSON, so no attempt id can be read from it. With no attempt to settle, the loop
        // abandons the request by its request id.
        decision.starts({"[1,"});
        auto served = decision.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(decision.of("abandon"),
                  std::vector<std::string>{
                      R"({"request_id":"req_1","failure":{"failure_class":"internal","safe_message":"gateway decision wire contract failed"}})"});
    }
}

TEST(DecisionRung, DeadlinesAtTheStartAndAfterTheChecks) {
    {
        SCOPED_TRACE("no time left when the attempt begins");
        Decision decision(DecisionWire::orbitalis);
        // Already past when run starts. The attempt is still reserved, so it must be settled as a
        // time-out even though nothing is dialled.
        decision.deadline = rt::Clock::now() - 1s;
        decision.starts({reserve("att_1", 0)});
        auto served = decision.run();
        ASSERT_FALSE(served.has_value());
        EXPECT_EQ(describe(served.error()), describe(late_failure().public_error()));
        EXPECT_TRUE(decision.provider->requests().empty());
        EXPECT_EQ(decision.settles(), std::vector<std::string>{"att_1 failed final timeout: " +
                                                               std::string(kLateMessage) + " usage=null"});
    }
    {
        SCOPED_TRACE("a valid answer checked after the deadline");
        Decision decision(DecisionWire::orbitalis);
        // This block calls the rung directly and skips the loop, so the guard has to be given its
        // attempt by hand before the answer is read.
        decision.guard->rebind("att_1");
        // The deadline lies one millisecond back while the answer itself is valid. The time-out
        // can therefore come from nothing but the clock check in read.
        const DecisionRung rung(decision.admission, *decision.guard, rt::Clock::now() - 1ms);
        auto read = rung.read(waterfall::single::ProviderAnswer{{}, std::string(kNativeAnswer)});
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().failure_class, errors::FailureClass::timeout);
        EXPECT_EQ(read.error().safe_message, kLateMessage);
        // Its usage was observed all the same.
        const auto observed = decision.guard->observation().snapshot().usage;
        ASSERT_TRUE(observed.has_value());
        EXPECT_EQ(observed->output_tokens, 3u);
    }
}

TEST(DecisionRung, TheGateOnItsOwn) {
    // One rung serves all rows. Its billing flag is set anew in each pass, so no row depends on
    // the one before.
    waterfall::wire::DeploymentWire rung;
    rung.provider = "prov";
    struct Case {
        std::string name;
        bool rejected;
        bool retryable;
        bool failover;
        bool spent;
        bool customer;
        std::string expected;  // "<class> retryable failover customer"
    };
    // Rows 1 and 2 differ just in the rejection mark, which decides whether the two flags survive.
    // Row 3 adds a spent rung, which clears the retry there but leaves failover open. Row 4 shows
    // that customer billing alone does not make a transport failure the customer's.
    const std::vector<Case> cases = {
        {"not rejected: both flags cleared", false, true, true, false, false, "transport - - -"},
        {"rejected keeps its flags", true, true, true, false, false, "transport retryable failover -"},
        {"rejected on a spent rung is not retried there", true, true, true, true, false, "transport - failover -"},
        {"a customer-billed rung keeps other classes", false, true, true, false, true, "transport - - -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = errors::Failure::make(errors::FailureClass::transport, "t");
        failure.decision_provider_rejected = c.rejected;
        failure.retryable_same_deployment = c.retryable;
        failure.failover_eligible = c.failover;
        rung.billing_customer_managed = c.customer;
        const auto gated = gate_failure(failure, rung, c.spent);
        EXPECT_EQ(std::string(errors::failure_class_name(gated.failure_class)) +
                      (gated.retryable_same_deployment ? " retryable" : " -") +
                      (gated.failover_eligible ? " failover" : " -") + (gated.customer_owned ? " customer" : " -"),
                  c.expected);
    }
    // Quota is a class the customer can act on. With customer billing the gate marks the failure
    // as theirs and replaces the message "q" with one that names the provider, here "prov".
    auto quota = errors::Failure::make(errors::FailureClass::provider_quota, "q");
    rung.billing_customer_managed = true;
    const auto gated = gate_failure(quota, rung, false);
    EXPECT_TRUE(gated.customer_owned);
    EXPECT_EQ(gated.safe_message,
              "your connected prov account has exhausted its quota or has billing disabled; fund or enable the "
              "account at prov and resend");
}

TEST(DecisionRung, StrictParsing) {
    struct Case {
        std::string body;
        bool accepted;
    };
    // Repeated names are refused at any depth tried here, and the form feed is refused after the
    // value where space, tab, CR and LF pass. 1e400 is beyond the range of a double, and nesting
    // is accepted at 127 levels but not at 128.
    const std::vector<Case> cases = {
        {R"({"a":1})", true},        {" {\"a\":1} \t\r\n", true}, {R"({"a":1,"a":1})", false},
        {R"([{"a":{"b":1,"b":2}}])", false}, {R"({"a":1} x)", false},        {"{\"a\":1}\f", false},
        {"1e400", false},            {"", false},                  {std::string(127, '[') + std::string(127, ']'), true},
        {std::string(128, '[') + std::string(128, ']'), false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_answer(c.body);
        EXPECT_EQ(parsed.has_value(), c.accepted) << c.body;
        if (!parsed) {
            EXPECT_EQ(parsed.error().safe_message, kNotStrictJson);
            EXPECT_EQ(parsed.error().failure_class, errors::FailureClass::malformed_response);
            // Both flags are false from the start, so a parse failure offers neither a retry on
            // the same rung nor a general failover.
            EXPECT_FALSE(parsed.error().failover_eligible || parsed.error().retryable_same_deployment);
        }
    }
}

}  // namespace
}  // namespace qvn::route_decisions
