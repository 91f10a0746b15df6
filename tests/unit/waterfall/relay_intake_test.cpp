// The relay record: construction by dialect, the intake of normalized events (log-probability
// retention, the observation) and the facts it reports.
#include "waterfall/relay/relay.hpp"

#include "relay_test_support.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qvn::relay {
namespace {

using E = events::Event;
using dialects::Dialect;
using namespace std::chrono_literals;

// Checks the relay's state and intake without running its asynchronous read loop. Events enter
// through queue_events, made by hand or normalized from a JSON frame by the relay's own
// normalizer. The tests then look at the guard, the held log-probabilities, the pending queue and
// snapshots of an observation. A source, observer or observation must be attached before the
// events it is meant to see. Each relay built here sits on an empty scripted body, with its
// first-token deadline ten seconds ahead on the real clock.
std::unique_ptr<UpstreamRelay> make_relay(Dialect dialect, dialects::Settings settings = {}) {
    return std::make_unique<UpstreamRelay>(testing::response_of(std::make_shared<testing::BodyScript>()), dialect,
                                           rt::Clock::now() + 10s, std::move(settings));
}

// One record of `bytes` token bytes: 272 + 4 × bytes retained bytes.
logprobs::ChoiceLogprobsDelta delta_of(std::uint64_t retained) {
    logprobs::TokenLogprob record;
    // The sum is turned round to get the token length: 300 gives (300 - 272) / 4 = 7 bytes and
    // 40,000 gives 9,932. The argument must be at least 272, since the subtraction is unsigned,
    // and 272 plus a multiple of 4, or the division rounds the size down.
    record.bytes = std::vector<std::uint8_t>((retained - 272) / 4, 'a');
    logprobs::ChoiceLogprobsDelta delta;
    delta.logprobs = logprobs::ChoiceLogprobs{std::vector<logprobs::TokenLogprob>{record}, std::nullopt};
    return delta;
}

// Plays the source the relay asks on each intake. One script entry answers one take, in order, so
// the nth call to queue_events sees the nth entry.
class ScriptedLogprobs final : public LogprobSource {
public:
    std::vector<TakenLogprobs> script;
    TakenLogprobs take() override {
        // With the script used up, a default result is returned, so a test may queue more events
        // than it scripted batches.
        if (script.empty()) return {};
        TakenLogprobs next = std::move(script.front());
        script.erase(script.begin());
        return next;
    }
};

// Keeps the size and the truncation flag of each batch rather than its contents. Entry i of
// batches and entry i of truncation come from the same call.
class RecordingObserver final : public Observer {
public:
    std::vector<std::size_t> batches;
    std::vector<bool> truncation;
    std::vector<std::string> observed;
    void logprobs(std::vector<logprobs::ChoiceLogprobsDelta> deltas, bool truncated) override {
        batches.push_back(deltas.size());
        truncation.push_back(truncated);
    }
    void observe(const events::Event& event) override { observed.push_back(testing::brief(event)); }
};

TEST(UpstreamRelayConstruction, ChoosesFramingByDialectAndStartsEmpty) {
    using Framing = dialects::FrameDecoder::Framing;
    struct Case {
        Dialect dialect;
        Framing framing;
        // No value means the decoder reports no limit on the size of an event, as expected for the
        // two framings that are not server-sent events.
        std::optional<std::size_t> budget;
        bool anthropic;
    };
    const std::vector<Case> cases = {
        {Dialect::openai_responses, Framing::server_sent_events, 4'000'000, false},
        {Dialect::anthropic_messages, Framing::server_sent_events, 4'000'000, true},
        {Dialect::openai_compatible, Framing::server_sent_events, 4'000'000, false},
        {Dialect::gemini_generate_content, Framing::server_sent_events, 4'000'000, false},
        {Dialect::bedrock_converse_stream, Framing::event_stream, std::nullopt, false},
        {Dialect::veltrane_orbitalis, Framing::no_stream, std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto relay = make_relay(c.dialect);
        const std::string name(c.dialect.name());
        EXPECT_EQ(relay->frame_decoder().framing(), c.framing) << name;
        EXPECT_EQ(relay->frame_decoder().max_event_bytes(), c.budget) << name;
        // Decoder and normalizer both follow from the one dialect argument; a mismatch would cut
        // frames one way and read them another.
        EXPECT_EQ(relay->normalizer().frame().dialect(), c.dialect) << name;
        const auto& guard = relay->guard();
        EXPECT_EQ(guard.anthropic, c.anthropic) << name;
        // A new relay waits for a first token but does not count one yet. That second flag turns
        // true in mark_committed, which a later test covers.
        EXPECT_TRUE(guard.awaiting_first_token) << name;
        EXPECT_FALSE(guard.count_first_token) << name;
        EXPECT_FALSE(guard.stop_guard || guard.tool_serializer || guard.customer_credential) << name;
        EXPECT_FALSE(guard.tool_search_withholder.tool_name()) << name;
        EXPECT_TRUE(guard.native_tool_inverter.map.empty() && guard.provider_tools.empty()) << name;
        EXPECT_FALSE(guard.last_progress_at) << name;
        EXPECT_TRUE(relay->pending().empty() && relay->ready().empty()) << name;
        EXPECT_FALSE(relay->upstream_finished() || relay->first_byte_seen()) << name;
        EXPECT_FALSE(relay->observation() || relay->first_output_at()) << name;
    }
}

// The route hash is given at construction and has to come back on each reasoning delta. The frame
// is fed straight to the normalizer, so the intake plays no part in the result.
TEST(UpstreamRelayConstruction, PassesTheReasoningContentRouteToTheNormalizer) {
    auto relay = UpstreamRelay::new_with_reasoning_content_route(
        testing::response_of(std::make_shared<testing::BodyScript>()), Dialect::openai_compatible,
        rt::Clock::now() + 10s, "route-sha");
    auto events = relay->normalizer().feed(
        {R"({"choices":[{"index":0,"delta":{"reasoning_content":"thinking"}}]})", std::nullopt});
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 1u);
    // get_if gives null when the event is of another kind, so the pointer is asserted before its
    // fields are read.
    const auto* delta = events->front().get_if<E::ReasoningContentDelta>();
    ASSERT_NE(delta, nullptr);
    EXPECT_EQ(delta->route_sha256, "route-sha");
    EXPECT_EQ(delta->text, "thinking");
}

TEST(UpstreamRelayIntake, RetainsLogprobsUpToTheirBound) {
    auto relay = make_relay(Dialect::openai_compatible);
    auto source = std::make_shared<ScriptedLogprobs>();
    // The running total decides what is kept: 40,000 fits, and 30,000 more would make 70,000,
    // above the bound of 65,536. The last delta would fit at 40,300, yet it is dropped too, so
    // what is held is an unbroken prefix.
    source->script.push_back({{delta_of(40'000), delta_of(30'000), delta_of(300)}, false});
    source->script.push_back({{delta_of(300)}, false});
    relay->set_logprob_source(source);

    // An empty event list is enough to make the relay ask its source, so log-probabilities can be
    // tested alone.
    relay->queue_events({});
    EXPECT_EQ(relay->held_logprobs().deltas.size(), 1u);
    EXPECT_EQ(relay->held_logprobs().retained_bytes, 40'000u);
    EXPECT_TRUE(relay->held_logprobs().truncated);
    relay->queue_events({});
    // The second batch holds 300 bytes and would fit, but a hold that was truncated takes nothing
    // more; otherwise the kept deltas would have a gap.
    EXPECT_EQ(relay->held_logprobs().deltas.size(), 1u);

    // Exactly at the bound is kept; the keeper's own truncation is carried over.
    HeldLogprobs held;
    // 30,000 + 35,536 = 65,536, the bound itself, so the comparison must let equality through.
    retain_logprobs(held, {{delta_of(30'000), delta_of(35'536)}, false});
    EXPECT_EQ(held.retained_bytes, kHeldLogprobBytes);
    EXPECT_FALSE(held.truncated);
    // The batch is empty and adds no bytes; its flag alone marks the hold as truncated.
    retain_logprobs(held, {{}, true});
    EXPECT_TRUE(held.truncated);
}

// With an observer attached the batches go straight to it and the relay holds none, so the
// retention bound does not apply: the first batch totals 70,000 bytes and still arrives whole.
TEST(UpstreamRelayIntake, GivesEveryLogprobToTheObserverInstead) {
    auto relay = make_relay(Dialect::openai_compatible);
    auto source = std::make_shared<ScriptedLogprobs>();
    source->script.push_back({{delta_of(40'000), delta_of(30'000)}, false});
    source->script.push_back({{delta_of(300)}, true});
    source->script.push_back({{delta_of(300)}, false});
    auto observer = std::make_shared<RecordingObserver>();
    relay->set_logprob_source(source);
    relay->set_observer(observer);
    relay->queue_events({});
    relay->queue_events({});
    relay->queue_events({});
    EXPECT_EQ(observer->batches, (std::vector<std::size_t>{2, 1, 1}));
    // The script's flags are false, true, false, but the observer gets false, true, true. Once
    // truncation has been reported it stays set for later batches.
    EXPECT_EQ(observer->truncation, (std::vector<bool>{false, true, true}));
    EXPECT_TRUE(relay->held_logprobs().deltas.empty());
}

// One failure takes two forms. The observation records the message worded for the customer's own
// account, while the pending queue keeps the provider's failure unchanged for the later guard
// step.
TEST(UpstreamRelayIntake, RecordsTheCustomerFacingFailureButQueuesTheEventAsProduced) {
    auto relay = make_relay(Dialect::anthropic_messages);
    settlement::observation::Observation observation;
    relay->set_observation(observation);
    // The credential must be on the guard before the events are queued, because the terminal is
    // recorded during intake.
    relay->guard().customer_credential.emplace("Acme AI");
    auto failure = errors::Failure::make(errors::FailureClass::provider_quota, "provider quota exhausted");
    relay->queue_events({E::TextDelta{"hi"}, E::Failed{failure}});

    const auto observed = observation.snapshot();
    ASSERT_TRUE(observed.terminal);
    const auto& recorded = observed.terminal->get_if<E::Failed>()->failure;
    EXPECT_EQ(recorded.safe_message,
              "your connected Acme AI account has exhausted its quota or has billing disabled; fund or enable the "
              "account at Acme AI and resend");
    EXPECT_TRUE(recorded.customer_owned);
    // Text is recorded when it is handed out, not on intake.
    EXPECT_EQ(observed.streamed.text, "");

    // Both events wait in the order they were given; intake has neither dropped nor rewritten one.
    ASSERT_EQ(relay->pending().size(), 2u);
    EXPECT_EQ(testing::brief(relay->pending().back()), "failed provider quota exhausted");
}

// One provider frame through the relay's normalizer into its intake.
void feed_frame(UpstreamRelay& relay, std::string data) {
    auto events = relay.normalizer().feed({std::move(data), std::nullopt});
    // A failed ASSERT leaves this helper and not the test that called it, so the test runs on and
    // its later checks fail as well.
    ASSERT_TRUE(events);
    relay.queue_events(std::move(*events));
}

TEST(UpstreamRelayIntake, FeedsUsageTierAndTerminalsToTheObservation) {
    auto relay = make_relay(Dialect::openai_compatible);
    settlement::observation::Observation observation;
    relay->set_observation(observation);

    auto frame = [&](std::string data) { feed_frame(*relay, std::move(data)); };
    frame(R"({"service_tier":"priority","choices":[{"index":0,"delta":{"content":"Hi"}}]})");
    auto observed = observation.snapshot();
    EXPECT_EQ(observed.service_tier.tier, std::optional<std::string_view>("priority"));
    // Usage stays absent, rather than zero, until a frame carries it.
    EXPECT_FALSE(observed.usage);

    // This frame has no choices. Its usage reaches the observation but adds nothing to the pending
    // queue, which is why the count at the end is two after three intakes.
    frame(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})");
    observed = observation.snapshot();
    ASSERT_TRUE(observed.usage);
    EXPECT_EQ(observed.usage->input_tokens, 5u);
    EXPECT_EQ(observed.usage->output_tokens, 2u);

    // The completion is queued by hand and recorded at once, before a consumer has taken anything
    // from the relay.
    relay->queue_events({E::Completed{}});
    observed = observation.snapshot();
    ASSERT_TRUE(observed.terminal);
    EXPECT_TRUE(observed.terminal->is<E::Completed>());
    EXPECT_EQ(relay->pending().size(), 2u);  // the text, the completion
}

// The tier is written when it changes, and again to an observation set in place of the first.
TEST(UpstreamRelayIntake, TheTierFollowsItsChangesAndANewObservation) {
    using State = service_tier::ServiceTierObservation::State;
    auto relay = make_relay(Dialect::openai_compatible);
    settlement::observation::Observation first;
    relay->set_observation(first);
    auto frame = [&](std::string data) { feed_frame(*relay, std::move(data)); };
    frame(R"({"choices":[{"index":0,"delta":{"content":"a"}}]})");
    EXPECT_EQ(first.snapshot().service_tier.state, State::unobserved);
    frame(R"({"service_tier":"priority","choices":[{"index":0,"delta":{"content":"b"}}]})");
    // A frame without a tier leaves the recorded one alone, so priority is still there after it.
    frame(R"({"choices":[{"index":0,"delta":{"content":"c"}}]})");
    EXPECT_EQ(first.snapshot().service_tier.tier, std::optional<std::string_view>("priority"));
    // A second, different tier does not replace the first; the state becomes conflicting.
    frame(R"({"service_tier":"default","choices":[{"index":0,"delta":{"content":"d"}}]})");
    EXPECT_EQ(first.snapshot().service_tier.state, State::conflicting);

    settlement::observation::Observation second;
    relay->set_observation(second);
    // This frame names no tier, so the conflicting state in the new observation must come from
    // what the relay remembers of the earlier frames.
    frame(R"({"choices":[{"index":0,"delta":{"content":"e"}}]})");
    EXPECT_EQ(second.snapshot().service_tier.state, State::conflicting);
}

// The result has three layers. The outer optional is empty when an answer would need a wait, the
// next layer carries a failure, and the inner optional is empty at the end of the stream.
TEST(UpstreamRelayReading, PollHandsOutWhatNeedsNoWaitAndTakesNothingOtherwise) {
    auto relay = make_relay(Dialect::openai_compatible);
    const rt::Instant started = rt::Clock::now();
    auto poll = [&] { return relay->poll_next_event(started + 10min, 60s, started); };
    // Nothing queued and the body still open: a read would wait, so nothing is taken.
    EXPECT_FALSE(poll());
    // An empty poll must not be mistaken for the end, or a consumer would stop while the body is
    // still open.
    EXPECT_FALSE(relay->upstream_finished());

    relay->queue_events({E::TextDelta{"Hel"}, E::TextDelta{"lo"}});
    std::vector<std::string> taken;
    while (auto next = poll()) {
        ASSERT_TRUE(*next && **next);
        taken.push_back(testing::brief(***next));
    }
    EXPECT_EQ(taken, testing::briefs(std::vector<events::Event>{E::TextDelta{"Hel"}, E::TextDelta{"lo"}}));
    EXPECT_TRUE(relay->pending().empty() && relay->ready().empty());

    // Once the transport is closed the end needs no wait either.
    relay->close_transport();
    auto end = poll();
    // Here the outer layer is set and there is no failure, so the empty inner optional means the
    // end.
    ASSERT_TRUE(end && *end);
    EXPECT_FALSE(**end);
}

TEST(UpstreamRelayFacts, UsageBeforeFailurePrefersTheNormalizersUsage) {
    // The fallback's 1 and 1 differ from the frame's 9 and 4, so the result shows which source was
    // used.
    events::Usage fallback;
    fallback.input_tokens = 1;
    fallback.output_tokens = 1;

    auto relay = make_relay(Dialect::openai_compatible);
    EXPECT_EQ(relay->usage_before_failure(std::nullopt), std::nullopt);
    EXPECT_EQ(relay->usage_before_failure(fallback), fallback);

    // The events returned by feed are discarded: the usage is asked of the normalizer, so they
    // need not pass through the intake.
    ASSERT_TRUE(relay->normalizer().feed({R"({"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":4}})", std::nullopt}));
    auto usage = relay->usage_before_failure(fallback);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->input_tokens, 9u);
    EXPECT_EQ(usage->output_tokens, 4u);
}

TEST(UpstreamRelayFacts, UpstreamProviderIsTheFirstProviderAFrameNamed) {
    auto relay = make_relay(Dialect::openai_compatible);
    EXPECT_EQ(relay->upstream_provider(), std::nullopt);
    ASSERT_TRUE(relay->normalizer().feed({R"({"provider":"Lumen","choices":[]})", std::nullopt}));
    // A later name does not replace the first.
    ASSERT_TRUE(relay->normalizer().feed({R"({"provider":"Other","choices":[]})", std::nullopt}));
    EXPECT_EQ(relay->upstream_provider(), std::optional<std::string>("Lumen"));

    EXPECT_EQ(make_relay(Dialect::anthropic_messages)->upstream_provider(), std::nullopt);
}

// Ending the first-token wait needs both progress and the commit. Commit alone switches on the
// counting and leaves the wait in place; progress alone leaves it as well.
TEST(UpstreamRelayIntake, MarkingCommittedEndsTheFirstTokenWaitOnlyAfterProgress) {
    auto relay = make_relay(Dialect::openai_compatible);
    relay->mark_committed();
    EXPECT_TRUE(relay->guard().count_first_token);
    EXPECT_TRUE(relay->guard().awaiting_first_token);

    auto progressed = make_relay(Dialect::openai_compatible);
    progressed->queue_events({E::TextDelta{"x"}});
    // Takes one pending event through the guard. The inner value is true when an event was moved
    // and false when the queue was empty, as the last check shows.
    auto moved = progressed->guard_next_pending();
    ASSERT_TRUE(moved && *moved);
    EXPECT_TRUE(progressed->guard().awaiting_first_token);  // not yet committed
    progressed->mark_committed();
    EXPECT_FALSE(progressed->guard().awaiting_first_token);
    moved = progressed->guard_next_pending();
    ASSERT_TRUE(moved);
    EXPECT_FALSE(*moved);
}

}  // namespace
}  // namespace qvn::relay
