// The numeric checks of decision answers: probabilities, totals rounded to whole percentages,
// the highest choice, the score envelope and the score test with its boundaries and the scores
// too large to count, and the texts of the failures.
#include "routes/decision/decision_checks.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qvn::route_decisions {
namespace decision_checks_test {

namespace bj = boost::json;

// A text that does not parse fails the test without stopping it and yields a JSON null. Null is
// itself an input in several tables, so a broken case text can look like a rejected null; the
// failure message carries the text to tell the two apart.
bj::value parsed(std::string_view text) {
    auto read = json::parse(text);
    EXPECT_TRUE(read.has_value()) << text;
    return read ? *read : bj::value();
}

// Flags are appended only when set, so comparing with a text that has no suffix also proves that
// the three flags are off. Fields left out here, such as customer_owned or provider_detail, need
// checks of their own.
std::string failure_text(const errors::Failure& f) {
    return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message +
           (f.retryable_same_deployment ? " retryable" : "") + (f.failover_eligible ? " failover" : "") +
           (f.decision_provider_rejected ? " rejected" : "");
}

// Not a whole percentage, so it has no rounding bounds and sends every check that uses it to the
// tolerance.
const double kThird = 1.0 / 3.0;

// A single probability gets no tolerance: 1.0000001 is refused although a total may miss one by
// that much. Integers count as numbers, but booleans and numeric strings do not, and -0.0 passes
// because it is not below zero. The last case is the largest unsigned 64-bit integer, a number
// kind that must still be refused as out of range.
TEST(DecisionProbability, TheTest) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"0", true},          {"1", true},        {"0.0", true},        {"-0.0", true},   {"1.0", true},
        {"0.5", true},        {"1e-300", true},   {"1.0000001", false}, {"-0.0001", false}, {"2", false},
        {"-1", false},        {"null", false},    {"\"0.5\"", false},   {"true", false},  {"[0.5]", false},
        {"{}", false},        {"18446744073709551615", false},
    };
    for (const auto& c : cases) {
        auto read = probability(parsed(c.text));
        EXPECT_EQ(read.has_value(), c.valid) << c.text;
        if (!read) {
            EXPECT_EQ(failure_text(read.error()), "malformed_response: " + std::string(kProbabilityMessage));
        }
    }
}

// A total passes in one of two ways: the plain sum lies within one millionth of one, or all values
// are whole percentages whose bounds, counted in half percents, can meet 200.
TEST(DecisionProbability, TotalsRoundedToWholePercentages) {
    struct Case {
        std::string name;
        std::vector<double> p;
        bool one;
    };
    // Worked in half percents: 0.51 and 0.5 have lows 101 + 99 = 200, which just reaches the
    // total, while 0.51 twice has lows of 202 and fails. 0.99 alone has a high of 199, one short.
    // For the tolerance, 2^-20 is about 0.00000095 and passes, 2^-19 is about 0.0000019 and does
    // not.
    const std::vector<Case> cases = {
        {"exactly one", {0.25, 0.75}, true},
        {"thirds rounded (bounds 195 to 201)", {0.33, 0.33, 0.33}, true},
        {"too much rounded (lows 201)", {0.34, 0.34, 0.34}, false},
        {"too little rounded (highs 183)", {0.3, 0.3, 0.3}, false},
        {"exact thirds by the tolerance", {kThird, kThird, kThird}, true},
        {"half percents by the tolerance", {0.005, 0.995}, true},
        {"empty", {}, false},
        {"one", {1.0}, true},
        {"0.99 alone cannot round to one", {0.99}, false},
        {"within the tolerance", {0.5, 0.5 + std::ldexp(1.0, -20)}, true},
        {"just outside the tolerance, not whole", {0.5, 0.5 + std::ldexp(1.0, -19)}, false},
        {"whole percentages summing to 101", {0.51, 0.5}, true},
        {"whole percentages summing to 102", {0.51, 0.51}, false},
        {"zeros", {0.0, 0.0}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both functions must give the same verdict on each case; unit_total only adds the failure
        // to it.
        EXPECT_EQ(total_is_one(c.p), c.one);
        auto total = unit_total(c.p);
        EXPECT_EQ(total.has_value(), c.one);
        if (!total) {
            EXPECT_EQ(failure_text(total.error()), "malformed_response: decision probabilities do not sum to one");
        }
    }
}

// Bounds are in half percents, so 200 is the whole. A percentage w covers 2w - 1 to 2w + 1, cut
// off at 0 and 200: 0.07 gives 13 to 15, and 1.0 gives 199 to 200 rather than 201.
TEST(DecisionProbability, RoundingBounds) {
    // No values gives bounds that are present but empty, which is different from nullopt. Callers
    // therefore have to refuse an empty list themselves, as the total and the score envelope do.
    EXPECT_EQ(rounding_bounds(std::vector<double>{}), Bounds{});
    EXPECT_EQ(rounding_bounds(std::vector<double>{0.0, 0.07, 0.5, 1.0}),
              (Bounds{{0, 1}, {13, 15}, {99, 101}, {199, 200}}));
    // One value that is not a whole percentage removes the bounds of the entire list, not just its
    // own entry.
    EXPECT_EQ(rounding_bounds(std::vector<double>{0.5, 0.333}), std::nullopt);
    EXPECT_EQ(rounding_bounds(std::vector<double>{kThird}), std::nullopt);
    // Far beyond any probability there is no percentage to take.
    EXPECT_EQ(rounding_bounds(std::vector<double>{1e300}), std::nullopt);
}

TEST(DecisionProbability, TheHighestChoice) {
    struct Case {
        std::vector<double> p;
        std::size_t k;
        bool highest;
    };
    const std::vector<Case> cases = {
        {{0.34, 0.33, 0.33}, 1, true},   // t = 67
        {{0.34, 0.33, 0.33}, 0, true},
        {{0.35, 0.33, 0.32}, 1, false},
        {{0.5, 0.49, 0.01}, 1, true},
        {{0.51, 0.49}, 1, false},
        {{0.5, 0.5}, 0, true},
        {{0.5, 0.5}, 1, true},
        {{kThird, 0.5, 1.0 / 6.0}, 0, false},  // not whole percentages, not the largest
        {{kThird, 0.5, 1.0 / 6.0}, 1, true},
        {{1.0}, 0, true},
        {{0.5, 0.5}, 2, false},  // no such position
    };
    // The message reads the first probability, so a case with an empty list would be undefined
    // behaviour here.
    for (const auto& c : cases) {
        EXPECT_EQ(choice_can_be_highest(c.k, c.p), c.highest) << "k " << c.k << " p0 " << c.p[0];
    }
}

// The level is the index, so the expected score is 0.2 + 0.8 + 0.6 + 0.4 = 2.
TEST(DecisionScore, TheWorkedExample) {
    const std::vector<double> p = {0.1, 0.2, 0.4, 0.2, 0.1};
    // The envelope is in units of 1/200 under the condition that the shares add up to 200. The
    // centre is 40 + 160 + 120 + 80 = 400. Moving one half percent from level 4 to level 0 and one
    // from level 3 to level 1 takes off 4 + 2, giving 394, or 1.97; the opposite moves give 406,
    // or 2.03.
    EXPECT_EQ(score_envelope(p), (std::pair<std::int64_t, std::int64_t>{394, 406}));
    struct Case {
        double score;
        bool matches;
    };
    // 1.97 and 2.03 are the ends of the envelope and pass, while 2.035 is past it. 2.0001 lies
    // inside it but has four decimals, so only the tolerance could admit it, and it is too far
    // from 2. 2.0000005 is near enough.
    const std::vector<Case> cases = {
        {2, true},    {2.0000005, true}, {1.97, true},  {2.03, true},  {1.96, false}, {2.04, false},
        {2.035, false}, {2.0001, false},  {2.1, false},  {1.975, true}, {2.025, true}, {-0.0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(score_matches_distribution(p, c.score), c.matches) << c.score;
    EXPECT_EQ(score_mismatch("decision score does not match its probability distribution", p, 2.1).safe_message,
              "decision score does not match its probability distribution (score=2.1, expected=2, "
              "probabilities=[0.1,0.2,0.4,0.2,0.1], rounding_envelope=[1.97,2.03], tolerance=0.000001)");
}

// For two halves the second share can run from 99 to 101 half percents, so scores from 0.495 to
// 0.505 are reachable.
TEST(DecisionScore, EnvelopesAndBoundaries) {
    const std::vector<double> halves = {0.5, 0.5};
    EXPECT_EQ(score_envelope(halves), (std::pair<std::int64_t, std::int64_t>{99, 101}));
    EXPECT_TRUE(score_matches_distribution(halves, 0.5));
    EXPECT_TRUE(score_matches_distribution(halves, 0.505));
    EXPECT_TRUE(score_matches_distribution(halves, 0.495));
    EXPECT_FALSE(score_matches_distribution(halves, 0.52));
    EXPECT_FALSE(score_matches_distribution(halves, 0.506));
    // Exact thirds have no envelope: only the tolerance lets a score through.
    const std::vector<double> thirds = {kThird, kThird, kThird};
    EXPECT_EQ(score_envelope(thirds), std::nullopt);
    EXPECT_TRUE(score_matches_distribution(thirds, 1.0));
    // A score one millionth away sits at the edge of the tolerance and is still accepted.
    EXPECT_TRUE(score_matches_distribution(thirds, 1.000001));
    EXPECT_FALSE(score_matches_distribution(thirds, 1.01));
    // No envelope when the bounds cannot meet one hundred percent, or for no levels.
    EXPECT_EQ(score_envelope(std::vector<double>{0.34, 0.34, 0.34}), std::nullopt);
    EXPECT_EQ(score_envelope(std::vector<double>{}), std::nullopt);
    // A score with more than three decimals passes only by the tolerance.
    const std::vector<double> certain = {0.0, 1.0};
    // A certain second level can be as low as 199 half percents, hence 0.995. 0.9995 lies inside
    // that envelope but has four decimals and misses one by 0.0005, so it fails.
    EXPECT_TRUE(score_matches_distribution(certain, 0.995));
    EXPECT_FALSE(score_matches_distribution(certain, 0.994));
    EXPECT_FALSE(score_matches_distribution(certain, 0.9995));
    EXPECT_TRUE(score_matches_distribution(certain, 1.0000009));
}

TEST(DecisionScore, ScoresTooLargeOrOutsideTheLevelsFailWithoutCounting) {
    // Each of these scaled by 10 (or more) lies far past 2^63: counted in integers it would wrap.
    const std::vector<double> p = {0.1, 0.2, 0.4, 0.2, 0.1};
    for (double score : {1e17, 1e19, 9.3e18, 1e300, std::numeric_limits<double>::max(), -1e19, -1e300,
                         -std::numeric_limits<double>::max(), 9007199254740993.0, 4.5e15}) {
        EXPECT_FALSE(score_matches_distribution(p, score)) << score;
    }
    // Just outside the levels, at the precision of the score, fails; the last level still passes.
    const std::vector<double> top = {0.0, 0.0, 0.0, 0.0, 1.0};
    // The shares cannot pass 200, so the envelope ends exactly at the last level: 4 passes and
    // 4.001 does not, while 3.995 is 799 of 800.
    EXPECT_TRUE(score_matches_distribution(top, 4));
    EXPECT_TRUE(score_matches_distribution(top, 3.995));
    EXPECT_FALSE(score_matches_distribution(top, 4.001));
    EXPECT_FALSE(score_matches_distribution(top, 4.1));
    const std::vector<double> bottom = {1.0, 0.0};
    EXPECT_TRUE(score_matches_distribution(bottom, 0.005));
    EXPECT_FALSE(score_matches_distribution(bottom, -0.001));
    EXPECT_FALSE(score_matches_distribution(bottom, -0.1));
    // The failure prints such a score whole, without an exponent.
    EXPECT_EQ(score_mismatch("m", p, 1e20).safe_message,
              "m (score=100000000000000000000, expected=2, probabilities=[0.1,0.2,0.4,0.2,0.1], "
              "rounding_envelope=[1.97,2.03], tolerance=0.000001)");
}

// Without an envelope the text says none instead of a range. The thirds print with sixteen digits,
// the shortest text that reads back as the same double.
TEST(DecisionScore, MismatchTexts) {
    const auto failure = score_mismatch("decision score does not match its probabilities", std::vector<double>{kThird, kThird, kThird}, -0.5);
    EXPECT_EQ(failure_text(failure),
              "malformed_response: decision score does not match its probabilities (score=-0.5, expected=1, "
              "probabilities=[0.3333333333333333,0.3333333333333333,0.3333333333333333], rounding_envelope=none, "
              "tolerance=0.000001)");
    EXPECT_FALSE(failure.provider_detail || failure.rejected_parameter || failure.customer_owned);
}

// The text is never in exponent form, however small or large the value. The smallest positive
// double, 5e-324, becomes 323 zeros after the point and then a 5.
TEST(DecisionScore, DecimalTexts) {
    struct Case {
        double value;
        std::string text;
    };
    const std::vector<Case> cases = {
        {1.0, "1"},          {0.5, "0.5"},        {1e-7, "0.0000001"},   {0.000001, "0.000001"}, {-2.5, "-2.5"},
        {0.1, "0.1"},        {2.03, "2.03"},      {1e21, "1000000000000000000000"}, {123456.789, "123456.789"},
        {0.0, "0"},          {5e-324, "0." + std::string(323, '0') + "5"},
    };
    for (const auto& c : cases) EXPECT_EQ(decimal_text(c.value), c.text) << c.value;
    // Large values: the shortest digits padded with zeros, not the double's exact expansion.
    EXPECT_EQ(decimal_text(1e300), "1" + std::string(300, '0'));
    EXPECT_EQ(decimal_text(-1e300), "-1" + std::string(300, '0'));
    // Seventeen significant digits and 292 zeros make the 309 digits of the largest double.
    EXPECT_EQ(decimal_text(std::numeric_limits<double>::max()), "17976931348623157" + std::string(292, '0'));
    // The sign of a negative zero is kept.
    EXPECT_EQ(decimal_text(-0.0), "-0");
}

// Values come back in the order of the keys passed in, not in the order of the object, because
// callers match them by position.
TEST(DecisionDistribution, TheNativeProbabilityObject) {
    struct Case {
        std::string name;
        std::string probabilities;
        std::string outcome;
    };
    const std::vector<std::string_view> keys = {"a", "b", "c"};
    const std::string keys_or_total = "malformed_response: " + std::string(kProbabilityKeysOrTotal);
    const std::string bad_probability = "malformed_response: " + std::string(kProbabilityMessage);
    // The order of checks decides the message. Each key is looked up before the number of members
    // is compared, so an object with a, b and d has the right count but still fails on the missing
    // c as a bad probability. With a, b, c and d the probabilities are fine and the extra member
    // is what fails.
    const std::vector<Case> cases = {
        {"in key order", R"({"c":0.2,"a":0.5,"b":0.3})", "0.5,0.3,0.2"},
        {"rounded thirds", R"({"a":0.33,"b":0.33,"c":0.33})", "0.33,0.33,0.33"},
        {"integers", R"({"a":1,"b":0,"c":0})", "1,0,0"},
        {"not an object", R"([0.5,0.3,0.2])", "malformed_response: " + std::string(kNoProbabilityObject)},
        {"null", "null", "malformed_response: " + std::string(kNoProbabilityObject)},
        {"a missing key fails as a probability", R"({"a":0.5,"b":0.5})", bad_probability},
        {"a missing key before an extra one", R"({"a":0.5,"b":0.5,"d":0})", bad_probability},
        {"an extra key", R"({"a":0.5,"b":0.3,"c":0.2,"d":0})", keys_or_total},
        {"a wrong total", R"({"a":0.5,"b":0.3,"c":0.3})", keys_or_total},
        {"a probability above one", R"({"a":1.5,"b":0,"c":0})", bad_probability},
        {"a text", R"({"a":"0.5","b":0.3,"c":0.2})", bad_probability},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Success and failure are reduced to one text, so one comparison covers the values, their
        // order and the failure.
        auto read = distribution(parsed(c.probabilities), keys);
        std::string got;
        if (read) {
            for (double p : *read) got += (got.empty() ? "" : ",") + decimal_text(p);
        } else {
            got = failure_text(read.error());
        }
        EXPECT_EQ(got, c.outcome);
    }
    // With no keys the empty object matches them all, but an empty total is not one, so it still
    // fails.
    EXPECT_FALSE(distribution(parsed("{}"), {}).has_value());
}

// Integers and doubles are different types even for the same number, at any depth. Member order in
// objects is ignored, element order in arrays is not.
TEST(DecisionJson, EqualityByTypeAndValue) {
    struct Case {
        std::string a;
        std::string b;
        bool equal;
    };
    const std::vector<Case> cases = {
        {"1", "1", true},
        {"1", "1.0", false},
        {"1.0", "1e0", true},
        {"-0.0", "0.0", true},
        {"18446744073709551615", "18446744073709551615", true},
        {"\"a\"", "\"a\"", true},
        {"\"a\"", "\"A\"", false},
        {"true", "\"true\"", false},
        {"null", "null", true},
        {"null", "false", false},
        {"[1,[2]]", "[1,[2]]", true},
        {"[1,2]", "[2,1]", false},
        {R"({"a":1,"b":[true]})", R"({"b":[true],"a":1})", true},
        {R"({"a":1})", R"({"a":1,"b":2})", false},
        {R"({"a":1})", R"({"a":1.0})", false},
        {"{}", "[]", false},
    };
    for (const auto& c : cases) {
        // Both directions are compared because a check that only walks the members of one side
        // would accept an object that is a subset of the other.
        EXPECT_EQ(json_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
        EXPECT_EQ(json_equal(parsed(c.b), parsed(c.a)), c.equal) << c.b << " vs " << c.a;
    }
    // The two integer kinds of one value are the same integer.
    EXPECT_TRUE(json_equal(bj::value(std::int64_t{5}), bj::value(std::uint64_t{5})));
    // Converted to unsigned, -1 becomes the same bits as the maximum, so the sign has to be looked
    // at before the values are compared across kinds.
    EXPECT_FALSE(json_equal(bj::value(std::int64_t{-1}), bj::value(std::uint64_t{UINT64_MAX})));
}

// Both builders must leave every flag off and every optional field empty; only the class and the
// message differ between them.
TEST(DecisionFailures, BuiltWithoutFlags) {
    for (const auto& failure : {malformed("m"), wire_failure()}) {
        EXPECT_FALSE(failure.retryable_same_deployment || failure.failover_eligible || failure.customer_owned ||
                     failure.decision_provider_rejected);
        EXPECT_FALSE(failure.rejected_parameter || failure.provider_detail || failure.retry_after_seconds ||
                     failure.refusal_reason || failure.rate_limit_headers);
    }
    EXPECT_EQ(failure_text(wire_failure()), "internal: gateway decision wire contract failed");
    EXPECT_EQ(failure_text(malformed("m")), "malformed_response: m");
}

}  // namespace
}  // namespace qvn::route_decisions
