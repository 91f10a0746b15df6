// The web-search block and its usage annotations.
#include "hosted/web_search.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace web_search_test {

namespace bj = boost::json;
using web_search::WebSearchAdmission;

// A text that fails to parse records a non-fatal failure naming that text and yields JSON null, so
// the caller's table carries on with its next row.
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

// Each row gives a block's JSON and the struct it must read as. The object form takes members by
// key, leaves absent ones at their defaults and ignores unknown keys such as x or page_age. The
// array form takes them by position: query, requests, results, include_sources, with each result
// as a url and title pair.
TEST(WebSearchAdmissionReader, FieldsDefaultsAndRefusals) {
    struct Case {
        std::string text;
        // Holds nothing for a block that must be refused, which is different from the default
        // struct that {} and [] read as.
        std::optional<WebSearchAdmission> read;
    };
    // requests must fit 32 unsigned bits: 4294967295 is read and 4294967296 is refused, as are -1,
    // 1.5 and "1". A wrong type refuses the whole block instead of falling back to a default, and
    // null counts as a wrong type. A result needs both url and title, though either may be empty.
    // A fifth array element is refused even when it is null.
    const std::vector<Case> cases = {
        {R"({})", WebSearchAdmission{}},
        {R"({"query":"q","requests":2,"results":[{"url":"https://a","title":"A"},{"url":"","title":""}],"include_sources":true,"x":1})",
         WebSearchAdmission{"q", 2, {{"https://a", "A"}, {"", ""}}, true}},
        {R"({"requests":4294967295})", WebSearchAdmission{"", 4294967295u, {}, false}},
        {R"(["q",1,[["u","t"]],true])", WebSearchAdmission{"q", 1, {{"u", "t"}}, true}},
        {R"([])", WebSearchAdmission{}},
        {R"({"results":[{"url":"u","title":"t","page_age":"1d"}]})", WebSearchAdmission{"", 0, {{"u", "t"}}, false}},
        // Refusals.
        {R"({"query":null})", std::nullopt},
        {R"({"query":1})", std::nullopt},
        {R"({"requests":-1})", std::nullopt},
        {R"({"requests":4294967296})", std::nullopt},
        {R"({"requests":1.5})", std::nullopt},
        {R"({"requests":"1"})", std::nullopt},
        {R"({"results":null})", std::nullopt},
        {R"({"results":{}})", std::nullopt},
        {R"({"results":[{"url":"u"}]})", std::nullopt},
        {R"({"results":[{"title":"t"}]})", std::nullopt},
        {R"({"results":[{"url":"u","title":null}]})", std::nullopt},
        {R"({"results":[{"url":1,"title":"t"}]})", std::nullopt},
        {R"({"results":["u"]})", std::nullopt},
        {R"({"include_sources":"true"})", std::nullopt},
        {R"(["q",1,[],true,null])", std::nullopt},
        {R"("q")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = web_search::read_admission_block(parsed(c.text));
        // The assertion stops the test on a mismatch, so when read holds a value below, c.read
        // holds one too and can be dereferenced.
        ASSERT_EQ(read.has_value(), c.read.has_value()) << c.text;
        if (read) {
            EXPECT_EQ(*read, *c.read) << c.text;
        }
    }
}

// A repeated key is refused only where the reader gives that key a meaning: the four block members
// at the top level, url and title inside an element of results. The same word elsewhere, or an
// unknown key, may repeat.
TEST(WebSearchAdmissionReader, RepeatedKeysByPath) {
    const json::PathStep results{"results"};
    // This step has an empty key and carries 3 and true, while the two named steps give a key
    // alone.
    const json::PathStep element{{}, 3, true};
    const json::PathStep other{"query"};
    using Path = std::vector<json::PathStep>;
    struct Case {
        Path path;
        std::string key;
        bool refused;
    };
    // The whole path has to match. An element under query does not make url a known key, and
    // neither does a path that goes one step further below a results element.
    const std::vector<Case> cases = {
        {{}, "query", true},
        {{}, "requests", true},
        {{}, "results", true},
        {{}, "include_sources", true},
        {{}, "url", false},
        {{}, "future", false},
        {{results, element}, "url", true},
        {{results, element}, "title", true},
        {{results, element}, "query", false},
        {{other, element}, "url", false},
        {{results, element, results}, "url", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(web_search::refuses_repeated_admission_key(c.path, c.key), c.refused)
            << c.key << " at depth " << c.path.size();
}

TEST(WebSearchUsage, OpenAiDetailsReplaceTheMember) {
    const WebSearchAdmission block{"q", 3, {}, false};
    const WebSearchAdmission zero{"q", 0, {}, false};
    struct Case {
        std::string usage;
        // A null pointer stands for a request without a block, and the usage must then come out
        // unchanged.
        const WebSearchAdmission* block;
        std::string expected;
    };
    // A count of zero is still written, so the block's presence decides and not its number. An
    // existing member is replaced whole: tool_search_requests and x disappear, and the new object
    // keeps the old place ahead of b. A usage that is not an object, such as null or [1], is left
    // as it was.
    const std::vector<Case> cases = {
        {R"({"prompt_tokens":1})", &block, R"({"prompt_tokens":1,"server_tool_use_details":{"web_search_requests":3}})"},
        {R"({"prompt_tokens":1})", &zero, R"({"prompt_tokens":1,"server_tool_use_details":{"web_search_requests":0}})"},
        {R"({"server_tool_use_details":{"tool_search_requests":2,"x":1},"b":2})", &block,
         R"({"server_tool_use_details":{"web_search_requests":3},"b":2})"},
        {R"({"server_tool_use_details":7})", &block, R"({"server_tool_use_details":{"web_search_requests":3}})"},
        {R"({"prompt_tokens":1})", nullptr, R"({"prompt_tokens":1})"},
        {R"(null)", &block, R"(null)"},
        {R"([1])", &block, R"([1])"},
    };
    for (const auto& c : cases) {
        bj::value usage = parsed(c.usage);
        // The call edits usage in place, which is why each row parses its own copy.
        web_search::annotate_usage_details(usage, c.block);
        EXPECT_EQ(encode::compact_json(usage), c.expected) << c.usage;
    }
    EXPECT_EQ(encode::compact_json(web_search::server_tool_use_details(9)), R"({"web_search_requests":9})");
}

TEST(WebSearchUsage, AnthropicServerToolUse) {
    struct Case {
        std::string usage;
        std::uint32_t count;
        std::string expected;
    };
    // Here the count is passed directly, with no block to be absent, so 0 still replaces the old
    // server_tool_use with a zero count.
    const std::vector<Case> cases = {
        {R"({"input_tokens":1,"output_tokens":2})", 2,
         R"({"input_tokens":1,"output_tokens":2,"server_tool_use":{"web_search_requests":2}})"},
        {R"({"server_tool_use":{"tool_search_requests":1},"output_tokens":2})", 0,
         R"({"server_tool_use":{"web_search_requests":0},"output_tokens":2})"},
        {R"("usage")", 1, R"("usage")"},
    };
    for (const auto& c : cases) {
        bj::value usage = parsed(c.usage);
        // The result comes back as the return value and also in the argument. This line checks the
        // first, the next one checks usage after the call, so the order of the two matters.
        EXPECT_EQ(encode::compact_json(web_search::annotate_messages_usage(usage, c.count)), c.expected) << c.usage;
        EXPECT_EQ(encode::compact_json(usage), c.expected) << c.usage;
    }
}

}  // namespace
}  // namespace qvn
