// The collector's pending entries over a fake destination and a hand-moved clock: beginning a
// capture and its refusals, finishing, settling, model selection, logprob requests, expiry,
// the byte and record accounting, and closing.
#include "capture/collector/collector.hpp"

#include "support/eventually.hpp"
#include "support/fake_capture_sink.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qvn::capture {
namespace pending_test {

using collector::Collector;
using collector::Configuration;
using collector::Destination;
using test::eventually;
using test::FakeCaptureSink;
using test::ManualClock;
using namespace std::chrono_literals;

// The defaults need no settlement and deliver synchronously, so finishing a capture is enough to
// emit it. The limits are roomy for the short requests used here, so a test reaches one only by
// lowering it or by sending large text.
struct Options {
    bool settlement_required = false;
    bool asynchronous = false;
    bool capture_logprobs = false;
    bool truncate_request = false;
    std::uint64_t maximum_pending_records = 8;
    std::uint64_t maximum_pending_bytes = 8 << 20;
    std::uint64_t maximum_request_bytes = 1 << 20;
    std::uint64_t ttl_seconds = 60;
};

// Builds one collector per test and keeps hold of both things it depends on. The sink passes into
// the collector, but its state is shared, so a test can still steer delivery and read what
// arrived. Time moves only when a test advances the clock.
struct Harness {
    explicit Harness(Options options = {}) {
        Configuration configuration;
        configuration.delivery = {16, 64 << 20, 1 << 20};
        configuration.maximum_pending_records = options.maximum_pending_records;
        configuration.maximum_pending_bytes = options.maximum_pending_bytes;
        configuration.maximum_request_bytes = options.maximum_request_bytes;
        configuration.maximum_response_bytes = 1 << 20;
        configuration.ttl_seconds = options.ttl_seconds;
        configuration.settlement_required = options.settlement_required;
        configuration.asynchronous_delivery = options.asynchronous;
        configuration.capture_logprobs = options.capture_logprobs;
        configuration.truncate_request = options.truncate_request;
        auto made = Collector::make(configuration, Destination::python_sink,
                                    std::make_unique<FakeCaptureSink>(state), clock);
        EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
        collector = *made;
    }
    ~Harness() {
        // This body runs before the members are destroyed, so a destination that a test left
        // holding is let go before the harness drops its reference to the collector.
        state->release();
        // Pending entries are dropped with the collector; the worker finishes on its own.
    }

    // Parses every text delivered so far. Reading does not drain the state, so the size grows over
    // a test: one after the first delivery, two after the second. A delivered text that is not
    // valid JSON makes the parse throw and fails the test.
    std::vector<boost::json::value> taken() const {
        std::vector<boost::json::value> out;
        for (const auto& text : state->taken()) out.push_back(boost::json::parse(text));
        return out;
    }

    std::shared_ptr<FakeCaptureSink::State> state = std::make_shared<FakeCaptureSink::State>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<Collector> collector;
};

// Builds the object form of a request. The extra context is pasted raw behind the "request"
// member, so it must be valid JSON text that starts with a comma: `,"pad":"x"` makes "pad" a
// sibling of "request" inside the context. The id is not escaped either, so it must hold no quotes
// or backslashes.
std::string request_json(std::string_view id, std::string_view extra_context = "") {
    return R"({"request_id":")" + std::string(id) +
           R"(","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},"protocol":"chat_completions",)"
           R"("model_id":null,"context":{"schema_version":1,"request":{"messages":[{"role":"user","content":"hi"}]})" +
           std::string(extra_context) + "}}";
}

// Only the body and status are set; the other members keep their defaults. The id in the default
// body is what the settlement test looks for in the delivered record.
response::WireResponse json_wire(std::string body = R"({"id":"chatcmpl-1","object":"chat.completion","choices":[]})") {
    response::WireResponse wire;
    wire.body = std::move(body);
    wire.status = 200;
    return wire;
}

TEST(CapturePending, BeginRefusalsAreCountedAsSkips) {
    struct Case {
        std::string name;
        std::string text;
    };
    // Inserting at position 1 puts the new member right behind the opening brace, leaving the rest
    // of a valid request as it was, so each text has one defect. The last two cases use the array
    // scope and leave out the model, which are both accepted further down, so it is the context
    // that gets them refused.
    const std::vector<Case> cases{
        {"not json", "{"},
        {"extra member", request_json("a").insert(1, R"("extra":1,)")},
        {"duplicate member", request_json("a").insert(1, R"("request_id":"b",)")},
        {"trailing text", request_json("a") + "x"},
        {"context without schema version",
         R"({"request_id":"a","scope":["o","i","a"],"protocol":"responses","context":{"request":{}}})"},
        {"context request not an object",
         R"({"request_id":"a","scope":["o","i","a"],"protocol":"responses","context":{"schema_version":1,"request":[]}})"},
    };
    Harness harness;
    std::uint64_t skips = 0;
    for (const auto& c : cases) {
        EXPECT_FALSE(harness.collector->begin_bytes(c.text)) << c.name;
        // The expected count rises before the comparison, so each refusal must add exactly one
        // skip, not merely some.
        EXPECT_EQ(harness.collector->counts().skips, ++skips) << c.name;
    }
    EXPECT_EQ(harness.collector->admitted_records(), 0u);
    // Without model_id, and in the array form, it is accepted.
    EXPECT_TRUE(harness.collector->begin_bytes(
        R"({"request_id":"ok","scope":["o","i","a"],"protocol":"messages","context":{"schema_version":1,"request":{}}})"));
    // The array form goes by position: request id, scope, protocol, model id, context. The model's
    // place has to be filled, here with null, since leaving it out would shift the context.
    EXPECT_TRUE(harness.collector->begin_bytes(
        R"(["ok2",["o","i","a"],"responses",null,{"schema_version":1,"request":{}}])"));
    EXPECT_EQ(harness.collector->admitted_records(), 2u);
}

// The request limit is inclusive. The same text is refused when it is one byte over, reduced when
// truncation is on, and accepted whole when it is exactly as long as the limit.
TEST(CapturePending, TooLongTextIsRefusedUnlessTruncated) {
    const std::string text = request_json("long", R"(,"pad":")" + std::string(300, 'x') + R"(")");
    {
        Options options;
        options.maximum_request_bytes = text.size() - 1;
        Harness harness(options);
        EXPECT_FALSE(harness.collector->begin_bytes(text));
        EXPECT_EQ(harness.collector->counts().skips, 1u);
    }
    {
        // Truncation reads it and, with nothing long enough to cut, keeps only the messages.
        Options options;
        options.truncate_request = true;
        options.maximum_request_bytes = text.size() - 1;
        Harness harness(options);
        ASSERT_TRUE(harness.collector->begin_bytes(text));
        EXPECT_TRUE(harness.collector->finish_output("long", json_wire(), std::nullopt));
        const auto taken = harness.taken();
        ASSERT_EQ(taken.size(), 1u);
        const auto& context = taken[0].at("request").at("context");
        EXPECT_FALSE(context.as_object().contains("pad"));
        // The marker lets a reader of the record tell a context whose other members were dropped
        // from one that never had them.
        EXPECT_EQ(context.at("capture_limits").at("request_envelope_dropped"), true);
    }
    Options options;
    options.maximum_request_bytes = text.size();
    Harness harness(options);
    EXPECT_TRUE(harness.collector->begin_bytes(text));
}

TEST(CapturePending, DuplicateClosedAndFullTablesRefuse) {
    Options options;
    // Without settlement a finished capture would leave the table by itself. Requiring it keeps
    // the entries in place, so the table stays full until the test settles one.
    options.settlement_required = true;
    options.maximum_pending_records = 2;
    Harness harness(options);
    EXPECT_TRUE(harness.collector->begin_bytes(request_json("a")));
    // Only one of the two places is taken here, so it is the repeated id that is refused, not a
    // lack of room. The refusal of "c" below is the one caused by the full table.
    EXPECT_FALSE(harness.collector->begin_bytes(request_json("a")));
    EXPECT_TRUE(harness.collector->begin_bytes(request_json("b")));
    EXPECT_FALSE(harness.collector->begin_bytes(request_json("c")));
    EXPECT_EQ(harness.collector->counts().skips, 2u);
    // Delivering one makes room again.
    EXPECT_TRUE(harness.collector->finish_output("a", json_wire(), std::nullopt));
    harness.collector->settle("a", true, true);
    // The admission outlives the settle call and ends with the delivery, so the count is polled,
    // not read once.
    EXPECT_TRUE(eventually([&] { return harness.collector->admitted_records() == 1; }));
    EXPECT_TRUE(harness.collector->begin_bytes(request_json("c")));
    // The deadline is the current time and "b" and "c" are still pending, so the call cannot wait
    // for them and reports that the drain is incomplete.
    EXPECT_FALSE(harness.collector->close_until(harness.clock->now()));
    EXPECT_FALSE(harness.collector->begin_bytes(request_json("d")));
}

// Each request is a little over 300,000 bytes. Three make about 900,000, which fits in 1,048,576;
// a fourth would bring about 1,200,000. Four records are well below the limit of eight, so the
// bytes alone decide.
TEST(CapturePending, PendingBytesBoundTheAdmissions) {
    Options options;
    options.settlement_required = true;
    options.maximum_pending_bytes = 1 << 20;
    Harness harness(options);
    const std::string pad = R"(,"pad":")" + std::string(300'000, 'x') + R"(")";
    for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(harness.collector->begin_bytes(request_json(id, pad))) << id;
    EXPECT_FALSE(harness.collector->begin_bytes(request_json("d", pad)));
    EXPECT_EQ(harness.collector->counts().skips, 1u);
    // A discarded entry is never delivered, so its bytes are free as soon as the call returns and
    // "d" fits without polling.
    harness.collector->settle("a", false, false);
    EXPECT_TRUE(harness.collector->begin_bytes(request_json("d", pad)));
}

TEST(CapturePending, SettlementOrderDoesNotMatter) {
    Options options;
    options.settlement_required = true;
    Harness harness(options);
    // Finished first: kept until settled.
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("first")));
    // True here means that the output was stored with the entry, not that it was delivered; the
    // sink is still empty on the next line.
    EXPECT_TRUE(harness.collector->finish_output("first", json_wire(), std::string("dep-1")));
    EXPECT_TRUE(harness.state->taken().empty());
    harness.collector->settle("first", true, true);
    ASSERT_EQ(harness.taken().size(), 1u);
    // Settled first: the finish emits and answers the emission.
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("second")));
    harness.collector->settle("second", true, true);
    // Still only the first record: an early settlement is remembered on the entry, and nothing
    // goes out until the output arrives.
    EXPECT_EQ(harness.taken().size(), 1u);
    EXPECT_TRUE(harness.collector->finish_output("second", json_wire(), std::nullopt));
    const auto taken = harness.taken();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].at("request").at("request_id"), "first");
    EXPECT_EQ(taken[0].at("deployment_id"), "dep-1");
    EXPECT_EQ(taken[0].at("response").at("body").at("id"), "chatcmpl-1");
    EXPECT_EQ(taken[1].at("request").at("request_id"), "second");
    EXPECT_TRUE(eventually([&] { return harness.collector->admitted_records() == 0; }));
    // Both the admission and the bytes it accounts for must return to zero, or finished captures
    // would slowly use up the limits.
    EXPECT_EQ(harness.collector->inflight_bytes(), 0u);
    EXPECT_EQ(harness.collector->counts().successes, 2u);
}

TEST(CapturePending, WithoutSettlementFinishEmitsAtOnce) {
    Harness harness;
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    EXPECT_TRUE(harness.collector->finish_output("a", json_wire(), std::nullopt));
    EXPECT_EQ(harness.taken().size(), 1u);
    // Gone from the table: a second finish finds nothing.
    EXPECT_FALSE(harness.collector->finish_output("a", json_wire(), std::nullopt));
}

// Of the two flags, the first decides whether the capture is kept at all and the second whether
// the response is kept with it. With the second false there is no output to wait for, so settling
// emits at once and a later finish finds no entry.
TEST(CapturePending, SettleKeepingThePromptOnlyEmitsWithoutResponse) {
    Options options;
    options.settlement_required = true;
    Harness harness(options);
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    // Reasoning recorded before the settlement belongs to the response side, so it must not slip
    // into a record that keeps only the prompt.
    harness.collector->reasoning("a", "thinking");
    harness.collector->settle("a", true, false);
    const auto taken = harness.taken();
    ASSERT_EQ(taken.size(), 1u);
    // The member may be absent or null. The contains check has to come first, because `at` throws
    // on a missing member.
    EXPECT_FALSE(taken[0].as_object().contains("response") && !taken[0].at("response").is_null());
    EXPECT_FALSE(taken[0].as_object().contains("provider_reasoning") && !taken[0].at("provider_reasoning").is_null());
    EXPECT_FALSE(harness.collector->finish_output("a", json_wire(), std::nullopt));
}

TEST(CapturePending, SettleKeepingNothingDiscardsWithoutASkip) {
    Options options;
    options.settlement_required = true;
    Harness harness(options);
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    // The first flag outweighs the second: asking for the response without the prompt keeps
    // nothing. This is a chosen discard, not a lost capture, so the skip count stays at zero.
    harness.collector->settle("a", false, true);
    EXPECT_EQ(harness.collector->admitted_records(), 0u);
    EXPECT_EQ(harness.collector->counts().skips, 0u);
    EXPECT_FALSE(harness.collector->finish_output("a", json_wire(), std::nullopt));
    // Unknown ids change nothing.
    harness.collector->settle("unknown", true, true);
    harness.collector->select_model("unknown", "m");
    EXPECT_TRUE(harness.state->taken().empty());
}

TEST(CapturePending, SelectModel) {
    struct Case {
        std::string name;
        std::string model;
        // Empty when the model is refused. A refused model does not use up the entry's single
        // choice, so "second" is then the one stored.
        std::optional<std::string> stored;
    };
    // The length limit counts bytes and includes 512. Names are stored untrimmed, yet one made of
    // white space alone is refused, including white space outside ASCII.
    const std::vector<Case> cases{
        {"plain", "gpt-x", "gpt-x"},
        {"untrimmed", " gpt-x ", " gpt-x "},
        {"512 bytes", std::string(512, 'm'), std::string(512, 'm')},
        {"513 bytes", std::string(513, 'm'), std::nullopt},
        {"white space only", " \t\xE3\x80\x80", std::nullopt},
    };
    for (const auto& c : cases) {
        Options options;
        options.settlement_required = true;
        // A fresh harness for each case, because an entry that already has a model would ignore
        // the one under test.
        Harness harness(options);
        ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
        harness.collector->select_model("a", c.model);
        // Only the first model is taken.
        harness.collector->select_model("a", "second");
        harness.collector->settle("a", true, false);
        const auto taken = harness.taken();
        ASSERT_EQ(taken.size(), 1u) << c.name;
        const auto& model = taken[0].at("request").at("model_id");
        if (c.stored)
            EXPECT_EQ(model, boost::json::value(*c.stored)) << c.name;
        else
            EXPECT_EQ(model, "second") << c.name;
    }
}

TEST(CapturePending, SelectModelOverTheRequestLimitDropsTheCapture) {
    const std::string text = request_json("a");
    Options options;
    options.settlement_required = true;
    // The request fits when it begins, with ten bytes to spare. Replacing null with a quoted name
    // of 100 characters adds 98, so the limit is checked again on selection, and the whole capture
    // is dropped and counted as a skip.
    options.maximum_request_bytes = text.size() + 10;
    Harness harness(options);
    ASSERT_TRUE(harness.collector->begin_bytes(text));
    harness.collector->select_model("a", std::string(100, 'm'));
    EXPECT_EQ(harness.collector->counts().skips, 1u);
    EXPECT_EQ(harness.collector->admitted_records(), 0u);
}

TEST(CapturePending, WantsLogprobs) {
    {
        Harness off;
        ASSERT_TRUE(off.collector->begin_bytes(request_json("a")));
        // The entry exists, so the answer comes from the configuration. With the option on, an
        // unknown id still gets false.
        EXPECT_FALSE(off.collector->wants_logprobs("a"));
    }
    Options options;
    options.capture_logprobs = true;
    options.settlement_required = true;
    Harness harness(options);
    EXPECT_FALSE(harness.collector->wants_logprobs("unknown"));
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    EXPECT_TRUE(harness.collector->wants_logprobs("a"));
    // Asking does not use anything up; the same entry gives the same answer again.
    EXPECT_TRUE(harness.collector->wants_logprobs("a"));
}

TEST(CapturePending, EntriesExpireAfterTheirTtl) {
    Options options;
    options.settlement_required = true;
    options.ttl_seconds = 5;
    Harness harness(options);
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    harness.clock->advance(4999ms);
    // One millisecond before the deadline the entry is still usable. Storing the output does not
    // restart its time, so it expires at exactly 5,000 ms although it was finished at 4,999.
    EXPECT_TRUE(harness.collector->finish_output("a", json_wire(), std::nullopt));
    harness.clock->advance(1ms);
    // The next call removes it first.
    harness.collector->settle("a", true, true);
    EXPECT_TRUE(harness.state->taken().empty());
    EXPECT_EQ(harness.collector->counts().skips, 1u);
    EXPECT_EQ(harness.collector->admitted_records(), 0u);
    // The same id can be admitted again.
    EXPECT_TRUE(harness.collector->begin_bytes(request_json("a")));
}

// Entries begun at different times each go at their own deadline, also one begun after the
// table was emptied: what an earlier walk saw never postpones an expiry.
TEST(CapturePending, EachEntryExpiresAtItsOwnDeadline) {
    Options options;
    options.settlement_required = true;
    options.ttl_seconds = 5;
    Harness harness(options);
    // Settling an unknown id changes no entry, but the call still removes expired ones first,
    // which makes it a neutral way to trigger the walk.
    const auto look = [&] { harness.collector->settle("unknown", true, true); };
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    harness.clock->advance(2s);
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("b")));
    struct Step {
        std::chrono::milliseconds advance;
        std::uint64_t skips;
        std::uint64_t admitted;
    };
    // "a" begins at 0 s and "b" at 2 s, so they are due at 5 s and 7 s. The steps bring the clock
    // to 4,999, 5,000, 6,999, 7,000 and 17,000 ms: each entry survives the step just before its
    // deadline and goes on the deadline itself. The last step shows that an empty table adds no
    // skips.
    for (const auto& [advance, skips, admitted] : std::vector<Step>{
             {2999ms, 0, 2}, {1ms, 1, 1}, {1999ms, 1, 1}, {1ms, 2, 0}, {10s, 2, 0}}) {
        harness.clock->advance(advance);
        look();
        EXPECT_EQ(harness.collector->counts().skips, skips) << advance.count();
        EXPECT_EQ(harness.collector->admitted_records(), admitted) << advance.count();
    }
    // "c" begins at 17 s and is due at 22 s. The deadlines of the entries already gone must
    // neither hasten nor delay it.
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("c")));
    harness.clock->advance(4999ms);
    look();
    EXPECT_EQ(harness.collector->admitted_records(), 1u);
    harness.clock->advance(1ms);
    look();
    EXPECT_EQ(harness.collector->counts().skips, 3u);
    EXPECT_EQ(harness.collector->admitted_records(), 0u);
}

TEST(CapturePending, DeliveryMaintenanceExpiresEntries) {
    Options options;
    options.settlement_required = true;
    options.ttl_seconds = 1;
    Harness harness(options);
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    // No begin, finish or settle call follows, so the entry can only go through the background
    // maintenance, which is why the result is polled.
    harness.clock->advance(2s);
    // The skip is counted just before the entry (and its admission) goes.
    EXPECT_TRUE(eventually([&] {
        return harness.collector->counts().skips == 1 && harness.collector->admitted_records() == 0;
    }));
}

TEST(CapturePending, AsynchronousDeliveryQueuesACheckpoint) {
    Options options;
    options.asynchronous = true;
    Harness harness(options);
    // Set before the capture begins. Otherwise the delivery could complete before the checks below
    // see the admission and its bytes still held.
    harness.state->hold = true;
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    // Accepted while the destination still holds nothing.
    EXPECT_TRUE(harness.collector->finish_output("a", json_wire(), std::nullopt));
    EXPECT_EQ(harness.collector->admitted_records(), 1u);
    EXPECT_GT(harness.collector->inflight_bytes(), 0u);
    harness.state->release();
    EXPECT_TRUE(eventually([&] { return harness.collector->admitted_records() == 0; }));
    EXPECT_EQ(harness.collector->inflight_bytes(), 0u);
    EXPECT_EQ(harness.taken().size(), 1u);
}

TEST(CapturePending, CloseUntil) {
    {
        Harness idle;
        // The hour is on the manual clock, which nobody moves during the call, so it returns
        // because the drain is complete and not because time ran out.
        EXPECT_TRUE(idle.collector->close_until(idle.clock->now() + 1h));
        EXPECT_FALSE(idle.collector->begin_bytes(request_json("a")));
        // Already joined: drained.
        EXPECT_TRUE(idle.collector->close_until(idle.clock->now()));
    }
    Options options;
    options.settlement_required = true;
    options.ttl_seconds = 1;
    Harness harness(options);
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("a")));
    // The first attempt gives up at once but leaves the collector closing, so the later call
    // carries on with the same drain.
    EXPECT_FALSE(harness.collector->close_until(harness.clock->now()));
    // Once the entry expires, the drain completes.
    harness.clock->advance(2s);
    EXPECT_TRUE(harness.collector->close_until(harness.clock->now() + 1h));
    EXPECT_EQ(harness.collector->counts().skips, 1u);
}

TEST(CapturePending, UndeliverableEmissionAnswersFalseAndReleasesItsAdmission) {
    Harness harness;
    // Requests with this id cannot be prepared by the fake destination; other ids are unaffected.
    harness.state->unpreparable = {"bad"};
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("bad")));
    // Without settlement the finish emits by itself, so its answer is that of the emission: the
    // entry was found, but nothing could be delivered.
    EXPECT_FALSE(harness.collector->finish_output("bad", json_wire(), std::nullopt));
    EXPECT_TRUE(eventually([&] { return harness.collector->admitted_records() == 0; }));
    EXPECT_EQ(harness.collector->inflight_bytes(), 0u);
    EXPECT_EQ(harness.collector->counts().failures, 1u);
    // One failed emission neither stops the collector nor holds on to room, so the next capture
    // goes through as usual.
    ASSERT_TRUE(harness.collector->begin_bytes(request_json("good")));
    EXPECT_TRUE(harness.collector->finish_output("good", json_wire(), std::nullopt));
}

}  // namespace
}  // namespace qvn::capture
