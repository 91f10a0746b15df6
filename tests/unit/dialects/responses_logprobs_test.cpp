/*
 * Checks how probability records in streamed Responses frames are validated, measured and turned
 * into ProviderResponsesLogprobs events. The first tests call the bound and size functions
 * directly. The middle ones send text-delta and part-done frames through the ResponsesStep of a
 * Normalizer, which remembers the output items it has bound from one frame to the next. The last
 * ones read finished items and the terminal response, where no normalizer is involved. Strict and
 * lenient validation run through the whole file: which one applies depends on where the records
 * came from.
 */
#include "dialects/dialects.hpp"
#include "dialects/responses_logprobs.hpp"
#include "json/writer.hpp"
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace qvn;
using dialects::Dialect;
using dialects::Events;
using dialects::Normalizer;
using dialects::openai::ResponsesStep;
using events::Event;
namespace lp = dialects::responses_logprobs;
namespace bj = boost::json;

namespace responses_logprobs_test {

// The step's text-delta and part-done readers, with the normalizer's frame.
dialects::StepResult text_delta(Normalizer& n, const bj::object& frame) {
    // The step pointer is used without a check, so n must have been made for the openai_responses
    // dialect.
    return n.step<ResponsesStep>()->probability_text_delta(n.frame(), frame);
}

dialects::StepResult part_done(Normalizer& n, const bj::object& frame, std::string_view type) {
    return n.step<ResponsesStep>()->probability_part_done(n.frame(), frame, type);
}

// A bad fixture is recorded as a test failure and becomes a null value, so the caller can go on.
bj::value value(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed ? *parsed : bj::value();
}

// The text must hold a JSON object, because as_object() does not accept another kind.
bj::object object(std::string_view text) { return value(text).as_object(); }

// Repeats whole units and does not count bytes: 256 times a two-byte letter is 256 characters but
// 512 bytes, which is how the token test tells the two apart.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

// For n of at least 1 the text has n - 1 commas and two brackets, so its length is n * (element
// size + 1) + 1. The size test below relies on this.
std::string list(std::string_view element, std::size_t n) {
    std::string s = "[";
    for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        s += element;
    }
    return s + "]";
}

// Lets the expected tables name event types instead of bare index numbers.
template <class Kind>
constexpr std::size_t K = events::kind_index<Kind>;

std::vector<std::size_t> kinds(const Events& events) {
    std::vector<std::size_t> out;
    for (const auto& e : events) out.push_back(e.kind());
    return out;
}

// On a wrong kind the failure is recorded and an empty static object is returned, so the caller's
// reference stays valid and the test can continue.
const Event::ProviderResponsesLogprobs& records_of(const Event& e) {
    const auto* r = e.get_if<Event::ProviderResponsesLogprobs>();
    EXPECT_NE(r, nullptr);
    static Event::ProviderResponsesLogprobs none;
    return r ? *r : none;
}


TEST(RecordsBounds, StrictAndLenientChecks) {
    const std::string candidate = R"({"token":"a","logprob":-0.5})";
    struct Case {
        const char* rule;
        std::string records;
        bool strict;
        bool lenient;
    };
    // Lenient mode forgives only gaps around candidates: a null top_logprobs on a record, or a
    // candidate whose logprob is missing or whose token is null. The limits on token length, bytes
    // and candidate count, and the ban on nested top_logprobs, hold in both modes.
    const std::vector<Case> cases = {
        {"empty array", "[]", true, true},
        {"not an array", "{}", false, false},
        {"null", "null", false, false},
        {"minimal record", R"([{"token":"a","logprob":-1}])", true, true},
        {"token of 256 characters", "[{\"token\":\"" + repeat("\u00e9", 256) + "\",\"logprob\":0}]", true, true},
        {"token of 257 characters", "[{\"token\":\"" + repeat("a", 257) + "\",\"logprob\":0}]", false, false},
        {"missing token", R"([{"logprob":0}])", false, false},
        {"missing logprob", R"([{"token":"a"}])", false, false},
        {"text logprob", R"([{"token":"a","logprob":"0"}])", false, false},
        {"record not an object", R"([1])", false, false},
        {"bytes entry 255", R"([{"token":"a","logprob":0,"bytes":[0,255]}])", true, true},
        {"bytes entry 256", R"([{"token":"a","logprob":0,"bytes":[256]}])", false, false},
        {"bytes entry -1", R"([{"token":"a","logprob":0,"bytes":[-1]}])", false, false},
        {"bytes entry 1.0", R"([{"token":"a","logprob":0,"bytes":[1.0]}])", false, false},
        {"bytes null", R"([{"token":"a","logprob":0,"bytes":null}])", false, false},
        {"4,096 bytes", "[{\"token\":\"a\",\"logprob\":0,\"bytes\":" + list("1", 4096) + "}]", true, true},
        {"4,097 bytes", "[{\"token\":\"a\",\"logprob\":0,\"bytes\":" + list("1", 4097) + "}]", false, false},
        {"20 candidates", "[{\"token\":\"a\",\"logprob\":0,\"top_logprobs\":" + list(candidate, 20) + "}]", true, true},
        {"21 candidates", "[{\"token\":\"a\",\"logprob\":0,\"top_logprobs\":" + list(candidate, 21) + "}]", false,
         false},
        {"null top_logprobs", R"([{"token":"a","logprob":0,"top_logprobs":null}])", false, true},
        {"candidate with its own top_logprobs",
         R"([{"token":"a","logprob":0,"top_logprobs":[{"token":"b","logprob":0,"top_logprobs":[]}]}])", false, false},
        {"candidate with null top_logprobs",
         R"([{"token":"a","logprob":0,"top_logprobs":[{"token":"b","logprob":0,"top_logprobs":null}]}])", false,
         false},
        {"candidate without logprob", R"([{"token":"a","logprob":0,"top_logprobs":[{"token":"b"}]}])", false, true},
        {"candidate with null token", R"([{"token":"a","logprob":0,"top_logprobs":[{"token":null,"logprob":1}]}])",
         false, true},
        {"candidate with numeric token", R"([{"token":"a","logprob":0,"top_logprobs":[{"token":1,"logprob":1}]}])",
         false, false},
        {"candidate bytes out of range",
         R"([{"token":"a","logprob":0,"top_logprobs":[{"token":"b","logprob":1,"bytes":[300]}]}])", false, false},
    };
    for (const auto& c : cases) {
        auto v = value(c.records);
        EXPECT_EQ(lp::records_are_bounded(v, false), c.strict) << c.rule;
        EXPECT_EQ(lp::records_are_bounded(v, true), c.lenient) << c.rule;
    }
}

TEST(RecordsBounds, NonFiniteLogprobFails) {
    bj::array records;
    // JSON text has no way to write infinity or NaN, so these records are built in memory. One
    // value is tried in lenient mode and the other in strict mode.
    records.emplace_back(bj::object{{"token", "a"}, {"logprob", std::numeric_limits<double>::infinity()}});
    EXPECT_FALSE(lp::records_are_bounded(records, true));
    records[0].as_object()["logprob"] = std::nan("");
    EXPECT_FALSE(lp::records_are_bounded(records, false));
}

TEST(RecordsBounds, OneMebibyteOfCompactJson) {
    // [{"token":"<t>","logprob":0}] is 26 bytes plus the token.
    auto sized = [](std::size_t target) { return "[{\"token\":\"" + repeat("b", target - 26) + "\",\"logprob\":0}]"; };
    // A token that long breaks the 256-character rule, so measure the bound with compact length only.
    auto exact = value(sized(lp::kMaxRecordsBytes));
    EXPECT_EQ(encode::compact_json(exact).size(), lp::kMaxRecordsBytes);
    auto bytes = lp::records_retained_bytes(exact);
    // The limit is inclusive: a value of exactly that size still fits, and one more byte does not.
    EXPECT_TRUE(bytes.within_limit);
    EXPECT_EQ(bytes.bytes, lp::kMaxRecordsBytes);
    EXPECT_EQ(bytes.measured(), lp::kMaxRecordsBytes);
    auto over = value(sized(lp::kMaxRecordsBytes + 1));
    EXPECT_FALSE(lp::records_retained_bytes(over).within_limit);
    // Over the limit there is no size to report, so measured() gives nothing instead of a partial
    // count.
    EXPECT_EQ(lp::records_retained_bytes(over).measured(), std::nullopt);
    // The long token would fail this check by itself, so the arrays below use short valid tokens
    // to leave size as the one rule that can decide.
    EXPECT_FALSE(lp::records_are_bounded(over, true));

    // Records that pass every rule: a valid array just under and just over the bound.
    const std::string unit = R"({"token":"aa","logprob":0})";
    // The unit is 26 bytes, so n units take 27n + 1 bytes and this is the largest n that fits. For
    // a limit of 1,048,576 bytes n is 38,836, which gives 1,048,573 bytes; one more unit gives
    // 1,048,600 and goes over.
    const std::size_t n = (lp::kMaxRecordsBytes - 1) / (unit.size() + 1);  // fits with commas and brackets
    auto under = value(list(unit, n));
    EXPECT_LE(encode::compact_json(under).size(), lp::kMaxRecordsBytes);
    EXPECT_TRUE(lp::records_are_bounded(under, false));
    auto above = value(list(unit, n + 1));
    EXPECT_GT(encode::compact_json(above).size(), lp::kMaxRecordsBytes);
    EXPECT_FALSE(lp::records_are_bounded(above, false));
}

TEST(RetainedBytes, MatchesTheCompactWriter) {
    const std::vector<bj::value> values = {
        value(R"({"a":[1,-2,3.5,true,false,null,"x\"y\\z\n\t\u0001"],"b":{},"c":[]})"),
        value(R"([0.1,1e-7,1.5e300,-0.0,123456789012345678,1e16,9999999999999998,0.00001,1e-5,-2.5e-8])"),
        value(R"(["caf\u00e9","\ud83d\ude00",""])"),
        value("18446744073709551615"),
        value("-9223372036854775808"),
        bj::value(std::numeric_limits<double>::infinity()),
        bj::value(1e21),
        bj::value(123.0),
        bj::value(-1e-300),
        bj::value(5e-324),
    };
    for (const auto& v : values) {
        EXPECT_EQ(lp::compact_json_length(v), encode::compact_json(v).size()) << encode::compact_json(v);
    }
}

TEST(BoundedPosition, U32Range) {
    // 4294967295 is the largest 32-bit unsigned value and is accepted; the next integer is
    // refused, not wrapped to 0. The label passed in becomes the start of the error message.
    EXPECT_EQ(lp::bounded_position(4294967295ULL, "OpenAI output_index").value(), 4294967295u);
    auto over = lp::bounded_position(4294967296ULL, "OpenAI content_index");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().safe_message, "OpenAI content_index exceeds the supported range");
    EXPECT_TRUE(over.error().failover_eligible);
}

TEST(PayloadRecords, LogprobsThenPart) {
    // A logprobs key on the frame wins over the one in part, even when its value is null. The
    // result is then a pointer to a null value, which is different from the nullptr that means no
    // records were found.
    EXPECT_EQ(lp::payload_records(object(R"({"logprobs":null,"part":{"logprobs":[]}})"))->kind(), bj::kind::null);
    EXPECT_TRUE(lp::payload_records(object(R"({"part":{"logprobs":[]}})"))->is_array());
    EXPECT_EQ(lp::payload_records(object(R"({"part":"x"})")), nullptr);
    EXPECT_EQ(lp::payload_records(object(R"({})")), nullptr);
}

TEST(TextDelta, SequencesOfEvents) {
    const std::string rec = R"([{"token":"Hi","logprob":-0.1}])";
    struct Case {
        const char* rule;
        bool keep;
        std::string frame;
        std::vector<std::size_t> kinds;
    };
    // Events come in the order start, records, text, and each appears only when it applies. A
    // start is sent when the delta has text, or when it has neither text nor a logprobs key. An
    // empty delta that carries records gives just the records event.
    const std::vector<Case> cases = {
        {"text with records: start, records, text", true,
         R"({"output_index":0,"item_id":"m","delta":"Hi","logprobs":)" + rec + "}",
         {K<Event::ProviderOutputItemStarted>, K<Event::ProviderResponsesLogprobs>, K<Event::ProviderTextDelta>}},
        {"empty text and an empty records array: records only, item not opened", true,
         R"({"output_index":0,"item_id":"m","delta":"","logprobs":[]})", {K<Event::ProviderResponsesLogprobs>}},
        {"empty text without logprobs opens the item", true, R"({"output_index":0,"item_id":"m","delta":""})",
         {K<Event::ProviderOutputItemStarted>}},
        {"empty text and non-empty records: opens without a start", true,
         R"({"output_index":0,"item_id":"m","delta":"","logprobs":)" + rec + "}",
         {K<Event::ProviderResponsesLogprobs>}},
        {"records ignored when not kept", false,
         R"({"output_index":0,"item_id":"m","delta":"Hi","logprobs":"anything"})",
         {K<Event::ProviderOutputItemStarted>, K<Event::ProviderTextDelta>}},
    };
    for (const auto& c : cases) {
        // A new normalizer for each case, because an item opened by one frame would suppress the
        // start event in the next.
        Normalizer n(Dialect::openai_responses, {.keep_responses_logprobs = c.keep});
        auto out = text_delta(n, object(c.frame));
        // The message is built only when the assertion fails, so error() is not touched on a good
        // result.
        ASSERT_TRUE(out.has_value()) << c.rule << ": " << out.error().safe_message;
        EXPECT_EQ(kinds(*out), c.kinds) << c.rule;
    }
}

TEST(TextDelta, SecondDeltaHasNoStartAndRecordsCarryTheirIndexes) {
    Normalizer n(Dialect::openai_responses, {.keep_responses_logprobs = true});
    // Opens item 2, which is why the accepted delta further down has no start event.
    ASSERT_TRUE(text_delta(n, object(R"({"output_index":2,"item_id":"m","delta":"a"})")));
    auto out = text_delta(n, 
        object(R"({"output_index":2,"item_id":"m","content_index":3,"delta":"b","logprobs":[{"token":"b"}]})"));
    // A record without "logprob" fails even the lenient check.
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().safe_message, "OpenAI Responses probability records are invalid");

    // The same normalizer is used after the refused frame and still accepts this one. The
    // candidate has no logprob, which passes because text deltas are checked leniently.
    out = text_delta(n, object(
        R"({"output_index":2,"item_id":"m","content_index":3,"delta":"b","logprobs":[{"token":"b","logprob":0,"top_logprobs":[{"token":"c"}]}]})"));
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::ProviderResponsesLogprobs>, K<Event::ProviderTextDelta>}));
    const auto& records = records_of(out->at(0));
    // The positions and the item ID are copied from the frame, so a reader can place the records
    // without the text event that follows.
    EXPECT_EQ(records.output_index, 2u);
    EXPECT_EQ(records.content_index, 3u);
    EXPECT_EQ(records.item_id, "m");
    EXPECT_EQ(records.phase, "delta");
    EXPECT_TRUE(records.records.is_array());
}

TEST(TextDelta, FieldAndBindingFailures) {
    struct Case {
        std::string frame;
        std::string message;
    };
    // The null logprobs case fails because keeping is on and null is not an array. A missing
    // content_index is accepted elsewhere in these tests, but one that is present must not be
    // negative.
    const std::vector<Case> cases = {
        {R"({"item_id":"m","delta":"a"})", "OpenAI output_index must be a non-negative integer"},
        {R"({"output_index":0,"delta":"a"})", "OpenAI message item ID must be text"},
        {R"({"output_index":0,"item_id":"m","delta":1})", "OpenAI text delta must be text"},
        {R"({"output_index":1,"item_id":"other","delta":"a"})",
         "OpenAI output item changed identity or type during streaming"},
        {R"({"output_index":0,"item_id":"m","delta":"a","logprobs":null})",
         "OpenAI Responses probability records are invalid"},
        {R"({"output_index":0,"item_id":"m","delta":"a","content_index":-1,"logprobs":[]})",
         "OpenAI content_index must be a non-negative integer"},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::openai_responses, {.keep_responses_logprobs = true});
        // Binds index 1 to m1 so that the frame naming item other at index 1 conflicts. The
        // remaining frames use index 0 or none, so this binding does not cause their errors.
        ASSERT_TRUE(n.step<ResponsesStep>()->bind_output_item(n.frame(), 1, events::ProviderOutputItemKind::message,
                                                              "m1"));
        auto out = text_delta(n, object(c.frame));
        ASSERT_FALSE(out.has_value()) << c.frame;
        EXPECT_EQ(out.error().safe_message, c.message) << c.frame;
    }
}

TEST(PartDone, AcceptedRecordsAndPhases) {
    struct Case {
        const char* rule;
        std::string type;
        std::string frame;
        std::string outcome;  // phase of the one event, "none" or the failure message
    };
    const std::string strict_ok = R"([{"token":"a","logprob":0}])";
    // The candidate lacks a logprob, so this text passes the lenient check and fails the strict
    // one. It shows which check each frame type uses.
    const std::string lenient_only = R"([{"token":"a","logprob":0,"top_logprobs":[{"token":"b"}]}])";
    // The two frame types differ in both directions: text done accepts incomplete candidates but
    // refuses null records, while content part done refuses incomplete candidates but accepts
    // null.
    const std::vector<Case> cases = {
        {"text done with records", "response.output_text.done",
         R"({"output_index":0,"item_id":"m","logprobs":)" + strict_ok + "}", "text_done"},
        {"text done is lenient", "response.output_text.done",
         R"({"output_index":0,"item_id":"m","logprobs":)" + lenient_only + "}", "text_done"},
        {"content part done is strict", "response.content_part.done",
         R"({"output_index":0,"item_id":"m","part":{"logprobs":)" + lenient_only + "}}",
         "OpenAI Responses probability records are invalid"},
        {"content part done with null records", "response.content_part.done",
         R"({"output_index":0,"item_id":"m","part":{"type":"output_text","logprobs":null}})", "content_part_done"},
        {"text done with null records fails", "response.output_text.done",
         R"({"output_index":0,"item_id":"m","logprobs":null})", "OpenAI Responses probability records are invalid"},
        {"no records: no events", "response.output_text.done", R"({"output_index":0,"item_id":"m"})", "none"},
        {"records checked before the fields", "response.output_text.done", R"({"logprobs":5})",
         "OpenAI Responses probability records are invalid"},
        {"fields of a valid frame", "response.output_text.done", R"({"output_index":0,"logprobs":[]})",
         "OpenAI message item ID must be text"},
    };
    for (const auto& c : cases) {
        Normalizer n(Dialect::openai_responses, {.keep_responses_logprobs = true});
        auto out = part_done(n, object(c.frame), c.type);
        // Folds three results into one string. The error has to be tested first, since an error
        // result has no event list to look into.
        std::string got = !out ? out.error().safe_message
                               : out->empty() ? "none"
                                              : records_of(out->front()).phase;
        EXPECT_EQ(got, c.outcome) << c.rule;
        if (out && !out->empty()) {
            EXPECT_EQ(out->size(), 1u) << c.rule;
        }
    }
}

TEST(PartDone, NothingWhenRecordsAreNotKept) {
    Normalizer n(Dialect::openai_responses);
    // The records are invalid and the index and item ID are missing, yet nothing fails: with
    // keeping off, the frame is not examined for them.
    auto out = part_done(n, object(R"({"logprobs":5})"), "response.output_text.done");
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->empty());
}

TEST(PartDone, BindsTheItemOnlyForNonEmptyRecords) {
    Normalizer n(Dialect::openai_responses, {.keep_responses_logprobs = true});
    // An empty array is accepted but leaves the item unbound, so a later frame can still open it
    // in the normal way.
    ASSERT_TRUE(part_done(n, object(R"({"output_index":0,"item_id":"m","logprobs":[]})"),
                                                  "response.output_text.done"));
    EXPECT_TRUE(n.step<ResponsesStep>()->output_items().empty());
    auto out = part_done(n, 
        object(R"({"output_index":0,"item_id":"m","content_index":1,"logprobs":[{"token":"a","logprob":0}]})"),
        "response.output_text.done");
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(n.step<ResponsesStep>()->output_items().size(), 1u);
    // Binding through records stays silent, as it does for an empty text delta that carries
    // records.
    EXPECT_EQ(kinds(*out), (std::vector<std::size_t>{K<Event::ProviderResponsesLogprobs>}));  // no start event
    EXPECT_EQ(records_of(out->at(0)).content_index, 1u);
}

TEST(ItemDone, PartsKeepTheirPositions) {
    // Entries 0 and 1 give no event, one for lack of a logprobs key and the other because it is
    // not an object, but both still count as positions. The two events therefore carry content
    // indexes 2 and 3.
    auto item = object(R"({"id":"msg_1","type":"message","content":[
        {"type":"output_text","text":"a"},
        "not a part",
        {"type":"output_text","logprobs":null},
        {"type":"output_text","logprobs":[{"token":"a","logprob":-1}]}]})");
    auto out = lp::item_done_events(4, item);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(records_of(out->at(0)).content_index, 2u);
    // Null is passed on as a value of its own and not treated as a missing key.
    EXPECT_TRUE(records_of(out->at(0)).records.is_null());
    EXPECT_EQ(records_of(out->at(1)).content_index, 3u);
    EXPECT_EQ(records_of(out->at(1)).output_index, 4u);
    EXPECT_EQ(records_of(out->at(1)).item_id, "msg_1");
    EXPECT_EQ(records_of(out->at(1)).phase, "item_done");
}

TEST(ItemDone, StrictShapeAndMissingPieces) {
    // The missing candidate logprob would pass the lenient check; a finished item is held to the
    // strict one.
    auto lenient_only = object(
        R"({"id":"m","content":[{"logprobs":[{"token":"a","logprob":0,"top_logprobs":[{"token":"b"}]}]}]})");
    auto failed = lp::item_done_events(0, lenient_only);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().safe_message, "Responses probability records exceeded the supported shape");
    EXPECT_EQ(failed.error().failure_class, errors::FailureClass::malformed_response);
    // Unlike the range error from bounded_position, this failure does not allow failover to
    // another deployment.
    EXPECT_FALSE(failed.error().failover_eligible);
    EXPECT_FALSE(failed.error().retryable_same_deployment);

    // A missing item ID or a content that is not an array gives an empty list and no error, even
    // where records are present.
    EXPECT_TRUE(lp::item_done_events(0, object(R"({"content":[{"logprobs":[]}]})"))->empty());
    EXPECT_TRUE(lp::item_done_events(0, object(R"({"id":"m","content":"x"})"))->empty());
}

TEST(TerminalEvents, MessageItemsByPositionOrIndex) {
    // The array position serves as the output index unless the item has its own output_index, so
    // m1 gets 1 and m2 gets 7 instead of 2. The reasoning item, the message without an ID and the
    // plain string give no events.
    auto response = object(R"({"output":[
        {"type":"reasoning","id":"rs","content":[{"logprobs":[]}]},
        {"type":"message","id":"m1","content":[{"logprobs":[]}]},
        {"type":"message","id":"m2","output_index":7,"content":[{"text":"x"},{"logprobs":[]}]},
        {"type":"message","content":[{"logprobs":[]}]},
        "junk"]})");
    auto out = lp::terminal_events(response);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 2u);
    EXPECT_EQ(records_of(out->at(0)).output_index, 1u);  // position, counting the reasoning item
    EXPECT_EQ(records_of(out->at(0)).item_id, "m1");
    EXPECT_EQ(records_of(out->at(0)).phase, "terminal");
    EXPECT_EQ(records_of(out->at(1)).output_index, 7u);
    EXPECT_EQ(records_of(out->at(1)).content_index, 1u);

    EXPECT_TRUE(lp::terminal_events(object(R"({})"))->empty());
    // The index is checked even though this item has no content to report, and a number written as
    // text is refused, not converted.
    auto bad_index = lp::terminal_events(object(R"({"output":[{"type":"message","id":"m","output_index":"1"}]})"));
    ASSERT_FALSE(bad_index.has_value());
    EXPECT_EQ(bad_index.error().safe_message, "OpenAI output_index must be a non-negative integer");
    // An object in place of the records array fails the whole response, with the same message as
    // for a finished item.
    auto bad_records = lp::terminal_events(object(R"({"output":[{"type":"message","id":"m","content":[{"logprobs":{}}]}]})"));
    ASSERT_FALSE(bad_records.has_value());
    EXPECT_EQ(bad_records.error().safe_message, "Responses probability records exceeded the supported shape");
}

}  // namespace responses_logprobs_test
