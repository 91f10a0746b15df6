// The native detector: spec reading, the dialect translation, compiling, the built-in families,
// spans with their limits and merging, and redaction.
#include "guardrails/detector.hpp"

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <thread>
#include <vector>

namespace qvn {
namespace {

namespace detector = guardrails::detector;
using detector::Detector;
using detector::Span;

// "ok:<output>" or "error:<text>", so that one table holds both outcomes.
std::string translated(std::string_view expression) {
    auto out = detector::translate(expression);
    return out ? "ok:" + *out : "error:" + out.error();
}

std::shared_ptr<const Detector> rule(std::vector<std::string> patterns, std::vector<std::string> families = {},
                                     std::string replacement = "[R]") {
    auto built = Detector::build(detector::DetectorSpec{std::move(patterns), std::move(families), std::move(replacement)});
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
    return built ? *built : nullptr;
}

// The redacted text, "-" when nothing matched, or the scan error's text.
std::string redacted(const Detector& d, std::string_view subject) {
    auto out = d.redact(subject);
    if (!out) return std::string(detector::scan_error_message(out.error()));
    return *out ? **out : "-";
}

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(DetectorTranslation, OutsideAClass) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const std::vector<Case> cases = {
        {R"(\d+)", "ok:[0-9]+"},
        {R"(\D)", "ok:[^0-9]"},
        {R"(\w)", "ok:[0-9A-Za-z_]"},
        {R"(\W)", "ok:[^0-9A-Za-z_]"},
        {R"(\s)", R"(ok:[\t\n\x0C\r ])"},
        {R"(\S)", R"(ok:[^\t\n\x0C\r ])"},
        {R"(\bcat\B)", R"(ok:\bcat\B)"},
        {R"(a\.b\p{L}\x41\0)", R"(ok:a\.b\p{L}\x41\0)"},
        {R"(\1)", "error:backreferences are not supported"},
        {R"((a)\9)", "error:backreferences are not supported"},
        {R"(abc\)", "error:trailing escape"},
        {"a]b", "ok:a]b"},
        {"é+", "ok:é+"},
    };
    for (const auto& c : cases) EXPECT_EQ(translated(c.in), c.out) << c.in;
}

TEST(DetectorTranslation, InsideAClass) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    const std::vector<Case> cases = {
        {R"([\d-x])", "ok:[0-9-x]"},
        {R"([\w.])", "ok:[0-9A-Za-z_.]"},
        {R"([\s])", R"(ok:[\t\n\x0C\r ])"},
        {R"([\D])", "error:negated perl class inside a class"},
        {R"([a\W])", "error:negated perl class inside a class"},
        {R"([\S])", "error:negated perl class inside a class"},
        {R"([\b])", "error:word boundary inside a class"},
        {R"([\B])", "error:word boundary inside a class"},
        {R"([\1])", "error:backreferences are not supported"},
        {R"([\]\-])", R"(ok:[\]\-])"},
        {R"([abc\)", "error:trailing escape"},
        {"[]a]", R"(ok:[\]a])"},
        {"[^]a]", R"(ok:[^\]a])"},
        {"[a]]", "ok:[a]]"},
        {"[^a]]", "ok:[^a]]"},
        {"[a[b]", R"(ok:[a\[b])"},
        {"[[:alpha:]x]", "ok:[[:alpha:]x]"},
        {"[^[:digit:][:space:]]", "ok:[^[:digit:][:space:]]"},
        {"[[:alpha", "error:unterminated posix class"},
        {"[[:alpha:", "error:unterminated posix class"},
        {"[a--b]", "error:ambiguous class subtraction syntax"},
        {"[--]", "error:ambiguous class subtraction syntax"},
        {"[a-]", "ok:[a-]"},
        {"[a&&b]", R"(ok:[a\&\&b])"},
        {"[~~x]", R"(ok:[\~\~x])"},
        {"a&&b~~", "ok:a&&b~~"},
        {"[abc", "error:unterminated character class"},
        {"[]", "error:unterminated character class"},
        {"[^]", "error:unterminated character class"},
    };
    for (const auto& c : cases) EXPECT_EQ(translated(c.in), c.out) << c.in;
}

TEST(DetectorCompile, EngineRefusalsAndTheSizeLimit) {
    struct Case {
        std::string expression;
        bool accepted;
    };
    const std::string not_supported = "expression is not supported by the native detector";
    const std::vector<Case> cases = {
        {"(?=x)y", false},     // lookahead
        {"(?<name>x)", false},  // a group syntax RE2 does not read
        {"a{1001}", false},     // RE2's repetition ceiling
        {"(", false},
        {"[[:nope:]]", false},
        {"(?P<name>x)|(?i)abc", true},
        // Each x{1000} is 1000 instructions: 32 of them fit in 262,144 bytes, 33 do not.
        {repeat("x{1000}", 32), true},
        {repeat("x{1000}", 33), false},
    };
    for (const auto& c : cases) {
        auto compiled = detector::compile(c.expression);
        EXPECT_EQ(compiled.has_value(), c.accepted) << c.expression.substr(0, 40);
        if (!compiled) {
            EXPECT_EQ(compiled.error(), not_supported);
        }
    }
    auto translation_error = detector::compile("[a");
    ASSERT_FALSE(translation_error.has_value());
    EXPECT_EQ(translation_error.error(), "unterminated character class");
}

TEST(DetectorCompile, ShorthandsAndBoundariesAreAscii) {
    struct Case {
        std::string pattern;
        std::string subject;
        std::vector<Span> spans;
    };
    const std::vector<Case> cases = {
        {R"(\d)", "٣", {}},               // an Arabic-Indic digit is no digit
        {R"(\d+)", "a12٣3", {{1, 3}, {5, 6}}},
        {R"(\w+)", "né", {{0, 1}}},
        {R"(\bcat\b)", "écat", {{2, 5}}},  // é is not a word character to the boundary
        {R"(\bcat\b)", "xcat", {}},
        {R"(\Bcat)", "xcat", {{1, 4}}},
        {R"(\s+)", "a\u00a0b \tc", {{4, 6}}},
        {"[a&&b]+", "a&b", {{0, 3}}},
    };
    for (const auto& c : cases) {
        auto d = rule({c.pattern});
        ASSERT_TRUE(d);
        auto found = d->spans(c.subject);
        ASSERT_TRUE(found.has_value()) << c.pattern;
        EXPECT_EQ(*found, c.spans) << c.pattern << " on " << c.subject;
    }
}

TEST(DetectorSpec, ReadingErrorsCarryThePrefix) {
    struct Case {
        std::string_view json;
        std::string_view error;  // empty when a detector is built from it
    };
    const std::vector<Case> cases = {
        {R"({"patterns":["a"],"replacement":"x"})", ""},
        {R"({"builtin_patterns":["email"],"replacement":"x","future":[1,2]})", ""},
        {R"([["a"],[],"x"])", ""},
        {R"({"patterns":["a"]})", "invalid detector spec: missing field `replacement`"},
        {R"({"patterns":["a"],"replacement":"x","replacement":"y"})", "invalid detector spec: "},
        {R"({"patterns":"a","replacement":"x"})", "invalid detector spec: "},
        {R"({"patterns":null,"replacement":"x"})", "invalid detector spec: "},
        {R"({"patterns":[1],"replacement":"x"})", "invalid detector spec: "},
        {R"({"patterns":["a"],"replacement":null})", "invalid detector spec: "},
        {R"([["a"],"x"])", "invalid detector spec: "},
        {R"({"patterns":["a"],"replacement":"x"} 1)", "invalid detector spec: "},
        {R"("a")", "invalid detector spec: "},
        {"", "invalid detector spec: "},
    };
    for (const auto& c : cases) {
        auto built = Detector::from_json(c.json);
        if (c.error.empty()) {
            EXPECT_TRUE(built.has_value()) << c.json << ": " << (built ? "" : built.error());
        } else {
            ASSERT_FALSE(built.has_value()) << c.json;
            EXPECT_TRUE(built.error().starts_with(c.error)) << c.json << ": " << built.error();
            EXPECT_GT(built.error().size(), std::string_view("invalid detector spec: ").size()) << c.json;
        }
    }
}

TEST(DetectorSpec, ConstructionChecksInTheirOrder) {
    const std::string char3 = "\xe2\x82\xac";  // one character of three bytes
    struct Case {
        std::vector<std::string> patterns;
        std::vector<std::string> families;
        std::string replacement;
        std::string_view error;  // empty when the rule builds
    };
    const std::vector<Case> cases = {
        {std::vector<std::string>(32, "a"), {}, "x", ""},
        // Too many is found before any expression is looked at (even a broken one).
        {std::vector<std::string>(33, "("), {}, "", "too many custom expressions"},
        {{"("}, {}, "", "replacement must contain 1 to 128 characters"},
        {{"a"}, {}, repeat(char3, 128), ""},
        {{"a"}, {}, repeat(char3, 129), "replacement must contain 1 to 128 characters"},
        {{"a"}, {}, repeat("x", 128), ""},
        {{""}, {"nope"}, "x", "each expression must contain 1 to 1024 UTF-8 bytes"},
        {{repeat("a", 1024)}, {}, "x", ""},
        {{repeat("a", 1025)}, {}, "x", "each expression must contain 1 to 1024 UTF-8 bytes"},
        {{"a", R"(\1)", "("}, {}, "x", "backreferences are not supported"},
        {{"(?=a)"}, {"nope"}, "x", "expression is not supported by the native detector"},
        {{}, {}, "x", "rule has no expressions"},
        {{}, {"email", "nope"}, "x", "unknown builtin family"},
        {{}, {"Email"}, "x", "unknown builtin family"},
        {{}, {"credit_card", "api_key", "email", "email"}, "x", ""},
    };
    for (const auto& c : cases) {
        auto built = Detector::build(detector::DetectorSpec{c.patterns, c.families, c.replacement});
        if (c.error.empty()) {
            EXPECT_TRUE(built.has_value()) << (built ? "" : built.error());
        } else {
            ASSERT_FALSE(built.has_value()) << c.error;
            EXPECT_EQ(built.error(), c.error);
        }
    }
}

TEST(DetectorSpec, PatternsKeepTheirOrderAndOnlyCardsCarryLuhn) {
    auto d = rule({"a", "b"}, {"email", "credit_card", "email"});
    ASSERT_TRUE(d);
    ASSERT_EQ(d->patterns().size(), 5U);
    EXPECT_EQ(d->patterns()[0].expression->pattern(), "a");
    EXPECT_EQ(d->patterns()[1].expression->pattern(), "b");
    std::vector<bool> luhn;
    for (const auto& p : d->patterns()) luhn.push_back(p.luhn);
    EXPECT_EQ(luhn, (std::vector<bool>{false, false, false, true, false}));
    EXPECT_EQ(d->replacement(), "[R]");
}

TEST(DetectorFamilies, Email) {
    auto d = rule({}, {"email"});
    ASSERT_TRUE(d);
    struct Case {
        std::string_view subject;
        std::string_view out;
    };
    const std::vector<Case> cases = {
        {"Write to alice@example.com or bob.o'neil+tag@mail.example.org today.", "Write to [R] or [R] today."},
        {"x{a}~b|c@host-1.io", "[R]"},
        {"user@localhost is not an address", "-"},
        {"@example.com and a@b", "-"},
        {"mail:carol@sub.example.co.uk.", "mail:[R]."},
    };
    for (const auto& c : cases) EXPECT_EQ(redacted(*d, c.subject), c.out) << c.subject;
}

TEST(DetectorFamilies, ApiKeys) {
    auto d = rule({}, {"api_key"});
    ASSERT_TRUE(d);
    const std::string body20 = "abcdefghijKLMNOPQRST";
    struct Case {
        std::string subject;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"key sk-" + body20 + " end", "key [R] end"},
        {"key sk-proj-" + body20 + "_-x end", "key [R] end"},
        {"key sk-ant-api03-" + body20 + " end", "key [R] end"},
        {"ghp_" + body20 + ", gho_" + body20 + ", ghu_" + body20 + ", ghs_" + body20 + ", ghr_" + body20,
         "[R], [R], [R], [R], [R]"},
        {"ghx_" + body20, "-"},
        {"ghp_" + body20.substr(1), "-"},
        {"github_pat_" + body20 + "_0123", "[R]"},
        {"qvn_" + body20 + "-_", "[R]"},
        {"AKIAABCDEFGHIJ012345", "[R]"},
        {"AKIAABCDEFGHIJ01234", "-"},    // 15 after the prefix
        {"AKIAABCDEFGHIJ0123456", "-"},  // 17: no boundary after the 16th
        {"AKIAabcdefghij012345", "-"},
        {"xsk-" + body20, "-"},
        {"sk-short", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(redacted(*d, c.subject), c.out) << c.subject;
}

TEST(DetectorFamilies, CreditCardsPassTheCardCheck) {
    auto d = rule({}, {"credit_card"});
    ASSERT_TRUE(d);
    struct Case {
        std::string_view subject;
        std::string_view out;
    };
    const std::vector<Case> cases = {
        {"card 4111111111111111 ok", "card [R] ok"},
        {"card 4111 1111 1111 1111 ok", "card [R] ok"},
        {"card 4111-1111-1111-1111 ok", "card [R] ok"},
        {"amex 378282246310005.", "amex [R]."},
        {"mc 5555555555554444", "mc [R]"},
        {"card 4111111111111112 ok", "-"},          // fails Luhn
        {"zeros 0000000000000 ok", "-"},            // Luhn-valid but one repeated digit
        {"short 411111111111 ok", "-"},             // 12 digits
        {"long 41111111111111111111 ok", "-"},      // 20 digits: no 13-to-19 candidate ends at a separator
        {"a4111111111111111", "-"},                 // no boundary before
        {"two 4111111111111111, 5555555555554444", "two [R], [R]"},
        {"4111  1111 1111 1111", "-"},              // two spaces split it into pieces too short
    };
    for (const auto& c : cases) EXPECT_EQ(redacted(*d, c.subject), c.out) << c.subject;
}

TEST(DetectorFamilies, ACandidateIsCheckedAtEverySeparator) {
    // In "4111 1111 1111 1111 N" the candidate from the first digit is checked after 16 digits
    // (Luhn-valid) and again after 17 at the match's end; the candidate from the second group
    // ("1111 1111 1111 N", 13 digits) is checked once. Valid candidates nest and merge.
    auto d = rule({}, {"credit_card"});
    ASSERT_TRUE(d);
    struct Case {
        std::string_view subject;
        std::vector<Span> spans;
    };
    const std::vector<Case> cases = {
        {"4111 1111 1111 1111 0", {{0, 19}}},  // only the 16-digit prefix is valid
        {"4111 1111 1111 1111 3", {{0, 21}}},  // the 17-digit candidate is valid too
        {"4111 1111 1111 1111 2", {{0, 21}}},  // the 13-digit candidate [5, 21) is valid
        {"1111 1111 1111 2", {{0, 16}}},
    };
    for (const auto& c : cases) {
        auto found = d->spans(c.subject);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, c.spans) << c.subject;
    }
}

TEST(DetectorSpans, SortedAndMerged) {
    struct Case {
        std::vector<std::string> patterns;
        std::string_view subject;
        std::vector<Span> spans;
        std::string_view redacted;
    };
    const std::vector<Case> cases = {
        {{"cde", "abc"}, "xabcdex", {{1, 6}}, "x[R]x"},  // overlapping, from different patterns
        {{"cd", "ab"}, "abcd", {{0, 4}}, "[R]"},          // touching
        {{"b", "d"}, "abcde", {{1, 2}, {3, 4}}, "a[R]c[R]e"},
        {{"a+", "aa"}, "aaa", {{0, 3}}, "[R]"},
        {{"a*"}, "baaab", {{1, 4}}, "b[R]b"},
        {{"x"}, "", {}, "-"},
    };
    for (const auto& c : cases) {
        auto d = rule(c.patterns);
        ASSERT_TRUE(d);
        auto found = d->spans(c.subject);
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, c.spans) << c.subject;
        EXPECT_EQ(redacted(*d, c.subject), c.redacted) << c.subject;
    }
}

TEST(DetectorSpans, Limits) {
    const std::string too_large = "regex subject exceeds the 1 MiB inspection limit";
    const std::string too_many = "regex subject exceeds the match limit";
    auto letters = rule({"b"});
    auto empty_everywhere = rule({R"(\d*)"});
    auto cards = rule({}, {"credit_card"});
    ASSERT_TRUE(letters && empty_everywhere && cards);
    struct Case {
        const Detector* d;
        std::string subject;
        std::string out;
    };
    const std::vector<Case> cases = {
        {letters.get(), std::string(detector::kMaxSubjectBytes, 'a'), "-"},
        {letters.get(), std::string(detector::kMaxSubjectBytes + 1, 'a'), too_large},
        {letters.get(), repeat("b ", 4096), repeat("[R] ", 4096)},
        {letters.get(), repeat("b ", 4097), too_many},
        // Empty matches count: one per character and one at the end, stepping whole characters.
        {empty_everywhere.get(), std::string(4095, 'a'), "-"},
        {empty_everywhere.get(), std::string(4096, 'a'), too_many},
        {empty_everywhere.get(), repeat("é", 4095), "-"},
        {empty_everywhere.get(), repeat("é", 4096), too_many},
        // A card costs its match and its candidate.
        {cards.get(), repeat("4111111111111111, ", 2048), repeat("[R], ", 2048)},
        {cards.get(), repeat("4111111111111111, ", 2049), too_many},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(redacted(*c.d, c.subject), c.out) << c.subject.substr(0, 40) << " (" << c.subject.size() << ")";
    }
}

TEST(DetectorSpans, OneDetectorScansFromManyThreads) {
    auto d = rule({R"(\bsecret\d+)"}, {"email", "credit_card"});
    ASSERT_TRUE(d);
    const std::string subject = repeat("a secret42 to x@y.io with 4111 1111 1111 1111; ", 200);
    const auto expected = d->redact(subject);
    ASSERT_TRUE(expected.has_value() && expected->has_value());
    std::vector<std::thread> threads;
    std::vector<int> same(8, 0);
    for (std::size_t t = 0; t < same.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                auto out = d->redact(subject);
                same[t] += out && *out == *expected ? 1 : 0;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(same, std::vector<int>(8, 20));
}

}  // namespace
}  // namespace qvn
