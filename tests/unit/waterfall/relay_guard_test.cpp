// The release guard: what each rule does to a sequence of events, and the order the rules run in.
#include "waterfall/relay/guard.hpp"

#include "relay_test_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qvn::relay {
namespace {

using E = events::Event;
using testing::brief;
using testing::briefs;

E text(std::string t) { return E::TextDelta{std::move(t)}; }
// Provider text carries its output index and item id, which must survive when the stop guard cuts
// or joins the text.
E ptext(std::uint32_t index, std::string item, std::string t) {
    return E::ProviderTextDelta{index, std::move(item), std::move(t)};
}
// The call id is made from the index, so a start and a completion built with the same index belong
// to the same call.
E started(std::uint32_t index, std::string name) {
    E::ToolCallStarted e;
    e.index = index;
    e.call_id = "call_" + std::to_string(index);
    e.name = std::move(name);
    return e;
}
E args(std::uint32_t index, std::string fragment) { return E::ToolArgumentsDelta{index, std::move(fragment)}; }
E done(std::uint32_t index, std::string name, std::string arguments) {
    E::ToolCallCompleted e;
    e.index = index;
    e.call.call_id = "call_" + std::to_string(index);
    e.call.name = std::move(name);
    e.call.raw_arguments = std::move(arguments);
    return e;
}
E item_started(std::uint32_t index, events::ProviderOutputItemKind kind) {
    E::ProviderOutputItemStarted e;
    e.output_index = index;
    e.item_type = kind;
    return e;
}
E item_done(std::uint32_t index, events::ProviderOutputItemKind kind) {
    E::ProviderOutputItemCompleted e;
    e.output_index = index;
    e.item_type = kind;
    return e;
}
E server_started(std::string id) { return E::ServerToolUseStarted{0, std::move(id), "web_search"}; }
E server_result(std::string block) { return E::ServerToolResult{0, std::move(block)}; }
// The output index is 0 for every hosted item, so tests tell items apart by id alone.
E hosted_started(std::string id, std::string type) { return E::HostedToolItemStarted{0, std::move(id), std::move(type), "{}"}; }
E hosted_done(std::string id, std::string type) { return E::HostedToolItemCompleted{0, std::move(id), std::move(type), "{}"}; }
// Both counts are set, although the guard tests check just that the event passes and where it
// lands.
E usage() {
    events::Usage u;
    u.input_tokens = 3;
    u.output_tokens = 4;
    return E::Usage{u};
}
E failed(std::string message) {
    return E::Failed{errors::Failure::make(errors::FailureClass::provider_internal, std::move(message))};
}

using Kind = events::ProviderOutputItemKind;

// Keeps what was released even when a failure follows, so a test can check both the events before
// it and the failure itself.
struct Passed {
    std::vector<std::string> released;
    std::optional<errors::Failure> failure;
};

// Feeds the events in order and stops at the first failure. The guard is taken by reference and
// keeps its state, so a second call continues the same answer.
Passed pass(ReleaseGuard& guard, std::vector<E> events) {
    EventQueue ready;
    Passed out;
    for (auto& event : events) {
        // One event may release none, one or several: held text comes out together with the event
        // that settles it, and a dropped call gives nothing.
        auto released = guard.release(std::move(event), rt::Clock::now(), ready);
        if (!released) {
            out.failure = released.error();
            break;
        }
    }
    out.released = briefs(ready);
    return out;
}

void stop_at(ReleaseGuard& guard, std::vector<std::string> sequences) { guard.stop_guard.emplace(std::move(sequences)); }
void serialize(ReleaseGuard& guard) { guard.tool_serializer.emplace(); }
// The key is the name the provider uses and the rest is what the client should see. With custom
// set, the call's JSON arguments are unwrapped to the bare input string.
void translate(ReleaseGuard& guard, std::string provider, std::string client, std::optional<std::string> ns, bool custom) {
    guard.native_tool_inverter.map.emplace(std::move(provider),
                                           waterfall::wire::NativeToolTranslation{std::move(client), std::move(ns), custom});
}

struct Case {
    std::string rule;
    std::function<void(ReleaseGuard&)> configure;
    std::vector<E> events;
    std::vector<std::string> released;
    // An empty string means the row expects no failure.
    std::string failure = "";
};

TEST(ReleaseGuard, ReleasesEachSequenceAsItsRulesSay) {
    // The stop guard releases text up to the first character that could begin a stop sequence.
    // With "END", "Hello E" releases "Hello " and holds "E"; "ND and more" completes the match,
    // and the text after it is dropped. With "ab" and "abcd", the text "xabc" holds "abc", because
    // the longer sequence is still possible, and settles on "ab" when the turn pauses. Held text
    // is released before a tool start, a failure or an ending, but usage passes it by.
    const std::vector<Case> cases = {
        {"no rules: everything passes in order",
         [](ReleaseGuard&) {},
         {text("a"), started(0, "f"), args(0, "{}"), done(0, "f", "{}"), usage(), E::Completed{}},
         {"text a", "start 0 f", "args 0 {}", "done 0 f {}", "usage", "completed"}},
        {"a stop sequence split across frames ends the answer; usage after it still passes",
         [](ReleaseGuard& g) { stop_at(g, {"END"}); },
         {text("Hello E"), text("ND and more"), text("ignored"), E::Completed{}, usage()},
         {"text Hello ", "stop END", "usage"}},
        {"text held back at a failure is released before it",
         [](ReleaseGuard& g) { stop_at(g, {"END"}); },
         {text("abcE"), failed("boom")},
         {"text abc", "text E", "failed boom"}},
        {"the provider's own stop-sequence ending releases the held text before it",
         [](ReleaseGuard& g) { stop_at(g, {"END"}); },
         {text("abE"), E::CompletedAtStopSequence{"STOP"}},
         {"text ab", "text E", "stop STOP"}},
        {"after the gateway's match the provider's stop-sequence ending names the gateway's",
         [](ReleaseGuard& g) { stop_at(g, {"END"}); },
         {text("ab END cd"), E::CompletedAtStopSequence{"STOP"}},
         {"text ab ", "stop END"}},
        {"a usage event passes while text is held",
         [](ReleaseGuard& g) { stop_at(g, {"END"}); },
         {text("abE"), usage(), text("x"), E::Completed{}},
         {"text ab", "usage", "text Ex", "completed"}},
        {"provider text keeps its item identity around a match",
         [](ReleaseGuard& g) { stop_at(g, {"##"}); },
         {ptext(0, "msg_1", "a#"), ptext(0, "msg_1", "#b"), E::Incomplete{}},
         {"ptext 0 msg_1 a", "stop ##"}},
        {"a match found only at a boundary is committed there",
         [](ReleaseGuard& g) { stop_at(g, {"ab", "abcd"}); },
         {text("xabc"), E::PausedTurn{}},
         {"text x", "stop ab"}},
        {"a tool call start settles held text before it",
         [](ReleaseGuard& g) { stop_at(g, {"END"}); },
         {text("abcE"), started(0, "f"), done(0, "f", "{}"), E::Completed{}},
         {"text abc", "text E", "start 0 f", "done 0 f {}", "completed"}},
        {"a server tool use start settles held text too",
         [](ReleaseGuard& g) { stop_at(g, {"END"}); },
         {text("abcE"), server_started("srv_1")},
         {"text abc", "text E", "server_start srv_1"}},
        {"after a match tool calls and failures still pass",
         [](ReleaseGuard& g) { stop_at(g, {"!"}); },
         {text("hi!"), started(0, "f"), failed("late")},
         {"text hi", "start 0 f", "failed late"}},
        {"one tool call at a time: every event of the second call is dropped",
         serialize,
         {started(0, "a"), args(0, "{"), started(1, "b"), args(1, "{}"), done(1, "b", "{}"), args(0, "}"),
          done(0, "a", "{}"), E::Completed{}},
         {"start 0 a", "args 0 {", "args 0 }", "done 0 a {}", "completed"}},
        {"one tool call at a time covers provider output items of function kinds only",
         serialize,
         {item_started(0, Kind::function_call), item_started(1, Kind::custom_tool_call), item_started(2, Kind::message),
          item_done(1, Kind::custom_tool_call), item_done(0, Kind::function_call), item_done(2, Kind::message)},
         {"item_start 0 function_call", "item_start 2 message", "item_done 0 function_call", "item_done 2 message"}},
        {"a translated tool gets the client's name and namespace",
         [](ReleaseGuard& g) { translate(g, "shell_native", "exec", "tools", false); },
         {started(0, "shell_native"), args(0, "{\"cmd\":1}"), done(0, "shell_native", "{\"cmd\":1}"), started(1, "other")},
         {"start 0 exec ns=tools", "args 0 {\"cmd\":1}", "done 0 exec ns=tools {\"cmd\":1}", "start 1 other"}},
        {"a translated custom tool delivers its input as one delta at completion",
         [](ReleaseGuard& g) { translate(g, "patch_native", "apply_patch", std::nullopt, true); },
         {started(0, "patch_native"), args(0, "{\"input\":"), args(0, "\"*** Begin Patch\"}"),
          done(0, "patch_native", "{\"input\":\"*** Begin Patch\"}"), E::Completed{}},
         {"start 0 apply_patch custom", "args 0 *** Begin Patch", "done 0 apply_patch custom *** Begin Patch",
          "completed"}},
        {"a translated custom tool without a string input fails and its completion is dropped",
         [](ReleaseGuard& g) { translate(g, "patch_native", "apply_patch", std::nullopt, true); },
         {started(0, "patch_native"), args(0, "{\"input\":3}"), done(0, "patch_native", "{\"input\":3}"),
          E::Completed{}},
         {"start 0 apply_patch custom"},
         std::string(kTranslatedCustomToolMessage)},
        {"the gateway's tool-search calls are withheld whole",
         [](ReleaseGuard& g) { g.tool_search_withholder.set_tool_name("tool_search"); },
         {started(0, "tool_search"), args(0, "{\"q\":1}"), done(0, "tool_search", "{\"q\":1}"), started(1, "f")},
         {"start 1 f"}},
        {"a withheld call is not the first call of the serializer",
         [](ReleaseGuard& g) {
             // Withholding has to come before the serializer. Otherwise the hidden search call
             // would take the one open place, and the client's call "f" could be dropped in its
             // favour.
             g.tool_search_withholder.set_tool_name("tool_search");
             serialize(g);
         },
         {started(0, "tool_search"), done(0, "tool_search", "{}"), started(1, "f"), done(1, "f", "{}")},
         {"start 1 f", "done 1 f {}"}},
        {"the serializer runs before translation: a dropped call is never renamed",
         [](ReleaseGuard& g) {
             // Call 1 starts while call 0 is open, so all its events are dropped. If translation
             // let it through, "start 1 client" would show up in the released list.
             serialize(g);
             translate(g, "native", "client", std::nullopt, false);
         },
         {started(0, "a"), started(1, "native"), done(1, "native", "{}"), done(0, "a", "{}")},
         {"start 0 a", "done 0 a {}"}},
        {"a translated delta released at completion passes the stop guard in order",
         [](ReleaseGuard& g) {
             // The completion turns into two events, the input delta "x" and the call itself. Both
             // come after the held "E", which the start of the call has already released.
             translate(g, "patch_native", "apply_patch", std::nullopt, true);
             stop_at(g, {"END"});
         },
         {text("abE"), started(0, "patch_native"), done(0, "patch_native", "{\"input\":\"x\"}"), E::Completed{}},
         {"text ab", "text E", "start 0 apply_patch custom", "args 0 x", "done 0 apply_patch custom x", "completed"}},
    };
    for (const auto& c : cases) {
        // The guard remembers matches, open calls and held text, so each row needs a new one.
        ReleaseGuard guard;
        c.configure(guard);
        auto passed = pass(guard, c.events);
        EXPECT_EQ(passed.released, c.released) << c.rule;
        // Without a failure both sides are empty strings, so one comparison covers the rows that
        // fail and the rows that pass.
        EXPECT_EQ(passed.failure ? passed.failure->safe_message : "", c.failure) << c.rule;
        if (passed.failure) {
            // A translation that cannot be done counts as a malformed answer and allows neither a
            // retry nor a failover.
            EXPECT_EQ(passed.failure->failure_class, errors::FailureClass::malformed_response) << c.rule;
            EXPECT_FALSE(passed.failure->retryable_same_deployment) << c.rule;
            EXPECT_FALSE(passed.failure->failover_eligible) << c.rule;
        }
    }
}

TEST(ReleaseGuard, KeepsWithheldSearchCallsWithinTheirBounds) {
    ReleaseGuard guard;
    guard.tool_search_withholder.set_tool_name("tool_search");
    std::vector<E> events;
    // Nine calls are more than the list may hold. The single-digit argument keeps each payload at
    // 7 bytes, as in {"q":0}, which makes the byte total easy to check.
    for (std::uint32_t i = 0; i < 9; ++i) {
        events.push_back(started(i, "tool_search"));
        events.push_back(done(i, "tool_search", "{\"q\":" + std::to_string(i) + "}"));
    }
    EXPECT_TRUE(pass(guard, std::move(events)).released.empty());
    const auto& withholder = guard.tool_search_withholder;
    // The list stops at its bound, and the flag below tells that more calls came.
    ASSERT_EQ(withholder.withheld().size(), tool_search::kMaxWithheldCalls);
    EXPECT_EQ(withholder.withheld()[3], (tool_search::WithheldSearchCall{"call_3", "tool_search", "{\"q\":3}", 3}));
    EXPECT_TRUE(withholder.overflowed());
    // A completion ends its call even when the list is full, so nothing is left open by the calls
    // that found no room.
    EXPECT_TRUE(withholder.in_flight().empty());
    // All nine completions count towards the bytes, 9 x 7 = 63, including those that were not
    // stored.
    EXPECT_EQ(withholder.withheld_bytes(), 9u * 7u);

    // A completion named after the tool is withheld even without its start; the bytes bound
    // counts every withheld completion.
    ReleaseGuard bytes;
    bytes.tool_search_withholder.set_tool_name("tool_search");
    // Exactly as large as the bound, which is still accepted. The two bytes of "{}" sent next go
    // over it, so that call is not stored and the overflow is flagged.
    const std::string big(tool_search::kMaxWithheldBytes, 'x');
    pass(bytes, {done(0, "tool_search", big)});
    EXPECT_EQ(bytes.tool_search_withholder.withheld().size(), 1u);
    EXPECT_FALSE(bytes.tool_search_withholder.overflowed());
    pass(bytes, {done(1, "tool_search", "{}")});
    EXPECT_EQ(bytes.tool_search_withholder.withheld().size(), 1u);
    EXPECT_TRUE(bytes.tool_search_withholder.overflowed());
}

TEST(ReleaseGuard, RewritesFailuresOfACustomerCredential) {
    ReleaseGuard guard;
    // The name given here is put into the message the client reads, in both places where the
    // connection is mentioned.
    guard.customer_credential.emplace("Acme AI");
    EventQueue ready;
    auto failure = errors::Failure::make(errors::FailureClass::provider_authentication, "provider authentication failed");
    ASSERT_TRUE(guard.release(E::Failed{failure}, rt::Clock::now(), ready));
    // This refers to the event inside the queue and does not copy it, so it is checked before the
    // next release adds to that queue.
    const auto& rewritten = ready.front().get_if<E::Failed>()->failure;
    EXPECT_EQ(rewritten.safe_message,
              "your connected Acme AI credential was rejected by the provider; update the key on this organization's "
              "Acme AI provider connection and resend");
    EXPECT_TRUE(rewritten.customer_owned);

    // Another class passes unchanged.
    ASSERT_TRUE(guard.release(failed("boom"), rt::Clock::now(), ready));
    // The rewritten failure is still at the front, so the new one has to be read from the back.
    EXPECT_EQ(brief(ready.back()), "failed boom");
}

TEST(ReleaseGuard, TracksProviderToolsUntilTheyEnd) {
    struct Step {
        E event;
        std::size_t server_calls;
        std::size_t hosted_items;
    };
    ReleaseGuard guard;
    // The steps build on each other and the numbers are totals after each one. A server call ends
    // only with a result whose tool_use_id is its own id as a string: text that is not JSON and
    // the number 7 both leave "srv_1" open. Hosted items count for the types "web_search_call" and
    // "mcp_list_tools", while "custom_item" is not tracked.
    const std::vector<Step> steps = {
        {server_started("srv_1"), 1, 0},
        {server_result("not json"), 1, 0},
        {server_result(R"({"type":"web_search_tool_result","tool_use_id":7})"), 1, 0},
        {server_result(R"({"type":"web_search_tool_result","tool_use_id":"srv_1"})"), 0, 0},
        {hosted_started("ws_1", "web_search_call"), 0, 1},
        {hosted_started("mcp_1", "mcp_list_tools"), 0, 2},
        {hosted_started("x_1", "custom_item"), 0, 2},
        {hosted_done("ws_1", "web_search_call"), 0, 1},
        {hosted_done("mcp_1", "mcp_list_tools"), 0, 0},
    };
    EventQueue ready;
    for (const auto& step : steps) {
        ASSERT_TRUE(guard.release(step.event, rt::Clock::now(), ready));
        // The relay's time-out decision depends on open provider tools, so an entry left behind
        // would hold off idle failures for too long.
        EXPECT_EQ(guard.provider_tools.server_calls.size(), step.server_calls) << brief(step.event);
        EXPECT_EQ(guard.provider_tools.hosted_items.size(), step.hosted_items) << brief(step.event);
    }
}

TEST(ReleaseGuard, TracksStreamingClientToolCallsOnlyForAnthropic) {
    for (bool anthropic : {true, false}) {
        ReleaseGuard guard;
        guard.anthropic = anthropic;
        pass(guard, {started(0, "a"), started(1, "b")});
        // Starts are recorded only with the Anthropic flag set. Without it the set stays empty,
        // and completing a call below has nothing to remove.
        EXPECT_EQ(guard.open_client_tools.size(), anthropic ? 2u : 0u);
        pass(guard, {done(0, "a", "{}")});
        EXPECT_EQ(guard.open_client_tools.size(), anthropic ? 1u : 0u);
    }
}

TEST(ReleaseGuard, StampsProgressAndEndsTheFirstTokenWaitOnlyOnceCommitted) {
    auto thought = [](boost::json::value part) { return events::gemini_thought_part(std::move(part)); };
    struct Case {
        E event;
        bool progress;
    };
    // Progress means content with something in it: an empty text, an empty encrypted payload and a
    // thought part with empty text do not count, but a thought part with just a signature does.
    // Usage, endings and the start of a message item carry no content, so they leave the idle
    // clock running.
    const std::vector<Case> cases = {
        {text("x"), true},
        {text(""), false},
        {E::ThinkingSignature{0, "sig"}, true},
        {E::EncryptedReasoning{0, "rs_1", ""}, false},
        {started(0, "f"), true},
        {E::CitationDelta{0, "{}"}, true},
        {thought(boost::json::object{{"text", ""}}), false},
        {thought(boost::json::object{{"text", "thinking"}}), true},
        {thought(boost::json::object{{"thoughtSignature", "c2ln"}}), true},
        {item_started(0, Kind::message), false},
        {usage(), false},
        {E::Completed{}, false},
        {E::SafeguardResults{boost::json::object{}}, false},
    };
    for (const auto& c : cases) {
        // Each event is tried before and after the commit, because the progress stamp does not
        // depend on it and the end of the first-token wait does.
        for (bool committed : {false, true}) {
            ReleaseGuard guard;
            guard.count_first_token = committed;
            // The instant is kept so that the stamp can be compared with it exactly. When there
            // was no progress the stamp is empty and compares as unequal.
            const auto at = rt::Clock::now();
            EventQueue ready;
            ASSERT_TRUE(guard.release(c.event, at, ready));
            EXPECT_EQ(guard.last_progress_at == at, c.progress) << brief(c.event);
            // The wait ends only when both hold: real content and a committed relay. Before the
            // commit, a text stamps progress but leaves the wait running.
            EXPECT_EQ(guard.awaiting_first_token, !(c.progress && committed)) << brief(c.event);
        }
    }

    // A withheld call still shows the provider is alive.
    ReleaseGuard withholding;
    withholding.tool_search_withholder.set_tool_name("tool_search");
    EventQueue ready;
    // The stamp comes from the event that arrived, not from what was released. If it depended on
    // released events, a long hidden search call would look like a provider that had gone quiet.
    ASSERT_TRUE(withholding.release(started(0, "tool_search"), rt::Clock::now(), ready));
    EXPECT_TRUE(ready.empty());
    EXPECT_TRUE(withholding.last_progress_at.has_value());
}

}  // namespace
}  // namespace qvn::relay
