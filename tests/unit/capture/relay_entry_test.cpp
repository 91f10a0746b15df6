// Host-relayed responses on the collector's pending entries, over a fake destination and a
// hand-moved clock: claiming, handing the relay over once, the size and metadata refusals, the
// entry that waits for its relay, the byte budget dropping the body, and the record's transport.
#include "capture/collector/collector.hpp"

#include "json/writer.hpp"
#include "support/eventually.hpp"
#include "support/fake_capture_sink.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qvn::capture {
namespace relay_entry_test {

using collector::Collector;
using collector::Configuration;
using collector::Destination;
using test::eventually;
using test::FakeCaptureSink;
using test::ManualClock;
using namespace std::chrono_literals;

// The defaults leave ample room, so a test that says nothing about sizes never meets the byte
// budget. Tests about the budget or the expiry shrink the one they need.
struct Options {
    bool relay_metadata = true;
    bool settlement_required = true;
    bool asynchronous = false;
    std::uint64_t maximum_pending_bytes = 16 << 20;
    std::uint64_t maximum_request_bytes = 1 << 20;
    std::uint64_t maximum_response_bytes = 1 << 20;
    std::uint64_t ttl_seconds = 60;
};

// A collector wired to a fake destination and a manual clock. The fixture shares `state` and
// `clock` with them, so a test can read what was delivered, hold the destination back, or move
// time without touching the collector's internals.
struct Relays {
    explicit Relays(Options options = {}) {
        Configuration configuration;
        configuration.delivery = {16, 64 << 20, 8 << 20};
        configuration.maximum_pending_records = 8;
        configuration.maximum_pending_bytes = options.maximum_pending_bytes;
        configuration.maximum_request_bytes = options.maximum_request_bytes;
        configuration.maximum_response_bytes = options.maximum_response_bytes;
        configuration.ttl_seconds = options.ttl_seconds;
        configuration.settlement_required = options.settlement_required;
        configuration.relay_metadata = options.relay_metadata;
        configuration.asynchronous_delivery = options.asynchronous;
        auto made = Collector::make(configuration, Destination::python_sink,
                                    std::make_unique<FakeCaptureSink>(state), clock);
        EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
        collector = *made;
    }
    // Lets go of a destination that a test still holds, for example after an ASSERT returned
    // early. This body runs before the members are destroyed, so the collector is torn down with
    // nothing left blocked.
    ~Relays() { state->release(); }

    // Parses each delivered text, so tests look at members instead of bytes; a text that is not
    // valid JSON throws and fails the test.
    std::vector<boost::json::value> taken() const {
        std::vector<boost::json::value> out;
        for (const auto& text : state->taken()) out.push_back(boost::json::parse(text));
        return out;
    }
    // The id is pasted into the JSON unescaped, so it must hold no quotes or backslashes. The
    // scope goes in as an array of three strings.
    bool begin(std::string_view id) {
        return collector->begin_bytes(
            R"({"request_id":")" + std::string(id) +
            R"(","scope":["o","i","a"],"protocol":"chat_completions","model_id":null,"context":{"schema_version":1,"request":{}}})");
    }
    // Claimed and begun, with the response finished.
    void begin_finished(std::string_view id) {
        // A failed ASSERT leaves only this helper, not the calling test, which then carries on.
        // The claim comes before the finish so that the entry is already bound to wait for its
        // relay when the response ends.
        ASSERT_TRUE(begin(id));
        ASSERT_TRUE(collector->claim_relay(id));
        ASSERT_TRUE(collector->finish_output(id, wire(), std::nullopt));
    }
    // The body is a JSON object, so its `id` can be found again under `response.body` in the
    // delivered record.
    static response::WireResponse wire() {
        response::WireResponse out;
        out.body = R"({"id":"chatcmpl-1","object":"chat.completion","choices":[]})";
        out.status = 200;
        return out;
    }

    std::shared_ptr<FakeCaptureSink::State> state = std::make_shared<FakeCaptureSink::State>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Collector> collector;
};

// `wire_request` has no body here: `finish_relay` takes the body as a separate argument, and the
// record's transport then shows it merged into `wire_request` with a `body_kind`.
const std::string kMetadata =
    R"({"wire_request":{"method":"POST","path":"/v1/chat/completions"},"headers":[["content-type","application/json"]],)"
    R"("timing":{"started_ms":1},"relay_completed":true,"client_disconnected":false})";

TEST(CaptureRelayEntry, ClaimOnceOnlyWithRelayMetadata) {
    {
        Options options;
        options.relay_metadata = false;
        Relays off(options);
        ASSERT_TRUE(off.begin("a"));
        // The entry is pending, so the switched-off setting alone makes both calls answer false.
        EXPECT_FALSE(off.collector->claim_relay("a"));
        EXPECT_FALSE(off.collector->finish_relay("a", kMetadata, "{}"));
    }
    Relays relays;
    EXPECT_FALSE(relays.collector->claim_relay("unknown"));
    ASSERT_TRUE(relays.begin("a"));
    EXPECT_TRUE(relays.collector->claim_relay("a"));
    // A claim is handed out once per entry; whoever asks second is told no and must not supply the
    // relay.
    EXPECT_FALSE(relays.collector->claim_relay("a"));
}

TEST(CaptureRelayEntry, FinishNeedsAClaimAndHappensOnce) {
    Relays relays;
    ASSERT_TRUE(relays.begin("a"));
    // Pending is not enough: without a claim the metadata is refused, the same answer as for an
    // unknown id.
    EXPECT_FALSE(relays.collector->finish_relay("a", kMetadata, "{}"));
    EXPECT_FALSE(relays.collector->finish_relay("unknown", kMetadata, "{}"));
    // The refused finish left the entry as it was: it can still be claimed and finished.
    ASSERT_TRUE(relays.collector->claim_relay("a"));
    EXPECT_TRUE(relays.collector->finish_relay("a", kMetadata, "{}"));
    EXPECT_FALSE(relays.collector->finish_relay("a", kMetadata, "{}"));
    // The relay alone delivers nothing, because the response is neither finished nor settled. The
    // refused calls are not counted as skips either.
    EXPECT_TRUE(relays.state->taken().empty());
    EXPECT_EQ(relays.collector->counts().skips, 0u);
}

TEST(CaptureRelayEntry, SizeLimitsComeBeforeAnything) {
    // Pads the timing string so that the whole text is exactly `size` bytes.
    const auto metadata_of = [](std::size_t size) {
        // Head and tail take 24 and 54 bytes, so a size of 200 gets 122 filler letters. The size
        // must be at least 78, or the unsigned subtraction would wrap around.
        const std::string head = R"({"headers":[],"timing":")";
        const std::string tail = R"(","relay_completed":false,"client_disconnected":false})";
        return head + std::string(size - head.size() - tail.size(), 't') + tail;
    };
    struct Case {
        std::string name;
        std::size_t metadata_bytes;
        std::size_t body_bytes;
        bool taken;
    };
    // Both limits are inclusive: 65,536 bytes (64 KiB) of metadata and 4,194,304 bytes (4 MiB) of
    // body. The padded metadata is well formed, so only its length can cause the refusal. The body
    // limit is separate from `maximum_request_bytes`, which is 1 MiB here.
    for (const auto& c : std::vector<Case>{
             {"metadata one byte over", 65'537, 2, false},
             {"body one byte over", 200, 4'194'305, false},
             {"both at the limit", 65'536, 4'194'304, true},
         }) {
        Relays relays;
        ASSERT_TRUE(relays.begin("a"));
        ASSERT_TRUE(relays.collector->claim_relay("a"));
        const std::string metadata = metadata_of(c.metadata_bytes);
        ASSERT_EQ(metadata.size(), c.metadata_bytes);
        EXPECT_EQ(relays.collector->finish_relay("a", metadata, std::string(c.body_bytes, ' ')), c.taken) << c.name;
        // A refusal leaves the entry waiting for its relay.
        if (!c.taken) {
            // The claim survives the refusal, so a smaller relay can still be handed in without
            // claiming again.
            EXPECT_TRUE(relays.collector->finish_relay("a", kMetadata, "{}")) << c.name;
        }
    }
}

TEST(CaptureRelayEntry, MetadataReader) {
    struct Case {
        std::string name;
        std::string metadata;
        bool taken;
    };
    // In the object form `wire_request` may be missing, but a missing `headers`, an unknown member
    // or a flag of the wrong type is refused. `timing` passes as a number, an object or null. The
    // array form holds the same five values by position, with `wire_request` first and the two
    // flags last.
    for (const auto& c : std::vector<Case>{
             {"extra member",
              R"({"headers":[],"timing":0,"relay_completed":true,"client_disconnected":false,"extra":1})", false},
             {"no headers", R"({"timing":0,"relay_completed":true,"client_disconnected":false})", false},
             {"relay_completed as a string", R"({"headers":[],"timing":0,"relay_completed":"true","client_disconnected":false})",
              false},
             {"not json", "{", false},
             {"array of five values", R"([{"m":"POST"},[["a","b"]],{"t":1},true,false])", true},
             {"wire_request omitted", R"({"headers":[],"timing":null,"relay_completed":false,"client_disconnected":true})",
              true},
         }) {
        Relays relays;
        ASSERT_TRUE(relays.begin("a"));
        ASSERT_TRUE(relays.collector->claim_relay("a"));
        EXPECT_EQ(relays.collector->finish_relay("a", c.metadata, "{}"), c.taken) << c.name;
    }
}

TEST(CaptureRelayEntry, ReadyEntryIsEmittedByTheRelayWithItsTransport) {
    Relays relays;
    relays.begin_finished("a");
    // The response is finished and settled, so the relay is the only thing still missing;
    // `finish_relay` therefore has to trigger the delivery itself.
    relays.collector->settle("a", true, true);
    // Settled and finished, but still waiting for the relay.
    EXPECT_TRUE(relays.state->taken().empty());
    EXPECT_EQ(relays.collector->admitted_records(), 1u);
    // The number is 2^64, one more than an unsigned 64-bit integer can hold. In the parsed body it
    // becomes the double 1.8446744073709552e19, so the exact digits survive only in
    // `body_source_json`.
    EXPECT_TRUE(relays.collector->finish_relay("a", kMetadata, R"({"model":"m","n":18446744073709551616})"));
    const auto taken = relays.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(encode::compact_json(taken[0].at("transport")),
              R"({"wire_request":{"method":"POST","path":"/v1/chat/completions",)"
              R"("body_source_json":"{\"model\":\"m\",\"n\":18446744073709551616}","body_kind":"json",)"
              R"("body":{"model":"m","n":1.8446744073709552e19}},"headers":[["content-type","application/json"]],)"
              R"("timing":{"started_ms":1},"relay_completed":true,"client_disconnected":false})");
    EXPECT_EQ(taken[0].at("response").at("body").at("id"), "chatcmpl-1");
    // The delivered text can be visible before the collector has released the entry, hence the
    // polling. The bytes are checked only after the record count has reached zero.
    EXPECT_TRUE(eventually([&] { return relays.collector->admitted_records() == 0; }));
    EXPECT_EQ(relays.collector->inflight_bytes(), 0u);
}

// The relay and the end of the response may come in either order. Neither delivers while
// settlement is outstanding, and the later settlement then emits exactly one record.
TEST(CaptureRelayEntry, RelayFirstThenSettlementAndTheEnd) {
    struct Case {
        std::string name;
        bool relay_before_finish;
    };
    for (const auto& c : std::vector<Case>{{"relay, finish, settle", true}, {"finish, relay, settle", false}}) {
        Relays relays;
        ASSERT_TRUE(relays.begin("a"));
        ASSERT_TRUE(relays.collector->claim_relay("a"));
        if (c.relay_before_finish) {
            // An empty body is still a valid relay: the transport reports its kind as "empty" and
            // its body as null.
            EXPECT_TRUE(relays.collector->finish_relay("a", kMetadata, "")) << c.name;
        }
        EXPECT_TRUE(relays.collector->finish_output("a", Relays::wire(), std::nullopt)) << c.name;
        if (!c.relay_before_finish) {
            EXPECT_TRUE(relays.collector->finish_relay("a", kMetadata, "")) << c.name;
        }
        EXPECT_TRUE(relays.state->taken().empty()) << c.name;
        relays.collector->settle("a", true, true);
        const auto taken = relays.taken();
        ASSERT_EQ(taken.size(), 1u) << c.name;
        EXPECT_EQ(taken[0].at("transport").at("wire_request").at("body_kind"), "empty") << c.name;
        EXPECT_TRUE(taken[0].at("transport").at("wire_request").at("body").is_null()) << c.name;
    }
}

TEST(CaptureRelayEntry, EntryWithoutItsRelayExpires) {
    Options options;
    // With settlement not required, the missing relay is the only thing holding the finished entry
    // back.
    options.settlement_required = false;
    options.ttl_seconds = 5;
    Relays relays(options);
    relays.begin_finished("a");
    EXPECT_TRUE(relays.state->taken().empty());
    // The clock moves by exactly the lifetime of 5 seconds, so an entry expires once its age
    // reaches the limit, not only after passing it.
    relays.clock->advance(5s);
    // The delivery's maintenance expires it (the relay calls themselves expire nothing).
    EXPECT_TRUE(eventually([&] {
        return relays.collector->counts().skips == 1 && relays.collector->admitted_records() == 0;
    }));
    // The expired entry is gone, so a late relay is refused and cannot bring the capture back; it
    // ends as one skip and no delivery.
    EXPECT_FALSE(relays.collector->finish_relay("a", kMetadata, "{}"));
    EXPECT_TRUE(relays.state->taken().empty());
}

TEST(CaptureRelayEntry, ResponseWithoutRequestIdHeaderNoLongerWaits) {
    Options options;
    options.settlement_required = false;
    Relays relays(options);
    ASSERT_TRUE(relays.begin("a"));
    // No claim is made here. After this call with false the entry expects no relay, so finishing
    // the output delivers at once, and the record has no `transport` member at all rather than a
    // null one.
    ASSERT_TRUE(relays.collector->attach_tap("a", false));
    EXPECT_TRUE(relays.collector->finish_output("a", Relays::wire(), std::nullopt));
    const auto taken = relays.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(taken[0].as_object().contains("transport"));
}

TEST(CaptureRelayEntry, PromptOnlySettlementLosesTheRelay) {
    Relays relays;
    ASSERT_TRUE(relays.begin("a"));
    ASSERT_TRUE(relays.collector->claim_relay("a"));
    ASSERT_TRUE(relays.collector->finish_relay("a", kMetadata, "{}"));
    // The false as third argument emits the record immediately, although the output was never
    // finished. Metadata handed over earlier is left out of it.
    relays.collector->settle("a", true, false);
    const auto taken = relays.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_FALSE(taken[0].as_object().contains("transport"));
    EXPECT_TRUE(eventually([&] { return relays.collector->admitted_records() == 0; }));
    // The relay's bytes must be given back too, even though they never reached the record;
    // otherwise the pending budget would slowly shrink.
    EXPECT_EQ(relays.collector->inflight_bytes(), 0u);
}

TEST(CaptureRelayEntry, BodyOverTheByteBudgetIsDropped) {
    Options options;
    options.maximum_pending_bytes = 64 << 10;
    options.maximum_request_bytes = 8 << 10;
    options.maximum_response_bytes = 8 << 10;
    Relays relays(options);
    relays.begin_finished("a");
    // 60 KiB is far below the 4 MiB body limit, so the call is accepted, but it would leave just 4
    // KiB of the 64 KiB pending budget for everything else. The body is given up and the rest of
    // the relay kept, marked with `truncated` and the kind "dropped".
    EXPECT_TRUE(relays.collector->finish_relay("a", kMetadata, std::string(60 << 10, 'x')));
    relays.collector->settle("a", true, true);
    const auto taken = relays.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(encode::compact_json(taken[0].at("transport").at("wire_request")),
              R"({"method":"POST","path":"/v1/chat/completions","truncated":true,"body_kind":"dropped","body":null})");
}

TEST(CaptureRelayEntry, RelayThatCannotFitDropsTheCapture) {
    Options options;
    options.maximum_pending_bytes = 32 << 10;
    options.maximum_request_bytes = 8 << 10;
    options.maximum_response_bytes = 8 << 10;
    Relays relays(options);
    ASSERT_TRUE(relays.begin("a"));
    ASSERT_TRUE(relays.collector->claim_relay("a"));
    // Even without its body the relay's timing is over the whole budget.
    const std::string metadata = R"({"headers":[],"timing":")" + std::string(40'000, 't') +
                                 R"(","relay_completed":true,"client_disconnected":false})";
    // The 40,000 letters pass the 64 KiB metadata limit but exceed the 32 KiB pending budget
    // (32,768 bytes). Unlike a refusal by size or format, this one removes the entry and counts a
    // skip, so there is nothing left to claim or retry.
    EXPECT_FALSE(relays.collector->finish_relay("a", metadata, "{}"));
    EXPECT_EQ(relays.collector->counts().skips, 1u);
    EXPECT_EQ(relays.collector->admitted_records(), 0u);
    EXPECT_FALSE(relays.collector->claim_relay("a"));
}

TEST(CaptureRelayEntry, AsynchronousEmissionByTheRelay) {
    Options options;
    options.asynchronous = true;
    options.settlement_required = false;
    Relays relays(options);
    // Has to be set before the relay arrives, because that call queues the record and the
    // destination could otherwise take it at once.
    relays.state->hold = true;
    relays.begin_finished("a");
    // Accepted once queued, before the destination took it.
    EXPECT_TRUE(relays.collector->finish_relay("a", kMetadata, "{}"));
    // Only now can the destination take the record, so the delivery is polled for instead of being
    // read straight after the call.
    relays.state->release();
    EXPECT_TRUE(eventually([&] { return relays.state->taken().size() == 1; }));
    EXPECT_EQ(relays.taken()[0].at("transport").at("wire_request").at("body_kind"), "json");
    EXPECT_TRUE(eventually([&] { return relays.collector->admitted_records() == 0; }));
    EXPECT_EQ(relays.collector->inflight_bytes(), 0u);
}

TEST(CaptureRelayEntry, RefusedEmissionAnswersFalse) {
    Options options;
    options.settlement_required = false;
    Relays relays(options);
    // The fake destination turns this id away. In synchronous delivery that result reaches the
    // caller as false, although the relay itself was in order.
    relays.state->unpreparable = {"a"};
    relays.begin_finished("a");
    EXPECT_FALSE(relays.collector->finish_relay("a", kMetadata, "{}"));
    EXPECT_TRUE(eventually([&] { return relays.collector->admitted_records() == 0; }));
    // Counted as a failure, whereas expiry and a relay over the budget count as skips. The entry
    // is released all the same and does not stay behind for another try.
    EXPECT_EQ(relays.collector->counts().failures, 1u);
}

}  // namespace
}  // namespace qvn::capture
