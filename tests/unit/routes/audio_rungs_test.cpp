// The audio rungs: the transcription's multipart body (its boundary and the collisions that
// change it, quoting of names), transcription and speech answers accepted and refused with
// their exact messages, and both rungs in the attempt loop (the request the provider received,
// the rate-limit headers kept on the guard, customer-managed failures rewritten).
#include "routes/audio/audio_rungs.hpp"

#include "base/base64.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "support/fake_plane.hpp"
#include "support/fake_provider.hpp"
#include "waterfall/ladder/ladder.hpp"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qvn::route_audio {
namespace audio_rungs_test {

namespace bj = boost::json;
using namespace std::chrono_literals;

// The parse result is dereferenced unchecked, so the text passed in must be parseable.
bj::value json_of(std::string_view text) { return *json::parse_lenient(text); }

// Flattens either result into one string so that a table row can state the whole expectation. A
// failure reads like "malformed_response: message failover"; a success is content type, body and
// then the meters that are set. An unexpected flag or meter therefore breaks the comparison just
// as a wrong message does.
std::string outcome(const std::expected<Answer, errors::Failure>& got) {
    if (!got) {
        const auto& f = got.error();
        return std::string(errors::failure_class_name(f.failure_class)) + ": " + f.safe_message +
               (f.retryable_same_deployment ? " retryable" : "") + (f.failover_eligible ? " failover" : "");
    }
    std::string usage;
    if (got->usage.input_tokens) usage += " in=" + std::to_string(*got->usage.input_tokens);
    if (got->usage.output_tokens) usage += " out=" + std::to_string(*got->usage.output_tokens);
    // The quantity is counted in thousandths of the unit, so 3.2 seconds show as
    // audio_second=3200.
    if (got->usage.billed_units) {
        usage += " " + got->usage.billed_units->kind + "=" + std::to_string(got->usage.billed_units->quantity_milli);
    }
    return got->body.content_type + " " + got->body.bytes + usage;
}

// Builds the string outcome() gives for an answer that may fail over to another deployment but is
// not retried on the same one. The missing " retryable" is part of the expectation.
std::string refused(std::string_view message) { return "malformed_response: " + std::string(message) + " failover"; }

TEST(AudioMultipart, BoundaryAndQuoting) {
    // Characters other than letters and digits are dropped from the request id, so "req_01-AB_c"
    // becomes "req01ABc". An id with none left gives the bare prefix.
    EXPECT_EQ(documented_boundary("req_01-AB_c"), "qvn-gateway-req01ABc");
    EXPECT_EQ(documented_boundary("-_-!"), "qvn-gateway-");
    EXPECT_EQ(documented_boundary(""), "qvn-gateway-");
    EXPECT_EQ(escape_quoted("plain name.wav"), "plain name.wav");
    // The quote gets a backslash, while CR and LF are removed altogether, since a line break would
    // end the header line in which the name stands.
    EXPECT_EQ(escape_quoted("a\"b\r\nc"), "a\\\"bc");
    // A trailing backslash can no longer escape the closing quote.
    EXPECT_EQ(escape_quoted("C:\\dir\\"), "C:\\\\dir\\\\");
    const std::string suffix = random_suffix();
    EXPECT_EQ(suffix.size(), 16u);
    EXPECT_EQ(suffix.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(random_suffix(), suffix);
}

TEST(AudioMultipart, PartsInPayloadOrderThenTheFile) {
    const audio_upload::AudioUpload upload{"RIFF....", "talk \"1\"\r\n.wav", "audio/wav"};
    // This payload covers each kind of member. Strings and numbers become parts, and an array
    // gives one part per string element, so the 3 between "word" and "segment" disappears. The
    // boolean, the null and the object give no part. The last key decodes to a name with a quote
    // and a line feed, to be escaped and dropped respectively.
    const auto payload = json_of(
        R"({"model":"whisper-1","temperature":0.5,"timestamp_granularities[]":["word",3,"segment"],)"
        R"("stream":false,"prompt":null,"meta":{"a":1},"file":"named file","n":3,"na\"me\n":"v"})");
    const auto body = encode_multipart("qvn-gateway-req1", upload, payload);
    EXPECT_EQ(body.boundary, "qvn-gateway-req1");
    // Spells out the bytes of one text part, from its delimiter to the CR LF after the value,
    // independently of the encoder under test.
    auto text = [](std::string_view name, std::string_view value) {
        return "--qvn-gateway-req1\r\nContent-Disposition: form-data; name=\"" + std::string(name) + "\"\r\n\r\n" +
               std::string(value) + "\r\n";
    };
    // A payload member named "file" does not replace the upload: both parts appear, and the
    // uploaded file comes after all the payload parts.
    EXPECT_EQ(body.bytes, text("model", "whisper-1") + text("temperature", "0.5") +
                              text("timestamp_granularities[]", "word") +
                              text("timestamp_granularities[]", "segment") + text("file", "named file") +
                              text("n", "3") + text("na\\\"me", "v") +
                              "--qvn-gateway-req1\r\nContent-Disposition: form-data; name=\"file\"; "
                              "filename=\"talk \\\"1\\\".wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF....\r\n"
                              "--qvn-gateway-req1--\r\n");
    // A payload that is no object gives the file part alone.
    for (const char* other : {"null", "[1]", "\"x\""}) {
        EXPECT_EQ(encode_multipart("B", upload, json_of(other)).bytes,
                  "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"talk \\\"1\\\".wav\"\r\n"
                  "Content-Type: audio/wav\r\n\r\nRIFF....\r\n--B--\r\n")
            << other;
    }
}

// If the delimiter occurred inside a value, a name or the file, a multipart parser would split the
// body there and could read client bytes as further fields. The encoder must then add a suffix and
// check again until the boundary occurs nowhere in the content.
TEST(AudioMultipart, ABoundaryInTheClientsBytesIsReplaced) {
    int calls = 0;
    // A predictable source replaces the random one, so the test can name the boundary it expects
    // after one or two collisions.
    SuffixSource suffixes = [&calls] { return ++calls == 1 ? std::string("first") : std::string("second"); };
    struct Case {
        std::string name;
        audio_upload::AudioUpload upload;
        std::string payload;
        std::string boundary;
    };
    // The last row needs two rounds. The file "--B-first" contains "--B", so "B" is given up; it
    // also contains "--B-first", so the first suffix fails as well, and "B-second" is the first
    // candidate that is absent.
    const std::vector<Case> cases = {
        {"nothing collides", {"RIFF", "a.wav", "audio/wav"}, R"({"model":"m"})", "B"},
        {"the file bytes carry the delimiter",
         {"RIFF\r\n--B\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nevil\r\n--B--", "a.wav", "audio/wav"},
         R"({"model":"m"})", "B-first"},
        {"a value carries it", {"RIFF", "a.wav", "audio/wav"}, R"({"prompt":"say --B"})", "B-first"},
        {"a name carries it", {"RIFF", "a.wav", "audio/wav"}, R"({"x--B":"v"})", "B-first"},
        {"the file name carries it", {"RIFF", "--B.wav", "audio/wav"}, R"({})", "B-first"},
        {"the first suffix collides too", {"--B-first", "a.wav", "audio/wav"}, R"({})", "B-second"},
    };
    for (const auto& c : cases) {
        // Restarts the sequence, so that each case gets "first" as its first suffix whatever the
        // earlier cases used.
        calls = 0;
        const auto body = encode_multipart("B", c.upload, json_of(c.payload), suffixes);
        EXPECT_EQ(body.boundary, c.boundary) << c.name;
        // The delimiter occurs exactly where the encoder put it: one per part and the close.
        std::size_t count = 0;
        // The search moves on by one character, not by the length of the match, so no occurrence
        // can be skipped.
        for (std::size_t at = body.bytes.find("--" + body.boundary); at != std::string::npos;
             at = body.bytes.find("--" + body.boundary, at + 1)) {
            ++count;
        }
        // Counting members works because the payloads in this table hold only string values, each
        // giving one part; the added 1 is the file. With {"model":"m"} that makes 2 parts, and the
        // closing delimiter brings the count to 3.
        const std::size_t parts = json_of(c.payload).as_object().size() + 1;
        EXPECT_EQ(count, parts + 1) << c.name;
    }
}

// Supplies the bounds shared by the tests below: 60,000 ms of admitted audio and 1,234 input
// characters. The modes are indexed by route depth, one for each rung.
AudioAdmission admission_with(std::vector<std::string> modes, std::optional<std::string> format = std::nullopt) {
    AudioAdmission a;
    a.request_id = "req_1";
    a.billing_modes = std::move(modes);
    a.response_format = std::move(format);
    a.maximum_audio_milli = 60'000;
    a.input_characters = 1234;
    return a;
}

TEST(TranscriptionAnswer, AcceptedAndRefused) {
    struct Case {
        std::string name;
        std::string body;
        std::string mode;
        std::optional<std::string> format;
        std::string expected;
        std::string dialect = "openai_compatible";
    };
    // In duration billing, usage.seconds counts when the usage type is "duration", so 3.2 wins
    // over a top-level 9. Another type or no usage falls back to the top-level duration. Seconds
    // of the wrong JSON type are refused without falling back. An empty mode is metered like
    // "duration". The bound is 60,000 ms, so 60.001 seconds, or 60,001 ms, is one too many.
    // ElevenLabs answers are rebuilt into the common shape, and their seconds come from
    // audio_duration_secs.
    const std::vector<Case> cases = {
        {"token usage", R"({"text":"hi","usage":{"type":"tokens","input_tokens":5,"output_tokens":2}})", "tokens",
         std::nullopt,
         R"(application/json {"text":"hi","usage":{"type":"tokens","input_tokens":5,"output_tokens":2}} in=5 out=2)"},
        {"text format gives the bare text", R"({"text":"hi \"there\"","usage":{"input_tokens":5,"output_tokens":2}})",
         "tokens", "text", "text/plain; charset=utf-8 hi \"there\" in=5 out=2"},
        {"usage seconds", R"({"text":"hi","usage":{"type":"duration","seconds":3.2},"duration":9})", "duration",
         "verbose_json", R"(application/json {"text":"hi","usage":{"type":"duration","seconds":3.2},"duration":9} audio_second=3200)"},
        {"another usage type falls back to duration", R"({"text":"hi","usage":{"type":"tokens","seconds":3},"duration":1.5})",
         "duration", std::nullopt,
         R"(application/json {"text":"hi","usage":{"type":"tokens","seconds":3},"duration":1.5} audio_second=1500)"},
        {"no usage: the top-level duration", R"({"duration":2,"text":"hi"})", "", std::nullopt,
         R"(application/json {"duration":2,"text":"hi"} audio_second=2000)"},
        {"seconds as text do not fall back", R"({"text":"hi","usage":{"type":"duration","seconds":"3"},"duration":2})",
         "duration", std::nullopt, refused("transcription response omitted its metered duration")},
        {"no duration anywhere", R"({"text":"hi","usage":{"type":"other"}})", "duration", std::nullopt,
         refused("transcription response omitted its metered duration")},
        {"over the admitted duration", R"({"text":"hi","duration":60.001})", "duration", std::nullopt,
         refused("transcription meter exceeds the admitted audio duration")},
        {"token billing without usage ignores the duration", R"({"text":"hi","duration":2})", "tokens", std::nullopt,
         refused("transcription response omitted its usage")},
        {"token billing with bad counts", R"({"text":"hi","usage":{"input_tokens":1.5,"output_tokens":2}})", "tokens",
         std::nullopt, refused("transcription usage omitted its token counts")},
        {"empty body", "", "tokens", std::nullopt, refused("transcription response is not JSON")},
        {"not an object", "[]", "tokens", std::nullopt, refused("transcription response is not an object")},
        {"no text", R"({"usage":{"input_tokens":1,"output_tokens":2}})", "tokens", std::nullopt,
         refused("transcription response omitted its text")},
        {"ElevenLabs", R"({"text":"hi","audio_duration_secs":2})", "duration", std::nullopt,
         R"(application/json {"text":"hi","usage":{"type":"duration","seconds":2.0}} audio_second=2000)",
         "elevenlabs_audio"},
        {"ElevenLabs billed by tokens", R"([1])", "tokens", std::nullopt,
         refused("ElevenLabs transcription has no token meter"), "elevenlabs_audio"},
        {"ElevenLabs not JSON", "nope", "tokens", std::nullopt, refused("transcription response is not JSON"),
         "elevenlabs_audio"},
    };
    for (const auto& c : cases) {
        auto admission = admission_with({c.mode}, c.format);
        // Depth 0 selects the single mode given to the admission.
        EXPECT_EQ(outcome(read_transcription_answer(c.body, c.dialect, admission, 0)), c.expected) << c.name;
    }
    // The token ceiling of the rung at its depth.
    auto admission = admission_with({"duration", "tokens"});
    // The ceilings are looked up by depth as well. Depth 0 has none; at depth 1 the 5 input tokens
    // just fit, but 2 output tokens exceed the 1 allowed.
    admission.token_ceilings = {std::nullopt, TokenCeiling{5, 1}};
    EXPECT_EQ(outcome(read_transcription_answer(R"({"text":"hi","usage":{"input_tokens":5,"output_tokens":2}})",
                                                "openai_compatible", admission, 1)),
              refused("transcription usage exceeds the reserved token ceiling"));
}

// Runs one speech answer through the reader at depth 0. Passing nullopt leaves the content-type
// header out, while an empty string sends it empty; the reader treats the two differently, so
// callers must choose deliberately.
std::string speech(std::string body, std::optional<std::string> content_type, std::string mode,
                   std::string format = "mp3", std::optional<TokenCeiling> ceiling = std::nullopt) {
    waterfall::single::ProviderAnswer answer;
    if (content_type) answer.headers.append("content-type", *content_type);
    answer.body = std::move(body);
    auto admission = admission_with({mode});
    if (ceiling) admission.token_ceilings = {ceiling};
    return outcome(read_speech_answer(answer, format, admission, 0));
}

// One complete server-sent event: a data line with the audio in Base64, closed by a blank line.
std::string delta(std::string_view audio) {
    return R"(data: {"type":"speech.audio.delta","audio":")" + base64::encode(audio) + "\"}\n\n";
}
const std::string kDone = R"(data: {"type":"speech.audio.done","usage":{"input_tokens":7,"output_tokens":9}})" "\n\n";

TEST(SpeechAnswer, AudioBilledByCharacters) {
    // 1,234 characters are billed as 1,234 x 1,000 = 1,234,000 thousandths, whatever the audio's
    // length.
    EXPECT_EQ(speech("ID3", std::nullopt, "characters"), "audio/mpeg ID3 character=1234000");
    EXPECT_EQ(speech("OggS", std::nullopt, "characters", "opus"), "audio/ogg OggS character=1234000");
    // Without a header the requested format decides the type. The lookup is case-sensitive, so
    // "OPUS" is not recognised as "opus" and gives audio/mpeg.
    EXPECT_EQ(speech("x", std::nullopt, "characters", "OPUS"), "audio/mpeg x character=1234000");
    // A header that is present is returned unchanged, with its capitals, parameters and even
    // surrounding spaces. Those are disregarded just for the decision whether it names audio.
    EXPECT_EQ(speech("x", "Audio/WAV; rate=24000", "characters"), "Audio/WAV; rate=24000 x character=1234000");
    EXPECT_EQ(speech("x", "application/octet-stream", "characters"), "application/octet-stream x character=1234000");
    EXPECT_EQ(speech("x", " application/ogg ", "characters"), " application/ogg  x character=1234000");
    EXPECT_EQ(speech("x", "text/plain", "characters"), refused("speech response was not audio"));
    // An empty header is refused as not audio, whereas an absent one is replaced by the format's
    // type.
    EXPECT_EQ(speech("x", "", "characters"), refused("speech response was not audio"));
    EXPECT_EQ(speech("", "audio/mpeg", "characters"), refused("speech response carried no audio"));
    // A content type outside visible ASCII counts as none.
    EXPECT_EQ(speech("x", "text/\x01plain", "characters", "flac"), "audio/flac x character=1234000");
    // No characters admitted bills zero; a huge count saturates.
    waterfall::single::ProviderAnswer answer;
    answer.body = "x";
    auto admission = admission_with({"characters"});
    admission.input_characters.reset();
    EXPECT_EQ(outcome(read_speech_answer(answer, "wav", admission, 0)), "audio/wav x character=0");
    // Dividing by 999 leaves a count that fits in 64 bits but overflows once multiplied by 1,000.
    // The quantity must stop at the 64-bit maximum, as wrapping round would bill a small amount.
    admission.input_characters = std::numeric_limits<std::uint64_t>::max() / 999;
    EXPECT_EQ(outcome(read_speech_answer(answer, "wav", admission, 0)), "audio/wav x character=18446744073709551615");
}

TEST(SpeechAnswer, EventStreamBilledByTokens) {
    struct Case {
        std::string name;
        std::string body;
        std::string expected;
    };
    // The reader goes by lines, so data lines need no blank line between them and the last one
    // needs no line end. "[DONE]", empty data, JSON that is no object and unknown types are passed
    // over, but data that is not JSON refuses the whole answer, even after a done event. With two
    // done events the later usage counts: 7 and 9, not 1 and 1. An empty body lacks both audio and
    // usage, and the missing usage is what gets reported.
    const std::vector<Case> cases = {
        {"deltas and a done event", delta("ab") + delta("cd") + kDone, "audio/aac abcd in=7 out=9"},
        {"CR LF, names, comments and other types",
         "event: speech.audio.delta\r\n" + std::string(R"(data: {"type":"speech.audio.delta","audio":"YWI="})") +
             "\r\n\r\n: comment\r\nid: 4\r\ndata: [DONE]\r\ndata:\r\n" +
             R"(data: {"type":"speech.other"})" + "\r\ndata: 5\r\n" +
             R"(data:  {"type":"speech.audio.done","usage":{"input_tokens":7,"output_tokens":9}}  )",
         "audio/aac ab in=7 out=9"},
        {"the second done event counts, a later delta too",
         delta("ab") + R"(data: {"type":"speech.audio.done","usage":{"input_tokens":1,"output_tokens":1}})" "\n" +
             kDone + delta("cd"),
         "audio/aac abcd in=7 out=9"},
        {"no audio", kDone, refused("speech stream carried no audio")},
        {"no done event", delta("ab"), refused("speech stream ended without its usage event")},
        {"an empty body", "", refused("speech stream ended without its usage event")},
        {"plain audio that is no text", "ID3\xff\xfe", refused("speech event stream is not text")},
        {"plain audio that happens to be text", "ID3 text", refused("speech stream ended without its usage event")},
        {"a data line that is no JSON", delta("ab") + kDone + "data: {nope\n", refused("speech event is not JSON")},
        {"a delta without audio", R"(data: {"type":"speech.audio.delta","audio":7})" "\n",
         refused("speech audio delta carried no audio")},
        {"a delta that is no Base64", R"(data: {"type":"speech.audio.delta","audio":"YWI"})" "\n",
         refused("speech audio delta is not base64")},
        {"a done event without usage", R"(data: {"type":"speech.audio.done"})" "\n",
         refused("speech stream omitted its token usage")},
        {"a done event with bad counts", R"(data: {"type":"speech.audio.done","usage":{"input_tokens":-1,"output_tokens":1}})" "\n",
         refused("speech usage omitted its token counts")},
    };
    // The header says audio/mpeg, yet accepted answers carry audio/aac: for a token-billed stream
    // the type comes from the requested format, because the provider's body is events and not the
    // audio itself.
    for (const auto& c : cases) EXPECT_EQ(speech(c.body, "audio/mpeg", "tokens", "aac"), c.expected) << c.name;
    // The ceiling holds input first, then output. Input 7 equals its limit and passes, but output
    // 9 is above 8; the next check raises that limit to 9 and shows that reaching a ceiling is
    // allowed.
    EXPECT_EQ(speech(delta("ab") + kDone, std::nullopt, "tokens", "mp3", TokenCeiling{7, 8}),
              refused("speech usage exceeds the reserved token ceiling"));
    EXPECT_EQ(speech(delta("ab") + kDone, std::nullopt, "tokens", "mp3", TokenCeiling{7, 9}), "audio/mpeg ab in=7 out=9");
}

// The limit applies to the decoded audio as it adds up over the deltas, here 2 x 33 = 66 MiB.
TEST(SpeechAnswer, GatheredAudioHasTheResponseLimit) {
    const std::string chunk(33 * 1024 * 1024, 'a');
    const auto got = speech(delta(chunk) + delta(chunk) + kDone, std::nullopt, "tokens");
    // This is written out instead of using refused(), because the failure carries no failover
    // flag.
    EXPECT_EQ(got, "malformed_response: provider output exceeded the gateway response limit");
}

// ---- the rungs in their loop ----------------------------------------------------------------

struct AudioLoop {
    // The plane comes first and is therefore destroyed last. The state and the guard are built
    // from its bridge, executor and in-flight tracker, so it must outlive them; keep this order
    // when adding members.
    test::Plane plane;
    std::shared_ptr<test::FakeProvider> provider = std::make_shared<test::FakeProvider>();
    server::AppState state;
    AudioAdmission admission;
    std::optional<settlement::AttemptGuard> guard;

    // Builds a route with one rung per billing mode. Provider, URL, idempotency key and model
    // carry the rung's index, so an assertion can tell from a request which rung sent it.
    explicit AudioLoop(std::vector<std::string> modes) {
        state.bridge = plane.bridge;
        state.provider = provider;
        state.in_flight = plane.in_flight;
        admission = admission_with(modes);
        admission.maximum_total_attempts = 3;
        // With one attempt per deployment, a failure cannot be repeated on its own rung, and the
        // loop has to move on to the next one.
        admission.maximum_same_deployment_attempts = 1;
        for (std::size_t i = 0; i < modes.size(); ++i) {
            waterfall::wire::DeploymentWire rung;
            rung.provider = "prov" + std::to_string(i);
            rung.dialect = "openai_compatible";
            rung.url = "http://p" + std::to_string(i) + ".test/v1/audio";
            // The last two headers are there to be dropped. Their spelling differs from the names
            // the rung sends itself, so the filter has to compare without regard to case.
            rung.headers = {{"authorization", "Bearer pk"}, {"Content-Type", "text/plain"}, {"IDEMPOTENCY-KEY", "x"}};
            rung.idempotency_key = "idem" + std::to_string(i);
            rung.upstream_payload = bj::object{{"model", "m" + std::to_string(i)}, {"response_format", "wav"}};
            rung.timeout_seconds = 5;
            admission.route.push_back(std::move(rung));
        }
        plane.reply("settle", "{}").reply("abandon", "{}");
        guard.emplace(plane.runtime.executor(), plane.bridge, plane.in_flight, "req_1", rt::Clock::now());
    }
    // Runs on every way out of a test, including a failed ASSERT. The guard is disarmed if it is
    // still armed and then destroyed before the plane is asked whether everything has settled;
    // left to the member destructors, it would still exist at that check.
    ~AudioLoop() {
        if (guard->armed()) guard->disarm_finalized();
        guard.reset();
        EXPECT_TRUE(plane.settled());
    }
    // The transcription test passes its upload here and the speech test passes null. The ladder
    // works under a deadline 10 seconds away, and block_on wraps its result in an optional that
    // has to be unwrapped first.
    std::expected<Served, errors::PublicError> run(const audio_upload::AudioUpload* upload) {
        auto result = plane.runtime.block_on(
            run_ladder(rt::Clock::now() + 10s, state, admission, "key_1", *guard, upload));
        EXPECT_TRUE(result.has_value());
        return std::move(*result);
    }
};

TEST(AudioLadder, TranscriptionSendsTheMultipartUploadAndKeepsRateLimits) {
    AudioLoop loop({"duration"});
    // The plane's answer and the provider's answer are both scripted before run(), since the
    // ladder asks for them while it is running.
    loop.plane.reply(waterfall::kStartAttemptMethod, R"({"attempt_id":"att_1","route_depth":0})");
    loop.provider->then(test::FakeAnswer::respond(200, {{"x-ratelimit-remaining-requests", "99"}},
                                                  {{R"({"text":"hello","duration":1.25})"}}));
    const audio_upload::AudioUpload upload{"RIFFwave", "a.wav", "audio/wav"};
    auto served = loop.run(&upload);
    ASSERT_TRUE(served.has_value()) << served.error().message;
    EXPECT_EQ(served->body.bytes, R"({"text":"hello","duration":1.25})");
    EXPECT_EQ(served->body.content_type, "application/json");
    ASSERT_TRUE(served->usage.billed_units);
    // The provider reported 1.25 seconds, which is 1,250 thousandths and within the 60,000 ms
    // admitted.
    EXPECT_EQ(served->usage.billed_units->quantity_milli, 1250u);

    const auto requests = loop.provider->requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& sent = requests[0];
    EXPECT_EQ(sent.url, "http://p0.test/v1/audio");
    std::vector<std::string> names;
    for (const auto& h : sent.headers) names.push_back(h.name + "=" + h.value);
    // The comparison is exact, so it also proves what is missing: the rung's own Content-Type and
    // IDEMPOTENCY-KEY are gone, and the key is sent once with the rung's value idem0.
    EXPECT_EQ(names, (std::vector<std::string>{"authorization=Bearer pk", "Idempotency-Key=idem0"}));
    // The type travels in a field of its own, as it must name the boundary the encoder settled on.
    // The request id "req_1" loses its underscore and gives "req1".
    EXPECT_EQ(sent.content_type, "multipart/form-data; boundary=qvn-gateway-req1");
    EXPECT_EQ(sent.body,
              "--qvn-gateway-req1\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm0\r\n"
              "--qvn-gateway-req1\r\nContent-Disposition: form-data; name=\"response_format\"\r\n\r\nwav\r\n"
              "--qvn-gateway-req1\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
              "Content-Type: audio/wav\r\n\r\nRIFFwave\r\n--qvn-gateway-req1--\r\n");
    ASSERT_TRUE(loop.guard->rate_limit_headers());
    // The provider's rate-limit header is kept on the guard as a JSON object, separate from the
    // served answer.
    EXPECT_EQ(encode::compact_json(*loop.guard->rate_limit_headers()), R"({"x-ratelimit-remaining-requests":"99"})");
    EXPECT_TRUE(loop.guard->opened());
    EXPECT_TRUE(loop.guard->dispatched());
}

// The first rung fails with a 401 and the second serves the request. In between, the failure has
// to reach the plane with the next start, phrased as advice to the organization that owns the
// credential.
TEST(AudioLadder, CustomerManagedFailuresAreRewrittenForTheNextStart) {
    AudioLoop loop({"characters", "characters"});
    // Just the first rung is marked, since the rewriting depends on who manages the failing
    // deployment's credential.
    loop.admission.route[0].billing_customer_managed = true;
    // The replies are queued in the order of use: the first start leads to depth 0 and the 401,
    // the second to depth 1 and the audio.
    loop.plane.reply(waterfall::kStartAttemptMethod, R"({"attempt_id":"att_1","route_depth":0})")
        .reply(waterfall::kStartAttemptMethod, R"({"attempt_id":"att_2","route_depth":1})");
    loop.provider->then(test::FakeAnswer::respond(401, {}, {{R"({"error":{"message":"bad key"}})"}}))
        .then(test::FakeAnswer::respond(200, {{"content-type", "audio/wav"}}, {{"RIFF"}}));
    auto served = loop.run(nullptr);
    ASSERT_TRUE(served.has_value()) << served.error().message;
    // The depth shows that the answer was served by the second rung and not by a repeat of the
    // first.
    EXPECT_EQ(served->route_depth, 1u);
    EXPECT_EQ(served->body.bytes, "RIFF");
    EXPECT_EQ(served->body.content_type, "audio/wav");
    const auto starts = loop.plane.arguments(waterfall::kStartAttemptMethod);
    ASSERT_EQ(starts.size(), 3u);
    // A substring search is enough here, as the message is embedded among the other start
    // arguments. It names prov0, the rung that failed, although it is sent when the next attempt
    // starts.
    EXPECT_NE(starts[2].find("your connected prov0 credential was rejected by the provider; update the key on this "
                             "organization's prov0 provider connection and resend"),
              std::string::npos)
        << starts[2];
    // Speech sends the prepared JSON body.
    const auto requests = loop.provider->requests();
    // Two requests mean one per rung. The second carries model m1, so each rung sends its own
    // payload and not that of the first.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].body, R"({"model":"m1","response_format":"wav"})");
    EXPECT_EQ(requests[1].content_type, "application/json");
}

}  // namespace
}  // namespace qvn::route_audio
