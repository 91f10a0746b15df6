// The guardrail replies the gateway refuses (guardrail_input_status, enforce_output,
// enforce_output_segment) each write one diagnostic line naming the member at fault; a reply
// it acts on writes none.
#include "guardrails/input.hpp"
#include "guardrails/output.hpp"
#include "guardrails/stream.hpp"

#include "json/reader.hpp"
#include "rt/runtime.hpp"
#include "support/diag_capture.hpp"
#include "support/fake_plane.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

using events::Event;
using test::Plane;
using namespace std::chrono_literals;

// "method member: problem" of each refusal line.
std::vector<std::string> refusals(const test::DiagCapture& diag) {
    std::vector<std::string> out;
    for (const auto& line : diag.lines) {
        auto value = json::parse(std::string_view(line).substr(line.find('{')));
        if (!value || !value->is_object()) continue;
        const auto& o = value->get_object();
        if (o.at("event").as_string() != "control_plane_reply_refused") continue;
        out.push_back(std::string(o.at("method").as_string()) + " " + std::string(o.at("member").as_string()) + ": " +
                      std::string(o.at("problem").as_string()));
    }
    return out;
}

struct Case {
    std::string reply;
    std::vector<std::string> lines;
};

TEST(RefusedGuardrailReply, InputStatus) {
    const std::vector<Case> cases = {
        {R"({"action":"allow"})", {}},
        {R"({"action":"error","failure":null})", {}},
        {R"({"action":"Allow"})", {"guardrail_input_status action: not one of pending, allow, closed, error"}},
        {R"({"failure":null})", {"guardrail_input_status action: missing"}},
        {R"({"action":true})", {"guardrail_input_status action: expected a string, found a boolean"}},
        {R"({"action":"error","failure":{"failure_class":"guardrail"}})",
         {"guardrail_input_status failure: missing field `safe_message`"}},
        {R"({"action":"error","failure":"no"})", {"guardrail_input_status failure: expected an object, found a string"}},
        {R"(["allow"])", {"guardrail_input_status : invalid length 1, expected 2 elements"}},
        {R"({"action":"allow"} trailing)",
         {"guardrail_input_status : not JSON: trailing characters at line 1 column 20"}},
    };
    for (const auto& c : cases) {
        Plane plane(test::kOneThreadPlane);
        plane.reply(guardrails::input::kInputStatusMethod, Plane::Reply::text(c.reply));
        test::DiagCapture diag;
        auto gate = std::make_shared<guardrails::input::InputGate>("req-1", rt::Clock::now() + 10s);
        auto decided = plane.runtime.block_on(guardrails::input::InputGate::wait(gate, plane.bridge));
        EXPECT_TRUE(decided.has_value()) << c.reply;
        EXPECT_EQ(refusals(diag), c.lines) << c.reply;
    }
}

TEST(RefusedGuardrailReply, EnforceOutput) {
    const std::vector<Case> cases = {
        {R"({"action":"allow"})", {}},
        {R"({"action":"block"})", {}},
        {R"({"action":"modify"})", {"enforce_output replacement_text: missing for the action modify"}},
        {R"({"action":"pass"})", {"enforce_output action: not one of allow, block, modify, error"}},
        {R"({"replacement_text":"x"})", {"enforce_output action: missing"}},
        {R"({"action":"modify","replacement_text":7})", {"enforce_output replacement_text: expected a string, found an integer"}},
        {R"({"action":"block","failure":{"safe_message":"m"}})", {"enforce_output failure: missing field `failure_class`"}},
        {R"({"action":"allow","action":"block"})", {"enforce_output : duplicate key `action` at line 1 column 33"}},
    };
    for (const auto& c : cases) {
        Plane plane(test::kOneThreadPlane);
        plane.reply(guardrails::kEnforceOutputMethod, Plane::Reply::text(c.reply));
        test::DiagCapture diag;
        guardrails::Events events = {Event::TextDelta{"Hi"}, Event::Completed{}};
        auto out = plane.runtime.block_on(guardrails::enforce_collected_output(std::move(events), plane.bridge, "req-1"));
        EXPECT_TRUE(out.has_value()) << c.reply;
        EXPECT_EQ(refusals(diag), c.lines) << c.reply;
    }
}

TEST(RefusedGuardrailReply, EnforceOutputSegment) {
    const std::vector<Case> cases = {
        {R"({"action":"allow","release":"x","pending":""})", {}},
        {R"({"action":"block"})", {}},
        {R"({"action":"allow","release":null})", {"enforce_output_segment release: expected a string, found null"}},
        {R"({"release":"x"})", {"enforce_output_segment action: missing"}},
        {R"({"action":"block","failure":{"failure_class":"nonsense","safe_message":"m"}})",
         {"enforce_output_segment failure: unknown failure class, expected one of `invalid_request`, "
          "`unsupported_capability`, `authentication`, `authorization`, `quota_exceeded`, `throttled`, `transport`, "
          "`timeout`, `provider_authentication`, `provider_not_found`, `provider_quota`, `refusal`, "
          "`empty_completion`, `malformed_response`, `provider_internal`, `cancelled`, `guardrail`, `internal`, "
          "`unavailable`"}},
        {R"("allow")", {"enforce_output_segment : invalid type: expected a segment decision, found a string"}},
    };
    for (const auto& c : cases) {
        Plane plane(test::kOneThreadPlane);
        plane.reply(guardrails::kSegmentMethod, Plane::Reply::text(c.reply));
        test::DiagCapture diag;
        auto redactor = std::make_shared<guardrails::StreamRedactor>("req-1");
        auto admitted = plane.runtime.block_on(redactor->admit(plane.bridge, Event::TextDelta{"x"}));
        EXPECT_TRUE(admitted.has_value()) << c.reply;
        EXPECT_EQ(refusals(diag), c.lines) << c.reply;
    }
}

}  // namespace
}  // namespace qvn
