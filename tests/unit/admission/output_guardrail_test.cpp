// The output guardrail of a collected answer: which engine inspects it, and the hosted-tool
// prelude that must come back unchanged.
#include "admission/output_guardrail.hpp"

#include "events/json_view.hpp"
#include "guardrails/detector.hpp"
#include "guardrails/output.hpp"
#include "rt/runtime.hpp"
#include "support/diag_capture.hpp"
#include "support/fake_control_plane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

using admission::OutputGuardrailMode;
using events::Event;
using Events = std::vector<Event>;
using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;
using namespace std::chrono_literals;

// The text describe gives for a block that carries no failure of its own: the failure class name,
// a colon and the safe message. The table rows compare against it whichever engine decided, so
// both must refuse in the same words.
constexpr std::string_view kBlocked = "guardrail: The request was blocked by a gateway guardrail.";

Event text(std::string t) { return Event::TextDelta{std::move(t)}; }
Event hosted(std::string item) { return Event::HostedToolItemCompleted{0, "ws_1", "web_search_call", std::move(item)}; }

std::string describe(const Events& list) {
    std::string out;
    for (const Event& e : list) {
        if (!out.empty()) out += ' ';
        out += events::view_kind_name(e.kind());
        if (const auto* t = e.get_if<Event::TextDelta>()) out += "(" + t->text + ")";
    }
    return out;
}

// Folds both outcomes into one string, so a table row can expect either an answer or a refusal
// such as "throttled: later" in the same field.
std::string describe(const std::expected<Events, errors::Failure>& result) {
    if (result) return describe(*result);
    return std::string(errors::failure_class_name(result.error().failure_class)) + ": " + result.error().safe_message;
}

// Mode and plan are set independently, which lets a row combine "off" with a plan. The request id
// must stay equal to the one used to rebuild the expected control plane argument in
// EngineAndPrelude.
admission::Admission admitted(OutputGuardrailMode mode, std::optional<guardrails::plan::OutputPlan> plan = {}) {
    admission::Admission a;
    a.request_id = "req-7";
    a.output_guardrail = mode;
    a.guardrail_output_plan = std::move(plan);
    return a;
}

// The plan holds one rule, and only its action varies between callers. The rule's "pii" is also
// the key under which Fixture stores its detector, so the two must be changed together.
guardrails::plan::OutputPlan email_plan(std::string action) {
    return {false, 1 << 20, "pol", "org", "idn", {{std::move(action), "pii", "c1", "", 1000}}};
}

// The bridge in the state talks to the same fake that the tests script and question. The runtime
// is declared last, so it is destroyed first, while the detectors, the state and the fake still
// exist.
struct Fixture {
    std::shared_ptr<FakeControlPlane> fake = std::make_shared<FakeControlPlane>();
    server::AppState state;
    std::shared_ptr<const guardrails::DetectorMap> detectors;
    rt::Runtime runtime{1};

    Fixture() {
        state.bridge = *bridge::Bridge::make(fake, 1);
        auto detector = guardrails::detector::Detector::from_json(R"({"builtin_patterns":["email"],"replacement":"[e]"})");
        detectors = std::make_shared<const guardrails::DetectorMap>(guardrails::DetectorMap{{"pii", *detector}});
    }
    // Scripts the control plane's decision, so it has to run before apply. Rows decided by the
    // native engine leave it out.
    void reply(std::string json) { fake->script(std::string(guardrails::kEnforceOutputMethod), Reply::text(std::move(json))); }
    // Blocks the test thread until the coroutine ends. There are two layers of result: the outer
    // one comes from running the coroutine, the inner one is the guardrail's verdict. A missing
    // outer value is recorded as a test failure and replaced by a default Failure, so callers
    // handle the inner layer alone.
    std::expected<Events, errors::Failure> apply(const admission::Admission& a, Events events, Events prelude = {}) {
        auto out = runtime.block_on(
            admission::apply_output_guardrail(a, state, detectors, std::move(events), rt::Clock::now() + 10s, std::move(prelude)));
        EXPECT_TRUE(out.has_value());
        if (!out) return std::unexpected(errors::Failure{});
        // Moving the inner result keeps the vector's storage, which the pointer comparison in the
        // first test depends on.
        return std::move(*out);
    }
};

TEST(OutputGuardrail, OffWithoutAPlanReturnsTheVeryList) {
    Fixture f;
    Events events = {text("a@b.io"), Event::Image{"data:image/png;base64,AA"}, Event::Completed{}};
    // Taken before the move. A moved std::vector keeps its storage, so finding the same address
    // afterwards shows that the list was passed through and not rebuilt.
    const Event* buffer = events.data();
    auto out = f.apply(admitted(OutputGuardrailMode::off), std::move(events), {hosted("{}")});
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->data(), buffer);
    EXPECT_EQ(describe(*out), "text_delta(a@b.io) image completed");
    EXPECT_TRUE(f.fake->calls().empty());
}

// A plan selects the native engine in both modes tried with one, off and buffer. Without a plan,
// buffer and stream ask the control plane. When an answer is returned, it holds the answer's
// events only, even if a prelude was inspected with it.
TEST(OutputGuardrail, EngineAndPrelude) {
    const Events answer = {text("write to a@b.io"), Event::Completed{}};
    const Events prelude = {Event::ServerToolUseStarted{0, "srv_1", "web_search"}, hosted(R"({"id":"ws_1"})")};
    struct Case {
        std::string_view name;
        OutputGuardrailMode mode;
        std::optional<guardrails::plan::OutputPlan> plan;
        Events prelude;
        std::optional<std::string> reply;  // the control plane's decision, when it is asked
        std::string out;
    };
    // In the modify rows the replacement leaves two events, "text_delta(R) completed". Three
    // hosted items cannot survive in a list of two, and a single hosted item finds a text in its
    // place, so both end as a block.
    const std::vector<Case> cases = {
        {"buffer: allow", OutputGuardrailMode::buffer, {}, {}, R"({"action":"allow"})", describe(answer)},
        {"buffer: modify", OutputGuardrailMode::buffer, {}, {}, R"({"action":"modify","replacement_text":"R"})",
         "text_delta(R) completed"},
        {"stream, collected: asks the control plane", OutputGuardrailMode::stream, {}, {}, R"({"action":"block"})",
         std::string(kBlocked)},
        {"buffer: the decision's failure as sent", OutputGuardrailMode::buffer, {}, {},
         R"({"action":"block","failure":{"failure_class":"throttled","safe_message":"later"}})", "throttled: later"},
        {"off with a plan: native", OutputGuardrailMode::off, email_plan("modify"), {}, std::nullopt,
         "text_delta(write to [e]) completed"},
        {"buffer with a plan: native, no call", OutputGuardrailMode::buffer, email_plan("block"), {}, std::nullopt,
         std::string(kBlocked)},
        // The prelude is inspected with the answer and must come back unchanged.
        {"prelude, allow", OutputGuardrailMode::buffer, {}, prelude, R"({"action":"allow"})", describe(answer)},
        {"prelude, native allow", OutputGuardrailMode::off, email_plan("allow"), prelude, std::nullopt,
         describe(answer)},
        {"prelude, modify: shortened", OutputGuardrailMode::buffer, {}, {hosted("{}"), hosted("{}"), hosted("{}")},
         R"({"action":"modify","replacement_text":"R"})", std::string(kBlocked)},
        {"prelude, modify: changed", OutputGuardrailMode::buffer, {}, {hosted(R"({"id":"ws_1"})")},
         R"({"action":"modify","replacement_text":"R"})", std::string(kBlocked)},
        {"prelude, native modify", OutputGuardrailMode::off, email_plan("modify"), prelude, std::nullopt,
         std::string(kBlocked)},
    };
    for (const auto& c : cases) {
        // A new fixture and capture for each row keep the calls and diagnostic lines of one row
        // from being counted in the next.
        Fixture f;
        test::DiagCapture capture;
        if (c.reply) f.reply(*c.reply);
        EXPECT_EQ(describe(f.apply(admitted(c.mode, c.plan), answer, c.prelude)), c.out) << c.name;
        const auto calls = f.fake->calls();
        // A scripted reply doubles as the expectation of exactly one call. The assertion also has
        // to stop the test before calls[0] is read from an empty list.
        ASSERT_EQ(calls.size(), c.reply ? 1U : 0U) << c.name;
        if (c.reply) {
            // What is sent for inspection is the prelude followed by the answer, in that order,
            // although the prelude is not part of the returned list.
            Events inspected = c.prelude;
            inspected.insert(inspected.end(), answer.begin(), answer.end());
            EXPECT_EQ(calls[0].argument, guardrails::output_argument("req-7", inspected)) << c.name;
        }
        // Only the native engine writes decision lines.
        EXPECT_EQ(capture.has("guardrail_decision"), c.plan.has_value()) << c.name;
    }
}

TEST(OutputGuardrail, NoDetectorMapIsAnEmptyOne) {
    Fixture f;
    // The plan still names the "pii" detector, but there is no map to find it in.
    f.detectors = nullptr;
    test::DiagCapture capture;
    guardrails::plan::OutputPlan plan = email_plan("block");
    // With the plan protected, a rule that cannot be run refuses the answer as unavailable. The
    // text does hold an address, yet the outcome is not the guardrail block that the rule's own
    // action would give.
    plan.protected_ = true;
    EXPECT_EQ(describe(f.apply(admitted(OutputGuardrailMode::off, plan), {text("a@b.io")})),
              "unavailable: Content inspection is unavailable. Retry later.");
}

}  // namespace
}  // namespace qvn
