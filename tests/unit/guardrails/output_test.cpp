// Collected output enforcement: the projection and the enforce_output argument, text
// replacement, the decision reply, the control-plane path and the native plan evaluation.
#include "guardrails/output.hpp"

#include "events/json_view.hpp"
#include "guardrails/detector.hpp"
#include "json/reader.hpp"
#include "rt/runtime.hpp"
#include "support/diag_capture.hpp"
#include "support/fake_plane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace output_test {

using events::Event;
using guardrails::Events;
using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;
using test::Plane;
using namespace std::chrono_literals;

// These three are in the "class: message" form that describe() gives a failure, so a test can
// compare an enforcement result with one string and check both the failure class and the public
// wording.
constexpr std::string_view kBlocked = "guardrail: The request was blocked by a gateway guardrail.";
constexpr std::string_view kClosed = "guardrail: A gateway guardrail could not complete this request.";
constexpr std::string_view kUnavailable = "unavailable: Content inspection is unavailable. Retry later.";

// The builders return Event through its implicit conversion from one alternative. TextDelta and
// ProviderTextDelta are separate kinds, yet both add to the answer text, which is why several
// cases mix them.
Event text(std::string t) { return Event::TextDelta{std::move(t)}; }
Event provider_text(std::string t) { return Event::ProviderTextDelta{0, "msg_1", std::move(t)}; }
Event refusal(std::string t) { return Event::RefusalDelta{std::move(t)}; }
Event tool_call(std::string id, std::string name, std::string arguments) {
    return Event::ToolCallCompleted{0, events::CompletedToolCall{std::move(id), std::move(name), std::move(arguments)}};
}
Event server_tool(std::string id, std::string name, std::string arguments) {
    // It carries the same CompletedToolCall payload as a client tool call. The projection lists
    // both under tool_calls, but the control-plane path treats them differently when the decision
    // is "modify".
    return Event::ServerToolUseCompleted{0, events::CompletedToolCall{std::move(id), std::move(name), std::move(arguments)}};
}
Event citation(std::string json) { return Event::CitationDelta{0, std::move(json)}; }
Event hosted_item(std::string json) { return Event::HostedToolItemCompleted{0, "ws_1", "web_search_call", std::move(json)}; }
Event image() { return Event::Image{"data:image/png;base64,AAAA"}; }
Event completed() { return Event::Completed{}; }
Event failed(errors::Failure failure) { return Event::Failed{std::move(failure)}; }

// Kind names, with the text of text deltas: "text_delta(Hi) completed".
std::string describe(const Events& list) {
    // Text is shown for TextDelta and the class for Failed; other kinds are reduced to their name.
    // Two lists that differ just in a citation's JSON or a tool call's arguments therefore read
    // the same here.
    std::string out;
    for (const Event& e : list) {
        if (!out.empty()) out += ' ';
        // The view writes a stop-sequence ending as "completed"; the tests tell them apart.
        out += e.is<Event::CompletedAtStopSequence>() ? "completed_at_stop_sequence" : events::view_kind_name(e.kind());
        if (const auto* t = e.get_if<Event::TextDelta>()) out += "(" + t->text + ")";
        if (const auto* f = e.get_if<Event::Failed>()) out += "(" + std::string(errors::failure_class_name(f->failure.failure_class)) + ")";
    }
    return out;
}

std::string describe(const errors::Failure& f) {
    return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message;
}

// The two outcomes stay distinguishable: a list that ends in a Failed event reads
// "failed(timeout)", while an enforcement error reads "timeout: message".
std::string describe(const std::expected<Events, errors::Failure>& result) {
    return result ? describe(*result) : describe(result.error());
}

// Each decision line as "check_id/capability:action@latency" ("-" for null).
std::vector<std::string> decisions(const test::DiagCapture& capture) {
    // Captured lines that are not a JSON object, or that record another event, are left out. The
    // result keeps the order of capture, so comparing it with a list also checks the order of the
    // checks.
    std::vector<std::string> out;
    for (const std::string& line : capture.lines) {
        // The diagnostic prefix must be cut off before the rest can parse as JSON. substr throws
        // if a captured line is shorter than the prefix.
        auto value = json::parse(std::string_view(line).substr(diag::kPrefix.size()));
        if (!value || !value->is_object()) continue;
        const auto& o = value->get_object();
        if (o.at("event") != "guardrail_decision") continue;
        // Null becomes "-" while an empty string stays empty, so a line written without a check
        // reads "-/-:error@0" and cannot be confused with a check whose id is blank.
        auto field = [&](const char* key) {
            const auto& v = o.at(key);
            return v.is_null() ? std::string("-") : std::string(v.get_string());
        };
        // std::to_string writes six decimals, so 1.5 arrives as "1.500000" and is cut to "1.5".
        // For 1.0 the zeros go first, leaving "1.", and the next step drops the point. The decimal
        // point stops the trimming, so 10 does not become 1.
        std::string latency = std::to_string(o.at("latency_ms").as_double());
        latency.erase(latency.find_last_not_of('0') + 1);
        if (latency.ends_with('.')) latency.pop_back();
        out.push_back(field("check_id") + "/" + field("capability") + ":" + field("action") + "@" + latency);
    }
    return out;
}

// Text deltas are joined into "text", and client and provider-side calls share "tool_calls" in
// event order. "context" takes citations and hosted items one by one, then the joined refusal
// text, then the joined reasoning text.
TEST(OutputProjection, TheArgumentShowsEveryInspectedPart) {
    struct Case {
        Events events;
        std::string argument;
    };
    // In the first case an empty refusal delta still sets "refusal" to true but adds no context
    // entry, whereas a hosted item with empty JSON does add "". The thinking "hmm" and the later "
    // more" end up as one last entry, "hmm more". In the third case the raw string holds a literal
    // backslash before u00e9, so quoting it again doubles the backslash instead of decoding the
    // character.
    const std::vector<Case> cases = {
        {{text("Hello "), provider_text("world"), refusal(""), citation(R"({"c":1})"), Event::ThinkingDelta{0, "hmm"},
          tool_call("call_1", "lookup", R"({"q":"x"})"), server_tool("srv_1", "web_search", R"({"query":"y"})"),
          Event::ServerToolResult{0, "{}"}, Event::HostedToolItemStarted{0, "ws_1", "web_search_call", ""},
          Event::ReasoningTextDelta{" more"}, completed()},
         R"({"request_id":"req-1","text":"Hello world","refusal":true,"tool_calls":[{"call_id":"call_1","name":"lookup","arguments":"{\"q\":\"x\"}"},{"call_id":"srv_1","name":"web_search","arguments":"{\"query\":\"y\"}"}],"context":["{\"c\":1}","{}","",)"
         R"("hmm more"]})"},
        // A refusal-only answer: no text, the refusal text before the reasoning text.
        {{refusal("I can't"), Event::ProviderRefusalDelta{0, "msg_1", " help"}, citation("[]"),
          Event::ReasoningSummaryDelta{0, 0, "rs_1", "why"}, failed(errors::Failure::refusal(errors::RefusalReason::unspecified))},
         R"({"request_id":"req-1","text":"","refusal":true,"tool_calls":[],"context":["[]","I can't help","why"]})"},
        {{Event::HostedToolItemProgress{0, "ws_1", "searching", R"({"q":"\u00e9"})"},
          Event::ProviderTextAnnotation{0, "msg_1", R"({"type":"url_citation"})"}, hosted_item(""),
          Event::ReasoningContentDelta{"sha", "c"}, text("\"quoted\"\n")},
         R"({"request_id":"req-1","text":"\"quoted\"\n","refusal":false,"tool_calls":[],"context":["{\"q\":\"\\u00e9\"}","{\"type\":\"url_citation\"}","","c"]})"},
        {{}, R"({"request_id":"req-1","text":"","refusal":false,"tool_calls":[],"context":[]})"},
    };
    // The argument is compared as exact text, so key order and escaping are part of what is
    // checked, not just the JSON value.
    for (const auto& c : cases) EXPECT_EQ(guardrails::output_argument("req-1", c.events), c.argument);
}

// The replacement takes the place of the first text delta and later text deltas vanish. With no
// text delta it goes in just before the terminal event.
TEST(OutputTextReplacement, CollapsesTheAnswerIntoOneDelta) {
    struct Case {
        Events events;
        std::string out;
    };
    // A failure that is itself a refusal turns into a plain "completed" once the text is replaced,
    // because the refusal is no longer part of the answer. A timeout is a real failure and stays
    // as the ending.
    const auto refused = errors::Failure::refusal(errors::RefusalReason::content_policy);
    const auto timed_out = errors::Failure::make(errors::FailureClass::timeout, "t");
    // Client tool calls, usage, images, safeguard results and thought parts keep their place
    // around the new text. Anything that could still carry the original content, such as
    // citations, thinking or hosted items, is removed. In the tool-call case "R" lands between the
    // completed call and the usage event, where "a" stood.
    const std::vector<Case> cases = {
        {{text("a"), provider_text("b"), text("c"), completed()}, "text_delta(R) completed"},
        {{Event::ToolCallStarted{0, "call_1", "f"}, Event::ToolArgumentsDelta{0, "{}"}, tool_call("call_1", "f", "{}"),
          text("a"), Event::Usage{}, completed()},
         "tool_call_started tool_arguments_delta tool_call_completed text_delta(R) usage completed"},
        {{refusal("no"), failed(refused)}, "text_delta(R) completed"},
        {{text("a"), failed(timed_out)}, "text_delta(R) failed(timeout)"},
        {{Event::Incomplete{}}, "text_delta(R) incomplete"},
        {{Event::CompletedAtStopSequence{"END"}}, "text_delta(R) completed_at_stop_sequence"},
        {{Event::PausedTurn{}}, "text_delta(R) paused_turn"},
        {{image(), Event::SafeguardResults{}, Event::GeminiThoughtPart{}, text("x")},
         "image safeguard_results gemini_thought_part text_delta(R)"},
        // Everything else is dropped.
        {{citation("{}"), hosted_item("{}"), Event::ThinkingDelta{0, "t"}, Event::ProviderTextAnnotation{0, "m", "{}"},
          Event::TextBlockStarted{0}, server_tool("s", "web_search", "{}"), Event::ServerToolResult{0, "{}"},
          Event::ProviderOutputItemStarted{}, text("a"), Event::ProviderOutputItemCompleted{}, completed()},
         "text_delta(R) completed"},
        // Neither a text delta nor a terminal: no replacement at all.
        {{Event::Usage{}, refusal("x")}, "usage"},
    };
    for (const auto& c : cases) {
        // The copy is taken before the call so that the last check can show the caller's list
        // reads the same afterwards.
        const Events before = c.events;
        EXPECT_EQ(describe(guardrails::apply_text_replacement(c.events, "R")), c.out) << describe(c.events);
        EXPECT_EQ(describe(c.events), describe(before));
    }
}

TEST(OutputDecisionReply, Readers) {
    struct Case {
        std::string text;
        std::string read;  // "action|replacement|failure class", or "unreadable"
    };
    // An absent replacement and an absent failure both print as "-", and the reader's own error
    // text is ignored, since these cases care about whether a reply is readable and not about the
    // wording.
    auto summary = [](const std::expected<guardrails::OutputDecision, std::string>& d) -> std::string {
        if (!d) return "unreadable";
        return d->action + "|" + d->replacement_text.value_or("-") + "|" +
               (d->failure ? std::string(errors::failure_class_name(d->failure->failure_class)) : "-");
    };
    // A reply may be an object or an array in the order action, replacement, failure. The array
    // may stop early, so one element is enough, but none or four are unreadable. The action is
    // taken as written and not checked here: "ALLOW" reads fine and is judged later. Unknown keys
    // are ignored even when repeated, but a repeated known key, a wrong type or any text besides
    // white space after the value makes the reply unreadable.
    const std::vector<Case> cases = {
        {R"({"action":"allow"})", "allow|-|-"},
        {R"({"action":"modify","replacement_text":"R","failure":null,"extra":[1]})", "modify|R|-"},
        {R"({"action":"block","replacement_text":null,"failure":{"failure_class":"throttled","safe_message":"slow"}})",
         "block|-|throttled"},
        {R"(["modify","R"])", "modify|R|-"},
        {R"(["allow"])", "allow|-|-"},
        {R"(["error",null,{"failure_class":"guardrail","safe_message":"m"}])", "error|-|guardrail"},
        {"{\"action\":\"allow\"}\n\t ", "allow|-|-"},
        {R"({"action":"ALLOW"})", "ALLOW|-|-"},
        // A repeated header inside the failure keeps its last value; the record's own keys may not repeat.
        {R"({"action":"block","failure":{"failure_class":"throttled","safe_message":"m","rate_limit_headers":{"a":"1","a":"2"}}})",
         "block|-|throttled"},
        {R"({"action":"allow","note":1,"note":2})", "allow|-|-"},
        {R"({"action":"allow","action":"block"})", "unreadable"},
        {R"({"action":"modify","replacement_text":"a","replacement_text":"b"})", "unreadable"},
        {R"({"action":"allow"} {"action":"block"})", "unreadable"},
        {R"({"action":"allow"} x)", "unreadable"},
        {R"({"replacement_text":"R"})", "unreadable"},
        {R"({"action":null})", "unreadable"},
        {R"({"action":1})", "unreadable"},
        {R"({"action":"modify","replacement_text":5})", "unreadable"},
        {R"({"action":"block","failure":{"safe_message":"m"}})", "unreadable"},
        {R"({"action":"block","failure":"no"})", "unreadable"},
        {R"(["allow",null,null,null])", "unreadable"},
        {R"([])", "unreadable"},
        {R"("allow")", "unreadable"},
        {"", "unreadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(summary(guardrails::read_output_decision(c.text)), c.read) << c.text;
}

// A failure supplied with the decision wins over the built-in ones, whatever the action. Without
// one, "block" gives the blocked message and "error" or an unknown action gives the closed one.
TEST(OutputDecisionReply, DecisionFailure) {
    auto throttled = errors::Failure::make(errors::FailureClass::throttled, "slow");
    // The retry delay is not part of what describe() prints, so it gets its own check below. It
    // shows that the supplied failure is passed on with this field, not rebuilt from its class and
    // message.
    throttled.retry_after_seconds = 7;
    struct Case {
        guardrails::OutputDecision decision;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {{"block", std::nullopt, std::nullopt}, std::string(kBlocked)},
        {{"error", std::nullopt, std::nullopt}, std::string(kClosed)},
        {{"other", std::nullopt, std::nullopt}, std::string(kClosed)},
        {{"block", std::nullopt, throttled}, "throttled: slow"},
        {{"error", std::nullopt, throttled}, "throttled: slow"},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(guardrails::decision_failure(c.decision)), c.failure) << c.decision.action;
    EXPECT_EQ(guardrails::decision_failure({"block", std::nullopt, throttled}).retry_after_seconds, 7U);
    EXPECT_EQ(describe(guardrails::closed_failure()), kClosed);
}

// The collected enforcement through the plane's bridge, driven on its runtime.
std::expected<Events, errors::Failure> enforce(Plane& plane, Events events) {
    // There are two layers to unwrap: block_on's own result, then the expected that enforcement
    // returns. Only the inner one is handed to the tests.
    auto out = plane.runtime.block_on(guardrails::enforce_collected_output(std::move(events), plane.bridge, "req-1"));
    // EXPECT is needed because ASSERT macros return without a value and so cannot be used in a
    // function that returns one. The early return below then avoids dereferencing an empty result.
    EXPECT_TRUE(out.has_value());
    if (!out) return std::unexpected(errors::Failure{});
    return std::move(*out);
}

TEST(CollectedEnforcement, ControlPlaneDecisions) {
    const Events answer = {text("Hi "), text("there"), citation("{}"), completed()};
    // A client tool call cannot be kept beside replaced text, so "modify" on this answer ends as
    // blocked.
    const Events with_tool = {text("Hi"), tool_call("call_1", "f", "{}"), completed()};
    // A provider-side tool use does not prevent a "modify" on this path: the event is dropped and
    // the text replaced, giving "text_delta(x) completed". The native plan blocks the same shape
    // of answer.
    const Events with_server_tool = {server_tool("srv_1", "web_search", "{}"), text("Hi"), completed()};
    struct Case {
        std::string_view name;
        Events events;
        // No reply means that enforcement must decide without calling the control plane. The image
        // case uses this: it fails closed before any request is made.
        std::optional<Reply> reply;
        std::string out;
    };
    // An allow gives back the events as they were. Whatever cannot be understood ends closed
    // rather than allowed: an unreadable reply, a bridge error, a "modify" without replacement
    // text, or an action that differs just in case, such as "Allow".
    const std::vector<Case> cases = {
        {"allow", answer, Reply::text(R"({"action":"allow"})"), describe(answer)},
        {"allow, trailing white space", answer, Reply::text(" {\"action\":\"allow\"} \n"), describe(answer)},
        {"modify", answer, Reply::text(R"({"action":"modify","replacement_text":"[x]"})"), "text_delta([x]) completed"},
        {"modify with trailing text", answer, Reply::text(R"({"action":"modify","replacement_text":"[x]"} {})"),
         std::string(kClosed)},
        {"modify without replacement", answer, Reply::text(R"({"action":"modify"})"), std::string(kClosed)},
        {"modify a client tool call", with_tool, Reply::text(R"({"action":"modify","replacement_text":"x"})"),
         std::string(kBlocked)},
        {"modify a provider-side tool use", with_server_tool, Reply::text(R"({"action":"modify","replacement_text":"x"})"),
         "text_delta(x) completed"},
        {"block", answer, Reply::text(R"({"action":"block"})"), std::string(kBlocked)},
        {"block with a failure", answer,
         Reply::text(R"({"action":"block","failure":{"failure_class":"throttled","safe_message":"later"}})"),
         "throttled: later"},
        {"error", answer, Reply::text(R"({"action":"error"})"), std::string(kClosed)},
        {"error with a failure", answer,
         Reply::text(R"({"action":"error","failure":{"failure_class":"guardrail","safe_message":"no"}})"), "guardrail: no"},
        {"unknown action", answer, Reply::text(R"({"action":"Allow"})"), std::string(kClosed)},
        {"unreadable", answer, Reply::text("nope"), std::string(kClosed)},
        {"bridge failure", answer, Reply::error(bridge::internal_bridge_error()), std::string(kClosed)},
        {"image, no call", {text("x"), image(), completed()}, std::nullopt, std::string(kClosed)},
    };
    for (const auto& c : cases) {
        // A new plane for each case keeps the recorded calls apart, so the count below is 0 or 1
        // for this case alone. The reply has to be registered before enforcement runs.
        Plane plane(test::kOneThreadPlane);
        if (c.reply) plane.reply(guardrails::kEnforceOutputMethod, *c.reply);
        EXPECT_EQ(describe(enforce(plane, c.events)), c.out) << c.name;
        const auto calls = plane.control->calls();
        // ASSERT stops the test here on a wrong count, because calls[0] is read next.
        ASSERT_EQ(calls.size(), c.reply ? 1U : 0U) << c.name;
        if (c.reply) {
            // The method name is written out here, while the reply above is registered through the
            // constant. A changed constant would otherwise go unnoticed by the test.
            EXPECT_EQ(calls[0].method, "enforce_output");
            // The expected argument comes from output_argument itself; its exact shape is pinned
            // by the projection test. What this adds is that the request id and the unmodified
            // events reach the plane.
            EXPECT_EQ(calls[0].argument, guardrails::output_argument("req-1", c.events)) << c.name;
        }
    }
}

// The native path: detectors by adapter id, a clock that moves a fixed step on every reading.
struct Native {
    guardrails::DetectorMap detectors;
    // Declaration order matters: clock and deadline are initialised from base, so base must stay
    // above them.
    rt::Instant base = rt::Clock::now();
    // Shared ownership lets copies of the clock function advance the same time, and a second run
    // on one fixture continues where the first stopped.
    std::shared_ptr<rt::Instant> clock = std::make_shared<rt::Instant>(base);
    // A check timed by two consecutive readings appears to last exactly one step, which is why the
    // decision lines below end in "@1" with no real time involved.
    rt::Duration step = 1ms;
    rt::Instant deadline = base + 10s;

    Native() {
        add("email", R"({"builtin_patterns":["email"],"replacement":"[email]"})");
        add("card", R"({"builtin_patterns":["credit_card"],"replacement":"[card]"})");
        add("secret", R"({"patterns":["secret"],"replacement":"***"})");
        // After JSON unescaping the pattern is \d*, which also matches the empty string. A long
        // text without digits therefore matches at position after position, and this is how the
        // tests push a detector over its match limit.
        add("flood", R"({"patterns":["\\d*"],"replacement":"#"})");
    }
    void add(std::string id, std::string_view spec) {
        auto built = guardrails::detector::Detector::from_json(spec);
        // ASSERT leaves add() but not the constructor that calls it, so after a bad spec the
        // remaining detectors are still added and the failure is reported.
        ASSERT_TRUE(built.has_value()) << spec;
        detectors[std::move(id)] = *built;
    }
    std::expected<Events, errors::Failure> run(Events events, const guardrails::plan::OutputPlan& plan) {
        // The step is copied when run() starts, so a test must set step and deadline beforehand.
        // Each reading returns the current time and then advances it: with a 1 ms step the
        // readings are base, base + 1 ms, base + 2 ms.
        auto now = [clock = clock, step = step] {
            const rt::Instant at = *clock;
            *clock += step;
            return at;
        };
        return guardrails::enforce_output_plan(std::move(events), plan, detectors, deadline, now);
    }
};

guardrails::plan::PlanCheck check(std::string action, std::string adapter, std::uint64_t timeout_ms = 1000,
                                  std::string id = "") {
    // An omitted id falls back to the adapter name, so decision lines name the detector used. The
    // adapter is copied, not moved, because the braces are evaluated left to right and the next
    // element reads it again.
    return {std::move(action), adapter, id.empty() ? adapter : id, "cap", timeout_ms};
}

// The parameters are not in the order of the struct, which puts the checks last. The default limit
// of 1 << 20 is 1,048,576 bytes, far above the short answers used here.
guardrails::plan::OutputPlan plan_of(std::vector<guardrails::plan::PlanCheck> checks, bool protected_ = false,
                                     std::uint64_t max_bytes = 1 << 20) {
    return {protected_, max_bytes, "pol", "org", "idn", std::move(checks)};
}

TEST(NativePlan, ChecksInOrder) {
    // The email and the card number sit in different deltas, so the expected single delta shows
    // that replacement works on the joined text.
    const Events answer = {text("Mail bob@example.com "), text("about 4111 1111 1111 1111."), completed()};
    const Events clean = {text("Nothing to see."), completed()};
    // The address appears in the citation but not in the text. A modification then leaves the text
    // as it is and removes the citation with the other dropped events.
    const Events cited = {text("See the source."), citation(R"({"url":"mailto:ann@example.org"})"), completed()};
    const Events with_tool = {text("a@b.io"), tool_call("call_1", "f", "{}"), completed()};
    // Here the match is in the arguments, while with_tool has it in the text. Both end as blocked,
    // since a modification cannot be applied to an answer with a tool call.
    const Events tool_args = {text("plain"), tool_call("call_1", "f", R"({"to":"a@b.io"})"), completed()};
    const Events with_server_tool = {server_tool("s", "web_search", "{}"), text("a@b.io"), completed()};
    // There is no answer text, so a match in the refusal collapses the list to an empty delta, and
    // the refusal ending becomes "completed".
    const Events refusal_only = {refusal("no secret here"), failed(errors::Failure::refusal(errors::RefusalReason::unspecified))};
    struct Case {
        std::string_view name;
        Events events;
        guardrails::plan::OutputPlan plan;
        std::string out;
        // The expected lines hold one entry per check that was reached. A check after a block, or
        // after an error in a protected plan, leaves none.
        std::vector<std::string> lines;
    };
    // Modifications build on each other: after "email" gives "Mail [email] about 4111 1111 1111
    // 1111.", "card" turns it into "Mail [email] about [card].". The line records the configured
    // action even if the outcome differs, as with "modify" on a tool call that ends blocked. An
    // image fails only when there are checks, but the size limit holds without them. The limit of
    // 71 equals the length of {"text":"Nothing to
    // see.","refusal":false,"tool_calls":[],"context":[]}, so 70 is one byte short.
    const std::vector<Case> cases = {
        {"no match", clean, plan_of({check("modify", "email")}), describe(clean), {"email/cap:allow@1"}},
        {"modify", answer, plan_of({check("modify", "email")}),
         "text_delta(Mail [email] about 4111 1111 1111 1111.) completed", {"email/cap:modify@1"}},
        {"two modifications", answer, plan_of({check("modify", "email"), check("modify", "card")}),
         "text_delta(Mail [email] about [card].) completed", {"email/cap:modify@1", "card/cap:modify@1"}},
        {"a match in a citation only", cited, plan_of({check("modify", "email")}), "text_delta(See the source.) completed",
         {"email/cap:modify@1"}},
        {"a match in tool arguments blocks a modification", tool_args, plan_of({check("modify", "email")}),
         std::string(kBlocked), {"email/cap:modify@1"}},
        {"modify with a tool call", with_tool, plan_of({check("modify", "email")}), std::string(kBlocked),
         {"email/cap:modify@1"}},
        {"modify with a provider-side tool use", with_server_tool, plan_of({check("modify", "email")}),
         std::string(kBlocked), {"email/cap:modify@1"}},
        {"a refusal's text is inspected", refusal_only, plan_of({check("modify", "secret")}), "text_delta() completed",
         {"secret/cap:modify@1"}},
        {"allow on a match goes on", answer, plan_of({check("allow", "email"), check("block", "card")}),
         std::string(kBlocked), {"email/cap:allow@1", "card/cap:block@1"}},
        {"block", answer, plan_of({check("block", "card"), check("modify", "email")}), std::string(kBlocked),
         {"card/cap:block@1"}},
        {"an unknown action on a match", answer, plan_of({check("redact", "email")}), std::string(kClosed),
         {"email/cap:redact@1"}},
        {"an unknown action without a match", clean, plan_of({check("redact", "email")}), describe(clean),
         {"email/cap:allow@1"}},
        // Checks that cannot complete: skipped unless the plan is protected.
        {"missing detector", answer, plan_of({check("modify", "nope"), check("modify", "email")}),
         "text_delta(Mail [email] about 4111 1111 1111 1111.) completed", {"nope/cap:error@0", "email/cap:modify@1"}},
        {"missing detector, protected", answer, plan_of({check("modify", "nope"), check("modify", "email")}, true),
         std::string(kUnavailable), {"nope/cap:error@0"}},
        {"zero timeout", answer, plan_of({check("block", "email", 0)}), describe(answer), {"email/cap:error@0"}},
        {"detector over its match limit", {text(std::string(5000, 'a')), completed()},
         plan_of({check("block", "flood"), check("block", "secret")}), "text_delta(" + std::string(5000, 'a') + ") completed",
         {"flood/cap:error@0", "secret/cap:allow@1"}},
        {"detector over its limit, protected", {text(std::string(5000, 'a'))}, plan_of({check("block", "flood")}, true),
         std::string(kUnavailable), {"flood/cap:error@0"}},
        // The whole answer.
        {"image with a check", {text("x"), image(), completed()}, plan_of({check("block", "email")}),
         std::string(kClosed), {"-/-:error@0"}},
        {"image without checks", {text("x"), image(), completed()}, plan_of({}), "text_delta(x) image completed", {}},
        {"too large", clean, plan_of({}, false, 70), std::string(kClosed), {"-/-:error@0"}},
        {"exactly the limit", clean, plan_of({}, false, 71), describe(clean), {}},
    };
    for (const auto& c : cases) {
        // Both objects are new for each case, so the clock starts at its base and the captured
        // lines belong to this run. The capture must exist before run() for the lines to be
        // collected.
        Native native;
        test::DiagCapture capture;
        EXPECT_EQ(describe(native.run(c.events, c.plan)), c.out) << c.name;
        EXPECT_EQ(decisions(capture), c.lines) << c.name;
    }
}

TEST(NativePlan, BudgetsAndDecisionLines) {
    const Events answer = {text("write to bob@example.com"), completed()};
    {
        // 1.5 ms between readings: the scan takes 1.5 ms, within a 2 ms budget, over a 1 ms one.
        Native native;
        native.step = 1500us;
        test::DiagCapture capture;
        // Both checks would match the address. The first finishes within its 2 ms and replaces it;
        // the second overruns its 1 ms and, because the plan is not protected, is skipped without
        // undoing the replacement.
        auto out = native.run(answer, plan_of({check("modify", "email", 2, "c1"), check("block", "email", 1, "c2")}));
        EXPECT_EQ(describe(out), "text_delta(write to [email]) completed");
        EXPECT_EQ(decisions(capture), (std::vector<std::string>{"c1/cap:modify@1.5", "c2/cap:error@0"}));
        ASSERT_EQ(capture.lines.size(), 2U);
        // The whole line is compared, prefix and newline included, because decisions() reads
        // fields by key and would miss a change in key order or in the other ids.
        EXPECT_EQ(capture.lines[0],
                  std::string(diag::kPrefix) +
                      R"({"event":"guardrail_decision","policy_id":"pol","organization_id":"org","identity_id":"idn","check_id":"c1","capability":"cap","action":"modify","latency_ms":1.5})"
                      "\n");
        // A check that ran out of time reports 0.0 and not the 1.5 ms it used.
        EXPECT_EQ(capture.lines[1],
                  std::string(diag::kPrefix) +
                      R"({"event":"guardrail_decision","policy_id":"pol","organization_id":"org","identity_id":"idn","check_id":"c2","capability":"cap","action":"error","latency_ms":0.0})"
                      "\n");
    }
    {
        // The deadline has passed: every check has a zero budget.
        Native native;
        native.deadline = native.base - 1s;
        test::DiagCapture capture;
        EXPECT_EQ(describe(native.run(answer, plan_of({check("block", "email")}))), describe(answer));
        // This comparison has to come before the protected run below, which goes into the same
        // capture.
        EXPECT_EQ(decisions(capture), std::vector<std::string>{"email/cap:error@0"});
        EXPECT_EQ(describe(native.run(answer, plan_of({check("block", "email")}, true))), kUnavailable);
    }
    {
        // The time left to the deadline caps a longer timeout.
        Native native;
        // One step of 5 ms is longer than the 3 ms left, so the scan is over budget although its
        // own timeout is 60 seconds. The plan is protected so that the overrun shows as a failure
        // and not as a skipped check.
        native.step = 5ms;
        native.deadline = native.base + 3ms;
        test::DiagCapture capture;
        EXPECT_EQ(describe(native.run(answer, plan_of({check("block", "email", 60'000)}, true))), kUnavailable);
    }
}

TEST(NativePlan, PlanWithoutChecksReturnsTheVeryList) {
    Native native;
    // The citation and the thinking delta are events that a text replacement would drop. Finding
    // both kinds in the result shows that the list was passed through and not rebuilt.
    const Events answer = {text("x"), citation("{}"), Event::ThinkingDelta{0, "t"}, completed()};
    EXPECT_EQ(describe(native.run(answer, plan_of({}))), describe(answer));
}

}  // namespace
}  // namespace qvn
