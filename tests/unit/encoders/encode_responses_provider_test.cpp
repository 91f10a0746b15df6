// Responses provider-hosted tool items and provider output item announcements, compared byte
// for byte, with every refusal of their state machines.
#include "support/encode_responses_support.hpp"

namespace qvn::responses_test {
namespace encode_responses_provider_test {

using Kind = events::ProviderOutputItemKind;
using Status = events::ProviderOutputItemStatus;
using Phase = events::MessagePhase;

// Shared start payload. Frames are compared as text, so its member order and lack of spaces are
// part of the expectation. The refusal cases also rely on its id, ws_1, when they complete the
// item with ws_2 or a numeric id.
const std::string kSearchItem = R"({"id":"ws_1","type":"web_search_call","status":"in_progress"})";

// Hosted items keep the JSON the provider sent, while the encoder supplies output_index and the
// sequence number. Provider index 5 becomes output index 2 because the text item and the tool call
// opened first. The sequence reaches 6 because start takes 0 and 1, the text takes 2 to 4 and the
// tool start takes 5.
TEST(ResponsesHosted, ItemsPassThroughUnderTheGatewaysPositions) {
    Harness h;
    h.start();
    h.feed(text("x"));                     // output 0
    h.feed(tool_start(0, "call_1", "f"));  // output 1
    auto added = h.feed(hosted_started(5, kSearchItem));
    // ASSERT stops the test here on a wrong count, so the indexing below cannot read past the end
    // of the vector.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], frame("response.output_item.added", 6, "\"output_index\":2,\"item\":" + kSearchItem));
    // "type" is removed (the last member takes its place), then "sequence_number" (then last);
    // "output_index" is replaced where it stands.
    auto progress = h.feed(hosted_progress(
        5, "response.web_search_call.searching",
        R"({"type":"provider.type","item_id":"ws_1","output_index":7,"sequence_number":3,"extra":true})"));
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0], frame("response.web_search_call.searching", 7,
                                 R"("extra":true,"item_id":"ws_1","output_index":2)"));
    // This payload has no output_index to overwrite, so the encoder appends one after item_id. The
    // value is again 2, looked up from provider index 5.
    auto appended = h.feed(hosted_progress(5, "response.web_search_call.completed", R"({"item_id":"ws_1"})"));
    EXPECT_EQ(appended[0], frame("response.web_search_call.completed", 8, R"("item_id":"ws_1","output_index":2)"));
    // The completed item differs from the started one in status and adds an action. That lets the
    // checks below show that the completion payload, and not the stored start payload, reaches
    // both the done frame and the terminal response.
    const std::string done_item =
        R"({"id":"ws_1","type":"web_search_call","status":"completed","action":{"type":"search","query":"q"}})";
    auto done = h.feed(hosted_completed(5, done_item));
    EXPECT_EQ(done[0], frame("response.output_item.done", 9, "\"output_index\":2,\"item\":" + done_item));
    // The terminal response lists items by output index, so the hosted item sits at position 2,
    // after the text and the call. It is serialized again in compact form and must still match the
    // completion payload byte for byte.
    auto response = Harness::terminal_response(h.feed(completed()));
    EXPECT_EQ(compact(response.at("output").as_array()[2]), done_item);
}

// With no completion payload to use, the encoder writes the start payload back unchanged, so the
// done frame still says in_progress although the response ended as incomplete. The two frames are
// that item's done event and the terminal event.
TEST(ResponsesHosted, AnItemStillOpenAtTheTerminalClosesAsStarted) {
    Harness h;
    h.start();
    h.feed(hosted_started(0, kSearchItem));
    auto closing = h.feed(incomplete());
    ASSERT_EQ(closing.size(), 2u);
    EXPECT_EQ(closing[0], frame("response.output_item.done", 3, "\"output_index\":0,\"item\":" + kSearchItem));
    EXPECT_EQ(h.encoder.finished(), true);
}

// Each case feeds a legal prefix and then one event that must be refused with the exact message. A
// refusal must not leave a new slot behind, since a slot would take an output index for an item
// the client was never told about.
TEST(ResponsesHosted, RefusesBrokenItemSequences) {
    struct Case {
        std::vector<E> before;
        E event;
        std::string message;
    };
    // The order of checks shows in the messages. Completing index 0 with unparsable text and no
    // start reports invalid JSON, not a missing start, so parsing comes before the lookup. For
    // progress, both an array and unparsable text give the same not-an-object message. A line
    // break in the event type is refused because in a server-sent event it would end the event
    // line and begin another field.
    std::vector<Case> cases = {
        {{hosted_started(0, kSearchItem)}, hosted_started(0, kSearchItem), "Responses hosted tool item was started twice."},
        {{}, hosted_started(0, "{\"id\":"), "Responses hosted tool item is not valid JSON."},
        {{}, hosted_started(0, R"({"id":7})"), "Responses hosted tool item omitted its item ID."},
        {{}, hosted_started(0, R"(["ws_1"])"), "Responses hosted tool item omitted its item ID."},
        {{}, hosted_started(0, R"({"type":"web_search_call"})"), "Responses hosted tool item omitted its item ID."},
        {{}, hosted_progress(0, "response.x", "{}"), "Responses hosted tool event arrived before its item."},
        {{hosted_started(0, kSearchItem), hosted_completed(0, kSearchItem)},
         hosted_progress(0, "response.x", "{}"),
         "Responses hosted tool event arrived after item completion."},
        {{hosted_started(0, kSearchItem)}, hosted_progress(0, "response.x", "[1]"),
         "Responses hosted tool progress payload is not a JSON object."},
        {{hosted_started(0, kSearchItem)}, hosted_progress(0, "response.x", "nope"),
         "Responses hosted tool progress payload is not a JSON object."},
        {{hosted_started(0, kSearchItem)}, hosted_progress(0, "response.x\ndata: {}", "{}"),
         "Responses hosted tool progress event type is not a valid event name."},
        {{}, hosted_completed(0, "nope"), "Responses hosted tool item is not valid JSON."},
        {{}, hosted_completed(0, kSearchItem), "Responses hosted tool item completed before its start."},
        {{hosted_started(0, kSearchItem), hosted_completed(0, kSearchItem)}, hosted_completed(0, kSearchItem),
         "Responses hosted tool item completed twice."},
        {{hosted_started(0, kSearchItem)}, hosted_completed(0, R"({"id":"ws_2"})"),
         "Responses hosted tool item changed provider identity."},
        {{hosted_started(0, kSearchItem)}, hosted_completed(0, R"({"id":1})"),
         "Responses hosted tool item changed provider identity."},
        {{hosted_started(0, kSearchItem)}, hosted_completed(0, "[]"),
         "Responses hosted tool item changed provider identity."},
    };
    for (const auto& c : cases) {
        // Nearly all cases reuse provider index 0, so each needs a fresh encoder; state left by
        // one case would turn the next start into a duplicate.
        Harness h;
        h.start();
        h.feed_all(c.before);
        // Counted after the prefix, because a prefix may open a slot itself and just the refused
        // event must leave the number alone.
        auto slots = h.encoder.slots().size();
        EXPECT_EQ(h.refuse(c.event), c.message);
        EXPECT_EQ(h.encoder.slots().size(), slots) << c.message;
    }
}

// Builds the expected message item with its members in the encoder's order. Nothing is escaped, so
// arguments must be plain text. The tail is pasted before the closing brace and has to begin with
// its own comma, as in ,"phase":"commentary".
std::string message_item(std::string_view id, std::string_view status, std::string_view tail = "") {
    return "{\"id\":\"" + std::string(id) + "\",\"type\":\"message\",\"role\":\"assistant\",\"status\":\"" +
           std::string(status) + "\",\"content\":[]" + std::string(tail) + "}";
}

// Message and reasoning announcements write their added frame immediately, at sequence 2 and 3. A
// function call announcement may lack an id and writes nothing, yet it still takes an output
// index, so the hosted item that follows lands on 3.
TEST(ResponsesProviderItems, AnnouncementsOpenMessagesAndReasoningAtOnce) {
    Harness h;
    h.start();
    auto message = h.feed(item_started(0, Kind::message, "msg_p", Status::in_progress, Phase::commentary));
    EXPECT_EQ(message, std::vector<std::string>{frame("response.output_item.added", 2,
                                                      "\"output_index\":0,\"item\":" +
                                                          message_item("msg_p", "in_progress", R"(,"phase":"commentary")"))});
    auto reasoning = h.feed(item_started(1, Kind::reasoning, "rs_p"));
    EXPECT_EQ(reasoning, std::vector<std::string>{frame(
                             "response.output_item.added", 3,
                             R"("output_index":1,"item":{"id":"rs_p","type":"reasoning","summary":[],"status":"in_progress"})")});
    EXPECT_TRUE(h.feed(item_started(2, Kind::function_call, std::nullopt)).empty());
    auto between = h.feed(hosted_started(9, kSearchItem));
    EXPECT_NE(between[0].find("\"output_index\":3"), std::string::npos);  // 2 is reserved for the call
}

// A completion without a status closes the item as completed; a given status is written as it
// stands. The same rule is checked for messages and for reasoning items.
TEST(ResponsesProviderItems, CompletionClosesWithTheGivenStatus) {
    struct Case {
        std::optional<Status> completion;
        std::string status;
    };
    for (const auto& c : std::vector<Case>{{std::nullopt, "completed"}, {Status::incomplete, "incomplete"},
                                           {Status::completed, "completed"}}) {
        Harness h;
        h.start();
        h.feed(item_started(0, Kind::message, "msg_p", Status::in_progress));
        // The start said in_progress, and that status does not carry over: with no completion
        // status the done frame says completed.
        auto done = h.feed(item_completed(0, Kind::message, "msg_p", c.completion));
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0], frame("response.output_item.done", 3, "\"output_index\":0,\"item\":" + message_item("msg_p", c.status)));
        h.feed(item_started(1, Kind::reasoning, "rs_p"));
        auto reasoning_done = h.feed(item_completed(1, Kind::reasoning, "rs_p", c.completion));
        EXPECT_NE(reasoning_done.back().find("\"status\":\"" + c.status + "\""), std::string::npos);
    }
    // A provider message whose start said incomplete keeps it even when closed as completed.
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::message, "msg_p", Status::incomplete));
    // No item completion is fed here, so the terminal event closes the message. The incomplete
    // status from the start wins over the completed outcome of the response.
    auto closing = h.feed(completed());
    EXPECT_EQ(closing[0], frame("response.output_item.done", 3, "\"output_index\":0,\"item\":" + message_item("msg_p", "incomplete")));
}

// The announcement had no phase, so the one given at completion fills the gap and appears in the
// done item. A phase that contradicts an earlier one is refused, as the cases further down show.
TEST(ResponsesProviderItems, PhaseGivenAtCompletionIsStored) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::message, "msg_p"));
    auto done = h.feed(item_completed(0, Kind::message, "msg_p", std::nullopt, Phase::final_answer));
    EXPECT_EQ(done[0], frame("response.output_item.done", 3,
                             "\"output_index\":0,\"item\":" + message_item("msg_p", "completed", R"(,"phase":"final_answer")")));
}

TEST(ResponsesProviderItems, RefusesBrokenAnnouncements) {
    struct Case {
        std::vector<E> before;
        E event;
        std::string message;
    };
    // Messages and reasoning need an id at the start, and completion must repeat both the kind and
    // the id; leaving the id out counts as a change. A phase belongs to messages alone, at the
    // start and at completion. Once set to commentary it cannot become final_answer.
    std::vector<Case> cases = {
        {{}, item_started(0, Kind::message, std::nullopt), "Responses provider output item omitted its required item ID."},
        {{}, item_started(0, Kind::reasoning, std::nullopt), "Responses provider output item omitted its required item ID."},
        {{}, item_started(0, Kind::reasoning, "rs_1", std::nullopt, Phase::commentary),
         "Responses provider attached a message phase to a non-message item."},
        {{}, item_started(0, Kind::function_call, "fc_1", std::nullopt, Phase::commentary),
         "Responses provider attached a message phase to a non-message item."},
        {{item_started(0, Kind::message, "msg_1")}, item_started(0, Kind::message, "msg_1"),
         "Responses provider output-item index was started twice."},
        {{item_started(0, Kind::function_call, "fc_1")}, item_started(0, Kind::function_call, "fc_1"),
         "Responses provider output-item index was started twice."},
        // Content that opened the item before its announcement: a second item would hide the first.
        {{ptext(0, "msg_1", "early")}, item_started(0, Kind::message, "msg_1"),
         "Responses provider output-item index was started twice."},
        {{summary(0, 0, "rs_1", "early")}, item_started(0, Kind::reasoning, "rs_1"),
         "Responses provider output-item index was started twice."},
        {{tool_start(0, "call_1", "f")}, item_started(0, Kind::function_call, "fc_1"),
         "Responses provider output-item index was started twice."},
        {{}, item_completed(0, Kind::message, "msg_1"), "Responses output item completed before its start."},
        {{item_started(0, Kind::message, "msg_1")}, item_completed(0, Kind::reasoning, "msg_1"),
         "Responses output item changed provider identity at completion."},
        {{item_started(0, Kind::message, "msg_1")}, item_completed(0, Kind::message, "msg_2"),
         "Responses output item changed provider identity at completion."},
        {{item_started(0, Kind::message, "msg_1")}, item_completed(0, Kind::message, std::nullopt),
         "Responses output item changed provider identity at completion."},
        {{item_started(0, Kind::reasoning, "rs_1")}, item_completed(0, Kind::reasoning, "rs_1", std::nullopt, Phase::commentary),
         "Responses provider attached a message phase to a non-message item."},
        {{item_started(0, Kind::message, "msg_1", std::nullopt, Phase::commentary)},
         item_completed(0, Kind::message, "msg_1", std::nullopt, Phase::final_answer),
         "Responses assistant message changed phase at completion."},
        {{item_started(0, Kind::message, "msg_1"), item_completed(0, Kind::message, "msg_1")},
         item_completed(0, Kind::message, "msg_1"), "Responses message item completed twice."},
        {{item_started(0, Kind::reasoning, "rs_1"), item_completed(0, Kind::reasoning, "rs_1")},
         item_completed(0, Kind::reasoning, "rs_1"), "Responses reasoning item completed twice."},
    };
    for (const auto& c : cases) {
        Harness h;
        h.start();
        h.feed_all(c.before);
        auto slots = h.encoder.slots().size();
        // The sequence number is compared too, because a refusal that consumed one would leave a
        // gap in the numbers the client sees on later frames.
        auto seq = h.encoder.sequence_number();
        EXPECT_EQ(h.refuse(c.event), c.message);
        EXPECT_EQ(h.encoder.slots().size(), slots) << c.message;
        EXPECT_EQ(h.encoder.sequence_number(), seq) << c.message;
    }
}

// An item completion for a function call does not close it. The encoder accepts the status without
// writing anything, and the done frame appears when the tool call itself completes, carrying
// incomplete.
TEST(ResponsesProviderItems, ToolCompletionStatusWaitsForTheToolCall) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::function_call, "fc_1"));
    // No tool state yet: accepted, nothing written.
    EXPECT_TRUE(h.feed(item_completed(0, Kind::function_call, "fc_1", Status::incomplete)).empty());
    h.feed(tool_start(0, "call_1", "f"));
    // Now the tool state exists, and the completion is still silent. Repeating it is accepted
    // here, unlike a second completion of a message or reasoning item.
    EXPECT_TRUE(h.feed(item_completed(0, Kind::function_call, "fc_1", Status::incomplete)).empty());
    auto completion = call("call_1", "f", "");
    // The finished call carries the same provider id as the announcement at this index.
    completion.item_id = "fc_1";
    auto done = h.feed(tool_done(0, completion));
    EXPECT_NE(done.back().find("\"status\":\"incomplete\""), std::string::npos);
}

}  // namespace
}  // namespace qvn::responses_test
