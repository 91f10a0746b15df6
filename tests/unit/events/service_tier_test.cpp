/*
 * Checks how the service tiers reported during a response are folded into one verdict. Each report
 * is passed to observe(), which maps it through the same names as normalize_tier() and updates
 * tier and state. A tier is present only while the state is consistent. Conflicting and
 * unrecognized are both final: whichever is reached first stays.
 */
#include "json/reader.hpp"
#include "events/service_tier.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qvn;
using service_tier::ServiceTierObservation;
using State = ServiceTierObservation::State;

// Null and missing reports leave the verdict as it was. Names are compared after normalizing, so
// "fast" followed by "priority" agrees on "priority", while "default" followed by "flex"
// conflicts, and another "default" does not undo that.
TEST(ServiceTierObservation, ReportsFoldIntoOneVerdict) {
    struct Case {
        const char* rule;
        std::vector<const char*> reports;  // JSON texts; nullptr: member missing
        std::optional<std::string_view> tier;
        State state;
    };
    const std::vector<Case> cases = {
        {"nothing reported", {}, std::nullopt, State::unobserved},
        {"only nulls and missing", {"null", nullptr, "null"}, std::nullopt, State::unobserved},
        {"fast then priority", {R"("fast")", R"("priority")"}, "priority", State::consistent},
        {"standard then default", {R"("standard")", R"("default")"}, "default", State::consistent},
        {"flex", {R"("flex")", "null"}, "flex", State::consistent},
        {"default then flex conflicts", {R"("default")", R"("flex")"}, std::nullopt, State::conflicting},
        {"conflict is final", {R"("default")", R"("flex")", R"("default")"}, std::nullopt, State::conflicting},
        {"a number is unrecognized", {"5"}, std::nullopt, State::unrecognized},
        {"unknown text is unrecognized and final", {R"("scale")", R"("flex")"}, std::nullopt, State::unrecognized},
        {"unrecognized after a tier", {R"("flex")", R"("auto")"}, std::nullopt, State::unrecognized},
        {"unrecognized does not turn into conflict", {R"("auto")", R"("flex")", R"("default")"}, std::nullopt,
         State::unrecognized},
        {"conflict does not turn into unrecognized", {R"("flex")", R"("priority")", "true"}, std::nullopt,
         State::conflicting},
        {"case matters", {R"("Default")"}, std::nullopt, State::unrecognized},
    };
    for (const auto& c : cases) {
        ServiceTierObservation observation;
        for (const char* report : c.reports) {
            if (!report) {
                // A missing member is passed as a null pointer, whereas the text "null" goes
                // through the parser and arrives as a JSON value. Both must count as no report.
                observation.observe(nullptr);
                continue;
            }
            // The parsed value ends with this iteration, but tier is read after the loop, so the
            // observation must not keep a view into the report.
            auto value = json::parse(report);
            ASSERT_TRUE(value) << report;
            observation.observe(&*value);
        }
        EXPECT_EQ(observation.tier, c.tier) << c.rule;
        EXPECT_EQ(observation.state, c.state) << c.rule;
    }
}

// "standard" and "fast" are aliases of "default" and "priority". Unknown names and the empty
// string give no tier.
TEST(ServiceTierObservation, NormalizeTable) {
    EXPECT_EQ(service_tier::normalize_tier("default"), "default");
    EXPECT_EQ(service_tier::normalize_tier("standard"), "default");
    EXPECT_EQ(service_tier::normalize_tier("priority"), "priority");
    EXPECT_EQ(service_tier::normalize_tier("fast"), "priority");
    EXPECT_EQ(service_tier::normalize_tier("flex"), "flex");
    EXPECT_EQ(service_tier::normalize_tier("scale"), std::nullopt);
    EXPECT_EQ(service_tier::normalize_tier(""), std::nullopt);
}
