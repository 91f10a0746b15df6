// What the decision routes add to the single-answer flow before the attempt loop: the admission
// argument with the client address, and the record refused unless it speaks the route's wire.
#include "routes/decision/decision_routes.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn::route_decisions {
namespace decision_routes_test {

// The argument is compared as exact text, so member order and escaping count as much as the
// values. The app's title and agent come out of the request headers, and a header that is not
// there is written as null instead of being left out.
TEST(DecisionAdmissionArgument, KeyBodyClientAddressThenAppIdentity) {
    http::Headers headers{{"x-title", "My App"}, {"user-agent", "ua/1"}};
    EXPECT_EQ(admission_argument("k", "not json \"q\"", std::string("10.0.0.2"), headers),
              R"({"raw_key":"k","body":"not json \"q\"","client_ip":"10.0.0.2","app_referer":null,)"
              R"("app_title":"My App","user_agent":"ua/1","originator":null})");
    // An empty body stays the empty string, while a client address that is not known becomes null,
    // so the two cases remain distinct in the record.
    EXPECT_EQ(admission_argument("k", "", std::nullopt, {}),
              R"({"raw_key":"k","body":"","client_ip":null,"app_referer":null,"app_title":null,)"
              R"("user_agent":null,"originator":null})");
}

TEST(DecisionAdmissionWire, ARecordOfTheOtherWireIsRefused) {
    const std::string route =
        R"([{"provider":"p","deployment_id":"d","dialect":"veltrane_orbitalis","url":"http://x.test/",)"
        R"("headers":{},"model_id":"m","timeout_seconds":2,"upstream_payload":{},"idempotency_key":"i"}])";
    // Builds the same one-rung record for every case, so the wire member is the one thing that
    // differs. An empty wire would leave that member out.
    auto record = [&](std::string wire) {
        std::string text = R"({"request_id":"r","alias":"a","alias_revision_id":"v","exact_model_id":"e",)"
                           R"("route_reason":"primary","route":)" + route +
                           R"(,"maximum_total_attempts":1,"maximum_same_deployment_attempts":1)";
        if (!wire.empty()) text += R"(,"wire":")" + wire + "\"";
        return *json::parse(text + "}");
    };
    struct Case {
        std::string record_wire;
        DecisionWire route_wire;
        bool read;
    };
    // Each wire is accepted on its own route and refused on the other. The last row shows that the
    // spelling is matched by case: "OpenAI" is not "openai".
    const std::vector<Case> cases = {
        {"orbitalis", DecisionWire::orbitalis, true},
        {"openai", DecisionWire::openai, true},
        {"orbitalis", DecisionWire::openai, false},
        {"openai", DecisionWire::orbitalis, false},
        {"OpenAI", DecisionWire::openai, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record_wire + " on " + std::string(wire_name(c.route_wire)));
        auto read = read_for_wire(record(c.record_wire), c.route_wire);
        EXPECT_EQ(read.has_value(), c.read);
        if (read) {
            EXPECT_EQ(read->wire, c.route_wire);
        }
    }
}

}  // namespace
}  // namespace qvn::route_decisions
