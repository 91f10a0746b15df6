// Audio metering (token counts, metered seconds, token ceilings) and the ElevenLabs
// transcription conversion: what each report bills and the exact refusals.
#include "routes/audio/audio_elevenlabs.hpp"
#include "routes/audio/audio_metering.hpp"

#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_audio {
namespace audio_metering_test {

namespace bj = boost::json;

// Flattens a usage report into one line so a single string comparison covers it. Counts that are
// unset leave no trace, while a count of zero prints as "out=0", so the cases can tell "reported
// none" from "not reported".
std::string usage_text(const events::Usage& usage) {
    std::string out;
    if (usage.input_tokens) out += "in=" + std::to_string(*usage.input_tokens) + " ";
    if (usage.output_tokens) out += "out=" + std::to_string(*usage.output_tokens) + " ";
    if (usage.billed_units) {
        out += usage.billed_units->kind + "[" + usage.billed_units->variant + "]=" +
               std::to_string(usage.billed_units->quantity_milli) + " ";
    }
    // The expected strings here don't contain "more", so a report that unexpectedly filled a
    // cached, reasoning or cache-creation count fails its comparison without the values being
    // spelled out.
    if (usage.cached_input_tokens || usage.reasoning_tokens || usage.cache_creation_input_tokens) out += "more ";
    // Each part ends in a space and the last one is cut. An empty report must return first,
    // because size() - 1 would wrap around.
    return out.empty() ? out : out.substr(0, out.size() - 1);
}

// Turns either result into comparable text: a success through usage_text, a failure as its class,
// its message and then a word for each flag that is set. A changed flag therefore fails a case
// just as a changed message does.
std::string outcome(const std::expected<events::Usage, errors::Failure>& got) {
    if (!got) {
        const auto& f = got.error();
        return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message +
               (f.retryable_same_deployment ? " retryable" : "") + (f.failover_eligible ? " failover" : "");
    }
    return usage_text(*got);
}

// The text outcome gives for a malformed response that may fail over to another deployment but is
// not retried on the same one. The absence of " retryable" is part of what is checked.
std::string refused(std::string_view message) { return "malformed_response: " + std::string(message) + " failover"; }

// The text must be valid JSON with an object at the top: neither the parse result nor the kind of
// value is checked here. The object is copied out before the temporary parse result goes away.
bj::object object_of(std::string_view text) { return json::parse_lenient(text)->get_object(); }

TEST(AudioMetering, TokenUsage) {
    struct Case {
        std::string usage;
        std::string label;
        std::string expected;
    };
    // Both counts must be present as non-negative integers no greater than 2^63 - 1, so ...807
    // passes and ...808 is refused. A number written as 3.0 or 1e1 is refused although its value
    // is whole. Zero is a valid count, total_tokens is not needed, and the label changes nothing
    // but the message.
    const std::vector<Case> cases = {
        {R"({"input_tokens":12,"output_tokens":0})", "speech", "in=12 out=0"},
        {R"({"output_tokens":7,"input_tokens":3,"total_tokens":10})", "speech", "in=3 out=7"},
        {R"({"input_tokens":9223372036854775807,"output_tokens":1})", "speech", "in=9223372036854775807 out=1"},
        {R"({"input_tokens":9223372036854775808,"output_tokens":1})", "speech", refused("speech usage omitted its token counts")},
        {R"({"input_tokens":12,"output_tokens":3.0})", "speech", refused("speech usage omitted its token counts")},
        {R"({"input_tokens":12,"output_tokens":-1})", "transcription",
         refused("transcription usage omitted its token counts")},
        {R"({"input_tokens":12,"output_tokens":"3"})", "speech", refused("speech usage omitted its token counts")},
        {R"({"input_tokens":1e1,"output_tokens":3})", "speech", refused("speech usage omitted its token counts")},
        {R"({"input_tokens":12})", "transcription", refused("transcription usage omitted its token counts")},
        {R"({"input_tokens":null,"output_tokens":3})", "speech", refused("speech usage omitted its token counts")},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(token_usage(object_of(c.usage), c.label)), c.expected) << c.usage;
}

TEST(AudioMetering, MeteredSeconds) {
    struct Case {
        // Milliseconds, while the reported duration beside it is in seconds.
        std::optional<std::uint64_t> admitted;
        double seconds;
        std::string expected;
    };
    const double inf = std::numeric_limits<double>::infinity();
    // Seconds become milliseconds rounded up: 1.0001 gives 1000.1 and bills 1001. The ceiling is
    // compared after rounding, so 60.0004 becomes 60001 and exceeds 60000. A negative or
    // non-finite duration is refused as such even with nothing admitted, whereas a valid one, zero
    // included, is refused when nothing was admitted. A value too large for 64 bits is held at the
    // maximum, which passes only where the admitted amount is that maximum too.
    const std::vector<Case> cases = {
        {60'000, 1.0001, "audio_second[]=1001"},
        {60'000, 2.5, "audio_second[]=2500"},
        {60'000, 0.0, "audio_second[]=0"},
        {60'000, -0.0, "audio_second[]=0"},
        {60'000, 4.03, "audio_second[]=4031"},  // 4.03 x 1000.0 is 4030.0000000000005
        {60'000, 60.0, "audio_second[]=60000"},
        {60'000, 60.0004, refused(kMeterExceedsMessage)},
        {std::nullopt, 1.0, refused(kMeterExceedsMessage)},
        {std::nullopt, 0.0, refused(kMeterExceedsMessage)},
        {60'000, -0.5, refused(kNoMeteredDurationMessage)},
        {std::nullopt, -0.5, refused(kNoMeteredDurationMessage)},
        {60'000, std::nan(""), refused(kNoMeteredDurationMessage)},
        {60'000, inf, refused(kNoMeteredDurationMessage)},
        {std::numeric_limits<std::uint64_t>::max(), 1e300, "audio_second[]=18446744073709551615"},
        {std::numeric_limits<std::uint64_t>::max() - 1, 1e300, refused(kMeterExceedsMessage)},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(metered_seconds(c.admitted, c.seconds)), c.expected) << c.seconds;
}

TEST(AudioMetering, WithinCeilings) {
    // Leaves every other field unset, so a case differs from its neighbours in the two counts
    // alone.
    auto tokens = [](std::optional<std::uint64_t> in, std::optional<std::uint64_t> out) {
        events::Usage u;
        u.input_tokens = in;
        u.output_tokens = out;
        return u;
    };
    // Usage billed by duration, carrying no token counts.
    events::Usage billed;
    billed.billed_units = events::BilledUnits{"audio_second", "", 5000};
    struct Case {
        events::Usage usage;
        std::optional<TokenCeiling> ceiling;
        std::string expected;
    };
    // Ceilings are inclusive and each count is held to its own: 50 of 50 passes, 51 does not. A
    // count that was not reported is not compared, so a missing input passes a ceiling of 0.
    // Without a ceiling nothing is refused, and billed seconds pass through a ceiling of zero
    // tokens unchanged.
    const std::vector<Case> cases = {
        {tokens(100, 50), TokenCeiling{100, 50}, "in=100 out=50"},
        {tokens(100, 51), TokenCeiling{100, 50}, refused("speech usage exceeds the reserved token ceiling")},
        {tokens(101, 0), TokenCeiling{100, 50}, refused("speech usage exceeds the reserved token ceiling")},
        {tokens(std::nullopt, 50), TokenCeiling{0, 50}, "out=50"},
        {tokens(1000, 1000), std::nullopt, "in=1000 out=1000"},
        {billed, TokenCeiling{0, 0}, "audio_second[]=5000"},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(within_ceilings(c.usage, c.ceiling, "speech")), c.expected);
}

// Runs the whole conversion and joins content type, body and usage into one string, so a case pins
// what the client receives together with what is billed. The answer has to be valid JSON, though
// not necessarily an object.
std::string converted(std::string_view answer, std::string_view billing, std::optional<std::uint64_t> admitted,
                      std::optional<std::string> format) {
    auto parsed = json::parse_lenient(answer);
    EXPECT_TRUE(parsed.has_value()) << answer;
    auto got = audio_elevenlabs::elevenlabs_transcription(*parsed, billing, admitted, format);
    // The failure is wrapped again so that outcome prints it in the form refused builds.
    if (!got) return outcome(std::unexpected(got.error()));
    return got->body.content_type + " " + got->body.bytes + " " + usage_text(got->usage);
}

TEST(ElevenLabs, ClientBodiesByResponseFormat) {
    // The duration is the integer 2 on purpose: the bodies must show it as 2.0. The spacing item
    // and the speaker_id are there to be left out of the client's words.
    const std::string answer =
        R"({"language_code":"en","language_probability":0.98,"text":"Hi there","audio_duration_secs":2,"words":[)"
        R"({"text":"Hi","start":0.1,"end":0.4,"type":"word"},{"text":" ","start":0.4,"end":0.5,"type":"spacing"},)"
        R"({"text":"there","start":0.5,"end":0.9,"type":"word","speaker_id":"s1"}]})";
    struct Case {
        std::optional<std::string> format;
        std::string expected;
    };
    // The format is matched by exact case: "VERBOSE_JSON" gets the same plain JSON body as "json"
    // or no format at all. Whatever the body, the same 2000 ms are billed, even for "text", whose
    // body has no place for a duration.
    const std::vector<Case> cases = {
        {"verbose_json",
         R"(application/json {"task":"transcribe","language":"en","duration":2.0,"text":"Hi there","words":[)"
         R"({"word":"Hi","start":0.1,"end":0.4},{"word":"there","start":0.5,"end":0.9}]} audio_second[]=2000)"},
        {std::nullopt, R"(application/json {"text":"Hi there","usage":{"type":"duration","seconds":2.0}} audio_second[]=2000)"},
        {"json", R"(application/json {"text":"Hi there","usage":{"type":"duration","seconds":2.0}} audio_second[]=2000)"},
        {"VERBOSE_JSON", R"(application/json {"text":"Hi there","usage":{"type":"duration","seconds":2.0}} audio_second[]=2000)"},
        {"text", "text/plain; charset=utf-8 Hi there audio_second[]=2000"},
    };
    for (const auto& c : cases) EXPECT_EQ(converted(answer, "duration", 60'000, c.format), c.expected) << c.format.value_or("none");

    // Words without a start or end, items of other types, a capital "Word", and no language.
    EXPECT_EQ(converted(R"({"text":"a","audio_duration_secs":1.5,"words":[{"text":"a","type":"word"},)"
                        R"({"text":"b","type":"Word"},"x",{"start":1,"end":2,"type":"word"}]})",
                        "duration", 1500, "verbose_json"),
              R"(application/json {"task":"transcribe","language":null,"duration":1.5,"text":"a","words":[)"
              R"({"word":"a","start":null,"end":null},{"word":null,"start":1,"end":2}]} audio_second[]=1500)");
    // Missing words still give an empty array in the verbose body.
    EXPECT_EQ(converted(R"({"text":"a","audio_duration_secs":1})", "duration", 1000, "verbose_json"),
              R"(application/json {"task":"transcribe","language":null,"duration":1.0,"text":"a","words":[]} audio_second[]=1000)");
    // Words that are an object instead of an array are treated as absent, not refused.
    EXPECT_EQ(converted(R"({"text":"a","audio_duration_secs":1,"words":{"text":"a"}})", "duration", 1000, "verbose_json"),
              R"(application/json {"task":"transcribe","language":null,"duration":1.0,"text":"a","words":[]} audio_second[]=1000)");
}

TEST(ElevenLabs, RefusalsInTheirOrder) {
    struct Case {
        std::string answer;
        std::string billing;
        std::optional<std::uint64_t> admitted;
        std::string message;
    };
    // The first two rows show that token billing is refused before the answer's shape is looked
    // at: [1,2] gives the token message there and the "not an object" message under "duration". In
    // the row with 1.5004 seconds, rounding up gives 1501 ms against 1500 admitted. The last row
    // shows that an empty billing value is not taken for token billing and gets as far as the
    // admitted duration.
    const std::vector<Case> cases = {
        {R"({"text":"a","audio_duration_secs":1})", "tokens", 60'000, "ElevenLabs transcription has no token meter"},
        {R"([1,2])", "tokens", 60'000, "ElevenLabs transcription has no token meter"},
        {R"([1,2])", "duration", 60'000, "transcription response is not an object"},
        {R"({"audio_duration_secs":1})", "duration", 60'000, "transcription response omitted its text"},
        {R"({"text":7,"audio_duration_secs":1})", "duration", 60'000, "transcription response omitted its text"},
        {R"({"text":"a"})", "duration", 60'000, "transcription response omitted its metered duration"},
        {R"({"text":"a","audio_duration_secs":"2"})", "duration", 60'000,
         "transcription response omitted its metered duration"},
        {R"({"text":"a","audio_duration_secs":-1})", "duration", 60'000,
         "transcription response omitted its metered duration"},
        {R"({"text":"a","audio_duration_secs":1.5004})", "duration", 1500,
         "transcription meter exceeds the admitted audio duration"},
        {R"({"text":"a","audio_duration_secs":1})", "", std::nullopt,
         "transcription meter exceeds the admitted audio duration"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(converted(c.answer, c.billing, c.admitted, std::nullopt), refused(c.message)) << c.answer;
    }
    // The counterpart of the 1.5004 row: exactly the admitted 1500 ms is accepted.
    EXPECT_EQ(converted(R"({"text":"a","audio_duration_secs":1.5})", "duration", 1500, "text"),
              "text/plain; charset=utf-8 a audio_second[]=1500");
}

}  // namespace
}  // namespace qvn::route_audio
