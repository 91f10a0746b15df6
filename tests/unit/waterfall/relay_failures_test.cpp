// The relay's end of life: the time-out decisions of a waiting read, recovery of a broken
// stream, and closing the transport while keeping what the normalizer still holds.
#include "waterfall/relay/relay.hpp"

#include "relay_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvn::relay {
namespace {

using E = events::Event;
using dialects::Dialect;
using namespace std::chrono_literals;
using testing::brief;
using testing::briefs;

// Owns a relay that runs on a manual clock. Time stands still until a test calls at(), so a
// deadline can be checked exactly at its limit and one second before it.
struct Fixture {
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    // Members are initialized in the order they are declared, so the clock has to stay above this
    // line that reads it.
    rt::Instant start = clock->now();
    std::unique_ptr<UpstreamRelay> relay;

    // The second argument is a duration from the start, not a point in time. By default the first
    // token is due 30 s after the start.
    explicit Fixture(Dialect dialect = Dialect::openai_compatible, rt::Duration first_token = 30s) {
        // The body script stays empty because tests feed frames straight to the normalizer. The
        // relay shares the fixture's clock, so moving that clock moves the relay's idea of now.
        relay = std::make_unique<UpstreamRelay>(testing::response_of(std::make_shared<testing::BodyScript>()), dialect,
                                                start + first_token, dialects::Settings{}, clock);
    }
    // Moves the clock to `at` after the start.
    void at(rt::Duration since_start) { clock->advance(start + since_start - clock->now()); }
    // The normalizer's events of one frame go through the intake and the guard.
    void frame(std::string data) {
        auto events = relay->normalizer().feed({std::move(data), std::nullopt});
        // A fatal assertion inside a helper leaves only the helper. The test that called frame()
        // goes on, so later checks may fail as well.
        ASSERT_TRUE(events) << events.error().safe_message;
        relay->queue_events(std::move(*events));
        while (true) {
            // Each call moves at most one pending event through the guard, and false means there
            // was nothing left to move. The loop is needed because one frame can give several
            // events, such as text, usage and an ending.
            auto moved = relay->guard_next_pending();
            ASSERT_TRUE(moved);
            if (!*moved) break;
        }
    }
};

// Writes class, message and the two routing flags as one line, for example "timeout provider did
// not send the first token in time failover". A missing flag leaves no word behind, so an
// unexpected flag changes the line and fails the comparison.
std::string failure_line(const std::optional<errors::Failure>& failure) {
    if (!failure) return "none";
    return std::string(errors::failure_class_name(failure->failure_class)) + " " + failure->safe_message +
           (failure->retryable_same_deployment ? " retry" : "") + (failure->failover_eligible ? " failover" : "");
}

TEST(RelayReadFailure, DecidesEachWaitByItsRules) {
    const std::string deadline_line = "timeout gateway execution deadline exceeded";
    const std::string first_token_line = "timeout provider did not send the first token in time failover";
    const std::string idle_line = "transport provider stopped making progress; retry the request failover";
    struct Case {
        std::string rule;
        std::function<void(Fixture&)> setup;
        // Counted from the fixture's start, as the execution deadline of 100 s is.
        rt::Duration now;
        rt::Duration idle;
        std::string expected;
    };
    // The commit comes first because progress ends the first-token wait only on a committed relay.
    // The frame is guarded at 0 s, so the idle time-out counts from there: with 60 s, a read at 59
    // s goes on and one at 60 s fails.
    auto committed_with_progress = [](Fixture& f) {
        f.relay->mark_committed();
        f.frame(R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})");
    };
    // The call is started and not completed, so it stays open while the clock moves.
    auto open_anthropic_tool = [](Fixture& f) {
        f.relay->mark_committed();
        E::ToolCallStarted started;
        started.index = 0;
        started.call_id = "toolu_1";
        started.name = "f";
        f.relay->queue_events({started});
        // One event was queued, so one call is enough to get it through the guard, where the open
        // call is recorded.
        ASSERT_TRUE(f.relay->guard_next_pending());
    };
    // The relay is left uncommitted here, so the 30 s first-token deadline would apply at 99 s if
    // the open search did not hold it off.
    auto web_search_open = [](Fixture& f) {
        f.relay->queue_events({E::HostedToolItemStarted{0, "ws_1", "web_search_call", "{}"}});
        ASSERT_TRUE(f.relay->guard_next_pending());
    };
    // The rows follow an order of precedence: the execution deadline first, then running provider
    // tools, then the first-token wait, then idleness. Deadlines are inclusive, so 29 s passes and
    // 30 s fails. The Anthropic rows use 9 s because ten times that is 90 s, still below the
    // execution deadline of 100 s that would otherwise decide. The last row checks that a huge
    // idle time-out saturates and does not wrap around into the past.
    const std::vector<Case> cases = {
        {"nothing is due before any deadline", [](Fixture&) {}, 1s, 60s, "none"},
        {"the execution deadline (at 100 s) is reached", [](Fixture&) {}, 100s, 60s, deadline_line},
        {"the execution deadline wins over running provider tools", web_search_open, 150s, 60s, deadline_line},
        {"awaiting the first token: the first-token deadline (30 s) decides, not idle", [](Fixture&) {}, 29s, 1s,
         "none"},
        {"awaiting the first token: at its deadline", [](Fixture&) {}, 30s, 60s, first_token_line},
        {"progress before commit does not end the first-token wait",
         [](Fixture& f) { f.frame(R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})"); }, 31s, 60s,
         first_token_line},
        {"a hosted web search keeps every first-token and idle failure away", web_search_open, 99s, 1s, "none"},
        {"committed: within one idle time-out of the last progress", committed_with_progress, 59s, 60s, "none"},
        {"committed: one idle time-out after the last progress", committed_with_progress, 60s, 60s, idle_line},
        {"an Anthropic client tool call still streaming: ten idle time-outs are allowed", open_anthropic_tool, 89s,
         9s, "none"},
        {"an Anthropic client tool call still streaming: at ten idle time-outs", open_anthropic_tool, 90s, 9s,
         idle_line},
        {"no progress time yet although the first-token wait was ended",
         [](Fixture& f) { f.relay->guard().awaiting_first_token = false; }, 99s, 1s, "none"},
        {"an idle time-out beyond the clock's range never expires", committed_with_progress, 99s,
         rt::seconds_saturating(1e300), "none"},
    };
    for (const auto& c : cases) {
        // The dialect is chosen from the rule's text, so the word "Anthropic" in a name is not
        // just a label. Rewording such a row without it would run the row on the wrong dialect.
        Fixture f(c.rule.find("Anthropic") != std::string::npos ? Dialect::anthropic_messages
                                                                  : Dialect::openai_compatible);
        // The setup has to run before the clock moves, so that any progress it makes is stamped at
        // 0 s.
        c.setup(f);
        f.at(c.now);
        EXPECT_EQ(failure_line(f.relay->read_failure(f.start + 100s, c.idle)), c.expected) << c.rule;
    }
}

TEST(RelayReadFailure, AllowsTenIdleTimeOutsWhileAnAnthropicToolStreams) {
    Fixture f(Dialect::anthropic_messages);
    f.relay->mark_committed();
    E::ToolCallStarted started;
    started.index = 0;
    started.call_id = "toolu_1";
    started.name = "f";
    f.relay->queue_events({started});
    ASSERT_TRUE(f.relay->guard_next_pending());
    // An hour away, so the execution deadline plays no part and only the idle rule is tested.
    const auto deadline = f.start + 3600s;
    // Ten idle time-outs of 60 s make 600 s, counted from the start of the call at 0 s.
    f.at(599s);
    EXPECT_EQ(f.relay->read_failure(deadline, 60s), std::nullopt);
    f.at(600s);
    EXPECT_EQ(failure_line(f.relay->read_failure(deadline, 60s)),
              "transport provider stopped making progress; retry the request failover");

    // Once the call completes one idle time-out is the rule again.
    E::ToolCallCompleted completed;
    completed.index = 0;
    completed.call.call_id = "toolu_1";
    completed.call.name = "f";
    completed.call.raw_arguments = "{}";
    // The clock stands at 600 s when the completion passes the guard. That counts as progress, so
    // the single idle time-out runs from there to 660 s.
    f.relay->queue_events({completed});
    ASSERT_TRUE(f.relay->guard_next_pending());
    f.at(659s);
    EXPECT_EQ(f.relay->read_failure(deadline, 60s), std::nullopt);
    f.at(660s);
    EXPECT_NE(f.relay->read_failure(deadline, 60s), std::nullopt);
}

TEST(RelayStreamTimeout, IsATransportFailureUntilTheDeadline) {
    // The same instant is passed to every call as now, so the result does not depend on how long
    // the test takes.
    const auto now = rt::Clock::now();
    // A single millisecond before the deadline is enough to make this a transport failure, which
    // may be retried and may fail over.
    EXPECT_EQ(failure_line(stream_timeout_failure(now + 1ms, now)),
              "transport provider transport failed; retry the request retry failover");
    EXPECT_EQ(failure_line(stream_timeout_failure(rt::Instant::max(), now)),
              "transport provider transport failed; retry the request retry failover");
    // Reaching the deadline exactly counts as past it, and the failure then has neither flag,
    // since no time is left for another attempt.
    EXPECT_EQ(failure_line(stream_timeout_failure(now, now)), "timeout gateway execution deadline exceeded");
    EXPECT_FALSE(stream_timeout_failure(now, now).provider_detail);
    EXPECT_FALSE(stream_timeout_failure(now + 1s, now).provider_detail);
}

const std::string kGeminiText =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"}]}}]})";
// Text, finish reason and usage arrive in one frame, so this frame alone gives a complete ending.
// The normalizer keeps that ending back until the stream is closed.
const std::string kGeminiFinish =
    R"({"candidates":[{"content":{"role":"model","parts":[{"text":" there"}]},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})";

TEST(RelayRecovery, LetsTheNormalizerEndACutStreamOrReportsTheFailure) {
    auto cut = errors::Failure::make(errors::FailureClass::transport, "provider transport failed; retry the request");
    // The flags are set by hand to describe a cut that would normally be retried.
    cut.retryable_same_deployment = true;
    cut.failover_eligible = true;

    // Gemini finishes a cut stream that already had output as incomplete.
    Fixture gemini(Dialect::gemini_generate_content);
    gemini.frame(kGeminiText);
    // No failure comes back because the normalizer turned the cut into an ending of its own.
    // Without the text fed before, there would be no output to finish.
    EXPECT_EQ(gemini.relay->recover_or_fail(cut), std::nullopt);
    EXPECT_TRUE(gemini.relay->upstream_finished());
    // The ending waits in the pending queue: recovery does not put it through the guard, so that
    // step is still to come.
    EXPECT_EQ(briefs(gemini.relay->pending()), (std::vector<std::string>{"incomplete"}));

    // The OpenAI-compatible dialect does not: the failure is reported.
    Fixture compatible;
    compatible.frame(R"({"choices":[{"index":0,"delta":{"content":"Hi"}}]})");
    auto failure = compatible.relay->recover_or_fail(cut);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->safe_message, "provider transport failed; retry the request");
    // The upstream counts as finished in both outcomes, so the relay does not read from a broken
    // stream again.
    EXPECT_TRUE(compatible.relay->upstream_finished());
    EXPECT_TRUE(compatible.relay->pending().empty());
}

TEST(RelayClose, DrainsTheHeldTerminalAndRecordsWhatWasReleased) {
    Fixture f(Dialect::gemini_generate_content);
    settlement::observation::Observation observation;
    // Attached before the frames, so that the observation records the text as the guard releases
    // it.
    f.relay->set_observation(observation);
    f.frame(kGeminiText);
    f.frame(kGeminiFinish);
    ASSERT_TRUE(f.relay->normalizer().holding_terminal());
    // The finish frame has released its text but not its usage or ending. Both texts are still in
    // the ready queue because the test takes nothing out.
    EXPECT_EQ(briefs(f.relay->ready()), (std::vector<std::string>{"text Hello", "text  there"}));

    // Closing asks the normalizer for what it holds and passes it through the guard, so usage and
    // ending join the ready queue after the text.
    f.relay->close_transport();
    EXPECT_TRUE(f.relay->upstream_finished());
    EXPECT_EQ(briefs(f.relay->ready()), (std::vector<std::string>{"text Hello", "text  there", "usage", "completed"}));
    const auto observed = observation.snapshot();
    EXPECT_EQ(observed.streamed.text, "Hello there");
    ASSERT_TRUE(observed.usage);
    EXPECT_EQ(observed.usage->input_tokens, 3u);
    ASSERT_TRUE(observed.terminal);
    EXPECT_TRUE(observed.terminal->is<E::Completed>());
    // The relay lets go of the observation once it has closed. The snapshot above still works
    // because the observation belongs to the test.
    EXPECT_FALSE(f.relay->observation());

    // Closing again changes nothing.
    f.relay->close_transport();
    EXPECT_EQ(f.relay->ready().size(), 4u);
}

TEST(RelayClose, ReportsAGuardFailureAfterTheReleasedEventsAndDropsTheRest) {
    Fixture f(Dialect::openai_compatible);
    settlement::observation::Observation observation;
    f.relay->set_observation(observation);
    // Calls to "patch_native" are renamed to the custom tool "apply_patch", whose input must be a
    // string inside an object.
    f.relay->guard().native_tool_inverter.map.emplace(
        "patch_native", waterfall::wire::NativeToolTranslation{"apply_patch", std::nullopt, true});
    E::ToolCallStarted started;
    started.index = 0;
    started.call_id = "call_0";
    started.name = "patch_native";
    E::ToolCallCompleted completed;
    completed.index = 0;
    completed.call.call_id = "call_0";
    completed.call.name = "patch_native";
    // Valid JSON, but an array, so no string input can be taken from it and the translation fails
    // at the completion.
    completed.call.raw_arguments = "[]";
    // The events are left unguarded on purpose, so that closing has to work through them and meets
    // the failure at the third of five.
    f.relay->queue_events({E::TextDelta{"a"}, started, completed, E::TextDelta{"never"}, E::Completed{}});

    f.relay->close_transport();
    EXPECT_TRUE(f.relay->pending().empty());
    // What was released before the failure stays, and the failure follows as the last event, so a
    // reader still sees how the answer ended. The text "never" and the ending behind the failure
    // are dropped.
    EXPECT_EQ(briefs(f.relay->ready()),
              (std::vector<std::string>{"text a", "start 0 apply_patch custom",
                                        "failed translated custom tool requires an object with a string input"}));
    const auto observed = observation.snapshot();
    EXPECT_EQ(observed.streamed.text, "a");
    EXPECT_FALSE(f.relay->observation());
}

TEST(RelayClose, DroppingARelayClosesItsTransport) {
    auto script = std::make_shared<testing::BodyScript>();
    // Declared outside the block so that it outlives the relay, which writes to it while being
    // destroyed.
    settlement::observation::Observation observation;
    {
        auto relay = std::make_unique<UpstreamRelay>(testing::response_of(script), Dialect::gemini_generate_content,
                                                     rt::Clock::now() + 10s);
        relay->set_observation(observation);
        auto events = relay->normalizer().feed({kGeminiFinish, std::nullopt});
        ASSERT_TRUE(events);
        // The events are queued but not guarded, so nothing has been observed when the block ends.
        // The text and the ending found afterwards can come only from the destructor.
        relay->queue_events(std::move(*events));
        EXPECT_FALSE(observation.snapshot().terminal);
    }
    // The body is released together with the relay, so the connection does not stay open behind
    // it.
    EXPECT_TRUE(script->dropped());
    const auto observed = observation.snapshot();
    ASSERT_TRUE(observed.terminal);
    EXPECT_TRUE(observed.terminal->is<E::Completed>());
    EXPECT_EQ(observed.streamed.text, " there");
}

}  // namespace
}  // namespace qvn::relay
