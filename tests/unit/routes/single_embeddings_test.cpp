// The embedding rung: which provider answers are accepted and what the client receives (every
// input once, in input order, under the admission's alias), which are refused and with which
// message, and the rung inside its attempt loop.
#include "routes/single/route_embeddings.hpp"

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
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;

// Sets the members that reading an answer depends on: the alias that goes out as the model, and
// the input count that the vectors are checked against. The route stays empty, so the loop test
// further down has to add its own rungs.
route_embeddings::EmbeddingsAdmission admission_of(std::uint64_t inputs) {
    route_embeddings::EmbeddingsAdmission admission;
    admission.request_id = "req_1";
    admission.alias = "embed-alias";
    admission.input_count = inputs;
    return admission;
}

// The rung's reading of the answer text in one line: the client body and the usage, or the failure.
std::string outcome(std::string_view answer, std::uint64_t inputs) {
    const auto admission = admission_of(inputs);
    const route_embeddings::EmbeddingsRung rung(admission);
    waterfall::single::ProviderAnswer provided;
    provided.body = std::string(answer);
    auto read = rung.read(std::move(provided));
    if (!read) {
        const auto& f = read.error();
        // The two flags become words at the end of the line, so a change in retry behaviour fails
        // the comparison just as a changed message does.
        return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message +
               (f.retryable_same_deployment ? " retryable" : "") + (f.failover_eligible ? " failover" : "");
    }
    // 999 marks a token count that was not set, which keeps it apart from a real 0. The word
    // "more" appears if cached, reasoning or billed counts are filled in; the expected texts never
    // contain it, so those have to stay unset.
    return encode::compact_json(read->body) + " in=" + std::to_string(read->usage.input_tokens.value_or(999)) +
           " out=" + std::to_string(read->usage.output_tokens.value_or(999)) +
           (read->usage.cached_input_tokens || read->usage.reasoning_tokens || read->usage.billed_units ? " more" : "");
}

// A malformed answer may fail over to another deployment but is not retried on the same one, hence
// "failover" without "retryable".
std::string refused(std::string_view message) { return "malformed_response: " + std::string(message) + " failover"; }

constexpr std::string_view kUsage = R"("usage":{"prompt_tokens":8,"total_tokens":8})";

// Builds the expected line for an accepted answer. The model is the admission's alias, the total
// repeats the prompt count, and the output count is 0 because embeddings produce no output tokens.
// The default of 8 has to agree with kUsage.
std::string client(std::string data, std::uint64_t prompt_tokens = 8) {
    const auto n = std::to_string(prompt_tokens);
    return R"({"object":"list","data":[)" + data + R"(],"model":"embed-alias","usage":{"prompt_tokens":)" + n +
           R"(,"total_tokens":)" + n + "}} in=" + n + " out=0";
}

TEST(EmbeddingsRung, AcceptedAnswers) {
    struct Case {
        std::string name;
        std::uint64_t inputs;
        std::string answer;
        std::string client;
    };
    const std::string usage(kUsage);
    // In the mixed row the items carry index 2, none and 0. The middle one takes its position, 1,
    // so the three fill the slots 0 to 2 once each and come out sorted. Vectors pass through
    // untouched, whether they are arrays or strings, and each item is rebuilt with just object,
    // index and embedding.
    const std::vector<Case> cases = {
        {"one vector", 1,
         R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.1,-0.25,3]}],"model":"text-embedding-3-small",)" +
             usage + "}",
         client(R"({"object":"embedding","index":0,"embedding":[0.1,-0.25,3]})")},
        {"reverse order with indexes comes back in input order", 3,
         R"({"data":[{"index":2,"embedding":[2]},{"index":1,"embedding":[1]},{"index":0,"embedding":[0]}],)" + usage + "}",
         client(R"({"object":"embedding","index":0,"embedding":[0]},{"object":"embedding","index":1,"embedding":[1]},{"object":"embedding","index":2,"embedding":[2]})")},
        {"positions stand for missing indexes", 2, R"({"data":[{"embedding":"AAAA"},{"embedding":"AACA"}],)" + usage + "}",
         client(R"({"object":"embedding","index":0,"embedding":"AAAA"},{"object":"embedding","index":1,"embedding":"AACA"})")},
        {"a mix of positions and indexes", 3,
         R"({"data":[{"index":2,"embedding":[2]},{"embedding":[1]},{"index":0,"embedding":[0]}],)" + usage + "}",
         client(R"({"object":"embedding","index":0,"embedding":[0]},{"object":"embedding","index":1,"embedding":[1]},{"object":"embedding","index":2,"embedding":[2]})")},
        {"vector elements are not examined", 1, R"({"data":[{"embedding":[null,"x",{"a":1}]}],)" + usage + "}",
         client(R"({"object":"embedding","index":0,"embedding":[null,"x",{"a":1}]})")},
        {"no inputs, no vectors", 0, R"({"data":[],)" + usage + "}", client("")},
        {"the total is the prompt count, whatever the provider said", 1,
         R"({"data":[{"embedding":[1]}],"usage":{"prompt_tokens":5,"total_tokens":99}})",
         client(R"({"object":"embedding","index":0,"embedding":[1]})", 5)},
        {"a usage of the prompt alone", 1, R"({"data":[{"embedding":[1]}],"usage":{"prompt_tokens":0}})",
         client(R"({"object":"embedding","index":0,"embedding":[1]})", 0)},
        {"item members beyond the vector are dropped", 1,
         R"({"data":[{"object":"embedding","embedding":[1],"extra":true}],)" + usage + "}",
         client(R"({"object":"embedding","index":0,"embedding":[1]})")},
    };
    for (const auto& c : cases) {
        // The trace adds the row's name to a failure, which would otherwise show nothing but the
        // two long texts.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(c.answer, c.inputs), c.client);
    }
}

TEST(EmbeddingsRung, RefusedAnswers) {
    struct Case {
        std::string name;
        std::uint64_t inputs;
        std::string answer;
        std::string message;
    };
    const std::string usage(kUsage);
    // Valid indexes run from 0 to one below the input count, so index 2 is refused for two inputs.
    // An item without an index claims its position: after an explicit 1, a second item at position
    // 1 collides with it. Items are checked in order, which is why a missing vector is reported
    // before the later "x". Counts must be written as integers, so even 8.0 is refused.
    const std::vector<Case> cases = {
        {"not JSON", 1, R"({"data":[)", "embeddings response is not JSON"},
        {"an array", 1, "[]", "embeddings response is not an object"},
        {"no data", 1, "{" + usage + "}", "embeddings response omitted the data array"},
        {"data that is text", 1, R"({"data":"x",)" + usage + "}", "embeddings response omitted the data array"},
        {"too few vectors", 2, R"({"data":[{"embedding":[1]}],)" + usage + "}",
         "embeddings response count does not match the request input count"},
        {"too many vectors", 1, R"({"data":[{"embedding":[1]},{"embedding":[2]}],)" + usage + "}",
         "embeddings response count does not match the request input count"},
        {"an item that is no object", 1, R"({"data":[[1]],)" + usage + "}", "embeddings response item is not an object"},
        {"a negative index", 1, R"({"data":[{"index":-1,"embedding":[1]}],)" + usage + "}",
         "embeddings response index is not an integer"},
        {"an index with a fraction", 2, R"({"data":[{"index":1.5,"embedding":[1]},{"embedding":[2]}],)" + usage + "}",
         "embeddings response index is not an integer"},
        {"an index as text", 1, R"({"data":[{"index":"0","embedding":[1]}],)" + usage + "}",
         "embeddings response index is not an integer"},
        {"a null index", 1, R"({"data":[{"index":null,"embedding":[1]}],)" + usage + "}",
         "embeddings response index is not an integer"},
        {"an index equal to the input count", 2, R"({"data":[{"index":2,"embedding":[1]},{"embedding":[2]}],)" + usage + "}",
         "embeddings response indexes are not unique input indexes"},
        {"an index given twice", 2,
         R"({"data":[{"index":1,"embedding":[1]},{"index":1,"embedding":[2]}],)" + usage + "}",
         "embeddings response indexes are not unique input indexes"},
        {"a position landing on an index already taken", 2,
         R"({"data":[{"index":1,"embedding":[1]},{"embedding":[2]}],)" + usage + "}",
         "embeddings response indexes are not unique input indexes"},
        {"no vector", 1, R"({"data":[{"index":0}],)" + usage + "}", "embeddings response item omitted its vector"},
        {"a null vector", 1, R"({"data":[{"embedding":null}],)" + usage + "}", "embeddings response item omitted its vector"},
        {"a number as vector", 1, R"({"data":[{"embedding":1}],)" + usage + "}", "embeddings response item omitted its vector"},
        {"an object as vector", 1, R"({"data":[{"embedding":{"v":[1]}}],)" + usage + "}",
         "embeddings response item omitted its vector"},
        {"a boolean as vector", 1, R"({"data":[{"embedding":true}],)" + usage + "}",
         "embeddings response item omitted its vector"},
        {"the first failing item decides", 2, R"({"data":[{"index":0},"x"],)" + usage + "}",
         "embeddings response item omitted its vector"},
        {"no usage", 1, R"({"data":[{"embedding":[1]}]})", "embeddings response omitted usage.prompt_tokens"},
        {"a usage of the total alone", 1, R"({"data":[{"embedding":[1]}],"usage":{"total_tokens":8}})",
         "embeddings response omitted usage.prompt_tokens"},
        {"a usage that is no object", 1, R"({"data":[{"embedding":[1]}],"usage":8})",
         "embeddings response omitted usage.prompt_tokens"},
        {"negative prompt tokens", 1, R"({"data":[{"embedding":[1]}],"usage":{"prompt_tokens":-8}})",
         "embeddings response omitted usage.prompt_tokens"},
        {"prompt tokens with a fraction", 1, R"({"data":[{"embedding":[1]}],"usage":{"prompt_tokens":8.0}})",
         "embeddings response omitted usage.prompt_tokens"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same wrapper is used for each row, so all these failures share one class and the
        // same flags and differ in nothing but the message.
        EXPECT_EQ(outcome(c.answer, c.inputs), refused(c.message));
    }
}

TEST(EmbeddingsRung, ReadsAParsedAnswerForTheAdmission) {
    // Calls the conversion directly with a parsed value, without the text step that rung.read()
    // goes through. The value is moved in below, so it must not be used after that call.
    auto parsed = json::parse_lenient(R"({"data":[{"index":1,"embedding":[1]},{"index":0,"embedding":[0]}],"usage":{"prompt_tokens":2}})");
    ASSERT_TRUE(parsed.has_value());
    auto admission = admission_of(2);
    // A second alias shows that the model name is read from the admission passed in and is not
    // fixed anywhere in the conversion.
    admission.alias = "other-alias";
    auto read = route_embeddings::public_embeddings(std::move(*parsed), admission);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(encode::compact_json(read->body),
              R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0]},{"object":"embedding","index":1,"embedding":[1]}],"model":"other-alias","usage":{"prompt_tokens":2,"total_tokens":2}})");
}

// ---- the rung in its loop ------------------------------------------------------------------

TEST(EmbeddingsRung, ABrokenAnswerFailsOverWithTheEmbeddingsText) {
    // The plane is declared before the guard, which is built on its runtime and bridge. Locals are
    // destroyed in reverse order, so the plane outlives the guard even when an assertion leaves
    // the test early.
    test::Plane plane;
    auto provider = std::make_shared<test::FakeProvider>();
    server::AppState state;
    state.bridge = plane.bridge;
    state.provider = provider;
    state.in_flight = plane.in_flight;
    auto admission = admission_of(1);
    // Three attempts in total and two on one deployment leave room for a second attempt after the
    // first one breaks.
    admission.maximum_total_attempts = 3;
    admission.maximum_same_deployment_attempts = 2;
    for (std::string name : {"a", "b"}) {
        waterfall::wire::DeploymentWire rung;
        rung.provider = name;
        rung.url = "http://" + name + ".test/v1/embeddings";
        rung.idempotency_key = "idem_" + name;
        rung.upstream_payload = bj::object{{"input", "hi"}, {"model", "m"}};
        // Five seconds for one attempt is less than the ten seconds the ladder gets as its overall
        // deadline below.
        rung.timeout_seconds = 5;
        admission.route.push_back(std::move(rung));
    }
    plane.reply("settle", "{}").reply("abandon", "{}");
    // The plane's replies choose the rung: the first start is given depth 0, the second depth 1.
    // The ladder takes the depth from the reply, so this script is what moves the second attempt
    // to "b".
    plane.reply(waterfall::kStartAttemptMethod, R"({"attempt_id":"att_1","route_depth":0})")
        .reply(waterfall::kStartAttemptMethod, R"({"attempt_id":"att_2","route_depth":1})");
    // The first provider answers with status 200 and then breaks off inside the JSON. Good headers
    // are therefore not enough for success; the failure arises while the body is being read, and
    // the second, complete answer is the one that reaches the client.
    provider->then(test::FakeAnswer::respond(200, {}, {{"{\"data\":"}}).cut_with(test::fake_provider::body_cut()))
        .then(test::FakeAnswer::respond(200, {}, {{R"({"data":[{"embedding":[0.5]}],"usage":{"prompt_tokens":1}})"}}));
    std::optional<settlement::AttemptGuard> guard;
    guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());

    auto result = plane.runtime.block_on(
        route_embeddings::run_ladder(rt::Clock::now() + 10s, state, admission, "key_1", *guard));
    // There are two layers of result: the outer one tells whether the coroutine ran to its end,
    // the inner one whether the ladder got an answer. The outer has to be checked before the inner
    // may be read.
    ASSERT_TRUE(result.has_value()) << result.error();
    ASSERT_TRUE(result->has_value()) << (*result).error().message;
    // Depth 1 comes from the second start reply and shows that the rung after the broken one
    // served the request.
    EXPECT_EQ((*result)->route_depth, 1u);
    EXPECT_EQ(encode::compact_json((*result)->body),
              R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[0.5]}],"model":"embed-alias","usage":{"prompt_tokens":1,"total_tokens":1}})");
    const auto starts = plane.arguments(waterfall::kStartAttemptMethod);
    ASSERT_EQ(starts.size(), 3u);
    EXPECT_EQ(starts[2],
              R"({"request_id":"req_1","raw_key":"key_1","attempt_ordinal":1,"current_depth":0,"failure":{"failure_class":"transport","safe_message":"provider connection failed while sending the embeddings response","retryable_same_deployment":true,"failover_eligible":true,"rejected_parameter":null,"provider_detail":null}})");

    // The guard may still be armed after a successful ladder, so it is disarmed as finalized
    // before being destroyed. Both steps come before the plane is asked whether it has settled, so
    // that the guard's own work is over by then.
    if (guard->armed()) guard->disarm_finalized();
    guard.reset();
    EXPECT_TRUE(plane.settled());
}

}  // namespace
}  // namespace qvn
