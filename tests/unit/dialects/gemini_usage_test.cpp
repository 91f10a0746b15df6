/*
 * Feeds Gemini usageMetadata texts to the step of a Normalizer and checks the token usage that
 * builds up in its frame, along with the marks and pending cached counts the step keeps. State
 * carries over between calls on one Normalizer, so the order of chunks matters, and each table row
 * starts with a fresh one. Typical flow is observe_all to feed chunks, then expect_usage to
 * compare the frame's usage. The last two tests turn to terminal events that the frame holds until
 * finish_metadata_drain hands them out.
 */
#include "dialects/dialects.hpp"
#include "dialects/gemini/usage.hpp"
#include "json/reader.hpp"

#include "state_access.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qvn;
using dialects::Dialect;
using dialects::Normalizer;
using dialects::StateAccess;
using dialects::gemini::GeminiStep;
using events::Event;

namespace {

using Count = std::optional<std::uint64_t>;

// Text that does not parse is recorded as a non-fatal failure and becomes a JSON null, so an empty
// result is not dereferenced.
boost::json::value value(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : boost::json::value();
}

// Feeds each usageMetadata text in order; the first failure's message, else "ok".
std::string observe_all(Normalizer& n, const std::vector<std::string>& chunks) {
    for (const auto& chunk : chunks) {
        // The marks live in the step and the resulting usage in the frame, so both are taken from
        // the same Normalizer.
        auto r = n.step<GeminiStep>()->observe_usage(n.frame(), value(chunk));
        if (!r) return r.error().safe_message;
    }
    return "ok";
}

// Filled by position in the tables, so the field order matters. A nullopt demands that the count
// be absent, which is different from a count of 0.
struct Expect {
    Count input, output, cached, creation, creation_1h, reasoning;
};

// The ASSERT guards the dereferences that follow. It ends only this helper, not the test that
// called it.
void expect_usage(const std::optional<events::Usage>& usage, const Expect& e, const std::string& rule) {
    ASSERT_TRUE(usage.has_value()) << rule;
    EXPECT_EQ(usage->input_tokens, e.input) << rule;
    EXPECT_EQ(usage->output_tokens, e.output) << rule;
    EXPECT_EQ(usage->cached_input_tokens, e.cached) << rule;
    EXPECT_EQ(usage->cache_creation_input_tokens, e.creation) << rule;
    EXPECT_EQ(usage->cache_creation_1h_input_tokens, e.creation_1h) << rule;
    EXPECT_EQ(usage->reasoning_tokens, e.reasoning) << rule;
    EXPECT_FALSE(usage->billed_units.has_value()) << rule;
}

}  // namespace

// Counts only rise: a smaller or missing value in a later chunk leaves the mark alone. With
// candidates 10 and thoughts 5 the output is 15, and a following chunk with thoughts 2 still gives
// 15. A cached count of 80 against a prompt of 50 is held back, then counts once the prompt
// reaches 120.
TEST(GeminiUsage, HighWaterMarks) {
    struct Case {
        const char* rule;
        std::vector<std::string> chunks;
        Expect usage;
    };
    const std::vector<Case> cases = {
        {"the prompt mark does not fall",
         {R"({"promptTokenCount":100})", R"({"promptTokenCount":90})"},
         {100, 0, 0, std::nullopt, std::nullopt, 0}},
        {"output is candidates plus thoughts; reasoning is the thoughts",
         {R"({"promptTokenCount":4,"candidatesTokenCount":10,"thoughtsTokenCount":5})"},
         {4, 15, 0, std::nullopt, std::nullopt, 5}},
        {"a later chunk without candidates keeps them",
         {R"({"promptTokenCount":4,"candidatesTokenCount":10,"thoughtsTokenCount":5})",
          R"({"promptTokenCount":4,"thoughtsTokenCount":2})"},
         {4, 15, 0, std::nullopt, std::nullopt, 5}},
        {"a cached count above the chunk's prompt waits for a covering prompt",
         {R"({"promptTokenCount":50,"cachedContentTokenCount":80})", R"({"promptTokenCount":120})"},
         {120, 0, 80, std::nullopt, std::nullopt, 0}},
        {"null counts are absent",
         {R"({"promptTokenCount":3,"thoughtsTokenCount":null,"candidatesTokenCount":null})"},
         {3, 0, 0, std::nullopt, std::nullopt, 0}},
        {"cached within the prompt counts at once",
         {R"({"promptTokenCount":30,"cachedContentTokenCount":20,"candidatesTokenCount":1})"},
         {30, 1, 20, std::nullopt, std::nullopt, 0}},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::gemini_generate_content);
        ASSERT_EQ(observe_all(n, c.chunks), "ok") << c.rule;
        expect_usage(n.frame().usage(), c.usage, c.rule);
        // No cache write allowance was given, so the creation counts stay absent and the fold flag
        // stays off.
        EXPECT_FALSE(n.frame().usage()->fold_cache_writes) << c.rule;
    }
}

// With no prompt mark to cover it, a cached count of 30 is parked and no usage appears at all, not
// even one of zeros. The later prompt of 40 covers 30, which moves it into the cached count and
// empties the set.
TEST(GeminiUsage, PendingCacheWithoutPromptLeavesUsageUntouched) {
    Normalizer n(Dialect::gemini_generate_content);
    ASSERT_EQ(observe_all(n, {R"({"cachedContentTokenCount":30})"}), "ok");
    EXPECT_FALSE(n.frame().usage().has_value());
    EXPECT_EQ(n.step<GeminiStep>()->usage_marks().pending_cache_counts, (std::set<std::uint64_t>{30}));
    ASSERT_EQ(observe_all(n, {R"({"promptTokenCount":40})"}), "ok");
    expect_usage(n.frame().usage(), {40, 0, 30, std::nullopt, std::nullopt, 0}, "released");
    EXPECT_TRUE(n.step<GeminiStep>()->usage_marks().pending_cache_counts.empty());
}

// The allowance takes its share of the cached mark first and the rest stays as cached input. With
// 100 cached and an allowance of 40, creation is 40 and cached is 60; with only 25 cached,
// creation is capped at 25 and cached is 0. The input stays 200 either way.
TEST(GeminiUsage, ExplicitCacheWritesSplitTheCachedCount) {
    struct Case {
        const char* rule;
        std::uint64_t allowance;
        std::string chunk;
        Expect usage;
    };
    const std::vector<Case> cases = {
        {"allowance below the cached mark", 40, R"({"promptTokenCount":200,"cachedContentTokenCount":100})",
         {200, 0, 60, 40, 0, 0}},
        {"allowance above the cached mark", 40, R"({"promptTokenCount":200,"cachedContentTokenCount":25})",
         {200, 0, 0, 25, 0, 0}},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::gemini_generate_content, {.explicit_cache_writes = c.allowance});
        ASSERT_EQ(observe_all(n, {c.chunk}), "ok") << c.rule;
        expect_usage(n.frame().usage(), c.usage, c.rule);
        EXPECT_TRUE(n.frame().usage()->fold_cache_writes) << c.rule;
    }
}

TEST(GeminiUsage, FailuresChangeNothing) {
    struct Case {
        std::string chunk;
        std::string message;
    };
    // 9223372036854775808 is one above the largest signed 64-bit value, so it is refused although
    // it would fit an unsigned one. In the overflow row each count is acceptable alone and only
    // the sum goes past that limit.
    const std::vector<Case> cases = {
        {R"([])", "Gemini usageMetadata must be an object"},
        {R"({"thoughtsTokenCount":-1})", "Gemini thoughtsTokenCount must be a non-negative integer"},
        {R"({"thoughtsTokenCount":"1"})", "Gemini thoughtsTokenCount must be a non-negative integer"},
        {R"({"candidatesTokenCount":1.5})", "Gemini candidatesTokenCount must be a non-negative integer"},
        {R"({"promptTokenCount":9223372036854775808})", "Gemini promptTokenCount must be a non-negative integer"},
        {R"({"cachedContentTokenCount":true})", "Gemini cachedContentTokenCount must be a non-negative integer"},
        {R"({"candidatesTokenCount":9223372036854775807,"thoughtsTokenCount":1})",
         "Gemini output token total overflows a persistable count"},
        // the thoughts count is checked before the candidates count
        {R"({"candidatesTokenCount":-1,"thoughtsTokenCount":-1})",
         "Gemini thoughtsTokenCount must be a non-negative integer"},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::gemini_generate_content);
        // Starts from non-zero usage, so that a partly applied chunk would show as a difference.
        ASSERT_EQ(observe_all(n, {R"({"promptTokenCount":7,"candidatesTokenCount":2})"}), "ok");
        auto before = n.frame().usage();
        // Called directly because the failure class and the failover flag are checked too, and
        // observe_all returns only the message.
        auto r = n.step<GeminiStep>()->observe_usage(n.frame(), value(c.chunk));
        ASSERT_FALSE(r.has_value()) << c.chunk;
        EXPECT_EQ(r.error().safe_message, c.message) << c.chunk;
        EXPECT_EQ(r.error().failure_class, errors::FailureClass::malformed_response);
        EXPECT_TRUE(r.error().failover_eligible);
        EXPECT_EQ(n.frame().usage(), before) << c.chunk;
        // The mark is checked apart from the usage: a mark raised by a failed chunk would
        // otherwise surface only with a later one.
        EXPECT_EQ(n.step<GeminiStep>()->usage_marks().prompt, 7u) << c.chunk;
    }
}

// The total is checked against marks from earlier chunks, not just within one chunk. The first
// chunk fits exactly; one thought more does not, and the thoughts mark must still be 0 after the
// refusal.
TEST(GeminiUsage, OutputOverflowAcrossMarks) {
    Normalizer n(Dialect::gemini_generate_content);
    ASSERT_EQ(observe_all(n, {R"({"candidatesTokenCount":9223372036854775807})"}), "ok");
    EXPECT_EQ(observe_all(n, {R"({"thoughtsTokenCount":1})"}), "Gemini output token total overflows a persistable count");
    EXPECT_EQ(n.step<GeminiStep>()->usage_marks().thoughts, 0u);
}

TEST(GeminiUsage, PendingCacheCountsAreBounded) {
    Normalizer n(Dialect::gemini_generate_content);
    // A reference into the step's own marks, so the counts inserted here are what observe_usage
    // sees.
    auto& state = StateAccess::gemini_marks(n);
    // Fills the set to its limit with distinct values from 1000 upwards, all above the prompt of 1
    // used next.
    for (std::uint64_t i = 0; i < dialects::gemini::usage::kPendingCacheLimit; ++i) {
        state.pending_cache_counts.insert(1000 + i);
    }
    // A new count above the prompt mark is refused; a count already pending passes.
    auto& gemini = *n.step<GeminiStep>();
    auto refused =
        gemini.observe_usage(n.frame(), value(R"({"promptTokenCount":1,"cachedContentTokenCount":999999})"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().safe_message, "Gemini pending cache counts exceed the size limit");
    EXPECT_TRUE(gemini.observe_usage(n.frame(), value(R"({"promptTokenCount":1,"cachedContentTokenCount":1000})")));
    // The refused count was not added, and the repeated 1000 took no second slot.
    EXPECT_EQ(state.pending_cache_counts.size(), dialects::gemini::usage::kPendingCacheLimit);
    // Counts within the bound need no slot.
    EXPECT_TRUE(state.reserve_pending_cache(5, 5));
    // The first argument is the cached count and the second the prompt mark; 7 is covered by 1000,
    // so the full set does not matter.
    EXPECT_TRUE(state.reserve_pending_cache(7, 1000));
    // At a prompt of 999 every pending count still waits, so there is no room for a new one.
    EXPECT_FALSE(state.reserve_pending_cache(999999, 999).has_value());
    // Once the prompt mark covers some counts, fewer than 4,096 lie above it.
    EXPECT_TRUE(state.reserve_pending_cache(999999, 1000));
    // A covering prompt releases them and a new count fits again.
    ASSERT_EQ(observe_all(n, {R"({"promptTokenCount":2000,"cachedContentTokenCount":1500})"}), "ok");
    // The mark takes the largest released count, 2000, rather than the 1500 named by the chunk.
    EXPECT_EQ(state.cached, 2000u);
    // The 1001 counts from 1000 to 2000 are gone. The successful reserve call for 999999 left no
    // entry behind, or the size would be one higher.
    EXPECT_EQ(state.pending_cache_counts.size(), dialects::gemini::usage::kPendingCacheLimit - 1001);
}

// Usage that arrives while a terminal event is held still reaches the output: the release puts the
// latest usage first and the terminal after it, so the output count is 9, not 1.
TEST(GeminiUsage, HeldTerminalReleaseCarriesLaterUsage) {
    Normalizer n(Dialect::gemini_generate_content);
    ASSERT_EQ(observe_all(n, {R"({"promptTokenCount":5,"candidatesTokenCount":1})"}), "ok");
    n.frame().hold_terminal(Event::Completed{});
    ASSERT_EQ(observe_all(n, {R"({"promptTokenCount":5,"candidatesTokenCount":9})"}), "ok");
    auto released = n.finish_metadata_drain();
    ASSERT_EQ(released.size(), 2u);
    const auto* usage = released[0].get_if<Event::Usage>();
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->usage.output_tokens, 9u);
    EXPECT_TRUE(released[1].is<Event::Completed>());
    EXPECT_TRUE(n.terminal_seen());
    EXPECT_TRUE(n.metadata_drain().has_value());  // the instant stays; the emitted flag tells it is released
    EXPECT_FALSE(n.holding_terminal());
    // A second drain gives nothing, so the terminal is not sent twice.
    EXPECT_TRUE(n.finish_metadata_drain().empty());
}

// Draining with nothing held yields no events and does not mark the terminal as seen. A terminal
// held without usage comes out alone, with no empty usage event before it.
TEST(GeminiUsage, ReleaseWithoutUsageOrTerminal) {
    Normalizer n(Dialect::gemini_generate_content);
    EXPECT_TRUE(n.finish_metadata_drain().empty());
    EXPECT_FALSE(n.terminal_seen());
    n.frame().hold_terminal(Event::Incomplete{});
    auto released = n.finish_metadata_drain();
    ASSERT_EQ(released.size(), 1u);
    EXPECT_TRUE(released[0].is<Event::Incomplete>());
}
