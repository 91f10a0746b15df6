// The Messages stream task's endings, each with what the client received, how the attempt was
// settled and the reason logged: a scripted provider body behind the real relay, a scripted
// control plane behind the real bridge, and a body channel the test reads.
#include "routes/messages/stream.hpp"

#include "encoders/encode_messages/encode_messages.hpp"
#include "json/writer.hpp"
#include "routes/stream_delivery.hpp"
#include "support/fake_provider.hpp"
#include "unit/admission/settlement_support.hpp"
#include "unit/waterfall/relay_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_messages {
namespace {

namespace asio = boost::asio;
namespace bj = boost::json;
using namespace std::chrono_literals;
using test::FakeControlPlane;
using test::Gate;
using test::Plane;
using Reply = FakeControlPlane::Reply;
using E = events::Event;

// The same id goes into the admission, the attempt guard and the encoder built directly in the
// EmitMessagesFailure test.
constexpr const char* kRequest = "req_1";
// The message of a malformed_response failure. It is used twice in a row's expectations: after
// "failed malformed_response " in the settlement and alone as the text of the client's error
// event.
const std::string kGeneric = "provider returned a malformed response; retry the request";
// These settlement strings have the form Task::settles() builds: the outcome, then, for a failure,
// its class and its message, parted by single spaces. A changed message must be changed here too,
// because the comparison is on the whole string.
const std::string kCancelled = "failed cancelled gateway request was cancelled";
const std::string kCompleted = "completed";
const std::string kEncodeFailed = "failed internal gateway could not encode the provider stream";

// The event names of an answer that streamed one text block and ended.
const std::vector<std::string> kTextAnswer = {"message_start",      "ping",          "content_block_start",
                                              "content_block_delta", "content_block_stop", "message_delta",
                                              "message_stop"};
// Both events travel as one chunk of the body channel. The tests rely on this: a channel with room
// for one chunk is full after the opening, and buffered() == 1 means that exactly these two events
// are waiting.
const std::vector<std::string> kOpening = {"message_start", "ping"};
// A message that ends in the ordinary way without a content block. It serves for completions
// settled as completed and for those settled as failed, since the client sees no difference
// between them.
const std::vector<std::string> kEmptyAnswer = {"message_start", "ping", "message_delta", "message_stop"};
// The opening, the displayed route reasoning and one tool call, each block closed.
const std::vector<std::string> kReasoningAndCall = {
    "message_start",      "ping",          "content_block_start", "content_block_delta",
    "content_block_stop", "content_block_start", "content_block_delta", "content_block_stop"};

// Both lists are taken by value, so the shared constants stay unchanged. For example,
// with(kOpening, {"error"}) gives message_start, ping, error.
std::vector<std::string> with(std::vector<std::string> names, std::vector<std::string> more) {
    for (auto& name : more) names.push_back(std::move(name));
    return names;
}

waterfall::wire::DeploymentWire rung() {
    waterfall::wire::DeploymentWire rung;
    rung.provider = "anthropic";
    rung.deployment_id = "dep";
    rung.timeout_seconds = 30;
    return rung;
}

// The estimate of 9 is what message_start must report as input_tokens when no usage was seen
// before the commit, so a change here also changes
// TheOpeningReportsTheUsageSeenBeforeTheCommitOrTheEstimate.
admission::Admission stream_admission() {
    admission::Admission admission;
    admission.request_id = kRequest;
    admission.alias = "fast";
    admission.alias_revision_id = "rev-1";
    admission.stream = true;
    admission.input_token_estimate = 9;
    admission.route.push_back(rung());
    return admission;
}

// Leaving out reasoning keeps the optional empty, which is different from passing 0. The
// empty-completion rows cover an absent count, a count of 0 and a count of 4.
events::Usage usage_of(std::uint64_t input, std::uint64_t output, std::optional<std::uint64_t> reasoning = {}) {
    events::Usage usage;
    usage.input_tokens = input;
    usage.output_tokens = output;
    usage.reasoning_tokens = reasoning;
    return usage;
}

E usage_event(std::uint64_t input, std::uint64_t output, std::optional<std::uint64_t> reasoning = {}) {
    return E::Usage{usage_of(input, output, reasoning)};
}

// Builds a failure as an event in the stream, so it takes the path of a provider's own terminal
// and not that of a broken relay.
E failed(errors::FailureClass failure_class, std::string message) {
    return E::Failed{errors::Failure::make(failure_class, std::move(message))};
}

E route_reasoning(std::string text) { return E::ReasoningContentDelta{"route-sha", std::move(text)}; }
// Opens a call without its arguments. Without a later tool_done for the same index the call stays
// unfinished, which the carrier candidate row uses to provoke a failure.
E tool_start(std::uint32_t index, std::string id, std::string name) {
    E::ToolCallStarted e;
    e.index = index;
    e.call_id = std::move(id);
    e.name = std::move(name);
    return e;
}
E tool_done(std::uint32_t index, std::string id, std::string name, std::string args) {
    E::ToolCallCompleted e;
    e.index = index;
    e.call.call_id = std::move(id);
    e.call.name = std::move(name);
    e.call.raw_arguments = std::move(args);
    return e;
}

// Route reasoning and one complete tool call: the answer is due a sealed carrier.
std::vector<E> reasoning_with_call() {
    // The order is that of a real call: start, argument text, completion. The delta and the
    // completed call carry the same arguments, and the index and id agree throughout, so that the
    // sequence describes one consistent call.
    return {route_reasoning("think"), tool_start(0, "toolu_1", "lookup"), E::ToolArgumentsDelta{0, R"({"q":1})"},
            tool_done(0, "toolu_1", "lookup", R"({"q":1})")};
}

// Both parameters are pasted in as raw JSON, not as text to be quoted. A finish reason must
// therefore bring its own quotes: R"("stop")" gives "finish_reason":"stop", while the default
// gives a bare null.
std::string openai_chunk(std::string_view delta, std::string_view finish = "null") {
    return relay::testing::sse(R"({"choices":[{"index":0,"delta":)" + std::string(delta) +
                               R"(,"finish_reason":)" + std::string(finish) + "}]}");
}

// Takes the inputs by value so that the coroutine owns them until it hands them on. The bool gives
// the future a value, so finish() can tell a normal end from an exception, which get() would
// rethrow.
asio::awaitable<bool> run_task(std::unique_ptr<StreamInputs> inputs) {
    co_await stream_messages(std::move(inputs));
    co_return true;
}

// One stream task over a scripted attempt, and what it left behind.
struct Task {
    // Supplies the runtime, the bridge, the in-flight state and the scripted control plane. Each
    // Task has its own, so call counts such as wait_for_call(1) start from nothing in every
    // scenario.
    Plane plane;
    test::LockedDiag diag;
    // Shared with the provider response that start() builds, so a test can push, end or fail the
    // body before the task runs. A body left untouched acts as a silent provider.
    std::shared_ptr<relay::testing::BodyScript> body = std::make_shared<relay::testing::BodyScript>();
    admission::Admission admission = stream_admission();
    std::vector<E> prefix;                // received before the commit
    std::optional<events::Usage> usage;  // seen before the commit
    // Copied into the committed attempt. It marks refusal content seen before the commit, which
    // changes how a later refusal failure ends for the client even if the prefix holds no
    // RefusalDelta.
    bool refusal = false;
    bool guarded = false;
    // Capacity of the body channel in chunks. Setting it to 1 lets the opening through and makes
    // the next send wait, because nothing reads the channel until finish().
    std::size_t room = respond::kBodyChannelChunks;
    bool client_gone = false;  // before the task starts
    // Relative, because the row is arranged before the task exists. start() turns it into the
    // absolute deadline, so the time spent arranging does not count against it.
    rt::Duration deadline_in = 10min;
    // Valid after start(). The drive steps compare the clock with it to be certain that the task's
    // own deadline has passed.
    rt::Instant deadline{};

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();  // for replies the test holds

    // Optional so that it can be destroyed to play a client that left. A close() keeps the object
    // instead, and finish() can then still read the chunks that were buffered before.
    std::optional<rt::channel::Receiver<std::string>> rx;
    std::future<bool> done;
    // The raw chunks, filled by finish(). Until then frames(), names() and data() find nothing,
    // even if the channel already holds events.
    std::vector<std::string> received;

    // The control plane's answers, scripted when the task starts.
    Reply settle = Reply::text("{}");
    // Kept as a field because start() does the scripting: a row changes the sealing answer by
    // replacing this value before the start. The same holds for settle.
    Reply seal = Reply::text(R"({"carrier":"sealed-carrier"})");

    // Reads every scenario field, so all of them must be set before this call. The guard and the
    // sender are moved into the inputs, after which the task alone holds them; prefix, usage and
    // admission are copied, so later changes to the Task's fields do not reach the running stream.
    void start() {
        plane.control->script("settle", settle).script("abandon", Reply::text("{}"));
        plane.control->script("seal_reasoning_content", seal);
        auto [tx, receiver] = rt::channel::make<std::string>(room);
        rx.emplace(std::move(receiver));
        // Destroying the receiver before the task is spawned makes the very first send fail. The
        // matching row expects no events at all and a cancelled settlement.
        if (client_gone) rx.reset();
        settlement::AttemptGuard guard(plane.runtime.executor(), plane.bridge, plane.in_flight, kRequest,
                                       rt::Clock::now());
        guard.rebind("att_1");
        deadline = rt::Clock::now() + deadline_in;
        auto committed = std::make_unique<waterfall::CommittedAttempt>();
        // The relay gets its own limit of ten minutes, independent of deadline_in. Rows that
        // shorten the deadline to one second thus exercise the stream task's deadline and not the
        // relay's.
        committed->relay = std::make_unique<relay::UpstreamRelay>(
            relay::testing::response_of(body), dialects::Dialect::openai_compatible, rt::Clock::now() + 10min);
        committed->prefix = prefix;
        committed->usage = usage;
        committed->refusal = refusal;
        auto inputs = std::make_unique<StreamInputs>(std::move(guard), std::move(tx));
        inputs->request_id = admission.request_id;
        inputs->model = admission.alias;
        inputs->admission = admission;
        inputs->committed = std::move(committed);
        inputs->deadline = deadline;
        inputs->idle_timeout = 30s;
        inputs->guarded = guarded;
        // The task shares this object with the test, which is how request_stop() on the plane
        // reaches a running stream, or one that has yet to start.
        inputs->app.in_flight = plane.in_flight;
        // The strand keeps the coroutine's steps from running at the same time on a runtime with
        // several threads, while the test thread goes on to the drive step. The future is the way
        // back to the test.
        done = asio::co_spawn(asio::make_strand(plane.runtime.executor()), run_task(std::move(inputs)),
                              asio::use_future);
    }

    // Waits for the task's end and for the background work it left; reads what the client got.
    void finish() {
        // The order matters. get() waits for the task and rethrows what it threw; settled() then
        // waits for work that outlives it, such as repeated settlement calls. The channel is
        // drained last because try_receive() does not wait, so an earlier read could miss chunks.
        // A future can be read once, so finish() is called once per Task.
        EXPECT_TRUE(done.get());
        EXPECT_TRUE(plane.settled());
        if (rx) {
            while (auto chunk = rx->try_receive()) received.push_back(std::move(*chunk));
        }
    }

    // The SSE events the client received (keepalives left out).
    std::vector<std::string> frames() const {
        // The chunks are joined first because chunk borders are not event borders: the opening,
        // for one, is a single chunk holding two events.
        std::string all;
        for (const auto& chunk : received) all += chunk;
        std::vector<std::string> out;
        std::size_t at = 0;
        while (at < all.size()) {
            // An event ends at a blank line. If the last one lacks it, the rest of the text is
            // still taken as a frame, so a cut-off event shows up in the comparison. In that case
            // at becomes all.size() + 2 and the loop stops.
            auto end = all.find("\n\n", at);
            if (end == std::string::npos) end = all.size();
            std::string frame = all.substr(at, end - at);
            at = end + 2;
            if (!frame.empty() && frame.front() != ':') out.push_back(frame);
        }
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& frame : frames()) {
            // A frame without an event line is listed as "?" and not dropped, so unexpected output
            // breaks the comparison of names at its position.
            if (!frame.starts_with("event: ")) {
                out.push_back("?");
                continue;
            }
            // Skips the seven characters of "event: " and stops at the line end. In "event:
            // ping\ndata: {}" the newline is at 11, so substr(7, 4) yields "ping".
            out.push_back(frame.substr(7, frame.find('\n') - 7));
        }
        return out;
    }
    // The data of the first event of that name.
    bj::value data(std::string_view name) const {
        for (const auto& frame : frames()) {
            // The newline is part of the match, so a name that is only the beginning of a longer
            // event name does not match. Below, the 7 is the length of "\ndata: ", counting its
            // newline.
            if (frame.starts_with("event: " + std::string(name) + "\n")) {
                return bj::parse(frame.substr(frame.find("\ndata: ") + 7));
            }
        }
        // Gives a JSON null when no such event arrived. error_message() tests for it; a caller
        // that goes straight to at() would throw instead.
        return nullptr;
    }
    std::string error_message() const {
        auto error = data("error");
        return error.is_null() ? "<none>" : std::string(error.at("error").at("message").as_string());
    }

    // "outcome class message" of every settlement, in order.
    std::vector<std::string> settles() const {
        std::vector<std::string> out;
        // Counts every delivery, repeated ones included, so a list of one entry also proves that
        // the attempt was settled exactly once. Calls to other methods are skipped.
        for (const auto& call : plane.control->calls()) {
            if (call.method != "settle") continue;
            auto object = bj::parse(call.argument).as_object();
            std::string line(object.at("outcome").as_string());
            // if_object() gives null for a value that is not an object, and the line then stays at
            // the outcome, as in "completed". The key itself must be present, since at() throws on
            // a missing one.
            if (const auto* failure = object.at("failure").if_object()) {
                line += " " + std::string(failure->at("failure_class").as_string()) + " " +
                        std::string(failure->at("safe_message").as_string());
            }
            out.push_back(std::move(line));
        }
        return out;
    }
    bj::object last_settle() const {
        for (auto calls = plane.control->calls(); !calls.empty(); calls.pop_back()) {
            if (calls.back().method == "settle") return bj::parse(calls.back().argument).as_object();
        }
        return {};
    }

    // The reasons of the "stream_delivery_end" lines.
    std::vector<std::string> reasons() const {
        std::vector<std::string> out;
        for (const auto& line : diag.of("stream_delivery_end")) {
            // The logged line has text before its JSON object, so parsing starts at the first
            // brace.
            auto at = line.find('{');
            out.emplace_back(bj::parse(line.substr(at)).at("reason").as_string());
        }
        return out;
    }
};

// One table row. Rows are written by position, so new fields belong at the end, where the defaults
// let existing rows stand. arrange runs before Task::start() and may change any scenario field;
// drive runs after it and may act just on the live parts, such as the receiver, the gate or the
// in-flight state.
struct Ending {
    const char* name;
    std::function<void(Task&)> arrange;
    std::vector<std::string> events;   // the client's SSE events, in order
    std::vector<std::string> settles;  // every settlement
    std::vector<std::string> reasons;  // "stream_delivery_end" reasons
    std::string error = "<none>";      // the message of the client's "error" event
    // Runs between the start and the end: the client or the clock acts.
    std::function<void(Task&)> drive = [](Task&) {};
};

// Every row gets a fresh Task, so scripted replies, logged lines and calls do not leak into the
// next one. The checks are EXPECTs carrying the row's name, so one failed row does not keep the
// others from running.
void check(const std::vector<Ending>& endings) {
    for (const auto& c : endings) {
        Task run;
        c.arrange(run);
        run.start();
        // An ASSERT that fails inside a drive leaves that lambda and not this loop, so finish()
        // still runs and the row's comparisons are still made.
        c.drive(run);
        run.finish();
        EXPECT_EQ(run.names(), c.events) << c.name;
        EXPECT_EQ(run.settles(), c.settles) << c.name;
        EXPECT_EQ(run.reasons(), c.reasons) << c.name;
        EXPECT_EQ(run.error_message(), c.error) << c.name;
    }
}

// The provider's stream through the relay, and the events received before the commit.
TEST(MessagesStream, EndsOfAnAnswer) {
    // Builds an arrange step that puts "Hi" before the given events. The list is captured by value
    // because the row keeps the step after the argument has gone.
    const auto text = [](std::vector<E> tail) {
        return [tail](Task& run) {
            run.prefix = {E::TextDelta{"Hi"}};
            for (const auto& event : tail) run.prefix.push_back(event);
        };
    };
    check({
        {"the provider's stream through the relay",
         [](Task& run) {
             // This row leaves the prefix empty, so everything comes through the relay. The first
             // chunk has empty content and adds no delta: three content chunks lead to two
             // content_block_delta events, for "Hel" and "lo".
             run.body->push(openai_chunk(R"({"role":"assistant","content":""})"));
             run.body->push(openai_chunk(R"({"content":"Hel"})"));
             run.body->push(openai_chunk(R"({"content":"lo"})"));
             run.body->push(openai_chunk("{}", R"("stop")") + "data: [DONE]\n\n");
             run.body->end();
         },
         {"message_start", "ping", "content_block_start", "content_block_delta", "content_block_delta",
          "content_block_stop", "message_delta", "message_stop"},
         {kCompleted},
         {}},
        {"completed", text({usage_event(5, 2), E::Completed{}}), kTextAnswer, {kCompleted}, {}},
        {"stop sequence", text({usage_event(5, 2), E::CompletedAtStopSequence{"END"}}), kTextAnswer, {kCompleted},
         {}},
        {"incomplete", text({usage_event(5, 2), E::Incomplete{}}), kTextAnswer, {"incomplete"}, {}},
        {"paused turn", text({usage_event(5, 2), E::PausedTurn{}}), kTextAnswer, {kCompleted}, {}},
        {"the provider's failed terminal: settled from it, then its error event",
         text({failed(errors::FailureClass::provider_internal, "upstream broke")}),
         {"message_start", "ping", "content_block_start", "content_block_delta", "error"},
         {"failed provider_internal upstream broke"},
         {},
         "upstream broke"},
        {"a refusal after refusal text ends as a message of that text; settled failed",
         [](Task& run) {
             // The refusal text has opened a block, so the client gets that block closed and an
             // ordinary message end. The settlement still records the failure, so the two sides
             // differ here on purpose.
             run.prefix = {E::RefusalDelta{"I can't"},
                           failed(errors::FailureClass::refusal, "provider refused the request")};
         },
         kTextAnswer,
         {"failed refusal provider refused the request"},
         {}},
        {"text, then a refusal declared at the end: the message of that text; settled failed",
         text({E::RefusalDelta{""}, failed(errors::FailureClass::refusal, "provider refused the request")}),
         kTextAnswer,
         {"failed refusal provider refused the request"},
         {}},
        {"a refusal that wrote no text ends as the encoder ends a refused answer; settled failed",
         [](Task& run) {
             // An empty RefusalDelta writes nothing, so no block is opened and there is no text to
             // end as a message. The client gets an error event, unlike the next row, where the
             // flag is set and the same failure yields a message end.
             run.prefix = {E::RefusalDelta{""}, failed(errors::FailureClass::refusal, "provider refused the request")};
         },
         {"message_start", "ping", "error"},
         {"failed refusal provider refused the request"},
         {},
         "provider refused the request"},
        {"the committed attempt's refusal flag counts: the refusal ends the message as a completion would",
         [](Task& run) {
             // The prefix holds the failure alone, so the flag is the one thing that separates
             // this row from the next, which ends in an error event.
             run.refusal = true;
             run.prefix = {failed(errors::FailureClass::refusal, "provider refused the request")};
         },
         kEmptyAnswer,
         {"failed refusal provider refused the request"},
         {}},
        {"a refusal without refusal text is a failure like any other",
         [](Task& run) { run.prefix = {failed(errors::FailureClass::refusal, "provider refused the request")}; },
         {"message_start", "ping", "error"},
         {"failed refusal provider refused the request"},
         {},
         "provider refused the request"},
    });
}

// The rows share one pattern: the failure's message appears both in the settlement and in the
// client's error event, and the reason logged is the same whichever part failed. A text block that
// is open when the failure comes is not closed first; the error event follows its last delta.
TEST(MessagesStream, FailureEndingsAreSettledThenReported) {
    check({
        {"relay failure",
         [](Task& run) {
             // The received prefix is encoded before the relay is read, so the client has the "Hi"
             // delta by the time the body fails.
             run.prefix = {E::TextDelta{"Hi"}};
             run.body->fail(test::fake_provider::body_cut());
         },
         {"message_start", "ping", "content_block_start", "content_block_delta", "error"},
         {"failed transport provider transport failed; retry the request"},
         {"provider_or_encoding_failure"},
         "provider transport failed; retry the request"},
        {"provider stream ended without a terminal event",
         [](Task& run) {
             run.prefix = {E::TextDelta{"Hi"}};
             run.body->end();
         },
         {"message_start", "ping", "content_block_start", "content_block_delta", "error"},
         {"failed malformed_response " + kGeneric},
         {"provider_or_encoding_failure"},
         kGeneric},
        {"streamed guardrail failure",
         [](Task& run) {
             // A denied segment must not reach the client: the expected events go from the opening
             // straight to the error, with no block for "Hi".
             run.guarded = true;
             run.plane.control->script("enforce_output_segment", Reply::text(R"({"action":"deny"})"));
             run.prefix = {E::TextDelta{"Hi"}, E::Completed{}};
         },
         {"message_start", "ping", "error"},
         {"failed guardrail A gateway guardrail could not complete this request."},
         {"provider_or_encoding_failure"},
         "A gateway guardrail could not complete this request."},
        {"encoding failure before the terminal",
         [](Task& run) { run.prefix = {E::TextDelta{"Hi"}, E::ProviderResponsesLogprobs{}, E::Completed{}}; },
         {"message_start", "ping", "content_block_start", "content_block_delta", "error"},
         {kEncodeFailed},
         {"provider_or_encoding_failure"},
         "gateway could not encode the provider stream"},
        {"carrier candidate failure: a tool call that never completed",
         [](Task& run) {
             // The call is started but has no tool_done, so when Completed arrives there is no
             // finished call to build the carrier from. The answer is then settled as failed
             // although the provider reported completion.
             run.prefix = {route_reasoning("think"), tool_start(0, "toolu_1", "lookup"), E::Completed{}};
         },
         // The displayed reasoning, the tool call's opening, then the error.
         {"message_start", "ping", "content_block_start", "content_block_delta", "content_block_stop",
          "content_block_start", "error"},
         {"failed malformed_response " + kGeneric},
         {"provider_or_encoding_failure"},
         kGeneric},
        {"sealing failure",
         [](Task& run) {
             // The reply is well formed but has no carrier. Sealing comes before the settlement,
             // so the completion can still be settled as failed; both blocks were already sent and
             // closed by then.
             run.seal = Reply::text(R"({"no_carrier":true})");
             run.prefix = reasoning_with_call();
             run.prefix.push_back(E::Completed{});
         },
         with(kReasoningAndCall, {"error"}),
         {"failed internal gateway omitted the authenticated reasoning carrier"},
         {"provider_or_encoding_failure"},
         "gateway omitted the authenticated reasoning carrier"},
    });
}

TEST(MessagesStream, EndingsWhereTheClientOrTheClockActs) {
    check({
        {"a start frame cannot be sent", [](Task& run) { run.client_gone = true; }, {}, {kCancelled},
         {"subscriber_closed_or_delivery_deadline"}},
        {"client gone while the provider is silent", [](Task&) {}, kOpening, {kCancelled}, {"subscriber_closed"},
         "<none>",
         [](Task& run) {
             // Waiting for the opening makes sure that the task has got past its first send. With
             // an empty prefix and an untouched body it then has nothing to do but wait, so
             // close() meets it while the provider is silent.
             ASSERT_TRUE(test::eventually([&] { return run.rx->buffered() > 0; }));
             run.rx->close();
         }},
        {"a frame cannot be sent before the terminal",
         [](Task& run) {
             run.room = 1;
             run.prefix = {E::TextDelta{"Hi"}, E::Completed{}};
         },
         kOpening, {kCancelled}, {"subscriber_closed_or_delivery_deadline"}, "<none>",
         [](Task& run) {
             // The opening fills the one slot: the next send waits until the client leaves.
             ASSERT_TRUE(test::eventually([&] { return run.rx->buffered() == 1; }));
             // close() and not reset(), so that finish() can still read the buffered opening,
             // which the row expects.
             run.rx->close();
         }},
        {"a frame cannot be sent after the terminal's settlement: nothing more is settled",
         [](Task& run) {
             // With Completed as the whole prefix, the next chunk after the opening would be the
             // final frames. The blocked send therefore falls after the settlement, whereas the
             // previous row blocks on a text delta before it. The expected list has a single
             // settlement, so the failed send must not add a cancelled one.
             run.room = 1;
             run.prefix = {E::Completed{}};
         },
         kOpening, {"failed empty_completion the model ended its turn without producing any output; adjust the "
                    "request (for example, end the conversation on a user turn or ask for a text answer) and "
                    "resend"},
         {"subscriber_closed_or_delivery_deadline"}, "<none>",
         [](Task& run) {
             ASSERT_TRUE(test::eventually([&] { return run.rx->buffered() == 1; }));
             // The first control plane call in this row is the settlement, as nothing is guarded
             // or sealed. Closing before it arrived could have the task end as cancelled instead.
             ASSERT_TRUE(run.plane.control->wait_for_call(1));
             run.rx->close();
         }},
        {"request deadline at the top of the loop",
         [](Task& run) {
             // The guardrail holds the text back until the deadline has passed.
             run.guarded = true;
             run.deadline_in = 1s;
             // The reply is held by the gate, which keeps the task inside the guardrail call. Once
             // released, it leaves "Hi" pending and releases nothing, so the deadline check comes
             // before any text was sent.
             run.plane.control->script("enforce_output_segment",
                                       Reply::text(R"({"action":"allow","release":"","pending":"Hi"})")
                                           .held_by(run.gate));
             run.prefix = {E::TextDelta{"Hi"}, E::Completed{}};
         },
         // The gateway's own time-out, told to the client within the grace past the deadline.
         with(kOpening, {"error"}), {"failed timeout gateway execution deadline exceeded"}, {"delivery_deadline"},
         "gateway execution deadline exceeded",
         [](Task& run) {
             // First the call must have arrived, then the deadline must have passed, and only then
             // is the reply let go. Opening the gate sooner would let the stream complete within
             // its second.
             ASSERT_TRUE(run.plane.control->wait_for_call(1));
             ASSERT_TRUE(test::eventually([&] { return rt::Clock::now() > run.deadline; }, 10s));
             run.gate->release();
         }},
        {"a completed answer settled only after the deadline still sends its final frames",
         [](Task& run) {
             run.deadline_in = 1s;
             // Here the settlement is held and not a guardrail call, so the terminal has been
             // accepted before the deadline passes. The answer counts as completed, and the final
             // frames are still owed to the client.
             run.settle = Reply::text("{}").held_by(run.gate);
             run.prefix = {E::TextDelta{"Hi"}, E::Completed{}};
         },
         kTextAnswer, {kCompleted}, {}, "<none>",
         [](Task& run) {
             ASSERT_TRUE(run.plane.control->wait_for_call(1));
             ASSERT_TRUE(test::eventually([&] { return rt::Clock::now() > run.deadline; }, 10s));
             run.gate->release();
         }},
        {"the server stops while the provider is silent: settled cancelled, then told",
         [](Task&) {},
         with(kOpening, {"error"}), {kCancelled}, {"server_stopping"}, "gateway request was cancelled",
         [](Task& run) {
             ASSERT_TRUE(test::eventually([&] { return run.rx->buffered() > 0; }));
             run.plane.in_flight->request_stop();
         }},
        {"the server stopped before the next read: settled cancelled, then told",
         [](Task& run) {
             // Stopped before start(), so the task finds the stop before it takes up the prefix.
             // Neither the text nor the completion reaches the client, though both were already
             // received.
             run.plane.in_flight->request_stop();
             run.prefix = {E::TextDelta{"Hi"}, E::Completed{}};
         },
         with(kOpening, {"error"}), {kCancelled}, {"server_stopping"}, "gateway request was cancelled"},
    });
}

// Two rows need a body of more than the encoder's 64 MiB limit.
TEST(MessagesStream, EncoderStartFailureAndATerminalTheEncoderCannotWrite) {
    // One byte over the limit, so this string alone is too much for the encoder, whatever is
    // written around it.
    const std::string huge(encode_messages::kMaxBufferedBytes + 1, 'a');
    check({
        {"encoder start fails: one error event, no opening",
         [&](Task& run) {
             tool_search::ToolSearchRound round;
             round.call_id = "call_s";
             round.query = "weather";
             // Tool search rounds are encoded with the opening, so the oversized name makes the
             // start itself fail. The client then gets neither message_start nor ping, just the
             // error event.
             round.matched = {huge};
             run.admission.tool_search_rounds.push_back(std::move(round));
             run.prefix = {E::Completed{}};
         },
         {"error"}, {kEncodeFailed}, {"provider_or_encoding_failure"},
         "gateway could not encode the provider stream"},
        {"encoding fails after the terminal was settled",
         [&](Task& run) {
             // The oversized carrier arrives when the terminal is handled. Sealing succeeds and
             // the answer is settled as completed before the encoder fails on it. Since that
             // settlement stands, the client gets no error event, and the stream stops after the
             // closed blocks.
             run.seal = Reply::text(R"({"carrier":")" + huge + R"("})");
             run.prefix = reasoning_with_call();
             run.prefix.push_back(E::Completed{});
         },
         kReasoningAndCall, {kCompleted}, {"terminal_encoding_failed"}},
    });
}

TEST(MessagesStream, ASettlementNotDeliveredAtTheTerminalSendsNoFinalEvent) {
    Task run;
    // Every delivery of the settlement is refused, so the task reaches the terminal with a
    // finished answer that it could not record.
    run.settle = Reply::error(errors::PublicError::internal());
    run.prefix = {E::TextDelta{"Hi"}, E::Completed{}};
    run.start();
    run.finish();
    // The text block went out; its close, message_delta and message_stop did not.
    EXPECT_EQ(run.names(), (std::vector<std::string>{"message_start", "ping", "content_block_start",
                                                     "content_block_delta"}));
    // One call per entry of the delivery schedule, each with the same outcome: a refused
    // settlement is repeated as it was and not turned into a failure.
    EXPECT_EQ(run.settles(), std::vector<std::string>(settlement::kDeliverySchedule.size(), kCompleted));
    EXPECT_EQ(run.reasons(), std::vector<std::string>{"settlement_unavailable"});
}

TEST(MessagesStream, AFailureIsSettledFirstAndReportedWhateverTheSettlement) {
    // Held settlement: nothing of the failure reaches the client before it is answered.
    {
        Task run;
        auto held = std::make_shared<Gate>();
        run.settle = Reply::text("{}").held_by(held);
        // A body that ends with nothing in it is a stream without a terminal event, which gives
        // the malformed_response failure both halves of this test use.
        run.body->end();
        run.start();
        ASSERT_TRUE(run.plane.control->wait_for_call(1));
        ASSERT_TRUE(test::eventually([&] { return run.rx->buffered() == 1; }));
        // Shows that the task is still waiting for the settlement's answer. The short wait gives
        // it time to send the error too early, which the count on the next line would then reveal.
        EXPECT_EQ(run.done.wait_for(50ms), std::future_status::timeout);
        EXPECT_EQ(run.rx->buffered(), 1u);  // the opening only
        // Must come before finish(), whose get() would otherwise wait for a task that is held by
        // the gate.
        held->release();
        run.finish();
        EXPECT_EQ(run.names(), with(kOpening, {"error"}));
    }
    // Refused settlement: the error event still goes out.
    {
        Task run;
        run.settle = Reply::error(errors::PublicError::internal());
        run.body->end();
        run.start();
        run.finish();
        EXPECT_EQ(run.names(), with(kOpening, {"error"}));
        // The failure is reported after all the scheduled deliveries were refused. A completed
        // answer in the same position sends nothing more, as the test before this one shows.
        EXPECT_EQ(run.settles().size(), settlement::kDeliverySchedule.size());
        EXPECT_EQ(run.reasons(), std::vector<std::string>{"provider_or_encoding_failure"});
        EXPECT_EQ(run.error_message(), kGeneric);
    }
}

// An answer without content that ends in Completed is settled as failed unless a usage says that
// nothing was produced. No usage, (5, 3) and (5, 0, 4) are failures; (5, 0) and (5, 0, 0) are
// ordinary completions. The other terminals are exempt, and the client's events do not depend on
// the verdict.
TEST(MessagesStream, EmptyCompletionIsSettledFailedWhileTheClientGetsAnOrdinaryEnd) {
    const std::string empty =
        "failed empty_completion the model ended its turn without producing any output; adjust the request (for "
        "example, end the conversation on a user turn or ask for a text answer) and resend";
    const auto events = [](std::vector<E> list) { return [list](Task& run) { run.prefix = list; }; };
    check({
        {"no content, no usage", events({E::Completed{}}), kEmptyAnswer, {empty}, {}},
        {"no content, output tokens", events({usage_event(5, 3), E::Completed{}}), kEmptyAnswer, {empty}, {}},
        {"no content, reasoning tokens only", events({usage_event(5, 0, 4), E::Completed{}}), kEmptyAnswer, {empty},
         {}},
        {"no content, a usage of no output: an ordinary completion", events({usage_event(5, 0), E::Completed{}}),
         kEmptyAnswer, {kCompleted}, {}},
        {"no content, a usage of zero output and zero reasoning", events({usage_event(5, 0, 0), E::Completed{}}),
         kEmptyAnswer, {kCompleted}, {}},
        {"a stop sequence is never empty", events({usage_event(5, 3), E::CompletedAtStopSequence{"END"}}),
         kEmptyAnswer, {kCompleted}, {}},
        {"an incomplete answer is never empty", events({usage_event(5, 3), E::Incomplete{}}), kEmptyAnswer,
         {"incomplete"}, {}},
        {"a paused turn is never empty", events({usage_event(5, 3), E::PausedTurn{}}), kEmptyAnswer, {kCompleted},
         {}},
        {"a text block is content", events({E::TextDelta{"Hi"}, usage_event(5, 3), E::Completed{}}), kTextAnswer,
         {kCompleted}, {}},
        {"the usage seen before the commit counts",
         [](Task& run) {
             // Set on the committed attempt and not sent as an event, so the three output tokens
             // can be known from there alone. Without any usage the row would also be settled as
             // empty, so its weight lies in the pair of both sources giving the same verdict.
             run.usage = usage_of(5, 3);
             run.prefix = {E::Completed{}};
         },
         kEmptyAnswer, {empty}, {}},
        {"prelude blocks are not content",
         [](Task& run) {
             // The round adds two blocks to the opening, one with a delta and one without. They
             // come from the gateway's own search and not from the model, so the answer still
             // counts as empty.
             tool_search::ToolSearchRound round;
             round.call_id = "call_s";
             round.query = "weather";
             round.matched = {"get_weather"};
             run.admission.tool_search_rounds.push_back(std::move(round));
             run.prefix = {usage_event(5, 3), E::Completed{}};
         },
         {"message_start", "ping", "content_block_start", "content_block_delta", "content_block_stop",
          "content_block_start", "content_block_stop", "message_delta", "message_stop"},
         {empty},
         {}},
        {"text a guarded stream held back until the terminal is content",
         [](Task& run) {
             run.guarded = true;
             // The two replies are used in order: the first holds "Hi" back, the second, at the
             // terminal, releases it. The check for content has to take account of this late text,
             // or the answer would be settled as empty.
             run.plane.control
                 ->script("enforce_output_segment", Reply::text(R"({"action":"allow","release":"","pending":"Hi"})"))
                 .script("enforce_output_segment", Reply::text(R"({"action":"allow","release":"Hi","pending":""})"));
             run.prefix = {E::TextDelta{"Hi"}, usage_event(5, 3), E::Completed{}};
         },
         kTextAnswer, {kCompleted}, {}},
    });
}

TEST(MessagesStream, TheOpeningReportsTheUsageSeenBeforeTheCommitOrTheEstimate) {
    struct Case {
        const char* name;
        std::optional<events::Usage> usage;
        std::string opening;
    };
    const std::vector<Case> cases = {
        {"no usage: the estimate and one output token", std::nullopt,
         R"({"input_tokens":9,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":1})"},
        {"a usage of input and output", usage_of(12, 3),
         R"({"input_tokens":12,"cache_creation_input_tokens":0,"cache_read_input_tokens":0,"output_tokens":3})"},
    };
    for (const auto& c : cases) {
        Task run;
        // The usage goes in through the committed attempt and the prefix has no usage event, so
        // the numbers in message_start can come from this field or from the estimate alone.
        run.usage = c.usage;
        run.prefix = {E::TextDelta{"Hi"}, E::Completed{}};
        run.start();
        run.finish();
        EXPECT_EQ(encode::compact_json(run.data("message_start").at("message").at("usage")), c.opening) << c.name;
    }
}

TEST(MessagesStream, ADueCarrierIsSealedAfterACompletionAndAfterAStopSequence) {
    // The outer E(...) gives both terminals one type, which the braced list of the loop needs.
    for (E terminal : {E(E::Completed{}), E(E::CompletedAtStopSequence{"END"})}) {
        Task run;
        run.prefix = reasoning_with_call();
        run.prefix.push_back(terminal);
        run.start();
        run.finish();
        const auto calls = run.plane.control->methods();
        // Sealing must come first: its failure changes the outcome from completed to failed, and
        // that is not possible once the settlement has been sent.
        EXPECT_EQ(calls, (std::vector<std::string>{"seal_reasoning_content", "settle"}));
        // The sealed carrier is the answer's redacted thinking block, before the message ends.
        EXPECT_NE(run.received.back().find(R"("type":"redacted_thinking","data":"sealed-carrier")"), std::string::npos)
            << run.received.back();
        // The carrier was found in the last chunk, and message_stop is the last event, so the
        // redacted block goes out together with the end of the message.
        EXPECT_EQ(run.names().back(), "message_stop");
    }
}

// ---- emit_messages_failure ----

asio::awaitable<bool> emit(rt::Instant deadline, respond::BodySender* sender,
                           encode_messages::MessagesSseEncoder* encoder, errors::Failure failure) {
    // The sender and the encoder are passed as pointers to objects in the caller's loop. They stay
    // alive because block_on() does not return before the coroutine has ended.
    co_await emit_messages_failure(deadline, *sender, *encoder, std::move(failure));
    co_return true;
}

TEST(EmitMessagesFailure, OneErrorEventUnlessTheEncoderAlreadyEnded) {
    const auto broke = errors::Failure::make(errors::FailureClass::provider_internal, "upstream broke");
    // The whole frame, byte for byte, with its closing blank line. The failure class
    // provider_internal appears to the client as the type "api_error".
    const std::string error_event =
        "event: error\ndata: "
        R"({"type":"error","error":{"type":"api_error","message":"upstream broke"}})"
        "\n\n";
    struct Case {
        const char* name;
        // Brings a fresh encoder into the state under test. The frames that start() and feed()
        // return here are not put on the channel, so whatever is received comes from
        // emit_messages_failure().
        std::function<void(encode_messages::MessagesSseEncoder&)> prepare;
        bool client_gone;
        std::vector<std::string> received;
    };
    const std::vector<Case> cases = {
        {"streaming", [](auto& enc) { ASSERT_TRUE(enc.start()); }, false, {error_event}},
        {"never started: still the one error event", [](auto&) {}, false, {error_event}},
        {"terminal already sent: nothing",
         [](auto& enc) {
             ASSERT_TRUE(enc.start());
             // Completed ends the encoder's message. An error event after message_stop would
             // follow a finished answer, so nothing may be sent.
             ASSERT_TRUE(enc.feed(E::Completed{}));
         },
         false,
         {}},
        {"client gone: nothing", [](auto& enc) { ASSERT_TRUE(enc.start()); }, true, {}},
    };
    for (const auto& c : cases) {
        Plane plane;
        auto encoder = encode_messages::MessagesSseEncoder::new_with_ignored(kRequest, "fast", {});
        c.prepare(encoder);
        auto [tx, rx] = rt::channel::make<std::string>(respond::kBodyChannelChunks);
        std::optional<rt::channel::Receiver<std::string>> receiver(std::move(rx));
        // Destroying the receiver makes the send fail. The call must still return normally, which
        // the check of done confirms for this row as well.
        if (c.client_gone) receiver.reset();
        // The deadline is far off, so what is received depends on the encoder's state and the
        // client's presence, not on time.
        auto done = plane.runtime.block_on(emit(rt::Clock::now() + 10min, &tx, &encoder, broke));
        ASSERT_TRUE(done.has_value()) << c.name;
        std::vector<std::string> received;
        if (receiver) {
            while (auto chunk = receiver->try_receive()) received.push_back(std::move(*chunk));
        }
        EXPECT_EQ(received, c.received) << c.name;
    }
}

}  // namespace
}  // namespace qvn::route_messages
