// A transfer's readiness for reading in place: the kept waker is called once per arming, on the
// transfer's worker, when a chunk, the end, an error or the abort can be taken (at once when one
// is there already), never when dropped or not armed; and nothing is kept off that worker.
#include "rt/runtime.hpp"
#include "support/eventually.hpp"
#include "support/fed_body_server.hpp"
#include "support/upstream_test_support.hpp"
#include "upstream/engine.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace readiness_test {

namespace asio = boost::asio;
using namespace qvn;
using namespace std::chrono_literals;
using upstream::engine::BodyRead;
using upstream::engine::BodyStream;

// Runs `work` on the worker's thread and gives its result.
template <class Work>
auto on_worker(const asio::any_io_executor& worker, Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    asio::post(worker, [&task] { task(); });
    return result.get();
}

std::string describe(const std::optional<BodyRead>& item) {
    if (!item) return "nothing";
    if (!*item) return "error";
    if (!**item) return "end";
    return ***item;
}

// One worker with an engine core on it, the provider the test feeds, and the waker's calls:
// how many, and whether each came on the worker.
struct OneWorker {
    test::FedBodyServer provider;
    rt::Runtime workers{1};
    asio::any_io_executor worker = workers.executor();
    std::shared_ptr<upstream::engine::Engine> engine = [this] {
        auto created = upstream::engine::Engine::create(workers.executors(), {});
        if (!created) std::abort();
        return *created;
    }();
    std::atomic<int> calls{0};
    std::atomic<bool> off_worker{false};
    std::thread::id worker_thread = on_worker(worker, [] { return std::this_thread::get_id(); });

    // The aborts of the bodies dropped before run before the worker stops: an engine and its
    // running transfers hold each other until then.
    ~OneWorker() {
        on_worker(worker, [] {});
    }

    std::function<void()> waker() {
        return [this] {
            if (std::this_thread::get_id() != worker_thread) off_worker = true;
            ++calls;
        };
    }

    // The body of a request started on the worker, once its head is in.
    BodyStream open() {
        return asio::co_spawn(worker, test::open_fed_body(engine, provider.url()), asio::use_future).get();
    }

    std::string take(BodyStream& body) {
        return on_worker(worker, [&] { return describe(body.try_read()); });
    }
    // Takes until the piece arrives (what comes before it is checked by the caller).
    std::string take_when_there(BodyStream& body) {
        std::string taken = "nothing";
        test::eventually([&] {
            taken = take(body);
            return taken != "nothing";
        });
        return taken;
    }
};

// The waker is called once per arming for each kind of item: a chunk that arrives while armed, a
// chunk already there when arming, and the end or the error that ends the body (which then stays
// takeable, so every later arming calls it at once). Unarmed, a chunk calls nothing.
TEST(TransferReadiness, AnArmedWakerIsCalledOnceWhenAnItemCanBeTaken) {
    for (const std::string ending : {"end", "error"}) {
        OneWorker s;
        auto body = s.open();
        ASSERT_TRUE(on_worker(s.worker, [&] { return body.keep_readable_waker(s.waker()); }));
        ASSERT_TRUE(on_worker(s.worker, [&] { return body.arm_readable(); }));
        EXPECT_EQ(s.calls, 0) << ending;

        s.provider.chunk("one");
        ASSERT_TRUE(test::eventually([&] { return s.calls == 1; })) << ending;
        // Armed again with "one" still there: called at once, inside the arming.
        EXPECT_EQ(on_worker(s.worker, [&] {
                      body.arm_readable();
                      return s.calls.load();
                  }),
                  2)
            << ending;
        EXPECT_EQ(s.take(body), "one") << ending;

        // Not armed: a chunk is taken when polled for, and calls nothing.
        s.provider.chunk("two");
        EXPECT_EQ(s.take_when_there(body), "two") << ending;
        EXPECT_EQ(s.calls, 2) << ending;

        // Armed with nothing there: nothing at once, then the ending calls it.
        EXPECT_EQ(on_worker(s.worker, [&] {
                      body.arm_readable();
                      return s.calls.load();
                  }),
                  2)
            << ending;
        if (ending == "end") s.provider.end();
        else s.provider.cut();
        ASSERT_TRUE(test::eventually([&] { return s.calls == 3; })) << ending;
        EXPECT_EQ(s.take(body), ending);
        EXPECT_EQ(s.take(body), ending);
        EXPECT_EQ(on_worker(s.worker, [&] {
                      body.arm_readable();
                      return s.calls.load();
                  }),
                  4)
            << ending;
        EXPECT_FALSE(s.off_worker) << ending;
    }
}

// Closing the body aborts the transfer: an armed waker is called for the abort, on the worker,
// and then let go; a dropped waker is never called, whatever arrives.
TEST(TransferReadiness, TheAbortCallsAnArmedWakerAndADroppedOneIsNeverCalled) {
    {
        OneWorker s;
        auto body = s.open();
        ASSERT_TRUE(on_worker(s.worker, [&] { return body.keep_readable_waker(s.waker()) && body.arm_readable(); }));
        on_worker(s.worker, [&] { body.close(); });
        EXPECT_TRUE(test::eventually([&] { return s.calls == 1; }));
        EXPECT_FALSE(s.off_worker);
    }
    {
        OneWorker s;
        auto body = s.open();
        ASSERT_TRUE(on_worker(s.worker, [&] { return body.keep_readable_waker(s.waker()) && body.arm_readable(); }));
        on_worker(s.worker, [&] { body.drop_readable_waker(); });
        EXPECT_FALSE(on_worker(s.worker, [&] { return body.arm_readable(); }));  // nothing kept to arm
        s.provider.chunk("one");
        EXPECT_EQ(s.take_when_there(body), "one");
        s.provider.end();
        EXPECT_EQ(s.take_when_there(body), "end");
        on_worker(s.worker, [&] { body.close(); });
        on_worker(s.worker, [] {});  // queued behind the abort
        EXPECT_EQ(s.calls, 0);
    }
}

// Off the transfer's worker nothing can be taken in place, so no waker is kept or armed there:
// from a thread outside the runtime, and for an engine on a plain io_context (no runtime worker).
TEST(TransferReadiness, NoWakerIsKeptOffTheTransfersWorker) {
    OneWorker s;
    auto body = s.open();
    EXPECT_FALSE(body.keep_readable_waker(s.waker()));
    EXPECT_FALSE(body.arm_readable());
    s.provider.chunk("one");
    EXPECT_EQ(s.take_when_there(body), "one");

    test::FedBodyServer provider;
    upstream::testing::Runtime plain(1);
    auto created = upstream::engine::Engine::create(plain.io.get_executor(), {});
    ASSERT_TRUE(created);
    auto other = asio::co_spawn(plain.io, test::open_fed_body(*created, provider.url()), asio::use_future).get();
    std::promise<bool> kept;
    asio::post(plain.io, [&] { kept.set_value(other.keep_readable_waker(s.waker())); });
    EXPECT_FALSE(kept.get_future().get());
    // Nor does a closed body have readiness.
    BodyStream closed;
    EXPECT_FALSE(closed.keep_readable_waker(s.waker()));
    EXPECT_FALSE(closed.arm_readable());
    EXPECT_EQ(s.calls, 0);
}

}  // namespace readiness_test
