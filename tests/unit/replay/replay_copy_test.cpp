/*
 * Checks the bounded copy that a streamed answer keeps of itself and its publication under a
 * replay key. Frames are appended until the limit is passed. At the end of the stream
 * publish_stream_copy adds the final frames, uses up the owner's lease and settles whoever joined
 * the same key, with a stored record or with an error. The fixture claims the key first, so a
 * later claim joins while the lease is held, and a claim after publication shows what became of
 * the key.
 */
#include "replay/replay_copy.hpp"

#include "replay_support.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvn::replay {
namespace {

using test::key_of;

const std::string kEventStream = "text/event-stream; charset=utf-8";
// Names and values both count toward the store's bound: 15 + 4 + 12 + 5 = 36 bytes, and with the
// 32 of the content type the overhead is 68. Those lengths are written out by hand in the constant
// below, so a changed header must be changed there too.
const ReplayCopy::Headers kHeaders = {{"x-gateway-alias", "fast"}, {"x-request-id", "req_1"}};
// What the content type and the headers take of the store's bound.
const std::uint64_t kOverhead = kEventStream.size() + 15 + 4 + 12 + 5;

TEST(ReplayCopy, TheLimitIsWhatTheStoreLeavesForTheBody) {
    EXPECT_EQ(ReplayCopy(kEventStream, kHeaders).limit(), kMaxBytes - kOverhead);
    EXPECT_EQ(ReplayCopy(kEventStream, kHeaders, 100).limit(), 100 - kOverhead);
    // A bound of 10 is less than the overhead of 68. The limit stops at 0 where a plain unsigned
    // subtraction would wrap to a huge number.
    EXPECT_EQ(ReplayCopy(kEventStream, kHeaders, 10).limit(), 0u);

    struct Case {
        std::vector<std::size_t> frames;
        bool copying;
        std::uint64_t size;
    };
    // 100 - 68 leaves 32 bytes for the body. Frames of 31 and 1 fill it exactly and are kept,
    // while 33 stops the copy and its size falls to 0.
    const std::uint64_t limit = 100 - kOverhead;
    const std::vector<Case> cases = {
        {{}, true, 0},
        {{limit}, true, limit},
        {{limit - 1, 1}, true, limit},
        {{limit + 1}, false, 0},
        {{limit - 1, 2, 0}, false, 0},  // once stopped, nothing more is copied
        {{0, 0}, true, 0},
    };
    for (const auto& c : cases) {
        ReplayCopy copy(kEventStream, kHeaders, 100);
        for (auto n : c.frames) copy.append(std::string(n, 'f'));
        EXPECT_EQ(copy.copying(), c.copying) << c.frames.size();
        EXPECT_EQ(copy.size(), c.size) << c.frames.size();
    }
}

// A store with one claimed key. The slot is optional because publishing takes the lease out of it,
// and an empty slot afterwards is how the tests see that the lease was used up.
struct Keyed {
    test::Loop loop;
    test::ManualClock clock;
    std::shared_ptr<ReplayStore> store = ReplayStore::create({}, clock.function());
    std::optional<OwnerLease> slot;

    Keyed() {
        auto got = loop.run(store->claim(key_of("stream")));
        // The first claim on a new store has to come back as the owner; std::get throws on any
        // other outcome.
        slot.emplace(std::move(std::get<Claim::Owner>(got->outcome).lease));
    }
    // This makes a real claim and may itself change the key's state, so the tests call it last.
    const char* next_claim() {
        auto got = loop.run(store->claim(key_of("stream")));
        return got ? test::claim_kind(*got) : "error";
    }
};

// The frames sent during the stream, then the final frames at its end.
TEST(PublishStreamCopy, ACopyThatFitsIsAlwaysStored) {
    Keyed t;
    // Two layers: the optional stays empty until the joiner's task finishes, and the expected
    // inside it then holds the record or the public error.
    std::optional<std::expected<SharedResponse, errors::PublicError>> joined;
    {
        auto got = t.loop.run(t.store->claim(key_of("stream")));
        // The joiner is started but not waited for, since it can finish only once the owner
        // settles the key further down.
        t.loop.start(std::move(std::get<Claim::Join>(got->outcome).joiner).result(), &joined);
    }
    ReplayCopy copy(kEventStream, kHeaders);
    const std::uint64_t limit = copy.limit();
    // The final frame is 14 bytes long, so stopping 14 short of the limit lets it fill the copy to
    // the last byte.
    ASSERT_TRUE(copy.append(std::string(limit - 14, 'd')));
    const std::vector<std::string> finals = {"data: [DONE]\n\n"};  // exactly fills the limit
    auto outcome = t.loop.run(publish_stream_copy(t.slot, copy, finals));
    EXPECT_EQ(outcome, StreamPublication::published);
    EXPECT_FALSE(stream_exit_reason(outcome));
    EXPECT_FALSE(t.slot);
    ASSERT_TRUE(joined && *joined);
    const auto& record = **joined;
    EXPECT_EQ(record->status, 200);
    EXPECT_EQ(record->content_type, kEventStream);
    EXPECT_EQ(record->headers, kHeaders);
    EXPECT_EQ(record->size(), kMaxBytes) << "the record is exactly the store's bound";
    EXPECT_TRUE(record->body.ends_with("data: [DONE]\n\n"));
    EXPECT_STREQ(t.next_claim(), "replay");
}

// In the first row limit - 14 + 15 passes the limit by one at publication. In the second the copy
// has already stopped, and 14 small final bytes do not bring it back.
TEST(PublishStreamCopy, AnOverflowGivesTheKeyUp) {
    struct Case {
        const char* name;
        std::uint64_t streamed;  // bytes copied during the stream
        std::uint64_t final_bytes;
    };
    const std::uint64_t limit = ReplayCopy(kEventStream, kHeaders).limit();
    const std::vector<Case> cases = {
        {"the final frames pass the limit by one byte", limit - 14, 15},
        {"the copy outgrew its limit earlier in the stream", limit + 1, 14},
    };
    for (const auto& c : cases) {
        Keyed t;
        std::optional<std::expected<SharedResponse, errors::PublicError>> joined;
        {
            auto got = t.loop.run(t.store->claim(key_of("stream")));
            t.loop.start(std::move(std::get<Claim::Join>(got->outcome).joiner).result(), &joined);
        }
        ReplayCopy copy(kEventStream, kHeaders);
        copy.append(std::string(c.streamed, 'd'));
        auto outcome = t.loop.run(publish_stream_copy(t.slot, copy, {std::string(c.final_bytes, 'e')}));
        EXPECT_EQ(outcome, StreamPublication::overflowed) << c.name;
        EXPECT_EQ(stream_exit_reason(outcome), kReplayCaptureOverflow) << c.name;
        EXPECT_FALSE(t.slot) << c.name;
        EXPECT_EQ(copy.size(), 0u) << c.name;
        ASSERT_TRUE(joined) << c.name;
        ASSERT_FALSE(*joined) << c.name;
        EXPECT_EQ(joined->error().code, "idempotency_replay_unavailable") << c.name;
        // The key is free again, so the next claimant becomes the owner and does not wait on a
        // record that will not come.
        EXPECT_STREQ(t.next_claim(), "owner") << c.name;
    }
}

TEST(PublishStreamCopy, ARefusedRecordIsReportedAndUnkeyedStreamsPublishNothing) {
    Keyed t;
    // The entry is no longer this lease's (its generation was given up elsewhere).
    t.loop.run(t.store->abandon_entry(key_of("stream"), t.slot->generation()));
    ReplayCopy copy(kEventStream, kHeaders);
    // The copy is far below its limit, which leaves the store's refusal as the reason for this
    // result and keeps it apart from an overflow.
    auto outcome = t.loop.run(publish_stream_copy(t.slot, copy, {"data: [DONE]\n\n"}));
    EXPECT_EQ(outcome, StreamPublication::refused);
    EXPECT_EQ(stream_exit_reason(outcome), kReplayPublicationFailed);
    EXPECT_FALSE(t.slot);

    // An empty slot stands for a stream without a replay key. That is an ordinary outcome with no
    // exit reason.
    std::optional<OwnerLease> none;
    ReplayCopy unkeyed(kEventStream, kHeaders);
    EXPECT_EQ(t.loop.run(publish_stream_copy(none, unkeyed, {"data: [DONE]\n\n"})), StreamPublication::unkeyed);
    EXPECT_FALSE(stream_exit_reason(StreamPublication::unkeyed));
    EXPECT_EQ(unkeyed.size(), 0u) << "nothing is copied without a lease";
}

}  // namespace
}  // namespace qvn::replay
