/*
 * Races 64 claims of one key from eight threads against one store and checks that one claim
 * becomes the owner while the rest share its answer. The coroutines report into a shared record: a
 * mutex covers its plain fields, and two atomic counters tell the test thread how far the race has
 * come. The test first waits for all claims, then completes the owner's lease, then waits for the
 * 63 joiners and compares what they received.
 */
#include "replay/replay.hpp"

#include "replay_support.hpp"
#include "rt/runtime.hpp"
#include "support/eventually.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace qvn::replay {
namespace {

namespace asio = boost::asio;

constexpr int kContenders = 64;
constexpr int kThreads = 8;

struct Race {
    std::mutex mutex;
    std::optional<OwnerLease> lease;
    int owners = 0;
    int joins = 0;
    int others = 0;
    std::vector<std::expected<SharedResponse, errors::PublicError>> results;
    std::atomic<int> claimed{0};
    std::atomic<int> answered{0};
};

// One request of the race: claims the key; the owner hands its lease to the test, a joiner
// waits for the owner's answer.
asio::awaitable<void> contend(std::shared_ptr<ReplayStore> store, std::shared_ptr<Race> race) {
    auto got = co_await store->claim(test::key_of("same"));
    // Declared outside the locked block so that the joiner outlives it: the wait for the answer
    // must run with the mutex released, or the other contenders could not record their outcome.
    std::optional<Joiner> joiner;
    {
        std::lock_guard lock(race->mutex);
        if (!got) {
            ++race->others;
        } else if (auto* owner = std::get_if<Claim::Owner>(&got->outcome)) {
            ++race->owners;
            race->lease.emplace(std::move(owner->lease));
        } else if (auto* join = std::get_if<Claim::Join>(&got->outcome)) {
            ++race->joins;
            joiner.emplace(std::move(join->joiner));
        } else {
            ++race->others;
        }
    }
    // Counted after the record is written, so a test that reads 64 finds the lease and the tallies
    // in place. Joiners count themselves before they wait, because the answer comes only after the
    // test has seen all 64.
    race->claimed.fetch_add(1);
    if (!joiner) co_return;
    auto result = co_await std::move(*joiner).result();
    {
        std::lock_guard lock(race->mutex);
        race->results.push_back(std::move(result));
    }
    race->answered.fetch_add(1);
}

TEST(ReplayStress, SixtyFourClaimsOfOneKeyFromManyThreadsMakeOneOwner) {
    rt::Runtime runtime{4, 1};
    auto store = ReplayStore::create();
    auto race = std::make_shared<Race>();

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            // 64 / 8 gives 8 claims per thread. The division must leave no remainder, or the
            // claimed count would never reach kContenders.
            for (int i = 0; i < kContenders / kThreads; ++i)
                asio::co_spawn(asio::make_strand(runtime.executor()), contend(store, race), asio::detached);
        });
    }
    for (auto& thread : threads) thread.join();

    ASSERT_TRUE(test::eventually([&] { return race->claimed.load() == kContenders; }));
    std::optional<OwnerLease> lease;
    {
        std::lock_guard lock(race->mutex);
        EXPECT_EQ(race->owners, 1);
        EXPECT_EQ(race->joins, kContenders - 1);
        EXPECT_EQ(race->others, 0);
        ASSERT_TRUE(race->lease);
        // Moved out under the lock and completed after it is released, since the joiners need the
        // mutex to store their results.
        lease.emplace(std::move(*race->lease));
    }

    CachedResponse response;
    response.content_type = "text/event-stream; charset=utf-8";
    response.headers = {{"x-request-id", "req_owner"}};
    for (int i = 0; i < 1000; ++i) response.body += "data: {\"n\":" + std::to_string(i) + "}\n\n";
    const std::string bytes = response.body;
    auto completed = runtime.block_on(lease->complete(std::move(response)));
    ASSERT_TRUE(completed);
    ASSERT_TRUE(*completed);

    ASSERT_TRUE(test::eventually([&] { return race->answered.load() == kContenders - 1; }));
    std::lock_guard lock(race->mutex);
    ASSERT_EQ(race->results.size(), static_cast<std::size_t>(kContenders - 1));
    const CachedResponse* shared = nullptr;
    for (const auto& result : race->results) {
        ASSERT_TRUE(result);
        EXPECT_EQ((*result)->body, bytes);
        EXPECT_EQ((*result)->headers.front().second, "req_owner");
        // The first result sets the reference address; the others are compared with it by pointer,
        // so equal copies would fail.
        if (!shared) shared = result->get();
        EXPECT_EQ(result->get(), shared) << "every joiner holds the one published object";
    }
}

}  // namespace
}  // namespace qvn::replay
