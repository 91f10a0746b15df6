// The image generation rung: which provider answers are accepted and what the client receives,
// which are refused and with which message, and the rung inside its attempt loop.
#include "routes/single/route_images.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_plane.hpp"
#include "support/fake_provider.hpp"
#include "waterfall/ladder/ladder.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace single_images_test {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The outcome in one line: the client body and the usage, or the failure.
std::string outcome(const std::expected<route_images::Answer, errors::Failure>& read) {
    // A failure prints its class, message and the two routing flags, so a row that expects only "
    // failover" also proves that the same deployment would not be tried again.
    if (!read) {
        const auto& f = read.error();
        return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message +
               (f.retryable_same_deployment ? " retryable" : "") + (f.failover_eligible ? " failover" : "");
    }
    // A missing token count prints as 999, a number no row uses, so it cannot pass for a real one.
    // " more" appears if the reader filled a cached, reasoning or billed count; no accepted row
    // expects it.
    return encode::compact_json(read->body) + " in=" + std::to_string(read->usage.input_tokens.value_or(999)) +
           " out=" + std::to_string(read->usage.output_tokens.value_or(999)) +
           (read->usage.cached_input_tokens || read->usage.reasoning_tokens || read->usage.billed_units ? " more" : "");
}

// The refusals share one class and one flag, so the rows below need only name the message.
std::string refused(std::string_view message) { return "malformed_response: " + std::string(message) + " failover"; }

// A bare member without braces or a comma, so that it can be joined into an answer at different
// places. Its counts are the "in=10 out=20" of the expected lines.
constexpr std::string_view kUsage = R"("usage":{"input_tokens":10,"output_tokens":20})";

TEST(ImagesRung, AcceptedAnswers) {
    // The n here is the number of images the client asked for, which the length of "data" must
    // equal. The client text is the rebuilt body followed by the counts that outcome() prints.
    struct Case {
        std::string name;
        std::uint64_t n;
        std::string answer;
        std::string client;
    };
    // The client body is rebuilt, not passed through. "created" is copied whatever its type and
    // becomes 0 when absent. Items keep b64_json, url and revised_prompt in that order and only as
    // strings, so the prompt 7 is dropped. The settings follow in a fixed order without the null
    // background, and the usage comes last with its members untouched.
    const std::vector<Case> cases = {
        {"one image by Base64", 1, R"({"created":1700000000,"data":[{"b64_json":"aGk="}],)" + std::string(kUsage) + "}",
         R"({"created":1700000000,"data":[{"b64_json":"aGk="}],"usage":{"input_tokens":10,"output_tokens":20}} in=10 out=20)"},
        {"no images asked, none given", 0, R"({"data":[],"usage":{"input_tokens":1,"output_tokens":0}})",
         R"({"created":0,"data":[],"usage":{"input_tokens":1,"output_tokens":0}} in=1 out=0)"},
        {"no created gives 0", 1, R"({"data":[{"url":"https://img/1"}],)" + std::string(kUsage) + "}",
         R"({"created":0,"data":[{"url":"https://img/1"}],"usage":{"input_tokens":10,"output_tokens":20}} in=10 out=20)"},
        {"created of any kind is copied", 1, R"({"created":"yesterday","data":[{"url":"u"}],)" + std::string(kUsage) + "}",
         R"({"created":"yesterday","data":[{"url":"u"}],"usage":{"input_tokens":10,"output_tokens":20}} in=10 out=20)"},
        {"item members in their order, others dropped", 2,
         R"({"data":[{"format":"png","revised_prompt":"a cat","url":"u1","b64_json":"aGk="},{"url":"u2","revised_prompt":7}],)" +
             std::string(kUsage) + "}",
         R"({"created":0,"data":[{"b64_json":"aGk=","url":"u1","revised_prompt":"a cat"},{"url":"u2"}],"usage":{"input_tokens":10,"output_tokens":20}} in=10 out=20)"},
        {"a url with a Base64 number keeps only the url", 1, R"({"data":[{"url":"u","b64_json":5}],)" + std::string(kUsage) + "}",
         R"({"created":0,"data":[{"url":"u"}],"usage":{"input_tokens":10,"output_tokens":20}} in=10 out=20)"},
        {"settings in their order, the model dropped", 1,
         R"({"size":"1024x1024","model":"gpt-image-1","quality":"high","data":[{"url":"u"}],"output_format":"png","background":null,)" +
             std::string(kUsage) + R"(,"extra":{"a":1}})",
         R"({"created":0,"data":[{"url":"u"}],"background":null,"output_format":"png","quality":"high","size":"1024x1024","usage":{"input_tokens":10,"output_tokens":20}} in=10 out=20)"},
        {"the usage travels whole", 1,
         R"({"data":[{"url":"u"}],"usage":{"total_tokens":30,"input_tokens":10,"input_tokens_details":{"text_tokens":4},"output_tokens":20}})",
         R"({"created":0,"data":[{"url":"u"}],"usage":{"total_tokens":30,"input_tokens":10,"input_tokens_details":{"text_tokens":4},"output_tokens":20}} in=10 out=20)"},
        {"the largest token counts", 1,
         R"({"data":[{"url":"u"}],"usage":{"input_tokens":18446744073709551615,"output_tokens":0}})",
         R"({"created":0,"data":[{"url":"u"}],"usage":{"input_tokens":18446744073709551615,"output_tokens":0}} in=18446744073709551615 out=0)"},
        {"a repeated key keeps its last value", 1,
         R"({"data":[{"url":"first"}],"data":[{"url":"last"}],)" + std::string(kUsage) + "}",
         R"({"created":0,"data":[{"url":"last"}],"usage":{"input_tokens":10,"output_tokens":20}} in=10 out=20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(route_images::read_images_answer(c.answer, c.n)), c.client);
    }
}

// The rows also fix the order of the checks: JSON, object, data array, count, items, usage object,
// input tokens, output tokens. An answer with several faults reports the first of them, so moving
// a check changes which message is seen.
TEST(ImagesRung, RefusedAnswers) {
    struct Case {
        std::string name;
        std::uint64_t n;
        std::string answer;
        std::string message;
    };
    // A std::string copy is needed because the rows join it to string literals with +, which a
    // string_view does not offer.
    const std::string usage(kUsage);
    // Token counts must be written as plain unsigned integers that fit 64 bits. 1e1 equals 10 but
    // is refused, and so is 18446744073709551616, one more than the largest count accepted above.
    // A count of the wrong form gets the same "omitted" message as one that is absent.
    const std::vector<Case> cases = {
        {"not JSON", 1, "{\"data\":", "images response is not JSON"},
        {"not UTF-8", 1, "{\"data\":[{\"url\":\"\xff\"}]}", "images response is not JSON"},
        {"two values", 1, R"({"data":[]} {})", "images response is not JSON"},
        {"an array", 1, "[]", "images response is not an object"},
        {"a string", 1, R"("data")", "images response is not an object"},
        {"no data", 1, "{" + usage + "}", "images response omitted the data array"},
        {"data that is an object", 1, R"({"data":{"url":"u"},)" + usage + "}", "images response omitted the data array"},
        {"data null", 0, R"({"data":null,)" + usage + "}", "images response omitted the data array"},
        {"two images for one", 1, R"({"data":[{"url":"a"},{"url":"b"}],)" + usage + "}",
         "images response count does not match the requested n"},
        {"none for one", 1, R"({"data":[],)" + usage + "}", "images response count does not match the requested n"},
        {"the count comes before the items", 2, R"({"data":["x"],)" + usage + "}",
         "images response count does not match the requested n"},
        {"an item that is a string", 1, R"({"data":["u"],)" + usage + "}", "images response item is not an object"},
        {"the first bad item decides", 2, R"({"data":["u",{"revised_prompt":"p"}],)" + usage + "}",
         "images response item is not an object"},
        {"an item with only a null image", 1, R"({"data":[{"b64_json":null}],)" + usage + "}",
         "images response item carried neither b64_json nor url"},
        {"an item with a prompt only", 2, R"({"data":[{"url":"u"},{"revised_prompt":"p"}],)" + usage + "}",
         "images response item carried neither b64_json nor url"},
        {"items are checked before the usage", 1, R"({"data":[{}]})",
         "images response item carried neither b64_json nor url"},
        {"no usage", 1, R"({"data":[{"url":"u"}]})", "images response omitted its token usage"},
        {"a usage that is no object", 1, R"({"data":[{"url":"u"}],"usage":[10,20]})",
         "images response omitted its token usage"},
        {"no input tokens", 1, R"({"data":[{"url":"u"}],"usage":{"output_tokens":20}})",
         "images response omitted usage.input_tokens"},
        {"input tokens with a fraction", 1, R"({"data":[{"url":"u"}],"usage":{"input_tokens":10.5,"output_tokens":20}})",
         "images response omitted usage.input_tokens"},
        {"input tokens written with an exponent", 1,
         R"({"data":[{"url":"u"}],"usage":{"input_tokens":1e1,"output_tokens":20}})",
         "images response omitted usage.input_tokens"},
        {"input tokens as text", 1, R"({"data":[{"url":"u"}],"usage":{"input_tokens":"10","output_tokens":20}})",
         "images response omitted usage.input_tokens"},
        {"negative output tokens", 1, R"({"data":[{"url":"u"}],"usage":{"input_tokens":10,"output_tokens":-1}})",
         "images response omitted usage.output_tokens"},
        {"output tokens null", 1, R"({"data":[{"url":"u"}],"usage":{"input_tokens":10,"output_tokens":null}})",
         "images response omitted usage.output_tokens"},
        {"output tokens past 64 bits", 1,
         R"({"data":[{"url":"u"}],"usage":{"input_tokens":10,"output_tokens":18446744073709551616}})",
         "images response omitted usage.output_tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The count is passed in per row because it decides some of them: with n = 2 and
        // "data":["x"] the count message wins, although the item is bad as well.
        EXPECT_EQ(outcome(route_images::read_images_answer(c.answer, c.n)), refused(c.message));
    }
}

// Checks the fields that outcome() does not print, so a refusal cannot carry a rejected parameter,
// a retry delay or provider detail without a test noticing.
TEST(ImagesRung, MalformedIsFailoverEligibleOnly) {
    const auto failure = route_images::malformed("images response is not JSON");
    EXPECT_EQ(failure.failure_class, errors::FailureClass::malformed_response);
    EXPECT_EQ(failure.safe_message, "images response is not JSON");
    EXPECT_TRUE(failure.failover_eligible);
    EXPECT_FALSE(failure.retryable_same_deployment);
    // One expectation covers the five optional fields: if a single one of them is set, the whole
    // condition is true and the check fails.
    EXPECT_FALSE(failure.rejected_parameter || failure.provider_detail || failure.retry_after_seconds ||
                 failure.refusal_reason || failure.rate_limit_headers);
    EXPECT_FALSE(failure.customer_owned || failure.decision_provider_rejected);
}

// ---- the rung in its loop ------------------------------------------------------------------

struct ImagesLoop {
    // Declared first so that it is destroyed last: the state and the guard below are built from
    // its bridge, in-flight count and executor.
    test::Plane plane;
    // Shared between the test, which scripts its answers and reads its requests, and the state,
    // through which the ladder reaches it.
    std::shared_ptr<test::FakeProvider> provider = std::make_shared<test::FakeProvider>();
    server::AppState state;
    route_images::ImagesAdmission admission;
    // Optional so that the constructor can build it after the replies are scripted and the
    // destructor can end it before asking the plane whether all is settled.
    std::optional<settlement::AttemptGuard> guard;

    ImagesLoop() {
        state.bridge = plane.bridge;
        state.provider = provider;
        state.in_flight = plane.in_flight;
        admission.request_id = "req_1";
        admission.alias = "images-alias";
        // Must equal the number of items in the scripted answer, or the reader would refuse that
        // answer for its count.
        admission.image_count = 1;
        // Two attempts in total and one per deployment leave a single path: try "a" once, then "b"
        // once.
        admission.maximum_total_attempts = 2;
        admission.maximum_same_deployment_attempts = 1;
        // Provider, URL and idempotency key are all derived from the rung's name, so a request
        // shows which rung it was made for.
        for (std::string name : {"a", "b"}) {
            waterfall::wire::DeploymentWire rung;
            rung.provider = name;
            rung.url = "http://" + name + ".test/v1/images/generations";
            rung.idempotency_key = "idem_" + name;
            rung.upstream_payload = bj::object{{"prompt", "a cat"}, {"n", 1}};
            // 50 ms keeps the test short and is still far below the 2000 ms delay that the late
            // answer uses.
            rung.timeout_seconds = 0.05;
            admission.route.push_back(std::move(rung));
        }
        // The replies are queued before the guard exists, so both calls have an answer whenever
        // they are made during the test or while it is torn down.
        plane.reply("settle", "{}").reply("abandon", "{}");
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
    }
    // The ladder test stops at the winning attempt without settling it, so a guard that is still
    // armed is disarmed before it is destroyed. Only after the guard is gone is the plane asked
    // whether everything is settled.
    ~ImagesLoop() {
        if (guard->armed()) guard->disarm_finalized();
        guard.reset();
        EXPECT_TRUE(plane.settled());
    }
};

// The path is: start attempt 0 on "a", time out in the middle of its body, settle that attempt,
// start attempt 1 with the failure attached, and serve the answer of "b".
TEST(ImagesRung, ALateAnswerFailsOverWithTheImagesText) {
    ImagesLoop loop;
    // Replies to the same method are used in order, so the first start gets depth 0 and the second
    // gets depth 1, which is what moves the ladder to the next rung.
    loop.plane.reply(waterfall::kStartAttemptMethod, R"({"attempt_id":"att_1","route_depth":0})")
        .reply(waterfall::kStartAttemptMethod, R"({"attempt_id":"att_2","route_depth":1})");
    // The status and the first piece of the body arrive at once and only the rest is late. The
    // timeout therefore has to cover reading the body, not just waiting for the status.
    loop.provider->then(test::FakeAnswer::respond(200, {}, {{"{\"data\":"}, {"[]}", 2000ms}}))
        .then(test::FakeAnswer::respond(
            200, {}, {{R"({"data":[{"b64_json":"aGk="}],"usage":{"input_tokens":3,"output_tokens":4}})"}}));
    // The request's deadline of 10 s lies far beyond the rung's 50 ms, so it is the rung's own
    // limit that ends the first attempt and time remains for the second.
    auto result = loop.plane.runtime.block_on(
        route_images::run_ladder(rt::Clock::now() + 10s, loop.state, loop.admission, "key_1", *loop.guard));
    // The result has two layers, each with an error of its own. Both must hold a value before the
    // served answer is read through the double dereference below.
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value()) << (*result).error().message;
    const auto& served = **result;
    EXPECT_EQ(served.route_depth, 1u);
    EXPECT_EQ(encode::compact_json(served.body),
              R"({"created":0,"data":[{"b64_json":"aGk="}],"usage":{"input_tokens":3,"output_tokens":4}})");
    EXPECT_EQ(served.usage.input_tokens, 3u);
    EXPECT_EQ(served.usage.output_tokens, 4u);

    const auto starts = loop.plane.arguments(waterfall::kStartAttemptMethod);
    ASSERT_EQ(starts.size(), 3u);  // the settle between them stands as "?settle"
    // The first start has nothing to report, so the depth and the failure are both null.
    EXPECT_EQ(starts[0], R"({"request_id":"req_1","raw_key":"key_1","attempt_ordinal":0,"current_depth":null,"failure":null})");
    EXPECT_EQ(starts[1], "?settle");
    // The second start reports the depth that just failed and why. The ordinal has moved to 1
    // while current_depth is still 0, because the next depth comes from the reply. The timeout may
    // go to another deployment but not back to the same one.
    EXPECT_EQ(starts[2],
              R"({"request_id":"req_1","raw_key":"key_1","attempt_ordinal":1,"current_depth":0,"failure":{"failure_class":"timeout","safe_message":"provider did not finish the images response in time","retryable_same_deployment":false,"failover_eligible":true,"rejected_parameter":null,"provider_detail":null}})");
    const auto requests = loop.provider->requests();
    // One request per rung: the timed-out deployment was not asked a second time.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].url, "http://b.test/v1/images/generations");
    EXPECT_EQ(requests[1].body, R"({"prompt":"a cat","n":1})");
    // Stops the test before the next line would read through a null pointer if the header were
    // missing.
    ASSERT_NE(requests[1].header("Idempotency-Key"), nullptr);
    EXPECT_EQ(requests[1].header("Idempotency-Key")->value, "idem_b");
}

}  // namespace
}  // namespace qvn
