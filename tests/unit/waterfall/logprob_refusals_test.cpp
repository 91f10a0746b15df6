// The rungs that refused injected log-probabilities: their keys, the bounded set and the route
// check the text routes make.
#include "waterfall/ladder/logprob_refusals.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

namespace qvn::capture::logprobs {
namespace {

namespace wire = waterfall::wire;

// A rung that the route check accepts as it stands; the tests then change one property at a time.
// Its headers are deliberately out of order, so a key built without sorting them would not match.
wire::DeploymentWire rung(std::string deployment_id = "dep-1") {
    wire::DeploymentWire r;
    r.provider = "fireworks";
    r.deployment_id = std::move(deployment_id);
    r.dialect = "openai_compatible";
    r.url = "https://api.example.test/v1/chat/completions";
    r.model_id = "model-a";
    r.headers = {{"x-b", "2"}, {"Authorization", "Bearer k"}, {"x-a", "1"}};
    r.capture_logprobs = true;
    return r;
}

// Computes the expected digest apart from the code under test. Each byte gives two digits, high
// half first, so 0x3f becomes "3f".
std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string hex;
    const char* digits = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

TEST(LogprobRungKey, NamesTheRungAndHashesItsSortedHeaders) {
    // Sorted by name bytes: upper-case letters come before lower-case ones.
    using namespace std::string_literals;
    // The literal is split after some zero bytes because "\01" would be read as a single octal
    // escape, not as a zero followed by the digit 1. The s suffix keeps the full length; a plain
    // character pointer would end at the first zero.
    const std::string hashed = "Authorization\0Bearer k\0x-a\0" "1\0x-b\0" "2\0"s;
    EXPECT_EQ(rung_key(rung()),
              "dep-1\nhttps://api.example.test/v1/chat/completions\nmodel-a\n" + sha256_hex(hashed));

    auto bare = rung();
    bare.headers.clear();
    bare.model_id.clear();
    // Without headers the hash is that of no bytes at all, and an empty model still keeps its own
    // line, so the parts of the key do not shift.
    EXPECT_EQ(rung_key(bare), "dep-1\nhttps://api.example.test/v1/chat/completions\n\n" + sha256_hex(""));
}

TEST(LogprobRungKey, EqualRungsShareAKeyAndEveryPartCounts) {
    const std::string key = rung_key(rung());
    auto reordered = rung();
    reordered.headers = {{"x-a", "1"}, {"Authorization", "Bearer k"}, {"x-b", "2"}};
    reordered.provider = "another";            // not part of the key
    reordered.upstream_payload = {{"a", 1}};  // nor is the payload
    EXPECT_EQ(rung_key(reordered), key);

    // Each change is applied to a fresh rung, so it alone must alter the key. In the last one the
    // header "x-a" with value "1" becomes "x-a1" with an empty value: joined without separators
    // both read "x-a1", and only the zero bytes tell them apart.
    const std::vector<std::pair<const char*, std::function<void(wire::DeploymentWire&)>>> changes = {
        {"a header value", [](auto& r) { r.headers[1].second = "Bearer other"; }},
        {"a header name", [](auto& r) { r.headers[0].first = "x-c"; }},
        {"one header more", [](auto& r) { r.headers.emplace_back("x-d", ""); }},
        {"the deployment", [](auto& r) { r.deployment_id = "dep-2"; }},
        {"the url", [](auto& r) { r.url += "?v=2"; }},
        {"the model", [](auto& r) { r.model_id = "model-b"; }},
        // A value moved across the zero-byte boundary is another header set.
        {"shifted bytes", [](auto& r) { r.headers = {{"x-b", "2"}, {"Authorization", "Bearer k"}, {"x-a1", ""}}; }},
    };
    for (const auto& [what, change] : changes) {
        auto changed = rung();
        change(changed);
        EXPECT_NE(rung_key(changed), key) << what;
    }
}

TEST(LogprobRefusedRungs, EmptiedWhenFullBeforeTheNextKey) {
    RefusedRungs set;
    for (std::size_t i = 0; i < kRefusedLimit; ++i) set.insert("key-" + std::to_string(i));
    EXPECT_EQ(set.size(), kRefusedLimit);
    EXPECT_TRUE(set.contains("key-0"));
    set.insert("key-0");  // already held: the set is full all the same
    // The insert emptied the full set and then added "key-0", which leaves one. "new" then finds
    // room and makes two, while "key-1" went with the emptying.
    EXPECT_EQ(set.size(), 1u);
    set.insert("new");
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains("new"));
    EXPECT_FALSE(set.contains("key-1"));
}

TEST(LogprobRefusedRungs, TheProcessSetAndTheRouteCheck) {
    // The process set keeps what an earlier round of this test recorded: each round refuses a
    // deployment of its own.
    static int round = 0;
    auto refusing = rung("dep-route-refusing-" + std::to_string(++round));
    // This rung is never recorded as refused, so its fixed name does no harm when the test is
    // repeated in one process.
    auto other = rung("dep-route-other");
    EXPECT_FALSE(refused(rung_key(refusing)));
    EXPECT_TRUE(route_may_inject(std::vector{refusing}));
    record_refused(rung_key(refusing));
    EXPECT_TRUE(refused(rung_key(refusing)));
    EXPECT_FALSE(route_may_inject(std::vector{refusing}));
    // One rung that can still inject is enough for the whole route, even beside a refused one.
    EXPECT_TRUE(route_may_inject(std::vector{refusing, other}));

    // Each entry breaks one condition of an otherwise able rung. Alone that rung closes the route;
    // with the untouched rung beside it the route stays open, so the check has to look past the
    // first rung.
    const std::vector<std::pair<const char*, std::function<void(wire::DeploymentWire&)>>> unable = {
        {"capture off", [](auto& r) { r.capture_logprobs = false; }},
        {"customer billing", [](auto& r) { r.billing_customer_managed = true; }},
        {"another dialect", [](auto& r) { r.dialect = "openai_responses"; }},
        {"an unknown dialect", [](auto& r) { r.dialect = "openai"; }},
        {"a raw body", [](auto& r) { r.upstream_body = "{}"; }},
    };
    for (const auto& [what, change] : unable) {
        auto r = other;
        change(r);
        EXPECT_FALSE(route_may_inject(std::vector{r})) << what;
        EXPECT_TRUE(route_may_inject(std::vector{r, other})) << what;
    }
    // An empty route has no rung that could inject, so the answer is no.
    EXPECT_FALSE(route_may_inject(std::vector<wire::DeploymentWire>{}));
}

}  // namespace
}  // namespace qvn::capture::logprobs
