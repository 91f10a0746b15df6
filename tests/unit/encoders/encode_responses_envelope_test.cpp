// The Responses envelope: both reading forms, their refusals, and the envelope reflected into
// every response object.
#include "support/encode_responses_support.hpp"

#include <boost/json/array.hpp>

namespace qvn::responses_test {
namespace {

namespace bj = boost::json;
using encode_responses::envelope::read_envelope;
using encode_responses::envelope::read_envelope_text;

// The eleven fields as the response object would repeat them, for comparison.
std::string fields(const ResponsesEnvelope& e) {
    // The names are copied into a JSON array because the envelope holds them as plain strings,
    // while the other fields go into the object as they are.
    bj::array names;
    for (const auto& n : e.ignored_parameters) names.emplace_back(n);
    bj::object o;
    // The order of these assignments is part of the expected texts: the object keeps insertion
    // order and the comparison is on the compact text. Moving a line breaks the expected strings
    // of the reader test.
    o["metadata"] = e.metadata;
    o["parallel_tool_calls"] = e.parallel_tool_calls;
    o["temperature"] = e.temperature;
    o["top_p"] = e.top_p;
    o["reasoning"] = e.reasoning;
    o["ignored_parameters"] = names;
    o["tool_choice"] = e.tool_choice;
    o["tools"] = e.tools;
    o["max_output_tokens"] = e.max_output_tokens;
    o["previous_response_id"] = e.previous_response_id;
    o["include_encrypted_reasoning"] = e.include_encrypted_reasoning;
    return compact(o);
}

// What an empty envelope gives. The defaults are not all null: reasoning is an object with two
// null members, tools is an empty array, tool_choice is "auto" and parallel tool calls are on.
const std::string kDefaults =
    R"({"metadata":null,"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"ignored_parameters":[],"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"include_encrypted_reasoning":false})";

// An object names its fields and an array gives them by position, in the order in which fields()
// lists them. Both fall back to the same defaults for what is left out.
TEST(ResponsesEnvelopeReader, ReadsBothFormsWithTheirDefaults) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // An explicit null is kept where an absent field gets its default: tools becomes null in one
    // case and [] in the others. A given reasoning object is taken whole, so {"effort":"high"}
    // gains no summary. Values such as temperature "hot" pass unchecked, and keys that match no
    // field exactly, such as store or Tools, are ignored. In the short array [null, false] the
    // nine missing places take their defaults.
    std::vector<Case> cases = {
        {"{}", kDefaults},
        {" \n{ } \t", kDefaults},
        {R"({"tools":null})",
         R"({"metadata":null,"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"ignored_parameters":[],"tool_choice":"auto","tools":null,"max_output_tokens":null,"previous_response_id":null,"include_encrypted_reasoning":false})"},
        {R"({"reasoning":{"effort":"high"}})",
         R"({"metadata":null,"parallel_tool_calls":true,"temperature":null,"top_p":null,"reasoning":{"effort":"high"},"ignored_parameters":[],"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"include_encrypted_reasoning":false})"},
        {R"({"temperature":"hot","store":false,"Tools":[1]})",
         R"({"metadata":null,"parallel_tool_calls":true,"temperature":"hot","top_p":null,"reasoning":{"effort":null,"summary":null},"ignored_parameters":[],"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"include_encrypted_reasoning":false})"},
        {R"({"include_encrypted_reasoning":true,"ignored_parameters":["top_k","seed"],"metadata":{"b":1,"a":2},"max_output_tokens":256,"previous_response_id":"resp_prev","tool_choice":{"type":"function","name":"f"},"top_p":0.9,"parallel_tool_calls":false})",
         R"({"metadata":{"b":1,"a":2},"parallel_tool_calls":false,"temperature":null,"top_p":0.9,"reasoning":{"effort":null,"summary":null},"ignored_parameters":["top_k","seed"],"tool_choice":{"type":"function","name":"f"},"tools":[],"max_output_tokens":256,"previous_response_id":"resp_prev","include_encrypted_reasoning":true})"},
        {"[null, false]",
         R"({"metadata":null,"parallel_tool_calls":false,"temperature":null,"top_p":null,"reasoning":{"effort":null,"summary":null},"ignored_parameters":[],"tool_choice":"auto","tools":[],"max_output_tokens":null,"previous_response_id":null,"include_encrypted_reasoning":false})"},
        {R"([{"m":1},true,0.2,1,null,["x"],"none",[{"type":"function"}],9,"resp_1",true])",
         R"({"metadata":{"m":1},"parallel_tool_calls":true,"temperature":0.2,"top_p":1,"reasoning":null,"ignored_parameters":["x"],"tool_choice":"none","tools":[{"type":"function"}],"max_output_tokens":9,"previous_response_id":"resp_1","include_encrypted_reasoning":true})"},
        {"[]", kDefaults},
    };
    for (const auto& c : cases) {
        auto read = read_envelope_text(c.text);
        // The case text is printed with the reader's error, since the loop would otherwise not
        // show which input was refused.
        ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error();
        EXPECT_EQ(fields(*read), c.expected) << c.text;
        // The three reasoning flags are not part of fields(), so they are checked here. They stay
        // false even when include_encrypted_reasoning is read as true.
        EXPECT_FALSE(read->reasoning_exposed || read->reasoning_shown || read->reasoning_suppressed);
    }
    // The envelope built in code must equal the one read from {}, or callers that skip the reader
    // would answer with other values.
    EXPECT_EQ(fields(ResponsesEnvelope::default_envelope()), kDefaults);
}

// Only the booleans and the list of ignored parameters are refused for their type here. The other
// refusals concern the outer shape, the number of elements, a repeated key or text that is not one
// complete JSON value.
TEST(ResponsesEnvelopeReader, RefusesWithTheReadersTexts) {
    struct Case {
        std::string text;
        std::string error;  // the whole text, or its beginning when it ends with a position
    };
    // A null is no substitute for a boolean, although an absent one has a default. The list of
    // ignored parameters is checked twice, first as an array and then element by element. In the
    // array of twelve the first eleven elements have acceptable types, so the length alone is at
    // fault.
    std::vector<Case> cases = {
        {R"({"parallel_tool_calls":"true"})",
         "invalid type for `parallel_tool_calls`: expected a boolean, found a string"},
        {R"({"include_encrypted_reasoning":null})",
         "invalid type for `include_encrypted_reasoning`: expected a boolean, found null"},
        {R"({"ignored_parameters":"seed"})",
         "invalid type for `ignored_parameters`: expected an array of strings, found a string"},
        {R"({"ignored_parameters":["seed",1]})",
         "invalid type for `ignored_parameters`: expected a string, found an integer"},
        {"[null, 1]", "invalid type for `parallel_tool_calls`: expected a boolean, found an integer"},
        {"[1,true,1,1,1,[],1,1,1,1,false,1]", "invalid length 12, expected at most 11 elements"},
        {"\"envelope\"", "invalid type: expected a Responses envelope, found a string"},
        {"null", "invalid type: expected a Responses envelope, found null"},
        {R"({"tools":[],"tools":null})", "duplicate key `tools`"},
        {"{} x", ""},
        {"{", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        auto read = read_envelope_text(c.text);
        ASSERT_FALSE(read.has_value()) << c.text;
        // An empty expected text matches any beginning, so for trailing text, an open brace and
        // empty input the check rests on the position in the message. Their wording belongs to the
        // JSON parser and is left open.
        if (c.error.starts_with("duplicate") || c.error.empty()) {
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
            EXPECT_NE(read.error().find(" at line "), std::string::npos) << read.error();
        } else {
            EXPECT_EQ(read.error(), c.error) << c.text;
        }
    }
    // The tree reader: a value that is neither an object nor an array.
    auto number = read_envelope(bj::value(3));
    // This entry point gets a parsed value, so there is no position to report. Its text follows
    // the same pattern as that of the text reader.
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error(), "invalid type: expected a Responses envelope, found an integer");
}

// Takes the frames that open the stream and the one that ends it, since these carry a whole
// response object. All of them must show the same envelope.
TEST(ResponsesEnvelopeReflection, EveryResponseObjectRepeatsTheEnvelope) {
    auto envelope = read_envelope_text(
        R"({"metadata":{"user":"u1"},"parallel_tool_calls":false,"temperature":0.7,"top_p":null,"reasoning":{"effort":"low","summary":"auto"},"ignored_parameters":["seed","top_k"],"tool_choice":"required","tools":[{"type":"function","name":"f","parameters":{}}],"max_output_tokens":128,"previous_response_id":"resp_0"})");
    ASSERT_TRUE(envelope.has_value());
    Harness h(*envelope);
    auto frames = h.start();
    // Only the last frame of the completion is kept. No text or usage was fed, so output is still
    // [] and usage null there, which lets one expected string serve for the opening and the final
    // frames.
    frames.push_back(h.feed(completed()).back());
    // Starts at instructions because the members before it are not part of this check. The two
    // closing braces end the response and the event around it. The ignored parameters come last
    // under their own key, away from the place they have in fields().
    const std::string reflected =
        R"("instructions":null,"metadata":{"user":"u1"},"model":"gpt-test","output":[],"parallel_tool_calls":false,"temperature":0.7,"top_p":null,"reasoning":{"effort":"low","summary":"auto"},"tool_choice":"required","tools":[{"type":"function","name":"f","parameters":{}}],"max_output_tokens":128,"previous_response_id":"resp_0","usage":null,"x-quorvane-ignored-parameters":["seed","top_k"]}})";
    for (const auto& f : frames) {
        // The search prints the whole frame when it fails. The check below is the stricter one:
        // nothing may follow the envelope but the blank line that ends the frame.
        EXPECT_NE(f.find(reflected), std::string::npos) << f;
        EXPECT_TRUE(f.ends_with(reflected + "\n\n"));
    }
    // Without ignored parameters the disclosure key is absent.
    Harness plain;
    // The first frame stands for the rest here. With an empty list the key is left out, not
    // written as an empty array.
    EXPECT_EQ(plain.start()[0].find("x-quorvane-ignored-parameters"), std::string::npos);
}

}  // namespace
}  // namespace qvn::responses_test
