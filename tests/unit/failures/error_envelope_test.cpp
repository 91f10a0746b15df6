/*
 * Checks how a provider's error reply is turned into facts a failure can carry. Body text goes
 * through parse_error_document, and the resulting JSON value goes to openai_family_envelope, which
 * picks out message, code and param while borrowing from that document, so the document must
 * outlive the envelope. Response headers take a separate path: harvest_rate_limit_headers gathers
 * the known ones into a JSON object, and with_rate_limit_facts attaches such an object to a
 * Failure. Most tests are tables of input and expected result, with the input printed when a row
 * fails.
 */
#include "json/writer.hpp"
#include "failures/error_envelope.hpp"
#include "failures/errors.hpp"
#include "failures/rate_limit_headers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qvn {
namespace {

using error_envelope::ErrorEnvelope;

// Turns a missing value into a marker so that the tables can hold plain strings. The marker cannot
// be mistaken for a parsed value, because no JSON text starts with "<".
std::string shown(const std::optional<boost::json::value>& value) {
    return value ? encode::compact_json(*value) : std::string("<nothing>");
}

// The parser takes the first JSON value and ignores what follows, so a body with log text after
// the JSON still yields its error.
TEST(ParseErrorDocument, FirstValueWithScalarDelimiters) {
    struct Case {
        std::string text;
        std::string parsed;
    };
    // Strings, arrays and objects mark their own end, so text may follow directly, as in
    // "[1,2]trailing". A bare number or word needs the end of the text, white space or a JSON
    // delimiter after it: "503," gives 503, but "503abc" and "null;" give nothing. Of two equal
    // keys the last wins. Nesting is accepted at 128 levels and refused at 129, and a number too
    // large for a double, such as 1e999, is refused as well.
    const std::vector<Case> cases = {
        {R"({"error":{"message":"m"}} 2024-01-01 ERROR upstream said no)", R"({"error":{"message":"m"}})"},
        {"  \r\n\t[1,2]trailing", "[1,2]"},
        {R"("text"more)", R"("text")"},
        {"503 Service Unavailable", "503"},
        {"503\tx", "503"},
        {"503\n", "503"},
        {"503", "503"},
        {"503,", "503"},
        {"503:", "503"},
        {"503\"", "503"},
        {"503[", "503"},
        {"503]", "503"},
        {"503{", "503"},
        {"503}", "503"},
        {"-1.5e2 x", "-1.5E2"},
        {"503abc", "<nothing>"},
        {"503.", "<nothing>"},
        {"truex", "<nothing>"},
        {"true false", "true"},
        {"null;", "<nothing>"},
        {"null", "null"},
        {"", "<nothing>"},
        {" \t\r\n", "<nothing>"},
        {"\v{}", "<nothing>"},  // vertical tab is not JSON white space
        {"<html>502 Bad Gateway</html>", "<nothing>"},
        {"Service Unavailable", "<nothing>"},
        {R"({"error":)", "<nothing>"},
        {R"({"a":1,"a":2})", R"({"a":2})"},
        {"\"\xff\"", "<nothing>"},
        {"1e999", "<nothing>"},
        {std::string(129, '[') + std::string(129, ']'), "<nothing>"},
        {std::string(128, '[') + std::string(128, ']') + "x", std::string(128, '[') + std::string(128, ']')},
    };
    for (const auto& c : cases) {
        auto parsed = error_envelope::parse_error_document(c.text);
        std::string got = shown(parsed);
        // The expected text serves here as a marker for the row. The number is compared by value,
        // -1.5 times 100 being -150, so the test does not depend on how the writer spells a
        // double.
        if (c.parsed == "-1.5E2") {
            ASSERT_TRUE(parsed && parsed->is_double()) << c.text;
            EXPECT_EQ(parsed->get_double(), -150.0);
            continue;
        }
        EXPECT_EQ(got, c.parsed) << c.text;
    }
}

// A token is the text form of a code that providers send either as a number or as a string. Empty
// strings, null, booleans and containers give no token, which lets a caller move on to another
// member.
TEST(ErrorEnvelopeToken, NumbersAndNonEmptyStrings) {
    struct Case {
        std::optional<boost::json::value> value;
        std::optional<std::string> token;
    };
    // The largest unsigned 64-bit number has to come out digit for digit; a detour through double
    // would round it.
    const std::vector<Case> cases = {
        {boost::json::value(400), "400"},
        {boost::json::value(-7), "-7"},
        {boost::json::value(18446744073709551615ull), "18446744073709551615"},
        {boost::json::value(2.5), "2.5"},
        {boost::json::value("code"), "code"},
        {boost::json::value(""), std::nullopt},
        {boost::json::value(nullptr), std::nullopt},
        {boost::json::value(true), std::nullopt},
        {boost::json::value(boost::json::array{1}), std::nullopt},
        {boost::json::value(boost::json::object{}), std::nullopt},
        {std::nullopt, std::nullopt},
    };
    // The function takes a pointer, and a null pointer stands for a member that is not there. The
    // last row covers that case.
    for (const auto& c : cases)
        EXPECT_EQ(error_envelope::token(c.value ? &*c.value : nullptr), c.token)
            << (c.value ? encode::compact_json(*c.value) : "<none>");
}

// The nested flag defaults to false, so rows whose facts come from the top level can leave it out.
struct Expected {
    std::optional<std::string> message;
    std::optional<std::string> code;
    std::optional<std::string> param;
    bool nested = false;
};

// Covers the layouts in order of precedence: a usable "error" member first, then "detail", then
// the document itself. A null "error" does not block "detail", as the row with "detail":"d" shows.
TEST(OpenAiFamilyEnvelope, Shapes) {
    struct Case {
        std::string document;
        // No value means the document is not recognised as an error at all. That differs from an
        // envelope whose message is the empty string, which counts as found.
        std::optional<Expected> envelope;
    };
    // In a nested error an empty or null code gives way to the type: code "" with type "t" yields
    // "t". For a validation array, loc becomes a path: a leading "body" is dropped, names are
    // joined by dots and numbers go in brackets, so ["body","messages",0,"content"] reads
    // messages[0].content. A null in loc discards the whole path but keeps the message. At the top
    // level a lone message is not enough, while "reason", when not empty, is preferred to "code".
    // The value false counts as a present code, yet yields no token.
    const std::vector<Case> cases = {
        // "error" as a string.
        {R"({"error":"boom","code":429})", Expected{"boom", "429", std::nullopt}},
        {R"({"error":"","code":null})", Expected{"", std::nullopt, std::nullopt}},
        // "error" as an object.
        {R"({"error":{"message":"bad","type":"invalid_request_error","param":"temperature","code":"invalid_value"}})",
         Expected{"bad", "invalid_value", "temperature", true}},
        {R"({"error":{"message":"bad","type":"invalid_request_error","code":null}})",
         Expected{"bad", "invalid_request_error", std::nullopt, true}},
        {R"({"error":{"message":"bad","code":400}})", Expected{"bad", "400", std::nullopt, true}},
        {R"({"error":{"message":"bad","code":"","type":"t"}})", Expected{"bad", "t", std::nullopt, true}},
        {R"({"error":{"param":""}})", Expected{std::nullopt, std::nullopt, "", true}},
        {R"({"error":{"param":"model"}})", Expected{std::nullopt, std::nullopt, "model", true}},
        {R"({"error":{"message":7,"param":null}})", std::nullopt},
        {R"({"error":{}})", std::nullopt},
        // "detail" as text or as a validation array.
        {R"({"detail":"Not authenticated"})", Expected{"Not authenticated", std::nullopt, std::nullopt}},
        {R"({"detail":""})", Expected{"", std::nullopt, std::nullopt}},
        {R"({"detail":[{"msg":"too hot","type":"value_error","loc":["body","temperature"]}]})",
         Expected{"too hot", "value_error", "temperature"}},
        {R"({"detail":[{"msg":"m","type":"t","loc":["body","messages",0,"content"]}]})",
         Expected{"m", "t", "messages[0].content"}},
        {R"({"detail":[{"msg":"m","loc":[0,"body"]}]})", Expected{"m", std::nullopt, std::nullopt}},
        {R"({"detail":[{"msg":"m","loc":["body",null,"x"]}]})", Expected{"m", std::nullopt, std::nullopt}},
        {R"({"detail":[{"msg":"m","loc":["a",null]}]})", Expected{"m", std::nullopt, std::nullopt}},
        {R"({"detail":[{"msg":"m","loc":["body"]}]})", Expected{"m", std::nullopt, std::nullopt}},
        {R"({"detail":[{"msg":"m","loc":["query","body",1,2]}]})", Expected{"m", std::nullopt, "query.body[1][2]"}},
        {R"({"detail":[{"msg":"m","loc":["a",1.5]}]})", Expected{"m", std::nullopt, "a[1.5]"}},
        {R"({"detail":[{"msg":"m","loc":[]}]})", Expected{"m", std::nullopt, std::nullopt}},
        {R"({"detail":[{"loc":"body"}]})", std::nullopt},
        {R"({"detail":[]})", std::nullopt},
        {R"({"detail":["x"]})", std::nullopt},
        {R"({"detail":{"message":"m"},"code":"c"})", std::nullopt},
        {R"({"detail":null,"code":"c"})", std::nullopt},
        {R"({"error":null,"detail":"d"})", Expected{"d", std::nullopt, std::nullopt}},
        // The document is the error itself.
        {R"({"object":"error","message":"m","code":"c"})", Expected{"m", "c", std::nullopt}},
        {R"({"statusCode":503})", Expected{std::nullopt, "503", std::nullopt}},
        {R"({"reason":"QUOTA","code":"c","message":"m","param":""})", Expected{"m", "QUOTA", ""}},
        {R"({"reason":"","code":null,"type":"t"})", Expected{std::nullopt, "t", std::nullopt}},
        {R"({"object":"error"})", std::nullopt},
        {R"({"message":"m"})", std::nullopt},
        {R"({"code":null,"type":null,"message":"m"})", std::nullopt},
        {R"({"code":false,"message":"m"})", Expected{"m", std::nullopt, std::nullopt}},
        {R"({"error":[1],"code":"c"})", Expected{std::nullopt, "c", std::nullopt}},
        // Not an object.
        {R"("error")", std::nullopt},
        {R"([{"error":"x"}])", std::nullopt},
        {"404", std::nullopt},
    };
    for (const auto& c : cases) {
        auto document = error_envelope::parse_error_document(c.document);
        // Every document here is valid JSON, even the bare 404, so a row expecting no envelope
        // tests the envelope step and not the parser.
        ASSERT_TRUE(document) << c.document;
        auto envelope = error_envelope::openai_family_envelope(*document);
        // This has to be an ASSERT: once it holds, an envelope found below guarantees that
        // c.envelope may be dereferenced too.
        ASSERT_EQ(envelope.has_value(), c.envelope.has_value()) << c.document;
        if (!envelope) continue;
        // The envelope's message refers to text inside the document, so it is copied into a string
        // before being compared with the expected optional.
        std::optional<std::string> message =
            envelope->message ? std::optional<std::string>(std::string(*envelope->message)) : std::nullopt;
        EXPECT_EQ(message, c.envelope->message) << c.document;
        EXPECT_EQ(envelope->code, c.envelope->code) << c.document;
        EXPECT_EQ(envelope->param, c.envelope->param) << c.document;
        EXPECT_EQ(envelope->nested_error != nullptr, c.envelope->nested) << c.document;
    }
}

TEST(OpenAiFamilyEnvelope, BorrowsFromTheDocumentAndFindsRelayMetadata) {
    auto document = error_envelope::parse_error_document(
        R"({"error":{"message":"Provider returned error","code":502,"metadata":{"raw":"x","provider_name":"P"}}})");
    ASSERT_TRUE(document);
    auto envelope = error_envelope::openai_family_envelope(*document);
    ASSERT_TRUE(envelope);
    const auto& nested = document->get_object().at("error").get_object();
    // Comparing addresses, not contents, proves that nothing was copied. An envelope kept after
    // its document is destroyed would therefore dangle.
    EXPECT_EQ(envelope->nested_error, &nested);
    EXPECT_EQ(envelope->message->data(), nested.at("message").get_string().data());
    // The metadata is looked up in the nested error object. The pointer is checked first because
    // the next line dereferences it.
    ASSERT_NE(envelope->relay_metadata(), nullptr);
    EXPECT_EQ(envelope->relay_metadata()->get_object().at("provider_name").get_string(), "P");

    // Metadata that is a string and not an object counts as absent, so callers may call get_object
    // on a non-null result.
    auto plain = error_envelope::parse_error_document(R"({"error":{"message":"m","metadata":"x"}})");
    EXPECT_EQ(error_envelope::openai_family_envelope(*plain)->relay_metadata(), nullptr);
}

// Trimming works on whole UTF-8 characters, so multi-byte white space goes as well as ASCII
// blanks.
TEST(WhiteSpaceTrim, UnicodeWhiteSpaceAtBothEnds) {
    struct Case {
        std::string text;
        std::string trimmed;
    };
    // In the row with \xFF, that byte is never valid in UTF-8 and so is not white space. It stops
    // the trim at both ends, and the blanks next to it stay. Text made of blanks alone becomes
    // empty.
    const std::vector<Case> cases = {
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0\xE2\x80\x83x\xE3\x80\x80", "x"},
        {"\xC2\x85x\xE2\x80\xA8", "x"},
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // zero width space is not white space
        {"\xFF x \xFF", "\xFF x \xFF"},
        {"   ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_envelope::trim_white_space(c.text), c.trimmed) << c.text;
    // The one-sided form removes both kinds of blank at the front and leaves the one at the end.
    EXPECT_EQ(error_envelope::trim_start_white_space(" \xC2\xA0x "), "x ");
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Names match without regard to case, the first of several equal names wins, and the result uses
// lower-case names in the order of the fixed table, not of the response.
TEST(HarvestRateLimitHeaders, TableOrderFirstValuePrintableOnly) {
    // An empty value and a value with a tab are kept. Values with a non-ASCII byte, a DEL or a
    // line break are dropped one by one without spoiling the rest. Names outside the table, such
    // as x-unknown-ratelimit, are ignored.
    Headers headers = {
        {"content-type", "application/json"},
        {"X-RateLimit-Remaining-Tokens", "10"},
        {"anthropic-ratelimit-unified-7d-status", "allowed"},
        {"Retry-After", "7"},
        {"retry-after", "8"},
        {"x-ratelimit-limit-requests", ""},
        {"x-ratelimit-limit-tokens", "1\t000"},
        {"x-codex-primary-used-percent", "caf\xC3\xA9"},
        {"x-codex-primary-reset-at", "a\x7F"},
        {"x-codex-secondary-window-minutes", "line\nbreak"},
        {"x-unknown-ratelimit", "1"},
    };
    auto facts = rate_limit_headers::harvest_rate_limit_headers(headers);
    ASSERT_TRUE(facts);
    // Comparing the written text checks the order too: remaining-tokens came before limit-tokens
    // in the response but follows it here. The value "7" shows that the second retry-after was
    // passed over.
    EXPECT_EQ(encode::compact_json(*facts),
              R"({"retry-after":"7","x-ratelimit-limit-requests":"","x-ratelimit-limit-tokens":"1\t000",)"
              R"("x-ratelimit-remaining-tokens":"10","anthropic-ratelimit-unified-7d-status":"allowed"})");
}

TEST(HarvestRateLimitHeaders, UnprintableRetryAfterIsLeftOutOthersKept) {
    Headers headers = {{"retry-after", "5\x80"}, {"anthropic-ratelimit-requests-limit", "50"}};
    auto facts = rate_limit_headers::harvest_rate_limit_headers(headers);
    ASSERT_TRUE(facts);
    EXPECT_EQ(encode::compact_json(*facts), R"({"anthropic-ratelimit-requests-limit":"50"})");

    // When nothing is gathered the result is no value, not an empty object. This holds for no
    // headers, for unknown names, and for a known name whose value is unprintable.
    EXPECT_FALSE(rate_limit_headers::harvest_rate_limit_headers(Headers{}));
    EXPECT_FALSE(rate_limit_headers::harvest_rate_limit_headers(Headers{{"date", "today"}}));
    EXPECT_FALSE(rate_limit_headers::harvest_rate_limit_headers(Headers{{"retry-after", "\x01"}}));
}

// The other overload takes a callback, so headers need not sit in a vector of pairs. The callback
// here answers every name, which exposes the full table.
TEST(HarvestRateLimitHeaders, EveryNameIsLookedUpOnceThroughALookup) {
    std::vector<std::string> asked;
    auto facts = rate_limit_headers::harvest_rate_limit_headers(
        rate_limit_headers::HeaderLookup([&](std::string_view name) -> std::optional<std::string_view> {
            asked.emplace_back(name);
            return std::string_view("v");
        }));
    // The count of calls catches a name asked twice, and the equal count of members catches a name
    // dropped or merged. A change to the table's length must be made here as well.
    ASSERT_EQ(asked.size(), 23u);
    ASSERT_TRUE(facts);
    ASSERT_EQ(facts->size(), 23u);
    std::size_t i = 0;
    // A boost::json object keeps insertion order, so one index can walk the members, the recorded
    // calls and the table together.
    for (const auto& member : *facts) {
        EXPECT_EQ(member.key(), rate_limit_headers::kRateLimitHeaderNames[i]);
        EXPECT_EQ(asked[i], rate_limit_headers::kRateLimitHeaderNames[i]);
        ++i;
    }
}

// The new headers replace the old ones for every class, but the retry hint is used under two
// conditions: the failure is throttled, and it has no retry value of its own.
TEST(WithRateLimitFacts, HeadersReplacedRetryHintOnlyForThrottledWithoutValue) {
    boost::json::object facts{{"retry-after", "9"}};
    struct Case {
        errors::FailureClass failure_class;
        std::optional<std::uint32_t> own;
        std::optional<std::uint32_t> hint;
        std::optional<std::uint32_t> result;
    };
    // With a hint of 9, a throttled failure without a value gets 9, and one that already has 30
    // keeps 30. A timeout without a value stays without, since the hint does not apply to its
    // class.
    const std::vector<Case> cases = {
        {errors::FailureClass::throttled, std::nullopt, 9, 9},
        {errors::FailureClass::throttled, std::nullopt, std::nullopt, std::nullopt},
        {errors::FailureClass::throttled, 30, 9, 30},
        {errors::FailureClass::throttled, 30, std::nullopt, 30},
        {errors::FailureClass::timeout, std::nullopt, 9, std::nullopt},
        {errors::FailureClass::provider_internal, 4, 9, 4},
    };
    for (const auto& c : cases) {
        errors::Failure f = errors::Failure::make(c.failure_class, "m");
        f.retry_after_seconds = c.own;
        f.provider_detail = "kept";
        // An old entry is put in first, so the equality check below would notice if the headers
        // were merged instead of replaced.
        f.rate_limit_headers = boost::json::object{{"old", "1"}};
        errors::Failure with = f.with_rate_limit_facts(facts, c.hint);
        EXPECT_EQ(with.retry_after_seconds, c.result) << errors::failure_class_name(c.failure_class);
        ASSERT_TRUE(with.rate_limit_headers);
        EXPECT_EQ(*with.rate_limit_headers, facts);
        EXPECT_EQ(with.provider_detail, "kept");
        EXPECT_EQ(with.safe_message, "m");
        // Passing no facts removes the old headers; it does not mean "leave them as they are".
        EXPECT_FALSE(f.with_rate_limit_facts(std::nullopt, c.hint).rate_limit_headers) << "cleared";
    }
}

}  // namespace
}  // namespace qvn
