// Header names and values the provider client sends, and the response headers it keeps.
#include "upstream/http.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace qvn;

TEST(HeaderChecks, NamesAndValues) {
    using upstream::http::valid_header_name;
    using upstream::http::valid_header_value;
    for (const char* name : {"Authorization", "x-api-key", "anthropic-beta", "X_Custom.1", "a!#$%&'*+-.^_`|~"}) {
        EXPECT_TRUE(valid_header_name(name)) << name;
    }
    for (const char* name : {"", "bad name", "bad:name", "bad\r\nname", "caf\xc3\xa9", "(paren)"}) {
        EXPECT_FALSE(valid_header_name(name)) << name;
    }
    for (std::string value : {std::string("Bearer sk-abc"), std::string(""), std::string("a\tb"),
                              std::string("caf\xc3\xa9"), std::string(" spaced ")}) {
        EXPECT_TRUE(valid_header_value(value)) << value;
    }
    for (std::string value : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3),
                              std::string("ab\r\nX-Injected: 1"), std::string("a\x7f"), std::string("a\x01")}) {
        EXPECT_FALSE(valid_header_value(value));
    }
}

TEST(HeaderChecks, ResponseHeadersKeepOrderAndDuplicates) {
    upstream::http::Headers headers;
    headers.append("Set-Cookie", "a=1");
    headers.append("Content-Type", "text/event-stream");
    headers.append("set-cookie", "b=2");
    EXPECT_EQ(headers.get("content-type"), std::optional<std::string_view>("text/event-stream"));
    EXPECT_EQ(headers.get("SET-COOKIE"), std::optional<std::string_view>("a=1"));
    EXPECT_EQ(headers.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_FALSE(headers.get("missing").has_value());
    ASSERT_EQ(headers.size(), 3u);
    EXPECT_EQ(headers.entries()[2].first, "set-cookie");
}

}  // namespace
