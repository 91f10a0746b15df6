// Splitting a record into a head and part files: reference keys, the message list part, spilled
// responses turned into JSON bodies and frames parts, the relayed request body, and the two
// extraction passes under the record limit.
#include "capture/record/split.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_capture_sink.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <unistd.h>

namespace qvn::capture::split {
namespace split_record_test {

namespace fs = std::filesystem;
namespace bj = boost::json;

// Gives each test its own store and directory. The directory is a plain path here, so the
// destructor body has to release the store and then delete the files, in that order.
struct SplitFixture {
    explicit SplitFixture(std::uint64_t threshold = 8'192) {
        std::string pattern = (fs::temp_directory_path() / "split-test-XXXXXX").string();
        directory = ::mkdtemp(pattern.data());
        // The budget of 1 << 26 bytes is repeated in the last test of this file, which fills it
        // up, so the two must change together.
        store = *spill::SpillStore::start(spill::Configuration{directory.string(), 1 << 26, 1 << 26, 1 << 20, threshold});
    }
    ~SplitFixture() {
        store.reset();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
    // A spill file written by the store's writer, as the tap leaves it.
    std::shared_ptr<spill::SpillFile> spilled(const std::string& body, bool truncated = false) {
        auto stream = spill::SpillStream::start(*store);
        stream->write(std::make_shared<const std::string>(body));
        auto file = stream->finish();
        // The file handle is available before its bytes are known to be written. Waiting here
        // means that callers get a finished file and that no write is still running when a test
        // damages the directory or measures the budget.
        EXPECT_TRUE(file->wait(10));
        // As the writer marks a body some of whose bytes never reached the file.
        if (truncated) file->truncation_mark.store(true);
        return file;
    }
    fs::path directory;
    std::shared_ptr<spill::SpillStore> store;
};

std::string contents(const Part& part) {
    std::ifstream in(part.file->path(), std::ios::binary);
    std::stringstream text;
    // Streaming an empty file sets the fail bit on text, but str() still returns an empty string,
    // so empty parts compare correctly.
    text << in.rdbuf();
    return text.str();
}

// The parse result is dereferenced unchecked, so the context passed in must be valid JSON.
record::Record record_with_context(std::string_view context) {
    auto record = test::capture_record("req-1");
    record.request.context = std::make_shared<bj::value>(*json::parse(context));
    return record;
}

// Returns a copy, so the object outlives the temporary parse result it came from.
bj::object head_of(const SplitRecord& split) { return json::parse(split.head)->get_object(); }

TEST(SplitRecord, KeysHaveThePrefixAndDifferEveryTime) {
    const std::regex form(R"(\$quorvane_capture_part_[0-9a-f]{24})");
    // A set drops duplicates, so a size of 100 at the end means that no two keys were equal,
    // although each call had the same argument.
    std::set<std::string> keys;
    for (int i = 0; i < 100; ++i) {
        auto key = reference_key("same-request");
        EXPECT_TRUE(std::regex_match(key, form)) << key;
        keys.insert(key);
    }
    EXPECT_EQ(keys.size(), 100U);
}

TEST(SplitRecord, ContextWithoutMessages) {
    struct Case {
        std::string in;
        std::string out;
    };
    // Only "messages" directly inside a top-level "request" object is removed. Arrays, null, a
    // "request" that is a plain string and a "request" nested under another member pass through
    // unchanged, and the remaining members keep their order.
    const std::vector<Case> cases = {
        {R"("text")", R"("text")"},
        {R"([1,{"request":{"messages":[]}}])", R"([1,{"request":{"messages":[]}}])"},
        {"null", "null"},
        {R"({"request":"plain","x":1})", R"({"request":"plain","x":1})"},
        {R"({"request":{"messages":[1]}})", R"({"request":{}})"},
        {R"({"a":1,"request":{"model":"m","messages":[1],"stream":true},"b":{"request":{"messages":2}}})",
         R"({"a":1,"request":{"model":"m","stream":true},"b":{"request":{"messages":2}}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode::compact_json(context_without_messages(*json::parse(c.in))), c.out) << c.in;
    }
}

TEST(SplitRecord, TheMessageListMovesToPartZeroAtTheEndOfRequest) {
    SplitFixture fixture;
    auto record = record_with_context(
        R"({"schema_version":1,"request":{"model":"m","messages":[{"role":"user","content":"hi"}],"stream":true}})");
    // The variable may share the namespace's name because lookup of a name before :: ignores
    // variables.
    auto split = split::split(record, fixture.store, 1 << 20);
    ASSERT_TRUE(split);
    const auto head = head_of(*split);
    // The list stood between "model" and "stream", but its reference comes after both. The
    // expected text is built from split->key because the key differs on every split.
    EXPECT_EQ(encode::compact_json(head.at("request").at("context")),
              R"({"schema_version":1,"request":{"model":"m","stream":true,"messages":{")" + split->key + R"(":0}}})");
    ASSERT_EQ(split->parts.size(), 1U);
    EXPECT_EQ(contents(split->parts[0]), R"([{"role":"user","content":"hi"}])");
    EXPECT_EQ(head.at("schema_version"), 1);

    // An empty list is still a part; no list, no part.
    auto empty = split::split(record_with_context(R"({"request":{"messages":[]}})"), fixture.store, 1 << 20);
    ASSERT_TRUE(empty);
    // An empty list and an absent one stay distinguishable: the first leaves a reference to a part
    // holding [], the second leaves neither reference nor part.
    ASSERT_EQ(empty->parts.size(), 1U);
    EXPECT_EQ(contents(empty->parts[0]), "[]");
    auto none = split::split(record_with_context(R"({"request":{"model":"m"}})"), fixture.store, 1 << 20);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->parts.empty());
}

TEST(SplitRecord, AMessageListSpilledInTheBackgroundBecomesThePartAsItIs) {
    SplitFixture fixture;
    auto record = record_with_context(R"({"request":{"model":"m"}})");
    // The context holds no list here. The background job's file becomes part 0 byte for byte, and
    // split still adds the reference at the end of "request".
    auto pending = fixture.store->write_in_background(10, [](spill::BudgetWriter& writer) {
        return writer.write_all(R"([{"role":"user","content":"spilled"}])").has_value();
    });
    ASSERT_TRUE(pending);
    record.messages_part = *pending;
    auto split = split::split(record, fixture.store, 1 << 20);
    ASSERT_TRUE(split);
    ASSERT_EQ(split->parts.size(), 1U);
    EXPECT_EQ(contents(split->parts[0]), R"([{"role":"user","content":"spilled"}])");
    EXPECT_EQ(encode::compact_json(head_of(*split).at("request").at("context")),
              R"({"request":{"model":"m","messages":{")" + split->key + R"(":0}}})");

    // A slot that never resolves (or resolves without a file) fails the split.
    auto unresolved = record_with_context(R"({"request":{}})");
    // Nothing resolves this slot, so only the short Waits end the first split. Resolving it with a
    // null file afterwards covers the other way to have no list, and both fail rather than produce
    // a head without messages.
    unresolved.messages_part = std::make_shared<spill::PendingPart>();
    EXPECT_FALSE(split::split(unresolved, fixture.store, 1 << 20, Waits{0.05, 0.05}));
    unresolved.messages_part->resolve(nullptr);
    EXPECT_FALSE(split::split(unresolved, fixture.store, 1 << 20, Waits{0.05, 0.05}));
}

TEST(SplitRecord, ASpilledEventStreamBecomesOneFramesPart) {
    SplitFixture fixture;
    // Mixes CRLF and LF line ends and exercises the framing rules: "event", "id" and comment lines
    // leave no trace, several data lines of one event are joined by a newline, and an event
    // without its closing blank line is dropped.
    const std::string body =
        "event: message\r\n"
        "data: {\"a\": 1}\r\n"
        "\r\n"
        ": comment\n"
        "id: 7\n"
        "data: [DONE]\n"
        "\n"
        "data:[1,\n"
        "data:  2]\n"
        "\n"
        "data: not\n"
        "data: json\n"
        "\n"
        "data: lost at the end\n";
    // The values after the file are the status, whether it is an event stream, truncated and
    // client disconnected. They reappear in the converted response.
    record::SpilledResponse spilled{fixture.spilled(body), 200, true, false, true};
    Builder builder("k", fixture.store);
    auto response = convert_spilled(spilled, builder);
    ASSERT_TRUE(response);
    EXPECT_EQ(encode::compact_json(*response),
              R"({"kind":"sse","status":200,"frames":{"k":0},"truncated":false,"client_disconnected":true,"source_json":null})");
    ASSERT_EQ(builder.parts().size(), 1U);
    EXPECT_TRUE(builder.parts()[0].frames);
    // Each event becomes one line of compact JSON. "[1," and " 2]" join into valid JSON and are
    // stored as [1,2], while [DONE] and "not\njson" do not parse and are stored as JSON strings.
    // Their newlines stay escaped, so a frame cannot spread over two lines.
    EXPECT_EQ(contents(builder.parts()[0]), "{\"a\":1}\n\"[DONE]\"\n[1,2]\n\"not\\njson\"\n");

    // Lost (never finished in time): an empty frames part and truncated.
    auto lost = spill::new_file(fixture.store->shared());
    // The file is marked lost without any bytes written. The conversion must still succeed, and it
    // reports truncated although the flag passed in below is false.
    lost->lose();
    Builder other("k", fixture.store);
    auto empty = convert_spilled(record::SpilledResponse{lost, 200, true, false, false}, other);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->at("truncated"), true);
    EXPECT_EQ(other.parts()[0].size, 0U);

    // A truncated stream says so.
    Builder third("k", fixture.store);
    // The response's own truncated flag is false, so the true value in the result can only come
    // from the mark on the file.
    auto cut = convert_spilled(record::SpilledResponse{fixture.spilled("data: 1\n\n", true), 200, true, false, false}, third);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->at("truncated"), true);
    EXPECT_EQ(contents(third.parts()[0]), "1\n");
}

TEST(SplitRecord, ASpilledJsonBodyIsParsedOnlyWhenComplete) {
    // With a threshold of 8, "resp_1" (6 bytes) stays in the body and the 20-byte output text
    // moves to a part during the parse.
    SplitFixture fixture(8);
    // The newline is a separate literal because a raw string does not interpret escapes. White
    // space after the value must not count as a second value.
    const std::string body = R"({"id":"resp_1","output_text":"a string long enough"})" "\n";
    Builder builder("k", fixture.store);
    auto response = convert_spilled(record::SpilledResponse{fixture.spilled(body), 200, false, false, false}, builder);
    ASSERT_TRUE(response);
    EXPECT_EQ(encode::compact_json(*response),
              R"({"kind":"json","status":200,"body":{"id":"resp_1","output_text":{"k":0}},"source_json":null})");

    struct Case {
        std::string name;
        std::string body;
        bool truncated;
        bool disconnected;
    };
    // The first two cases reuse the body that was just accepted, so the flags alone cause the
    // refusal. An event stream differs: it is still converted when cut short or disconnected, and
    // carries the flags along.
    const std::vector<Case> refused = {
        {"truncated", body, true, false},
        {"client disconnected", body, false, true},
        {"second value", R"({"a":1} {"b":2})", false, false},
        {"not JSON", "nope", false, false},
    };
    for (const auto& c : refused) {
        Builder b("k", fixture.store);
        EXPECT_FALSE(convert_spilled(record::SpilledResponse{fixture.spilled(c.body), 200, false, c.truncated, c.disconnected}, b))
            << c.name;
    }
}

TEST(SplitRecord, AnUnconvertibleResponseNullsItsMembers) {
    SplitFixture fixture;
    auto record = record_with_context(R"({"request":{}})");
    // The flags claim a complete body, but the text ends inside a string, so it is the parse that
    // fails.
    record.response = record::Response{record::SpilledResponse{fixture.spilled("{\"cut"), 200, false, false, false}};
    record.provider_reasoning = "thinking";
    record.provider_reasoning_source_json = "\"thinking\"";
    record.provider_tool_calls_json = "[]";
    auto split = split::split(record, fixture.store, 1 << 20);
    ASSERT_TRUE(split);
    const auto head = head_of(*split);
    // A body that cannot be converted does not fail the split. The response becomes null together
    // with the reasoning and tool call members, while provider_reasoning_source_json keeps its
    // value.
    EXPECT_TRUE(head.at("response").is_null());
    EXPECT_TRUE(head.at("provider_reasoning").is_null());
    EXPECT_TRUE(head.at("provider_tool_calls_json").is_null());
    EXPECT_EQ(head.at("provider_reasoning_source_json"), "\"thinking\"");
}

TEST(SplitRecord, TheRelayedRequestBodyIsJsonOrText) {
    SplitFixture fixture;
    struct Case {
        std::string body;
        std::string kind;
        std::string stored;
    };
    const std::vector<Case> cases = {
        {"{\"model\":\"m\"}\n", "json", R"({"model":"m"})"},
        {"{\"model\":\"m\"} x", "text", R"("{\"model\":\"m\"} x")"},
    };
    for (const auto& c : cases) {
        auto record = record_with_context(R"({"request":{}})");
        record.transport = *json::parse(R"({"wire_request":{"body":"old","method":"POST"}})");
        record.wire_request_body = c.body;
        auto split = split::split(record, fixture.store, 1 << 20);
        ASSERT_TRUE(split);
        const auto wire = head_of(*split).at("transport").at("wire_request");
        // "body" is replaced where it stood, and "body_kind" is added at the end because the
        // object had none. A JSON body is stored as a value, so its final newline disappears,
        // whereas text is kept whole as a string.
        EXPECT_EQ(encode::compact_json(wire), R"({"body":)" + c.stored + R"(,"method":"POST","body_kind":")" + c.kind + "\"}")
            << c.body;
    }
    // Without a "wire_request" object the body is dropped.
    auto record = record_with_context(R"({"request":{}})");
    record.transport = *json::parse(R"({"other":1})");
    record.wire_request_body = "{}";
    auto split = split::split(record, fixture.store, 1 << 20);
    ASSERT_TRUE(split);
    EXPECT_EQ(encode::compact_json(head_of(*split).at("transport")), R"({"other":1})");
}

TEST(SplitRecord, ASecondPassMovesStringsOf4096BytesWhenTheHeadIsTooLong) {
    // The 5,000-byte string lies between the two thresholds: below the store's 8,192, so the first
    // pass leaves it, and above the 4,096 of the second pass.
    SplitFixture fixture(8'192);
    auto record = record_with_context(R"({"request":{}})");
    record.provider_reasoning = std::string(5'000, 'r');
    auto whole = split::split(record, fixture.store, 1 << 20);
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->parts.empty());  // under the threshold and within the limit

    // With the string inside, the head is over 2,000 bytes, which triggers the second pass. The
    // same record is split three times, so split must leave its input unchanged.
    auto second = split::split(record, fixture.store, 2'000);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->parts.size(), 1U);
    EXPECT_LE(second->head.size(), 2'000U);
    EXPECT_EQ(contents(second->parts[0]), "\"" + std::string(5'000, 'r') + "\"");

    // Moving the string does not bring the head down to 100 bytes, and there is no further pass,
    // so the split fails.
    EXPECT_FALSE(split::split(record, fixture.store, 100));  // still over the limit
}

// When split fails, batch_form falls back to a single JSON text. The cases check what survives in
// it, depending on whether each piece was in memory, in a file that has gone, or kept by a failed
// job.
TEST(SplitRecord, ARecordWhosePartsCannotBeWrittenGoesAsOneTextWithWhatItHolds) {
    SplitFixture fixture;
    const std::string messages = R"([{"role":"user","content":"hi"}])";
    const std::string context = R"({"request":{"model":"m","messages":)" + messages + "}}";
    // A message list written before the directory failed, one kept in memory by a failed job.
    auto written = fixture.store->write_in_background(
        10, [&](spill::BudgetWriter& writer) { return writer.write_all(messages).has_value(); });
    ASSERT_TRUE(written);
    // The job must have finished with a file before the directory is removed. Otherwise this would
    // turn into the failed-job case below.
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<spill::SpillFile>>((*written)->wait(10)));
    auto spilled_sse = fixture.spilled("data: {}\n\n");
    auto spilled_json = fixture.spilled("{}");
    // From here no part can be written.
    fs::remove_all(fixture.directory);
    // A plain file now occupies the directory's path, so nothing can be created beneath it, even
    // by code that would make a missing directory again.
    std::ofstream(fixture.directory) << "not a directory";
    // This is the whole context including the list. Passed as the last argument, it stays
    // available when the job fails, which is why the third case expects the full context.
    const auto original = std::make_shared<const bj::value>(*json::parse(context));
    auto kept = fixture.store->write_in_background(
        10, [](spill::BudgetWriter& writer) { return writer.write_all("[]").has_value(); }, original);
    ASSERT_TRUE(kept);
    ASSERT_TRUE(std::holds_alternative<spill::PendingPart::NoFile>((*kept)->wait(10)));

    struct Case {
        std::string name;
        std::shared_ptr<spill::PendingPart> messages_part;  // null: the list stays in the context
        std::optional<record::SpilledResponse> response;
        std::optional<std::string> relayed_body;
        std::string context;
        std::string response_json;
        std::string wire_request;
    };
    // An event stream that cannot become a part keeps its status and disconnect flag, but its
    // frames are empty and marked truncated.
    const std::string frames_cut =
        R"({"kind":"sse","status":200,"frames":[],"truncated":true,"client_disconnected":true,"source_json":null})";
    // In the second case the list existed only in the lost file, so the expected context has no
    // "messages" at all. Its JSON response is null, because a body has no partial form as a stream
    // does.
    const std::vector<Case> cases{
        {"list in memory, event stream in a file", nullptr, record::SpilledResponse{spilled_sse, 200, true, false, true},
         std::nullopt, context, frames_cut, ""},
        {"list whose file went with the directory, JSON body in a file", *written,
         record::SpilledResponse{spilled_json, 200, false, false, false}, std::string("{}"),
         R"({"request":{"model":"m"}})", "null", R"({"body":{},"body_kind":"json"})"},
        {"list kept by its failed job, relayed JSON body", *kept, std::nullopt, std::string(R"({"a":1})"), context,
         "null", R"({"body":{"a":1},"body_kind":"json"})"},
        {"relayed body that is not JSON", nullptr, std::nullopt, std::string("not json"), context, "null",
         R"({"body":"not json","body_kind":"text"})"},
    };
    for (const auto& c : cases) {
        // With a slot, the list is left out of the context as it would be after spilling. Without
        // one, it is inline.
        auto record = record_with_context(c.messages_part ? R"({"request":{"model":"m"}})" : context);
        record.messages_part = c.messages_part;
        if (c.response) {
            record.response = record::Response{*c.response};
            record.provider_reasoning = "thought";
        }
        if (c.relayed_body) {
            // "body_kind" is already present here and says json, so the text case also checks that
            // it is overwritten.
            record.transport = *json::parse(R"({"wire_request":{"body":null,"body_kind":"json"}})");
            record.wire_request_body = *c.relayed_body;
        }
        // Confirms that splitting really fails for this case, so the text returned next comes from
        // the fallback.
        EXPECT_FALSE(split::split(record, fixture.store, 1 << 20, Waits{0.05, 0.05})) << c.name;
        auto form = batch_form(record, fixture.store, 1 << 20, false, Waits{0.05, 0.05});
        ASSERT_TRUE(form) << c.name;
        ASSERT_TRUE(std::holds_alternative<std::string>(*form)) << c.name;
        const auto text = json::parse(std::get<std::string>(*form))->get_object();
        EXPECT_EQ(encode::compact_json(text.at("request").at("context")), c.context) << c.name;
        EXPECT_EQ(encode::compact_json(text.at("response")), c.response_json) << c.name;
        if (c.response) {
            // Reasoning follows the response: it stays beside a stream with empty frames and
            // becomes null with a JSON body that could not be converted.
            EXPECT_EQ(text.at("provider_reasoning").is_null(), !c.response->sse) << c.name;
        }
        if (c.relayed_body) {
            EXPECT_EQ(encode::compact_json(text.at("transport").at("wire_request")), c.wire_request) << c.name;
        }
        // Nothing beyond the record limit.
        EXPECT_FALSE(held_form(record, 64)) << c.name;
    }

    // The spill budget used up: a list whose file was written is read back into the context.
    SplitFixture full;
    auto list = full.store->write_in_background(
        10, [&](spill::BudgetWriter& writer) { return writer.write_all(messages).has_value(); });
    ASSERT_TRUE(list);
    ASSERT_TRUE(std::holds_alternative<std::shared_ptr<spill::SpillFile>>((*list)->wait(10)));
    auto stream = full.spilled("data: {}\n\n");
    auto filler = spill::new_file(full.store->shared());
    // Reserves exactly what is left of the budget. Both earlier files are finished, so used_bytes
    // has settled. New parts cannot be written, while existing files can still be read.
    ASSERT_TRUE(spill::reserve(*filler, (1 << 26) - full.store->shared()->used_bytes.load()));
    // A string over the part threshold must go to a part of its own, which fails the split.
    const std::string system(10'000, 's');
    auto record = record_with_context(R"({"request":{"model":"m","system":")" + system + "\"}}");
    record.messages_part = *list;
    record.response = record::Response{record::SpilledResponse{stream, 200, true, false, true}};
    EXPECT_FALSE(split::split(record, full.store, 1 << 20, Waits{0.05, 0.05}));
    auto form = batch_form(record, full.store, 1 << 20, false, Waits{0.05, 0.05});
    ASSERT_TRUE(form && std::holds_alternative<std::string>(*form));
    const auto text = json::parse(std::get<std::string>(*form))->get_object();
    // Unlike the case with the lost directory, the list's file is still readable, so its content
    // returns to the context, placed after "system" as the last member of "request".
    EXPECT_EQ(encode::compact_json(text.at("request").at("context")),
              R"({"request":{"model":"m","system":")" + system + R"(","messages":)" + messages + "}}");
    // The stream's file is intact too, yet the single text does not read its frames back and
    // reports them as empty and truncated.
    EXPECT_EQ(encode::compact_json(text.at("response")), frames_cut);
}

}  // namespace
}  // namespace qvn::capture::split
