// The tap read the way the HTTP/1.1 server writes: what is ready is taken without waiting and the
// end is seen at once while the permits are free and the hand-over runs in place (asynchronous
// delivery), so that the head, the body and its end can go out in one write; a body's exact
// length passes through the tap, and a hand-over refused there still ends the body with
// "capture persistence failed".
#include "capture/collector/tap.hpp"

#include "capture/collector/collector.hpp"
#include "http/body.hpp"
#include "support/eventually.hpp"
#include "support/fake_capture_sink.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qvn::capture {
namespace tap_ready_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ReadyTaps {
    explicit ReadyTaps(bool asynchronous) {
        collector::Configuration configuration;
        configuration.delivery = {16, 64 << 20, 1 << 20};
        configuration.maximum_pending_records = 8;
        configuration.maximum_pending_bytes = 8 << 20;
        configuration.maximum_request_bytes = 64 << 10;
        configuration.maximum_response_bytes = 1 << 20;
        configuration.ttl_seconds = 60;
        configuration.asynchronous_delivery = asynchronous;
        auto made = collector::Collector::make(configuration, collector::Destination::python_sink,
                                               std::make_unique<test::FakeCaptureSink>(state), clock);
        EXPECT_TRUE(made);
        collector = *made;
        EXPECT_TRUE(collector->begin_bytes(
            R"({"request_id":"a","scope":["o","i","a"],"protocol":"chat_completions","model_id":null,"context":{"schema_version":1,"request":{}}})"));
    }
    ~ReadyTaps() { state->release(); }

    std::shared_ptr<test::FakeCaptureSink::State> state = std::make_shared<test::FakeCaptureSink::State>();
    std::shared_ptr<test::ManualClock> clock = std::make_shared<test::ManualClock>();
    std::shared_ptr<collector::Collector> collector;
};

// What the server gets: the pieces ready at once, whether the end was seen at once, and, when it
// was not, what next() gave afterwards (the rest of the pieces, then the end or an error).
struct ServerRead {
    std::vector<std::string> ready;
    bool ended_at_once = false;
    std::vector<std::string> later;
    std::optional<std::string> error;
};

ServerRead read_as_server(http::BodyStream& body) {
    ServerRead out;
    while (auto piece = body.try_next()) out.ready.push_back(std::move(*piece));
    out.ended_at_once = body.ended_now();
    if (out.ended_at_once) return out;
    asio::io_context io;
    auto future = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            try {
                while (auto piece = co_await body.next()) out.later.push_back(std::move(*piece));
            } catch (const std::exception& e) {
                out.error = e.what();
            }
        },
        asio::use_future);
    // An acknowledgement comes from the delivery's thread: keep running the loop until it did.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (future.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < end) {
        io.restart();
        if (io.run_for(5ms) == 0) std::this_thread::sleep_for(1ms);
    }
    future.get();
    return out;
}

TEST(CaptureTapReady, ReadyPiecesAndTheEndAreTakenWithoutWaitingWhenTheHandOverRunsInPlace) {
    const std::string whole = R"({"id":"x"})";
    const std::vector<std::string> frames{"data: {\"a\":1}\n\n", "data: [DO", "NE]\n\n"};
    struct Case {
        std::string name;
        bool asynchronous;
        bool streamed;  // the event-stream pieces through a channel, else the whole JSON body
        bool expired;   // the entry is gone before the body is read: the hand-over is refused
        std::vector<std::string> ready;
        bool ended_at_once;
        std::vector<std::string> later;
        bool error;
    };
    const std::vector<Case> cases{
        {"whole body, asynchronous", true, false, false, {whole}, true, {}, false},
        {"whole body, synchronous: the end awaits the acknowledgement", false, false, false, {}, false, {whole}, false},
        {"event stream, asynchronous", true, true, false, frames, true, {}, false},
        {"event stream, synchronous: pieces at once, the end through next", false, true, false, frames, false, {},
         false},
        {"whole body refused: the error in its place", true, false, true, {}, false, {}, true},
        {"event stream refused: the error in place of the end", true, true, true, frames, false, {}, true},
    };
    for (const auto& c : cases) {
        ReadyTaps taps(c.asynchronous);
        http::Response response;
        if (c.streamed) {
            auto channel = http::channel_stream(8);
            for (auto frame : frames) ASSERT_EQ(channel.sender.try_send(std::move(frame)), rt::channel::TrySend::sent);
            channel.sender = rt::channel::make<std::string>(1).first;  // the producer is done
            response = http::Response::streamed(200, {{"content-type", "text/event-stream"}, {"x-request-id", "a"}},
                                                std::move(channel.body));
        } else {
            response = http::Response::with_body(200, "application/json", whole);
            response.headers.append("x-request-id", "a");
        }
        response = response::capture_response(taps.collector, "a", std::move(response), rt::Clock::now() + 30s);
        ASSERT_TRUE(response.stream) << c.name;
        EXPECT_EQ(response.stream->exact_size(), c.streamed ? std::nullopt : std::optional<std::uint64_t>(whole.size()))
            << c.name;
        if (c.expired) taps.clock->advance(61s);

        const ServerRead read = read_as_server(*response.stream);
        EXPECT_EQ(read.ready, c.ready) << c.name;
        EXPECT_EQ(read.ended_at_once, c.ended_at_once) << c.name;
        EXPECT_EQ(read.later, c.later) << c.name;
        EXPECT_EQ(read.error, c.error ? std::optional<std::string>("capture persistence failed") : std::nullopt)
            << c.name;
        if (c.expired) continue;
        ASSERT_TRUE(test::eventually([&] { return taps.state->taken().size() == 1; })) << c.name;
        const auto record = boost::json::parse(taps.state->taken()[0]);
        const auto& recorded = record.at("response");
        if (c.streamed) {
            EXPECT_EQ(recorded.at("kind"), "sse") << c.name;
            EXPECT_EQ(recorded.at("frames").as_array().size(), 2u) << c.name;
            EXPECT_EQ(recorded.at("client_disconnected"), false) << c.name;
        } else {
            EXPECT_EQ(recorded.at("kind"), "json") << c.name;
            EXPECT_EQ(recorded.at("body").at("id"), "x") << c.name;
        }
    }
}

}  // namespace
}  // namespace qvn::capture
