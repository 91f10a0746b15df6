/*
 * Pins the contract of the Event variant: the numbers of its kinds, which kinds are terminal, how
 * visiting and typed access behave, and what a copy shares or duplicates. Further tests cover the
 * text names of the item enumerations and the optional metadata members written into a JSON
 * object. The tests build their own values and share no state, so their order does not matter.
 */
#include "events/events.hpp"
#include "events/item_metadata.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

using namespace qvn;
using events::Event;

// A sample of the numbering, not the full table: 2 and 3, for instance, are not listed, so
// swapping two unlisted kinds would still pass.
TEST(EventModel, KindNumbersAreFixed) {
    EXPECT_EQ(Event(Event::GeminiThoughtPart{}).kind(), 0u);
    EXPECT_EQ(Event(Event::TextDelta{"a"}).kind(), 1u);
    EXPECT_EQ(Event(Event::ChoiceLogprobsDelta{}).kind(), 4u);
    EXPECT_EQ(Event(Event::ProviderOutputItemCompleted{}).kind(), 9u);
    EXPECT_EQ(Event(Event::EncryptedReasoning{}).kind(), 14u);
    EXPECT_EQ(Event(Event::ToolCallCompleted{}).kind(), 19u);
    EXPECT_EQ(Event(Event::ServerToolResult{}).kind(), 23u);
    EXPECT_EQ(Event(Event::ProviderTextAnnotation{}).kind(), 27u);
    EXPECT_EQ(Event(Event::Usage{}).kind(), 31u);
    EXPECT_EQ(Event(Event::Completed{}).kind(), 32u);
    EXPECT_EQ(Event(Event::Incomplete{}).kind(), 33u);
    EXPECT_EQ(Event(Event::CompletedAtStopSequence{"x"}).kind(), 34u);
    EXPECT_EQ(Event(Event::PausedTurn{}).kind(), 35u);
    EXPECT_EQ(Event(Event::Failed{}).kind(), 36u);
    // These two take the number from the type alone, without building an event, and must agree
    // with the numbering of kind().
    EXPECT_EQ(events::kind_index<Event::ThinkingSignature>, 12u);
    EXPECT_EQ(events::kind_index<Event::HostedToolItemProgress>, 25u);
}

// Usage is kind 31, directly below the range, so a lower bound that is off by one shows up as true
// in the second position.
TEST(EventModel, TerminalKindsAreThirtyTwoToThirtySix) {
    std::vector<Event> all;
    all.emplace_back(Event::SafeguardResults{});
    all.emplace_back(Event::Usage{});
    all.emplace_back(Event::Completed{});
    all.emplace_back(Event::Incomplete{});
    all.emplace_back(Event::CompletedAtStopSequence{"END"});
    all.emplace_back(Event::PausedTurn{});
    all.emplace_back(Event::Failed{errors::Failure::make(errors::FailureClass::timeout, "slow")});
    std::vector<bool> terminal;
    for (const auto& e : all) terminal.push_back(e.is_terminal());
    EXPECT_EQ(terminal, (std::vector<bool>{false, false, true, true, true, true, true}));
}

TEST(EventModel, VisitAndGetIfWorkOnTheEvent) {
    Event e = Event::ToolArgumentsDelta{3, "{\"a\""};
    // Asserted first because the next line dereferences the pointer from get_if, which is null for
    // another kind.
    ASSERT_TRUE(e.is<Event::ToolArgumentsDelta>());
    EXPECT_EQ(e.get_if<Event::ToolArgumentsDelta>()->index, 3u);
    EXPECT_EQ(std::get_if<Event::TextDelta>(&e), nullptr);
    auto text = std::visit(
        [](const auto& k) -> std::string {
            // The check is made at compile time for each alternative, since naming k.text on a
            // kind without that member would not compile. The explicit std::string return type
            // gives all branches the one type std::visit requires.
            if constexpr (requires { k.text; }) return k.text;
            return "";
        },
        e);
    EXPECT_EQ(text, "{\"a\"");
}

TEST(EventModel, GeminiThoughtPartIsSharedByCopies) {
    boost::json::object part;
    part["text"] = "thinking";
    part["thought"] = true;
    Event original = events::gemini_thought_part(part);
    Event copy = original;
    const auto* a = original.get_if<Event::GeminiThoughtPart>();
    const auto* b = copy.get_if<Event::GeminiThoughtPart>();
    ASSERT_TRUE(a && b);
    // Equal addresses prove that the copy holds the same JSON object and not an equal duplicate,
    // so a change made through one event would be visible in the other.
    EXPECT_EQ(a->part.get(), b->part.get());
    EXPECT_EQ(encode::compact_json(*b->part), R"({"text":"thinking","thought":true})");
}

TEST(EventModel, OtherCopiesAreDeepAndMovesStealTheText) {
    // Long enough to live on the heap. A short string would sit inside the std::string object
    // itself, its address would change on a move, and the pointer comparison below would fail.
    std::string long_text(1000, 'x');
    Event original = Event::TextDelta{long_text};
    const char* buffer = original.get_if<Event::TextDelta>()->text.data();
    Event copy = original;
    EXPECT_NE(copy.get_if<Event::TextDelta>()->text.data(), buffer);
    Event moved = std::move(original);
    EXPECT_EQ(moved.get_if<Event::TextDelta>()->text.data(), buffer) << "a move never copies the text";

    boost::json::object caller;
    caller["type"] = "direct";
    Event started = Event::ToolCallStarted{0, "call_1", "lookup", false, std::nullopt, caller};
    Event started_copy = started;
    // The original is changed after copying. The copy must still read "direct", which shows that
    // the caller object is duplicated, unlike the shared Gemini part.
    started.get_if<Event::ToolCallStarted>()->caller->at("type") = "changed";
    EXPECT_EQ(started_copy.get_if<Event::ToolCallStarted>()->caller->at("type").as_string(), "direct");
}

TEST(EventModel, EventsAreNothrowMovable) {
    // std::vector moves its elements when it grows if the move cannot throw; for a copyable type
    // with a throwing move it copies them, which here would duplicate long texts.
    static_assert(std::is_nothrow_move_constructible_v<Event>);
    static_assert(std::is_copy_constructible_v<Event>);
    SUCCEED() << "sizeof(Event) = " << sizeof(Event);
}

TEST(EventModel, EnumerationNames) {
    using events::MessagePhase;
    using events::ProviderOutputItemKind;
    using events::ProviderOutputItemStatus;
    EXPECT_EQ(events::item_kind_name(ProviderOutputItemKind::reasoning), "reasoning");
    EXPECT_EQ(events::item_kind_name(ProviderOutputItemKind::function_call), "function_call");
    EXPECT_EQ(events::item_kind_name(ProviderOutputItemKind::custom_tool_call), "custom_tool_call");
    EXPECT_EQ(events::item_kind_name(ProviderOutputItemKind::message), "message");
    EXPECT_EQ(events::item_status_name(ProviderOutputItemStatus::in_progress), "in_progress");
    EXPECT_EQ(events::item_status_name(ProviderOutputItemStatus::incomplete), "incomplete");
    EXPECT_EQ(events::message_phase_name(MessagePhase::final_answer), "final_answer");
    EXPECT_EQ(events::item_kind_from_name("custom_tool_call"), ProviderOutputItemKind::custom_tool_call);
    EXPECT_EQ(events::item_status_from_name("completed"), ProviderOutputItemStatus::completed);
    EXPECT_EQ(events::message_phase_from_name("commentary"), MessagePhase::commentary);
    // Unknown names, including the empty string, give nullopt and not a default, so the caller has
    // to decide what to do with them.
    EXPECT_EQ(events::item_kind_from_name("web_search_call"), std::nullopt);
    EXPECT_EQ(events::item_status_from_name("done"), std::nullopt);
    EXPECT_EQ(events::message_phase_from_name(""), std::nullopt);
}

TEST(EventModel, ItemMetadataMembersOnlyWhenPresent) {
    using events::MessagePhase;
    using events::ProviderOutputItemStatus;
    struct Case {
        std::optional<std::string> id;
        std::optional<ProviderOutputItemStatus> status;
        std::optional<MessagePhase> phase;
        const char* json;
    };
    // The three values are independent: each is written when set and leaves no null behind when
    // absent. The order is fixed as item_id, status, phase.
    for (const auto& c : std::vector<Case>{
             {std::nullopt, std::nullopt, std::nullopt, R"({"x":1})"},
             {"msg_1", std::nullopt, std::nullopt, R"({"x":1,"item_id":"msg_1"})"},
             {std::nullopt, ProviderOutputItemStatus::incomplete, std::nullopt, R"({"x":1,"status":"incomplete"})"},
             {"m", ProviderOutputItemStatus::completed, MessagePhase::final_answer,
              R"({"x":1,"item_id":"m","status":"completed","phase":"final_answer"})"},
             {std::nullopt, std::nullopt, MessagePhase::commentary, R"({"x":1,"phase":"commentary"})"},
         }) {
        boost::json::object o;
        // An existing member shows that the metadata is appended after it and leaves it untouched.
        o["x"] = 1;
        events::item_metadata::add_provider_item_metadata(o, c.id, c.status, c.phase);
        EXPECT_EQ(encode::compact_json(o), c.json);
    }
}
