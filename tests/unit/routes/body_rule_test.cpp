// The body rule a route family reads its request with: the route's own limit and the UTF-8 rule
// of text JSON; the multipart media-type check the upload routes share.
#include "routes/body_rule.hpp"

#include "rt/runtime.hpp"
#include "support/route_harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

using route_steps::BodyRule;

// Checks two shared steps of the upload and text routes. is_multipart looks at the start of the
// content type without regard to case, so leading space or another multipart subtype does not
// match. read_body runs on a runtime for the second test, where read_with flattens its result into
// a Read that the table can state directly.
TEST(MultipartType, ThePrefixInAnyCase) {
    EXPECT_TRUE(route_steps::is_multipart("MULTIPART/FORM-DATA; boundary=x"));
    EXPECT_TRUE(route_steps::is_multipart("multipart/form-data"));
    EXPECT_FALSE(route_steps::is_multipart(" multipart/form-data"));
    EXPECT_FALSE(route_steps::is_multipart("multipart/mixed; boundary=x"));
    EXPECT_FALSE(route_steps::is_multipart("application/json"));
}

struct Read {
    int status = 0;  // 0: read
    std::string code;
    std::string bytes;
};

// Without a content_type no header is sent. On a refusal bytes stays empty, so a case also shows
// that no partial body comes back.
Read read_with(BodyRule rule, std::string body, std::optional<std::string> content_type) {
    http::Headers headers;
    if (content_type) headers.append("content-type", *content_type);
    http::Request request = test::post("/v1/upload", std::move(body), std::move(headers));
    rt::Runtime runtime(1, 0);
    auto read = runtime.block_on(route_steps::read_body(request, rule));
    EXPECT_TRUE(read.has_value());
    Read out;
    if (!*read) {
        out.status = read->error().status_code;
        out.code = read->error().code;
        return out;
    }
    out.bytes = (*read)->bytes;
    return out;
}

TEST(ReadBody, TextJsonUnderTheRoutesLimit) {
    // The byte FF cannot occur in UTF-8, so this text has the shape of JSON and still fails the
    // encoding rule.
    const std::string not_utf8 = "{\"a\":\"\xff\"}";
    struct Case {
        const char* name;
        BodyRule rule;
        std::string body;
        std::optional<std::string> content_type;
        Read read;
    };
    // {"a":1} is 7 bytes long: a limit of 7 reads it and a limit of 4 gives 413. The content type
    // does not matter to this rule, not even a multipart one.
    const std::vector<Case> cases = {
        {"text JSON", {64}, "{\"a\":1}", "application/json", {0, "", "{\"a\":1}"}},
        {"text JSON whatever the content type", {64}, "{}", std::nullopt, {0, "", "{}"}},
        {"text JSON that is not UTF-8", {64}, not_utf8, "application/json", {400, "invalid_json", ""}},
        {"text JSON over the limit", {4}, "{\"a\":1}", "application/json", {413, "request_too_large", ""}},
        {"text JSON at the limit", {7}, "{\"a\":1}", "application/json", {0, "", "{\"a\":1}"}},
        {"the text routes' rule", route_steps::kTextJsonBody, "{}", "multipart/form-data; boundary=x", {0, "", "{}"}},
    };
    for (const auto& c : cases) {
        Read read = read_with(c.rule, c.body, c.content_type);
        EXPECT_EQ(read.status, c.read.status) << c.name;
        EXPECT_EQ(read.code, c.read.code) << c.name;
        EXPECT_EQ(read.bytes, c.read.bytes) << c.name;
    }
}

}  // namespace
}  // namespace qvn
