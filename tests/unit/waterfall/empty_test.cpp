// Attempts that ended before any client-visible output: the empty-completion failure, and the
// settlement of a legitimate answer without output (guardrail, "remember", "settle").
#include "waterfall/ladder/empty.hpp"

#include "guardrails/output.hpp"
#include "guardrails/plan.hpp"
#include "hosted/tool_search_prelude.hpp"
#include "settling_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::waterfall {
namespace {

using events::Event;
using Events = std::vector<Event>;
using testing::Harness;
using testing::kRequestId;
using testing::Reply;
using testing::Settlement;
using testing::views;

// Written out here instead of being taken from the code under test, so a change of the
// client-visible wording has to be made in both places.
constexpr std::string_view kEmptyMessage =
    "the model ended its turn without producing any output; adjust the request (for example, end the conversation "
    "on a user turn or ask for a text answer) and resend";
// The tests compare this text byte for byte with what the control plane received, so a parse and
// rewrite that changed a single byte would be noticed.
constexpr std::string_view kRemember = R"({"request_id":"req_1","store":{"turn":1}})";
// A settled failure reads as class name, colon and safe message; here the class is "guardrail".
constexpr std::string_view kBlockedSettled = "guardrail: The request was blocked by a gateway guardrail.";

// Sets only the two counts the tests vary; the other fields of Usage keep their defaults.
events::Usage usage_of(std::uint64_t input, std::uint64_t output) {
    events::Usage usage;
    usage.input_tokens = input;
    usage.output_tokens = output;
    return usage;
}

// One call of settle_output_less and what it gave.
struct Call {
    // The defaults describe the smallest possible answer: no usage, nothing withheld, no tools and
    // a Completed terminal. Call{} is therefore a full call by itself, and a test sets only what
    // it is about.
    std::optional<events::Usage> usage;
    Events events;
    std::vector<std::string> tool_names;
    Event terminal = Event::Completed{};
    std::vector<tool_search::ToolSearchRound> rounds;
    std::size_t depth = 0;
    bool repaired = false;
};

// Takes the call by value because its parts are moved into settle_output_less. The test's own Call
// stays intact, which the guardrail test relies on when it reads call.rounds after the run.
attempt::AttemptOutcome run(Harness& h, Call call) {
    auto result = h.plane.runtime.block_on(empty::settle_output_less(
        std::move(call.usage), std::move(call.events), std::move(call.tool_names), std::move(call.terminal),
        h.context, *h.guard, std::move(call.rounds), call.depth, call.repaired));
    EXPECT_TRUE(result.has_value());
    // A run without a value is reported by the line above and then stands as Internal, so the test
    // can go on without reading an empty result.
    if (!result) return attempt::Internal{};
    return std::move(*result);
}

// Turns an outcome into one text, so a mismatch prints what came instead. A rejection includes the
// described error, so comparing the text compares the client error too.
std::string outcome_name(const attempt::AttemptOutcome& outcome) {
    if (std::holds_alternative<SettledAttempt>(outcome)) return "settled";
    if (std::holds_alternative<attempt::Internal>(outcome)) return "internal";
    if (const auto* rejected = std::get_if<attempt::Rejected>(&outcome))
        return "rejected " + testing::describe(rejected->error);
    // No test expects this text, so an outcome of another kind fails wherever it turns up.
    return "other";
}

// The image flag turns off both ways of trying again, the same deployment and the next rung, while
// class and message stay the same.
TEST(EmptyCompletionFailure, ImageRungsAreNotRetried) {
    for (bool image : {false, true}) {
        const errors::Failure f = empty::empty_completion_failure(image);
        EXPECT_EQ(f.failure_class, errors::FailureClass::empty_completion);
        EXPECT_EQ(f.safe_message, kEmptyMessage);
        EXPECT_EQ(f.safe_message.size(), 160u);
        EXPECT_EQ(f.retryable_same_deployment, !image);
        EXPECT_EQ(f.failover_eligible, !image);
        EXPECT_FALSE(f.customer_owned || f.decision_provider_rejected);
        EXPECT_FALSE(f.rejected_parameter || f.provider_detail || f.retry_after_seconds || f.rate_limit_headers ||
                     f.refusal_reason);
    }
}

// The terminal decides the settled outcome; the answer is the events, the usage, the terminal.
TEST(OutputLessSettlement, TerminalsSettleAsCompletedOrIncomplete) {
    struct Case {
        std::string name;
        Event terminal;
        std::string outcome;
    };
    const std::vector<Case> cases = {
        {"completed", Event::Completed{}, "completed"},
        {"incomplete", Event::Incomplete{}, "incomplete"},
        {"paused turn", Event::PausedTurn{}, "completed"},
        {"stop sequence", Event::CompletedAtStopSequence{"END"}, "completed"},
    };
    // A new harness per case keeps the recorded calls and settlements of one terminal apart from
    // those of the next.
    for (const auto& c : cases) {
        Harness h;
        h.accept_settlements();
        Call call;
        call.usage = usage_of(12, 0);
        call.tool_names = {"lookup"};
        call.terminal = c.terminal;
        call.rounds = {};
        // Depth and the repaired flag differ from their defaults, so finding them in the settled
        // attempt shows that they were passed through.
        call.depth = 2;
        call.repaired = true;
        auto outcome = run(h, call);
        ASSERT_EQ(outcome_name(outcome), "settled") << c.name;
        const auto& settled = std::get<SettledAttempt>(outcome);
        // With nothing withheld, the answer is the usage event followed by the very terminal that
        // was given. A paused turn or a stop sequence settles as "completed" but still reaches the
        // client as its own event.
        EXPECT_EQ(views(settled.events), views({Event::Usage{usage_of(12, 0)}, c.terminal})) << c.name;
        EXPECT_TRUE(settled.rounds.empty());
        EXPECT_EQ(settled.depth, 2u);
        EXPECT_TRUE(settled.repaired);
        EXPECT_FALSE(settled.empty_completion);
        // No output guardrail and no prepared "remember": the settlement is the only call.
        EXPECT_EQ(h.methods(), std::vector<std::string>{"settle"}) << c.name;
        const auto settlements = h.settlements();
        ASSERT_EQ(settlements.size(), 1u);
        EXPECT_EQ(settlements[0].outcome, c.outcome) << c.name;
        EXPECT_TRUE(settlements[0].finalize);
        // "null" is the JSON text of an absent failure, not a missing member.
        EXPECT_EQ(settlements[0].failure, "null");
        EXPECT_EQ(settlements[0].tool_names, R"(["lookup"])");
        EXPECT_NE(settlements[0].usage.find(R"("input_tokens":12)"), std::string::npos) << settlements[0].usage;
    }
}

// Order of the answer: withheld events, then usage if there is one, then the terminal. This call
// has no usage, so the Usage event is left out and the settlement says null, not zero tokens.
TEST(OutputLessSettlement, WithheldEventsComeFirstAndNoUsageAddsNoUsageEvent) {
    Harness h;
    h.accept_settlements();
    Call call;
    call.events = {Event::ReasoningTextDelta{"thinking"}};
    auto outcome = run(h, call);
    ASSERT_EQ(outcome_name(outcome), "settled");
    EXPECT_EQ(views(std::get<SettledAttempt>(outcome).events),
              views({Event::ReasoningTextDelta{"thinking"}, Event::Completed{}}));
    ASSERT_EQ(h.settlements().size(), 1u);
    EXPECT_EQ(h.settlements()[0].usage, "null");
}

TEST(OutputLessSettlement, PreparedRememberIsSentUnchangedAndItsReplyIgnored) {
    Harness h;
    h.accept_settlements();
    // The reply has a member nobody expects, and the attempt still settles normally: only success
    // or failure of the call counts.
    h.plane.control->script("remember", Reply::text(R"({"ignored":true})"));
    // Setting remember_text is what causes the "remember" call; the tests that leave it unset see
    // "settle" without it.
    h.context.remember_text = std::string(kRemember);
    auto outcome = run(h, Call{});
    EXPECT_EQ(outcome_name(outcome), "settled");
    // "remember" goes before "settle", so its result is known by the time the attempt is settled.
    EXPECT_EQ(h.methods(), (std::vector<std::string>{"remember", "settle"}));
    EXPECT_EQ(h.arguments_of("remember"), std::vector<std::string>{std::string(kRemember)});
}

// A failed "remember" still settles the attempt; the client then gets the control plane's error.
TEST(OutputLessSettlement, FailedRememberSettlesThenRejectsWithItsError) {
    Harness h;
    h.accept_settlements();
    auto error = errors::PublicError::make(409, "conversation_conflict", "The conversation moved on.",
                                           "invalid_request_error");
    // The param is checked separately below, to show that the control plane's error reaches the
    // outcome whole.
    error.param = "previous_response_id";
    h.plane.control->script("remember", Reply::error(error));
    h.context.remember_text = std::string(kRemember);
    Call call;
    // Any terminal but the default serves here: "incomplete" in the settlement then proves that
    // the outcome comes from the terminal and that the failed "remember" does not turn it into
    // "failed".
    call.terminal = Event::Incomplete{};
    auto outcome = run(h, call);
    ASSERT_EQ(outcome_name(outcome), "rejected " + testing::describe(error));
    EXPECT_EQ(std::get<attempt::Rejected>(outcome).error.param, "previous_response_id");
    EXPECT_EQ(h.methods(), (std::vector<std::string>{"remember", "settle"}));
    ASSERT_EQ(h.settlements().size(), 1u);
    EXPECT_EQ(h.settlements()[0].outcome, "incomplete");
    EXPECT_EQ(h.settlements()[0].failure, "null");
}

TEST(OutputLessSettlement, AllowedByTheGuardrailThenRememberedAndSettled) {
    Harness h;
    h.accept_settlements();
    h.plane.control->script("enforce_output", Reply::text(R"({"action":"allow"})"));
    h.plane.control->script("remember", Reply::text("{}"));
    h.context.remember_text = std::string(kRemember);
    // An engaged output_guardrail, even a default one, is enough for "enforce_output" to be
    // called.
    h.context.output_guardrail.emplace();
    tool_search::ToolSearchRound round;
    round.call_id = "call_s1";
    round.query = "weather";
    Call call;
    call.usage = usage_of(3, 0);
    call.rounds = {round};
    auto outcome = run(h, call);
    ASSERT_EQ(outcome_name(outcome), "settled");
    // The rounds were shown to the guardrail, but the settled answer carries none.
    EXPECT_TRUE(std::get<SettledAttempt>(outcome).rounds.empty());
    // The guardrail is asked first, so an answer it refuses is not remembered.
    EXPECT_EQ(h.methods(), (std::vector<std::string>{"enforce_output", "remember", "settle"}));
    // Rebuilds what the guardrail must have seen: the events made from the tool search rounds,
    // then the usage, then the terminal. The argument is compared as text, so a missing or
    // reordered event fails.
    Events shown = tool_search::messages_prelude_events(call.rounds, kRequestId);
    shown.push_back(Event::Usage{usage_of(3, 0)});
    shown.push_back(Event::Completed{});
    EXPECT_EQ(h.arguments_of("enforce_output"),
              std::vector<std::string>{guardrails::output_argument(kRequestId, shown)});
}

// A rejected answer settles failed with the guardrail's failure, skips "remember", and answers
// the failure's client error (the response limit has its own).
TEST(OutputLessSettlement, GuardrailRejectionSettlesFailed) {
    // This failure applies when the decision brings none of its own.
    const auto block = guardrails::plan::block_failure();
    struct Case {
        std::string decision;
        std::string settled_failure;
        std::string error;
    };
    // A "modify" decision counts as a block here and its replacement text is not used. The last
    // decision carries its own failure, which is settled as "provider_internal" while the client
    // gets a 502 with a code and message of its own.
    const std::vector<Case> cases = {
        {R"({"action":"block"})", std::string(kBlockedSettled), testing::describe(block.public_error())},
        {R"({"action":"modify","replacement_text":"something"})", std::string(kBlockedSettled),
         testing::describe(block.public_error())},
        {R"({"action":"block","failure":{"failure_class":"provider_internal","safe_message":"provider output exceeded the gateway response limit"}})",
         "provider_internal: provider output exceeded the gateway response limit",
         "502 provider_output_too_large api_error Provider output exceeded the gateway response limit. Request less "
         "output, for example with a lower max_tokens value. retry_after=- unbilled=0"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.accept_settlements();
        h.plane.control->script("enforce_output", Reply::text(c.decision));
        // Set although no "remember" may follow: the list of calls below shows that the rejection
        // skips it.
        h.context.remember_text = std::string(kRemember);
        h.context.output_guardrail.emplace();
        Call call;
        call.usage = usage_of(7, 0);
        call.tool_names = {"lookup"};
        auto outcome = run(h, call);
        EXPECT_EQ(outcome_name(outcome), "rejected " + c.error) << c.decision;
        EXPECT_EQ(h.methods(), (std::vector<std::string>{"enforce_output", "settle"})) << c.decision;
        const auto settlements = h.settlements();
        ASSERT_EQ(settlements.size(), 1u);
        EXPECT_EQ(settlements[0].outcome, "failed");
        EXPECT_TRUE(settlements[0].finalize);
        EXPECT_EQ(settlements[0].failure, c.settled_failure);
        // A failed settlement still reports the tools and the tokens, since the provider had
        // already been used.
        EXPECT_EQ(settlements[0].tool_names, R"(["lookup"])");
        EXPECT_NE(settlements[0].usage.find(R"("input_tokens":7)"), std::string::npos);
    }
}

// A settlement the control plane never took ends in Internal, whatever else happened; each of
// these waits out the guard's delivery retries.
void expect_internal_after_refused_settlement(const test::LockedDiag& diag, Harness& h, std::string outcome,
                                              std::string failure) {
    // Called after the test has scripted its other replies, so only the settlement is turned down
    // and the earlier steps run as usual.
    h.refuse_settlements();
    auto result = run(h, Call{});
    EXPECT_EQ(outcome_name(result), "internal");
    const auto settlements = h.settlements();
    ASSERT_FALSE(settlements.empty());
    // More than one delivery may be recorded. Each has to repeat the same outcome and failure,
    // because a retry sends the settlement again and does not decide it anew.
    for (const Settlement& s : settlements) {
        EXPECT_EQ(s.outcome, outcome);
        EXPECT_EQ(s.failure, failure);
        EXPECT_TRUE(s.finalize);
    }
    // However many deliveries were tried, giving up is logged once.
    EXPECT_EQ(diag.of("settlement_give_up").size(), 1u);
}

TEST(OutputLessSettlement, RefusedSettlementIsInternal) {
    // In these tests the capture is declared before the harness and so is destroyed after it,
    // which keeps it in place for lines written while the harness shuts down.
    test::LockedDiag diag;
    Harness h;
    expect_internal_after_refused_settlement(diag, h, "completed", "null");
}

// With an accepted settlement this block would be answered as a rejection; without one, Internal
// takes its place. The deliveries still carry the guardrail's failure.
TEST(OutputLessSettlement, RefusedSettlementOfAGuardrailRejectionIsInternal) {
    test::LockedDiag diag;
    Harness h;
    h.plane.control->script("enforce_output", Reply::text(R"({"action":"block"})"));
    h.context.output_guardrail.emplace();
    expect_internal_after_refused_settlement(diag, h, "failed", std::string(kBlockedSettled));
}

// The 409 from "remember" would normally be the client's answer, as in the test of a failed
// "remember" above. It is dropped when the settlement itself cannot be delivered.
TEST(OutputLessSettlement, RefusedSettlementDropsTheRememberError) {
    test::LockedDiag diag;
    Harness h;
    h.plane.control->script("remember", Reply::error(errors::PublicError::make(409, "conflict", "No.", "api_error")));
    h.context.remember_text = std::string(kRemember);
    expect_internal_after_refused_settlement(diag, h, "completed", "null");
}

}  // namespace
}  // namespace qvn::waterfall
