// The relay against a real provider on 127.0.0.1, through the provider client: a consumer that
// stops reading stops the transfer (memory stays bounded), and a provider that goes silent gets
// the idle or first-token failure.
#include "waterfall/relay/relay.hpp"

#include "failures/open.hpp"
#include "relay_loopback.hpp"
#include "relay_test_support.hpp"
#include "support/eventually.hpp"
#include "upstream/network.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/object.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qvn::relay {
namespace {

namespace asio = boost::asio;
using testing::Threads;
using testing::sse;
using dialects::Dialect;
using namespace std::chrono_literals;

// Runs the relay over a real HTTP connection, so socket buffers, the provider client and real
// timers all take part. The provider answers from its own threads, open_relay builds a relay on
// the opened response, and the test thread waits in threads.run for one event at a time. One test
// holds an event and watches the provider's counters to see the transfer stop; the other lets the
// provider go silent and checks which limit fires. The client and the threads must outlive the
// relay reading through them.
std::string chat_text(std::string_view text) {
    return sse(R"({"choices":[{"index":0,"delta":{"content":")" + std::string(text) + R"("}}]})");
}

// The client is passed by pointer and must live as long as the coroutine uses it. The URL is taken
// by value, since the caller's temporary may be gone when the coroutine resumes.
asio::awaitable<std::unique_ptr<UpstreamRelay>> open_relay(const upstream::network::UpstreamClient* client,
                                                           std::string url, rt::Instant first_token_deadline) {
    upstream::OpenRequest request{std::move(url), {}, "key-1", boost::json::object{{"model", "m"}, {"stream", true}},
                                  std::nullopt, Dialect::openai_compatible};
    auto opened = co_await upstream::open_stream(5s, *client, std::move(request));
    // A failed open becomes a null relay, which callers must assert on before use.
    if (!opened) co_return nullptr;
    co_return std::make_unique<UpstreamRelay>(std::move(*opened), Dialect::openai_compatible, first_token_deadline);
}

upstream::network::UpstreamClient make_client(Threads& threads) {
    auto client = upstream::network::UpstreamClient::create(threads.io.get_executor(), {});
    // An ASSERT macro cannot be used in a function that returns a value, so a failed setup ends
    // the process.
    if (!client) std::abort();
    return std::move(*client);
}

TEST(RelayLoopback, AConsumerThatStopsReadingPausesTheTransfer) {
    const std::string padding(16 * 1024, 'x');
    constexpr int kFrames = 4096;  // 64 MiB of text
    std::uint64_t total = 0;
    loopback::Answer answer;
    for (int i = 0; i < kFrames; ++i) answer.pieces.push_back(chat_text(padding));
    answer.pieces.push_back(sse(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"));
    answer.pieces.push_back("data: [DONE]\n\n");
    // The total includes the framing around the text, to match the provider's counter, which
    // covers body bytes and leaves out the response head.
    for (const auto& piece : answer.pieces) total += piece.size();
    loopback::Provider provider([&] { return answer; });

    Threads threads;
    {
        auto client = make_client(threads);
        // One far deadline serves as first-token and execution limit, so neither interferes with
        // the pause.
        const auto deadline = rt::Clock::now() + 10min;
        auto relay = threads.run(open_relay(&client, provider.url(), deadline));
        ASSERT_TRUE(relay);
        const auto start = rt::Clock::now();
        EXPECT_EQ(testing::outcome(threads.run(relay->next_event(deadline, 60s, start))), "text " + padding);

        // The consumer holds that event: the provider is soon refused, with most of the body unsent.
        ASSERT_TRUE(test::eventually([&] { return provider.refused_waits() >= 5; }));
        // Five refused waits of 20 ms in a row mean about 100 ms without an accepted byte.
        const auto sent = provider.sent();
        EXPECT_LT(sent, total / 4) << "sent " << sent << " of " << total;
        // The reader can pass its bound by the item that fills the buffer, so one padded frame and
        // some framing are allowed on top.
        EXPECT_LE(relay->buffered_body_bytes(), kReadAheadBytes + padding.size() + 1024);

        // Starts at one because the first text was taken before the pause.
        int texts = 1;
        for (;;) {
            auto line = testing::outcome(threads.run(relay->next_event(deadline, 60s, start)));
            if (line == "end") break;
            ASSERT_FALSE(line.starts_with("failure")) << line;
            if (line == "text " + padding) ++texts;
        }
        EXPECT_EQ(texts, kFrames);
        // The provider counts a piece once its send returned, which can come after the relay
        // has read it.
        EXPECT_TRUE(test::eventually([&] { return provider.sent() == total; })) << provider.sent() << " of " << total;
    }
}

TEST(RelayLoopback, AProviderThatFallsSilentGetsTheIdleOrFirstTokenFailure) {
    loopback::Provider provider([] { return loopback::Answer{{chat_text("Hi")}, true}; });
    struct Case {
        bool committed;
        std::string failure;
    };
    for (const auto& c : std::vector<Case>{{true, "failure: provider stopped making progress; retry the request"},
                                           {false, "failure: provider did not send the first token in time"}}) {
        Threads threads;
        auto client = make_client(threads);
        const auto deadline = rt::Clock::now() + 10min;
        // When committed, the first-token limit is far off and the 200 ms idle time-out must fire.
        // When not, the limit is 300 ms away and still gives the failure, although the idle time
        // is shorter and text has already arrived: without the commit the first-token wait goes
        // on.
        const auto first_token = c.committed ? deadline : rt::Clock::now() + 300ms;
        auto relay = threads.run(open_relay(&client, provider.url(), first_token));
        ASSERT_TRUE(relay);
        // The commit comes before any progress, so the wait ends with the text that follows.
        if (c.committed) relay->mark_committed();
        const auto start = rt::Clock::now();
        EXPECT_EQ(testing::outcome(threads.run(relay->next_event(deadline, 200ms, start))), "text Hi");
        EXPECT_EQ(testing::outcome(threads.run(relay->next_event(deadline, 200ms, start))), c.failure);
        relay.reset();
    }
}

}  // namespace
}  // namespace qvn::relay
