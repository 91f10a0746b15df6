/*
 * Event sequences are fed into an Observation through record, and the snapshot taken afterwards is
 * compared with expected text, reasoning, usage, tool names, terminal and times. Most tests are
 * tables whose cases each start from a fresh Observation, so nothing carries over between rows.
 * Within a case order matters: usage arriving after a terminal is dropped while text is still
 * gathered, and an effective terminal is applied after the recorded events because it replaces
 * what they left. Copies of an Observation share one state, but a snapshot is detached from it and
 * has to be taken again to see later events.
 */
#include "admission/observation.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>
#include <vector>

namespace qvn::settlement::observation {
namespace {

using events::Event;

// Shares its signature with the reasoning helper below, so a test can pick either one through a
// function pointer and run the same case against both buffers.
Event text(std::string t) { return Event::TextDelta{std::move(t)}; }
Event thinking(std::string t) { return Event::ThinkingDelta{0, std::move(t)}; }

// A count left as nullopt means the report did not carry it, which is different from a reported
// zero. The folding tests depend on that difference.
Event usage(std::optional<std::uint64_t> input, std::optional<std::uint64_t> output,
            std::optional<std::uint64_t> cached = std::nullopt, std::optional<std::uint64_t> reasoning = std::nullopt) {
    events::Usage u;
    u.input_tokens = input;
    u.output_tokens = output;
    u.cached_input_tokens = cached;
    u.reasoning_tokens = reasoning;
    return Event::Usage{u};
}

Event completed_tool(std::string name) {
    events::CompletedToolCall call;
    // The id has to be built before the next line moves the name away. For "lookup" it becomes
    // "call_lookup", so two calls with the same name also share an id.
    call.call_id = "call_" + name;
    call.name = std::move(name);
    call.raw_arguments = "{}";
    return Event::ToolCallCompleted{0, call};
}

Event failed(std::string message) {
    return Event::Failed{errors::Failure::make(errors::FailureClass::provider_internal, std::move(message))};
}

TEST(ObservationText, KeptTextsStopAtOneMebibyteOnACharacterBoundary) {
    struct Case {
        // Seeding with a one-byte character keeps bytes and characters equal, so the room left is
        // simply 1,048,576 minus this number.
        std::size_t kept;     // bytes of "a" already kept
        std::string appended;
        std::string added;    // what reaches the kept text
        std::uint64_t overflow;
    };
    // The limit is counted in bytes, the overflow in characters. In the last row 6 bytes are free:
    // "12345" takes 5, the four-byte character does not fit in the remaining one, and the overflow
    // is 3 for that character and both z's. The first z would have fitted in the free byte, but
    // nothing is added once a character has been cut off, so the kept text stays an unbroken
    // prefix.
    const std::vector<Case> cases = {
        {0, "hello", "hello", 0},
        {1'048'575, "\xC3\xA9", "", 1},             // a two-byte character with one byte of room
        {1'048'575, "ab", "a", 1},
        {1'048'574, "\xC3\xA9", "\xC3\xA9", 0},     // exactly fits
        {1'048'574, "a\xC3\xA9", "a", 1},           // the character straddles the bound
        {1'048'574, "\xE2\x82\xAC", "", 1},         // a three-byte character with two bytes of room
        {1'048'576, "xyz", "", 3},                  // full
        {1'048'570, "12345\xF0\x9F\x98\x80zz", "12345", 3},
    };
    for (const auto& c : cases) {
        for (bool reasoning : {false, true}) {
            Observation observation;
            auto make = reasoning ? thinking : text;
            // The largest seed is exactly the limit, so seeding adds no overflow of its own and
            // the count checked below comes from the appended piece alone.
            if (c.kept > 0) observation.record(make(std::string(c.kept, 'a')));
            observation.record(make(c.appended));
            const auto snapshot = observation.snapshot();
            const auto& kept = reasoning ? snapshot.streamed.reasoning : snapshot.streamed.text;
            const auto& other = reasoning ? snapshot.streamed.text : snapshot.streamed.reasoning;
            const auto overflow =
                reasoning ? snapshot.streamed.reasoning_overflow_chars : snapshot.streamed.text_overflow_chars;
            SCOPED_TRACE(testing::Message() << "kept " << c.kept << " reasoning " << reasoning);
            // This has to stop the test on a mismatch, because substr on the next line throws when
            // the kept text is shorter than the seed.
            ASSERT_EQ(kept.size(), c.kept + c.added.size());
            EXPECT_EQ(kept.substr(c.kept), c.added);
            EXPECT_EQ(overflow, c.overflow);
            // Each buffer has its own limit and overflow count, and filling one must not spill
            // into the other.
            EXPECT_TRUE(other.empty());
            EXPECT_LE(kept.size(), kStreamedTextLimit);
        }
    }
}

TEST(ObservationText, EachKindReachesItsBuffer) {
    struct Case {
        const char* name;
        Event event;
        std::string text;
        std::string reasoning;
        std::uint64_t images;
    };
    // Refusals and tool arguments, including those of server tools, count as streamed text.
    // Summaries, thinking and both other reasoning kinds share the reasoning buffer. An image only
    // raises a counter, and the last three rows leave text, reasoning and images untouched.
    const std::vector<Case> cases = {
        {"text", Event::TextDelta{"t"}, "t", "", 0},
        {"refusal", Event::RefusalDelta{"r"}, "r", "", 0},
        {"provider text", Event::ProviderTextDelta{1, "msg", "pt"}, "pt", "", 0},
        {"provider refusal", Event::ProviderRefusalDelta{1, "msg", "pr"}, "pr", "", 0},
        {"tool arguments", Event::ToolArgumentsDelta{0, "{\"a\""}, "{\"a\"", "", 0},
        {"server tool arguments", Event::ServerToolArgumentsDelta{0, "{}"}, "{}", "", 0},
        {"summary", Event::ReasoningSummaryDelta{0, 0, "rs", "s"}, "", "s", 0},
        {"thinking", Event::ThinkingDelta{0, "th"}, "", "th", 0},
        {"reasoning text", Event::ReasoningTextDelta{"rt"}, "", "rt", 0},
        {"reasoning content", Event::ReasoningContentDelta{"sha", "rc"}, "", "rc", 0},
        {"image", Event::Image{"data:image/png;base64,AA=="}, "", "", 1},
        {"signature", Event::ThinkingSignature{0, "sig"}, "", "", 0},
        {"citation", Event::CitationDelta{0, "{}"}, "", "", 0},
        {"tool started", Event::ToolCallStarted{0, "c", "lookup"}, "", "", 0},
    };
    for (const auto& c : cases) {
        Observation observation;
        observation.record(c.event);
        const auto s = observation.snapshot();
        EXPECT_EQ(s.streamed.text, c.text) << c.name;
        EXPECT_EQ(s.streamed.reasoning, c.reasoning) << c.name;
        EXPECT_EQ(s.streamed.images, c.images) << c.name;
        // Holds for the started tool call as well: a name is listed on completion, not when the
        // call begins.
        EXPECT_TRUE(s.tool_names.empty()) << c.name;
        EXPECT_FALSE(s.terminal) << c.name;
    }
}

TEST(ObservationText, GeminiThoughtPartsAddTheirTextUnlessMarkedThought) {
    struct Case {
        const char* part;
        std::string reasoning;
    };
    // Only the JSON boolean true hides the text. The string "true" and the number 1 do not count
    // as the flag, so their text is kept. A text that is not a string, or a part that is not an
    // object, adds nothing and must not throw.
    const std::vector<Case> cases = {
        {R"({"thought":true,"text":"hidden"})", ""},
        {R"({"thought":false,"text":"shown"})", "shown"},
        {R"({"text":"plain"})", "plain"},
        {R"({"thought":"true","text":"text-valued flag"})", "text-valued flag"},
        {R"({"thought":1,"text":"number flag"})", "number flag"},
        {R"({"thought":true})", ""},
        {R"({"text":7})", ""},
        {R"(["text"])", ""},
        {R"("text")", ""},
    };
    for (const auto& c : cases) {
        Observation observation;
        observation.record(events::gemini_thought_part(boost::json::parse(c.part)));
        EXPECT_EQ(observation.snapshot().streamed.reasoning, c.reasoning) << c.part;
    }
}

TEST(ObservationUsage, ReportsFoldUntilTheTerminal) {
    struct Case {
        const char* name;
        std::vector<Event> events;
        std::optional<std::uint64_t> input;
        std::optional<std::uint64_t> output;
        bool has_usage;
    };
    // Usage comes into being only once an input or output count is reported, so a lone cached
    // count of 5 leaves it absent. Later counts are not summed: 10 followed by 12 gives 12, not
    // 22. A report that lacks a count leaves the earlier one standing, which is how 10 input and 4
    // output merge from two reports.
    const std::vector<Case> cases = {
        {"cached only leaves no usage", {usage(std::nullopt, std::nullopt, 5, std::nullopt)}, {}, {}, false},
        {"reasoning only leaves it unchanged",
         {usage(10, std::nullopt), usage(std::nullopt, std::nullopt, std::nullopt, 9)},
         10,
         std::nullopt,
         true},
        {"input then output merge", {usage(10, std::nullopt), usage(std::nullopt, 4)}, 10, 4, true},
        {"larger later counts win", {usage(10, 4), usage(12, 6)}, 12, 6, true},
        {"usage after terminal is ignored", {usage(10, 4), Event::Completed{}, usage(99, 99)}, 10, 4, true},
        {"first usage after terminal is ignored", {Event::Completed{}, usage(1, 1)}, {}, {}, false},
    };
    for (const auto& c : cases) {
        Observation observation;
        for (const auto& e : c.events) observation.record(e);
        const auto s = observation.snapshot();
        ASSERT_EQ(s.usage.has_value(), c.has_usage) << c.name;
        // Without usage there is nothing to dereference below, and the presence check above has
        // already covered the case.
        if (!c.has_usage) continue;
        EXPECT_EQ(s.usage->input_tokens, c.input) << c.name;
        EXPECT_EQ(s.usage->output_tokens, c.output) << c.name;
    }
}

TEST(ObservationUsage, TheFirstReportsBilledUnitsAreKept) {
    events::Usage first;
    first.input_tokens = 1;
    first.billed_units = events::BilledUnits{"tokens", "standard", 1500};
    events::Usage later;
    // The later report brings an output count the first one lacked, so one snapshot shows both
    // rules: the token count is merged in while the billed units stay with the first report.
    later.output_tokens = 2;
    later.billed_units = events::BilledUnits{"tokens", "other", 9};
    Observation observation;
    observation.record(Event::Usage{first});
    observation.record(Event::Usage{later});
    const auto s = observation.snapshot();
    ASSERT_TRUE(s.usage && s.usage->billed_units);
    EXPECT_EQ(s.usage->billed_units->variant, "standard");
    EXPECT_EQ(s.usage->output_tokens, 2u);
}

TEST(ObservationTerminal, RecordKeepsTheFirstEffectiveTerminalReplaces) {
    struct Case {
        const char* name;
        std::vector<Event> recorded;
        std::optional<Event> effective;
        // Zero doubles as the marker for no terminal, which works only as long as no terminal kind
        // has index 0.
        std::size_t terminal_kind;  // 0: none
        std::string text;
    };
    // Among recorded events the first terminal wins, so Incomplete survives a later Completed. An
    // effective terminal overrides that, or supplies one where none was recorded, but an event
    // that is not terminal is ignored even when passed as effective.
    const std::vector<Case> cases = {
        {"none", {text("a")}, std::nullopt, 0, "a"},
        {"first terminal kept", {Event::Incomplete{}, Event::Completed{}}, std::nullopt,
         events::kind_index<Event::Incomplete>, ""},
        {"effective replaces", {Event::Completed{}}, Event(failed("cut")), events::kind_index<Event::Failed>, ""},
        {"effective without recorded", {text("x")}, Event(Event::PausedTurn{}), events::kind_index<Event::PausedTurn>,
         "x"},
        {"non-terminal effective ignored", {Event::Completed{}}, Event(text("no")),
         events::kind_index<Event::Completed>, ""},
        {"text after terminal still counted", {Event::Completed{}, text("late")}, std::nullopt,
         events::kind_index<Event::Completed>, "late"},
    };
    for (const auto& c : cases) {
        Observation observation;
        for (const auto& e : c.recorded) observation.record(e);
        if (c.effective) observation.record_effective_terminal(*c.effective);
        const auto s = observation.snapshot();
        EXPECT_EQ(s.streamed.text, c.text) << c.name;
        // The terminal, its wall time and its elapsed time appear together or not at all.
        if (c.terminal_kind == 0) {
            EXPECT_FALSE(s.terminal) << c.name;
            EXPECT_FALSE(s.terminal_at) << c.name;
            EXPECT_FALSE(s.terminal_elapsed) << c.name;
            continue;
        }
        ASSERT_TRUE(s.terminal) << c.name;
        EXPECT_EQ(s.terminal->kind(), c.terminal_kind) << c.name;
        EXPECT_TRUE(s.terminal_at) << c.name;
        ASSERT_TRUE(s.terminal_elapsed) << c.name;
        EXPECT_GE(s.terminal_elapsed->count(), 0) << c.name;
    }
}

TEST(ObservationTerminal, ElapsedIsZeroWhenTheStartLiesAhead) {
    // The wall start and the clock start are given separately. Elapsed time is measured from the
    // second, here an hour ahead, so the raw difference would be about minus one hour and is held
    // at zero. The wall start is handed back unchanged.
    Observation observation(WallTime{5, 0}, rt::Clock::now() + std::chrono::hours(1));
    observation.record(Event::Completed{});
    const auto s = observation.snapshot();
    EXPECT_EQ(s.started_at, (WallTime{5, 0}));
    ASSERT_TRUE(s.terminal_elapsed);
    EXPECT_EQ(s.terminal_elapsed->count(), 0);
}

TEST(ObservationTools, CompletedToolsAreListedOnceInFirstSeenOrder) {
    events::CompletedToolCall server;
    server.call_id = "srv";
    server.name = "web_fetch";
    // Names are deduplicated across kinds, so the final "web_fetch" call adds nothing to the
    // server tool of that name. A hosted item counts when its type ends in "_call": the bare
    // "_call" qualifies, "call" and "message" do not. Started events are never listed, which
    // leaves out "file_search_call" and "code_execution".
    const std::vector<Event> events = {
        completed_tool("lookup"),
        Event::ServerToolUseCompleted{1, server},
        completed_tool("lookup"),
        Event::HostedToolItemCompleted{0, "ws", "web_search_call", "{}"},
        Event::HostedToolItemCompleted{0, "m", "message", "{}"},
        Event::HostedToolItemCompleted{0, "x", "_call", "{}"},
        Event::HostedToolItemCompleted{0, "y", "call", "{}"},
        Event::HostedToolItemStarted{0, "fs", "file_search_call", "{}"},
        Event::ServerToolUseStarted{2, "id", "code_execution"},
        completed_tool("web_fetch"),
    };
    Observation observation;
    for (const auto& e : events) observation.record(e);
    EXPECT_EQ(observation.snapshot().tool_names,
              (std::vector<std::string>{"lookup", "web_fetch", "web_search_call", "_call"}));
}

TEST(ObservationRelayWrites, FirstTokenTimeKeepsTheFirstAndTierIsReplaced) {
    Observation observation;
    auto relay = observation;  // the relay's handle shares the state
    relay.set_first_token_at(WallTime{100, 1});
    relay.set_first_token_at(WallTime{200, 2});
    service_tier::ServiceTierObservation tier;
    tier.state = service_tier::ServiceTierObservation::State::consistent;
    tier.tier = "flex";
    relay.set_service_tier(tier);
    auto s = observation.snapshot();
    EXPECT_EQ(s.first_token_at, (WallTime{100, 1}));
    EXPECT_EQ(s.service_tier, tier);
    tier.state = service_tier::ServiceTierObservation::State::conflicting;
    // The second tier has a different state and no name, so equality below shows the whole value
    // was replaced and that "flex" did not linger.
    tier.tier.reset();
    relay.set_service_tier(tier);
    s = observation.snapshot();
    EXPECT_EQ(s.service_tier, tier);
    // A snapshot is a copy: later events do not reach it.
    relay.record(text("later"));
    EXPECT_TRUE(s.streamed.text.empty());
}

TEST(ObservationDefaults, AFreshObservationHoldsNothing) {
    // Read before construction, so it is a lower bound for the start time a default Observation
    // takes from the clock.
    const auto before = rt::Clock::now();
    Observation observation;
    const auto s = observation.snapshot();
    EXPECT_FALSE(s.usage);
    EXPECT_TRUE(s.tool_names.empty());
    EXPECT_EQ(s.streamed, StreamedOutput{});
    EXPECT_GE(s.started, before);
    EXPECT_FALSE(s.first_token_at);
    EXPECT_EQ(s.service_tier, service_tier::ServiceTierObservation{});
    EXPECT_FALSE(s.terminal);
}

// Seconds are rounded down rather than toward zero, keeping nanoseconds within 0 to 999,999,999.
// One nanosecond before the epoch is therefore second -1 plus 999,999,999, while exactly -2
// seconds needs no borrow and gives -2 and 0.
TEST(WallTimeConversion, NegativeTimesKeepNanosecondsPositive) {
    using std::chrono::system_clock;
    EXPECT_EQ(WallTime::from(system_clock::time_point(std::chrono::nanoseconds(1'500'000'000))), (WallTime{1, 500'000'000}));
    EXPECT_EQ(WallTime::from(system_clock::time_point(std::chrono::nanoseconds(-1))), (WallTime{-1, 999'999'999}));
    EXPECT_EQ(WallTime::from(system_clock::time_point(std::chrono::nanoseconds(-2'000'000'000))), (WallTime{-2, 0}));
}

}  // namespace
}  // namespace qvn::settlement::observation
