// Beginning a capture: the request reader and its refusals, the raw context text for wide
// numbers, string trimming and the bounding passes with their placeholders.
#include "capture/record/bounds.hpp"
#include "capture/record/budget.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

#include <gtest/gtest.h>

namespace qvn::capture {
namespace {

namespace bj = boost::json;

const std::string kScope = R"({"organization_id":"o","identity_id":"i","application_id":"a"})";
const std::string kContext = R"({"schema_version":1,"request":{"messages":[]}})";

// Builds the object form with the context inserted as raw text, so odd spacing and wide numbers
// survive. The extra text follows directly after the context and must bring its own leading comma.
std::string request_text(std::string_view context = kContext, std::string_view extra = "") {
    return R"({"request_id":"r1","scope":)" + kScope + R"(,"protocol":"chat_completions","context":)" +
           std::string(context) + std::string(extra) + "}";
}

TEST(CaptureRequestReader, AcceptsTheObjectAndArrayForms) {
    auto read = bounds::read_request(request_text());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->request_id, "r1");
    EXPECT_EQ(read->scope.application_id, "a");
    EXPECT_EQ(read->protocol, record::Protocol::chat_completions);
    EXPECT_FALSE(read->model_id);
    // kContext is written without spaces, so the parsed context must give back exactly the same
    // text.
    EXPECT_EQ(encode::compact_json(*read->context), kContext);

    // The array form goes by position: request id, scope, protocol, model id, context. The scope
    // is an array as well, in the order organization, identity, application, and the protocol is
    // given as a one-member object.
    auto array = bounds::read_request(R"(["r2",["o","i","a"],{"messages":null},"m",{}])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->protocol, record::Protocol::messages);
    EXPECT_EQ(array->model_id, std::optional<std::string>("m"));

    // A null model id reads as none. The context here is the plain number 1: it has to be an
    // object only when a wide number calls for its raw text.
    auto null_model = bounds::read_request(R"(["r3",["o","i","a"],"responses",null,1])");
    ASSERT_TRUE(null_model);
    EXPECT_FALSE(null_model->model_id);
}

TEST(CaptureRequestReader, RefusesEverythingElse) {
    // Nearly every row spoils one thing in an otherwise valid request: an unknown, repeated or
    // absent member, a wrong type, an unknown protocol, text after the end. The array form needs
    // exactly five elements, so four and six are both refused and an absent model has to be
    // written as null.
    const std::vector<std::string> refused = {
        request_text(kContext, R"(,"extra":1)"),
        request_text(kContext, R"(,"request_id":"again")"),
        request_text() + " x",
        R"({"request_id":"r1","scope":)" + kScope + R"(,"protocol":"chat_completions"})",
        request_text(kContext, R"(,"model_id":5)"),
        R"({"request_id":"r1","scope":)" + kScope + R"(,"protocol":"chat","context":{}})",
        R"({"request_id":"r1","scope":{"organization_id":"o","identity_id":"i"},"protocol":"responses","context":{}})",
        R"({"request_id":"r1","scope":{"organization_id":"o","identity_id":"i","application_id":"a","x":"y"},)"
        R"("protocol":"responses","context":{}})",
        R"({"request_id":"r1","scope":["o","i"],"protocol":"responses","context":{}})",
        R"({"request_id":"r1","scope":)" + kScope + R"(,"protocol":{"responses":1},"context":{}})",
        R"(["r2",["o","i","a"],"messages","m"])",
        R"(["r2",["o","i","a"],"messages","m",{},6])",
        R"({"request_id":7,"scope":)" + kScope + R"(,"protocol":"responses","context":{}})",
        "[]",
        "",
    };
    for (const auto& text : refused) EXPECT_FALSE(bounds::read_request(text)) << text;
    // A one-member object naming the protocol with a null value is a protocol too.
    EXPECT_TRUE(bounds::read_request(R"({"request_id":"r1","scope":)" + kScope +
                                     R"(,"protocol":{"responses":null},"context":{}})"));
}

TEST(CaptureRequestReader, WideNumbersKeepTheContextTextAsTheHostWroteIt) {
    // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The uneven
    // spaces are deliberate input: the text has to come back with them, which a context parsed and
    // written again would not do.
    const std::string context = R"({"schema_version":1, "request":{"n": 18446744073709551616 }})";
    auto read = bounds::read_request(request_text(context));
    ASSERT_TRUE(read);
    const auto& object = read->context->get_object();
    ASSERT_TRUE(object.contains("source_json"));
    EXPECT_EQ(object.at("source_json").get_string(), context);
    // schema_version and request are still there, and source_json is the third member.
    EXPECT_EQ(object.size(), 3u);

    // A source text the host already gave is kept; a context that is not an object is refused.
    auto given = bounds::read_request(request_text(R"({"source_json":"mine","n":1e40})"));
    ASSERT_TRUE(given);
    EXPECT_EQ(given->context->get_object().at("source_json").get_string(), "mine");
    // An array has no member in which the raw text could be kept, so the request is refused
    // instead of losing digits silently.
    EXPECT_FALSE(bounds::read_request(request_text("[1e40]")));
    // The raw text comes from the object form only.
    EXPECT_FALSE(bounds::read_request(R"(["r2",["o","i","a"],"messages",null,{"n":1e40}])"));
}

TEST(CaptureContextSource, TakesTheContextMemberRaw) {
    // The inner "context" belongs to a nested object and has to be passed over. The result keeps
    // the inner space and the spelling 1.0e1, but not the blanks around the value.
    EXPECT_EQ(bounds::context_source(R"( {"a":[1,{"context":2}], "context" :  {"x": 1.0e1} , "z":null} )"),
              R"({"x": 1.0e1})");
    EXPECT_EQ(bounds::context_source(R"({"context":123,"b":"c"})"), "123");
    // No text is returned when the member is absent or given twice, when something follows the
    // object, when the top level is an array or when the object is not closed. A repeated member
    // is refused because either value could be the one meant.
    EXPECT_FALSE(bounds::context_source(R"({"a":1})"));
    EXPECT_FALSE(bounds::context_source(R"({"context":1,"context":2})"));
    EXPECT_FALSE(bounds::context_source(R"({"context":1} x)"));
    EXPECT_FALSE(bounds::context_source(R"([1])"));
    EXPECT_FALSE(bounds::context_source(R"({"context":1)"));
}

TEST(CaptureStringLeaves, LongStringsWithTheirPointers) {
    const std::string long_text(4097, 'x');
    bj::value value = bj::object{{"a/b", bj::array{"short", long_text}}, {"m~n", long_text + "y"}, {"s", long_text}};
    std::vector<std::pair<std::uint64_t, std::string>> leaves;
    std::string pointer;
    // The pointer is a working buffer that starts out empty and grows on the way down. Leaves are
    // appended in document order with their length in bytes, without the JSON quotes.
    bounds::string_leaves(value, pointer, leaves);
    ASSERT_EQ(leaves.size(), 3u);
    // Paths are JSON Pointers: a slash inside a key is written ~1 and a tilde ~0, and array
    // elements go by index. The short string at index 0 is not listed, yet the long one after it
    // keeps index 1.
    EXPECT_EQ(leaves[0], (std::pair<std::uint64_t, std::string>{4097, "/a~1b/1"}));
    EXPECT_EQ(leaves[1], (std::pair<std::uint64_t, std::string>{4098, "/m~0n"}));
    EXPECT_EQ(leaves[2], (std::pair<std::uint64_t, std::string>{4097, "/s"}));
}

TEST(CaptureTrimStrings, LongestFirstToCharacterBoundaries) {
    // "é" is two bytes: a cut that would split it keeps one byte less.
    std::string accented;
    while (accented.size() < 9000) accented += "\xC3\xA9";
    bj::value value = bj::array{std::string(6000, 'a'), accented, "tiny"};
    const std::uint64_t size = budget::json_bytes(value);
    // Takes the target size and the current size, and returns how many strings were cut and the
    // size afterwards. Both long strings could be cut, but the 9000-byte one goes first and is
    // enough on its own.
    auto [cut, after] = bounds::trim_strings(value, size - 3000, size);
    EXPECT_EQ(cut, 1u);
    EXPECT_EQ(after, budget::json_bytes(value));
    // Keeping 5936 bytes and adding the 36-byte marker saves 9000 - 5972 = 3028 bytes, a little
    // more than the 3000 asked for; the 64 bytes set aside leave room for the marker.
    EXPECT_LE(after, size - 3000);
    const auto& first = value.get_array()[1].get_string();
    // keep = 9000 - 3000 - 64 = 5936, an even offset: a boundary.
    EXPECT_EQ(std::string_view(first).substr(5936), " [truncated for capture: 3064 bytes]");
    EXPECT_EQ(value.get_array()[0].get_string().size(), 6000u);

    bj::value odd = bj::array{accented};
    const std::uint64_t odd_size = budget::json_bytes(odd);
    // Asking for one byte more moves the cut to an odd offset. The marker names the bytes really
    // removed, 9000 - 5934 = 3066, and not the number first worked out.
    auto [odd_cut, odd_after] = bounds::trim_strings(odd, odd_size - 3001, odd_size);
    EXPECT_EQ(odd_cut, 1u);
    // keep = 9000 - 3001 - 64 = 5935 lies inside a character: 5934 bytes are kept.
    EXPECT_EQ(std::string_view(odd.get_array()[0].get_string()).substr(5934), " [truncated for capture: 3066 bytes]");
    EXPECT_EQ(odd_after, budget::json_bytes(odd));

    // Nothing over the target: nothing changes. Never below 4,096 bytes kept.
    bj::value fits = bj::array{std::string(5000, 'q')};
    // 5004 is the size of the array: 5000 characters, two quotes and two brackets.
    EXPECT_EQ(bounds::trim_strings(fits, 100000, 5004), (std::pair<std::uint64_t, std::uint64_t>{0, 5004}));
    auto [floor_cut, floor_after] = bounds::trim_strings(fits, 10, 5004);
    EXPECT_EQ(floor_cut, 1u);
    // A target of 10 is out of reach, as 4,096 bytes are kept whatever the target is. The pass
    // then returns a size above the target, so a caller has to compare the two and not take the
    // target as met.
    EXPECT_GT(floor_after, 10u);
    EXPECT_TRUE(std::string_view(fits.get_array()[0].get_string()).starts_with(std::string(4096, 'q') + " [trunc"));
}

TEST(CapturePlaceholders, ExactTexts) {
    // The arguments are the number of messages and their size in bytes. Both placeholders are a
    // list with one message-like object, so whatever reads the messages still finds an array.
    EXPECT_EQ(encode::compact_json(bounds::first_placeholder(3, 5000000)),
              R"([{"role":"system","truncated":true,"content":"[3 messages (5000000 bytes) not captured: over the )"
              R"(4 MiB cap even with every string truncated]"}])");
    EXPECT_EQ(encode::compact_json(bounds::last_placeholder(0, 12)),
              R"([{"role":"system","truncated":true,"content":"[0 messages (12 bytes) not captured: over capture limit]"}])");
}

record::Request request_with(bj::value context) {
    record::Request request;
    request.request_id = "r";
    request.scope = {"o", "i", "a"};
    // The context is held by a shared pointer, so a test can keep a second copy of the pointer and
    // see whether bounding replaced the context or changed it in place.
    request.context = std::make_shared<bj::value>(std::move(context));
    return request;
}

// The reference points into the context the request holds now, so it must not be used after
// another bound_request() on it. at() throws if no limits were recorded.
const bj::object& limits_of(const record::Request& request) {
    return request.context->get_object().at("capture_limits").get_object();
}

TEST(CaptureBoundRequest, LongMessageStringsAreCutFirst) {
    bj::array messages;
    // Five strings of 1,000,000 bytes exceed the 4 MiB cap by roughly 806,000 bytes. One string
    // can give up that much and still keep its 4,096, which is why a single cut is expected below.
    for (int i = 0; i < 5; ++i) messages.emplace_back(bj::object{{"role", "user"}, {"content", std::string(1000000, 'm')}});
    auto request = request_with(bj::object{{"schema_version", 1},
                                           {"request", bj::object{{"messages", messages}}},
                                           {"source_json", "{}"}});
    const std::uint64_t messages_bytes = budget::json_bytes(messages);
    const auto shared = request.context;
    const std::uint64_t size = bounds::bound_request(request, true, 8388608);
    EXPECT_EQ(size, record::Request::json_bytes(request));
    EXPECT_NE(request.context, shared);  // the shared context was copied, not changed
    EXPECT_EQ(shared->get_object().at("request").at("messages").get_array()[0].at("content").get_string().size(),
              1000000u);
    // messages_bytes is the size before the cut. source_json goes as soon as messages are cut,
    // even though the whole request is well under the 8388608 limit.
    const auto& limits = limits_of(request);
    EXPECT_EQ(encode::compact_json(limits),
              R"({"messages_truncated":true,"messages_bytes":)" + std::to_string(messages_bytes) +
                  R"(,"messages_truncated_strings":1,"messages_dropped":0,"source_json_omitted":true})");
    EXPECT_FALSE(request.context->get_object().contains("source_json"));
    EXPECT_LE(budget::json_bytes(request.context->get_object().at("request").at("messages")), bounds::kMessageCap);
}

TEST(CaptureBoundRequest, ShortStringsOverTheCapBecomeTheFirstPlaceholder) {
    bj::array messages;
    // 1300 strings of 4000 bytes make over 5,200,000 bytes, above the cap, but none is longer than
    // the 4,096 bytes that trimming keeps. Nothing can be cut, so the whole list gives way to the
    // placeholder.
    for (int i = 0; i < 1300; ++i) messages.emplace_back(bj::object{{"role", "user"}, {"content", std::string(4000, 's')}});
    const std::uint64_t messages_bytes = budget::json_bytes(messages);
    bj::array tools{bj::object{{"name", "t"}, {"parameters", bj::object{{"x", std::string(4200000, 'p')}}}}, 5};
    auto request = request_with(bj::object{{"schema_version", 1}, {"request", bj::object{{"messages", messages}, {"tools", tools}}}});
    bounds::bound_request(request, true, 8388608);
    const auto& body = request.context->get_object().at("request").get_object();
    EXPECT_EQ(encode::compact_json(body.at("messages")),
              encode::compact_json(bounds::first_placeholder(1300, messages_bytes)));
    // 4200008 is the 4,200,000 characters plus the 8 of the object around them, {"x":""}. The tool
    // keeps its name and loses only its parameters, and the element 5, which is no object, passes
    // through unchanged.
    EXPECT_EQ(encode::compact_json(body.at("tools")), R"([{"name":"t","parameters":{"truncated":true,"bytes":4200008}},5])");
    // No source_json_omitted here, because this request had no source_json to drop.
    EXPECT_EQ(encode::compact_json(limits_of(request)),
              R"({"messages_truncated":true,"messages_bytes":)" + std::to_string(messages_bytes) +
                  R"(,"messages_truncated_strings":0,"messages_dropped":1300,"tools_schemas_truncated":true})");
}

TEST(CaptureBoundRequest, FittingPassesAgainstTheLimit) {
    // Over the limit but under the cap: the whole-context pass cuts, the envelope goes, and the
    // last pass drops the list.
    bj::array messages;
    // About 120,000 bytes of messages: under the cap, so the first step leaves them alone, but far
    // over the limit of 20000. The 9000-byte model is the only string long enough to cut, and
    // cutting it cannot save enough.
    for (int i = 0; i < 40; ++i) messages.emplace_back(bj::object{{"content", std::string(3000, 'c')}});
    auto request = request_with(bj::object{{"schema_version", 1},
                                           {"request", bj::object{{"model", std::string(9000, 'x')}, {"messages", messages}}},
                                           {"source_json", "{}"}});
    const std::uint64_t size = bounds::bound_request(request, true, 20000);
    EXPECT_LE(size, 20000u);
    EXPECT_EQ(size, record::Request::json_bytes(request));
    const auto& context = request.context->get_object();
    EXPECT_EQ(encode::compact_json(context.at("schema_version")), "1");
    // Only messages is left: model was part of the envelope and went with it, although it had been
    // cut before.
    EXPECT_EQ(context.at("request").get_object().size(), 1u);
    const auto& limits = limits_of(request);
    EXPECT_EQ(limits.at("request_envelope_dropped"), true);
    EXPECT_EQ(limits.at("messages_dropped"), 40);
    EXPECT_EQ(limits.at("messages_truncated_strings"), 0);
    EXPECT_FALSE(context.contains("source_json"));
    EXPECT_NE(encode::compact_json(context.at("request").at("messages")).find("over capture limit"), std::string::npos);

    // Without truncation, or under the limit, nothing changes.
    auto untouched = request_with(bj::object{{"schema_version", 1}, {"request", bj::object{{"m", std::string(30000, 'x')}}}});
    const auto before = untouched.context;
    // First with truncation off, where even a context above the limit of 20000 is left alone, then
    // with it on and a limit of 100000 that the context meets. Comparing the pointers shows that
    // no copy was made either; the size is returned in both cases.
    EXPECT_EQ(bounds::bound_request(untouched, false, 20000), record::Request::json_bytes(untouched));
    EXPECT_EQ(untouched.context, before);
    EXPECT_EQ(bounds::bound_request(untouched, true, 100000), record::Request::json_bytes(untouched));
    EXPECT_EQ(untouched.context, before);

    // The whole-context pass alone can be enough.
    auto one_string = request_with(bj::object{{"schema_version", 1}, {"request", bj::object{{"m", std::string(30000, 'x')}}}});
    // The one string of 30000 bytes can give up the 10000 or so that are needed. This pass records
    // its count in the context itself, and capture_limits is absent because neither the messages
    // nor the envelope were touched.
    EXPECT_LE(bounds::bound_request(one_string, true, 20000), 20000u);
    EXPECT_EQ(one_string.context->get_object().at("context_truncated_strings"), 1);
    EXPECT_FALSE(one_string.context->get_object().contains("capture_limits"));
}

}  // namespace
}  // namespace qvn::capture
