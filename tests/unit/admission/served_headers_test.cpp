// The served headers: their order, and the conditional ones.
#include "admission/admission.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

using admission::HeaderList;
using admission::ServedFacts;

// Builds the admission that all the cases share, with a route of two rungs. The first rung names
// its own exact model, acme/m-1-2025, which differs from the admission's acme/m-1, so the expected
// canonical model shows which of the two was used. The second rung sets neither an exact model nor
// the zdr flag.
admission::Admission two_rungs() {
    admission::Admission a;
    a.request_id = "req_1";
    a.alias = "fast";
    a.alias_revision_id = "rev_9";
    a.exact_model_id = "acme/m-1";
    a.route_reason = "primary";
    waterfall::wire::DeploymentWire first;
    first.provider = "acme";
    first.deployment_id = "dep_a";
    first.exact_model_id = "acme/m-1-2025";
    first.zdr_constrained = true;
    waterfall::wire::DeploymentWire second;
    second.provider = "other";
    second.deployment_id = "dep_b";
    a.route = {first, second};
    return a;
}

// ServedFacts is filled by position: the route depth, the flag behind x-gateway-replay-repair,
// then the flag behind x-gateway-warning. The rows {12, false, true} and {UINT64_MAX, true, false}
// tell the two flags apart, since each expects only one of the headers.
TEST(ServedHeaders, OrderAndConditionalHeaders) {
    struct Case {
        std::string name;
        // The optional separates two inputs: nullopt leaves x-client-request-id out, while an
        // empty string still yields the header with an empty value.
        std::optional<std::string_view> client_request_id;
        ServedFacts facts;
        HeaderList expected;
    };
    // The depth selects a rung of the route, so 0 and 1 hit one and 2 is the first value past the
    // end. Past the end the provider and deployment headers stay in the list with empty values,
    // the canonical model falls back to acme/m-1, and the depth is written as given. UINT64_MAX
    // must come out as unsigned decimal; a signed conversion would print -1.
    const std::vector<Case> cases = {
        {"first rung, everything",
         "client-7",
         {0, true, true},
         {{"x-request-id", "req_1"},
          {"x-gateway-alias", "fast"},
          {"x-gateway-alias-revision", "rev_9"},
          {"x-client-request-id", "client-7"},
          {"x-gateway-canonical-model", "acme/m-1-2025"},
          {"x-gateway-provider", "acme"},
          {"x-gateway-deployment", "dep_a"},
          {"x-gateway-route-depth", "0"},
          {"x-gateway-route-reason", "primary"},
          {"x-gateway-zdr-constrained", "true"},
          {"x-gateway-replay-repair", "encrypted_reasoning_stripped"},
          {"x-gateway-warning", "empty_completion"}}},
        {"second rung: empty exact model falls back, no zdr",
         std::nullopt,
         {1, false, false},
         {{"x-request-id", "req_1"},
          {"x-gateway-alias", "fast"},
          {"x-gateway-alias-revision", "rev_9"},
          {"x-gateway-canonical-model", "acme/m-1"},
          {"x-gateway-provider", "other"},
          {"x-gateway-deployment", "dep_b"},
          {"x-gateway-route-depth", "1"},
          {"x-gateway-route-reason", "primary"}}},
        {"beyond the last rung",
         std::nullopt,
         {12, false, true},
         {{"x-request-id", "req_1"},
          {"x-gateway-alias", "fast"},
          {"x-gateway-alias-revision", "rev_9"},
          {"x-gateway-canonical-model", "acme/m-1"},
          {"x-gateway-provider", ""},
          {"x-gateway-deployment", ""},
          {"x-gateway-route-depth", "12"},
          {"x-gateway-route-reason", "primary"},
          {"x-gateway-warning", "empty_completion"}}},
        {"an empty client request id is still given",
         "",
         {2, false, false},
         {{"x-request-id", "req_1"},
          {"x-gateway-alias", "fast"},
          {"x-gateway-alias-revision", "rev_9"},
          {"x-client-request-id", ""},
          {"x-gateway-canonical-model", "acme/m-1"},
          {"x-gateway-provider", ""},
          {"x-gateway-deployment", ""},
          {"x-gateway-route-depth", "2"},
          {"x-gateway-route-reason", "primary"}}},
        {"largest depth",
         std::nullopt,
         {UINT64_MAX, true, false},
         {{"x-request-id", "req_1"},
          {"x-gateway-alias", "fast"},
          {"x-gateway-alias-revision", "rev_9"},
          {"x-gateway-canonical-model", "acme/m-1"},
          {"x-gateway-provider", ""},
          {"x-gateway-deployment", ""},
          {"x-gateway-route-depth", "18446744073709551615"},
          {"x-gateway-route-reason", "primary"},
          {"x-gateway-replay-repair", "encrypted_reasoning_stripped"}}},
    };
    const auto admission = two_rungs();
    // The list is compared as a whole, so an extra header fails a row just as a missing one does.
    for (const auto& c : cases) EXPECT_EQ(admission::served_headers(admission, c.client_request_id, c.facts), c.expected) << c.name;
}

}  // namespace
}  // namespace qvn
