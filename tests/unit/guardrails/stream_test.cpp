#include "guardrails/stream.hpp"

#include "events/json_view.hpp"
#include "guardrails/plan.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/runtime.hpp"
#include "support/describe_failure.hpp"
#include "support/fake_plane.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace qvn {
namespace stream_test {

namespace asio = boost::asio;
using events::Event;
using guardrails::StreamGuardrails;
using guardrails::TextChannel;
using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;
using test::Plane;

constexpr std::string_view kMethod = "enforce_output_segment";
constexpr std::string_view kRequestId = "req-1";

// The kind number and the JSON view: every field of an event in one comparable line (the view
// writes the stop-sequence terminal as "completed", the kind number tells it apart).
std::string describe(const Event& event) {
    return std::to_string(event.kind()) + " " + encode::compact_json(events::simplified_event(event));
}

std::vector<std::string> describe(const std::vector<Event>& list) {
    std::vector<std::string> out;
    for (const auto& event : list) out.push_back(describe(event));
    return out;
}

std::string describe(const errors::Failure& f) { return test::describe_failure(f); }

// The failure every refusal of this mode ends with: class `guardrail`, the fixed message, nothing else.
const std::string kClosed =
    R"({"failure_class":"guardrail","safe_message":"A gateway guardrail could not complete this request.","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":null,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null})";

// Event builders.
Event text(std::string t) { return Event::TextDelta{std::move(t)}; }
Event refusal(std::string t) { return Event::RefusalDelta{std::move(t)}; }
Event provider_text(std::uint32_t index, std::string id, std::string t) {
    return Event::ProviderTextDelta{index, std::move(id), std::move(t)};
}
Event provider_refusal(std::uint32_t index, std::string id, std::string t) {
    return Event::ProviderRefusalDelta{index, std::move(id), std::move(t)};
}
Event item_started(std::uint32_t index, std::string id) {
    Event::ProviderOutputItemStarted e;
    e.output_index = index;
    e.item_id = std::move(id);
    return e;
}
Event item_completed(std::uint32_t index, std::string id) {
    Event::ProviderOutputItemCompleted e;
    e.output_index = index;
    e.item_id = std::move(id);
    e.status = events::ProviderOutputItemStatus::completed;
    return e;
}
Event completed() { return Event::Completed{}; }
Event reasoning_text(std::string t) { return Event::ReasoningTextDelta{std::move(t)}; }
Event thinking(std::string t) { return Event::ThinkingDelta{0, std::move(t)}; }
Event summary(std::string t) { return Event::ReasoningSummaryDelta{0, 0, "rs_1", std::move(t)}; }
Event image(std::string url) { return Event::Image{std::move(url)}; }
Event tool_started() { return Event::ToolCallStarted{0, "call_1", "lookup", false, std::nullopt, std::nullopt}; }

// One event of every kind, in kind order, with some content where a kind has any.
std::vector<Event> one_of_each_kind() {
    std::vector<Event> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (out.emplace_back(std::in_place_index<I>), ...);
    }(std::make_index_sequence<Event::kKindCount>{});
    out[events::kind_index<Event::GeminiThoughtPart>] = events::gemini_thought_part(boost::json::object{{"thought", true}});
    out[events::kind_index<Event::TextDelta>] = text("hello");
    out[events::kind_index<Event::Image>] = image("data:image/png;base64,AAAA");
    out[events::kind_index<Event::RefusalDelta>] = refusal("no");
    out[events::kind_index<Event::ProviderTextDelta>] = provider_text(1, "msg_1", "hi");
    out[events::kind_index<Event::ProviderRefusalDelta>] = provider_refusal(1, "msg_1", "nope");
    out[events::kind_index<Event::ProviderOutputItemStarted>] = item_started(1, "msg_1");
    out[events::kind_index<Event::ProviderOutputItemCompleted>] = item_completed(1, "msg_1");
    out[events::kind_index<Event::ReasoningSummaryDelta>] = summary("plan");
    out[events::kind_index<Event::ThinkingDelta>] = thinking("hmm");
    out[events::kind_index<Event::ReasoningTextDelta>] = reasoning_text("because");
    out[events::kind_index<Event::ToolCallStarted>] = tool_started();
    out[events::kind_index<Event::ToolArgumentsDelta>] = Event::ToolArgumentsDelta{0, R"({"q":)"};
    out[events::kind_index<Event::CitationDelta>] = Event::CitationDelta{0, R"({"url":"https://example.test"})"};
    out[events::kind_index<Event::CompletedAtStopSequence>] = Event::CompletedAtStopSequence{"END"};
    out[events::kind_index<Event::Failed>] = Event::Failed{errors::Failure::refusal(errors::RefusalReason::cbrn)};
    return out;
}

// The fake control plane behind one bridge thread, answering the segment method with the
// replies in order.
void script(Plane& plane, std::vector<Reply> replies) {
    for (auto& reply : replies) plane.reply(kMethod, std::move(reply));
}

Reply allow(std::string_view release, std::string_view pending) {
    boost::json::object o;
    o["action"] = "allow";
    o["release"] = release;
    o["pending"] = pending;
    return Reply::text(encode::compact_json(o));
}
// The control plane that lets every held byte go as it is.
Reply allow_all() {
    return Reply::computed([](const std::string& argument) -> bridge::Answer {
        auto parsed = json::parse(argument);
        boost::json::object o;
        o["action"] = "allow";
        o["release"] = parsed->as_object().at("pending");
        o["pending"] = "";
        return encode::compact_json(o);
    });
}

std::string argument(std::string_view pending, bool final, std::uint64_t settled) {
    return guardrails::segment_argument(kRequestId, pending, final, settled);
}

struct Step {
    Event event;
    bool terminal = false;
};
Step terminal(Event event) { return Step{std::move(event), true}; }

// What each step gave: the described events, or "failure " and the described failure (the run
// stops there, as the route ends the stream).
using Outcome = std::vector<std::string>;

asio::awaitable<std::vector<Outcome>> run_steps(std::shared_ptr<StreamGuardrails> guard,
                                                std::shared_ptr<bridge::Bridge> bridge, std::vector<Step> steps) {
    std::vector<Outcome> outcomes;
    for (auto& step : steps) {
        auto released = co_await guard->release(bridge, std::move(step.event), step.terminal);
        if (!released) {
            outcomes.push_back({"failure " + describe(released.error())});
            break;
        }
        outcomes.push_back(describe(*released));
    }
    co_return outcomes;
}

struct Run {
    std::vector<Outcome> outcomes;
    std::vector<std::string> arguments;
    std::shared_ptr<StreamGuardrails> guard;
};

Run run(std::vector<Step> steps, std::vector<Reply> replies, bool guarded = true) {
    Plane plane(test::kOneThreadPlane);
    script(plane, std::move(replies));
    auto guard = std::make_shared<StreamGuardrails>(guarded ? StreamGuardrails::guarded(std::string(kRequestId))
                                                            : StreamGuardrails{});
    auto outcomes = plane.runtime.block_on(run_steps(guard, plane.bridge, std::move(steps)));
    EXPECT_TRUE(outcomes.has_value()) << outcomes.error();
    return Run{outcomes.value_or(std::vector<Outcome>{}), plane.arguments(kMethod), guard};
}

Outcome events_of(std::vector<Event> list) { return describe(list); }
Outcome failure_of(const std::string& failure) { return {"failure " + failure}; }

TEST(SegmentArgument, BytesAreExact) {
    struct Case {
        std::string request_id;
        std::string pending;
        bool final;
        std::uint64_t settled;
        std::string sent;
    };
    const std::vector<Case> cases = {
        {"req-1", "Hello", false, 0, R"({"request_id":"req-1","pending":"Hello","final":false,"settled_bytes":0})"},
        {"req-1", "", true, 42, R"({"request_id":"req-1","pending":"","final":true,"settled_bytes":42})"},
        {"r\"q", "a\nb\\c\x01", false, 7,
         R"({"request_id":"r\"q","pending":"a\nb\\c\u0001","final":false,"settled_bytes":7})"},
        {"req-2", "caf\xC3\xA9 \xF0\x9F\x99\x82", true, UINT64_MAX,
         "{\"request_id\":\"req-2\",\"pending\":\"caf\xC3\xA9 \xF0\x9F\x99\x82\",\"final\":true,"
         "\"settled_bytes\":18446744073709551615}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(guardrails::segment_argument(c.request_id, c.pending, c.final, c.settled), c.sent) << c.sent;
}

TEST(SegmentDecisionReply, FormsThatRead) {
    struct Case {
        std::string text;
        std::string action;
        std::string release;
        std::string pending;
        std::string failure;  // described, or "" for none
    };
    const std::string throttled =
        R"({"failure_class":"throttled","safe_message":"slow down","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":9,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null})";
    const std::vector<Case> cases = {
        {R"({"action":"allow","release":"ab","pending":"c"})", "allow", "ab", "c", ""},
        {R"({"action":"allow"})", "allow", "", "", ""},
        {R"({"pending":"p","action":"allow","extra":[1,{"x":null}],"failure":null})", "allow", "", "p", ""},
        {R"(["allow"])", "allow", "", "", ""},
        {R"(["allow","r"])", "allow", "r", "", ""},
        {R"(["allow","r","p",null])", "allow", "r", "p", ""},
        {R"(["block","","",{"failure_class":"throttled","safe_message":"slow down","retry_after_seconds":9}])",
         "block", "", "", throttled},
        {R"({"action":"block","failure":{"failure_class":"throttled","safe_message":"slow down","retry_after_seconds":9}})",
         "block", "", "", throttled},
        {R"({"action":"block","failure":["throttled","slow down",false,false,null,null,9]})", "block", "", "",
         throttled},
        {" \n{\"action\":\"Allow\"}\r\n\t ", "Allow", "", "", ""},
    };
    for (const auto& c : cases) {
        auto read = guardrails::read_segment_decision(c.text);
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(read->action, c.action) << c.text;
        EXPECT_EQ(read->release, c.release) << c.text;
        EXPECT_EQ(read->pending, c.pending) << c.text;
        EXPECT_EQ(read->failure ? describe(*read->failure) : "", c.failure) << c.text;
    }
}

TEST(SegmentDecisionReply, FormsThatAreUnreadable) {
    const std::vector<std::string> texts = {
        "",
        "null",
        R"("allow")",
        "[]",
        R"(["allow","","",null,1])",
        R"({})",
        R"({"release":"x"})",
        R"({"action":null})",
        R"({"action":1})",
        R"({"action":"allow","release":null})",
        R"({"action":"allow","pending":null})",
        R"(["allow",null])",
        R"({"action":"allow","release":5})",
        R"({"action":"allow","pending":["x"]})",
        R"({"action":"allow","action":"allow"})",
        R"({"action":"allow","release":"a","release":"b"})",
        R"({"action":"block","failure":"no"})",
        R"({"action":"block","failure":{"failure_class":"guardrail"}})",
        R"({"action":"block","failure":{"failure_class":"nope","safe_message":"m"}})",
        R"({"action":"block","failure":{"failure_class":"guardrail","safe_message":"m","safe_message":"n"}})",
        R"({"action":"allow"} {"action":"allow"})",
        R"({"action":"allow"}x)",
        R"({"action":"allow")",
    };
    for (const auto& text : texts) EXPECT_FALSE(guardrails::read_segment_decision(text).has_value()) << text;
}

TEST(TextChannels, SameWhenKindsAndProviderItemsAgree) {
    struct Case {
        TextChannel a;
        TextChannel b;
        bool same;
    };
    const std::vector<Case> cases = {
        {TextChannel::Text{}, TextChannel::Text{}, true},
        {TextChannel::Refusal{}, TextChannel::Refusal{}, true},
        {TextChannel::Text{}, TextChannel::Refusal{}, false},
        {TextChannel::ProviderText{0, "msg_1"}, TextChannel::ProviderText{0, "msg_1"}, true},
        {TextChannel::ProviderText{0, "msg_1"}, TextChannel::ProviderText{1, "msg_1"}, false},
        {TextChannel::ProviderText{0, "msg_1"}, TextChannel::ProviderText{0, "msg_2"}, false},
        {TextChannel::ProviderText{0, "msg_1"}, TextChannel::ProviderRefusal{0, "msg_1"}, false},
        {TextChannel::ProviderRefusal{2, "m"}, TextChannel::ProviderRefusal{2, "m"}, true},
        {TextChannel::Text{}, TextChannel::ProviderText{0, ""}, false},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].a == cases[i].b, cases[i].same) << "case " << i;
        EXPECT_EQ(cases[i].b == cases[i].a, cases[i].same) << "case " << i;
    }
}

TEST(ReleasedEvents, OneDeltaOfTheChannelsKind) {
    struct Case {
        TextChannel channel;
        Event sent;
    };
    const std::vector<Case> cases = {
        {TextChannel::Text{}, text("ok")},
        {TextChannel::Refusal{}, refusal("ok")},
        {TextChannel::ProviderText{3, "msg_9"}, provider_text(3, "msg_9", "ok")},
        {TextChannel::ProviderRefusal{4, "msg_8"}, provider_refusal(4, "msg_8", "ok")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(guardrails::released_events(c.channel, "ok")), describe(c.sent));
}

TEST(StreamGuard, ChosenByIncrementalStreaming) {
    EXPECT_EQ(StreamGuardrails{}.redactor(), nullptr);
    EXPECT_EQ(StreamGuardrails::for_stream("req-9", false).redactor(), nullptr);
    auto guarded = StreamGuardrails::for_stream("req-9", true);
    ASSERT_NE(guarded.redactor(), nullptr);
    const auto& redactor = *guarded.redactor();
    EXPECT_EQ(redactor.request_id(), "req-9");
    EXPECT_EQ(redactor.pending(), "");
    EXPECT_FALSE(redactor.channel().has_value());
    EXPECT_EQ(redactor.settled_bytes(), 0u);
}

TEST(StreamGuard, UnguardedStreamReturnsEveryEventAloneAndUnchanged) {
    std::vector<Step> steps;
    std::vector<Outcome> expected;
    for (auto& event : one_of_each_kind()) {
        expected.push_back(events_of({event}));
        const bool is_terminal = event.is_terminal();
        steps.push_back(Step{std::move(event), is_terminal});
    }
    auto result = run(std::move(steps), {allow_all()}, /*guarded=*/false);
    EXPECT_EQ(result.outcomes, expected);
    EXPECT_TRUE(result.arguments.empty());
}

// Each kind, alone on a fresh guarded stream: held kinds come out as released text, the kinds
// that carry nothing inspectable pass unchanged, boundaries pass after an empty flush, and the
// kinds this mode cannot inspect stop the stream before any call.
TEST(StreamGuard, EachKindOnAFreshStream) {
    enum class Handling { held, passed, refused };
    const auto handling = [](std::size_t kind) {
        switch (kind) {
            case events::kind_index<Event::TextDelta>:
            case events::kind_index<Event::RefusalDelta>:
            case events::kind_index<Event::ProviderTextDelta>:
            case events::kind_index<Event::ProviderRefusalDelta>: return Handling::held;
            case events::kind_index<Event::GeminiThoughtPart>:
            case events::kind_index<Event::ThinkingSignature>:
            case events::kind_index<Event::RedactedThinking>:
            case events::kind_index<Event::EncryptedReasoning>:
            case events::kind_index<Event::ReasoningTextDelta>:
            case events::kind_index<Event::SafeguardResults>:
            case events::kind_index<Event::Usage>:
            case events::kind_index<Event::Completed>:
            case events::kind_index<Event::Incomplete>:
            case events::kind_index<Event::CompletedAtStopSequence>:
            case events::kind_index<Event::PausedTurn>:
            case events::kind_index<Event::Failed>:
            case events::kind_index<Event::ProviderOutputItemStarted>:
            case events::kind_index<Event::ProviderOutputItemCompleted>:
            case events::kind_index<Event::TextBlockStarted>: return Handling::passed;
            default: return Handling::refused;
        }
    };
    std::size_t refused = 0;
    for (auto& event : one_of_each_kind()) {
        const std::size_t kind = event.kind();
        const std::string sent = describe(event);
        auto result = run({Step{event, event.is_terminal()}}, {allow_all()});
        switch (handling(kind)) {
            case Handling::held:
                EXPECT_EQ(result.outcomes, std::vector<Outcome>{{sent}}) << sent;
                EXPECT_EQ(result.arguments.size(), 1u) << sent;
                break;
            case Handling::passed:
                EXPECT_EQ(result.outcomes, std::vector<Outcome>{{sent}}) << sent;
                EXPECT_TRUE(result.arguments.empty()) << sent;
                break;
            case Handling::refused:
                ++refused;
                EXPECT_EQ(result.outcomes, std::vector<Outcome>{failure_of(kClosed)}) << sent;
                EXPECT_TRUE(result.arguments.empty()) << sent;
                break;
        }
    }
    EXPECT_EQ(refused, 18u);
}

struct Scenario {
    std::string name;
    std::vector<Step> steps;
    std::vector<Reply> replies;
    std::vector<Outcome> outcomes;
    std::vector<std::string> arguments;
    std::string pending_after;
    std::uint64_t settled_after;
};

void check(Scenario scenario) {
    auto result = run(std::move(scenario.steps), std::move(scenario.replies));
    EXPECT_EQ(result.outcomes, scenario.outcomes) << scenario.name;
    EXPECT_EQ(result.arguments, scenario.arguments) << scenario.name;
    const auto* redactor = result.guard->redactor();
    ASSERT_NE(redactor, nullptr);
    EXPECT_EQ(redactor->pending(), scenario.pending_after) << scenario.name;
    EXPECT_EQ(redactor->settled_bytes(), scenario.settled_after) << scenario.name;
}

TEST(StreamRedactorRelease, WhatIsHeldAndWhatIsReleased) {
    const std::vector<Scenario> scenarios = {
        {"held text is sent again with the next delta appended",
         {{text("Hello")}, {text(" world")}},
         {allow("", "Hello"), allow("Hello world", "")},
         {events_of({}), events_of({text("Hello world")})},
         {argument("Hello", false, 0), argument("Hello world", false, 0)},
         "",
         11},
        {"part released, the rest held",
         {{text("abcdef")}, {text("gh")}},
         {allow("abc", "def"), allow("defgh", "")},
         {events_of({text("abc")}), events_of({text("defgh")})},
         {argument("abcdef", false, 0), argument("defgh", false, 3)},
         "",
         8},
        {"allow without release or pending releases nothing and settles everything",
         {{text("secret")}},
         {Reply::text(R"({"action":"allow"})")},
         {events_of({})},
         {argument("secret", false, 0)},
         "",
         6},
        {"released text rewritten by the control plane",
         {{text("card 4111")}, {text(" ok")}},
         {allow("card [redacted]", ""), allow(" ok", "")},
         {events_of({text("card [redacted]")}), events_of({text(" ok")})},
         {argument("card 4111", false, 0), argument(" ok", false, 9)},
         "",
         12},
        {"pending rewritten longer than sent settles nothing",
         {{text("ab")}, {text("c")}},
         {allow("", "ab-and-more"), allow("", "")},
         {events_of({}), events_of({})},
         {argument("ab", false, 0), argument("ab-and-morec", false, 0)},
         "",
         12},
        {"pending rewritten shorter settles the difference",
         {{text("0123456789")}, {text("x")}},
         {allow("", "89"), allow("89x", "")},
         {events_of({}), events_of({text("89x")})},
         {argument("0123456789", false, 0), argument("89x", false, 8)},
         "",
         11},
        {"settled bytes count bytes, not characters",
         {{text("caf\xC3\xA9")}, {text("!")}},
         {allow("caf\xC3\xA9", ""), allow("!", "")},
         {events_of({text("caf\xC3\xA9")}), events_of({text("!")})},
         {argument("caf\xC3\xA9", false, 0), argument("!", false, 5)},
         "",
         6},
        {"a refusal delta is held on its own channel",
         {{refusal("I can't")}, terminal(completed())},
         {allow("", "I can't"), allow("I can't", "")},
         {events_of({}), events_of({refusal("I can't"), completed()})},
         {argument("I can't", false, 0), argument("I can't", true, 0)},
         "",
         7},
        {"provider text keeps its output index and item id",
         {{provider_text(2, "msg_7", "hi")}},
         {allow_all()},
         {events_of({provider_text(2, "msg_7", "hi")})},
         {argument("hi", false, 0)},
         "",
         2},
    };
    for (auto scenario : scenarios) check(std::move(scenario));
}

TEST(StreamRedactorRelease, FlushesAtChannelSwitchesBoundariesAndTerminals) {
    const std::vector<Scenario> scenarios = {
        {"a second provider item flushes the first with a final call before its own text is sent",
         {{provider_text(0, "msg_a", "first")}, {provider_text(1, "msg_b", "second")}},
         {allow("", "first"), allow("first", ""), allow("sec", "ond")},
         {events_of({}), events_of({provider_text(0, "msg_a", "first"), provider_text(1, "msg_b", "sec")})},
         {argument("first", false, 0), argument("first", true, 0), argument("second", false, 5)},
         "ond",
         8},
        {"same item, same channel: no flush",
         {{provider_text(0, "msg_a", "a")}, {provider_text(0, "msg_a", "b")}},
         {allow("", "a"), allow("ab", "")},
         {events_of({}), events_of({provider_text(0, "msg_a", "ab")})},
         {argument("a", false, 0), argument("ab", false, 0)},
         "",
         2},
        {"text then refusal: the text channel is flushed first",
         {{text("Sure")}, {refusal("no")}},
         {allow("", "Sure"), allow("Sure", ""), allow("no", "")},
         {events_of({}), events_of({text("Sure"), refusal("no")})},
         {argument("Sure", false, 0), argument("Sure", true, 0), argument("no", false, 4)},
         "",
         6},
        {"provider text then provider refusal of the same item switch channels",
         {{provider_text(0, "m", "x")}, {provider_refusal(0, "m", "y")}},
         {allow("", "x"), allow("x", ""), allow("y", "")},
         {events_of({}), events_of({provider_text(0, "m", "x"), provider_refusal(0, "m", "y")})},
         {argument("x", false, 0), argument("x", true, 0), argument("y", false, 1)},
         "",
         2},
        {"an item completion after held text releases the text first, then the boundary",
         {{provider_text(0, "msg_a", "done")}, {item_completed(0, "msg_a")}},
         {allow("", "done"), allow("done", "")},
         {events_of({}), events_of({provider_text(0, "msg_a", "done"), item_completed(0, "msg_a")})},
         {argument("done", false, 0), argument("done", true, 0)},
         "",
         4},
        {"a boundary closes the channel even when the final call releases nothing",
         {{text("x")}, {Event::TextBlockStarted{1}}, {item_started(1, "msg_b")}},
         {allow("", "x"), allow("", "")},
         {events_of({}), events_of({Event::TextBlockStarted{1}}), events_of({item_started(1, "msg_b")})},
         {argument("x", false, 0), argument("x", true, 0)},
         "",
         1},
        {"a boundary with no channel open makes no call",
         {{item_started(0, "msg_a")}, {Event::TextBlockStarted{0}}, terminal(completed())},
         {allow_all()},
         {events_of({item_started(0, "msg_a")}), events_of({Event::TextBlockStarted{0}}), events_of({completed()})},
         {},
         "",
         0},
        {"the terminal event follows the final release",
         {{text("The end")}, {Event::Usage{}}, terminal(completed())},
         {allow("", "The end"), allow("The end", "")},
         {events_of({}), events_of({Event::Usage{}}), events_of({text("The end"), completed()})},
         {argument("The end", false, 0), argument("The end", true, 0)},
         "",
         7},
        {"a stream that never carried text makes no call at all",
         {{reasoning_text("thinking aloud")}, {Event::Usage{}}, terminal(Event::Incomplete{})},
         {allow_all()},
         {events_of({reasoning_text("thinking aloud")}), events_of({Event::Usage{}}), events_of({Event::Incomplete{}})},
         {},
         "",
         0},
        {"an empty delta opens the channel without a call; the terminal flush sends empty pending",
         {{text("")}, terminal(completed())},
         {allow("", "")},
         {events_of({}), events_of({completed()})},
         {argument("", true, 0)},
         "",
         0},
        {"after a flush the channel is closed: the terminal makes no second call",
         {{text("a")}, {item_completed(0, "m")}, terminal(Event::PausedTurn{})},
         {allow_all()},
         {events_of({text("a")}), events_of({item_completed(0, "m")}), events_of({Event::PausedTurn{}})},
         {argument("a", false, 0), argument("", true, 1)},
         "",
         1},
        {"held text survives a final call that keeps it, and leads the next channel's text",
         {{text("a")}, {refusal("b")}},
         {allow("", "a"), allow("", "a"), allow("ab", "")},
         {events_of({}), events_of({refusal("ab")})},
         {argument("a", false, 0), argument("a", true, 0), argument("ab", false, 0)},
         "",
         2},
        {"reasoning text passes while answer text stays held",
         {{text("x")}, {reasoning_text("why")}, terminal(completed())},
         {allow("", "x"), allow("x", "")},
         {events_of({}), events_of({reasoning_text("why")}), events_of({text("x"), completed()})},
         {argument("x", false, 0), argument("x", true, 0)},
         "",
         1},
        {"a failed terminal is preceded by the released text",
         {{text("partial")}, terminal(Event::Failed{errors::Failure::make(errors::FailureClass::transport, "cut")})},
         {allow("", "partial"), allow("partial", "")},
         {events_of({}),
          events_of({text("partial"), Event::Failed{errors::Failure::make(errors::FailureClass::transport, "cut")}})},
         {argument("partial", false, 0), argument("partial", true, 0)},
         "",
         7},
    };
    for (auto scenario : scenarios) check(std::move(scenario));
}

const std::string kThrottled =
    R"({"failure_class":"throttled","safe_message":"slow down","retryable_same_deployment":false,"failover_eligible":false,"rejected_parameter":null,"provider_detail":null,"retry_after_seconds":9,"customer_owned":false,"decision_provider_rejected":false,"refusal_reason":null,"rate_limit_headers":null})";

TEST(StreamRedactorRelease, FailuresEndTheStreamAndReleaseNothingHeld) {
    const auto block_with = [](std::string_view failure) {
        return Reply::text(R"({"action":"block","failure":)" + std::string(failure) + "}");
    };
    const std::string throttled_json = R"({"failure_class":"throttled","safe_message":"slow down","retry_after_seconds":9})";
    const std::vector<Scenario> scenarios = {
        {"block without a failure is could-not-complete, not blocked",
         {{text("bad")}},
         {Reply::text(R"({"action":"block"})")},
         {failure_of(kClosed)},
         {argument("bad", false, 0)},
         "bad",
         0},
        {"block with a failure returns that failure as sent",
         {{text("bad")}},
         {block_with(throttled_json)},
         {failure_of(kThrottled)},
         {argument("bad", false, 0)},
         "bad",
         0},
        {"a failure beside allow is not read as a refusal",
         {{text("ok")}},
         {Reply::text(R"({"action":"allow","release":"ok","failure":)" + throttled_json + "}")},
         {events_of({text("ok")})},
         {argument("ok", false, 0)},
         "",
         2},
        {"actions compare exactly",
         {{text("ok")}},
         {Reply::text(R"({"action":"Allow","release":"ok"})")},
         {failure_of(kClosed)},
         {argument("ok", false, 0)},
         "ok",
         0},
        {"an unknown action with a failure returns it",
         {{text("ok")}},
         {Reply::text(R"({"action":"modify","release":"ok","failure":)" + throttled_json + "}")},
         {failure_of(kThrottled)},
         {argument("ok", false, 0)},
         "ok",
         0},
        {"a bridge error is could-not-complete",
         {{text("a")}},
         {Reply::error(errors::PublicError::make(503, "control_plane_down", "down", "api_error"))},
         {failure_of(kClosed)},
         {argument("a", false, 0)},
         "a",
         0},
        {"an unreadable reply is could-not-complete",
         {{text("a")}},
         {Reply::text(R"({"action":"allow","release":"a"} {"action":"allow"})")},
         {failure_of(kClosed)},
         {argument("a", false, 0)},
         "a",
         0},
        {"a null release is unreadable",
         {{text("a")}},
         {Reply::text(R"({"action":"allow","release":null})")},
         {failure_of(kClosed)},
         {argument("a", false, 0)},
         "a",
         0},
        {"a refusal after an earlier release keeps the state of the last allow",
         {{text("ab")}, {text("c")}},
         {allow("a", "b"), Reply::text(R"({"action":"block"})")},
         {events_of({text("a")}), failure_of(kClosed)},
         {argument("ab", false, 0), argument("bc", false, 1)},
         "bc",
         1},
        {"a refused kind stops the stream before any call, with text still held",
         {{text("x")}, {thinking("private")}},
         {allow("", "x")},
         {events_of({}), failure_of(kClosed)},
         {argument("x", false, 0)},
         "x",
         0},
        {"a reasoning summary is refused",
         {{summary("s")}},
         {allow_all()},
         {failure_of(kClosed)},
         {},
         "",
         0},
        {"an image is refused even before any text",
         {{image("data:image/png;base64,AAAA")}},
         {allow_all()},
         {failure_of(kClosed)},
         {},
         "",
         0},
        {"a tool call is refused after released text",
         {{text("calling")}, {tool_started()}},
         {allow_all()},
         {events_of({text("calling")}), failure_of(kClosed)},
         {argument("calling", false, 0)},
         "",
         7},
        {"a failed switch flush loses the new text with the stream",
         {{text("x")}, {refusal("y")}},
         {allow("", "x"), Reply::text(R"({"action":"block"})")},
         {events_of({}), failure_of(kClosed)},
         {argument("x", false, 0), argument("x", true, 0)},
         "x",
         0},
        {"a failed terminal flush drops the terminal",
         {{text("x")}, terminal(completed())},
         {allow("", "x"), Reply::text("not json")},
         {events_of({}), failure_of(kClosed)},
         {argument("x", false, 0), argument("x", true, 0)},
         "x",
         0},
        {"a failed boundary flush drops the boundary",
         {{provider_text(0, "m", "x")}, {item_completed(0, "m")}},
         {allow("", "x"), Reply::error(errors::PublicError::internal())},
         {events_of({}), failure_of(kClosed)},
         {argument("x", false, 0), argument("x", true, 0)},
         "x",
         0},
    };
    for (auto scenario : scenarios) check(std::move(scenario));
}

// A failed flush keeps the channel open, so a later flush (were the route to try) would send the
// held text again with "final" true; a successful one closes it.
asio::awaitable<std::vector<std::string>> flush_twice(std::shared_ptr<guardrails::StreamRedactor> redactor,
                                                      std::shared_ptr<bridge::Bridge> bridge) {
    std::vector<std::string> seen;
    auto held = co_await redactor->admit(bridge, text("x"));
    seen.push_back(held ? std::to_string(held->size()) + " events" : "failure");
    for (int i = 0; i < 2; ++i) {
        auto flushed = co_await redactor->flush(bridge);
        seen.push_back(flushed ? describe(*flushed).empty() ? "no events" : describe(*flushed).front()
                               : "failure " + describe(flushed.error()));
        seen.push_back(redactor->channel() ? "open" : "closed");
    }
    co_return seen;
}

TEST(StreamRedactorFlush, ChannelStaysOpenOnFailureAndClosesOnSuccess) {
    Plane plane(test::kOneThreadPlane);
    script(plane, {allow("", "x"), Reply::text(R"({"action":"error"})"), allow("x!", "")});
    auto redactor = std::make_shared<guardrails::StreamRedactor>(std::string(kRequestId));
    auto seen = plane.runtime.block_on(flush_twice(redactor, plane.bridge));
    ASSERT_TRUE(seen.has_value()) << seen.error();
    EXPECT_EQ(*seen, (std::vector<std::string>{"0 events", "failure " + kClosed, "open", describe(text("x!")), "closed"}));
    EXPECT_EQ(plane.arguments(kMethod),
              (std::vector<std::string>{argument("x", false, 0), argument("x", true, 0), argument("x", true, 0)}));
    EXPECT_EQ(redactor->settled_bytes(), 1u);
}

// A guard without a bridge fails closed instead of letting held text through.
TEST(StreamRedactorRelease, NoBridgeFailsClosed) {
    rt::Runtime runtime(1);
    auto guard = std::make_shared<StreamGuardrails>(StreamGuardrails::guarded(std::string(kRequestId)));
    auto outcomes = runtime.block_on(run_steps(guard, nullptr, {Step{text("x")}}));
    ASSERT_TRUE(outcomes.has_value());
    EXPECT_EQ(*outcomes, (std::vector<Outcome>{failure_of(kClosed)}));
}

}  // namespace
}  // namespace qvn
