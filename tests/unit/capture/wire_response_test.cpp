// Captured wire responses decoded into the record's response, and host relays decoded into
// the record's transport: source texts, NUL rules, shortening under the limit, and markers.
#include "capture/record/budget.hpp"
#include "capture/record/relay.hpp"
#include "capture/record/response.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace qvn::capture {
namespace wire_response_test {

namespace bj = boost::json;
using response::WireResponse;

const std::string kFffd = "\xEF\xBF\xBD";

// The 4 MiB budget is far above what these cases write, so it never cuts the text. The substr call
// drops the leading "response": key, which is 11 characters, and leaves the bare object to
// compare. Output shorter than that prefix would make substr throw rather than give a wrong match.
std::string written(const record::Response& response) {
    budget::Limited out(1 << 22);
    budget::Writer writer(out);
    record::write_response(writer, response, true);
    return std::string(out.view().substr(std::string_view(R"("response":)").size()));
}

// The limit, truncated, client_disconnected and spill fields keep their defaults here. A case that
// needs one of them sets it on the returned value before moving it into decode.
WireResponse wire(std::string body, bool sse, std::uint16_t status = 200) {
    WireResponse out;
    out.body = std::move(body);
    out.sse = sse;
    out.status = status;
    return out;
}

TEST(CaptureWireResponse, JsonBodies) {
    struct Case {
        std::string name;
        WireResponse wire;
        std::optional<std::string> json;
    };
    auto truncated = wire("{}", false);
    truncated.truncated = true;
    auto gone = wire("{}", false);
    gone.client_disconnected = true;
    // The limit covers the whole encoded response, not just the body. The body is 18 bytes, but
    // {"kind":"json","status":200,"body":...,"source_json":null} around it brings the total to 73,
    // so 72 refuses the response and 73 accepts it.
    auto over = wire(R"({"a":"0123456789"})", false);
    over.limit = 72;
    auto fits = wire(R"({"a":"0123456789"})", false);
    fits.limit = 73;
    std::vector<Case> cases;
    // Source text is kept only when the parsed value cannot reproduce it. Here the extra spaces
    // are lost without trace and source_json stays null.
    cases.push_back({"plain", wire(R"( {"ok": true} )", false), R"({"kind":"json","status":200,"body":{"ok":true},"source_json":null})"});
    cases.push_back({"error status", wire(R"({"error":{"message":"x"}})", false, 500),
                     R"({"kind":"json","status":500,"body":{"error":{"message":"x"}},"source_json":null})"});
    // 18446744073709551616 is 2^64, one past the largest unsigned 64-bit integer, so it parses as
    // a double and loses its exact digits. source_json then holds the body as received, including
    // the trailing newline.
    cases.push_back({"wide number", wire("{\"n\": 18446744073709551616}\n", false),
                     R"({"kind":"json","status":200,"body":{"n":1.8446744073709552e19},"source_json":"{\"n\": 18446744073709551616}\n"})"});
    cases.push_back({"nul", wire(R"({"s":"a\u0000"})", false),
                     "{\"kind\":\"json\",\"status\":200,\"body\":{\"s\":\"a" + kFffd +
                         R"("},"source_json":"{\"s\":\"a\\u0000\"}"})"});
    // A plain JSON body has no partial form: text that does not parse, a cut body, a departed
    // client and a size over the limit all give an empty result. Event streams differ, since they
    // decode with flags or are shortened.
    cases.push_back({"not json", wire("nope", false), std::nullopt});
    cases.push_back({"truncated", std::move(truncated), std::nullopt});
    cases.push_back({"client gone", std::move(gone), std::nullopt});
    cases.push_back({"over the limit", std::move(over), std::nullopt});
    cases.push_back({"exactly the limit", std::move(fits), R"({"kind":"json","status":200,"body":{"a":"0123456789"},"source_json":null})"});
    for (auto& c : cases) {
        auto decoded = WireResponse::decode(std::move(c.wire));
        ASSERT_EQ(decoded.has_value(), c.json.has_value()) << c.name;
        if (decoded) {
            EXPECT_EQ(written(*decoded), *c.json) << c.name;
        }
    }
}

TEST(CaptureWireResponse, EventStreams) {
    // Each data text becomes one array element. [DONE] is not JSON, so it is stored as a string.
    // One inexact frame is enough to keep source text for the whole list, and that text is a JSON
    // array built from the frames rather than the raw event stream.
    auto decoded = WireResponse::decode(
        wire("data: {\"a\":1}\n\ndata: {\"n\":18446744073709551616}\n\ndata: [DONE]\n\n", true));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(written(*decoded),
              R"({"kind":"sse","status":200,"frames":[{"a":1},{"n":1.8446744073709552e19},"[DONE]"],"truncated":false,)"
              R"("client_disconnected":false,"source_json":"[{\"a\":1},{\"n\":18446744073709551616},\"[DONE]\"]"})");

    auto nul = WireResponse::decode(wire("data: \"x\\u0000\"\n\n", true));
    ASSERT_TRUE(nul);
    EXPECT_EQ(written(*nul), "{\"kind\":\"sse\",\"status\":200,\"frames\":[\"x" + kFffd +
                                 R"("],"truncated":false,"client_disconnected":false,"source_json":"[\"x\\u0000\"]"})");

    // A cut or abandoned stream is decoded with its flags.
    auto cut = wire("data: 1\n\ndata: 2", true);
    cut.truncated = true;
    cut.client_disconnected = true;
    auto flags = WireResponse::decode(std::move(cut));
    ASSERT_TRUE(flags);
    // The second data line has no blank line after it, so it never completes a frame and only 1
    // remains. Both numbers are exact, which is why source_json is null.
    EXPECT_EQ(written(*flags),
              R"({"kind":"sse","status":200,"frames":[1],"truncated":true,"client_disconnected":true,"source_json":null})");
}

TEST(CaptureWireResponse, StreamsAreHalvedUntilTheyFit) {
    const std::string body = "data: 11111\n\ndata: 22222\n\ndata: 33333\n\ndata: 44444\n\ndata: 55555\n\n";
    // Frames of five bytes: n frames take 104 + 5n + (n - 1) bytes, one less once "truncated" is true.
    struct Case {
        std::size_t limit;
        std::optional<std::string> frames;
        bool truncated;
    };
    // The frame count is halved with integer division, 5 to 2 to 1 to 0, instead of searching for
    // the longest fit. At 132 bytes four frames would need 126 and would fit, yet two are kept.
    // Two frames take 114 bytes, one takes 108 and none takes 103, so a limit of 102 leaves no
    // valid form and decode gives nothing.
    for (const auto& c : std::vector<Case>{
             {133, "[11111,22222,33333,44444,55555]", false},
             {132, "[11111,22222]", true},
             {114, "[11111,22222]", true},
             {113, "[11111]", true},
             {108, "[11111]", true},
             {107, "[]", true},
             {103, "[]", true},
             {102, std::nullopt, false},
         }) {
        auto w = wire(body, true);
        w.limit = c.limit;
        auto decoded = WireResponse::decode(std::move(w));
        ASSERT_EQ(decoded.has_value(), c.frames.has_value()) << c.limit;
        if (!decoded) continue;
        const auto& sse = std::get<record::SseResponse>(decoded->kind);
        EXPECT_EQ(encode::compact_json(bj::value(sse.frames)), *c.frames) << c.limit;
        EXPECT_EQ(sse.truncated, c.truncated) << c.limit;
        // Measures the response after shortening, so the count includes the changed truncated flag
        // and the commas that remain.
        EXPECT_LE(record::Response::json_bytes(*decoded), c.limit);
    }
    // Shortening keeps the received frames' source text for the frames that remain.
    auto w = wire("data: {\"n\":18446744073709551616}\n\ndata: 2\n\ndata: 3\n\n", true);
    // With its source text the full response takes 167 bytes, two over the limit. Halving three
    // frames gives one, which takes 158. The source text has to shrink along with the frames,
    // otherwise it would describe frames that are no longer there.
    w.limit = 165;
    auto decoded = WireResponse::decode(std::move(w));
    ASSERT_TRUE(decoded);
    const auto& sse = std::get<record::SseResponse>(decoded->kind);
    EXPECT_EQ(sse.frames.size(), 1u);
    EXPECT_EQ(sse.source_json, std::optional<std::string>(R"([{"n":18446744073709551616}])"));
}

TEST(CaptureWireResponse, SpilledBodiesAreNotRead) {
    auto w = wire("not read", true, 201);
    // The spill pointer only has to be non-null to select the spilled form. It points at the local
    // wire value, which the shared_ptr must not free, so the deleter does nothing. The test holds
    // only while decode never looks inside the file object.
    w.spill = std::shared_ptr<spill::SpillFile>(reinterpret_cast<spill::SpillFile*>(&w), [](spill::SpillFile*) {});
    w.truncated = true;
    // A limit of zero would refuse any inline response. Decoding still succeeds, which shows that
    // the size check is not applied once the body has been spilled.
    w.limit = 0;
    auto decoded = WireResponse::decode(std::move(w));
    ASSERT_TRUE(decoded);
    const auto* spilled = std::get_if<record::SpilledResponse>(&decoded->kind);
    ASSERT_TRUE(spilled);
    EXPECT_EQ(spilled->status, 201);
    EXPECT_TRUE(spilled->sse);
    EXPECT_TRUE(spilled->truncated);
    EXPECT_FALSE(spilled->client_disconnected);
}

TEST(CaptureRelayMetadata, StrictReader) {
    auto read = relay::Metadata::read(
        R"({"wire_request":{"method":"POST"},"headers":[["a","b"],["c","d"]],"timing":{"t":1},"relay_completed":true,"client_disconnected":false})");
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(encode::compact_json(*read->wire_request), R"({"method":"POST"})");
    ASSERT_EQ(read->headers.size(), 2u);
    EXPECT_EQ(read->headers[1], (std::pair<std::string, std::string>{"c", "d"}));
    EXPECT_TRUE(read->relay_completed);

    // The same record can arrive as an array with the fields in fixed order: wire request,
    // headers, timing, relay completed, client disconnected. A null wire request reads as absent,
    // while a null timing is kept as a value.
    auto array = relay::Metadata::read(R"([null,[],null,false,true])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_FALSE(array->wire_request);
    EXPECT_TRUE(array->timing.is_null());
    EXPECT_TRUE(array->client_disconnected);
    // The wire request is the one key an object may leave out. The rejected texts below show that
    // headers and timing are required.
    EXPECT_TRUE(relay::Metadata::read(R"({"headers":[],"timing":0,"relay_completed":false,"client_disconnected":false})"));

    // Each text breaks one rule: an unknown key, a missing key, a wrong type, a header that is not
    // a pair of strings, a repeated key, text after the value, or an array with four or six
    // elements instead of five.
    for (const std::string text : {
             R"({"headers":[],"timing":0,"relay_completed":false,"client_disconnected":false,"x":1})",
             R"({"timing":0,"relay_completed":false,"client_disconnected":false})",
             R"({"headers":[],"relay_completed":false,"client_disconnected":false})",
             R"({"headers":[],"timing":0,"relay_completed":"yes","client_disconnected":false})",
             R"({"headers":[["a"]],"timing":0,"relay_completed":false,"client_disconnected":false})",
             R"({"headers":[["a","b","c"]],"timing":0,"relay_completed":false,"client_disconnected":false})",
             R"({"headers":[["a",1]],"timing":0,"relay_completed":false,"client_disconnected":false})",
             R"({"headers":{},"timing":0,"relay_completed":false,"client_disconnected":false})",
             R"({"headers":[],"headers":[],"timing":0,"relay_completed":false,"client_disconnected":false})",
             R"({"headers":[],"timing":0,"relay_completed":false,"client_disconnected":false} 1)",
             R"([null,[],null,false])",
             R"([null,[],null,false,true,1])",
         }) {
        EXPECT_FALSE(relay::Metadata::read(text)) << text;
    }
}

// The wire request is JSON text spliced in without quoting, so callers can pass an object, a
// quoted string or null. The header, timing and flags are fixed, and the tests below rely on those
// exact values.
relay::Relay make_relay(std::string_view wire_request, std::string body) {
    auto metadata = relay::Metadata::read(R"({"wire_request":)" + std::string(wire_request) +
                                          R"(,"headers":[["x-a","1"]],"timing":{"ms":5},"relay_completed":true,"client_disconnected":false})");
    EXPECT_TRUE(metadata);
    return relay::Relay{std::move(*metadata), std::move(body)};
}

TEST(CaptureRelayDecode, BodyKindsAndMarkers) {
    struct Case {
        std::string wire_request;
        std::string body;
        bool dropped_for_memory;
        std::string transport_wire_request;
    };
    // Body members are added only when the wire request is an object; a string or null passes
    // through unchanged and the body is left out. The 0xFF byte is written as a separate literal
    // because "\xFFA" would read the A as another hex digit. Since that byte is not valid UTF-8,
    // the body becomes text with U+FFFD in its place.
    for (const auto& c : std::vector<Case>{
             {R"({"m":"POST"})", "{}", false, R"({"m":"POST","body_kind":"json","body":{}})"},
             {R"({"m":"POST"})", "", false, R"({"m":"POST","body_kind":"empty","body":null})"},
             {R"({"m":"POST"})", "\xFF" "A", false, "{\"m\":\"POST\",\"body_kind\":\"text\",\"body\":\"" + kFffd + "A\"}"},
             {R"({"m":"POST"})", R"({"n":18446744073709551616})", false,
              R"({"m":"POST","body_source_json":"{\"n\":18446744073709551616}","body_kind":"json","body":{"n":1.8446744073709552e19}})"},
             {R"({"m":"POST"})", "{}", true, R"({"m":"POST","truncated":true,"body_kind":"dropped","body":null})"},
             {R"("just text")", "{}", false, R"("just text")"},
             {"null", "{}", false, "null"},
         }) {
        auto relay = make_relay(c.wire_request, c.body);
        // Dropping must happen before decode, which then reports the kind as dropped with a null
        // body, even though the body was valid JSON.
        if (c.dropped_for_memory) relay::Relay::drop_body_for_memory(relay);
        auto transport = relay::Relay::decode(std::move(relay));
        EXPECT_EQ(encode::compact_json(transport),
                  R"({"wire_request":)" + c.transport_wire_request +
                      R"(,"headers":[["x-a","1"]],"timing":{"ms":5},"relay_completed":true,"client_disconnected":false})")
            << c.body;
    }
}

TEST(CaptureRelayDecode, LargeBodiesAreDroppedAndNulsReplaced) {
    // The string alone is 3.5 MiB, and the 2^64 number forces the source text to be kept as well,
    // so the body would be carried twice. Decoding drops both copies and leaves the markers.
    auto relay = make_relay(R"({"m":"POST"})", R"({"n":18446744073709551616,"s":")" + std::string(3670016, 'b') + "\"}");
    auto transport = relay::Relay::decode(std::move(relay));
    EXPECT_EQ(encode::compact_json(transport.at("wire_request")),
              // Removing the source text moves the last member ("body") into its place.
              R"({"m":"POST","body":null,"body_kind":"dropped","truncated":true})");

    auto metadata = relay::Metadata::read(
        R"({"wire_request":null,"headers":[["n\u0000","v\u0000"]],"timing":0,"relay_completed":true,"client_disconnected":true})");
    ASSERT_TRUE(metadata);
    auto with_nul = relay::Relay::decode(relay::Relay{std::move(*metadata), "{}"});
    EXPECT_EQ(encode::compact_json(with_nul.at("headers")), "[[\"n" + kFffd + "\",\"v" + kFffd + "\"]]");
}

TEST(CaptureRelaySize, FixedPartValuesHeadersAndBody) {
    auto relay = make_relay(R"({"m":"POST"})", "12345");
    // 200 + wire request (448 + 1 + 4) + timing (448 + 2) + header (48 + 3 + 1) + body.
    EXPECT_EQ(relay::Relay::size(relay), 200u + 453 + 450 + 52 + 5);
}

}  // namespace
}  // namespace qvn::capture
