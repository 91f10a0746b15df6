// The admission record: defaults, integer widths, nulls, both forms, the output guardrail
// forms, nested records, and the decisions derived from it.
#include "admission/admission.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <string>
#include <vector>

namespace qvn {
namespace {

namespace bj = boost::json;
using admission::Admission;
using admission::OutputGuardrailMode;

// Checks how an admission is read from JSON, as an object with keys, as an array by position and
// as raw text, and what is then decided from the record. The reader tests start from the smallest
// admission that reads and change one key at a time, so a refusal can be laid to that key. The
// decision tests mostly skip the reader and build the record directly with the few fields they
// need. Cases sit in tables whose failure message names the row. This rung is the shared route
// entry, and tests look for its "dep_1" after reading.
constexpr std::string_view kRung =
    R"({"provider":"acme","deployment_id":"dep_1","dialect":"openai_compatible","url":"https://api.example/v1","headers":{},"timeout_seconds":30,"idempotency_key":"idem_1"})";

// A text that does not parse fails the test here without ending it, and null is handed back. A
// typing slip in a case table is therefore reported even when the row expects a refusal that null
// would also bring about.
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

// The ten required keys, one rung in the route.
bj::object required_admission() {
    // A new object on each call, so a test can change its own without touching another's. No
    // optional key may be added here: the default and null tests rely on all of them being absent.
    bj::object o;
    o["request_id"] = "req_1";
    o["alias"] = "fast";
    o["alias_revision_id"] = "rev_1";
    o["stream"] = true;
    o["include_usage"] = false;
    o["exact_model_id"] = "acme/m-1";
    o["route_reason"] = "primary";
    o["route"] = bj::array{parsed(kRung)};
    o["maximum_total_attempts"] = 3;
    o["maximum_same_deployment_attempts"] = 2;
    return o;
}

// Sets one key of the smallest admission to the given JSON text, adding the key when it is an
// optional one. For example, ("stream", "1") replaces true with the number 1 and leaves the other
// nine keys as they were.
bj::value admission_with(std::string_view key, std::string_view value_text) {
    bj::object o = required_admission();
    // "remove" is a signal and not a value. It cannot clash with a case, because the bare word is
    // not valid JSON; the JSON string would carry its own quotes.
    if (value_text == "remove") {
        o.erase(key);
    } else {
        o[key] = parsed(value_text);
    }
    return o;
}

// Fixes what a caller gets for each key the control plane leaves out: empty lists, false flags,
// the guardrail off and empty optionals. A changed default shows here before it reaches the
// decisions further down.
TEST(AdmissionReader, OnlyTheTenRequiredKeysTakeTheDefaults) {
    auto read = admission::read_admission(required_admission());
    // Stops the test on a refusal, since the next line dereferences the result. The reader's error
    // text goes into the failure message.
    ASSERT_TRUE(read.has_value()) << read.error();
    const Admission& a = *read;
    EXPECT_EQ(a.request_id, "req_1");
    EXPECT_EQ(a.alias, "fast");
    EXPECT_EQ(a.alias_revision_id, "rev_1");
    EXPECT_TRUE(a.stream);
    EXPECT_FALSE(a.include_usage);
    EXPECT_EQ(a.exact_model_id, "acme/m-1");
    EXPECT_EQ(a.route_reason, "primary");
    ASSERT_EQ(a.route.size(), 1u);
    EXPECT_EQ(a.route[0].deployment_id, "dep_1");
    EXPECT_EQ(a.maximum_total_attempts, 3u);
    EXPECT_EQ(a.maximum_same_deployment_attempts, 2u);
    EXPECT_TRUE(a.ignored_parameters.empty());
    EXPECT_FALSE(a.refusal_failover);
    EXPECT_EQ(a.output_guardrail, OutputGuardrailMode::off);
    EXPECT_FALSE(a.guardrail_input_pending);
    EXPECT_FALSE(a.physical_route_cap);
    EXPECT_FALSE(a.backoff);
    EXPECT_FALSE(a.throttle_redial);
    EXPECT_FALSE(a.envelope);
    EXPECT_FALSE(a.guardrail_output_plan);
    EXPECT_FALSE(a.input_token_estimate);
    EXPECT_FALSE(a.maximum_output_tokens);
    EXPECT_FALSE(a.caller_scope);
    EXPECT_FALSE(a.web_search);
    EXPECT_FALSE(a.tool_search);
    EXPECT_TRUE(a.tool_search_rounds.empty());
}

// Each value differs from the default checked in the test above, so a key that the reader dropped
// could not pass unnoticed.
TEST(AdmissionReader, EveryOptionalKeyIsRead) {
    bj::object o = required_admission();
    o["ignored_parameters"] = bj::array{"seed", "top_k"};
    o["physical_route_cap"] = 2;
    o["backoff"] = parsed(R"({"type":"exponential","base_delay_ms":100,"max_delay_ms":2000,"multiplier":2})");
    o["refusal_failover"] = true;
    // The array form of this block, read by position: the third value, 20, must come out as
    // max_delay_ms.
    o["throttle_redial"] = parsed(R"([2,10,20])");
    o["envelope"] = parsed(R"({"previous_response_id":"resp_0","parallel_tool_calls":false})");
    o["output_guardrail"] = "buffer";
    o["guardrail_input_pending"] = true;
    o["guardrail_output_plan"] = parsed(R"({"max_response_bytes":4096,"checks":[]})");
    o["input_token_estimate"] = 1200;
    o["maximum_output_tokens"] = 512;
    o["caller_scope"] = "team_a";
    o["web_search"] = parsed(
        R"({"query":"q","requests":3,"results":[{"url":"https://a.example","title":"A"}],"include_sources":true})");
    // The member "anything" is unknown to this block and must not make it unreadable, just as the
    // unknown top-level key on the next line must not.
    o["tool_search"] = parsed(R"({"tool_name":"finder","max_rounds":5,"anything":[1]})");
    o["not_a_field"] = parsed(R"({"ignored":true})");
    auto read = admission::read_admission(o);
    ASSERT_TRUE(read.has_value()) << read.error();
    const Admission& a = *read;
    EXPECT_EQ(a.ignored_parameters, (std::vector<std::string>{"seed", "top_k"}));
    EXPECT_EQ(a.physical_route_cap, 2u);
    ASSERT_TRUE(a.backoff && a.backoff->exponential);
    EXPECT_EQ(a.backoff->exponential->multiplier, 2.0);
    EXPECT_TRUE(a.refusal_failover);
    ASSERT_TRUE(a.throttle_redial);
    EXPECT_EQ(a.throttle_redial->max_delay_ms, 20u);
    ASSERT_TRUE(a.envelope);
    // The id is held as a JSON value and not as plain text, so it is compared in its written form,
    // quotes included.
    EXPECT_EQ(encode::compact_json(a.envelope->previous_response_id), R"("resp_0")");
    EXPECT_FALSE(a.envelope->parallel_tool_calls);
    EXPECT_EQ(a.output_guardrail, OutputGuardrailMode::buffer);
    EXPECT_TRUE(a.guardrail_input_pending);
    ASSERT_TRUE(a.guardrail_output_plan);
    EXPECT_EQ(a.guardrail_output_plan->max_response_bytes, 4096u);
    EXPECT_EQ(a.input_token_estimate, 1200u);
    EXPECT_EQ(a.maximum_output_tokens, 512u);
    EXPECT_EQ(a.caller_scope, "team_a");
    ASSERT_TRUE(a.web_search);
    EXPECT_EQ(a.web_search->query, "q");
    EXPECT_EQ(a.web_search->requests, 3u);
    ASSERT_EQ(a.web_search->results.size(), 1u);
    EXPECT_EQ(a.web_search->results[0].url, "https://a.example");
    EXPECT_EQ(a.web_search->results[0].title, "A");
    EXPECT_TRUE(a.web_search->include_sources);
    ASSERT_TRUE(a.tool_search);
    // The whole block is compared at once. Besides the name and the 5 rounds that were given, the
    // two members left out must hold 0 and the empty text.
    EXPECT_EQ(*a.tool_search, (tool_search::ToolSearchAdmission{"finder", 5, 0, ""}));
}

// The reader goes by how a number is written as well as by its size: 2 reads, but 2.0 and 2e0 are
// refused although they are equal to it. Quoted numbers and negative ones are refused too.
TEST(AdmissionReader, IntegerKeysTakePlainIntegersThatFitTheirWidth) {
    struct Case {
        std::string key;
        std::string value;
        bool reads;
    };
    std::vector<Case> cases;
    // These three keys are 32 bits wide. 4294967295 is the largest value that fits and reads;
    // 4294967296, one more, must be refused and not wrapped round to 0.
    for (std::string key : {"maximum_total_attempts", "maximum_same_deployment_attempts", "physical_route_cap"}) {
        for (auto [value, reads] : std::vector<std::pair<std::string, bool>>{{"0", true},
                                                                             {"9", true},
                                                                             {"4294967295", true},
                                                                             {"4294967296", false},
                                                                             {"-1", false},
                                                                             {"2.5", false},
                                                                             {"2.0", false},
                                                                             {"2e0", false},
                                                                             {"\"2\"", false},
                                                                             {"true", false}})
            cases.push_back({key, value, reads});
    }
    // These two are 64 bits wide, so 4294967296, too large for the keys above, reads here. The
    // limit moves to 18446744073709551615, and one more is refused.
    for (std::string key : {"input_token_estimate", "maximum_output_tokens"}) {
        for (auto [value, reads] : std::vector<std::pair<std::string, bool>>{{"0", true},
                                                                             {"4294967296", true},
                                                                             {"18446744073709551615", true},
                                                                             {"18446744073709551616", false},
                                                                             {"-1", false},
                                                                             {"2.5", false},
                                                                             {"2.0", false},
                                                                             {"\"2\"", false}})
            cases.push_back({key, value, reads});
    }
    for (const auto& c : cases)
        EXPECT_EQ(admission::read_admission(admission_with(c.key, c.value)).has_value(), c.reads)
            << c.key << "=" << c.value;
    // The table only shows whether a value reads. From here the stored number is checked as well.
    auto nine = admission::read_admission(admission_with("maximum_total_attempts", "9"));
    ASSERT_TRUE(nine.has_value());
    EXPECT_EQ(nine->maximum_total_attempts, 9u);
    // The largest 64-bit value must arrive unchanged. A detour through a double would round it up
    // to 2^64, and a signed 64-bit integer could not hold it.
    auto widest = admission::read_admission(admission_with("maximum_output_tokens", "18446744073709551615"));
    ASSERT_TRUE(widest.has_value());
    EXPECT_EQ(widest->maximum_output_tokens, UINT64_MAX);
}

// Being optional and accepting null are separate rules. Some keys may be left out and take a
// default, yet are refused when they are present as null.
TEST(AdmissionReader, NullIsAbsentOnlyForOptionalKeys) {
    struct Case {
        std::string key;
        bool reads;
    };
    // Three groups in order: ten keys where null means absent, then four that have a default but
    // refuse null, then the ten required ones. A new admission key needs a row in the group whose
    // rule it follows.
    const std::vector<Case> cases = {
        {"physical_route_cap", true},
        {"backoff", true},
        {"throttle_redial", true},
        {"envelope", true},
        {"guardrail_output_plan", true},
        {"input_token_estimate", true},
        {"maximum_output_tokens", true},
        {"caller_scope", true},
        {"web_search", true},
        {"tool_search", true},
        {"ignored_parameters", false},
        {"refusal_failover", false},
        {"guardrail_input_pending", false},
        {"output_guardrail", false},
        {"request_id", false},
        {"alias", false},
        {"alias_revision_id", false},
        {"stream", false},
        {"include_usage", false},
        {"exact_model_id", false},
        {"route_reason", false},
        {"route", false},
        {"maximum_total_attempts", false},
        {"maximum_same_deployment_attempts", false},
    };
    for (const auto& c : cases) {
        auto read = admission::read_admission(admission_with(c.key, "null"));
        EXPECT_EQ(read.has_value(), c.reads) << c.key;
        // A refused admission has no record to look at, and for those rows the refusal was the
        // whole check.
        if (!read) continue;
        // All ten nullable fields are checked for each row. That works because the base admission
        // sets none of them, so a null that landed in the wrong field would show as well.
        EXPECT_FALSE(read->physical_route_cap || read->backoff || read->throttle_redial || read->envelope ||
                     read->guardrail_output_plan || read->input_token_estimate || read->maximum_output_tokens ||
                     read->caller_scope || read->web_search || read->tool_search)
            << c.key;
    }
}

// Covers keys that are missing and values of the wrong type, with a few unusual values that must
// still read, so that the reader becomes neither looser nor stricter by accident.
TEST(AdmissionReader, MissingRequiredKeysAndWrongShapesAreRefused) {
    // Takes each required key away in turn while the other nine stay, so one missing key must be
    // enough for a refusal.
    for (std::string_view key : {"request_id", "alias", "alias_revision_id", "stream", "include_usage",
                                 "exact_model_id", "route_reason", "route", "maximum_total_attempts",
                                 "maximum_same_deployment_attempts"})
        EXPECT_FALSE(admission::read_admission(admission_with(key, "remove")).has_value()) << key;
    struct Case {
        std::string key;
        std::string value;
        bool reads;
    };
    // The rows that read mark the limits: an empty route, an empty envelope array, an empty
    // web_search object and an empty tool name are all accepted. Strictness differs by block: an
    // unknown member inside backoff ("jitter") is refused, while an unknown key at the top level
    // is passed over.
    const std::vector<Case> cases = {
        {"request_id", "1", false},
        {"stream", "\"true\"", false},
        {"stream", "1", false},
        {"include_usage", "0", false},
        {"route", "[]", true},
        {"route", "{}", false},
        {"route", R"([{"provider":"acme"}])", false},
        {"ignored_parameters", "[]", true},
        {"ignored_parameters", "[1]", false},
        {"ignored_parameters", "\"seed\"", false},
        {"refusal_failover", "\"false\"", false},
        {"caller_scope", "5", false},
        {"backoff", R"({"type":"none"})", true},
        {"backoff", R"({"type":"linear"})", false},
        {"backoff", R"({"type":"exponential","base_delay_ms":1,"max_delay_ms":2,"multiplier":2,"jitter":1})", false},
        {"throttle_redial", R"({"max_attempts":1,"base_delay_ms":2})", false},
        {"envelope", R"({"parallel_tool_calls":"yes"})", false},
        {"envelope", "[]", true},
        {"guardrail_output_plan", R"({"max_response_bytes":4096})", false},
        {"guardrail_output_plan", R"({"max_response_bytes":4096,"checks":null})", false},
        {"web_search", "{}", true},
        {"web_search", "5", false},
        {"web_search", R"({"requests":-1})", false},
        {"web_search", R"({"requests":4294967296})", false},
        {"web_search", R"({"results":[{"url":"u"}]})", false},
        {"web_search", R"({"include_sources":null})", false},
        {"tool_search", R"({"tool_name":""})", true},
        {"tool_search", "[]", false},
        {"tool_search", "{}", false},
        {"tool_search", R"({"tool_name":"t","max_rounds":1.0})", false},
        {"tool_search", R"({"tool_name":"t","deferred":"0"})", false},
        {"future_key", R"({"x":[null]})", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admission::read_admission(admission_with(c.key, c.value)).has_value(), c.reads)
            << c.key << "=" << c.value;
    // An admission is an object or an array. Any other JSON value at the top must be refused and
    // not treated as an empty admission.
    for (std::string_view text : {"null", "\"admission\"", "7", "true"})
        EXPECT_FALSE(admission::read_admission(parsed(text)).has_value()) << text;
}

// Declared ahead of its definition because the next test also needs the array form.
bj::array positional(std::size_t count);

// A member of a hosted block given twice makes the admission unreadable; elsewhere in the
// admission the later value wins.
TEST(AdmissionReader, RepeatedHostedBlockKeysAreRefused) {
    // These cases are put together as text, because a parsed object keeps a single value per key
    // and the repetition would be lost before the reader saw it.
    const std::string head = encode::compact_json(required_admission());
    // The compact form ends in exactly one brace, so cutting one character leaves the object open
    // for more members. Each case then adds a comma, its members and the brace again.
    const std::string open = head.substr(0, head.size() - 1);  // without the closing brace
    struct Case {
        std::string members;
        bool reads;
    };
    // Only members the hosted blocks know count as repeated. Two equal values are refused as well
    // ("requests":1 twice), and the rule reaches into each search result. Unknown names such as
    // "future" may repeat, and so may "query" inside the envelope, because the rule belongs to the
    // block and not to the name.
    const std::vector<Case> cases = {
        {R"("web_search":{"query":"a","requests":1})", true},
        {R"("web_search":{"query":"a","query":"b"})", false},
        {R"("web_search":{"requests":1,"requests":1})", false},
        {R"("web_search":{"results":[{"url":"u","title":"t","url":"v"}]})", false},
        {R"("web_search":{"results":[{"url":"u","title":"t","extra":1,"extra":2}]})", true},
        {R"("web_search":{"future":1,"future":2})", true},
        {R"("tool_search":{"tool_name":"a","tool_name":"b"})", false},
        {R"("tool_search":{"tool_name":"a","max_rounds":1,"max_rounds":2})", false},
        {R"("tool_search":{"tool_name":"a","surface_shape":"x","surface_shape":"x"})", false},
        {R"("tool_search":{"tool_name":"a","future":1,"future":2})", true},
        {R"("caller_scope":"a","caller_scope":"b")", true},
        {R"("envelope":{"query":1,"query":2})", true},
    };
    for (const auto& c : cases) {
        auto read = admission::read_admission_text(open + "," + c.members + "}");
        EXPECT_EQ(read.has_value(), c.reads) << c.members;
    }
    // The row above only showed that a repeated caller_scope reads. This shows which value is
    // kept: "b", the later one.
    auto last = admission::read_admission_text(open + R"(,"caller_scope":"a","caller_scope":"b"})");
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->caller_scope, "b");

    // The array form: the blocks are found by position.
    bj::array values = positional(24);
    std::string text = encode::compact_json(values);
    EXPECT_TRUE(admission::read_admission_text(text).has_value());
    std::string repeated = text;
    // Searches from the end for the web_search block in position 23 and swaps its 14 characters
    // for the same block with the member repeated. The text must match what positional() writes
    // for that block: if it is not found, replace() throws.
    repeated.replace(text.rfind(R"({"requests":2})"), 14, R"({"requests":2,"requests":2})");
    EXPECT_FALSE(admission::read_admission_text(repeated).has_value());
    // Text that ends too early must come back as an ordinary refusal.
    EXPECT_FALSE(admission::read_admission_text("{").has_value());
}

// The mode is written either as its name or as an object with that name as its one member and null
// as its value. Nothing else reads.
TEST(AdmissionReader, OutputGuardrailForms) {
    struct Case {
        std::string value;
        std::optional<OutputGuardrailMode> mode;
    };
    // Names are matched by exact case, so "Stream" is refused. In the object form a value other
    // than null is refused, even an empty object, and so is a second member.
    const std::vector<Case> cases = {
        {R"("off")", OutputGuardrailMode::off},
        {R"("buffer")", OutputGuardrailMode::buffer},
        {R"("stream")", OutputGuardrailMode::stream},
        {R"({"stream":null})", OutputGuardrailMode::stream},
        {R"({"buffer":null})", OutputGuardrailMode::buffer},
        {R"("Stream")", std::nullopt},
        {R"("STREAM")", std::nullopt},
        {R"("")", std::nullopt},
        {R"({"stream":1})", std::nullopt},
        {R"({"stream":{}})", std::nullopt},
        {R"({"stream":null,"off":null})", std::nullopt},
        {R"({})", std::nullopt},
        {R"(["stream"])", std::nullopt},
        {R"(2)", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) {
        auto read = admission::read_admission(admission_with("output_guardrail", c.value));
        // A refused admission and a row without a mode both become an empty optional, so one
        // comparison covers the rows that read and those that do not.
        EXPECT_EQ(read ? std::optional<OutputGuardrailMode>(read->output_guardrail) : std::nullopt, c.mode)
            << c.value;
    }
    // The names given back are the same spellings the reader accepts.
    EXPECT_EQ(admission::output_guardrail_mode_name(OutputGuardrailMode::off), "off");
    EXPECT_EQ(admission::output_guardrail_mode_name(OutputGuardrailMode::buffer), "buffer");
    EXPECT_EQ(admission::output_guardrail_mode_name(OutputGuardrailMode::stream), "stream");
}

// Every value in declaration order, cut to the first `count`.
bj::array positional(std::size_t count) {
    // The order is the contract here: a value moved by one place would be read as another field.
    // The nulls stand at positions whose fields accept null, and the flags at 14 and 18 are true
    // so that they differ from their defaults.
    bj::array values = {
        "req_1", "fast", "rev_1", true, false, "acme/m-1", "primary", bj::array{parsed(kRung)}, bj::array{"seed"}, 3, 2,
        // Optional positions 12 to 24.
        nullptr, nullptr, true, nullptr, nullptr, "stream", true, nullptr, 100, 200, "scope",
        bj::object{{"requests", 2}}, bj::array{"finder"},
    };
    // Shortening drops values from the end. A count above 24 would pad with nulls instead, so a
    // test that needs a longer array adds the value itself.
    values.resize(count);
    return values;
}

// The least is eleven and not ten because ignored_parameters holds the ninth place. It can be left
// out by key, but by position the two required limits after it can only be reached through it.
TEST(AdmissionReader, ArrayFormHoldsElevenToTwentyFourValues) {
    struct Case {
        std::size_t count;
        bool reads;
    };
    // Both sides of the lower limit and the top of the range. The 25-value case is built further
    // down.
    for (auto [count, reads] : std::vector<Case>{{10, false}, {11, true}, {12, true}, {23, true}, {24, true}}) {
        auto read = admission::read_admission(positional(count));
        EXPECT_EQ(read.has_value(), reads) << count;
    }
    // With eleven values the fields after them must take the same defaults as in the object form.
    auto eleven = admission::read_admission(positional(11));
    ASSERT_TRUE(eleven.has_value());
    EXPECT_EQ(eleven->ignored_parameters, (std::vector<std::string>{"seed"}));
    EXPECT_EQ(eleven->maximum_same_deployment_attempts, 2u);
    EXPECT_EQ(eleven->output_guardrail, OutputGuardrailMode::off);
    EXPECT_FALSE(eleven->refusal_failover);

    // With all 24 values, fields far apart are checked, so that a slip anywhere in the order shows
    // up.
    auto all = admission::read_admission(positional(24));
    ASSERT_TRUE(all.has_value()) << all.error();
    EXPECT_TRUE(all->refusal_failover);
    EXPECT_EQ(all->output_guardrail, OutputGuardrailMode::stream);
    EXPECT_TRUE(all->guardrail_input_pending);
    EXPECT_EQ(all->input_token_estimate, 100u);
    EXPECT_EQ(all->maximum_output_tokens, 200u);
    EXPECT_EQ(all->caller_scope, "scope");
    ASSERT_TRUE(all->web_search && all->tool_search);
    EXPECT_EQ(all->web_search->requests, 2u);
    EXPECT_EQ(all->tool_search->tool_name, "finder");
    // The tool_search block was itself an array holding only the name, so the round limit is its
    // default, 3.
    EXPECT_EQ(all->tool_search->max_rounds, 3u);

    // The extra value is null, which still counts as a 25th value and is refused.
    bj::array too_long = positional(24);
    too_long.push_back(nullptr);
    EXPECT_FALSE(admission::read_admission(too_long).has_value());
    // The null rules of the object form hold by position too: index 8 is the ninth value, a list
    // that has a default but does not accept null.
    bj::array null_defaulted = positional(11);
    null_defaulted[8] = nullptr;  // ignored_parameters
    EXPECT_FALSE(admission::read_admission(null_defaulted).has_value());
    // Cut to 14 so that the flag is the last value. A null at the end is not read as a value left
    // out.
    bj::array null_flag = positional(14);
    null_flag[13] = nullptr;  // refusal_failover
    EXPECT_FALSE(admission::read_admission(null_flag).has_value());
}

// An admission built directly, for the derived decisions.
Admission admission_for(OutputGuardrailMode mode, bool stream, std::vector<waterfall::wire::DeploymentWire> route) {
    // Sets only what the decisions under test depend on. The other fields keep the record's own
    // defaults, so no hosted block, envelope or output plan is present unless a test adds one.
    Admission a;
    a.request_id = "req_1";
    a.output_guardrail = mode;
    a.stream = stream;
    a.route = std::move(route);
    return a;
}

// The two reasoning flags are set apart from each other because a rung can be both exposed and
// hidden, which one of the envelope cases needs.
waterfall::wire::DeploymentWire rung(bool exposed, bool hidden = false) {
    waterfall::wire::DeploymentWire r;
    r.provider = "acme";
    r.deployment_id = "dep";
    r.dialect = "openai_compatible";
    r.reasoning_output_exposed = exposed;
    r.reasoning_output_hidden = hidden;
    return r;
}

// Each false row breaks one condition and keeps the others, so every condition is shown to be
// enough on its own to turn the decision.
TEST(AdmissionDecisions, StreamIncremental) {
    struct Case {
        std::string name;
        Admission admission;
        std::uint64_t depth;
        bool expected;
    };
    // Makes a new admission for each case, so an added block does not leak into the next. Its
    // first rung does not expose reasoning and its second does: depth 0 gives true and depth 1
    // gives false.
    auto base = [] { return admission_for(OutputGuardrailMode::stream, true, {rung(false), rung(true)}); };
    std::vector<Case> cases;
    cases.push_back({"all conditions", base(), 0, true});
    cases.push_back({"mode off", admission_for(OutputGuardrailMode::off, true, {rung(false)}), 0, false});
    cases.push_back({"mode buffer", admission_for(OutputGuardrailMode::buffer, true, {rung(false)}), 0, false});
    cases.push_back({"not streamed", admission_for(OutputGuardrailMode::stream, false, {rung(false)}), 0, false});
    {
        Admission a = base();
        a.web_search = web_search::WebSearchAdmission{"q", 1, {}, false};
        cases.push_back({"web search", std::move(a), 0, false});
    }
    {
        Admission a = base();
        a.tool_search = tool_search::ToolSearchAdmission{"finder"};
        cases.push_back({"tool search", std::move(a), 0, false});
    }
    {
        Admission a = base();
        // No tool_search block is set here. A recorded round alone must be enough to stop
        // incremental streaming.
        a.tool_search_rounds.push_back(tool_search::ToolSearchRound{"c"});
        cases.push_back({"a round recorded", std::move(a), 0, false});
    }
    cases.push_back({"exposed rung", base(), 1, false});
    // Two rungs sit at depths 0 and 1, so depth 2 names none and no exposed rung stands in the
    // way. The largest depth in the next row must give the same answer and not index past the
    // route.
    cases.push_back({"depth equals rung count", base(), 2, true});
    cases.push_back({"depth far beyond", base(), UINT64_MAX, true});
    cases.push_back({"empty route", admission_for(OutputGuardrailMode::stream, true, {}), 0, true});
    for (const auto& c : cases) EXPECT_EQ(c.admission.stream_incremental(c.depth), c.expected) << c.name;
}

// The exposed flag follows the rung and is false when the depth names none. Reasoning is shown
// only when the rung exists and is not hidden, the guardrail is off and there is no output plan.
// In each row suppressed is the opposite of shown.
TEST(AdmissionDecisions, ResponsesEnvelopeAtCarriesTheRungsReasoningFlags) {
    struct Case {
        std::string name;
        Admission admission;
        std::uint64_t depth;
        bool exposed, shown, suppressed;
    };
    std::vector<Case> cases;
    cases.push_back({"beyond the last rung", admission_for(OutputGuardrailMode::off, true, {rung(true)}), 1, false,
                     false, true});
    cases.push_back({"exposed and shown", admission_for(OutputGuardrailMode::off, true, {rung(true)}), 0, true, true,
                     false});
    cases.push_back({"shown, not exposed", admission_for(OutputGuardrailMode::off, true, {rung(false)}), 0, false, true,
                     false});
    cases.push_back({"hidden", admission_for(OutputGuardrailMode::off, true, {rung(true, true)}), 0, true, false,
                     true});
    cases.push_back({"guardrail buffer", admission_for(OutputGuardrailMode::buffer, true, {rung(true)}), 0, true,
                     false, true});
    cases.push_back({"guardrail stream", admission_for(OutputGuardrailMode::stream, true, {rung(false)}), 0, false,
                     false, true});
    {
        Admission a = admission_for(OutputGuardrailMode::off, true, {rung(true)});
        // An output plan with nothing filled in still counts. Its presence suppresses reasoning
        // even though the guardrail mode is off.
        a.guardrail_output_plan = guardrails::plan::OutputPlan{};
        cases.push_back({"output plan", std::move(a), 0, true, false, true});
    }
    for (const auto& c : cases) {
        auto e = c.admission.responses_envelope_at(c.depth);
        EXPECT_EQ(e.reasoning_exposed, c.exposed) << c.name;
        EXPECT_EQ(e.reasoning_shown, c.shown) << c.name;
        EXPECT_EQ(e.reasoning_suppressed, c.suppressed) << c.name;
    }
}

// Without an envelope of its own the admission hands out the default one. With one, it hands out a
// copy that carries the rung's flags, so asking for one depth cannot change the answer for
// another.
TEST(AdmissionDecisions, ResponsesEnvelopeStartsFromTheAdmissionsOwnOrTheDefault) {
    Admission a = admission_for(OutputGuardrailMode::off, false, {rung(true)});
    auto fallback = a.responses_envelope_at(0);
    EXPECT_TRUE(fallback.parallel_tool_calls);
    EXPECT_EQ(encode::compact_json(fallback.tool_choice), R"("auto")");

    // Read through the envelope's own reader, so its starting state is the one a real admission
    // would hold.
    auto envelope = encode_responses::envelope::read_envelope(parsed(R"({"previous_response_id":"resp_7"})"));
    ASSERT_TRUE(envelope.has_value());
    a.envelope = *envelope;
    auto copy = a.responses_envelope_at(0);
    EXPECT_EQ(encode::compact_json(copy.previous_response_id), R"("resp_7")");
    EXPECT_TRUE(copy.reasoning_exposed && copy.reasoning_shown);
    // The admission's own envelope is left as read.
    EXPECT_FALSE(a.envelope->reasoning_exposed || a.envelope->reasoning_shown || a.envelope->reasoning_suppressed);
}

TEST(AdmissionDecisions, PreservesChatProbabilities) {
    // The defaults are the values that keep probabilities, so a row names only what it spoils: the
    // dialect or the stop texts.
    auto with_payload = [](std::string_view payload, std::string dialect = "openai_compatible",
                           std::vector<std::string> stops = {}) {
        auto r = rung(false);
        r.upstream_payload = parsed(payload);
        r.dialect = std::move(dialect);
        r.stop_sequences = std::move(stops);
        return r;
    };
    struct Case {
        std::string name;
        OutputGuardrailMode mode;
        std::vector<waterfall::wire::DeploymentWire> route;
        bool expected;
    };
    // A rung matters only when its payload is an object with logprobs set to true itself; the text
    // "true" does not count. Such a rung then needs the guardrail off, the openai_compatible
    // dialect and no stop texts, and a list holding one empty text already counts as having some.
    // One failing rung decides for the whole route, as the last row shows with a good rung placed
    // first.
    std::vector<Case> cases = {
        {"empty route", OutputGuardrailMode::stream, {}, true},
        {"logprobs false, any mode", OutputGuardrailMode::stream, {with_payload(R"({"logprobs":false})", "x", {"E"})},
         true},
        {"no logprobs key", OutputGuardrailMode::buffer, {with_payload(R"({"top_logprobs":3})", "x", {"E"})}, true},
        {"logprobs as text", OutputGuardrailMode::buffer, {with_payload(R"({"logprobs":"true"})", "x")}, true},
        {"payload not an object", OutputGuardrailMode::buffer, {with_payload(R"([{"logprobs":true}])", "x")}, true},
        {"null payload", OutputGuardrailMode::buffer, {with_payload("null", "x")}, true},
        {"logprobs, all right", OutputGuardrailMode::off, {with_payload(R"({"logprobs":true})")}, true},
        {"logprobs under a guardrail", OutputGuardrailMode::stream, {with_payload(R"({"logprobs":true})")}, false},
        {"logprobs under buffer", OutputGuardrailMode::buffer, {with_payload(R"({"logprobs":true})")}, false},
        {"logprobs on another dialect", OutputGuardrailMode::off,
         {with_payload(R"({"logprobs":true})", "anthropic_messages")}, false},
        {"logprobs with an empty stop text", OutputGuardrailMode::off,
         {with_payload(R"({"logprobs":true})", "openai_compatible", {""})}, false},
        {"second rung breaks it", OutputGuardrailMode::off,
         {with_payload(R"({"logprobs":true})"), with_payload(R"({"logprobs":true})", "gemini_generate_content")},
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(admission_for(c.mode, false, c.route).preserves_chat_probabilities(), c.expected) << c.name;
}

// A committed stream keeps its admission for the stream's life, but sends no request again:
// what only a request reads goes, and what the stream still reads of each rung stays.
TEST(AdmissionDecisions, ReleasingTheRequestPartsKeepsWhatTheStreamReads) {
    // Goes through the reader and not admission_for, so the rungs hold headers and payloads as
    // they would after a real admit.
    bj::object o = required_admission();
    bj::value with_body = parsed(kRung);
    with_body.as_object()["headers"] = parsed(R"({"authorization":"Bearer provider-secret"})");
    with_body.as_object()["upstream_payload"] = parsed(R"({"model":"m-1","messages":[{"role":"user","content":"hi"}]})");
    with_body.as_object()["reasoning_output_exposed"] = true;
    // Copied after the shared members are set, so the two rungs differ only in the raw body. That
    // difference is what the last checks look at.
    bj::value raw = with_body;
    raw.as_object()["upstream_body"] = "raw provider bytes";
    o["route"] = bj::array{with_body, raw};
    auto read = admission::read_admission(o);
    ASSERT_TRUE(read.has_value()) << read.error();
    Admission a = std::move(*read);
    ASSERT_EQ(a.route.size(), 2u);
    // Shows that there was something to release. Without this, the emptiness checks after the call
    // would also pass if the reader had never filled these fields.
    ASSERT_FALSE(a.route[0].headers.empty());
    ASSERT_TRUE(a.route[0].upstream_payload.is_object());

    a.release_request_parts();
    for (const auto& rung : a.route) {
        EXPECT_TRUE(rung.headers.empty());
        EXPECT_TRUE(rung.upstream_payload.is_null());
        EXPECT_EQ(rung.deployment_id, "dep_1");
        EXPECT_TRUE(rung.reasoning_output_exposed);
        EXPECT_EQ(rung.idle_timeout(), a.route[0].idle_timeout());
    }
    // Releasing empties a raw body but does not remove it: a rung that had one still says so, and
    // a rung without one does not gain one.
    EXPECT_FALSE(a.route[0].upstream_body.has_value());
    ASSERT_TRUE(a.route[1].upstream_body.has_value());
    EXPECT_TRUE(a.route[1].upstream_body->empty());
    EXPECT_EQ(a.request_id, "req_1");
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

// The view points at the admission's own data, so the admission must outlive it. The address
// comparisons below would fail if the block or the rounds were copied.
TEST(AdmissionDecisions, HostedViewRefersIntoTheAdmission) {
    Admission a;
    a.request_id = "req_1";
    a.alias = "fast";
    a.ignored_parameters = {"seed"};
    // With no hosted block, web_search is a null pointer and the rounds are empty, so a user of
    // the view must check the pointer first.
    auto bare = a.hosted();
    EXPECT_EQ(bare.request_id, "req_1");
    EXPECT_EQ(bare.alias, "fast");
    EXPECT_EQ(bare.web_search, nullptr);
    EXPECT_TRUE(bare.rounds.empty());
    EXPECT_EQ(bare.rounds_count(), 0u);

    a.web_search = web_search::WebSearchAdmission{"q", 2, {}, false};
    a.tool_search_rounds = {tool_search::ToolSearchRound{"c1"}, tool_search::ToolSearchRound{"c2"}};
    // Adds its note to the list before the new view is taken. The order matters: growing a vector
    // can move its storage, and the earlier view also holds the null web_search from before the
    // block was set.
    tool_search::disclose_dropped(a.ignored_parameters);
    auto view = a.hosted();
    EXPECT_EQ(view.web_search, &*a.web_search);
    EXPECT_EQ(view.rounds.data(), a.tool_search_rounds.data());
    EXPECT_EQ(view.rounds_count(), 2u);
    // The "seed" from the start keeps index 0 and the added note follows at index 1.
    ASSERT_EQ(view.ignored_parameters.size(), 2u);
    EXPECT_EQ(view.ignored_parameters[1], "tool_search->dropped(after_output)");
}

}  // namespace
}  // namespace qvn
