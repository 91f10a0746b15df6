/*
 * Checks when reasoning gets sealed into a carrier, what the control plane is sent for it, and how
 * its answers and failures come back. The tests enter at three points: a ready candidate, a
 * collected list of events, and the state a stream encoder has built up by its terminal event. All
 * run on a Plane whose fake control plane replies as scripted and records its calls, so a test can
 * tell "no carrier due" from "asked and refused". Two tests go on to hand the carrier to the chat
 * encoders, which need it before they can finish. Scripts must be set before the task is run.
 */
#include "routes/reasoning_seal.hpp"

#include "encoders/encode/chat.hpp"
#include "encoders/encode/chat_body.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "unit/admission/settlement_support.hpp"


#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn::route_chat {
namespace {

namespace asio = boost::asio;
using test::FakeControlPlane;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using E = events::Event;

// Reaches the sealing calls as request_id, so it has to agree with the "req_1" written out in the
// expected arguments.
constexpr const char* kRequest = "req_1";
constexpr const char* kSealed = R"({"carrier":"sealed-carrier"})";

// Runs the task to its end on the plane's runtime.
template <class T>
T run(Plane& plane, asio::awaitable<T> task) {
    // block_on gives back either the task's result or an error text. The error is thrown, so a
    // task that broke down fails its test and is not mistaken for a SealOutcome that holds a
    // failure.
    auto done = plane.runtime.block_on(std::move(task));
    if (!done) throw std::runtime_error(done.error());
    return std::move(*done);
}

// One fixed route digest for all deltas; it comes back as route_sha256 in the expected argument.
E route_reasoning(std::string text) { return E::ReasoningContentDelta{"route-sha", std::move(text)}; }
E tool_start(std::uint32_t index, std::string id, std::string name) {
    E::ToolCallStarted e;
    e.index = index;
    e.call_id = std::move(id);
    e.name = std::move(name);
    return e;
}
E tool_args(std::uint32_t index, std::string text) { return E::ToolArgumentsDelta{index, std::move(text)}; }
// Carries the whole argument text again, next to the pieces sent by tool_args. The two should
// agree: reasoning_with_call sends {"q":1} in both.
E tool_done(std::uint32_t index, std::string id, std::string name, std::string args) {
    E::ToolCallCompleted e;
    e.index = index;
    e.call.call_id = std::move(id);
    e.call.name = std::move(name);
    e.call.raw_arguments = std::move(args);
    return e;
}
// Not a terminal event. It is placed after a completion to show that the search for the terminal
// looks past it.
E usage_event() {
    E::Usage e;
    e.usage.input_tokens = 3;
    e.usage.output_tokens = 4;
    return e;
}
E failed_event() { return E::Failed{errors::Failure::make(errors::FailureClass::provider_internal, "broke")}; }

// Route reasoning and one complete tool call: a candidate for sealing.
std::vector<E> reasoning_with_call() {
    // The reasoning is split in two on purpose: "think" and "ing" have to arrive at the control
    // plane joined as "thinking".
    return {route_reasoning("think"), route_reasoning("ing"), tool_start(0, "call_1", "lookup"),
            tool_args(0, R"({"q":1})"), tool_done(0, "call_1", "lookup", R"({"q":1})")};
}

// The exact argument expected for reasoning_with_call, compared as text, so key order counts too.
// The depth 2 is the one seal_events and seal_state pass. assistant_content is null because the
// events hold no text delta, and the tool arguments travel as a JSON string, which is why their
// quotes are escaped.
const std::string kOneCallArgument =
    R"({"request_id":"req_1","route_depth":2,"route_sha256":"route-sha","content":"thinking",)"
    R"("assistant_content":null,"tool_calls":[{"call_id":"call_1","name":"lookup","raw_arguments":"{\"q\":1}"}]})";

// The added events keep their order behind the first ones, which matters here because the last
// terminal is the one that counts.
std::vector<E> with(std::vector<E> events, std::vector<E> more) {
    for (auto& e : more) events.push_back(std::move(e));
    return events;
}

// "carrier <text>", "none", or "failure <class> <message>".
std::string line(const SealOutcome& outcome) {
    // The outer level is success or failure, the inner one whether there is a carrier. Flattening
    // both to text lets a table row state any of the three results in one string.
    if (!outcome) {
        return "failure " + std::string(errors::failure_class_name(outcome.error().failure_class)) + " " +
               outcome.error().safe_message;
    }
    if (!*outcome) return "none";
    // An empty carrier prints as "carrier " with the trailing space, so it stays distinct from
    // "none".
    return "carrier " + **outcome;
}

// The parameters are taken by value and live in the coroutine frame, so they last until the seal
// is done even though the caller's temporaries are gone by the time the task runs.
asio::awaitable<SealOutcome> seal_candidate(std::optional<encode::ReasoningCarrierCandidate> candidate,
                                            std::shared_ptr<bridge::Bridge> bridge, std::uint64_t depth) {
    co_return co_await seal_reasoning_candidate(std::move(candidate), std::move(bridge), kRequest, depth);
}

asio::awaitable<SealOutcome> seal_events(std::shared_ptr<bridge::Bridge> bridge, std::vector<E> events) {
    // The events belong to this coroutine's frame, so they outlive the awaited call however it
    // takes them. Depth 2 matches kOneCallArgument.
    co_return co_await seal_reasoning_events(std::move(bridge), kRequest, events, 2);
}

// The state is passed as a pointer and not owned. The encoder it belongs to must stay alive until
// the task ends, which holds because run blocks.
asio::awaitable<SealOutcome> seal_state(const encode::ReasoningCarrierState* state, E terminal,
                                        std::shared_ptr<bridge::Bridge> bridge) {
    co_return co_await seal_reasoning_at_terminal(*state, terminal, std::move(bridge), kRequest, 2);
}

TEST(SealReasoningCandidate, NoCandidateMakesNoCall) {
    Plane plane;
    // No reply is scripted, as the absent candidate has to end the work before the control plane
    // is asked.
    EXPECT_EQ(line(run(plane, seal_candidate(std::nullopt, plane.bridge, 0))), "none");
    EXPECT_TRUE(plane.control->calls().empty());
}

TEST(SealReasoningCandidate, SendsTheCandidateKeyByKeyAndPassesTheCarrierOn) {
    Plane plane;
    plane.control->script("seal_reasoning_content", Reply::text(R"({"carrier":"opaque \u00e9","other":[1]})"));
    encode::ReasoningCarrierCandidate candidate;
    candidate.route_sha256 = "route-sha";
    candidate.content = "why";
    candidate.tool_calls = {{"call_a", "first", "{}"}, {"call_b", "second", R"({"x":"y"})"}};
    EXPECT_EQ(line(run(plane, seal_candidate(candidate, plane.bridge, 0))), "carrier opaque é");
    // The first run got its own copy of the candidate, so it can be changed and used again. The
    // second argument should differ in two places: assistant_content goes from null to "hello" and
    // route_depth from 0 to 7.
    candidate.assistant_content = "hello";
    EXPECT_EQ(line(run(plane, seal_candidate(candidate, plane.bridge, 7))), "carrier opaque é");
    const auto calls = plane.control->calls();
    // Stops the test here on a wrong count, before calls[0] and calls[1] are read.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "seal_reasoning_content");
    EXPECT_EQ(calls[0].argument,
              R"({"request_id":"req_1","route_depth":0,"route_sha256":"route-sha","content":"why",)"
              R"("assistant_content":null,"tool_calls":[{"call_id":"call_a","name":"first","raw_arguments":"{}"},)"
              R"({"call_id":"call_b","name":"second","raw_arguments":"{\"x\":\"y\"}"}]})");
    EXPECT_EQ(calls[1].argument,
              R"({"request_id":"req_1","route_depth":7,"route_sha256":"route-sha","content":"why",)"
              R"("assistant_content":"hello","tool_calls":[{"call_id":"call_a","name":"first","raw_arguments":"{}"},)"
              R"({"call_id":"call_b","name":"second","raw_arguments":"{\"x\":\"y\"}"}]})");
}

TEST(SealReasoningCandidate, EachAnswerOfTheControlPlane) {
    // Shared by the four replies that are valid JSON without a text carrier: null, a number, an
    // empty object and an array. Text that is not JSON has a message of its own.
    const std::string omitted = "failure internal gateway omitted the authenticated reasoning carrier";
    struct Case {
        const char* name;
        Reply reply;
        std::string outcome;
    };
    // In the last row the control plane's own 403 and its wording do not come through: the outcome
    // is a malformed_response with a fixed message.
    const std::vector<Case> cases = {
        {"a text carrier", Reply::text(kSealed), "carrier sealed-carrier"},
        {"an empty carrier is a carrier", Reply::text(R"({"carrier":""})"), "carrier "},
        {"null carrier", Reply::text(R"({"carrier":null})"), omitted},
        {"number carrier", Reply::text(R"({"carrier":5})"), omitted},
        {"no carrier", Reply::text("{}"), omitted},
        {"an array", Reply::text(R"(["carrier"])"), omitted},
        {"not JSON", Reply::text("sealed-carrier"),
         "failure internal gateway returned an invalid reasoning carrier response"},
        {"the control plane raised",
         Reply::error(errors::PublicError::make(403, "forbidden", "No sealing for you.", "permission_error")),
         "failure malformed_response provider reasoning continuation could not be authenticated"},
    };
    for (const auto& c : cases) {
        // A new plane for each row keeps the call count to that row and leaves no script behind
        // for the next.
        Plane plane;
        plane.control->script("seal_reasoning_content", c.reply);
        auto candidate = encode::reasoning_carrier_candidate(reasoning_with_call());
        // Two levels again: the events could be malformed, or hold nothing to seal. Both are ruled
        // out before the double dereference below.
        ASSERT_TRUE(candidate && *candidate);
        const auto outcome = run(plane, seal_candidate(**candidate, plane.bridge, 2));
        EXPECT_EQ(line(outcome), c.outcome) << c.name;
        // One call even when the answer is an error or unusable, so sealing is not tried again.
        EXPECT_EQ(plane.control->calls().size(), 1u) << c.name;
        if (!outcome) {
            // Built with the class and the message alone.
            const auto& f = outcome.error();
            EXPECT_FALSE(f.retryable_same_deployment || f.failover_eligible || f.customer_owned ||
                         f.decision_provider_rejected)
                << c.name;
            EXPECT_FALSE(f.rejected_parameter || f.provider_detail || f.retry_after_seconds || f.refusal_reason ||
                         f.rate_limit_headers)
                << c.name;
        }
    }
}

// The last terminal decides. A stop-sequence end is due a carrier like a completion: the encoders
// refuse to finish either without one.
TEST(SealReasoningEvents, TheLastTerminalDecidesWhetherACarrierIsDue) {
    // Found while the candidate is put together, so the rows that expect it also expect no call.
    const std::string malformed = "failure malformed_response provider returned malformed reasoning continuation data";
    struct Case {
        const char* name;
        std::vector<E> events;
        std::string outcome;
        bool called;
    };
    // The rows pair the same sealable events with different terminals. Completed and
    // CompletedAtStopSequence call for a carrier; Incomplete, PausedTurn, Failed and no terminal
    // at all give "none". The later rows end in a completion but lack reasoning or a tool call,
    // which is "none" too, or have tool calls that do not add up, which is a failure. A call id
    // started at index 0 and again at index 1 counts as such.
    const std::vector<Case> cases = {
        {"completed", with(reasoning_with_call(), {E::Completed{}}), "carrier sealed-carrier", true},
        {"completed at a stop sequence", with(reasoning_with_call(), {E::CompletedAtStopSequence{"END"}}),
         "carrier sealed-carrier", true},
        {"usage after the completion", with(reasoning_with_call(), {E::Completed{}, usage_event()}),
         "carrier sealed-carrier", true},
        {"incomplete", with(reasoning_with_call(), {E::Incomplete{}}), "none", false},
        {"paused turn", with(reasoning_with_call(), {E::PausedTurn{}}), "none", false},
        {"failed", with(reasoning_with_call(), {failed_event()}), "none", false},
        {"no terminal", reasoning_with_call(), "none", false},
        {"no route reasoning", {tool_start(0, "c", "f"), tool_done(0, "c", "f", "{}"), E::Completed{}}, "none",
         false},
        {"no tool call", {route_reasoning("why"), E::TextDelta{"answer"}, E::CompletedAtStopSequence{"END"}}, "none",
         false},
        {"a tool call never completed",
         {route_reasoning("why"), tool_start(0, "c", "f"), E::CompletedAtStopSequence{"END"}}, malformed, false},
        {"a tool call started twice",
         {route_reasoning("why"), tool_start(0, "c", "f"), tool_start(1, "c", "f"), E::Completed{}}, malformed,
         false},
    };
    for (const auto& c : cases) {
        Plane plane;
        // Scripted even where no call is due, so a call made by mistake would show up as a carrier
        // in the outcome.
        plane.control->script("seal_reasoning_content", Reply::text(kSealed));
        EXPECT_EQ(line(run(plane, seal_events(plane.bridge, c.events))), c.outcome) << c.name;
        const auto calls = plane.control->calls();
        EXPECT_EQ(calls.size(), c.called ? 1u : 0u) << c.name;
        // The count check above does not stop the test, so the list may still be empty here.
        if (c.called && !calls.empty()) {
            EXPECT_EQ(calls[0].argument, kOneCallArgument) << c.name;
        }
    }
}

TEST(SealReasoningEvents, ACollectedStopSequenceAnswerGetsItsCarrier) {
    Plane plane;
    plane.control->script("seal_reasoning_content", Reply::text(kSealed));
    const auto events = with(reasoning_with_call(), {E::CompletedAtStopSequence{"END"}});
    // First the same events without a carrier: the body must be refused with
    // kChatReasoningNotSealed. That proves the success further down comes from the carrier.
    const auto unsealed = encode::completed_chat_body_with_carrier(kRequest, "fast", 1700000000, events, {},
                                                                   std::nullopt, false, false);
    ASSERT_FALSE(unsealed);
    EXPECT_EQ(unsealed.error().message, encode::kChatReasoningNotSealed);

    const auto carrier = run(plane, seal_events(plane.bridge, events));
    // Both levels must hold, as the next call dereferences the outcome and then uses the carrier
    // inside it.
    ASSERT_TRUE(carrier && *carrier);
    const auto body = encode::completed_chat_body_with_carrier(kRequest, "fast", 1700000000, events, {}, *carrier,
                                                               false, false);
    ASSERT_TRUE(body) << body.error().message;
    const auto tree = json::parse(body->text);
    ASSERT_TRUE(tree);
    const auto& message = tree->at("choices").as_array().at(0).as_object().at("message").as_object();
    // The client gets the sealed carrier in reasoning_content, not the plain "thinking" of the
    // events.
    EXPECT_EQ(message.at("reasoning_content"), "sealed-carrier");
}

// The stream path reads the encoder's own carrier state at the terminal event.
TEST(SealReasoningAtTerminal, AStreamEndingAtAStopSequenceIsSealedAndFinishes) {
    struct Case {
        const char* name;
        // Fed to the encoder before sealing; the terminal is kept apart because the seal has to
        // come between the two.
        std::vector<E> streamed;
        E terminal;
        std::string outcome;
        bool called;
    };
    const std::vector<Case> cases = {
        {"stop sequence", reasoning_with_call(), E::CompletedAtStopSequence{"END"}, "carrier sealed-carrier", true},
        {"completed", reasoning_with_call(), E::Completed{}, "carrier sealed-carrier", true},
        {"incomplete", reasoning_with_call(), E::Incomplete{}, "none", false},
        {"paused turn", reasoning_with_call(), E::PausedTurn{}, "none", false},
        {"failed", reasoning_with_call(), failed_event(), "none", false},
        {"no candidate", {route_reasoning("why"), E::TextDelta{"answer"}}, E::CompletedAtStopSequence{"END"}, "none",
         false},
        {"a tool call never completed", {route_reasoning("why"), tool_start(0, "c", "f")}, E::Completed{},
         "failure malformed_response provider returned malformed reasoning continuation data", false},
    };
    for (const auto& c : cases) {
        Plane plane;
        plane.control->script("seal_reasoning_content", Reply::text(kSealed));
        auto encoder = encode::ChatSseEncoder::new_with_ignored(kRequest, "fast", 1700000000, false, {});
        ASSERT_TRUE(encoder.start());
        // Feeding is what builds the carrier state, so all of these events must go in before
        // encoder.carrier() is read.
        for (const auto& event : c.streamed) ASSERT_TRUE(encoder.feed(event)) << c.name;
        const auto outcome = run(plane, seal_state(&encoder.carrier(), c.terminal, plane.bridge));
        EXPECT_EQ(line(outcome), c.outcome) << c.name;
        const auto calls = plane.control->calls();
        EXPECT_EQ(calls.size(), c.called ? 1u : 0u) << c.name;
        if (c.called && !calls.empty()) {
            EXPECT_EQ(calls[0].argument, kOneCallArgument) << c.name;
        }
        // A failed seal leaves no value to give the encoder, so such a row ends here, after its
        // outcome and calls were checked.
        if (!outcome) continue;
        // With what the seal gave, the encoder finishes the stream.
        encoder.sealed_reasoning = *outcome;
        // The terminal is fed only now, with sealed_reasoning already set; for a completion with
        // sealable reasoning the encoder would otherwise refuse to finish.
        auto frames = encoder.feed(c.terminal);
        ASSERT_TRUE(frames) << c.name << ": " << frames.error().message;
        std::string joined;
        for (const auto& frame : *frames) joined += frame;
        // Compares two truths: the carrier shows up in the closing frames exactly in the rows
        // where a call was due.
        EXPECT_EQ(joined.find(R"("reasoning_content":"sealed-carrier")") != std::string::npos, c.called) << c.name;
        // Holds for the incomplete, paused and failed rows as well, so a client always sees the
        // stream closed.
        EXPECT_TRUE(joined.ends_with("data: [DONE]\n\n")) << c.name;
    }
}

}  // namespace
}  // namespace qvn::route_chat
