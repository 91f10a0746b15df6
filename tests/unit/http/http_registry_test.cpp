// The registry of open connections: a connection owns its guard, so the one that destroys it
// leaves the registry, which takes the registry's lock. A call that holds connections while it
// walks the registry (the eviction at the bound, the abort, the cut) may be left as the last owner
// of one that ended on another thread meanwhile: it must release it after the lock, never under
// it (the same thread would wait for itself, then every worker for it). Each such case runs in a
// process of its own under an alarm, since the fault is a deadlock. A connection that the stop
// reaches between its entry and its first step ends cleanly. And an eviction is a claim decided
// one way against the connection's own move to busy: a claimed connection never serves, one that
// turned busy is never claimed, and one connection is claimed once.
#include "http/connection.hpp"
#include "http/h1_connection.hpp"
#include "rt/time.hpp"

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <memory>
#include <thread>
#include <vector>

namespace http_registry_test {

using namespace qvn::http;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using asio::ip::tcp;

// Destructions of connections on the thread that walks the registry: what the race is about.
std::atomic<std::thread::id> walker;
std::atomic<int> released_by_walker{0};

// A connection as the registry sees it, owned the way a served one is: its guard inside.
class Owned final : public connection::Connection {
public:
    explicit Owned(connection::Registry::Guard guard) : guard_(std::move(guard)) {}
    ~Owned() override {
        if (std::this_thread::get_id() == walker.load()) released_by_walker.fetch_add(1);
    }
    // What a served connection does at its start: the registry reaches it from now on.
    void begin(const std::shared_ptr<Owned>& self) {
        guard_.attach(self);
        set_idle(true);
    }
    void graceful_stop() override {}
    void abort() override {}
    void cut_unanswered() override {}
    void evict() override {}

private:
    connection::Registry::Guard guard_;
};

struct Walk {
    const char* name;
    std::function<void(connection::Registry&)> call;
};

// Rounds of connections, each idle and then ended by its owner one after the other, while the
// walker calls into the registry without a pause; until the walker has been the last owner of
// enough of them (or a generous time has passed). Exits 0 when every connection has left.
[[noreturn]] void race(const Walk& walk) {
    ::alarm(120);  // a deadlock ends the process with SIGALRM
    auto registry = std::make_shared<connection::Registry>();
    std::atomic<bool> done{false};
    std::thread walking([&] {
        walker.store(std::this_thread::get_id());
        while (!done.load()) walk.call(*registry);
    });
    constexpr int kPerRound = 64;
    constexpr int kEnough = 200;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (released_by_walker.load() < kEnough && std::chrono::steady_clock::now() < until) {
        std::vector<std::shared_ptr<Owned>> open;
        open.reserve(kPerRound);
        for (int i = 0; i < kPerRound; ++i) {
            auto guard = registry->enter();
            if (!guard) {
                std::fprintf(stderr, "the registry refused a connection\n");
                std::_Exit(2);
            }
            auto c = std::make_shared<Owned>(std::move(*guard));
            c->begin(c);
            open.push_back(std::move(c));
        }
        for (auto& c : open) c.reset();  // each ends here, or where the walker lets it go
    }
    done.store(true);
    walking.join();
    if (registry->count() != 0) {
        std::fprintf(stderr, "%zu connections never left\n", registry->count());
        std::_Exit(3);
    }
    if (released_by_walker.load() == 0) {
        std::fprintf(stderr, "the walker never was a connection's last owner\n");
        std::_Exit(4);
    }
    std::_Exit(0);
}

const Walk kWalks[] = {
    {"evict_oldest_idle", [](connection::Registry& r) { r.evict_oldest_idle(); }},
    {"abort_all", [](connection::Registry& r) { r.abort_all(); }},
    {"cut_unanswered_all", [](connection::Registry& r) { r.cut_unanswered_all(); }},
};

void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

class RegistryRace : public ::testing::TestWithParam<Walk> {};

TEST_P(RegistryRace, AConnectionEndingOnOneThreadWhileAnotherWalksTheRegistryLeavesIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(race(GetParam()), ::testing::ExitedWithCode(0), "") << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(Walks, RegistryRace, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

// A cancellation handler that is nothing but a word no pointer has.
struct Junk {
    std::uintptr_t word = 1;
    std::uintptr_t more[7] = {1, 1, 1, 1, 1, 1, 1};
    void operator()(asio::cancellation_type) {}
};

// The stop came after the accept took its guard and before the connection began: the connection
// hears of it as it attaches, and its first step closes it without ever suspending. Its run's
// end is then resumed once more, and touches the run's cancellation state, which lives in what
// the connection owns: the connection must still be there. Exits 0 when every connection left.
[[noreturn]] void stopped_before_the_first_step() {
    ::alarm(120);
    asio::io_context io;
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (int i = 0; i < 200; ++i) {
        auto context = std::make_shared<connection::ServerContext>();
        context->router = std::make_shared<Router>();
        context->io = io.get_executor();
        context->registry = std::make_shared<connection::Registry>();
        tcp::socket client(io);
        client.connect(listener.local_endpoint());
        tcp::socket accepted = listener.accept();
        auto guard = context->registry->enter();
        if (!guard) std::_Exit(2);
        context->registry->stop_all();
        h1_connection::start(std::move(accepted), context, std::move(*guard));
        // Runs after the connection's one step and before its run's end is resumed: cancellation
        // handlers made here take memory the connection gave back, as the next connections of a
        // busy worker do, and fill it with what a stale reader trips on.
        std::array<asio::cancellation_signal, 2> reusing;
        asio::post(io, [&] {
            for (auto& signal : reusing) signal.slot().emplace<Junk>();
        });
        io.run();
        io.restart();
        if (context->registry->count() != 0) {
            std::fprintf(stderr, "round %d: the connection never left\n", i);
            std::_Exit(3);
        }
    }
    std::_Exit(0);
}

TEST(HttpRegistry, AConnectionTheStopReachedBeforeItsFirstStepEndsCleanly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stopped_before_the_first_step(), ::testing::ExitedWithCode(0), "");
}

// A connection whose moves between waiting and serving the test makes: it only counts the
// evictions asked of it, and stays open (it never leaves the registry on its own).
class Claimable final : public connection::Connection {
public:
    explicit Claimable(connection::Registry::Guard guard) : guard_(std::move(guard)) {}
    void begin(const std::shared_ptr<Claimable>& self) { guard_.attach(self); }
    // Begins to wait for a request.
    void wait() { set_idle(true); }
    // Begins to serve one: false when an eviction claimed the connection first.
    bool serve() { return claim_busy(); }
    // Ends serving without a claim (the connection's close, say).
    void done() { set_idle(false); }
    void graceful_stop() override {}
    void abort() override {}
    void cut_unanswered() override {}
    void evict() override { evictions.fetch_add(1); }
    std::atomic<int> evictions{0};

private:
    connection::Registry::Guard guard_;
};

struct Claimables {
    std::shared_ptr<connection::Registry> registry = std::make_shared<connection::Registry>();
    std::vector<std::shared_ptr<Claimable>> open;
    Claimable& add() {
        auto guard = registry->enter();
        EXPECT_TRUE(guard.has_value());
        auto c = std::make_shared<Claimable>(std::move(*guard));
        c->begin(c);
        open.push_back(c);
        return *c;
    }
};

// Each stamp is a clock reading: connections made to wait one after the other wait in that order.
void wait_after(Claimable& c, const std::optional<qvn::rt::Instant>& previous) {
    while (previous && qvn::rt::Clock::now() <= *previous) std::this_thread::yield();
    c.wait();
}

TEST(HttpRegistryClaims, TheOldestWaitingIsClaimedOnceAndNeverAgain) {
    Claimables set;
    auto& oldest = set.add();
    auto& busy = set.add();
    auto& younger = set.add();
    oldest.wait();
    busy.wait();
    ASSERT_TRUE(busy.serve());
    wait_after(younger, oldest.idle_since());
    ASSERT_TRUE(set.registry->evict_oldest_idle());
    EXPECT_EQ(oldest.evictions.load(), 1);
    EXPECT_TRUE(oldest.evicted());
    EXPECT_FALSE(oldest.idle_since().has_value());
    // Still open (it has not closed yet), it makes no room twice: the next claim is the younger one.
    ASSERT_TRUE(set.registry->evict_oldest_idle());
    EXPECT_EQ(younger.evictions.load(), 1);
    EXPECT_EQ(oldest.evictions.load(), 1);
    // Only the busy one is left, and it is never claimed.
    EXPECT_FALSE(set.registry->evict_oldest_idle());
    EXPECT_EQ(busy.evictions.load(), 0);
    EXPECT_FALSE(busy.evicted());
    // A claim is for good: the evicted connection cannot serve, nor be made to wait (and so be
    // picked) again.
    oldest.wait();
    oldest.done();
    oldest.wait();
    EXPECT_FALSE(oldest.serve());
    EXPECT_TRUE(oldest.evicted());
    EXPECT_FALSE(set.registry->evict_oldest_idle());
    EXPECT_EQ(set.registry->count(), 3u) << "claims leave nothing by themselves";
}

TEST(HttpRegistryClaims, AConnectionThatTurnedBusyIsNotClaimed) {
    struct Case {
        const char* name;
        std::function<void(Claimable&)> before;  // after the connection began to wait
        bool claimed;
    };
    const std::vector<Case> cases = {
        {"still waiting", [](Claimable&) {}, true},
        {"serving", [](Claimable& c) { ASSERT_TRUE(c.serve()); }, false},
        {"closing", [](Claimable& c) { c.done(); }, false},
        {"serving, then waiting for its next request", [](Claimable& c) {
             const auto first = c.idle_since();
             ASSERT_TRUE(c.serve());
             wait_after(c, first);
         }, true},
    };
    for (const auto& c : cases) {
        Claimables set;
        auto& only = set.add();
        only.wait();
        c.before(only);
        EXPECT_EQ(set.registry->evict_oldest_idle(), c.claimed) << c.name;
        EXPECT_EQ(only.evictions.load(), c.claimed ? 1 : 0) << c.name;
        EXPECT_EQ(only.evicted(), c.claimed) << c.name;
        // What is claimed cannot serve; what turned busy serves on.
        EXPECT_EQ(only.serve(), !c.claimed) << c.name;
    }
}

TEST(HttpRegistryClaims, AClaimAndTheConnectionsMoveToBusyAreDecidedOneWay) {
    // Each round the connection's thread claims it busy while this one claims it for an eviction,
    // both released together. Every round exactly one wins, and each side sees it.
    constexpr int kRounds = 20000;
    std::atomic<int> round{-1};
    std::atomic<int> finished{-1};
    std::atomic<bool> served{false};
    // A head start swept over the rounds, now of one side, now of the other, so that the two meet
    // at every point of the claim.
    std::atomic<int> spins{0};
    auto pause = [&](int n) {
        for (int i = 0; i < n; ++i) spins.fetch_add(1, std::memory_order_relaxed);
    };
    auto connection_delay = [](int r) { return (r * 7) % 1200 - 600; };
    Claimable* current = nullptr;
    std::thread connection([&] {
        for (int r = 0; r < kRounds; ++r) {
            while (round.load(std::memory_order_acquire) != r) std::this_thread::yield();
            pause(connection_delay(r));
            served.store(current->serve(), std::memory_order_relaxed);
            finished.store(r, std::memory_order_release);
        }
    });
    int claimed = 0;
    for (int r = 0; r < kRounds; ++r) {
        Claimables set;
        auto& c = set.add();
        c.wait();
        current = &c;
        round.store(r, std::memory_order_release);
        pause(-connection_delay(r));
        const bool evicting = set.registry->evict_oldest_idle();
        while (finished.load(std::memory_order_acquire) != r) std::this_thread::yield();
        const bool serving = served.load(std::memory_order_relaxed);
        if (serving == evicting) {
            round.store(kRounds);
            connection.detach();
            FAIL() << "round " << r << ": " << (serving ? "both" : "neither") << " won";
        }
        EXPECT_EQ(c.evictions.load(), evicting ? 1 : 0) << "round " << r;
        EXPECT_EQ(c.evicted(), evicting) << "round " << r;
        // The loser's view stays as decided: another claim or another serve changes nothing.
        EXPECT_FALSE(set.registry->evict_oldest_idle()) << "round " << r;
        EXPECT_EQ(c.serve(), serving) << "round " << r;
        claimed += evicting;
    }
    connection.join();
    std::printf("of %d rounds, %d claimed for an eviction and %d served\n", kRounds, claimed, kRounds - claimed);
}

// Many connections waiting and serving in turn on threads of their own while the registry claims
// them: a connection claimed is asked to close once and never serves after; the claims never
// exceed the connections there were.
TEST(HttpRegistryClaims, ClaimsAmongConnectionsMovingOnManyThreads) {
    Claimables set;
    constexpr int kConnections = 8;
    for (int i = 0; i < kConnections; ++i) set.add();
    std::atomic<bool> done{false};
    std::atomic<int> served_after_claim{0};
    std::vector<std::thread> threads;
    for (auto& c : set.open) {
        threads.emplace_back([&, c] {
            while (!done.load()) {
                c->wait();
                std::this_thread::yield();
                if (c->serve()) continue;
                // Claimed: it would close now; nothing it tries serves.
                for (int i = 0; i < 100; ++i) {
                    c->wait();
                    if (c->serve()) served_after_claim.fetch_add(1);
                }
                return;
            }
        });
    }
    int claims = 0;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (claims < kConnections && std::chrono::steady_clock::now() < until)
        if (set.registry->evict_oldest_idle()) ++claims;
    done.store(true);
    for (auto& t : threads) t.join();
    EXPECT_EQ(claims, kConnections);
    EXPECT_FALSE(set.registry->evict_oldest_idle());
    EXPECT_EQ(served_after_claim.load(), 0);
    for (auto& c : set.open) {
        EXPECT_EQ(c->evictions.load(), 1);
        EXPECT_TRUE(c->evicted());
    }
}

// The accept loop's wait for an evicted connection to leave: it ends as soon as one leaves, and
// at its bound when none does.
TEST(HttpRegistryClaims, AWaitForRoomEndsWhenOneLeavesOrAtItsBound) {
    asio::io_context io;
    Claimables set;
    set.add();
    set.add();
    bool ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await set.registry->wait_below(2, qvn::rt::deadline_after(60s));
        ended = true;
    }, asio::detached);
    std::thread leaving([&] {
        // Leaves from another thread while the wait runs (or before it starts: either ends it).
        set.open.pop_back();
    });
    const auto started = std::chrono::steady_clock::now();
    io.run_for(20s);
    leaving.join();
    EXPECT_TRUE(ended);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    io.restart();
    ended = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        co_await set.registry->wait_below(1, qvn::rt::deadline_after(50ms));
        ended = true;
    }, asio::detached);
    io.run_for(20s);
    EXPECT_TRUE(ended) << "the wait did not end at its bound";
    EXPECT_EQ(set.registry->count(), 1u);
}

}  // namespace http_registry_test
