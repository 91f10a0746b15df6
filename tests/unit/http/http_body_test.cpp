#include "http/body.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qvn;

// What a producer has already put on the channel is there to take without waiting, in order;
// an empty channel (open or ended) gives nothing, leaving the end to next(), and tells whether
// next() would give the end at once.
TEST(ChannelStream, TryNextTakesWhatIsBufferedWithoutWaiting) {
    struct Case {
        std::vector<std::string> sent;
        bool sender_gone;
        std::vector<std::string> taken;
        bool ended;
    };
    const std::vector<Case> cases{
        {{}, false, {}, false},
        {{}, true, {}, true},
        {{"a"}, false, {"a"}, false},
        {{"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, true, {"data: 1\n\n", "data: 2\n\n", "data: 3\n\n"}, true},
    };
    for (const auto& c : cases) {
        auto channel = http::channel_stream(8);
        for (auto piece : c.sent) ASSERT_EQ(channel.sender.try_send(std::move(piece)), rt::channel::TrySend::sent);
        if (c.sender_gone) channel.sender = rt::channel::make<std::string>(1).first;
        if (!c.sent.empty()) {
            EXPECT_FALSE(channel.body->ended_now()) << "pieces are still buffered";
        }
        std::vector<std::string> taken;
        while (auto piece = channel.body->try_next()) taken.push_back(std::move(*piece));
        EXPECT_EQ(taken, c.taken) << c.sent.size() << " sent";
        EXPECT_EQ(channel.body->ended_now(), c.ended) << c.sent.size() << " sent";
    }
}

// A stream of another kind cannot tell: it offers nothing ahead.
TEST(BodyStream, TryNextOffersNothingByDefault) {
    struct Fixed final : http::BodyStream {
        boost::asio::awaitable<std::optional<std::string>> next() override { co_return std::string("x"); }
    };
    Fixed stream;
    EXPECT_FALSE(stream.try_next().has_value());
    EXPECT_FALSE(stream.ended_now());
}
