// The registry of open connections: a connection owns its guard, so the one that destroys it
// leaves the registry, which takes the registry's lock. A call that holds connections while it
// walks the registry (the eviction at the bound, the abort, the cut) may be left as the last owner
// of one that ended on another thread meanwhile: it must release it after the lock, never under
// it (the same thread would wait for itself, then every worker for it). Each case runs in a
// process of its own under an alarm, since the fault is a deadlock. And a connection that the
// stop reaches between its entry and its first step ends cleanly.
#include "http/connection.hpp"
#include "http/h1_connection.hpp"

#include <boost/asio/cancellation_signal.hpp>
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

}  // namespace http_registry_test
