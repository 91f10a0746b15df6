// A batched collector with a spill store: the store it owns, large message lists leaving the
// record for a spill file in the background (and staying when the in-flight budget or the
// part-writer queue refuses), long relayed request bodies kept raw for the split form, and the
// form in which the batch sink hands a record over: one text, or a split record byte for byte.
#include "capture/collector/collector.hpp"
#include "capture/record/split.hpp"

#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/eventually.hpp"
#include "support/fake_capture_sink.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <regex>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace qvn::capture {
namespace spill_wiring_test {

namespace fs = std::filesystem;
namespace bj = boost::json;
using collector::Collector;
using collector::Configuration;
using collector::Destination;
using test::eventually;
using test::FakeCaptureSink;

// Creates the directory and hands it over without an owner; the fixtures and tests that call it
// remove it themselves.
fs::path temporary_directory() {
    std::string pattern = (fs::temp_directory_path() / "spill-wiring-XXXXXX").string();
    return ::mkdtemp(pattern.data());
}

std::string contents_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// With the error code, a directory that cannot be opened gives the end iterator at once and so
// counts as zero files instead of throwing.
std::size_t files_in(const fs::path& directory) {
    std::size_t count = 0;
    std::error_code ignored;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory, ignored)) ++count;
    return count;
}

// The positional values are the byte budget of 256 MiB, the queue bound of 64 MiB, the in-flight
// bound and the part threshold of 8,192 bytes. The relayed-body test places its two sizes on
// either side of that threshold.
spill::Configuration spill_configuration(const fs::path& directory, std::uint64_t inflight = 1 << 30) {
    return spill::Configuration{directory.string(), 1 << 28, 1 << 26, inflight, 8'192};
}

// The tests below choose their sizes against the limits set here. The large message list, for
// example, has to exceed half of the 1 MiB record limit, so a change to that limit needs new sizes
// there.
Configuration batch_configuration(std::optional<spill::Configuration> spill) {
    Configuration configuration;
    configuration.delivery = {16, 64 << 20, 1 << 20};
    configuration.maximum_pending_records = 8;
    configuration.maximum_pending_bytes = 16 << 20;
    configuration.maximum_request_bytes = 8 << 20;
    configuration.maximum_response_bytes = 1 << 20;
    configuration.ttl_seconds = 60;
    configuration.spill = std::move(spill);
    return configuration;
}

// A batched collector over the fake sink, which splits records as the batch sink does and keeps
// a copy of each record it prepares.
struct SpillCollector {
    explicit SpillCollector(std::uint64_t inflight = 1 << 30, bool relay_metadata = false) {
        directory = temporary_directory();
        auto configuration = batch_configuration(spill_configuration(directory, inflight));
        configuration.relay_metadata = relay_metadata;
        // One store goes to both the fake sink's state and the collector, so the files the
        // collector writes and the parts the sink splits off share one directory and one set of
        // counters.
        store = *spill::SpillStore::start(*configuration.spill);
        state->store = store;
        state->keep_records = true;
        auto made = Collector::make(configuration, Destination::python_batch_sink,
                                    std::make_unique<FakeCaptureSink>(state), delivery::steady_clock(),
                                    store);
        EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
        collector = *made;
    }
    // The collector is dropped before the store and the sink's state that it was built with, and
    // the directory is removed last, once the handles held here are gone.
    ~SpillCollector() {
        state->release();
        collector.reset();
        store.reset();
        state.reset();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }

    // The list is pasted in as it stands, so it must be valid JSON. It sits before "stream" on
    // purpose: member order then shows whether the list stayed in place or was taken out and put
    // back at the end as a reference.
    bool begin(std::string_view id, std::string_view messages) {
        return collector->begin_bytes(R"({"request_id":")" + std::string(id) +
                                      R"(","scope":["o","i","a"],"protocol":"chat_completions","model_id":null,)"
                                      R"("context":{"schema_version":1,"request":{"model":"m","messages":)" +
                                      std::string(messages) + R"(,"stream":true}}})");
    }

    fs::path directory;
    std::shared_ptr<spill::SpillStore> store;
    std::shared_ptr<FakeCaptureSink::State> state = std::make_shared<FakeCaptureSink::State>();
    std::shared_ptr<Collector> collector;
};

// A message list of `count` user messages of `each` bytes of text.
std::string messages_of(std::size_t count, std::size_t each) {
    bj::array list;
    for (std::size_t i = 0; i < count; ++i)
        list.push_back(bj::object{{"role", "user"}, {"content", std::string(each, static_cast<char>('a' + i % 26))}});
    return encode::compact_json(list);
}

// Objects keep their insertion order in the compact text, so comparing this string checks the
// position of a member as well as its value.
std::string context_of(const record::Record& record) { return encode::compact_json(*record.request.context); }

TEST(CaptureSpillCollector, BatchConstructorPathOwnsTheStore) {
    const fs::path directory = temporary_directory() / "nested" / "spill";
    // No store is passed, unlike in SpillCollector, so the collector has to start one from its
    // configuration and create the two missing directory levels.
    auto made = Collector::make(batch_configuration(spill_configuration(directory)), Destination::python_batch_sink,
                                std::make_unique<FakeCaptureSink>(std::make_shared<FakeCaptureSink::State>()));
    ASSERT_TRUE(made);
    EXPECT_TRUE((*made)->spill_store());
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    made->reset();
    // Two steps up from "spill" is the directory that mkdtemp made, so the whole tree goes, and it
    // goes after the collector has been released.
    fs::remove_all(directory.parent_path().parent_path());

    auto plain = Collector::make(batch_configuration(std::nullopt), Destination::python_batch_sink,
                                 std::make_unique<FakeCaptureSink>(std::make_shared<FakeCaptureSink::State>()));
    ASSERT_TRUE(plain);
    EXPECT_FALSE((*plain)->spill_store());
}

TEST(CaptureSpillCollector, RefusalsKeepTheirOrder) {
    struct Case {
        std::string name;
        Destination destination;
        bool bad_spill;
        bool bad_delivery;
        std::string_view error;
        bool directory_made;  // the store was built before the refusal
    };
    // Where a case breaks both the spill bounds and the delivery bounds, the error it returns
    // tells which check came first. The last case breaks just the delivery bounds and shows that
    // the directory already exists by then.
    const std::vector<Case> cases{
        {"python sink refuses spill first", Destination::python_sink, true, true, collector::kSpillNeedsSplitRecords,
         false},
        {"sqlite sink refuses spill", Destination::sqlite_sink, false, false, collector::kSpillNeedsSplitRecords,
         false},
        {"batch sink checks the spill bounds first", Destination::python_batch_sink, true, true,
         collector::kInvalidSpillBounds, false},
        {"the store exists before the delivery bounds are checked", Destination::python_batch_sink, false, true,
         collector::kInvalidDeliveryBounds, true},
    };
    for (const auto& c : cases) {
        // The parent is made by the test and the "spill" directory below it is not, so the
        // existence of the latter shows whether a store was started.
        const fs::path parent = temporary_directory();
        const fs::path directory = parent / "spill";
        auto spill = spill_configuration(directory);
        if (c.bad_spill) spill.part_threshold_bytes = 1;
        auto configuration = batch_configuration(spill);
        if (c.bad_delivery) configuration.delivery.maximum_records = 0;
        auto made = Collector::make(configuration, c.destination,
                                    std::make_unique<FakeCaptureSink>(std::make_shared<FakeCaptureSink::State>()));
        ASSERT_FALSE(made) << c.name;
        EXPECT_EQ(made.error(), c.error) << c.name;
        EXPECT_EQ(fs::exists(directory), c.directory_made) << c.name;
        fs::remove_all(parent);
    }
}

TEST(CaptureBeginSpill, LargeMessageListsMoveToASpillFile) {
    struct Case {
        std::string name;
        std::uint64_t inflight;  // the store's in-flight bound
        std::size_t each;        // bytes per message, three messages
        bool spilled;
    };
    const std::vector<Case> cases{
        // Over half of the 1 MiB record limit.
        {"spilled", 1 << 30, 200'000, true},
        {"in-flight budget exhausted: kept in memory", 1'000, 200'000, false},
        {"at most half the record limit: kept in memory", 1 << 30, 1'000, false},
    };
    for (const auto& c : cases) {
        SpillCollector spill(c.inflight);
        // Each message adds 28 bytes around its text, and the list adds 4 for brackets and commas.
        // Three messages of 200,000 bytes give 600,088, above half the record limit (524,288) and
        // far above an in-flight bound of 1,000. Three of 1,000 bytes give 3,088, which stays in
        // memory.
        const std::string messages = messages_of(3, c.each);
        ASSERT_TRUE(spill.begin("a", messages)) << c.name;
        // The entry is complete without a response; it goes to the sink now.
        ASSERT_TRUE(spill.collector->finish_output("a", std::nullopt, std::nullopt)) << c.name;
        const auto kept = spill.state->kept_records();
        ASSERT_EQ(kept.size(), 1u) << c.name;
        // The part is attached exactly when the list has left the record, so a null pointer here
        // means that the messages are still in the context.
        EXPECT_EQ(kept[0].messages_part != nullptr, c.spilled) << c.name;
        const auto splits = spill.state->taken_splits();
        if (c.spilled) {
            // The record stays without its messages; the part stands in for them.
            EXPECT_EQ(context_of(kept[0]), R"({"schema_version":1,"request":{"model":"m","stream":true}})") << c.name;
            auto resolved = kept[0].messages_part->wait(10);
            // This points into the variant above, so resolved must stay alive while the file is
            // read.
            auto* file = std::get_if<std::shared_ptr<spill::SpillFile>>(&resolved);
            ASSERT_TRUE(file && *file) << c.name;
            EXPECT_EQ(contents_of((*file)->path()), messages) << c.name;
            // The split record refers to it as part 0, with the list's exact bytes.
            ASSERT_EQ(splits.size(), 1u) << c.name;
            ASSERT_EQ(splits[0].parts.size(), 1u) << c.name;
            EXPECT_EQ(splits[0].parts[0].contents, messages) << c.name;
            EXPECT_NE(splits[0].head.find(R"("request":{"model":"m","stream":true,"messages":{")" +
                                          splits[0].key + R"(":0}})"),
                      std::string::npos)
                << c.name;
            EXPECT_EQ(spill.store->shared()->inflight_bytes.load(), 0u) << c.name;
        } else {
            // A refused spill must leave no trace: the list is at its old place between "model"
            // and "stream", and the record goes out as one text.
            EXPECT_EQ(context_of(kept[0]), R"({"schema_version":1,"request":{"model":"m","messages":)" + messages +
                                               R"(,"stream":true}})")
                << c.name;
            EXPECT_TRUE(splits.empty()) << c.name;
            ASSERT_EQ(spill.state->taken().size(), 1u) << c.name;
        }
    }
}

TEST(CaptureBeginSpill, FullPartWriterQueueKeepsTheMessages) {
    SpillCollector spill;
    // Four jobs hold the four part writers; as many as the queue takes wait behind them.
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        std::atomic<std::size_t> ran{0};
    };
    // Each job copies the lambda and with it a share of the gate, so the gate lives for as long as
    // a job may still wait on it.
    auto gate = std::make_shared<Gate>();
    const auto held = [gate](spill::BudgetWriter&) {
        {
            std::unique_lock lock(gate->mutex);
            gate->opened.wait(lock, [&] { return gate->open; });
        }
        gate->ran.fetch_add(1);
        return false;
    };
    // The jobs charge zero bytes, so the in-flight bound cannot be what refuses them; the loop
    // ends when the queue is full.
    std::size_t queued = 0;
    while (spill.store->write_in_background(0, held)) ++queued;
    // This is a lower bound because the writers take jobs off the queue while it is being filled,
    // and how many they have taken by the end depends on timing.
    EXPECT_GE(queued, spill::kQueueCapacity);
    const std::string messages = messages_of(3, 200'000);
    // begin must succeed although its job is refused: a full queue costs memory, not the record.
    // The gate is still closed here, so no place in the queue can come free in the meantime.
    ASSERT_TRUE(spill.begin("a", messages));
    {
        // The flag changes under the mutex, so a job that has just found the gate closed cannot
        // miss the notification before it starts to sleep.
        std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->opened.notify_all();
    ASSERT_TRUE(spill.collector->finish_output("a", std::nullopt, std::nullopt));
    const auto kept = spill.state->kept_records();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].messages_part);
    EXPECT_NE(context_of(kept[0]).find(messages), std::string::npos);
    // The held jobs failed: their files are gone again.
    ASSERT_TRUE(eventually([&] { return gate->ran.load() == queued; }, std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return files_in(spill.directory) == 0; }));
}

TEST(CaptureDeliverySpill, LongRelayedBodyStaysRawForTheSplit) {
    struct Case {
        std::string name;
        std::size_t body_bytes;
        bool apart;
    };
    // The body kind "x" is deliberately wrong: both cases expect "json" in the record, so the kind
    // must come from the body itself and not from this metadata.
    const std::string metadata =
        R"({"wire_request":{"method":"POST","body_kind":"x"},"headers":[],"timing":{},)"
        R"("relay_completed":true,"client_disconnected":false})";
    for (const auto& c : std::vector<Case>{{"longer than the part threshold", 20'000, true},
                                           {"up to the threshold: decoded", 8'000, false}}) {
        SpillCollector spill(1 << 30, true);
        ASSERT_TRUE(spill.begin("a", "[]")) << c.name;
        ASSERT_TRUE(spill.collector->claim_relay("a")) << c.name;
        const std::string prefix = R"({"model":"m","prompt":")";
        // The prefix has 23 bytes and the closing quote and brace 2, so a body of 20,000 bytes
        // carries 19,975 letters and one of 8,000 carries 7,975. The first is above the threshold
        // of 8,192 and the second below it.
        const std::string body = prefix + std::string(c.body_bytes - prefix.size() - 2, 'p') + "\"}";
        ASSERT_EQ(body.size(), c.body_bytes);
        response::WireResponse wire;
        wire.body = R"({"id":"x"})";
        wire.status = 200;
        ASSERT_TRUE(spill.collector->finish_output("a", std::move(wire), std::nullopt)) << c.name;
        ASSERT_TRUE(spill.collector->finish_relay("a", metadata, body)) << c.name;
        // The record is looked for after both finish_output and finish_relay, when it has its
        // response and its relayed body.
        const auto kept = spill.state->kept_records();
        ASSERT_EQ(kept.size(), 1u) << c.name;
        const auto& record = kept[0];
        ASSERT_TRUE(record.transport) << c.name;
        const auto& wire_request = record.transport->at("wire_request").as_object();
        if (c.apart) {
            // The raw text is kept beside the transport while the decoded object shows null for
            // the body, so a reader of the record must look at this field before taking that null
            // at its word.
            EXPECT_EQ(record.wire_request_body, body) << c.name;
            // The kind in place, the body appended; the split fills both from the raw bytes.
            EXPECT_EQ(encode::compact_json(wire_request), R"({"method":"POST","body_kind":"json","body":null})")
                << c.name;
            const auto splits = spill.state->taken_splits();
            ASSERT_EQ(splits.size(), 1u) << c.name;
            const auto head = json::parse(splits[0].head)->as_object();
            const auto& relayed = head.at("transport").at("wire_request");
            EXPECT_EQ(relayed.at("body_kind"), "json") << c.name;
            // The long prompt went to a part of its own, after the message list's.
            const bj::value reference = split::Builder::reference(splits[0].key, 1);
            EXPECT_EQ(relayed.at("body").at("prompt"), reference) << c.name;
            ASSERT_EQ(splits[0].parts.size(), 2u) << c.name;
            // The part holds the prompt as a JSON string with its quotes, 19,977 bytes here, and
            // not the bare letters. The short model name stays in the head.
            EXPECT_EQ(splits[0].parts[1].contents, encode::compact_json(bj::value(body.substr(
                                                       prefix.size(), body.size() - prefix.size() - 2))))
                << c.name;
        } else {
            // Below the threshold the body is decoded into the transport and no raw copy is kept,
            // so the record can go out as one text.
            EXPECT_FALSE(record.wire_request_body) << c.name;
            EXPECT_EQ(wire_request.at("body_kind"), "json") << c.name;
            EXPECT_EQ(wire_request.at("body").at("model"), "m") << c.name;
            EXPECT_TRUE(spill.state->taken_splits().empty()) << c.name;
        }
    }
}

// A record with a small context and an event-stream response still in a spill file.
struct Fixture {
    Fixture() {
        directory = temporary_directory();
        store = *spill::SpillStore::start(spill_configuration(directory));
    }
    ~Fixture() {
        store.reset();
        std::error_code ignored;
        fs::remove_all(directory, ignored);
    }
    // Returns once the body is on disk, so batch_form is given a finished file and the tests do
    // not depend on the writer's timing.
    std::shared_ptr<spill::SpillFile> spilled(const std::string& body) {
        auto stream = spill::SpillStream::start(*store);
        stream->write(std::make_shared<const std::string>(body));
        auto file = stream->finish();
        EXPECT_TRUE(file->wait(10));
        return file;
    }
    record::Record record() const {
        auto record = test::capture_record("req-1");
        record.request.context = std::make_shared<bj::value>(
            *json::parse(R"({"schema_version":1,"request":{"model":"m","messages":[{"role":"user","content":"hi"}],)"
                         R"("stream":true}})"));
        // One and a half has an exact binary value, so it prints as 1.5 and the head can be
        // compared as text.
        record.captured_at = 1.5;
        return record;
    }
    fs::path directory;
    std::shared_ptr<spill::SpillStore> store;
};

TEST(CaptureBatchForm, SplitPayloadByteForByte) {
    Fixture fixture;
    auto record = fixture.record();
    record.deployment_id = "dep-1";
    // The first flag marks the body as an event stream, which is why the head says "sse" and the
    // part holds frames. The other spilled response in this file passes false for a JSON body.
    record.response = record::Response{record::SpilledResponse{
        fixture.spilled("event: x\ndata: {\"a\":1}\n\n: comment\ndata: [DONE]\n\n"), 200, true, false, false}};
    // The record is far below the limit of 1 MiB; it is split because its response still lies in a
    // spill file.
    auto form = split::batch_form(record, fixture.store, 1 << 20, false);
    ASSERT_TRUE(form);
    auto* made = std::get_if<split::SplitRecord>(&*form);
    ASSERT_TRUE(made);
    EXPECT_TRUE(std::regex_match(made->key, std::regex(R"(\$quorvane_capture_part_[0-9a-f]{24})")));
    std::string head = made->head;
    // The key differs between records, so it is replaced by a fixed word before the comparison.
    // The search goes on from the same position, which ends because the replacement does not
    // contain the key.
    for (std::size_t at = head.find(made->key); at != std::string::npos; at = head.find(made->key, at))
        head.replace(at, made->key.size(), "KEY");
    EXPECT_EQ(head,
              R"({"schema_version":1,"request":{"request_id":"req-1","scope":{"organization_id":"org",)"
              R"("identity_id":"identity","application_id":"app"},"protocol":"chat_completions","model_id":null,)"
              R"("context":{"schema_version":1,"request":{"model":"m","stream":true,"messages":{"KEY":0}}}},)"
              R"("response":{"kind":"sse","status":200,"frames":{"KEY":1},"truncated":false,)"
              R"("client_disconnected":false,"source_json":null},"provider_reasoning":null,)"
              R"("provider_reasoning_source_json":null,"provider_tool_calls_json":null,"deployment_id":"dep-1",)"
              R"("metrics":null,"gemini_thought_parts":[],"gemini_thought_parts_source_json":null,"captured_at":1.5})");
    struct Expected {
        bool frames;
        std::string contents;
    };
    // Parts are numbered in the order of the references in the head: messages 0, frames 1. The
    // frames part has one JSON value per line, taken from the data lines; the event name and the
    // comment are left out, and [DONE], which is not JSON, becomes a quoted string.
    const std::vector<Expected> parts{{false, R"([{"role":"user","content":"hi"}])"},
                                      {true, "{\"a\":1}\n\"[DONE]\"\n"}};
    ASSERT_EQ(made->parts.size(), parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto& part = made->parts[i];
        EXPECT_EQ(part.frames, parts[i].frames) << i;
        // The recorded size has to match the bytes on disk: 32 for the message list, and 8 + 9 =
        // 17 for the two frame lines with their newlines.
        EXPECT_EQ(part.size, parts[i].contents.size()) << i;
        EXPECT_EQ(part.file->path().parent_path(), fixture.directory) << i;
        EXPECT_EQ(contents_of(part.file->path()), parts[i].contents) << i;
        struct stat info {};
        ASSERT_EQ(::stat(part.file->path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u) << i;
    }
    // The parts go with the split record.
    const auto paths = std::vector<fs::path>{made->parts[0].file->path(), made->parts[1].file->path()};
    form.reset();
    for (const auto& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
}

TEST(CaptureBatchForm, TextOrSplitByStoreValidityAndSize) {
    enum class Shape { text, update_text, split, nothing };
    struct Case {
        std::string name;
        bool store;
        bool valid = true;
        bool large = false;   // over the 4 KiB limit as one text
        bool spilled = false;  // a tiny response still in a spill file
        bool checkpointed = false;
        Shape shape;
    };
    const std::vector<Case> cases{
        {"small: one text", false, true, false, false, false, Shape::text},
        {"small with a store: one text", true, true, false, false, false, Shape::text},
        {"checkpointed prompt with a response: the update form", false, true, false, false, true, Shape::update_text},
        {"invalid without a store: nothing", false, false, false, false, false, Shape::nothing},
        {"invalid with a store: split", true, false, false, false, false, Shape::split},
        {"over the limit without a store: nothing", false, true, true, false, false, Shape::nothing},
        {"over the limit with a store: split", true, true, true, false, false, Shape::split},
        {"a tiny spilled response: split at once", true, true, false, true, false, Shape::split},
    };
    for (const auto& c : cases) {
        Fixture fixture;
        auto record = fixture.record();
        // A negative capture time is what makes the record invalid. Without a store that yields
        // nothing; with one, the record is still handed over, in split form.
        if (!c.valid) record.captured_at = -1;
        // The 5,000 letters exceed the 4,096-byte limit on their own, whatever the rest of the
        // record adds.
        if (c.large) record.provider_reasoning = std::string(5'000, 'r');
        record.prompt_checkpointed = c.checkpointed;
        if (c.spilled) {
            // Two bytes would easily fit into one text, but the body is in a file and not in the
            // record, so size plays no part in this choice.
            record.response =
                record::Response{record::SpilledResponse{fixture.spilled("{}"), 200, false, false, false}};
        } else {
            record.response = record::Response{record::JsonResponse{200, bj::object{{"id", "x"}}, std::nullopt}};
        }
        auto form = split::batch_form(record, c.store ? fixture.store : nullptr, 4'096, true);
        switch (c.shape) {
        case Shape::nothing: EXPECT_FALSE(form) << c.name; break;
        case Shape::text:
        case Shape::update_text: {
            ASSERT_TRUE(form && std::holds_alternative<std::string>(*form)) << c.name;
            const auto& text = std::get<std::string>(*form);
            // The schema version at the start tells the two texts apart: 1 for the full form, 2
            // for the update form of a record whose prompt was already checkpointed.
            EXPECT_TRUE(text.starts_with(c.shape == Shape::text ? R"({"schema_version":1,)" : R"({"schema_version":2,)"))
                << c.name << ": " << text;
            break;
        }
        case Shape::split: {
            ASSERT_TRUE(form && std::holds_alternative<split::SplitRecord>(*form)) << c.name;
            const auto& made = std::get<split::SplitRecord>(*form);
            // Splitting has to bring the head itself under the limit, so in the large case the
            // 5,000 letters must have moved out into a part.
            EXPECT_LE(made.head.size(), 4'096u) << c.name;
            // A split record is always the full form.
            EXPECT_TRUE(made.head.starts_with(R"({"schema_version":1,)")) << c.name;
            break;
        }
        }
    }
}

}  // namespace
}  // namespace qvn::capture
