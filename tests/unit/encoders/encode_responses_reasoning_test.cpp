// Responses reasoning items: provider summaries, thinking blocks, displayed reasoning, route
// reasoning and encrypted content, compared byte for byte.
#include "encoders/encode/encode.hpp"
#include "support/encode_responses_support.hpp"

namespace qvn::responses_test {
namespace {

using Kind = events::ProviderOutputItemKind;

// Builds the expected reasoning item. The summary is raw JSON, an empty array by default, and the
// tail must start with a comma; it follows status, which is where encrypted_content is expected.
std::string reasoning_item(std::string_view id, std::string_view status, std::string_view summary = "[]",
                           std::string_view tail = "") {
    return "{\"id\":\"" + std::string(id) + "\",\"type\":\"reasoning\",\"summary\":" + std::string(summary) +
           ",\"status\":\"" + std::string(status) + "\"" + std::string(tail) + "}";
}
// Builds the position members shared by the summary events. The output index is the gateway's own,
// while the summary index is the one the provider sent.
std::string at(std::string_view id, std::uint64_t output_index, std::uint32_t summary_index) {
    return "\"item_id\":\"" + std::string(id) + "\",\"output_index\":" + std::to_string(output_index) +
           ",\"summary_index\":" + std::to_string(summary_index);
}
// The text is pasted in without escaping, so callers must avoid quotes and backslashes. An empty
// text gives the form expected when a part is first added.
std::string part(std::string_view text) {
    return "{\"type\":\"summary_text\",\"text\":\"" + std::string(text) + "\"}";
}

ResponsesEnvelope shown() {
    ResponsesEnvelope envelope;
    envelope.reasoning_shown = true;
    return envelope;
}

// The first delta yields three frames: item added, part added, delta. A further delta for the same
// part yields one, and a new summary index yields two because the item is already open. At the
// terminal, each part gets a text done and a part done frame, then the item closes, and the
// response event is the sixth frame.
TEST(ResponsesReasoning, SummaryDeltasOpenTheItemAndEachPart) {
    Harness h;
    h.start();
    auto first = h.feed(summary(0, 0, "rs_1", "a"));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], frame("response.output_item.added", 2, "\"output_index\":0,\"item\":" + reasoning_item("rs_1", "in_progress")));
    EXPECT_EQ(first[1], frame("response.reasoning_summary_part.added", 3, at("rs_1", 0, 0) + ",\"part\":" + part("")));
    EXPECT_EQ(first[2], frame("response.reasoning_summary_text.delta", 4, at("rs_1", 0, 0) + ",\"delta\":\"a\""));
    EXPECT_EQ(h.feed(summary(0, 0, "rs_1", "b")),
              std::vector<std::string>{frame("response.reasoning_summary_text.delta", 5, at("rs_1", 0, 0) + ",\"delta\":\"b\"")});
    auto next_part = h.feed(summary(0, 1, "rs_1", "c"));
    ASSERT_EQ(next_part.size(), 2u);
    EXPECT_EQ(next_part[0], frame("response.reasoning_summary_part.added", 6, at("rs_1", 0, 1) + ",\"part\":" + part("")));

    auto closing = h.feed(completed());
    ASSERT_EQ(closing.size(), 6u);
    // Sequence 8 follows from the count: 2 to 4 for the first delta, 5 for the second, and 6 and 7
    // for the new part. The text is "ab", so the encoder joins the deltas of a part.
    EXPECT_EQ(closing[0], frame("response.reasoning_summary_text.done", 8, at("rs_1", 0, 0) + ",\"text\":\"ab\""));
    EXPECT_EQ(closing[1], frame("response.reasoning_summary_part.done", 9, at("rs_1", 0, 0) + ",\"part\":" + part("ab")));
    EXPECT_EQ(closing[2], frame("response.reasoning_summary_text.done", 10, at("rs_1", 0, 1) + ",\"text\":\"c\""));
    EXPECT_EQ(closing[3], frame("response.reasoning_summary_part.done", 11, at("rs_1", 0, 1) + ",\"part\":" + part("c")));
    EXPECT_EQ(closing[4], frame("response.output_item.done", 12,
                                "\"output_index\":0,\"item\":" +
                                    reasoning_item("rs_1", "completed", "[" + part("ab") + "," + part("c") + "]")));
}

// Part 1 arrives before part 0, and both are announced on arrival. Closing walks them by summary
// index, so "first" comes before "second" in the done frames and in the terminal summary array.
TEST(ResponsesReasoning, PartsCloseInSummaryIndexOrderWhateverTheArrivalOrder) {
    Harness h;
    h.start();
    auto first = h.feed(summary(2, 1, "rs_1", "second"));
    auto then = h.feed(summary(2, 0, "rs_1", "first"));
    EXPECT_NE(first[1].find("\"summary_index\":1"), std::string::npos);
    EXPECT_NE(then[0].find("\"summary_index\":0"), std::string::npos);
    auto closing = h.feed(completed());
    // Every part closes with two frames, so entry 0 is the text done of part 0 and entry 2 is the
    // text done of part 1.
    EXPECT_NE(closing[0].find("\"summary_index\":0,\"text\":\"first\""), std::string::npos);
    EXPECT_NE(closing[2].find("\"summary_index\":1,\"text\":\"second\""), std::string::npos);
    EXPECT_EQ(compact(Harness::terminal_response(closing).at("output").as_array()[0].at("summary")),
              "[" + part("first") + "," + part("second") + "]");
}

// The item id is derived from the block index, so it can be recomputed here. The output index is
// not: block 12 gets output index 1 because it is the second item to open. Another delta for block
// 0 reuses its item and part and writes a single frame.
TEST(ResponsesReasoning, ThinkingBlocksShareOneItemPerBlock) {
    Harness h;
    h.start();
    const std::string block0 = encode::stable_public_id("rs", R + ":thinking:0");
    const std::string block12 = encode::stable_public_id("rs", R + ":thinking:12");
    auto first = h.feed(thinking(0, "hm"));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], frame("response.output_item.added", 2, "\"output_index\":0,\"item\":" + reasoning_item(block0, "in_progress")));
    EXPECT_EQ(h.feed(thinking(0, "m")).size(), 1u);
    auto other = h.feed(thinking(12, "x"));
    EXPECT_EQ(other[0], frame("response.output_item.added", 6, "\"output_index\":1,\"item\":" + reasoning_item(block12, "in_progress")));
}

// Suppression drops summaries and thinking before a slot is created, so they use up no output
// index. Route reasoning does not obey that flag, and with exposure on it writes its usual three
// frames.
TEST(ResponsesReasoning, SuppressedReasoningDropsSummariesAndThinkingOnly) {
    ResponsesEnvelope envelope;
    envelope.reasoning_suppressed = true;
    envelope.reasoning_exposed = true;
    Harness h(envelope);
    h.start();
    EXPECT_TRUE(h.feed(summary(0, 0, "rs_1", "a")).empty());
    EXPECT_TRUE(h.feed(thinking(0, "b")).empty());
    EXPECT_TRUE(h.encoder.slots().empty());
    EXPECT_EQ(h.feed(route_text("route", "c")).size(), 3u);  // route reasoning still reaches its item
    EXPECT_TRUE(h.feed(reasoning_text("d")).empty());        // not shown on this rung
}

// Displayed reasoning has no provider index, so its items are keyed by a counter that goes down,
// 4294967294 and then 4294967293. Text opening in between ends the current item's turn, and the
// next reasoning delta starts a new item.
TEST(ResponsesReasoning, DisplayedReasoningGrowsOneItemUntilAnotherOpens) {
    Harness off;
    off.start();
    EXPECT_TRUE(off.feed(reasoning_text("hidden")).empty());
    EXPECT_TRUE(off.encoder.slots().empty());

    Harness h(shown());
    h.start();
    const std::string first_id = encode::stable_public_id("item", R + ":reasoning:4294967294");
    const std::string second_id = encode::stable_public_id("item", R + ":reasoning:4294967293");
    auto a = h.feed(reasoning_text("one"));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0], frame("response.output_item.added", 2, "\"output_index\":0,\"item\":" + reasoning_item(first_id, "in_progress")));
    // An empty delta writes nothing and uses no sequence number; the next frame is 5, directly
    // after 2 to 4.
    EXPECT_TRUE(h.feed(reasoning_text("")).empty());
    auto b = h.feed(reasoning_text(" two"));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0], frame("response.reasoning_summary_text.delta", 5, at(first_id, 0, 0) + ",\"delta\":\" two\""));
    h.feed(text("answer"));
    auto c = h.feed(reasoning_text("three"));
    ASSERT_EQ(c.size(), 3u);
    // The answer text took output index 1 and sequence 6 to 8, so the second reasoning item starts
    // at output index 2 and sequence 9.
    EXPECT_EQ(c[0], frame("response.output_item.added", 9, "\"output_index\":2,\"item\":" + reasoning_item(second_id, "in_progress")));
    auto response = Harness::terminal_response(h.feed(completed()));
    EXPECT_EQ(compact(response.at("output").as_array()[0]), reasoning_item(first_id, "completed", "[" + part("one two") + "]"));
}

TEST(ResponsesReasoning, RouteReasoningIsOneItemClosedOnlyAtTheTerminal) {
    const std::string route_id = encode::stable_public_id("rs", R + ":fireworks");
    Harness h;  // neither exposed nor shown: the item opens, the text is not shown
    h.start();
    // Even an empty delta opens the route item, in contrast to displayed reasoning. It also fixes
    // the route name, which is why route-b is refused below.
    auto first = h.feed(route_text("route-a", ""));
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], frame("response.output_item.added", 2, "\"output_index\":0,\"item\":" + reasoning_item(route_id, "in_progress")));
    EXPECT_TRUE(h.feed(route_text("route-a", "secret")).empty());
    EXPECT_EQ(h.refuse(route_text("route-b", "x")), "Responses Fireworks reasoning changed provider route.");
    auto closing = h.feed(completed());
    ASSERT_EQ(closing.size(), 2u);
    // The hidden text and the refused delta used no sequence number, so the done frame is 3. Its
    // summary stays empty, so the hidden text does not leak out at closing either.
    EXPECT_EQ(closing[0], frame("response.output_item.done", 3, "\"output_index\":0,\"item\":" + reasoning_item(route_id, "completed")));

    ResponsesEnvelope exposed;
    exposed.reasoning_exposed = true;
    Harness e(exposed);
    e.start();
    auto opened = e.feed(route_text("route-a", "why"));
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[1], frame("response.reasoning_summary_part.added", 3, at(route_id, 0, 0) + ",\"part\":" + part("")));
    EXPECT_EQ(opened[2], frame("response.reasoning_summary_text.delta", 4, at(route_id, 0, 0) + ",\"delta\":\"why\""));
    // The four frames are text done, part done, item done and the terminal event. The item takes
    // the status incomplete from the way the response ended.
    auto ended = e.feed(incomplete());
    ASSERT_EQ(ended.size(), 4u);
    EXPECT_EQ(ended[0], frame("response.reasoning_summary_text.done", 5, at(route_id, 0, 0) + ",\"text\":\"why\""));
    EXPECT_EQ(ended[2], frame("response.output_item.done", 7,
                              "\"output_index\":0,\"item\":" + reasoning_item(route_id, "incomplete", "[" + part("why") + "]")));
}

// Both settings must produce the same frames and numbering; they differ just in the
// encrypted_content member of finished items. A later value replaces an earlier one instead of
// being joined to it, so "second" is what the terminal response shows.
TEST(ResponsesReasoning, EncryptedContentShowsOnlyWhenAskedFor) {
    for (bool include : {false, true}) {
        ResponsesEnvelope envelope;
        envelope.include_encrypted_reasoning = include;
        Harness h(envelope);
        h.start();
        auto opened = h.feed(encrypted(0, "rs_1", "first"));
        ASSERT_EQ(opened.size(), 1u);  // the added item never carries it
        EXPECT_EQ(opened[0], frame("response.output_item.added", 2, "\"output_index\":0,\"item\":" + reasoning_item("rs_1", "in_progress")));
        EXPECT_TRUE(h.feed(encrypted(0, "rs_1", "second")).empty());
        h.feed(item_started(1, Kind::reasoning, "rs_2"));
        h.feed(encrypted(1, "rs_2", "enc2"));
        auto done = h.feed(item_completed(1, Kind::reasoning, "rs_2"));
        std::string tail = include ? ",\"encrypted_content\":\"enc2\"" : "";
        // Sequence 4 shows that the encrypted deltas wrote no frames of their own: the two item
        // starts took 2 and 3.
        EXPECT_EQ(done.back(), frame("response.output_item.done", 4,
                                     "\"output_index\":1,\"item\":" + reasoning_item("rs_2", "completed", "[]", tail)));
        EXPECT_EQ(h.refuse(encrypted(1, "rs_2", "late")), "Responses encrypted reasoning arrived after item completion.");
        auto response = Harness::terminal_response(h.feed(completed()));
        std::string first_tail = include ? ",\"encrypted_content\":\"second\"" : "";
        EXPECT_EQ(compact(response.at("output").as_array()[0]), reasoning_item("rs_1", "completed", "[]", first_tail));
    }
}

// The provider index is the key, and the id seen first is bound to it. Both summaries and
// encrypted content are checked against that id, so content of another item cannot be merged into
// this one.
TEST(ResponsesReasoning, IdentityIsFixedPerKey) {
    Harness h;
    h.start();
    h.feed(summary(0, 0, "rs_1", "a"));
    EXPECT_EQ(h.refuse(summary(0, 0, "rs_other", "b")), "Responses reasoning item changed provider identity.");
    EXPECT_EQ(h.refuse(encrypted(0, "rs_other", "x")), "Responses reasoning item changed provider identity.");
}

// A done reasoning item still accepts a new summary part, which streams as part added and delta.
// The terminal does not repeat any closing frames, so its own event is the sole frame, but its
// summary array holds both the early and the late part.
TEST(ResponsesReasoning, LateSummaryOfADoneItemStillStreamsWithoutClosingAgain) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::reasoning, "rs_1"));
    h.feed(summary(0, 0, "rs_1", "a"));
    h.feed(item_completed(0, Kind::reasoning, "rs_1"));
    auto late = h.feed(summary(0, 1, "rs_1", "b"));
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(event_name(late[0]), "response.reasoning_summary_part.added");
    auto closing = h.feed(completed());
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(compact(Harness::terminal_response(closing).at("output").as_array()[0].at("summary")),
              "[" + part("a") + "," + part("b") + "]");
}

// The incomplete status given at the start is kept when a completed response closes the item, the
// same rule that provider messages follow.
TEST(ResponsesReasoning, ProviderStatusSetAtTheStartSurvivesTheTerminal) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::reasoning, "rs_1", events::ProviderOutputItemStatus::incomplete));
    auto closing = h.feed(completed());
    EXPECT_EQ(closing[0], frame("response.output_item.done", 3, "\"output_index\":0,\"item\":" + reasoning_item("rs_1", "incomplete")));
}

}  // namespace
}  // namespace qvn::responses_test
