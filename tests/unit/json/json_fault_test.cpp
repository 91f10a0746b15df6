// Placing a refused reply's fault: the member path and the problem taken from the readers' texts,
// and the one diagnostic line that tells the host.
#include "json/fault.hpp"
#include "json/fields.hpp"
#include "json/record.hpp"
#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <functional>
#include <string>
#include <vector>

namespace qvn {
namespace {

// Each case builds a fault through one of the entry points and states the split it expects. A text
// such as "invalid type for `stream`: expected a boolean, found a string" gives the member stream
// and the words after the colon as the problem, while a text that names no key leaves the member
// empty and is kept whole.
TEST(ReplyFault, ReaderTextsArePlacedWithoutTheirValues) {
    struct Case {
        std::string name;
        // The fault is built by a call, so cases that start from a reader's text and cases that
        // nest paths with within fit one table.
        std::function<json::Fault()> make;
        std::string member;
        std::string problem;
    };
    // Two refusals by the same reader part ways here. The value -1 is an integer outside the
    // range, so its problem starts with "out of range", since "expected an integer, found an
    // integer" would tell the host nothing. The value 1.5 is of another kind and keeps "found a
    // number".
    const std::vector<Case> cases = {
        {"missing field", [] { return json::fault_of("missing field `alias`"); }, "alias", "missing"},
        {"wrong type", [] { return json::fault_of("invalid type for `stream`: expected a boolean, found a string"); },
         "stream", "expected a boolean, found a string"},
        {"null where required",
         [] { return json::fault_of("invalid type for `url`: expected a string, found null"); }, "url",
         "expected a string, found null"},
        {"integer out of range",
         [] { return json::fault_of(json::invalid_type("physical_route_cap", "an integer from 0 to 4294967295",
                                                       boost::json::value(-1))); },
         "physical_route_cap", "out of range: expected an integer from 0 to 4294967295"},
        {"fraction where an integer is due",
         [] { return json::fault_of(json::invalid_type("n", "an integer from 0 to 5", boost::json::value(1.5))); },
         "n", "expected an integer from 0 to 5, found a number"},
        {"the record itself", [] { return json::fault_of("invalid length 3, expected at least 11 elements"); }, "",
         "invalid length 3, expected at least 11 elements"},
        {"a nested reader's own key",
         [] { return json::fault_in("backoff", "missing field `base_delay_ms`"); }, "backoff",
         "missing field `base_delay_ms`"},
        {"a nested reader naming the member itself",
         [] {
             // The text names the same member that fault_in is given, so the name is taken off and
             // only the problem stays. In the backoff case the text names an inner key, which must
             // stay in the problem because the member does not show it.
             return json::fault_in("output_guardrail",
                                   "invalid type for `output_guardrail`: expected a string, found an integer");
         },
         "output_guardrail", "expected a string, found an integer"},
        {"a rung of a route",
         [] { return json::within("route", json::within("[1]", json::fault_of("missing field `url`"))); },
         "route[1].url", "missing"},
        {"a record within nothing", [] { return json::within("", json::fault_of("missing field `url`")); }, "url",
         "missing"},
        {"a problem found after reading", [] { return json::fault_at("route_depth", "beyond the admission's route"); },
         "route_depth", "beyond the admission's route"},
        {"not JSON", [] { return json::unreadable("trailing characters at line 1 column 3"); }, "",
         "not JSON: trailing characters at line 1 column 3"},
        {"a key given twice", [] { return json::unreadable("duplicate key `action` at line 1 column 20"); }, "",
         "duplicate key `action` at line 1 column 20"},
    };
    for (const auto& c : cases) {
        auto fault = c.make();
        EXPECT_EQ(fault.member, c.member) << c.name;
        EXPECT_EQ(fault.problem, c.problem) << c.name;
    }
}

// Assign takes a destination name, a target and a result, and can be chained. Two kinds of error
// reach it: a plain text, and a Fault that already has a member of its own.
TEST(ReplyFault, AssignKeepsTheTextAndPlacesTheFirstFailure) {
    json::Assign assign;
    std::string out;
    std::expected<std::string, std::string> failed_nested = std::unexpected(std::string("missing field `query`"));
    std::expected<std::string, json::Fault> placed = std::unexpected(json::fault_of("missing field `url`"));
    // Both results have failed, and the first one stays. Its error is a plain text, so the member
    // is just the name given here, web_search, and the inner key query remains in the text alone.
    assign("web_search", out, std::move(failed_nested))("route[0]", out, std::move(placed));
    ASSERT_FALSE(assign.ok());
    EXPECT_EQ(assign.error(), "missing field `query`");
    EXPECT_EQ(assign.fault().member, "web_search");

    json::Assign own;
    // A Fault's own member is joined to the destination name, so route[0] and url become
    // route[0].url. The text from error() does not gain the path.
    own("route[0]", out, std::expected<std::string, json::Fault>(std::unexpected(json::fault_of("missing field `url`"))));
    EXPECT_EQ(own.fault().member, "route[0].url");
    EXPECT_EQ(own.error(), "missing field `url`");
}

TEST(ReplyFault, OneLineNamesTheMethodTheMemberAndTheProblem) {
    test::DiagCapture diag;
    json::write_refused_reply("admit", json::within("route[1]", json::fault_of("missing field `timeout_seconds`")));
    ASSERT_EQ(diag.lines.size(), 1u);
    // The whole line is compared, with its prefix, key order and closing newline, because the host
    // reads it as one record.
    EXPECT_EQ(diag.lines[0],
              "qvn-gateway-native: "
              R"({"event":"control_plane_reply_refused","method":"admit","member":"route[1].timeout_seconds","problem":"missing"})"
              "\n");
}

}  // namespace
}  // namespace qvn
