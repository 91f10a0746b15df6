/*
 * Checks the JSON view of events in both directions: simplified_event writes an event as an
 * object, and parse_fixture_events reads an array of such objects back. Comparisons are mostly
 * made on compact text, so key order and the choice between null and an omitted key are part of
 * what is checked. The writer covers every event kind, while the reader accepts a smaller set of
 * names and refuses the rest by name. Further tests fix the reader's error texts and show which
 * malformed fields it rejects and which it turns into a default.
 */
#include "json/writer.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"
#include "support/fixture_files.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace qvn;
using events::Event;

namespace {

// Goes from event to JSON value to compact text. Comparing text instead of JSON values makes a
// changed key order fail the test.
std::string view(const Event& e) { return encode::compact_json(events::simplified_event(e)); }

logprobs::ChoiceLogprobs one_token() {
    logprobs::ChoiceLogprobs lp;
    // The bytes 104 and 105 are the ASCII codes of "hi", and the last member is an empty list of
    // alternatives. The refusal list is left unset and appears as null in the expected view.
    lp.content = std::vector<logprobs::TokenLogprob>{{"hi", -0.25, std::vector<std::uint8_t>{104, 105}, {}}};
    return lp;
}

}  // namespace

// Every kind written once, with the key order that the fixtures compare byte for byte.
TEST(SimplifiedEvent, EveryKindKeyOrder) {
    using events::MessagePhase;
    using events::ProviderOutputItemKind;
    using events::ProviderOutputItemStatus;
    boost::json::object caller;
    caller["type"] = "program";
    // Every member is filled so that the two completed views below can show what they leave out.
    // The flag set to true appears in neither, and the server tool view also drops the namespace,
    // item id, caller and status.
    events::CompletedToolCall call{"call_9", "lookup", "{\"q\":1}", "crm", "fc_9", caller, true,
                                   ProviderOutputItemStatus::completed};
    events::Usage usage;
    usage.input_tokens = 10;
    usage.output_tokens = 3;
    usage.cache_creation_1h_input_tokens = 1;
    // Billed units are set only to show that the usage view does not write them.
    usage.billed_units = events::BilledUnits{"audio_seconds", "standard", 5};
    auto refused = errors::Failure::refusal(errors::RefusalReason::cbrn);
    // The log probability is the integer -1 and must come out as -1, not -1.0, because the records
    // are passed through as parsed JSON.
    auto records = json::parse(R"([{"token":"a","logprob":-1}])").value();
    auto part = json::parse(R"({"text":"t","thought":true})").value();

    struct Case {
        Event event;
        std::string json;
    };
    std::vector<Case> cases;
    // Both parameters are taken by value and then moved into the list, so shared values such as
    // caller, call and usage can be used in several cases.
    auto add = [&](Event e, std::string json) { cases.push_back({std::move(e), std::move(json)}); };
    // The part is nested as a JSON object. Payloads that are held as text, such as the server tool
    // result block further down, are written as an escaped string instead.
    add(events::gemini_thought_part(part), R"({"kind":"gemini_thought_part","part":{"text":"t","thought":true}})");
    add(Event::TextDelta{"a\"b"}, R"({"kind":"text_delta","text":"a\"b"})");
    add(Event::Image{"data:image/png;base64,AA=="}, R"({"kind":"image","url":"data:image/png;base64,AA=="})");
    add(Event::RefusalDelta{"no"}, R"({"kind":"refusal_delta","text":"no"})");
    // Missing logprobs are written as null, so the key is present in both cases. Other optional
    // members, such as the item id of a started output item, are left out when unset.
    add(Event::ChoiceLogprobsDelta{1, std::nullopt}, R"({"kind":"choice_logprobs_delta","choice_index":1,"logprobs":null})");
    add(Event::ChoiceLogprobsDelta{0, one_token()},
        R"({"kind":"choice_logprobs_delta","choice_index":0,"logprobs":{"content":[{"token":"hi","logprob":-0.25,)"
        R"("bytes":[104,105],"top_logprobs":[]}],"refusal":null}})");
    // The largest unsigned 32-bit value must stay positive; passing through a signed 32-bit type
    // would turn it into -1.
    add(Event::ProviderTextDelta{4294967295u, "msg", "x"},
        R"({"kind":"provider_text_delta","output_index":4294967295,"item_id":"msg","text":"x"})");
    add(Event::ProviderResponsesLogprobs{1, "msg", 2, "item_done", records},
        R"({"kind":"provider_responses_logprobs","output_index":1,"item_id":"msg","content_index":2,)"
        R"("phase":"item_done","records":[{"token":"a","logprob":-1}]})");
    add(Event::ProviderRefusalDelta{1, "msg", "no"},
        R"({"kind":"provider_refusal_delta","output_index":1,"item_id":"msg","text":"no"})");
    // The three unset optionals give no keys at all. The writer can name custom_tool_call here,
    // although the reader refuses that item type in the Errors test.
    add(Event::ProviderOutputItemStarted{0, ProviderOutputItemKind::custom_tool_call, std::nullopt, std::nullopt,
                                         std::nullopt},
        R"({"kind":"provider_output_item_started","output_index":0,"item_type":"custom_tool_call"})");
    // With all optionals set, the order is item id, status, phase.
    add(Event::ProviderOutputItemCompleted{5, ProviderOutputItemKind::message, "msg", ProviderOutputItemStatus::completed,
                                           MessagePhase::final_answer},
        R"({"kind":"provider_output_item_completed","output_index":5,"item_type":"message","item_id":"msg",)"
        R"("status":"completed","phase":"final_answer"})");
    // The two indexes differ so that swapping them would show in the text.
    add(Event::ReasoningSummaryDelta{0, 1, "rs", "s"},
        R"({"kind":"reasoning_summary_delta","output_index":0,"summary_index":1,"item_id":"rs","text":"s"})");
    add(Event::ThinkingDelta{2, "t"}, R"({"kind":"thinking_delta","index":2,"text":"t"})");
    add(Event::ThinkingSignature{2, "sig"}, R"({"kind":"thinking_signature","index":2,"signature":"sig"})");
    add(Event::RedactedThinking{3, "opaque"}, R"({"kind":"redacted_thinking","index":3,"data":"opaque"})");
    add(Event::EncryptedReasoning{0, "rs", "enc"},
        R"({"kind":"encrypted_reasoning","output_index":0,"item_id":"rs","encrypted_content":"enc"})");
    add(Event::ReasoningTextDelta{"r"}, R"({"kind":"reasoning_text_delta","text":"r"})");
    add(Event::ReasoningContentDelta{"ab12", "r"}, R"({"kind":"reasoning_content_delta","route_sha256":"ab12","text":"r"})");
    // A false custom flag is omitted, not written as false, just like an unset namespace or
    // caller. The next case sets all three.
    add(Event::ToolCallStarted{0, "c", "f", false, std::nullopt, std::nullopt},
        R"({"kind":"tool_call_started","index":0,"call_id":"c","name":"f"})");
    add(Event::ToolCallStarted{1, "c", "f", true, "ns", caller},
        R"({"kind":"tool_call_started","index":1,"call_id":"c","name":"f","custom":true,"namespace":"ns",)"
        R"("caller":{"type":"program"}})");
    add(Event::ToolArgumentsDelta{1, "{}"}, R"({"kind":"tool_arguments_delta","index":1,"text":"{}"})");
    add(Event::ToolCallCompleted{1, call},
        R"({"kind":"tool_call_completed","index":1,"call_id":"call_9","name":"lookup","raw_arguments":"{\"q\":1}",)"
        R"("namespace":"crm","caller":{"type":"program"},"item_id":"fc_9","status":"completed"})");
    add(Event::ToolCallCompleted{2, events::CompletedToolCall{"c", "f", "{}"}},
        R"({"kind":"tool_call_completed","index":2,"call_id":"c","name":"f","raw_arguments":"{}"})");
    add(Event::ServerToolUseStarted{0, "srv", "web_search"},
        R"({"kind":"server_tool_use_started","index":0,"call_id":"srv","name":"web_search"})");
    add(Event::ServerToolArgumentsDelta{0, "{"}, R"({"kind":"server_tool_arguments_delta","index":0,"text":"{"})");
    // The same call as in the tool_call_completed case gives a shorter object here: only the call
    // id, name and raw arguments follow the index.
    add(Event::ServerToolUseCompleted{0, call},
        R"({"kind":"server_tool_use_completed","index":0,"call_id":"call_9","name":"lookup","raw_arguments":"{\"q\":1}"})");
    // The block is JSON held as text, so its quotes are escaped and the view carries a string, not
    // an object.
    add(Event::ServerToolResult{1, "{\"type\":\"web_search_tool_result\"}"},
        R"({"kind":"server_tool_result","index":1,"block":"{\"type\":\"web_search_tool_result\"}"})");
    add(Event::HostedToolItemStarted{3, "ws", "web_search_call", "{}"},
        R"({"kind":"hosted_tool_item_started","output_index":3,"item_id":"ws","item_type":"web_search_call","item":"{}"})");
    add(Event::HostedToolItemProgress{3, "ws", "searching", "{}"},
        R"({"kind":"hosted_tool_item_progress","output_index":3,"item_id":"ws","event_type":"searching","payload":"{}"})");
    add(Event::HostedToolItemCompleted{3, "ws", "web_search_call", "{}"},
        R"({"kind":"hosted_tool_item_completed","output_index":3,"item_id":"ws","item_type":"web_search_call","item":"{}"})");
    add(Event::ProviderTextAnnotation{1, "msg", "{}"},
        R"({"kind":"provider_text_annotation","output_index":1,"item_id":"msg","annotation":"{}"})");
    add(Event::TextBlockStarted{7}, R"({"kind":"text_block_started","index":7})");
    add(Event::CitationDelta{7, "{}"}, R"({"kind":"citation_delta","index":7,"citation":"{}"})");
    add(Event::SafeguardResults{boost::json::array{1, "x"}}, R"({"kind":"safeguard_results","results":[1,"x"]})");
    // The four basic counts are written even when unset, as null. The cache creation count appears
    // only because it is set, and its counterpart without "1h" is unset and absent.
    add(Event::Usage{usage},
        R"({"kind":"usage","input_tokens":10,"output_tokens":3,"cached_input_tokens":null,"reasoning_tokens":null,)"
        R"("cache_creation_1h_input_tokens":1})");
    add(Event::Completed{}, R"({"kind":"completed"})");
    add(Event::Incomplete{}, R"({"kind":"incomplete"})");
    // The view has the same name as a plain Completed and drops the stop sequence "END". Reading
    // this view back therefore cannot restore the original kind.
    add(Event::CompletedAtStopSequence{"END"}, R"({"kind":"completed"})");
    add(Event::PausedTurn{}, R"({"kind":"paused_turn"})");
    // The message comes from the failure itself, so the test does not fix its wording. It is
    // spliced into the expected JSON unescaped, which works only while it holds no quote,
    // backslash or control character.
    add(Event::Failed{refused},
        R"({"kind":"failed","failure_class":"refusal","safe_message":")" + refused.safe_message +
            R"(","refusal_reason":"cbrn"})");
    add(Event::Failed{errors::Failure::make(errors::FailureClass::timeout, "slow")},
        R"({"kind":"failed","failure_class":"timeout","safe_message":"slow"})");

    // Collects variant positions, not names, because two kinds share the name "completed". Kinds
    // with several cases count once, so the final size check fails as soon as a new kind is added
    // to Event without a case here.
    std::set<std::size_t> kinds;
    for (const auto& c : cases) {
        EXPECT_EQ(view(c.event), c.json) << "kind " << c.event.kind();
        kinds.insert(c.event.kind());
    }
    EXPECT_EQ(kinds.size(), Event::kKindCount) << "every kind is written";
}

// Shows the other cache creation key on its own: the four basic counts stay as null, and the "1h"
// key is missing because it was not set.
TEST(SimplifiedEvent, UsageWithOnlyCacheCreation) {
    events::Usage usage;
    usage.cache_creation_input_tokens = 9;
    EXPECT_EQ(view(Event::Usage{usage}),
              R"({"kind":"usage","input_tokens":null,"output_tokens":null,"cached_input_tokens":null,)"
              R"("reasoning_tokens":null,"cache_creation_input_tokens":9})");
}

// Reading then writing the fixture gives the expected view; for the plain kinds it is the
// input itself.
TEST(ParseFixtureEvents, RoundTripFixture) {
    auto text = test::read_file(std::string(QVN_FIXTURES_DIR) + "/events/fixture_events.json");
    auto fixture = json::parse(text);
    ASSERT_TRUE(fixture) << fixture.error().message;
    std::set<std::string> kinds;
    for (const auto& entry : fixture->as_array()) {
        const auto& pair = entry.as_object();
        const auto& input = pair.at("input");
        // An entry may give its own "view" where reading and writing do not reproduce the input;
        // otherwise the input doubles as the expected view.
        const auto& expected = pair.contains("view") ? pair.at("view") : input;
        // Each input is wrapped in an array of its own because the reader takes only arrays. A
        // failure then points to a single fixture entry.
        auto events = events::parse_fixture_events("[" + encode::compact_json(input) + "]");
        ASSERT_TRUE(events) << encode::compact_json(input) << ": " << events.error();
        ASSERT_EQ(events->size(), 1u);
        // Both sides pass through the same writer, so spacing in the fixture file does not matter,
        // but the order of its keys does.
        EXPECT_EQ(view(events->front()), encode::compact_json(expected));
        // Names are collected from the input, so repeated entries for one kind count once towards
        // the 19 expected.
        kinds.insert(std::string(input.as_object().at("kind").as_string()));
    }
    EXPECT_EQ(kinds.size(), 19u) << "every kind name the reader accepts is in the fixture";
}

// Writing then reading gives the same view again for every kind the reader accepts,
// including the stop-sequence terminal, which comes back as a plain Completed.
TEST(ParseFixtureEvents, WriteReadWrite) {
    // The order matters at the end: the stop-sequence terminal must be next to last and the
    // failure last, since the checks below find them by position. The 20 events give 19 distinct
    // names, because the stop-sequence terminal is written as "completed".
    std::vector<Event> written;
    written.emplace_back(Event::TextDelta{"t"});
    written.emplace_back(Event::RefusalDelta{"r"});
    written.emplace_back(Event::ReasoningTextDelta{"x"});
    written.emplace_back(Event::ToolArgumentsDelta{3, "{"});
    written.emplace_back(Event::ProviderTextDelta{2, "m", "y"});
    written.emplace_back(Event::ProviderOutputItemStarted{1, events::ProviderOutputItemKind::function_call, "fc",
                                                          events::ProviderOutputItemStatus::in_progress, std::nullopt});
    // Complements the started item above: that one has an item id and status but no phase, this
    // one only a phase. Together they take each optional through the round trip both set and
    // unset.
    written.emplace_back(Event::ProviderOutputItemCompleted{1, events::ProviderOutputItemKind::message, std::nullopt,
                                                            std::nullopt, events::MessagePhase::commentary});
    written.emplace_back(Event::ReasoningSummaryDelta{1, 2, "rs", "s"});
    written.emplace_back(Event::EncryptedReasoning{1, "rs", "e"});
    written.emplace_back(Event::ToolCallStarted{0, "c", "f", true, "ns", std::nullopt});
    written.emplace_back(Event::ToolCallCompleted{0, events::CompletedToolCall{"c", "f", "{}", std::nullopt, "it"}});
    written.emplace_back(Event::HostedToolItemStarted{4, "h", "mcp_call", "{}"});
    written.emplace_back(Event::HostedToolItemProgress{4, "h", "e", "{}"});
    written.emplace_back(Event::HostedToolItemCompleted{4, "h", "mcp_call", "{}"});
    written.emplace_back(Event::ProviderTextAnnotation{2, "m", "{}"});
    events::Usage usage;
    // Only one count is set, so the others are written as null and must be read back as unset.
    usage.reasoning_tokens = 4;
    written.emplace_back(Event::Usage{usage});
    written.emplace_back(Event::Completed{});
    written.emplace_back(Event::Incomplete{});
    written.emplace_back(Event::CompletedAtStopSequence{"STOP"});
    written.emplace_back(Event::Failed{errors::Failure::make(errors::FailureClass::provider_internal, "x")});

    boost::json::array views;
    for (const auto& e : written) views.push_back(events::simplified_event(e));
    // All views go through one array and one read, so this also checks that the reader keeps the
    // order of the elements.
    auto read = events::parse_fixture_events(encode::compact_json(views));
    ASSERT_TRUE(read) << read.error();
    // Equal sizes are asserted first because the loop and the checks after it index both lists.
    ASSERT_EQ(read->size(), written.size());
    // The bound leaves out the last element, the failure, whose view changes on the way. Views are
    // compared instead of events because the stop-sequence terminal comes back as another kind
    // with the same view.
    for (std::size_t i = 0; i + 1 < written.size(); ++i) {
        EXPECT_EQ(view((*read)[i]), view(written[i])) << "element " << i;
    }
    EXPECT_TRUE((*read)[written.size() - 2].is<Event::Completed>()) << "the stop-sequence terminal reads back as Completed";
    // A failure view carries its text as "safe_message", which the reader does not take.
    EXPECT_EQ(read->back().get_if<Event::Failed>()->failure.safe_message, "provider stream failed");
}

TEST(ParseFixtureEvents, Errors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // Status and phase are checked whatever the kind is: a text_delta with the status 7 or "done"
    // fails although its view has no status. A kind that is not text gives the same error as a
    // missing one. One bad element fails the whole array, as the completed event followed by
    // paused_turn shows.
    const std::vector<Case> cases = {
        {"{}", "invalid events: expected an array, found an object"},
        {"[", "invalid events: EOF while parsing a value at line 1 column 1"},
        {"[1]", "event must be an object"},
        {R"([{"text":"a"}])", "event requires kind"},
        {R"([{"kind":7}])", "event requires kind"},
        {R"([{"kind":"text_delta","status":7}])", "provider output item status must be text"},
        {R"([{"kind":"text_delta","status":"done"}])", "unknown provider output item status: done"},
        {R"([{"kind":"text_delta","phase":1}])", "provider message phase must be text"},
        {R"([{"kind":"text_delta","phase":"final"}])", "unknown provider message phase: final"},
        {R"([{"kind":"provider_text_delta","text":"a"}])", "provider text delta requires item_id"},
        {R"([{"kind":"provider_output_item_started"}])", "provider output item requires item_type"},
        {R"([{"kind":"provider_output_item_started","item_type":"custom_tool_call"}])",
         "unknown provider output item kind: custom_tool_call"},
        {R"([{"kind":"completed"},{"kind":"paused_turn"}])", "unknown event kind: paused_turn"},
        {R"([{"kind":"thinking_delta","index":0,"text":"x"}])", "unknown event kind: thinking_delta"},
        {R"([{"kind":"completed_at_stop_sequence"}])", "unknown event kind: completed_at_stop_sequence"},
    };
    for (const auto& c : cases) {
        auto r = events::parse_fixture_events(c.text);
        // The error may be read only when the result holds no value, so this check has to stop the
        // test first.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

TEST(ParseFixtureEvents, RefusedKinds) {
    // The writer produces all of these names, but the reader takes none of them.
    for (const char* kind : {"gemini_thought_part", "image", "choice_logprobs_delta", "provider_responses_logprobs",
                             "provider_refusal_delta", "thinking_delta", "thinking_signature", "redacted_thinking",
                             "reasoning_content_delta", "server_tool_use_started", "server_tool_arguments_delta",
                             "server_tool_use_completed", "server_tool_result", "text_block_started", "citation_delta",
                             "safeguard_results", "paused_turn"}) {
        // The object holds nothing but the kind, for example [{"kind":"image"}], so the error must
        // come from the name and not from a missing field.
        auto r = events::parse_fixture_events(std::string(R"([{"kind":")") + kind + R"("}])");
        ASSERT_FALSE(r) << kind;
        EXPECT_EQ(r.error(), std::string("unknown event kind: ") + kind);
    }
}

TEST(ParseFixtureEvents, EmptyArrayAndStatusNull) {
    // An array without elements is a success with an empty list, not an error, and whitespace
    // around and inside it is accepted.
    auto empty = events::parse_fixture_events(" [ ] ");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // An explicit null for status or phase counts as absent, while a number or an unknown name
    // there is an error.
    auto ok = events::parse_fixture_events(R"([{"kind":"text_delta","status":null,"phase":null,"text":"a"}])");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->front().get_if<Event::TextDelta>()->text, "a");
}

TEST(ParseFixtureEvents, IndexesAndFlagsAreLenient) {
    // A wrong type or range in these fields gives a default or an unset value instead of failing
    // the read, unlike status and phase. The elements are looked up below by their position in
    // this array.
    auto r = events::parse_fixture_events(
        R"([{"kind":"tool_arguments_delta","index":-1},{"kind":"tool_arguments_delta","index":4294967297},)"
        R"({"kind":"tool_arguments_delta","index":1.0},{"kind":"tool_call_started","custom":"true","caller":"x"},)"
        R"({"kind":"tool_call_started","custom":true,"caller":{"a":1},"namespace":5},)"
        R"({"kind":"usage","input_tokens":-1,"output_tokens":2.0,"reasoning_tokens":"3","cached_input_tokens":18446744073709551615}])");
    ASSERT_TRUE(r) << r.error();
    // A negative index becomes 0.
    EXPECT_EQ((*r)[0].get_if<Event::ToolArgumentsDelta>()->index, 0u);
    // 4294967297 is 2^32 + 1, and only the low 32 bits are kept, which leaves 1.
    EXPECT_EQ((*r)[1].get_if<Event::ToolArgumentsDelta>()->index, 1u);
    // 1.0 is parsed as a double, not an integer, so it gives the default 0 and not 1.
    EXPECT_EQ((*r)[2].get_if<Event::ToolArgumentsDelta>()->index, 0u);
    const auto* plain = (*r)[3].get_if<Event::ToolCallStarted>();
    // The string "true" is not a boolean and leaves the flag false; likewise the caller "x" is
    // dropped because it is not an object.
    EXPECT_FALSE(plain->custom);
    EXPECT_FALSE(plain->caller);
    const auto* custom = (*r)[4].get_if<Event::ToolCallStarted>();
    EXPECT_TRUE(custom->custom);
    ASSERT_TRUE(custom->caller);
    // The namespace was given as the number 5, so it stays unset while the valid flag and caller
    // of the same element are kept.
    EXPECT_FALSE(custom->namespace_);
    const auto& usage = (*r)[5].get_if<Event::Usage>()->usage;
    // Counts that are negative, fractional in form or given as text become unset, not 0, so -1,
    // 2.0 and "3" are all dropped. The largest unsigned 64-bit value is still a valid count and is
    // kept exactly.
    EXPECT_FALSE(usage.input_tokens);
    EXPECT_FALSE(usage.output_tokens);
    EXPECT_FALSE(usage.reasoning_tokens);
    EXPECT_EQ(usage.cached_input_tokens, std::optional<std::uint64_t>(18446744073709551615ULL));
    EXPECT_FALSE(usage.billed_units);
}
