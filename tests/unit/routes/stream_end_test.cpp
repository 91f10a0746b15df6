/*
 * Drives the end of a streamed response against a scripted control plane, a real bounded body
 * channel and a replay store. The order under test is settlement first, then the replay record,
 * then the final frames, with a log line when delivery or capture fails. Small coroutines wrap the
 * functions under test and take pointers to objects that the test keeps, so a test can inspect the
 * guard, lease and channel after the task. Tasks are either run to their end or started in the
 * background when the test must act while they wait. The last part checks the frames that report a
 * failure in the chat and responses formats.
 */
#include "routes/stream_end.hpp"

#include "admission/settlement.hpp"
#include "replay/replay.hpp"
#include "unit/admission/settlement_support.hpp"
#include "unit/replay/replay_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::respond {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::Gate;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using E = events::Event;

constexpr const char* kRequest = "req_1";
const std::string kEventStream = "text/event-stream; charset=utf-8";
// The x-request-id here is what the delivery log lines are expected to carry, since finishing a
// stream gets its id from the served headers and not from a guard.
const HeaderPairs kServed = {{"x-gateway-alias", "fast"}, {"x-request-id", "req_1"}};
const std::vector<std::string> kFinalFrames = {"data: {\"final\":1}\n\n", "data: [DONE]\n\n"};

rt::Instant far_deadline() { return rt::Clock::now() + 10min; }

template <class T>
std::future<T> start(Plane& plane, asio::awaitable<T> task) {
    // Returns at once, leaving the task on its own strand of the plane's runtime. That lets the
    // test thread release a gate, read the channel or close it while the task is suspended. An
    // exception from the task comes out of the future's get().
    return asio::co_spawn(asio::make_strand(plane.runtime.executor()), std::move(task), asio::use_future);
}

// Runs the task to its end on the plane's runtime.
template <class T>
T run(Plane& plane, asio::awaitable<T> task) {
    auto done = plane.runtime.block_on(std::move(task));
    // A failed task becomes an exception, which fails the running test with the error's text
    // instead of dereferencing a result that is not there.
    if (!done) throw std::runtime_error(done.error());
    return std::move(*done);
}

// The guard is built on the plane's executor, bridge and in-flight state, so declare it after the
// plane: locals are destroyed in reverse order and the guard then goes first.
settlement::AttemptGuard bound_guard(Plane& plane) {
    settlement::AttemptGuard guard(plane.runtime.executor(), plane.bridge, plane.in_flight, kRequest,
                                   rt::Clock::now());
    guard.rebind("att_1");
    return guard;
}

// Both values are pasted into the JSON text without escaping, so pass plain words and ids without
// quotes or backslashes.
std::string stream_end_line(std::string_view request_id, std::string_view reason) {
    return test::diag_line(R"({"event":"stream_delivery_end","request_id":")" + std::string(request_id) +
                           R"(","reason":")" + std::string(reason) + R"("})");
}

// Takes what is buffered and does not wait for more. Call it once the sending task has finished,
// or frames still on their way are missed. An empty result means an empty buffer, whether or not
// the channel is closed.
std::vector<std::string> drain(rt::channel::Receiver<std::string>& rx) {
    std::vector<std::string> out;
    while (auto chunk = rx.try_receive()) out.push_back(std::move(*chunk));
    return out;
}

// ---- coroutines over objects the test keeps ----

asio::awaitable<bool> settle_end(settlement::AttemptGuard* guard, std::optional<E> terminal, bool cancel,
                                 std::vector<std::string> tools, std::optional<events::Usage> usage) {
    // The terminal and the tools live in this coroutine's frame and are moved on from there. The
    // guard is not owned, so it must outlive the task.
    co_return co_await settle_stream_end(std::move(tools), std::move(terminal), std::move(usage), *guard, cancel);
}

// Lease and copy are passed by pointer so that the test sees what the call leaves in them, such as
// a lease that was used up. The constant true gives run() and start() a value to hand back.
asio::awaitable<bool> finish(std::vector<std::string> frames, rt::Instant deadline, BodySender* sender,
                             std::optional<replay::OwnerLease>* lease, std::optional<replay::ReplayCopy>* copy,
                             HeaderPairs served) {
    co_await finish_stream_terminal(std::move(frames), deadline, *sender, *lease, *copy, served);
    co_return true;
}

// A stream task's last steps at its terminal: the settlement, and the final frames only once it
// was taken.
asio::awaitable<bool> settle_then_finish(settlement::AttemptGuard* guard, E terminal, BodySender* sender) {
    const bool settled = co_await settle_stream_end({}, std::move(terminal), std::nullopt, *guard, false);
    // An untaken settlement ends the task before a single final frame is queued. The log line gets
    // its id from the guard, as no served headers are involved at this point.
    if (!settled) {
        log_stream_exit(guard->request_id(), kExitSettlementUnavailable);
        co_return false;
    }
    std::optional<replay::OwnerLease> no_lease;
    std::optional<replay::ReplayCopy> no_copy;
    co_await finish_stream_terminal(kFinalFrames, far_deadline(), *sender, no_lease, no_copy, kServed);
    co_return true;
}

asio::awaitable<bool> emit_failure(rt::Instant deadline, BodySender* sender,
                                   encode_responses::ResponsesSseEncoder* encoder, errors::Failure failure) {
    co_await emit_responses_failure(deadline, *sender, *encoder, std::move(failure));
    co_return true;
}

// ---- settlement ----

struct Settled {
    // One settle call reduced to the parts the cases compare. The failure fields stay empty when
    // the payload has no failure object, so a successful ending and a failed one cannot compare
    // equal by accident.
    std::string outcome;
    std::optional<std::string> failure_class;
    std::optional<std::string> failure_message;
    bool finalize = false;
    std::vector<std::string> tool_names;
    std::optional<std::uint64_t> input_tokens;

    friend bool operator==(const Settled&, const Settled&) = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when a comparison fails. A
// missing failure class or message prints as "-".
void PrintTo(const Settled& s, std::ostream* os) {
    *os << s.outcome << " " << s.failure_class.value_or("-") << " " << s.failure_message.value_or("-")
        << (s.finalize ? " final" : "");
}

// at() throws on an absent key, so outcome, failure, finalize, tool_names and usage must all be
// present. Failure and usage may be something other than an object, such as null, and then leave
// their fields empty.
Settled read_settle(const std::string& argument) {
    auto object = boost::json::parse(argument).as_object();
    Settled out;
    out.outcome = std::string(object.at("outcome").as_string());
    if (const auto* failure = object.at("failure").if_object()) {
        out.failure_class = std::string(failure->at("failure_class").as_string());
        out.failure_message = std::string(failure->at("safe_message").as_string());
    }
    out.finalize = object.at("finalize").as_bool();
    for (const auto& name : object.at("tool_names").as_array()) out.tool_names.emplace_back(name.as_string());
    if (const auto* usage = object.at("usage").if_object()) {
        // Boost.JSON parses an integer as int64 when it fits and as uint64 only beyond that range,
        // so both kinds are tried. The 5 used by the cases comes in through the int64 branch.
        if (const auto* input = usage->at("input_tokens").if_int64()) out.input_tokens = *input;
        if (const auto* input = usage->at("input_tokens").if_uint64()) out.input_tokens = *input;
    }
    return out;
}

events::Usage usage_of(std::uint64_t input, std::uint64_t output) {
    events::Usage usage;
    usage.input_tokens = input;
    usage.output_tokens = output;
    return usage;
}

TEST(SettleStreamEnd, EachEndingSettlesWithItsOutcome) {
    // Replaces the detail of a malformed-response failure: "byte 7 was not JSON" must not appear
    // in the settle payload, while the class stays malformed_response.
    const std::string generic = "provider returned a malformed response; retry the request";
    struct Case {
        const char* name;
        std::optional<E> terminal;
        bool cancel;
        std::optional<Settled> settled;  // nothing: no call
    };
    const std::vector<std::string> tools = {"lookup"};
    // Two rows set cancel together with an event. With a Failed terminal the failure wins and
    // "upstream broke" is sent, not the cancellation. With a TextDelta, which ends nothing, the
    // cancellation is sent as if no event had been given. Stop sequence and paused turn both
    // collapse into "completed".
    const std::vector<Case> cases = {
        {"completed", E::Completed{}, false, Settled{"completed", {}, {}, true, tools, 5}},
        {"stop sequence", E::CompletedAtStopSequence{"END"}, false, Settled{"completed", {}, {}, true, tools, 5}},
        {"paused turn", E::PausedTurn{}, false, Settled{"completed", {}, {}, true, tools, 5}},
        {"incomplete", E::Incomplete{}, false, Settled{"incomplete", {}, {}, true, tools, 5}},
        {"failed: the boundary form reaches the control plane",
         E::Failed{errors::Failure::make(errors::FailureClass::malformed_response, "byte 7 was not JSON")}, false,
         Settled{"failed", "malformed_response", generic, true, tools, 5}},
        {"failed: other classes pass unchanged",
         E::Failed{errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke")}, true,
         Settled{"failed", "provider_internal", "upstream broke", true, tools, 5}},
        {"no terminal, cancel: settled as cancelled", std::nullopt, true,
         Settled{"failed", "cancelled", "gateway request was cancelled", true, tools, 5}},
        {"a non-terminal event counts as none", E::TextDelta{"x"}, true,
         Settled{"failed", "cancelled", "gateway request was cancelled", true, tools, 5}},
        {"no terminal, no cancel: nothing settled", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        Plane plane;
        test::LockedDiag diag;
        plane.control->script("settle", Reply::text("{}")).script("abandon", Reply::text("{}"));
        auto guard = bound_guard(plane);
        // True is expected in every row, including the one that settles nothing, because false is
        // kept for a settlement that was not taken.
        EXPECT_TRUE(run(plane, settle_end(&guard, c.terminal, c.cancel, tools, usage_of(5, 7)))) << c.name;
        const auto calls = plane.control->calls();
        // With no terminal and no cancel the attempt stays open: no call went out and the guard is
        // still armed. This must be read while the guard is alive, before its scope ends.
        if (!c.settled) {
            EXPECT_TRUE(calls.empty()) << c.name;
            EXPECT_TRUE(guard.armed()) << c.name;
            continue;
        }
        // Must stop the test on a mismatch, since the next lines index the first call.
        ASSERT_EQ(calls.size(), 1u) << c.name;
        EXPECT_EQ(calls[0].method, "settle") << c.name;
        EXPECT_EQ(read_settle(calls[0].argument), *c.settled) << c.name;
        EXPECT_TRUE(guard.finished()) << c.name;
    }
}

TEST(SettleStreamEnd, ASettlementTheControlPlaneNeverTakesYieldsFalse) {
    Plane plane;
    test::LockedDiag diag;
    const auto refused = errors::PublicError::make(503, "busy", "Busy.", "api_error");
    plane.control->script("settle", Reply::error(refused)).script("abandon", Reply::text("{}"));
    auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
    auto guard = bound_guard(plane);
    EXPECT_FALSE(run(plane, settle_then_finish(&guard, E::Completed{}, &tx)));
    // The refusal is met once per entry of the delivery schedule, so the number of settle calls
    // equals the schedule's length. The abandon reply is scripted as well, but no abandon may show
    // up in the list.
    EXPECT_EQ(plane.control->methods(), std::vector<std::string>(settlement::kDeliverySchedule.size(), "settle"));
    // No final frame, no sentinel: the client sees the body end without an answer.
    EXPECT_TRUE(drain(rx).empty());
    // Exactly one line, written by the task itself after the retries are used up. The final-frame
    // step, which has its own reason text, was not reached.
    EXPECT_EQ(diag.of("stream_delivery_end"),
              std::vector<std::string>{stream_end_line(kRequest, "settlement_unavailable")});
}

TEST(SettleStreamEnd, AHeldSettlementHoldsTheFinalFrames) {
    Plane plane;
    test::LockedDiag diag;
    // Shared between the test and the scripted reply, which does not answer until the gate is
    // released.
    auto held = std::make_shared<Gate>();
    plane.control->script("settle", Reply::text("{}").held_by(held));
    auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
    auto guard = bound_guard(plane);
    auto ended = start(plane, settle_then_finish(&guard, E::Completed{}, &tx));
    // Waits until the settle call has arrived. Without it, the timeout below could just mean that
    // the task had not started yet.
    ASSERT_TRUE(plane.control->wait_for_call(1));
    // The control plane holds the settlement: nothing of the ending has reached the client.
    EXPECT_EQ(ended.wait_for(50ms), std::future_status::timeout);
    EXPECT_EQ(rx.buffered(), 0u);
    // Lets the reply through. The get() that follows joins the task, so the channel is complete
    // when it is drained.
    held->release();
    EXPECT_TRUE(ended.get());
    EXPECT_EQ(drain(rx), kFinalFrames);
    EXPECT_TRUE(diag.of("stream_delivery_end").empty());
}

// ---- final frames and the replay record ----

struct Keyed {
    std::shared_ptr<replay::ReplayStore> store;
    std::optional<replay::OwnerLease> lease;

    // The store is initialised before the constructor body, which needs it for the first claim.
    Keyed(Plane& plane, replay::ReplayLimits limits = {}) : store(replay::ReplayStore::create(limits)) {
        auto claimed = run(plane, store->claim(test::key_of("stream")));
        // A fresh store makes the first claimant the owner; with another outcome std::get throws
        // and the test fails here. The lease is moved out so that it outlives the claim result.
        lease.emplace(std::move(std::get<replay::Claim::Owner>(claimed->outcome).lease));
    }
    // What the next request with the same key meets: "owner", "join" or "replay", and the
    // replayed response.
    std::pair<std::string, replay::SharedResponse> next_claim(Plane& plane) {
        // This is a real claim and not a query, so a free key yields "owner" for the duration of
        // this call. While the stream still holds its lease, the answer is not "replay", which
        // makes it usable for polling.
        auto claimed = run(plane, store->claim(test::key_of("stream")));
        if (!claimed) return {"error", nullptr};
        // Only a replay carries a response; the other kinds return a null pointer, so check the
        // first value before using the second.
        if (auto* replayed = std::get_if<replay::Claim::Replay>(&claimed->outcome)) return {"replay", replayed->response};
        return {test::claim_kind(*claimed), nullptr};
    }
};

TEST(FinishStreamTerminal, AnUnkeyedStreamSendsItsFinalFramesInOrder) {
    Plane plane;
    test::LockedDiag diag;
    auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
    std::optional<replay::OwnerLease> no_lease;
    std::optional<replay::ReplayCopy> no_copy;
    run(plane, finish(kFinalFrames, far_deadline(), &tx, &no_lease, &no_copy, kServed));
    EXPECT_EQ(drain(rx), kFinalFrames);
    // With neither lease nor copy there is nothing to capture, so the absence of a copy is not
    // logged as a capture overflow.
    EXPECT_TRUE(diag.lines().empty());
}

TEST(FinishStreamTerminal, AFrameThatCannotBeSentEndsTheDelivery) {
    struct Case {
        const char* name;
        HeaderPairs served;
        std::size_t room;      // of the channel
        bool full;             // a chunk the client never reads fills it
        bool client_gone;
        rt::Duration deadline_in;
        std::vector<std::string> received;
        std::string logged_id;
    };
    const HeaderPairs unnamed = {{"x-gateway-alias", "fast"}};
    const HeaderPairs two_ids = {{"x-request-id", "first"}, {"x-request-id", "second"}};
    // In the third row the single slot holds "old", so the first final frame waits 50 ms and gives
    // up. The second is not delivered either, and the client can still read "old" alone. The last
    // two rows show where the logged id comes from: an absent header gives "", and of "first" and
    // "second" the earlier one is taken.
    const std::vector<Case> cases = {
        {"client gone", kServed, 4, false, true, 10min, {}, "req_1"},
        {"deadline passed", kServed, 4, false, false, -1ms, {}, "req_1"},
        {"no room before the deadline: every frame is dropped", kServed, 1, true, false, 50ms, {"old"}, "req_1"},
        {"no x-request-id: an empty id", unnamed, 4, false, true, 10min, {}, ""},
        {"the first x-request-id names the stream", two_ids, 4, false, true, 10min, {}, "first"},
    };
    for (const auto& c : cases) {
        Plane plane;
        test::LockedDiag diag;
        auto [tx, rx] = rt::channel::make<std::string>(c.room);
        if (c.full) {
            ASSERT_EQ(tx.try_send("old"), rt::channel::TrySend::sent);
        }
        // Held in an optional so that reset() can destroy the receiver, which is how a departed
        // client looks to the sender.
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        if (c.client_gone) receiver.reset();
        std::optional<replay::OwnerLease> no_lease;
        std::optional<replay::ReplayCopy> no_copy;
        // The deadline is worked out here, so -1ms has already passed when the task starts,
        // although the channel has room and a reader.
        run(plane, finish(kFinalFrames, rt::Clock::now() + c.deadline_in, &tx, &no_lease, &no_copy, c.served));
        if (receiver) {
            EXPECT_EQ(drain(*receiver), c.received) << c.name;
        }
        // One line although two frames were pending: the first failure ends the delivery, so the
        // second frame adds no line of its own.
        EXPECT_EQ(diag.lines(),
                  std::vector<std::string>{stream_end_line(c.logged_id, "terminal_delivery_closed_or_deadline")})
            << c.name;
    }
}

TEST(FinishStreamTerminal, AKeyedStreamPublishesItsRecordBeforeTheFinalFramesLeave) {
    Plane plane;
    test::LockedDiag diag;
    Keyed keyed(plane);
    const std::vector<std::pair<std::string, std::string>> sorted = {{"x-gateway-alias", "fast"},
                                                                     {"x-request-id", "req_1"}};
    std::optional<replay::ReplayCopy> copy(std::in_place, kEventStream, sorted);
    // Stands for the part of the stream already sent. The call under test adds the final frames to
    // the same copy, so the published body is the start frame followed by both final ones.
    ASSERT_TRUE(copy->append("data: {\"start\":1}\n\n"));
    // One slot, already taken: the record must be published while the final frames still wait.
    auto [tx, rx] = rt::channel::make<std::string>(1);
    ASSERT_EQ(tx.try_send("data: {\"start\":1}\n\n"), rt::channel::TrySend::sent);
    // Must run in the background: the full channel suspends it at the first final frame, and this
    // thread is the one that later makes room.
    auto finished = start(plane, finish(kFinalFrames, far_deadline(), &tx, &keyed.lease, &copy, kServed));
    std::pair<std::string, replay::SharedResponse> seen;
    // Polls because publication happens on another thread. The loop ends when the key answers with
    // a replay, and seen then keeps that response for the checks below.
    ASSERT_TRUE(test::eventually([&] {
        seen = keyed.next_claim(plane);
        return seen.first == "replay";
    }));
    EXPECT_EQ(rx.buffered(), 1u);  // no final frame has left yet
    EXPECT_EQ(seen.second->body, "data: {\"start\":1}\n\ndata: {\"final\":1}\n\ndata: [DONE]\n\n");
    EXPECT_EQ(seen.second->content_type, kEventStream);
    EXPECT_EQ(seen.second->headers, sorted);
    EXPECT_EQ(seen.second->status, 200);
    std::vector<std::string> received;
    // Each read frees the one slot, which lets the waiting task push its next frame. Three reads
    // are needed, for the start frame and the two final ones.
    ASSERT_TRUE(test::eventually([&] {
        if (auto chunk = rx.try_receive()) received.push_back(std::move(*chunk));
        return received.size() == 3;
    }));
    EXPECT_TRUE(finished.get());
    EXPECT_EQ(received, (std::vector<std::string>{"data: {\"start\":1}\n\n", kFinalFrames[0], kFinalFrames[1]}));
    // The lease was consumed by publishing, so the caller is left with an empty optional.
    EXPECT_FALSE(keyed.lease);
    EXPECT_TRUE(diag.lines().empty());
}

TEST(FinishStreamTerminal, AnUnpublishedKeyedStreamStillSendsItsFinalFrames) {
    struct Case {
        const char* name;
        std::uint64_t store_bytes;               // the store's bound
        std::optional<std::uint64_t> copy_bytes;  // the copy's bound; nothing: no copy kept
        bool client_gone;
        std::string next_claim;  // what the next request with the key meets
        std::vector<std::string> lines;
    };
    // The two final frames take 19 + 14 = 33 bytes, below both small bounds, so more than the body
    // has to count. Content type (32) and the names and values of the headers (36) bring it to
    // 101, above 80 and 100. In the last row the capture line comes before the delivery line, as
    // the record is dealt with before the frames are sent.
    const std::vector<Case> cases = {
        {"published, client gone", replay::kMaxBytes, replay::kMaxBytes, true, "replay",
         {stream_end_line("req_1", "terminal_delivery_closed_or_deadline")}},
        {"copy overflowed: the key is given up", replay::kMaxBytes, 80, false, "owner",
         {stream_end_line("req_1", "replay_capture_overflow")}},
        {"no copy kept: the key is given up", replay::kMaxBytes, std::nullopt, false, "owner",
         {stream_end_line("req_1", "replay_capture_overflow")}},
        {"the store refuses the record", 100, replay::kMaxBytes, false, "owner",
         {stream_end_line("req_1", "replay_publication_failed")}},
        {"copy overflowed, client gone", replay::kMaxBytes, 80, true, "owner",
         {stream_end_line("req_1", "replay_capture_overflow"),
          stream_end_line("req_1", "terminal_delivery_closed_or_deadline")}},
    };
    for (const auto& c : cases) {
        Plane plane;
        test::LockedDiag diag;
        replay::ReplayLimits limits;
        limits.max_bytes = c.store_bytes;
        Keyed keyed(plane, limits);
        std::optional<replay::ReplayCopy> copy;
        // Without a bound the copy stays empty while the lease is still held. That pair is treated
        // like an overflowed copy: the key is given up and the same reason is logged.
        if (c.copy_bytes) copy.emplace(kEventStream, kServed, *c.copy_bytes);
        auto [tx, rx] = rt::channel::make<std::string>(kBodyChannelChunks);
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        if (c.client_gone) receiver.reset();
        run(plane, finish(kFinalFrames, far_deadline(), &tx, &keyed.lease, &copy, kServed));
        // Holds in every row: published or not, the call takes the lease, so the key is not left
        // claimed by a finished stream.
        EXPECT_FALSE(keyed.lease) << c.name;
        if (receiver) {
            EXPECT_EQ(drain(*receiver), kFinalFrames) << c.name;
        }
        // "owner" means the key was released and the next request does the work afresh; "replay"
        // means the record was stored even though its own client had gone.
        EXPECT_EQ(keyed.next_claim(plane).first, c.next_claim) << c.name;
        EXPECT_EQ(diag.of("stream_delivery_end"), c.lines) << c.name;
    }
}

// ---- failure frames ----

const std::string kBrokeFrame =
    R"(data: {"error":{"message":"upstream broke","type":"api_error","param":null,"code":"all_routes_failed"}})"
    "\n\n";

encode::ChatSseEncoder chat_encoder() {
    return encode::ChatSseEncoder::new_with_ignored(kRequest, "fast", 1700000000, false, {});
}

// Prepares an encoder in one of three states and asks for the frames of the same failure. An
// ASSERT inside a prepare lambda returns from the lambda alone, so the comparisons below still run
// after it fails.
TEST(FailureFrames, TheChatFramesOfAFailure) {
    const auto broke = errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke");
    struct Case {
        const char* name;
        std::function<void(encode::ChatSseEncoder&)> prepare;
        std::vector<std::string> frames;
        bool finished_after;
    };
    // The first two rows give identical frames but differ in the encoder: one that was streaming
    // is finished afterwards, one that never started is not. After a completed terminal the result
    // is empty, so a client does not get a second ending.
    const std::vector<Case> cases = {
        {"streaming: the encoder reports it and ends", [](auto& enc) { ASSERT_TRUE(enc.start()); },
         {kBrokeFrame, "data: [DONE]\n\n"}, true},
        {"never started: the error body and the sentinel", [](auto&) {}, {kBrokeFrame, "data: [DONE]\n\n"}, false},
        {"terminal already sent: nothing",
         [](auto& enc) {
             ASSERT_TRUE(enc.start());
             ASSERT_TRUE(enc.feed(E::Completed{}));
         },
         {}, true},
    };
    for (const auto& c : cases) {
        auto encoder = chat_encoder();
        c.prepare(encoder);
        // Has to come before the finished() check, because producing the frames is what moves a
        // streaming encoder to its end.
        EXPECT_EQ(failure_frames(encoder, broke), c.frames) << c.name;
        EXPECT_EQ(encoder.finished(), c.finished_after) << c.name;
    }
}

encode_responses::ResponsesSseEncoder responses_encoder() {
    return encode_responses::ResponsesSseEncoder::make(kRequest, "fast", 1700000000,
                                                       encode_responses::envelope::ResponsesEnvelope::default_envelope());
}

// The "type" of each frame's data.
std::vector<std::string> frame_types(const std::vector<std::string>& frames) {
    std::vector<std::string> out;
    for (const auto& frame : frames) {
        // Finds the data line that follows another line of the frame. The pattern is 7 characters
        // long, so at + 7 is where the JSON begins; the blank line after it is whitespace that the
        // parser accepts. A frame without such a line yields "?", which keeps one entry per frame.
        auto at = frame.find("\ndata: ");
        if (at == std::string::npos) {
            out.push_back("?");
            continue;
        }
        auto data = boost::json::parse(std::string_view(frame).substr(at + 7));
        out.emplace_back(data.as_object().at("type").as_string());
    }
    return out;
}

TEST(EmitResponsesFailure, SendsTheFailureEventsUntilOneCannotBeSent) {
    const auto broke = errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke");
    // An open text message has to be closed from the inside out, text, part, then item, before the
    // response itself is reported as failed.
    const std::vector<std::string> all = {"response.output_text.done", "response.content_part.done",
                                          "response.output_item.done", "response.failed"};
    struct Case {
        const char* name;
        std::function<void(encode_responses::ResponsesSseEncoder&)> prepare;
        bool client_gone;
        // Set: the client takes no more once this many frames arrived (a channel of that room).
        std::optional<std::size_t> leaves_after;
        std::vector<std::string> received;
    };
    // Leaves a message open with partial text. The frames returned by start() and feed() are
    // dropped and not put into the channel, so what arrives there later comes from the failure
    // alone.
    auto streaming = [](encode_responses::ResponsesSseEncoder& enc) {
        ASSERT_TRUE(enc.start());
        ASSERT_TRUE(enc.feed(E::TextDelta{"partial"}));
    };
    // In the second row the channel has one slot. The first event fills it, the second waits, and
    // closing the receiver then ends the emission, leaving just the text event to read. An encoder
    // that never started or already ended yields no events even though the client is still there.
    const std::vector<Case> cases = {
        {"open message: closed, then failed", streaming, false, std::nullopt, all},
        {"the second cannot be sent: the rest is dropped", streaming, false, 1, {all[0]}},
        {"client gone: nothing", streaming, true, std::nullopt, {}},
        {"never started: nothing", [](auto&) {}, false, std::nullopt, {}},
        {"terminal already sent: nothing",
         [](auto& enc) {
             ASSERT_TRUE(enc.start());
             ASSERT_TRUE(enc.feed(E::Completed{}));
         },
         false, std::nullopt, {}},
    };
    for (const auto& c : cases) {
        Plane plane;
        test::LockedDiag diag;
        auto encoder = responses_encoder();
        c.prepare(encoder);
        auto [tx, rx] = rt::channel::make<std::string>(c.leaves_after.value_or(kBodyChannelChunks));
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        if (c.client_gone) receiver.reset();
        // Started in the background, since in the row with one slot the task stays suspended until
        // this thread closes the receiver.
        auto emitted = start(plane, emit_failure(far_deadline(), &tx, &encoder, broke));
        if (c.leaves_after) {
            ASSERT_TRUE(test::eventually([&] { return receiver->buffered() == *c.leaves_after; })) << c.name;
            // close() and not reset(): the receiver refuses further frames but keeps the buffered
            // one, which is drained below.
            receiver->close();
        }
        EXPECT_TRUE(emitted.get()) << c.name;
        if (receiver) {
            EXPECT_EQ(frame_types(drain(*receiver)), c.received) << c.name;
        }
        // Unlike the final frames, failure frames that cannot be sent leave no log line.
        EXPECT_TRUE(diag.lines().empty()) << c.name;
    }
}

}  // namespace
}  // namespace qvn::respond
