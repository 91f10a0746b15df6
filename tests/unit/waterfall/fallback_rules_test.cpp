// The failover rules of a rung: rule names, the effective set, and which failures open a rung
// that lists `failover_only_on`.
#include "waterfall/ladder/fallback_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

using errors::FailureClass;
using errors::RefusalReason;
using waterfall::fallback_rules::Eligibility;
using waterfall::wire::DeploymentWire;

// Gives the results names so that a failed comparison prints words instead of numbers.
std::string describe(Eligibility eligibility) {
    switch (eligibility) {
        case Eligibility::unrestricted: return "unrestricted";
        case Eligibility::admitted: return "admitted";
        case Eligibility::barred: return "barred";
    }
    // Reached only by a value outside the three enumerators.
    return "?";
}

// The two kinds of nothing differ: nullopt means the rung has no list and is open to any failure,
// while an empty vector is a list that admits none.
DeploymentWire rung_listing(std::optional<std::vector<std::string>> list) {
    DeploymentWire rung;
    rung.failover_only_on = std::move(list);
    return rung;
}

// A rule name is the class name, and for a refusal also a colon and the reason. A refusal without
// a reason becomes "refusal:unspecified", so it can be listed like the others.
TEST(FailoverRules, RuleNames) {
    struct Case {
        std::optional<RefusalReason> reason;
        FailureClass failure_class;
        std::string name;
    };
    const std::vector<Case> cases = {
        {std::nullopt, FailureClass::timeout, "timeout"},
        {std::nullopt, FailureClass::invalid_request, "invalid_request"},
        {std::nullopt, FailureClass::provider_authentication, "provider_authentication"},
        {std::nullopt, FailureClass::unavailable, "unavailable"},
        {RefusalReason::cbrn, FailureClass::timeout, "timeout"},  // a reason on another class is not read
        {RefusalReason::content_policy, FailureClass::refusal, "refusal:content_policy"},
        {RefusalReason::data_inspection, FailureClass::refusal, "refusal:data_inspection"},
        {RefusalReason::unspecified, FailureClass::refusal, "refusal:unspecified"},
        {std::nullopt, FailureClass::refusal, "refusal:unspecified"},
    };
    // The reason comes before the class in this call, while a rung's list is matched against the
    // single name built from both.
    for (const auto& c : cases)
        EXPECT_EQ(waterfall::fallback_rules::rule_name(c.reason, c.failure_class), c.name) << c.name;
}

// There are 18 entries: twelve class names, of which the bare "refusal" doubles as the wildcard,
// and six names with a reason. The order is checked as well, so a new class or reason belongs at a
// definite place in both lists.
TEST(FailoverRules, EffectiveSetHoldsTwelveClassesTheWildcardAndEveryRefusalReason) {
    const auto& set = waterfall::fallback_rules::FAILOVER_CLASSES;
    const std::vector<std::string> expected = {
        "timeout", "refusal", "throttled", "transport", "guardrail", "unavailable", "provider_quota",
        "empty_completion", "provider_internal", "provider_not_found", "malformed_response",
        "provider_authentication", "refusal:cyber_policy", "refusal:cbrn", "refusal:content_policy",
        "refusal:recitation", "refusal:data_inspection", "refusal:unspecified",
    };
    // Stops the test on a different size, because the loop below uses the same index for both
    // lists.
    ASSERT_EQ(set.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(set[i], expected[i]) << i;
}

// Without a list the rung is open to every class, even internal. With one, the failure's rule
// name, or "refusal" for any refusal, must be listed and must also be in the effective set.
// Example: a refusal without reason becomes "refusal:unspecified"; against a list of just
// "refusal:cbrn" neither this name nor the wildcard is found, so the rung is barred.
TEST(FailoverRules, RungEligibility) {
    struct Case {
        std::string label;
        std::optional<std::vector<std::string>> list;
        FailureClass failure_class;
        std::optional<RefusalReason> reason;
        Eligibility expected;
    };
    using V = std::vector<std::string>;
    // Names are compared as they are: "Timeout", "timeout " and "time" all miss "timeout". Listing
    // "internal", "invalid_request" or "cancelled" does not help either, because these names are
    // not effective.
    const std::vector<Case> cases = {
        {"no list", std::nullopt, FailureClass::timeout, std::nullopt, Eligibility::unrestricted},
        {"no list, internal", std::nullopt, FailureClass::internal, std::nullopt, Eligibility::unrestricted},
        {"empty list, timeout", V{}, FailureClass::timeout, std::nullopt, Eligibility::barred},
        {"empty list, refusal", V{}, FailureClass::refusal, RefusalReason::cbrn, Eligibility::barred},
        {"exact class", V{"timeout"}, FailureClass::timeout, std::nullopt, Eligibility::admitted},
        {"another class", V{"timeout"}, FailureClass::transport, std::nullopt, Eligibility::barred},
        {"one of several", V{"throttled", "transport", "timeout"}, FailureClass::transport, std::nullopt,
         Eligibility::admitted},
        {"internal listed", V{"internal"}, FailureClass::internal, std::nullopt, Eligibility::barred},
        {"invalid_request listed", V{"invalid_request"}, FailureClass::invalid_request, std::nullopt,
         Eligibility::barred},
        {"cancelled listed", V{"cancelled"}, FailureClass::cancelled, std::nullopt, Eligibility::barred},
        {"case matters", V{"Timeout"}, FailureClass::timeout, std::nullopt, Eligibility::barred},
        {"trailing space matters", V{"timeout "}, FailureClass::timeout, std::nullopt, Eligibility::barred},
        {"prefix is not a match", V{"time"}, FailureClass::timeout, std::nullopt, Eligibility::barred},
        {"wildcard refusal", V{"refusal"}, FailureClass::refusal, RefusalReason::content_policy,
         Eligibility::admitted},
        {"wildcard refusal without reason", V{"refusal"}, FailureClass::refusal, std::nullopt,
         Eligibility::admitted},
        {"exact refusal reason", V{"refusal:content_policy"}, FailureClass::refusal, RefusalReason::content_policy,
         Eligibility::admitted},
        {"other refusal reason", V{"refusal:cbrn"}, FailureClass::refusal, RefusalReason::content_policy,
         Eligibility::barred},
        {"no reason is unspecified", V{"refusal:unspecified"}, FailureClass::refusal, std::nullopt,
         Eligibility::admitted},
        {"no reason is not another reason", V{"refusal:cbrn"}, FailureClass::refusal, std::nullopt,
         Eligibility::barred},
        {"wildcard is for refusals only", V{"refusal"}, FailureClass::throttled, std::nullopt,
         Eligibility::barred},
        {"reason names alone do not match", V{"content_policy"}, FailureClass::refusal,
         RefusalReason::content_policy, Eligibility::barred},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe(waterfall::fallback_rules::rung_eligibility(rung_listing(c.list), c.reason, c.failure_class)),
                  describe(c.expected))
            << c.label;
}

TEST(FailoverRules, EveryClassListedOpensTheRungOnlyWhenItsNameIsEffective) {
    // The position in this list equals the enum value, so both loops need the classes to be
    // numbered from zero without gaps.
    std::vector<std::string> every_name;
    for (std::size_t i = 0; i < errors::kFailureClassCount; ++i)
        every_name.emplace_back(errors::failure_class_name(static_cast<FailureClass>(i)));
    // These seven are the classes whose names are absent from FAILOVER_CLASSES. A class added to
    // the enum is expected to open the rung unless it is put here.
    const std::vector<FailureClass> never = {
        FailureClass::invalid_request, FailureClass::unsupported_capability, FailureClass::authentication,
        FailureClass::authorization,   FailureClass::quota_exceeded,         FailureClass::cancelled,
        FailureClass::internal,
    };
    // The list holds bare class names only, so refusals with any reason get in through the
    // wildcard.
    const auto rung = rung_listing(every_name);
    for (std::size_t i = 0; i < errors::kFailureClassCount; ++i) {
        const auto failure_class = static_cast<FailureClass>(i);
        const bool opens = std::ranges::find(never, failure_class) == never.end();
        // The loop takes one step beyond the last reason, and that step stands for no reason at
        // all. Running the reasons over every class also shows that a reason changes nothing on a
        // class other than refusal.
        for (std::size_t r = 0; r <= errors::kRefusalReasonCount; ++r) {
            const auto reason = r < errors::kRefusalReasonCount ? std::optional(static_cast<RefusalReason>(r))
                                                                : std::nullopt;
            EXPECT_EQ(describe(waterfall::fallback_rules::rung_eligibility(rung, reason, failure_class)),
                      describe(opens ? Eligibility::admitted : Eligibility::barred))
                << every_name[i] << " reason " << r;
        }
    }
}

}  // namespace
}  // namespace qvn
