/*
 * Drives the token count, create and renew calls of the Google context cache against a scripted
 * provider, and checks both the request each call sends and how it reads the answer. The larger
 * tests are tables: each row scripts one answer, runs the call to completion on a runtime and
 * compares the outcome. The recorded request is then compared with the same expected URL, body,
 * method, deadline and headers for every row. Time is fixed around one wall clock value, so expiry
 * limits can be tested to the second. Rows build a new provider each, which keeps recorded
 * requests and body counts from mixing.
 */
#include "waterfall/cache/wire.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/runtime.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace qvn {
namespace google_cache_wire_test {

namespace gc = waterfall::attempt::google_cache;
namespace bj = boost::json;
using namespace std::chrono_literals;
using test::FakeAnswer;
using test::FakeProvider;
using Method = upstream::engine::Method;

// The wall clock held at 2033-05-18T03:33:20Z.
constexpr double kNow = 2e9;
// A ready cache's expiry: 03:34:20.
constexpr double kReadyExpiry = kNow + 60;
// Stands for an old expiry that cannot be compared: every ordering comparison with NaN is false.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Carries its key in the query next to "alt", so the tests can see which of the two survives when
// other URLs are derived from it.
const std::string kGeminiUrl =
    "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:streamGenerateContent?alt=sse&key=AIzaK";
// Has no key in the query and names the project as "my-proj"; the tests below bind resource names
// under project 123 instead, so the two spellings can be told apart.
const std::string kVertexUrl =
    "https://us-central1-aiplatform.googleapis.com/v1/projects/my-proj/locations/us-central1/publishers/google/models/"
    "gemini-1.5-pro:streamGenerateContent?alt=sse";

// Both clocks return the same reading on every call. The wall value comes from the caller, while
// the monotonic instant is read once here and captured, so no time passes for code that asks these
// clocks.
gc::Clocks held_clocks(double wall = kNow) {
    const auto instant = rt::Clock::now();
    return gc::Clocks{[wall] { return wall; }, [instant] { return instant; }};
}

// Builds the deployment through the real wire reader instead of filling the struct by hand. The
// result is dereferenced unchecked, so the members set here must stay acceptable to read_wire.
waterfall::wire::DeploymentWire rung_for(const std::string& url) {
    bj::object o;
    o["provider"] = "google";
    o["deployment_id"] = "dep-1";
    o["dialect"] = "gemini_generate_content";
    o["url"] = url;
    // Boost.JSON turns a list made only of string-first pairs into an object, so this is a header
    // map. Content-Type and idempotency-key are there to be left out: expect_cache_headers accepts
    // the API key header alone.
    o["headers"] = {{"x-goog-api-key", "secret"}, {"Content-Type", "text/plain"}, {"idempotency-key", "ik"}};
    o["timeout_seconds"] = 30;
    o["idempotency_key"] = "ik";
    o["explicit_cache"] = true;
    return *waterfall::wire::read_wire(o);
}

FakeAnswer reply(std::uint16_t status, std::string body) {
    return FakeAnswer::respond(status, {}, {{std::move(body)}});
}

// Pads with trailing spaces, which JSON permits after a value, so the text stays valid and only
// its length varies. For the members "totalTokens":12 the object takes 18 characters and size - 18
// spaces follow. The size must be at least the object's length, or the unsigned subtraction wraps
// round.
std::string padded_object(std::string_view members, std::size_t size) {
    std::string text = "{" + std::string(members) + "}";
    return text + std::string(size - text.size(), ' ');
}

void expect_cache_headers(const test::RecordedRequest& request) {
    // Guards the index below. A failed ASSERT returns from this helper only, so the calling test
    // carries on with its next check.
    ASSERT_EQ(request.headers.size(), 1u);
    EXPECT_EQ(request.headers[0].name, "x-goog-api-key");
    EXPECT_EQ(request.headers[0].value, "secret");
    // The key has to stay marked sensitive on its way from the deployment to the request.
    EXPECT_TRUE(request.headers[0].sensitive);
    // The content type travels in its own field, and it is JSON although the deployment's headers
    // say text/plain.
    EXPECT_EQ(request.content_type, std::optional<std::string>("application/json"));
}

// --- countTokens -------------------------------------------------------------------------

TEST(GoogleCacheCountTokens, UrlAndBody) {
    // The "key" pair a Gemini API deployment authenticates with goes along (re-encoded as the
    // collection URL writes it); "alt" and every other query stays behind.
    struct Case {
        std::string what;
        std::string deployment;
        // Empty when no count URL can be derived from the deployment URL.
        std::optional<std::string> count;
    };
    // Ends before the method, so most rows differ only in the method and query appended to it.
    const std::string gemini = "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash";
    // The method suffix is replaced and the query rebuilt, not edited in place: the key is found
    // whether it comes first or last, and without one there is no trailing question mark. The last
    // three rows give no URL at all, because of a broken percent escape, a method other than
    // streamGenerateContent, or text that is no URL.
    const std::vector<Case> cases = {
        {"key and alt", kGeminiUrl, gemini + ":countTokens?key=AIzaK"},
        {"key first", gemini + ":streamGenerateContent?key=AIzaK&alt=sse", gemini + ":countTokens?key=AIzaK"},
        {"a key to re-encode", gemini + ":streamGenerateContent?key=a%2Fb+c&alt=sse", gemini + ":countTokens?key=a%2Fb+c"},
        {"alt only", gemini + ":streamGenerateContent?alt=sse", gemini + ":countTokens"},
        {"no query", gemini + ":streamGenerateContent", gemini + ":countTokens"},
        {"Vertex AI",
         kVertexUrl,
         "https://us-central1-aiplatform.googleapis.com/v1/projects/my-proj/locations/us-central1/publishers/"
         "google/models/gemini-1.5-pro:countTokens"},
        {"an unreadable query", gemini + ":streamGenerateContent?key=%zz", std::nullopt},
        {"the non-streaming method", "https://generativelanguage.googleapis.com/v1beta/models/m:generateContent",
         std::nullopt},
        {"not a URL", "not a url", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(gc::count_tokens_url(c.deployment), c.count) << c.what;

    // The input members are deliberately out of order. The output keeps four of them in a fixed
    // order, system instruction, contents, tools, tool config, and drops model, cachedContent and
    // expireTime.
    const auto full = json::parse(
        R"({"toolConfig":{"mode":"AUTO"},"model":"m","tools":[{"x":1}],"cachedContent":"c","contents":[{"role":"user"}],"expireTime":"t","systemInstruction":{"parts":[]}})");
    EXPECT_EQ(encode::compact_json(gc::count_tokens_body(full->get_object())),
              R"({"systemInstruction":{"parts":[]},"contents":[{"role":"user"}],"tools":[{"x":1}],"toolConfig":{"mode":"AUTO"}})");
    // With none of the kept members present the body is an empty object, not a failure.
    EXPECT_EQ(encode::compact_json(gc::count_tokens_body(json::parse(R"({"model":"m","ttl":"60s"})")->get_object())),
              "{}");
}

TEST(GoogleCacheCountTokens, Replies) {
    struct Case {
        std::string what;
        FakeAnswer answer;
        // Empty for every answer that yields no usable count; the caller gets no hint whether the
        // transport, the status or the body was at fault.
        std::optional<std::uint64_t> count;
    };
    // The count must be written as a plain unsigned integer, so 4096.0 and 4E3 are refused
    // although their values are whole. 18446744073709551615 is the largest 64-bit value and
    // passes; one more is refused instead of wrapping to 0. The 400 and 503 rows carry a readable
    // count to show that the status decides first. The two padded rows place the limit exactly: a
    // reply of kReplyLimit bytes is read, one byte more is not.
    const std::vector<Case> cases = {
        {"a count", reply(200, R"({"totalTokens":4096})"), 4096},
        {"zero", reply(200, R"({"totalTokens":0,"totalBillableCharacters":1})"), 0},
        {"the largest count", reply(200, R"({"totalTokens":18446744073709551615})"), UINT64_MAX},
        {"another 2xx", reply(201, R"({"totalTokens":7})"), 7},
        {"a fraction", reply(200, R"({"totalTokens":4096.0})"), std::nullopt},
        {"an exponent", reply(200, R"({"totalTokens":4E3})"), std::nullopt},
        {"negative", reply(200, R"({"totalTokens":-1})"), std::nullopt},
        {"beyond 64 bits", reply(200, R"({"totalTokens":18446744073709551616})"), std::nullopt},
        {"a text", reply(200, R"({"totalTokens":"4096"})"), std::nullopt},
        {"null", reply(200, R"({"totalTokens":null})"), std::nullopt},
        {"missing", reply(200, R"({"tokens":4096})"), std::nullopt},
        {"not an object", reply(200, R"([4096])"), std::nullopt},
        {"not JSON", reply(200, "4096 tokens"), std::nullopt},
        {"at the reply limit", reply(200, padded_object(R"("totalTokens":12)", gc::kReplyLimit)), 12},
        {"past the reply limit", reply(200, padded_object(R"("totalTokens":12)", gc::kReplyLimit + 1)), std::nullopt},
        {"client error", reply(400, R"({"totalTokens":4096})"), std::nullopt},
        {"server error", reply(503, R"({"totalTokens":4096})"), std::nullopt},
        {"body cut", FakeAnswer::respond(200, {}, {{R"({"totalTokens":)"}}).cut_with(test::fake_provider::body_cut()),
         std::nullopt},
        {"transport", FakeAnswer::transport(test::fake_provider::connect_failure()), std::nullopt},
        {"egress refused", FakeAnswer::refused(), std::nullopt},
        {"no head in time", FakeAnswer::head_timeout(), std::nullopt},
    };
    rt::Runtime runtime(1);
    const auto rung = rung_for(kGeminiUrl);
    // The "ttl" member is here to be dropped; the body check below expects the contents alone.
    const auto payload = *json::parse(R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}],"ttl":"1s"})");
    for (const auto& c : cases) {
        FakeProvider provider;
        provider.then(c.answer);
        // A deadline already passed: a head that is not there at once times out.
        const auto deadline = c.answer.kind == FakeAnswer::Kind::never ? rt::Clock::now() - 1s : rt::Clock::now() + 10s;
        auto count = runtime.block_on(gc::count_tokens(provider, rung, payload, deadline));
        // The result has two layers. The outer one must hold a value even when the transport fails
        // or the head times out; such failures show only as an empty inner count.
        ASSERT_TRUE(count.has_value()) << c.what;
        EXPECT_EQ(*count, c.count) << c.what;
        auto requests = provider.requests();
        // The fake records the request even when it refuses egress or never sends a head, so one
        // entry is expected in every row. A second one would mean a retry.
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].url,
                  "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.0-flash:countTokens?key=AIzaK");
        EXPECT_EQ(requests[0].body, R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
        EXPECT_EQ(requests[0].method, Method::post);
        // The caller's deadline must arrive unchanged, not be recomputed or extended.
        EXPECT_EQ(requests[0].head_deadline, deadline);
        expect_cache_headers(requests[0]);
        // Every body the provider handed out must have been released, including those given up at
        // the reply limit or cut midway.
        EXPECT_EQ(provider.bodies_made(), provider.bodies_dropped()) << c.what;
    }
}

// Both inputs are turned down before the provider is reached: the first because no count URL
// exists for the non-streaming method, the second because the payload is an array, not an object.
TEST(GoogleCacheCountTokens, NothingIsSentForAnotherUrlOrPayload) {
    rt::Runtime runtime(1);
    FakeProvider provider;
    const auto payload = *json::parse(R"({"contents":[]})");
    auto other = rung_for("https://generativelanguage.googleapis.com/v1beta/models/m:generateContent");
    EXPECT_EQ(*runtime.block_on(gc::count_tokens(provider, other, payload, rt::Clock::now() + 10s)), std::nullopt);
    auto array = *json::parse(R"([])");
    EXPECT_EQ(*runtime.block_on(gc::count_tokens(provider, rung_for(kGeminiUrl), array, rt::Clock::now() + 10s)),
              std::nullopt);
    // Checked once after both calls, so it covers the two of them.
    EXPECT_TRUE(provider.requests().empty());
}

// --- create ------------------------------------------------------------------------------

TEST(GoogleCacheCreateRequest, Replies) {
    // The requested expiry is now + 60 s (03:34:20).
    const double expires_at = kNow + 60;
    // A bare member without braces. Rows put a comma before it and the closing brace after it.
    const std::string good_usage = R"("usageMetadata":{"totalTokenCount":40960})";
    struct Case {
        std::string what;
        FakeAnswer answer;
        // The status of the reply head, kept even if the body turns out unusable; empty when no
        // head arrived.
        std::optional<std::uint16_t> status;
        // Empty when the reply does not confirm the cache. A "-" in the third place means the
        // cache was confirmed but its create time was discarded.
        std::optional<std::string> created;  // name|expire|create|tokens
        // Rows that need another clock append it. The row with kNow + 100 reads 03:35:00, so a
        // create time of 03:34:21 is not in the future and is dropped only for lying after the
        // expiry of 03:34:20. That row also shows that create accepts an expiry the wall clock has
        // already passed.
        double wall = kNow;
    };
    // Name, expiry and a positive whole token count are required; the create time is optional, and
    // a bad one is dropped without losing the cache. The expiry may be earlier than requested but
    // not later: 03:34:19.999 passes, 03:34:21 does not. The name must start with the endpoint's
    // own collection and have an identifier after it. A repeated key voids the whole reply, since
    // neither name could be preferred.
    const std::vector<Case> cases = {
        {"created", reply(200, R"({"name":"cachedContents/c1","model":"m","createTime":"2033-05-18T03:33:19.5Z","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|2033-05-18T03:33:19.5Z|40960"},
        {"expiry before the requested one", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:19.999+00:00",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:19.999+00:00|-|40960"},
        {"create time now", reply(200, R"({"name":"cachedContents/c1","createTime":"2033-05-18T03:33:20Z","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|2033-05-18T03:33:20Z|40960"},
        {"create time in the future", reply(200, R"({"name":"cachedContents/c1","createTime":"2033-05-18T03:33:21Z","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|-|40960"},
        {"create time after the expiry", reply(200, R"({"name":"cachedContents/c1","createTime":"2033-05-18T03:34:21Z","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|-|40960", kNow + 100},
        {"create time unreadable", reply(200, R"({"name":"cachedContents/c1","createTime":"yesterday","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|-|40960"},
        {"create time at the epoch", reply(200, R"({"name":"cachedContents/c1","createTime":"1970-01-01T00:00:00Z","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|-|40960"},
        {"create time not a text", reply(200, R"({"name":"cachedContents/c1","createTime":1,"expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|-|40960"},
        {"wall clock before the epoch", reply(200, R"({"name":"cachedContents/c1","createTime":"2033-05-18T03:33:19Z","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, "cachedContents/c1|2033-05-18T03:34:20Z|-|40960", std::numeric_limits<double>::infinity()},
        {"one token", reply(201, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:20Z","usageMetadata":{"totalTokenCount":1}})"),
         201, "cachedContents/c1|2033-05-18T03:34:20Z|-|1"},
        // Not confirmed.
        {"expiry a second later", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:21Z",)" + good_usage + "}"),
         200, std::nullopt},
        {"expiry unreadable", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:20",)" + good_usage + "}"),
         200, std::nullopt},
        {"expiry at the epoch", reply(200, R"({"name":"cachedContents/c1","expireTime":"1970-01-01T00:00:00Z",)" + good_usage + "}"),
         200, std::nullopt},
        {"expiry missing", reply(200, R"({"name":"cachedContents/c1",)" + good_usage + "}"), 200, std::nullopt},
        {"name of another collection", reply(200, R"({"name":"projects/1/locations/l/cachedContents/c1","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, std::nullopt},
        {"name without identifier", reply(200, R"({"name":"cachedContents/","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, std::nullopt},
        {"name missing", reply(200, R"({"expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"), 200, std::nullopt},
        {"no usage", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:20Z"})"), 200, std::nullopt},
        {"zero tokens", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:20Z","usageMetadata":{"totalTokenCount":0}})"),
         200, std::nullopt},
        {"fractional tokens", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:20Z","usageMetadata":{"totalTokenCount":1.0}})"),
         200, std::nullopt},
        {"usage not an object", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T03:34:20Z","usageMetadata":[1]})"),
         200, std::nullopt},
        {"a key twice", reply(200, R"({"name":"cachedContents/c1","name":"cachedContents/c2","expireTime":"2033-05-18T03:34:20Z",)" + good_usage + "}"),
         200, std::nullopt},
        {"reply past the limit", reply(200, padded_object(R"("name":"cachedContents/c1","expireTime":"2033-05-18T03:34:20Z",)" + good_usage, gc::kReplyLimit + 1)),
         200, std::nullopt},
        {"throttled", reply(429, R"({"error":{"code":429}})"), 429, std::nullopt},
        {"unavailable", reply(503, ""), 503, std::nullopt},
        {"body cut", FakeAnswer::respond(200, {}, {{R"({"name":)"}}).cut_with(test::fake_provider::body_cut()), 200,
         std::nullopt},
        {"transport", FakeAnswer::transport(test::fake_provider::connect_failure()), std::nullopt, std::nullopt},
        {"egress refused", FakeAnswer::refused(), std::nullopt, std::nullopt},
        {"no head in time", FakeAnswer::head_timeout(), std::nullopt, std::nullopt},
    };
    rt::Runtime runtime(1);
    const auto rung = rung_for(kGeminiUrl);
    const auto endpoint = *gc::cache_endpoint(kGeminiUrl);
    // Unlike the count request, this payload is sent whole, model and expireTime included. Its
    // expireTime is the same instant as the number in expires_at, which is what the reply is
    // measured against.
    const auto payload = *json::parse(R"({"model":"models/m","contents":[],"expireTime":"2033-05-18T03:34:20Z"})");
    for (const auto& c : cases) {
        FakeProvider provider;
        provider.then(c.answer);
        const auto deadline = c.answer.kind == FakeAnswer::Kind::never ? rt::Clock::now() - 1s : rt::Clock::now() + 10s;
        // No row expects 999, so the later comparison proves that create writes the status each
        // time, and clears it when there was no head.
        std::optional<std::uint16_t> status = 999;
        auto clocks = held_clocks(c.wall);
        auto created = runtime.block_on(gc::create(provider, rung, endpoint, payload, expires_at, status, deadline, clocks));
        ASSERT_TRUE(created.has_value()) << c.what;
        EXPECT_EQ(status, c.status) << c.what;
        // Must be an ASSERT: the block below dereferences both the result and the expected text,
        // and this check ensures that they are present together.
        ASSERT_EQ(created->has_value(), c.created.has_value()) << c.what;
        if (*created) {
            const auto& r = **created;
            EXPECT_EQ(r.name + "|" + r.expire_time + "|" + r.create_time.value_or("-") + "|" + std::to_string(r.total_tokens),
                      *c.created)
                << c.what;
        }
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        // The collection URL drops the model path and "alt" but keeps the key.
        EXPECT_EQ(requests[0].url, "https://generativelanguage.googleapis.com/v1beta/cachedContents?key=AIzaK");
        EXPECT_EQ(requests[0].body, encode::compact_json(payload));
        EXPECT_EQ(requests[0].method, Method::post);
        EXPECT_EQ(requests[0].head_deadline, deadline);
        expect_cache_headers(requests[0]);
        EXPECT_EQ(provider.bodies_made(), provider.bodies_dropped()) << c.what;
    }
}

// The request goes to the project as the deployment URL spells it, my-proj, while the name in the
// reply is matched against the bound prefix with project 123. The two spellings may differ, and
// the name is returned as the provider wrote it.
TEST(GoogleCacheCreateRequest, VertexNamesCarryTheBoundPrefix) {
    rt::Runtime runtime(1);
    auto endpoint = *gc::bind_resource_prefix(*gc::cache_endpoint(kVertexUrl),
                                              "projects/123/locations/us-central1/cachedContents/");
    FakeProvider provider;
    provider.then(reply(200, R"({"name":"projects/123/locations/us-central1/cachedContents/c9","expireTime":"2033-05-18T03:34:20Z","usageMetadata":{"totalTokenCount":5000}})"));
    std::optional<std::uint16_t> status;
    const auto payload = *json::parse(R"({"expireTime":"2033-05-18T03:34:20Z"})");
    auto created = runtime.block_on(gc::create(provider, rung_for(kVertexUrl), endpoint, payload, kNow + 60, status,
                                               rt::Clock::now() + 10s, held_clocks()));
    ASSERT_TRUE(created.has_value() && created->has_value());
    EXPECT_EQ((*created)->name, "projects/123/locations/us-central1/cachedContents/c9");
    EXPECT_EQ(provider.requests().at(0).url,
              "https://us-central1-aiplatform.googleapis.com/v1/projects/my-proj/locations/us-central1/cachedContents");
}

// --- renewal -----------------------------------------------------------------------------

TEST(GoogleCacheRenewal, Urls) {
    const auto gemini = *gc::cache_endpoint(kGeminiUrl);
    // Without a key, updateMask is the first and only query pair. The API version also follows the
    // deployment URL, here v1 instead of v1beta.
    const auto keyless = *gc::cache_endpoint(
        "https://generativelanguage.googleapis.com/v1/models/m:streamGenerateContent?alt=sse");
    const auto vertex = *gc::bind_resource_prefix(*gc::cache_endpoint(kVertexUrl),
                                                  "projects/123/locations/us-central1/cachedContents/");
    EXPECT_EQ(gc::renewal_url(gemini, "cachedContents/c1"),
              "https://generativelanguage.googleapis.com/v1beta/cachedContents/c1?key=AIzaK&updateMask=expireTime");
    EXPECT_EQ(gc::renewal_url(keyless, "cachedContents/c1"),
              "https://generativelanguage.googleapis.com/v1/cachedContents/c1?updateMask=expireTime");
    // The path is built from the resource name, so it carries project 123 and not the my-proj of
    // the deployment URL.
    EXPECT_EQ(gc::renewal_url(vertex, "projects/123/locations/us-central1/cachedContents/c1"),
              "https://us-central1-aiplatform.googleapis.com/v1/projects/123/locations/us-central1/cachedContents/"
              "c1?updateMask=expireTime");
    // Names that do not fit the endpoint give no URL. Here the part after the collection is not a
    // single plain identifier, and the dots would lead out of the collection.
    EXPECT_EQ(gc::renewal_url(gemini, "cachedContents/../x"), std::nullopt);
    // The same form of name is right for the Vertex AI endpoint above; each endpoint takes only
    // names under its own prefix.
    EXPECT_EQ(gc::renewal_url(gemini, "projects/123/locations/us-central1/cachedContents/c1"), std::nullopt);
    // Once project 123 is bound, the name spelled with my-proj no longer matches, even though the
    // deployment URL uses that spelling.
    EXPECT_EQ(gc::renewal_url(vertex, "projects/my-proj/locations/us-central1/cachedContents/c1"), std::nullopt);
}

TEST(GoogleCacheRenewal, Outcomes) {
    // The cache expires at now + 60 s (03:34:20); the grant allows up to now + 3600 s (04:33:20).
    const gc::RenewGrant grant{"op-r", kNow + 3600, "2033-05-18T04:33:20Z"};
    using gc::RenewOutcome;
    struct Case {
        std::string what;
        FakeAnswer answer;
        RenewOutcome outcome;
        // The provider's own text, with its fraction and offset untouched; present only when the
        // outcome is renewed.
        std::optional<std::string> expire_time;
        // The expiry the cache had before this renewal, which the new one must exceed.
        double ready_expires_at = kReadyExpiry;
    };
    // A new expiry counts if it is later than both now and the old expiry and no later than the
    // grant. So 03:34:20.5 passes where 03:34:20 does not, and 04:33:21 is a second too far. In
    // the "not after now" row the old expiry is 03:31:40, so only the clock can refuse 03:33:20. A
    // NaN old expiry sets no bound, which lets 03:33:21 through. Client statuses up to 499 and
    // refused egress are failed; a redirect, a server error, a broken transport or an unusable 200
    // reply leaves the outcome unknown.
    const std::vector<Case> cases = {
        {"renewed", reply(200, R"({"name":"cachedContents/c1","expireTime":"2033-05-18T04:33:20Z"})"),
         RenewOutcome::renewed, "2033-05-18T04:33:20Z"},
        {"renewed as the provider writes it", reply(200, R"({"expireTime":"2033-05-18T04:00:00.123456Z"})"),
         RenewOutcome::renewed, "2033-05-18T04:00:00.123456Z"},
        {"just after the old expiry", reply(200, R"({"expireTime":"2033-05-18T03:34:20.5+00:00"})"),
         RenewOutcome::renewed, "2033-05-18T03:34:20.5+00:00"},
        {"ready expiry not a number", reply(200, R"({"expireTime":"2033-05-18T03:33:21Z"})"), RenewOutcome::renewed,
         "2033-05-18T03:33:21Z", kNaN},
        {"the old expiry again", reply(200, R"({"expireTime":"2033-05-18T03:34:20Z"})"), RenewOutcome::unknown,
         std::nullopt},
        {"not after now", reply(200, R"({"expireTime":"2033-05-18T03:33:20Z"})"), RenewOutcome::unknown, std::nullopt,
         kNow - 100},
        {"beyond the grant", reply(200, R"({"expireTime":"2033-05-18T04:33:21Z"})"), RenewOutcome::unknown,
         std::nullopt},
        {"expiry unreadable", reply(200, R"({"expireTime":"soon"})"), RenewOutcome::unknown, std::nullopt},
        {"expiry not a text", reply(200, R"({"expireTime":2000003600})"), RenewOutcome::unknown, std::nullopt},
        {"expiry missing", reply(200, R"({"name":"cachedContents/c1"})"), RenewOutcome::unknown, std::nullopt},
        {"not JSON", reply(200, "ok"), RenewOutcome::unknown, std::nullopt},
        {"past the reply limit", reply(200, padded_object(R"("expireTime":"2033-05-18T04:33:20Z")", gc::kReplyLimit + 1)),
         RenewOutcome::unknown, std::nullopt},
        {"not found", reply(404, R"({"error":{}})"), RenewOutcome::failed, std::nullopt},
        {"bad request", reply(400, ""), RenewOutcome::failed, std::nullopt},
        {"last client status", reply(499, ""), RenewOutcome::failed, std::nullopt},
        {"unavailable", reply(503, ""), RenewOutcome::unknown, std::nullopt},
        {"a redirect", reply(302, ""), RenewOutcome::unknown, std::nullopt},
        {"body cut", FakeAnswer::respond(200, {}, {{"{"}}).cut_with(test::fake_provider::body_cut()),
         RenewOutcome::unknown, std::nullopt},
        {"transport", FakeAnswer::transport(test::fake_provider::connect_failure()), RenewOutcome::unknown,
         std::nullopt},
        {"no head in time", FakeAnswer::head_timeout(), RenewOutcome::unknown, std::nullopt},
        {"egress refused", FakeAnswer::refused(), RenewOutcome::failed, std::nullopt},
    };
    rt::Runtime runtime(1);
    const auto rung = rung_for(kGeminiUrl);
    const auto endpoint = *gc::cache_endpoint(kGeminiUrl);
    for (const auto& c : cases) {
        FakeProvider provider;
        provider.then(c.answer);
        const auto deadline = c.answer.kind == FakeAnswer::Kind::never ? rt::Clock::now() - 1s : rt::Clock::now() + 10s;
        // The wall time is passed as a plain number here, not through a clocks object as in
        // create.
        auto renewal = runtime.block_on(
            gc::renew_resource(provider, endpoint, rung, "cachedContents/c1", grant, c.ready_expires_at, deadline, kNow));
        ASSERT_TRUE(renewal.has_value()) << c.what;
        // Compared by name so that a mismatch prints readable words.
        EXPECT_EQ(gc::renew_outcome_name(renewal->outcome), gc::renew_outcome_name(c.outcome)) << c.what;
        EXPECT_EQ(renewal->expire_time, c.expire_time) << c.what;
        auto requests = provider.requests();
        ASSERT_EQ(requests.size(), 1u) << c.what;
        EXPECT_EQ(requests[0].url,
                  "https://generativelanguage.googleapis.com/v1beta/cachedContents/c1?key=AIzaK&updateMask=expireTime");
        EXPECT_EQ(requests[0].method, Method::patch);
        // The grant's text is sent verbatim as the only member, in line with the updateMask in the
        // URL.
        EXPECT_EQ(requests[0].body, R"({"expireTime":"2033-05-18T04:33:20Z"})");
        EXPECT_EQ(requests[0].head_deadline, deadline);
        expect_cache_headers(requests[0]);
        EXPECT_EQ(provider.bodies_made(), provider.bodies_dropped()) << c.what;
    }
}

// The name has two segments after the collection, so renewal_url yields nothing. The outcome is
// failed and not unknown, because no request went out that could have changed the cache.
TEST(GoogleCacheRenewal, AnUnbuildableUrlFailsWithoutARequest) {
    rt::Runtime runtime(1);
    FakeProvider provider;
    const gc::RenewGrant grant{"op-r", kNow + 3600, "2033-05-18T04:33:20Z"};
    auto renewal = runtime.block_on(gc::renew_resource(provider, *gc::cache_endpoint(kGeminiUrl), rung_for(kGeminiUrl),
                                                       "cachedContents/a/b", grant, kNow + 60, rt::Clock::now() + 10s,
                                                       kNow));
    // A name that cannot be used is reported through the outcome; the call itself still completes
    // with a value.
    ASSERT_TRUE(renewal.has_value());
    EXPECT_EQ(renewal->outcome, gc::RenewOutcome::failed);
    EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
}  // namespace qvn
