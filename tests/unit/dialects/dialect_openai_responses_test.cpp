/*
 * Feeds hand-written OpenAI Responses frames to a Normalizer and compares events, failures,
 * retained state and diagnostic lines with exact expected values. Small builders assemble the JSON
 * frames, the run helpers feed them in order until one fails, and the events come back as one
 * compact JSON array, so a difference in order, key or value shows up in a text comparison.
 * Failures reported by feed itself are kept apart from failures that the provider declares, which
 * arrive as ordinary failed events. Tests that need more than the events keep their own
 * Normalizer, so they can preset counters before a run or read its state afterwards.
 */
#include "dialects/dialects.hpp"
#include "framing/frame_decoder.hpp"
#include "dialects/openai/hosted.hpp"
#include "json/diag.hpp"
#include "json/writer.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "base/latin1.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"

#include "support/stream_corpus.hpp"

#include "state_access.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace qvn;
using dialects::Dialect;
using dialects::Events;
using dialects::Normalizer;
using dialects::StateAccess;
using dialects::openai::ResponsesStep;
namespace bj = boost::json;

namespace dialect_openai_responses_test {

using qvn::test::DiagCapture;

// Builds the whole captured line, prefix and closing newline included, because tests compare
// captured lines by equality. The JSON is pasted as given, so its members must stand in the order
// in which the diagnostics write them.
std::string diag_line(std::string_view json) { return std::string(diag::kPrefix) + std::string(json) + "\n"; }

// Leaves the event name absent unless a test gives one, so in most frames here the "type" inside
// the JSON alone decides how the frame is handled. The data is passed as raw text, which lets a
// test send broken JSON or a plain marker such as [DONE].
dialects::Frame frame(std::string data, std::optional<std::string> event = std::nullopt) {
    return dialects::Frame{std::move(data), std::move(event)};
}

// Renders the list in order as one compact array. An empty list gives "[]", and tests compare the
// text exactly, so a changed key order counts as a difference as well as a changed value.
std::string views(const Events& list) {
    bj::array out;
    for (const auto& event : list) out.emplace_back(events::simplified_event(event));
    return encode::compact_json(out);
}

// Feeds frames until one fails: the views of every event produced, and the failure if any.
struct Outcome {
    // Holds the events of the frames that passed, as one JSON array. A frame that fails returns an
    // error in place of a list, so nothing of that frame appears here.
    std::string events;
    // Empty when every frame was accepted. A provider error that becomes a failed event leaves
    // this empty too, because feed succeeded in that case.
    std::optional<errors::Failure> failure;
};

// Takes the Normalizer by reference so that the caller can set counters before the run and read
// state after it. Calling this again with the same object continues the same stream. It does not
// signal the end of the stream, so events that belong to on_stream_end are absent from the result.
Outcome run(Normalizer& n, const std::vector<std::string>& frames) {
    bj::array all;
    for (const auto& data : frames) {
        auto result = n.feed(frame(data));
        // Stops at the first failure, keeping the events gathered so far and moving the error out
        // of the result. Frames after the failing one are not fed, so a case that expects a
        // failure must put the offending frame last.
        if (!result) return Outcome{encode::compact_json(all), std::move(result.error())};
        for (const auto& event : *result) all.emplace_back(events::simplified_event(event));
    }
    return Outcome{encode::compact_json(all), std::nullopt};
}

// Starts from a fresh Normalizer, so no output index, tool call or byte count carries over from
// one case to another.
Outcome run(const std::vector<std::string>& frames) {
    Normalizer n(Dialect::openai_responses);
    return run(n, frames);
}

// Turns the failure into "class: message" so that one string comparison covers both. Without a
// failure it returns a text that lists the events, so an expectation that did not hold prints what
// the stream produced and the empty optional is not dereferenced.
std::string failure_of(const std::vector<std::string>& frames) {
    Outcome result = run(frames);
    if (!result.failure) return "no failure; events " + result.events;
    return std::string(errors::failure_class_name(result.failure->failure_class)) + ": " +
           result.failure->safe_message;
}

// ---- frame builders for the common shapes ----

std::string added(std::uint32_t index, std::string item) {
    // Pastes the item in as JSON rather than as a quoted string, so callers pass a complete
    // object. For example, index 0 with kMessage ends in
    // "output_index":0,"item":{"type":"message",...}}. Malformed items can be passed the same way
    // to provoke a failure.
    return R"({"type":"response.output_item.added","output_index":)" + std::to_string(index) + R"(,"item":)" + item +
           "}";
}
// Mirrors the start builder with the other type name. The index ties the two frames together, so a
// normal pair uses the same number in both, and tests that feed this frame alone cover a
// completion without a start.
std::string done(std::uint32_t index, std::string item) {
    return R"({"type":"response.output_item.done","output_index":)" + std::to_string(index) + R"(,"item":)" + item +
           "}";
}
// The id and the text go between quotes without escaping, so a quote or backslash in either must
// already be escaped for JSON by the caller. The content index is fixed at 0.
std::string text_delta(std::uint32_t index, std::string item_id, std::string text) {
    return R"({"type":"response.output_text.delta","output_index":)" + std::to_string(index) + R"(,"item_id":")" +
           item_id + R"(","content_index":0,"delta":")" + text + R"("})";
}
// Takes the members of the response object without the surrounding braces. An argument replaces
// the default entirely: passing only a "usage" member produces a response with no "status", which
// several cases rely on, since a missing status still counts as completed.
std::string completed(std::string response_members = R"("status":"completed")") {
    return R"({"type":"response.completed","response":{)" + response_members + "}}";
}

// Carries the status in_progress, which is copied into the start event. An item that is started by
// a text delta instead has no status key in its start event, so the two ways of starting can be
// told apart in the expected text.
const std::string kMessage = R"({"type":"message","id":"msg_1","status":"in_progress","role":"assistant","content":[]})";
// Uses the same id as the start item, as a completion with another id or type is refused. The text
// "Hi" in its content produces no text event of its own: in the usage sequence the streamed pieces
// are "Hel" and "lo", and only those appear.
const std::string kMessageDone =
    R"({"type":"message","id":"msg_1","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Hi"}]})";
// Its "arguments" value is empty, so the start yields a tool_call_started event without an
// arguments event. A start whose arguments are not empty yields the text at once as a
// tool_arguments_delta.
const std::string kFunction =
    R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":"","status":"in_progress"})";
// The arguments land inside a JSON string, so inner quotes must reach this function already
// escaped. Passing {\"a\": in a raw literal decodes to the five characters {"a": after the frame
// is parsed. The status parameter exists so that a cut call can be declared either completed or
// incomplete.
std::string function_done(std::string arguments, std::string status = "completed") {
    return R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","arguments":")" + arguments +
           R"(","status":")" + status + R"("})";
}
// Carries one fragment, escaped by the caller in the same way as the final arguments. Fragments
// need not be valid JSON one by one; their concatenation has to equal the text that the done
// frames repeat.
std::string arguments_delta(std::uint32_t index, std::string item_id, std::string text) {
    return R"({"type":"response.function_call_arguments.delta","output_index":)" + std::to_string(index) +
           R"(,"item_id":")" + item_id + R"(","delta":")" + text + R"("})";
}
// Has no "action" member, unlike the completed form. The events carry the whole item as text, so
// the difference shows which of the two objects an event was built from.
const std::string kWebSearch = R"({"type":"web_search_call","id":"ws_1","status":"in_progress"})";
// Adds the action, so a completion event built from the done frame can be recognised. When the
// item is closed by a terminal frame or by the end of the stream, the event repeats the start
// object instead, with its in_progress status.
const std::string kWebSearchDone =
    R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q"}})";


// ---- frame entry ----

TEST(ResponsesFrameEntry, DoneMarkerFailsEvenAfterOutput) {
    // The stream first yields text, so the test covers a marker that arrives after usable output.
    // Neither earlier output nor the marker makes up for a missing terminal event: the marker is a
    // malformed response.
    Normalizer n(Dialect::openai_responses);
    ASSERT_TRUE(n.feed(frame(text_delta(0, "msg_1", "Hi"))));
    auto result = n.feed(frame("[DONE]"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_EQ(result.error().safe_message, "OpenAI Responses stream ended before a terminal event");
    // The two flags differ on purpose: the request may move to another deployment, but it is not
    // to be repeated on the same one. The repeated-start test further down expects the same pair.
    EXPECT_TRUE(result.error().failover_eligible);
    EXPECT_FALSE(result.error().retryable_same_deployment);
}

// Covers where the frame type is read from, in order of preference. Each part uses its own
// Normalizer because a terminal event changes the state, and the event names are chosen so that
// taking the wrong source would produce a different list of events.
TEST(ResponsesFrameEntry, TypeComesFromTheObjectThenTheEventName) {
    Normalizer n(Dialect::openai_responses);
    // No "type": the event name decides.
    auto named = n.feed(frame(R"({"response":{"status":"completed"}})", "response.completed"));
    ASSERT_TRUE(named);
    EXPECT_EQ(views(*named), R"([{"kind":"completed"}])");

    // A text "type" wins over the event name.
    Normalizer m(Dialect::openai_responses);
    auto typed = m.feed(frame(R"({"type":"response.created","response":{}})", "response.completed"));
    ASSERT_TRUE(typed);
    // response.created yields nothing, whereas the event name given with it would have yielded a
    // completed event. The empty list together with the unset terminal flag therefore proves that
    // the type inside the object was used.
    EXPECT_TRUE(typed->empty());
    EXPECT_FALSE(m.terminal_seen());

    // A "type" that is not text falls back to the event name.
    Normalizer k(Dialect::openai_responses);
    auto fallback = k.feed(frame(R"({"type":7,"response":{"status":"completed"}})", "response.completed"));
    ASSERT_TRUE(fallback);
    EXPECT_EQ(views(*fallback), R"([{"kind":"completed"}])");

    // Neither, or an empty event name: nothing.
    for (std::optional<std::string> event : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // An absent name and an empty one must behave alike. The frame holds a response that would
        // complete the stream if the type were known, so the empty result shows that the type is
        // not guessed from the other members.
        Normalizer e(Dialect::openai_responses);
        auto nothing = e.feed(frame(R"({"response":{"status":"completed"}})", event));
        ASSERT_TRUE(nothing);
        EXPECT_TRUE(nothing->empty());
    }
}

// Frames of these types are accepted without effect rather than refused, so provider events that
// need no handling do not break a stream. The last name differs from a known type only in its
// capital letters, which pins that the comparison respects case.
TEST(ResponsesFrameEntry, UnlistedTypesChangeNothing) {
    for (std::string type : {"response.created", "response.in_progress", "response.content_part.added",
                             "response.refusal.done", "response.reasoning_summary_part.added",
                             "response.reasoning_summary_part.done", "response.queued", "Response.Completed"}) {
        Normalizer n(Dialect::openai_responses);
        // The frame carries an output index and an item id, so a handler that ran by mistake would
        // have what it needs to register an item. The check on output_items below would catch that
        // even if no event came out.
        auto result = n.feed(frame(R"({"type":")" + type + R"(","output_index":0,"item_id":"x"})"));
        ASSERT_TRUE(result) << type;
        EXPECT_TRUE(result->empty()) << type;
        EXPECT_TRUE(n.step<ResponsesStep>()->output_items().empty()) << type;
        EXPECT_FALSE(n.terminal_seen()) << type;
    }
}

TEST(ResponsesFrameEntry, DataThatIsNotAnObject) {
    DiagCapture capture;
    Normalizer n(Dialect::openai_responses);
    // The object is cut after its first member, so the text fails in the JSON parser before any
    // type is looked at.
    auto broken = n.feed(frame(R"({"type":"response.output_text.delta",)"));
    ASSERT_FALSE(broken);
    // Only the fixed beginning is compared, as the rest of the message depends on the parser.
    // Invalid JSON also leaves exactly one diagnostic line, which the next checks look for by its
    // event name.
    EXPECT_TRUE(broken.error().safe_message.starts_with("provider stream event is not valid JSON: "))
        << broken.error().safe_message;
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_NE(capture.lines[0].find("\"malformed_stream_frame\""), std::string::npos);

    Normalizer m(Dialect::openai_responses);
    // This is valid JSON, and the element inside would complete a stream if it stood alone. The
    // array is refused as a whole, with a message of its own, and is not unwrapped.
    auto array = m.feed(frame(R"([{"type":"response.completed"}])"));
    ASSERT_FALSE(array);
    EXPECT_EQ(array.error().safe_message, "provider stream event must be a JSON object");
}

// ---- whole sequences: the events each stream yields ----

TEST(ResponsesSequences, EventsOfRepresentativeStreams) {
    // One row is one complete stream, fed to a fresh Normalizer. The name is what a failing
    // comparison prints, so it states the behaviour that the row pins.
    struct Case {
        std::string name;
        std::vector<std::string> frames;
        // The full array of simplified events. The adjacent raw literals join into one string,
        // with the opening bracket in the first piece and the closing one in the last, so adding
        // an event also means moving a comma or a bracket.
        std::string expected;
    };
    // Some rules run through the rows. A delta for an unknown index starts its item first. A
    // terminal frame closes open items, then reports usage, then gives the verdict. A tool call
    // whose arguments stop in the middle gets its item completion but no tool_call_completed, and
    // a completed answer then ends as incomplete. For instance, the single fragment {"a": with
    // status completed ends in {"kind":"incomplete"}. Summary or argument text repeated in a done
    // frame is not sent again.
    const std::vector<Case> cases = {
        {"message with usage",
         {R"({"type":"response.created","response":{"id":"resp_1","status":"in_progress"}})", added(0, kMessage),
          text_delta(0, "msg_1", "Hel"), text_delta(0, "msg_1", "lo"), done(0, kMessageDone),
          completed(R"("status":"completed","usage":{"input_tokens":5,"output_tokens":2,"total_tokens":7})")},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1","status":"in_progress"},)"
         R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_1","text":"Hel"},)"
         R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_1","text":"lo"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":"completed"},)"
         R"({"kind":"usage","input_tokens":5,"output_tokens":2,"cached_input_tokens":null,"reasoning_tokens":null},)"
         R"({"kind":"completed"}])"},
        {"text before its item is announced, closed at completion",
         {text_delta(0, "msg_1", "Hi"), completed()},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1"},)"
         R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_1","text":"Hi"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":"completed"},)"
         R"({"kind":"completed"}])"},
        {"message phase on start and completion; done without start announces with no status",
         {done(1, R"({"type":"message","id":"msg_2","status":"completed","phase":"final_answer"})"),
          added(0, R"({"type":"message","id":"msg_1","phase":"commentary"})")},
         R"([{"kind":"provider_output_item_started","output_index":1,"item_type":"message","item_id":"msg_2","phase":"final_answer"},)"
         R"({"kind":"provider_output_item_completed","output_index":1,"item_type":"message","item_id":"msg_2","status":"completed","phase":"final_answer"},)"
         R"({"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1","phase":"commentary"}])"},
        {"refusal after text fails the completed answer",
         {added(0, kMessage), text_delta(0, "msg_1", "I"),
          R"({"type":"response.refusal.delta","output_index":0,"item_id":"msg_1","delta":""})", completed()},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1","status":"in_progress"},)"
         R"({"kind":"provider_text_delta","output_index":0,"item_id":"msg_1","text":"I"},)"
         R"({"kind":"provider_refusal_delta","output_index":0,"item_id":"msg_1","text":""},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":"completed"},)"
         R"({"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request"}])"},
        {"annotation binds its message and carries the compact object",
         {R"({"type":"response.output_text.annotation.added","output_index":0,"item_id":"msg_1","content_index":0,"annotation_index":3,"annotation":{"type":"url_citation","url":"https://e.example/a","start_index":0,"end_index":4}})"},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1"},)"
         R"({"kind":"provider_text_annotation","output_index":0,"item_id":"msg_1","annotation":"{\"type\":\"url_citation\",\"url\":\"https://e.example/a\",\"start_index\":0,\"end_index\":4}"}])"},
        {"reasoning summary streamed, repeated at done, encrypted content at item done",
         {added(0, R"({"type":"reasoning","id":"rs_1","summary":[]})"),
          R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"rs_1","delta":"Think"})",
          R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"rs_1","delta":"ing"})",
          R"({"type":"response.reasoning_summary_text.done","output_index":0,"summary_index":0,"item_id":"rs_1","text":"Thinking"})",
          R"({"type":"response.reasoning_summary_text.done","output_index":0,"summary_index":1,"item_id":"rs_1","text":"Second"})",
          done(0, R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"ignored"}],"encrypted_content":"gAAA"})")},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"reasoning","item_id":"rs_1"},)"
         R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":0,"item_id":"rs_1","text":"Think"},)"
         R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":0,"item_id":"rs_1","text":"ing"},)"
         R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":1,"item_id":"rs_1","text":"Second"},)"
         R"({"kind":"encrypted_reasoning","output_index":0,"item_id":"rs_1","encrypted_content":"gAAA"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"reasoning","item_id":"rs_1"}])"},
        {"empty summary delta binds nothing; empty encrypted content gives nothing",
         {R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"rs_1","delta":""})",
          R"({"type":"response.reasoning_summary_text.done","output_index":0,"summary_index":0,"item_id":"rs_1","text":""})",
          done(0, R"({"type":"reasoning","id":"rs_1","encrypted_content":"","status":"completed"})")},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"reasoning","item_id":"rs_1"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"reasoning","item_id":"rs_1","status":"completed"}])"},
        {"function call: fragments, equal final text, completion",
         {added(0, kFunction), arguments_delta(0, "fc_1", R"({\"city\":)"), arguments_delta(0, "fc_1", R"(\"Paris\"})"),
          R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_1","arguments":"{\"city\":\"Paris\"}"})",
          done(0, function_done(R"({\"city\":\"Paris\"})")), completed()},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"in_progress"},)"
         R"({"kind":"tool_call_started","index":0,"call_id":"call_1","name":"lookup"},)"
         R"({"kind":"tool_arguments_delta","index":0,"text":"{\"city\":"},)"
         R"({"kind":"tool_arguments_delta","index":0,"text":"\"Paris\"}"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"completed"},)"
         R"({"kind":"tool_call_completed","index":0,"call_id":"call_1","name":"lookup","raw_arguments":"{\"city\":\"Paris\"}","item_id":"fc_1","status":"completed"},)"
         R"({"kind":"completed"}])"},
        {"function call without fragments: the final text once",
         {added(0, kFunction),
          R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_1","arguments":"{}"})",
          done(0, function_done("{}"))},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"in_progress"},)"
         R"({"kind":"tool_call_started","index":0,"call_id":"call_1","name":"lookup"},)"
         R"({"kind":"tool_arguments_delta","index":0,"text":"{}"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"completed"},)"
         R"({"kind":"tool_call_completed","index":0,"call_id":"call_1","name":"lookup","raw_arguments":"{}","item_id":"fc_1","status":"completed"}])"},
        {"function call with initial arguments, namespace and caller",
         {added(2, R"({"type":"function_call","id":"fc_9","call_id":"call_9","name":"get","namespace":"files","caller":{"type":"agent","id":"a"},"arguments":"{\"p\":1}"})"),
          done(2, R"({"type":"function_call","id":"fc_9","call_id":"call_9","name":"get","namespace":"files","caller":{"id":"a","type":"agent"},"arguments":"{\"p\":1}"})")},
         R"([{"kind":"provider_output_item_started","output_index":2,"item_type":"function_call","item_id":"fc_9"},)"
         R"({"kind":"tool_call_started","index":2,"call_id":"call_9","name":"get","namespace":"files","caller":{"type":"agent","id":"a"}},)"
         R"({"kind":"tool_arguments_delta","index":2,"text":"{\"p\":1}"},)"
         R"({"kind":"provider_output_item_completed","output_index":2,"item_type":"function_call","item_id":"fc_9"},)"
         R"({"kind":"tool_call_completed","index":2,"call_id":"call_9","name":"get","raw_arguments":"{\"p\":1}","namespace":"files","caller":{"type":"agent","id":"a"},"item_id":"fc_9"}])"},
        {"custom tool call: free text input, incomplete status still completes",
         {added(1, R"({"type":"custom_tool_call","id":"ct_1","call_id":"call_c","name":"shell","input":""})"),
          R"({"type":"response.custom_tool_call_input.delta","output_index":1,"item_id":"ct_1","delta":"ls -"})",
          R"({"type":"response.custom_tool_call_input.delta","output_index":1,"item_id":"ct_1","delta":"la"})",
          R"({"type":"response.custom_tool_call_input.done","output_index":1,"item_id":"ct_1","input":"ls -la"})",
          done(1, R"({"type":"custom_tool_call","id":"ct_1","call_id":"call_c","name":"shell","input":"ls -la","status":"incomplete"})")},
         R"([{"kind":"provider_output_item_started","output_index":1,"item_type":"custom_tool_call","item_id":"ct_1"},)"
         R"({"kind":"tool_call_started","index":1,"call_id":"call_c","name":"shell","custom":true},)"
         R"({"kind":"tool_arguments_delta","index":1,"text":"ls -"},)"
         R"({"kind":"tool_arguments_delta","index":1,"text":"la"},)"
         R"({"kind":"provider_output_item_completed","output_index":1,"item_type":"custom_tool_call","item_id":"ct_1","status":"incomplete"},)"
         R"({"kind":"tool_call_completed","index":1,"call_id":"call_c","name":"shell","raw_arguments":"ls -la","item_id":"ct_1","status":"incomplete"}])"},
        {"function call cut with status completed is dropped; the answer ends incomplete",
         {added(0, kFunction), arguments_delta(0, "fc_1", R"({\"a\":)"), done(0, function_done(R"({\"a\":)")),
          completed()},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"in_progress"},)"
         R"({"kind":"tool_call_started","index":0,"call_id":"call_1","name":"lookup"},)"
         R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"completed"},)"
         R"({"kind":"incomplete"}])"},
        {"function call cut with status incomplete is dropped silently",
         {added(0, kFunction), arguments_delta(0, "fc_1", R"({\"a\":)"),
          done(0, function_done(R"({\"a\":)", "incomplete")),
          R"({"type":"response.incomplete","response":{"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}}})"},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"in_progress"},)"
         R"({"kind":"tool_call_started","index":0,"call_id":"call_1","name":"lookup"},)"
         R"({"kind":"tool_arguments_delta","index":0,"text":"{\"a\":"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"incomplete"},)"
         R"({"kind":"incomplete"}])"},
        {"open function call at completion takes the closing status and completes",
         {added(0, kFunction), arguments_delta(0, "fc_1", R"({})"), completed()},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"in_progress"},)"
         R"({"kind":"tool_call_started","index":0,"call_id":"call_1","name":"lookup"},)"
         R"({"kind":"tool_arguments_delta","index":0,"text":"{}"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"completed"},)"
         R"({"kind":"tool_call_completed","index":0,"call_id":"call_1","name":"lookup","raw_arguments":"{}","item_id":"fc_1","status":"completed"},)"
         R"({"kind":"completed"}])"},
        {"open function call without arguments at an incomplete answer is dropped",
         {added(0, kFunction),
          R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":3,"output_tokens":9}}})"},
         R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"in_progress"},)"
         R"({"kind":"tool_call_started","index":0,"call_id":"call_1","name":"lookup"},)"
         R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"function_call","item_id":"fc_1","status":"incomplete"},)"
         R"({"kind":"usage","input_tokens":3,"output_tokens":9,"cached_input_tokens":null,"reasoning_tokens":null},)"
         R"({"kind":"incomplete"}])"},
        {"hosted item: start, progress, completion, late progress dropped",
         {added(0, kWebSearch),
          R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_1","sequence_number":4})",
          R"({"type":"response.code_interpreter_call_code.delta","output_index":0,"delta":"x"})",
          done(0, kWebSearchDone),
          R"({"type":"response.web_search_call.completed","output_index":0,"item_id":"ws_1"})"},
         R"([{"kind":"hosted_tool_item_started","output_index":0,"item_id":"ws_1","item_type":"web_search_call","item":"{\"type\":\"web_search_call\",\"id\":\"ws_1\",\"status\":\"in_progress\"}"},)"
         R"({"kind":"hosted_tool_item_progress","output_index":0,"item_id":"ws_1","event_type":"response.web_search_call.searching","payload":"{\"type\":\"response.web_search_call.searching\",\"output_index\":0,\"item_id\":\"ws_1\",\"sequence_number\":4}"},)"
         R"({"kind":"hosted_tool_item_progress","output_index":0,"item_id":"ws_1","event_type":"response.code_interpreter_call_code.delta","payload":"{\"type\":\"response.code_interpreter_call_code.delta\",\"output_index\":0,\"delta\":\"x\"}"},)"
         R"({"kind":"hosted_tool_item_completed","output_index":0,"item_id":"ws_1","item_type":"web_search_call","item":"{\"type\":\"web_search_call\",\"id\":\"ws_1\",\"status\":\"completed\",\"action\":{\"type\":\"search\",\"query\":\"q\"}}"}])"},
        {"open message and hosted item closed at completion, message first",
         {added(0, kWebSearch), added(1, kMessage), text_delta(1, "msg_1", "ok"),
          completed(R"("status":"completed","usage":{"input_tokens":1,"output_tokens":1})")},
         R"([{"kind":"hosted_tool_item_started","output_index":0,"item_id":"ws_1","item_type":"web_search_call","item":"{\"type\":\"web_search_call\",\"id\":\"ws_1\",\"status\":\"in_progress\"}"},)"
         R"({"kind":"provider_output_item_started","output_index":1,"item_type":"message","item_id":"msg_1","status":"in_progress"},)"
         R"({"kind":"provider_text_delta","output_index":1,"item_id":"msg_1","text":"ok"},)"
         R"({"kind":"provider_output_item_completed","output_index":1,"item_type":"message","item_id":"msg_1","status":"completed"},)"
         R"({"kind":"hosted_tool_item_completed","output_index":0,"item_id":"ws_1","item_type":"web_search_call","item":"{\"type\":\"web_search_call\",\"id\":\"ws_1\",\"status\":\"in_progress\"}"},)"
         R"({"kind":"usage","input_tokens":1,"output_tokens":1,"cached_input_tokens":null,"reasoning_tokens":null},)"
         R"({"kind":"completed"}])"},
        {"function_call_output is an opaque hosted item",
         {added(3, R"({"type":"function_call_output","id":"fco_1","call_id":"call_1","output":"42"})")},
         R"([{"kind":"hosted_tool_item_started","output_index":3,"item_id":"fco_1","item_type":"function_call_output","item":"{\"type\":\"function_call_output\",\"id\":\"fco_1\",\"call_id\":\"call_1\",\"output\":\"42\"}"}])"},
        {"response.completed whose status is incomplete",
         {completed(R"("status":"incomplete","incomplete_details":{"reason":"max_output_tokens"})")},
         R"([{"kind":"incomplete"}])"},
        {"incomplete for content filter is a refusal",
         {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"content_filter"}}})"},
         R"([{"kind":"failed","failure_class":"refusal","safe_message":"provider refused the request: content policy","refusal_reason":"content_policy"}])"},
        {"incomplete for another reason",
         {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"length"}}})"},
         R"([{"kind":"failed","failure_class":"provider_internal","safe_message":"provider ended the stream incompletely"}])"},
        {"response.failed with usage: usage then the declared failure",
         {R"({"type":"response.failed","response":{"status":"failed","usage":{"input_tokens":7,"output_tokens":0},"error":{"code":"server_error","message":"The server had an error"}}})"},
         R"([{"kind":"usage","input_tokens":7,"output_tokens":0,"cached_input_tokens":null,"reasoning_tokens":null},)"
         R"({"kind":"failed","failure_class":"provider_internal","safe_message":"provider stream failed"}])"},
        {"response.failed without a response object",
         {R"({"type":"response.failed"})"},
         R"([{"kind":"failed","failure_class":"provider_internal","safe_message":"provider stream failed"}])"},
        {"usage with cached and reasoning details",
         {completed(
             R"("usage":{"input_tokens":20,"input_tokens_details":{"cached_tokens":4},"output_tokens":15,"output_tokens_details":{"reasoning_tokens":8},"total_tokens":35})")},
         R"([{"kind":"usage","input_tokens":20,"output_tokens":15,"cached_input_tokens":4,"reasoning_tokens":8},{"kind":"completed"}])"},
    };
    for (const auto& c : cases) {
        // Lives for one iteration, so each row starts with a new capture. Rows such as those with
        // cut arguments touch paths that write diagnostics, and this table compares only events,
        // so the captured lines are left unread.
        DiagCapture quiet;
        Outcome result = run(c.frames);
        // The message is streamed only when the assertion fails, which is exactly when a failure
        // is present, so the dereference does not touch an empty optional. As this is an EXPECT,
        // the event comparison still runs and shows how far the stream got.
        EXPECT_FALSE(result.failure) << c.name << ": " << result.failure->safe_message;
        EXPECT_EQ(result.events, c.expected) << c.name;
    }
}

// Shows how the failure class is chosen when the provider sends an error frame whose code may sit
// in different places or be missing. The expected messages are fixed texts of the gateway: "Slow
// down" and "bad" from the frames do not appear in them. In the last row there is no code, and the
// wording of the message alone leads to a refusal.
TEST(ResponsesSequences, ErrorFrameCodeSources) {
    struct Case {
        // A single raw frame, as an error frame needs no earlier frames and ends the stream by
        // itself.
        std::string frame;
        std::string expected_failure;  // class: message
    };
    const std::vector<Case> cases = {
        {R"({"type":"error","code":"rate_limit_exceeded","message":"Slow down"})",
         "throttled: provider throttled the request; retry after the delay in the Retry-After header"},
        // The error object's "type" serves as the code when nothing else does.
        {R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})",
         "invalid_request: provider rejected the request; verify the request fields against the model alias capabilities"},
        // An integer code is its decimal text (429 is a throttle status).
        {R"({"type":"error","code":429})",
         "throttled: provider throttled the request; retry after the delay in the Retry-After header"},
        // A fractional code is no code; the nested one is used.
        {R"({"type":"error","code":429.0,"error":{"code":"insufficient_quota"}})",
         "provider_quota: provider account quota or billing is exhausted; ask the gateway operator to fund or enable the provider account"},
        {R"({"type":"error"})", "provider_internal: provider stream failed"},
        {R"({"type":"error","message":"Your request was flagged as violating our usage policy"})",
         "refusal: provider refused the request: content policy"},
    };
    for (const auto& c : cases) {
        DiagCapture quiet;
        Normalizer n(Dialect::openai_responses);
        auto result = n.feed(frame(c.frame));
        // Feed succeeds although the provider reported an error. A well-formed error frame is a
        // valid end of the stream and becomes a failed event, while the error side of the result
        // is left for frames that break the protocol or a limit.
        ASSERT_TRUE(result) << c.frame;
        ASSERT_EQ(result->size(), 1u) << c.frame;
        // The lookup gives a null pointer when the event is of another kind. The assertion that
        // follows stops the test in that case, before the pointer is used.
        const auto* failed = result->front().get_if<events::Event::Failed>();
        ASSERT_NE(failed, nullptr) << c.frame;
        EXPECT_EQ(std::string(errors::failure_class_name(failed->failure.failure_class)) + ": " +
                      failed->failure.safe_message,
                  c.expected_failure)
            << c.frame;
        // An error frame counts as a terminal event, just like response.completed, so the stream
        // is regarded as properly finished.
        EXPECT_TRUE(n.terminal_seen());
    }
}

// The failure carries a separate flag for this rejection, beside its class and message, so that
// code which handles the failure can tell it apart without parsing text. The frame puts the code
// inside the nested error object, with no code at the top level.
TEST(ResponsesSequences, EncryptedContentRejectionIsFlagged) {
    DiagCapture quiet;
    Normalizer n(Dialect::openai_responses);
    auto result = n.feed(frame(
        R"({"type":"error","error":{"code":"invalid_encrypted_content","message":"The encrypted content for item rs_1 could not be verified."}})"));
    ASSERT_TRUE(result);
    const auto* failed = result->front().get_if<events::Event::Failed>();
    ASSERT_NE(failed, nullptr);
    EXPECT_TRUE(failed->failure.encrypted_content_rejected);
}

// The tier must be recorded whatever way the response ends: completed, failed, or with a terminal
// frame that is itself refused. Each shape gets its own Normalizer so that a tier seen earlier
// cannot satisfy a later check.
TEST(ResponsesSequences, ServiceTierIsObservedOnEveryTerminalShape) {
    Normalizer n(Dialect::openai_responses);
    ASSERT_TRUE(n.feed(frame(completed(R"("service_tier":"priority")"))));
    // The tier is read from the step's state, as it does not appear among the events. Both sides
    // are optionals, so an absent tier compares unequal and fails the check without being
    // dereferenced.
    EXPECT_EQ(n.step<ResponsesStep>()->service_tier().tier, std::optional<std::string_view>("priority"));

    DiagCapture quiet;
    Normalizer f(Dialect::openai_responses);
    ASSERT_TRUE(f.feed(frame(R"({"type":"response.failed","response":{"service_tier":"flex"}})")));
    EXPECT_EQ(f.step<ResponsesStep>()->service_tier().tier, std::optional<std::string_view>("flex"));

    // A terminal without a response object still observes an absent tier, then fails.
    Normalizer m(Dialect::openai_responses);
    EXPECT_FALSE(m.feed(frame(R"({"type":"response.completed","response":"done"})")));
    // The feed just above failed because "response" is text and not an object, yet the Normalizer
    // can still be read afterwards. The state is the explicit unobserved value, which differs from
    // having seen some tier.
    EXPECT_EQ(m.step<ResponsesStep>()->service_tier().state, service_tier::ServiceTierObservation::State::unobserved);
}

// Looks at the usage that stays in the frame state after a failed response, not at the events. The
// provider gives input_tokens and a cached count but no output_tokens, and the partial report must
// not be thrown away for that reason.
TEST(ResponsesSequences, UsageEventsAreCumulativeAcrossFrames) {
    DiagCapture quiet;
    Normalizer n(Dialect::openai_responses);
    // A failed response reports part of the usage; the pending usage keeps it.
    Outcome result = run(n, {R"({"type":"response.failed","response":{"usage":{"input_tokens":9,"input_tokens_details":{"cached_tokens":2}}}})"});
    // A response.failed frame is a failed event and not a failure of feed, so this holds even
    // though the answer failed. The usage is then asserted to be present before it is
    // dereferenced.
    ASSERT_FALSE(result.failure);
    ASSERT_TRUE(n.frame().usage());
    EXPECT_EQ(n.frame().usage()->input_tokens, 9u);
    EXPECT_EQ(n.frame().usage()->cached_input_tokens, 2u);
}

// Text already sent to the client cannot be taken back, so a done frame that disagrees changes
// nothing. After "abc" was streamed, "abd" is ignored, and so is "abcdef", although it starts with
// the streamed text: its extra "def" is not sent as a further delta. Each disagreement writes one
// diagnostic line and the stream goes on. Tool arguments are treated more strictly, as a mismatch
// there fails the stream.
TEST(ResponsesSequences, SummaryChangedAtDoneKeepsTheStreamedText) {
    DiagCapture capture;
    Normalizer n(Dialect::openai_responses);
    Outcome result = run(
        n, {R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"rs_1","delta":"abc"})",
            R"({"type":"response.reasoning_summary_text.done","output_index":0,"summary_index":0,"item_id":"rs_1","text":"abd"})",
            R"({"type":"response.reasoning_summary_text.done","output_index":0,"summary_index":0,"item_id":"rs_1","text":"abcdef"})"});
    ASSERT_FALSE(result.failure);
    EXPECT_EQ(result.events,
              R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"reasoning","item_id":"rs_1"},)"
              R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":0,"item_id":"rs_1","text":"abc"}])");
    // The key is the pair of output index and summary index, since one reasoning item can hold
    // several summary parts. The stored text is the streamed one, so the second done frame is
    // again compared with "abc".
    EXPECT_EQ(n.step<ResponsesStep>()->summary_parts().at({0, 0}), "abc");
    ASSERT_EQ(capture.lines.size(), 2u);
    // The line gives byte counts and not the texts. Both have three bytes here, so equal sizes do
    // not mean equal content; in the next line the final size is 6.
    EXPECT_EQ(capture.lines[0], diag_line(R"({"event":"reasoning_summary_changed_at_done","streamed_bytes":3,"final_bytes":3})"));
    EXPECT_EQ(capture.lines[1], diag_line(R"({"event":"reasoning_summary_changed_at_done","streamed_bytes":3,"final_bytes":6})"));
}

// A fragment that arrives after the item's completion is neither refused nor dropped. It yields a
// delta and is added to the stored arguments, while the finished mark stays set. The fragment is a
// single space, so the stored text goes from "{}" to "{} ".
TEST(ResponsesSequences, FragmentsAfterCompletionAreStillAppended) {
    DiagCapture quiet;
    Normalizer n(Dialect::openai_responses);
    Outcome result = run(n, {added(0, kFunction), done(0, function_done("{}")), arguments_delta(0, "fc_1", " ")});
    ASSERT_FALSE(result.failure) << result.failure->safe_message;
    // Only the end of the array is compared, because the events before the late fragment are
    // pinned by the table of sequences. The closing bracket in the expected suffix proves that
    // nothing follows the delta, in particular no second completion.
    EXPECT_TRUE(result.events.ends_with(R"({"kind":"tool_arguments_delta","index":0,"text":" "}])")) << result.events;
    EXPECT_TRUE(n.frame().tools().at(0).finished);
    EXPECT_EQ(n.frame().tools().at(0).arguments, "{} ");
}

// With the setting on, the same records are reported at two points, and the "phase" member tells
// them apart: item_done when the message completes and terminal when the final response repeats
// its output. A consumer that adds them up without looking at the phase would count each token
// twice.
TEST(ResponsesSequences, KeptLogprobRecordsAtItemDoneAndTerminal) {
    Normalizer n(Dialect::openai_responses, {.keep_responses_logprobs = true});
    const std::string item =
        R"({"type":"message","id":"msg_1","status":"completed","content":[{"type":"output_text","text":"Hi","logprobs":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}]}]})";
    // The identical item is used in both places. Its repetition inside the terminal response
    // brings only the second set of records: the item is already complete, so no second completion
    // event appears.
    Outcome result = run(n, {added(0, kMessage), done(0, item), completed(R"("status":"completed","output":[)" + item + "]")});
    ASSERT_FALSE(result.failure) << result.failure->safe_message;
    const std::string records = R"([{"token":"Hi","logprob":-0.5,"bytes":[72,105],"top_logprobs":[]}])";
    // Pins the order too. The item_done records come before the completion of their item, and the
    // terminal records come before the final completed event, so a reader has them by the time it
    // handles either closing event.
    EXPECT_EQ(result.events,
              R"([{"kind":"provider_output_item_started","output_index":0,"item_type":"message","item_id":"msg_1","status":"in_progress"},)"
              R"({"kind":"provider_responses_logprobs","output_index":0,"item_id":"msg_1","content_index":0,"phase":"item_done","records":)" +
                  records +
                  R"(},)"
                  R"({"kind":"provider_output_item_completed","output_index":0,"item_type":"message","item_id":"msg_1","status":"completed"},)"
                  R"({"kind":"provider_responses_logprobs","output_index":0,"item_id":"msg_1","content_index":0,"phase":"terminal","records":)" +
                  records + R"(},{"kind":"completed"}])");

    // Without the setting the records are not read at all.
    Normalizer plain(Dialect::openai_responses);
    // Feeds the same item without its start. A done frame may announce a message by itself, so the
    // absence of records here comes from the setting and not from a refused frame.
    Outcome without = run(plain, {done(0, item)});
    EXPECT_EQ(without.events.find("provider_responses_logprobs"), std::string::npos);
}

// ---- protocol violations: every frame but the last passes, the last fails with the message ----

TEST(ResponsesViolations, MessagesNameWhatBroke) {
    // A row is a stream in which the last frame alone is at fault. The frames before it are there
    // to build the state that makes the last one wrong, such as a started item that is then
    // started again.
    struct Case {
        std::vector<std::string> frames;
        // The message without the failure class, which the loop puts in front. Some messages end
        // with the type that was received, in brackets; a type such as "weird type!" is replaced
        // by "non-identifier", so arbitrary provider text does not reach the message.
        std::string expected;
    };
    // Put before every expected message, so this table fits malformed responses only. Failures of
    // another class, such as the exceeded limits, have tests of their own.
    const std::string kMalformed = "malformed_response: ";
    // Carries {"x":2} and serves three rows: alone it completes a call that was not started, after
    // the fragment {"x":1} it contradicts the streamed text, and as the accepted final text it is
    // contradicted by an item that says {"x":3}.
    const std::string fc_args_done =
        R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_1","arguments":"{\"x\":2}"})";
    // Two boundaries are easy to miss. The index 4294967296 is 2^32, one more than a 32-bit
    // unsigned number can hold, so it gets the range message and not the one about integers. Final
    // arguments are compared as text and not as JSON: {"x": 2} after the fragment {"x":2} is a
    // change because of one space. Where a frame breaks several rules, the expected message also
    // fixes which check comes first.
    const std::vector<Case> cases = {
        // Output items.
        {{text_delta(0, "msg_1", "a"), added(0, kMessage)}, "OpenAI stream repeated an output-item start"},
        {{added(0, kMessage), added(0, kMessage)}, "OpenAI stream repeated an output-item start"},
        {{added(0, R"({"type":"reasoning","id":"rs_1"})"), added(0, R"({"type":"reasoning","id":"rs_1"})")},
         "OpenAI stream repeated an output-item start"},
        {{done(0, kMessageDone), done(0, kMessageDone)}, "OpenAI stream repeated an output-item completion"},
        {{added(0, kMessage), text_delta(0, "msg_2", "a")},
         "OpenAI output item changed identity or type during streaming"},
        {{added(0, kMessage),
          R"({"type":"response.refusal.delta","output_index":0,"item_id":"msg_other","delta":"no"})"},
         "OpenAI output item changed identity or type during streaming"},
        {{added(0, kMessage), done(0, R"({"type":"reasoning","id":"msg_1"})")},
         "OpenAI output item changed identity or type during streaming"},
        {{added(0, kWebSearch), text_delta(0, "ws_1", "a")},
         "OpenAI output item changed identity or type during streaming"},
        {{added(0, kMessage),
          R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"msg_1","delta":""})"},
         "OpenAI output item changed identity or type during streaming"},
        {{R"({"type":"response.output_item.added","output_index":0,"item":"message"})"},
         "OpenAI output item must be an object"},
        {{R"({"type":"response.output_item.done","output_index":0})"}, "OpenAI completed output item must be an object"},
        {{added(0, R"({"type":"audio","id":"a"})")}, "OpenAI stream emitted an unsupported output item (type audio)"},
        {{added(0, R"({"type":"weird type!","id":"a"})")},
         "OpenAI stream emitted an unsupported output item (type non-identifier)"},
        {{added(0, R"({"id":"a"})")}, "OpenAI stream emitted an unsupported output item (type non-identifier)"},
        {{done(0, R"({"type":"Message","id":"a"})")},
         "OpenAI stream emitted an unsupported completed output item (type Message)"},
        {{added(0, R"({"type":"message","id":"m","status":"done"})")}, "OpenAI output item status is invalid"},
        {{added(0, R"({"type":"message","id":"m","status":1})")}, "OpenAI output item status must be text"},
        {{added(0, R"({"type":"message","id":"m","phase":"draft"})")}, "OpenAI assistant message phase is invalid"},
        {{added(0, R"({"type":"message","id":"m","phase":false})")}, "OpenAI assistant message phase must be text"},
        {{added(0, R"({"type":"message","id":""})")}, "OpenAI message item ID must contain between 1 and 256 characters"},
        {{added(0, R"({"type":"reasoning"})")}, "OpenAI reasoning item ID must be text"},
        {{R"({"type":"response.output_item.added","item":{"type":"message","id":"m"}})"},
         "OpenAI output_index must be a non-negative integer"},
        {{R"({"type":"response.output_item.added","output_index":4294967296,"item":{"type":"message","id":"m"}})"},
         "OpenAI output_index exceeds the supported range"},
        {{R"({"type":"response.output_text.delta","output_index":-1,"item_id":"m","delta":"x"})"},
         "OpenAI output_index must be a non-negative integer"},
        {{R"({"type":"response.output_text.delta","output_index":0,"delta":"x"})"}, "OpenAI message item ID must be text"},
        {{done(0, R"({"type":"reasoning","id":"rs_1","encrypted_content":5})")},
         "OpenAI encrypted reasoning content must be text"},
        {{R"({"type":"response.output_text.annotation.added","output_index":0,"item_id":"m","annotation":"cite"})"},
         "OpenAI text annotation must be an object"},
        {{R"({"type":"response.refusal.delta","output_index":0,"item_id":"m","delta":3})"}, "OpenAI refusal delta must be text"},
        // Reasoning summaries.
        {{R"({"type":"response.reasoning_summary_text.delta","output_index":"0","summary_index":0,"item_id":"r"})"},
         "OpenAI reasoning output_index must be a non-negative integer"},
        {{R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":1.5,"item_id":"r"})"},
         "OpenAI reasoning summary_index must be a non-negative integer"},
        {{R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"r","delta":[]})"},
         "OpenAI reasoning summary delta must be text"},
        {{R"({"type":"response.reasoning_summary_text.done","output_index":0,"summary_index":0,"item_id":"r"})"},
         "OpenAI reasoning summary text must be text"},
        // Terminal frames.
        {{R"({"type":"response.completed"})"}, "OpenAI terminal response must be an object"},
        {{R"({"type":"response.incomplete","response":null})"}, "OpenAI terminal response must be an object"},
        {{completed(R"("status":"incomplete")")}, "OpenAI incomplete details must be an object"},
        {{R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":null}}})"},
         "OpenAI incomplete reason must be text"},
        {{completed(R"("usage":[])")}, "OpenAI usage must be an object"},
        {{completed(R"("usage":{"input_tokens":-1})")}, "OpenAI usage.input_tokens must be a non-negative integer"},
        {{R"({"type":"response.failed","response":{"usage":{"output_tokens":1.5}}})"},
         "OpenAI usage.output_tokens must be a non-negative integer"},
        // Hosted items.
        {{added(0, R"({"type":"web_search_call"})")}, "OpenAI hosted tool item ID must be text"},
        {{added(0, R"({"type":"web_search_call","id":""})")},
         "OpenAI hosted tool item ID must contain between 1 and 256 characters"},
        {{added(0, kWebSearch), added(0, kWebSearch)}, "OpenAI stream repeated an output-item start"},
        {{added(0, kMessage), added(0, kWebSearch)}, "OpenAI stream repeated an output-item start"},
        {{done(0, kWebSearchDone)}, "OpenAI hosted tool item completed before its start"},
        {{added(0, kWebSearch), done(0, R"({"type":"file_search_call","id":"ws_1"})")},
         "OpenAI hosted tool item changed identity at completion"},
        {{added(0, kWebSearch), done(0, R"({"type":"web_search_call","id":"ws_2"})")},
         "OpenAI hosted tool item changed identity at completion"},
        {{R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_1"})"},
         "OpenAI hosted tool event arrived before its output item (response.web_search_call.searching)"},
        {{added(0, kMessage), R"({"type":"response.mcp_call.failed","output_index":0})"},
         "OpenAI hosted tool event arrived before its output item (response.mcp_call.failed)"},
        {{added(0, kWebSearch), R"({"type":"response.web_search_call.searching","output_index":0,"item_id":"ws_9"})"},
         "OpenAI hosted tool event changed item identity (response.web_search_call.searching)"},
        {{R"({"type":"response.image_generation_call.partial_image","item_id":"ig"})"},
         "OpenAI output_index must be a non-negative integer"},
        // Function and custom tool calls.
        {{added(0, kFunction), added(0, kFunction)}, "OpenAI stream repeated a tool-call start"},
        {{added(0, R"({"type":"function_call","id":"fc_1","name":"f"})")}, "OpenAI function call ID must be text"},
        {{added(0, R"({"type":"custom_tool_call","id":"c","call_id":"","name":"f"})")},
         "OpenAI custom tool call ID must contain between 1 and 256 characters"},
        {{added(0, R"({"type":"function_call","id":"fc_1","call_id":"c"})")}, "OpenAI function call name must be text"},
        {{added(0, R"({"type":"function_call","id":"fc_1","call_id":"c","name":"f","namespace":""})")},
         "OpenAI function call namespace must contain between 1 and 256 characters"},
        {{added(0, R"({"type":"custom_tool_call","id":"c","call_id":"c","name":"f","caller":"me"})")},
         "OpenAI custom tool call caller must be an object"},
        {{added(0, R"({"type":"function_call","id":7,"call_id":"c","name":"f"})")},
         "OpenAI function call item ID must be text"},
        {{text_delta(0, "fc_1", "a"), added(0, kFunction)}, "OpenAI output item changed identity or type during streaming"},
        {{done(0, R"({"type":"reasoning","id":"fc_1"})"), added(0, R"({"type":"reasoning","id":"x"})")},
         "OpenAI output item changed identity or type during streaming"},
        {{arguments_delta(0, "fc_1", "{")}, "provider emitted arguments before a tool start"},
        {{R"({"type":"response.custom_tool_call_input.delta","output_index":0,"item_id":"c","delta":"x"})"},
         "provider emitted input before a tool start"},
        {{added(0, kFunction), arguments_delta(0, "fc_2", "{")}, "OpenAI function call changed identity during arguments"},
        {{added(0, R"({"type":"function_call","call_id":"c","name":"f"})"), arguments_delta(0, "fc_1", "{")},
         "OpenAI function call changed identity during arguments"},
        {{added(0, kFunction),
          R"({"type":"response.custom_tool_call_input.delta","output_index":0,"item_id":"fc_1","delta":"x"})"},
         "OpenAI custom tool call changed identity during input"},
        {{added(0, kFunction), R"({"type":"response.function_call_arguments.delta","output_index":0,"item_id":"fc_1","delta":{}})"},
         "OpenAI argument delta must be text"},
        {{R"({"type":"response.function_call_arguments.delta","output_index":0,"delta":"x"})"},
         "OpenAI function call item ID must be text"},
        {{R"({"type":"response.custom_tool_call_input.delta","output_index":0,"delta":"x"})"},
         "OpenAI custom tool call item ID must be text"},
        {{fc_args_done}, "OpenAI function call completed before its start"},
        {{R"({"type":"response.custom_tool_call_input.done","output_index":0,"item_id":"c","input":"x"})"},
         "OpenAI custom tool call completed before its start"},
        {{added(0, kFunction),
          R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_x","arguments":"{}"})"},
         "OpenAI function call changed identity at arguments done"},
        {{added(0, kFunction),
          R"({"type":"response.custom_tool_call_input.done","output_index":0,"item_id":"fc_1","input":"{}"})"},
         "OpenAI custom tool call changed identity at input done"},
        {{added(0, kFunction), R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_1"})"},
         "OpenAI function call arguments must be text"},
        {{added(0, kFunction), arguments_delta(0, "fc_1", R"({\"x\":1})"), fc_args_done},
         "OpenAI tool argument fragments changed at done"},
        {{added(0, kFunction), arguments_delta(0, "fc_1", R"({\"x\":2})"),
          R"({"type":"response.function_call_arguments.done","output_index":0,"item_id":"fc_1","arguments":"{\"x\": 2}"})"},
         "OpenAI tool argument fragments changed at done"},
        {{added(0, kFunction), fc_args_done, done(0, function_done(R"({\"x\":3})"))},
         "OpenAI tool argument fragments changed at done"},
        {{done(0, function_done("{}"))}, "OpenAI function call completed before its start"},
        {{done(0, R"({"type":"custom_tool_call","id":"c","call_id":"c","name":"f","input":""})")},
         "OpenAI custom tool call completed before its start"},
        {{added(0, kFunction),
          done(0, R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"other","arguments":""})")},
         "OpenAI function call changed identity at completion"},
        {{added(0, kFunction),
          done(0, R"({"type":"function_call","id":"fc_1","call_id":"call_2","name":"lookup","arguments":""})")},
         "OpenAI function call changed identity at completion"},
        {{added(0, kFunction),
          done(0, R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup","namespace":"n","arguments":""})")},
         "OpenAI function call changed identity at completion"},
        {{added(0, R"({"type":"custom_tool_call","id":"c","call_id":"c","name":"f","caller":{"a":1}})"),
          done(0, R"({"type":"custom_tool_call","id":"c","call_id":"c","name":"f","caller":{"a":2},"input":""})")},
         "OpenAI custom tool call changed identity at completion"},
        {{added(0, kFunction), done(0, R"({"type":"function_call","call_id":"call_1","name":"lookup","arguments":""})")},
         "OpenAI output item changed identity or type during streaming"},
        {{added(0, kFunction), done(0, R"({"type":"function_call","id":"fc_1","call_id":"call_1","name":"lookup"})")},
         "OpenAI function call arguments must be text"},
        {{added(0, R"({"type":"custom_tool_call","id":"c","call_id":"c","name":"f"})"),
          done(0, R"({"type":"custom_tool_call","id":"c","call_id":"c","name":"f","input":null})")},
         "OpenAI custom tool call input must be text"},
        // Completion refuses arguments that are not one JSON object.
        {{added(0, kFunction), done(0, function_done("[1]"))}, "streamed tool arguments must decode to an object (3 bytes)"},
    };
    for (const auto& c : cases) {
        DiagCapture quiet;
        // Copies all frames but the last, so a row must have at least one frame. For a row with a
        // single frame the copy is empty, and the run below passes trivially with no events.
        std::vector<std::string> before(c.frames.begin(), c.frames.end() - 1);
        Outcome prefix = run(before);
        // Makes sure that the expected failure comes from the last frame and not from a mistake in
        // the setup. This is an ASSERT, so a broken prefix ends the whole test and the rows after
        // it are not run.
        ASSERT_FALSE(prefix.failure) << c.expected << ": the frames before the last failed with "
                                     << prefix.failure->safe_message;
        // Replays the whole row on a new Normalizer instead of continuing the earlier one, so the
        // prefix frames are fed twice but the two runs share no state.
        EXPECT_EQ(failure_of(c.frames), kMalformed + c.expected);
    }
}

// The table of violations compares only class and message, so the two flags that steer what
// happens next are checked here on one representative violation, a repeated item start.
TEST(ResponsesViolations, MalformedFailuresFailOverButDoNotRetry) {
    Outcome result = run({added(0, kMessage), added(0, kMessage)});
    ASSERT_TRUE(result.failure);
    EXPECT_TRUE(result.failure->failover_eligible);
    EXPECT_FALSE(result.failure->retryable_same_deployment);
}

// The item is null, so the frame fails, yet index 5 is already marked as completed. This pins the
// order of the steps: the mark is set before the item is examined, and the failure does not undo
// it.
TEST(ResponsesViolations, CompletionMarkStaysWhenTheDoneFrameFails) {
    Normalizer n(Dialect::openai_responses);
    EXPECT_FALSE(n.feed(frame(R"({"type":"response.output_item.done","output_index":5,"item":null})")));
    EXPECT_TRUE(n.step<ResponsesStep>()->completed_outputs().contains(5));
}

// The limit of 256 applies to characters and not to bytes. The wide id has 256 characters in 512
// bytes and passes, while the ASCII id has 257 of both and fails. A check on the byte length would
// refuse the first one.
TEST(ResponsesToolCalls, CallIdLengthCountsCharacters) {
    std::string wide;
    for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";  // 256 characters, 512 bytes
    std::string long_ascii(257, 'c');
    // Puts the call id last and leaves everything else short and valid, so the length of the id is
    // the one thing that varies between the two calls.
    auto item = [](const std::string& call_id) {
        return R"({"type":"function_call","id":"fc_1","name":"f","call_id":")" + call_id + R"("})";
    };
    // A frame with the longest permitted id must be accepted. Together with the next check this
    // fixes the upper bound from both sides.
    EXPECT_FALSE(run({added(0, item(wide))}).failure);
    EXPECT_EQ(failure_of({added(0, item(long_ascii))}),
              "malformed_response: OpenAI function call ID must contain between 1 and 256 characters");
}

// A finished call remains in the map, marked as finished, instead of being erased. Later frames
// can still find it by its index, and the terminal step can skip it because of the mark.
TEST(ResponsesToolCalls, CompletedCallsStayInOpenTools) {
    DiagCapture quiet;
    Normalizer n(Dialect::openai_responses);
    Outcome result = run(n, {added(0, kFunction), done(0, function_done("{}"))});
    ASSERT_FALSE(result.failure);
    // Asserted before the lookups with at(), which would throw for a missing key and end the test
    // with an exception instead of a readable failure.
    ASSERT_TRUE(n.frame().tools().contains(0));
    EXPECT_TRUE(n.frame().tools().at(0).finished);
    EXPECT_EQ(n.frame().tools().at(0).status, events::ProviderOutputItemStatus::completed);
    // A later terminal completes nothing twice.
    auto terminal = n.feed(frame(completed()));
    ASSERT_TRUE(terminal);
    // A call that was still open would get its completion events at this point. This one is
    // finished, so the verdict is the only event left.
    EXPECT_EQ(views(*terminal), R"([{"kind":"completed"}])");
}

// The provider declares the item completed, but the arguments {"a":[1, stop inside an array. The
// call is dropped without failing the stream, and the diagnostic records the tool name, the
// declared status and the length of 8 bytes. The length is that of the decoded text, so the
// backslashes in the test literal do not count.
TEST(ResponsesToolCalls, CutCallAtItemDoneWritesItsLine) {
    DiagCapture capture;
    Normalizer n(Dialect::openai_responses);
    Outcome result = run(n, {added(0, kFunction), done(0, function_done(R"({\"a\":[1,)"))});
    ASSERT_FALSE(result.failure);
    // The drop is also remembered in the frame state, since the item itself is reported as
    // completed and its event gives no hint of the cut.
    EXPECT_TRUE(n.frame().cut_call_dropped());
    ASSERT_EQ(capture.lines.size(), 1u);
    EXPECT_EQ(capture.lines[0],
              diag_line(R"({"event":"tool_arguments_cut_mid_fragment","name":"lookup","bytes":8,"declared":"completed"})"));
}

// ---- budgets ----

TEST(ResponsesBudgets, RetainedTextCountsAgainstTheSharedLimit) {
    // Each row sends one kind of retained text, to show that annotations, hosted items, arguments,
    // summaries and encrypted reasoning all draw on the same budget.
    struct Case {
        std::string name;
        std::vector<std::string> frames;
    };
    // Sets the counter so that exactly three bytes are left, which spares the test from sending
    // real data up to the limit. The four bytes of "abcd" then exceed it by one; the annotation
    // {"a":1} and the hosted item are longer than three bytes as well.
    auto near_limit = [](Normalizer& n) { StateAccess::tool_bytes(n) = dialects::kRetainedBytesLimit - 3; };
    // The argument fragment has no tool call to belong to, which on its own would be a malformed
    // response. The limit failure is expected instead, so the bytes are counted before the call is
    // looked up, and a fragment without a start cannot bypass the budget.
    const std::vector<Case> cases = {
        {"annotation", {R"({"type":"response.output_text.annotation.added","output_index":0,"item_id":"m","annotation":{"a":1}})"}},
        {"hosted start", {added(0, kWebSearch)}},
        {"argument fragment before lookup", {arguments_delta(0, "fc_1", "abcd")}},
        {"summary delta",
         {R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"r","delta":"abcd"})"}},
        {"encrypted reasoning", {done(0, R"({"type":"reasoning","id":"r","encrypted_content":"abcd"})")}},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::openai_responses);
        near_limit(n);
        Outcome result = run(n, c.frames);
        ASSERT_TRUE(result.failure) << c.name;
        // Exceeding the limit is classed as provider_internal and not as a malformed response,
        // because the frames themselves are well formed.
        EXPECT_EQ(result.failure->failure_class, errors::FailureClass::provider_internal) << c.name;
        EXPECT_EQ(result.failure->safe_message, "provider output exceeded the gateway response limit") << c.name;
    }

    // Exactly at the limit passes.
    Normalizer exact(Dialect::openai_responses);
    // Leaves four bytes for the four of "abcd", so the total equals the limit. That must pass,
    // which means that the check refuses a total above the limit and not one that reaches it.
    StateAccess::tool_bytes(exact) = dialects::kRetainedBytesLimit - 4;
    EXPECT_FALSE(run(exact, {R"({"type":"response.reasoning_summary_text.delta","output_index":0,"summary_index":0,"item_id":"r","delta":"abcd"})"})
                     .failure);
}

// Progress payloads of hosted items use up the budget as well, so a long series of small progress
// frames cannot grow without bound.
TEST(ResponsesBudgets, HostedProgressPayloadsAreCounted) {
    Normalizer n(Dialect::openai_responses);
    ASSERT_TRUE(n.feed(frame(added(0, kWebSearch))));
    // Taken after the start, because the start object has been counted already. The comparison
    // below then measures the progress frame alone.
    const std::uint64_t before = n.frame().tool_bytes();
    // Written without spaces, so the compact payload has the same length as the frame text. A
    // space added here would make the expected sum differ from the counted bytes.
    const std::string progress = R"({"type":"response.web_search_call.in_progress","output_index":0})";
    ASSERT_TRUE(n.feed(frame(progress)));
    EXPECT_EQ(n.frame().tool_bytes(), before + progress.size());
    // Fills the budget completely. The same frame that passed a moment ago now fails, so the
    // outcome depends on the running total and not on the frame.
    StateAccess::tool_bytes(n) = dialects::kRetainedBytesLimit;
    auto over = n.feed(frame(progress));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().safe_message, "provider output exceeded the gateway response limit");
}

// The number of entries is limited separately from the bytes, and summary parts, item bindings and
// tool entries count together. Summary parts serve as filler because a test can insert them
// directly.
TEST(ResponsesBudgets, EntryLimitCoversHostedItemsAndToolCalls) {
    Normalizer n(Dialect::openai_responses);
    // Starts the filler keys at output index 1000000, far from index 0 that the frames use, so no
    // frame meets an existing part. The values are empty, which keeps the byte limit out of the
    // picture. After the loop the entry budget is full, and one hosted item is too many.
    for (std::uint32_t i = 0; i < dialects::kEntryLimit; ++i) StateAccess::summary_parts(n)[{1000000 + i, 0}] = "";
    auto hosted = n.feed(frame(added(0, kWebSearch)));
    ASSERT_FALSE(hosted);
    EXPECT_EQ(hosted.error().safe_message, "provider output exceeded the gateway response limit");

    // A tool call takes an item binding and a tool entry: with room for one only, the start fails.
    Normalizer m(Dialect::openai_responses);
    // Leaves room for exactly one entry. With a limit of 4, for example, the loop runs for i = 0,
    // 1 and 2. Writing i + 1 on the left avoids subtracting from the limit, which could wrap
    // around for an unsigned zero.
    for (std::uint32_t i = 0; i + 1 < dialects::kEntryLimit; ++i) StateAccess::summary_parts(m)[{1000000 + i, 0}] = "";
    auto tool = m.feed(frame(added(0, kFunction)));
    ASSERT_FALSE(tool);
    EXPECT_EQ(tool.error().safe_message, "provider output exceeded the gateway response limit");
}

// ---- stream end ----

TEST(ResponsesStreamEnd, OpenItemsCloseIncompleteAndToolsFinish) {
    // Ends the stream with four items open: a hosted call at index 0, a message at 1, a function
    // call without arguments at 2 and one with complete arguments at 3. Since output was produced,
    // the end gives an incomplete verdict and not a failure.
    DiagCapture capture;
    Normalizer n(Dialect::openai_responses);
    Outcome result = run(n, {added(0, kWebSearch), added(1, kMessage), text_delta(1, "msg_1", "x"), added(2, kFunction),
                         added(3, R"({"type":"function_call","id":"fc_3","call_id":"call_3","name":"g"})"),
                         R"({"type":"response.function_call_arguments.delta","output_index":3,"item_id":"fc_3","delta":"{\"q\":1}"})"});
    ASSERT_FALSE(result.failure);
    // Must follow the frames, as it closes whatever they left open. The run helper does not do
    // this, so the test calls it itself.
    auto end = n.on_stream_end();
    ASSERT_TRUE(end);
    // Messages and function calls close first, in index order, and the hosted item follows
    // although its index is the lowest. Then come the finished tool calls and the verdict. Only
    // the call at index 3 is handed on, because {"q":1} is a whole object; the call at 2 has no
    // arguments and gets just its item completion. The hosted item repeats its start object, so
    // its text still says in_progress.
    EXPECT_EQ(views(*end),
              R"([{"kind":"provider_output_item_completed","output_index":1,"item_type":"message","item_id":"msg_1","status":"incomplete"},)"
              R"({"kind":"provider_output_item_completed","output_index":2,"item_type":"function_call","item_id":"fc_1","status":"incomplete"},)"
              R"({"kind":"provider_output_item_completed","output_index":3,"item_type":"function_call","item_id":"fc_3","status":"incomplete"},)"
              R"({"kind":"hosted_tool_item_completed","output_index":0,"item_id":"ws_1","item_type":"web_search_call","item":"{\"type\":\"web_search_call\",\"id\":\"ws_1\",\"status\":\"in_progress\"}"},)"
              R"({"kind":"tool_call_completed","index":3,"call_id":"call_3","name":"g","raw_arguments":"{\"q\":1}","item_id":"fc_3","status":"incomplete"},)"
              R"({"kind":"incomplete"}])");
    ASSERT_EQ(capture.lines.size(), 1u);
    // One line sums up the early end. Its count of open tools is 2, so it includes the call
    // without arguments that yields no tool_call_completed. No extra line is written for that
    // call, as the size check above shows.
    EXPECT_EQ(capture.lines[0],
              diag_line(R"({"event":"stream_ended_without_terminal_after_output","dialect":"openai_responses","open_tools":2,"verdict":"incomplete"})"));
}

// Two routes from a JSON object to compact text must agree, because hosted events carry text from
// compact_object while the tests and other output rely on compact_json. The sample covers the
// places where they could drift apart: a fraction, an escaped newline, nesting, null, a boolean, a
// negative number, an empty key and keys that are not in alphabetical order.
TEST(ResponsesHosted, CompactObjectMatchesTheWriter) {
    auto parsed = json::parse(R"({"b":[1,2.5,"x\n"],"a":{"z":null,"y":true},"":-3})");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(dialects::openai::hosted::compact_object(parsed->get_object()), encode::compact_json(*parsed));
    // An object without members is checked separately, as it is the case in which the handling of
    // commas and braces differs from the rest.
    EXPECT_EQ(dialects::openai::hosted::compact_object(bj::object{}), "{}");
}

TEST(ResponsesHosted, ProgressTypesAreExactlyTheTwentyEight) {
    // Copied out in full and not derived from the implementation, so a type removed there makes a
    // check fail here. A type that is added there needs an entry in this list and a new count
    // below.
    const std::vector<std::string_view> listed = {
        "response.web_search_call.in_progress",        "response.web_search_call.searching",
        "response.web_search_call.completed",          "response.file_search_call.in_progress",
        "response.file_search_call.searching",         "response.file_search_call.completed",
        "response.code_interpreter_call.in_progress",  "response.code_interpreter_call.interpreting",
        "response.code_interpreter_call.completed",    "response.code_interpreter_call_code.delta",
        "response.code_interpreter_call_code.done",    "response.image_generation_call.in_progress",
        "response.image_generation_call.generating",   "response.image_generation_call.completed",
        "response.image_generation_call.partial_image", "response.mcp_call_arguments.delta",
        "response.mcp_call_arguments.done",            "response.mcp_call.in_progress",
        "response.mcp_call.completed",                 "response.mcp_call.failed",
        "response.mcp_list_tools.in_progress",         "response.mcp_list_tools.completed",
        "response.mcp_list_tools.failed",              "response.shell_call_command.added",
        "response.shell_call_command.delta",           "response.shell_call_command.done",
        "response.shell_call_output_content.delta",    "response.shell_call_output_content.done",
    };
    // Guards the list itself: an entry lost while editing would otherwise just reduce the number
    // of types that are checked.
    EXPECT_EQ(listed.size(), 28u);
    for (auto type : listed) EXPECT_TRUE(dialects::openai::hosted::is_openai_hosted_progress_type(type)) << type;
    // Near misses that a loose match would let through: a known item with no action, a known item
    // with an action it does not have, a name without the "response." prefix, a different letter
    // case and an empty name. Only a comparison of the whole name turns down all five.
    for (std::string_view other : {"response.web_search_call", "response.mcp_call.searching", "web_search_call",
                                   "response.WEB_SEARCH_CALL.searching", ""}) {
        EXPECT_FALSE(dialects::openai::hosted::is_openai_hosted_progress_type(other)) << other;
    }
}

// ---- the fixture corpus, run the way normalize_stream_fixture runs it ----

TEST(ResponsesFixtureCorpus, EveryCaseYieldsItsExpectedResult) {
    // The frames and expected results come from the corpus and not from this function. The value
    // returned by the helper has to be 15 or more, so a higher value needs no change here, while a
    // run that returns less is reported as a failure.
    EXPECT_GE(test::check_stream_corpus("openai_responses"), 15u);
}

}  // namespace dialect_openai_responses_test
