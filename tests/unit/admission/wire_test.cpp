// The deployment rung: its 31 keys, defaults and nulls, both forms, both duplicate-key modes,
// the route list, copies and the idle timeout.
#include "admission/wire.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace qvn {
namespace wire_test {

namespace bj = boost::json;
using waterfall::wire::DeploymentWire;

// The smallest rung that reads. The cases built by rung_with start from it, and the defaults test
// compares against these exact values, so a change here must be carried over there.
constexpr std::string_view kRequired =
    R"({"provider":"acme","deployment_id":"dep_1","dialect":"openai_compatible","url":"https://api.example/v1","headers":{"Authorization":"Bearer k"},"timeout_seconds":30,"idempotency_key":"idem_1"})";

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. Text
// that does not parse is reported, and the caller then goes on with a JSON null.
bj::value parsed(std::string_view text) {
    auto value = json::parse_lenient(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : bj::value();
}

// The required rung with one key set (or removed, with a null-kind marker of "remove").
bj::value rung_with(std::string_view key, std::string_view value_text) {
    // The base is parsed anew on each call, so a change made for one case cannot reach the next.
    bj::value rung = parsed(kRequired);
    // The marker cannot hide a real value: remove without quotes is not JSON, and the JSON string
    // would arrive here with its quotes.
    if (value_text == "remove") {
        rung.get_object().erase(key);
    } else {
        // Indexing inserts the key when it is missing, so the same line overrides a required key,
        // sets an optional one or adds one the rung does not know.
        rung.get_object()[key] = parsed(value_text);
    }
    return rung;
}

// The seven required keys come through as written, and the members for the other keys must show
// their defaults: empty strings and lists, false flags, a zero budget and unset optionals.
TEST(DeploymentWire, OnlyTheSevenRequiredKeysTakeEveryDefault) {
    auto read = waterfall::wire::read_wire(parsed(kRequired));
    ASSERT_TRUE(read.has_value()) << read.error();
    const DeploymentWire& r = *read;
    EXPECT_EQ(r.provider, "acme");
    EXPECT_EQ(r.deployment_id, "dep_1");
    EXPECT_EQ(r.dialect, "openai_compatible");
    EXPECT_EQ(r.url, "https://api.example/v1");
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers[0].first, "Authorization");
    EXPECT_EQ(r.headers[0].second, "Bearer k");
    EXPECT_EQ(r.timeout_seconds, 30.0);
    EXPECT_EQ(r.idempotency_key, "idem_1");
    EXPECT_EQ(r.exact_model_id, "");
    EXPECT_EQ(r.model_id, "");
    // Ten flags are joined into one check, so a failure says that at least one of them is true but
    // not which.
    EXPECT_FALSE(r.billing_customer_managed || r.explicit_cache || r.automatic_cache || r.reasoning_output_exposed ||
                 r.reasoning_output_hidden || r.serialize_tool_calls || r.cache_writes_within_reads ||
                 r.image_output || r.zdr_constrained || r.capture_logprobs);
    // The payload is a JSON value, not an optional, so a missing key and an explicit null both end
    // up as JSON null.
    EXPECT_TRUE(r.upstream_payload.is_null());
    EXPECT_FALSE(r.upstream_body);
    EXPECT_FALSE(r.fireworks_reasoning_route_sha256);
    EXPECT_FALSE(r.hunyuan_reasoning_route_sha256);
    EXPECT_TRUE(r.stop_sequences.empty());
    EXPECT_TRUE(r.native_tool_translation.empty());
    EXPECT_FALSE(r.time_to_first_byte_base_seconds);
    EXPECT_FALSE(r.time_to_first_byte_seconds_per_million_input_tokens);
    EXPECT_FALSE(r.time_to_first_token_base_seconds);
    EXPECT_EQ(r.throttle_redial_budget, 0u);
    EXPECT_FALSE(r.throttle_redial);
    EXPECT_FALSE(r.failover_only_on);
    // This member is not filled by reading: it is still unset in the test that supplies every key,
    // and CopyIsCompleteAndIndependent assigns it by hand.
    EXPECT_FALSE(r.created_cache_token_count);
}

// Each optional key gets a value other than its default, so a key that was skipped while reading
// would leave a visible default behind.
TEST(DeploymentWire, EveryKeyIsReadIntoItsMember) {
    auto read = waterfall::wire::read_wire(parsed(R"({
        "provider":"acme","deployment_id":"dep_1","exact_model_id":"acme/m-1","dialect":"gemini_generate_content",
        "url":"https://api.example/v1","headers":{"b":"2","a":"1"},"model_id":"m-1",
        "billing_customer_managed":true,"explicit_cache":true,"automatic_cache":true,"timeout_seconds":12.5,
        "upstream_payload":{"logprobs":true,"n":[1]},"upstream_body":"raw","fireworks_reasoning_route_sha256":"f",
        "hunyuan_reasoning_route_sha256":"h","reasoning_output_exposed":true,"reasoning_output_hidden":true,
        "stop_sequences":["END",""],"serialize_tool_calls":true,"cache_writes_within_reads":true,
        "native_tool_translation":{"web_run":["search","tools",false],"apply":["patch",null,true]},
        "image_output":true,"idempotency_key":"idem_1","time_to_first_byte_base_seconds":1,
        "time_to_first_byte_seconds_per_million_input_tokens":0.5,"time_to_first_token_base_seconds":-2,
        "throttle_redial_budget":4294967295,"throttle_redial":{"max_attempts":2,"base_delay_ms":10,"max_delay_ms":20},
        "zdr_constrained":true,"failover_only_on":["throttled","refusal:cbrn"],"capture_logprobs":true})"));
    ASSERT_TRUE(read.has_value()) << read.error();
    const DeploymentWire& r = *read;
    EXPECT_EQ(r.exact_model_id, "acme/m-1");
    EXPECT_EQ(r.dialect, "gemini_generate_content");
    ASSERT_EQ(r.headers.size(), 2u);
    // Headers keep the order of the text. "b" is written before "a" on purpose, since a container
    // sorted by name would swap them.
    EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"b", "2"}));
    EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"a", "1"}));
    EXPECT_EQ(r.model_id, "m-1");
    EXPECT_TRUE(r.billing_customer_managed && r.explicit_cache && r.automatic_cache && r.reasoning_output_exposed &&
                r.reasoning_output_hidden && r.serialize_tool_calls && r.cache_writes_within_reads &&
                r.image_output && r.zdr_constrained && r.capture_logprobs);
    EXPECT_EQ(r.timeout_seconds, 12.5);
    EXPECT_EQ(encode::compact_json(r.upstream_payload), R"({"logprobs":true,"n":[1]})");
    EXPECT_EQ(r.upstream_body, "raw");
    EXPECT_EQ(r.fireworks_reasoning_route_sha256, "f");
    EXPECT_EQ(r.hunyuan_reasoning_route_sha256, "h");
    // An empty stop sequence is kept as an entry, not dropped.
    EXPECT_EQ(r.stop_sequences, (std::vector<std::string>{"END", ""}));
    ASSERT_EQ(r.native_tool_translation.size(), 2u);
    // A translation is written as three positions: client name, client namespace or null, and the
    // custom flag. For example, ["patch",null,true] gives the name "patch", no namespace and
    // custom set.
    const auto& web = r.native_tool_translation.find("web_run")->second;
    EXPECT_EQ(web.client_name, "search");
    EXPECT_EQ(web.client_namespace, "tools");
    EXPECT_FALSE(web.custom);
    const auto& apply = r.native_tool_translation.find("apply")->second;
    EXPECT_EQ(apply.client_name, "patch");
    EXPECT_FALSE(apply.client_namespace);
    EXPECT_TRUE(apply.custom);
    // The time members are floating point and accept integer text, so 1 reads as 1.0. No lower
    // bound is applied while reading: the -2 below comes through as -2.0.
    EXPECT_EQ(r.time_to_first_byte_base_seconds, 1.0);
    EXPECT_EQ(r.time_to_first_byte_seconds_per_million_input_tokens, 0.5);
    EXPECT_EQ(r.time_to_first_token_base_seconds, -2.0);
    // 4294967295 is 2^32 - 1, the largest budget that reads; ValueRules shows that one more is
    // refused.
    EXPECT_EQ(r.throttle_redial_budget, 4294967295u);
    ASSERT_TRUE(r.throttle_redial);
    EXPECT_EQ(r.throttle_redial->max_attempts, 2u);
    EXPECT_EQ(r.throttle_redial->base_delay_ms, 10u);
    EXPECT_EQ(r.throttle_redial->max_delay_ms, 20u);
    EXPECT_EQ(r.failover_only_on, (std::vector<std::string>{"throttled", "refusal:cbrn"}));
    EXPECT_FALSE(r.created_cache_token_count);
}

// Each required key is tried twice, once missing and once null, because null must not count as a
// value for it. The key is streamed into the message to tell which of the fourteen checks failed.
TEST(DeploymentWire, LeavingOutARequiredKeyFailsTheRung) {
    for (std::string_view key :
         {"provider", "deployment_id", "dialect", "url", "headers", "timeout_seconds", "idempotency_key"}) {
        EXPECT_FALSE(waterfall::wire::read_wire(rung_with(key, "remove")).has_value()) << key;
        EXPECT_FALSE(waterfall::wire::read_wire(rung_with(key, "null")).has_value()) << key << " null";
    }
}

// A defaulted key may be left out, yet that does not make null acceptable. Null reads only for the
// optional members and for upstream_payload, where null is itself a JSON value; for a defaulted
// string, flag, list, map or budget it fails the whole rung.
TEST(DeploymentWire, NullIsAbsentOnlyForOptionalMembers) {
    struct Case {
        std::string key;
        bool reads;
    };
    const std::vector<Case> cases = {
        {"upstream_body", true},
        {"fireworks_reasoning_route_sha256", true},
        {"hunyuan_reasoning_route_sha256", true},
        {"time_to_first_byte_base_seconds", true},
        {"time_to_first_byte_seconds_per_million_input_tokens", true},
        {"time_to_first_token_base_seconds", true},
        {"throttle_redial", true},
        {"failover_only_on", true},
        {"upstream_payload", true},
        {"exact_model_id", false},
        {"model_id", false},
        {"billing_customer_managed", false},
        {"explicit_cache", false},
        {"automatic_cache", false},
        {"reasoning_output_exposed", false},
        {"reasoning_output_hidden", false},
        {"stop_sequences", false},
        {"serialize_tool_calls", false},
        {"cache_writes_within_reads", false},
        {"native_tool_translation", false},
        {"image_output", false},
        {"throttle_redial_budget", false},
        {"zdr_constrained", false},
        {"capture_logprobs", false},
    };
    for (const auto& c : cases) {
        auto read = waterfall::wire::read_wire(rung_with(c.key, "null"));
        EXPECT_EQ(read.has_value(), c.reads) << c.key;
        // A refused row ends here, since there is no rung to look into.
        if (!read) continue;
        // The base rung sets none of these members, so whichever key the row made null, they must
        // all come out unset.
        EXPECT_FALSE(read->upstream_body || read->throttle_redial || read->failover_only_on ||
                     read->time_to_first_token_base_seconds)
            << c.key;
        EXPECT_TRUE(read->upstream_payload.is_null()) << c.key;
    }
}

// Reading checks the JSON type and shape of a value, not its meaning: an unknown dialect and an
// unknown failure class both read, and so does a zero or negative timeout. Range and sense have to
// be dealt with by whoever uses the rung.
TEST(DeploymentWire, ValueRules) {
    struct Case {
        std::string key;
        std::string value;
        bool reads;
    };
    // The budget takes only integers that fit 32 unsigned bits, so even 2.0 is refused. A
    // translation needs exactly three positions of the right types, so two or four fail. Keys the
    // rung does not name are ignored whatever they hold; names are case-sensitive, which is why a
    // null "Provider" reads while "provider" itself stays valid.
    const std::vector<Case> cases = {
        {"timeout_seconds", "0", true},
        {"timeout_seconds", "-3.5", true},
        {"timeout_seconds", "\"30\"", false},
        {"throttle_redial_budget", "4294967295", true},
        {"throttle_redial_budget", "0", true},
        {"throttle_redial_budget", "4294967296", false},
        {"throttle_redial_budget", "-1", false},
        {"throttle_redial_budget", "1.5", false},
        {"throttle_redial_budget", "2.0", false},
        {"native_tool_translation", R"({"t":["name",null,true]})", true},
        {"native_tool_translation", R"({"t":["name","ns",false]})", true},
        {"native_tool_translation", R"({})", true},
        {"native_tool_translation", R"({"t":["name",null]})", false},
        {"native_tool_translation", R"({"t":["name",null,"true"]})", false},
        {"native_tool_translation", R"({"t":["name",null,true,1]})", false},
        {"native_tool_translation", R"({"t":["name",7,true]})", false},
        {"native_tool_translation", R"({"t":[null,null,true]})", false},
        {"native_tool_translation", R"({"t":{"name":"n"}})", false},
        {"native_tool_translation", R"([["name",null,true]])", false},
        {"headers", R"({})", true},
        {"headers", R"({"a":1})", false},
        {"headers", R"({"a":null})", false},
        {"headers", R"([["a","b"]])", false},
        {"stop_sequences", R"([""])", true},
        {"stop_sequences", R"([1])", false},
        {"stop_sequences", R"("END")", false},
        {"failover_only_on", R"([])", true},
        {"failover_only_on", R"(["not_a_class"])", true},
        {"failover_only_on", R"([null])", false},
        {"upstream_payload", R"("text")", true},
        {"upstream_payload", R"([1,2])", true},
        {"upstream_body", R"(5)", false},
        {"dialect", R"("no_such_dialect")", true},
        {"provider", R"(1)", false},
        {"image_output", R"(0)", false},
        {"throttle_redial", R"({"max_attempts":1,"base_delay_ms":2})", false},
        {"time_to_first_token_base_seconds", R"("1")", false},
        {"future_member", R"({"anything":[null]})", true},
        {"Provider", R"(null)", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(waterfall::wire::read_wire(rung_with(c.key, c.value)).has_value(), c.reads)
            << c.key << "=" << c.value;
    // An integer timeout must give the same double as 30.0; the table above only shows whether a
    // rung reads, not what it reads as.
    auto whole = waterfall::wire::read_wire(rung_with("timeout_seconds", "30"));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(whole->timeout_seconds, 30.0);
}

// In array form a value is known by its position alone. The 23rd is idempotency_key, the last
// required one, so an array must reach at least that far, and only the eight after it may be left
// off.
TEST(DeploymentWire, ArrayFormHolds23To31ValuesInDeclarationOrder) {
    // Counting from 0: exact_model_id is at 2, model_id at 6, timeout_seconds at 10, the payload
    // and three optional strings at 11 to 14, and idempotency_key at 22. Inserting or moving a
    // member in the declaration would shift these positions.
    bj::array first23 = {
        "acme", "dep_1", "", "openai_compatible", "https://api.example/v1", bj::object{{"h", "v"}}, "", false, false,
        false, 30, nullptr, nullptr, nullptr, nullptr, false, false, bj::array{}, false, false, bj::object{}, false,
        "idem_1",
    };
    ASSERT_EQ(first23.size(), 23u);
    auto read = waterfall::wire::read_wire(first23);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->idempotency_key, "idem_1");
    // Positions left off at the end take the same defaults as missing keys in the object form.
    EXPECT_EQ(read->throttle_redial_budget, 0u);
    EXPECT_FALSE(read->capture_logprobs);

    bj::array all31 = first23;
    // The eight trailing values, in order: first-byte base, first-byte seconds per million tokens,
    // first-token base, redial budget, redial settings, zdr_constrained, failover_only_on and
    // capture_logprobs. The redial settings are themselves in array form, so [1,2,3] puts 3 into
    // max_delay_ms.
    for (bj::value v : {bj::value(1.5), bj::value(nullptr), bj::value(2), bj::value(3),
                        bj::value(bj::array{1, 2, 3}), bj::value(true), bj::value(bj::array{"timeout"}),
                        bj::value(true)})
        all31.push_back(v);
    ASSERT_EQ(all31.size(), 31u);
    read = waterfall::wire::read_wire(all31);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->time_to_first_byte_base_seconds, 1.5);
    EXPECT_FALSE(read->time_to_first_byte_seconds_per_million_input_tokens);
    EXPECT_EQ(read->time_to_first_token_base_seconds, 2.0);
    EXPECT_EQ(read->throttle_redial_budget, 3u);
    ASSERT_TRUE(read->throttle_redial);
    EXPECT_EQ(read->throttle_redial->max_delay_ms, 3u);
    EXPECT_TRUE(read->zdr_constrained);
    EXPECT_EQ(read->failover_only_on, (std::vector<std::string>{"timeout"}));
    EXPECT_TRUE(read->capture_logprobs);

    // Dropping the last of the 23 takes away idempotency_key, which has no default.
    bj::array short22(first23.begin(), first23.end() - 1);
    EXPECT_FALSE(waterfall::wire::read_wire(short22).has_value());
    // One value too many is an error, unlike an unknown key in the object form, which is ignored.
    bj::array long32 = all31;
    long32.push_back(false);
    EXPECT_FALSE(waterfall::wire::read_wire(long32).has_value());
    // A defaulted key inside the first 23 still takes a value, and null is not one.
    bj::array null_model = first23;
    // Index 6 is model_id, a defaulted string, so the null rule of the object form holds here too.
    null_model[6] = nullptr;
    EXPECT_FALSE(waterfall::wire::read_wire(null_model).has_value());
}

// The two entry points treat a repeated key differently. A parsed value has already kept only the
// last one, so read_wire cannot see the repeat, while read_wire_text works from the text and
// refuses a second occurrence of a key the rung names.
TEST(DeploymentWire, RepeatedKeysCountOnceInAValueAndFailInBufferedText) {
    const std::string repeated_url =
        R"({"provider":"acme","deployment_id":"d","dialect":"openai_compatible","url":"https://first","headers":{},"timeout_seconds":1,"idempotency_key":"k","url":"https://later"})";
    auto from_value = waterfall::wire::read_wire(parsed(repeated_url));
    ASSERT_TRUE(from_value.has_value());
    // The later url wins, although the first one stood among the other required keys.
    EXPECT_EQ(from_value->url, "https://later");
    EXPECT_FALSE(waterfall::wire::read_wire_text(repeated_url).has_value());

    struct Case {
        std::string text;
        bool reads;
    };
    // Leaves out the required headers and ends with a comma, so each row must supply headers and
    // close the object itself.
    const std::string head =
        R"({"provider":"acme","deployment_id":"d","dialect":"openai_compatible","url":"u","timeout_seconds":1,"idempotency_key":"k",)";
    // Repeats are refused only for the rung's own keys, here headers and zdr_constrained. Inside
    // headers, the payload and the translations, or on an unknown key, they are accepted. White
    // space around the object is fine, but trailing text or a missing closing brace fails.
    const std::vector<Case> cases = {
        {head + R"("headers":{}})", true},
        {" \n" + head + R"("headers":{}}  )", true},
        {head + R"("headers":{"a":"1","a":"2"}})", true},
        {head + R"("headers":{},"upstream_payload":{"x":1,"x":2}})", true},
        {head + R"("headers":{},"future":1,"future":2})", true},
        {head + R"("headers":{},"native_tool_translation":{"t":["a",null,true],"t":["b",null,false]}})", true},
        {head + R"("headers":{},"headers":{}})", false},
        {head + R"("headers":{},"zdr_constrained":false,"zdr_constrained":true})", false},
        {head + R"("headers":{}} x)", false},
        {head + R"("headers":{})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(waterfall::wire::read_wire_text(c.text).has_value(), c.reads) << c.text;

    // A repeated header keeps its first place and takes its last value: a=1, b=x, a=2 becomes a=2
    // followed by b=x, two entries and not three.
    auto last = waterfall::wire::read_wire_text(head + R"("headers":{"a":"1","b":"x","a":"2"}})");
    ASSERT_TRUE(last.has_value());
    ASSERT_EQ(last->headers.size(), 2u);
    EXPECT_EQ(last->headers[0], (std::pair<std::string, std::string>{"a", "2"}));
}

// One bad rung fails the whole route, whether it comes first or after a good one; no shorter route
// made of the good rungs is returned.
TEST(DeploymentWire, RouteIsAnArrayOfRungsFailingOnTheFirstBadOne) {
    const std::string good(kRequired);
    struct Case {
        std::string text;
        std::optional<std::size_t> rungs;
    };
    // An empty array is a valid route with 0 rungs, which must not be confused with nullopt for a
    // failed read. A single rung outside an array is refused, not wrapped.
    const std::vector<Case> cases = {
        {"[]", 0},
        {"[" + good + "]", 1},
        {"[" + good + "," + good + "]", 2},
        {"[" + good + ",{}]", std::nullopt},
        {"[{}," + good + "]", std::nullopt},
        {"[null]", std::nullopt},
        {"null", std::nullopt},
        {good, std::nullopt},
        {R"("route")", std::nullopt},
    };
    for (const auto& c : cases) {
        auto route = waterfall::wire::read_route(parsed(c.text));
        // Turns the result into an optional count, so that success with zero rungs and failure
        // compare as different values.
        EXPECT_EQ(route ? std::optional<std::size_t>(route->size()) : std::nullopt, c.rungs) << c.text;
    }
}

// Works through a chain of three: read is copied into cached, and cached into copy. Each is
// changed after it was copied, and the checks then look back at its source, so any sharing between
// them would show.
TEST(DeploymentWire, CopyIsCompleteAndIndependent) {
    auto read = waterfall::wire::read_wire(rung_with("upstream_payload", R"({"contents":[1]})"));
    ASSERT_TRUE(read.has_value());
    DeploymentWire cached = *read;
    cached.created_cache_token_count = 4096;
    cached.upstream_payload.get_object()["cachedContent"] = "cachedContents/abc";

    // Taken after the token count and the extra payload key were set, so the copy must carry both
    // the member that reading leaves unset and the changed JSON.
    DeploymentWire copy = cached;
    EXPECT_EQ(copy.created_cache_token_count, 4096u);
    EXPECT_EQ(encode::compact_json(copy.upstream_payload), R"({"contents":[1],"cachedContent":"cachedContents/abc"})");
    // Changes a nested payload value and empties the headers in the copy only; cached must still
    // show its own payload and its one header.
    copy.upstream_payload.get_object()["contents"] = nullptr;
    copy.headers.clear();
    EXPECT_EQ(encode::compact_json(cached.upstream_payload),
              R"({"contents":[1],"cachedContent":"cachedContents/abc"})");
    EXPECT_EQ(cached.headers.size(), 1u);
    // The rung first read must show neither the token count nor the added cachedContent key.
    EXPECT_FALSE(read->created_cache_token_count);
    EXPECT_EQ(encode::compact_json(read->upstream_payload), R"({"contents":[1]})");
}

// The timeout is read without a range check, so idle_timeout has to turn any double into a usable
// wait: never below 1 ms and never above rt::kFarFuture.
TEST(DeploymentWire, IdleTimeoutIsFlooredAndSaturates) {
    using std::chrono::nanoseconds;
    struct Case {
        double seconds;
        rt::Duration expected;
    };
    // 0.0005 s is half a millisecond and is raised to 1 ms, as are zero and negatives. NaN also
    // gives 1 ms; it compares false with every number, so a plain "less than the floor" test would
    // let it through. 1e300 s is far beyond a 64-bit nanosecond count, which ends near 9.2e9 s, so
    // it must be capped before it is converted.
    const std::vector<Case> cases = {
        {30.0, std::chrono::seconds(30)},
        {1.5, std::chrono::milliseconds(1500)},
        {0.001, std::chrono::milliseconds(1)},
        {0.0005, std::chrono::milliseconds(1)},
        {0.0, std::chrono::milliseconds(1)},
        {-4.0, std::chrono::milliseconds(1)},
        {-std::numeric_limits<double>::infinity(), std::chrono::milliseconds(1)},
        {std::numeric_limits<double>::quiet_NaN(), std::chrono::milliseconds(1)},
        {1e300, rt::kFarFuture},
        {std::numeric_limits<double>::infinity(), rt::kFarFuture},
    };
    for (const auto& c : cases) {
        // A rung built in code, without reading, is enough here, since only timeout_seconds is set
        // before the call.
        DeploymentWire rung;
        rung.timeout_seconds = c.seconds;
        EXPECT_EQ(rung.idle_timeout(), c.expected) << c.seconds;
    }
}

}  // namespace
}  // namespace qvn
