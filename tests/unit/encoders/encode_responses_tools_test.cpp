// Responses function and custom tool-call items: opening, argument streaming, completion
// checks, provider-announced calls and closing, compared byte for byte.
#include "encoders/encode/encode.hpp"
#include "support/encode_responses_support.hpp"

#include <boost/json/object.hpp>

namespace qvn::responses_test {
namespace {

namespace bj = boost::json;
using Kind = events::ProviderOutputItemKind;
using Status = events::ProviderOutputItemStatus;

// Follows tool calls from their opening through argument fragments to their close, including calls
// the provider announced beforehand. The first event for a call fixes its identity, fragments add
// to its arguments, and the completion must repeat both before the item closes. A prior
// announcement supplies the item id, the kind and a status record, which changes what is written
// and how a terminal closes the call. The constant here is the item id used when no announcement
// exists; it is derived from the response id and the call id.
const std::string FC1 = encode::stable_public_id("fc", R + ":call_1");

TEST(ResponsesTools, FunctionCallStreamsArgumentsAndClosesOnCompletion) {
    Harness h;
    h.start();
    auto added = h.feed(tool_start(0, "call_1", "lookup"));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], frame("response.output_item.added", 2,
                              "\"output_index\":0,\"item\":{\"id\":\"" + FC1 +
                                  R"(","type":"function_call","call_id":"call_1","name":"lookup","arguments":"","status":"in_progress"})"));
    EXPECT_EQ(h.feed(tool_args(0, "{\"q\":")),
              std::vector<std::string>{frame("response.function_call_arguments.delta", 3,
                                             "\"item_id\":\"" + FC1 + R"(","output_index":0,"delta":"{\"q\":")")});
    // This delta takes number 4 and the next fragment number 5, which is why the done frame below
    // is number 6.
    h.feed(tool_args(0, ""));  // an empty fragment still makes a delta event
    h.feed(tool_args(0, "1}"));
    // The completion repeats the joined fragments, {"q": followed by 1}. It yields two frames: one
    // with the full arguments, one with the closed item.
    auto done = h.feed(tool_done(0, call("call_1", "lookup", "{\"q\":1}")));
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(done[0], frame("response.function_call_arguments.done", 6,
                             "\"item_id\":\"" + FC1 + R"(","output_index":0,"arguments":"{\"q\":1}")"));
    EXPECT_EQ(done[1], frame("response.output_item.done", 7,
                             "\"output_index\":0,\"item\":{\"id\":\"" + FC1 +
                                 R"(","type":"function_call","call_id":"call_1","name":"lookup","arguments":"{\"q\":1}","status":"completed"})"));
    EXPECT_EQ(h.refuse(tool_args(0, "x")), "Responses tool event arrived after item completion.");
    // Closing does not free the index: a second start on it is refused even with the same call id
    // and name.
    EXPECT_EQ(h.refuse(tool_start(0, "call_1", "lookup")), "A Responses tool-call index was started twice.");
}

// The custom flag switches the item type, the event names and the member, which is input instead
// of arguments. The id keeps the fc prefix, and the provider index 4 becomes output 0.
TEST(ResponsesTools, CustomToolCallUsesInputEvents) {
    Harness h;
    h.start();
    const std::string FC = encode::stable_public_id("fc", R + ":call_c");
    auto added = h.feed(tool_start(4, "call_c", "shell", true));
    EXPECT_EQ(added[0], frame("response.output_item.added", 2,
                              "\"output_index\":0,\"item\":{\"id\":\"" + FC +
                                  R"(","type":"custom_tool_call","call_id":"call_c","name":"shell","input":"","status":"in_progress"})"));
    EXPECT_EQ(h.feed(tool_args(4, "ls")),
              std::vector<std::string>{frame("response.custom_tool_call_input.delta", 3,
                                             "\"item_id\":\"" + FC + R"(","output_index":0,"delta":"ls")")});
    auto done = h.feed(tool_done(4, call("call_c", "shell", "ls", true)));
    EXPECT_EQ(done[0], frame("response.custom_tool_call_input.done", 4,
                             "\"item_id\":\"" + FC + R"(","output_index":0,"input":"ls")"));
}

TEST(ResponsesTools, NamespaceAndCallerSitBetweenNameAndArguments) {
    Harness h;
    h.start();
    auto started = tool_start(0, "call_1", "lookup");
    // The helper does not set these two fields, so they are filled in on the event before it is
    // fed.
    started.get_if<E::ToolCallStarted>()->namespace_ = "tools.v1";
    started.get_if<E::ToolCallStarted>()->caller = bj::object{{"type", "program"}, {"id", "p1"}};
    auto added = h.feed(started);
    EXPECT_NE(added[0].find(R"("name":"lookup","namespace":"tools.v1","caller":{"type":"program","id":"p1"},"arguments":"")"),
              std::string::npos);
    // The completion must repeat both.
    EXPECT_EQ(h.refuse(tool_done(0, call("call_1", "lookup", ""))),
              "Responses tool completion changed streamed identity or bytes.");
    // The refused completion left the call open, so a correct one can still close it.
    auto same = call("call_1", "lookup", "");
    same.namespace_ = "tools.v1";
    same.caller = bj::object{{"id", "p1"}, {"type", "program"}};  // equal as JSON values
    EXPECT_EQ(h.feed(tool_done(0, same)).size(), 2u);
}

// Each case changes a single thing in an otherwise correct completion. The first shows that
// arguments are compared as bytes, not as JSON: one added space is enough to refuse.
TEST(ResponsesTools, CompletionMustMatchWhatWasStreamed) {
    struct Case {
        events::CompletedToolCall completion;
        std::string why;
    };
    auto base = [] { return call("call_1", "f", "{\"a\":1}"); };
    std::vector<Case> cases;
    cases.push_back({call("call_1", "f", "{\"a\": 1}"), "one space more"});
    cases.push_back({call("call_2", "f", "{\"a\":1}"), "call id"});
    cases.push_back({call("call_1", "g", "{\"a\":1}"), "name"});
    cases.push_back({call("call_1", "f", "{\"a\":1}", true), "custom flag"});
    auto with_ns = base();
    with_ns.namespace_ = "ns";
    cases.push_back({with_ns, "namespace"});
    auto with_caller = base();
    // An empty caller object still differs from no caller at all.
    with_caller.caller = bj::object{};
    cases.push_back({with_caller, "caller"});
    for (const auto& c : cases) {
        Harness h;
        h.start();
        h.feed(tool_start(0, "call_1", "f"));
        h.feed(tool_args(0, "{\"a\":"));
        h.feed(tool_args(0, "1}"));
        EXPECT_EQ(h.refuse(tool_done(0, c.completion)), "Responses tool completion changed streamed identity or bytes.")
            << c.why;
        // The correct completion succeeds afterwards, so a mismatch neither closes the item nor
        // alters the collected arguments.
        EXPECT_EQ(h.feed(tool_done(0, base())).size(), 2u) << "the item stayed open: " << c.why;
    }
    // Without a provider start record the provider item id is not compared.
    Harness h;
    h.start();
    h.feed(tool_start(0, "call_1", "f"));
    auto with_id = call("call_1", "f", "");
    with_id.item_id = "fc_provider";
    EXPECT_EQ(h.feed(tool_done(0, with_id)).size(), 2u);
}

// Arguments and completions never open a call implicitly; the index must have been started first.
TEST(ResponsesTools, EventsBeforeTheStartAreRefused) {
    Harness h;
    h.start();
    EXPECT_EQ(h.refuse(tool_args(3, "x")), "Responses tool event arrived before tool-call start.");
    EXPECT_EQ(h.refuse(tool_done(3, call("c", "f", ""))), "Responses tool event arrived before tool-call start.");
}

// The id depends on the call id and not on the index, so both items get the same one. Only
// output_index tells them apart.
TEST(ResponsesTools, TwoCallsWithOneCallIdShareTheItemId) {
    Harness h;
    h.start();
    auto a = frame_data(h.feed(tool_start(0, "call_1", "f"))[0]);
    auto b = frame_data(h.feed(tool_start(1, "call_1", "f"))[0]);
    EXPECT_EQ(a.at("item").at("id"), b.at("item").at("id"));
    EXPECT_EQ(a.at("output_index").to_number<int>(), 0);
    EXPECT_EQ(b.at("output_index").to_number<int>(), 1);
}

// With a record, the completion's status must agree with the one recorded so far; with no record,
// the completion decides and a missing status means completed. For example, a recorded in_progress
// refuses completed, but an item completion in between updates the record and the same call then
// passes.
TEST(ResponsesTools, ProviderStatusOfTheCompletion) {
    struct Case {
        std::optional<Status> announced;  // provider start record status (no record when absent and !record)
        bool record;
        std::optional<Status> item_completion;  // a provider output item completion in between
        std::optional<Status> completion;
        std::string outcome;  // the closed status, or the refusal
    };
    std::vector<Case> cases = {
        {std::nullopt, false, std::nullopt, Status::incomplete, "incomplete"},
        {std::nullopt, false, std::nullopt, std::nullopt, "completed"},
        {Status::in_progress, true, std::nullopt, Status::completed, "Responses tool completion changed provider status."},
        {Status::in_progress, true, Status::completed, Status::completed, "completed"},
        {Status::in_progress, true, Status::incomplete, std::nullopt, "incomplete"},
        {Status::in_progress, true, Status::incomplete, Status::completed, "Responses tool completion changed provider status."},
        {std::nullopt, true, std::nullopt, Status::completed, "completed"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.start();
        if (c.record) h.feed(item_started(0, Kind::function_call, "fc_p", c.announced));
        h.feed(tool_start(0, "call_1", "f"));
        // This updates the record without closing the call, since the tool completion below still
        // writes the closing frame.
        if (c.item_completion) h.feed(item_completed(0, Kind::function_call, "fc_p", c.item_completion));
        auto completion = call("call_1", "f", "");
        completion.status = c.completion;
        // Repeats the announced id, so that the status is the only possible reason for a refusal.
        if (c.record) completion.item_id = "fc_p";
        auto result = h.encoder.feed(tool_done(0, completion));
        // The expected outcome is either a refusal message, recognized by its first word, or a
        // plain status.
        if (c.outcome.starts_with("Responses")) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().message, c.outcome);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().message;
            EXPECT_EQ(compact(frame_data(result->back()).at("item").at("status")), "\"" + c.outcome + "\"");
        }
    }
}

// The announcement reserves output 0 silently, and the later start fills that position. Id and
// kind come from the announcement, even though the start is not flagged as custom.
TEST(ResponsesTools, ACallAnnouncedByTheProviderTakesOverItsItem) {
    Harness h;
    h.start();
    EXPECT_TRUE(h.feed(item_started(0, Kind::custom_tool_call, "ctc_1")).empty());  // position reserved
    h.feed(text("between"));                                                     // output 1
    auto added = h.feed(tool_start(0, "call_1", "shell"));                       // not flagged custom
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0],
              frame("response.output_item.added", 5,
                    R"("output_index":0,"item":{"id":"ctc_1","type":"custom_tool_call","call_id":"call_1","name":"shell","input":"","status":"in_progress"})"));
    EXPECT_EQ(h.encoder.slots().size(), 2u);  // no second slot
    // Flagged custom like the announced item, so the id is the only mismatch. Once a provider id
    // is recorded, a different one is refused.
    auto bad_id = call("call_1", "shell", "", true);
    bad_id.item_id = "ctc_other";
    EXPECT_EQ(h.refuse(tool_done(0, bad_id)), "Responses tool completion changed streamed identity or bytes.");
    auto response = Harness::terminal_response(h.feed(completed()));
    EXPECT_EQ(response.at("output").as_array()[0].at("type").as_string(), "custom_tool_call");
}

// The delta and arguments-done frames name their item by id, so without an id they are left out.
// The added and done item frames remain and simply lack the id member.
TEST(ResponsesTools, ACallWithoutItemIdWritesNoDeltaOrDoneEvents) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::function_call, std::nullopt));
    auto added = h.feed(tool_start(0, "call_1", "f"));
    EXPECT_EQ(added[0],
              frame("response.output_item.added", 2,
                    R"("output_index":0,"item":{"type":"function_call","call_id":"call_1","name":"f","arguments":"","status":"in_progress"})"));
    EXPECT_TRUE(h.feed(tool_args(0, "{}")).empty());
    auto done = h.feed(tool_done(0, call("call_1", "f", "{}")));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(event_name(done[0]), "response.output_item.done");
}

TEST(ResponsesTools, ToolCallOnANonToolAnnouncementIsRefused) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::message, "msg_p"));
    EXPECT_EQ(h.refuse(tool_start(0, "call_1", "f")), "Responses tool call reused a non-tool provider output item.");
    // The refused start did not turn the message into a tool call, so arguments for that index
    // still count as early.
    EXPECT_EQ(h.refuse(tool_args(0, "x")), "Responses tool event arrived before tool-call start.");
}

TEST(ResponsesTools, TheTerminalClosesOpenCallsByTheirRecord) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::function_call, "fc_p"));
    h.feed(tool_start(0, "call_1", "f"));  // took over a record: closes with the terminal code
    h.feed(tool_start(7, "call_2", "g"));  // no record: closes completed
    // Two frames close each call and the response event is the fifth. Numbers 0 to 3 went to the
    // start and the two added frames, so the first call's done item is number 5.
    auto closing = h.feed(incomplete());
    ASSERT_EQ(closing.size(), 5u);
    EXPECT_EQ(closing[1],
              frame("response.output_item.done", 5,
                    R"("output_index":0,"item":{"id":"fc_p","type":"function_call","call_id":"call_1","name":"f","arguments":"","status":"incomplete"})"));
    EXPECT_NE(closing[3].find(R"("status":"completed"})"), std::string::npos);
}

// A reserved position that no start ever fills writes nothing and leaves no empty entry, so the
// message is the only element although it was opened second.
TEST(ResponsesTools, AnAnnouncedCallThatNeverStartsIsNotListed) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::function_call, "fc_p"));
    h.feed(text("x"));
    auto closing = h.feed(completed());
    auto response = Harness::terminal_response(closing);
    ASSERT_EQ(response.at("output").as_array().size(), 1u);
    EXPECT_EQ(response.at("output").as_array()[0].at("type").as_string(), "message");
}

}  // namespace
}  // namespace qvn::responses_test
