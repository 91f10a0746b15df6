/*
 * Checks how a provider stream becomes a list of events, by driving a Normalizer and comparing the
 * events, failures and diagnostic lines it gives back. Many tests skip real frames: they hand
 * run_step a lambda, or use StateAccess and frame() to put the normalizer into a chosen state, and
 * then make the one call under test. The state that links one call to the next is output_seen,
 * terminal_seen, the accumulated usage, a held terminal and the tables of tools and output items.
 * Tests that look at diagnostic lines create their DiagCapture before the normalizer, so that it
 * is in place when a line is written.
 */
#include "dialects/dialects.hpp"
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "events/json_view.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"
#include "state_access.hpp"

#include <string>
#include <vector>

using namespace qvn;
using dialects::Dialect;
using dialects::Events;
using dialects::Normalizer;
using dialects::StateAccess;
using dialects::openai::OpenAiHostedItem;
using dialects::openai::OpenAiOutputItem;
using events::Event;
using events::ToolAccumulator;

namespace dialects_core_test {

using qvn::test::DiagCapture;

// Builds the full text of one diagnostic record: prefix, JSON, newline. It is compared as a whole
// string, so the key order and spacing inside the JSON count too.
std::string line(std::string_view json) { return std::string(diag::kPrefix) + std::string(json) + "\n"; }

// Reduces events to their type indexes, so that one comparison checks number, order and type
// together. Payloads are lost here, and tests that care about them read the event itself.
std::vector<std::size_t> kinds(const Events& list) {
    std::vector<std::size_t> out;
    for (const auto& e : list) out.push_back(e.kind());
    return out;
}

// The index that kind() reports for an event type. Expected lists written with it stay right if
// the event types are reordered.
template <class Kind>
constexpr std::size_t K = events::kind_index<Kind>;

// An absent count is not the same as zero: when usages are merged, an absent field leaves the
// earlier value standing, while a present one replaces it.
events::Usage usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
                    std::optional<std::uint64_t> cached = std::nullopt) {
    events::Usage u;
    u.input_tokens = input;
    u.output_tokens = output;
    u.cached_input_tokens = cached;
    return u;
}

// A step that returns the given events.
auto returns(Events list) {
    // The lambda owns the list, so a temporary may be passed in. It is not mutable, so returning
    // copies the list and the step could run more than once.
    return [list = std::move(list)]() -> dialects::StepResult { return list; };
}

// Builds a call whose arguments are the only thing that varies between tests. The finished flag is
// left at its default, so a test that needs a finished call sets it itself.
ToolAccumulator tool(std::string arguments, bool started = true) {
    ToolAccumulator acc;
    acc.call_id = "call_1";
    acc.name = "lookup";
    acc.arguments = std::move(arguments);
    acc.started = started;
    return acc;
}


// Ties three things together for each dialect: its name, its numeric value and its position in
// Dialect::all(). For example "gemini_generate_content" must parse to value 3 and also be the name
// of all()[3].
TEST(DialectNames, SixNamesInFixedOrder) {
    const std::vector<std::string_view> names = {"openai_responses",        "anthropic_messages",
                                                 "openai_compatible",       "gemini_generate_content",
                                                 "bedrock_converse_stream", "veltrane_orbitalis"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        auto dialect = Dialect::from_str(names[i]);
        ASSERT_TRUE(dialect.has_value()) << names[i];
        // Fails if an enumerator is inserted in the middle or moved, because the numeric values
        // after it would shift.
        EXPECT_EQ(static_cast<std::size_t>(dialect->value()), i);
        EXPECT_EQ(dialect->name(), names[i]);
        EXPECT_EQ(Dialect(Dialect::all()[i]).name(), names[i]);
    }
    // Matching is exact. Different case, a trailing space, a shortened name and the empty string
    // are refused rather than normalised.
    for (std::string_view bad : {"", "OpenAI_Responses", "openai_responses ", "openai", "bedrock"}) {
        EXPECT_FALSE(Dialect::from_str(bad).has_value()) << bad;
    }
}

TEST(NormalizerSteps, EachDialectRunsItsOwnStep) {
    // Probes the step types in turn and reports the first one present, so a normalizer holding
    // none of them shows up as "none" instead of passing by accident.
    const auto step_of = [](const Normalizer& n) -> std::string {
        if (n.step<dialects::openai::ResponsesStep>()) return "responses";
        if (n.step<dialects::anthropic::AnthropicStep>()) return "anthropic";
        if (n.step<dialects::openai::compatible::CompatibleStep>()) return "compatible";
        if (n.step<dialects::gemini::GeminiStep>()) return "gemini";
        if (n.step<dialects::bedrock::BedrockStep>()) return "bedrock";
        if (n.step<dialects::DecisionStep>()) return "decision";
        return "none";
    };
    struct Case {
        Dialect dialect;
        std::string step;
    };
    for (const auto& c : std::vector<Case>{{Dialect::openai_responses, "responses"},
                                           {Dialect::anthropic_messages, "anthropic"},
                                           {Dialect::openai_compatible, "compatible"},
                                           {Dialect::gemini_generate_content, "gemini"},
                                           {Dialect::bedrock_converse_stream, "bedrock"},
                                           {Dialect::veltrane_orbitalis, "decision"}}) {
        Normalizer n(c.dialect);
        EXPECT_EQ(step_of(n), c.step) << Dialect(c.dialect).name();
        // The frame state carries the dialect as well, and it has to agree with the one the
        // normalizer was built for.
        EXPECT_EQ(n.frame().dialect().value(), Dialect(c.dialect).value());
    }
}

// The frame holds a valid JSON object, so the refusal comes from the dialect and not from a parse
// error.
TEST(NormalizerFeed, DecisionDialectRefusesFrames) {
    Normalizer n(Dialect::veltrane_orbitalis);
    auto out = n.feed(dialects::Frame{"{}", std::nullopt});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_EQ(out.error().safe_message, "decision models do not serve chat streams");
    // The two flags differ on purpose: failover is allowed, but repeating the request on the same
    // deployment is not.
    EXPECT_TRUE(out.error().failover_eligible);
    EXPECT_FALSE(out.error().retryable_same_deployment);
}

// Once a step has returned a terminal event, each later entry point gives an empty success, not an
// error. Callers can therefore keep feeding and closing the stream without checking first.
TEST(NormalizerFeed, NothingAfterATerminal) {
    Normalizer n(Dialect::anthropic_messages);
    auto first = n.run_step(returns({Event::TextDelta{"hi"}, Event::Completed{}}));
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE(n.terminal_seen());
    // Tells a step that was never called apart from one that ran and had its events thrown away.
    // Only the first is accepted.
    bool ran = false;
    auto later = n.run_step([&]() -> dialects::StepResult {
        ran = true;
        return Events{Event::TextDelta{"late"}};
    });
    ASSERT_TRUE(later.has_value());
    EXPECT_TRUE(later->empty());
    EXPECT_FALSE(ran);
    // feed itself ignores frames too, whatever they hold.
    auto fed = n.feed(dialects::Frame{"not json", std::nullopt});
    ASSERT_TRUE(fed.has_value());
    EXPECT_TRUE(fed->empty());
    // Closing the stream after its terminal must not add a second one, even though text was seen
    // before.
    auto end = n.on_stream_end();
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->empty());
}

TEST(NormalizerFeed, UsageEventsCarryTheCumulativeUsage) {
    // Two usage frames, the second without a cached count: the first frame's count survives.
    Normalizer n(Dialect::anthropic_messages);
    auto first = n.run_step([&]() -> dialects::StepResult {
        // The step reports the usage to the frame and also emits it as an event. run_step brings
        // the two together.
        n.frame().report_usage(usage(10, 1, 4));
        return Events{Event::Usage{usage(10, 1, 4)}};
    });
    ASSERT_TRUE(first.has_value());
    auto second = n.run_step([&]() -> dialects::StepResult {
        n.frame().report_usage(usage(10, 7));
        return Events{Event::Usage{usage(10, 7)}};
    });
    ASSERT_TRUE(second.has_value());
    ASSERT_EQ(second->size(), 1u);
    // The event left the step as 10 in, 7 out and no cached count. It comes out with the 4 from
    // the first frame, so a consumer may take the last usage event as the total.
    EXPECT_EQ(second->at(0).get_if<Event::Usage>()->usage, usage(10, 7, 4));
    EXPECT_EQ(n.frame().usage(), usage(10, 7, 4));
}

// The usage is reported before the step and taken out inside it, with no usage event emitted. The
// counts must still be remembered afterwards, or a step that consumes its pending usage would lose
// them.
TEST(NormalizerFeed, PendingUsageIsKeptWhenAStepTakesIt) {
    Normalizer n(Dialect::gemini_generate_content);
    n.frame().report_usage(usage(5, 2));
    auto out = n.run_step([&]() -> dialects::StepResult {
        (void)n.frame().take_usage();
        return Events{};
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(n.frame().usage(), usage(5, 2));
}

// Same calls as in the Gemini test above, opposite result: for this dialect a usage taken by the
// step leaves nothing behind.
TEST(NormalizerFeed, OpenAiDialectsRememberNoUsage) {
    // Their usage is read cumulatively by their own accumulator.
    Normalizer n(Dialect::openai_compatible);
    n.frame().report_usage(usage(5, 2));
    auto out = n.run_step([&]() -> dialects::StepResult {
        (void)n.frame().take_usage();
        return Events{};
    });
    ASSERT_TRUE(out.has_value());
    EXPECT_FALSE(n.frame().usage().has_value());

    // A usage event without any pending usage starts from zero.
    auto with_event = n.run_step(returns({Event::Usage{usage(3, std::nullopt)}}));
    ASSERT_TRUE(with_event.has_value());
    EXPECT_EQ(with_event->at(0).get_if<Event::Usage>()->usage, usage(3, std::nullopt));
    // The memory is not switched off for this dialect: a usage that passes through as an event is
    // still remembered.
    EXPECT_EQ(n.frame().usage(), usage(3, std::nullopt));
}

// A step may report usage before it fails. That usage has to survive, although the events of the
// step do not.
TEST(NormalizerFeed, AFailedStepStillFoldsUsageAndReturnsOnlyTheFailure) {
    Normalizer n(Dialect::bedrock_converse_stream);
    n.frame().report_usage(usage(10, 1, 4));
    auto out = n.run_step([&]() -> dialects::StepResult {
        n.frame().report_usage(usage(12, std::nullopt));
        return std::unexpected(dialects::malformed("broken"));
    });
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().safe_message, "broken");
    // Merged field by field: input goes from 10 to 12, while output 1 and cached 4 stay because
    // the second report left them out.
    EXPECT_EQ(n.frame().usage(), usage(12, 1, 4));
    EXPECT_FALSE(n.output_seen());
}

// The flag matters beyond this table: at the end of a stream it decides between closing events and
// an empty result that leads to a failure verdict.
TEST(NormalizerFeed, OutputSeenRules) {
    struct Case {
        const char* rule;
        Event event;
        bool output;
    };
    // The pattern in the rows: a delta counts only when its text is not empty, and starting a tool
    // counts even before any arguments. Signatures, encrypted or redacted reasoning, annotations,
    // citations, usage and tool results do not count. Plain reasoning text does not count even
    // when it is not empty.
    const std::vector<Case> cases = {
        {"text", Event::TextDelta{"a"}, true},
        {"empty text", Event::TextDelta{""}, false},
        {"image", Event::Image{"data:image/png;base64,AA=="}, true},
        {"refusal", Event::RefusalDelta{"no"}, true},
        {"empty refusal", Event::RefusalDelta{""}, false},
        {"provider text", Event::ProviderTextDelta{0, "m", "a"}, true},
        {"provider refusal", Event::ProviderRefusalDelta{0, "m", "a"}, true},
        {"summary", Event::ReasoningSummaryDelta{0, 0, "r", "a"}, true},
        {"thinking", Event::ThinkingDelta{0, "a"}, true},
        {"reasoning content", Event::ReasoningContentDelta{"route", "a"}, true},
        {"reasoning text never counts", Event::ReasoningTextDelta{"a"}, false},
        {"tool arguments", Event::ToolArgumentsDelta{0, "{"}, true},
        {"empty tool arguments", Event::ToolArgumentsDelta{0, ""}, false},
        {"server tool arguments", Event::ServerToolArgumentsDelta{0, "{"}, true},
        {"tool start", Event::ToolCallStarted{0, "c", "n", false, {}, {}}, true},
        {"server tool start", Event::ServerToolUseStarted{0, "c", "n"}, true},
        {"hosted start", Event::HostedToolItemStarted{0, "i", "web_search_call", "{}"}, true},
        {"signature", Event::ThinkingSignature{0, "sig"}, false},
        {"redacted", Event::RedactedThinking{0, "x"}, false},
        {"encrypted", Event::EncryptedReasoning{0, "r", "x"}, false},
        {"annotation", Event::ProviderTextAnnotation{0, "m", "{}"}, false},
        {"citation", Event::CitationDelta{0, "{}"}, false},
        {"usage", Event::Usage{usage(1, 1)}, false},
        {"thought part", events::gemini_thought_part(boost::json::object{{"thought", true}}), false},
        {"item start", Event::ProviderOutputItemStarted{}, false},
        {"server tool result", Event::ServerToolResult{0, "{}"}, false},
    };
    for (const auto& c : cases) {
        // A new normalizer for each row keeps the flag set by one row from leaking into the next.
        Normalizer n(Dialect::anthropic_messages);
        ASSERT_TRUE(n.run_step(returns({c.event})).has_value()) << c.rule;
        EXPECT_EQ(n.output_seen(), c.output) << c.rule;
        EXPECT_FALSE(n.terminal_seen()) << c.rule;
    }
}

TEST(NormalizerFeed, TerminalKindsSetTerminalSeen) {
    // Failed belongs here too. As an event inside a successful result it ends the stream like the
    // others, which is why run_step is expected to succeed for it.
    const std::vector<Event> terminals = {Event::Completed{}, Event::Incomplete{},
                                          Event::CompletedAtStopSequence{"x"}, Event::PausedTurn{},
                                          Event::Failed{dialects::refusal_failure()}};
    for (const auto& terminal : terminals) {
        Normalizer n(Dialect::gemini_generate_content);
        ASSERT_TRUE(n.run_step(returns({terminal})).has_value());
        EXPECT_TRUE(n.terminal_seen()) << terminal.kind();
    }
}

// Tool, image and summary bytes are counted separately but checked as one sum, so no kind of
// output has a budget of its own.
TEST(NormalizerBudgets, RetainedBytesShareOneLimit) {
    Normalizer n(Dialect::openai_responses);
    // Leaves room for 10 bytes, which the next two reservations fill with 4 and 6. The limit is
    // inclusive, so reaching it exactly still succeeds.
    ASSERT_TRUE(n.frame().reserve_tool_bytes(dialects::kRetainedBytesLimit - 10));
    ASSERT_TRUE(n.frame().reserve_image_bytes(4));
    ASSERT_TRUE(n.frame().reserve_summary_bytes(6));  // exactly 67,108,864
    auto over = n.frame().reserve_summary_bytes(1);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(over.error().safe_message, "provider output exceeded the gateway response limit");
    // No retry of any kind is offered, and the unrecoverable flag also keeps recover_abnormal_end
    // from turning this failure into a normal ending.
    EXPECT_FALSE(over.error().failover_eligible);
    EXPECT_FALSE(over.error().retryable_same_deployment);
    EXPECT_TRUE(over.error().unrecoverable);
    // The counter holds 6 + 1 although the last reservation was refused. The total stays above the
    // limit, so later reservations fail as well.
    EXPECT_EQ(n.frame().summary_bytes(), 7u);  // the addition stays
}

// Guards against wrap-around, which could bring an enormous total back under the limit.
TEST(NormalizerBudgets, CountersSaturate) {
    Normalizer n(Dialect::openai_responses);
    EXPECT_FALSE(n.frame().reserve_tool_bytes(UINT64_MAX).has_value());
    EXPECT_FALSE(n.frame().reserve_tool_bytes(UINT64_MAX).has_value());
    // Adding the maximum twice would wrap to UINT64_MAX - 1. The counter has to stop at the
    // maximum instead.
    EXPECT_EQ(n.frame().tool_bytes(), UINT64_MAX);
    // Asking for zero bytes fails too, and on another counter, because the shared sum is already
    // over the limit.
    EXPECT_FALSE(n.frame().reserve_image_bytes(0).has_value());
}

// The limit on entries covers four tables together: tools, summary parts, output items and hosted
// items.
TEST(NormalizerBudgets, EntriesAcrossAllTables) {
    Normalizer n(Dialect::openai_responses);
    auto& responses = StateAccess::responses(n);
    // Asks for responses.entries() again on each call, because the tables grow between calls and
    // an earlier count would be stale.
    const auto held = [&] { return n.frame().entries_held(responses.entries()); };
    for (std::uint32_t i = 0; i < 1000; ++i) n.frame().tools().emplace(i, ToolAccumulator{});
    for (std::uint32_t i = 0; i < 1000; ++i) StateAccess::summary_parts(n).emplace(std::pair{i, 0u}, "");
    for (std::uint32_t i = 0; i < 1000; ++i) StateAccess::output_items(n).emplace(i, OpenAiOutputItem{});
    // 1,000 + 1,000 + 1,000 + 1,095 = 4,095, which leaves exactly one free place.
    for (std::uint32_t i = 0; i < 1095; ++i) StateAccess::hosted_items(n).emplace(i, OpenAiHostedItem{});
    EXPECT_EQ(held(), 4095u);
    ASSERT_TRUE(n.frame().reserve_tool_entry(5000, responses.entries()));  // the 4,096th entry
    // Fills the last place, so from here on a new key in any of the tables would be number 4,097.
    n.frame().tools().emplace(5000, ToolAccumulator{});
    auto over = n.frame().reserve_tool_entry(5001, responses.entries());
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().safe_message, "provider output exceeded the gateway response limit");
    // The same total blocks a new summary key, and further down a new output item, although
    // neither of those tables has grown since.
    EXPECT_FALSE(responses.reserve_summary_entry(n.frame(), 7, 7).has_value());
    // Repeating an existing key does not count.
    EXPECT_TRUE(n.frame().reserve_tool_entry(5000, responses.entries()));
    // The key (3, 0) was inserted by the loop above, so no new place is needed and a full table
    // does not matter.
    EXPECT_TRUE(responses.reserve_summary_entry(n.frame(), 3, 0));
    EXPECT_FALSE(
        responses.bind_output_item(n.frame(), 9000, events::ProviderOutputItemKind::message, "m").has_value());
}

TEST(NormalizerStreamEnd, NoOutputGivesNothingAndTheVerdictFails) {
    for (auto d : Dialect::all()) {
        // Left out because this dialect does not serve chat streams at all, as its refusal of
        // frames shows.
        if (d == Dialect::veltrane_orbitalis) continue;
        DiagCapture diag;
        Normalizer n(d);
        // Without output the end of the stream is silent: no events, no error and no diagnostic
        // line. The problem surfaces only when the caller asks stream_ended for a verdict.
        auto out = n.on_stream_end();
        ASSERT_TRUE(out.has_value()) << Dialect(d).name();
        EXPECT_TRUE(out->empty());
        EXPECT_TRUE(diag.lines.empty());
        auto verdict = n.stream_ended(n.terminal_seen());
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(verdict->failure_class, errors::FailureClass::malformed_response);
        EXPECT_EQ(verdict->safe_message, "provider stream ended without a terminal event");
        // Neither flag is set, unlike the refusal of the decision dialect, which has the same
        // failure class but allows failover.
        EXPECT_FALSE(verdict->failover_eligible);
        EXPECT_FALSE(verdict->retryable_same_deployment);
        // The argument decides, not the normalizer's own flag: with true there is no verdict, even
        // though this stream has seen no terminal.
        EXPECT_FALSE(n.stream_ended(true).has_value());
    }
}

// The step returns an event, yet the stream is treated as if it had produced nothing, because
// reasoning text leaves output_seen false.
TEST(NormalizerStreamEnd, ReasoningTextAloneIsNoOutput) {
    Normalizer n(Dialect::openai_compatible);
    ASSERT_TRUE(n.run_step(returns({Event::ReasoningTextDelta{"thinking"}})));
    auto out = n.on_stream_end();
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
    EXPECT_TRUE(n.stream_ended(n.terminal_seen()).has_value());
}

TEST(NormalizerStreamEnd, AfterOutputEndsIncompleteWithItsLine) {
    DiagCapture diag;
    Normalizer n(Dialect::anthropic_messages);
    // The usage is only reported here, not emitted, so it is still pending when the stream ends
    // and has to be delivered then.
    ASSERT_TRUE(n.run_step([&]() -> dialects::StepResult {
        n.frame().report_usage(usage(10, 3));
        return Events{Event::TextDelta{"hello"}};
    }));
    auto out = n.on_stream_end();
    ASSERT_TRUE(out.has_value());
    // Usage goes before the terminal. In the other order it would come after the event that closes
    // the stream.
    EXPECT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::Usage>, K<Event::Incomplete>}));
    EXPECT_EQ(out->at(0).get_if<Event::Usage>()->usage, usage(10, 3));
    EXPECT_TRUE(n.terminal_seen());
    // The pending usage was taken out for the event, so it cannot be emitted a second time.
    EXPECT_FALSE(n.frame().usage().has_value());
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0], line(R"({"event":"stream_ended_without_terminal_after_output","dialect":"anthropic_messages","open_tools":0,"verdict":"incomplete"})"));
    // The Incomplete event counts as a terminal, so the verdict has nothing left to complain
    // about.
    EXPECT_FALSE(n.stream_ended(n.terminal_seen()).has_value());
}

// For Gemini, a stream that ends after output counts as complete, where the Anthropic test above
// gets Incomplete and a diagnostic line. There is no usage event because none was reported.
TEST(NormalizerStreamEnd, GeminiAfterOutputCompletesWithoutALine) {
    DiagCapture diag;
    Normalizer n(Dialect::gemini_generate_content);
    ASSERT_TRUE(n.run_step(returns({Event::TextDelta{"hello"}})));
    auto out = n.on_stream_end();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::Completed>}));
    EXPECT_TRUE(diag.lines.empty());
    EXPECT_TRUE(n.terminal_seen());
}

TEST(NormalizerStreamEnd, CompatibleDeclaredFinishWritesItsLineEvenWithoutOutput) {
    DiagCapture diag;
    Normalizer n(Dialect::openai_compatible);
    // Sets a declared finish without any output event. The reason alone is enough for the line,
    // and the verdict changes from "incomplete" to "declared_finish".
    StateAccess::finish_reason(n) = "stop";
    (void)n.on_stream_end();
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0], line(R"({"event":"stream_ended_without_terminal_after_output","dialect":"openai_compatible","open_tools":0,"verdict":"declared_finish"})"));
}

// Empty arguments are ambiguous: the call may take none, or the stream may have broken off before
// they came. The rows show what settles it: a stopped block, an ordinary stop reason, no refusal,
// and a dialect that keeps a stopped set.
TEST(NormalizerStreamEnd, OpenToolsAtTheEnd) {
    struct Case {
        const char* rule;
        Dialect dialect;
        std::optional<std::string> stop_reason;
        bool refusal;
        bool stopped;  // the tool's block is in the stopped set
        // When the empty call is kept, an arguments delta comes before the completion, so a
        // consumer that joins the deltas also ends up with valid JSON.
        std::vector<std::size_t> kinds;
    };
    const std::vector<Case> cases = {
        {"empty call of a stopped block with a normal stop completes with {}", Dialect::anthropic_messages,
         "tool_use", false, true,
         {K<Event::ToolArgumentsDelta>, K<Event::ToolCallCompleted>, K<Event::Incomplete>}},
        {"the same under a refusal is dropped", Dialect::anthropic_messages, "tool_use", true, true,
         {K<Event::Incomplete>}},
        {"the same with max_tokens is dropped", Dialect::anthropic_messages, "max_tokens", false, true,
         {K<Event::Incomplete>}},
        {"a block that never stopped is dropped", Dialect::anthropic_messages, "end_turn", false, false,
         {K<Event::Incomplete>}},
        {"Bedrock uses its own stopped set", Dialect::bedrock_converse_stream, "end_turn", false, true,
         {K<Event::ToolArgumentsDelta>, K<Event::ToolCallCompleted>, K<Event::Incomplete>}},
        {"other dialects drop empty calls", Dialect::openai_compatible, "end_turn", false, true,
         {K<Event::Incomplete>}},
    };
    for (const auto& c : cases) {
        DiagCapture diag;
        Normalizer n(c.dialect);
        // Forced on so that the end of the stream takes the path that closes tools. Without output
        // it would return nothing.
        StateAccess::output_seen(n) = true;
        StateAccess::declare_stop(n, c.stop_reason, c.refusal,
                                  c.stopped ? std::set<std::uint32_t>{2} : std::set<std::uint32_t>{});
        // The key has to match the 2 in the stopped set above, since that is how a call is matched
        // to its block.
        n.frame().tools().emplace(2, tool(""));
        auto out = n.on_stream_end();
        ASSERT_TRUE(out.has_value()) << c.rule;
        EXPECT_EQ(kinds(*out), c.kinds) << c.rule;
        // Holds for dropped calls too. Marking them finished keeps them from being looked at
        // again.
        EXPECT_TRUE(n.frame().tools().at(2).finished) << c.rule;
        ASSERT_FALSE(diag.lines.empty()) << c.rule;
        // The call is counted as open even in the rows where it goes on to complete, so the count
        // describes the state before any closing work.
        EXPECT_NE(diag.lines[0].find(R"("open_tools":1)"), std::string::npos) << c.rule;
    }
}

TEST(NormalizerStreamEnd, CutCallIsDroppedWithItsLineAndOthersComplete) {
    DiagCapture diag;
    Normalizer n(Dialect::anthropic_messages);
    StateAccess::output_seen(n) = true;
    // Ends inside a string value after 7 bytes, the number expected in the second line. The text
    // is a valid beginning of JSON, so it counts as cut off and not as malformed.
    n.frame().tools().emplace(0, tool("{\"a\":\"x"));
    // Complete JSON is enough to finish the call, although no stop was declared for its block.
    n.frame().tools().emplace(1, tool("{\"b\":2}"));
    auto done = tool("{}");
    // Already finished, so it is neither completed again nor counted: the line below says 2 open
    // tools, not 3.
    done.finished = true;
    n.frame().tools().emplace(2, done);
    auto out = n.on_stream_end();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::ToolCallCompleted>, K<Event::Incomplete>}));
    EXPECT_EQ(out->at(0).get_if<Event::ToolCallCompleted>()->index, 1u);
    EXPECT_TRUE(n.frame().cut_call_dropped());
    // Order matters here: the line about the stream end comes first, then one for the dropped
    // call.
    ASSERT_EQ(diag.lines.size(), 2u);
    EXPECT_NE(diag.lines[0].find(R"("open_tools":2,"verdict":"incomplete")"), std::string::npos) << diag.lines[0];
    EXPECT_EQ(diag.lines[1], line(R"({"event":"tool_arguments_cut_mid_fragment","name":"lookup","bytes":7,"declared":"stream_end"})"));
}

TEST(NormalizerStreamEnd, AFailingCompletionIsTheResult) {
    DiagCapture diag;
    Normalizer n(Dialect::bedrock_converse_stream);
    StateAccess::output_seen(n) = true;
    // The colon is missing, so no further input could make this valid. Such a call is an error,
    // whereas one that was merely cut off is dropped.
    n.frame().tools().emplace(0, tool("{\"a\" 1}"));
    auto out = n.on_stream_end();
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().failure_class, errors::FailureClass::malformed_response);
    // The failure replaces the closing events, and the stream is not marked as ended, so no
    // terminal is claimed that the caller never received.
    EXPECT_FALSE(n.terminal_seen());
}

TEST(NormalizerStreamEnd, ResponsesClosesItemsBeforeTools) {
    DiagCapture diag;
    Normalizer n(Dialect::openai_responses);
    StateAccess::output_seen(n) = true;
    auto& responses = StateAccess::responses(n);
    ASSERT_TRUE(responses.bind_output_item(n.frame(), 0, events::ProviderOutputItemKind::message, "msg_1"));
    // Shares index 1 with the tool added below. The index is what links an output item to its
    // call.
    ASSERT_TRUE(responses.bind_output_item(n.frame(), 1, events::ProviderOutputItemKind::function_call, "fc_1"));
    n.frame().tools().emplace(1, tool("{\"q\":1}"));
    StateAccess::hosted_items(n).emplace(
        2, OpenAiHostedItem{"web_search_call", "ws_1", R"({"type":"web_search_call"})"});
    auto out = n.on_stream_end();
    ASSERT_TRUE(out.has_value());
    // Output items come first in index order, then hosted items, then tool calls, then the
    // terminal. Closing the items first is what lets the completed call carry the final status of
    // its item.
    EXPECT_EQ(kinds(*out),
              (std::vector<std::size_t>{K<Event::ProviderOutputItemCompleted>, K<Event::ProviderOutputItemCompleted>,
                                        K<Event::HostedToolItemCompleted>, K<Event::ToolCallCompleted>,
                                        K<Event::Incomplete>}));
    const auto* first = out->at(0).get_if<Event::ProviderOutputItemCompleted>();
    EXPECT_EQ(first->status, events::ProviderOutputItemStatus::incomplete);
    EXPECT_EQ(first->item_id, "msg_1");
    // The function call's item status travels into the completed call.
    EXPECT_EQ(out->at(3).get_if<Event::ToolCallCompleted>()->call.status, events::ProviderOutputItemStatus::incomplete);
}

TEST(NormalizerStreamEnd, HeldTerminalIsReleasedWithTheLatestUsage) {
    Normalizer n(Dialect::gemini_generate_content);
    // The terminal is known but held back, so that usage arriving after it can still be sent ahead
    // of it.
    n.frame().hold_terminal(Event::Completed{});
    n.frame().report_usage(usage(7, 3));
    EXPECT_TRUE(n.holding_terminal());
    auto out = n.on_stream_end();
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::Usage>, K<Event::Completed>}));
    EXPECT_EQ(out->at(0).get_if<Event::Usage>()->usage, usage(7, 3));
    EXPECT_TRUE(n.terminal_seen());
    EXPECT_FALSE(n.holding_terminal());
    EXPECT_TRUE(n.frame().usage().has_value());  // a copy was emitted
    // The terminal was released exactly once: draining afterwards finds nothing more to give.
    EXPECT_TRUE(n.finish_metadata_drain().empty());
}

TEST(NormalizerRecovery, WhichFailuresAreRecovered) {
    using FC = errors::FailureClass;
    auto limit = dialects::response_limit_failure();
    // Reported unchanged even for Gemini, while the failure made by dialects::malformed on the
    // next line is recovered. The two ways of building a failure are not interchangeable.
    auto final_malformed = errors::Failure::make(FC::malformed_response, "bad");
    auto framing = dialects::malformed("provider stream contains invalid UTF-8");
    auto transport = errors::Failure::make(FC::transport, "reset");
    transport.provider_detail = "stream body read failed";
    auto marked = errors::Failure::make(FC::transport, "reset");
    // Same class and message as the transport failure above, so the flag is the only thing that
    // can explain a different result.
    marked.unrecoverable = true;
    struct Case {
        const char* rule;
        Dialect dialect;
        bool output;
        bool terminal;
        errors::Failure failure;
        // expected: events kinds or a failure message
        std::optional<std::vector<std::size_t>> events;
        std::string message;
    };
    // Read together, the rows give the conditions for recovery: the dialect is Gemini, no terminal
    // was seen and the failure is not marked final. Output then decides the form, either closing
    // events or a transport failure that invites a retry.
    const std::vector<Case> cases = {
        {"non-Gemini failures are reported unchanged", Dialect::anthropic_messages, true, false, framing, {},
         "provider stream contains invalid UTF-8"},
        {"the response limit is never recovered", Dialect::gemini_generate_content, true, false, limit, {},
         "provider output exceeded the gateway response limit"},
        {"a final malformed failure is never recovered", Dialect::gemini_generate_content, true, false,
         final_malformed, {}, "bad"},
        {"the flag decides, whatever the message", Dialect::gemini_generate_content, true, false, marked, {},
         "reset"},
        {"after a terminal nothing is recovered", Dialect::gemini_generate_content, true, true, transport, {},
         "reset"},
        {"Gemini without output: retryable transport failure", Dialect::gemini_generate_content, false, false,
         framing, {}, "provider transport failed; retry the request"},
        {"Gemini after output: usage and incomplete", Dialect::gemini_generate_content, true, false, transport,
         std::vector<std::size_t>{K<Event::Usage>, K<Event::Incomplete>}, ""},
    };
    for (const auto& c : cases) {
        Normalizer n(c.dialect);
        StateAccess::output_seen(n) = c.output;
        StateAccess::terminal_seen(n) = c.terminal;
        // Reported in each row, but only the recovered one emits it, as the usage event ahead of
        // Incomplete.
        n.frame().report_usage(usage(1, 2));
        auto out = n.recover_abnormal_end(c.failure);
        if (c.events) {
            ASSERT_TRUE(out.has_value()) << c.rule;
            EXPECT_EQ(kinds(*out), *c.events) << c.rule;
            EXPECT_TRUE(n.terminal_seen()) << c.rule;
        } else {
            ASSERT_FALSE(out.has_value()) << c.rule;
            EXPECT_EQ(out.error().safe_message, c.message) << c.rule;
        }
    }
}

// With no output yet, repeating the request cannot duplicate anything already sent, so the failure
// is replaced by a retryable one. Only the provider detail of the original is carried over.
TEST(NormalizerRecovery, GeminiTransportFailureKeepsTheDetail) {
    Normalizer n(Dialect::gemini_generate_content);
    auto incoming = dialects::malformed("provider stream ended with an incomplete SSE field");
    incoming.provider_detail = "stream body read failed";
    auto out = n.recover_abnormal_end(incoming);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().failure_class, errors::FailureClass::transport);
    EXPECT_TRUE(out.error().retryable_same_deployment);
    EXPECT_TRUE(out.error().failover_eligible);
    EXPECT_EQ(out.error().provider_detail, "stream body read failed");
}

TEST(NormalizerRecovery, HeldTerminalWinsOverTheFailure) {
    Normalizer n(Dialect::gemini_generate_content);
    n.frame().hold_terminal(Event::Incomplete{});
    // Uses a failure that is otherwise never recovered, to show that the held terminal is
    // considered first: the answer was already complete.
    auto out = n.recover_abnormal_end(dialects::response_limit_failure());
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::Incomplete>}));
    EXPECT_TRUE(n.terminal_seen());

    // A drain instant without a held terminal does not swallow the failure.
    Normalizer empty(Dialect::gemini_generate_content);
    // Sets the drain instant alone. Whether a terminal is held must be judged by the terminal
    // itself, or this failure would vanish.
    StateAccess::metadata_drain(empty) = std::chrono::steady_clock::now();
    auto reported = empty.recover_abnormal_end(dialects::response_limit_failure());
    ASSERT_FALSE(reported.has_value());
    EXPECT_EQ(reported.error().safe_message, "provider output exceeded the gateway response limit");
}

TEST(RecoverOrReport, AppendsViewsOrReports) {
    boost::json::array views;
    // An earlier view, there to show that recovered events are appended and do not replace what
    // the caller has collected.
    views.emplace_back("kept");
    Normalizer gemini(Dialect::gemini_generate_content);
    StateAccess::output_seen(gemini) = true;
    auto none = dialects::recover_or_report(views, gemini, dialects::malformed("cut"));
    // An empty result means the failure was dealt with and the closing views are in the array.
    EXPECT_FALSE(none.has_value());
    ASSERT_EQ(views.size(), 2u);
    EXPECT_EQ(encode::compact_json(views[1]), R"({"kind":"incomplete"})");

    Normalizer anthropic(Dialect::anthropic_messages);
    auto reported = dialects::recover_or_report(views, anthropic, dialects::malformed("cut"));
    ASSERT_TRUE(reported.has_value());
    EXPECT_EQ(reported->safe_message, "cut");
    // Still 2: a failure that is handed back leaves the array untouched.
    EXPECT_EQ(views.size(), 2u);
}

// Covers the end of a single block, where a failure must not stop the remaining events. It is
// stored in deferred while the other calls carry on.
TEST(CompleteToolDeferringFailure, BlockStopOutcomes) {
    DiagCapture diag;
    Normalizer n(Dialect::anthropic_messages);
    Events out;
    std::optional<errors::Failure> deferred;

    auto empty = tool("");
    n.frame().complete_tool_deferring_failure(0, empty, out, deferred);
    EXPECT_FALSE(empty.finished);  // may still complete at the end of the stream
    EXPECT_TRUE(out.empty());

    // Unlike the empty call, this one can no longer turn valid once its block has stopped, so it
    // is finished and dropped at once.
    auto cut = tool("{\"a\":");
    n.frame().complete_tool_deferring_failure(1, cut, out, deferred);
    EXPECT_TRUE(cut.finished);
    EXPECT_TRUE(n.frame().cut_call_dropped());
    EXPECT_TRUE(out.empty());
    EXPECT_NE(diag.lines.back().find(R"("declared":"block_stop")"), std::string::npos);

    auto broken = tool("{\"a\" 1}");
    n.frame().complete_tool_deferring_failure(2, broken, out, deferred);
    ASSERT_TRUE(deferred.has_value());
    const std::string first = deferred->safe_message;
    // Complete JSON, but an array and not an object, which makes it a second kind of bad
    // arguments.
    auto broken_again = tool("[]");
    n.frame().complete_tool_deferring_failure(3, broken_again, out, deferred);
    EXPECT_EQ(deferred->safe_message, first);  // a later failure is discarded
    EXPECT_TRUE(out.empty());

    // A failure already stored does not block later calls: this one completes normally.
    auto good = tool("{\"a\":1}");
    n.frame().complete_tool_deferring_failure(4, good, out, deferred);
    EXPECT_EQ(kinds(out), (std::vector<std::size_t>{K<Event::ToolCallCompleted>}));
    n.frame().complete_tool_deferring_failure(4, good, out, deferred);  // finished: nothing more
    EXPECT_EQ(out.size(), 1u);
}

TEST(ProviderStreamFailure, ClassifiesLogsAndMasks) {
    DiagCapture diag;
    Normalizer n(Dialect::anthropic_messages);
    auto failure = n.frame().provider_stream_failure("overloaded_error", "Overloaded", std::nullopt);
    // Code and message are joined with a colon, and the same text appears in the diagnostic line.
    EXPECT_EQ(failure.provider_detail, "overloaded_error: Overloaded");
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0], line(R"({"event":"provider_declared_failure","dialect":"anthropic_messages","detail":"overloaded_error: Overloaded"})"));
    EXPECT_FALSE(failure.encrypted_content_rejected);
}

// With no code and no message there is nothing to describe, so the detail stays absent instead of
// becoming an empty string, and nothing is logged.
TEST(ProviderStreamFailure, NoDetailNoLine) {
    DiagCapture diag;
    Normalizer n(Dialect::gemini_generate_content);
    auto failure = n.frame().provider_stream_failure(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_FALSE(failure.provider_detail.has_value());
    EXPECT_TRUE(diag.lines.empty());
}

TEST(ProviderStreamFailure, EncryptedContentRejectedOnlyForResponses) {
    struct Case {
        const char* rule;
        Dialect dialect;
        std::optional<std::string_view> code;
        std::optional<std::string_view> raw;
        bool rejected;
    };
    // Two signs are accepted: the code itself, also when it is buried in a relayed error, or a
    // sentence that says the content could not be verified. Mentioning encrypted content is not
    // enough, and leading spaces do no harm.
    const std::vector<Case> cases = {
        {"the code", Dialect::openai_responses, "invalid_encrypted_content", "bad", true},
        {"the sentence", Dialect::openai_responses, std::nullopt,
         "  The encrypted content for item rs_1 could not be verified.", true},
        {"sentence without the verification words", Dialect::openai_responses, std::nullopt,
         "The encrypted content is too long", false},
        {"the code relayed inside a decode failure", Dialect::openai_responses, std::nullopt,
         R"(Failed to decode error response: raw: {"error":{"code":"invalid_encrypted_content","message":"x"}})",
         true},
        {"another dialect never sets it", Dialect::openai_compatible, "invalid_encrypted_content", "bad", false},
    };
    for (const auto& c : cases) {
        DiagCapture diag;
        // The error as each dialect's stream declares it.
        boost::json::object error;
        // An absent value leaves its key out completely, which is not the same as sending an empty
        // string.
        if (c.code) error["code"] = *c.code;
        if (c.raw) error["message"] = *c.raw;
        boost::json::object frame;
        if (c.dialect == Dialect::openai_responses) frame["type"] = "error";
        frame["error"] = std::move(error);
        Normalizer n(c.dialect);
        // Goes through feed, so reading the error out of the frame is tested as well. A failure
        // declared by the provider arrives as a Failed event in a successful result, not as an
        // error of feed.
        auto out = n.feed(dialects::Frame{encode::compact_json(frame), std::nullopt});
        ASSERT_TRUE(out.has_value()) << c.rule;
        ASSERT_EQ(out->size(), 1u) << c.rule;
        const auto* failed = out->front().get_if<Event::Failed>();
        ASSERT_NE(failed, nullptr) << c.rule;
        EXPECT_EQ(failed->failure.encrypted_content_rejected, c.rejected) << c.rule;
    }
}

TEST(ProviderStreamFailure, RelayedDecodeFailureGivesTheInnerError) {
    DiagCapture diag;
    Normalizer n(Dialect::openai_compatible);
    // The outer message only wraps another error. The inner code and message replace it, and the
    // class follows from the inner code, so this counts as throttled although no code was passed
    // in.
    auto failure = n.frame().provider_stream_failure(
        std::nullopt,
        R"(Failed to decode error response: raw: {"error":{"code":"rate_limit_exceeded","message":"Slow down"}})",
        std::nullopt);
    EXPECT_EQ(failure.provider_detail, "rate_limit_exceeded: Slow down");
    EXPECT_EQ(failure.failure_class, errors::FailureClass::throttled);
}

TEST(ProviderStreamFailure, KeepListLeavesRungWordsUnmasked) {
    DiagCapture diag;
    Normalizer n(Dialect::openai_compatible);
    auto masked = n.frame().provider_stream_failure(std::nullopt, "model gpt4o-mini2 is down", std::nullopt);
    // The entry is in capitals and the text is not: matching ignores case, and the kept word
    // appears as the provider wrote it.
    Normalizer keeping(Dialect::openai_compatible, {.mask_keep_list = {"GPT4O-MINI2"}});
    auto kept = keeping.frame().provider_stream_failure(std::nullopt, "model gpt4o-mini2 is down", std::nullopt);
    // Shows that the word is masked without the keep list. The exact form of the mask is left
    // open.
    EXPECT_NE(masked.provider_detail, kept.provider_detail);
    EXPECT_EQ(kept.provider_detail, "model gpt4o-mini2 is down");
}

// Binding has three results: true for a new index, false for an exact repeat, and a failure when
// anything about the item differs.
TEST(OpenAiOutputItems, BindingNeverChanges) {
    Normalizer n(Dialect::openai_responses);
    auto& responses = StateAccess::responses(n);
    const auto bind = [&](std::uint32_t index, auto kind, std::optional<std::string_view> id) {
        return responses.bind_output_item(n.frame(), index, kind, id);
    };
    using Kind = events::ProviderOutputItemKind;
    EXPECT_EQ(bind(0, Kind::message, "m1"), true);
    EXPECT_EQ(bind(0, Kind::message, "m1"), false);
    // Each row changes one thing against the first binding: the kind, the id, or the presence of
    // an id.
    for (auto [kind, id] : std::vector<std::pair<Kind, std::optional<std::string_view>>>{
             {Kind::reasoning, "m1"}, {Kind::message, "m2"}, {Kind::message, std::nullopt}}) {
        auto changed = bind(0, kind, id);
        ASSERT_FALSE(changed.has_value());
        EXPECT_EQ(changed.error().safe_message, "OpenAI output item changed identity or type during streaming");
    }
    EXPECT_EQ(bind(1, Kind::function_call, std::nullopt), true);
    // A missing id is part of the binding too, so it cannot be filled in later.
    EXPECT_FALSE(bind(1, Kind::function_call, "fc").has_value());
    StateAccess::hosted_items(n).emplace(2, OpenAiHostedItem{"web_search_call", "ws", "{}"});
    // Hosted items and output items share one range of indexes, so an index taken by one cannot be
    // bound by the other.
    EXPECT_FALSE(bind(2, Kind::message, "m3").has_value());
}

TEST(OpenAiOutputItems, CloseUnfinishedSkipsCompletedAndMarksThem) {
    Normalizer n(Dialect::openai_responses);
    auto& responses = StateAccess::responses(n);
    using Kind = events::ProviderOutputItemKind;
    // Bound in the order 3, 1, 0 so that the result can show the items are closed by index and not
    // by arrival.
    ASSERT_TRUE(responses.bind_output_item(n.frame(), 3, Kind::message, "m3"));
    ASSERT_TRUE(responses.bind_output_item(n.frame(), 1, Kind::custom_tool_call, "ct"));
    ASSERT_TRUE(responses.bind_output_item(n.frame(), 0, Kind::reasoning, "r0"));
    StateAccess::completed_outputs(n).insert(0);
    auto custom = tool("x");
    custom.custom = true;
    custom.status = events::ProviderOutputItemStatus::in_progress;
    n.frame().tools().emplace(1, custom);
    StateAccess::hosted_items(n).emplace(5, OpenAiHostedItem{"mcp_call", "mc", R"({"type":"mcp_call"})"});
    StateAccess::hosted_items(n).emplace(4, OpenAiHostedItem{"web_search_call", "ws", "{}"});
    // One hosted item is marked complete as well, since both tables have to respect the same set
    // of completed indexes.
    StateAccess::completed_outputs(n).insert(4);
    auto out = responses.close_unfinished_items(n.frame(), events::ProviderOutputItemStatus::completed);
    // Of the five items, 0 and 4 are already complete. That leaves 1 and 3, then hosted item 5.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].get_if<Event::ProviderOutputItemCompleted>()->output_index, 1u);
    EXPECT_EQ(out[0].get_if<Event::ProviderOutputItemCompleted>()->item_type, Kind::custom_tool_call);
    EXPECT_EQ(out[1].get_if<Event::ProviderOutputItemCompleted>()->output_index, 3u);
    const auto* hosted = out[2].get_if<Event::HostedToolItemCompleted>();
    ASSERT_NE(hosted, nullptr);
    EXPECT_EQ(hosted->output_index, 5u);
    EXPECT_EQ(hosted->item, R"({"type":"mcp_call"})");
    // A custom tool call keeps its own status.
    EXPECT_EQ(n.frame().tools().at(1).status, events::ProviderOutputItemStatus::in_progress);
    // Closing marks the items as complete, so a second call finds nothing and no item is reported
    // twice.
    EXPECT_TRUE(responses.close_unfinished_items(n.frame(), events::ProviderOutputItemStatus::completed).empty());
}

}  // namespace dialects_core_test
