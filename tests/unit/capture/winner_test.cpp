// The winning attempt's capture over a fake destination: the reasoning kinds the observer keeps,
// thought parts and provider tool calls within their limits, the log-probabilities retained from
// the provider's chunks and moved into the record, and the winner checkpoint's outcomes.
#include "capture/collector/reasoning.hpp"

#include "admission/settlement.hpp"
#include "capture/collector/collector.hpp"
#include "dialects/chat_probabilities.hpp"
#include "support/eventually.hpp"
#include "support/fake_capture_sink.hpp"
#include "support/fake_plane.hpp"
#include "unit/waterfall/relay_test_support.hpp"
#include "waterfall/ladder/logprob_refusals.hpp"

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace qvn::capture {
namespace winner_test {

namespace asio = boost::asio;
namespace bj = boost::json;
using collector::Collector;
using collector::Configuration;
using collector::Destination;
using reasoning::Flags;
using test::eventually;
using test::FakeCaptureSink;
using E = events::Event;
using namespace std::chrono_literals;

// The collector settings that tests vary; the Harness constructor fixes the rest. The defaults, 8
// MiB pending and 256 KiB per response, are far above what the small test records need, so a limit
// matters only in a test that lowers it.
struct Options {
    bool settlement_required = false;
    bool asynchronous = false;
    bool capture_logprobs = false;
    bool capture_hidden_reasoning = false;
    std::uint64_t maximum_pending_bytes = 8 << 20;
    std::uint64_t maximum_response_bytes = 256 << 10;
};

// Owns one collector and the state of the fake sink behind it. A test opens an entry with begin(),
// feeds it through an observer or the collector itself, closes it with finish(), then reads the
// delivered JSON back through taken() or record().
struct Harness {
    explicit Harness(Options options = {}) {
        Configuration configuration;
        configuration.delivery = {16, 64 << 20, 1 << 20};
        configuration.maximum_pending_records = 8;
        configuration.maximum_pending_bytes = options.maximum_pending_bytes;
        configuration.maximum_request_bytes = 1 << 20;
        configuration.maximum_response_bytes = options.maximum_response_bytes;
        configuration.ttl_seconds = 60;
        configuration.settlement_required = options.settlement_required;
        configuration.asynchronous_delivery = options.asynchronous;
        configuration.capture_logprobs = options.capture_logprobs;
        configuration.capture_hidden_reasoning = options.capture_hidden_reasoning;
        // The sink is moved into the collector but shares its state with the harness, which is how
        // a test sees what was delivered, or holds a delivery back, after giving the sink away.
        auto made = Collector::make(configuration, Destination::python_sink, std::make_unique<FakeCaptureSink>(state),
                                    std::make_shared<test::ManualClock>());
        EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
        collector = *made;
    }
    // The destructor body runs before any member is destroyed, so a sink that a test left on hold
    // is released while the collector still exists.
    ~Harness() { state->release(); }

    // Opens an entry under the given id with an empty chat request. The id is spliced into the
    // JSON unescaped, so it must hold no quotes, backslashes or control characters.
    bool begin(std::string_view id) {
        return collector->begin_bytes(
            R"({"request_id":")" + std::string(id) +
            R"(","scope":{"organization_id":"o","identity_id":"i","application_id":"a"},"protocol":"chat_completions",)"
            R"("model_id":null,"context":{"schema_version":1,"request":{"messages":[]}}})");
    }
    // Ends the response with a clean JSON answer; true when the record was handed over.
    bool finish(std::string_view id, std::uint16_t status = 200) {
        response::WireResponse wire;
        wire.body = R"({"id":"chatcmpl-1","object":"chat.completion","choices":[]})";
        wire.status = status;
        // The deployment named here is the one rung() builds, so the finished record and the
        // admission's route agree.
        return collector->finish_output(id, std::move(wire), "dep-0");
    }
    // Parses every delivered text afresh, in the order the sink state lists them. A delivery that
    // is not valid JSON makes the parse throw and so fails the test.
    std::vector<bj::value> taken() const {
        std::vector<bj::value> out;
        for (const auto& text : state->taken()) out.push_back(bj::parse(text));
        return out;
    }
    // The one record delivered.
    bj::object record() const {
        auto all = taken();
        // EXPECT_EQ does not stop the test, so an empty list still reaches the return. Handing
        // back an empty object avoids front() on an empty vector, and the caller's next at() then
        // throws.
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? bj::object() : all.front().as_object();
    }

    // Initialised in place because the constructor body already hands it to the sink. Members are
    // destroyed in reverse order, so the collector goes before the harness drops its own share of
    // this state.
    std::shared_ptr<FakeCaptureSink::State> state = std::make_shared<FakeCaptureSink::State>();
    std::shared_ptr<Collector> collector;
};

// A minimal deployment on the OpenAI-compatible dialect. The two flags are the reasoning settings
// that flags_for() reads from the rung; tests that need log-probabilities, customer billing or
// another dialect change the returned copy.
waterfall::wire::DeploymentWire rung(bool exposed = false, bool hidden = false) {
    waterfall::wire::DeploymentWire wire;
    wire.deployment_id = "dep-0";
    wire.url = "https://provider.test/v1/chat/completions";
    wire.model_id = "m";
    wire.dialect = "openai_compatible";
    wire.headers = {{"authorization", "Bearer k"}};
    wire.reasoning_output_exposed = exposed;
    wire.reasoning_output_hidden = hidden;
    return wire;
}

// The default id is the "r" that most tests pass to Harness::begin(). The two must match where an
// admission is used to find a pending entry.
admission::Admission admission_of(std::vector<waterfall::wire::DeploymentWire> route, std::string id = "r",
                                  admission::OutputGuardrailMode mode = admission::OutputGuardrailMode::off) {
    admission::Admission admission;
    admission.request_id = std::move(id);
    admission.route = std::move(route);
    admission.output_guardrail = mode;
    return admission;
}

// A token with a fixed log-probability and no alternatives. Without bytes the token's own text is
// what it spells; with bytes, the bytes decide, as the reproduction test shows.
qvn::logprobs::TokenLogprob token(std::string text, std::optional<std::vector<std::uint8_t>> bytes = std::nullopt) {
    qvn::logprobs::TokenLogprob out;
    out.token = std::move(text);
    out.logprob = -0.5;
    out.bytes = std::move(bytes);
    return out;
}

// Wraps content tokens as one choice's delta. The second list of ChoiceLogprobs stays absent, so
// these deltas carry content tokens and nothing else.
qvn::logprobs::ChoiceLogprobsDelta delta_of(std::vector<qvn::logprobs::TokenLogprob> content) {
    qvn::logprobs::ChoiceLogprobsDelta delta;
    delta.logprobs = qvn::logprobs::ChoiceLogprobs{std::move(content), std::nullopt};
    return delta;
}

// Joins the token texts with '|' so that one string comparison checks the count, the order and the
// boundaries: "Hel" and "lo" give "Hel|lo", while a single "Hello" would give no bar. It throws if
// the value is not an array.
std::string tokens_of(const bj::value& list) {
    std::string out;
    for (const auto& item : list.as_array()) {
        if (!out.empty()) out += '|';
        out += std::string(item.at("token").as_string());
    }
    return out;
}

// ---- Reasoning ----

TEST(WinnerReasoningFlags, FromTheRungTheOutputGuardingAndTheRoute) {
    using Mode = admission::OutputGuardrailMode;
    // One combination of rung flags, route membership, guarding mode and capture settings, with
    // the three flags it must produce.
    struct Case {
        const char* name;
        bool exposed, hidden;  // the rung's flags
        bool in_route;
        Mode mode;
        bool capture_hidden, messages;
        Flags expected;
    };
    // Exposed follows the rung's flag and needs the rung to be in the route. Hidden needs capture
    // of hidden reasoning, plus a hiding rung, a guarding mode other than off, or an index outside
    // the route. Visible thinking appears for messages with guarding off, and disappears once the
    // mode is stream.
    const std::vector<Case> cases{
        {"plain rung, hidden reasoning not captured", false, false, true, Mode::off, false, false, {false, false, false}},
        {"exposed rung", true, false, true, Mode::off, false, false, {true, false, false}},
        {"hiding rung without capture of hidden reasoning", false, true, true, Mode::off, false, false,
         {false, false, false}},
        {"hiding rung", false, true, true, Mode::off, true, false, {false, true, false}},
        {"plain rung, nothing hidden", false, false, true, Mode::off, true, false, {false, false, false}},
        {"output guarding hides everything", true, false, true, Mode::buffer, true, false, {true, true, false}},
        {"outside the route", true, false, false, Mode::off, true, false, {false, true, false}},
        {"messages without guarding sees thinking", false, true, true, Mode::off, true, true, {false, true, true}},
        {"messages with guarding", false, false, true, Mode::stream, true, true, {false, true, false}},
    };
    for (const auto& c : cases) {
        auto admission = admission_of({rung(c.exposed, c.hidden)}, "r", c.mode);
        // The route holds one rung, so index 0 is that rung and index 3 lies past the end,
        // standing for a winner that the admission's route does not contain.
        const Flags got = reasoning::flags_for(admission, c.in_route ? 0 : 3, c.capture_hidden, c.messages);
        // The flags are compared one at a time so that a failure names the flag that is wrong as
        // well as the case.
        EXPECT_EQ(got.reasoning_exposed, c.expected.reasoning_exposed) << c.name;
        EXPECT_EQ(got.reasoning_hidden, c.expected.reasoning_hidden) << c.name;
        EXPECT_EQ(got.thinking_visible, c.expected.thinking_visible) << c.name;
    }
}

TEST(WinnerReasoningObserver, KeepsTheReasoningKindsItsFlagsAllow) {
    struct Case {
        const char* name;
        Flags flags;
        std::optional<std::string> reasoning;  // thinking "t", summary "s", text "x", content "c"
    };
    // Exposed alone lets through the reasoning content and nothing else. Hidden lets through all
    // four kinds, and visible thinking then takes the thinking text out again: "tsxc" becomes
    // "sxc". Visible thinking adds nothing when only exposed is set.
    const std::vector<Case> cases{
        {"nothing", {false, false, false}, std::nullopt},
        {"exposed: reasoning content only", {true, false, false}, "c"},
        {"hidden: every kind", {false, true, false}, "tsxc"},
        {"hidden, thinking visible: no thinking", {false, true, true}, "sxc"},
        {"exposed with thinking visible", {true, false, true}, "c"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness harness;
        ASSERT_TRUE(harness.begin("r"));
        reasoning::Observer observer(harness.collector, "r", c.flags);
        // Each reasoning kind carries its own letter, so the final string shows both which kinds
        // were kept and that they were joined in order of arrival.
        observer.observe(E::ThinkingDelta{0, "t"});
        observer.observe(E::ReasoningSummaryDelta{0, 0, "item", "s"});
        // Ordinary answer text arrives in the middle of the reasoning. It must neither appear in
        // the reasoning string nor break it in two.
        observer.observe(E::TextDelta{"visible"});
        observer.observe(E::ReasoningTextDelta{"x"});
        observer.observe(E::ReasoningContentDelta{"route", "c"});
        // An empty delta at the end must leave the collected string as it was.
        observer.observe(E::ThinkingDelta{0, ""});
        ASSERT_TRUE(harness.finish("r"));
        const auto record = harness.record();
        if (c.reasoning) {
            // The reasoning is stored as one string. When no kind was kept the member is still
            // present but null, not an empty string, and at() would throw if it were missing.
            EXPECT_EQ(record.at("provider_reasoning"), bj::value(*c.reasoning));
        } else {
            EXPECT_TRUE(record.at("provider_reasoning").is_null());
        }
    }
}

TEST(WinnerReasoningObserver, AnEntryThatIsGoneIsIgnored) {
    Harness harness;
    // No begin() was called for this id, so there is no entry to append to. Both reasoning flags
    // are on, which means the delta is not simply filtered out before the lookup.
    reasoning::Observer observer(harness.collector, "unknown", {true, true, false});
    observer.observe(E::ReasoningContentDelta{"route", "c"});
    events::CompletedToolCall call{"c1", "f", "{}", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
    observer.observe(E::ToolCallCompleted{0, call});
    observer.observe(E::GeminiThoughtPart{std::make_shared<const bj::value>(bj::parse(R"({"thought":true})"))});
    // A missing entry is different from a capture given up: it counts no skip, and observing
    // events must not create an entry either.
    EXPECT_EQ(harness.collector->counts().skips, 0u);
    EXPECT_EQ(harness.collector->admitted_records(), 0u);
}

// ---- Provider tool calls and thought parts ----

TEST(WinnerToolCalls, ObjectTextKeepsItsKeyOrderWithNulls) {
    // A completed call and the exact text expected for it, compared as a string.
    struct Case {
        const char* name;
        events::CompletedToolCall call;
        std::string text;
    };
    bj::object caller;
    caller["type"] = "direct";
    // The aggregate order of the call differs from the key order of the text. The fifth
    // initializer is the provider item id and the sixth the caller, yet in the text the caller
    // comes right after the namespace and the item id follows "custom". Absent optionals are
    // written as null, not left out.
    const std::vector<Case> cases{
        {"all absent",
         {"call_1", "lookup", R"({"q": 1})", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt},
         R"({"call_id":"call_1","name":"lookup","raw_arguments":"{\"q\": 1}","namespace":null,"caller":null,)"
         R"("custom":false,"provider_item_id":null,"provider_status":null})"},
        {"all present",
         {"call_2", "edit", "raw\ntext", "tools", "fc_1", caller, true, events::ProviderOutputItemStatus::incomplete},
         R"({"call_id":"call_2","name":"edit","raw_arguments":"raw\ntext","namespace":"tools",)"
         R"("caller":{"type":"direct"},"custom":true,"provider_item_id":"fc_1","provider_status":"incomplete"})"},
        {"in progress",
         {"c", "n", "", std::nullopt, std::nullopt, std::nullopt, false,
          events::ProviderOutputItemStatus::in_progress},
         R"({"call_id":"c","name":"n","raw_arguments":"","namespace":null,"caller":null,"custom":false,)"
         R"("provider_item_id":null,"provider_status":"in_progress"})"},
    };
    // Comparing text, not parsed values, is what pins the key order. It also shows that the raw
    // arguments stay a string: the space in {"q": 1} survives, and arguments that are not JSON,
    // such as "raw\ntext", are merely escaped.
    for (const auto& c : cases) EXPECT_EQ(reasoning::tool_call_json(c.call), c.text) << c.name;
}

TEST(WinnerToolCalls, AppendedInCompletionOrder) {
    Harness harness;
    ASSERT_TRUE(harness.begin("r"));
    reasoning::Observer observer(harness.collector, "r", {});
    events::CompletedToolCall first{"a", "f", "{}", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt};
    events::CompletedToolCall second{"b", "g", "[1]", std::nullopt, std::nullopt, std::nullopt, true,
                                     events::ProviderOutputItemStatus::completed};
    observer.observe(E::ToolCallCompleted{0, first});
    observer.observe(E::ToolCallCompleted{1, second});
    ASSERT_TRUE(harness.finish("r"));
    const auto record = harness.record();
    // The record holds the calls as a string of JSON array text, not as a nested array. The
    // expected value is built from the same tool_call_json() outputs, joined with commas and put
    // in brackets.
    EXPECT_EQ(record.at("provider_tool_calls_json").as_string(),
              "[" + reasoning::tool_call_json(first) + "," + reasoning::tool_call_json(second) + "]");
}

TEST(WinnerThoughtParts, AppendedUntilTheResponseLimitThenTheCaptureIsGivenUp) {
    const auto part = std::make_shared<const bj::value>(bj::parse(R"({"text":"pondering","thought":true})"));
    // The size of one part as JSON, which the limits below are built from, so the cases do not
    // depend on the literal's length.
    const std::uint64_t j = budget::json_bytes(*part);
    struct Case {
        const char* name;
        std::uint64_t response_limit;
        std::size_t parts;
        bool kept;
    };
    // Two parts cost exactly 2 * j, so a limit of 2 * j is inclusive and neither commas nor
    // brackets are charged. A third part would need 3 * j, and with a limit of j - 1 even the
    // first part is too large.
    const std::vector<Case> cases{
        {"two parts within the limit", 2 * j, 2, true},
        {"a third part passes it", 2 * j, 3, false},
        {"one byte short for the first", j - 1, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.maximum_response_bytes = c.response_limit;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        reasoning::Observer observer(harness.collector, "r", {});
        for (std::size_t i = 0; i < c.parts; ++i) observer.observe(E::GeminiThoughtPart{part});
        // Passing the limit costs the whole capture, not just the part that did not fit, and it is
        // counted as one skip.
        EXPECT_EQ(harness.collector->counts().skips, c.kept ? 0u : 1u);
        // After the capture is given up finish() finds nothing to hand over and returns false. The
        // entry is released as well, so the admitted count falls back to zero.
        EXPECT_EQ(harness.finish("r"), c.kept);
        if (c.kept) {
            const auto parts = harness.record().at("gemini_thought_parts").as_array();
            ASSERT_EQ(parts.size(), c.parts);
            EXPECT_EQ(parts[0], *part);
        } else {
            EXPECT_EQ(harness.collector->admitted_records(), 0u);
        }
    }
}

TEST(WinnerToolCalls, PastTheResponseLimitOrTheByteBudgetTheCaptureIsGivenUp) {
    events::CompletedToolCall call{"a", "f", std::string(200, 'x'), std::nullopt, std::nullopt, std::nullopt, false,
                                   std::nullopt};
    // The length of the serialized call, measured and not written out, because the limits below
    // have to sit within one byte of it.
    const std::uint64_t n = reasoning::tool_call_json(call).size();
    struct Case {
        const char* name;
        std::uint64_t response_limit;
        std::uint64_t pending_bytes;
        std::size_t calls;
        bool kept;
    };
    // A single call is charged its text plus three bytes: n + 3 is accepted and n + 2 is not. The
    // 200-byte arguments make n larger than 200, so a second call cannot fit into a limit of n +
    // 3.
    const std::vector<Case> cases{
        {"one call fits exactly", n + 3, 8 << 20, 1, true},
        {"a second call passes the limit", n + 3, 8 << 20, 2, false},
        {"one byte short", n + 2, 8 << 20, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.maximum_response_bytes = c.response_limit;
        options.maximum_pending_bytes = c.pending_bytes;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        reasoning::Observer observer(harness.collector, "r", {});
        // The same call is observed again under the same index. Repeats are not merged, so each
        // one is charged.
        for (std::size_t i = 0; i < c.calls; ++i) observer.observe(E::ToolCallCompleted{0, call});
        EXPECT_EQ(harness.collector->counts().skips, c.kept ? 0u : 1u);
        EXPECT_EQ(harness.finish("r"), c.kept);
    }
}

// ---- Log-probability retention ----

TEST(WinnerLogprobReproduction, TokensMustSpellTheText) {
    using Tokens = std::optional<std::vector<qvn::logprobs::TokenLogprob>>;
    struct Case {
        const char* name;
        Tokens tokens;
        std::string text;
        bool reproduces;
    };
    // The tokens joined must equal the text exactly: "Hel" and "l" give "Hell", which is short of
    // "Hello", and "lo!" overshoots it. The bytes 226, 130, 172 are E2 82 AC and so match the text
    // even though the token says "?"; a last byte of 171 fails although the token text matches. An
    // absent list counts as spelling nothing, which equals only the empty text.
    const std::vector<Case> cases{
        {"two tokens", Tokens{{token("Hel"), token("lo")}}, "Hello", true},
        {"a token short", Tokens{{token("Hel"), token("l")}}, "Hello", false},
        {"a token over", Tokens{{token("Hel"), token("lo!")}}, "Hello", false},
        {"bytes win over the token text", Tokens{{token("?", std::vector<std::uint8_t>{226, 130, 172})}}, "\xE2\x82\xAC",
         true},
        {"bytes that differ", Tokens{{token("\xE2\x82\xAC", std::vector<std::uint8_t>{226, 130, 171})}},
         "\xE2\x82\xAC", false},
        {"absent tokens, empty text", std::nullopt, "", true},
        {"absent tokens, some text", std::nullopt, "a", false},
        {"empty list, empty text", Tokens{std::vector<qvn::logprobs::TokenLogprob>{}}, "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(logprobs::reproduces(c.tokens, c.text), c.reproduces) << c.name;
}

TEST(WinnerLogprobRetention, KeepsOnlyChunksWhoseLogprobsSpellTheirText) {
    const std::string hello = R"({"content":[{"token":"Hel","logprob":-0.1,"bytes":null,"top_logprobs":[]},)"
                              R"({"token":"lo","logprob":-0.2,"bytes":null,"top_logprobs":[]}]})";
    const std::string hell = R"({"content":[{"token":"Hel","logprob":-0.1,"bytes":null,"top_logprobs":[]},)"
                             R"({"token":"l","logprob":-0.2,"bytes":null,"top_logprobs":[]}]})";
    // These tokens do spell the refusal used below, yet the cases expect the chunk to be dropped:
    // a chunk with refusal tokens is not retained, whether or not its refusal text is present.
    const std::string refusal = R"({"content":null,"refusal":[{"token":"No","logprob":-0.1,"top_logprobs":[]}]})";
    struct Case {
        const char* name;
        bool active;
        std::optional<std::string> logprobs;  // the member's JSON; nothing when absent
        std::string content, refusal_text;
        std::size_t kept;
        bool truncated;
    };
    // A chunk is kept when its tokens spell its text. If it is dropped while it had text or
    // refusal tokens, the buffer is marked truncated, because the retained tokens no longer cover
    // the answer. A chunk with neither text nor tokens loses nothing, so it leaves the mark alone,
    // and an inactive instance neither keeps nor marks.
    const std::vector<Case> cases{
        {"spelled", true, hello, "Hello", "", 1, false},
        {"misspelled", true, hell, "Hello", "", 0, true},
        {"inactive keeps nothing", false, hello, "Hello", "", 0, false},
        {"text with null logprobs", true, "null", "Hello", "", 0, true},
        {"text without logprobs", true, std::nullopt, "Hello", "", 0, true},
        {"neither text nor logprobs", true, std::nullopt, "", "", 0, false},
        {"null logprobs without text", true, "null", "", "", 0, false},
        {"refusal text", true, refusal, "", "No", 0, true},
        {"refusal tokens without refusal text", true, refusal, "", "", 0, true},
        {"unreadable logprobs", true, "[1]", "Hello", "", 0, true},
        {"no tokens at all", true, R"({"content":[]})", "", "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logprobs::ChatProbabilities probabilities;
        if (c.active) probabilities.activate();
        std::optional<bj::value> value;
        if (c.logprobs) value = bj::parse(*c.logprobs);
        // A null pointer means that the chunk had no logprobs member, while a JSON null is passed
        // as a pointer to a null value. Both count as missing tokens, so with text "Hello" either
        // one truncates.
        probabilities.retain(value ? &*value : nullptr, 0, {c.content, c.refusal_text});
        EXPECT_EQ(probabilities.buffer().deltas.size(), c.kept);
        EXPECT_EQ(probabilities.buffer().truncated, c.truncated);
    }
}

TEST(WinnerLogprobRetention, TheAttemptsBufferStopsAtItsCapAndStaysTruncated) {
    logprobs::Buffer buffer;
    // One token with a million bytes reaches the cap in few pushes while keeping the size of every
    // delta the same.
    auto big = delta_of({token("x", std::vector<std::uint8_t>(1'000'000, 'x'))});
    const std::uint64_t size = qvn::logprobs::ChoiceLogprobsDelta::retained_bytes(big);
    ASSERT_GT(size, 1'000'000u);
    // Integer division gives the largest count whose total stays within the cap, so that many
    // pushes must succeed and one more must not.
    std::size_t fitting = logprobs::kAttemptRetainedBytes / size;
    for (std::size_t i = 0; i < fitting; ++i) buffer.push(big);
    EXPECT_EQ(buffer.deltas.size(), fitting);
    EXPECT_FALSE(buffer.truncated);
    buffer.push(big);
    EXPECT_TRUE(buffer.truncated);
    // The refused delta is not charged: the total remains that of the accepted ones.
    EXPECT_EQ(buffer.retained, fitting * size);
    // Once truncated, even a small delta is dropped; taking the deltas keeps the count.
    buffer.deltas.clear();
    // This delta would fit into an emptied buffer. Accepting it would leave a hole where the
    // refused delta belonged, so truncation is permanent and the retained total does not drop when
    // the deltas are taken out.
    buffer.push(delta_of({token("a")}));
    EXPECT_TRUE(buffer.deltas.empty());
    EXPECT_EQ(buffer.retained, fitting * size);
}

TEST(WinnerLogprobRetention, TheNormalizerRetainsInjectedLogprobsWithoutEmittingThem) {
    auto probabilities = std::make_shared<logprobs::ChatProbabilities>();
    probabilities->activate();
    dialects::Settings settings;
    // In this mode the normalizer stores the log-probabilities in the shared ChatProbabilities and
    // leaves them out of its events.
    settings.chat_logprobs = dialects::ChatLogprobs::retained;
    settings.chat_probabilities = probabilities;
    dialects::Normalizer normalizer(dialects::Dialect::openai_compatible, std::move(settings));
    // The first chunk's token spells "Hel" and is kept. The second has text but null
    // log-probabilities, so it is dropped and marks the buffer truncated without discarding the
    // first.
    const std::vector<std::string> frames{
        R"({"choices":[{"index":0,"delta":{"content":"Hel"},"logprobs":{"content":[{"token":"Hel","logprob":-1,"top_logprobs":[]}]}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"lo"},"logprobs":null}]})",
    };
    std::vector<std::string> texts;
    for (const auto& frame : frames) {
        auto events = normalizer.feed({frame, std::nullopt});
        ASSERT_TRUE(events) << frame;
        for (const auto& event : *events) {
            // The client did not ask for these log-probabilities, so no event may carry them,
            // while both text deltas still pass unchanged.
            EXPECT_FALSE(event.is<E::ChoiceLogprobsDelta>());
            if (const auto* text = event.get_if<E::TextDelta>()) texts.push_back(text->text);
        }
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"Hel", "lo"}));
    ASSERT_EQ(probabilities->buffer().deltas.size(), 1u);
    EXPECT_TRUE(probabilities->buffer().truncated);
    // Taking the deltas moves them out of the buffer, so a second taker cannot receive the same
    // tokens again.
    EXPECT_EQ(probabilities->take_deltas().size(), 1u);
    EXPECT_TRUE(probabilities->buffer().deltas.empty());
}

// ---- Log-probabilities into the record ----

TEST(WinnerLogprobIntake, OnlyAnInjectedCaptureTakesDeltas) {
    struct Case {
        const char* name;
        bool wanted, injected;
        bool written;
    };
    // Collector capture is switched on in every row. What differs is whether the entry was asked
    // about and whether the request was then marked as carrying injected log-probabilities.
    const std::vector<Case> cases{
        {"not wanted", false, false, false},
        {"wanted, not injected", true, false, false},
        {"wanted and injected", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.capture_logprobs = true;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        if (c.wanted) {
            EXPECT_TRUE(harness.collector->wants_logprobs("r"));
        }
        // Without this mark the deltas passed below are ignored, even for an entry that wanted
        // them.
        if (c.injected) harness.collector->mark_logprobs_injected("r");
        reasoning::Observer observer(harness.collector, "r", {});
        observer.logprobs({delta_of({token("Hel"), token("lo")})}, false);
        ASSERT_TRUE(harness.finish("r"));
        const auto record = harness.record();
        // When nothing was injected the member is left out of the record altogether, unlike the
        // provider reasoning, which is present as null.
        ASSERT_EQ(record.contains("provider_logprobs"), c.written);
        if (c.written) {
            const auto& captured = record.at("provider_logprobs");
            EXPECT_EQ(captured.at("logprobs_injected"), true);
            EXPECT_EQ(captured.at("truncated"), false);
            EXPECT_EQ(tokens_of(captured.at("content")), "Hel|lo");
            EXPECT_EQ(captured.at("nul_replaced"), false);
        }
    }
}

TEST(WinnerLogprobIntake, NulReplacedTruncationCarriedAndTheBudgetKept) {
    const auto small = delta_of({token("a")});
    // The retained size of one small delta, which is the unit the intake charges against the
    // response limit.
    const std::uint64_t size = qvn::logprobs::ChoiceLogprobsDelta::retained_bytes(small);
    struct Case {
        const char* name;
        std::vector<qvn::logprobs::ChoiceLogprobsDelta> deltas;
        bool truncated_argument;
        std::uint64_t response_limit;
        std::string tokens;
        bool truncated, nul_replaced;
    };
    // The length is given explicitly because a plain string literal would end at the embedded zero
    // and leave just "a".
    auto with_nul = token(std::string("a\0b", 3));
    with_nul.top_logprobs.push_back({std::string("\0", 1), -1.0, std::nullopt});
    // U+0000 becomes U+FFFD, the bytes EF BF BD. The literal is split before "b" because a hex
    // escape would otherwise take the b as another digit. With a limit of 2 * size - 1 the first
    // delta fits and the second would bring the total to 2 * size, one over, so one token is kept
    // and the list marked truncated; at 2 * size both fit.
    const std::vector<Case> cases{
        {"U+0000 replaced", {delta_of({with_nul})}, false, 256 << 10, "a\xEF\xBF\xBD" "b", false, true},
        {"the relay's truncation carried", {small}, true, 256 << 10, "a", true, false},
        {"the budget stops the second delta", {small, small}, false, 2 * size - 1, "a", true, false},
        {"the budget allows exactly two", {small, small}, false, 2 * size, "a|a", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.capture_logprobs = true;
        options.maximum_response_bytes = c.response_limit;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        ASSERT_TRUE(harness.collector->wants_logprobs("r"));
        harness.collector->mark_logprobs_injected("r");
        reasoning::Observer observer(harness.collector, "r", {});
        observer.logprobs(c.deltas, c.truncated_argument);
        ASSERT_TRUE(harness.finish("r"));
        const auto record = harness.record();
        const auto& captured = record.at("provider_logprobs");
        EXPECT_EQ(tokens_of(captured.at("content")), c.tokens);
        EXPECT_EQ(captured.at("truncated"), c.truncated);
        EXPECT_EQ(captured.at("nul_replaced"), c.nul_replaced);
        if (c.nul_replaced) {
            // The alternatives of a token are cleaned too, not just the token itself.
            EXPECT_EQ(captured.at("content").at(0).at("top_logprobs").at(0).at("token"), bj::value("\xEF\xBF\xBD"));
        }
    }
}

// A relay of the OpenAI-compatible dialect whose request carried injected log-probabilities.
std::unique_ptr<qvn::relay::UpstreamRelay> injected_relay() {
    // One instance is shared by the normalizer's settings and by the relay's source, so what the
    // normalizer retains is exactly what the relay later hands on. With two separate instances the
    // relay would find nothing.
    auto probabilities = std::make_shared<logprobs::ChatProbabilities>();
    probabilities->activate();
    dialects::Settings settings;
    settings.chat_logprobs = dialects::ChatLogprobs::retained;
    settings.chat_probabilities = probabilities;
    auto relay = std::make_unique<qvn::relay::UpstreamRelay>(
        qvn::relay::testing::response_of(std::make_shared<qvn::relay::testing::BodyScript>()),
        dialects::Dialect::openai_compatible, rt::Clock::now() + 10s, std::move(settings));
    relay->set_logprobs_injected();
    relay->set_logprob_source(qvn::relay::chat_probabilities_source(probabilities));
    return relay;
}

// Pushes one chunk through the relay's normalizer and queues the resulting events, in place of a
// body read. The text is used as content and as the only token, so the chunk spells itself and is
// retained. It goes into the JSON unescaped, so it must need no escaping.
void feed(qvn::relay::UpstreamRelay& relay, std::string_view text) {
    const std::string frame = R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) +
                              R"("},"logprobs":{"content":[{"token":")" + std::string(text) +
                              R"(","logprob":-1,"top_logprobs":[]}]}}]})";
    auto events = relay.normalizer().feed({frame, std::nullopt});
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(events);
    relay.queue_events(std::move(*events));
}

TEST(WinnerObserveWinner, TheLiveWinnersLogprobsFromBeforeAndAfterItWonReachTheRecord) {
    struct Case {
        const char* name;
        std::uint16_t status;
        bool kept;
    };
    // The status decides whether the log-probabilities are kept: the record of a failed answer is
    // still delivered, but without them.
    for (const auto& c : std::vector<Case>{{"clean answer", 200, true}, {"failed answer", 500, false}}) {
        SCOPED_TRACE(c.name);
        Options options;
        options.capture_logprobs = true;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        // The rung must both expose its reasoning, so that the prefix delta below is recorded, and
        // capture log-probabilities, so that the collector wants them.
        auto exposing = rung(true);
        exposing.capture_logprobs = true;
        auto admission = admission_of({exposing});
        ASSERT_TRUE(reasoning::wants_logprobs(harness.collector, admission));

        auto committed = std::make_unique<waterfall::CommittedAttempt>();
        committed->relay = injected_relay();
        // This chunk arrives before the attempt has won, so its delta has to wait in the relay,
        // where the next check finds it.
        feed(*committed->relay, "Hel");
        EXPECT_EQ(committed->relay->held_logprobs().deltas.size(), 1u);
        committed->prefix.push_back(E::ReasoningContentDelta{"route", "why"});
        // The attempt is moved into the variant here, so from now on the relay is reached through
        // won and not through committed.
        waterfall::Won won(std::move(committed));
        settlement::observation::Observation observation;
        reasoning::observe_winner(harness.collector, admission, observation, won, false);

        auto& relay = *std::get<std::unique_ptr<waterfall::CommittedAttempt>>(won)->relay;
        // observe_winner() has drained what the relay held. The chunk fed next must reach the
        // record without another call, and "Hel|lo" shows that both halves arrive once and in
        // order.
        EXPECT_TRUE(relay.held_logprobs().deltas.empty());
        feed(relay, "lo");
        EXPECT_EQ(harness.finish("r", c.status), true);
        const auto record = harness.record();
        EXPECT_EQ(record.contains("provider_logprobs"), c.kept);
        if (c.kept) {
            EXPECT_EQ(tokens_of(record.at("provider_logprobs").at("content")), "Hel|lo");
            EXPECT_EQ(record.at("provider_logprobs").at("logprobs_injected"), true);
        }
        // The rung passes its reasoning content on: the delta the winner held was observed.
        EXPECT_EQ(record.at("provider_reasoning"), bj::value("why"));
        EXPECT_FALSE(record.at("metrics").is_null());
    }
}

TEST(WinnerObserveWinner, ACollectedAnswerIsReplayedAndItsObservationGivesTheMetrics) {
    Options options;
    options.capture_hidden_reasoning = true;
    Harness harness(options);
    ASSERT_TRUE(harness.begin("r"));
    // A hiding rung that exposes nothing: its reasoning is recorded only because the options
    // switch on capture of hidden reasoning.
    auto admission = admission_of({rung(false, true)});
    settlement::observation::Observation observation;
    events::Usage usage;
    usage.input_tokens = 7;
    usage.output_tokens = 3;
    // The usage comes from the observation, not from the replayed events, which contain none.
    // Recording the completion after it is what makes the usage complete and gives the metrics a
    // terminal time.
    observation.record(E::Usage{usage});
    observation.record(E::Completed{});

    waterfall::SettledAttempt settled;
    // Two reasoning deltas around the answer text. Replay joins them into "hidden thought" and
    // leaves "answer" out.
    settled.events = {E::ReasoningTextDelta{"hidden "}, E::TextDelta{"answer"}, E::ReasoningTextDelta{"thought"}};
    waterfall::Won won(std::move(settled));
    reasoning::observe_winner(harness.collector, admission, observation, won, false);
    ASSERT_TRUE(harness.finish("r"));
    const auto record = harness.record();
    EXPECT_EQ(record.at("provider_reasoning"), bj::value("hidden thought"));
    const auto& metrics = record.at("metrics");
    ASSERT_TRUE(metrics.is_object());
    EXPECT_EQ(metrics.at("usage").at("input_tokens"), 7);
    EXPECT_EQ(metrics.at("usage").at("output_tokens"), 3);
    EXPECT_EQ(metrics.at("usage_complete"), true);
    EXPECT_FALSE(metrics.at("terminal_at").is_null());

    // Without a collector nothing happens.
    reasoning::observe_winner(nullptr, admission, observation, won, false);
}

TEST(WinnerLogprobDecision, AskedOnlyWhereSomeRungMayInject) {
    // The variants below each copy this rung and change one property, so a row that is not wanted
    // points to that property alone.
    auto eligible = rung();
    eligible.capture_logprobs = true;
    auto customer = eligible;
    customer.billing_customer_managed = true;
    auto other_dialect = eligible;
    other_dialect.dialect = "anthropic_messages";
    auto raw_body = eligible;
    raw_body.upstream_body = "{}";
    auto refused = eligible;
    refused.deployment_id = "dep-refused-for-decision-test";
    // The refusal is recorded through a free function, not on the rung or the harness. The rung
    // therefore has a deployment id of its own, so that the rows built on "dep-0" are not taken
    // for refused ones.
    logprobs::record_refused(logprobs::rung_key(refused));
    struct Case {
        const char* name;
        bool capture_logprobs;
        std::vector<waterfall::wire::DeploymentWire> route;
        bool wanted;
    };
    // One eligible rung anywhere in the route is enough, as the row with a customer-billed rung in
    // front of it shows. The collector's own setting comes on top: with it off even an eligible
    // rung is not asked for.
    const std::vector<Case> cases{
        {"collector does not capture them", false, {eligible}, false},
        {"an eligible rung", true, {eligible}, true},
        {"customer billing", true, {customer}, false},
        {"another dialect", true, {other_dialect}, false},
        {"a raw provider body", true, {raw_body}, false},
        {"a refused rung", true, {refused}, false},
        {"a later eligible rung", true, {customer, eligible}, true},
        {"no rung captures them", true, {rung()}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.capture_logprobs = c.capture_logprobs;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        EXPECT_EQ(reasoning::wants_logprobs(harness.collector, admission_of(c.route)), c.wanted);
    }
}

// ---- The winner checkpoint ----

asio::awaitable<waterfall::LadderResult> checkpoint_on(waterfall::Won won, rt::Instant deadline,
                                                       const admission::Admission* admission,
                                                       settlement::AttemptGuard* guard,
                                                       std::shared_ptr<Collector> collector) {
    // The winner and the collector are parameters by value and so live in the coroutine's frame.
    // The admission and the guard are pointers and must outlive the run, which holds because the
    // callers wait in block_on() while both are locals.
    co_return co_await reasoning::checkpoint_winner(std::move(won), deadline, *admission, *guard, std::move(collector));
}

// A live winner without a relay, enough for the checkpoint tests, which look at the variant and at
// the tool names that reach settlement.
waterfall::Won live_winner(std::vector<std::string> tools = {}) {
    auto committed = std::make_unique<waterfall::CommittedAttempt>();
    committed->tool_names = std::move(tools);
    return waterfall::Won(std::move(committed));
}

TEST(WinnerCheckpoint, PassesTheWinnerThroughWhereNoCheckpointIsTaken) {
    auto customer = rung();
    customer.billing_customer_managed = true;
    struct Case {
        const char* name;
        bool settlement_required;
        bool collector;
        bool begun;
        bool live;
        waterfall::wire::DeploymentWire rung;
    };
    // A checkpoint needs required settlement, a collector, a pending entry, a live winner and a
    // rung without customer billing. Each row takes away one of these and keeps the other four.
    const std::vector<Case> cases{
        {"no collector", true, false, true, true, rung()},
        {"settlement not required", false, true, true, true, rung()},
        {"a collected answer", true, true, true, false, rung()},
        {"customer billing", true, true, true, true, customer},
        {"no pending entry", true, true, false, true, rung()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.settlement_required = c.settlement_required;
        Harness harness(options);
        if (c.begun) {
            ASSERT_TRUE(harness.begin("r"));
        }
        test::Plane plane;
        settlement::AttemptGuard guard(plane.runtime.executor(), plane.bridge, plane.in_flight, "r", rt::Clock::now());
        auto admission = admission_of({c.rung});
        waterfall::Won won = c.live ? live_winner() : waterfall::Won(waterfall::SettledAttempt{});
        auto result = plane.runtime.block_on(
            checkpoint_on(std::move(won), rt::Clock::now() + 5s, &admission, &guard,
                          c.collector ? harness.collector : nullptr));
        ASSERT_TRUE(result);
        // There are two layers: the outer result says that the coroutine ran to its end, the inner
        // one whether the ladder returned a winner or an error.
        ASSERT_TRUE(result->has_value());
        // Index 0 is the live attempt and index 1 the collected one, so the winner comes back as
        // the alternative it went in as.
        EXPECT_EQ((*result)->index(), c.live ? 0u : 1u);
        // Passing the winner through settles nothing, so the guard still has charge of the
        // attempt. It is disarmed before the check that the plane was sent no call.
        guard.disarm_finalized();
        EXPECT_TRUE(plane.sent().empty());
        EXPECT_TRUE(harness.state->taken().empty());
    }
}

TEST(WinnerCheckpoint, ThePromptIsDeliveredBeforeTheWinnerIsExposed) {
    // Both delivery modes must give the same visible outcome, so the whole scenario runs once for
    // each with a fresh harness.
    for (bool asynchronous : {false, true}) {
        SCOPED_TRACE(asynchronous ? "asynchronous delivery" : "synchronous delivery");
        Options options;
        options.settlement_required = true;
        options.asynchronous = asynchronous;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        test::Plane plane;
        plane.reply("settle", "{}").reply("abandon", "{}");
        settlement::AttemptGuard guard(plane.runtime.executor(), plane.bridge, plane.in_flight, "r", rt::Clock::now());
        auto admission = admission_of({rung()});
        auto result = plane.runtime.block_on(
            checkpoint_on(live_winner(), rt::Clock::now() + 5s, &admission, &guard, harness.collector));
        ASSERT_TRUE(result && result->has_value());
        EXPECT_NE(std::get<0>(**result), nullptr);
        // The wait is needed because the delivery may reach the sink later than the checkpoint
        // returns when it is asynchronous.
        ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == 1; }));
        const auto prompt = harness.taken().front();
        EXPECT_EQ(prompt.at("request").at("request_id"), bj::value("r"));
        // The checkpoint record has the request with its context but a null response, as the
        // answer has not been produced yet.
        EXPECT_TRUE(prompt.at("response").is_null());
        EXPECT_TRUE(prompt.at("request").as_object().contains("context"));

        // The final record follows as usual; a second checkpoint of the entry is refused.
        auto again = plane.runtime.block_on(
            checkpoint_on(live_winner(), rt::Clock::now() + 5s, &admission, &guard, harness.collector));
        // The refusal is an ordinary ladder error inside a coroutine that finished, so the outer
        // result is set and the inner one is not.
        ASSERT_TRUE(again);
        ASSERT_FALSE(again->has_value());
        EXPECT_EQ(again->error().status_code, 500);
        EXPECT_EQ(again->error().code, "internal_error");
        guard.disarm_finalized();
    }
}

TEST(WinnerCheckpoint, AFailedCheckpointSettlesTheAttemptAndLeavesThePromptAlone) {
    // One way for a checkpoint to fail, with the client error it must produce and the failure
    // reported to settlement.
    struct Case {
        const char* name;
        bool hold_sink;  // the delivery is still busy at the deadline
        bool checkpoint_first;
        std::uint16_t status;
        std::string code;
        std::string failure;
    };
    const std::vector<Case> cases{
        {"deadline", true, false, 503, "deadline_exceeded", "timeout: capture checkpoint deadline exceeded"},
        {"already checkpointed", false, true, 500, "internal_error", "internal: capture checkpoint failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options options;
        options.settlement_required = true;
        Harness harness(options);
        ASSERT_TRUE(harness.begin("r"));
        test::Plane plane;
        plane.reply("settle", "{}").reply("abandon", "{}");
        // Kept in an optional so that the test can destroy the guard at a chosen moment, before it
        // looks at what the plane received.
        std::optional<settlement::AttemptGuard> guard;
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "r", rt::Clock::now());
        guard->rebind("att_1");
        auto admission = admission_of({rung()});
        if (c.checkpoint_first) {
            ASSERT_EQ(harness.collector->checkpoint_prompt("r").outcome,
                      Collector::PromptCheckpoint::Outcome::sent);
            // Waits for the first prompt to arrive, so that the later counts start from a known
            // single delivery.
            ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == 1; }));
        }
        if (c.hold_sink) {
            // The sink reads this state while delivering, so the flag is set under its mutex. The
            // block ends before the checkpoint starts; keeping the lock during the run could block
            // the sink itself.
            std::lock_guard lock(harness.state->mutex);
            harness.state->hold = true;
        }
        // The short deadline keeps the held-sink case quick. The tool name is there to be found
        // again in the settle call.
        auto result = plane.runtime.block_on(checkpoint_on(live_winner({"lookup"}), rt::Clock::now() + 100ms,
                                                           &admission, &*guard, harness.collector));
        ASSERT_TRUE(result);
        ASSERT_FALSE(result->has_value());
        EXPECT_EQ(result->error().status_code, c.status);
        EXPECT_EQ(result->error().code, c.code);
        EXPECT_EQ(result->error().error_type, "api_error");
        // Destroying the guard must add nothing: the failed checkpoint has already settled the
        // attempt, so exactly one call, a settle, is expected and no abandon follows.
        guard.reset();
        ASSERT_TRUE(plane.settled());
        const auto sent = plane.sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].method, "settle");
        const auto settle = bj::parse(sent[0].argument).as_object();
        EXPECT_EQ(settle.at("tool_names"), bj::parse(R"(["lookup"])"));
        if (c.status == 500) {
            EXPECT_EQ(settle.at("outcome"), bj::value("failed"));
            const auto& failure = settle.at("failure");
            // The table stores class and message as one string, so the two members are joined the
            // same way: "internal" and "capture checkpoint failed" give "internal: capture
            // checkpoint failed".
            EXPECT_EQ(std::string(failure.at("failure_class").as_string()) + ": " +
                          std::string(failure.at("safe_message").as_string()),
                      c.failure);
        }

        // The entry finished without a response, and no later response attaches to it: settling
        // it delivers the prompt alone.
        EXPECT_EQ(harness.collector->attach_tap("r", true), nullptr);
        // Lets the held delivery finish. In the deadline case the prompt was already on its way
        // when the checkpoint gave up, and it still arrives after the release.
        harness.state->release();
        // One prompt is expected in both rows: the explicit first checkpoint in one, the released
        // delivery in the other. Settling the entry then brings the total to two.
        const std::size_t before = c.checkpoint_first ? 1 : (c.hold_sink ? 1 : 0);
        ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == before; }));
        harness.collector->settle("r", true, true);
        ASSERT_TRUE(eventually([&] { return harness.state->taken().size() == before + 1; }));
        // The last text is the one that settling produced. Response and metrics are both null, so
        // nothing of the failed attempt was added to the prompt.
        const auto last = harness.taken().back();
        EXPECT_TRUE(last.at("response").is_null());
        EXPECT_TRUE(last.at("metrics").is_null());
    }
}

}  // namespace
}  // namespace qvn::capture
