// A request body's bounds: reads that wait for the client end at the body deadline (a body held
// whole is never timed), and room for the bytes still to come is reserved under the process's
// bound before they are read, held while the request lives.
#include "http/body.hpp"
#include "http/request.hpp"
#include "rt/semaphore.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace qvn::http {
namespace request_bounds_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Gives its pieces, then either its end or nothing ever again (a client that stopped sending).
class Body final : public BodySource {
public:
    Body(std::vector<std::string> pieces, std::optional<std::uint64_t> length, bool stalls, bool arrived = false)
        : pieces_(pieces.begin(), pieces.end()), length_(length), stalls_(stalls), arrived_(arrived) {}
    asio::awaitable<std::expected<std::optional<std::string>, BodyError>> next(std::size_t max_bytes) override {
        if (pieces_.empty()) {
            if (!stalls_) co_return std::optional<std::string>();
            asio::steady_timer forever(co_await asio::this_coro::executor, 1h);
            co_await forever.async_wait(asio::use_awaitable);
            co_return std::unexpected(BodyError::failed);
        }
        auto piece = std::move(pieces_.front());
        pieces_.pop_front();
        if (piece.size() > max_bytes) {
            pieces_.push_front(piece.substr(max_bytes));
            piece.resize(max_bytes);
        }
        co_return std::optional<std::string>(std::move(piece));
    }
    std::optional<std::uint64_t> content_length() const override { return length_; }
    bool arrived() const override { return arrived_; }

private:
    std::deque<std::string> pieces_;
    std::optional<std::uint64_t> length_;
    bool stalls_;
    bool arrived_;
};

void run(const std::function<asio::awaitable<void>()>& body) {
    asio::io_context io;
    asio::co_spawn(io, body(), asio::detached);
    io.run();
}

TEST(RequestBodyBounds, AReadWaitingForTheClientEndsAtTheDeadline) {
    struct Case {
        const char* name;
        bool whole;  // read_body, else read_chunk until it fails
        bool arrived;
        std::optional<BodyError> error;  // nothing: the body is read
    };
    for (const auto& c : std::vector<Case>{
             {"whole, stalled", true, false, BodyError::timed_out},
             {"pieces, stalled", false, false, BodyError::timed_out},
             // A body held whole at the hand-over waits for nothing: no deadline applies.
             {"whole, arrived", true, true, std::nullopt},
         }) {
        auto body = std::make_shared<Body>(std::vector<std::string>{"abc"}, 10, !c.arrived, c.arrived);
        Request request("POST", "/", {}, body, {}, 11);
        const bool past = c.arrived;
        request.set_body_deadline(past ? rt::Clock::now() - 1s : rt::Clock::now() + 50ms);
        std::optional<BodyError> got;
        std::string read;
        run([&]() -> asio::awaitable<void> {
            if (c.whole) {
                auto whole = co_await request.read_body(100);
                if (whole) read = *whole;
                else got = whole.error();
                co_return;
            }
            for (;;) {
                auto piece = co_await request.read_chunk(100);
                if (!piece) {
                    got = piece.error();
                    co_return;
                }
                if (!*piece) co_return;
                read += **piece;
            }
        });
        EXPECT_EQ(got, c.error) << c.name;
        if (!c.error) {
            EXPECT_EQ(read, "abc") << c.name;
        }
    }
}

TEST(RequestBodyBounds, RoomIsReservedBeforeReadingAndHeldWhileTheRequestLives) {
    auto budget = rt::Semaphore::create(100);
    auto first = std::make_unique<Request>("POST", "/", Headers{},
                                           std::make_shared<Body>(std::vector<std::string>{std::string(60, 'a')}, 60,
                                                                  false),
                                           Peer{}, 11);
    first->set_body_memory(budget);
    first->set_body_deadline(rt::Clock::now() + 1s);
    std::expected<std::string, BodyError> a;
    run([&]() -> asio::awaitable<void> { a = co_await first->read_body(1000); });
    ASSERT_TRUE(a.has_value());
    // The declared length, reserved whole, stays reserved after the read.
    EXPECT_EQ(first->body_memory_held(), 60u);
    EXPECT_EQ(budget->available(), 40u);

    // A second body that does not fit waits until its deadline: no room.
    Request second("POST", "/", {}, std::make_shared<Body>(std::vector<std::string>{std::string(50, 'b')}, 50, false),
                   {}, 11);
    second.set_body_memory(budget);
    second.set_body_deadline(rt::Clock::now() + 50ms);
    std::expected<std::string, BodyError> b;
    run([&]() -> asio::awaitable<void> { b = co_await second.read_body(1000); });
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error(), BodyError::no_room);

    // Once the first request is gone its room is free again.
    first.reset();
    EXPECT_EQ(budget->available(), 100u);
    Request third("POST", "/", {}, std::make_shared<Body>(std::vector<std::string>{std::string(50, 'c')}, 50, false),
                  {}, 11);
    third.set_body_memory(budget);
    third.set_body_deadline(rt::Clock::now() + 1s);
    std::expected<std::string, BodyError> c;
    run([&]() -> asio::awaitable<void> { c = co_await third.read_body(1000); });
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, std::string(50, 'c'));
}

TEST(RequestBodyBounds, AnUndeclaredBodyGrowsItsRoomByDoublingAndAHeldBodyTakesNone) {
    constexpr std::size_t kMiB = 1 << 20;
    auto budget = rt::Semaphore::create(64 * kMiB);
    struct Case {
        std::size_t size;
        bool arrived;
        std::size_t least, most;  // the room held after the read
    };
    for (const auto& c : std::vector<Case>{
             {10, false, kMiB, kMiB},  // at least a step of 1 MiB
             {3 * kMiB, false, 3 * kMiB, 4 * kMiB},
             {9 * kMiB + 1, false, 9 * kMiB + 1, 16 * kMiB},
             {3 * kMiB, true, 0, 0},
         }) {
        Request request("POST", "/", {},
                        std::make_shared<Body>(std::vector<std::string>{std::string(c.size, 'x')}, std::nullopt,
                                               false, c.arrived),
                        {}, 11);
        request.set_body_memory(budget);
        std::expected<std::string, BodyError> got;
        run([&]() -> asio::awaitable<void> { got = co_await request.read_body(64 * kMiB); });
        ASSERT_TRUE(got.has_value()) << c.size;
        EXPECT_EQ(got->size(), c.size);
        EXPECT_GE(request.body_memory_held(), c.least) << c.size;
        EXPECT_LE(request.body_memory_held(), c.most) << c.size;
    }
    EXPECT_EQ(budget->available(), 64 * kMiB);
}

}  // namespace request_bounds_test
}  // namespace qvn::http
