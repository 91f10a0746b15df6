// The relay's pump on a scripted body and a clock the test moves: events in order, each time
// limit, ties between an item and a timer, the held terminal, recovery, the bounded read-ahead,
// what the observation learns, and collecting a committed answer.
#include "waterfall/relay/relay.hpp"
#include "waterfall/relay/collect.hpp"

#include "bridge/metrics.hpp"
#include "relay_test_support.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qvn::relay {
namespace relay_pump_test {

using E = events::Event;
using dialects::Dialect;
using namespace std::chrono_literals;
using testing::brief;
using testing::outcome;
using testing::sse;

// Drives the relay's read loop step by step on a scripted body, a clock that the test moves and a
// loop that runs when told to. A test pushes provider bytes, starts a call, moves the clock and
// settles the loop, then compares the outcome as a short string such as "text Hi" or "waiting". A
// clock move shows in a pending call once the loop has been settled. The frames defined first
// cover several dialects, and the closing tests run collect_committed over the same setup.
std::string chat_text(std::string_view text) {
    return sse(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})");
}
// Finish, usage and end marker are separate frames, so a test can leave one out or change their
// order.
const std::string kChatFinish = sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})");
const std::string kChatUsage = sse(R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":2}})");
const std::string kChatDone = "data: [DONE]\n\n";

const std::string kGeminiText = sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"Hello"}]}}]})");
// Text, finish reason and usage share one frame. The text is handed out at once, while the
// terminal can be held back for late metadata.
const std::string kGeminiFinish =
    sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":" there"}]},"finishReason":"STOP"}],)"
        R"("usageMetadata":{"promptTokenCount":3,"candidatesTokenCount":2,"totalTokenCount":5}})");

// This dialect names the event on a line of its own, so the plain sse helper does not fit.
std::string anthropic(std::string_view type, std::string_view json) {
    return "event: " + std::string(type) + "\ndata: " + std::string(json) + "\n\n";
}
const std::string kAnthropicStart = anthropic(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m","content":[],)"
    R"("usage":{"input_tokens":5,"output_tokens":1}}})");
// Opens a tool block that no frame here closes, which keeps the tool call streaming for as long as
// a test needs.
const std::string kAnthropicToolStart =
    anthropic("content_block_start",
              R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"toolu_1","name":"f","input":{}}})");

const std::string kResponsesCreated =
    sse(R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress","output":[]}})");
// The search is added but never finished, so the relay goes on treating a provider tool as
// running.
const std::string kResponsesSearchAdded = sse(
    R"({"type":"response.output_item.added","output_index":0,"item":{"type":"web_search_call","id":"ws_1","status":"in_progress"}})");

// A relay on a scripted body, read on a loop the test drives, against a clock the test moves.
struct Pump {
    // Declared first and so destroyed last, after the relay and the script that work on it.
    testing::Loop loop;
    std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>();
    std::shared_ptr<testing::BodyScript> script = std::make_shared<testing::BodyScript>();
    // Read from the clock, so it must be declared after it. The limits set in the constructor are
    // measured from this instant.
    rt::Instant start = clock->now();
    rt::Instant deadline;
    // Passed with each call rather than fixed in the relay, so a test may change it before it
    // reads.
    rt::Duration idle = 10s;
    std::unique_ptr<UpstreamRelay> relay;

    // The defaults keep the limits apart: 10 s idle, 30 s to the first token, 600 s in all. A test
    // shortens the one it wants to see fire.
    explicit Pump(Dialect dialect = Dialect::openai_compatible, rt::Duration first_token = 30s,
                  rt::Duration execution = 600s)
        : deadline(start + execution) {
        relay = std::make_unique<UpstreamRelay>(testing::response_of(script), dialect, start + first_token,
                                                dialects::Settings{}, clock);
    }
    ~Pump() {
        // The relay goes first, and the loop then runs what its destruction left behind while the
        // clock and the script still exist.
        relay.reset();
        loop.settle();
    }

    // The slot stays empty until the call completes. Keep it to follow a call that has to wait,
    // since its outcome appears there after a later settle.
    std::shared_ptr<std::optional<NextEvent>> call() { return loop.start(relay->next_event(deadline, idle, start)); }
    // One call run as far as it goes now: its outcome, or "waiting".
    std::string next() {
        auto slot = call();
        return slot->has_value() ? outcome(**slot) : "waiting";
    }
    static std::string of(const std::shared_ptr<std::optional<NextEvent>>& slot) {
        return slot->has_value() ? outcome(**slot) : "waiting";
    }
    // Every outcome up to the end of the stream or a failure.
    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (;;) {
            out.push_back(next());
            const auto& last = out.back();
            // Waiting also ends the drain: nothing more is pushed inside this loop, so it would
            // otherwise never stop.
            if (last == "end" || last == "waiting" || last.starts_with("failure")) return out;
        }
    }
    // Times count from the start and not from the last move: after at(9s), at(10s) advances the
    // clock by one second.
    void at(rt::Duration since_start) { clock->advance(start + since_start - clock->now()); }
};

TEST(RelayPump, HandsOutTheStreamInOrderAndRecordsTheFirstByteOnce) {
    Pump p;
    // The metric is shared by the whole process, so the test compares the difference and not the
    // value.
    const auto before = metrics::METRICS.time_to_first_byte_ms.count.load();
    const std::string body = chat_text("Hel") + chat_text("lo") + kChatFinish + kChatUsage + kChatDone;
    // Chunks cut anywhere, inside frames included.
    for (std::size_t at = 0; at < body.size(); at += 7) p.script->push(body.substr(at, 7));
    // Without an end the last call would wait and the drain would stop at "waiting".
    p.script->end();
    const auto outcomes = p.drain();
    ASSERT_GE(outcomes.size(), 3u);
    EXPECT_EQ(outcomes[0], "text Hel");
    EXPECT_EQ(outcomes[1], "text lo");
    EXPECT_EQ(outcomes.back(), "end");
    EXPECT_EQ(p.relay->usage_before_failure(std::nullopt)->input_tokens, 5u);
    EXPECT_TRUE(p.relay->first_byte_seen());
    // The body arrives in many chunks of seven bytes, yet the count rises by one.
    EXPECT_EQ(metrics::METRICS.time_to_first_byte_ms.count.load(), before + 1);
    // After the end every call gives the end again.
    EXPECT_EQ(p.next(), "end");
}

TEST(RelayPump, FailsAtTheFirstTokenDeadlineWhenNothingArrives) {
    Pump p(Dialect::openai_compatible, 30s);
    auto call = p.call();
    EXPECT_EQ(Pump::of(call), "waiting");
    // One nanosecond early the call still waits and at 30 s exactly it fails, so the limit itself
    // counts as expired.
    p.at(30s - 1ns);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "waiting");
    p.at(30s);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "failure: provider did not send the first token in time");
}

TEST(RelayPump, FailsOneIdleTimeOutAfterTheLastProgressOnceCommitted) {
    Pump p;
    // The commit alone does not end the first-token wait; the text that follows does, and from
    // then on the idle time-out applies.
    p.relay->mark_committed();
    p.script->push(chat_text("Hi"));
    EXPECT_EQ(p.next(), "text Hi");
    auto call = p.call();
    // The clock has not moved since the text, so the silence is measured from zero and ends at 10
    // s.
    p.at(10s - 1ns);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "waiting");
    p.at(10s);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "failure: provider stopped making progress; retry the request");
}

TEST(RelayPump, DoesNotCountTheConsumersTimeAsSilence) {
    Pump p;
    p.relay->mark_committed();
    p.script->push(chat_text("one"));
    EXPECT_EQ(p.next(), "text one");
    p.at(50s);  // the consumer holds the event for five idle time-outs
    auto call = p.call();
    EXPECT_EQ(Pump::of(call), "waiting");
    // The call began at 50 s, so 59 s is nine seconds of silence. Had the time the consumer held
    // the event counted, the call would have failed at once.
    p.at(59s);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "waiting");
    p.script->push(chat_text("two"));
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "text two");
    call = p.call();
    // The second text came at 59 s, so the next limit is 59 + 10 = 69 s.
    p.at(69s);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "failure: provider stopped making progress; retry the request");
}

TEST(RelayPump, ToleratesTenIdleTimeOutsWhileAnAnthropicToolCallStreams) {
    Pump p(Dialect::anthropic_messages);
    p.relay->mark_committed();
    p.script->push(kAnthropicStart + kAnthropicToolStart);
    // Reads past the events before the tool start. Reaching "waiting" first would mean that the
    // start never came, so the loop asserts against it.
    std::string got;
    while ((got = p.next()).find("start 0 f") == std::string::npos) ASSERT_NE(got, "waiting");
    auto call = p.call();
    // With the tool block open, the limit is ten times the idle time-out: 10 × 10 s = 100 s.
    p.at(100s - 1ns);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "waiting");
    p.at(100s);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "failure: provider stopped making progress; retry the request");
}

TEST(RelayPump, WaitsOutRunningProviderToolsOneIdleTimeOutPerRead) {
    Pump p(Dialect::openai_responses, 30s);
    // The idle time is set above the 30 s first-token limit, so the wait can pass that deadline
    // before its own limit is due.
    p.idle = 60s;
    p.script->push(kResponsesCreated + kResponsesSearchAdded);
    std::string got;
    while ((got = p.next()).find("hosted_start ws_1") == std::string::npos) ASSERT_NE(got, "waiting");
    auto call = p.call();
    p.at(59s);  // past the first-token deadline: the running search keeps it from failing
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "waiting");
    p.at(60s);
    p.loop.settle();
    // Silence during a running provider tool is reported as a transport failure, not with the
    // usual idle message.
    EXPECT_EQ(Pump::of(call), "failure: provider transport failed; retry the request");
}

// A wait of a consumer that looks up at its own times (its keepalives), then polls: it takes
// nothing when nothing came.
boost::asio::awaitable<std::optional<NextEvent>> wait_then_poll(Pump* p, rt::Instant wake_at) {
    // The wait itself returns nothing; the poll after it tells whether something arrived. The Pump
    // is passed by pointer and must outlive the coroutine.
    co_await p->relay->wait_for_data(p->deadline, p->idle, wake_at);
    co_return p->relay->poll_next_event(p->deadline, p->idle, p->start);
}

// A consumer that looks up from the wait (its keepalives) and polls again does not restart the
// silence: the running tools' idle time-out counts from the last item, and a woken wait takes
// nothing.
TEST(RelayPump, WakeUpsNeitherRestartTheSilenceNorTakeAnything) {
    Pump p(Dialect::openai_responses, 30s);
    p.idle = 60s;
    p.script->push(kResponsesCreated + kResponsesSearchAdded);
    std::string got;
    while ((got = p.next()).find("hosted_start ws_1") == std::string::npos) ASSERT_NE(got, "waiting");
    // Gives "waiting" if the wait did not return, "woken" if it returned and the poll found
    // nothing, and otherwise the outcome that was taken.
    auto woken = [&p](rt::Duration wake_at) {
        auto call = p.loop.start(wait_then_poll(&p, p.start + wake_at));
        p.at(wake_at);
        p.loop.settle();
        if (!call->has_value()) return std::string("waiting");
        return **call ? outcome(***call) : std::string("woken");
    };
    // The wakes come at 20, 40 and 59 s. If each restarted the silence, the limit would move to 59
    // + 60 = 119 s; the failure at 60 s shows that it did not.
    EXPECT_EQ(woken(20s), "woken");
    EXPECT_EQ(woken(40s), "woken");
    EXPECT_EQ(woken(59s), "woken");
    auto call = p.call();
    p.at(60s);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "failure: provider transport failed; retry the request");

    Pump q;
    // The wake time is out of reach, so in this half the waker is what ends the wait.
    auto first = q.loop.start(wait_then_poll(&q, rt::Instant::max()));
    q.loop.settle();
    ASSERT_FALSE(first->has_value());
    q.relay->waker()();
    q.loop.settle();
    ASSERT_TRUE(first->has_value());
    EXPECT_FALSE(**first);  // woken, nothing taken
    // Text that arrives after the wake goes to the next call, so the abandoned wait has not
    // swallowed it.
    q.script->push(chat_text("kept"));
    EXPECT_EQ(q.next(), "text kept");
}

TEST(RelayPump, FailsAtTheExecutionDeadline) {
    // The execution limit of 20 s lies before the first-token limit of 30 s, so it is the one that
    // fires.
    Pump p(Dialect::openai_compatible, 30s, 20s);
    auto call = p.call();
    p.at(20s);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "failure: gateway execution deadline exceeded");
}

TEST(RelayPump, AnItemWinsATieWithTheTimer) {
    // The item reaches the read-ahead buffer and the timer expires before the waiting call runs
    // again: whichever of its two waits completes first, the call hands out the item.
    struct Case {
        std::string timer;
        bool committed;
        rt::Duration execution;
        rt::Duration expires_at;
    };
    const std::vector<Case> cases = {
        {"first-token deadline", false, 600s, 30s},
        {"idle time-out", true, 600s, 10s},
        {"execution deadline", false, 20s, 20s},
    };
    for (const auto& c : cases) {
        Pump p(Dialect::openai_compatible, 30s, c.execution);
        // The idle time-out needs a commit and some progress, so this case first reads one text.
        if (c.committed) {
            p.relay->mark_committed();
            p.script->push(chat_text("first"));
            ASSERT_EQ(p.next(), "text first");
        }
        auto call = p.call();
        ASSERT_EQ(Pump::of(call), "waiting") << c.timer;
        p.script->push(chat_text("Hi"));
        // An io_context that has run out of work is stopped, and run_one would return at once
        // without this restart.
        p.loop.io.restart();
        // Runs one handler at a time and stops as soon as the reader has buffered the item.
        // Settling here would let the waiting call take it before the clock moves, and there would
        // be no tie.
        while (p.relay->buffered_body_bytes() == 0 && p.loop.io.run_one() > 0) {
        }
        ASSERT_GT(p.relay->buffered_body_bytes(), 0u) << c.timer;
        ASSERT_EQ(Pump::of(call), "waiting") << c.timer;
        p.at(c.expires_at);
        p.loop.settle();
        EXPECT_EQ(Pump::of(call), "text Hi") << c.timer;
    }
}

TEST(RelayPump, ReleasesAHeldTerminalOneIdleTimeOutAfterTheHoldBegan) {
    Pump p(Dialect::gemini_generate_content);
    p.script->push(kGeminiText + kGeminiFinish);
    EXPECT_EQ(p.next(), "text Hello");
    EXPECT_EQ(p.next(), "text  there");
    // All the text is out, but the terminal is kept back in case more metadata follows.
    ASSERT_TRUE(p.relay->normalizer().holding_terminal());
    auto call = p.call();
    EXPECT_EQ(Pump::of(call), "waiting");
    // metadata_drain is an instant, so the start is subtracted to get the offset that at()
    // expects. One idle time-out later the hold runs out.
    p.at(*p.relay->normalizer().metadata_drain() - p.start + p.idle);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "usage");
    EXPECT_EQ(p.next(), "completed");
    EXPECT_EQ(p.next(), "end");
    // The script never ended its body; the relay let go of it after the held terminal was
    // released.
    EXPECT_TRUE(p.script->dropped());
}

TEST(RelayPump, DiscardsAChunkThatArrivesAfterTheHoldExpired) {
    Pump p(Dialect::gemini_generate_content);
    p.script->push(kGeminiText + kGeminiFinish);
    EXPECT_EQ(p.next(), "text Hello");
    EXPECT_EQ(p.next(), "text  there");
    auto call = p.call();
    // The loop is not settled between this push and the clock move, so the chunk and the expiry
    // meet. Unlike the tie above, the item loses: the answer already has its terminal, and text
    // after it would be out of place.
    p.script->push(sse(R"({"candidates":[{"content":{"role":"model","parts":[{"text":"late"}]}}]})"));
    p.at(*p.relay->normalizer().metadata_drain() - p.start + p.idle);
    p.loop.settle();
    EXPECT_EQ(Pump::of(call), "usage");
    EXPECT_EQ(p.drain(), (std::vector<std::string>{"completed", "end"}));
}

TEST(RelayPump, RecoversAnAbnormalEndOrReportsIt) {
    // Here a cut body becomes an "incomplete" terminal and then a normal end. The compatible
    // dialect below reports the same cut as a failure.
    Pump gemini(Dialect::gemini_generate_content);
    gemini.script->push(kGeminiText);
    gemini.script->fail(test::fake_provider::body_cut());
    EXPECT_EQ(gemini.drain(),
              (std::vector<std::string>{"text Hello", "incomplete", "end"}));

    Pump compatible;
    compatible.script->push(chat_text("Hi"));
    compatible.script->fail(test::fake_provider::body_cut());
    EXPECT_EQ(compatible.next(), "text Hi");
    // The slot is kept instead of calling next(), because the checks need the fields of the
    // failure and not just its text.
    auto call = compatible.call();
    ASSERT_TRUE(call->has_value());
    ASSERT_FALSE(**call);
    const auto& failure = (*call)->error();
    EXPECT_EQ(failure.failure_class, errors::FailureClass::transport);
    EXPECT_EQ(failure.provider_detail, std::optional<std::string>("stream body read failed: Connection reset by peer"));
    EXPECT_TRUE(failure.retryable_same_deployment && failure.failover_eligible);
}

TEST(RelayPump, ReportsABodyEndingInsideAnEventStreamMessage) {
    Pump p(Dialect::bedrock_converse_stream);
    // The explicit length keeps the zero bytes; built from the literal alone the string would be
    // empty. Six bytes begin a message and the body then ends.
    p.script->push(std::string("\x00\x00\x00\x40\x00\x00", 6));
    p.script->end();
    auto call = p.call();
    ASSERT_TRUE(call->has_value() && !**call);
    EXPECT_EQ((*call)->error().safe_message, "provider stream ended inside an event-stream message");
    EXPECT_EQ((*call)->error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_TRUE((*call)->error().failover_eligible);
    // Another deployment may be tried, but not the same one again, unlike the cut connection
    // above, which allows both.
    EXPECT_FALSE((*call)->error().retryable_same_deployment);
}

TEST(RelayPump, HandsOutWhatWasQueuedAfterTheTransportClosed) {
    Pump p;
    // Both frames come in one chunk, so the second is already inside the relay when the first is
    // handed out, and closing the transport does not lose it.
    p.script->push(chat_text("one") + chat_text("two"));
    EXPECT_EQ(p.next(), "text one");
    p.relay->close_transport();
    EXPECT_EQ(p.next(), "text two");
    EXPECT_EQ(p.next(), "end");
    EXPECT_TRUE(p.script->dropped());
}

TEST(RelayPump, ReadsAheadOnlyAsFarAsItsBound) {
    Pump p;
    // Leaves 64 bytes for the framing, so that a framed chunk stays within 16 KiB and the read
    // counts below can be worked out from that size.
    const std::string padding(16 * 1024 - 64, 'x');
    constexpr int kChunks = 64;
    for (int i = 0; i < kChunks; ++i) p.script->push(chat_text(padding));
    p.script->end();
    EXPECT_EQ(p.next(), "text " + padding);
    p.loop.settle();
    // The reader stops once the buffer holds the bound: nothing beyond it is taken from the body.
    EXPECT_LE(p.relay->buffered_body_bytes(), kReadAheadBytes + 16 * 1024);
    // The bound divided by the chunk size gives the reads that fill the buffer. The two extra
    // allow for the chunk already handed out and the one that crosses the bound.
    EXPECT_LE(p.script->reads(), static_cast<int>(kReadAheadBytes / (16 * 1024)) + 2);
    int texts = 1;
    for (std::string got = p.next(); got != "end"; got = p.next()) {
        ASSERT_NE(got, "waiting");
        if (got == "text " + padding) ++texts;
    }
    EXPECT_EQ(texts, kChunks);
    // 64 chunks take one read each and one more finds the end, 65 in all, so pausing neither
    // repeated nor skipped a read.
    EXPECT_EQ(p.script->reads(), kChunks + 1);
}

// Stores events in the same short form as outcome(), so what the observer saw can be compared
// directly with what the consumer got.
class RecordingObserver final : public Observer {
public:
    std::vector<std::string> seen;
    void logprobs(std::vector<logprobs::ChoiceLogprobsDelta>, bool) override {}
    void observe(const events::Event& event) override { seen.push_back(brief(event)); }
};

TEST(RelayPump, TellsTheObservationAndTheObserverWhatIsHandedOut) {
    Pump p;
    settlement::observation::Observation observation;
    auto observer = std::make_shared<RecordingObserver>();
    p.relay->set_observation(observation);
    p.relay->set_observer(observer);
    // Usage and an empty text come before the first real text. Neither is handed out, as the check
    // that the first outcome is "text Hi" shows.
    p.script->push(kChatUsage + chat_text("") + chat_text("Hi") + kChatFinish + kChatDone);
    p.script->end();
    std::vector<std::string> outcomes;
    EXPECT_FALSE(p.relay->first_output_at());
    for (std::string got = p.next(); got != "end"; got = p.next()) {
        ASSERT_NE(got, "waiting");
        outcomes.push_back(got);
    }
    ASSERT_TRUE(p.relay->first_output_at());
    const auto observed = observation.snapshot();
    // The observation and the relay must give the same instant for the first output.
    EXPECT_EQ(observed.first_token_at, p.relay->first_output_at());
    EXPECT_EQ(observed.streamed.text, "Hi");
    ASSERT_TRUE(observed.terminal);
    EXPECT_TRUE(observed.terminal->is_terminal());
    // The observer sees each event handed out, in the same order. The end of the stream is not an
    // event and stands in neither list.
    EXPECT_EQ(observer->seen, outcomes);
    EXPECT_EQ(outcomes.front(), "text Hi");
}

TEST(RelayCollectCommitted, GathersTheAnswerWithItsToolsAndUsage) {
    Pump p;
    std::optional<events::Usage> usage;
    std::vector<std::string> tools;
    p.script->push(
        chat_text("b") +
        sse(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"get_weather","arguments":"{}"}}]}}]})") +
        sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})") + kChatUsage + kChatDone);
    p.script->end();
    // The text "a" was produced before the commit and goes ahead of what is read. Usage and tool
    // names are filled through references, so both variables must outlive the coroutine.
    auto collected = p.loop.run(
        collect_committed(*p.relay, {E::TextDelta{"a"}}, usage, tools, p.deadline, p.idle, p.start));
    ASSERT_TRUE(collected) << collected.error().safe_message;
    ASSERT_FALSE(collected->empty());
    EXPECT_EQ(brief(collected->front()), "text a");
    EXPECT_EQ(brief((*collected)[1]), "text b");
    EXPECT_TRUE(collected->back().is_terminal());
    EXPECT_EQ(tools, std::vector<std::string>{"get_weather"});
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->input_tokens, 5u);
}

TEST(RelayCollectCommitted, HoldsTheAnswerToSixtyFourMebibytesExactly) {
    // Text before the commit, then the provider's terminal (64 bytes) read through the relay.
    for (std::uint64_t over : {0u, 1u}) {
        Pump p;
        std::optional<events::Usage> usage;
        std::vector<std::string> tools;
        p.script->push(kChatFinish + kChatDone);
        p.script->end();
        std::vector<E> before;
        // The terminal adds 64 bytes to this text. With over at 0 the sum is the limit itself and
        // is accepted; with over at 1 it is one byte more and is refused.
        before.push_back(E::TextDelta{std::string(kCollectLimitBytes - 64 + over, 'a')});
        auto collected = p.loop.run(
            collect_committed(*p.relay, std::move(before), usage, tools, p.deadline, p.idle, p.start));
        if (over == 0) {
            ASSERT_TRUE(collected);
            EXPECT_EQ(brief(collected->back()), "completed");
        } else {
            ASSERT_FALSE(collected);
            // The size failure has a public error code of its own, so a client can tell it from a
            // provider fault.
            EXPECT_EQ(collection_public_error(collected.error()).code, "provider_output_too_large");
        }
    }
}

TEST(RelayCollectCommitted, ReturnsAnAnswerThatEndedBeforeTheCommitWithoutReading) {
    Pump p;
    std::optional<events::Usage> usage;
    std::vector<std::string> tools;
    auto collected = p.loop.run(collect_committed(*p.relay, {E::TextDelta{"a"}, E::Completed{}}, usage, tools,
                                                  p.deadline, p.idle, p.start));
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->size(), 2u);
    // The events given already hold a terminal, so the body is not touched. It was never ended
    // here, and a read would have waited.
    EXPECT_EQ(p.script->reads(), 0);
}

TEST(RelayCollectCommitted, FailsAStreamThatEndsWithoutATerminalKeepingItsUsage) {
    Pump p;
    std::optional<events::Usage> usage;
    std::vector<std::string> tools;
    // The body ends normally but carries usage alone, so there is no terminal to close the answer.
    p.script->push(kChatUsage);
    p.script->end();
    auto collected = p.loop.run(collect_committed(*p.relay, {}, usage, tools, p.deadline, p.idle, p.start));
    ASSERT_FALSE(collected);
    EXPECT_EQ(collected.error().safe_message, "provider stream ended without a terminal event");
    EXPECT_EQ(collected.error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_TRUE(collected.error().retryable_same_deployment && collected.error().failover_eligible);
    // Usage is written even though the collection fails, so the tokens reported so far are still
    // known to the caller.
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->output_tokens, 2u);
}

TEST(RelayCollectCommitted, PassesAReadFailureOnWithTheBestUsage) {
    Pump p(Dialect::openai_compatible, 30s, 20s);
    std::optional<events::Usage> usage;
    std::vector<std::string> tools;
    p.script->push(kChatUsage);
    // Started rather than run to completion, because the call has to wait until the test moves the
    // clock to the 20 s execution limit.
    auto collected = p.loop.start(collect_committed(*p.relay, {}, usage, tools, p.deadline, p.idle, p.start));
    EXPECT_FALSE(collected->has_value());
    p.at(20s);
    p.loop.settle();
    ASSERT_TRUE(collected->has_value());
    ASSERT_FALSE(**collected);
    // The relay's own failure comes through unchanged instead of being replaced by the one for a
    // missing terminal.
    EXPECT_EQ((*collected)->error().safe_message, "gateway execution deadline exceeded");
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->input_tokens, 5u);
}

}  // namespace
}  // namespace qvn::relay
