// The delivery queue and its worker, over a fake destination and a hand-moved clock: the record
// budget at both entry points, room for records, checkpoints and their acknowledgements,
// pacing of retries, giving up records that cannot be prepared, gathering and closing.
#include "capture/collector/delivery.hpp"

#include "support/eventually.hpp"
#include "support/fake_capture_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qvn::capture {
namespace delivery_test {

using delivery::Delivery;
using test::capture_record;
using test::eventually;
using test::FakeCaptureSink;
using test::ManualClock;
using namespace std::chrono_literals;

// Runs a real delivery worker over the fake destination. The fake itself is moved into the
// delivery, so tests steer and inspect it through the shared state, and the shared clock lets them
// read pauses without waiting for them.
struct Harness {
    // One figure serves as both the total byte limit and the record budget, so a test that passes
    // an exact size controls admission to the byte. A single encoded record may still take 1 MiB,
    // and 4096 bytes are reserved for preparation.
    explicit Harness(std::uint64_t maximum_records = 8, std::uint64_t record_budget = 1 << 20, bool gathers = false) {
        state->gathers = gathers;
        Delivery::Settings settings;
        settings.limits = {maximum_records, record_budget, 1 << 20};
        settings.record_budget = record_budget;
        settings.preparation_reserve = 4096;
        auto started = Delivery::start(settings, std::make_unique<FakeCaptureSink>(state), clock);
        EXPECT_TRUE(started);
        delivery = std::move(*started);
    }
    // The order matters: a destination still on hold would keep the worker inside its call, so it
    // is released before the sender is closed and the worker joined. This also covers a test that
    // stops early at a failed assertion.
    ~Harness() {
        if (delivery) {
            state->release();
            delivery->close_sender();
            delivery->join_until(clock->now() + 1h);
        }
    }

    std::shared_ptr<FakeCaptureSink::State> state = std::make_shared<FakeCaptureSink::State>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::unique_ptr<Delivery> delivery;
};

// What a checkpoint receiver finally yields: the value, or nothing for a closed channel.
std::optional<bool> outcome(delivery::CheckpointReceiver receiver) {
    // A private context drives the receiver to its end. run() returns once the coroutine has
    // finished, so this blocks until the checkpoint is acknowledged or its channel closes, and the
    // future is ready when read.
    boost::asio::io_context io;
    auto future = boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<std::optional<bool>> { co_return co_await receiver.receive(); },
        boost::asio::use_future);
    io.run();
    return future.get();
}

// Parses what the destination was given and takes the id from the request. Text that is not JSON
// or lacks the member throws, which fails the test.
std::string request_id_of(const std::string& text) {
    auto value = boost::json::parse(text);
    return std::string(value.at("request").at("request_id").get_string());
}

// A record whose reservation equals the budget is accepted, and with one byte less it is refused.
// Both entry points apply the same comparison and each counts its refusal, hence two overloads.
TEST(CaptureDelivery, RecordBudgetIsInclusiveAtBothEntryPoints) {
    const std::uint64_t size = delivery::reservation(capture_record("r"), std::nullopt);
    for (auto [budget, accepted] : std::vector<std::pair<std::uint64_t, bool>>{{size, true}, {size - 1, false}}) {
        Harness harness(8, budget);
        EXPECT_EQ(harness.delivery->submit_wait(capture_record("r"), std::nullopt, nullptr), accepted) << budget;
        EXPECT_EQ(harness.delivery->checkpoint(capture_record("r"), std::nullopt, nullptr, true).has_value(), accepted)
            << budget;
        EXPECT_EQ(harness.delivery->counts().overloads, accepted ? 0u : 2u) << budget;
    }
}

// A wire response adds a flat 280 bytes plus its body, here 1280 in all, on top of the record's
// own estimate. A relay adds its full size as well, so neither can be queued without being
// charged.
TEST(CaptureDelivery, WireResponseAndRelayCountTowardsTheReservation) {
    const auto record = capture_record("r");
    response::WireResponse wire;
    wire.body = std::string(1000, 'x');
    EXPECT_EQ(delivery::reservation(record, wire), record::Record::heap_bytes(record) + 280 + 1000);
    wire.relay.emplace();
    wire.relay->body = "abc";
    EXPECT_EQ(delivery::reservation(record, wire),
              record::Record::heap_bytes(record) + 280 + 1000 + relay::Relay::size(*wire.relay));
}

TEST(CaptureDelivery, SubmitWaitBlocksForRoomUntilTheFirstRecordIsTaken) {
    // With room for a single record, and that one held in the destination, the next caller has to
    // block.
    Harness harness(1);
    harness.state->hold = true;
    auto first = std::async(std::launch::async,
                            [&] { return harness.delivery->submit_wait(capture_record("a"), std::nullopt, nullptr); });
    // The worker runs on its own thread, so the test waits until the destination really holds the
    // record. The flag is read under the mutex it shares with the worker's side.
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(harness.state->mutex);
        return harness.state->holding;
    }));
    auto second = std::async(std::launch::async,
                             [&] { return harness.delivery->submit_wait(capture_record("b"), std::nullopt, nullptr); });
    // The second waits for room while the first is held by the destination.
    EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
    // A caller still waiting for room is not counted as pending.
    EXPECT_EQ(harness.delivery->counts().pending, 1u);
    harness.state->release();
    // submit_wait returns once the destination has answered for the record, so neither result can
    // arrive before the release.
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());
    EXPECT_EQ(harness.state->taken().size(), 2u);
    EXPECT_TRUE(eventually([&] { return harness.delivery->counts().pending == 0; }));
}

// The last argument of checkpoint chooses when the receiver is answered: true acknowledges on
// acceptance, false waits until the destination has taken the record. An empty try_receive means
// there is no answer yet, not a refusal.
TEST(CaptureDelivery, CheckpointAcknowledgedAtOnceOrWhenTaken) {
    Harness harness;
    harness.state->hold = true;
    auto at_once = harness.delivery->checkpoint(capture_record("a"), std::nullopt, nullptr, true);
    ASSERT_TRUE(at_once);
    // Already true although the destination holds the record.
    EXPECT_EQ(at_once->try_receive(), std::optional<bool>(true));
    auto later = harness.delivery->checkpoint(capture_record("b"), std::nullopt, nullptr, false);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->try_receive(), std::nullopt);
    harness.state->release();
    EXPECT_EQ(outcome(std::move(*later)), std::optional<bool>(true));
    EXPECT_TRUE(eventually([&] { return harness.state->taken().size() == 2; }));
}

// After closing, both entry points refuse, but they count differently: a refused checkpoint leaves
// the overloads as they were, while a refused submit_wait adds one.
TEST(CaptureDelivery, RefusalsAfterClose) {
    Harness harness;
    harness.delivery->close_sender();
    const auto before = harness.delivery->counts();
    EXPECT_FALSE(harness.delivery->checkpoint(capture_record("a"), std::nullopt, nullptr, true));
    const auto after_checkpoint = harness.delivery->counts();
    EXPECT_EQ(after_checkpoint.overloads, before.overloads);
    EXPECT_EQ(after_checkpoint.pending, 0u);
    EXPECT_FALSE(harness.delivery->submit_wait(capture_record("b"), std::nullopt, nullptr));
    EXPECT_EQ(harness.delivery->counts().overloads, before.overloads + 1);
    EXPECT_EQ(harness.delivery->join_until(harness.clock->now() + 1h), Delivery::Joined::finished);
}

// Eight scripted refusals are followed by a success on the ninth call. The pause starts at 25 ms
// and doubles to 800, and the next step of 1600 is held at 1000. Each refused call counts as a
// failure, although the one record gets through in the end.
TEST(CaptureDelivery, RetryPausesDoubleUpToOneSecond) {
    Harness harness;
    for (int i = 0; i < 8; ++i) harness.state->script.push_back({false});
    EXPECT_TRUE(harness.delivery->submit_wait(capture_record("a"), std::nullopt, nullptr));
    const std::vector<std::chrono::milliseconds> expected{25ms, 50ms, 100ms, 200ms, 400ms, 800ms, 1000ms, 1000ms};
    EXPECT_EQ(harness.clock->sleeps(), expected);
    const auto counts = harness.delivery->counts();
    EXPECT_EQ(counts.failures, 8u);
    EXPECT_EQ(counts.successes, 1u);
}

TEST(CaptureDelivery, PartlyTakenBatchResetsThePause) {
    Harness harness(8, 1 << 20, true);
    harness.state->hold = true;
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("a"), std::nullopt, nullptr, true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(harness.state->mutex);
        return harness.state->holding;
    }));
    {
        std::lock_guard lock(harness.state->mutex);
        // Each inner list answers one call, payload by payload. The script is put in place while
        // the destination is on hold, so the first answer goes to the call that carries "a" alone.
        harness.state->script = {{false}, {false}, {true, false, true}, {false}, {true}};
    }
    // The first call holds "a" alone; "b" and "c" join it in the next rounds.
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("b"), std::nullopt, nullptr, true));
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("c"), std::nullopt, nullptr, true));
    harness.state->release();
    ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == 3; }));
    std::vector<std::string> ids;
    for (const auto& text : harness.state->taken()) ids.push_back(request_id_of(text));
    // The third call takes "a" and "c" and leaves "b", which goes alone in the last two calls. A
    // record can thus be overtaken by one that was queued after it.
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "c", "b"}));
    // The partly taken round still pauses for the current delay; the next starts again at 25.
    const std::vector<std::chrono::milliseconds> expected{25ms, 50ms, 100ms, 25ms};
    EXPECT_EQ(harness.clock->sleeps(), expected);
}

// A record that cannot be prepared must not block the queue. It is dropped, its room is freed and
// the next record goes through.
TEST(CaptureDelivery, UnpreparableRecordIsGivenUpAndLaterRecordsFlow) {
    Harness harness;
    harness.state->unpreparable = {"bad", "bad-checkpoint"};
    // Given up after its attempts: the waiting caller sees false, one failure is counted.
    EXPECT_FALSE(harness.delivery->submit_wait(capture_record("bad"), std::nullopt, nullptr));
    EXPECT_EQ(harness.delivery->counts().failures, 1u);
    auto checkpoint = harness.delivery->checkpoint(capture_record("bad-checkpoint"), std::nullopt, nullptr, false);
    ASSERT_TRUE(checkpoint);
    // The receiver of a dropped checkpoint gets a closed channel, not a false, so a caller must
    // treat an empty outcome as not delivered.
    EXPECT_EQ(outcome(std::move(*checkpoint)), std::nullopt);
    EXPECT_TRUE(harness.delivery->submit_wait(capture_record("good"), std::nullopt, nullptr));
    ASSERT_EQ(harness.state->taken().size(), 1u);
    EXPECT_EQ(request_id_of(harness.state->taken()[0]), "good");
    const auto counts = harness.delivery->counts();
    // The failures are one for each dropped record, however many preparation attempts it took.
    EXPECT_EQ(counts.failures, 2u);
    EXPECT_EQ(counts.successes, 1u);
    EXPECT_TRUE(eventually([&] { return harness.delivery->counts().pending == 0; }));
    // Preparation attempts follow each other without a pause. The growing delays apply when the
    // destination refuses a delivery.
    EXPECT_TRUE(harness.clock->sleeps().empty());
}

// Logprobs are given up before the record is: a record too large with them is still delivered
// without them.
TEST(CaptureDelivery, PrepareIsRetriedWithoutLogprobsBeforeGivingUp) {
    Harness harness;
    auto record = capture_record("with-logprobs");
    // A clean response keeps the logprobs through the worker's alignment.
    record.response = record::Response{record::JsonResponse{200, boost::json::object{}, std::nullopt}};
    record.provider_logprobs.emplace();
    record.provider_logprobs->logprobs_injected = true;
    qvn::logprobs::TokenLogprob token;
    token.token = "x";
    token.logprob = 0.0;
    record.provider_logprobs->content.push_back(token);
    // The budget-limited writer refuses the record with logprobs, and takes it without them.
    auto without = record;
    without.provider_logprobs.reset();
    // Measures the exact encoded length of the record without logprobs. Used as the record limit
    // below, it lets that form just fit, while the form with logprobs is too long.
    budget::Limited sized(1 << 20);
    budget::Writer writer(sized);
    ASSERT_TRUE(record::Record::serialize_update(without, writer, false));
    Delivery::Settings settings;
    settings.limits = {8, 1 << 20, sized.size()};
    settings.record_budget = 1 << 20;
    auto state = std::make_shared<FakeCaptureSink::State>();
    auto clock = std::make_shared<ManualClock>();
    auto started = Delivery::start(settings, std::make_unique<FakeCaptureSink>(state), clock);
    ASSERT_TRUE(started);
    EXPECT_TRUE((*started)->submit_wait(std::move(record), std::nullopt, nullptr));
    ASSERT_EQ(state->taken().size(), 1u);
    EXPECT_EQ(state->taken()[0].find("provider_logprobs"), std::string::npos);
    // Two attempts with the logprobs fail, and the third, without them, fits. Since the record is
    // delivered, no failure is counted.
    EXPECT_EQ(state->prepares, 3u);
    EXPECT_EQ((*started)->counts().failures, 0u);
    (*started)->close_sender();
    EXPECT_EQ((*started)->join_until(clock->now() + 1h), Delivery::Joined::finished);
}

// Checkpoints get their room strictly in order of arrival. Letting a small one pass a large one
// would deliver them out of order and could keep the large one waiting for as long as small ones
// arrive.
TEST(CaptureDelivery, CheckpointThatDoesNotFitHoldsTheOnesBehindIt) {
    const std::uint64_t one = delivery::reservation(capture_record("a"), std::nullopt);
    auto big = capture_record("big");
    // The added text is as long as the whole reservation of a small record. The total budget is
    // then set to exactly what "big" needs, so it fits only when nothing else holds room.
    big.provider_reasoning = std::string(one, 'r');
    const std::uint64_t big_size = delivery::reservation(big, std::nullopt);
    Harness harness(8, big_size);
    harness.state->hold = true;
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("a"), std::nullopt, nullptr, true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(harness.state->mutex);
        return harness.state->holding;
    }));
    // "big" fits the budget alone but not beside "a"; "c" would fit, yet waits behind it.
    ASSERT_TRUE(harness.delivery->checkpoint(std::move(big), std::nullopt, nullptr, true));
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("c"), std::nullopt, nullptr, true));
    // Checkpoints still waiting for room count as pending, unlike blocked submit_wait callers.
    EXPECT_EQ(harness.delivery->counts().pending, 3u);
    harness.state->release();
    ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == 3; }));
    std::vector<std::string> ids;
    for (const auto& text : harness.state->taken()) ids.push_back(request_id_of(text));
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "big", "c"}));
}

TEST(CaptureDelivery, CheckpointsComeBeforeTheQueueWhenTheBatchEmpties) {
    Harness harness;
    harness.state->hold = true;
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("first"), std::nullopt, nullptr, true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(harness.state->mutex);
        return harness.state->holding;
    }));
    auto submitted = std::async(std::launch::async, [&] {
        return harness.delivery->submit_wait(capture_record("submitted"), std::nullopt, nullptr);
    });
    // The submitted record must be in the queue before the checkpoint is made. Otherwise the order
    // checked at the end could be mere order of arrival and would prove nothing about precedence.
    ASSERT_TRUE(eventually([&] { return harness.delivery->counts().pending == 2; }));
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("checkpoint"), std::nullopt, nullptr, true));
    harness.state->release();
    EXPECT_TRUE(submitted.get());
    ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == 3; }));
    std::vector<std::string> ids;
    for (const auto& text : harness.state->taken()) ids.push_back(request_id_of(text));
    EXPECT_EQ(ids, (std::vector<std::string>{"first", "checkpoint", "submitted"}));
}

TEST(CaptureDelivery, GatheringSinkGetsBatchesOfAtMost64) {
    // Room for 128 records and 16 MiB is more than the 101 small records need, so only the batch
    // limit can split them.
    Harness harness(128, 1 << 24, true);
    harness.state->hold = true;
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("r0"), std::nullopt, nullptr, true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(harness.state->mutex);
        return harness.state->holding;
    }));
    for (int i = 1; i <= 100; ++i)
        ASSERT_TRUE(harness.delivery->checkpoint(capture_record("r" + std::to_string(i)), std::nullopt, nullptr, true));
    harness.state->release();
    ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == 101; }));
    std::lock_guard lock(harness.state->mutex);
    // The held first call carries one record. The hundred queued behind it then go as 64 and the
    // remaining 36.
    EXPECT_EQ(harness.state->calls, (std::vector<std::size_t>{1, 64, 36}));
}

// Without a window the worker waits for nothing more, yet takes every record already queued:
// those that queued while the previous call held the destination go together in the next.
TEST(CaptureDelivery, GatheringSinkWithoutAWindowTakesWhatQueuedMeanwhile) {
    Harness harness(128, 1 << 24, true);
    harness.state->gather_window = std::chrono::milliseconds{0};
    harness.state->hold = true;
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("r0"), std::nullopt, nullptr, true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(harness.state->mutex);
        return harness.state->holding;
    }));
    std::vector<std::thread> senders;
    for (int i = 1; i <= 10; ++i)
        senders.emplace_back([&, i] {
            EXPECT_TRUE(harness.delivery->submit_wait(capture_record("r" + std::to_string(i)), std::nullopt, nullptr));
        });
    // All ten senders must have their records queued before the release, or the next call could
    // leave with fewer and the batch sizes would vary from run to run.
    ASSERT_TRUE(eventually([&] { return harness.delivery->counts().pending == 11; }));
    harness.state->release();
    // The senders return once their records are taken, so after these joins the list of calls is
    // complete. The mutex is locked afterwards, leaving it free for the destination while the
    // senders still wait.
    for (auto& sender : senders) sender.join();
    std::lock_guard lock(harness.state->mutex);
    EXPECT_EQ(harness.state->calls, (std::vector<std::size_t>{1, 10}));
}

TEST(CaptureDelivery, CloseDeliversWhatIsQueuedBeforeTheWorkerEnds) {
    Harness harness(4);
    harness.state->hold = true;
    std::vector<std::future<bool>> submitted;
    for (int i = 0; i < 3; ++i)
        submitted.push_back(std::async(std::launch::async, [&, i] {
            return harness.delivery->submit_wait(capture_record("s" + std::to_string(i)), std::nullopt, nullptr);
        }));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(harness.delivery->checkpoint(capture_record("c" + std::to_string(i)), std::nullopt, nullptr, true));
    // Six are pending under a limit of 4 records, because checkpoints that have no room yet are
    // counted too.
    ASSERT_TRUE(eventually([&] { return harness.delivery->counts().pending == 6; }));
    harness.delivery->close_sender();
    // The deadline is the present moment and the destination is still on hold, so the join gives
    // up. The worker keeps running and can be joined again, as the next call shows.
    EXPECT_EQ(harness.delivery->join_until(harness.clock->now()), Delivery::Joined::deadline);
    harness.state->release();
    EXPECT_EQ(harness.delivery->join_until(harness.clock->now() + 1h), Delivery::Joined::finished);
    // Closing stopped new records only: the callers that were already waiting still get true.
    for (auto& future : submitted) EXPECT_TRUE(future.get());
    EXPECT_EQ(harness.state->taken().size(), 6u);
    // A join after a finished one reports that and returns even with no time left. The harness
    // gets the same answer when it is destroyed.
    EXPECT_EQ(harness.delivery->join_until(harness.clock->now()), Delivery::Joined::already_joined);
}

// Notes which thread makes each call, as "started", "prepare", "deliver", "maintain" or
// "exiting".
class ThreadNotingSink final : public delivery::Sink {
public:
    struct Call {
        std::string name;
        std::thread::id thread;
    };
    // The call list and the mutex are shared with the test, because the sink is handed over to the
    // delivery and the calls are read after the worker has ended.
    explicit ThreadNotingSink(std::shared_ptr<std::vector<Call>> calls, std::shared_ptr<std::mutex> mutex)
        : calls_(std::move(calls)), mutex_(std::move(mutex)) {}
    void thread_started() override { note("started"); }
    void thread_exiting() override { note("exiting"); }
    // An empty payload is enough here, since deliver looks at the number of payloads and not at
    // their content. It must not be null, which would not stand for a prepared record.
    std::unique_ptr<delivery::Payload> prepare(const record::Record&, std::uint64_t) override {
        note("prepare");
        return std::make_unique<delivery::Payload>();
    }
    bool maintain() override {
        note("maintain");
        return true;
    }
    // Answers with one flag for each payload, in the same order. All are true, so the worker has
    // no reason to retry and the sequence of calls stays predictable.
    std::vector<bool> deliver(std::span<delivery::Payload* const> payloads) override {
        note("deliver");
        return std::vector<bool>(payloads.size(), true);
    }

private:
    // The thread id is taken inside the call, so it names the thread the worker used and not the
    // one that built the sink.
    void note(std::string name) {
        std::lock_guard lock(*mutex_);
        calls_->push_back({std::move(name), std::this_thread::get_id()});
    }
    std::shared_ptr<std::vector<Call>> calls_;
    std::shared_ptr<std::mutex> mutex_;
};

TEST(CaptureDelivery, DestinationIsToldWhenTheWorkerThreadStartsAndEnds) {
    auto calls = std::make_shared<std::vector<ThreadNotingSink::Call>>();
    auto mutex = std::make_shared<std::mutex>();
    auto clock = std::make_shared<ManualClock>();
    Delivery::Settings settings;
    settings.limits = {8, 1 << 20, 1 << 20};
    settings.record_budget = 1 << 20;
    auto started = Delivery::start(settings, std::make_unique<ThreadNotingSink>(calls, mutex), clock);
    ASSERT_TRUE(started);
    auto& delivery = **started;
    EXPECT_TRUE(delivery.submit_wait(capture_record("a"), std::nullopt, nullptr));
    // Moves the clock past the one-second maintenance interval, so the worker's next rounds find
    // maintenance due. No real time passes.
    clock->advance(2s);
    EXPECT_TRUE(delivery.submit_wait(capture_record("b"), std::nullopt, nullptr));
    delivery.close_sender();
    // The exit notice is among the expected calls, so the worker must have ended before the list
    // is read.
    ASSERT_EQ(delivery.join_until(clock->now() + 1h), Delivery::Joined::finished);

    std::lock_guard lock(*mutex);
    // Maintenance comes at the top of a round once a second has passed, which may be before or
    // after the second record.
    std::vector<std::string> names;
    std::size_t maintained = 0;
    // Maintenance calls are counted apart, since their place among the others depends on timing.
    // The remaining calls have a fixed order.
    for (const auto& call : *calls) {
        if (call.name == "maintain")
            ++maintained;
        else
            names.push_back(call.name);
    }
    EXPECT_EQ(names,
              (std::vector<std::string>{"started", "prepare", "deliver", "prepare", "deliver", "exiting"}));
    EXPECT_GE(maintained, 1u);
    // All on the worker's own thread.
    for (const auto& call : *calls) {
        EXPECT_EQ(call.thread, calls->front().thread) << call.name;
        EXPECT_NE(call.thread, std::this_thread::get_id()) << call.name;
    }
}

// With nothing queued, no bytes are charged, so the preparation reserve counts only while the
// worker has a record in hand and is given back together with the record's own bytes.
TEST(CaptureDelivery, CountsChargeQueuedCheckpointsAndThePreparationReserve) {
    Harness harness;
    EXPECT_EQ(harness.delivery->counts().pending, 0u);
    EXPECT_EQ(harness.delivery->counts().bytes, 0u);
    harness.state->hold = true;
    const std::uint64_t one = delivery::reservation(capture_record("a"), std::nullopt);
    ASSERT_TRUE(harness.delivery->checkpoint(capture_record("a"), std::nullopt, nullptr, true));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(harness.state->mutex);
        return harness.state->holding;
    }));
    // In the destination's hands: its reservation plus the preparation reserve.
    EXPECT_EQ(harness.delivery->counts().bytes, one + 4096);
    harness.state->release();
    EXPECT_TRUE(eventually([&] { return harness.delivery->counts().bytes == 0; }));
}

}  // namespace
}  // namespace qvn::capture
