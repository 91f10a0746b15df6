/*
 * Checks token accounting from raw provider JSON to the usage that is returned and printed. Small
 * readers turn JSON members into counts or into errors that name the field, and merge rules
 * combine repeated reports while keeping one-hour cache writes consistent with their total. The
 * OpenAI accumulator carries state between reports: a running usage, a pending one-hour count, the
 * reasoning mode and the first total seen. An absent count is not the same as zero, and much of
 * the table data turns on that difference. Many expectations compare compact JSON, so member order
 * and nulls matter too.
 */
#include "json/writer.hpp"
#include "events/events.hpp"
#include "events/usage.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qvn;
using events::Usage;
using events::usage::Count;
using events::usage::OpenAiUsageAccumulator;
using events::usage::ReasoningMode;

namespace {

// Bad test JSON is reported with its text, and the test goes on with an empty object instead of
// reading a value that is not there.
boost::json::object obj(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? v->as_object() : boost::json::object{};
}

struct Counts {
    // The tables rely on this order. Counts left off the end of a braced list are absent, so {10}
    // sets the input alone and {no, no, no, 80, 70} means 80 cache writes, 70 of them one-hour.
    Count input, output, cached, writes, hour, reasoning;
};

// Billed units and the fold flag are not covered and keep their defaults; tests that need them set
// them afterwards.
Usage make(const Counts& c) {
    Usage u;
    u.input_tokens = c.input;
    u.output_tokens = c.output;
    u.cached_input_tokens = c.cached;
    u.cache_creation_input_tokens = c.writes;
    u.cache_creation_1h_input_tokens = c.hour;
    u.reasoning_tokens = c.reasoning;
    return u;
}

// Comparing the printed form makes a failure show whole usages side by side, but it sees just what
// usage_json writes.
std::string show(const Usage& u) { return encode::compact_json(events::usage_json(&u)); }

// An absent count, as opposed to a reported zero.
constexpr Count no;

}  // namespace

TEST(UsageMerge, CountsAreMaximaAndOneHourFollowsItsTotal) {
    struct Case {
        const char* rule;
        Counts pending, observed, merged;
    };
    // Plain counts merge to the larger value, and absent loses to any number. One-hour writes
    // instead follow the total that wins: 80 with 70 merged with 100 with 40 gives 100 with 40,
    // since separate maxima would pair 100 with a 70 taken from another report. An observed 150
    // above its own total of 100 is discarded, and the pending 30 goes too because its total was
    // replaced. An observed 50 without a total is measured against the pending 80 and accepted;
    // with no total on either side it is ignored and 10 stays.
    const std::vector<Case> cases = {
        {"larger input kept, cached added", {12, no, 3}, {10}, {12, no, 3}},
        {"absent loses", {no, 5}, {7, no, no, no, no, 2}, {7, 5, no, no, no, 2}},
        {"empty observation changes nothing", {1, 2, 0, 4, 1, 0}, {}, {1, 2, 0, 4, 1, 0}},
        {"larger observed total brings its own one-hour", {no, no, no, 80, 70}, {no, no, no, 100, 40},
         {no, no, no, 100, 40}},
        {"smaller observed total keeps pending one-hour", {no, no, no, 100, 40}, {no, no, no, 80, 70},
         {no, no, no, 100, 40}},
        {"equal totals take the larger one-hour", {no, no, no, 100, 40}, {no, no, no, 100, 60},
         {no, no, no, 100, 60}},
        {"observed one-hour above its own total is dropped", {no, no, no, 80, 30}, {no, no, no, 100, 150},
         {no, no, no, 100, no}},
        {"observed one-hour without total judged against pending total", {no, no, no, 80, 10}, {no, no, no, no, 50},
         {no, no, no, 80, 50}},
        {"observed one-hour without any total is no candidate", {no, no, no, no, 10}, {no, no, no, no, 50},
         {no, no, no, no, 10}},
        {"new total without one-hour clears the pending one", {no, no, no, 10, 5}, {no, no, no, 20},
         {no, no, no, 20, no}},
    };
    for (const auto& c : cases) {
        Usage pending = make(c.pending);
        // The first argument is changed in place and afterwards holds the merged usage.
        Usage::merge_observed(pending, make(c.observed));
        EXPECT_EQ(show(pending), show(make(c.merged))) << c.rule;
    }
}

TEST(UsageMerge, BilledUnitsOfPendingStayAndFoldFlagIsOred) {
    Usage pending;
    pending.billed_units = events::BilledUnits{"audio_seconds", "standard", 1500};
    Usage observed;
    observed.billed_units = events::BilledUnits{"characters", "hd", 9};
    // Set on the observed side alone, so the result shows that one side is enough to turn the flag
    // on.
    observed.fold_cache_writes = true;
    pending.merge_observed(observed);
    ASSERT_TRUE(pending.billed_units);
    EXPECT_EQ(pending.billed_units->kind, "audio_seconds");
    EXPECT_TRUE(pending.fold_cache_writes);

    // An empty pending side does not take over the observed units either, so whoever needs them
    // has to set them directly.
    Usage none;
    none.merge_observed(observed);
    EXPECT_FALSE(none.billed_units) << "observed billed units are never merged";
}

TEST(UsageJson, KeyOrderAndNulls) {
    // Input, output, cached input and reasoning are printed as null when absent, whereas cache
    // writes, their one-hour part and the billed units are left out altogether.
    Usage only_writes;
    only_writes.cache_creation_input_tokens = 7;
    EXPECT_EQ(show(only_writes),
              R"({"input_tokens":null,"output_tokens":null,"cached_input_tokens":null,)"
              R"("cache_creation_input_tokens":7,"reasoning_tokens":null})");

    Usage full = make({10, 20, 3, 4, 2, 5});
    full.billed_units = events::BilledUnits{"audio_seconds", "standard", 61000};
    EXPECT_EQ(show(full),
              R"({"input_tokens":10,"output_tokens":20,"cached_input_tokens":3,"cache_creation_input_tokens":4,)"
              R"("cache_creation_1h_input_tokens":2,"reasoning_tokens":5,)"
              R"("billed_units":{"kind":"audio_seconds","variant":"standard","quantity_milli":61000}})");
    // A null pointer is valid input and stands for having no usage at all, which differs from an
    // object full of nulls.
    EXPECT_EQ(encode::compact_json(events::usage_json(nullptr)), "null");
}

TEST(UsageUnreported, ListsMissingDetailsInOrder) {
    using V = std::vector<std::string_view>;
    // A reported zero counts as reported, so the next line lists cache writes alone. The one-hour
    // count is absent in all three checks and is never listed.
    EXPECT_EQ(Usage::unreported_token_details(make({10, 20})),
              (V{"cached_tokens", "cache_write_tokens", "reasoning_tokens"}));
    EXPECT_EQ(Usage::unreported_token_details(make({10, 20, 0, no, no, 0})), (V{"cache_write_tokens"}));
    EXPECT_EQ(Usage::unreported_token_details(make({10, 20, 0, 1, no, 0})), V{});
}

TEST(UsageFieldReaders, MessagesNameTheField) {
    using namespace events::usage;
    // The member big is 2^63, one more than the largest signed 64-bit value, which is max and
    // still accepted. The member frac is refused although 5.0 is a whole number, because it is
    // written as a floating-point value.
    auto o = obj(R"({"index":3,"neg":-1,"frac":5.0,"big":9223372036854775808,"max":9223372036854775807,)"
                 R"("s":"x","n":null,"d":{"f":4,"bad":"x"},"dn":"text"})");

    // The second argument is the label for the message; the value itself comes from the member
    // called index. A missing member and a negative one give the same error.
    EXPECT_EQ(*require_u64(o, "tool index"), 3u);
    EXPECT_EQ(require_u64(obj(R"({"index":-2})"), "tool index").error(), "tool index must be a non-negative integer");
    EXPECT_EQ(require_u64(obj("{}"), "tool index").error(), "tool index must be a non-negative integer");

    EXPECT_EQ(*count_if_present(o, "max", "OpenAI usage"), Count{9223372036854775807ULL});
    // Null and missing both mean absent here, not zero and not an error.
    EXPECT_EQ(*count_if_present(o, "n", "OpenAI usage"), no);
    EXPECT_EQ(*count_if_present(o, "missing", "OpenAI usage"), no);
    for (const char* key : {"neg", "frac", "big", "s"}) {
        EXPECT_EQ(count_if_present(o, key, "OpenAI usage").error(),
                  std::string("OpenAI usage.") + key + " must be a non-negative integer");
    }

    // Looks for the second key inside the object under the first. A null parent counts as absent,
    // but a parent of another type is an error, with a message of its own to tell it from a bad
    // count.
    EXPECT_EQ(*optional_usage_detail(o, "d", "f", "cached_tokens"), Count{4});
    EXPECT_EQ(*optional_usage_detail(o, "d", "missing", "cached_tokens"), no);
    EXPECT_EQ(*optional_usage_detail(o, "n", "f", "cached_tokens"), no);
    EXPECT_EQ(optional_usage_detail(o, "d", "bad", "cached_tokens").error(), "cached_tokens must be a non-negative integer");
    EXPECT_EQ(optional_usage_detail(o, "dn", "f", "cached_tokens").error(), "cached_tokens details must be an object");

    EXPECT_EQ(*require_string(o, "s", "Bedrock stopReason"), "x");
    EXPECT_EQ(require_string(o, "index", "Bedrock stopReason").error(), "Bedrock stopReason must be text");

    // Here missing and null do become zero. A number written as a string is still refused and not
    // converted.
    EXPECT_EQ(*count_or_zero(obj("{}")), 0u);
    EXPECT_EQ(*count_or_zero(obj(R"({"cache_read_input_tokens":null})")), 0u);
    EXPECT_EQ(*count_or_zero(obj(R"({"cache_read_input_tokens":12})")), 12u);
    EXPECT_EQ(count_or_zero(obj(R"({"cache_read_input_tokens":"12"})")).error(),
              "Anthropic cache_read_input_tokens must be a non-negative integer");
}

TEST(UsageFieldReaders, LedgerSumStaysPersistable) {
    using events::usage::bounded_ledger_sum;
    const std::uint64_t max = events::kPersistableCountMax;
    // The number after the list says how many leading entries are added: 3 gives 1+2+4 = 7, and 2
    // gives 1+2 = 3.
    EXPECT_EQ(*bounded_ledger_sum({1, 2, 4}, 3, "Bedrock"), 7u);
    EXPECT_EQ(*bounded_ledger_sum({1, 2, 4}, 2, "Bedrock"), 3u);
    // The sum lands exactly on the bound and is accepted. The third entry lies outside the count
    // of 2; adding it would overflow.
    EXPECT_EQ(*bounded_ledger_sum({max - 1, 1, max}, 2, "Bedrock"), max);
    EXPECT_EQ(bounded_ledger_sum({max, 1, 0}, 3, "Bedrock").error(), "Bedrock token total overflows a persistable count");
    EXPECT_EQ(bounded_ledger_sum({UINT64_MAX, UINT64_MAX}, "x").error(), "x token total overflows a persistable count");
}

TEST(UsageFieldReaders, FoldReasoning) {
    using events::usage::fold_openai_shaped_reasoning;
    struct Case {
        std::uint64_t output;
        Count reasoning;
        ReasoningMode mode;
        std::uint64_t folded;
    };
    // Included leaves the output alone and separate adds the reasoning, 30+20 = 50. Undetermined
    // adds it just when it exceeds the output: 20 cannot be part of 5, so the result is 25, while
    // 20 fits into 30 and nothing is added. A zero or absent reasoning count changes nothing in
    // separate mode.
    for (auto [output, reasoning, mode, folded] : std::vector<Case>{
             {30, 20, ReasoningMode::included, 30},
             {30, 20, ReasoningMode::separate, 50},
             {5, 20, ReasoningMode::undetermined, 25},
             {30, 20, ReasoningMode::undetermined, 30},
             {30, 0, ReasoningMode::separate, 30},
             {30, no, ReasoningMode::separate, 30},
         }) {
        EXPECT_EQ(*fold_openai_shaped_reasoning(output, reasoning, mode), folded) << output;
    }
    // One token above the bound is enough: the folded sum is checked, not just the two inputs.
    EXPECT_EQ(fold_openai_shaped_reasoning(events::kPersistableCountMax, 1, ReasoningMode::separate).error(),
              "OpenAI output token total overflows a persistable count");
}

TEST(UsageCacheSubsets, DisjointOrWithinReads) {
    using events::usage::cache_subsets::cache_subsets;
    struct Case {
        const char* details;
        Count input;
        // True allows the writes to be already counted among the reads, so that the two need not
        // be added up.
        bool within;
        const char* error;  // nullptr: accepted
    };
    // With disjoint counts, 8+5 = 13 exceeds an input of 10 and fails. Within reads, 5 fits inside
    // 8 and only the 8 has to fit into 10. When the writes exceed the reads they cannot lie inside
    // them, and the sum applies again: 3+5 = 8 fails for an input of 7 and passes for 8. Without
    // an input count there is nothing to compare with, but the sum must still stay in the
    // persistable range.
    const std::vector<Case> cases = {
        {R"({"cached_tokens":4,"cache_write_tokens":6})", 10, false, nullptr},
        {R"({"cached_tokens":8,"cache_write_tokens":5})", 10, false, "cache read and write tokens exceed total input tokens"},
        {R"({"cached_tokens":8,"cache_write_tokens":5})", 10, true, nullptr},
        {R"({"cached_tokens":12})", 10, true, "cache read tokens exceed total input tokens"},
        {R"({"cached_tokens":12})", 10, false, "cache read and write tokens exceed total input tokens"},
        {R"({"cache_write_tokens":12})", 10, true, "cache read and write tokens exceed total input tokens"},
        {R"({"cached_tokens":3,"cache_write_tokens":5})", 7, true, "cache read and write tokens exceed total input tokens"},
        {R"({"cached_tokens":3,"cache_write_tokens":5})", 8, true, nullptr},
        {R"({"cached_tokens":12})", no, false, nullptr},
        {R"({"cached_tokens":9223372036854775807,"cache_write_tokens":1})", no, false,
         "cache subsets token total overflows a persistable count"},
    };
    for (const auto& c : cases) {
        // Wraps the details under the same key that is passed to cache_subsets on the next line.
        auto o = obj(std::string(R"({"d":)") + c.details + "}");
        auto r = cache_subsets(o, "d", c.input, c.within);
        if (c.error) {
            ASSERT_FALSE(r) << c.details;
            EXPECT_EQ(r.error(), c.error) << c.details;
        } else {
            EXPECT_TRUE(r) << c.details << (r ? "" : r.error());
        }
    }
    // The counts come back as reported, 8 and 5. Writes are not subtracted from reads at this
    // level, unlike in the usage the accumulator returns.
    auto r = cache_subsets(obj(R"({"d":{"cached_tokens":8,"cache_write_tokens":5}})"), "d", 10, true);
    EXPECT_EQ(r->cached, Count{8});
    EXPECT_EQ(r->writes, Count{5});
}

TEST(UsageCacheSubsets, ValidateUsage) {
    using events::usage::cache_subsets::validate_cache_subsets;
    // Both limits are met exactly: 4+6 fills the input of 10, and the 6 one-hour writes equal all
    // cache writes. The next two lines go one past each limit.
    EXPECT_TRUE(validate_cache_subsets(make({10, no, 4, 6, 6})));
    EXPECT_EQ(validate_cache_subsets(make({10, no, 4, 6, 7})).error(), "one-hour cache writes exceed total cache writes");
    EXPECT_EQ(validate_cache_subsets(make({9, no, 4, 6})).error(), "cache read and write tokens exceed total input tokens");
    // An absent input means no upper bound, not a bound of zero.
    EXPECT_TRUE(validate_cache_subsets(make({no, no, 4, 6})));
}

TEST(UsageBedrock, CacheHourSubset) {
    using events::usage::bedrock_cache_hour_subset;
    struct Case {
        const char* usage;
        std::uint64_t writes;
        // Two layers of optional: an empty Count expects success with no one-hour figure, whereas
        // nullopt expects a failure.
        std::optional<Count> hour;  // nullopt: the error below
        const char* error;
    };
    const char* two = R"({"cacheDetails":[{"ttl":"1h","inputTokens":40},{"ttl":"5m","inputTokens":60}]})";
    // The one-hour figure is given when the entries account for the writes exactly: 40+60 = 100.
    // Against 120 some writes are unexplained and the answer is absent; against 90 the entries
    // claim too much, which is an error. An unknown or missing ttl also gives absent, even though
    // the sum matches. With zero writes a malformed entry such as 5 passes, yet a cacheDetails
    // that is not an array fails even then.
    const std::vector<Case> cases = {
        {two, 100, Count{40}, nullptr},
        {two, 120, Count{}, nullptr},
        {two, 90, std::nullopt, "Bedrock cacheDetails TTL counts exceed cacheWriteInputTokens"},
        {R"({"cacheDetails":[{"ttl":"2h","inputTokens":40},{"ttl":"5m","inputTokens":60}]})", 100, Count{}, nullptr},
        {R"({"cacheDetails":[{"inputTokens":40},{"ttl":"1h","inputTokens":60}]})", 100, Count{}, nullptr},
        {R"({"cacheDetails":[]})", 100, Count{}, nullptr},
        {R"({})", 100, Count{}, nullptr},
        {R"({"cacheDetails":null})", 100, Count{}, nullptr},
        {R"({"cacheDetails":[5]})", 0, Count{}, nullptr},
        {R"({"cacheDetails":{}})", 0, std::nullopt, "Bedrock cacheDetails must be an array"},
        {R"({"cacheDetails":[5]})", 10, std::nullopt, "Bedrock cacheDetails entry must be an object"},
        {R"({"cacheDetails":[{"ttl":"1h"}]})", 10, std::nullopt,
         "Bedrock cacheDetails inputTokens must be a non-negative integer"},
        {R"({"cacheDetails":[{"ttl":"1h","inputTokens":9223372036854775807},{"ttl":"1h","inputTokens":1}]})", 10,
         std::nullopt, "Bedrock cacheDetails token total overflows a persistable count"},
        {R"({"cacheDetails":[{"ttl":"1h","inputTokens":100}]})", 100, Count{100}, nullptr},
    };
    for (const auto& c : cases) {
        auto r = bedrock_cache_hour_subset(obj(c.usage), c.writes);
        if (!c.hour) {
            ASSERT_FALSE(r) << c.usage;
            EXPECT_EQ(r.error(), c.error) << c.usage;
        } else {
            ASSERT_TRUE(r) << c.usage << " " << r.error();
            EXPECT_EQ(*r, *c.hour) << c.usage << " writes " << c.writes;
        }
    }
}

// One report after another through one accumulator; each step is the usage returned or the error.
struct Step {
    const char* report;
    const char* expect;  // compact usage JSON, or "error: ..."
};

// The same accumulator runs through all steps, so an expectation depends on the steps before it. A
// step that ends in an error is expected to leave the state as the last good report left it.
void run_steps(OpenAiUsageAccumulator& acc, bool chat, const std::vector<Step>& steps, const char* name) {
    for (const auto& step : steps) {
        // The flag selects the report shape: prompt_tokens and completion_tokens for chat,
        // input_tokens and output_tokens otherwise.
        auto r = acc.update(obj(step.report), chat);
        std::string got = r ? show(*r) : "error: " + r.error();
        EXPECT_EQ(got, step.expect) << name << ": " << step.report;
    }
}

TEST(OpenAiUsageAccumulator, ReasoningIncludedOrSeparate) {
    const char* report = R"({"prompt_tokens":10,"completion_tokens":30,"total_tokens":%TOTAL%,)"
                         R"("completion_tokens_details":{"reasoning_tokens":20}})";
    struct Case {
        const char* total;
        ReasoningMode mode;
        std::uint64_t output;
    };
    // The total reveals how reasoning was counted. 10+30 = 40 means it is already in the output,
    // and 10+30+20 = 60 means it comes on top, so the returned output is 50. A total of 45 fits
    // neither sum: the mode stays open and unlocked, and the output stays 30 because the 20 fits
    // inside it.
    for (auto [total, mode, output] : std::vector<Case>{{"40", ReasoningMode::included, 30},
                                                        {"60", ReasoningMode::separate, 50},
                                                        {"45", ReasoningMode::undetermined, 30}}) {
        std::string text = report;
        // The placeholder is 7 characters long and stands unquoted, so the text becomes valid JSON
        // with a numeric total only after this replacement.
        text.replace(text.find("%TOTAL%"), 7, total);
        OpenAiUsageAccumulator acc;
        auto r = acc.update(obj(text), true);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->output_tokens, Count{output}) << total;
        EXPECT_EQ(acc.reasoning_mode, mode) << total;
        EXPECT_EQ(acc.reasoning_mode_locked, mode != ReasoningMode::undetermined) << total;
        // Folding applies to the returned usage alone. If the folded figure were stored, a later
        // report would add the reasoning a second time.
        EXPECT_EQ(acc.running.output_tokens, Count{30}) << "running keeps the reported output";
    }
}

TEST(OpenAiUsageAccumulator, ReportSequences) {
    struct Scenario {
        const char* name;
        // Selects the report shape for all steps of the scenario.
        bool chat;
        // Copied to cache_writes_within_reads before the first report.
        bool within;
        std::vector<Step> steps;
    };
    // The first scenario shows that folding is decided afresh: output 5 with reasoning 20 gives
    // 25, then output 30 contains the 20 and stays 30. For cache writes within reads, the returned
    // cached count is what remains of the reads, 8-5 = 3, so that reads and writes no longer
    // overlap. A one-hour count of 30 that arrives before its total is held back from the result;
    // a total of 20 is refused, and a later 40 brings both figures out. A detail named as
    // unreported turns a zero into absent and makes a positive count an error.
    const std::vector<Scenario> scenarios = {
        {"undetermined folds only when output is smaller than reasoning",
         true,
         false,
         {{R"({"prompt_tokens":4,"completion_tokens":5,"completion_tokens_details":{"reasoning_tokens":20}})",
           R"({"input_tokens":4,"output_tokens":25,"cached_input_tokens":null,"reasoning_tokens":20})"},
          {R"({"prompt_tokens":4,"completion_tokens":30,"completion_tokens_details":{"reasoning_tokens":20}})",
           R"({"input_tokens":4,"output_tokens":30,"cached_input_tokens":null,"reasoning_tokens":20})"}}},
        {"top-level reasoning of the Chat shape",
         true,
         false,
         {{R"({"prompt_tokens":1,"completion_tokens":2,"total_tokens":5,"reasoning_tokens":2})",
           R"({"input_tokens":1,"output_tokens":4,"cached_input_tokens":null,"reasoning_tokens":2})"}}},
        {"top-level reasoning ignored by the Responses shape",
         false,
         false,
         {{R"({"input_tokens":1,"output_tokens":2,"reasoning_tokens":2})",
           R"({"input_tokens":1,"output_tokens":2,"cached_input_tokens":null,"reasoning_tokens":null})"}}},
        {"unreported reasoning of zero is accepted and absent",
         true,
         false,
         {{R"({"prompt_tokens":1,"completion_tokens":2,"unreported_token_details":["reasoning_tokens"],)"
           R"("completion_tokens_details":{"reasoning_tokens":0}})",
           R"({"input_tokens":1,"output_tokens":2,"cached_input_tokens":null,"reasoning_tokens":null})"},
          {R"({"prompt_tokens":1,"completion_tokens":2,"unreported_token_details":["reasoning_tokens"],)"
           R"("completion_tokens_details":{"reasoning_tokens":3}})",
           "error: an unreported token detail cannot contain a positive count"},
          {R"({"prompt_tokens":1,"unreported_token_details":["reasoning_tokens"],"reasoning_tokens":3})",
           "error: an unreported token detail cannot contain a positive count"}}},
        {"unreported list checks",
         false,
         false,
         {{R"({"unreported_token_details":null})", "error: unreported_token_details must be an array"},
          {R"({"unreported_token_details":[1]})", "error: unreported_token_details entries must be strings"},
          {R"({"unreported_token_details":["audio_tokens"]})", "error: unreported_token_details contains an unknown field"},
          {R"({"unreported_token_details":["cached_tokens","cached_tokens"]})",
           "error: unreported_token_details contains a duplicate field"},
          {R"({"unreported_token_details":["cached_tokens"],"input_tokens_details":{"cached_tokens":2}})",
           "error: an unreported token detail cannot contain a positive count"},
          {R"({"input_tokens":5,"unreported_token_details":["cached_tokens","cache_write_tokens"],)"
           R"("input_tokens_details":{"cached_tokens":0,"cache_write_tokens":0}})",
           R"({"input_tokens":5,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null})"}}},
        {"cache read and write over the prompt",
         true,
         false,
         {{R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":8,"cache_write_tokens":5}})",
           "error: cache read and write tokens exceed total input tokens"},
          {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":3,"cache_write_tokens":5}})",
           R"({"input_tokens":10,"output_tokens":null,"cached_input_tokens":3,"cache_creation_input_tokens":5,)"
           R"("reasoning_tokens":null})"}}},
        {"cache writes within reads",
         true,
         true,
         {{R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":8,"cache_write_tokens":5}})",
           R"({"input_tokens":10,"output_tokens":null,"cached_input_tokens":3,"cache_creation_input_tokens":5,)"
           R"("reasoning_tokens":null})"},
          {R"({"prompt_tokens":10,"prompt_tokens_details":{"cached_tokens":12}})",
           "error: cache read tokens exceed total input tokens"}}},
        {"one-hour writes wait for their total",
         false,
         false,
         {{R"({"input_tokens":100,"input_tokens_details":{"cache_write_1h_tokens":30}})",
           R"({"input_tokens":100,"output_tokens":null,"cached_input_tokens":null,"reasoning_tokens":null})"},
          {R"({"input_tokens":100,"input_tokens_details":{"cache_write_tokens":20}})",
           "error: one-hour cache writes exceed total cache writes"},
          {R"({"input_tokens":100,"input_tokens_details":{"cache_write_tokens":40}})",
           R"({"input_tokens":100,"output_tokens":null,"cached_input_tokens":null,"cache_creation_input_tokens":40,)"
           R"("cache_creation_1h_input_tokens":30,"reasoning_tokens":null})"}}},
        {"counts beyond the persistable bound",
         false,
         false,
         {{R"({"input_tokens":9223372036854775808})", "error: OpenAI usage.input_tokens must be a non-negative integer"},
          {R"({"input_tokens":9223372036854775807})",
           R"({"input_tokens":9223372036854775807,"output_tokens":null,"cached_input_tokens":null,)"
           R"("reasoning_tokens":null})"},
          {R"({"output_tokens":5.0})", "error: OpenAI usage.output_tokens must be a non-negative integer"}}},
        {"cumulative reports keep the maxima",
         false,
         false,
         {{R"({"input_tokens":10,"output_tokens":1})",
           R"({"input_tokens":10,"output_tokens":1,"cached_input_tokens":null,"reasoning_tokens":null})"},
          {R"({"input_tokens":10,"output_tokens":7})",
           R"({"input_tokens":10,"output_tokens":7,"cached_input_tokens":null,"reasoning_tokens":null})"}}},
    };
    for (const auto& s : scenarios) {
        // A new accumulator per scenario keeps running maxima and a locked mode from leaking into
        // the next one.
        OpenAiUsageAccumulator acc;
        acc.cache_writes_within_reads = s.within;
        run_steps(acc, s.chat, s.steps, s.name);
    }
}

TEST(OpenAiUsageAccumulator, FailedReportLeavesStateUnchanged) {
    OpenAiUsageAccumulator acc;
    // Leaves 30 one-hour writes pending, because this report gives no write total to judge them
    // by.
    ASSERT_TRUE(acc.update(obj(R"({"input_tokens":100,"input_tokens_details":{"cache_write_1h_tokens":30}})"), false));
    auto before = show(acc.running);
    auto pending = acc.pending_one_hour;
    // The total of 20 is below the pending 30, so the report fails after the earlier state has
    // already come into play.
    auto r = acc.update(obj(R"({"input_tokens":100,"input_tokens_details":{"cache_write_tokens":20}})"), false);
    ASSERT_FALSE(r);
    // Running usage, pending count and conflict flag must all be as before, so a caller can go on
    // with later reports after a bad one.
    EXPECT_EQ(show(acc.running), before);
    EXPECT_EQ(acc.pending_one_hour, pending);
    EXPECT_FALSE(acc.totals_conflict);
}

TEST(OpenAiUsageAccumulator, ConflictIsFinal) {
    OpenAiUsageAccumulator acc;
    ASSERT_TRUE(acc.update(obj(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"), true));
    EXPECT_EQ(acc.first_total, Count{15});
    EXPECT_FALSE(acc.totals_conflict);
    // Both reports add up on their own, 10+5 = 15 and 12+5 = 17, but the input and the total have
    // moved between them, which is what raises the conflict.
    ASSERT_TRUE(acc.update(obj(R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17})"), true));
    EXPECT_TRUE(acc.totals_conflict);
    EXPECT_TRUE(acc.input_changed);
    EXPECT_EQ(acc.first_total, no) << "the first total is forgotten";
    // Repeats the second report exactly. Agreement with the latest report neither clears the
    // conflict nor records a new first total.
    ASSERT_TRUE(acc.update(obj(R"({"prompt_tokens":12,"completion_tokens":5,"total_tokens":17})"), true));
    EXPECT_TRUE(acc.totals_conflict);
    EXPECT_EQ(acc.first_total, no);
    EXPECT_EQ(acc.reasoning_mode, ReasoningMode::undetermined);
}

TEST(OpenAiUsageAccumulator, LockedModeSurvivesLaterReports) {
    OpenAiUsageAccumulator acc;
    // 10+30+20 = 60 proves that reasoning is counted separately, and this locks the mode.
    ASSERT_TRUE(acc.update(obj(R"({"input_tokens":10,"output_tokens":30,"total_tokens":60,)"
                               R"("output_tokens_details":{"reasoning_tokens":20}})"),
                           false));
    EXPECT_EQ(acc.reasoning_mode, ReasoningMode::separate);
    // This report has no total to prove anything. An undetermined mode would leave 35 as it is,
    // since it exceeds 20; the locked mode still adds the reasoning and gives 35+20 = 55.
    auto r = acc.update(obj(R"({"input_tokens":10,"output_tokens":35,"output_tokens_details":{"reasoning_tokens":20}})"),
                        false);
    ASSERT_TRUE(r);
    EXPECT_EQ(acc.reasoning_mode, ReasoningMode::separate);
    EXPECT_EQ(r->output_tokens, Count{55});
}

TEST(OpenAiUsageAccumulator, ResponsesUsageMember) {
    OpenAiUsageAccumulator acc;
    // A null pointer and, below, a JSON null both succeed without a usage. A value of another
    // type, such as the number 5, is an error.
    EXPECT_EQ(acc.update_responses(nullptr).value(), std::nullopt);
    boost::json::value null_value;
    EXPECT_EQ(acc.update_responses(&null_value).value(), std::nullopt);
    boost::json::value number = 5;
    EXPECT_EQ(acc.update_responses(&number).error(), "OpenAI usage must be an object");
    boost::json::value usage = obj(R"({"input_tokens":3,"output_tokens":4})");
    auto r = acc.update_responses(&usage);
    // Both layers need checking: the call succeeded, and it produced a usage.
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->input_tokens, Count{3});
}
