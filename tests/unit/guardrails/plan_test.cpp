// The output plan and its checks, the two guardrail failures, and the decision line.
#include "guardrails/plan.hpp"
#include "json/reader.hpp"
#include "support/diag_capture.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

namespace bj = boost::json;
using guardrails::plan::OutputPlan;
using guardrails::plan::PlanCheck;

// A parse failure is reported by EXPECT and a null value is returned, since ASSERT cannot be used
// in a function with a return value. Null also reads as "refused", so without the EXPECT a typo in
// a refusal case would pass.
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

// Blank ids stay visible as empty places: a plan with no ids prints "[||]", and a check without id
// and capability prints "(block,pii,,,250)". Defaults can thus be told from values.
std::string describe(const OutputPlan& p) {
    std::string out = (p.protected_ ? "protected " : "open ") + std::to_string(p.max_response_bytes) + " [" +
                      p.policy_id + "|" + p.organization_id + "|" + p.identity_id + "]";
    for (const auto& c : p.checks)
        out += " (" + c.action + "," + c.adapter_id + "," + c.check_id + "," + c.capability + "," +
               std::to_string(c.timeout_ms) + ")";
    return out;
}

// Plans and checks can each be an object or an array, and the two forms may be mixed. In objects
// the protected flag, the ids, check_id and capability may be left out; arrays need all their
// places, six for a plan and five for a check.
TEST(OutputPlanReader, FormsDefaultsAndRefusals) {
    struct Case {
        std::string text;
        std::string expected;  // "refused" when it cannot be read
    };
    // Leaving out an optional key gives its default, but an explicit null is refused. Numbers must
    // be unsigned integers that fit 64 bits: 18446744073709551615 is accepted, while one more, -1,
    // 4096.0 and "4096" are not. Unknown keys are ignored and the action is not checked, so
    // "whatever" is read as it stands.
    const std::vector<Case> cases = {
        {R"({"max_response_bytes":4096,"checks":[]})", "open 4096 [||]"},
        {R"({"checks":[],"max_response_bytes":0,"protected":true,"policy_id":"pol","organization_id":"org","identity_id":"id","extra":{"x":null}})",
         "protected 0 [pol|org|id]"},
        {R"({"max_response_bytes":18446744073709551615,"checks":[{"action":"block","adapter_id":"pii","timeout_ms":250,"future":1}]})",
         "open 18446744073709551615 [||] (block,pii,,,250)"},
        {R"({"max_response_bytes":1,"checks":[{"action":"whatever","adapter_id":"a","check_id":"c1","capability":"pii","timeout_ms":0}]})",
         "open 1 [||] (whatever,a,c1,pii,0)"},
        {R"([true,4096,"pol","org","id",[]])", "protected 4096 [pol|org|id]"},
        {R"([false,10,"","","",[["modify","a","c","cap",5]]])", "open 10 [||] (modify,a,c,cap,5)"},
        {R"({"max_response_bytes":10,"checks":[["allow","a","","",1]]})", "open 10 [||] (allow,a,,,1)"},
        // Refusals.
        {R"({"max_response_bytes":4096})", "refused"},
        {R"({"max_response_bytes":4096,"checks":null})", "refused"},
        {R"({"max_response_bytes":4096,"checks":[],"protected":null})", "refused"},
        {R"({"max_response_bytes":4096,"checks":[],"policy_id":null})", "refused"},
        {R"({"max_response_bytes":4096,"checks":[],"identity_id":7})", "refused"},
        {R"({"max_response_bytes":4096,"checks":[],"protected":"true"})", "refused"},
        {R"({"max_response_bytes":-1,"checks":[]})", "refused"},
        {R"({"max_response_bytes":4096.0,"checks":[]})", "refused"},
        {R"({"max_response_bytes":"4096","checks":[]})", "refused"},
        {R"({"max_response_bytes":18446744073709551616,"checks":[]})", "refused"},
        {R"({"max_response_bytes":1,"checks":[{"action":"block","adapter_id":"a","timeout_ms":1.5}]})", "refused"},
        {R"({"max_response_bytes":1,"checks":[{"action":"block","adapter_id":"a"}]})", "refused"},
        {R"({"max_response_bytes":1,"checks":[{"action":"block","adapter_id":"a","timeout_ms":1,"check_id":null}]})",
         "refused"},
        {R"({"max_response_bytes":1,"checks":[null]})", "refused"},
        {R"({"max_response_bytes":1,"checks":{}})", "refused"},
        {R"({"max_response_bytes":1,"checks":[["block","a","","",1,2]]})", "refused"},
        {R"({"max_response_bytes":1,"checks":[["block","a","",""]]})", "refused"},
        {R"([true,4096])", "refused"},
        {R"([true,4096,"","","",[],1])", "refused"},
        {R"("plan")", "refused"},
        {"null", "refused"},
    };
    for (const auto& c : cases) {
        auto read = guardrails::plan::read_plan(parsed(c.text));
        EXPECT_EQ(read ? describe(*read) : std::string("refused"), c.expected) << c.text;
    }
}

// With several keys missing, the error names the first by declaration. An empty object lacks both
// required plan keys and reports max_response_bytes; an empty check lacks three and reports
// action.
TEST(OutputPlanReader, MissingKeysAreNamedInDeclarationOrder) {
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {R"({})", "missing field `max_response_bytes`"},
        {R"({"max_response_bytes":1})", "missing field `checks`"},
        {R"({"max_response_bytes":1,"checks":[{}]})", "missing field `action`"},
        {R"({"max_response_bytes":1,"checks":[{"action":"a","timeout_ms":1}]})", "missing field `adapter_id`"},
        {R"({"max_response_bytes":1,"checks":[{"action":"a","adapter_id":"b"}]})", "missing field `timeout_ms`"},
    };
    for (const auto& c : cases) {
        auto read = guardrails::plan::read_plan(parsed(c.text));
        // ASSERT is required here because calling error() on a result that holds a value is
        // undefined behaviour.
        ASSERT_FALSE(read.has_value()) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(GuardrailFailures, CarryOnlyTheirClassAndMessage) {
    struct Case {
        errors::Failure failure;
        std::string message;
    };
    const std::vector<Case> cases = {
        {guardrails::plan::block_failure(), "The request was blocked by a gateway guardrail."},
        {guardrails::plan::error_failure(), "A gateway guardrail could not complete this request."},
    };
    for (const auto& c : cases) {
        const auto& f = c.failure;
        EXPECT_EQ(f.failure_class, errors::FailureClass::guardrail);
        EXPECT_EQ(f.safe_message, c.message);
        // The flags are joined with "or", so a single one set to true fails the check. A guardrail
        // result must not lead to a retry or to failover to another deployment.
        EXPECT_FALSE(f.retryable_same_deployment || f.failover_eligible || f.customer_owned ||
                     f.decision_provider_rejected);
        // The optional fields are tested for presence, not for their value: even a retry delay of
        // 0 would count as set.
        EXPECT_FALSE(f.rejected_parameter || f.provider_detail || f.retry_after_seconds || f.refusal_reason ||
                     f.rate_limit_headers);
        auto shown = f.public_error();
        // Both failures look alike to the client in status and code, so a check that could not
        // complete differs from a block by its message alone.
        EXPECT_EQ(shown.status_code, 400);
        EXPECT_EQ(shown.code, "content_filter");
    }
}

TEST(GuardrailDecisionLine, OneLineWithKeysInOrder) {
    OutputPlan plan;
    plan.policy_id = "pol_1";
    plan.organization_id = "org_1";
    // An empty id must still be written as "", in contrast to the null written for the check
    // fields when there is no check.
    plan.identity_id = "";
    PlanCheck check;
    check.action = "block";
    check.adapter_id = "pii";
    check.check_id = "chk_1";
    check.capability = "pii_detection";
    // This check keeps the default check_id and capability, which must come out as empty strings
    // and not as null.
    PlanCheck bare;
    bare.action = "modify";
    bare.adapter_id = "pii";

    using std::chrono::nanoseconds;
    struct Case {
        // A null pointer stands for a decision made without a particular check; check_id and
        // capability are then written as null.
        const PlanCheck* check;
        // The recorded action is passed separately and may differ from the configured one: a
        // "block" check is logged as "error", and the bare "modify" check as "allow".
        std::string action;
        nanoseconds latency;
        std::string line;
    };
    // The prefix is spelled out instead of taken from the diagnostics constant, so a change to the
    // line's start fails this test.
    const std::string head =
        R"(qvn-gateway-native: {"event":"guardrail_decision","policy_id":"pol_1","organization_id":"org_1","identity_id":"",)";
    // Nanoseconds come out as fractional milliseconds: 1,500,000 ns gives 1.5 and 7 ns gives 7e-6.
    // Whole values keep a decimal, as in 0.0 and 3000.0, so the field stays a floating-point
    // number for readers.
    const std::vector<Case> cases = {
        {&check, "block", nanoseconds(1'500'000), head + R"("check_id":"chk_1","capability":"pii_detection","action":"block","latency_ms":1.5})" "\n"},
        {&check, "error", nanoseconds(0), head + R"("check_id":"chk_1","capability":"pii_detection","action":"error","latency_ms":0.0})" "\n"},
        // (2 + 0.00025) × 1000 in doubles, as the formula computes it.
        {&bare, "allow", nanoseconds(2'000'250'000), head + R"("check_id":"","capability":"","action":"allow","latency_ms":2000.2499999999998})" "\n"},
        {nullptr, "block", nanoseconds(7), head + R"("check_id":null,"capability":null,"action":"block","latency_ms":7e-6})" "\n"},
        {nullptr, "allow", nanoseconds(3'000'000'000), head + R"("check_id":null,"capability":null,"action":"allow","latency_ms":3000.0})" "\n"},
    };
    for (const auto& c : cases) {
        test::DiagCapture capture;
        guardrails::plan::record(plan, c.check, c.action, c.latency);
        // Exactly one line per call is required, and ASSERT guards the index used next.
        ASSERT_EQ(capture.lines.size(), 1u);
        EXPECT_EQ(capture.lines[0], c.line);
    }
}

}  // namespace
}  // namespace qvn
