// One hosted tool-search round: the argument sent to the control plane, the two forms of its
// reply, the settlement of the attempt that asked for it, and the client's error when it fails.
#include "waterfall/ladder/search_round.hpp"

#include "settling_support.hpp"

#include "rt/race.hpp"
#include "rt/tracked.hpp"
#include "support/eventually.hpp"
#include "support/gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace qvn::waterfall {
namespace {

using namespace std::chrono_literals;
using search_round::Granted;
using search_round::Rejected;
using testing::Harness;
using testing::kRequestId;
using testing::Reply;
using tool_search::ToolSearchRound;
using tool_search::WithheldSearchCall;

// The tests check a tool-search round from text to settlement: they compare the argument built for
// the control plane, read replies in their accepted forms, and run whole negotiations against a
// scripted control plane. A negotiation test first scripts how the round and the settlement will
// be answered, then negotiates, then compares the client's result, the request's list of rounds
// and the count held by the attempt guard with the settlement arguments read back. The last two
// tests hold a scripted reply behind a gate, so that the request can leave while its round, or
// another call in its way, is still running.
const std::string kWire =
    R"({"provider":"acme","deployment_id":"dep_2","dialect":"openai_compatible","url":"https://api.example/v1",)"
    R"("headers":{},"timeout_seconds":30,"idempotency_key":"idem_2"})";
// Spliced unquoted into larger replies, so this has to stay a complete JSON object. The settlement
// tests expect the same class and message joined as "guardrail: search results were blocked".
const std::string kFailure = R"({"failure_class":"guardrail","safe_message":"search results were blocked"})";
const std::string kRound = R"({"call_id":"call_s1","query":"weather","matched":["get_weather"]})";
// The form testing::describe gives a public error: status, code, type, message, retry delay ("-"
// for none) and the unbilled flag. Comparing the whole line means a leaked message, a changed
// status or an added retry delay fails the test.
const std::string kGeneric =
    "500 internal_error api_error The gateway request failed. Retry the request; if this persists, ask the gateway "
    "operator to inspect the server logs. retry_after=- unbilled=0";

// The arguments are the raw text of the call, so a case can pass something that is not JSON.
WithheldSearchCall call(std::string id, std::string arguments) {
    return WithheldSearchCall{std::move(id), "tool_search", std::move(arguments), 0};
}

// Stands for a round that took place before the one under test. The query "earlier" sets it apart
// from the "weather" of kRound, and the members not assigned here keep their defaults.
ToolSearchRound round_named(std::string call_id) {
    ToolSearchRound round;
    round.call_id = std::move(call_id);
    round.query = "earlier";
    return round;
}

// The comparison is of plain strings, so key order, spacing and the writing of absent values as
// null are all part of what is fixed here.
TEST(SearchRoundArgument, TextsByteForByte) {
    events::Usage partial;
    partial.input_tokens = 120;
    partial.output_tokens = 8;
    // Starts from the partial counts so that the two usage rows differ in just the optional ones.
    // The zero for reasoning tokens shows that a known zero is written as 0, whereas the same
    // count left unset in the partial row is written as null.
    events::Usage full = partial;
    full.cached_input_tokens = 100;
    full.cache_creation_input_tokens = 4;
    full.cache_creation_1h_input_tokens = 2;
    full.reasoning_tokens = 0;
    full.billed_units = events::BilledUnits{};
    struct Case {
        std::string name;
        std::size_t depth;
        std::uint32_t round;
        std::vector<WithheldSearchCall> calls;
        std::optional<events::Usage> usage;
        std::string expected;
    };
    // Absent usage is a single null, while present usage lists six counts with null for each unset
    // one. Argument texts travel as JSON strings: the spaces inside { "pattern" : "^get_" }
    // survive, its quotes gain backslashes, and "not json at all" goes through untouched. The c9
    // call stays ahead of c2, so calls are not sorted.
    const std::vector<Case> cases = {
        {"first round without usage", 0, 1, {call("c1", R"({"query":"weather"})")}, std::nullopt,
         R"({"request_id":"req_1","route_depth":0,"round":1,"calls":[{"call_id":"c1","name":"tool_search",)"
         R"("arguments":"{\"query\":\"weather\"}"}],"usage":null})"},
        {"input and output only", 2, 3, {}, partial,
         R"({"request_id":"req_1","route_depth":2,"round":3,"calls":[],"usage":{"input_tokens":120,)"
         R"("output_tokens":8,"cached_input_tokens":null,"cache_creation_input_tokens":null,)"
         R"("cache_creation_1h_input_tokens":null,"reasoning_tokens":null}})"},
        {"every count, billed units not sent", 1, 2, {}, full,
         R"({"request_id":"req_1","route_depth":1,"round":2,"calls":[],"usage":{"input_tokens":120,)"
         R"("output_tokens":8,"cached_input_tokens":100,"cache_creation_input_tokens":4,)"
         R"("cache_creation_1h_input_tokens":2,"reasoning_tokens":0}})"},
        {"provider order, argument texts unparsed", 0, 1,
         {call("c9", R"({ "pattern" : "^get_" })"), call("c2", "not json at all")}, std::nullopt,
         R"({"request_id":"req_1","route_depth":0,"round":1,"calls":[)"
         R"({"call_id":"c9","name":"tool_search","arguments":"{ \"pattern\" : \"^get_\" }"},)"
         R"({"call_id":"c2","name":"tool_search","arguments":"not json at all"}],"usage":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(search_round::round_argument(kRequestId, c.depth, c.round, c.calls, c.usage), c.expected) << c.name;
}

// A reply that satisfies both forms counts as a rejection. For example, a failure with an empty
// rounds list next to a full wire reads as rejected, so a wire sent along with a complete
// rejection does not grant the round.
TEST(SearchRoundReply, TwoFormsRejectionFirst) {
    const std::string w = kWire;
    const std::string f = kFailure;
    const std::string r = kRound;
    struct Case {
        std::string text;
        std::string form;  // "rejected", "granted" or "unreadable"
        // Rows that leave out the last two values expect no rounds and not exhausted. Unreadable
        // rows rely on this too, because the loop then keeps its own zero and false.
        std::size_t rounds = 0;
        bool exhausted = false;
    };
    // Both forms may come as an object or as an array whose members go by position. An unknown key
    // such as "note" and whitespace around the value are accepted, but a second value after the
    // first is not. "rounds" belongs to both forms, so repeating it leaves nothing readable even
    // with a good wire. Inside a round a repeated "call_id" breaks the reply, while a repeated key
    // within a "matched_tools" entry does not.
    const std::vector<Case> cases = {
        {R"({"wire":)" + w + "}", "granted"},
        {R"({"wire":)" + w + R"(,"rounds":[)" + r + "," + r + R"(],"exhausted":true,"note":1})", "granted", 2, true},
        {" \n" + std::string(R"({"wire":)") + w + "}\t\n", "granted"},
        {"[" + w + ",[" + r + "]]", "granted", 1},
        {R"({"inspection_failure":)" + f + R"(,"rounds":[)" + r + "]}", "rejected", 1},
        {R"({"inspection_failure":)" + f + R"(,"rounds":[],"wire":)" + w + "}", "rejected", 0},
        {"[" + f + ",[" + r + "]]", "rejected", 1},
        // The rejection form is missing its rounds: the failure is ignored by the granted form.
        {R"({"inspection_failure":)" + f + R"(,"wire":)" + w + "}", "granted"},
        // A key repeated breaks only the form it belongs to.
        {R"({"inspection_failure":)" + f + R"(,"rounds":[],"wire":)" + w + R"(,"wire":)" + w + "}", "rejected"},
        {R"({"inspection_failure":)" + f + R"(,"inspection_failure":)" + f + R"(,"rounds":[],"wire":)" + w + "}",
         "granted"},
        {R"({"inspection_failure":)" + f + R"(,"rounds":[],"rounds":[],"wire":)" + w + "}", "unreadable"},
        {R"({"inspection_failure":)" + f + R"(,"rounds":[{"call_id":"a","call_id":"b"}]})", "unreadable"},
        {R"({"inspection_failure":)" + f + R"(,"rounds":[{"call_id":"a","matched_tools":[{"n":1,"n":2}]}]})",
         "rejected", 1},
        {R"({"wire":)" + w + R"(,"wire":)" + w + "}", "unreadable"},
        {R"({"inspection_failure":)" + f + "}", "unreadable"},
        {R"({"inspection_failure":null,"rounds":[]})", "unreadable"},
        {R"({"inspection_failure":{"safe_message":"x"},"rounds":[]})", "unreadable"},
        {R"({"wire":{"provider":"acme"}})", "unreadable"},
        {R"({"wire":)" + w + "} {}", "unreadable"},
        {"{}", "unreadable"},
        {"not json", "unreadable"},
        {"", "unreadable"},
    };
    // The reply is reduced to a form name and two plain values, so that one set of comparisons
    // serves all three outcomes.
    for (const auto& c : cases) {
        auto reply = search_round::read_round_reply(c.text);
        std::string form = "unreadable";
        std::size_t rounds = 0;
        bool exhausted = false;
        if (reply) {
            if (const auto* rejected = std::get_if<Rejected>(&*reply)) {
                form = "rejected";
                rounds = rejected->rounds.size();
            } else {
                // Reached when the reply is not a rejection. std::get would throw if the variant
                // held anything but Granted, so a further form would show up here as a failed
                // test.
                const auto& granted = std::get<Granted>(*reply);
                form = "granted";
                rounds = granted.rounds.size();
                exhausted = granted.exhausted;
            }
        }
        EXPECT_EQ(form, c.form) << c.text;
        EXPECT_EQ(rounds, c.rounds) << c.text;
        EXPECT_EQ(exhausted, c.exhausted) << c.text;
    }
}

TEST(SearchRoundReply, MembersAreReadIntoTheirRecords) {
    auto rejected = search_round::read_round_reply(R"({"inspection_failure":)" + kFailure + R"(,"rounds":[)" +
                                                   kRound + "]}");
    // Fatal on purpose: the next line dereferences the result, which is undefined when it holds an
    // error.
    ASSERT_TRUE(rejected.has_value());
    const auto& r = std::get<Rejected>(*rejected);
    // The failure is compared as "class: message", which covers both of its members in one check.
    EXPECT_EQ(testing::describe(r.inspection_failure), "guardrail: search results were blocked");
    ASSERT_EQ(r.rounds.size(), 1u);
    EXPECT_EQ(r.rounds[0].call_id, "call_s1");
    EXPECT_EQ(r.rounds[0].matched, std::vector<std::string>{"get_weather"});

    // This reply has no "exhausted" key, which a granted reply may leave out.
    auto granted = search_round::read_round_reply(R"({"wire":)" + kWire + R"(,"rounds":[)" + kRound + "]}");
    ASSERT_TRUE(granted.has_value());
    const auto& g = std::get<Granted>(*granted);
    EXPECT_EQ(g.wire.deployment_id, "dep_2");
    EXPECT_EQ(g.wire.idempotency_key, "idem_2");
    ASSERT_EQ(g.rounds.size(), 1u);
    EXPECT_EQ(g.rounds[0].query, "weather");
}

// The marker text sits where a failure object belongs, so the reader has to refuse it. The error
// text is then searched for the marker, since a parser message that echoed its input would carry
// reply content along.
TEST(SearchRoundReply, ErrorsNeverQuoteTheReply) {
    auto reply = search_round::read_round_reply(R"({"inspection_failure":"secret-token-123"})");
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().find("secret-token-123"), std::string::npos) << reply.error();
}

TEST(SearchRoundBudget, ExhaustedIsAnInternalFailure) {
    const errors::Failure f = search_round::budget_exhausted();
    EXPECT_EQ(testing::describe(f), "internal: gateway tool search round budget exhausted");
    // The failure must allow neither a retry on the same deployment nor failover, and must not be
    // put down to the customer. The flags are joined, so one being set fails the line.
    EXPECT_FALSE(f.retryable_same_deployment || f.failover_eligible || f.customer_owned ||
                 f.decision_provider_rejected);
    EXPECT_FALSE(f.rejected_parameter || f.provider_detail || f.retry_after_seconds || f.refusal_reason ||
                 f.rate_limit_headers);
}

// What one negotiation answered and left behind.
struct Negotiated {
    std::expected<Granted, errors::PublicError> result;
    // The list as negotiate left it: the rounds passed in, followed by those the reply reported.
    std::vector<ToolSearchRound> rounds;
    // Read from the guard after the negotiation. It is the count the settlement reports, so tests
    // compare it with both the list and the settlement.
    std::uint32_t tool_search_requests = 0;
};

// Runs one negotiation to its end on the harness's runtime. The numbers 1 and 2 given to the call
// must agree with the route depth 1 and round 2 that the granted test expects in the argument
// sent.
Negotiated negotiate(Harness& h, std::vector<ToolSearchRound> rounds, std::optional<events::Usage> usage = {}) {
    const std::vector<WithheldSearchCall> calls = {call("c1", R"({"query":"weather"})")};
    std::vector<std::string> tool_names = {"get_time"};
    // There are two layers of result: the outer one tells whether the coroutine came back with an
    // answer, the inner one whether that answer is a grant or a public error. The list is handed
    // over as a named variable because the negotiation appends to it.
    auto result = h.plane.runtime.block_on(
        search_round::negotiate(h.context, *h.guard, calls, std::move(tool_names), 1, std::move(usage), rounds, 2));
    EXPECT_TRUE(result.has_value());
    // The "not run" error fills the result until a real one replaces it, so a coroutine that gave
    // no answer shows up plainly in the caller's comparison. The check above is non-fatal because
    // GoogleTest's fatal assertions cannot be used in a function that returns a value.
    Negotiated out{std::unexpected(errors::PublicError::make(0, "not run", "", "")), std::move(rounds),
                   h.guard->tool_search_requests()};
    if (result) out.result = std::move(*result);
    return out;
}

// Puts a grant and an error into one string, so a test expecting "granted dep_2" prints the whole
// error when it gets one instead.
std::string describe(const std::expected<Granted, errors::PublicError>& result) {
    return result ? "granted " + result->wire.deployment_id : testing::describe(result.error());
}

TEST(SearchRoundNegotiation, GrantedRoundSettlesCompletedNotFinal) {
    Harness h;
    h.accept_settlements();
    // The same round is reported twice under one call id. Both are kept and counted, so rounds are
    // not merged by id.
    h.plane.control->script("tool_search_round", Reply::text(R"({"wire":)" + kWire + R"(,"rounds":[)" + kRound +
                                                             "," + kRound + R"(],"exhausted":true})"));
    events::Usage usage;
    usage.input_tokens = 50;
    usage.output_tokens = 4;
    auto n = negotiate(h, {round_named("call_s0")}, usage);
    ASSERT_EQ(describe(n.result), "granted dep_2");
    EXPECT_TRUE(n.result->exhausted);
    EXPECT_EQ(n.result->rounds.size(), 2u);
    // The earlier round stays first; the reply's follow in its order.
    ASSERT_EQ(n.rounds.size(), 3u);
    EXPECT_EQ(n.rounds[0].call_id, "call_s0");
    EXPECT_EQ(n.rounds[1].call_id, "call_s1");
    // One earlier round plus the two reported by the reply. The grant itself holds just the
    // reply's two.
    EXPECT_EQ(n.tool_search_requests, 3u);

    // The order matters: the attempt is settled after the round has been answered, because the
    // answer decides the outcome.
    EXPECT_EQ(h.methods(), (std::vector<std::string>{"tool_search_round", "settle"}));
    EXPECT_EQ(h.arguments_of("tool_search_round"),
              std::vector<std::string>{search_round::round_argument(
                  kRequestId, 1, 2, std::vector<WithheldSearchCall>{call("c1", R"({"query":"weather"})")}, usage)});
    const auto settlements = h.settlements();
    ASSERT_EQ(settlements.size(), 1u);
    // Completed without finalize: the attempt that asked for the search is done, but the request
    // goes on with the granted wire.
    EXPECT_EQ(settlements[0].outcome, "completed");
    EXPECT_FALSE(settlements[0].finalize);
    // This is the text read_settlement gives for a JSON null, not a failure with that name.
    EXPECT_EQ(settlements[0].failure, "null");
    // The names come from the list given to negotiate. The withheld "tool_search" call is not
    // among them.
    EXPECT_EQ(settlements[0].tool_names, R"(["get_time"])");
    EXPECT_NE(settlements[0].usage.find(R"("input_tokens":50)"), std::string::npos) << settlements[0].usage;
}

// A rejected round settles failed and final with the inspection failure; the client gets that
// failure's error after the boundary, and the response limit its own.
TEST(SearchRoundNegotiation, RejectedRoundSettlesTheInspectionFailure) {
    test::LockedDiag diag;  // the malformed row's boundary writes its diagnostic
    // Taken through the boundary by hand, since the client's error for this class is expected to
    // be the one that comes after it. The settlement still has to carry the original
    // "malformed_response: bad bytes".
    auto malformed = errors::Failure::make(errors::FailureClass::malformed_response, "bad bytes").boundary();
    // Each row pairs the failure as the reply sends it with two separate results: the text the
    // settlement records and the error line the client gets.
    struct Case {
        std::string failure;
        std::string settled;
        std::string error;
    };
    const std::vector<Case> cases = {
        {kFailure, "guardrail: search results were blocked",
         testing::describe(errors::Failure::make(errors::FailureClass::guardrail, "search results were blocked")
                               .public_error())},
        {R"({"failure_class":"provider_internal","safe_message":"provider output exceeded the gateway response limit"})",
         "provider_internal: provider output exceeded the gateway response limit",
         "502 provider_output_too_large api_error Provider output exceeded the gateway response limit. Request less "
         "output, for example with a lower max_tokens value. retry_after=- unbilled=0"},
        {R"({"failure_class":"malformed_response","safe_message":"bad bytes"})", "malformed_response: bad bytes",
         testing::describe(malformed.public_error())},
    };
    for (const auto& c : cases) {
        Harness h;
        h.accept_settlements();
        h.plane.control->script("tool_search_round",
                                Reply::text(R"({"inspection_failure":)" + c.failure + R"(,"rounds":[)" + kRound + "]}"));
        auto n = negotiate(h, {round_named("call_s0")});
        EXPECT_EQ(describe(n.result), c.error) << c.failure;
        EXPECT_EQ(n.rounds.size(), 2u);
        // A rejected round has still been run, so it counts: one earlier plus one reported makes
        // two, in the guard and in the settlement alike.
        EXPECT_EQ(n.tool_search_requests, 2u);
        const auto settlements = h.settlements();
        ASSERT_EQ(settlements.size(), 1u);
        EXPECT_EQ(settlements[0].outcome, "failed");
        EXPECT_TRUE(settlements[0].finalize);
        EXPECT_EQ(settlements[0].failure, c.settled);
        EXPECT_EQ(settlements[0].tool_search_requests, 2u);
    }
}

// Neither the control plane's error nor anything of an unreadable reply reaches the client.
TEST(SearchRoundNegotiation, FailedRoundIsTheGenericInternalError) {
    struct Case {
        std::string name;
        // A string is scripted as the reply's text; a public error makes the control plane answer
        // with that error.
        std::variant<std::string, errors::PublicError> reply;
    };
    const std::vector<Case> cases = {
        {"client-class error", errors::PublicError::make(400, "bad_round", "Your round was bad.", "invalid_request_error")},
        {"unavailable", errors::PublicError::make(503, "busy", "Busy.", "api_error")},
        {"inspection failure only", R"({"inspection_failure":)" + kFailure + "}"},
        {"wire twice", R"({"wire":)" + kWire + R"(,"wire":)" + kWire + "}"},
        {"not json", "<html>"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.accept_settlements();
        if (const auto* text = std::get_if<std::string>(&c.reply)) {
            h.plane.control->script("tool_search_round", Reply::text(*text));
        } else {
            h.plane.control->script("tool_search_round", Reply::error(std::get<errors::PublicError>(c.reply)));
        }
        auto n = negotiate(h, {round_named("call_s0")});
        // The 400 and the 503 both end in the same 500, so neither the status nor the message of
        // the control plane's error gets through.
        EXPECT_EQ(describe(n.result), kGeneric) << c.name;
        EXPECT_EQ(n.rounds.size(), 1u) << c.name;
        // No round could be read, so the earlier one remains the whole count.
        EXPECT_EQ(n.tool_search_requests, 1u) << c.name;
        const auto settlements = h.settlements();
        ASSERT_EQ(settlements.size(), 1u) << c.name;
        EXPECT_EQ(settlements[0].outcome, "failed");
        EXPECT_TRUE(settlements[0].finalize);
        EXPECT_EQ(settlements[0].failure, "internal: gateway tool search round failed");
        EXPECT_EQ(settlements[0].tool_search_requests, 1u);
    }
}

TEST(SearchRoundNegotiation, FailedFirstRoundReportsNoSearchRequests) {
    Harness h;
    h.accept_settlements();
    h.plane.control->script("tool_search_round", Reply::text("[]"));
    auto n = negotiate(h, {});
    EXPECT_EQ(describe(n.result), kGeneric);
    // The guard's count is zero, yet the settlement below has no value at all: read_settlement
    // leaves it empty when the key is missing from the argument. A count of zero is thus left out
    // and not sent as 0.
    EXPECT_EQ(n.tool_search_requests, 0u);
    ASSERT_EQ(h.settlements().size(), 1u);
    EXPECT_EQ(h.settlements()[0].tool_search_requests, std::nullopt);
}

// The rounds a reply brought stay in the request's list even when the settlement is refused.
TEST(SearchRoundNegotiation, RefusedSettlementOfAGrantedRound) {
    test::LockedDiag diag;
    Harness h;
    h.refuse_settlements();
    h.plane.control->script("tool_search_round", Reply::text(R"({"wire":)" + kWire + R"(,"rounds":[)" + kRound + "]}"));
    auto n = negotiate(h, {round_named("call_s0")});
    // The wire was granted, but a refused settlement turns the result into the generic error, so
    // the client does not go on from an attempt whose settlement was not accepted.
    EXPECT_EQ(describe(n.result), kGeneric);
    EXPECT_EQ(n.rounds.size(), 2u);
    EXPECT_EQ(n.tool_search_requests, 2u);
    // A refused settlement is tried again, so there may be several. Each try must repeat the same
    // outcome, and giving up must not turn it into a failed or final one.
    for (const auto& s : h.settlements()) {
        EXPECT_EQ(s.outcome, "completed");
        EXPECT_FALSE(s.finalize);
    }
    EXPECT_FALSE(diag.of("settlement_give_up").empty());
}

TEST(SearchRoundNegotiation, RefusedSettlementOfARejectedRound) {
    test::LockedDiag diag;
    Harness h;
    h.refuse_settlements();
    h.plane.control->script("tool_search_round",
                            Reply::text(R"({"inspection_failure":)" + kFailure + R"(,"rounds":[)" + kRound + "]}"));
    auto n = negotiate(h, {});
    // The guardrail error is not what the client sees here: the refused settlement takes its
    // place, while the tries themselves still carry the guardrail failure.
    EXPECT_EQ(describe(n.result), kGeneric);
    EXPECT_EQ(n.rounds.size(), 1u);
    EXPECT_EQ(n.tool_search_requests, 1u);
    for (const auto& s : h.settlements()) {
        EXPECT_EQ(s.outcome, "failed");
        EXPECT_TRUE(s.finalize);
        EXPECT_EQ(s.failure, "guardrail: search results were blocked");
    }
    EXPECT_EQ(diag.of("settlement_give_up").size(), 1u);
}

// Asks for the second round of a request that counted one before it, and leaves it after `after`
// (the host still running it).
void leave_second_round(Harness& h, rt::Duration after) {
    std::vector<ToolSearchRound> rounds = {round_named("call_s0")};
    // Brings the guard's count in line with the one earlier round in the list; the tests add the
    // late rounds to this 1.
    h.guard->tool_search_requests() = 1;
    const std::vector<WithheldSearchCall> calls = {call("c1", R"({"query":"weather"})")};
    // The deadline adds a layer to the result: the outer value says the wait ended normally, and
    // an empty inner one says that time ran out before the round answered.
    auto left = h.plane.runtime.block_on(rt::with_deadline(
        search_round::negotiate(h.context, *h.guard, calls, {"get_time"}, 1, std::nullopt, rounds, 2),
        rt::Clock::now() + after));
    // A fatal assertion in a helper ends just the helper, so the calling test would carry on.
    ASSERT_TRUE(left.has_value());
    EXPECT_FALSE(left->has_value()) << "the round was to be left before it answered";
}

// The request leaves the round while the host runs it, and then ends: the client leaves (the
// guard is released), or the request settles the asking attempt itself (the input gate failed).
// Either settlement waits for the host's answer and carries the tool-search count the round
// would have set (the rounds the host's answer reports added to the earlier ones; none for an
// answer that is no round reply), with the outcome its own ending gives.
TEST(SearchRoundNegotiation, ARoundAnsweredAfterTheRequestLeftIsCounted) {
    struct Case {
        std::string name;
        std::optional<std::string> reply;  // none: the host raises
        // One earlier round plus what the held reply reports: two rounds give 3, none gives 1. An
        // error or an unreadable reply also leaves 1.
        std::optional<std::uint32_t> settled_count;
    };
    const std::vector<Case> cases = {
        {"granted with two rounds", R"({"wire":)" + kWire + R"(,"rounds":[)" + kRound + "," + kRound + "]}", 3},
        {"granted with none", R"({"wire":)" + kWire + "}", 1},
        {"rejected with one round", R"({"inspection_failure":)" + kFailure + R"(,"rounds":[)" + kRound + "]}", 2},
        {"the host raises", std::nullopt, 1},
        {"unreadable", "[]", 1},
    };
    for (const auto& c : cases) {
        // Five replies with two endings make ten harnesses, each waiting at least 300 ms for the
        // deadline and 50 ms for the check below, so the test takes some seconds by design.
        for (const bool released : {true, false}) {
            const std::string name = c.name + (released ? ", released" : ", settled");
            Harness h;
            h.accept_settlements();
            auto gate = std::make_shared<test::Gate>();
            if (c.reply) {
                h.plane.control->script("tool_search_round", Reply::text(*c.reply).held_by(gate));
            } else {
                h.plane.control->script("tool_search_round",
                                        Reply::error(errors::PublicError::internal()).held_by(gate));
            }
            leave_second_round(h, 300ms);
            // Shows that the host did receive the round before the request left, and that leaving
            // it has not settled anything yet.
            EXPECT_EQ(h.methods(), std::vector<std::string>{"tool_search_round"}) << name;
            std::thread settling;
            if (released) {
                // The request's task goes: the guard is released while the host still runs the round.
                h.guard.reset();
            } else {
                // This settlement blocks until the round is answered. On the test's own thread it
                // would hold up the release of the gate it is waiting for, and neither would ever
                // finish.
                settling = std::thread([&h] {
                    auto blocked = errors::Failure::make(errors::FailureClass::guardrail, "blocked");
                    h.plane.runtime.block_on(h.guard->fail_before_release(std::move(blocked)));
                });
            }
            // Gives a settlement that does not wait the time to arrive and be caught. Without the
            // pause the next check could pass just because it ran first.
            std::this_thread::sleep_for(50ms);
            EXPECT_TRUE(h.settlements().empty()) << name << ": settled before the round's answer";
            gate->release();
            // Joined before any fatal assertion or the end of the harness, since the thread uses
            // the harness by reference and destroying a joinable std::thread terminates the
            // program.
            if (settling.joinable()) settling.join();
            // In the released case no thread is joined, so this is the wait that lets the guard's
            // settlement arrive before it is read back.
            EXPECT_TRUE(h.plane.settled()) << name;
            const auto settlements = h.settlements();
            ASSERT_EQ(settlements.size(), 1u) << name;
            EXPECT_TRUE(settlements[0].finalize) << name;
            EXPECT_EQ(settlements[0].outcome, "failed") << name;
            // The late answer affects the count alone. Even a granted round leaves the outcome
            // failed, with the failure of whichever ending took place.
            EXPECT_EQ(settlements[0].failure, released ? "cancelled: gateway request was cancelled" : "guardrail: blocked")
                << name;
            EXPECT_EQ(settlements[0].tool_search_requests, c.settled_count) << name;
        }
    }
}

// Takes the shared pointer by value, so the coroutine keeps the bridge alive for as long as the
// call is held.
boost::asio::awaitable<void> call_busy(std::shared_ptr<bridge::Bridge> bridge) {
    co_await bridge->call("busy", "{}");
}

// A round the request withdrew before the host saw it (the bridge busy) adds nothing and keeps
// the release's settlement from waiting.
TEST(SearchRoundNegotiation, ARoundWithdrawnBeforeTheHostSawItAddsNothing) {
    test::PlaneShape shape;
    shape.bridge_threads = 1;
    Harness h(shape);
    h.accept_settlements();
    auto gate = std::make_shared<test::Gate>();
    h.plane.control->script("busy", Reply::text("{}").held_by(gate));
    // Scripted with one round so that the test can tell the cases apart: had the host run it, the
    // count would be 2 and not 1.
    h.plane.control->script("tool_search_round", Reply::text(R"({"wire":)" + kWire + R"(,"rounds":[)" + kRound + "]}"));
    // The one bridge permit is taken by another call.
    rt::spawn_tracked(h.plane.runtime.executor(), h.plane.in_flight, call_busy(h.plane.bridge));
    // The busy call has to be at the host before the round is asked for; otherwise the round might
    // take the single permit first.
    ASSERT_TRUE(test::eventually([&] { return h.plane.control->methods().size() == 1; }));
    leave_second_round(h, 100ms);
    h.guard.reset();
    // Opened before the wait below, because the busy call is tracked as in flight and cannot end
    // while its reply is held.
    gate->release();
    EXPECT_TRUE(h.plane.settled());
    // The missing "tool_search_round" is the proof that the withdrawn call did not reach the host,
    // even after the permit came free.
    EXPECT_EQ(h.methods(), (std::vector<std::string>{"busy", "settle"}));
    ASSERT_EQ(h.settlements().size(), 1u);
    EXPECT_EQ(h.settlements()[0].tool_search_requests, 1u);
}

}  // namespace
}  // namespace qvn::waterfall
