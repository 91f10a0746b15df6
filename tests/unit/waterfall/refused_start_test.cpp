// Every start_attempt reply the ladder refuses, and an admission whose retry limits it refuses,
// writes one diagnostic line naming the method, the member at fault and what was wrong with it.
#include "waterfall/ladder/ladder.hpp"

#include "json/reader.hpp"
#include "ladder_test_support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace qvn::waterfall {
namespace {

using namespace testing;
using errors::FailureClass;

// "method member: problem" of each refusal line.
std::vector<std::string> refusals(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        // A line may carry text in front of its JSON object, so parsing starts at the first brace.
        // Lines that do not parse to an object are passed over.
        auto value = json::parse(std::string_view(line).substr(line.find('{')));
        if (!value || !value->is_object()) continue;
        const auto& o = value->get_object();
        // The ladder may write other diagnostics during a run; only refusals are compared.
        if (o.at("event").as_string() != "control_plane_reply_refused") continue;
        // When the fault lies in the reply as a whole the member is empty, which gives
        // "start_attempt : ..." with a space before the colon, as several expected lines below
        // have it.
        out.push_back(std::string(o.at("method").as_string()) + " " + std::string(o.at("member").as_string()) + ": " +
                      std::string(o.at("problem").as_string()));
    }
    return out;
}

// Passes the numbers on unchecked, so a test can build a backoff that admission must refuse.
request_policy::Backoff backoff(std::uint64_t base, std::uint64_t max, double multiplier) {
    request_policy::Backoff out;
    out.exponential = request_policy::Exponential{base, max, multiplier};
    return out;
}

TEST(RefusedStartAttempt, EachRefusalNamesWhatTheReplyGotWrong) {
    struct Case {
        std::string name;
        std::function<void(Request&)> set;
        std::vector<std::string> lines;
    };
    // The default route has rungs 0 to 2, so depth 3 is the first one beyond it. In the "not JSON"
    // case the object fills columns 1 to 38 and a space follows, so the stray text starts at
    // column 40. Cases that expect an "admit" line script no reply, because the refusal concerns
    // the limits and not an answer from the control plane.
    const std::vector<Case> cases = {
        {"attempt id of the wrong type", [](Request& r) { r.starts_with({R"({"attempt_id":7,"route_depth":0})"}); },
         {"start_attempt attempt_id: expected a string, found an integer"}},
        {"no attempt id", [](Request& r) { r.starts_with({R"({"route_depth":0})"}); },
         {"start_attempt attempt_id: missing"}},
        {"no route depth", [](Request& r) { r.starts_with({R"({"attempt_id":"att_1"})"}); },
         {"start_attempt route_depth: missing"}},
        {"a key given twice", [](Request& r) { r.starts_with({R"({"attempt_id":"a","attempt_id":"b"})"}); },
         {"start_attempt : duplicate key `attempt_id` at line 1 column 33"}},
        {"not JSON", [](Request& r) { r.starts_with({R"({"attempt_id":"att_1","route_depth":0} trailing)"}); },
         {"start_attempt : not JSON: trailing characters at line 1 column 40"}},
        {"a rung beyond the route", [](Request& r) { r.starts_with({reserve("att_1", 3)}); },
         {"start_attempt route_depth: beyond the admission's route"}},
        {"a failover-only rung first",
         [](Request& r) {
             // Rung 1 is open only to a failover after a transport failure. Here it is reserved
             // for the very first attempt, with no failure before it. The changed route has to be
             // assigned to the context again.
             r.route[1].failover_only_on = std::vector<std::string>{"transport"};
             r.context.route = r.route;
             r.starts_with({reserve("att_1", 1)});
         },
         {"start_attempt route_depth: names a failover-only rung outside its rules"}},
        {"beyond the physical cap",
         [](Request& r) {
             // The cap allows one attempt. The first fails with both retry and failover permitted,
             // so the ladder asks for another, and the reservation of "att_2" is the second
             // attempt, one more than the cap.
             r.context.physical_route_cap = 1;
             r.starts_with({reserve("att_1", 0), reserve("att_2", 0)});
             r.script->add(failed_with(failure_of(FailureClass::transport, "reset", true, true)));
         },
         {"start_attempt : reserves an attempt beyond the request's attempt budget"}},
        {"too many attempts admitted", [](Request& r) { r.context.maximum_total_attempts = 9; },
         {"admit maximum_total_attempts: out of range: expected 1 to 8"}},
        {"no same-deployment attempt admitted", [](Request& r) { r.context.maximum_same_deployment_attempts = 0; },
         {"admit maximum_same_deployment_attempts: out of range: expected 1 to 4"}},
        {"a physical cap of five", [](Request& r) { r.context.physical_route_cap = 5; },
         {"admit physical_route_cap: out of range: expected 1 to 4"}},
        {"a backoff base above its ceiling",
         [](Request& r) { r.context.backoff = backoff(10'001, 60'000, 2); },
         {"admit backoff.base_delay_ms: out of range: expected 1 to 10000"}},
        {"a backoff multiplier that is no number",
         [](Request& r) {
             // Every ordered comparison with NaN is false, so a range check that only looked for
             // values below 1 or above 4 would accept it. This case pins that it is refused.
             r.context.backoff = backoff(100, 1000, std::nan(""));
         },
         {"admit backoff.multiplier: out of range: expected 1 to 4"}},
        {"a backoff maximum below its base",
         [](Request& r) { r.context.backoff = backoff(2000, 1000, 2); },
         {"admit backoff.max_delay_ms: out of range: expected base_delay_ms to 60000"}},
        {"an exhausted reply", [](Request& r) { r.starts_with({R"({"exhausted":true})"}); }, {}},
        {"an attempt that completes",
         [](Request& r) {
             // A counterpart to the refusals: a valid reservation whose attempt settles with a
             // completed event must write no refusal line at all.
             r.starts_with({reserve("att_1", 0)});
             SettledAttempt settled;
             settled.events.push_back(events::Event::Completed{});
             r.script->add(std::move(settled));
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own request, so the captured lines, the replies and the limits of one
        // case cannot reach the next.
        Request request;
        c.set(request);
        // The result is left unused because only the diagnostics matter here; run() itself still
        // fails the test if the ladder throws.
        request.run();
        // The full list is compared, so a second refusal line for the same fault fails the case as
        // surely as a missing one.
        EXPECT_EQ(refusals(request.diag.lines()), c.lines);
    }
}

}  // namespace
}  // namespace qvn::waterfall
