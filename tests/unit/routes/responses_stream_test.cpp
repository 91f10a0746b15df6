// The Responses stream task's endings, each run over a scripted relay (the normalized events
// queued as a normalizer would hand them, then the provider body's end, failure or silence) and
// a scripted control plane: the frames the client receives, the control-plane calls in their
// order, the settlement and the replay result.
#include "routes/responses/stream.hpp"

#include "admission/settlement.hpp"
#include "hosted/encoder_wiring.hpp"
#include "json/writer.hpp"
#include "replay/replay.hpp"
#include "replay/retention.hpp"
#include "unit/admission/settlement_support.hpp"
#include "unit/replay/replay_support.hpp"
#include "unit/waterfall/relay_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_responses {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using E = events::Event;
using test::FakeControlPlane;
using test::Gate;
using test::Plane;
using Reply = FakeControlPlane::Reply;

// The same id goes into the admission, the attempt guard and the stream inputs, and the remember
// test spells it out as "req-1" inside a literal JSON string, so changing it here means changing
// that literal too.
constexpr const char* kRequest = "req-1";
// Both messages are compared in full, after the failure class, in the strings outcome_of builds. A
// row expecting a malformed stream ends in kGeneric and one expecting an encoder refusal ends in
// kEncode.
const std::string kGeneric = "provider returned a malformed response; retry the request";
const std::string kEncode = "gateway could not encode the provider stream";

// The route has a single rung, so index 0 is the one valid rung index, and the harness and the
// byte-for-byte comparisons all ask for responses_envelope_at(0). The envelope is left unset here;
// a test that needs encrypted reasoning shown to the client emplaces it.
admission::Admission responses_admission() {
    admission::Admission admission;
    admission.request_id = kRequest;
    admission.alias = "alias-a";
    admission.alias_revision_id = "rev-1";
    waterfall::wire::DeploymentWire rung;
    rung.provider = "openai";
    rung.deployment_id = "dep";
    rung.timeout_seconds = 30;
    admission.route.push_back(rung);
    return admission;
}

E failed(errors::FailureClass failure_class, std::string message) {
    return E::Failed{errors::Failure::make(failure_class, std::move(message))};
}

// Route reasoning and one complete tool call: a carrier is due at a completed end.
std::vector<E> reasoning_with_tool_call(bool complete = true) {
    // With complete set to false the call has a start and arguments but no ToolCallCompleted,
    // which is how a row gets a carrier candidate that cannot be built. The other rows use the
    // full sequence and differ in the terminal they append.
    E::ToolCallStarted started;
    started.index = 0;
    started.call_id = "call_1";
    started.name = "lookup";
    std::vector<E> events = {E::ReasoningContentDelta{"route-sha", "thinking"}, started,
                             E::ToolArgumentsDelta{0, "{}"}};
    if (complete) {
        events::CompletedToolCall call;
        call.call_id = "call_1";
        call.name = "lookup";
        call.raw_arguments = "{}";
        events.push_back(E::ToolCallCompleted{0, call});
    }
    return events;
}

// The list is taken by value, so the terminal is appended to a private copy and one event sequence
// can be combined with different endings.
std::vector<E> with(std::vector<E> events, E last) {
    events.push_back(std::move(last));
    return events;
}

// A value nested deeper than the reader allows once it sits inside a replayed item.
bj::value too_deep() {
    // Starts from one empty array and wraps it 140 times, giving 141 nested arrays. It is used as
    // a matched tool to make the encoder's start fail before any response event is sent.
    bj::value value = bj::array{};
    for (int i = 0; i < 140; ++i) value = bj::array{std::move(value)};
    return value;
}

// How the provider body behaves once the queued events are read.
enum class Body : std::uint8_t { silent, ends, fails };

// What finish gathers once the task is over. When several settle calls were made only the last
// argument is kept, while remember arguments pile up so a test can also check how many there were.
// Both keyed strings stay empty for a stream without a key.
struct Ended {
    std::vector<std::string> names;  // event names of the frames the client got, in order
    std::string text;                // the bytes the client got
    std::vector<std::string> methods;
    std::optional<bj::object> settled;  // the last settle argument
    std::vector<std::string> remembered;  // the remember arguments
    std::string next_claim;  // keyed: what the same key meets afterwards
    std::string replayed;    // keyed: the published body, when there is one
};

// Splits the bytes at blank lines and reads the name from a frame's first line. For "event:
// error\ndata: ..." the prefix is 7 characters and the newline is at 12, so substr(7, 5) gives
// "error". A frame that does not start with "event: " adds no name, and a last piece without a
// closing blank line is still read.
std::vector<std::string> event_names(const std::string& text) {
    std::vector<std::string> names;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find("\n\n", at);
        if (end == std::string::npos) end = text.size();
        std::string frame = text.substr(at, end - at);
        if (frame.starts_with("event: ")) names.push_back(frame.substr(7, frame.find('\n') - 7));
        at = end + 2;
    }
    return names;
}

// Gives the stream coroutine a value to return, so the tests can assert that it ran to its end.
// The inputs are a by-value parameter and are moved on into the stream, so the caller keeps no
// hold on them.
asio::awaitable<bool> task(std::unique_ptr<StreamInputs> inputs) {
    co_await stream_responses(std::move(inputs));
    co_return true;
}

// A test first sets the fields, then calls inputs, start and finish in that order, or run for all
// three. Changes to the fields after inputs has been called do not reach the task, apart from
// those made through the shared body and plane. Member order matters: plane comes before store
// because the store's initializer reads plane.in_flight.
struct Harness {
    Plane plane;
    // Shared with the relay's response, so a test can still push provider bytes or end the body
    // while the task is running.
    std::shared_ptr<relay::testing::BodyScript> body = std::make_shared<relay::testing::BodyScript>();
    std::shared_ptr<replay::ReplayStore> store = replay::ReplayStore::create({}, {}, plane.in_flight);
    admission::Admission admission = responses_admission();
    std::vector<E> prefix;  // delivered before the relay is read
    std::vector<E> queued;  // what the relay hands out
    Body after = Body::silent;
    bool guarded = false;
    bool keyed = false;
    bool refusal_before_commit = false;
    // Far enough away that it does not end a test by itself; the deadline test replaces it with
    // one second.
    rt::Instant deadline = rt::Clock::now() + 10min;

    // The control plane's answers by method, scripted when the task is built (a test replaces
    // any of them first).
    std::map<std::string, Reply> replies = {
        {"settle", Reply::text("{}")},
        {"remember", Reply::text(R"({"ignored":true})")},
        {"abandon", Reply::text("{}")},
        {"seal_reasoning_content", Reply::text(R"({"carrier":"sealed-1"})")},
    };

    std::unique_ptr<StreamInputs> inputs(respond::BodySender sender) {
        // The scripts are installed here, not when the harness is made, so a row can overwrite an
        // entry of the map first. Overwriting replaces the default, whereas scripting the same
        // method twice would queue a second reply behind it.
        for (const auto& [method, reply] : replies) plane.control->script(method, reply);
        settlement::AttemptGuard guard(plane.runtime.executor(), plane.bridge, plane.in_flight, kRequest,
                                       rt::Clock::now());
        guard.rebind("att-1");
        auto in = std::make_unique<StreamInputs>(std::move(guard), std::move(sender));
        in->admission = admission;
        in->app.bridge = plane.bridge;
        in->app.in_flight = plane.in_flight;
        in->request_id = kRequest;
        in->model = admission.alias;
        // Built from the harness's admission at this moment, so envelope options and tool search
        // rounds have to be set before inputs is called.
        in->envelope = admission.responses_envelope_at(0);
        in->served_sorted = {{"x-gateway-alias", "alias-a"}, {"x-request-id", kRequest}};
        in->deadline = deadline;
        in->idle_timeout = 30s;
        // Fixed because the created time is part of the encoded stream: the tests that compare
        // with encode_responses_sse pass the same 1700000000 and expect identical bytes.
        in->created = 1700000000;
        in->guarded = guarded;
        auto committed = std::make_unique<waterfall::CommittedAttempt>();
        // The relay gets its own ten-minute limit, separate from the harness deadline, so
        // shortening the harness deadline tests the stream task's limit and not the relay's. The
        // dialect decides how bytes pushed into the body are read, which is why those are written
        // as chat completion chunks.
        committed->relay = std::make_unique<relay::UpstreamRelay>(relay::testing::response_of(body),
                                                                  dialects::Dialect::openai_compatible,
                                                                  rt::Clock::now() + 10min);
        committed->relay->mark_committed();
        // These events are handed over already normalized and do not pass through the body.
        // Provider text reaches the dialect's parser only when a test pushes it into the body.
        committed->relay->queue_events(queued);
        committed->prefix = prefix;
        committed->refusal = refusal_before_commit;
        in->committed = std::move(committed);
        // Claims the key as its first user and moves the lease into the inputs, so the task
        // decides whether the key is published or given up. std::get throws if the claim is not an
        // Owner, so a keyed harness can build its inputs once.
        if (keyed) {
            auto claimed = plane.runtime.block_on(store->claim(test::key_of("stream")));
            in->lease.emplace(std::move(std::get<replay::Claim::Owner>((*claimed)->outcome).lease));
        }
        // The body is ended or failed before the task starts, yet the queued events still come out
        // first: the relay failure row expects the text delta before its failure frames. With
        // Body::silent neither call is made and the body stays open.
        if (after == Body::ends) body->end();
        if (after == Body::fails) body->fail(upstream::http::HttpError{});
        return in;
    }

    // The task's start, on the runtime; its future resolves when it ends.
    std::future<bool> start(std::unique_ptr<StreamInputs> in) {
        // The strand keeps the task's handlers from running at the same time on a multi-threaded
        // executor. With use_future an exception leaving the task is rethrown by get, so it fails
        // the test instead of being lost.
        return asio::co_spawn(asio::make_strand(plane.runtime.executor()), task(std::move(in)), asio::use_future);
    }

    // Call it after the task's future has resolved, since it takes what is buffered without
    // waiting for more. Pass nullptr when the test has dropped the receiver; text and names then
    // stay empty and the control-plane calls are the evidence.
    Ended finish(rt::channel::Receiver<std::string>* rx) {
        Ended run;
        if (rx) {
            while (auto chunk = rx->try_receive()) run.text += *chunk;
        }
        EXPECT_TRUE(plane.settled());
        run.names = event_names(run.text);
        run.methods = plane.control->methods();
        for (const auto& call : plane.control->calls()) {
            if (call.method == "settle") run.settled = bj::parse(call.argument).as_object();
            if (call.method == "remember") run.remembered.push_back(call.argument);
        }
        // Claims the same key again to see what the task left behind. A published answer comes
        // back as a replay with its body, while a key that was given up makes this claim the new
        // owner.
        if (keyed) {
            auto claimed = plane.runtime.block_on(store->claim(test::key_of("stream")));
            if (claimed && *claimed) {
                run.next_claim = test::claim_kind(**claimed);
                if (auto* replay = std::get_if<replay::Claim::Replay>(&(*claimed)->outcome))
                    run.replayed = replay->response->body;
            }
        }
        return run;
    }

    // Runs the task to its end with the client reading (the channel holds every frame).
    Ended run() {
        // Nothing reads the channel until the task has ended, so a script used with run has to fit
        // all its chunks within this capacity.
        auto [tx, rx] = rt::channel::make<std::string>(respond::kBodyChannelChunks);
        auto ended = start(inputs(std::move(tx)));
        EXPECT_TRUE(ended.get());
        return finish(&rx);
    }
};

std::string outcome_of(const Ended& run) {
    if (!run.settled) return "<none>";
    std::string line(run.settled->at("outcome").as_string());
    if (const auto* failure = run.settled->if_contains("failure"); failure && failure->is_object()) {
        line += " " + std::string(failure->at("failure_class").as_string()) + " " +
                std::string(failure->at("safe_message").as_string());
    }
    return line;
}

const std::vector<std::string> kOpening = {"response.created", "response.in_progress"};
// The frames for a text item with a single delta. A script with two text events would bring a
// second delta frame, so it cannot be described with this list alone.
const std::vector<std::string> kTextOpen = {"response.output_item.added", "response.content_part.added",
                                            "response.output_text.delta"};
// These also come before response.failed in the rows where text was already open: the item is
// closed before the failure is announced.
const std::vector<std::string> kTextClose = {"response.output_text.done", "response.content_part.done",
                                             "response.output_item.done"};

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// ---- every ending, one row each ---------------------------------------------------------------

TEST(ResponsesStreamEndings, EachEndingSendsSettlesRemembersAndPublishesAsItsRowSays) {
    // Some fields loosen the check. Empty names means that just the last frame is compared, the
    // bare outcome "failed" accepts any failure class and message, and an empty next_claim belongs
    // to a stream without a key.
    struct Case {
        std::string name;
        std::function<void(Harness&)> setup;
        std::vector<std::string> names;
        std::vector<std::string> methods;
        std::string outcome;
        std::string next_claim;  // keyed rows: "replay" (published) or "owner" (given up)
    };
    // The terminal is captured by value because the returned setup runs later, in the loop, when
    // the argument of text_then is gone.
    auto text_then = [](E last) {
        return [last](Harness& h) {
            h.keyed = true;
            h.queued = {E::TextDelta{"Hi"}, last};
        };
    };
    const auto text_stream = cat({kOpening, kTextOpen});
    std::vector<Case> cases = {
        {"completed: remembered, settled, then the final frames, published",
         text_then(E::Completed{}),
         cat({text_stream, kTextClose, {"response.completed"}}),
         {"remember", "settle"},
         "completed",
         "replay"},
        {"incomplete: remembered and settled incomplete",
         text_then(E::Incomplete{}),
         cat({text_stream, kTextClose, {"response.incomplete"}}),
         {"remember", "settle"},
         "incomplete",
         "replay"},
        {"failed terminal: no remember, settled failed, frames after the key is given up",
         text_then(failed(errors::FailureClass::provider_internal, "provider service failed")),
         cat({text_stream, kTextClose, {"response.failed"}}),
         {"settle"},
         "failed provider_internal provider service failed",
         "owner"},
        {"refusal after refusal text: an ordinary end, settled with the refusal, nothing remembered",
         [](Harness& h) {
             // The stream has two views of this ending: the client sees response.completed after
             // its refusal text, while the settlement records a failure of class refusal. The key
             // is given up, so a later request with it is run afresh.
             h.keyed = true;
             h.queued = {E::RefusalDelta{"I can't"}, failed(errors::FailureClass::refusal, "provider refused")};
         },
         cat({kOpening, {"response.output_item.added", "response.content_part.added", "response.refusal.delta",
                         "response.refusal.done", "response.content_part.done", "response.output_item.done",
                         "response.completed"}}),
         {"settle"},
         "failed refusal provider refused",
         "owner"},
        {"past the retention limit (an encrypted reasoning item the client is not shown): sent and "
         "completed, settled, but not remembered",
         [](Harness& h) {
             // The sealed text alone is one byte over the limit, so the row crosses it whatever
             // else is counted. The client still gets response.completed; the one difference is
             // that remember is missing from the calls.
             std::string sealed(responses_retention::kRetentionLimit + 1, 'e');
             h.queued = {E::EncryptedReasoning{0, "rs_1", std::move(sealed)}, E::TextDelta{"Hi"}, E::Completed{}};
         },
         {},
         {"settle"},
         "completed",
         ""},
        {"remember refused: settled by the terminal, the held frames dropped, nothing published",
         [](Harness& h) {
             // Remember is tried once and comes before settle. The text delta has already gone out
             // by then, so the client keeps the opening and the text but gets no closing frames,
             // and the key goes back to being claimable.
             h.keyed = true;
             h.queued = {E::TextDelta{"Hi"}, E::Completed{}};
             h.replies["remember"] = Reply::error(errors::PublicError::make(503, "unavailable", "down", "api_error"));
         },
         text_stream,
         {"remember", "settle"},
         "completed",
         "owner"},
        {"settlement not taken at the terminal: the held frames dropped",
         [](Harness& h) {
             // The one scripted error answers each repeated settle call. The expected count is
             // taken from kDeliverySchedule, so changing the length of the schedule needs no edit
             // here.
             h.queued = {E::TextDelta{"Hi"}, E::Completed{}};
             h.replies["settle"] = Reply::error(errors::PublicError::internal());
         },
         text_stream,
         cat({{"remember"}, std::vector<std::string>(settlement::kDeliverySchedule.size(), "settle")}),
         "completed",
         ""},
        {"relay failure: failure frames first, then settled failed",
         [](Harness& h) {
             // Text is open when the body fails, so its item is closed before response.failed. The
             // row pins down neither the failure class nor the message, since the outcome is just
             // "failed".
             h.keyed = true;
             h.queued = {E::TextDelta{"Hi"}};
             h.after = Body::fails;
         },
         cat({text_stream, kTextClose, {"response.failed"}}),
         {"settle"},
         "failed",
         "owner"},
        {"provider stream ended without a terminal: failure frames, settled malformed",
         [](Harness& h) {
             // The body closes normally here, but no terminal event came before it. That counts as
             // a malformed response, not as a completed answer, even though text was delivered.
             h.queued = {E::TextDelta{"Hi"}};
             h.after = Body::ends;
         },
         cat({text_stream, kTextClose, {"response.failed"}}),
         {"settle"},
         "failed malformed_response " + kGeneric,
         ""},
        {"an event the encoder refuses: failure frames, settled internal",
         [](Harness& h) {
             // The body stays silent after these events, so the ending can come only from the
             // encoder turning down the second one. The text sent before it is still closed
             // properly.
             h.queued = {E::TextDelta{"Hi"}, E::ServerToolUseStarted{0, "srvtoolu_1", "web_search"}};
         },
         cat({text_stream, kTextClose, {"response.failed"}}),
         {"settle"},
         "failed internal " + kEncode,
         ""},
        {"the terminal the encoder refuses (reasoning and tools, paused, no carrier): failure frames",
         [](Harness& h) { h.queued = with(reasoning_with_tool_call(), E::PausedTurn{}); },
         {},  // checked by the last frame below
         {"settle"},
         "failed internal " + kEncode,
         ""},
        {"a carrier candidate that cannot be built: failure frames, settled malformed",
         [](Harness& h) { h.queued = with(reasoning_with_tool_call(false), E::Completed{}); },
         {},
         {"settle"},
         "failed malformed_response " + kGeneric,
         ""},
        {"sealing refused: failure frames, settled malformed",
         [](Harness& h) {
             // The call is complete here, so a candidate can be built and the seal call is made;
             // its error then ends the stream. In the incomplete-call row above, the failure comes
             // earlier and no seal call appears.
             h.queued = with(reasoning_with_tool_call(), E::Completed{});
             h.replies["seal_reasoning_content"] = Reply::error(errors::PublicError::internal());
         },
         {},
         {"seal_reasoning_content", "settle"},
         "failed malformed_response " + kGeneric,
         ""},
        {"sealed after a completion: the carrier goes to the encoder and to remember",
         [](Harness& h) { h.queued = with(reasoning_with_tool_call(), E::Completed{}); },
         {},
         {"seal_reasoning_content", "remember", "settle"},
         "completed",
         ""},
        {"sealed after a stop-sequence end as after a completion",
         [](Harness& h) { h.queued = with(reasoning_with_tool_call(), E::CompletedAtStopSequence{"END"}); },
         {},
         {"seal_reasoning_content", "remember", "settle"},
         "completed",
         ""},
        {"streamed guardrail failure: failure frames, settled with its failure",
         [](Harness& h) {
             // The block answers the first segment check, so "secret" is held back: the frames go
             // from the opening straight to response.failed with no text item between them. The
             // failure given by the guardrail is settled as it stands.
             h.guarded = true;
             h.queued = {E::TextDelta{"secret"}, E::Completed{}};
             h.plane.control->script(
                 "enforce_output_segment",
                 Reply::text(R"({"action":"block","failure":{"failure_class":"guardrail","safe_message":"blocked"}})"));
         },
         cat({kOpening, {"response.failed"}}),
         {"enforce_output_segment", "settle"},
         "failed guardrail blocked",
         ""},
        {"encoder start refused: one error event, settled internal",
         [](Harness& h) {
             // The nested value makes the encoder's start fail, so there is no response.created to
             // build on and the client gets a lone error event. The settlement and the release of
             // the key still take place.
             tool_search::ToolSearchRound round;
             round.call_id = "ts_1";
             round.query = "tools";
             round.matched_tools.push_back(too_deep());
             h.keyed = true;
             h.admission.tool_search_rounds.push_back(round);
             h.queued = {E::TextDelta{"Hi"}, E::Completed{}};
         },
         {"error"},
         {"settle"},
         "failed internal " + kEncode,
         "owner"},
    };
    // A fresh harness for each row keeps scripts, calls and the replay key from carrying over; the
    // keyed rows all claim the same key.
    for (auto& c : cases) {
        Harness h;
        c.setup(h);
        Ended run = h.run();
        if (!c.names.empty()) {
            EXPECT_EQ(run.names, c.names) << c.name;
        }
        EXPECT_EQ(run.methods, c.methods) << c.name;
        if (c.outcome == "failed") {
            EXPECT_TRUE(outcome_of(run).starts_with("failed ")) << c.name << ": " << outcome_of(run);
        } else {
            EXPECT_EQ(outcome_of(run), c.outcome) << c.name;
        }
        EXPECT_EQ(run.next_claim, c.next_claim) << c.name;
        // The published body has to be the same bytes the client read, so a replayed answer cannot
        // be told from the first one.
        if (c.next_claim == "replay") {
            EXPECT_EQ(run.replayed, run.text) << c.name;
        }
        // A refusal is settled as failed but ends with response.completed, so it is taken out
        // here. A row with empty names and the outcome "incomplete" would be checked against
        // response.completed, so such a row has to list its frames.
        const bool ends_failed = c.outcome.starts_with("failed") && c.outcome.find("refusal") == std::string::npos;
        if (c.names.empty()) {
            // Stops the test before back() is called on an empty vector, which would be undefined
            // behaviour.
            ASSERT_FALSE(run.names.empty()) << c.name;
            EXPECT_EQ(run.names.back(), ends_failed ? "response.failed" : "response.completed") << c.name;
        }
        // Every event number follows the one before it, whatever the ending.
        std::uint64_t expected = 0;
        // Walks the raw bytes, so it covers all numbered frames, including a lone error event,
        // which has to carry 0.
        for (std::size_t at = run.text.find("\"sequence_number\":"); at != std::string::npos;
             at = run.text.find("\"sequence_number\":", at + 1)) {
            // The searched key is 18 characters long with its quotes and colon, so at + 18 is the
            // first digit, and stoull stops at the character after the number. For 0, 1, 2 the
            // counter matches at each step; a gap or a repeat fails.
            EXPECT_EQ(std::stoull(run.text.substr(at + 18)), expected++) << c.name;
        }
    }
}

TEST(ResponsesStreamEndings, TheCarrierSealedAtTheTerminalReachesTheEncoderAndRemember) {
    // Both terminals are wrapped in E because the braced list needs one element type.
    for (E terminal : {E(E::Completed{}), E(E::CompletedAtStopSequence{"END"})}) {
        Harness h;
        h.admission.envelope.emplace();
        // Asks for the encrypted reasoning in the output, which lets the test look for the sealed
        // carrier in the client's bytes as well as in the remember argument.
        h.admission.envelope->include_encrypted_reasoning = true;
        h.queued = with(reasoning_with_tool_call(), terminal);
        Ended run = h.run();
        ASSERT_EQ(run.remembered.size(), 1u);
        auto remembered = bj::parse(run.remembered[0]).as_object();
        EXPECT_EQ(remembered.at("reasoning_content_carrier"), "sealed-1");
        // Compared as compact text, so the order of the keys and the explicit nulls are part of
        // what is checked. The arguments stay a JSON string holding "{}", not a nested object.
        EXPECT_EQ(encode::compact_json(remembered.at("tool_calls")),
                  R"([{"output_index":null,"item_id":null,"call_id":"call_1","name":"lookup","namespace":null,)"
                  R"("caller":null,"arguments":"{}","status":null,"custom":false}])");
        EXPECT_NE(run.text.find(R"("encrypted_content":"sealed-1")"), std::string::npos) << run.text;
        // Index 0 is the seal call because sealing comes before remember and settle: the carrier
        // has to exist before it can be remembered. The hash and the content are those of the
        // reasoning delta in the script.
        auto seal = bj::parse(h.plane.control->calls()[0].argument).as_object();
        EXPECT_EQ(seal.at("route_sha256"), "route-sha");
        EXPECT_EQ(seal.at("content"), "thinking");
    }
}

TEST(ResponsesStreamEndings, TheRememberArgumentIsTheRetentionOfWhatTheClientReceived) {
    Harness h;
    // One answer is split over the commit: "Hel" is in the prefix and "lo" comes from the relay.
    // The remembered text has to join them into "Hello", so losing or repeating either part shows.
    h.prefix = {E::TextDelta{"Hel"}};
    h.queued = {E::TextDelta{"lo"}, E::Completed{}};
    Ended run = h.run();
    ASSERT_EQ(run.remembered.size(), 1u);
    EXPECT_EQ(run.remembered[0],
              R"({"request_id":"req-1","text":"Hello","message_outputs":[],"refusal":false,)"
              R"("reasoning_content_carrier":null,"hosted_items":[],"encrypted_reasoning":[],"tool_calls":[]})");
    // The stream is the one-piece encoding of the same events.
    const std::vector<E> sent = {E::TextDelta{"Hel"}, E::TextDelta{"lo"}, E::Completed{}};
    // Encodes the same three events in one go with the same envelope and created time. Equal bytes
    // show that sending in steps, with the final frames held until settlement, does not change the
    // stream.
    auto whole = tool_search::encode_responses_sse(h.admission.hosted(), h.admission.responses_envelope_at(0),
                                                   1700000000, sent, std::nullopt);
    ASSERT_TRUE(whole);
    EXPECT_EQ(run.text, *whole);
}

TEST(ResponsesStreamEndings, RefusalTextBeforeTheCommitCountsAsSeen) {
    Harness h;
    // The refusal text is in the prefix and the flag tells the task about it, while the relay
    // hands out just the terminal. The ending must still be the ordinary one, response.completed,
    // with nothing remembered.
    h.refusal_before_commit = true;
    h.prefix = {E::RefusalDelta{"No"}};
    h.queued = {failed(errors::FailureClass::refusal, "provider refused")};
    Ended run = h.run();
    EXPECT_EQ(run.names.back(), "response.completed");
    EXPECT_EQ(outcome_of(run), "failed refusal provider refused");
    EXPECT_TRUE(run.remembered.empty());
}

TEST(ResponsesStreamEndings, AClientGoneBeforeTheFirstFramesEndsCancelledWithoutAnything) {
    Harness h;
    h.queued = {E::TextDelta{"Hi"}, E::Completed{}};
    auto [tx, rx] = rt::channel::make<std::string>(respond::kBodyChannelChunks);
    // The inputs are built while the receiver is alive and the receiver is destroyed before start,
    // so the client is already gone when the task makes its first send.
    auto in = h.inputs(std::move(tx));
    { auto gone = std::move(rx); }
    EXPECT_TRUE(h.start(std::move(in)).get());
    Ended run = h.finish(nullptr);
    // A completed terminal was queued, but the stream does not get that far: there is no remember
    // call and the outcome is a cancellation.
    EXPECT_EQ(run.methods, (std::vector<std::string>{"settle"}));
    // "failed cancelled" is 16 characters, so the class is checked and the message is left open.
    EXPECT_EQ(outcome_of(run).substr(0, 16), "failed cancelled");
}

TEST(ResponsesStreamEndings, AClientGoneWhileTheProviderIsSilentEndsCancelled) {
    Harness h;
    h.queued = {E::TextDelta{"Hi"}};  // then the provider says nothing more
    auto [tx, rx] = rt::channel::make<std::string>(respond::kBodyChannelChunks);
    // Held in an optional so that reset can destroy the receiver at a chosen moment, which is how
    // these tests make the client leave.
    std::optional<rt::channel::Receiver<std::string>> client(std::move(rx));
    auto ended = h.start(h.inputs(std::move(tx)));
    // Waits until the text has been sent, so the client leaves while the task is waiting on the
    // provider and not during the opening. Both opening events travel in one chunk, hence two
    // chunks and not three.
    ASSERT_TRUE(test::eventually([&] { return client->buffered() >= 2; }));  // the opening, then the text
    client.reset();
    EXPECT_TRUE(ended.get());
    Ended run = h.finish(nullptr);
    EXPECT_EQ(run.methods, (std::vector<std::string>{"settle"}));
    EXPECT_EQ(outcome_of(run).substr(0, 16), "failed cancelled");
    // The transport is closed: the provider body's reader ends on its own thread once cancelled.
    EXPECT_TRUE(test::eventually([&] { return h.body->dropped(); }));
}

TEST(ResponsesStreamEndings, ADeadlinePassedBetweenEventsEndsWithTheGatewayTimeOutAndNoFurtherText) {
    Harness h;
    h.guarded = true;
    // The second has to be long enough for the task to reach its first guardrail call, and it is
    // then waited out for real.
    h.deadline = rt::Clock::now() + 1s;
    h.queued = {E::TextDelta{"held"}, E::TextDelta{"never"}};
    // Holding the first reply keeps the task between two events while the deadline goes by.
    auto held = std::make_shared<Gate>();
    h.plane.control->script("enforce_output_segment",
                            Reply::text(R"({"action":"allow","release":"","pending":"held"})").held_by(held));
    auto [tx, rx] = rt::channel::make<std::string>(respond::kBodyChannelChunks);
    auto ended = h.start(h.inputs(std::move(tx)));
    // Confirms that the task is inside the guardrail call before the clock is watched; the reply
    // is released once the deadline has passed. The task then finds the deadline gone before it
    // takes up "never".
    ASSERT_TRUE(h.plane.control->wait_for_call(1));
    const rt::Instant deadline = h.deadline;
    ASSERT_TRUE(test::eventually([&] { return rt::Clock::now() > deadline; }));
    held->release();
    EXPECT_TRUE(ended.get());
    Ended run = h.finish(&rx);
    // A single guardrail call shows that the second text event was not even checked, and remember
    // is missing because the answer did not complete.
    EXPECT_EQ(run.methods, (std::vector<std::string>{"enforce_output_segment", "settle"}));
    EXPECT_EQ(outcome_of(run).substr(0, 14), "failed timeout");
    // "held" was still pending when time ran out, and it must not be flushed to the client with
    // the failure frames.
    EXPECT_EQ(run.text.find("response.output_text.delta"), std::string::npos);
    // The client is told how the answer ended, past the deadline.
    EXPECT_NE(run.text.find("event: response.failed\n"), std::string::npos) << run.text;
    EXPECT_NE(run.text.find("gateway execution deadline exceeded"), std::string::npos) << run.text;
}

TEST(ResponsesStreamEndings, AClientGoneWhileTheTerminalsEventsGoOutIsSettledByTheTerminal) {
    Harness h;
    h.guarded = true;
    h.queued = {E::TextDelta{"held text"}, E::Completed{}};
    auto final_call = std::make_shared<Gate>();
    // Text is held until the final call, which releases it together with the terminal.
    h.plane.control->script("enforce_output_segment",
                            Reply::computed([](const std::string& argument) -> bridge::Answer {
                                auto value = bj::parse(argument).as_object();
                                if (value.at("final").as_bool())
                                    return R"({"action":"allow","release":"held text","pending":""})";
                                return R"({"action":"allow","release":"","pending":"held text"})";
                            }));
    h.plane.control->script("enforce_output_segment",
                            Reply::text(R"({"action":"allow","release":"held text","pending":""})")
                                .held_by(final_call));
    auto [tx, rx] = rt::channel::make<std::string>(respond::kBodyChannelChunks);
    std::optional<rt::channel::Receiver<std::string>> client(std::move(rx));
    auto ended = h.start(h.inputs(std::move(tx)));
    // The second call is the final one, made once the terminal has been read. Dropping the client
    // now means the released text and the closing frames have no reader.
    ASSERT_TRUE(h.plane.control->wait_for_call(2));
    client.reset();
    final_call->release();
    EXPECT_TRUE(ended.get());
    Ended run = h.finish(nullptr);
    // Settle carries the terminal's outcome and not a cancellation, because the provider had
    // finished before the client was found gone. Remember is absent, since the client did not
    // receive the answer.
    EXPECT_EQ(run.methods, (std::vector<std::string>{"enforce_output_segment", "enforce_output_segment", "settle"}));
    EXPECT_EQ(outcome_of(run), "completed");
}

TEST(ResponsesStreamEndings, AKeyedStreamWhoseClientLeftRunsOnAndIsPublishedWhole) {
    Harness h;
    // The key is what changes the result: in the silent-provider test above the client leaves at
    // the same point and the stream is cancelled, while here the answer is still wanted for
    // replay.
    h.keyed = true;
    h.queued = {E::TextDelta{"Hel"}};
    auto [tx, rx] = rt::channel::make<std::string>(respond::kBodyChannelChunks);
    std::optional<rt::channel::Receiver<std::string>> client(std::move(rx));
    auto ended = h.start(h.inputs(std::move(tx)));
    // Makes sure "Hel" was sent to a live client, so the rest of the answer, pushed below, falls
    // after the departure.
    ASSERT_TRUE(test::eventually([&] { return client->buffered() >= 2; }));
    client.reset();
    // The provider goes on after the client left: the rest of the answer, then its end.
    h.body->push(R"(data: {"choices":[{"index":0,"delta":{"content":"lo"},"finish_reason":null}]})"
                 "\n\n");
    // The stop reason and the [DONE] marker become the completed terminal, so this run ends on
    // parsed provider bytes and not on a queued event.
    h.body->push(R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"
                 "\n\ndata: [DONE]\n\n");
    h.body->end();
    EXPECT_TRUE(ended.get());
    Ended run = h.finish(nullptr);
    EXPECT_EQ(run.methods, (std::vector<std::string>{"remember", "settle"}));
    EXPECT_EQ(outcome_of(run), "completed");
    ASSERT_EQ(run.next_claim, "replay");
    const std::vector<E> sent = {E::TextDelta{"Hel"}, E::TextDelta{"lo"}, E::Completed{}};
    auto whole = tool_search::encode_responses_sse(h.admission.hosted(), h.admission.responses_envelope_at(0),
                                                   1700000000, sent, std::nullopt);
    ASSERT_TRUE(whole);
    // The replay has to hold the whole answer, both the part sent to the client and the part that
    // came after it left.
    EXPECT_EQ(run.replayed, *whole);
}

// ---- the pieces the endings use ---------------------------------------------------------------

TEST(ResponsesCarrier, AnEncoderTakesOneCarrierOnlyWhileItsStreamIsOpen) {
    // The two refusal causes are tested apart: one row has a carrier on an open stream, the other
    // a finished stream with no carrier.
    struct Case {
        std::string name;
        bool earlier_carrier;
        bool finished;
        bool accepted;
    };
    for (const auto& c : std::vector<Case>{{"open, none yet", false, false, true},
                                           {"a second carrier", true, false, false},
                                           {"after the stream finished", false, true, false}}) {
        auto encoder = encode_responses::ResponsesSseEncoder::make(kRequest, "alias-a", 1, {});
        ASSERT_TRUE(encoder.start());
        // Set directly on the field, so the row does not depend on assign_carrier accepting a
        // first carrier.
        if (c.earlier_carrier) encoder.sealed_reasoning = "first";
        if (c.finished) {
            ASSERT_TRUE(encoder.feed(E::Completed{}));
        }
        auto assigned = assign_carrier(encoder, "second");
        EXPECT_EQ(assigned.has_value(), c.accepted) << c.name;
        if (c.accepted) {
            EXPECT_EQ(encoder.sealed_reasoning, "second") << c.name;
        } else {
            EXPECT_EQ(assigned.error().status_code, 502) << c.name;
            EXPECT_EQ(assigned.error().code, "invalid_provider_stream") << c.name;
            EXPECT_EQ(assigned.error().message, "Responses reasoning carrier was assigned outside its open stream.");
            EXPECT_EQ(assigned.error().error_type, "api_error");
            // A refused assignment must leave the field as it was: "first" stays in place, and a
            // finished stream still has no carrier.
            EXPECT_EQ(encoder.sealed_reasoning, c.earlier_carrier ? std::optional<std::string>("first") : std::nullopt);
        }
    }
}

TEST(ResponsesErrorEvent, CarriesThePublicErrorNumberedFirst) {
    auto error = errors::PublicError::make(400, "bad_param", "The value is wrong.", "invalid_request_error");
    // The event is numbered 0 because it stands in place of a stream that did not start. An unset
    // param is written as null and not left out.
    EXPECT_EQ(error_event(error),
              "event: error\ndata: {\"type\":\"error\",\"sequence_number\":0,\"code\":\"bad_param\","
              "\"message\":\"The value is wrong.\",\"param\":null}\n\n");
    error.param = "input";
    EXPECT_NE(error_event(error).find(R"("param":"input"})"), std::string::npos);
}

}  // namespace
}  // namespace qvn::route_responses
