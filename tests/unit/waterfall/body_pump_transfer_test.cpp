// The body pump over real transfers on a runtime worker, where it reads in place: items in order,
// back-pressure (a consumer that stops taking pauses the transfer, which goes on once it takes
// again, and the pump itself holds nothing meanwhile), a stop while the consumer waits, on the
// worker and off it, and pumps destroyed off the worker while their transfers deliver.
#include "waterfall/relay/body.hpp"

#include "relay_loopback.hpp"
#include "rt/event.hpp"
#include "rt/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fed_body_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace qvn::relay {
namespace body_pump_transfer_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using upstream::engine::BodyStream;

// One runtime worker with an engine core on it.
struct Worker {
    rt::Runtime workers{1};
    asio::any_io_executor executor = workers.executor();
    std::shared_ptr<upstream::engine::Engine> engine = [this] {
        auto created = upstream::engine::Engine::create(workers.executors(), {});
        if (!created) std::abort();
        return *created;
    }();

    // The aborts of the pumps dropped before run before the worker stops: an engine and its
    // running transfers hold each other until then.
    ~Worker() { on_worker([] {}); }

    // A pump over the body of a request started on the worker, once its head is in.
    std::unique_ptr<BodyPump> open(std::string url) {
        auto body = asio::co_spawn(executor, test::open_fed_body(engine, std::move(url)), asio::use_future).get();
        return std::make_unique<BodyPump>(std::move(body));
    }

    template <class Work>
    void on_worker(Work work) {
        std::packaged_task<void()> task(std::move(work));
        auto done = task.get_future();
        asio::post(executor, [&task] { task(); });
        done.get();
    }
};

// Takes until the end, waiting as the relay does (start, then readable) whenever nothing is
// there; after `pause_after` bytes it waits for `go` first. Notes the most the pump held.
struct Consumer {
    BodyPump& pump;
    std::size_t pause_after = std::string::npos;
    rt::Event go;
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> most_held{0};

    asio::awaitable<std::string> run() {
        std::string all;
        for (;;) {
            if (all.size() >= pause_after) {
                co_await go.wait();
                pause_after = std::string::npos;
            }
            auto item = pump.try_take();
            most_held = std::max(most_held.load(), pump.buffered_bytes());
            if (!item) {
                pump.start(co_await asio::this_coro::executor);
                co_await pump.readable();
                continue;
            }
            if (!*item) co_return all + "<error>";
            if (!**item) co_return all;
            all += ***item;
            taken = all.size();
        }
    }
};

TEST(BodyPumpOverATransfer, TakesItemsInOrderInPlace) {
    test::FedBodyServer provider;
    Worker worker;
    auto pump = worker.open(provider.url());
    Consumer consumer{*pump};
    auto text = asio::co_spawn(worker.executor, consumer.run(), asio::use_future);
    std::size_t expected = 0;
    for (const char* piece : {"one ", "two ", "three"}) {
        // Counted before the piece goes out: the consumer may take it at once.
        expected += std::string(piece).size();
        provider.chunk(piece);
        // Each piece arrives while the consumer waits for it.
        ASSERT_TRUE(test::eventually([&] { return consumer.taken == expected; })) << piece;
    }
    provider.end();
    EXPECT_EQ(text.get(), "one two three");
    EXPECT_EQ(consumer.most_held, 0u);  // read in place: no reader buffered anything
    worker.on_worker([&] { pump.reset(); });
}

char pattern_at(std::size_t i) { return static_cast<char>('a' + i % 23); }

// A consumer that stops taking stops the transfer short of the body, with nothing held by the
// pump; once it takes again the whole body arrives, intact.
TEST(BodyPumpOverATransfer, AConsumerThatStopsTakingPausesTheTransferAndResumesIt) {
    constexpr std::size_t kPiece = 16 * 1024;
    constexpr std::size_t kPieces = 4096;  // 64 MiB
    loopback::Answer answer;
    for (std::size_t p = 0; p < kPieces; ++p) {
        std::string piece(kPiece, '\0');
        for (std::size_t i = 0; i < kPiece; ++i) piece[i] = pattern_at(p * kPiece + i);
        answer.pieces.push_back(std::move(piece));
    }
    const std::size_t total = kPiece * kPieces;
    loopback::Provider provider([&] { return answer; });
    Worker worker;
    auto pump = worker.open(provider.url());
    Consumer consumer{*pump, 1};
    auto text = asio::co_spawn(worker.executor, consumer.run(), asio::use_future);

    ASSERT_TRUE(test::eventually([&] { return provider.refused_waits() >= 5; }));
    EXPECT_LT(provider.sent(), total / 4) << "the transfer did not pause";
    EXPECT_EQ(pump->buffered_bytes(), 0u);
    consumer.go.set();
    const std::string all = text.get();
    ASSERT_EQ(all.size(), total);
    bool intact = true;
    for (std::size_t i = 0; i < all.size() && intact; ++i) intact = all[i] == pattern_at(i);
    EXPECT_TRUE(intact);
    EXPECT_EQ(consumer.most_held, 0u);
    worker.on_worker([&] { pump.reset(); });
}

// Stopped while its consumer waits, on the worker (the waker dropped in place) or off it (the
// transfer's abort lets it go): the wait ends and what the provider sends later reaches nothing.
TEST(BodyPumpOverATransfer, StoppedWhileTheConsumerWaits) {
    for (bool on_worker : {true, false}) {
        test::FedBodyServer provider;
        Worker worker;
        auto pump = worker.open(provider.url());
        auto waited = asio::co_spawn(
            worker.executor,
            [&]() -> asio::awaitable<bool> {
                EXPECT_FALSE(pump->try_take());
                pump->start(co_await asio::this_coro::executor);
                co_await pump->readable();
                co_return true;
            },
            asio::use_future);
        ASSERT_TRUE(test::eventually([&] { return pump->started(); })) << on_worker;
        if (on_worker) worker.on_worker([&] { pump->stop(); });
        else pump->stop();
        EXPECT_TRUE(waited.get()) << on_worker;
        provider.chunk("late");
        provider.end();
        worker.on_worker([&] { EXPECT_FALSE(pump->try_take()) << on_worker; });
        pump.reset();
        worker.on_worker([] {});
    }
}

// Pumps armed on the worker and destroyed off it while their transfers deliver: a transfer rings
// the waker it keeps until its abort runs, whether the pump is still there or not.
TEST(BodyPumpOverATransfer, DestroyedOffTheWorkerWhileChunksArrive) {
    loopback::Answer answer;
    for (int i = 0; i < 400; ++i) answer.pieces.push_back("data: " + std::to_string(i) + "\n\n");
    loopback::Provider provider([&] { return answer; });
    Worker worker;
    constexpr int kRounds = 50;
    for (int round = 0; round < kRounds; ++round) {
        auto pump = worker.open(provider.url());
        worker.on_worker([&] {
            (void)pump->try_take();
            pump->start(worker.executor);
        });
        pump.reset();
    }
    worker.on_worker([] {});
    EXPECT_EQ(provider.requests(), kRounds);
}

}  // namespace body_pump_transfer_test
}  // namespace qvn::relay
