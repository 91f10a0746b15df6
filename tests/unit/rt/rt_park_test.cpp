#include "rt/oneshot.hpp"
#include "rt/park.hpp"
#include "rt/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace qvn::rt;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

asio::awaitable<std::thread::id> receive_on(oneshot::Receiver<int> receiver, std::promise<void>* parking) {
    parking->set_value();
    auto value = co_await receiver.receive();
    if (!value || *value != 7) throw std::runtime_error("wrong value");
    co_return std::this_thread::get_id();
}

asio::awaitable<std::thread::id> worker_thread() { co_return std::this_thread::get_id(); }

}  // namespace

// A value sent from a thread outside the runtime reaches a waiter on a worker, resumed on that
// worker, whether the worker is still polling when it comes or already asleep.
TEST(Park, AWakeFromAnotherThreadResumesTheWaiterOnItsWorker) {
    for (auto spin : {0us, 50us, 100000us}) {
        Runtime runtime(1, 0, spin);
        const auto worker = asio::co_spawn(runtime.context(), worker_thread(), asio::use_future).get();
        for (int i = 0; i < 200; ++i) {
            auto [sender, receiver] = oneshot::make<int>();
            std::promise<void> parking;
            auto parked = parking.get_future();
            auto done = asio::co_spawn(runtime.context(), receive_on(std::move(receiver), &parking), asio::use_future);
            parked.wait();
            if (i % 2 == 1) std::this_thread::sleep_for(200us);  // the worker has gone to sleep (or is polling)
            std::thread waker([s = std::move(sender)]() mutable { s.send(7); });
            waker.join();
            ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "spin " << spin.count() << " call " << i;
            EXPECT_EQ(done.get(), worker);
        }
    }
}

// A worker that stops with woken waits not yet resumed destroys them (and what they hold)
// without running them.
TEST(Park, AnInboxDiscardsTheWakesItStillHolds) {
    struct Held {
        std::atomic<int>* destroyed;
        ~Held() { destroyed->fetch_add(1); }
    };
    struct Task {
        static asio::awaitable<void> run(oneshot::Receiver<int> receiver, std::atomic<int>* destroyed,
                                         std::atomic<bool>* resumed) {
            Held held{destroyed};
            co_await receiver.receive();
            resumed->store(true);
        }
    };
    std::atomic<int> destroyed{0};
    std::atomic<bool> resumed{false};
    asio::io_context io;
    {
        park::Inbox inbox(io);
        inbox.attach();
        auto [sender, receiver] = oneshot::make<int>();
        asio::co_spawn(io, Task::run(std::move(receiver), &destroyed, &resumed), asio::detached);
        io.poll();  // parks on this thread, which the inbox serves
        std::thread waker([s = std::move(sender)]() mutable { s.send(1); });
        waker.join();
        EXPECT_EQ(destroyed.load(), 0);
        inbox.discard();
        io.poll();  // Asio unwinds a dropped coroutine through its executor
        EXPECT_EQ(destroyed.load(), 1);
    }
    EXPECT_FALSE(resumed.load());
    // The inbox is gone with its scope: a later wait on this thread is woken the ordinary way.
    auto [sender, receiver] = oneshot::make<int>();
    std::promise<void> parking;
    auto done = asio::co_spawn(io, receive_on(std::move(receiver), &parking), asio::use_future);
    io.restart();
    io.poll();
    std::thread waker([s = std::move(sender)]() mutable { s.send(7); });
    waker.join();
    io.restart();
    io.run();
    EXPECT_EQ(done.get(), std::this_thread::get_id());
}

// A task awaiting a call handed off the runtime is counted by its worker's inbox (which keeps
// the worker's polling short) until it resumes, or until it is destroyed unresumed; a hand-off
// made off the worker counts nothing.
TEST(Park, AWorkerCountsTheHandOffsItsTasksAwait) {
    struct Task {
        static asio::awaitable<void> run(oneshot::Receiver<int> receiver, std::atomic<int>* resumed) {
            const park::HandOff handed_off;
            co_await receiver.receive();
            resumed->fetch_add(1);
        }
    };
    std::atomic<int> resumed{0};
    asio::io_context io;
    park::Inbox inbox(io);
    inbox.attach();
    auto [answered_sender, answered] = oneshot::make<int>();
    auto [dropped_sender, dropped] = oneshot::make<int>();
    asio::co_spawn(io, Task::run(std::move(answered), &resumed), asio::detached);
    asio::co_spawn(io, Task::run(std::move(dropped), &resumed), asio::detached);
    io.poll();
    EXPECT_EQ(inbox.handed_off(), 2u);
    std::thread elsewhere([&] {
        const park::HandOff off_worker;
        EXPECT_EQ(inbox.handed_off(), 2u);
    });
    elsewhere.join();

    std::thread waker([s = std::move(answered_sender)]() mutable { s.send(1); });
    waker.join();
    EXPECT_EQ(inbox.handed_off(), 2u);  // woken, not yet resumed
    inbox.drain();
    io.restart();
    io.poll();
    EXPECT_EQ(resumed.load(), 1);
    EXPECT_EQ(inbox.handed_off(), 1u);

    park::abandon_parked(io);
    io.restart();
    io.poll();
    EXPECT_EQ(inbox.handed_off(), 0u);
    EXPECT_EQ(resumed.load(), 1);
}
