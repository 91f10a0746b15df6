// The end of the single-answer flow: the winning attempt's served headers are checked before it
// is settled, so a value that cannot be sent settles it "failed" and answers the generic 500
// instead of a billed, empty answer; a sound one is settled "completed" and answered with them.
#include "routes/single/flow.hpp"

#include "json/reader.hpp"
#include "support/fake_plane.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace single_flow_test {

namespace bj = boost::json;

// One row gives the alias and client id that go in, and the status, header text and settlement
// summary that must come out. The last two are compared as whole strings, so they have to be
// written exactly as lines() and outcome_of() print them.
struct Case {
    std::string name;
    std::string alias;
    std::optional<std::string> client_request_id;
    std::uint16_t status;
    std::string headers;  // the answer's, one "name: value" line each
    std::string settle;   // the settlement's outcome, failure class and message
};

// Keeps the order and the repeats of the headers, so comparing the joined text also checks their
// sequence and that nothing extra was added.
std::string lines(const http::Headers& headers) {
    std::string out;
    for (const auto& header : headers) out += header.name + ": " + header.value + "\n";
    return out;
}

// Folds the settlement's JSON argument into one comparable line. A failed one reads "failed
// internal <message> final usage", while a completed one, whose failure is not an object, goes
// straight from the outcome to the flags. Text that is no JSON object gives "unreadable"; a
// missing member makes at() throw, which also fails the test.
std::string outcome_of(const std::string& settle) {
    auto value = json::parse_lenient(settle);
    if (!value || !value->is_object()) return "unreadable";
    const auto& o = value->get_object();
    std::string out = std::string(o.at("outcome").as_string());
    if (const auto& failure = o.at("failure"); failure.is_object()) {
        out += " " + std::string(failure.at("failure_class").as_string()) + " " +
               std::string(failure.at("safe_message").as_string());
    }
    out += o.at("finalize").as_bool() ? " final" : "";
    out += o.at("usage").is_object() ? " usage" : "";
    return out;
}

constexpr std::string_view kServed =
    "content-type: application/json\nx-request-id: req_1\nx-gateway-alias: {alias}\n"
    "x-gateway-alias-revision: rev_1\nx-gateway-canonical-model: model_1\nx-gateway-provider: openai\n"
    "x-gateway-deployment: dep_b\nx-gateway-route-depth: 1\nx-gateway-route-reason: primary\n";

// Fills the 7 characters of "{alias}" in the template and appends the tail, which is where the
// client's id belongs: after the route reason, as the last header. The placeholder has to stay in
// kServed, since replace() throws when find() does not locate it.
std::string served(std::string alias, std::string tail = "") {
    std::string out(kServed);
    out.replace(out.find("{alias}"), 7, alias);
    return out + tail;
}

TEST(SingleAnswer, ServedHeadersAreCheckedBeforeTheAttemptIsSettled) {
    // The first two rows pass, the second showing that a non-ASCII client id is allowed. The other
    // two put a control character in the alias or in the client's id. Both failed rows still
    // expect "final usage": the tokens were spent, so the settlement reports them even though the
    // client gets a 500.
    const std::vector<Case> cases = {
        {"sound headers", "alias_1", std::nullopt, 200, served("alias_1"), "completed final usage"},
        {"with the client's id", "alias_1", "client é", 200, served("alias_1", "x-client-request-id: client é\n"),
         "completed final usage"},
        {"an alias with a line break", "bad\nalias", std::nullopt, 500, "content-type: application/json\n",
         "failed internal gateway attempt wire contract failed final usage"},
        {"a client id with a control byte", "alias_1", std::string("id\x01"), 500, "content-type: application/json\n",
         "failed internal gateway attempt wire contract failed final usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Plane plane(test::kOneThreadPlane);
        plane.reply("settle", "{}");
        single_route::Admission admission;
        admission.request_id = "req_1";
        admission.alias = c.alias;
        admission.alias_revision_id = "rev_1";
        admission.exact_model_id = "model_1";
        admission.route_reason = "primary";
        // The two rungs differ only in deployment id, so the "dep_b" in the expected headers can
        // come only from the rung at the served depth of 1.
        for (std::string deployment : {"dep_a", "dep_b"}) {
            waterfall::wire::DeploymentWire rung;
            rung.provider = "openai";
            rung.deployment_id = deployment;
            admission.route.push_back(std::move(rung));
        }
        waterfall::single::Served<bj::value> won;
        // An output count of 0 is set on purpose, which is different from leaving the count empty.
        won.usage.input_tokens = 3;
        won.usage.output_tokens = 0;
        won.body = bj::object{{"object", "list"}};
        won.route_depth = 1;

        std::optional<settlement::AttemptGuard> guard;
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
        // The guard is built with the request's id alone. The attempt's id has to be given before
        // answer() runs, because that call settles the attempt through this guard.
        guard->rebind("att_1");
        auto answered = plane.runtime.block_on(single_route::answer(*guard, admission, c.client_request_id, won));
        // A refused header is not an error of the call: answer() still returns a value, and the
        // failure shows in its status and body.
        ASSERT_TRUE(answered.has_value());
        EXPECT_EQ(answered->status, c.status);
        // On a 500 the content type is the only header left, so no gateway header goes out, not
        // even those whose values were sound.
        EXPECT_EQ(lines(answered->headers), c.headers);
        if (c.status == 200) {
            EXPECT_EQ(answered->body, R"({"object":"list"})");
        } else {
            EXPECT_NE(answered->body.find("internal_error"), std::string::npos);
        }
        // Destroying the guard before reading the recorded calls lets the count below include
        // anything its destructor sends. A second settlement from there would make the size 2 and
        // fail the row.
        guard.reset();
        EXPECT_TRUE(plane.settled());
        const auto settles = plane.arguments("settle");
        ASSERT_EQ(settles.size(), 1u);
        EXPECT_EQ(outcome_of(settles[0]), c.settle);
    }
}

// A bytes answer (audio): the content type the rung chose goes out after the served headers and
// is checked with them before the attempt is settled; the body is sent as it is.
TEST(SingleAnswer, ABytesAnswerEndsWithItsContentTypeCheckedBeforeSettling) {
    // Unlike kServed this starts at the request id, because a bytes answer puts its content type
    // last, behind the client's id when there is one.
    constexpr std::string_view kAudioServed =
        "x-request-id: req_1\nx-gateway-alias: alias_1\nx-gateway-alias-revision: rev_1\n"
        "x-gateway-canonical-model: model_1\nx-gateway-provider: openai\nx-gateway-deployment: dep_a\n"
        "x-gateway-route-depth: 0\nx-gateway-route-reason: primary\n";
    struct BytesCase {
        std::string name;
        std::string content_type;
        std::optional<std::string> client_request_id;
        std::uint16_t status;
        std::string headers;
        std::string settle;
    };
    // The middle row fixes the order at the end of the list: client id first, then content type.
    // The last row hides a second header behind a CR LF in the content type; it must end as a 500
    // without any part of that value in the headers.
    const std::vector<BytesCase> cases = {
        {"audio", "audio/mpeg", std::nullopt, 200, std::string(kAudioServed) + "content-type: audio/mpeg\n",
         "completed final usage"},
        {"after the client's id", "text/plain; charset=utf-8", "c1", 200,
         std::string(kAudioServed) + "x-client-request-id: c1\ncontent-type: text/plain; charset=utf-8\n",
         "completed final usage"},
        {"a content type with a line break", "audio/mpeg\r\nx-evil: 1", std::nullopt, 500,
         "content-type: application/json\n", "failed internal gateway attempt wire contract failed final usage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::Plane plane(test::kOneThreadPlane);
        plane.reply("settle", "{}");
        single_route::Admission admission;
        admission.request_id = "req_1";
        admission.alias = "alias_1";
        admission.alias_revision_id = "rev_1";
        admission.exact_model_id = "model_1";
        admission.route_reason = "primary";
        waterfall::wire::DeploymentWire rung;
        rung.provider = "openai";
        rung.deployment_id = "dep_a";
        admission.route.push_back(std::move(rung));
        // Only the input count is known here and the output count stays empty, yet the settlement
        // must still carry a usage object.
        events::Usage usage;
        usage.input_tokens = 1;

        std::optional<settlement::AttemptGuard> guard;
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
        guard->rebind("att_1");
        // The 0 is the served depth, which selects dep_a. The body is built with its length of 8
        // (NUL, 0xFF, a space and "audio") because a plain C string would end at the leading NUL
        // and be empty.
        auto answered = plane.runtime.block_on(single_route::answer_bytes(
            *guard, admission, c.client_request_id, usage, 0, std::string("\0\xff audio", 8), c.content_type));
        ASSERT_TRUE(answered.has_value());
        EXPECT_EQ(answered->status, c.status);
        EXPECT_EQ(lines(answered->headers), c.headers);
        if (c.status == 200) {
            EXPECT_EQ(answered->body, std::string("\0\xff audio", 8));
        }
        guard.reset();
        EXPECT_TRUE(plane.settled());
        const auto settles = plane.arguments("settle");
        ASSERT_EQ(settles.size(), 1u);
        EXPECT_EQ(outcome_of(settles[0]), c.settle);
    }
}

// Both overloads write their members in a fixed order and give null for a header that was not
// sent, here the referer and the originator. The body travels as a JSON string, so its own quotes
// are escaped rather than nested as an object.
TEST(SingleAnswer, TheAdmissionArgumentNamesTheRoutesMemberAndTheTimeLeft) {
    const http::Headers headers{{"x-title", "App"}, {"user-agent", "ua"}};
    EXPECT_EQ(single_route::admission_argument("k", "{\"a\":1}", headers),
              R"({"raw_key":"k","body":"{\"a\":1}","app_referer":null,"app_title":"App","user_agent":"ua",)"
              R"("originator":null})");
    // The longer form adds the milliseconds left after the key and lets the caller name the member
    // that holds the request text, here "upload" in place of "body".
    EXPECT_EQ(single_route::admission_argument("k", 1500, "upload", "{}", headers),
              R"({"raw_key":"k","remaining_milli":1500,"upload":"{}","app_referer":null,"app_title":"App",)"
              R"("user_agent":"ua","originator":null})");
}

}  // namespace
}  // namespace qvn
