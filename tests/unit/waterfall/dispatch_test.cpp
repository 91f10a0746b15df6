// The headers one attempt sends: the rung's own, signed through the control plane for a rung
// with a raw body; every unusable signature fails the same way.
#include "waterfall/ladder/dispatch.hpp"
#include "support/diag_capture.hpp"

#include "rt/runtime.hpp"
#include "support/fake_plane.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace qvn::waterfall::dispatch {
namespace {

using test::FakeControlPlane;
using Reply = FakeControlPlane::Reply;
using test::Plane;

// Builds the rung used by the tests below. Authorization and x-amz-date hold old values that a
// signature is expected to overwrite, while content-type is never named by a scripted reply and so
// shows that other headers survive the merge. Passing nullopt leaves upstream_body unset, which is
// the one case where dispatch_headers asks for no signature.
wire::DeploymentWire rung(std::optional<std::string> body) {
    wire::DeploymentWire r;
    r.provider = "bedrock";
    r.dialect = "bedrock_converse_stream";
    r.url = "https://bedrock.example.test/model/m/converse-stream";
    r.headers = {{"Authorization", "old"}, {"x-amz-date", "then"}, {"content-type", "application/json"}};
    r.upstream_body = std::move(body);
    return r;
}

// Checks the complete failure and not just its class, so that a bad reply, a control plane error
// and a raising host cannot drift apart. The ASSERT returns from this helper only: the caller's
// loop goes on with its next case, and the label in `what` tells which case failed.
void expect_signing_failed(const std::expected<Headers, errors::Failure>& result, const std::string& what) {
    ASSERT_FALSE(result.has_value()) << what;
    const auto& f = result.error();
    EXPECT_EQ(f.failure_class, errors::FailureClass::provider_authentication) << what;
    EXPECT_EQ(f.safe_message, "provider dispatch signing failed") << what;
    // Neither a retry on the same deployment nor a move to another rung may follow from a signing
    // failure, and it is not blamed on the customer.
    EXPECT_FALSE(f.retryable_same_deployment || f.failover_eligible || f.customer_owned ||
                 f.decision_provider_rejected)
        << what;
    // With the optional details unset, the fixed safe message is the only text the failure
    // carries, so nothing of the reply can leak through it.
    EXPECT_FALSE(f.rejected_parameter || f.provider_detail || f.retry_after_seconds || f.refusal_reason) << what;
}

TEST(DispatchSignature, TheArgumentNamesRequestUrlAndBody) {
    // The argument is compared as text, so member order and compact spacing count. The body
    // travels as a JSON string: its quotes gain backslashes, while the two UTF-8 bytes of é and
    // the slashes of the URL stay unescaped.
    EXPECT_EQ(sign_argument("req-1", "https://x.test/a?b=1", "{\"q\":\"\xc3\xa9\"}"),
              R"({"request_id":"req-1","url":"https://x.test/a?b=1","body":"{\"q\":\"é\"}"})");
}

// A usable reply is merged into the given headers: an equal name gets the new value, a new name is
// added and the rest stay. Members beside "headers", such as "expires", are ignored.
TEST(DispatchSignature, SignedHeadersReplaceByExactName) {
    const Headers given = rung("{}").headers;
    struct Case {
        const char* reply;
        Headers headers;
    };
    // An empty "headers" object is a valid signature that changes nothing, unlike a missing one,
    // which fails. An empty value is still a header and is added as such.
    const std::vector<Case> cases = {
        {R"({"headers":{"Authorization":"AWS4 sig","x-amz-date":"now"},"expires":12})",
         {{"Authorization", "AWS4 sig"}, {"x-amz-date", "now"}, {"content-type", "application/json"}}},
        // Names are compared exactly: another spelling is another header.
        {R"({"headers":{"authorization":"AWS4 sig"}})",
         {{"Authorization", "old"},
          {"x-amz-date", "then"},
          {"content-type", "application/json"},
          {"authorization", "AWS4 sig"}}},
        {R"({"headers":{}})", given},
        {R"({"headers":{"x-amz-security-token":""}})",
         {{"Authorization", "old"},
          {"x-amz-date", "then"},
          {"content-type", "application/json"},
          {"x-amz-security-token", ""}}},
    };
    for (const auto& c : cases) {
        auto result = apply_signature(given, c.reply);
        ASSERT_TRUE(result.has_value()) << c.reply;
        EXPECT_EQ(*result, c.headers) << c.reply;
    }
}

// A reply is taken whole or not at all: a good Authorization beside a numeric x-amz-date gives a
// failure, not a half-signed request. Text after a complete JSON value also spoils the reply.
TEST(DispatchSignature, UnusableRepliesFail) {
    for (const char* reply : {"", "not json", "[]", "null", R"({"signed":{}})", R"({"headers":null})",
                              R"({"headers":["a"]})", R"({"headers":"Authorization: x"})",
                              R"({"headers":{"Authorization":"x","x-amz-date":1}})",
                              R"({"headers":{"Authorization":null}})", R"({"headers":{}} trailing)"}) {
        expect_signing_failed(apply_signature(rung("{}").headers, reply), reply);
    }
}

// A refusal also writes one diagnostic line. Its member is a path: empty when the reply itself is
// unusable, "headers" when that member is missing or of the wrong type, and "headers.x-amz-date"
// when a single entry is wrong.
TEST(DispatchSignature, ARefusedReplyNamesItsMemberNeverAValue) {
    struct Case {
        std::string reply;
        std::string member;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"not json", "", "not JSON"},
        {"[]", "", "expected an object"},
        {R"({"signed":{}})", "headers", "missing"},
        {R"({"headers":"Authorization: sk-secret"})", "headers", "expected an object"},
        {R"({"headers":{"Authorization":"sk-secret","x-amz-date":1}})", "headers.x-amz-date", "expected a string"},
    };
    for (const auto& c : cases) {
        // A new capture for each case keeps the count of one line true for that case alone.
        test::DiagCapture diag;
        expect_signing_failed(apply_signature(rung("{}").headers, c.reply), c.reply);
        ASSERT_EQ(diag.lines.size(), 1u) << c.reply;
        const auto& line = diag.lines[0];
        // The expected text stops before the closing quote of the problem, so the line may say
        // more after it, for example after "not JSON".
        EXPECT_NE(line.find(R"("event":"control_plane_reply_refused","method":"sign_dispatch","member":")" + c.member +
                            R"(","problem":")" + c.problem),
                  std::string::npos)
            << line;
        // Two of the cases put this marker into a reply, once as the whole "headers" text and once
        // beside the bad entry. Neither may show up in the log.
        EXPECT_EQ(line.find("sk-secret"), std::string::npos) << line;
    }
}

// The headers of one attempt, signed through the plane's bridge, driven on its runtime.
std::expected<Headers, errors::Failure> headers(Plane& plane, const wire::DeploymentWire& r) {
    // Two results are nested here: the outer one tells whether the run gave a value at all, the
    // inner one holds the headers or the signing failure that the tests look at.
    auto result = plane.runtime.block_on(dispatch_headers(plane.bridge, "req-1", r));
    EXPECT_TRUE(result.has_value());
    return std::move(*result);
}

TEST(DispatchHeaders, WithoutARawBodyTheRungsHeadersGoUnsigned) {
    Plane plane(test::kOneThreadPlane);
    // The scripted reply would turn Authorization into "signed" if it were used, so unchanged
    // headers and an empty call list together show that the control plane is not asked.
    plane.reply("sign_dispatch", Reply::text(R"({"headers":{"Authorization":"signed"}})"));
    auto result = headers(plane, rung(std::nullopt));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result, rung(std::nullopt).headers);
    EXPECT_TRUE(plane.control->calls().empty());
}

TEST(DispatchHeaders, ARawBodyIsSignedByTheControlPlane) {
    Plane plane(test::kOneThreadPlane);
    // The reply names the headers in another order than the rung and adds an unrelated "note";
    // neither affects the result.
    plane.reply("sign_dispatch",
                Reply::text(R"({"headers":{"x-amz-date":"now","Authorization":"AWS4 sig"},"note":"x"})"));
    auto result = headers(plane, rung(R"({"messages":[]})"));
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(*result,
              (Headers{{"Authorization", "AWS4 sig"}, {"x-amz-date", "now"}, {"content-type", "application/json"}}));
    auto calls = plane.control->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "sign_dispatch");
    EXPECT_EQ(calls[0].argument,
              R"({"request_id":"req-1","url":"https://bedrock.example.test/model/m/converse-stream",)"
              R"("body":"{\"messages\":[]}"})");
}

// Four different troubles have to end in the same failure, so a caller cannot tell a refusal by
// the control plane from a malformed reply.
TEST(DispatchHeaders, ControlPlaneErrorsAndBadRepliesFailTheSameWay) {
    struct Case {
        const char* what;
        std::optional<Reply> reply;  // none: the host raises
    };
    const std::vector<Case> cases = {
        {"a public error", Reply::error(errors::PublicError::make(403, "denied", "No.", "permission_error"))},
        {"the host raises", std::nullopt},
        {"a number among the headers", Reply::text(R"({"headers":{"Authorization":"sig","x-amz-date":7}})")},
        {"no headers", Reply::text(R"({"ok":true})")},
    };
    for (const auto& c : cases) {
        // Each case has its own plane, since the number of calls is checked per case.
        Plane plane(test::kOneThreadPlane);
        if (c.reply) plane.reply("sign_dispatch", *c.reply);
        expect_signing_failed(headers(plane, rung("{}")), c.what);
        // One call even on an error: signing is not tried again within an attempt.
        EXPECT_EQ(plane.control->calls().size(), 1u) << c.what;
    }
}

}  // namespace
}  // namespace qvn::waterfall::dispatch
