// The sorting of the events one attempt reads before its commit, the withheld events' bounds and
// the prefix a commit releases.
#include "waterfall/ladder/commit.hpp"

#include "events/json_view.hpp"
#include "json/writer.hpp"
#include "waterfall/relay/collect.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn::waterfall::commit {
namespace {

using E = events::Event;

// An event of the given kind with every field at its default (empty texts).
E default_of_kind(std::size_t kind) {
    // Turns a runtime number into a compile-time alternative: the fold compares `kind` with each
    // index and assigns on the one that matches, so 3 builds the alternative at index 3 from no
    // arguments. A number at or past `kKindCount` matches nothing and comes back as the initial
    // `Completed`, so callers must stay below it.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        E out = E::Completed{};
        ((kind == I ? (out = E(std::in_place_index<I>), 0) : 0), ...);
        return out;
    }(std::make_index_sequence<E::kKindCount>{});
}

// Gives the tests a readable text to compare with `EXPECT_STREQ`, so a failure prints the two
// sortings by name instead of as numbers. A new enumerator needs its own case here, or it falls
// through to "?".
const char* name(Sorting sorting) {
    switch (sorting) {
        case Sorting::commit: return "commit";
        case Sorting::withhold: return "withhold";
        case Sorting::hold: return "hold";
        case Sorting::merge: return "merge";
        case Sorting::drop: return "drop";
        case Sorting::terminal: return "terminal";
        case Sorting::failed: return "failed";
    }
    return "?";
}

// The tests tell tokens apart by text alone; the log-probability is the same arbitrary value for
// each.
logprobs::TokenLogprob token(std::string text) {
    return logprobs::TokenLogprob{std::move(text), -0.5, std::nullopt, {}};
}

// Builds the distinct ways log-probabilities can be missing: `present = false` leaves the whole
// field at its default, `std::nullopt` leaves out one list, and an empty vector is a list that is
// there with no tokens. The sorting cases below use all three.
E choice_logprobs(std::optional<std::vector<logprobs::TokenLogprob>> content,
                  std::optional<std::vector<logprobs::TokenLogprob>> refusal, bool present = true) {
    E::ChoiceLogprobsDelta delta;
    if (present) delta.logprobs = logprobs::ChoiceLogprobs{std::move(content), std::move(refusal)};
    return delta;
}

// Takes any JSON value, not just an array, so that null, an object and a string can be sorted too.
E responses_logprobs(boost::json::value records) {
    E::ProviderResponsesLogprobs e;
    e.records = std::move(records);
    return e;
}

// Renders an event as compact JSON, which serves both as the label of a failing case and as the
// form in which prefixes are compared. Two events count as equal here when their simplified forms
// are.
std::string view(const E& event) { return encode::compact_json(events::simplified_event(event)); }

std::vector<std::string> views(const std::vector<E>& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(view(e));
    return out;
}

// Kinds whose sorting needs no field and no held reasoning: the same with and without refusal
// failover.
TEST(CommitSorting, EveryKindByItsNumber) {
    // The numbers are positions in the event's list of alternatives, so inserting or reordering a
    // kind shifts them and this table has to follow. Each event is sorted with its fields at their
    // defaults, which is why the kinds that carry text appear here with the result for empty text.
    const std::vector<std::pair<std::vector<std::size_t>, Sorting>> table = {
        {{0}, Sorting::withhold},
        {{1, 2, 5, 8, 9, 10, 11, 12, 13, 14}, Sorting::commit},
        {{17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, Sorting::commit},
        // Empty refusal text commits either way; empty reasoning text is dropped.
        {{3, 7}, Sorting::commit},
        {{15, 16}, Sorting::drop},
        {{30, 31}, Sorting::drop},
        {{32, 33, 34, 35}, Sorting::terminal},
        {{36}, Sorting::failed},
    };
    // Counts the table's entries: 35 here, and with the two value-dependent kinds 37, which must
    // equal `kKindCount`. A newly added kind breaks that sum until someone decides its sorting.
    // The sum proves coverage as long as each number is listed once.
    std::size_t covered = 0;
    for (const auto& [kinds, expected] : table) {
        for (std::size_t kind : kinds) {
            ++covered;
            for (bool failover : {false, true}) {
                EXPECT_STREQ(name(sort_event(default_of_kind(kind), std::nullopt, failover, false)), name(expected))
                    << "kind " << kind << " failover " << failover;
            }
        }
    }
    // Kinds 4 and 6 depend on their values (below).
    EXPECT_EQ(covered + 2, E::kKindCount);
}

TEST(CommitSorting, RefusalTextWaitsOnlyWhileAnotherAttemptMayAnswer) {
    // `without` and `with` are the sortings expected when the refusal failover argument is false
    // and true.
    struct Case {
        E event;
        Sorting without;
        Sorting with;
    };
    const std::vector<Case> cases = {
        {E::RefusalDelta{"no"}, Sorting::commit, Sorting::withhold},
        {E::RefusalDelta{""}, Sorting::commit, Sorting::commit},
        {E::ProviderRefusalDelta{0, "msg_1", "no"}, Sorting::commit, Sorting::withhold},
        {E::ProviderRefusalDelta{0, "msg_1", ""}, Sorting::commit, Sorting::commit},
        // Chat log-probabilities: content commits; refusal commits only without failover.
        {choice_logprobs(std::vector{token("a")}, std::nullopt), Sorting::commit, Sorting::commit},
        {choice_logprobs(std::vector{token("a")}, std::vector{token("n")}), Sorting::commit, Sorting::commit},
        {choice_logprobs(std::nullopt, std::vector{token("n")}), Sorting::commit, Sorting::withhold},
        {choice_logprobs(std::vector<logprobs::TokenLogprob>{}, std::vector<logprobs::TokenLogprob>{}),
         Sorting::withhold, Sorting::withhold},
        {choice_logprobs(std::nullopt, std::nullopt), Sorting::withhold, Sorting::withhold},
        {choice_logprobs(std::nullopt, std::nullopt, false), Sorting::withhold, Sorting::withhold},
        // Responses log-probability records: a list with records commits, an empty one or null
        // waits, anything else is dropped.
        {responses_logprobs(boost::json::array{boost::json::object{{"token", "a"}}}), Sorting::commit,
         Sorting::commit},
        {responses_logprobs(boost::json::array{}), Sorting::withhold, Sorting::withhold},
        {responses_logprobs(nullptr), Sorting::withhold, Sorting::withhold},
        {responses_logprobs(boost::json::object{}), Sorting::drop, Sorting::drop},
        {responses_logprobs("text"), Sorting::drop, Sorting::drop},
    };
    // Nothing is held and reasoning is not exposed in either call, so a difference between the two
    // results can come from the failover flag alone.
    for (const auto& c : cases) {
        EXPECT_STREQ(name(sort_event(c.event, std::nullopt, false, false)), name(c.without)) << view(c.event);
        EXPECT_STREQ(name(sort_event(c.event, std::nullopt, true, false)), name(c.with)) << view(c.event);
    }
}

// The two reasoning kinds are not symmetric: text arriving after held content is dropped, while
// content arriving after held text commits. Exposure changes the result for non-empty content,
// from hold to commit, and leaves text held as before.
TEST(CommitSorting, PrivateReasoningIsHeldMergedOrLetThrough) {
    const std::optional<E> nothing;
    const std::optional<E> text_held = E{E::ReasoningTextDelta{"t"}};
    const std::optional<E> route_a = E{E::ReasoningContentDelta{"route-a", "c"}};
    // `held` is the reasoning already kept back when `event` arrives, and `exposed` is the last
    // argument of `sort_event`.
    struct Case {
        const char* what;
        E event;
        std::optional<E> held;
        bool exposed;
        Sorting sorting;
    };
    const std::vector<Case> cases = {
        {"text, nothing held", E::ReasoningTextDelta{"x"}, nothing, false, Sorting::hold},
        {"text onto text", E::ReasoningTextDelta{"x"}, text_held, false, Sorting::merge},
        {"text after content", E::ReasoningTextDelta{"x"}, route_a, false, Sorting::drop},
        {"empty text", E::ReasoningTextDelta{""}, nothing, false, Sorting::drop},
        {"text while content is exposed", E::ReasoningTextDelta{"x"}, nothing, true, Sorting::hold},
        {"content, nothing held", E::ReasoningContentDelta{"route-a", "x"}, nothing, false, Sorting::hold},
        {"content of the same route", E::ReasoningContentDelta{"route-a", "x"}, route_a, false, Sorting::merge},
        {"content of another route", E::ReasoningContentDelta{"route-b", "x"}, route_a, false, Sorting::commit},
        {"content after text", E::ReasoningContentDelta{"route-a", "x"}, text_held, false, Sorting::commit},
        {"empty content", E::ReasoningContentDelta{"route-a", ""}, route_a, false, Sorting::drop},
        {"exposed content", E::ReasoningContentDelta{"route-a", "x"}, nothing, true, Sorting::commit},
        {"exposed empty content", E::ReasoningContentDelta{"route-a", ""}, nothing, true, Sorting::drop},
    };
    for (const auto& c : cases) {
        // The failover flag concerns refusals, so reasoning must sort the same under both values.
        for (bool failover : {false, true}) {
            EXPECT_STREQ(name(sort_event(c.event, c.held, failover, c.exposed)), name(c.sorting)) << c.what;
        }
    }
}

TEST(CommitPrivateReasoning, MergingAppendsTheTextOfTheSameKind) {
    PrivateReasoning reasoning;
    reasoning.hold(E::ReasoningContentDelta{"route-a", "one "});
    // Merging joins the new text to the end of the held one, in order of arrival. The sorting asks
    // for a merge when the kinds match and, for content, the routes match too, so the held route
    // can stay as it is.
    reasoning.merge(E::ReasoningContentDelta{"route-a", "two"});
    EXPECT_TRUE(reasoning.holds_reasoning_content());
    // An assertion that ends the test, because the next lines dereference the held event.
    ASSERT_TRUE(reasoning.held);
    EXPECT_EQ(reasoning.held->get_if<E::ReasoningContentDelta>()->text, "one two");
    EXPECT_EQ(reasoning.held->get_if<E::ReasoningContentDelta>()->route_sha256, "route-a");

    PrivateReasoning text;
    text.hold(E::ReasoningTextDelta{"a"});
    text.merge(E::ReasoningTextDelta{"b"});
    EXPECT_FALSE(text.holds_reasoning_content());
    EXPECT_EQ(text.held->get_if<E::ReasoningTextDelta>()->text, "ab");
}

TEST(CommitPrefix, HeldThenWithheldThenUsageOnlyBeforeATerminal) {
    // Every case but one is given this usage, so the cases show that having usage is not enough:
    // it enters the prefix when the committing event is a terminal, and is left out before a text
    // delta.
    events::Usage usage;
    usage.input_tokens = 3;
    usage.output_tokens = 0;
    struct Case {
        const char* what;
        std::optional<E> held;
        std::vector<E> withheld;
        E committing;
        std::optional<events::Usage> usage;
        std::vector<std::string> prefix;
    };
    // The expected views are made from fresh events, independent of those the loop moves into
    // `prefix`.
    const std::string held_view = view(E::ReasoningContentDelta{"r", "think"});
    const std::string refusal_view = view(E::RefusalDelta{"no"});
    const std::string text_view = view(E::TextDelta{"hi"});
    const std::string usage_view = view(E::Usage{usage});
    const std::string completed_view = view(E::Completed{});
    const std::vector<Case> cases = {
        {"text with everything", E{E::ReasoningContentDelta{"r", "think"}}, {E::RefusalDelta{"no"}}, E::TextDelta{"hi"},
         usage, {held_view, refusal_view, text_view}},
        {"a terminal with usage", E{E::ReasoningContentDelta{"r", "think"}}, {}, E::Completed{}, usage,
         {held_view, usage_view, completed_view}},
        {"a terminal without usage", std::nullopt, {E::RefusalDelta{"no"}}, E::Completed{}, std::nullopt,
         {refusal_view, completed_view}},
        {"only the committing event", std::nullopt, {}, E::TextDelta{"hi"}, usage, {text_view}},
    };
    // Copied, not referenced, because the call moves the held and committing events out of the
    // case and empties its withheld list.
    for (auto c : cases) {
        auto prefix = PrivateReasoning::prefix(std::move(c.held), c.withheld, std::move(c.committing), c.usage);
        EXPECT_EQ(views(prefix), c.prefix) << c.what;
        // The withheld events are handed over to the prefix, so the caller's list is left empty
        // and they cannot be released twice.
        EXPECT_TRUE(c.withheld.empty()) << c.what;
    }
}

TEST(CommitWithheld, BoundedByCountAndBytes) {
    Withheld withheld;
    // `fits` is asked before each `push`, the order the bounds rely on. Stopping at a refused
    // index would mean that small events ran into the byte bound before the count bound, and the
    // check after the loop would then no longer test the count.
    for (std::size_t i = 0; i < kWithheldEvents; ++i) {
        ASSERT_TRUE(withheld.fits(E::RefusalDelta{"n"})) << i;
        withheld.push(E::RefusalDelta{"n"});
    }
    EXPECT_FALSE(withheld.fits(E::RefusalDelta{"n"}));
    EXPECT_TRUE(withheld.any_refusal());
    EXPECT_TRUE(withheld.any_refusal_text());
    // Taking hands out everything and resets the byte count as well, so the large event below
    // starts with the full allowance.
    EXPECT_EQ(withheld.take().size(), kWithheldEvents);
    EXPECT_TRUE(withheld.empty());
    EXPECT_EQ(withheld.bytes(), 0u);

    // The size must lie above half the byte bound and not above the whole of it: one such event
    // then fits and a second does not. Both limits are asserted first, since a change to
    // `kWithheldBytes` or to the size measure would leave the later expectations without meaning.
    const E big = events::gemini_thought_part(boost::json::value(std::string(40'000, 'x')));
    const auto size = relay::event_retained_bytes(big);
    ASSERT_GT(size, kWithheldBytes / 2);
    ASSERT_LE(size, kWithheldBytes);
    EXPECT_TRUE(withheld.fits(big));
    withheld.push(big);
    // The list must count bytes with the same measure as `event_retained_bytes`.
    EXPECT_EQ(withheld.bytes(), size);
    EXPECT_FALSE(withheld.fits(big));
    EXPECT_FALSE(withheld.any_refusal());
    // Clearing gives the bytes back too, so the event refused a moment ago fits again.
    withheld.clear();
    EXPECT_TRUE(withheld.fits(big));
}

TEST(CommitWithheld, RefusalEvidenceAndRefusalText) {
    // `evidence` is wider than `text`: refusal log-probabilities show that the model refused but
    // carry no refusal text to release, so they set the first and not the second. An empty refusal
    // delta sets neither.
    struct Case {
        E event;
        bool evidence;
        bool text;
    };
    const std::vector<Case> cases = {
        {E::RefusalDelta{"no"}, true, true},
        {E::ProviderRefusalDelta{0, "m", "no"}, true, true},
        {E::RefusalDelta{""}, false, false},
        {choice_logprobs(std::nullopt, std::vector{token("n")}), true, false},
        {choice_logprobs(std::nullopt, std::nullopt), false, false},
        {events::gemini_thought_part(nullptr), false, false},
    };
    for (const auto& c : cases) {
        // A fresh list for each case, so both flags come from that one event.
        Withheld withheld;
        withheld.push(c.event);
        EXPECT_EQ(withheld.any_refusal(), c.evidence) << view(c.event);
        EXPECT_EQ(withheld.any_refusal_text(), c.text) << view(c.event);
        // The check on a single event must agree with what the list reports after holding it.
        EXPECT_EQ(has_refusal_text(c.event), c.text) << view(c.event);
    }
}

}  // namespace
}  // namespace qvn::waterfall::commit
