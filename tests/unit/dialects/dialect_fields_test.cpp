/*
 * Pins how the dialect layer reads provider frames: parsing, typed field access, failure messages,
 * and the diagnostic lines some helpers write as a side effect. Most tests walk a table of inputs
 * and compare exact text, so a changed word in a message breaks them. Frames are written as JSON
 * text and built by object(); results pass through outcome(), which folds success or failure into
 * one string and also checks how the failure is classified. Where logging matters, a DiagCapture
 * is made before the call and its lines are read afterwards.
 */
#include "dialects/dialects.hpp"
#include "dialects/anthropic/cache_write.hpp"
#include "dialects/bedrock/bedrock.hpp"
#include "dialects/gemini/gemini.hpp"
#include "dialects/openai/fields.hpp"
#include "dialects/openai/compatible.hpp"
#include "dialects/openai/hosted.hpp"
#include "json/diag.hpp"
#include "events/tool_arguments.hpp"
#include "json/reader.hpp"
#include "failures/param_attribution.hpp"

#include <gtest/gtest.h>

#include "support/diag_capture.hpp"

#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace qvn;
namespace bj = boost::json;

namespace {

using qvn::test::DiagCapture;

// Expected lines are compared whole, so the JSON given here must match the logger's key order and
// spacing exactly.
std::string line(std::string_view json) { return std::string(diag::kPrefix) + std::string(json) + "\n"; }

// Returns an owned object, so callers can pass the result straight into a reader as a temporary.
bj::object object(std::string_view text) {
    auto parsed = json::parse(text);
    // This check is not fatal: after a parse failure the test goes on with an empty object, and
    // the printed text shows which input was bad.
    EXPECT_TRUE(parsed.has_value()) << text;
    // get_object() does not check the kind, so the text must hold a JSON object; an array or
    // scalar here would break its precondition.
    return parsed ? parsed->get_object() : bj::object{};
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// The failure's message, or "ok".
template <class T>
std::string outcome(const std::expected<T, errors::Failure>& result) {
    // The expectations below run for failures only, so each refused table row that comes through
    // here also proves the failure is malformed_response, may fail over, and is not retried on the
    // same deployment. A failure of another class, such as a refusal, must not be passed in.
    if (result) return "ok";
    EXPECT_EQ(result.error().failure_class, errors::FailureClass::malformed_response);
    EXPECT_TRUE(result.error().failover_eligible);
    EXPECT_FALSE(result.error().retryable_same_deployment);
    return result.error().safe_message;
}

}  // namespace

// ---- Frame parsing and provider failure helpers ----

TEST(ParseObject, KeepsKeysInReceivedOrder) {
    auto parsed = dialects::parse_object(R"({"z":1,"a":2,"m":3})");
    ASSERT_TRUE(parsed.has_value());
    // The keys z, a, m are in neither ascending nor descending order, so a container that sorted
    // them could not pass by chance.
    std::vector<std::string> keys;
    for (const auto& member : *parsed) keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"z", "a", "m"}));
}

TEST(ParseObject, Failures) {
    struct Case {
        std::string data;
        std::string message;
        std::size_t lines;
    };
    // Broken syntax and a wrong top-level kind are told apart: the first logs one diagnostic line
    // and quotes the parser's reason with the byte count, the second is valid JSON and logs
    // nothing. The truncated text {"a": is five bytes long, hence both "column 5" and "(5 bytes)".
    const std::vector<Case> cases = {
        {"", "provider stream event is not valid JSON: EOF while parsing a value at line 1 column 0 (0 bytes)", 1},
        {"{\"a\":", "provider stream event is not valid JSON: EOF while parsing a value at line 1 column 5 (5 bytes)",
         1},
        {"[1,2]", "provider stream event must be a JSON object", 0},
        {"\"text\"", "provider stream event must be a JSON object", 0},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that the line count starts again for each case.
        DiagCapture diag;
        auto parsed = dialects::parse_object(c.data);
        EXPECT_EQ(outcome(parsed), c.message) << c.data;
        EXPECT_EQ(diag.lines.size(), c.lines) << c.data;
    }
}

TEST(ParseObject, DiagnosticLineComesWithByteCountAndReason) {
    DiagCapture diag;
    ASSERT_FALSE(dialects::parse_object("").has_value());
    // Fatal, because the next check indexes lines[0].
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0],
              line(R"({"event":"malformed_stream_frame","bytes":0,"reason":"EOF while parsing a value at line 1 column 0"})"));
}

// A missing key and an explicit null both read as empty text, so a caller cannot tell them apart
// from "". Another kind, such as a number, is a failure whose message starts with the given label.
TEST(OptionalText, AbsentAndNullAreEmpty) {
    auto frame = object(R"({"a":"x","n":null,"k":3})");
    EXPECT_EQ(dialects::optional_text(frame, "a", "L").value(), "x");
    EXPECT_EQ(dialects::optional_text(frame, "n", "L").value(), "");
    EXPECT_EQ(dialects::optional_text(frame, "missing", "L").value(), "");
    EXPECT_EQ(outcome(dialects::optional_text(frame, "k", "Anthropic text delta")), "Anthropic text delta must be text");
}

TEST(BoundedWireToken, OnlyShortIdentifiers) {
    struct Case {
        std::string text;
        std::string token;
    };
    // The limit is 64 characters, and a longer token is replaced whole instead of being cut.
    // Underscore, hyphen and dot pass; a space, a slash, a non-ASCII letter or an empty string
    // turns the whole token into "non-identifier".
    const std::vector<Case> cases = {
        {repeat("a", 64), repeat("a", 64)},
        {repeat("a", 65), "non-identifier"},
        {"get_weather-v1.2", "get_weather-v1.2"},
        {"", "non-identifier"},
        {"two words", "non-identifier"},
        {"a/b", "non-identifier"},
        {"caf\u00e9", "non-identifier"},
    };
    for (const auto& c : cases) EXPECT_EQ(dialects::bounded_wire_token(c.text), c.token) << c.text;
}

TEST(ProviderErrorDetail, CodeAndMessageParts) {
    using opt = std::optional<std::string_view>;
    struct Case {
        const char* rule;
        opt code;
        opt message;
        std::optional<std::string> detail;
    };
    // The detail is "code: message", with either part left out when it has nothing to give. An
    // empty code counts as absent, so "" with "busy" gives "busy" and not "non-identifier: busy".
    // A tab or a C1 control ends the line like a newline does, while runs of spaces, no-break ones
    // included, shrink to one space and are trimmed at the ends.
    const std::vector<Case> cases = {
        {"first line only", std::nullopt, "first line\nsecond line", "first line"},
        {"a tab ends the line too", std::nullopt, "before\tafter", "before"},
        {"only spaces give nothing", std::nullopt, "    ", std::nullopt},
        {"white space collapsed", "rate_limit", "  too   many   requests ", "rate_limit: too many requests"},
        {"no-break spaces separate", std::nullopt, "a\u00a0\u00a0b", "a b"},
        {"code with a slash", "a/b", "x", "non-identifier: x"},
        {"empty code, no message", "", std::nullopt, std::nullopt},
        {"code alone", "server_error", std::nullopt, "server_error"},
        {"empty code with a message", "", "busy", "busy"},
        {"a C1 control ends the line", std::nullopt, "left\u0085right", "left"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dialects::provider_error_detail(c.code, c.message, {}), c.detail) << c.rule;
    }
}

TEST(ProviderErrorDetail, CutTo240Characters) {
    std::string message;
    // Each unit is six characters but seven bytes, so the message has 900 characters in 1050 bytes
    // and a limit counted in bytes would give a different length.
    for (int i = 0; i < 150; ++i) message += "h\u00e9llo ";
    // Drops the final space; it is one ASCII byte, so cutting by bytes cannot split a character
    // here.
    const std::string masked = param_attribution::bounded_masked_line(
        std::string_view(message).substr(0, message.size() - 1), {});
    auto detail = dialects::provider_error_detail("E", message, {});
    ASSERT_TRUE(detail.has_value());
    EXPECT_EQ(events::tool_arguments::char_count(*detail), 240u);
    // The limit covers the code prefix too: "E: " takes 3 of the 240 characters, leaving 237 for
    // the masked message. The prefix comparison shows that the text is only shortened, with no
    // ellipsis or other ending added.
    EXPECT_TRUE(("E: " + masked).starts_with(*detail));
}

// The keep entry is "Model-7B" while the message says "model-7b", so the match ignores letter
// case. For the masked form only a difference is required, which leaves the replacement text free
// to change.
TEST(ProviderErrorDetail, KeepListExemptsWords) {
    std::vector<std::string> keep = {"Model-7B"};
    auto masked = dialects::provider_error_detail(std::nullopt, "model-7b failed", {});
    auto kept = dialects::provider_error_detail(std::nullopt, "model-7b failed", keep);
    // Both optionals must hold a value before they are dereferenced below.
    ASSERT_TRUE(masked && kept);
    EXPECT_EQ(*kept, "model-7b failed");
    EXPECT_NE(*masked, *kept);
}

TEST(ProviderDeclaredFailure, LineShape) {
    DiagCapture diag;
    dialects::log_provider_declared_failure("openai_compatible", "server_error: busy");
    ASSERT_EQ(diag.lines.size(), 1u);
    EXPECT_EQ(diag.lines[0], line(R"({"event":"provider_declared_failure","dialect":"openai_compatible","detail":"server_error: busy"})"));
}

// Unlike the malformed responses checked by outcome(), a refusal must neither fail over to another
// deployment nor be retried on the same one.
TEST(RefusalFailure, Shape) {
    auto f = dialects::refusal_failure();
    EXPECT_EQ(f.failure_class, errors::FailureClass::refusal);
    EXPECT_EQ(f.safe_message, "provider refused the request");
    EXPECT_FALSE(f.refusal_reason.has_value());
    EXPECT_FALSE(f.failover_eligible);
    EXPECT_FALSE(f.retryable_same_deployment);
}

TEST(BedrockExceptionDetail, MessageOrNothing) {
    struct Case {
        std::string payload;
        std::optional<std::string> detail;
    };
    // Invalid JSON, a top level that is not an object, a message that is not text and an empty
    // message all give no detail, without raising a failure.
    const std::vector<Case> cases = {
        {R"({"message":"Too many requests"})", "Too many requests"},
        {"not json", std::nullopt},
        {R"({"message":""})", std::nullopt},
        {R"({"message":7})", std::nullopt},
        {R"(["message"])", std::nullopt},
    };
    for (const auto& c : cases) {
        DiagCapture diag;
        EXPECT_EQ(dialects::bedrock::bedrock_exception_detail(c.payload), c.detail) << c.payload;
        // The reader also logs: one line when it finds a detail, none when it does not. A caller
        // that logged the returned detail again would therefore report it twice.
        if (c.detail) {
            ASSERT_EQ(diag.lines.size(), 1u);
            // The detail is spliced into the JSON unescaped, so a case text added above must not
            // contain quotes, backslashes or anything else that JSON escapes.
            EXPECT_EQ(diag.lines[0], line(R"({"event":"provider_declared_failure","dialect":"bedrock_converse_stream","detail":")" +
                                          *c.detail + R"("})"));
        } else {
            EXPECT_TRUE(diag.lines.empty()) << c.payload;
        }
    }
}

// A wrong kind at either level, promptFeedback or blockReason, reads as no reason instead of a
// failure.
TEST(GeminiBlockReason, TextOnly) {
    EXPECT_EQ(dialects::gemini::gemini_block_reason(object(R"({"promptFeedback":{"blockReason":"SAFETY"}})")),
              "SAFETY");
    EXPECT_EQ(dialects::gemini::gemini_block_reason(object(R"({"promptFeedback":"SAFETY"})")), std::nullopt);
    EXPECT_EQ(dialects::gemini::gemini_block_reason(object(R"({"promptFeedback":{"blockReason":3}})")), std::nullopt);
    EXPECT_EQ(dialects::gemini::gemini_block_reason(object(R"({})")), std::nullopt);
}

// ---- OpenAI Responses field readers ----

TEST(OpenAiIndex, BoundsAndMessages) {
    struct Case {
        std::string frame;
        std::string result;  // the value or the failure message
    };
    const std::string label = "OpenAI output_index";
    // The largest index is 4294967295, the top of an unsigned 32-bit integer. Larger values that
    // still fit a signed 64-bit integer are "exceeds the supported range"; one past
    // 9223372036854775807 gets the "non-negative integer" message instead. 1.0 is refused because
    // it parses as a double, and a missing or null index is a failure, not a default of zero.
    const std::vector<Case> cases = {
        {R"({"output_index":0})", "0"},
        {R"({"output_index":4294967295})", "4294967295"},
        {R"({"output_index":4294967296})", label + " exceeds the supported range"},
        {R"({"output_index":9223372036854775807})", label + " exceeds the supported range"},
        {R"({"output_index":9223372036854775808})", label + " must be a non-negative integer"},
        {R"({"output_index":-1})", label + " must be a non-negative integer"},
        {R"({"output_index":1.0})", label + " must be a non-negative integer"},
        {R"({"output_index":"1"})", label + " must be a non-negative integer"},
        {R"({"output_index":null})", label + " must be a non-negative integer"},
        {R"({})", label + " must be a non-negative integer"},
    };
    for (const auto& c : cases) {
        auto r = dialects::openai::openai_index(object(c.frame), "output_index", label);
        // Folds the value and the failure message into one string, so a single column of the table
        // can hold either.
        EXPECT_EQ(r ? std::to_string(*r) : outcome(r), c.result) << c.frame;
    }
}

TEST(OpenAiIdentity, CharactersNotBytes) {
    const std::string label = "OpenAI message item ID";
    struct Case {
        std::string id_json;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"\"" + repeat("\u00e9", 256) + "\"", "ok"},
        {"\"" + repeat("a", 257) + "\"", label + " must contain between 1 and 256 characters"},
        {"\"\"", label + " must contain between 1 and 256 characters"},
        {"42", label + " must be text"},
        {"null", label + " must be text"},
    };
    for (const auto& c : cases) {
        auto frame = object("{\"id\":" + c.id_json + "}");
        EXPECT_EQ(outcome(dialects::openai::openai_identity(frame, "id", label)), c.result) << c.id_json;
    }
    // A missing key gives the same message as null or a number; the required form has no notion of
    // absence.
    EXPECT_EQ(outcome(dialects::openai::openai_identity(object("{}"), "id", label)), label + " must be text");
}

TEST(OpenAiIdentity, OptionalForm) {
    const std::string label = "OpenAI function call namespace";
    // The result has two layers: the outer one is success or failure, the inner one is present or
    // absent. Calling value() on a failure throws, which also fails the test. Null and missing are
    // absent, yet an empty string is still an error, since a namespace that is given must meet the
    // length rule.
    EXPECT_EQ(dialects::openai::optional_openai_identity(object(R"({"namespace":null})"), "namespace", label).value(),
              std::nullopt);
    EXPECT_EQ(dialects::openai::optional_openai_identity(object(R"({})"), "namespace", label).value(), std::nullopt);
    EXPECT_EQ(dialects::openai::optional_openai_identity(object(R"({"namespace":"ns"})"), "namespace", label).value(),
              "ns");
    EXPECT_EQ(outcome(dialects::openai::optional_openai_identity(object(R"({"namespace":""})"), "namespace", label)),
              label + " must contain between 1 and 256 characters");
}

// Status and phase follow one pattern: null or missing is absent, a known word maps to its enum
// value, an unknown word is "invalid", and a value that is not text is "must be text". Note that
// "failed" is not among the accepted item statuses.
TEST(OpenAiStatusAndPhase, Readers) {
    using S = events::ProviderOutputItemStatus;
    using P = events::MessagePhase;
    EXPECT_EQ(dialects::openai::openai_status(object(R"({"status":null})")).value(), std::nullopt);
    EXPECT_EQ(dialects::openai::openai_status(object(R"({})")).value(), std::nullopt);
    EXPECT_EQ(dialects::openai::openai_status(object(R"({"status":"in_progress"})")).value(), S::in_progress);
    EXPECT_EQ(dialects::openai::openai_status(object(R"({"status":"completed"})")).value(), S::completed);
    EXPECT_EQ(dialects::openai::openai_status(object(R"({"status":"incomplete"})")).value(), S::incomplete);
    EXPECT_EQ(outcome(dialects::openai::openai_status(object(R"({"status":"failed"})"))),
              "OpenAI output item status is invalid");
    EXPECT_EQ(outcome(dialects::openai::openai_status(object(R"({"status":1})"))),
              "OpenAI output item status must be text");
    EXPECT_EQ(dialects::openai::openai_message_phase(object(R"({"phase":null})")).value(), std::nullopt);
    EXPECT_EQ(dialects::openai::openai_message_phase(object(R"({"phase":"commentary"})")).value(), P::commentary);
    EXPECT_EQ(dialects::openai::openai_message_phase(object(R"({"phase":"final_answer"})")).value(), P::final_answer);
    EXPECT_EQ(outcome(dialects::openai::openai_message_phase(object(R"({"phase":"draft"})"))),
              "OpenAI assistant message phase is invalid");
    EXPECT_EQ(outcome(dialects::openai::openai_message_phase(object(R"({"phase":[]})"))),
              "OpenAI assistant message phase must be text");
}

TEST(OpenAiCaller, ObjectOrNothing) {
    const std::string label = "OpenAI function call caller";
    EXPECT_EQ(outcome(dialects::openai::optional_openai_caller(object(R"({"caller":[1]})"), label)),
              "OpenAI function call caller must be an object");
    EXPECT_EQ(outcome(dialects::openai::optional_openai_caller(object(R"({"caller":"x"})"), label)),
              "OpenAI function call caller must be an object");
    EXPECT_EQ(dialects::openai::optional_openai_caller(object(R"({"caller":null})"), label).value(), std::nullopt);
    // The frame is a temporary destroyed at the end of this statement, so the result has to own
    // its data for the read of "id" below to be valid.
    auto copy = dialects::openai::optional_openai_caller(object(R"({"caller":{"type":"program","id":"p"}})"), label);
    ASSERT_TRUE(copy.has_value() && copy->has_value());
    EXPECT_EQ((**copy).at("id").as_string(), "p");
}

TEST(ErrorCodeText, TextAndIntegersOnly) {
    struct Case {
        std::string value;
        std::optional<std::string> text;
    };
    // The first column is JSON text, so "429" is an integer and only the rate_limit case, with its
    // inner quotes, is a string. Integers come back as decimal text. 18446744073709551615 parses
    // as an unsigned 64-bit number beyond the signed range and gives nothing, as do fractions,
    // booleans and containers.
    const std::vector<Case> cases = {
        {R"("rate_limit")", "rate_limit"}, {"429", "429"},         {"-1", "-1"},
        {"4.5", std::nullopt},             {"true", std::nullopt}, {"null", std::nullopt},
        {"[]", std::nullopt},              {"{}", std::nullopt},   {"18446744073709551615", std::nullopt},
    };
    for (const auto& c : cases) {
        auto value = json::parse(c.value);
        ASSERT_TRUE(value.has_value()) << c.value;
        EXPECT_EQ(dialects::openai::error_code_text(*value), c.text) << c.value;
    }
    EXPECT_EQ(dialects::openai::error_code_text(nullptr), std::nullopt);
}

TEST(HostedItemTypes, ExactlyTheTwentyFour) {
    const std::vector<std::string_view> hosted = {
        "program",           "mcp_call",           "shell_call",           "compaction",
        "computer_call",     "mcp_list_tools",     "program_output",       "web_search_call",
        "file_search_call",  "local_shell_call",   "apply_patch_call",     "tool_search_call",
        "additional_tools",  "shell_call_output",  "tool_search_output",   "computer_call_output",
        "mcp_approval_request", "function_call_output", "code_interpreter_call", "image_generation_call",
        "mcp_approval_response", "local_shell_call_output", "apply_patch_call_output", "custom_tool_call_output",
    };
    // Guards the list itself: a name entered twice would shrink the set below 24 and reveal that
    // another had been left out.
    EXPECT_EQ(std::set<std::string_view>(hosted.begin(), hosted.end()).size(), 24u);
    for (auto type : hosted) EXPECT_TRUE(dialects::openai::hosted::is_openai_hosted_item_type(type)) << type;
    // The match is exact, so a capital letter or a trailing space is enough to fail. Two of these
    // names, function_call and custom_tool_call, are not hosted although their "_output" forms are
    // in the list above.
    for (std::string_view type : {"function_call", "message", "reasoning", "custom_tool_call", "Web_search_call",
                                  "web_search_call ", ""}) {
        EXPECT_FALSE(dialects::openai::hosted::is_openai_hosted_item_type(type)) << type;
    }
}

// ---- OpenAI-compatible readers ----

TEST(SynthesizedCallId, Layout) {
    using dialects::openai::compatible::format_synthesized_call_id;
    // The first number is written in decimal and the other three in lower-case hexadecimal without
    // padding: 255 becomes ff, 4096 becomes 1000 and 10 becomes a.
    EXPECT_EQ(format_synthesized_call_id(2, 255, 4096, 10), "call_gw2_ff_1000_a");
    EXPECT_EQ(format_synthesized_call_id(0, 0, 1, 0), "call_gw0_0_1_0");
    // 2^64 needs 17 hexadecimal digits, which shows that the second field keeps more than 64 bits.
    unsigned __int128 big = static_cast<unsigned __int128>(1) << 64;
    EXPECT_EQ(format_synthesized_call_id(4294967295u, big, 0xabc, 0xffffffffffffffffULL),
              "call_gw4294967295_10000000000000000_abc_ffffffffffffffff");
}

TEST(SynthesizedCallId, EveryIdDiffers) {
    using dialects::openai::compatible::SYNTHESIZED_CALL_IDS;
    // The counter is shared by the whole process and other code may already have advanced it, so
    // the test compares with its starting value. The exact step of 100 holds only while no other
    // thread draws IDs during the loop.
    const std::uint64_t before = SYNTHESIZED_CALL_IDS.load();
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) ids.insert(dialects::openai::compatible::synthesized_call_id(7));
    EXPECT_EQ(ids.size(), 100u);
    EXPECT_EQ(SYNTHESIZED_CALL_IDS.load(), before + 100);
    for (const auto& id : ids) EXPECT_TRUE(id.starts_with("call_gw7_")) << id;
}

TEST(MetadataOnlyFrame, ContentKeys) {
    using dialects::openai::compatible::is_metadata_only_frame;
    EXPECT_TRUE(is_metadata_only_frame(object(R"({"id":"x","model":"m","usage":{}})")));
    EXPECT_TRUE(is_metadata_only_frame(object("{}")));
    for (std::string_view key : {"text", "delta", "error", "output", "detail", "message", "content", "refusal",
                                 "tool_calls", "completion", "candidates", "function_call", "finish_reason",
                                 "reasoning_content"}) {
        bj::object frame{{"id", "x"}};
        // Null is enough: the presence of a content key decides, not its value, so a frame with
        // "error": null is not metadata only. By contrast, id, model and usage do not count as
        // content.
        frame[key] = nullptr;
        EXPECT_FALSE(is_metadata_only_frame(frame)) << key;
    }
}

TEST(WireText, Readers) {
    using dialects::openai::compatible::wire_text;
    bj::value text = "abc", null = nullptr, number = 1;
    // The reader takes a pointer, so a null pointer stands for a missing field. It and a JSON null
    // both give an absent text, while a number is a failure.
    EXPECT_EQ(wire_text(nullptr, "L").value(), std::nullopt);
    EXPECT_EQ(wire_text(&null, "L").value(), std::nullopt);
    EXPECT_EQ(wire_text(&text, "L").value(), "abc");
    EXPECT_EQ(outcome(wire_text(&number, "OpenAI-compatible tool ID")), "OpenAI-compatible tool ID must be text");
}

TEST(FrameKeyNames, BoundedAndSortedInTheFailure) {
    using dialects::openai::compatible::choices_must_be_array;
    using dialects::openai::compatible::frame_key_names;
    auto frame = object(R"({"zeta":1,"delta":2,"Alpha":3,"a key":4})");
    // The names keep the order of the frame; sorting happens only when the failure message is
    // built, as the next check shows. "a key" contains a space, so it appears as "non-identifier".
    EXPECT_EQ(frame_key_names(frame), (std::vector<std::string>{"zeta", "delta", "Alpha", "non-identifier"}));
    EXPECT_EQ(choices_must_be_array(frame).safe_message,
              "OpenAI-compatible choices must be an array (frame keys: Alpha, delta, non-identifier, zeta)");
    EXPECT_EQ(choices_must_be_array(object("{}")).safe_message,
              "OpenAI-compatible choices must be an array (frame keys: none)");
    // The message lists at most eight names; the ninth is replaced by an ellipsis.
    auto nine = object(R"({"k1":1,"k2":1,"k3":1,"k4":1,"k5":1,"k6":1,"k7":1,"k8":1,"k9":1})");
    EXPECT_EQ(choices_must_be_array(nine).safe_message,
              "OpenAI-compatible choices must be an array (frame keys: k1, k2, k3, k4, k5, k6, k7, k8, \u2026)");
    // A long key is cut, here from 40 to 32 characters, while a key with a character outside the
    // identifier set is replaced whole.
    auto long_key = object("{\"" + repeat("b", 40) + "\":1,\"caf\u00e9\":2}");
    EXPECT_EQ(frame_key_names(long_key), (std::vector<std::string>{repeat("b", 32), "non-identifier"}));
    EXPECT_TRUE(choices_must_be_array(long_key).failover_eligible);
}

// ---- Anthropic cache writes ----

TEST(AnthropicHourSubset, TtlSplits) {
    using dialects::anthropic::cache_write::hour_subset;
    struct Case {
        std::string usage;
        std::uint64_t total;
        std::string result;  // the count, "none" or the failure message
    };
    // With both TTL counts present their sum must equal the total: 10 + 20 matches 30 and returns
    // 20, but not 31. With only one present the split is unknown, so the result is "none" even if
    // that one is the hour count, provided it does not exceed the total. Two zeros against a total
    // of zero are a known split and give "0", not "none". In the last case the sum, 2^64 - 2,
    // would fit an unsigned 64-bit integer but passes the signed maximum, and that is reported
    // instead of a mismatch with the total.
    const std::vector<Case> cases = {
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":20}})", 30, "20"},
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":10,"ephemeral_1h_input_tokens":20}})", 31,
         "Anthropic cache_creation TTL counts differ from total"},
        {R"({"cache_creation":{"ephemeral_1h_input_tokens":20}})", 30, "none"},
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":40}})", 30,
         "Anthropic cache_creation TTL count exceeds total"},
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":1}})", 0, "Anthropic cache_creation TTL count exceeds total"},
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":0,"ephemeral_1h_input_tokens":0}})", 0, "0"},
        {R"({"cache_creation":null})", 5, "none"},
        {R"({})", 5, "none"},
        {R"({"cache_creation":[]})", 5, "Anthropic cache_creation must be an object"},
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":-1}})", 5,
         "Anthropic cache_creation.ephemeral_5m_input_tokens must be a non-negative integer"},
        {R"({"cache_creation":{"ephemeral_1h_input_tokens":"3"}})", 5,
         "Anthropic cache_creation.ephemeral_1h_input_tokens must be a non-negative integer"},
        {R"({"cache_creation":{"ephemeral_5m_input_tokens":9223372036854775807,"ephemeral_1h_input_tokens":9223372036854775807}})",
         9223372036854775807ULL, "Anthropic cache_creation token total overflows a persistable count"},
    };
    for (const auto& c : cases) {
        auto r = hour_subset(object(c.usage), c.total);
        // Tells three results apart: a failure message, a known hour count, and "none" for a
        // success without a count.
        std::string got = !r ? outcome(r) : (*r ? std::to_string(**r) : "none");
        EXPECT_EQ(got, c.result) << c.usage << " total " << c.total;
    }
}
