// The audio routes' own steps before admission: the four-hour check on the measured duration,
// the time left sent to the control plane, the file description with its digest and where it
// goes among the fields, and the permit taken before anything is admitted.
#include "routes/audio/route_audio.hpp"

#include "json/writer.hpp"
#include "rt/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvn {
namespace audio_route_test {

namespace bj = boost::json;

// The limit is inclusive: 4 hours are 4 x 3,600 x 1,000 = 14,400,000 ms, which passes, while
// 14,400,001 is refused. A missing measurement is refused too, with its own message, and zero is a
// valid duration rather than a missing one.
TEST(AudioRoute, FourHoursPassAndOneMillisecondMoreIsRefused) {
    struct Case {
        std::optional<std::uint64_t> measured;
        std::optional<std::uint64_t> taken;  // none: refused
        std::string message;
    };
    const std::string too_long = "The audio is longer than 4 hours. Split it and transcribe each part.";
    const std::string unmeasured =
        "The audio's duration could not be measured. Send one audio track as Opus (ogg or webm), AAC (m4a or mp4), "
        "MP3, FLAC, or WAV.";
    const std::vector<Case> cases = {
        {0, 0, ""},
        {14'400'000, 14'400'000, ""},
        {14'400'001, std::nullopt, too_long},
        {UINT64_MAX, std::nullopt, too_long},
        {std::nullopt, std::nullopt, unmeasured},
    };
    for (const auto& c : cases) {
        auto checked = route_audio::check_duration(c.measured);
        // Accepted cases leave the loop body here, because reading error() from an expected that
        // holds a value is undefined behaviour.
        if (c.taken) {
            ASSERT_TRUE(checked.has_value());
            EXPECT_EQ(*checked, *c.taken);
            continue;
        }
        ASSERT_FALSE(checked.has_value());
        EXPECT_EQ(checked.error().status_code, 400);
        EXPECT_EQ(checked.error().code, "invalid_request");
        EXPECT_EQ(checked.error().message, c.message);
        EXPECT_EQ(checked.error().error_type, "invalid_request_error");
        EXPECT_EQ(checked.error().param, std::optional<std::string>("file"));
    }
}

TEST(AudioRoute, TheTimeLeftIsWholeMillisecondsTruncatedAndNeverNegative) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    // One fixed instant serves both arguments, so the results do not depend on how long the test
    // takes.
    const rt::Instant now = rt::Clock::now();
    struct Case {
        rt::Duration left;
        std::uint64_t milli;
    };
    const std::vector<Case> cases = {
        {milliseconds(1500), 1500},
        {microseconds(1999), 1},
        {microseconds(999), 0},
        {rt::Duration::zero(), 0},
        {milliseconds(-5), 0},
    };
    // Rounding goes down, so 1,999 µs gives 1 and 999 µs gives 0. A deadline 5 ms in the past
    // gives 0; converted unclamped to the unsigned result it would wrap to a huge time left.
    for (const auto& c : cases) EXPECT_EQ(route_audio::remaining_milli(now + c.left, now), c.milli);
}

TEST(AudioRoute, TheFileDescriptionTakesTheFieldsPlaceOrComesLast) {
    const audio_upload::AudioUpload upload{"abc", "clip \"1\".wav", "audio/wav"};
    auto description = route_audio::file_description(upload, 1500);
    ASSERT_TRUE(description.has_value());
    // The digest is SHA-256 over the three content bytes "abc", written in lowercase hex. The
    // quotes in the file name must come out JSON-escaped.
    const std::string described =
        R"({"bytes":3,"filename":"clip \"1\".wav","content_type":"audio/wav",)"
        R"("sha256":"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad","duration_milli":1500})";
    EXPECT_EQ(encode::compact_json(bj::value(*description)), described);

    struct Case {
        bj::object fields;
        std::string member;
    };
    // A client field called "file" is overwritten where it stands, so it stays ahead of "model"
    // and its value "mine" is lost. Without such a field the description is appended, also to an
    // empty object.
    const std::vector<Case> cases = {
        {{}, R"({"file":)" + described + "}"},
        {{{"model", "m"}, {"temperature", 0.5}}, R"({"model":"m","temperature":0.5,"file":)" + described + "}"},
        {{{"file", "mine"}, {"model", "m"}}, R"({"file":)" + described + R"(,"model":"m"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(route_audio::upload_member(c.fields, *description), c.member);
}

TEST(AudioRoute, ThePermitIsWaitedForUntilTheDeadlineWithoutAnAttempt) {
    rt::Runtime runtime(1, 1);
    server::AppState state;
    state.admission = rt::Semaphore::create(1);
    // The semaphore's one permit is held here, so the first request below has to wait out its 20
    // ms.
    auto held = state.admission->try_acquire();
    ASSERT_TRUE(held.has_value());

    auto refused = runtime.block_on(
        route_audio::pre_admission_permit(rt::Clock::now() + std::chrono::milliseconds(20), state));
    // There are two layers to unwrap: block_on gives an optional, and inside it is either the
    // permit or the public error.
    ASSERT_TRUE(refused.has_value());
    ASSERT_FALSE(refused->has_value());
    const errors::PublicError& error = refused->error();
    EXPECT_EQ(error.status_code, 503);
    EXPECT_EQ(error.code, "deadline_exceeded");
    EXPECT_EQ(error.message, "gateway execution queue deadline exceeded");
    EXPECT_EQ(error.error_type, "api_error");
    EXPECT_EQ(error.retry_after_seconds, std::optional<std::uint32_t>(2));

    // Giving the permit back lets the second request succeed although its deadline is the current
    // instant: a free permit is taken even when there is no time left to wait.
    held.reset();
    auto taken = runtime.block_on(route_audio::pre_admission_permit(rt::Clock::now(), state));
    ASSERT_TRUE(taken.has_value());
    ASSERT_TRUE(taken->has_value());
    // The permit lives on inside taken, so none is available while that variable exists.
    EXPECT_EQ(state.admission->available(), 0u);
}

}  // namespace
}  // namespace qvn
