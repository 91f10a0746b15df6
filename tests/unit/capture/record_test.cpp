// The capture record's JSON forms byte for byte (full and update), its durable rules for
// reasoning and Gemini thought parts, the validity rule and the byte budget of a write.
#include "capture/record/record.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qvn::capture {
namespace {

namespace bj = boost::json;
using record::Record;

// U+FFFD, the replacement character, as its three UTF-8 bytes; the expected texts below splice it
// in where a NUL stood.
const std::string kFffd = "\xEF\xBF\xBD";

// Text that fails to parse is reported here, but the test goes on with a JSON null, because
// gtest's fatal ASSERT cannot be used in a function that returns a value.
record::SharedValue shared(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return std::make_shared<bj::value>(parsed ? *parsed : bj::value());
}

// The smallest record that passes `Record::valid`; the tests change single members of it. The time
// ends in .5, which a double holds exactly, so its printed form is stable.
Record minimal() {
    Record record;
    record.request.request_id = "req-1";
    record.request.scope = {"org", "id", "app"};
    record.request.protocol = record::Protocol::chat_completions;
    record.request.context = shared(R"({"schema_version":1,"request":{"model":"m"}})");
    record.captured_at = 1700000000.5;
    return record;
}

// Runs `serialize_update` into a buffer of at most `limit` bytes, 1 MiB unless a test sets it. The
// result is either the whole text or the error's message, so a test can compare both directly.
std::expected<std::string, std::string> write(const Record& record, bool update = false,
                                              std::size_t limit = 1 << 20) {
    // The writer works on `out`, so `out` has to be declared first and outlive it. The view is
    // copied into a string on return because the buffer ends with this function.
    budget::Limited out(limit);
    budget::Writer writer(out);
    auto written = Record::serialize_update(record, writer, update);
    if (!written) return std::unexpected(written.error());
    return std::string(out.view());
}

// The comparison is on bytes, so member order and the explicit `"model_id":null` are part of what
// is checked.
const std::string kMinimalRequest =
    R"({"request_id":"req-1","scope":{"organization_id":"org","identity_id":"id","application_id":"app"},)"
    R"("protocol":"chat_completions","model_id":null,"context":{"schema_version":1,"request":{"model":"m"}}})";

TEST(CaptureRecordJson, MinimalRecordFullForm) {
    // Most absent members are still written, as null or as an empty list. `transport` and
    // `provider_logprobs` are different: when absent, their names do not appear at all.
    EXPECT_EQ(write(minimal()),
              R"({"schema_version":1,"request":)" + kMinimalRequest +
                  R"(,"response":null,"provider_reasoning":null,"provider_reasoning_source_json":null,)"
                  R"("provider_tool_calls_json":null,"deployment_id":null,"metrics":null,"gemini_thought_parts":[],)"
                  R"("gemini_thought_parts_source_json":null,"captured_at":1700000000.5})");
}

// Sets the optional members that `minimal` leaves empty, and gives neighbouring ones different
// values so that two swapped fields would change the text. A new record member should be added
// both here and in `kFullTail`.
Record full() {
    Record record = minimal();
    record.request.protocol = record::Protocol::responses;
    record.request.model_id = "gpt-x";
    // The flags are truncated, then client_disconnected; as true and false they show up in the
    // expected text if their order is ever mixed up.
    record.response = record::Response{record::SseResponse{200, bj::array{bj::object{{"a", 1}}, "[DONE]"}, true, false,
                                                           std::nullopt}};
    record.transport = bj::object{{"wire_request", nullptr}, {"headers", bj::array()}};
    record.provider_reasoning = "think";
    record.provider_reasoning_source_json = R"("think")";
    record.provider_tool_calls_json = "[]";
    record.deployment_id = "dep-1";
    metrics::Metrics metrics;
    metrics.started_at = 1.0;
    metrics.first_token_at = 1.25;
    // JSON has no NaN, so this comes out as null, just like `terminal_at`, which is never set. The
    // written text does not tell the two cases apart.
    metrics.duration_ms = std::numeric_limits<double>::quiet_NaN();
    events::Usage usage;
    usage.input_tokens = 10;
    usage.output_tokens = 7;
    usage.cache_creation_input_tokens = 3;
    usage.billed_units = events::BilledUnits{"tokens", "std", 1500};
    metrics.usage = usage;
    metrics.usage_complete = true;
    record.metrics = metrics;
    record.gemini_thought_parts = {shared(R"({"thought":true,"text":"t"})")};
    record.gemini_thought_parts_source_json = "[1]";
    logprobs::Captured captured;
    // Without this flag the whole `provider_logprobs` member is left out of the text, whatever
    // else the captured value holds.
    captured.logprobs_injected = true;
    qvn::logprobs::TokenLogprob token;
    token.token = "Hi";
    token.logprob = -0.5;
    token.bytes = std::vector<std::uint8_t>{72, 105};
    // Bytes are written as given and not derived from the token: "Yo" carries only 89, the letter
    // Y, and the "Hi" alternative has none and gets null.
    token.top_logprobs = {{"Hi", -0.5, std::nullopt}, {"Yo", -2.0, std::vector<std::uint8_t>{89}}};
    captured.content = {token};
    captured.nul_replaced = true;
    record.provider_logprobs = captured;
    return record;
}

// Begins with the comma after the request object and ends with the record's closing brace, so the
// full and the update form can share it behind their own request text.
const std::string kFullTail =
    R"(,"response":{"kind":"sse","status":200,"frames":[{"a":1},"[DONE]"],"truncated":true,)"
    R"("client_disconnected":false,"source_json":null},"transport":{"wire_request":null,"headers":[]},)"
    R"("provider_reasoning":"think","provider_reasoning_source_json":"\"think\"","provider_tool_calls_json":"[]",)"
    R"("deployment_id":"dep-1","metrics":{"started_at":1.0,"first_token_at":1.25,"terminal_at":null,)"
    R"("duration_ms":null,"usage":{"input_tokens":10,"output_tokens":7,"cached_input_tokens":null,)"
    R"("cache_creation_input_tokens":3,"reasoning_tokens":null,"billed_units":{"kind":"tokens","variant":"std",)"
    R"("quantity_milli":1500}},"usage_complete":true},"gemini_thought_parts":[{"thought":true,"text":"t"}],)"
    R"("gemini_thought_parts_source_json":"[1]","captured_at":1700000000.5,"provider_logprobs":{)"
    R"("logprobs_injected":true,"truncated":false,"content":[{"token":"Hi","logprob":-0.5,"bytes":[72,105],)"
    R"("top_logprobs":[{"token":"Hi","logprob":-0.5,"bytes":null},{"token":"Yo","logprob":-2.0,"bytes":[89]}]}],)"
    R"("refusal":[],"nul_replaced":true}})";

// The two forms differ in two places only: the update form says schema version 2 and leaves
// `context` out of the request. Everything from `response` on is the same bytes.
TEST(CaptureRecordJson, EveryMemberFullAndUpdateForms) {
    const Record record = full();
    EXPECT_EQ(write(record),
              R"({"schema_version":1,"request":{"request_id":"req-1","scope":{"organization_id":"org",)"
              R"("identity_id":"id","application_id":"app"},"protocol":"responses","model_id":"gpt-x",)"
              R"("context":{"schema_version":1,"request":{"model":"m"}}})" +
                  kFullTail);
    EXPECT_EQ(write(record, true),
              R"({"schema_version":2,"request":{"request_id":"req-1","scope":{"organization_id":"org",)"
              R"("identity_id":"id","application_id":"app"},"protocol":"responses","model_id":"gpt-x"})" +
                  kFullTail);
}

TEST(CaptureRecordJson, UpdateFormEndsTheRequestWithModelIdEvenWhenAbsent) {
    Record record = minimal();
    // The 7 must not reach the text: the update form writes its own version 2 whatever the record
    // holds.
    record.schema_version = 7;
    auto text = write(record, true);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with(R"({"schema_version":2,"request":{"request_id":"req-1",)")) << *text;
    // The brace directly after `"model_id":null` proves that no `context` member follows, not even
    // as null.
    EXPECT_NE(text->find(R"("protocol":"chat_completions","model_id":null},"response":null)"), std::string::npos);
}

TEST(CaptureRecordJson, JsonResponseAndUninjectedLogprobs) {
    Record record = minimal();
    record.response = record::Response{record::JsonResponse{500, bj::object{{"error", "x"}}, std::string("{}")}};
    record.provider_logprobs = logprobs::Captured{};  // not injected: not written
    auto text = write(record);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("response":{"kind":"json","status":500,"body":{"error":"x"},"source_json":"{}"})"),
              std::string::npos);
    // `provider_logprobs` would come after `captured_at`, so a text ending here shows that it was
    // skipped.
    EXPECT_TRUE(text->ends_with(R"("captured_at":1700000000.5})")) << *text;
}

// Unset usage counts are not treated alike: `cached_input_tokens` and `reasoning_tokens` are
// written as null, while `cache_creation_input_tokens` and `billed_units` vanish from the object.
// `full` covers the case where the latter two are set.
TEST(CaptureRecordJson, UsageWithOnlyInputAndOutput) {
    Record record = minimal();
    metrics::Metrics metrics;
    metrics.started_at = std::numeric_limits<double>::quiet_NaN();
    events::Usage usage;
    usage.input_tokens = 1;
    usage.output_tokens = 2;
    metrics.usage = usage;
    record.metrics = metrics;
    auto text = write(record);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("metrics":{"started_at":null,"first_token_at":null,"terminal_at":null,)"
                         R"("duration_ms":null,"usage":{"input_tokens":1,"output_tokens":2,)"
                         R"("cached_input_tokens":null,"reasoning_tokens":null},"usage_complete":false})"),
              std::string::npos)
        << *text;
}

TEST(CaptureRecordJson, ReasoningWithNulIsReplacedAndKeptAsItsLiteral) {
    Record record = minimal();
    // The explicit length 3 is needed; built from the literal alone, the string would stop at the
    // NUL and hold just "a".
    record.provider_reasoning = std::string("a\0b", 3);
    // This text must lose: once the reasoning holds a NUL, its source is made anew from the
    // reasoning itself.
    record.provider_reasoning_source_json = "ignored";
    auto durable = Record::durable_reasoning(record);
    ASSERT_TRUE(durable.reasoning && durable.source_json);
    EXPECT_EQ(record::view(*durable.reasoning), "a" + kFffd + "b");
    EXPECT_EQ(record::view(*durable.source_json), R"("a\u0000b")");
    // Two quotes, the letters a and b, and six characters for the escape make 10, so the NUL is
    // spelled out and not stored as a raw byte.
    EXPECT_EQ(record::view(*durable.source_json).size(), 10u);
    auto text = write(record);
    ASSERT_TRUE(text);
    // The source is a JSON literal carried inside a JSON string, so it is escaped a second time:
    // its quotes gain a backslash and its own backslash is doubled.
    EXPECT_NE(text->find("\"provider_reasoning\":\"a" + kFffd + R"(b","provider_reasoning_source_json":"\"a\\u0000b\"")"),
              std::string::npos)
        << *text;

    // Without reasoning the stored source text stands; without NUL both stand, borrowed.
    Record plain = minimal();
    plain.provider_reasoning_source_json = "src";
    auto only_source = Record::durable_reasoning(plain);
    EXPECT_FALSE(only_source.reasoning);
    ASSERT_TRUE(only_source.source_json);
    EXPECT_TRUE(std::holds_alternative<std::string_view>(*only_source.source_json));
}

TEST(CaptureRecordJson, ThoughtPartWithNulKeyKeepsTheWholeListAsSource) {
    Record record = minimal();
    // The raw literal holds the six-character escape; parsing turns it into a real NUL inside the
    // second part's key. The first part has none, yet it must appear in the source text too, since
    // the source covers the list as a whole.
    record.gemini_thought_parts = {shared(R"({"text":"ok"})"), shared(R"({"k\u0000":"v"})")};
    record.gemini_thought_parts_source_json = "stored";
    auto parts = Record::durable_gemini_parts(record);
    ASSERT_TRUE(parts.source_json);
    EXPECT_EQ(record::view(*parts.source_json), R"([{"text":"ok"},{"k\u0000":"v"}])");
    ASSERT_EQ(parts.parts().size(), 2u);
    auto text = write(record);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\"gemini_thought_parts\":[{\"text\":\"ok\"},{\"k" + kFffd +
                         R"(":"v"}],"gemini_thought_parts_source_json":"[{\"text\":\"ok\"},{\"k\\u0000\":\"v\"}]")"),
              std::string::npos)
        << *text;
    // The stored parts are unchanged.
    EXPECT_TRUE(record.gemini_thought_parts[1]->get_object().contains(std::string_view("k\0", 2)));
}

// A spilled response has no JSON form here. The write returns an error and no partial text, rather
// than putting null in the response's place.
TEST(CaptureRecordJson, SpilledResponseFailsTheWholeWrite) {
    Record record = minimal();
    record.response = record::Response{record::SpilledResponse{}};
    auto text = write(record);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error(), "the enum variant Response::Spilled cannot be serialized");
}

TEST(CaptureRecordJson, ExactlyTheLimitIsWrittenOneByteLessIsNot) {
    const Record record = full();
    auto text = write(record);
    ASSERT_TRUE(text);
    // The limit is inclusive: a budget equal to the text's length succeeds with identical bytes,
    // and one byte less gives the budget error instead of a shortened text.
    EXPECT_EQ(write(record, false, text->size()), *text);
    auto refused = write(record, false, text->size() - 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "capture record exceeds storage budget");
    // The request object's size is exact too.
    const auto at = text->find(R"("request":)") + 10;
    // `at` skips the 10 characters of `"request":` and so points at the object's opening brace;
    // the comma before `"response"` directly follows its closing brace. The difference is the
    // object's length, context included.
    EXPECT_EQ(record::Request::json_bytes(record.request), text->find(R"(,"response")") - at);
}

TEST(CaptureRecordValid, SchemaTimeIdsAndContext) {
    struct Case {
        std::string name;
        std::function<void(Record&)> change;
        bool valid;
    };
    // Each case makes at most one change to a valid record. Negative zero passes because it
    // compares equal to zero, while -1e-300 is truly below it. Identifiers are limited to 512
    // bytes, and blankness includes Unicode spaces such as U+3000. A model may be absent but not
    // blank, and the context's version must be an integer, so 1.0 fails.
    const std::vector<Case> cases = {
        {"minimal", [](Record&) {}, true},
        {"schema 2", [](Record& r) { r.schema_version = 2; }, false},
        {"negative zero time", [](Record& r) { r.captured_at = -0.0; }, true},
        {"tiny negative time", [](Record& r) { r.captured_at = -1e-300; }, false},
        {"NaN time", [](Record& r) { r.captured_at = std::nan(""); }, false},
        {"infinite time", [](Record& r) { r.captured_at = INFINITY; }, false},
        {"512-byte id", [](Record& r) { r.request.request_id = std::string(512, 'r'); }, true},
        {"513-byte id", [](Record& r) { r.request.request_id = std::string(513, 'r'); }, false},
        {"blank id", [](Record& r) { r.request.request_id = "   "; }, false},
        {"ideographic space org", [](Record& r) { r.request.scope.organization_id = "\xE3\x80\x80"; }, false},
        {"empty app", [](Record& r) { r.request.scope.application_id = ""; }, false},
        {"blank model", [](Record& r) { r.request.model_id = "\t"; }, false},
        {"model", [](Record& r) { r.request.model_id = "m"; }, true},
        {"float schema", [](Record& r) { r.request.context = shared(R"({"schema_version":1.0,"request":{}})"); }, false},
        {"no request", [](Record& r) { r.request.context = shared(R"({"schema_version":1})"); }, false},
        {"array request", [](Record& r) { r.request.context = shared(R"({"schema_version":1,"request":[]})"); }, false},
        {"context array", [](Record& r) { r.request.context = shared("[1]"); }, false},
    };
    for (const auto& c : cases) {
        Record record = minimal();
        c.change(record);
        EXPECT_EQ(Record::valid(record), c.valid) << c.name;
    }
}

TEST(CaptureRecordHeap, SumsTheRecordsHoldings) {
    Record record = minimal();
    // The last four terms are the text lengths of "req-1", "org", "id" and "app"; the context is
    // counted by `budget::heap_bytes`.
    const std::uint64_t base = 896 + budget::heap_bytes(*record.request.context) + 5 + 3 + 2 + 3;
    EXPECT_EQ(Record::heap_bytes(record), base);
    record.response = record::Response{record::SseResponse{200, bj::array{"ab"}, false, false, std::string("xyz")}};
    record.provider_logprobs = logprobs::Captured{};
    // The retained size is taken as stated, not measured, and counts even though logprobs that
    // were not injected are never written.
    record.provider_logprobs->retained_bytes = 100;
    record.deployment_id = "dep";
    record.gemini_thought_parts = {shared(R"({"a":1})")};
    // Over the base this adds 77 for the response (with 2 for "ab" and 3 for "xyz"), 164 for the
    // logprobs, 3 for "dep" and 521 for the single thought part, 765 in all.
    EXPECT_EQ(Record::heap_bytes(record), base + (72 + 2 + 3) + (100 + 64) + 3 + (8 + 449 + 64));
}

}  // namespace
}  // namespace qvn::capture
