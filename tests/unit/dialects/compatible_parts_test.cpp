/*
 * Checks how an OpenAI-compatible content-part list and plain reasoning text turn into events. The
 * helpers call the dialect's step directly with the normalizer's own frame, so no stream framing
 * or outer JSON is involved, yet byte counts still land in the state that the tests read back.
 * Events are appended to a list owned by the caller and compared as compact JSON. The budget test
 * first sets the counters through StateAccess, because reaching the limit with real text would
 * take 64 MiB.
 */
#include "dialects/dialects.hpp"
#include "json/writer.hpp"
#include "events/json_view.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include "state_access.hpp"

#include <string>
#include <vector>

using namespace qvn;
using dialects::Dialect;
using dialects::Events;
using dialects::Normalizer;
using dialects::StateAccess;
using dialects::openai::compatible::CompatibleStep;
using events::Event;

namespace {

// The step's content-part reader, with the normalizer's frame.
std::expected<void, errors::Failure> content_parts(Normalizer& n, const boost::json::array& list, Events& out) {
    // The step pointer is used without a check, so the normalizer must have been built with
    // Dialect::openai_compatible. Passing its own frame makes the charges visible through
    // n.frame().
    return n.step<CompatibleStep>()->content_part_events(n.frame(), list, out);
}

std::expected<void, errors::Failure> reasoning(Normalizer& n, std::string_view text, Events& out) {
    return n.step<CompatibleStep>()->push_reasoning_text(n.frame(), text, out);
}

// A mistyped case is reported with its text and then yields an empty array. EXPECT is used because
// the fatal ASSERT macros cannot appear in a function that returns a value.
boost::json::array parts(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value() && parsed->is_array()) << text;
    return parsed && parsed->is_array() ? parsed->get_array() : boost::json::array{};
}

std::vector<std::string> views(const Events& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(encode::compact_json(events::simplified_event(e)));
    return out;
}

std::string view(const Event& e) { return encode::compact_json(events::simplified_event(e)); }

}  // namespace

TEST(ContentParts, EventsInPartOrder) {
    struct Case {
        const char* rule;
        std::string parts;
        std::vector<Event> events;
    };
    const std::vector<Case> cases = {
        {"text parts", R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])",
         {Event::TextDelta{"a"}, Event::TextDelta{"b"}}},
        {"empty, null and missing text give nothing",
         R"([{"type":"text","text":""},{"type":"text","text":null},{"type":"text"}])", {}},
        {"other types and parts without a type are skipped",
         R"([{"type":"image_url","image_url":{"url":"x"}},{"text":"no type"},{"type":7,"text":"x"}])", {}},
        {"thinking text", R"([{"type":"thinking","thinking":"hmm"}])", {Event::ReasoningTextDelta{"hmm"}}},
        {"thinking array takes its text elements only",
         R"([{"type":"thinking","thinking":[{"type":"text","text":"one"},{"type":"signature","text":"sig"},{"type":"text"}]}])",
         {Event::ReasoningTextDelta{"one"}}},
        {"null thinking and empty thinking give nothing",
         R"([{"type":"thinking","thinking":null},{"type":"thinking"},{"type":"thinking","thinking":""}])", {}},
        {"text and thinking interleaved",
         R"([{"type":"thinking","thinking":"t"},{"type":"text","text":"x"}])",
         {Event::ReasoningTextDelta{"t"}, Event::TextDelta{"x"}}},
    };
    for (const auto& c : cases) {
        // A new normalizer for each case keeps reasoning bytes charged by one case from counting
        // towards the next.
        Normalizer n(Dialect::openai_compatible);
        Events out;
        ASSERT_TRUE(content_parts(n, parts(c.parts), out).has_value()) << c.rule;
        std::vector<std::string> expected;
        for (const auto& e : c.events) expected.push_back(view(e));
        EXPECT_EQ(views(out), expected) << c.rule;
    }
}

TEST(ContentParts, Failures) {
    struct Case {
        std::string parts;
        std::string message;
        std::size_t appended;  // events appended before the failure stay in the caller's list
    };
    // Events are emitted while the list is walked, not after it has been checked. In the first
    // case "a" is already appended when the number 3 fails. The same holds inside a thinking
    // array, where "a" goes out before the bare string "b" is rejected.
    const std::vector<Case> cases = {
        {R"([{"type":"text","text":"a"},3])", "OpenAI-compatible content part must be an object", 1},
        {R"(["text"])", "OpenAI-compatible content part must be an object", 0},
        {R"([{"type":"text","text":5}])", "OpenAI-compatible text part must be text", 0},
        {R"([{"type":"thinking","thinking":[{"type":"text","text":"a"},"b"]}])",
         "OpenAI-compatible thinking part must be an object", 1},
        {R"([{"type":"thinking","thinking":[{"type":"text","text":{}}]}])",
         "OpenAI-compatible thinking text must be text", 0},
        {R"([{"type":"thinking","thinking":{"text":"a"}}])",
         "OpenAI-compatible thinking part must be text or an array", 0},
        {R"([{"type":"thinking","thinking":1}])", "OpenAI-compatible thinking part must be text or an array", 0},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::openai_compatible);
        Events out;
        auto r = content_parts(n, parts(c.parts), out);
        ASSERT_FALSE(r.has_value()) << c.parts;
        EXPECT_EQ(r.error().safe_message, c.message) << c.parts;
        EXPECT_EQ(r.error().failure_class, errors::FailureClass::malformed_response);
        // A malformed part is blamed on the provider's answer, so the request may still move to
        // another deployment.
        EXPECT_TRUE(r.error().failover_eligible);
        EXPECT_EQ(out.size(), c.appended) << c.parts;
    }
}

TEST(ReasoningText, RouteSelectsTheEventKind) {
    Normalizer plain(Dialect::openai_compatible);
    Events out;
    ASSERT_TRUE(reasoning(plain, "abc", out));
    ASSERT_TRUE(reasoning(plain, "", out));  // nothing, not counted
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].get_if<Event::ReasoningTextDelta>()->text, "abc");
    EXPECT_EQ(plain.frame().summary_bytes(), 3u);

    // A configured route changes the event kind from ReasoningTextDelta to ReasoningContentDelta
    // and is copied unchanged into route_sha256. The text arrives here through a thinking part,
    // which shows that parts and direct reasoning text take the same route decision.
    Normalizer routed(Dialect::openai_compatible, {.reasoning_content_route = "5f1e"});
    Events routed_out;
    ASSERT_TRUE(content_parts(routed, parts(R"([{"type":"thinking","thinking":"deep"}])"), routed_out));
    ASSERT_EQ(routed_out.size(), 1u);
    const auto* content = routed_out[0].get_if<Event::ReasoningContentDelta>();
    ASSERT_NE(content, nullptr);
    EXPECT_EQ(content->route_sha256, "5f1e");
    EXPECT_EQ(content->text, "deep");
}

TEST(ReasoningText, SharesTheRetainedBudget) {
    Normalizer n(Dialect::openai_compatible);
    // Tool, image and summary bytes share one limit. The three counters start at 10 + 20 + (limit
    // - 34), which is limit - 4, so the four bytes of "four" fill the budget exactly and the next
    // byte exceeds it.
    StateAccess::tool_bytes(n) = 10;
    StateAccess::image_bytes(n) = 20;
    StateAccess::summary_bytes(n) = dialects::kRetainedBytesLimit - 30 - 4;
    Events out;
    ASSERT_TRUE(reasoning(n, "four", out));  // exactly 67,108,864
    auto over = reasoning(n, "x", out);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().failure_class, errors::FailureClass::provider_internal);
    EXPECT_EQ(over.error().safe_message, "provider output exceeded the gateway response limit");
    EXPECT_EQ(out.size(), 1u);
    // The charge is added before the check and is not taken back on failure: limit - 34 + 4 + 1.
    // The rejected byte produces no event, but the counter stays over the limit, so later
    // reasoning text on this normalizer fails too.
    EXPECT_EQ(n.frame().summary_bytes(), dialects::kRetainedBytesLimit - 30 + 1);

    // A budget failure inside a part list is returned at once.
    Events more;
    // The counter is already past the limit, so "y" fails at once and the text part after it is
    // never reached.
    auto failed = content_parts(n, parts(R"([{"type":"thinking","thinking":"y"},{"type":"text","text":"z"}])"), more);
    ASSERT_FALSE(failed.has_value());
    EXPECT_TRUE(more.empty());
}
