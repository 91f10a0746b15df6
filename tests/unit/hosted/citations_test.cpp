// URL citations: markers and literal URLs, positions in code points, both shapes.
#include "hosted/citations.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn {
namespace {

using web_search::WebSearchSource;

// "url@start-end" per citation, in order (flat shape read back).
std::string cited(std::string_view text, const std::vector<WebSearchSource>& sources) {
    // An empty result means no citation at all, so the tables below use "" for rejected input. The
    // exact string comparison checks order and count as well as positions.
    std::string out;
    // The final true asks for the flat shape, with url and both offsets at the top level. The
    // nested shape would make the at() lookups below throw.
    for (const auto& value : web_search::url_citations(text, sources, true)) {
        // as_uint64 throws unless the value is stored as an unsigned integer, so the offsets must
        // be written as that kind.
        const auto& o = value.as_object();
        if (!out.empty()) out += ' ';
        out += std::string(o.at("url").as_string()) + "@" + std::to_string(o.at("start_index").as_uint64()) + "-" +
               std::to_string(o.at("end_index").as_uint64());
    }
    return out;
}

// Markers are 1-based: [1] cites u1 and [3] cites u3, while [0] and [4] match nothing here.
const std::vector<WebSearchSource> kThree = {{"u1", "One"}, {"u2", "Two"}, {"u3", "Three"}};

TEST(UrlCitations, Markers) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The end offset is exclusive, so "See [1]" gives 4-7. Numbers in one bracket share its whole
    // span and keep their written order. One unexpected character rejects the whole bracket, but
    // an out-of-range number is only dropped: "[0, 2]" still cites u2. With nested brackets the
    // innermost opening one counts, so "[[1]" starts at 1.
    const std::vector<Case> cases = {
        {"See [1]", "u1@4-7"},
        {"[1, 3]", "u1@0-6 u3@0-6"},
        {"[3,1]", "u3@0-5 u1@0-5"},
        {"[2][2]", "u2@0-3 u2@3-6"},
        {"[ 2 ]", "u2@0-5"},
        {"[1,,2]", "u1@0-6 u2@0-6"},
        {"[1, x]", ""},
        {"[1 2]", ""},
        {"[1.5]", ""},
        {"[-1]", ""},
        {"[+1]", ""},
        {"[a1]", ""},
        {"[]", ""},
        {"[ ]", ""},
        {"[,]", ""},
        {"[0]", ""},
        {"[1000]", ""},
        {"[4]", ""},
        {"[0, 2]", "u2@0-6"},
        {"[003]", "u3@0-5"},
        {"[00000000000000000000002]", "u2@0-25"},
        {"[99999999999999999999999]", ""},
        {"[[1]", "u1@1-4"},
        {"[see [1]]", "u1@5-8"},
        {"[1", ""},
        {"a [1] b [2", "u1@2-5"},
        {"]1[ [2]", "u2@4-7"},
        {"", ""},
        {"no markers at all", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cited(c.text, kThree), c.expected) << c.text;
}

TEST(UrlCitations, MarkerNumbers) {
    struct Case {
        std::string content;
        std::vector<std::uint32_t> numbers;
    };
    // The parser knows nothing of sources and keeps 1 to 999. Unlike a bracket in the text, a bad
    // entry here costs only itself: "1,x,2" gives {1, 2}, though "[1, x]" is no citation.
    const std::vector<Case> cases = {
        {"1", {1}},        {"1, 3", {1, 3}}, {" 2 ", {2}},    {"007", {7}},         {"0,1000,999", {999}},
        {"1,,2", {1, 2}}, {"1 2", {}},      {"", {}},        {"1,x,2", {1, 2}},    {"+1", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(web_search::numbered_markers(c.content), c.numbers) << c.content;
}

// Positions count code points: two-, three- and four-byte characters each count one.
TEST(UrlCitations, PositionsInCodePoints) {
    // The first URL ends in a two-byte character, so its length is 19 code points but 20 bytes.
    const std::vector<WebSearchSource> sources = {{"https://a.example/é", "A"}, {"https://b.example", "B"}};
    struct Case {
        std::string text;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"é[1]", "https://a.example/é@1-4"},
        {"€€ [2]", "https://b.example@3-6"},
        {"😀[1] 😀[2]", "https://a.example/é@1-4 https://b.example@6-9"},
        {"é https://a.example/é!", "https://a.example/é@2-21"},
        {"日本 see https://b.example [2]",
         "https://b.example@7-24 https://b.example@25-28"},
    };
    for (const auto& c : cases) EXPECT_EQ(cited(c.text, sources), c.expected) << c.text;
}

TEST(UrlCitations, LiteralUrlsAndOrder) {
    struct Case {
        std::string name;
        std::string text;
        std::vector<WebSearchSource> sources;
        std::string expected;
    };
    // Literal URLs and markers are merged into one list sorted by start, so in "[2] u1" the marker
    // comes first. An empty URL still takes up its number: [1] yields nothing and [2] remains u2.
    const std::vector<Case> cases = {
        {"quoted twice", "a u1 b u1", kThree, "u1@2-4 u1@7-9"},
        {"two sources with one URL", "x u1", {{"u1", "A"}, {"u1", "B"}}, "u1@2-4 u1@2-4"},
        {"occurrences do not overlap", "aaaa", {{"aa", "A"}}, "aa@0-2 aa@2-4"},
        {"empty URL never cited", "[1] [2]", {{"", "Empty"}, {"u2", "Two"}}, "u2@4-7"},
        {"more markers than sources", "[2]", {{"u1", "One"}}, ""},
        {"URL ahead of marker at the same start", "[1]", {{"[1]", "Bracket"}}, "[1]@0-3 [1]@0-3"},
        {"sorted by start", "[2] u1", kThree, "u2@0-3 u1@4-6"},
        {"unclosed bracket keeps URLs", "u3 [1", kThree, "u3@0-2"},
        {"no sources", "[1] u1", {}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(cited(c.text, c.sources), c.expected) << c.name;
}

TEST(UrlCitations, FlatAndNestedShapes) {
    // The title is empty on purpose: both shapes must write it as "" and not leave it out.
    const std::vector<WebSearchSource> sources = {{"https://a.example", ""}};
    auto flat = web_search::url_citations("See [1]", sources, true);
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(encode::compact_json(flat[0]),
              R"({"type":"url_citation","url":"https://a.example","title":"","start_index":4,"end_index":7})");
    auto nested = web_search::url_citations("See [1]", sources, false);
    ASSERT_EQ(nested.size(), 1u);
    EXPECT_EQ(encode::compact_json(nested[0]),
              R"({"type":"url_citation","url_citation":{"url":"https://a.example","title":"","start_index":4,"end_index":7}})");
    EXPECT_TRUE(web_search::url_citations("", sources, true).empty());
}

}  // namespace
}  // namespace qvn
