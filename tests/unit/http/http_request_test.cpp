/*
 * Checks how a request body is read against a byte limit, and how a channel-backed stream carries
 * pieces to its reader and tells the producer when that reader is gone. The body tests go through
 * read(), which drives one read_body call to its end over a scripted FakeBody. The test keeps its
 * own shared pointer to that body, so its counters can still be inspected after the request is
 * destroyed. Everything runs on the calling thread, so the counters need no lock.
 */
#include "http/body.hpp"
#include "http/request.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

using namespace qvn;
namespace asio = boost::asio;

namespace {

// Serves pieces in order, then the end or a failure; records how much was asked for.
class FakeBody final : public http::BodySource {
public:
    FakeBody(std::vector<std::string> pieces, std::optional<std::uint64_t> length, bool fail_at_end)
        : pieces_(pieces.begin(), pieces.end()), length_(length), fail_at_end_(fail_at_end) {}
    asio::awaitable<std::expected<std::optional<std::string>, http::BodyError>> next(std::size_t max_bytes) override {
        // Counted before any return, so asking for the end or meeting the failure counts as a call
        // too.
        ++calls;
        if (pieces_.empty()) {
            if (fail_at_end_) co_return std::unexpected(http::BodyError::failed);
            co_return std::optional<std::string>();
        }
        auto piece = std::move(pieces_.front());
        pieces_.pop_front();
        // A piece longer than the ask is split: with max_bytes 4, "abcdef" gives "abcd" and "ef"
        // goes back to the front for the next call. The tail has to be copied out before resize
        // drops it.
        if (piece.size() > max_bytes) {
            pieces_.push_front(piece.substr(max_bytes));
            piece.resize(max_bytes);
        }
        delivered += piece.size();
        co_return std::optional<std::string>(std::move(piece));
    }
    std::optional<std::uint64_t> content_length() const override { return length_; }
    int calls = 0;
    std::size_t delivered = 0;

private:
    std::deque<std::string> pieces_;
    std::optional<std::uint64_t> length_;
    bool fail_at_end_;
};

std::expected<std::string, http::BodyError> read(std::shared_ptr<FakeBody> body, std::size_t limit) {
    asio::io_context io;
    std::expected<std::string, http::BodyError> out;
    // The coroutine holds request and out by reference; both stay valid because io.run() finishes
    // before this function returns.
    http::Request request("POST", "/", {}, body, {}, 11);
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out = co_await request.read_body(limit); }, asio::detached);
    io.run();
    return out;
}

}  // namespace

TEST(RequestBody, LimitsAreExactAndOversizeIsNotHeldWhole) {
    struct Case {
        std::vector<std::string> pieces;
        std::optional<std::uint64_t> declared;
        bool fail;
        std::size_t limit;
        std::optional<std::string> body;  // nullopt: the error below
        // Compared only when body is nullopt, so the {} in the successful rows has no meaning.
        http::BodyError error;
    };
    std::string mb(1 << 20, 'm');
    // Both sides of the limit: "abc" and "def" are exactly 6 bytes and pass at 6, while "abc" and
    // "defg" make 7 and fail, whether the length is declared or not.
    for (const auto& c : std::vector<Case>{
             {{"abc", "def"}, 6, false, 6, "abcdef", {}},
             {{"abc", "def"}, std::nullopt, false, 6, "abcdef", {}},
             {{"abc", "defg"}, std::nullopt, false, 6, std::nullopt, http::BodyError::too_large},
             {{"abc", "defg"}, 7, false, 6, std::nullopt, http::BodyError::too_large},
             {{}, 0, false, 0, "", {}},
             {{"x"}, std::nullopt, false, 0, std::nullopt, http::BodyError::too_large},
             {{"abc"}, std::nullopt, true, 10, std::nullopt, http::BodyError::failed},
             {{mb, mb, mb}, std::nullopt, false, 3u << 20, mb + mb + mb, {}},
         }) {
        auto body = std::make_shared<FakeBody>(c.pieces, c.declared, c.fail);
        auto got = read(body, c.limit);
        if (c.body) {
            ASSERT_TRUE(got.has_value()) << c.limit;
            EXPECT_EQ(*got, *c.body);
        } else {
            ASSERT_FALSE(got.has_value()) << c.limit;
            EXPECT_EQ(got.error(), c.error);
        }
        // Never more than one byte past the limit is taken from the connection.
        EXPECT_LE(body->delivered, c.limit + 1);
    }
}

TEST(RequestBody, DeclaredOversizeIsRefusedBeforeReading) {
    auto body = std::make_shared<FakeBody>(std::vector<std::string>{std::string(100, 'a')}, 100, false);
    auto got = read(body, 99);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), http::BodyError::too_large);
    // A declared 100 against a limit of 99 is enough to refuse, so the source is never asked.
    EXPECT_EQ(body->calls, 0);
}

TEST(ChannelStream, ProducerSeesClosedWhenStreamIsDestroyed) {
    asio::io_context io;
    auto [sender, stream] = http::channel_stream(2);
    std::vector<std::string> read_back;
    asio::co_spawn(
        io,
        [&, s = std::move(sender)]() mutable -> asio::awaitable<void> {
            EXPECT_TRUE(co_await s.send("a"));
            EXPECT_TRUE(co_await s.send("b"));
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto piece = co_await stream->next()) read_back.push_back(*piece);
        },
        asio::detached);
    io.run();
    EXPECT_EQ(read_back, (std::vector<std::string>{"a", "b"}));

    auto [sender2, stream2] = http::channel_stream(1);
    stream2.reset();
    // Optional, so that a send that never finished (empty) differs from one that returned true or
    // false.
    std::optional<bool> sent;
    asio::co_spawn(
        io, [&, s = std::move(sender2)]() mutable -> asio::awaitable<void> { sent = co_await s.send("x"); }, asio::detached);
    // The first run() ran out of work and left the context stopped; without restart the next run()
    // would return at once and sent would stay empty.
    io.restart();
    io.run();
    EXPECT_EQ(sent, false);
}
