// The response tap over a scripted body and a fake destination: the client's bytes pass
// unchanged while a copy is recorded, the response byte budget cuts the copy off, a known
// length finishes the capture with the last chunk, a dropped body finishes as a disconnection,
// a capture that cannot be handed over ends the body with "capture persistence failed", and the
// response permits bound what taps hold.
#include "capture/collector/tap.hpp"

#include "capture/collector/collector.hpp"
#include "support/eventually.hpp"
#include "support/fake_capture_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace qvn::capture {
namespace tap_test {

namespace asio = boost::asio;
using collector::Collector;
using collector::Configuration;
using collector::Destination;
using test::eventually;
using test::FakeCaptureSink;
using namespace std::chrono_literals;

// The inner body: its pieces in order, then its end (or an error in place of the end).
struct Script {
    std::deque<std::string> pieces;
    bool fails_at_end = false;
    int ends = 0;  // times the end (or the failure) was reached
};

class ScriptedBody final : public http::BodyStream {
public:
    explicit ScriptedBody(std::shared_ptr<Script> script) : script_(std::move(script)) {}
    asio::awaitable<std::optional<std::string>> next() override {
        if (script_->pieces.empty()) {
            ++script_->ends;
            if (script_->fails_at_end) throw std::runtime_error("inner body failed");
            co_return std::nullopt;
        }
        std::string piece = std::move(script_->pieces.front());
        script_->pieces.pop_front();
        co_return piece;
    }

private:
    std::shared_ptr<Script> script_;
};

struct Read {
    std::vector<std::string> pieces;
    std::optional<std::string> error;
    bool ended = false;
};

// Reads up to `most` pieces, or to the end or the first error.
asio::awaitable<Read> read(http::BodyStream& body, std::size_t most = SIZE_MAX) {
    Read out;
    try {
        while (out.pieces.size() < most) {
            auto piece = co_await body.next();
            if (!piece) {
                out.ended = true;
                break;
            }
            out.pieces.push_back(std::move(*piece));
        }
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    co_return out;
}

struct Options {
    bool settlement_required = false;
    std::uint64_t maximum_response_bytes = 1 << 20;
    std::uint64_t maximum_pending_bytes = 8 << 20;
    // A batch destination with a spill store, which splits what it is handed and keeps a copy of
    // every record.
    bool spill = false;
    std::uint64_t maximum_queued_bytes = 1 << 26;
};

struct Taps {
    explicit Taps(Options options = {}) {
        Configuration configuration;
        configuration.delivery = {16, 64 << 20, 1 << 20};
        configuration.maximum_pending_records = 8;
        configuration.maximum_pending_bytes = options.maximum_pending_bytes;
        configuration.maximum_request_bytes = 64 << 10;
        configuration.maximum_response_bytes = options.maximum_response_bytes;
        configuration.ttl_seconds = 60;
        configuration.settlement_required = options.settlement_required;
        auto destination = Destination::python_sink;
        std::shared_ptr<spill::SpillStore> store;
        if (options.spill) {
            std::string pattern = (std::filesystem::temp_directory_path() / "tap-spill-XXXXXX").string();
            directory = ::mkdtemp(pattern.data());
            configuration.spill =
                spill::Configuration{directory.string(), 1 << 28, options.maximum_queued_bytes, 1 << 30, 8'192};
            store = *spill::SpillStore::start(*configuration.spill);
            state->store = store;
            state->keep_records = true;
            destination = Destination::python_batch_sink;
        }
        auto made = Collector::make(configuration, destination, std::make_unique<FakeCaptureSink>(state),
                                    delivery::steady_clock(), store);
        EXPECT_TRUE(made) << (made ? "" : std::string(made.error()));
        collector = *made;
    }
    ~Taps() {
        state->release();
        if (directory.empty()) return;
        collector.reset();
        state.reset();
        std::error_code ignored;
        std::filesystem::remove_all(directory, ignored);
    }

    // Files in the spill directory.
    std::size_t spill_files() const {
        std::size_t count = 0;
        std::error_code ignored;
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(directory, ignored)) ++count;
        return count;
    }

    bool begin(std::string_view id) {
        return collector->begin_bytes(
            R"({"request_id":")" + std::string(id) +
            R"(","scope":["o","i","a"],"protocol":"chat_completions","model_id":null,"context":{"schema_version":1,"request":{}}})");
    }

    // A streamed response of the script's pieces with the given headers, tapped for `id`.
    http::Response tapped(std::string_view id, std::shared_ptr<Script> script, http::Headers headers) {
        return capture_response(id, http::Response::streamed(200, std::move(headers),
                                                             std::make_unique<ScriptedBody>(std::move(script))));
    }
    http::Response capture_response(std::string_view id, http::Response response) {
        return response::capture_response(collector, id, std::move(response), rt::Clock::now() + wait);
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        auto future = asio::co_spawn(io, std::move(task), asio::use_future);
        run_until(future);
        return future.get();
    }
    // Runs the loop until the future is ready or `limit` passed; whether it is ready.
    template <class T>
    bool run_until(std::future<T>& future, std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (future.wait_for(0s) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() >= end) return false;
            io.restart();
            if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    void run_for(std::chrono::milliseconds duration) {
        io.restart();
        io.run_for(duration);
    }

    std::vector<boost::json::value> taken() const {
        std::vector<boost::json::value> out;
        for (const auto& text : state->taken()) out.push_back(boost::json::parse(text));
        return out;
    }
    std::size_t permits_free() const { return collector->response_permits()->available(); }

    std::filesystem::path directory;
    asio::io_context io;
    std::shared_ptr<FakeCaptureSink::State> state = std::make_shared<FakeCaptureSink::State>();
    std::shared_ptr<Collector> collector;
    // How long the end of a tapped body may wait for the sink: the request's deadline.
    rt::Duration wait = 30s;
};

std::shared_ptr<Script> script_of(std::vector<std::string> pieces) {
    auto script = std::make_shared<Script>();
    script->pieces.assign(pieces.begin(), pieces.end());
    return script;
}

http::Headers sse_headers() {
    return {{"content-type", "text/event-stream; charset=utf-8"}, {"x-request-id", "a"},
            {"x-gateway-deployment", "dep-7"}};
}

TEST(CaptureTap, BytesPassUnchangedAndAreRecorded) {
    struct Case {
        std::string name;
        std::string content_type;
        std::vector<std::string> pieces;
        std::string recorded;  // the record's response
    };
    const std::vector<Case> cases{
        {"event stream", "text/event-stream; charset=utf-8",
         {"data: {\"a\":1}\n\n", "data: [DO", "NE]\n\n"},
         R"({"kind":"sse","status":200,"frames":[{"a":1},"[DONE]"],"truncated":false,"client_disconnected":false,"source_json":null})"},
        {"capitalised event stream is not one", "TEXT/EVENT-STREAM", {"data: {\"a\":1}\n\n"}, "null"},
        {"json in pieces", "application/json", {"{\"id\":", "\"x\"}"},
         R"({"kind":"json","status":200,"body":{"id":"x"},"source_json":null})"},
    };
    for (const auto& c : cases) {
        Taps taps;
        ASSERT_TRUE(taps.begin("a"));
        auto script = script_of(c.pieces);
        auto response = taps.tapped("a", script,
                                    {{"content-type", c.content_type}, {"x-request-id", "a"},
                                     {"x-gateway-deployment", "dep-7"}});
        EXPECT_EQ(response.headers.first("content-type"), c.content_type) << c.name;
        const Read read = taps.run(tap_test::read(*response.stream));
        EXPECT_EQ(read.pieces, c.pieces) << c.name;
        EXPECT_TRUE(read.ended && !read.error) << c.name;
        const auto taken = taps.taken();
        ASSERT_EQ(taken.size(), 1u) << c.name;
        EXPECT_EQ(encode::compact_json(taken[0].at("response")), c.recorded) << c.name;
        EXPECT_EQ(taken[0].at("deployment_id"), "dep-7") << c.name;
    }
}

TEST(CaptureTap, WholeBodyGoesOutAsOnePieceAndFinishesWithIt) {
    Taps taps;
    ASSERT_TRUE(taps.begin("a"));
    auto response = taps.capture_response("a", http::Response::with_body(200, "application/json", R"({"id":"x"})"));
    ASSERT_TRUE(response.stream);
    EXPECT_TRUE(response.body.empty());
    const Read first = taps.run(read(*response.stream, 1));
    EXPECT_EQ(first.pieces, std::vector<std::string>{R"({"id":"x"})"});
    // Finished with the last byte, before the end was asked for.
    ASSERT_EQ(taps.taken().size(), 1u);
    EXPECT_EQ(taps.taken()[0].at("response").at("body").at("id"), "x");
    EXPECT_TRUE(taps.run(read(*response.stream)).ended);
    EXPECT_EQ(taps.taken().size(), 1u);
}

TEST(CaptureTap, ContentLengthFinishesBeforeTheInnerEnd) {
    Taps taps;
    ASSERT_TRUE(taps.begin("a"));
    auto script = script_of({"{\"id\":", "\"x\"}"});
    auto response = taps.tapped("a", script, {{"content-type", "application/json"}, {"content-length", "+10"}});
    const Read read = taps.run(tap_test::read(*response.stream, 2));
    EXPECT_EQ(read.pieces.size(), 2u);
    EXPECT_EQ(script->ends, 0);
    ASSERT_EQ(taps.taken().size(), 1u);
    EXPECT_EQ(taps.taken()[0].at("response").at("body").at("id"), "x");
}

TEST(CaptureTap, HandOverThatFailsEndsTheBodyWithAnError) {
    struct Case {
        std::string name;
        std::optional<std::string> content_length;
        bool released;
        std::size_t pieces_received;
        bool error;
    };
    const std::vector<Case> cases{
        {"at the end", std::nullopt, false, 2, true},
        {"in place of the last chunk", "10", false, 1, true},
        {"released by the host: no error", std::nullopt, true, 2, false},
    };
    for (const auto& c : cases) {
        Options options;
        options.settlement_required = c.released;
        Taps taps(options);
        taps.state->unpreparable = {"a"};
        ASSERT_TRUE(taps.begin("a"));
        http::Headers headers{{"content-type", "application/json"}, {"x-request-id", "a"}};
        if (c.content_length) headers.append("content-length", *c.content_length);
        auto response = taps.tapped("a", script_of({"{\"id\":", "\"x\"}"}), std::move(headers));
        // The host keeps the prompt only: the capture is sent without the response at once.
        if (c.released) taps.collector->settle("a", true, false);
        const Read read = taps.run(tap_test::read(*response.stream));
        EXPECT_EQ(read.pieces.size(), c.pieces_received) << c.name;
        if (c.error) {
            EXPECT_EQ(read.error, "capture persistence failed") << c.name;
        } else {
            EXPECT_TRUE(read.ended && !read.error) << c.name;
        }
    }
}

TEST(CaptureTap, ASynchronousHandOverWaitsForTheSinkUntilTheDeadlineOnly) {
    for (const bool held : {false, true}) {
        Taps taps;
        taps.wait = 200ms;
        taps.state->hold = held;
        ASSERT_TRUE(taps.begin("a"));
        auto response = taps.tapped("a", script_of({"data: {}\n\n"}), sse_headers());
        const Read read = taps.run(tap_test::read(*response.stream));
        EXPECT_EQ(read.pieces.size(), 1U) << held;
        if (!held) {
            EXPECT_TRUE(read.ended && !read.error);
            EXPECT_EQ(taps.taken().size(), 1U);
            continue;
        }
        // Not taken by the deadline: the body ends with the error, the record stays in delivery.
        EXPECT_EQ(read.error, "capture persistence failed");
        EXPECT_EQ(taps.collector->counts().pending, 1U);
        taps.state->release();
        EXPECT_TRUE(eventually([&] { return taps.taken().size() == 1; }));
        EXPECT_TRUE(eventually([&] { return taps.collector->counts().pending == 0; }));
    }
}

TEST(CaptureTap, ResponseByteBudgetCutsTheCopyNotTheClient) {
    Options options;
    options.maximum_response_bytes = 16 << 10;
    Taps taps(options);
    ASSERT_TRUE(taps.begin("a"));
    std::vector<std::string> pieces;
    for (int i = 0; i < 4; ++i)
        pieces.push_back("data: {\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(6000, 'p') + "\"}\n\n");
    auto response = taps.tapped("a", script_of(pieces), sse_headers());
    const Read read = taps.run(tap_test::read(*response.stream));
    EXPECT_EQ(read.pieces, pieces);
    const auto taken = taps.taken();
    ASSERT_EQ(taken.size(), 1u);
    const auto& recorded = taken[0].at("response");
    // The first two chunks fit 16 KiB; the third would cross it, so it and the fourth are lost.
    ASSERT_EQ(recorded.at("frames").as_array().size(), 2u);
    EXPECT_EQ(recorded.at("frames").at(1).at("i"), 1);
    EXPECT_EQ(recorded.at("truncated"), true);
    response.stream.reset();
    EXPECT_TRUE(eventually([&] { return taps.collector->response_bytes()->load() == 0; }));
}

TEST(CaptureTap, ManySmallChunksUpToTheLimitAreKeptWhole) {
    // The buffer grows by half its capacity at a time, capped by the limit: a body just under the
    // limit, in small frames, is neither cut short by the growth nor charged past the limit.
    Options options;
    options.maximum_response_bytes = 512 << 10;
    options.maximum_pending_bytes = 512 << 10;
    Taps taps(options);
    ASSERT_TRUE(taps.begin("a"));
    std::vector<std::string> pieces;
    std::size_t total = 0;
    for (int i = 0; total + 1100 < (512u << 10) - 4096; ++i) {
        pieces.push_back("data: {\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(1000, 'p') + "\"}\n\n");
        total += pieces.back().size();
    }
    auto response = taps.tapped("a", script_of(pieces), sse_headers());
    const Read read = taps.run(tap_test::read(*response.stream));
    EXPECT_EQ(read.pieces.size(), pieces.size());
    EXPECT_LE(taps.collector->response_bytes()->load(), 512u << 10);
    const auto taken = taps.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].at("response").at("frames").as_array().size(), pieces.size());
    EXPECT_EQ(taken[0].at("response").at("truncated"), false);
}

TEST(CaptureTap, DroppedBodyFinishesAsDisconnectedOnce) {
    Taps taps;
    ASSERT_TRUE(taps.begin("a"));
    auto script = script_of({"data: {\"a\":1}\n\n", "data: {\"a\":2}\n\n", "data: [DONE]\n\n"});
    auto response = taps.tapped("a", script, sse_headers());
    EXPECT_EQ(taps.run(read(*response.stream, 1)).pieces.size(), 1u);
    response.stream.reset();
    EXPECT_TRUE(eventually([&] {
        taps.run_for(5ms);
        return taps.state->taken().size() == 1;
    }));
    const auto recorded = taps.taken()[0].at("response");
    EXPECT_EQ(encode::compact_json(recorded.at("frames")), R"([{"a":1}])");
    EXPECT_EQ(recorded.at("client_disconnected"), true);
    taps.run_for(20ms);
    EXPECT_EQ(taps.state->taken().size(), 1u);
}

TEST(CaptureTap, BodyNeverReadFinishesAsDisconnected) {
    Taps taps;
    ASSERT_TRUE(taps.begin("a"));
    {
        auto response = taps.tapped("a", script_of({"data: {\"a\":1}\n\n"}), sse_headers());
    }
    EXPECT_TRUE(eventually([&] { return taps.state->taken().size() == 1; }));
    EXPECT_EQ(taps.taken()[0].at("response").at("client_disconnected"), true);
}

TEST(CaptureTap, InnerErrorPassesOnAndFinishesAsDisconnected) {
    Taps taps;
    ASSERT_TRUE(taps.begin("a"));
    auto script = script_of({"data: {\"a\":1}\n\n"});
    script->fails_at_end = true;
    auto response = taps.tapped("a", script, sse_headers());
    const Read read = taps.run(tap_test::read(*response.stream));
    EXPECT_EQ(read.error, "inner body failed");
    response.stream.reset();
    EXPECT_TRUE(eventually([&] {
        taps.run_for(5ms);
        return taps.state->taken().size() == 1;
    }));
    EXPECT_EQ(taps.taken()[0].at("response").at("client_disconnected"), true);
}

TEST(CaptureTap, OnlyTheFirstResponseOfAnEntryIsTapped) {
    Taps taps;
    auto untouched = [&](std::string_view id) {
        auto inner = std::make_unique<ScriptedBody>(script_of({"x"}));
        const auto* given = inner.get();
        auto response = taps.capture_response(id, http::Response::streamed(200, {}, std::move(inner)));
        return response.stream.get() == given;
    };
    EXPECT_TRUE(untouched("unknown"));
    ASSERT_TRUE(taps.begin("a"));
    auto first = taps.tapped("a", script_of({"{}"}), {{"content-type", "application/json"}});
    EXPECT_TRUE(untouched("a"));
    EXPECT_TRUE(response::capture_response(nullptr, "a", http::Response::with_body(200, "text/plain", "x"),
                                            rt::Clock::now())
                    .stream == nullptr);
}

TEST(CaptureTap, BytesPastTheKnownLengthAreNotCharged) {
    Taps taps;
    ASSERT_TRUE(taps.begin("a"));
    auto response = taps.tapped("a", script_of({"{}", "trailing"}), {{"content-type", "application/json"},
                                                                      {"content-length", "2"}});
    const Read read = taps.run(tap_test::read(*response.stream));
    EXPECT_EQ(read.pieces.size(), 2u);
    ASSERT_EQ(taps.taken().size(), 1u);
    response.stream.reset();
    // Everything the tap charged came back with the delivered response.
    EXPECT_TRUE(eventually([&] { return taps.collector->response_bytes()->load() == 0; }));
}

TEST(CaptureTap, FinishingKeepsTheTapStateOwnedOnce) {
    // Every tap's state holds one reference to the collector: it must stay held while its body
    // lives, after a finish that awaited the sink's acknowledgement, and go with the body.
    Taps taps;
    const long baseline = taps.collector.use_count();
    std::vector<http::Response> responses;
    for (int i = 0; i < 16; ++i) {
        const std::string id = "r" + std::to_string(i);
        ASSERT_TRUE(taps.begin(id));
        responses.push_back(taps.tapped(id, script_of({"data: {}\n\n"}), sse_headers()));
        EXPECT_TRUE(taps.run(read(*responses.back().stream)).ended);
    }
    EXPECT_EQ(taps.taken().size(), 16u);
    EXPECT_EQ(taps.collector.use_count(), baseline + 16);
    responses.clear();
    EXPECT_EQ(taps.collector.use_count(), baseline);
}

TEST(CaptureTap, PermitsAreHeldWhileRunningAndBeyondTheChargeReturnedAtTheEnd) {
    Options options;
    options.settlement_required = true;
    options.maximum_response_bytes = 64 << 10;
    options.maximum_pending_bytes = 128 << 10;
    Taps taps(options);
    for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(taps.begin(id));
    const std::string body = R"({"id":"x"})";
    auto a = taps.tapped("a", script_of({body}), {{"content-type", "application/json"}});
    const Read first = taps.run(read(*a.stream, 1));
    ASSERT_EQ(first.pieces.size(), 1u);
    // Finished with its length unknown only at the end: running, it holds a whole response's permits.
    EXPECT_EQ(taps.permits_free(), (128u << 10) - (64u << 10));
    EXPECT_TRUE(taps.run(read(*a.stream)).ended);
    // Finished and waiting for settlement: it keeps only the permits of its charge.
    EXPECT_EQ(taps.permits_free(), (128u << 10) - (body.size() + 4'095));
    auto b = taps.tapped("b", script_of({body}), {{"content-type", "application/json"}});
    EXPECT_TRUE(taps.run(read(*b.stream)).ended);
    // Two finished responses leave room for a third tap to start.
    auto c = taps.tapped("c", script_of({body}), {{"content-type", "application/json"}});
    auto third = asio::co_spawn(taps.io, read(*c.stream), asio::use_future);
    const bool started = taps.run_until(third, 2s);
    EXPECT_TRUE(started);
    for (const char* id : {"a", "b", "c"}) taps.collector->settle(id, true, true);
    ASSERT_TRUE(taps.run_until(third));
    EXPECT_TRUE(third.get().ended);
    a.stream.reset();
    b.stream.reset();
    c.stream.reset();
    EXPECT_TRUE(eventually([&] { return taps.taken().size() == 3 && taps.permits_free() == (128u << 10); }));
}

TEST(CaptureTap, SecondTapWaitsForTheFirstResponseWhenTheBudgetHoldsOne) {
    Options options;
    options.settlement_required = true;
    options.maximum_response_bytes = 64 << 10;
    options.maximum_pending_bytes = 64 << 10;
    Taps taps(options);
    ASSERT_TRUE(taps.begin("a"));
    ASSERT_TRUE(taps.begin("b"));
    auto a = taps.tapped("a", script_of({"{}"}), {{"content-type", "application/json"}});
    EXPECT_TRUE(taps.run(read(*a.stream)).ended);
    auto b = taps.tapped("b", script_of({"{}"}), {{"content-type", "application/json"}});
    auto second = asio::co_spawn(taps.io, read(*b.stream), asio::use_future);
    EXPECT_FALSE(taps.run_until(second, 100ms));
    // Delivering the first response gives its permits back.
    taps.collector->settle("a", true, true);
    ASSERT_TRUE(taps.run_until(second));
    EXPECT_EQ(second.get().pieces, std::vector<std::string>{"{}"});
}

std::string file_contents(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Chunks of an event stream, each one event of about 6 KB.
std::vector<std::string> large_events(int count) {
    std::vector<std::string> pieces;
    for (int i = 0; i < count; ++i)
        pieces.push_back("data: {\"i\":" + std::to_string(i) + ",\"pad\":\"" + std::string(6000, 'p') + "\"}\n\n");
    return pieces;
}

TEST(CaptureTapSpill, MovesToASpillFileAtTheCrossingChunk) {
    Options options;
    options.spill = true;
    options.maximum_response_bytes = 16 << 10;
    Taps taps(options);
    ASSERT_TRUE(taps.begin("a"));
    const auto pieces = large_events(5);
    auto response = taps.tapped("a", script_of(pieces), sse_headers());
    // With a spill store a tap takes no permits: nothing to wait for.
    EXPECT_EQ(taps.run(read(*response.stream, 2)).pieces.size(), 2u);
    EXPECT_EQ(taps.permits_free(), 8u << 20);
    EXPECT_GT(taps.collector->response_bytes()->load(), 0u);
    // The third chunk crosses 16 KiB: the buffer goes to the file and its charge comes back.
    EXPECT_EQ(taps.run(read(*response.stream, 1)).pieces.size(), 1u);
    EXPECT_EQ(taps.collector->response_bytes()->load(), 0u);
    const Read rest = taps.run(read(*response.stream));
    EXPECT_TRUE(rest.ended && !rest.error);
    EXPECT_EQ(rest.pieces.size(), 2u);

    const auto kept = taps.state->kept_records();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept[0].response);
    const auto* spilled = std::get_if<record::SpilledResponse>(&kept[0].response->kind);
    ASSERT_TRUE(spilled);
    EXPECT_TRUE(spilled->sse);
    EXPECT_FALSE(spilled->truncated);
    ASSERT_TRUE(spilled->file->wait(10));
    std::string all;
    for (const auto& piece : pieces) all += piece;
    // Every byte, in order: the buffered chunks first, then each later one.
    EXPECT_EQ(file_contents(spilled->file->path()), all);

    // The sink received the split record with one frame per event.
    const auto splits = taps.state->taken_splits();
    ASSERT_EQ(splits.size(), 1u);
    // The request has no message list: the frames are the only part.
    ASSERT_EQ(splits[0].parts.size(), 1u);
    EXPECT_TRUE(splits[0].parts[0].frames);
    EXPECT_NE(splits[0].head.find(R"("frames":{")" + splits[0].key + R"(":0})"), std::string::npos);
    std::string frames;
    for (int i = 0; i < 5; ++i) frames += R"({"i":)" + std::to_string(i) + R"(,"pad":")" + std::string(6000, 'p') + "\"}\n";
    EXPECT_EQ(splits[0].parts[0].contents, frames);
    EXPECT_EQ(taps.taken()[0].at("deployment_id"), "dep-7");
}

TEST(CaptureTapSpill, SmallBodiesStayInMemoryAndAreNeverShortened) {
    Options options;
    options.spill = true;
    options.maximum_response_bytes = 64 << 10;
    options.maximum_pending_bytes = 64 << 10;
    options.settlement_required = true;
    Taps taps(options);
    ASSERT_TRUE(taps.begin("a"));
    ASSERT_TRUE(taps.begin("b"));
    auto a = taps.tapped("a", script_of({"{}"}), {{"content-type", "application/json"}});
    EXPECT_TRUE(taps.run(read(*a.stream)).ended);
    // Without a spill store this tap would wait for the first response's permits.
    auto b = taps.tapped("b", script_of({"{\"id\":\"b\"}"}), {{"content-type", "application/json"}});
    EXPECT_TRUE(taps.run(read(*b.stream)).ended);
    taps.collector->settle("a", true, true);
    taps.collector->settle("b", true, true);
    ASSERT_EQ(taps.taken().size(), 2u);
    EXPECT_EQ(taps.taken()[1].at("response").at("body").at("id"), "b");
    EXPECT_EQ(taps.spill_files(), 0u);
}

TEST(CaptureTapSpill, QueuedByteBoundTruncatesTheFileNotTheClient) {
    Options options;
    options.spill = true;
    options.maximum_response_bytes = 16 << 10;
    options.maximum_queued_bytes = 65'536;
    Taps taps(options);
    ASSERT_TRUE(taps.begin("a"));
    // One chunk larger than every byte the writer queues may hold.
    auto pieces = large_events(3);
    pieces.push_back("data: \"" + std::string(70'000, 'q') + "\"\n\n");
    auto response = taps.tapped("a", script_of(pieces), sse_headers());
    const Read read = taps.run(tap_test::read(*response.stream));
    EXPECT_EQ(read.pieces, pieces);
    EXPECT_TRUE(read.ended && !read.error);
    const auto kept = taps.state->kept_records();
    ASSERT_EQ(kept.size(), 1u);
    const auto* spilled = std::get_if<record::SpilledResponse>(&kept[0].response->kind);
    ASSERT_TRUE(spilled);
    EXPECT_TRUE(spilled->truncated);
    ASSERT_TRUE(spilled->file->wait(10));
    EXPECT_TRUE(spilled->file->truncation_mark.load());
    std::string kept_bytes = pieces[0] + pieces[1] + pieces[2];
    EXPECT_EQ(file_contents(spilled->file->path()), kept_bytes);
    const auto splits = taps.state->taken_splits();
    ASSERT_EQ(splits.size(), 1u);
    EXPECT_NE(splits[0].head.find(R"("truncated":true)"), std::string::npos);
}

TEST(CaptureTapSpill, ReleasedEntryWhileSpillingDropsTheFile) {
    Options options;
    options.spill = true;
    options.settlement_required = true;
    options.maximum_response_bytes = 16 << 10;
    Taps taps(options);
    ASSERT_TRUE(taps.begin("a"));
    const auto pieces = large_events(5);
    auto response = taps.tapped("a", script_of(pieces), sse_headers());
    EXPECT_EQ(taps.run(read(*response.stream, 3)).pieces.size(), 3u);
    EXPECT_TRUE(eventually([&] { return taps.spill_files() == 1; }));
    // The host keeps the prompt only: the record goes without the response, and the tap stops
    // spilling; the end of the body is not an error.
    taps.collector->settle("a", true, false);
    const Read rest = taps.run(read(*response.stream));
    EXPECT_EQ(rest.pieces.size(), 2u);
    EXPECT_TRUE(rest.ended && !rest.error);
    ASSERT_EQ(taps.taken().size(), 1u);
    EXPECT_TRUE(taps.taken()[0].at("response").is_null());
    // The lost file goes once the writer lets it go (at its next sweep).
    EXPECT_TRUE(eventually([&] { return taps.spill_files() == 0; }));
}

}  // namespace
}  // namespace qvn::capture
