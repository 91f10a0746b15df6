// Responses stream encoder core: lifecycle, the frame writer, sequence numbering, start with
// the gateway web search and tool-search prelude, the terminal step, the response object and
// its usage, compared byte for byte.
#include "encoders/encode/encode.hpp"
#include "support/encode_responses_support.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>

namespace qvn::responses_test {
namespace {

namespace bj = boost::json;

// Runs the Responses encoder through complete answers and compares the frames, response bodies and
// refusals it gives back. A test usually builds its own Harness, starts it, feeds provider events
// and matches the returned text with strings built here, so member order and spacing count.
// Between calls the encoder keeps a sequence number, a list of slots for opened output items, and
// its started and finished marks, and the tests read these back. Call order matters: events are
// refused before start and after a terminal. The helper here builds the response body that the
// start and terminal frames share.
std::string response_text(std::string_view status, std::string_view output = "[]", std::string_view usage_json = "null",
                          std::string_view error = "null", std::string_view incomplete_details = "null") {
    // A completion time goes with the completed status alone; in_progress, incomplete and failed
    // bodies hold null there.
    std::string completed_at = status == "completed" ? "1700000000" : "null";
    // The last four arguments are spliced in as raw JSON, so a caller must quote and escape
    // strings itself. The other members are fixed to what a Harness without an envelope yields, so
    // this text does not fit a test that sets metadata, tools or limits.
    return "{\"id\":\"" + R + "\",\"object\":\"response\",\"created_at\":1700000000,\"completed_at\":" + completed_at +
           ",\"status\":\"" + std::string(status) + "\",\"error\":" + std::string(error) +
           ",\"incomplete_details\":" + std::string(incomplete_details) +
           ",\"instructions\":null,\"metadata\":null,\"model\":\"gpt-test\",\"output\":" + std::string(output) +
           ",\"parallel_tool_calls\":true,\"temperature\":null,\"top_p\":null,\"reasoning\":{\"effort\":null,"
           "\"summary\":null},\"tool_choice\":\"auto\",\"tools\":[],\"max_output_tokens\":null,"
           "\"previous_response_id\":null,\"usage\":" +
           std::string(usage_json) + "}";
}

// Both ids follow from a prefix and kRequest, and the encoder knows them before start(). Other
// expectations are built from the same constants, so a change in the derivation shows here in
// isolation.
TEST(ResponsesIdentifiers, AreTheStableIdsOfTheRequest) {
    EXPECT_EQ(R, encode::stable_public_id("resp", kRequest));
    EXPECT_EQ(M, encode::stable_public_id("msg", kRequest));
    Harness h;
    EXPECT_EQ(h.encoder.response_id(), R);
    EXPECT_EQ(h.encoder.message_id(), M);
}

// The two opening frames carry the same in_progress body and differ in event name and number. They
// use up 0 and 1, so without a prelude the first frame after start is number 2.
TEST(ResponsesStart, WritesCreatedThenInProgress) {
    Harness h;
    auto frames = h.start();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], frame("response.created", 0, "\"response\":" + response_text("in_progress")));
    EXPECT_EQ(frames[1], frame("response.in_progress", 1, "\"response\":" + response_text("in_progress")));
    EXPECT_EQ(h.encoder.sequence_number(), 2u);
}

TEST(ResponsesLifecycle, RefusesOutOfOrderCalls) {
    Harness fresh;
    // This refusal does not spoil the encoder: the same instance starts normally right after it.
    EXPECT_EQ(fresh.refuse(text("a")), "Responses stream must be started before provider events.");
    fresh.start();
    // Calls the encoder itself, since the returned error with its message and status code is what
    // the test inspects.
    auto again = fresh.encoder.start();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message, "Responses stream was started more than once.");
    EXPECT_EQ(again.error().status_code, 502);
    fresh.feed(completed());
    EXPECT_TRUE(fresh.encoder.finished());
    // A usage event writes no frame even in an open stream, yet here it is refused just like text
    // and a second terminal. The finished state outranks the kind of event.
    for (const auto& late : {text("x"), completed(), usage(1, 1)})
        EXPECT_EQ(fresh.refuse(late), "Responses stream received an event after its terminal.");
}

// These kinds end in an error instead of being dropped silently, so an answer cannot lose content
// without the caller noticing. Contrast the next test, where other kinds are accepted and simply
// write nothing.
TEST(ResponsesDispatch, RefusesKindsTheFormatCannotCarry) {
    struct Case {
        E event;
        std::string message;
    };
    std::vector<Case> cases = {
        {E::Image{"data:image/png;base64,AA=="}, "Generated image output requires Chat Completions or the Images API."},
        {E::ChoiceLogprobsDelta{}, "Chat token probabilities cannot be projected on this surface."},
        {E::ServerToolUseStarted{0, "srv_1", "web_search"}, "Responses cannot represent a provider server tool."},
        {E::ServerToolArgumentsDelta{0, "{}"}, "Responses cannot represent a provider server tool."},
        {E::ServerToolUseCompleted{0, call("srv_1", "web_search", "{}")},
         "Responses cannot represent a provider server tool."},
        {E::ServerToolResult{0, "{}"}, "Responses cannot represent a provider server tool."},
    };
    for (const auto& c : cases) {
        // A new encoder per case keeps one refusal from influencing the next.
        Harness h;
        h.start();
        EXPECT_EQ(h.refuse(c.event), c.message) << "kind " << c.event.kind();
        // Refusing an event is not a terminal step; the encoder does not count the stream as
        // ended.
        EXPECT_FALSE(h.encoder.finished());
    }
}

// Accepted but invisible: none of these events may produce a frame, consume a sequence number or
// reserve an output position. A number spent here would leave a gap in what the client receives.
TEST(ResponsesDispatch, KindsWithoutAResponsesFormWriteNothing) {
    Harness h;
    h.start();
    // All of them go through one encoder, so the checks after the loop cover their combined
    // effect. The usage event belongs here because its counts surface later, in the terminal
    // response.
    std::vector<E> silent = {events::gemini_thought_part(bj::object{{"thought", true}}),
                             E::ThinkingSignature{0, "sig"},
                             E::RedactedThinking{0, "data"},
                             E::TextBlockStarted{0},
                             E::CitationDelta{0, "{}"},
                             E::SafeguardResults{bj::object()},
                             usage(3, 4)};
    for (const auto& event : silent) EXPECT_TRUE(h.feed(event).empty()) << "kind " << event.kind();
    // Still 2, the value left by the two start frames.
    EXPECT_EQ(h.encoder.sequence_number(), 2u);
    EXPECT_TRUE(h.encoder.slots().empty());
}

TEST(ResponsesFrameWriter, HeadMembersComeFirstAndPayloadNamesReplaceInPlace) {
    struct Case {
        bj::value payload;
        std::string members;
    };
    std::vector<Case> cases = {
        {bj::object{{"a", 1}, {"b", "x"}}, "\"a\":1,\"b\":\"x\""},
        {bj::object{}, ""},
        {bj::array{1, 2}, ""},  // not an object: nothing is added
        {nullptr, ""},
    };
    for (const auto& c : cases) {
        Harness h;
        // event() works without start(), so the frame takes number 0. Even a payload that adds no
        // members costs one number.
        EXPECT_EQ(h.encoder.event("response.custom", c.payload), frame("response.custom", 0, c.members));
        EXPECT_EQ(h.encoder.sequence_number(), 1u);
    }
    Harness h;
    // "type" replaces the name in the JSON but not on the event line; "sequence_number" keeps
    // the head position.
    auto text_frame = h.encoder.event(
        "response.named", bj::object{{"z", 1}, {"type", "other"}, {"sequence_number", 99}, {"a", bj::array{}}});
    // The 99 lands right behind type, while z and a follow in payload order. The override affects
    // the text alone: the counter still moves from 0 to 1.
    EXPECT_EQ(text_frame,
              "event: response.named\ndata: {\"type\":\"other\",\"sequence_number\":99,\"z\":1,\"a\":[]}\n\n");
    EXPECT_EQ(h.encoder.sequence_number(), 1u);
}

// The writer is checked against an independent route: the same members are put in a JSON tree,
// which compact_json then serializes. Any difference in escaping or number formatting makes the
// strings differ.
TEST(ResponsesFrameWriter, DirectWritingEqualsTheCompactJsonOfTheTree) {
    Harness h;
    // The values are picked for serialization edges: non-ASCII text, quotes, a newline, a control
    // character, the largest unsigned 64-bit integer, a fraction and an empty object.
    bj::object payload{{"text", "é☃ \"q\"\n\x01"}, {"n", 18446744073709551615ull}, {"f", 0.5}, {"o", bj::object{}}};
    auto written = h.encoder.event("response.x", payload);
    bj::object tree{{"type", "response.x"}, {"sequence_number", 0}};
    // Payload members are added after the two head members, which gives the tree the order the
    // writer uses.
    for (const auto& m : payload) tree[m.key()] = m.value();
    EXPECT_EQ(written, "event: response.x\ndata: " + encode::compact_json(tree) + "\n\n");
}

TEST(ResponsesSequence, NumbersEveryEventOnceInOrderAcrossAllOperations) {
    Harness h;
    auto all = h.start();
    // Text, a tool call, a reasoning summary and a hosted item are interleaved on purpose, so that
    // several items are open together. Numbering has to run across them, not restart per item.
    std::vector<E> events = {
        text("Hello"),
        tool_start(0, "call_1", "lookup"),
        tool_args(0, "{\"q\":"),
        summary(5, 0, "rs_1", "think"),
        tool_args(0, "1}"),
        text(" world"),
        hosted_started(9, R"({"id":"ws_1","type":"web_search_call","status":"in_progress"})"),
        hosted_progress(9, "response.web_search_call.searching", R"({"item_id":"ws_1"})"),
        tool_done(0, call("call_1", "lookup", "{\"q\":1}")),
        usage(10, 5),
        completed(),
    };
    // Frames are gathered in the order the calls return them, which lets the position in the list
    // serve as the expected sequence number.
    for (const auto& e : events) {
        auto frames = h.feed(e);
        all.insert(all.end(), frames.begin(), frames.end());
    }
    // Guards against a loop that passes because few frames came out; the start and the events
    // above must give more than 20.
    ASSERT_GT(all.size(), 20u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        auto data = frame_data(all[i]);
        ASSERT_TRUE(data.is_object()) << all[i];
        EXPECT_EQ(data.at("sequence_number").to_number<std::uint64_t>(), i);
        EXPECT_EQ(data.at("type").as_string(), event_name(all[i]));
        EXPECT_TRUE(all[i].ends_with("}\n\n"));
        // Three newlines are one after the event line and two after the data line. A fourth would
        // mean that a line break inside the JSON was written raw, which would split the frame for
        // a server-sent events reader.
        EXPECT_EQ(std::count(all[i].begin(), all[i].end(), '\n'), 3) << all[i];
    }
    EXPECT_EQ(event_name(all.back()), "response.completed");
    EXPECT_EQ(h.encoder.sequence_number(), all.size());
}

// No item is open in these cases, so the terminal frame stands alone with number 2 and an empty
// output. That isolates how the terminal kind maps to event name, status, error and
// incomplete_details.
TEST(ResponsesTerminal, EachTerminalKindEndsWithItsResponseEvent) {
    struct Case {
        E terminal;
        std::string name;
        std::string status;
        std::string error;
        std::string incomplete_details;
    };
    // Stop and pause both end as completed. The last row keeps its empty message: a failure that
    // exists but says nothing does not fall back to a default text.
    std::vector<Case> cases = {
        {completed(), "response.completed", "completed", "null", "null"},
        {stop_at("STOP"), "response.completed", "completed", "null", "null"},
        {paused(), "response.completed", "completed", "null", "null"},
        {incomplete(), "response.incomplete", "incomplete", "null", "{\"reason\":\"max_output_tokens\"}"},
        {failed("upstream broke"), "response.failed", "failed",
         "{\"code\":\"server_error\",\"message\":\"upstream broke\"}", "null"},
        {failed(""), "response.failed", "failed", "{\"code\":\"server_error\",\"message\":\"\"}", "null"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.start();
        auto frames = h.feed(c.terminal);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0], frame(c.name, 2,
                                   "\"response\":" + response_text(c.status, "[]", "null", c.error,
                                                                   c.incomplete_details)));
        EXPECT_TRUE(h.encoder.finished());
    }
}

TEST(ResponsesTerminal, FailedWithoutAFailureUsesTheFallbackMessage) {
    Harness h;
    h.start();
    encode::FrameBuffer out;
    // finish() is called directly because the null failure is the point here: it yields the
    // default message, whereas the empty failure message in the previous test stays empty.
    ASSERT_TRUE(h.encoder.finish("failed", nullptr, out).has_value());
    EXPECT_EQ(out[0], frame("response.failed", 2,
                            "\"response\":" + response_text("failed", "[]", "null",
                                                            "{\"code\":\"server_error\",\"message\":\"Gateway "
                                                            "stream failed.\"}")));
}

// A usage event is stored only if it has both input and output counts, and a later complete one
// replaces the earlier one as a whole. Nothing is merged or summed across events.
TEST(ResponsesUsage, TerminalUsageObjectFromTheLastCompleteUsage) {
    // Sets every counter the expected object shows, so unreported_token_details disappears. The
    // total is 100 + 20 = 120: cached, cache-write and reasoning tokens are details of those
    // counts and are not added again.
    auto full = [] {
        E::Usage u;
        u.usage.input_tokens = 100;
        u.usage.output_tokens = 20;
        u.usage.cached_input_tokens = 30;
        u.usage.cache_creation_input_tokens = 7;
        u.usage.cache_creation_1h_input_tokens = 2;
        u.usage.reasoning_tokens = 4;
        return E(u);
    };
    struct Case {
        std::vector<E> usages;
        std::string expected;
    };
    // In the first row the three details were never reported. They are written as 0 and also named
    // in unreported_token_details, so a reader can tell a missing count from a true zero. The
    // one-hour cache member is left out altogether when it is not reported.
    std::vector<Case> cases = {
        {{usage(10, 5)},
         "{\"input_tokens\":10,\"input_tokens_details\":{\"cached_tokens\":0,\"cache_write_tokens\":0},"
         "\"output_tokens\":5,\"output_tokens_details\":{\"reasoning_tokens\":0},\"total_tokens\":15,"
         "\"unreported_token_details\":[\"cached_tokens\",\"cache_write_tokens\",\"reasoning_tokens\"]}"},
        {{full()},
         "{\"input_tokens\":100,\"input_tokens_details\":{\"cached_tokens\":30,\"cache_write_tokens\":7,"
         "\"cache_write_1h_tokens\":2},\"output_tokens\":20,\"output_tokens_details\":{\"reasoning_tokens\":4},"
         "\"total_tokens\":120}"},
        {{usage(10, std::nullopt)}, "null"},                      // lacks output: never stored
        {{usage(10, 5), usage(99, std::nullopt)}, "{\"input_tokens\":10,"},  // a partial one keeps the earlier
        {{full(), usage(1, 2)}, "{\"input_tokens\":1,\"input_tokens_details\":{\"cached_tokens\":0,"},  // replaced
        {{usage(18446744073709551615ull, 1)}, "\"total_tokens\":18446744073709551615,"},  // saturates
        {{}, "null"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.start();
        // Usage produces no frame of its own; the terminal response is where it becomes visible.
        for (const auto& u : c.usages) EXPECT_TRUE(h.feed(u).empty());
        auto response = Harness::terminal_response(h.feed(completed()));
        auto usage_text = compact(response.at("usage"));
        // Expectations come in two forms. Text that starts with { and ends with } is a whole
        // object and must match exactly; text that breaks off after a comma is a fragment and is
        // searched for below.
        if (c.expected.starts_with("{") && c.expected.ends_with("}")) {
            EXPECT_EQ(usage_text, c.expected);
        } else if (c.expected == "null") {
            EXPECT_EQ(usage_text, "null");
        } else {
            // The closing comma of a fragment matters: without it, "input_tokens":10 would also be
            // found in "input_tokens":100.
            EXPECT_NE(usage_text.find(c.expected), std::string::npos) << usage_text;
        }
    }
}

// The counts are already stored when both bodies are built, so the requested status alone decides
// whether they appear.
TEST(ResponsesUsage, InProgressObjectsNeverCarryUsage) {
    Harness h;
    h.start();
    h.feed(usage(10, 5));
    EXPECT_EQ(compact(h.encoder.response("in_progress", nullptr).at("usage")), "null");
    EXPECT_NE(compact(h.encoder.response("incomplete", nullptr).at("usage")), "null");
}

// The middle result has no URL. It is there to show that such a result is skipped in the sources
// list, leaving the first and the third.
encode_responses::WebSearch web_search(bool include_sources) {
    encode_responses::WebSearch search;
    search.query = "cats";
    search.requests = 2;
    search.results = {{"https://a.example/", "A"}, {"", "No url"}, {"https://b.example/", "B"}};
    search.include_sources = include_sources;
    return search;
}

// A configured web search is written during start() as an item that is already finished: added and
// done carry the same completed item. With the two opening frames this makes four, numbered 0 to
// 3.
TEST(ResponsesStart, GatewayWebSearchItemOpensAndClosesAtOutputZero) {
    // The item id is derived from the response id with its own suffix, so it can be computed here
    // without reading it from the frames.
    const std::string W = encode::stable_public_id("wsgw", R + ":web_search");
    struct Case {
        bool include_sources;
        std::vector<encode_responses::WebSearchSource> results;
        std::string action;
    };
    // Three outcomes for sources: the member is absent when sources are not requested, lists the
    // results that have a URL, and is an empty array when no result has one.
    std::vector<Case> cases = {
        {false, web_search(false).results, "{\"type\":\"search\",\"query\":\"cats\"}"},
        {true, web_search(true).results,
         "{\"type\":\"search\",\"query\":\"cats\",\"sources\":[{\"type\":\"url\",\"url\":\"https://a.example/\"},"
         "{\"type\":\"url\",\"url\":\"https://b.example/\"}]}"},
        {true, {{"", "none"}}, "{\"type\":\"search\",\"query\":\"cats\",\"sources\":[]}"},
    };
    for (const auto& c : cases) {
        Harness h;
        auto search = web_search(c.include_sources);
        // Replaces the helper's results, which lets the last case run with a single result that
        // has no URL.
        search.results = c.results;
        h.encoder.web_search = search;
        auto frames = h.start();
        ASSERT_EQ(frames.size(), 4u);
        std::string item =
            "{\"type\":\"web_search_call\",\"id\":\"" + W + "\",\"status\":\"completed\",\"action\":" + c.action + "}";
        EXPECT_EQ(frames[2], frame("response.output_item.added", 2, "\"output_index\":0,\"item\":" + item));
        EXPECT_EQ(frames[3], frame("response.output_item.done", 3, "\"output_index\":0,\"item\":" + item));
        auto terminal = h.feed(completed());
        EXPECT_EQ(terminal.size(), 1u);  // already done: nothing to close
        // The item has to show up in the final output too, not just in the start frames.
        EXPECT_EQ(compact(Harness::terminal_response(terminal).at("output")), "[" + item + "]");
    }
}

// The web search takes output 0 and the prelude's hosted item output 1. The prelude events pass
// through as ordinary hosted events, and the two counters reach the client only inside the usage
// object.
TEST(ResponsesStart, PreludeFollowsTheWebSearchAndRoundsAnnotateUsage) {
    Harness h;
    h.encoder.web_search = web_search(false);
    encode_responses::ToolSearchPrelude prelude;
    prelude.rounds = 1;
    prelude.events = {hosted_started(7, R"({"type":"tool_search_call","id":"tsc_1","status":"completed"})",
                                     "tool_search_call"),
                      hosted_completed(7, R"({"type":"tool_search_call","id":"tsc_1","status":"completed"})",
                                       "tool_search_call")};
    h.encoder.prelude = prelude;
    auto frames = h.start();
    // Two opening frames, two for the web search and two for the prelude item.
    ASSERT_EQ(frames.size(), 6u);
    // The provider index 7 does not reach the wire; the item gets the next free output position,
    // which is 1.
    EXPECT_EQ(frames[4], frame("response.output_item.added", 4,
                               R"("output_index":1,"item":{"type":"tool_search_call","id":"tsc_1","status":"completed"})"));
    h.feed(usage(10, 5));
    auto response = Harness::terminal_response(h.feed(completed()));
    // The 2 is the requests count set by the helper, not the number of its results, which is 3.
    EXPECT_EQ(compact(response.at("usage").at("server_tool_use_details")),
              R"({"web_search_requests":2,"tool_search_requests":1})");

    Harness only_rounds;
    // Rounds count even when the prelude has no events to write. With no web search configured,
    // its counter is left out instead of being written as 0.
    prelude.events.clear();
    prelude.rounds = 3;
    only_rounds.encoder.prelude = prelude;
    only_rounds.start();
    only_rounds.feed(usage(1, 1));
    response = Harness::terminal_response(only_rounds.feed(completed()));
    EXPECT_EQ(compact(response.at("usage").at("server_tool_use_details")), R"({"tool_search_requests":3})");

    Harness no_usage;  // annotations add nothing to a null usage
    no_usage.encoder.web_search = web_search(false);
    no_usage.start();
    EXPECT_EQ(compact(Harness::terminal_response(no_usage.feed(completed())).at("usage")), "null");
}

// The opening frames are lost together with the failing prelude event: the caller gets an error
// and no partial start.
TEST(ResponsesStart, ARefusedPreludeEventRefusesTheStartWithoutFrames) {
    Harness h;
    encode_responses::ToolSearchPrelude prelude;
    prelude.events = {hosted_started(1, "not json")};
    h.encoder.prelude = prelude;
    auto frames = h.encoder.start();
    ASSERT_FALSE(frames.has_value());
    EXPECT_EQ(frames.error().message, "Responses hosted tool item is not valid JSON.");
    // The started mark is set although start() failed, so this encoder is not back in its initial
    // state.
    EXPECT_TRUE(h.encoder.started());
}

// Provider indexes 3 and 1 and the plain text become outputs 0, 1 and 2 by order of opening, and
// the terminal closes them in that order. The close status depends on the item: one backed by a
// provider record takes the terminal's status, the others end as completed.
TEST(ResponsesFinish, ClosesOpenItemsInOutputOrderWithTheTerminalCodes) {
    Harness h;
    h.start();
    h.feed(item_started(3, events::ProviderOutputItemKind::message, "msg_p"));  // output 0
    h.feed(ptext(3, "msg_p", "provider"));
    h.feed(tool_start(1, "call_1", "f"));  // output 1, no provider record
    h.feed(text("mine"));                  // output 2, inferred
    auto frames = h.feed(incomplete());
    std::vector<std::string> names;
    for (const auto& f : frames) names.push_back(event_name(f));
    // Three frames close the provider message, two the tool call, three the inferred message, and
    // the response event comes last.
    std::vector<std::string> expected = {
        "response.output_text.done",           "response.content_part.done",  "response.output_item.done",
        "response.function_call_arguments.done", "response.output_item.done", "response.output_text.done",
        "response.content_part.done",          "response.output_item.done",   "response.incomplete"};
    EXPECT_EQ(names, expected);
    auto response = Harness::terminal_response(frames);
    const auto& output = response.at("output").as_array();
    ASSERT_EQ(output.size(), 3u);
    EXPECT_EQ(output[0].at("status").as_string(), "incomplete");  // provider message: terminal code
    EXPECT_EQ(output[1].at("status").as_string(), "completed");   // tool without record
    EXPECT_EQ(output[2].at("status").as_string(), "completed");   // the inferred message
    // Frame 2 is the provider message's own done event; its status has to agree with the final
    // output array.
    EXPECT_EQ(compact(frame_data(frames[2]).at("item").at("status")), "\"incomplete\"");
}

// Closing at the terminal skips an item that tool_done has closed already; otherwise the client
// would see its done events twice.
TEST(ResponsesFinish, ItemsAlreadyDoneProduceNoFrames) {
    Harness h;
    h.start();
    h.feed(tool_start(0, "call_1", "f"));
    h.feed(tool_done(0, call("call_1", "f", "")));
    auto frames = h.feed(completed());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(event_name(frames[0]), "response.completed");
}

// The seal is demanded when three things meet: route reasoning, a tool call and a completed
// terminal. The parts below remove one condition at a time to show that the demand then goes away.
TEST(ResponsesFinish, RouteReasoningWithToolCallsNeedsTheSeal) {
    ResponsesEnvelope envelope;
    envelope.reasoning_exposed = true;
    envelope.include_encrypted_reasoning = true;
    Harness h(envelope);
    h.start();
    h.feed(route_text("route-a", "because"));
    h.feed(tool_start(0, "call_1", "f"));
    // The number must not move during the refusal, which shows that the seal is checked before any
    // closing frame is written. That is what makes it possible to set the seal and send the
    // terminal again.
    auto before = h.encoder.sequence_number();
    EXPECT_EQ(h.refuse(completed()), "Responses Fireworks reasoning was not sealed by gateway authority.");
    EXPECT_FALSE(h.encoder.finished());
    EXPECT_EQ(h.encoder.sequence_number(), before);
    // Incomplete and failed answers need no seal; a completed one does once it is set.
    h.encoder.sealed_reasoning = "sealed-carrier";
    auto frames = h.feed(completed());
    auto response = Harness::terminal_response(frames);
    // The reasoning was fed first, so it sits at output 0, ahead of the tool call.
    const auto& route_item = response.at("output").as_array()[0];
    EXPECT_EQ(compact(route_item),
              "{\"id\":\"" + encode::stable_public_id("rs", R + ":fireworks") +
                  "\",\"type\":\"reasoning\",\"summary\":[{\"type\":\"summary_text\",\"text\":\"because\"}],"
                  "\"status\":\"completed\",\"encrypted_content\":\"sealed-carrier\"}");

    // Without include_encrypted_reasoning the seal is checked but not copied.
    ResponsesEnvelope plain;
    plain.reasoning_exposed = true;
    Harness p(plain);
    p.start();
    p.feed(route_text("route-a", "because"));
    p.feed(tool_start(0, "call_1", "f"));
    p.encoder.sealed_reasoning = "sealed-carrier";
    auto plain_response = Harness::terminal_response(p.feed(completed()));
    // The answer is accepted because a seal is present, but the envelope did not ask for encrypted
    // reasoning, so the member stays out.
    EXPECT_FALSE(plain_response.at("output").as_array()[0].as_object().contains("encrypted_content"));

    // No tool call: no seal needed.
    Harness q(plain);
    q.start();
    q.feed(route_text("route-a", "because"));
    EXPECT_EQ(event_name(q.feed(completed()).back()), "response.completed");
    // Incomplete with a tool call: no seal needed.
    Harness r(plain);
    r.start();
    r.feed(route_text("route-a", "because"));
    r.feed(tool_start(0, "call_1", "f"));
    EXPECT_EQ(event_name(r.feed(incomplete()).back()), "response.incomplete");
}

// A refusal is not a rollback. The caller loses the frames of that call, while the slot and the
// number they used remain.
TEST(ResponsesErrors, ARefusedCallDropsItsFramesButKeepsItsStateChanges) {
    Harness h;
    h.start();
    // A new provider message whose first event is an annotation that does not parse: the
    // message stays open with its slot, its added frame is lost with the error.
    EXPECT_EQ(h.refuse(annotation(0, "msg_p", "{not json")), "Responses text annotation is not valid JSON.");
    EXPECT_EQ(h.encoder.slots().size(), 1u);
    // Start used 0 and 1, and the lost added frame used 2, so the next frame is number 3.
    EXPECT_EQ(h.encoder.sequence_number(), 3u);
    // The message is already open, so this text only opens its content part and sends the delta.
    auto frames = h.feed(ptext(0, "msg_p", "x"));
    ASSERT_EQ(frames.size(), 2u);  // no second "added"
    EXPECT_EQ(event_name(frames[0]), "response.content_part.added");
    EXPECT_FALSE(h.encoder.finished());
}

// The output array follows the slots, which are filled on opening. Here msg_b closes before msg_a
// and is still listed second.
TEST(ResponsesResponse, OutputFollowsOpeningOrderWhateverTheClosingOrder) {
    Harness h;
    h.start();
    h.feed(item_started(0, events::ProviderOutputItemKind::message, "msg_a"));
    h.feed(item_started(1, events::ProviderOutputItemKind::message, "msg_b"));
    h.feed(item_completed(1, events::ProviderOutputItemKind::message, "msg_b"));
    h.feed(item_completed(0, events::ProviderOutputItemKind::message, "msg_a"));
    auto response = Harness::terminal_response(h.feed(completed()));
    const auto& output = response.at("output").as_array();
    ASSERT_EQ(output.size(), 2u);
    EXPECT_EQ(output[0].at("id").as_string(), "msg_a");
    EXPECT_EQ(output[1].at("id").as_string(), "msg_b");
}

// An in_progress body is a light view: it names the open items, but their text and summary are
// left empty although the encoder has already received some.
TEST(ResponsesResponse, InProgressSnapshotListsItemsWithoutContent) {
    Harness h;
    h.start();
    // Text opens its item, opens a part and sends a delta, which is three frames. The summary
    // below adds three more, so the count checked at the end is 2 + 3 + 3 = 8.
    h.feed(text("partial"));
    h.feed(summary(4, 0, "rs_1", "thinking"));
    EXPECT_EQ(compact(h.encoder.response("in_progress", nullptr).at("output")),
              "[{\"id\":\"" + M +
                  "\",\"type\":\"message\",\"role\":\"assistant\",\"status\":\"in_progress\",\"content\":[]},"
                  "{\"id\":\"rs_1\",\"type\":\"reasoning\",\"summary\":[],\"status\":\"in_progress\"}]");
    // A snapshot changes nothing.
    EXPECT_EQ(h.encoder.sequence_number(), 8u);
    EXPECT_FALSE(h.encoder.finished());
}


// The response objects and message items go to the wire as text written member by member; the
// trees (`response`, `terminal_response`) are what callers read. Both must give the same bytes in
// every state an answer passes through.
TEST(ResponsesText, WrittenResponseMatchesTheTreeInEveryState) {
    using Kind = events::ProviderOutputItemKind;
    // This envelope fills the members that a default one leaves null or empty, including a quote
    // inside metadata, so the text writer and the tree are compared on real values too.
    ResponsesEnvelope rich;
    rich.metadata = bj::object{{"k", "v\"q"}};
    rich.temperature = 0.7;
    rich.top_p = 1;
    rich.tools = bj::array{bj::object{{"type", "function"}, {"name", "f"}}};
    rich.max_output_tokens = 64;
    rich.previous_response_id = "resp_prev";
    rich.ignored_parameters = {"seed", "user"};
    rich.include_encrypted_reasoning = true;
    // Some counters are set and others are left out, which covers the unreported details list
    // together with the one-hour cache member.
    E::Usage detailed;
    detailed.usage.input_tokens = 9;
    detailed.usage.output_tokens = 8;
    detailed.usage.cached_input_tokens = 3;
    detailed.usage.cache_creation_1h_input_tokens = 2;
    struct Case {
        std::string name;
        ResponsesEnvelope envelope;
        std::vector<E> events;
        E terminal;
    };
    // The cases vary what an open or closed item can hold: escaped text, a refusal, annotations
    // and probability records, tool arguments, encrypted reasoning and a hosted item. Their
    // terminals cover completed, incomplete, failed, stop and pause.
    const std::vector<Case> cases = {
        {"plain text", {}, {text("Hel"), text("lo \"you\"\n"), usage(9, 8)}, completed()},
        {"no usage, incomplete", {}, {text("cut")}, incomplete()},
        {"refusal, failed", rich, {refusal("no"), detailed}, failed("provider \"broke\"")},
        {"provider message with phase, annotation and records",
         rich,
         {item_started(0, Kind::message, std::string("msg_p"), std::nullopt, events::MessagePhase::final_answer),
          ptext(0, "msg_p", "cited"), annotation(0, "msg_p", R"({"type":"url_citation","url":"https://a.example/"})"),
          logprobs(0, "msg_p", "content_part_done", bj::array{bj::object{{"token", "c"}, {"logprob", -0.5}}}),
          item_completed(0, Kind::message, std::string("msg_p"), events::ProviderOutputItemStatus::completed,
                         events::MessagePhase::final_answer),
          detailed},
         completed()},
        {"tool call and reasoning beside text",
         rich,
         {summary(0, 0, "rs_1", "thought"), encrypted(0, "rs_1", "enc"), text("calling"), tool_start(3, "call_1", "f"),
          tool_args(3, "{\"a\":1}"), tool_done(3, call("call_1", "f", "{\"a\":1}")), usage(1, 2)},
         stop_at("END")},
        {"hosted item, paused", {}, {hosted_started(5, R"({"type":"web_search_call","id":"ws_1","status":"in_progress"})")},
         paused()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.envelope);
        h.start();
        // Compares both routes for a given status without feeding anything, so it can run after
        // each event and leave the stream as it was.
        auto matches = [&](std::string_view status, const errors::Failure* failure) {
            std::string written;
            h.encoder.append_response(written, status, failure);
            EXPECT_EQ(written, encode::compact_json(h.encoder.response(status, failure))) << status;
        };
        const auto failure = errors::Failure::make(errors::FailureClass::timeout, "slow");
        matches("in_progress", nullptr);
        // Bodies are built for terminal statuses while items are still open, because status is
        // just an argument. The failed body is tried with a failure and with null, which takes the
        // default message.
        for (const auto& event : c.events) {
            h.feed(event);
            matches("in_progress", nullptr);
            matches("completed", nullptr);
            matches("incomplete", nullptr);
            matches("failed", &failure);
            matches("failed", nullptr);
        }
        auto frames = h.feed(c.terminal);
        ASSERT_FALSE(frames.empty());
        // Once the terminal has been accepted, the tree is available here; it must equal the body
        // that went out in the last frame.
        auto tree = h.encoder.terminal_response();
        ASSERT_TRUE(tree.has_value());
        const std::string& last = frames.back();
        const std::string member = ",\"response\":";
        auto at = last.find(member);
        ASSERT_NE(at, std::string::npos);
        // Cuts the response out of the frame. The 3 characters dropped at the end are the brace
        // that closes the data object and the two newlines.
        EXPECT_EQ(last.substr(at + member.size(), last.size() - at - member.size() - 3), encode::compact_json(*tree));
    }
}

}  // namespace
}  // namespace qvn::responses_test
