// The body rules a route family reads its request with: the multipart boundary of the head, the
// route's own limit, the UTF-8 rule of text JSON, and a rule that reads nothing.
#include "routes/body_rule.hpp"

#include "rt/runtime.hpp"
#include "support/route_harness.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

using route_steps::BodyForm;
using route_steps::BodyRule;

TEST(MultipartBoundary, TheBoundaryParameterOfAMultipartFormDataType) {
    struct Case {
        std::string content_type;
        std::optional<std::string> boundary;
    };
    const std::vector<Case> cases = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data;boundary=abc", "abc"},
        {"Multipart/Form-Data; BOUNDARY=abc", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=----x1", "----x1"},
        {"multipart/form-data; boundary=\"a;b c\"", "a;b c"},
        {"multipart/form-data; boundary=\"a\\\"b\"", "a\"b"},
        {"multipart/form-data; boundary=abc; charset=utf-8", "abc"},
        {"multipart/form-data; boundary = abc ", "abc"},
        {"multipart/form-data; flag; boundary=abc", "abc"},
        {"multipart/form-data; boundary=" + std::string(70, 'b'), std::string(70, 'b')},
        {"multipart/form-data; boundary=" + std::string(71, 'b'), std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data; boundary=\"abc", std::nullopt},
        {"multipart/form-data; boundary=\"abc\"x", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; charset=utf-8", std::nullopt},
        {"multipart/form-datax; boundary=abc", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_steps::multipart_boundary(c.content_type), c.boundary) << c.content_type;
    }
    EXPECT_TRUE(route_steps::is_multipart("MULTIPART/FORM-DATA; boundary=x"));
    EXPECT_TRUE(route_steps::is_multipart("multipart/form-data"));
    EXPECT_FALSE(route_steps::is_multipart(" multipart/form-data"));
    EXPECT_FALSE(route_steps::is_multipart("application/json"));
}

struct Read {
    int status = 0;  // 0: read
    std::string code;
    std::string bytes;
    std::string boundary;
};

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
    out.boundary = (*read)->boundary;
    return out;
}

TEST(ReadBody, EachRuleUnderTheRoutesLimit) {
    const std::string not_utf8 = "{\"a\":\"\xff\"}";
    const std::string multipart = "multipart/form-data; boundary=xyz";
    struct Case {
        const char* name;
        BodyRule rule;
        std::string body;
        std::optional<std::string> content_type;
        Read read;
    };
    const std::vector<Case> cases = {
        {"text JSON", {BodyForm::text_json, 64}, "{\"a\":1}", "application/json", {0, "", "{\"a\":1}", ""}},
        {"text JSON whatever the content type", {BodyForm::text_json, 64}, "{}", std::nullopt, {0, "", "{}", ""}},
        {"text JSON that is not UTF-8", {BodyForm::text_json, 64}, not_utf8, "application/json",
         {400, "invalid_json", "", ""}},
        {"text JSON over the limit", {BodyForm::text_json, 4}, "{\"a\":1}", "application/json",
         {413, "request_too_large", "", ""}},
        {"text JSON at the limit", {BodyForm::text_json, 7}, "{\"a\":1}", "application/json",
         {0, "", "{\"a\":1}", ""}},
        {"multipart bytes as sent", {BodyForm::multipart, 64}, not_utf8, multipart, {0, "", not_utf8, "xyz"}},
        {"multipart over the limit", {BodyForm::multipart, 4}, "--xyz--", multipart,
         {413, "request_too_large", "", ""}},
        {"multipart without a boundary", {BodyForm::multipart, 64}, "--xyz--", "multipart/form-data",
         {400, "invalid_request", "", ""}},
        {"multipart without a content type", {BodyForm::multipart, 64}, "--xyz--", std::nullopt,
         {400, "invalid_request", "", ""}},
        {"multipart refused for another type", {BodyForm::multipart, 64}, "{}", "application/json",
         {400, "invalid_request", "", ""}},
        {"nothing read", {BodyForm::none, 0}, "ignored", "application/json", {0, "", "", ""}},
    };
    for (const auto& c : cases) {
        Read read = read_with(c.rule, c.body, c.content_type);
        EXPECT_EQ(read.status, c.read.status) << c.name;
        EXPECT_EQ(read.code, c.read.code) << c.name;
        EXPECT_EQ(read.bytes, c.read.bytes) << c.name;
        EXPECT_EQ(read.boundary, c.read.boundary) << c.name;
    }
}

TEST(ReadBody, TheHeadCheckAsksOnlyAMultipartRuleForItsBoundary) {
    http::Headers json{{"content-type", "application/json"}};
    http::Headers upload{{"content-type", "multipart/form-data; boundary=b1"}};
    EXPECT_EQ(route_steps::check_head(json, route_steps::kTextJsonBody), std::string());
    EXPECT_EQ(route_steps::check_head(json, {BodyForm::none, 0}), std::string());
    EXPECT_EQ(route_steps::check_head(upload, {BodyForm::multipart, 10}), std::string("b1"));
    auto refused = route_steps::check_head(json, {BodyForm::multipart, 10});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The multipart upload is malformed.");
    EXPECT_EQ(refused.error().error_type, "invalid_request_error");
}

}  // namespace
}  // namespace qvn
