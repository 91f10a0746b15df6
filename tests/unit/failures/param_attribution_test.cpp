/*
 * Checks how provider error bodies are turned into a rejected parameter, an error code, a
 * missing-model verdict and a short masked detail line. Most tests are tables that put an input
 * beside its expected result, where nullopt means that no answer may be given, and a loop compares
 * them. The dialect string decides which envelope fields count, so one body can give different
 * answers under different dialects. The detail tests go from the whole reader down to its
 * sanitizing, masking and cutting rules, and the last test feeds malformed or very large bodies to
 * the readers. The tests share only constants and a character counter, so they can run in any
 * order.
 */
#include "failures/error_envelope.hpp"
#include "failures/param_attribution.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace {

using param_attribution::KeepList;

// Dialect keys, passed as the first argument of the readers. They view string literals, which live
// as long as the program, so table rows can hold them without copying.
constexpr std::string_view kResponses = "openai_responses";
constexpr std::string_view kCompatible = "openai_compatible";
constexpr std::string_view kAnthropic = "anthropic_messages";
constexpr std::string_view kGemini = "gemini_generate_content";
// Gives no parameter and no code in the tables below, yet still yields a message, which is read
// from the top level of the document instead of from a nested error object.
constexpr std::string_view kBedrock = "bedrock_converse_stream";
// The tables expect no parameter, code, message or detail for this dialect, even for bodies that
// another dialect would answer.
constexpr std::string_view kDecision = "veltrane_orbitalis";

// UTF-8 bytes of U+2026: three bytes but one character. A cut ASCII line therefore holds 239 + 3 =
// 242 bytes while still counting as 240 characters.
const std::string kEllipsis = "\xE2\x80\xA6";

// Counts code points, not bytes, because the 240 limit on detail lines is a character limit. The
// input is not validated: in malformed text each byte that is not a continuation byte adds one.
std::size_t characters(std::string_view text) {
    std::size_t n = 0;
    // The mask keeps the top two bits, and a UTF-8 continuation byte has 10 there, which is 0x80.
    // For E2 80 A6 only E2 is counted, so the result is 1.
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// Pins the path grammar that rejected_parameter relies on to tell a parameter name from ordinary
// prose.
TEST(ValidParameterPath, Table) {
    struct Case {
        std::string text;
        bool path;
    };
    // A path starts with an ASCII letter or underscore, while later dotted segments may be plain
    // numbers, as in tools.0.name. Brackets must hold digits and be closed, and after one comes a
    // dot, another bracket or the end, so a[0].b passes and a[0]x fails. The last two rows fix the
    // length limit: 128 characters pass, 129 do not.
    const std::vector<Case> cases = {
        {"temperature", true},
        {"messages[0].content", true},
        {"tools[2].function.name", true},
        {"tools.0.name", true},
        {"_private", true},
        {"a-b_c", true},
        {"a[0][12]", true},
        {"a[0].b[1].c", true},
        {"x", true},
        {"0abc", false},
        {"a..b", false},
        {"a.", false},
        {"a[]", false},
        {"a[x]", false},
        {"a[0", false},
        {"a[0]x", false},
        {"a.[0]", false},
        {"[0]", false},
        {".a", false},
        {"-a", false},
        {"bad name", false},
        {"a\xC3\xA9", false},
        {"", false},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
    };
    for (const auto& c : cases) EXPECT_EQ(param_attribution::valid_parameter_path(c.text), c.path) << c.text;
}

// The backquote must be the very first character and needs a closing partner; even one leading
// space means no name. The content is not checked as a path here, so that check has to follow in
// rejected_parameter, where `bad name` ends as nullopt.
TEST(QuotedLeadingName, BackquotedPrefix) {
    EXPECT_EQ(param_attribution::quoted_leading_name("`tools.0.name` is invalid"), "tools.0.name");
    // An empty pair of quotes gives a present but empty string, which differs from the nullopt of
    // the rows below.
    EXPECT_EQ(param_attribution::quoted_leading_name("``"), "");
    EXPECT_FALSE(param_attribution::quoted_leading_name("`open"));
    EXPECT_FALSE(param_attribution::quoted_leading_name(" `x`"));
    EXPECT_FALSE(param_attribution::quoted_leading_name(""));
}

// Each dialect has its own places to look for the name, and a candidate has to be a valid path
// before it is returned.
TEST(RejectedParameter, Table) {
    struct Case {
        std::string_view dialect;
        std::string body;
        std::optional<std::string> parameter;
    };
    // A candidate found in the preferred place ends the search even when it is no valid path. In
    // the Gemini row with "bad field", the message "* a: b" could have supplied a, but the answer
    // is nullopt; a null param, by contrast, lets the message be read. For a detail list, loc
    // drops its leading "body" and turns integers into indexes, so ["body","tools",1,"name"]
    // becomes tools[1].name. The message forms are case-sensitive, as the lowercase "unknown
    // parameter" row shows.
    const std::vector<Case> cases = {
        // OpenAI family: the envelope's param, else the two message forms.
        {kResponses, R"({"error":{"message":"x","param":"temperature"}})", "temperature"},
        {kCompatible, R"({"error":{"message":"x","param":"messages[0].content"}})", "messages[0].content"},
        {kResponses, R"({"error":{"message":"x","param":"bad name"}})", std::nullopt},
        {kResponses, R"({"error":{"message":"Unknown parameter: 'input[0].foo'.","param":null}})", "input[0].foo"},
        {kResponses, R"({"error":{"message":"Unknown parameter: 'bad name'."}})", std::nullopt},
        {kCompatible, R"({"error":{"message":"Unrecognized request argument supplied: top_k"}})", "top_k"},
        {kCompatible, R"({"error":{"message":"Unrecognized request argument supplied: 'a'..."}})", "a"},
        {kCompatible, R"({"error":{"message":"unknown parameter: 'x'"}})", std::nullopt},
        {kCompatible, R"({"detail":[{"msg":"m","type":"t","loc":["body","tools",1,"name"]}]})", "tools[1].name"},
        {kResponses, R"({"error":{"message":"nothing here"}})", std::nullopt},
        {kResponses, "not json", std::nullopt},
        // An empty param is still the envelope's param, and is not a path.
        {kResponses, R"({"error":{"message":"Unknown parameter: 'x'.","param":""}})", std::nullopt},
        // Anthropic: the text before the first ": ", else a backquoted name.
        {kAnthropic, R"({"type":"error","error":{"type":"invalid_request_error","message":"max_tokens: must be at most 4096"}})",
         "max_tokens"},
        {kAnthropic, R"({"error":{"message":"`tools.0.name` is invalid"}})", "tools.0.name"},
        {kAnthropic, R"({"error":{"message":"messages.1.content.0: bad: worse"}})", "messages.1.content.0"},
        {kAnthropic, R"({"error":{"message":"bad thing: happened"}})", std::nullopt},
        {kAnthropic, R"({"error":{"message":"`bad name` is invalid"}})", std::nullopt},
        {kAnthropic, R"({"error":{"message":7}})", std::nullopt},
        {kAnthropic, R"({"message":"max_tokens: too big"})", std::nullopt},
        // Gemini: the BadRequest field violation, else the "* field: …" message.
        {kGemini,
         R"({"error":{"message":"x","details":[{"@type":"type.googleapis.com/google.rpc.BadRequest","fieldViolations":[{"description":"d"},{"field":"contents[1]"}]}]}})",
         "contents[1]"},
        {kGemini,
         R"({"error":{"message":"* generation_config.top_k: bad","details":[{"@type":"type.googleapis.com/google.rpc.ErrorInfo"}]}})",
         "generation_config.top_k"},
        {kGemini,
         R"({"error":{"message":"* a: b","details":[{"@type":"x/google.rpc.BadRequest","fieldViolations":[{"field":"bad field"}]}]}})",
         std::nullopt},
        {kGemini, R"({"error":{"message":"*  x: y"}})", std::nullopt},
        {kGemini, R"({"error":{"message":"* no colon"}})", std::nullopt},
        // No shapes of their own.
        {kBedrock, R"({"error":{"message":"x","param":"temperature"}})", std::nullopt},
        {kDecision, R"({"error":{"message":"x","param":"temperature"}})", std::nullopt},
        {"someone_else", R"({"error":{"message":"x","param":"temperature"}})", std::nullopt},
    };
    // The dialect is printed with the body because the same body appears under several dialects
    // with different expectations.
    for (const auto& c : cases)
        EXPECT_EQ(param_attribution::rejected_parameter(c.dialect, c.body), c.parameter) << c.dialect << " " << c.body;
}

// Pins where the code comes from and which values are refused as a code.
TEST(RejectedCode, Table) {
    struct Case {
        std::string_view dialect;
        std::string body;
        std::optional<std::string> code;
    };
    // A usable code wins over type, and an integer is returned as decimal text. Only a null or
    // absent code lets type answer: with code true the type "t" is ignored and the result is
    // nullopt. Gemini prefers status, so 400 with INVALID_ARGUMENT gives the latter, and 429 alone
    // gives "429". Empty text, text with a space and text over 64 characters are refused.
    const std::vector<Case> cases = {
        {kResponses, R"({"error":{"code":"context_length_exceeded"}})", "context_length_exceeded"},
        {kResponses, R"({"error":{"code":400}})", "400"},
        {kCompatible, R"({"error":{"code":null,"type":"invalid_request_error"}})", "invalid_request_error"},
        {kCompatible, R"({"error":{"code":"has space"}})", std::nullopt},
        {kCompatible, R"({"error":{"code":")" + std::string(65, 'a') + R"("}})", std::nullopt},
        {kCompatible, R"({"error":{"code":")" + std::string(64, 'a') + R"("}})", std::string(64, 'a')},
        {kAnthropic, R"({"error":{"type":"overloaded_error"}})", "overloaded_error"},
        {kAnthropic, R"({"error":{"code":"c","type":"t"}})", "c"},
        {kAnthropic, R"({"error":{"code":null,"type":"t"}})", "t"},
        {kAnthropic, R"({"error":{"code":true,"type":"t"}})", std::nullopt},
        {kAnthropic, R"({"error":{"code":""}})", std::nullopt},
        {kAnthropic, R"({"error":"x"})", std::nullopt},
        {kGemini, R"({"error":{"code":400,"status":"INVALID_ARGUMENT"}})", "INVALID_ARGUMENT"},
        {kGemini, R"({"error":{"code":429}})", "429"},
        {kBedrock, R"({"error":{"code":"c"}})", std::nullopt},
        {kDecision, R"({"error":{"code":"c"}})", std::nullopt},
        {kResponses, "oops", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(param_attribution::rejected_code(c.dialect, c.body), c.code) << c.dialect << " " << c.body;
}

// A generic code tells the reader nothing specific. That covers the empty string, text made up of
// digits alone, and a fixed set of words compared without regard to case. "4a" and "-400" each
// hold a character that is not a digit, so they are not generic.
TEST(GenericErrorCode, Table) {
    struct Case {
        std::string code;
        bool generic;
    };
    // The range-for binds the temporary vector to a reference, which keeps the rows alive until
    // the loop ends.
    for (const auto& c : std::vector<Case>{{"400", true},
                                           {"", true},
                                           {"Invalid_Request_Error", true},
                                           {"ERROR", true},
                                           {"bad_request", true},
                                           {"invalid_argument", true},
                                           {"invalid_request_body", true},
                                           {"invalid_request", true},
                                           {"context_length_exceeded", false},
                                           {"4a", false},
                                           {"-400", false}})
        EXPECT_EQ(param_attribution::generic_error_code(c.code), c.generic) << c.code;
}

// The code must equal model_not_found, ignoring case. The shorter not_found is not enough, and
// neither is a plain-text body that consists of the very same word.
TEST(RejectedModelNotFound, OpenAiFamilyOnly) {
    EXPECT_TRUE(param_attribution::rejected_model_not_found(kResponses, R"({"error":{"code":"Model_Not_Found"}})"));
    EXPECT_TRUE(param_attribution::rejected_model_not_found(kCompatible, R"({"error":{"code":"model_not_found"}})"));
    EXPECT_FALSE(param_attribution::rejected_model_not_found(kCompatible, R"({"error":{"code":"not_found"}})"));
    // The same code under a dialect outside the OpenAI family must not count.
    EXPECT_FALSE(param_attribution::rejected_model_not_found(kAnthropic, R"({"error":{"code":"model_not_found"}})"));
    EXPECT_FALSE(param_attribution::rejected_model_not_found(kResponses, "model_not_found"));
}

// Shows which message field each dialect reads from an already parsed document.
TEST(ErrorMessageField, PerDialect) {
    // Both levels carry a message, so the returned text reveals which one was chosen.
    auto document = error_envelope::parse_error_document(R"({"message":"top","error":{"message":"nested"}})");
    // A fatal assertion, because the lines below dereference the optional and must not run when it
    // is empty.
    ASSERT_TRUE(document);
    EXPECT_EQ(param_attribution::error_message_field(kAnthropic, *document), "nested");
    EXPECT_EQ(param_attribution::error_message_field(kGemini, *document), "nested");
    EXPECT_EQ(param_attribution::error_message_field(kBedrock, *document), "top");
    EXPECT_EQ(param_attribution::error_message_field(kResponses, *document), "nested");
    EXPECT_FALSE(param_attribution::error_message_field(kDecision, *document));
    // With no error object and no message, the compatible dialect falls back to detail, while
    // Anthropic has no such fallback.
    auto flat = error_envelope::parse_error_document(R"({"detail":"d"})");
    EXPECT_EQ(param_attribution::error_message_field(kCompatible, *flat), "d");
    EXPECT_FALSE(param_attribution::error_message_field(kAnthropic, *flat));
}

// Runs the whole path from raw body to display line: choose the text, sanitize it, mask
// identifiers, then cut it to length.
TEST(RejectedDetail, Table) {
    struct Case {
        std::string_view dialect;
        std::string body;
        std::optional<std::string> detail;
    };
    // A body that is not JSON can itself be the detail, but not when it opens like markup or JSON.
    // 300 characters of plain text are cut to 239 plus the ellipsis, whereas 513 are dropped
    // altogether. A newline at the ends is trimmed, but one inside drops the text. Only the
    // compatible dialect looks into metadata for a relayed message: the same Acme Cloud body under
    // the responses dialect yields just "Provider returned error".
    const std::vector<Case> cases = {
        {kResponses, "  Service Unavailable \n", "Service Unavailable"},
        {kBedrock, "Service   Unavailable", "Service Unavailable"},
        {kDecision, "Service Unavailable", std::nullopt},
        {kResponses, "<html>oops</html>", std::nullopt},
        {kResponses, "[not json", std::nullopt},
        {kResponses, "{not json", std::nullopt},
        {kResponses, std::string(512, 'x') + "!", std::nullopt},
        {kResponses, std::string(300, 'x'), std::string(239, 'x') + kEllipsis},
        {kResponses, "line one\nline two", std::nullopt},
        {kResponses, "  \n ", std::nullopt},
        {kResponses, "bad \xFF byte", std::nullopt},
        {kResponses, R"({"error":{"message":"Model m7x not available"}})", "Model [redacted] not available"},
        {kResponses, R"({"error":{"message":"two\nlines"}})", std::nullopt},
        {kResponses, R"({"error":{"code":"c"}})", std::nullopt},
        {kAnthropic, R"({"error":{"message":"max_tokens:\tmust be at most 4096"}})", "max_tokens: must be at most 4096"},
        {kGemini, R"({"error":{"message":"see https://x.example/doc for help"}})", "see [redacted] for help"},
        {kBedrock, R"({"message":"Contact admin@example.com."})", "Contact [redacted]."},
        {kDecision, R"({"error":{"message":"m"}})", std::nullopt},
        {kResponses, "404 page not found", std::nullopt},
        {kCompatible,
         R"({"error":{"message":"Provider returned error","code":429,"metadata":{"raw":"{\"error\":{\"message\":\"quota exceeded\"}}","provider_name":"Acme Cloud"}}})",
         "Acme Cloud: quota exceeded"},
        {kResponses,
         R"({"error":{"message":"Provider returned error","code":429,"metadata":{"raw":"{\"error\":{\"message\":\"quota exceeded\"}}","provider_name":"Acme Cloud"}}})",
         "Provider returned error"},
        {kCompatible, R"({"error":{"message":"Provider returned error","metadata":{"raw":7}}})",
         "Provider returned error"},
    };
    // The empty third argument is a keep list without names, so m7x is masked here.
    for (const auto& c : cases)
        EXPECT_EQ(param_attribution::rejected_detail(c.dialect, c.body, {}), c.detail) << c.dialect << " " << c.body;
}

// Text with a forbidden character is refused as a whole instead of having that character removed,
// so a reader is never shown an altered sentence.
TEST(SanitizedDetail, DropsRatherThanRepairs) {
    struct Case {
        std::string text;
        std::optional<std::string> detail;
    };
    // Runs of spaces and tabs inside collapse to one space. Unicode spaces such as U+00A0 are
    // trimmed at the ends but cause a drop in the middle, as do control characters and broken
    // UTF-8. U+200B is not treated as a space and stays. The letter z after an escape matters: a
    // hex escape swallows each following hex digit, so a letter from a to f there would change the
    // byte.
    const std::vector<Case> cases = {
        {"  a \t\t b  ", "a b"},
        {"\xC2\xA0 trimmed \xE3\x80\x80", "trimmed"},
        {"", std::nullopt},
        {" \t ", std::nullopt},
        {"a\x01z", std::nullopt},
        {"a\x7Fz", std::nullopt},
        {"a\xC2\x85z", std::nullopt},
        {"a\xC2\x9Fz", std::nullopt},
        {"a\xC2\xA0z", std::nullopt},
        {"a\xE2\x80\x83z", std::nullopt},
        {"a\xE2\x80\xA8z", std::nullopt},
        {"a\xE2\x80\xAFz", std::nullopt},
        {"a\xE3\x80\x80z", std::nullopt},
        {"a\rz", std::nullopt},
        {"a\xE2\x80\x8Bz", "a\xE2\x80\x8Bz"},
        {"caf\xC3\xA9 ok", "caf\xC3\xA9 ok"},
        {"bad \xC3", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(param_attribution::sanitized_detail(c.text, {}), c.detail) << c.text;
}

// Masking works word by word and leaves the spacing alone, as the rows with double, leading and
// trailing spaces show.
TEST(BoundedMaskedLine, MaskingRules) {
    struct Case {
        std::string text;
        // Expected output. Punctuation that trails a word survives the mask, while an opening
        // bracket or quote goes with it: (abc1) becomes [redacted]).
        std::string masked;
    };
    // Addresses with a scheme, mail addresses, ARNs, UUID shapes and four-part IP numbers are
    // masked even inside quotes; words that merely mix letters and digits are spared when quoted,
    // or when they have an inner dot, like v1.2. The UUID shape counts group lengths 8-4-4-4-12
    // and takes any letter, so the row ending in 11 letters is untouched. Some literals are split,
    // as in "\xA9" "1", because the digit would otherwise be read as part of the hex escape.
    const std::vector<Case> cases = {
        {"Upload failed for part7b.", "Upload failed for [redacted]."},
        {"Model m7x unavailable", "Model [redacted] unavailable"},
        {"see (https://example.com/a?b=1).", "see [redacted])."},
        {"ftp://files", "[redacted]"},
        {"mail <ops@example.com>,", "mail [redacted]>,"},
        {"@", "[redacted]@"},
        {"arn:aws:bedrock:us-east-1:123:model/x", "[redacted]"},
        {"ARN:partition", "[redacted]"},
        {"id 123e4567-e89b-12d3-a456-426614174000!", "id [redacted]!"},
        {"abcdefgh-ijkl-mnop-qrst-uvwxyzabcdef", "[redacted]"},
        {"abcdefgh-ijkl-mnop-qrst-uvwxyzabcde", "abcdefgh-ijkl-mnop-qrst-uvwxyzabcde"},
        {"host 10.0.0.12:", "host [redacted]:"},
        {"10.0.0", "10.0.0"},
        {"1.2.3.4.5", "1.2.3.4.5"},
        {"release-1.2.3", "release-1.2.3"},
        {"region-7b", "[redacted]"},
        {"\"quoted7x\"", "\"quoted7x\""},
        {"'q7' `b4`", "'q7' `b4`"},
        {"\"http://x\"", "[redacted]\""},
        {"'10.0.0.1'", "[redacted]'"},
        {"v1.2", "v1.2"},
        {"snake_case_1", "[redacted]"},
        {"plain words only", "plain words only"},
        {"12345 67", "12345 67"},
        {"(abc1)", "[redacted])"},
        {"a  b", "a  b"},
        {" leading and trailing ", " leading and trailing "},
        {"caf\xC3\xA9" "1", "caf\xC3\xA9" "1"},
        {"\xC3\xA9x1\xC3\xA9", "\xC3\xA9x1\xC3\xA9"},
        {"\xE2\x80\x9C" "abc1\xE2\x80\x9D", "[redacted]\xE2\x80\x9D"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(param_attribution::bounded_masked_line(c.text, {}), c.masked) << c.text;
}

// A kept word escapes the IP and identifier rules but not the mail rule, which is applied
// regardless of the list.
TEST(BoundedMaskedLine, KeepListIgnoresAsciiCaseButNotEarlierRules) {
    const std::vector<std::string> keep = {"M7X", "gpt-4o", "10.0.0.1", "user@example.com"};
    KeepList list(keep);
    EXPECT_EQ(param_attribution::bounded_masked_line("Model m7x unavailable", list), "Model m7x unavailable");
    // The comma is set aside before the lookup, so "GPT-4O," still matches gpt-4o, and the output
    // keeps the spelling of the text, not that of the list.
    EXPECT_EQ(param_attribution::bounded_masked_line("model GPT-4O, done", list), "model GPT-4O, done");
    EXPECT_EQ(param_attribution::bounded_masked_line("at 10.0.0.1", list), "at 10.0.0.1");
    EXPECT_EQ(param_attribution::bounded_masked_line("user@example.com", list), "[redacted]");
    // One differing letter is enough to lose the exemption; m7y does not profit from M7X.
    EXPECT_EQ(param_attribution::bounded_masked_line("m7y", list), "[redacted]");
    // sanitized_detail hands the list on to the masking step.
    EXPECT_EQ(param_attribution::sanitized_detail(" Model  m7x ", list), "Model m7x");
}

// The limit includes the ellipsis: 240 characters pass unchanged, while 241 become 239 plus the
// ellipsis. Multi-byte input proves that the count is in characters and that no sequence is split.
TEST(BoundedMaskedLine, CutsAt240CharactersNeverInsideASequence) {
    struct Case {
        std::string text;
        std::string result;
    };
    const std::string e_acute = "\xC3\xA9";
    std::string accents;
    // 300 two-byte characters make 600 bytes; the expected cut keeps 239 of them, or 478 bytes,
    // before the ellipsis.
    for (int i = 0; i < 300; ++i) accents += e_acute;
    std::string accents_239;
    for (int i = 0; i < 239; ++i) accents_239 += e_acute;
    std::string emoji;
    // 241 four-byte characters, just one over the limit. The kept part is 239 * 4 = 956 bytes.
    for (int i = 0; i < 241; ++i) emoji += "\xF0\x9F\x98\x80";
    const std::vector<Case> cases = {
        {std::string(240, 'x'), std::string(240, 'x')},
        {std::string(241, 'x'), std::string(239, 'x') + kEllipsis},
        {std::string(300, 'x'), std::string(239, 'x') + kEllipsis},
        {accents, accents_239 + kEllipsis},
        {emoji, emoji.substr(0, 239 * 4) + kEllipsis},
    };
    for (const auto& c : cases) {
        std::string line = param_attribution::bounded_masked_line(c.text, {});
        EXPECT_EQ(line, c.result);
        EXPECT_LE(characters(line), 240u);
    }
    // Masking happens before the cut.
    std::string words;
    // The 300 characters grow to 1100, as each "a1" turns into the ten characters of [redacted].
    // Cutting first and masking afterwards would push the line far beyond 240.
    for (int i = 0; i < 100; ++i) words += "a1 ";
    std::string line = param_attribution::bounded_masked_line(words, {});
    EXPECT_EQ(characters(line), 240u);
    EXPECT_TRUE(line.starts_with("[redacted] [redacted] "));
    EXPECT_TRUE(line.ends_with(kEllipsis));
}

// Here malformed bytes are replaced, whereas sanitized_detail drops such text. Each offending byte
// gets its own U+FFFD: the truncated E2 82 gives two, and the encoded surrogate ED A0 80 gives
// three.
TEST(BoundedMaskedLine, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    EXPECT_EQ(param_attribution::bounded_masked_line("bad \xFF byte", {}), "bad \xEF\xBF\xBD byte");
    EXPECT_EQ(param_attribution::bounded_masked_line("cut \xE2\x82", {}), "cut \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(param_attribution::bounded_masked_line("\xED\xA0\x80", {}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Needs at least one letter and one digit together, which is why "12345 67" and "plain words only"
// pass the masking table untouched.
TEST(CarriesProviderIdentifier, DigitAndLetter) {
    EXPECT_TRUE(param_attribution::carries_provider_identifier("a1"));
    EXPECT_FALSE(param_attribution::carries_provider_identifier("abc"));
    EXPECT_FALSE(param_attribution::carries_provider_identifier("123"));
    EXPECT_FALSE(param_attribution::carries_provider_identifier(""));
}

// The readers must return normally for any of these bodies, whatever their answer is. Only the
// length of a returned detail is checked.
TEST(HostileBodies, EveryReaderAnswersWithoutFailing) {
    // Covers unbalanced and balanced deep nesting, numbers too large for a double or a 64-bit
    // integer, an oversized index, invalid UTF-8, fields of the wrong type and bodies of 256 KiB
    // and more.
    const std::vector<std::string> bodies = {
        "",
        std::string(100000, '['),
        std::string(100000, '{'),
        std::string(5000, '[') + std::string(5000, ']'),
        R"({"error":{"message":"m","code":1e999}})",
        R"({"error":{"message":"m","code":123456789012345678901234567890}})",
        R"({"error":{"message":"m","code":-0.0,"param":"a[99999999999999999999]"}})",
        "{\"error\":{\"message\":\"\xff\xfe\"}}",
        "\xff\xfe\xfd not json",
        std::string(1 << 18, 'a'),
        R"({"detail":[{"msg":"m","loc":[1e308,-1,"x"]}]})",
        R"({"error":{"details":[null,1,{"@type":7},{"@type":"google.rpc.BadRequest","fieldViolations":7}]}})",
        std::string("{\"error\":{\"message\":\"") + std::string(1 << 18, 'x') + "\"}}",
    };
    // Six dialects times thirteen bodies give 78 combinations, so a body meant for one envelope
    // also reaches the readers of the others.
    for (std::string_view dialect : {kResponses, kCompatible, kAnthropic, kGemini, kBedrock, kDecision}) {
        for (const auto& body : bodies) {
            (void)param_attribution::rejected_parameter(dialect, body);
            (void)param_attribution::rejected_code(dialect, body);
            (void)param_attribution::rejected_model_not_found(dialect, body);
            auto detail = param_attribution::rejected_detail(dialect, body, {});
            // Having no detail is a valid outcome, so the bound applies only when there is one.
            if (detail) {
                EXPECT_LE(characters(*detail), 240u);
            }
        }
    }
    // A single word of 1 MiB comes first, so the cut falls inside it and the masked b1 lies beyond
    // the end.
    std::string huge = param_attribution::bounded_masked_line(std::string(1 << 20, 'a') + " b1", {});
    EXPECT_EQ(characters(huge), 240u);
}

}  // namespace
}  // namespace qvn
