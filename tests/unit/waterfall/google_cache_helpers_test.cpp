/*
 * Fixes the rules for creating an explicit Google context cache and sending a rung through it. The
 * deployment URL of a streaming call gives the endpoint and the resource prefix; a create
 * instruction is checked against that endpoint, the expiry and the clock; the provider's reply is
 * read under a size limit; and the overlay puts the cached payload on a copy of the rung. The
 * tables keep accepted and refused input side by side, since most rules are about where the border
 * runs. Time is passed in as a number where a rule depends on it, so only the clock test and the
 * reply tests touch real time or a runtime.
 */
#include "waterfall/cache/cache_rules.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "rt/runtime.hpp"
#include "support/fake_provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace qvn {
namespace {

namespace gc = waterfall::attempt::google_cache;
namespace bj = boost::json;
namespace wire = waterfall::wire;
using namespace std::chrono_literals;

// Expiries that are no usable point in time. Every ordered comparison with NaN is false, so a
// range check must be written so that false means refusal.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

const std::string kGemini = "https://generativelanguage.googleapis.com";
const std::string kRegional = "https://us-central1-aiplatform.googleapis.com";
// The location in this path has to be the one in the host of kRegional, because the endpoint check
// refuses a pair that disagrees. Change both together.
const std::string kVertexPath = "/projects/my-proj/locations/us-central1/publishers/google/models/gemini-1.5-pro";

// For the tests' own literals only: the result is read without a check, so the text must be valid
// JSON.
bj::value parse(std::string_view text) { return *json::parse(text); }

// For deployment URLs that are meant to be accepted; the refused ones call cache_endpoint
// directly.
gc::CacheEndpoint endpoint_of(std::string_view url) {
    auto endpoint = gc::cache_endpoint(url);
    EXPECT_TRUE(endpoint.has_value()) << url;
    return *endpoint;
}

// Every fact of a failure in one line.
std::string describe(const errors::Failure& f) {
    bj::object o;
    o["class"] = errors::failure_class_name(f.failure_class);
    o["message"] = f.safe_message;
    o["retryable"] = f.retryable_same_deployment;
    o["failover"] = f.failover_eligible;
    o["customer_owned"] = f.customer_owned;
    // Optional fields show only whether they are set, not what they hold.
    // decision_provider_rejected and rate_limit_headers are not in this text, so the clock test
    // checks them separately.
    o["rejected_parameter"] = f.rejected_parameter.has_value();
    o["provider_detail"] = f.provider_detail.has_value();
    o["retry_after"] = f.retry_after_seconds.has_value();
    o["refusal"] = f.refusal_reason.has_value();
    return encode::compact_json(o);
}

// An identifier has 1 to 256 bytes; the accepted cases use ASCII letters, digits, "-", "." and
// "_". "." and ".." are refused because they mean something as path segments, while "..." is an
// ordinary name. A percent sign is refused too, so an escaped character cannot slip in.
TEST(GoogleCacheIdentifier, Rule) {
    struct Case {
        std::string text;
        bool ok;
    };
    for (const auto& [text, ok] : std::vector<Case>{{"gemini-1.5-pro_002", true},
                                                    {"a", true},
                                                    {"...", true},
                                                    {std::string(256, 'x'), true},
                                                    {std::string(257, 'x'), false},
                                                    {"", false},
                                                    {".", false},
                                                    {"..", false},
                                                    {"a/b", false},
                                                    {"a b", false},
                                                    {"a%2D", false},
                                                    {"a:b", false},
                                                    {"\xC3\xA9", false}}) {
        EXPECT_EQ(gc::identifier(text), ok) << text;
    }
}

// The path must be v1 or v1beta, "models", one identifier and ":streamGenerateContent". The
// endpoint keeps the version, replaces the rest with "cachedContents" and takes over the key,
// while alt=sse is dropped because it concerns only the streaming call.
TEST(GoogleCacheEndpoint, GeminiApi) {
    struct Case {
        std::string url;
        std::optional<std::string> endpoint;  // serialization, or none
    };
    const std::string models = kGemini + "/v1beta/models/gemini-2.0-flash:streamGenerateContent";
    // The key is carried by value, not by spelling: "a%2Bb%20c" decodes to "a+b c" and is written
    // as "a%2Bb+c". Empty pieces between ampersands are skipped. Everything else in the query is
    // strict: alt may only be sse, alt and key may each appear once, a key must not be empty, and
    // an unknown name refuses the URL instead of being dropped.
    const std::vector<Case> cases = {
        {models + "?alt=sse&key=AIzaK", kGemini + "/v1beta/cachedContents?key=AIzaK"},
        {models + "?key=AIzaK&alt=sse", kGemini + "/v1beta/cachedContents?key=AIzaK"},
        {models + "?key=AIzaK", kGemini + "/v1beta/cachedContents?key=AIzaK"},
        {models + "?alt=sse", kGemini + "/v1beta/cachedContents"},
        {models, kGemini + "/v1beta/cachedContents"},
        {models + "?", kGemini + "/v1beta/cachedContents"},
        {models + "?&alt=sse&&key=K&", kGemini + "/v1beta/cachedContents?key=K"},
        {kGemini + "/v1/models/m:streamGenerateContent?alt=sse", kGemini + "/v1/cachedContents"},
        // The key is decoded, then written again by the form serializer.
        {models + "?key=a%2Bb%20c", kGemini + "/v1beta/cachedContents?key=a%2Bb+c"},
        {models + "?key=a+b~", kGemini + "/v1beta/cachedContents?key=a+b%7E"},
        {models + "?%6Bey=K", kGemini + "/v1beta/cachedContents?key=K"},
        // Host letter case and the default port are a URL's own normal form.
        {"https://GenerativeLanguage.GoogleAPIs.com/v1beta/models/m:streamGenerateContent",
         kGemini + "/v1beta/cachedContents"},
        {"https://generativelanguage.googleapis.com:443/v1beta/models/m:streamGenerateContent",
         kGemini + "/v1beta/cachedContents"},
        {"HTTPS://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent",
         kGemini + "/v1beta/cachedContents"},
        // Refusals.
        {kGemini + "/v1beta/models/gemini-2.0-flash:generateContent?alt=sse&key=K", std::nullopt},
        {models + "?alt=json&key=K", std::nullopt},
        {models + "?alt=sse&alt=sse&key=K", std::nullopt},
        {models + "?key=K&key=K", std::nullopt},
        {models + "?key=", std::nullopt},
        {models + "?key", std::nullopt},
        {models + "?key=K&foo=1", std::nullopt},
        {models + "?key=%zz", std::nullopt},
        {models + "?key=%C3", std::nullopt},
        {models + "?key=K#frag", std::nullopt},
        {models + "#", std::nullopt},
        {models + " ", std::nullopt},
        {models + "?key=K\t", std::nullopt},
        {models + "?key=K\xC2\xA0", std::nullopt},
        {models + "\xE3\x80\x80", std::nullopt},
        {"https://user@generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent", std::nullopt},
        {"https://:pw@generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent", std::nullopt},
        {"http://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent", std::nullopt},
        {"https://generativelanguage.googleapis.com:8443/v1beta/models/m:streamGenerateContent", std::nullopt},
        {kGemini + "/v1beta1/models/m:streamGenerateContent", std::nullopt},
        {kGemini + "/v2/models/m:streamGenerateContent", std::nullopt},
        {kGemini + "/v1beta/model/m:streamGenerateContent", std::nullopt},
        {kGemini + "/v1beta/models/x/m:streamGenerateContent", std::nullopt},
        {kGemini + "/v1beta/models/m:streamGenerateContent/", std::nullopt},
        {kGemini + "/models/m:streamGenerateContent", std::nullopt},
        {kGemini + "/v1beta/models/:streamGenerateContent", std::nullopt},
        {kGemini + "/v1beta/models/m@x:streamGenerateContent", std::nullopt},
        {kGemini + "/v1" + kVertexPath + ":streamGenerateContent", std::nullopt},
        {"https://generativelanguage.googleapis.com.evil.example/v1beta/models/m:streamGenerateContent", std::nullopt},
        {"https://127.0.0.1/v1beta/models/m:streamGenerateContent", std::nullopt},
        {"https://localhost:8443/v1beta/models/m:streamGenerateContent?alt=sse", std::nullopt},
        {"not a url", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [url, expected] : cases) {
        auto endpoint = gc::cache_endpoint(url);
        // Stops on a disagreement, so the lines below never read an endpoint that is not there.
        ASSERT_EQ(endpoint.has_value(), expected.has_value()) << url;
        if (!endpoint) continue;
        EXPECT_EQ(gc::serialize(endpoint->url), *expected) << url;
        // The prefix is relative: it has neither host nor version, because resource names in
        // replies are written that way.
        EXPECT_EQ(endpoint->resource_prefix, "cachedContents/") << url;
    }
}

// Here the location is named twice, in the host and in the path, and both must agree. A region is
// served by its own host, such as us-central1-aiplatform; "global" by the plain aiplatform host;
// "us" and "eu" by their "rep" hosts.
TEST(GoogleCacheEndpoint, VertexAi) {
    struct Case {
        std::string url;
        std::optional<std::string> endpoint;
        std::string prefix;
    };
    const std::string stream = ":streamGenerateContent";
    const std::string regional_prefix = "projects/my-proj/locations/us-central1/cachedContents/";
    // The rules differ from the Gemini API: the versions are v1 and v1beta1, a key is refused, and
    // alt=sse may even be repeated, since no part of the query goes into the endpoint. Agreement
    // between host and path is not enough by itself: us_central1 appears in both and still fails,
    // as an underscore is not allowed in a location.
    const std::vector<Case> cases = {
        {kRegional + "/v1" + kVertexPath + stream + "?alt=sse",
         kRegional + "/v1/projects/my-proj/locations/us-central1/cachedContents", regional_prefix},
        {kRegional + "/v1beta1" + kVertexPath + stream,
         kRegional + "/v1beta1/projects/my-proj/locations/us-central1/cachedContents", regional_prefix},
        {kRegional + "/v1" + kVertexPath + stream + "?alt=sse&alt=sse",
         kRegional + "/v1/projects/my-proj/locations/us-central1/cachedContents", regional_prefix},
        {"https://aiplatform.googleapis.com/v1/projects/123/locations/global/publishers/google/models/m" + stream,
         "https://aiplatform.googleapis.com/v1/projects/123/locations/global/cachedContents",
         "projects/123/locations/global/cachedContents/"},
        {"https://aiplatform.us.rep.googleapis.com/v1/projects/p/locations/us/publishers/google/models/m" + stream,
         "https://aiplatform.us.rep.googleapis.com/v1/projects/p/locations/us/cachedContents",
         "projects/p/locations/us/cachedContents/"},
        {"https://aiplatform.eu.rep.googleapis.com/v1/projects/p/locations/eu/publishers/google/models/m" + stream,
         "https://aiplatform.eu.rep.googleapis.com/v1/projects/p/locations/eu/cachedContents",
         "projects/p/locations/eu/cachedContents/"},
        // Refusals: the host must serve exactly the location of the path.
        {kRegional + "/v1/projects/p/locations/europe-west4/publishers/google/models/m" + stream, std::nullopt, ""},
        {kRegional + "/v1/projects/p/locations/global/publishers/google/models/m" + stream, std::nullopt, ""},
        {"https://aiplatform.googleapis.com/v1" + kVertexPath + stream, std::nullopt, ""},
        {"https://us-aiplatform.googleapis.com/v1/projects/p/locations/us/publishers/google/models/m" + stream,
         std::nullopt, ""},
        {"https://aiplatform.googleapis.com/v1/projects/p/locations/us/publishers/google/models/m" + stream,
         std::nullopt, ""},
        {"https://aiplatform.eu.rep.googleapis.com/v1/projects/p/locations/us/publishers/google/models/m" + stream,
         std::nullopt, ""},
        {"https://us_central1-aiplatform.googleapis.com/v1/projects/p/locations/us_central1/publishers/google/models/m" +
             stream,
         std::nullopt, ""},
        {"https://-aiplatform.googleapis.com/v1/projects/p/locations/-/publishers/google/models/m" + stream,
         std::nullopt, ""},
        {kRegional + "/v1/projects/p/locations/US-CENTRAL1/publishers/google/models/m" + stream, std::nullopt, ""},
        // Refusals: query, segments, versions, identifiers.
        {kRegional + "/v1" + kVertexPath + stream + "?alt=sse&key=K", std::nullopt, ""},
        {kRegional + "/v1" + kVertexPath + stream + "?alt=json", std::nullopt, ""},
        {kRegional + "/v1" + kVertexPath + stream + "#", std::nullopt, ""},
        {kRegional + "/v1beta" + kVertexPath + stream, std::nullopt, ""},
        {kRegional + "/v1/projects/my-proj/locations/us-central1/publishers/google/model/m" + stream, std::nullopt, ""},
        {kRegional + "/v1/projects/my-proj/locations/us-central1/publisher/google/models/m" + stream, std::nullopt, ""},
        {kRegional + "/v1/projects/my-proj/locations/us-central1/models/m" + stream, std::nullopt, ""},
        {kRegional + "/v1/projects/../locations/us-central1/publishers/google/models/m" + stream, std::nullopt, ""},
        {kRegional + "/v1/projects/a%20b/locations/us-central1/publishers/google/models/m" + stream, std::nullopt, ""},
        {kRegional + "/v1" + kVertexPath + ":generateContent", std::nullopt, ""},
        {kRegional + "/v1beta/models/m" + stream, std::nullopt, ""},
        {kGemini + "/v1" + kVertexPath + stream, std::nullopt, ""},
    };
    for (const auto& [url, expected, prefix] : cases) {
        auto endpoint = gc::cache_endpoint(url);
        ASSERT_EQ(endpoint.has_value(), expected.has_value()) << url;
        if (!endpoint) continue;
        EXPECT_EQ(gc::serialize(endpoint->url), *expected) << url;
        // nullopt means that the endpoint has no question mark at all, not merely an empty query.
        EXPECT_EQ(gc::url_query(endpoint->url), std::nullopt) << url;
        EXPECT_EQ(endpoint->resource_prefix, prefix) << url;
    }
}

// Binding swaps the prefix derived from the URL for one that names the project by number. A
// deployment that uses a project id accepts any well-formed number, while one that already uses a
// number accepts only that number: 123 binds and 124 does not. The location must be the same in
// both cases. For the Gemini API only the prefix it already has will bind.
TEST(GoogleCacheEndpoint, BindResourcePrefix) {
    struct Case {
        std::string deployment;
        std::string prefix;
        bool ok;
    };
    const std::string named = kRegional + "/v1" + kVertexPath + ":streamGenerateContent";
    const std::string numbered =
        kRegional + "/v1/projects/123/locations/us-central1/publishers/google/models/m:streamGenerateContent";
    const std::string gemini = kGemini + "/v1beta/models/m:streamGenerateContent";
    // A project number has at most 20 digits and no leading zero, so "0" and "0123" fail. The
    // accepted 20-digit number is larger than an unsigned 64-bit integer can hold, so it has to be
    // checked as text. The project id itself is not accepted as a prefix, and the closing slash
    // must be there exactly once.
    const std::vector<Case> cases = {
        {gemini, "cachedContents/", true},
        {gemini, "cachedContents", false},
        {gemini, "cachedcontents/", false},
        {gemini, "projects/123/locations/us-central1/cachedContents/", false},
        {named, "projects/123/locations/us-central1/cachedContents/", true},
        {named, "projects/98765432109876543210/locations/us-central1/cachedContents/", true},
        {named, "projects/123456789012345678901/locations/us-central1/cachedContents/", false},
        {named, "projects/0123/locations/us-central1/cachedContents/", false},
        {named, "projects/0/locations/us-central1/cachedContents/", false},
        {named, "projects/my-proj/locations/us-central1/cachedContents/", false},
        {named, "projects//locations/us-central1/cachedContents/", false},
        {named, "projects/12a/locations/us-central1/cachedContents/", false},
        {named, "projects/123/locations/europe-west4/cachedContents/", false},
        {named, "projects/123/locations/us-central1/cachedContents", false},
        {named, "projects/123/locations/us-central1/cachedContents/x", false},
        {named, "projects/123/locations/us-central1/cachedContents//", false},
        {named, "project/123/locations/us-central1/cachedContents/", false},
        {named, "projects/123/location/us-central1/cachedContents/", false},
        {named, "projects/123/locations/us-central1/cachedContent/", false},
        {named, "cachedContents/", false},
        {numbered, "projects/123/locations/us-central1/cachedContents/", true},
        {numbered, "projects/124/locations/us-central1/cachedContents/", false},
    };
    for (const auto& [deployment, prefix, ok] : cases) {
        auto bound = gc::bind_resource_prefix(endpoint_of(deployment), prefix);
        ASSERT_EQ(bound.has_value(), ok) << deployment << " " << prefix;
        if (bound) {
            EXPECT_EQ(bound->resource_prefix, prefix);
            // Only the prefix changes. The URL keeps the project as the deployment wrote it, so
            // requests go on to the same address.
            EXPECT_EQ(gc::serialize(bound->url), gc::serialize(endpoint_of(deployment).url));
        } else {
            // A refused prefix gives the general internal failure, which does not say which part
            // was wrong.
            EXPECT_EQ(describe(bound.error()), describe(gc::internal()));
        }
    }
}

// A resource name is the exact prefix followed by one identifier. For "cachedContents/a/b" the
// remainder is "a/b", and its slash breaks the identifier rule, so a name cannot reach into a
// deeper path. The prefix is matched with its letter case, and for Vertex AI with its project
// number.
TEST(GoogleCacheResource, NameIsPrefixAndIdentifier) {
    struct Case {
        std::string prefix;
        std::string name;
        bool ok;
    };
    const std::string vertex = "projects/123/locations/l/cachedContents/";
    for (const auto& [prefix, name, ok] : std::vector<Case>{
             {"cachedContents/", "cachedContents/abc-1_2.3", true},
             {"cachedContents/", "cachedContents/" + std::string(256, 'a'), true},
             {"cachedContents/", "cachedContents/" + std::string(257, 'a'), false},
             {"cachedContents/", "cachedContents/", false},
             {"cachedContents/", "cachedContents/..", false},
             {"cachedContents/", "cachedContents/a/b", false},
             {"cachedContents/", "cachedContents/a?b", false},
             {"cachedContents/", "cachedcontents/abc", false},
             {"cachedContents/", "abc", false},
             {vertex, vertex + "abc", true},
             {vertex, "projects/124/locations/l/cachedContents/abc", false},
         }) {
        EXPECT_EQ(gc::valid_resource(prefix, name), ok) << prefix << " " << name;
    }
}

// A create instruction is valid only if three things hold together: its URL means the same as the
// derived endpoint, its expiry lies more than 5 and at most 300 seconds ahead, and the body's
// expireTime names that same instant without a ttl beside it.
TEST(GoogleCacheCreate, InstructionCheck) {
    // A fixed whole second keeps sums such as now + 5.5 exact in a double, so the border cases do
    // not depend on rounding.
    constexpr double now = 2e9;  // 2033-05-18T03:33:20Z
    const auto gemini = endpoint_of(kGemini + "/v1beta/models/m:streamGenerateContent?alt=sse&key=AIzaK");
    const auto vertex = endpoint_of(kRegional + "/v1" + kVertexPath + ":streamGenerateContent?alt=sse");
    const std::string gemini_url = kGemini + "/v1beta/cachedContents?key=AIzaK";
    const std::string vertex_url = kRegional + "/v1/projects/my-proj/locations/us-central1/cachedContents";
    // The expireTime is now + 60, which is why most cases pair this body with that expiry. The
    // body is right in all of the URL cases, so the URL alone decides them.
    const bj::value body = parse(R"({"model":"m","contents":[],"expireTime":"2033-05-18T03:34:20Z"})");
    struct Case {
        std::string what;
        // Points at one of the two endpoints above, which live as long as the table.
        const gc::CacheEndpoint* endpoint;
        std::string url;
        bj::value body;
        double expiry;
        bool ok;
    };
    // URLs are compared after normalisation: a percent-encoded key, an empty piece, capital
    // letters in the host or a written port 443 change nothing. In the cases at the limits the
    // body's expireTime moves with the expiry, so that only the window can refuse them: 5.5 and
    // 300 seconds pass, 5 and 301 do not. A ttl is refused for being present, even when it is
    // null.
    const std::vector<Case> cases = {
        {"as derived", &gemini, gemini_url, body, now + 60, true},
        {"key encoded otherwise", &gemini, kGemini + "/v1beta/cachedContents?%6B%65y=%41IzaK", body, now + 60, true},
        {"key with an empty piece", &gemini, kGemini + "/v1beta/cachedContents?key=AIzaK&", body, now + 60, true},
        {"host letter case", &gemini, "https://GENERATIVELANGUAGE.googleapis.com/v1beta/cachedContents?key=AIzaK", body,
         now + 60, true},
        {"default port written", &gemini, "https://generativelanguage.googleapis.com:443/v1beta/cachedContents?key=AIzaK",
         body, now + 60, true},
        {"vertex", &vertex, vertex_url, body, now + 60, true},
        {"vertex with empty query", &vertex, vertex_url + "?", body, now + 60, true},
        {"fractional expireTime naming the same instant", &gemini, gemini_url,
         parse(R"({"expireTime":"2033-05-18T03:34:20.000+00:00"})"), now + 60, true},
        {"expiry just past 5 s", &gemini, gemini_url, parse(R"({"expireTime":"2033-05-18T03:33:25.5Z"})"), now + 5.5,
         true},
        {"expiry exactly 300 s", &gemini, gemini_url, parse(R"({"expireTime":"2033-05-18T03:38:20Z"})"), now + 300, true},
        // Expiry limits.
        {"expiry exactly 5 s", &gemini, gemini_url, parse(R"({"expireTime":"2033-05-18T03:33:25Z"})"), now + 5, false},
        {"expiry 301 s", &gemini, gemini_url, parse(R"({"expireTime":"2033-05-18T03:38:21Z"})"), now + 301, false},
        {"expiry in the past", &gemini, gemini_url, parse(R"({"expireTime":"2033-05-18T03:33:00Z"})"), now - 20, false},
        {"expiry NaN", &gemini, gemini_url, body, kNaN, false},
        {"expiry infinite", &gemini, gemini_url, body, kInf, false},
        // The URL.
        {"key missing", &gemini, kGemini + "/v1beta/cachedContents", body, now + 60, false},
        {"another key", &gemini, kGemini + "/v1beta/cachedContents?key=AIzaX", body, now + 60, false},
        {"extra pair", &gemini, gemini_url + "&alt=sse", body, now + 60, false},
        {"key twice", &gemini, gemini_url + "&key=AIzaK", body, now + 60, false},
        {"query on vertex", &vertex, vertex_url + "?alt=sse", body, now + 60, false},
        {"fragment", &gemini, gemini_url + "#x", body, now + 60, false},
        {"empty fragment", &gemini, gemini_url + "#", body, now + 60, false},
        {"other path", &gemini, kGemini + "/v1/cachedContents?key=AIzaK", body, now + 60, false},
        {"trailing slash", &gemini, kGemini + "/v1beta/cachedContents/?key=AIzaK", body, now + 60, false},
        {"other host", &gemini, "https://example.com/v1beta/cachedContents?key=AIzaK", body, now + 60, false},
        {"other port", &gemini, "https://generativelanguage.googleapis.com:8443/v1beta/cachedContents?key=AIzaK", body,
         now + 60, false},
        {"plain http", &gemini, "http://generativelanguage.googleapis.com/v1beta/cachedContents?key=AIzaK", body,
         now + 60, false},
        {"credentials", &gemini, "https://u:p@generativelanguage.googleapis.com/v1beta/cachedContents?key=AIzaK", body,
         now + 60, false},
        {"white space", &gemini, gemini_url + " ", body, now + 60, false},
        {"unicode white space", &gemini, gemini_url + "\xE2\x80\xA8", body, now + 60, false},
        {"not a URL", &gemini, "cachedContents", body, now + 60, false},
        {"bad percent", &gemini, gemini_url + "%zz", body, now + 60, false},
        // The body.
        {"ttl present", &gemini, gemini_url,
         parse(R"({"expireTime":"2033-05-18T03:34:20Z","ttl":"60s"})"), now + 60, false},
        {"ttl null", &gemini, gemini_url, parse(R"({"ttl":null,"expireTime":"2033-05-18T03:34:20Z"})"), now + 60, false},
        {"expireTime a second later", &gemini, gemini_url, parse(R"({"expireTime":"2033-05-18T03:34:21Z"})"), now + 60,
         false},
        {"expireTime not a text", &gemini, gemini_url, parse(R"({"expireTime":2000000060})"), now + 60, false},
        {"expireTime missing", &gemini, gemini_url, parse(R"({"model":"m"})"), now + 60, false},
        {"expireTime unreadable", &gemini, gemini_url, parse(R"({"expireTime":"tomorrow"})"), now + 60, false},
        {"body an array", &gemini, gemini_url, parse(R"(["2033-05-18T03:34:20Z"])"), now + 60, false},
        {"body null", &gemini, gemini_url, bj::value(), now + 60, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gc::valid_create(c.endpoint->url, c.url, c.body, c.expiry, now), c.ok) << c.what;
    }
    // A wall clock that reads before 1970 allows nothing.
    EXPECT_FALSE(gc::valid_create(gemini.url, gemini_url, body, now + 60, kInf));
}

// Reads a UTC time into seconds since 1970. The text is a date and time of 19 characters,
// optionally a dot with one to nine digits, and then "Z" or "+00:00". Other offsets are refused,
// even "-00:00", and so is a lower-case "z".
TEST(GoogleCacheExpiry, Rfc3339Utc) {
    struct Case {
        std::string text;
        std::optional<double> seconds;
    };
    // Dates are checked against the calendar and not rolled over: April 31 fails instead of
    // becoming May 1. The year 2000 has a February 29 because it divides by 400, and 2100 has
    // none. Times before 1970 are refused, so a result is never negative. A plus sign passes in
    // the month but not in the year.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00Z", 0.0},
        {"2030-01-01T00:00:00Z", 1893456000.0},
        {"2030-01-01T00:00:00+00:00", 1893456000.0},
        {"2030-01-01T00:00:00.5+00:00", 1893456000.5},
        {"2030-01-01T00:00:00.5Z", 1893456000.5},
        {"2030-01-01T00:00:00.000000000Z", 1893456000.0},
        {"2030-01-01T00:00:00.123456789Z", 1893456000.0 + 0.123456789},
        {"2030-01-01T00:00:00.25Z", 1893456000.25},
        {"2024-02-29T12:00:00Z", 1709208000.0},
        {"2000-02-29T00:00:00Z", 951782400.0},
        {"2033-05-18T03:33:20Z", 2e9},
        {"9999-12-31T23:59:59Z", 253402300799.0},
        {"2030-+1-01T00:00:00Z", 1893456000.0},  // the number reading takes a leading "+"
        // Refused.
        {"2030-02-29T00:00:00Z", std::nullopt},
        {"2100-02-29T00:00:00Z", std::nullopt},
        {"2030-04-31T00:00:00Z", std::nullopt},
        {"2030-01-01T00:00:00+01:00", std::nullopt},
        {"2030-01-01T00:00:00-00:00", std::nullopt},
        {"2030-01-01T00:00:00z", std::nullopt},
        {"2030-01-01T00:00:00", std::nullopt},
        {"2030-01-01T00:00:00.1234567890Z", std::nullopt},
        {"2030-01-01T00:00:00.Z", std::nullopt},
        {"2030-01-01T00:00:00,5Z", std::nullopt},
        {"2030-01-01T00:00:00.5aZ", std::nullopt},
        {"2030-01-01T00:00:00 Z", std::nullopt},
        {"1969-12-31T23:59:59Z", std::nullopt},
        {"0000-01-01T00:00:00Z", std::nullopt},
        {"2030-00-01T00:00:00Z", std::nullopt},
        {"2030-13-01T00:00:00Z", std::nullopt},
        {"2030-01-00T00:00:00Z", std::nullopt},
        {"2030-01-32T00:00:00Z", std::nullopt},
        {"2030-01-01T24:00:00Z", std::nullopt},
        {"2030-01-01T00:60:00Z", std::nullopt},
        {"2030-01-01T00:00:60Z", std::nullopt},
        {"2030-01-01 00:00:00Z", std::nullopt},
        {"2030/01/01T00:00:00Z", std::nullopt},
        {"2030-01-01T00-00-00Z", std::nullopt},
        {"2030-1-01T00:00:00Z", std::nullopt},
        {"2030-01-01T00:00Z", std::nullopt},
        {"+030-01-01T00:00:00Z", std::nullopt},
        {"2030-01-01T00:00:00.12345678Z\xC3\xA9", std::nullopt},
        {"2030-01-01T00:00:00.123456789+00:00X", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        // The doubles must be equal, not just close. A fraction therefore has to come out as it
        // does when added to the whole seconds: 1893456000 and 0.5 give 1893456000.5.
        EXPECT_EQ(gc::expiry_epoch(text), seconds) << text;
    }
    // 20 and 35 bytes are the bounds of the whole text.
    EXPECT_EQ(std::string("2030-01-01T00:00:00Z").size(), 20u);
    // The longest form has nine digits of fraction and the written offset: 19 characters, the dot,
    // 9 digits and 6 more make 35.
    EXPECT_EQ(std::string("2030-01-01T00:00:00.123456789+00:00").size(), 35u);
    EXPECT_TRUE(gc::expiry_epoch("2030-01-01T00:00:00.123456789+00:00").has_value());
}

TEST(GoogleCacheClock, WallClockAndDeadline) {
    // Two readings of the system clock enclose the one under test, so no exact value has to be
    // guessed.
    const double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    const double now = gc::epoch_now();
    const double after = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // The tolerance covers rounding: doubles of this size are about 0.00000024 apart, so
    // converting clock readings can move them slightly.
    EXPECT_LE(before, now + 1e-6);
    EXPECT_LE(now, after + 1e-6);

    // The deadline check gets both times as arguments, so one reading is enough and the test never
    // waits.
    const auto t0 = rt::Clock::now();
    // A single nanosecond left is still enough to go on.
    EXPECT_TRUE(gc::ensure_remaining(t0 + 1ns, t0).has_value());
    // A deadline equal to the present moment has passed already, just like one that lies a second
    // back.
    for (auto now_at : {t0, t0 + 1s}) {
        auto passed = gc::ensure_remaining(t0, now_at);
        ASSERT_FALSE(passed.has_value());
        EXPECT_EQ(describe(passed.error()),
                  R"({"class":"timeout","message":"gateway execution deadline exceeded","retryable":false,"failover":false,"customer_owned":false,"rejected_parameter":false,"provider_detail":false,"retry_after":false,"refusal":false})");
    }
    // Unlike the timeout above, this message tells the reader to contact the gateway operator.
    // Both failures rule out retry and failover.
    EXPECT_EQ(describe(gc::internal()),
              R"({"class":"internal","message":"explicit cache accounting could not be confirmed; contact the gateway operator","retryable":false,"failover":false,"customer_owned":false,"rejected_parameter":false,"provider_detail":false,"retry_after":false,"refusal":false})");
    // These two fields are not part of the described text, so they need checks of their own.
    EXPECT_FALSE(gc::internal().decision_provider_rejected);
    EXPECT_FALSE(gc::internal().rate_limit_headers.has_value());
}

// Copies a rung's headers to a request, leaving out Content-Type, Content-Length and
// Idempotency-Key in any letter case. A length of 5 taken from one request would be wrong for
// another body.
TEST(GoogleCacheWire, HeadersSkipBodyAndIdempotencyNames) {
    upstream::ProviderRequest request;
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Authorization", "Bearer ya29"}, {"Content-Type", "text/plain"}, {"CONTENT-LENGTH", "5"},
        {"Idempotency-Key", "k-1"},       {"x-goog-user-project", "p"},   {"authorization", "again"},
    };
    gc::wire_headers(request, headers);
    // Must hold before the loop, which reads the request's headers by index.
    ASSERT_EQ(request.headers.size(), 3u);
    // The order is kept and equal names are not merged: "Authorization" and "authorization" both
    // go through, each with its own value.
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"Authorization", "Bearer ya29"}, {"x-goog-user-project", "p"}, {"authorization", "again"}};
    for (std::size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(request.headers[i].name, kept[i].first);
        EXPECT_EQ(request.headers[i].value, kept[i].second);
        // Every copied header is marked sensitive, even the project name; the mark does not depend
        // on which header it is.
        EXPECT_TRUE(request.headers[i].sensitive);
    }
}

// Reads and writes the form encoding of a query. Pieces are split at "&", and each one at its
// first "=", so "a=b=c" has the value "b=c". A plus sign becomes a space before percent codes are
// read, so "%2B" remains a real plus.
TEST(GoogleCacheForm, DecodeAndEncode) {
    struct Case {
        std::string query;
        std::optional<std::vector<gc::QueryPair>> pairs;
    };
    // A cut-off or non-hexadecimal percent code fails the whole query instead of being kept as
    // text. "%FF" is well formed but does not decode to valid UTF-8, so it fails as well.
    const std::vector<Case> cases = {
        {"", std::vector<gc::QueryPair>{}},
        {"&&", std::vector<gc::QueryPair>{}},
        {"a=1&b=2", std::vector<gc::QueryPair>{{"a", "1"}, {"b", "2"}}},
        {"a", std::vector<gc::QueryPair>{{"a", ""}}},
        {"a=b=c", std::vector<gc::QueryPair>{{"a", "b=c"}}},
        {"a+b=c+d", std::vector<gc::QueryPair>{{"a b", "c d"}}},
        {"k=%2B%26%3D%C3%A9", std::vector<gc::QueryPair>{{"k", "+&=\xC3\xA9"}}},
        {"k=%", std::nullopt},
        {"k=%4", std::nullopt},
        {"k=%G0", std::nullopt},
        {"k=%FF", std::nullopt},
    };
    for (const auto& [query, pairs] : cases) EXPECT_EQ(gc::decode_form(query), pairs) << query;

    // Letters, digits and "*-._" are written as they are, a space becomes "+", and every other
    // byte becomes a percent code with capital digits; é has two bytes and so gives two codes. An
    // empty value keeps its equals sign.
    const std::vector<gc::QueryPair> pairs = {{"key", "a b+c/é~*-._"}, {"x", ""}};
    EXPECT_EQ(gc::encode_form(pairs), "key=a+b%2Bc%2F%C3%A9%7E*-._&x=");
    // Pairs survive being written and read again. The text need not: "a" is read as an empty value
    // and would come back as "a=".
    EXPECT_EQ(gc::decode_form(gc::encode_form(pairs)), pairs);
}

// --- the cached rung ---------------------------------------------------------------------

wire::DeploymentWire sample_rung() {
    // Read from JSON by the wire reader and not filled in by hand, so the rung is one that could
    // really arrive.
    auto rung = wire::read_wire(parse(
        R"({"provider":"google","deployment_id":"d-1","dialect":"gemini_generate_content","url":"https://generativelanguage.googleapis.com/v1beta/models/m:streamGenerateContent?alt=sse","headers":{"x-goog-api-key":"k"},"timeout_seconds":30,"idempotency_key":"i-1","upstream_payload":{"contents":[{"role":"user","parts":[{"text":"hi"}]}]},"explicit_cache":true})"));
    EXPECT_TRUE(rung.has_value());
    return *rung;
}

// The overlay has three results. A cached rung is returned when name, payload and expiry agree and
// enough time is left; an empty optional means that the cache is about to expire and is simply not
// used; a failure means that the given facts contradict each other.
TEST(GoogleCacheOverlay, ChecksAndExpiryMargin) {
    // The margin is 5 seconds and its end does not count: with now at 1000, an expiry of 1005.001
    // is usable and 1005 is not.
    constexpr double now = 1000;
    const std::string name = "cachedContents/abc";
    const bj::value good = parse(R"({"cachedContent":"cachedContents/abc","contents":[]})");
    auto rung = sample_rung();
    // A value is needed here so that clearing it can be seen: the copy must have no count, while
    // the original must still show 77.
    rung.created_cache_token_count = 77;  // as on a rung cached by an earlier attempt
    // The three results named above: a rung to send, no rung but no error, and an error.
    enum Expect { cached, none, failure };
    struct Case {
        std::string what;
        bj::value payload;
        std::string name;
        double expires_at;
        Expect expect;
    };
    // The name must fit the prefix and be repeated exactly in the payload's cachedContent, and the
    // expiry must be finite. These checks run before the margin: the last case expired at 900, yet
    // its empty payload makes it a failure and not a quiet miss.
    const std::vector<Case> cases = {
        {"usable", good, name, 1100, cached},
        {"just past the margin", good, name, 1005.001, cached},
        {"expires within 5 s", good, name, 1004, none},
        {"expires exactly at the margin", good, name, 1005, none},
        {"already expired", good, name, 900, none},
        {"name of another collection", good, "projects/1/locations/l/cachedContents/abc", 1100, failure},
        {"name without identifier", good, "cachedContents/", 1100, failure},
        {"payload names another cache", parse(R"({"cachedContent":"cachedContents/abd"})"), name, 1100, failure},
        {"payload without cachedContent", parse(R"({"contents":[]})"), name, 1100, failure},
        {"cachedContent not a text", parse(R"({"cachedContent":["cachedContents/abc"]})"), name, 1100, failure},
        {"payload not an object", parse(R"(["cachedContents/abc"])"), name, 1100, failure},
        {"payload null", bj::value(), name, 1100, failure},
        {"expiry NaN", good, name, kNaN, failure},
        {"expiry infinite", good, name, kInf, failure},
        {"checks come before the margin", parse(R"({})"), name, 900, failure},
    };
    for (const auto& c : cases) {
        auto result = gc::overlay(rung, c.payload, c.name, "cachedContents/", c.expires_at, now);
        switch (c.expect) {
            case cached:
                // Both layers are checked before they are read: no failure, and a rung inside.
                ASSERT_TRUE(result.has_value() && result->has_value()) << c.what;
                // The payload replaces the rung's own as a whole and is not merged into it.
                EXPECT_EQ(encode::compact_json((*result)->upstream_payload), encode::compact_json(c.payload)) << c.what;
                EXPECT_EQ((*result)->created_cache_token_count, std::nullopt) << c.what;
                // Address, headers and deployment stay those of the rung, so the cached call goes
                // where the uncached one would have gone.
                EXPECT_EQ((*result)->deployment_id, rung.deployment_id);
                EXPECT_EQ((*result)->headers, rung.headers);
                EXPECT_EQ((*result)->url, rung.url);
                break;
            case none:
                ASSERT_TRUE(result.has_value()) << c.what;
                // Not using a cache is a success with nothing in it, so the caller has no failure
                // to handle.
                EXPECT_FALSE(result->has_value()) << c.what;
                break;
            case failure:
                ASSERT_FALSE(result.has_value()) << c.what;
                EXPECT_EQ(describe(result.error()), describe(gc::internal())) << c.what;
                break;
        }
    }
    // The rung it was given is left as it was.
    EXPECT_EQ(rung.created_cache_token_count, std::optional<std::uint64_t>(77));
    EXPECT_EQ(encode::compact_json(rung.upstream_payload), R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})");
}

// --- bounded reply reading ---------------------------------------------------------------

struct BodyCase {
    std::string what;
    // Response headers in the order in which they are added; only the announced length matters to
    // these cases.
    std::vector<std::pair<std::string, std::string>> headers;
    std::vector<test::fake_provider::Chunk> chunks;
    // An error that follows the scripted chunks, or none for a body that ends normally.
    std::optional<upstream::http::HttpError> cut;
    std::optional<std::string> json;  // compact text of the value read, or none
};

// A JSON text of exactly `size` bytes: one string.
std::string json_of_size(std::size_t size) { return "\"" + std::string(size - 2, 'a') + "\""; }

// Every unusable reply gives the same empty result, with no reason attached: too long, not JSON,
// more than one value, a repeated key, an empty body or a read error. The body must be released in
// each of these cases too.
TEST(GoogleCacheReply, BoundedJson) {
    // Valid JSON of exactly the limit, and the same with one byte more, so that only the size can
    // tell them apart.
    const std::string exact = json_of_size(gc::kReplyLimit);
    const std::string over = json_of_size(gc::kReplyLimit + 1);
    // The text is cut in two to show that the limit applies to the sum of the chunks and not to
    // each of them.
    const std::string half = exact.substr(0, exact.size() / 2);
    const std::string rest = exact.substr(exact.size() / 2);
    // The limit counts bytes, not content: a single space after a full-size value is already too
    // much. An announced length above the limit refuses the reply although the body is only "{}",
    // and so does a number too large for 64 bits. An announcement that is no number is ignored,
    // and the body is read as usual.
    const std::vector<BodyCase> cases = {
        {"one chunk", {}, {{R"({"a":1})"}}, std::nullopt, R"({"a":1})"},
        {"split chunks", {}, {{R"({"a")"}, {":"}, {"[1,2]}"}}, std::nullopt, R"({"a":[1,2]})"},
        {"white space around", {}, {{" \n{\"a\":true}\r\n\t "}}, std::nullopt, R"({"a":true})"},
        {"exactly the limit", {}, {{half}, {rest}}, std::nullopt, exact},
        {"exactly the limit announced", {{"Content-Length", std::to_string(exact.size())}}, {{exact}}, std::nullopt,
         exact},
        {"one byte over", {}, {{over}}, std::nullopt, std::nullopt},
        {"one byte over in pieces", {}, {{half}, {rest}, {" "}}, std::nullopt, std::nullopt},
        {"announced over the limit", {{"content-length", std::to_string(gc::kReplyLimit + 1)}}, {{"{}"}}, std::nullopt,
         std::nullopt},
        {"announced beyond 64 bits", {{"Content-Length", "99999999999999999999999"}}, {{"{}"}}, std::nullopt,
         std::nullopt},
        {"unreadable announcement is no announcement", {{"Content-Length", "abc"}}, {{"{}"}}, std::nullopt, "{}"},
        {"trailing text", {}, {{"{} x"}}, std::nullopt, std::nullopt},
        {"two values", {}, {{"{}{}"}}, std::nullopt, std::nullopt},
        {"repeated key", {}, {{R"({"name":"a","name":"b"})"}}, std::nullopt, std::nullopt},
        {"not JSON", {}, {{"<html>"}}, std::nullopt, std::nullopt},
        {"empty body", {}, {}, std::nullopt, std::nullopt},
        {"read error", {}, {{"{\"a\":"}}, test::fake_provider::body_cut(), std::nullopt},
    };
    // The runtime is shared by all cases, while response, body and tally are new for each, so no
    // state passes from one case to the next.
    rt::Runtime runtime(1);
    for (const auto& c : cases) {
        // Shared with the scripted body, so the count can still be read after the body is gone.
        auto tally = std::make_shared<test::fake_provider::Tally>();
        upstream::engine::Response response;
        response.status = 200;
        for (const auto& [name, value] : c.headers) response.headers.append(name, value);
        response.body = upstream::engine::BodyStream(
            std::make_unique<test::fake_provider::ScriptedBody>(c.chunks, c.cut, tally));
        auto value = runtime.block_on(gc::bounded_json(response));
        // The outer value says that the run finished; the optional inside it says whether usable
        // JSON was read.
        ASSERT_TRUE(value.has_value()) << c.what;
        ASSERT_EQ(value->has_value(), c.json.has_value()) << c.what;
        if (c.json) {
            EXPECT_EQ(encode::compact_json(**value), *c.json) << c.what;
        }
        // The reader closes the body itself, also when it stops early because of the limit, and
        // does not leave this to the owner of the response.
        EXPECT_FALSE(response.body.is_open()) << c.what;
        // Exactly one drop: zero would mean a body that is still held, and two a body released
        // twice.
        EXPECT_EQ(tally->bodies_dropped.load(), 1) << c.what;
    }
}

// The deadline bounds the reading of the body as well, not just the wait for the response.
TEST(GoogleCacheReply, BoundedJsonStopsAtTheDeadline) {
    rt::Runtime runtime(1);
    auto tally = std::make_shared<test::fake_provider::Tally>();
    upstream::engine::Response response;
    // The only chunk holds valid JSON but comes after an hour. A reader that waited for it would
    // stall the test, and one that ignored the deadline would return a value.
    response.body = upstream::engine::BodyStream(std::make_unique<test::fake_provider::ScriptedBody>(
        std::vector<test::fake_provider::Chunk>{{"{}", std::chrono::hours(1)}}, std::nullopt, tally));
    // A deadline already passed: the late chunk is never waited for.
    auto value = runtime.block_on(gc::bounded_json(response, rt::Clock::now() - 1s));
    ASSERT_TRUE(value.has_value());
    // Running out of time looks like any other unusable reply: an empty result, not an error.
    EXPECT_FALSE(value->has_value());
    // The body is released here too, although its chunk was never delivered.
    EXPECT_EQ(tally->bodies_dropped.load(), 1);
}

}  // namespace
}  // namespace qvn
