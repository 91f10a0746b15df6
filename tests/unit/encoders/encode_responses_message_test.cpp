// Responses message items: text and refusal parts, annotations, web-search citations and
// provider probability records, compared byte for byte.
#include "support/encode_responses_support.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace qvn::responses_test {
namespace {

namespace bj = boost::json;
using Kind = events::ProviderOutputItemKind;

// Writes a message item by hand in the exact member order of the output. The tail goes in after
// the content, which is where a phase belongs.
std::string message_item(std::string_view id, std::string_view status, std::string_view content = "[]",
                         std::string_view tail = "") {
    return "{\"id\":\"" + std::string(id) + "\",\"type\":\"message\",\"role\":\"assistant\",\"status\":\"" +
           std::string(status) + "\",\"content\":" + std::string(content) + std::string(tail) + "}";
}
// The three members that place an event of a part. The content index is fixed at 0, so a test for
// a second part has to write them out itself.
std::string at(std::string_view id, std::uint64_t output_index) {
    return "\"item_id\":\"" + std::string(id) + "\",\"output_index\":" + std::to_string(output_index) +
           ",\"content_index\":0";
}
// The text part as it is announced, before any text. It has no logprobs member.
const std::string kEmptyText = R"({"type":"output_text","text":"","annotations":[]})";

// Follows the sequence numbers through a whole message. start() uses 0 and 1, the first delta
// gives 2 to 4, the later deltas 5 and 6, and the closing runs from 7 to 9 before the final
// response.
TEST(ResponsesMessage, FirstTextDeltaOpensTheItemAndItsPartThenOnlyDeltas) {
    Harness h;
    h.start();
    auto first = h.feed(text("Hi"));
    // One delta gives three frames, since a client needs the item and the part before it can place
    // the text.
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], frame("response.output_item.added", 2,
                              "\"output_index\":0,\"item\":" + message_item(M, "in_progress")));
    EXPECT_EQ(first[1], frame("response.content_part.added", 3, at(M, 0) + ",\"part\":" + kEmptyText));
    EXPECT_EQ(first[2], frame("response.output_text.delta", 4, at(M, 0) + R"(,"delta":"Hi","logprobs":[])"));
    auto second = h.feed(text(" there"));
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], frame("response.output_text.delta", 5, at(M, 0) + R"(,"delta":" there","logprobs":[])"));
    // An empty text delta is still sent and takes a number, unlike an empty refusal after text.
    auto empty = h.feed(text(""));
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0], frame("response.output_text.delta", 6, at(M, 0) + R"(,"delta":"","logprobs":[])"));

    // The terminal closes the open message first, from the inside out: text, part, item and then
    // the response. The done frames repeat the joined text, "Hi" and " there".
    auto closing = h.feed(completed());
    ASSERT_EQ(closing.size(), 4u);
    const std::string part = R"({"type":"output_text","text":"Hi there","annotations":[]})";
    EXPECT_EQ(closing[0], frame("response.output_text.done", 7, at(M, 0) + R"(,"text":"Hi there","logprobs":[])"));
    EXPECT_EQ(closing[1], frame("response.content_part.done", 8, at(M, 0) + ",\"part\":" + part));
    EXPECT_EQ(closing[2], frame("response.output_item.done", 9,
                                "\"output_index\":0,\"item\":" + message_item(M, "completed", "[" + part + "]")));
    // The final response must hold the same item as the done frame above it.
    EXPECT_EQ(compact(Harness::terminal_response(closing).at("output")),
              "[" + message_item(M, "completed", "[" + part + "]") + "]");
}

// A refusal opens and closes the message in the same steps as text. Its delta and done frames have
// no logprobs member.
TEST(ResponsesMessage, RefusalDeltasMakeARefusalPart) {
    Harness h;
    h.start();
    auto frames = h.feed(refusal("No"));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[1], frame("response.content_part.added", 3, at(M, 0) + R"(,"part":{"type":"refusal","refusal":""})"));
    EXPECT_EQ(frames[2], frame("response.refusal.delta", 4, at(M, 0) + R"(,"delta":"No")"));
    // The item and its part are open by now, so the second delta gives a single frame.
    EXPECT_EQ(h.feed(refusal(".")), std::vector<std::string>{frame("response.refusal.delta", 5, at(M, 0) + R"(,"delta":".")")});
    auto closing = h.feed(completed());
    ASSERT_EQ(closing.size(), 4u);
    EXPECT_EQ(closing[0], frame("response.refusal.done", 6, at(M, 0) + R"(,"refusal":"No.")"));
    EXPECT_EQ(closing[1], frame("response.content_part.done", 7, at(M, 0) + R"(,"part":{"type":"refusal","refusal":"No."})"));
    EXPECT_EQ(closing[2], frame("response.output_item.done", 8,
                                "\"output_index\":0,\"item\":" +
                                    message_item(M, "completed", R"([{"type":"refusal","refusal":"No."}])")));
}

// The rule is tried in both directions, for the inferred message and for one named by the
// provider.
TEST(ResponsesMessage, TextAndRefusalNeverMix) {
    struct Case {
        std::vector<E> before;
        E mixed;
    };
    std::vector<Case> cases = {
        {{text("a")}, refusal("b")},
        {{refusal("a")}, text("b")},
        {{ptext(2, "msg_p", "a")}, prefusal(2, "msg_p", "b")},
        {{prefusal(2, "msg_p", "a")}, ptext(2, "msg_p", "b")},
    };
    for (const auto& c : cases) {
        Harness h;
        h.start();
        h.feed_all(c.before);
        // The number is taken before the refused event. If it moved, the client would see a gap
        // where no frame was sent.
        auto seq = h.encoder.sequence_number();
        EXPECT_EQ(h.refuse(c.mixed), "Responses output cannot mix text and refusal deltas.");
        EXPECT_EQ(h.encoder.sequence_number(), seq);
        // The encoder stays usable after the refusal, and the refused event leaves no second part
        // in the message.
        auto response = Harness::terminal_response(h.feed(completed()));
        EXPECT_EQ(response.at("output").as_array()[0].at("content").as_array().size(), 1u);
    }
}

// A provider that declares its refusal only once the text is out (Anthropic's "refusal" stop
// reason) sends an empty refusal delta: the message keeps its text and gains no refusal part.
TEST(ResponsesMessage, AnEmptyRefusalAfterTextAddsNothing) {
    // Runs the inferred and the provider message through the same steps.
    for (const auto& [before, empty] : std::vector<std::pair<E, E>>{{text("a"), refusal("")},
                                                                     {ptext(2, "msg_p", "a"), prefusal(2, "msg_p", "")}}) {
        Harness h;
        h.start();
        h.feed(before);
        auto seq = h.encoder.sequence_number();
        // No frame and no number may be used, or the client would learn of a part that the final
        // message lacks.
        EXPECT_TRUE(h.feed(empty).empty());
        EXPECT_EQ(h.encoder.sequence_number(), seq);
        auto response = Harness::terminal_response(h.feed(completed()));
        const auto& content = response.at("output").as_array()[0].at("content").as_array();
        ASSERT_EQ(content.size(), 1u);
        EXPECT_EQ(content[0].at("type").as_string(), "output_text");
        EXPECT_EQ(content[0].at("text").as_string(), "a");
    }
    // Without text before it, the empty refusal is the message's refusal part.
    Harness h;
    h.start();
    // Here the empty delta does create a part. Only text that came before it makes it disappear.
    h.feed(refusal(""));
    auto response = Harness::terminal_response(h.feed(completed()));
    const auto& content = response.at("output").as_array()[0].at("content").as_array();
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].at("type").as_string(), "refusal");
}

// The id a provider gives is kept, while the output index is counted afresh: provider index 4
// becomes output 0.
TEST(ResponsesMessage, ProviderMessagesKeepTheirIdentity) {
    Harness h;
    h.start();
    auto frames = h.feed(ptext(4, "msg_provider", "x"));
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], frame("response.output_item.added", 2,
                               "\"output_index\":0,\"item\":" + message_item("msg_provider", "in_progress")));
    // The provider index finds the message and the id must then match. Accepting another id would
    // join the texts of two messages.
    EXPECT_EQ(h.refuse(ptext(4, "msg_other", "y")), "Responses message item changed provider identity.");
    EXPECT_EQ(h.refuse(annotation(4, "msg_other", "{}")), "Responses message item changed provider identity.");
    // An item that was opened and completed without content is closed all the same, so later text
    // or refusals for it are refused.
    h.feed(item_started(9, Kind::message, "msg_closed"));
    h.feed(item_completed(9, Kind::message, "msg_closed"));
    EXPECT_EQ(h.refuse(ptext(9, "msg_closed", "late")), "Responses content arrived after message completion.");
    EXPECT_EQ(h.refuse(prefusal(9, "msg_closed", "late")), "Responses content arrived after message completion.");
}

// An annotation can be the first thing known of a message. It then opens the item and announces an
// empty text part, so that the client has something to attach it to.
TEST(ResponsesMessage, AnnotationsBeforeTextAnnounceThePartAndCountFromZero) {
    Harness h;
    h.start();
    auto first = h.feed(annotation(0, "msg_p", R"({"type":"file_citation","index":3,"file_id":"f1"})"));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], frame("response.output_item.added", 2,
                              "\"output_index\":0,\"item\":" + message_item("msg_p", "in_progress")));
    EXPECT_EQ(first[1], frame("response.content_part.added", 3, at("msg_p", 0) + ",\"part\":" + kEmptyText));
    // The annotation_index is the encoder's own count for the message. The index 3 inside the
    // annotation belongs to the provider and passes through untouched.
    EXPECT_EQ(first[2], frame("response.output_text.annotation.added", 4,
                              at("msg_p", 0) +
                                  R"(,"annotation_index":0,"annotation":{"type":"file_citation","index":3,"file_id":"f1"})"));
    h.feed(ptext(0, "msg_p", "text"));
    auto second = h.feed(annotation(0, "msg_p", "7"));  // any JSON value is accepted
    ASSERT_EQ(second.size(), 1u);
    // Number 6 follows because the text delta between the two annotations took 5. The part was
    // announced before, so that delta sent no other frame.
    EXPECT_EQ(second[0], frame("response.output_text.annotation.added", 6,
                               at("msg_p", 0) + R"(,"annotation_index":1,"annotation":7)"));
    auto closing = h.feed(completed());
    ASSERT_EQ(closing.size(), 4u);
    const std::string part =
        R"({"type":"output_text","text":"text","annotations":[{"type":"file_citation","index":3,"file_id":"f1"},7]})";
    // Both annotations return in the part in the order of arrival, the bare 7 included.
    EXPECT_EQ(closing[1], frame("response.content_part.done", 8, at("msg_p", 0) + ",\"part\":" + part));

    Harness d;
    d.start();
    // The message is completed without content, to show that annotations have their own refusal
    // text for a closed item.
    d.feed(item_started(1, Kind::message, "msg_d"));
    d.feed(item_completed(1, Kind::message, "msg_d"));
    EXPECT_EQ(d.refuse(annotation(1, "msg_d", "{}")), "Responses annotation arrived after message completion.");

    Harness r;
    r.start();
    r.feed(prefusal(1, "msg_r", "no"));
    EXPECT_EQ(r.refuse(annotation(1, "msg_r", "{}")), "Responses annotation cannot attach to a refusal part.");
    // The message still holds a refusal, yet the complaint is about the JSON: the annotation is
    // parsed before it is matched with a part.
    EXPECT_EQ(r.refuse(annotation(1, "msg_r", "{")), "Responses text annotation is not valid JSON.");
}

// Members are not sorted: z stays before a, and y before b in the inner object.
TEST(ResponsesMessage, AnnotationMembersKeepTheirOrder) {
    Harness h;
    h.start();
    auto frames = h.feed(annotation(0, "msg_p", R"({"z":1,"a":{"y":2,"b":3}})"));
    // The third frame is the annotation, after those that open the item and its part.
    EXPECT_NE(frames[2].find(R"("annotation":{"z":1,"a":{"y":2,"b":3}})"), std::string::npos);
}

// A search with two results and a citation function that does look for the markers. Result i is
// cited by the marker "[i+1]", at its first occurrence, with an end offset one past the bracket.
encode_responses::WebSearch citing_search() {
    encode_responses::WebSearch search;
    search.query = "q";
    search.requests = 1;
    search.results = {{"https://a.example/", "A"}, {"https://b.example/", "B"}};
    search.url_citations = [](std::string_view text, const std::vector<encode_responses::WebSearchSource>& results) {
        std::vector<bj::value> found;
        for (std::size_t i = 0; i < results.size(); ++i) {
            std::string marker = "[" + std::to_string(i + 1) + "]";
            auto at = text.find(marker);
            // A result the text does not mention gives no citation.
            if (at == std::string_view::npos) continue;
            found.push_back(bj::object{{"type", "url_citation"},
                                       {"url", results[i].url},
                                       {"title", results[i].title},
                                       {"start_index", at},
                                       {"end_index", at + marker.size()}});
        }
        return found;
    };
    return search;
}

// Citations can be found only in the whole text, so they wait until the message closes.
TEST(ResponsesMessage, WebSearchCitationsAttachWhenTheInferredMessageCloses) {
    Harness h;
    h.encoder.web_search = citing_search();
    // The web search item takes output 0 and two more frames than a plain start, so the message is
    // output 1 and begins at number 4.
    h.start();  // frames 0..3 (the web search item is output 0)
    h.feed(text("See [1] and [2]."));  // 4, 5, 6
    auto closing = h.feed(completed());
    // In "See [1] and [2]." the first marker covers 4 to 7 and the second 12 to 15.
    const std::string a1 =
        R"({"type":"url_citation","url":"https://a.example/","title":"A","start_index":4,"end_index":7})";
    const std::string a2 =
        R"({"type":"url_citation","url":"https://b.example/","title":"B","start_index":12,"end_index":15})";
    ASSERT_EQ(closing.size(), 6u);
    // The annotations go out before the text is done. Sent later, they would follow a done frame
    // for a part that already contains them.
    EXPECT_EQ(closing[0], frame("response.output_text.annotation.added", 7,
                                at(M, 1) + ",\"annotation_index\":0,\"annotation\":" + a1));
    EXPECT_EQ(closing[1], frame("response.output_text.annotation.added", 8,
                                at(M, 1) + ",\"annotation_index\":1,\"annotation\":" + a2));
    EXPECT_EQ(closing[2], frame("response.output_text.done", 9, at(M, 1) + R"(,"text":"See [1] and [2].","logprobs":[])"));
    const std::string part =
        R"({"type":"output_text","text":"See [1] and [2].","annotations":[)" + a1 + "," + a2 + "]}";
    EXPECT_EQ(closing[3], frame("response.content_part.done", 10, at(M, 1) + ",\"part\":" + part));
    EXPECT_EQ(closing[4], frame("response.output_item.done", 11,
                                "\"output_index\":1,\"item\":" + message_item(M, "completed", "[" + part + "]")));

    // A provider message gets none; without a web search the inferred one gets none either.
    Harness p;
    p.encoder.web_search = citing_search();
    p.start();
    p.feed(ptext(0, "msg_p", "See [1]."));
    // The marker is in the text, but the first closing frame is already the text's own: no
    // annotation came before it.
    auto provider_closing = p.feed(completed());
    EXPECT_EQ(event_name(provider_closing[0]), "response.output_text.done");
    Harness n;
    n.start();
    n.feed(text("See [1]."));
    EXPECT_EQ(event_name(n.feed(completed())[0]), "response.output_text.done");
}

// The token names the phase in the tests below, so a record that ends up in the wrong frame is
// seen at once.
bj::value records(std::string_view token) {
    return bj::array{bj::object{{"token", token}, {"logprob", -0.5}, {"bytes", bj::array{72}}, {"top_logprobs", bj::array{}}}};
}

// Records name the phase they belong to, and each phase has its own place in the output. The five
// places are filled with different tokens here.
TEST(ResponsesLogprobs, RecordsAttachToTheTextPartAtEachLifecyclePhase) {
    Harness h;
    h.start();
    h.feed(item_started(0, Kind::message, "msg_p"));  // 2
    h.feed(ptext(0, "msg_p", "H"));                    // 3, 4
    const std::string d = compact(records("delta"));
    // Delta records are sent at once, in a delta frame with empty text, since the text they belong
    // to may already be out.
    auto delta = h.feed(logprobs(0, "msg_p", "delta", records("delta")));
    ASSERT_EQ(delta.size(), 1u);
    EXPECT_EQ(delta[0], frame("response.output_text.delta", 5, at("msg_p", 0) + ",\"delta\":\"\",\"logprobs\":" + d));
    // The other four are held without a frame until their phase comes.
    for (std::string phase : {"text_done", "content_part_done", "item_done", "terminal"})
        EXPECT_TRUE(h.feed(logprobs(0, "msg_p", phase, records(phase))).empty()) << phase;
    auto closing = h.feed(item_completed(0, Kind::message, "msg_p"));
    // Completing the item gives three frames and no response. The first three held phases show up
    // in them in turn; the terminal records are still held.
    ASSERT_EQ(closing.size(), 3u);
    EXPECT_EQ(closing[0], frame("response.output_text.done", 6,
                                at("msg_p", 0) + ",\"text\":\"H\",\"logprobs\":" + compact(records("text_done"))));
    EXPECT_EQ(closing[1],
              frame("response.content_part.done", 7,
                    at("msg_p", 0) + R"(,"part":{"type":"output_text","text":"H","annotations":[],"logprobs":)" +
                        compact(records("content_part_done")) + "}"));
    EXPECT_EQ(closing[2],
              frame("response.output_item.done", 8,
                    "\"output_index\":0,\"item\":" +
                        message_item("msg_p", "completed",
                                     R"([{"type":"output_text","text":"H","annotations":[],"logprobs":)" +
                                         compact(records("item_done")) + "}]")));
    // After completion only terminal records are taken; they show in the terminal object.
    EXPECT_EQ(h.refuse(logprobs(0, "msg_p", "delta", records("late"))),
              "Responses probabilities arrived after item completion");
    // The later terminal records replace the held ones: the response shows "final" and not
    // "terminal".
    EXPECT_TRUE(h.feed(logprobs(0, "msg_p", "terminal", records("final"))).empty());
    auto response = Harness::terminal_response(h.feed(completed()));
    EXPECT_EQ(compact(response.at("output").as_array()[0].at("content").as_array()[0].at("logprobs")),
              compact(records("final")));
}

// The done frame of the text writes an empty list, while the part and the item leave the member
// out. Clients can tell from this that no records came.
TEST(ResponsesLogprobs, WithoutRecordsThePartsCarryNoLogprobsKey) {
    Harness h;
    h.start();
    h.feed(ptext(0, "msg_p", "H"));
    auto closing = h.feed(completed());
    EXPECT_EQ(closing[1].find("logprobs"), std::string::npos);
    EXPECT_EQ(closing[2].find("logprobs"), std::string::npos);
    EXPECT_NE(closing[0].find(R"("logprobs":[])"), std::string::npos);
}

// Covers records that overtake the announcement of their item.
TEST(ResponsesLogprobs, RecordsFirstInferTheStartThatTheAnnouncementConfirms) {
    Harness h;
    h.start();
    // Three frames, as for a first text delta: the item, the part and the delta with the records.
    auto first = h.feed(logprobs(3, "msg_p", "delta", records("a")));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_EQ(first[0], frame("response.output_item.added", 2,
                              "\"output_index\":0,\"item\":" + message_item("msg_p", "in_progress")));
    EXPECT_EQ(first[1], frame("response.content_part.added", 3, at("msg_p", 0) + ",\"part\":" + kEmptyText));
    // The announcement confirms the inferred start: no second "added"; its phase and status stick.
    EXPECT_TRUE(h.feed(item_started(3, Kind::message, "msg_p", events::ProviderOutputItemStatus::in_progress,
                                    events::MessagePhase::final_answer))
                    .empty());
    // An inferred start can be confirmed once. The next announcement for that index counts as a
    // repeat.
    EXPECT_EQ(h.refuse(item_started(3, Kind::message, "msg_p")),
              "Responses provider output-item index was started twice.");
    auto closing = h.feed(item_completed(3, Kind::message, "msg_p"));
    EXPECT_NE(closing.back().find(R"("phase":"final_answer"})"), std::string::npos);

    Harness other;
    other.start();
    other.feed(logprobs(3, "msg_p", "delta", records("a")));
    // The id must match as well; another id at the same index is refused even though that index
    // was never announced.
    EXPECT_EQ(other.refuse(item_started(3, Kind::message, "msg_other")),
              "Responses provider output-item index was started twice.");
}

// Records belong to text, so a message with just a refusal gets a text part for them.
TEST(ResponsesLogprobs, RecordsOnARefusalOnlyMessageStillAnnounceATextPart) {
    Harness h;
    h.start();
    h.feed(prefusal(0, "msg_p", "no"));
    auto frames = h.feed(logprobs(0, "msg_p", "text_done", records("a")));
    // The records are held for the done frame, so the part is the only thing sent. It takes 5,
    // after the item, the refusal part and the refusal delta.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], frame("response.content_part.added", 5, at("msg_p", 0) + ",\"part\":" + kEmptyText));
    // At closing the text part comes first and the refusal part takes content index 1.
    auto closing = h.feed(completed());
    // The text part closes with 6 and 7, which puts the refusal at 8.
    EXPECT_EQ(event_name(closing[0]), "response.output_text.done");
    EXPECT_EQ(closing[2], frame("response.refusal.done", 8,
                                "\"item_id\":\"msg_p\",\"output_index\":0,\"content_index\":1,\"refusal\":\"no\""));
}

// Two limits of the same size are checked: one for a single batch and one for what a message has
// received in all.
TEST(ResponsesLogprobs, RefusalsAndSizeBounds) {
    Harness h;
    h.start();
    EXPECT_EQ(h.refuse(logprobs(0, "msg_p", "delta", records("a"), 1)),
              "Responses probability records for multipart content are unsupported.");
    // Refused before a message was opened for it, so the encoder is as it was.
    EXPECT_TRUE(h.encoder.slots().empty());
    // Exactly 1 MiB of compact JSON passes; one byte more on the same message does not.
    bj::value exact = bj::array{bj::string(std::string(1'048'576 - 4, 'x'))};
    ASSERT_EQ(compact(exact).size(), 1'048'576u);
    h.feed(logprobs(0, "msg_p", "terminal", exact));
    // The compact text of 0 is one byte. It is refused although terminal records replace those
    // before them: the total counts what was received, not what is kept.
    EXPECT_EQ(h.refuse(logprobs(0, "msg_p", "terminal", bj::value(0))),
              "Responses probability output exceeds the size limit.");
    // One more character gives 1,048,577 bytes. The message is a new one, so the limit for a
    // single batch is what stops it.
    bj::value over = bj::array{bj::string(std::string(1'048'576 - 3, 'x'))};
    EXPECT_EQ(h.refuse(logprobs(1, "msg_q", "terminal", over)), "Responses probability records exceed the size limit.");
    // The message opened by the refused batch stays (its frame was lost with the error).
    EXPECT_EQ(h.encoder.slots().size(), 2u);
}

// The phase comes with the announcement and has to appear in the added item as well as in the
// final one.
TEST(ResponsesMessage, PhaseRendersAfterContentInEveryItem) {
    Harness h;
    h.start();
    auto added = h.feed(item_started(0, Kind::message, "msg_p", std::nullopt, events::MessagePhase::final_answer));
    // An announced message gets its item frame alone; the part waits for content.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0], frame("response.output_item.added", 2,
                              "\"output_index\":0,\"item\":" +
                                  message_item("msg_p", "in_progress", "[]", R"(,"phase":"final_answer")")));
    auto closing = h.feed(completed());
    // No content came, so the item in the final response has an empty list followed by the phase.
    EXPECT_EQ(closing.back().find(R"("content":[],"phase":"final_answer"})") != std::string::npos, true);
}

}  // namespace
}  // namespace qvn::responses_test
