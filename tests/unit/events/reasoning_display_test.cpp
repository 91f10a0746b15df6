/*
 * Checks how a stream of reasoning events becomes one readable text. DisplayJoiner is fed one
 * event at a time and returns the text to show, or nothing. It remembers the segment of the last
 * text shown, made up of the kind of event and its indexes, and puts a blank line in front when
 * the next text belongs to another segment. Events must therefore reach the same joiner in stream
 * order.
 */
#include "events/reasoning_display.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qvn;
using events::Event;
using reasoning_display::DisplayJoiner;

namespace {

// The item id is the same for all summaries, so in these cases just the output and part indexes
// tell them apart.
Event summary(std::uint32_t output, std::uint32_t part, std::string text) {
    return Event::ReasoningSummaryDelta{output, part, "rs_1", std::move(text)};
}
Event thinking(std::uint32_t block, std::string text) { return Event::ThinkingDelta{block, std::move(text)}; }
Event plain(std::string text) { return Event::ReasoningTextDelta{std::move(text)}; }
Event route(std::string text) { return Event::ReasoningContentDelta{"abc123", std::move(text)}; }

}  // namespace

// Each case runs its events through one joiner and compares the concatenated result, so both the
// text and the position of each separator are checked.
TEST(DisplayJoiner, SeparatesDifferentParts) {
    struct Case {
        const char* rule;
        std::vector<Event> events;
        bool skip_route;
        std::string shown;  // all deltas joined; "|" marks an event that yields nothing
    };
    std::vector<Case> cases;
    auto add = [&](const char* rule, std::vector<Event> events, bool skip, std::string shown) {
        cases.push_back({rule, std::move(events), skip, std::move(shown)});
    };
    {
        std::vector<Event> e;
        e.push_back(summary(0, 0, "A"));
        e.push_back(summary(0, 0, "a"));
        e.push_back(summary(0, 1, "B"));
        add("summary parts: same part joins, next part after a blank line", std::move(e), false, "Aa\n\nB");
    }
    {
        std::vector<Event> e;
        e.push_back(summary(0, 0, "A"));
        // The part index is 0 both times; the output index alone makes this a new segment.
        e.push_back(summary(1, 0, "B"));
        add("another output index is another part", std::move(e), false, "A\n\nB");
    }
    {
        std::vector<Event> e;
        e.push_back(thinking(0, "T"));
        e.push_back(summary(0, 0, "S"));
        // Block 0 was shown before, yet it gets a separator again, because the comparison is with
        // the last segment shown and not with all earlier ones.
        e.push_back(thinking(0, "U"));
        add("each change of kind separates, also the return", std::move(e), false, "T\n\nS\n\nU");
    }
    {
        std::vector<Event> e;
        e.push_back(thinking(0, "T"));
        e.push_back(thinking(0, "t"));
        e.push_back(thinking(2, "V"));
        add("thinking blocks by index", std::move(e), false, "Tt\n\nV");
    }
    {
        std::vector<Event> e;
        e.push_back(plain("p"));
        e.push_back(plain("q"));
        e.push_back(route("r"));
        e.push_back(route("s"));
        add("plain text and route content continue within their kind", std::move(e), false, "pq\n\nrs");
    }
    {
        std::vector<Event> e;
        // Empty text at the start must not count as shown text, or "first" would be preceded by a
        // blank line.
        e.push_back(plain(""));
        e.push_back(plain("first"));
        add("first text never starts with line feeds; empty text yields nothing", std::move(e), false, "|first");
    }
    {
        std::vector<Event> e;
        e.push_back(thinking(0, "T"));
        // If this empty summary became the current segment, "U" would come out as "\n\nU".
        e.push_back(summary(0, 0, ""));
        e.push_back(thinking(0, "U"));
        add("empty text does not change the segment", std::move(e), false, "T|U");
    }
    {
        std::vector<Event> e;
        e.push_back(plain("p"));
        // A skipped event leaves the state alone, so "q" still continues the segment of "p".
        e.push_back(route("r"));
        e.push_back(plain("q"));
        add("route content skipped when asked", std::move(e), true, "p|q");
    }
    {
        std::vector<Event> e;
        e.push_back(plain("p"));
        // These four events give the four bars in the expected text. None of them, the answer text
        // included, ends the plain segment, so "q" follows without a blank line.
        e.push_back(Event::ThinkingSignature{0, "sig"});
        e.push_back(Event::RedactedThinking{0, "data"});
        e.push_back(Event::EncryptedReasoning{0, "rs", "enc"});
        e.push_back(Event::TextDelta{"answer"});
        e.push_back(plain("q"));
        add("other kinds yield nothing and keep the segment", std::move(e), false, "p||||q");
    }
    for (const auto& c : cases) {
        // The segment is kept inside the joiner, so each case needs a new one.
        DisplayJoiner joiner;
        std::string shown;
        for (const auto& e : c.events) {
            auto d = joiner.delta(e, c.skip_route);
            // The bar keeps "no value" apart from an empty string, which would add nothing and
            // fail the comparison.
            shown += d ? *d : "|";
        }
        EXPECT_EQ(shown, c.shown) << c.rule;
    }
}
